// A console's confirmation of alerts and its journal entry.

#include <cstdint>
#include <string>
#include <typeinfo>

#include "drumlet/execution_context.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/journal_items.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "meridot/ua_log_activities.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "saffen/ua_confirm_service.h"

namespace VelixServer {

namespace {

char const kConfirmExecute[] = "VelixServer::CConfirmUAEventsActivity::Execute";
char const kConfirmErrorExecute[] = "VelixServer::CConfirmUAEventsErrorActivity::Execute";

SmartPtr<Velix::CDependencyProperty> RegisterConfirmProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

// Confirmations journal event 38 (template 838), failures 39 (839).
SmartPtr<CSessionActionWriter> ConfirmWriter()
{
    // Both activities take their writer from here, so the normal path and the error path journal
    // with the same events and templates.
    return SmartPtr<CSessionActionWriter>(new CSessionActionWriter(38, 39, 838, 839));
}

// An unset property gives an empty pointer and no error here; ReadConfirmRequest then raises for
// it just as for a body that is not XML.
SmartPtr<velix::messaging::IMessage> ConfirmMessageOf(_value_t const& value)
{
    return value.has_value() ? value_cast<SmartPtr<velix::messaging::IMessage>>(value)
                             : SmartPtr<velix::messaging::IMessage>();
}

// The body as a document, its root's "type" and its note; a body that is not
// XML, a root without "type" and a missing note raise, at the lines of the
// activity that reads it.
struct CConfirmRequest {
    // Kept beside the two texts because the threat levels, agents and event ids are read from it
    // later, and only where they are needed.
    xml::pdocument document;
    std::wstring type;
    std::wstring note;
};

// Two activities share this reading but report their own places, so the function name and the
// three line numbers come from the caller.
CConfirmRequest ReadConfirmRequest(SmartPtr<velix::messaging::IMessage> const& message, char const* function,
                                   int notXmlLine, int noTypeLine, int noNoteLine)
{
    CConfirmRequest request;
    // The message is tested first, so the body is not asked for when there is no message.
    if (!message || !request.document.put_xml_text(message->GetBody()))
        qe::Guard::ThrowInvalidOperationException(as_wstring(function), LoadResourceString(msg::ConfirmBodyNotValid),
                                                  QE_THROW_PLACE_AT(notXmlLine, function));
    xml::pnode const root = request.document.get_root();
    // The type is checked before the note; a body that lacks both is reported for its type.
    if (!root.exist_attribute(L"type"))
        qe::Guard::ThrowInvalidOperationException(as_wstring(function), LoadResourceString(msg::ConfirmTypeMissing),
                                                  QE_THROW_PLACE_AT(noTypeLine, function));
    // A missing Note element raises, but an empty one is accepted and shows up in the journal as
    // "-".
    xml::pnode const note = request.document.get_node(L"/ConfirmUAEvents/Note");
    if (!note.valid())
        qe::Guard::ThrowInvalidOperationException(as_wstring(function), LoadResourceString(msg::ConfirmNoteMissing),
                                                  QE_THROW_PLACE_AT(noNoteLine, function));
    request.type = root.get_attribute(L"type").get_text().wstr();
    request.note = note.get_text().wstr();
    return request;
}

// A request without ThreatLevel elements gives an empty list, which is handed to the confirm
// service as it is. Order and duplicates of the document are kept.
IUaConfirmService::CThreatLevels ThreatLevelsOf(xml::pdocument const& document)
{
    IUaConfirmService::CThreatLevels levels;
    xml::pnodelist const nodes = document >> xml::nodelist(L"//ConfirmUAEvents/ThreatLevels/ThreatLevel");
    // The limits passed are those of the type cast to, so a number within them is not changed by
    // the cast. EventIdsOf does the same with 64 bits.
    for (LONG i = 0; i < nodes.length(); ++i)
        levels.push_back(static_cast<std::int32_t>(ReadDecimalNode(nodes.item(i), INT32_MIN, INT32_MAX)));
    return levels;
}

IUaConfirmService::CAgentKeys AgentsOf(xml::pdocument const& document)
{
    IUaConfirmService::CAgentKeys agents;
    xml::pnodelist const nodes = document >> xml::nodelist(L"//ConfirmUAEvents/Agents/Agent");
    for (LONG i = 0; i < nodes.length(); ++i) {
        xml::pnode const agent = nodes.item(i);
        // An agent is named by class, type and CSID together. The key is filled by position with
        // three texts, so a swapped pair would still compile and name another agent.
        agents.push_back({agent.get_checked_attribute(L"class").get_text().wstr(),
                          agent.get_checked_attribute(L"type").get_text().wstr(),
                          agent.get_checked_attribute(L"CSID").get_text().wstr()});
    }
    return agents;
}

IUaConfirmService::CEventIds EventIdsOf(xml::pdocument const& document)
{
    IUaConfirmService::CEventIds ids;
    xml::pnodelist const nodes = document >> xml::nodelist(L"//ConfirmUAEvents/UAEvents/ID");
    for (LONG i = 0; i < nodes.length(); ++i)
        ids.push_back(static_cast<std::int64_t>(ReadDecimalNode(nodes.item(i), INT64_MIN, INT64_MAX)));
    return ids;
}

// A failure that was no framework error, in the framework's form, so that it
// can be held and journaled like one.
EGeneric ConfirmFailureOf(std::exception const& e)
{
    EGeneric failure;
    failure.put_value(qe::Guard::Param_ExceptionText, _value_t(as_wstring(e.what())));
    failure.put_value(qe::Guard::Param_InvalidOperationName, _value_t(as_wstring(kConfirmExecute)));
    return failure;
}

} // namespace

wchar_t const* const CConfirmUAEventsActivity::m_name = L"ConfirmUAEventsActivity";

SmartPtr<Velix::CDependencyProperty> const CConfirmUAEventsActivity::m_dpSessionId = RegisterConfirmProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CConfirmUAEventsActivity::m_dpMessage = RegisterConfirmProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CConfirmUAEventsActivity::m_dpSessionActionInfo =
    RegisterConfirmProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CConfirmUAEventsActivity::m_dpException = RegisterConfirmProperty(L"Exception");

CConfirmUAEventsActivity::CConfirmUAEventsActivity() : Velix::CActivity(73)
{
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpException);
}

