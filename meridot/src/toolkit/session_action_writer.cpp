/*
 * Builds the journal records of session actions: a writer fills the parameters of one record, and
 * a holder passes the same calls to a tree of writers. A record starts as a success, and SetError
 * turns it into a failure with another event code, template and parameter count. Parameters have
 * no names, so the order of the calls decides their places. GetValue ends the work: a writer pads
 * its record to the template's count, a holder flattens its tree into one list.
 */
#include "meridot/session_action_writer.h"

#include <map>

#include "meridot/message_ids.h"
#include "platform/format.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/messaging_factories.h"

namespace VelixServer {

namespace {

class CEventTemplateInfo {
public:
    static std::uint32_t GetParamCount(std::uint32_t eventTemplate)
    {
        // Template number to parameter count. A template that is not listed cannot be journaled,
        // because the writer asks for its count and the lookup raises.
        static std::map<std::uint32_t, std::uint32_t> const counts = {
            {512, 9},  {513, 10}, {514, 5},  {515, 6},  {518, 5},  {519, 5},  {520, 6},  {525, 5},  {526, 5},
            {602, 1},  {603, 3},  {604, 4},  {605, 4},  {606, 5},  {607, 4},  {608, 5},  {609, 4},  {610, 5},
            {611, 2},  {612, 3},  {614, 4},  {615, 4},  {617, 1},  {618, 4},  {619, 5},  {620, 7},  {621, 8},
            {622, 6},  {623, 7},  {624, 3},  {625, 4},  {626, 5},  {627, 6},  {628, 5},  {629, 6},  {630, 5},
            {631, 4},  {632, 5},  {633, 4},  {634, 7},  {635, 4},  {636, 6},  {637, 4},  {638, 8},  {639, 4},
            {640, 3},  {641, 5},  {642, 4},  {643, 4},  {644, 2},  {801, 5},  {802, 5},  {803, 6},  {807, 10},
            {808, 11}, {810, 6},  {812, 7},  {813, 7},  {814, 7},  {815, 8},  {816, 3},  {817, 3},  {818, 4},
            {819, 5},  {820, 5},  {821, 6},  {823, 4},  {824, 5},  {825, 3},  {826, 4},  {827, 6},  {828, 7},
            {829, 6},  {830, 6},  {831, 6},  {832, 7},  {833, 4},  {834, 4},  {835, 5},  {836, 3},  {837, 4},
            {838, 7},  {839, 8},  {840, 4},  {850, 6},  {851, 7},  {852, 6},  {853, 7},  {854, 6},  {855, 7},
            {860, 8},  {861, 9},  {862, 6},  {863, 7},  {870, 5},  {871, 6},  {872, 5},  {873, 6},  {874, 3},
            {875, 4},  {876, 2},  {877, 3},  {878, 2},  {879, 3},  {880, 2},  {881, 3},  {882, 6},  {883, 7},
        };
        auto const found = counts.find(eventTemplate);
        if (found == counts.end())
            qe::Guard::ThrowArgumentException(
                L"VelixServer::EventTemplate::EEventTemplate: " + std::to_wstring(eventTemplate),
                LoadResourceString(msg::UnknownEventTemplate),
                QE_THROW_PLACE_AT(194, "`anonymous-namespace'::CEventTemplateInfo::GetParamCount"));
        return found->second;
    }
};

// Built when the library loads, before any activity runs.
std::uint32_t const g_tableReady = CEventTemplateInfo::GetParamCount(602);

} // namespace

std::wstring Time2DisplayTime(_time_t const& time)
{
    SYSTEMTIME const utc = time.systemtime();
    // The fields are turned back into a time as a check, so a date that does not exist is refused
    // rather than printed.
    if (!_time_t::mktime(utc, true).valid())
        qe::Guard::ThrowArgumentException(L"systemTime", QE_THROW_PLACE_AT(1167, "VelixServer::Time2DisplayTime"));
    return platform::FormatW(L"%02u.%02u.%04u %02u:%02u:%02u", unsigned{utc.wDay}, unsigned{utc.wMonth},
                             unsigned{utc.wYear}, unsigned{utc.wHour}, unsigned{utc.wMinute}, unsigned{utc.wSecond});
}

CSessionActionWriter::CSessionActionWriter(std::uint32_t successEvent, std::uint32_t failureEvent,
                                           std::uint32_t successTemplate, std::uint32_t failureTemplate)
    : m_successEvent(successEvent), m_failureEvent(failureEvent), m_successTemplate(successTemplate),
      m_failureTemplate(failureTemplate), m_parameterCount(CEventTemplateInfo::GetParamCount(successTemplate)),
      m_record(new ITrackingService::CSessionActionInfo)
{
    (void)g_tableReady;
    m_record->eventCode = m_successEvent;
    m_record->messageTemplate = m_successTemplate;
    // The record carries the moment the writer was made; SetError replaces it with the moment of
    // the failure.
    m_record->time = _time_t::time();
    m_record->result = 0;
}

void CSessionActionWriter::AddParameter(_time_t const& time) { AddParameter(Time2DisplayTime(time) + L" (UTC)"); }

void CSessionActionWriter::AddParameter(std::wstring text)
{
    // An empty text still takes its place, as "-". Leaving it out would move the later parameters
    // one place forward.
    m_record->parameters.push_back(text.empty() ? std::wstring(L"-") : std::move(text));
}

void CSessionActionWriter::AddDefaultParameter() { AddParameter(LoadResourceString(msg::DefaultParameter)); }

void CSessionActionWriter::AddEmptyParameter() { AddParameter(std::wstring(L"-")); }

// Parameters collected before the failure keep their places, the missing ones become "-" and the
// error text goes last. With template 839 (8 parameters) and 4 collected, three "-" follow and the
// description is the eighth.
void CSessionActionWriter::SetError(EGeneric const& exception)
{
    m_record->eventCode = m_failureEvent;
    m_record->messageTemplate = m_failureTemplate;
    m_record->time = _time_t::time();
    m_record->result = 1;
    m_parameterCount = CEventTemplateInfo::GetParamCount(m_failureTemplate);
    // The + 1 keeps the last place free for the description. Seven parameters collected for an
    // eight-place template need no filler.
    while (m_record->parameters.size() + 1 < m_parameterCount)
        AddParameter(std::wstring(L"-"));
    AddParameter(velix::messaging::GetMessageExceptionDescription(exception));
}

_value_t CSessionActionWriter::GetValue()
{
    // A second call finds the record full and adds nothing.
    while (m_record->parameters.size() < m_parameterCount)
        AddParameter(std::wstring(L"-"));
    return _value_t(m_record);
}

void CSessionActionHolder::AddParameter(_time_t const& time)
{
    for (auto const& child : m_children)
        child->AddParameter(time);
}

void CSessionActionHolder::AddParameter(std::wstring text)
{
    // Each child gets its own copy of the text; moving it into the first could leave the others
    // with an empty one.
    for (auto const& child : m_children)
        child->AddParameter(text);
}

void CSessionActionHolder::AddDefaultParameter()
{
    for (auto const& child : m_children)
        child->AddDefaultParameter();
}

void CSessionActionHolder::SetError(EGeneric const& exception)
{
    for (auto const& child : m_children)
        child->SetError(exception);
}

// Gives a list even for one record or none; CWriteSessionActionActivity takes a list as well as a
// lone record.
_value_t CSessionActionHolder::GetValue()
{
    std::list<SmartPtr<ITrackingService::CSessionActionInfo>> records;
    Collect(records);
    std::list<SmartPtr<SmartPtrObj>> objects(records.begin(), records.end());
    return _value_t(objects);
}

SmartPtr<IWriteHelperComposite> CSessionActionHolder::GetComposite()
{
    // A holder answers with itself, which is how Collect tells a nested holder from a writer.
    return SmartPtr<IWriteHelperComposite>(static_cast<IWriteHelperComposite*>(this));
}

void CSessionActionHolder::Add(SmartPtr<IWriteHelperNode> const& child) { m_children.push_back(child); }

// Goes depth first, in the order of the Add calls: a writer A, a holder with B and C, and a writer
// D give A, B, C, D. A holder must not be added below itself, or this would recurse without end.
void CSessionActionHolder::Collect(std::list<SmartPtr<ITrackingService::CSessionActionInfo>>& records)
{
    for (auto const& child : m_children) {
        if (SmartPtr<IWriteHelperComposite> const composite = child->GetComposite())
            composite->Collect(records);
        else
            records.push_back(value_cast<SmartPtr<ITrackingService::CSessionActionInfo>>(child->GetValue()));
    }
}

} // namespace VelixServer
