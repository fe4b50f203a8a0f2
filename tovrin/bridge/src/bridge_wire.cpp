#include "velix_bridge/bridge_wire.h"

#include <vector>

#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "tiberan/event_log_reader.h"
#include "tiberan/event_log_schema.h"
#include "tiberan/event_log_writer.h"

namespace VelixBridge {

namespace {

// Attribute and text escaping for the few free texts the bodies carry.
std::wstring Escaped(std::wstring const& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t const c : text) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"': out += L"&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

int ThreatLevel(TaskOutcome const& outcome) { return outcome.code == 0 ? 1 : 4; }

// One record set of one record in the file; extra header pairs first.
void WriteOne(std::wstring const& path, std::vector<Tiberan::TField> const& fields,
              std::vector<std::pair<std::wstring, std::wstring>> const& header, std::vector<_value_t> values)
{
    SmartPtr<Tiberan::CDataSchema> const schema(new Tiberan::CDataSchema(fields));
    Tiberan::CXmlEventLogWriter writer(path);
    writer.BeginWriteHeader();
    writer.GetSchemaElementWriter().WriteDataSchema(*schema);
    SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
    set->BeginWriteHeader(L"count", L"1");
    for (auto const& [name, value] : header)
        set->BeginWriteHeader(name, value);
    set->WriteRecord(Tiberan::TRecord(std::move(values)));
    set->EndWriteHeader();
    writer.EndWriteHeader();
}

} // namespace

std::wstring ExceptionXml(std::uint32_t code, std::wstring const& text)
{
    EGeneric const failure(named_value("Code", _value_t(static_cast<long long>(code))),
                           named_value("Text", _value_t(text)));
    std::wstring exception = velix::messaging::CreateExceptionMessage(0, failure)->GetBody();
    // The body may open with a declaration; inside another element it cannot.
    if (exception.compare(0, 5, L"<?xml") == 0) {
        std::size_t const end = exception.find(L"?>");
        exception = end == std::wstring::npos ? std::wstring() : exception.substr(end + 2);
    }
    return exception;
}

std::wstring InstallCommandResultBody(TaskOutcome const& outcome)
{
    std::wstring const head = L"<InstallCommandResult context=\"" + Escaped(outcome.id) + L"\" result=\"";
    if (outcome.code == 0)
        return head + L"true\"/>";
    return head + L"false\">" + ExceptionXml(outcome.code, outcome.text) + L"</InstallCommandResult>";
}

std::wstring PutEventLogBody(std::wstring const& reference)
{
    return L"<PutEventLog><EventLogs><EventLog type=\"Application\"><Reference>" + Escaped(reference) +
           L"</Reference></EventLog></EventLogs></PutEventLog>";
}

std::wstring PutUaLogBody(std::wstring const& uaId, std::wstring const& reference)
{
    return L"<PutUALog uaID=\"" + Escaped(uaId) + L"\"><Reference>" + Escaped(reference) +
           L"</Reference></PutUALog>";
}

void WriteTaskEventLog(std::wstring const& path, std::wstring const& computerSid, TaskOutcome const& outcome)
{
    WriteOne(path,
             {{L"tg", Tiberan::FieldDateTime, L"Time generated"},
              {L"eid", Tiberan::FieldInt32, L"Event ID"},
              {L"sn", Tiberan::FieldString, L"Source name"},
              {L"o", Tiberan::FieldInt32, L"Order"},
              {L"tl", Tiberan::FieldInt32, L"Threat level"}},
             {{L"clientSid", computerSid}, {L"logType", L"Application"}},
             {_value_t(_time_t(outcome.time)), _value_t(static_cast<int>(outcome.code)),
              _value_t(std::wstring(kRecordSource)), _value_t(1), _value_t(ThreatLevel(outcome))});
}

void WriteTaskAlert(std::wstring const& path, std::wstring const& computerSid, std::wstring const& uaId,
                    TaskOutcome const& outcome)
{
    WriteOne(path,
             {{L"tg", Tiberan::FieldDateTime, L"Time generated"},
              {L"eid", Tiberan::FieldInt32, L"Event ID"},
              {L"sn", Tiberan::FieldString, L"Source name"},
              {L"o", Tiberan::FieldInt32, L"Order"},
              {L"tl", Tiberan::FieldInt32, L"Threat level"},
              {L"c", Tiberan::FieldInt32, L"Category"}},
             {{L"clientSid", computerSid}, {L"uaID", uaId}},
             {_value_t(_time_t(outcome.time)), _value_t(static_cast<int>(outcome.code)),
              _value_t(std::wstring(kRecordSource)), _value_t(0), _value_t(ThreatLevel(outcome)),
              _value_t(outcome.type)});
}

} // namespace VelixBridge