// Finds the session's user, reads the request, lets the confirm service do the work for the
// request's type and stores the journal record in "SessionActionInfo". The status is Closed after
// a caught failure too: such a failure shows in "Exception" and in the record, not in the return
// value.
Velix::CActivity::EStatus CConfirmUAEventsActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    // Made outside the try block, so the parameters gathered before a failure are still there when
    // the record is completed below.
    SmartPtr<CSessionActionWriter> const writer = ConfirmWriter();
    // Both handlers end here: the error is traced, held in "Exception" for the activities that
    // follow, and written into the journal record.
    auto const fail = [&](EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CConfirmUAEventsActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        writer->SetError(e);
    };
    try {
        SmartPtr<velix::messaging::IMessage> const message = ConfirmMessageOf(GetValue(m_dpMessage));
        // Who confirms is the session's user, never what the request says.
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        SmartPtr<Rix::IRix> const rix = model->GetRix();
        _value_t const sessionValue = GetValue(m_dpSessionId);
        // A missing id is looked up as an empty text instead of raising here; the test of the
        // session below decides.
        std::wstring const sessionId = sessionValue.has_value() ? static_cast<std::wstring>(sessionValue) : std::wstring();
        SmartPtr<CSession> const session(rix->Select(Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
        if (!session)
            qe::Guard::ThrowNullPointerException(L"Session", QE_THROW_PLACE(kConfirmExecute));
        std::wstring const userName = session->GetUserName();
        // User and sender are added before the body is read, so a request with a malformed body is
        // still journaled with the one who sent it.
        writer->AddParameter(userName);
        writer->AddParameter(session->GetUserSid());
        writer->AddParameter(GetSenderName(message));
        writer->AddParameter(GetSenderInstanceId(message));

        // Has to stand before the request: locals are destroyed in reverse order, so the XML
        // document is gone before COM is released for this scope.
        ko::CoInitializeEx const com;
        CConfirmRequest const request = ReadConfirmRequest(message, kConfirmExecute, 829, 831, 835);
        // Read before the type is looked at, so an error raised here comes before anything is
        // confirmed, also for "UAEvents", which does not use the levels.
        IUaConfirmService::CThreatLevels const levels = ThreatLevelsOf(request.document);
        _time_t const now = _time_t::time();
        // The comparison is exact: "all" is not "All" and ends in the branch that confirms
        // nothing. The confirm service is asked for only when the type is known.
        if (request.type == L"All" || request.type == L"Agents" || request.type == L"UAEvents") {
            SmartPtr<IUaConfirmService> const confirm(CActivityHelper::GetService(provider, typeid(IUaConfirmService)));
            if (request.type == L"All")
                confirm->ConfirmAll(userName, request.note, now, levels);
            else if (request.type == L"Agents")
                confirm->ConfirmAgents(AgentsOf(request.document), userName, request.note, now, levels);
            else
                confirm->ConfirmEvents(EventIdsOf(request.document), userName, request.note, now);
        } else {
            // Consoles rely on the success reply; the trace says nothing was
            // confirmed.
            CActivityHelper::WriteTrace(provider,
                                        L"[VelixServer::CConfirmUAEventsActivity::Execute] The confirmation type "
                                        L"\"%s\" is none of \"All\", \"Agents\" and \"UAEvents\"; nothing is confirmed",
                                        request.type.c_str());
        }
        // Template 838 has seven places. Four are taken above and the note takes one, which leaves
        // two for this call; it has to stay between them because places go by the order of the
        // calls.
        ParseConfirmUAEventsRequest(rix, SmartPtr<IWriteHelperNode>(writer), request.document);
        writer->AddParameter(request.note);
    } catch (EGeneric const& e) {
        // A framework error is held with its own values; the handler below first has to wrap other
        // exceptions in that form.
        fail(e);
    } catch (std::exception const& e) {
        fail(ConfirmFailureOf(e));
    }
    // Reached after success and after a handled failure alike, so there is a record to write
    // either way. It must follow SetError, since GetValue pads to the count of the template then
    // in force.
    SetValue(m_dpSessionActionInfo, writer->GetValue());
    return Closed;
}

wchar_t const* const CConfirmUAEventsErrorActivity::m_name = L"ConfirmUAEventsErrorActivity";

SmartPtr<Velix::CDependencyProperty> const CConfirmUAEventsErrorActivity::m_dpException =
    RegisterConfirmProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CConfirmUAEventsErrorActivity::m_dpMessage = RegisterConfirmProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CConfirmUAEventsErrorActivity::m_dpSessionActionInfo =
    RegisterConfirmProperty(L"SessionActionInfo");

CConfirmUAEventsErrorActivity::CConfirmUAEventsErrorActivity() : Velix::CActivity(74)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpSessionActionInfo);
}

// Builds the journal record of a confirmation that failed elsewhere and confirms nothing itself.
// It gathers the parameters in the same order as CConfirmUAEventsActivity, as far as they can be
// had, and adds the held failure at the end.
Velix::CActivity::EStatus CConfirmUAEventsErrorActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<CSessionActionWriter> const writer = ConfirmWriter();
    // Read outside the try block, because the failure has to reach the record even when gathering
    // the parameters breaks off.
    _value_t const held = GetValue(m_dpException);
    try {
        SmartPtr<velix::messaging::IMessage> const message = ConfirmMessageOf(GetValue(m_dpMessage));
        SmartPtr<IRixService> const model = FindRixService(provider);
        std::wstring userName, userSid;
        // This activity has no "SessionId" property, so the user is worked out from the message
        // and the model.
        GetSessionUserInfo(message, model, userName, userSid);
        writer->AddParameter(userName);
        writer->AddParameter(userSid);
        writer->AddParameter(GetSenderName(message));
        writer->AddParameter(GetSenderInstanceId(message));
        ko::CoInitializeEx const com;
        // The error path names no line of its own for a missing note.
        CConfirmRequest const request = ReadConfirmRequest(message, kConfirmErrorExecute, 934, 936, 938);
        // Without a model service an empty model pointer is passed, so the request's own part is
        // still attempted.
        ParseConfirmUAEventsRequest(model ? model->GetRix() : SmartPtr<Rix::IRix>(), SmartPtr<IWriteHelperNode>(writer),
                                    request.document);
        writer->AddParameter(request.note);
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider, L"[VelixServer::CConfirmUAEventsErrorActivity::Execute] An error "
                                              L"occurred while data collect for write to server log");
    }
    // The schema runs this activity only after a failure; an empty
    // "Exception" still gets its record rather than none.
    if (held.has_value())
        if (SmartPtr<qe::CExceptionHolder> const failure = value_cast<SmartPtr<qe::CExceptionHolder>>(held))
            writer->SetError(failure->GetException());
    // SetError had to wait until the parameters were gathered, as it puts the error text in the
    // last place. When no failure was held, the record goes out as event 38, padded to the seven
    // places of template 838.
    SetValue(m_dpSessionActionInfo, writer->GetValue());
    return Closed;
}

} // namespace VelixServer
