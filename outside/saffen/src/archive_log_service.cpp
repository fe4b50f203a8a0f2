// Archives on the database's archive readers and the event-log file format.
//
// An archive is one event-log file: a data schema that joins the three data
// schemas by field name, a record set "ArchiveInfo" (header only) with the
// archive's record, and one record set per log read: "EventLogRecords" for
// an event log or the alerts of one client and log type, "ServerLogRecords"
// for the server log. The file is written beside its target and renamed into
// place when it is whole; only then are the archived rows deleted, so a
// crash or a stop never loses a row.
//
// The service keeps no data between calls apart from the running flag, and
// each call works on one pooled connection of its own.

#include "saffen/archive_log_service.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "dorvel/archive.h"
#include "dorvel/archive_restore.h"
#include "dorvel/client.h"
#include "dorvel/connection_manager.h"
#include "dorvel/log_record_sequence.h"
#include "dorvel/object_creator.h"
#include "dorvel/record.h"
#include "dorvel/stores.h"
#include "dorvel/ua_confirm_restore.h"
#include "ko/exceptions.h"
#include "platform/file.h"
#include "platform/find_file.h"
#include "platform/host_path.h"
#include "platform/safe_child_path.h"
#include "platform/utf16.h"
#include "qe/base64.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "tiberan/event_log_reader.h"
#include "tiberan/event_log_schema.h"
#include "tiberan/event_log_writer.h"
#include "tiberan/log_values.h"

namespace VelixServer {

namespace {

using CArchiveInfo = IArchiveLogService::CArchiveInfo;
using CProgressDelegate = IArchiveLogService::CProgressDelegate;

enum class EKind { Event, Ua, Server };

struct TLogType {
    wchar_t const* name;
    EKind kind;
};

// The log types an archive can hold, as requests and records name them.
constexpr TLogType kLogTypes[] = {
    {L"Application", EKind::Event}, {L"System", EKind::Event}, {L"Security", EKind::Event},
    {L"Vantorel", EKind::Event},    {L"UA", EKind::Ua},        {L"Server", EKind::Server},
};

wchar_t ArchiveLogFoldAscii(wchar_t c) noexcept { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool SameText(std::wstring const& a, std::wstring const& b) noexcept
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return ArchiveLogFoldAscii(x) == ArchiveLogFoldAscii(y);
           });
}

// The types asked for, each once and in the order first asked; a name that
// is no log type is refused, since nothing could be archived for it.
std::vector<TLogType const*> RequestedTypes(std::list<std::wstring> const& names, char const* function)
{
    std::vector<TLogType const*> out;
    for (std::wstring const& name : names) {
        TLogType const* found = nullptr;
        for (TLogType const& type : kLogTypes) {
            if (SameText(name, type.name))
                found = &type;
        }
        if (!found)
            qe::Guard::ThrowArgumentException(L"LogTypes", L"Unknown event-log type: " + name,
                                              QE_THROW_PLACE(function));
        if (std::find(out.begin(), out.end(), found) == out.end())
            out.push_back(found);
    }
    return out;
}

TLogType const* TypeByName(std::wstring const& name)
{
    for (TLogType const& type : kLogTypes) {
        if (SameText(name, type.name))
            return &type;
    }
    return nullptr;
}

// --- Header attributes -----------------------------------------------------

// What XML 1.0 carries as it is.
bool IsXmlText(std::wstring const& text) noexcept
{
    for (wchar_t const c : text) {
        auto const u = static_cast<std::uint32_t>(c);
        bool const ok = u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) ||
                        (u >= 0xE000 && u <= 0xFFFD) || (u >= 0x10000 && u <= 0x10FFFF);
        if (!ok)
            return false;
    }
    return true;
}

// A header value XML cannot carry goes, as the format writes such texts, as
// base64 of its UTF-16LE units under the name with "_b64" added.
void PutHeader(Tiberan::CRecordWriterBase& writer, std::wstring const& name, std::wstring const& value)
{
    if (IsXmlText(value)) {
        writer.BeginWriteHeader(name, value);
        return;
    }
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(value);
    std::string const text = qe::base64::Encode(bytes.data(), bytes.size());
    writer.BeginWriteHeader(name + L"_b64", std::wstring(text.begin(), text.end()));
}

std::wstring GetHeader(Tiberan::TRecordSetHeader const& header, std::wstring const& name)
{
    if (header.HasAttribute(name))
        return header.GetAttribute(name);
    if (!header.HasAttribute(name + L"_b64"))
        return std::wstring();
    std::wstring const wide = header.GetAttribute(name + L"_b64");
    std::vector<unsigned char> const bytes = qe::base64::Decode(std::string(wide.begin(), wide.end()));
    return platform::FromUtf16LeBytes(bytes.data(), bytes.size());
}

std::wstring ArchiveLogJoin(std::list<std::wstring> const& names)
{
    std::wstring out;
    for (std::wstring const& name : names)
        out += (out.empty() ? L"" : L",") + name;
    return out;
}

std::list<std::wstring> Split(std::wstring const& text)
{
    std::list<std::wstring> out;
    std::size_t start = 0;
    while (!text.empty()) {
        std::size_t const comma = text.find(L',', start);
        out.push_back(text.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start));
        if (comma == std::wstring::npos)
            break;
        start = comma + 1;
    }
    return out;
}

// Times as the file format writes them: UTC with milliseconds and a "Z".
std::wstring TimeText(_time_t time)
{
    std::tm const t = time.gmtime();
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return std::wstring(buffer, buffer + std::char_traits<char>::length(buffer));
}

std::optional<_time_t> ParseTimeText(std::wstring const& text)
{
    std::string const narrow(text.begin(), text.end());
    std::tm t{};
    int ms = 0;
    char z = 0;
    int used = 0;
    if (std::sscanf(narrow.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%n", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &ms, &z, &used) != 8 ||
        z != 'Z' || static_cast<std::size_t>(used) != narrow.size())
        return std::nullopt;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    _time_t const time = _time_t::mkgmtime(t);
    if (!time.valid())
        return std::nullopt;
    return time;
}

// --- Schemas ---------------------------------------------------------------

SmartPtr<Tiberan::IDataSchema const> LoadSchema(std::wstring const& path)
{
    return SmartPtr<Tiberan::IDataSchema const>(Tiberan::CXmlEventLogReader(path).GetDataSchema().get());
}

Dorvel::TMetaData MetaData(Tiberan::IDataSchema const& schema)
{
    Dorvel::TMetaData out;
    for (std::int32_t i = 0; i < schema.GetCount(); ++i) {
        Tiberan::TField const& field = schema.GetField(i);
        out.push_back({field.type, field.name});
    }
    return out;
}

// The three schemas and the one the archive file carries: their fields
// joined by name, each name once. A name the schemas give different types
// cannot be joined. Event records are archived with two columns their
// schema does not name, the agent SID and the log name of each row, under
// the alert schema's names: archives made before hold neither, and their
// rows come back with the client registry's SID and the event-log list's
// name, as then. Server-log rows carry one more, "cid", the client id of a
// session whose client the registry does not know (its client columns are
// empty), so that it comes back under that id.
struct TSchemas {
    SmartPtr<Tiberan::IDataSchema const> event;
    SmartPtr<Tiberan::IDataSchema const> ua;
    SmartPtr<Tiberan::IDataSchema const> server;
    SmartPtr<Tiberan::CDataSchema> file;
    std::vector<std::int32_t> eventIndex, uaIndex, serverIndex; // kind field to file field

    Tiberan::IDataSchema const& Of(EKind kind) const
    {
        return kind == EKind::Event ? *event : kind == EKind::Ua ? *ua : *server;
    }
    std::vector<std::int32_t> const& IndexOf(EKind kind) const
    {
        return kind == EKind::Event ? eventIndex : kind == EKind::Ua ? uaIndex : serverIndex;
    }
};

constexpr wchar_t kSessionClient[] = L"cid";

TSchemas LoadSchemas(std::wstring const& eventPath, std::wstring const& uaPath, std::wstring const& serverPath)
{
    TSchemas s;
    SmartPtr<Tiberan::IDataSchema const> const event = LoadSchema(eventPath);
    s.ua = LoadSchema(uaPath);
    SmartPtr<Tiberan::CDataSchema> const archived(new Tiberan::CDataSchema());
    for (std::int32_t i = 0; i < event->GetCount(); ++i)
        archived->Add(event->GetField(i));
    for (wchar_t const* name : {L"as", L"eln"}) {
        std::int32_t const at = s.ua->GetIndex(name);
        if (at >= 0 && archived->GetIndex(name) < 0)
            archived->Add(s.ua->GetField(at));
    }
    s.event = SmartPtr<Tiberan::IDataSchema const>(archived.get());
    SmartPtr<Tiberan::IDataSchema const> const server = LoadSchema(serverPath);
    SmartPtr<Tiberan::CDataSchema> const sessions(new Tiberan::CDataSchema());
    for (std::int32_t i = 0; i < server->GetCount(); ++i)
        sessions->Add(server->GetField(i));
    if (sessions->GetIndex(kSessionClient) < 0)
        sessions->Add(Tiberan::TField{kSessionClient, Tiberan::FieldInt32, L"Client ID"});
    s.server = SmartPtr<Tiberan::IDataSchema const>(sessions.get());
    s.file = SmartPtr<Tiberan::CDataSchema>(new Tiberan::CDataSchema());
    auto join = [&](Tiberan::IDataSchema const& schema, std::vector<std::int32_t>& index) {
        for (std::int32_t i = 0; i < schema.GetCount(); ++i) {
            Tiberan::TField const& field = schema.GetField(i);
            std::int32_t at = s.file->GetIndex(field.name);
            if (at < 0) {
                s.file->Add(field);
                at = s.file->GetIndex(field.name);
            } else if (s.file->GetField(at).type != field.type) {
                qe::Guard::ThrowInvalidOperationException(
                    L"VelixServer::CArchiveLogService::LoadSchemas",
                    L"The data schemas give the field " + field.name + L" two types",
                    QE_THROW_PLACE("VelixServer::CArchiveLogService::LoadSchemas"));
            }
            index.push_back(at);
        }
    };
    join(*s.ua, s.uaIndex);
    join(*s.event, s.eventIndex);
    join(*s.server, s.serverIndex);
    return s;
}

// --- Progress --------------------------------------------------------------

// The caller's delegate as the database library's abort probe. It is asked
// on the calling thread, with no lock of the service held.
class CProgressProbe final : public Dorvel::IAbortProbe {
public:
    CProgressProbe(CProgressDelegate& progress, SmartPtr<SmartPtrObj> state)
        : m_progress(progress), m_state(std::move(state))
    {
    }
    bool IsAborted() override
    {
        if (!m_stopped && !m_progress.IsEmpty())
            m_stopped = m_progress.Invoke(m_state);
        return m_stopped;
    }
    void Check(char const* function)
    {
        if (IsAborted())
            qe::Guard::ThrowAbortOperationException(L"VelixServer::CArchiveLogService",
                                                    L"The archive operation was stopped by its caller",
                                                    QE_THROW_PLACE(function));
    }

private:
    CProgressDelegate& m_progress;
    SmartPtr<SmartPtrObj> m_state;
    bool m_stopped = false;
};

// One archive creation or restore at a time.
class CRunning {
public:
    CRunning(std::atomic<bool>& running, char const* function) : m_running(running)
    {
        if (m_running.exchange(true))
            qe::Guard::ThrowServiceBusyException(L"An archive is being created or restored",
                                                 QE_THROW_PLACE(function));
    }
    ~CRunning() { m_running.store(false); }
    CRunning(CRunning const&) = delete;
    CRunning& operator=(CRunning const&) = delete;

private:
    std::atomic<bool>& m_running;
};

Dorvel::CScopedDBConnection ArchiveLogGrab(SmartPtr<qe::IServiceLocator> const& locator)
{
    return locator->Get<Dorvel::IDBConnectionManagerService>()->GrabFreeConnection();
}

std::wstring ArchiveLogText(_bstr_t const& text) { return !text ? std::wstring() : std::wstring(text); }

std::wstring ArchiveLogFileNameOf(std::wstring const& path)
{
    std::size_t const slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// --- Creation --------------------------------------------------------------

constexpr wchar_t kInfoSet[] = L"ArchiveInfo";
constexpr wchar_t kRecordSet[] = L"EventLogRecords";
constexpr wchar_t kServerSet[] = L"ServerLogRecords";
constexpr std::size_t kProbeEvery = 500;

class CArchiveWriter {
public:
    CArchiveWriter(TSchemas const& schemas, Tiberan::CXmlEventLogWriter& file, SmartPtr<Dorvel::IDBObjectCreator> creator,
                   CProgressProbe& probe)
        : m_schemas(schemas), m_file(file), m_creator(std::move(creator)), m_probe(probe)
    {
    }

    void WriteInfo(CArchiveInfo const& info)
    {
        m_file.BeginWriteHeader();
        m_file.GetSchemaElementWriter().WriteDataSchema(*m_schemas.file);
        SmartPtr<Tiberan::CRecordWriterBase> const set = m_file.GetRecordWriter2(m_schemas.file, kInfoSet);
        PutHeader(*set, L"types", ArchiveLogJoin(info.LogTypes));
        PutHeader(*set, L"timeLimit", TimeText(info.TimeLimit));
        PutHeader(*set, L"description", info.Description);
        PutHeader(*set, L"user", info.UserName);
        PutHeader(*set, L"server", info.ServerName);
        set->EndWriteHeader();
    }

    // Every client's records of the log types that bear the type's name
    // (an event log) or of every log type (the alerts). The clients are those
    // that hold records of the period, whether the client registry knows
    // them or not: one it does not know is named by its id alone, and its
    // rows come back under that id.
    void WriteLogs(TLogType const& type, _time_t timeLimit)
    {
        bool const alerts = type.kind == EKind::Ua;
        Tiberan::IDataSchema const& schema = m_schemas.Of(type.kind);
        SmartPtr<Dorvel::ILogRecSetArch>& reader = alerts ? m_uaReader : m_eventReader;
        if (!reader)
            reader = alerts ? m_creator->GetUaLogRecSetArch(MetaData(schema))
                            : m_creator->GetEventLogRecSetArch(MetaData(schema));
        // Records written while the archive is made lie above this key and stay.
        std::int64_t const keyBound = alerts ? m_creator->GetUaLogRecordSequence()->GetCurrentID()
                                             : m_creator->GetEventLogRecordSequence()->GetCurrentID();
        for (auto const& [clientId, logType] : Support()->GetArchivedLogs(alerts, keyBound, timeLimit)) {
            auto const log = Logs().find(static_cast<std::int32_t>(logType));
            std::wstring const logName = log == Logs().end() ? std::wstring() : log->second;
            if (!alerts && !SameText(logName, type.name))
                continue;
            m_probe.Check("VelixServer::CArchiveLogService::CreateArchive");
            if (!reader->Open(clientId, logType, keyBound, timeLimit)) {
                reader->Close();
                continue;
            }
            SmartPtr<Tiberan::CRecordWriterBase> const set = m_file.GetRecordWriter2(m_schemas.file, kRecordSet);
            PutHeader(*set, L"kind", alerts ? L"UA" : L"Event");
            PutHeader(*set, L"type", type.name);
            PutHeader(*set, L"logType", std::to_wstring(logType));
            PutHeader(*set, L"logName", logName);
            PutHeader(*set, L"clientId", std::to_wstring(clientId));
            auto const client = Clients().find(clientId);
            if (client != Clients().end()) {
                PutHeader(*set, L"clientClass", ArchiveLogText(client->second.m_clientClass));
                PutHeader(*set, L"clientType", ArchiveLogText(client->second.m_clientType));
                PutHeader(*set, L"clientSid", ArchiveLogText(client->second.m_msid));
                PutHeader(*set, L"clientName", ArchiveLogText(client->second.m_mname));
            }
            Dorvel::CRecord record;
            while (reader->GetCurrent(record, &m_probe)) {
                if (record.elements.size() != static_cast<std::size_t>(schema.GetCount()))
                    qe::Guard::ThrowInvalidOperationException(
                        L"VelixServer::CArchiveLogService::CreateArchive",
                        L"The data schema names a field the database does not read",
                        QE_THROW_PLACE("VelixServer::CArchiveLogService::CreateArchive"));
                std::vector<_value_t> values(static_cast<std::size_t>(m_schemas.file->GetCount()));
                std::vector<std::int32_t> const& index = m_schemas.IndexOf(type.kind);
                for (std::size_t i = 0; i < record.elements.size(); ++i)
                    values[static_cast<std::size_t>(index[i])] = record.elements[i]->value;
                set->WriteRecord(Tiberan::TRecord(std::move(values)));
            }
            set->EndWriteHeader();
            m_deleters.push_back(reader->Close());
        }
    }

    void WriteServerLog(_time_t timeLimit)
    {
        Tiberan::IDataSchema const& schema = *m_schemas.server;
        std::vector<std::int32_t> const& index = m_schemas.serverIndex;
        m_probe.Check("VelixServer::CArchiveLogService::CreateArchive");
        m_serverReader = m_creator->GetServerLogRecSetArch(timeLimit);
        std::map<std::wstring, ULONG> const unregistered = Support()->GetUnregisteredSessionClients(timeLimit);
        m_serverReader->Open();
        SmartPtr<Tiberan::CRecordWriterBase> const set = m_file.GetRecordWriter2(m_schemas.file, kServerSet);
        PutHeader(*set, L"kind", L"Server");
        PutHeader(*set, L"type", L"Server");
        Dorvel::CServerLogRecord row;
        std::size_t count = 0;
        while (m_serverReader->GetCurrent(row, &m_probe)) {
            if (++count % kProbeEvery == 0)
                m_probe.Check("VelixServer::CArchiveLogService::CreateArchive");
            // A session without actions reads its action columns as 0; it
            // has no action time, which every action has.
            bool const action = row.actiontime.valid() && static_cast<long long>(row.actiontime) != 0;
            std::vector<_value_t> values(static_cast<std::size_t>(m_schemas.file->GetCount()));
            auto put = [&](wchar_t const* name, _value_t value) {
                std::int32_t const at = schema.GetIndex(name);
                if (at >= 0)
                    values[static_cast<std::size_t>(index[static_cast<std::size_t>(at)])] = std::move(value);
            };
            put(L"cc", row.clientclass);
            put(L"ct", row.clienttype);
            put(L"cn", row.mname);
            put(L"cs", row.msid);
            put(L"un", row.uname);
            put(L"us", row.usid);
            put(L"sd", row.datestart);
            put(L"ed", row.dateend);
            put(L"ec", row.exitcode);
            put(L"sg", row.sessionguid);
            auto const client = unregistered.find(row.sessionguid);
            if (client != unregistered.end())
                put(kSessionClient, static_cast<int>(client->second));
            if (action) {
                put(L"ac", row.actioncode);
                put(L"tc", row.templatecode);
                put(L"at", row.actiontime);
                put(L"ap", row.actionparameters);
                put(L"rc", row.resultcode);
            }
            set->WriteRecord(Tiberan::TRecord(std::move(values)));
        }
        set->EndWriteHeader();
        m_serverReader->Close();
    }

    // The file is whole and in place: the rows it holds may go now. The
    // caller is no longer asked, since a stop half-way would leave rows in
    // the database that the archive holds too.
    void DeleteArchived(std::int32_t number)
    {
        for (SmartPtr<Dorvel::IArchiveLogDeleter> const& deleter : m_deleters) {
            if (deleter)
                deleter->Delete(number, nullptr);
        }
        if (m_serverReader)
            m_serverReader->DeleteArchivedSessions(CArchiveLogService::kSessionBatch, nullptr);
    }

private:
    Dorvel::TEventLogs const& Logs()
    {
        if (!m_logs)
            m_logs = m_creator->GetEventLog()->GetLogs();
        return *m_logs;
    }
    std::map<ULONG, Dorvel::IClient::CClientInfo> const& Clients()
    {
        if (!m_clients) {
            m_clients.emplace();
            for (Dorvel::IClient::CClientInfo const& client : m_creator->GetClient()->GetAllClients())
                m_clients->emplace(client.m_clientId, client);
        }
        return *m_clients;
    }
    SmartPtr<Dorvel::IArchiveSupport> const& Support()
    {
        if (!m_support)
            m_support = Dorvel::GetArchiveSupport(*m_creator, Dorvel::TMetaData(), Dorvel::TMetaData());
        return m_support;
    }

    TSchemas const& m_schemas;
    Tiberan::CXmlEventLogWriter& m_file;
    SmartPtr<Dorvel::IDBObjectCreator> m_creator;
    CProgressProbe& m_probe;
    std::optional<Dorvel::TEventLogs> m_logs;
    std::optional<std::map<ULONG, Dorvel::IClient::CClientInfo>> m_clients;
    SmartPtr<Dorvel::IArchiveSupport> m_support;
    SmartPtr<Dorvel::ILogRecSetArch> m_eventReader;
    SmartPtr<Dorvel::ILogRecSetArch> m_uaReader;
    SmartPtr<Dorvel::IServerLogRecSetArch> m_serverReader;
    std::vector<SmartPtr<Dorvel::IArchiveLogDeleter>> m_deleters;
};

// --- Restore ---------------------------------------------------------------

// An archived record as the database's writers read it.
class CArchivedRecord final : public Dorvel::ILogRecord {
public:
    explicit CArchivedRecord(std::vector<_value_t> values) : m_values(std::move(values)) {}
    _value_t const& GetValue(std::int32_t position) const override
    {
        static _value_t const none;
        if (position < 0 || static_cast<std::size_t>(position) >= m_values.size())
            return none;
        return m_values[static_cast<std::size_t>(position)];
    }

private:
    std::vector<_value_t> m_values;
};

void ArchiveLogAppendAttributeText(std::wstring& out, std::wstring const& text)
{
    for (wchar_t const c : text) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"': out += L"&quot;"; break;
        case L'\'': out += L"&apos;"; break;
        case L'\t': out += L"&#9;"; break;
        case L'\n': out += L"&#10;"; break;
        case L'\r': out += L"&#13;"; break;
        default: out += c;
        }
    }
}

// The replacement strings as the record writers take them: the parameters
// document, one "p" per string; no list is a null.
_value_t ArchiveLogParametersDocument(_value_t const& value)
{
    if (!value.has_value())
        return _value_t();
    auto const parameters = static_cast<Dorvel::TObjectList>(value);
    std::wstring out = L"<ps>";
    for (auto const& object : parameters) {
        SmartPtr<Tiberan::CParameter const> const p(object);
        if (!p)
            continue;
        out += L"<p o=\"" + std::to_wstring(p->m_order) + L"\" t=\"";
        ArchiveLogAppendAttributeText(out, p->m_semanticType);
        out += L"\" v=\"";
        ArchiveLogAppendAttributeText(out, p->m_value);
        out += L"\"/>";
    }
    return _value_t(out + L"</ps>");
}

class CArchiveRestorer {
public:
    CArchiveRestorer(TSchemas const& schemas, Tiberan::CXmlEventLogReader const& file,
                     SmartPtr<Dorvel::IDBObjectCreator> creator, CProgressProbe& probe)
        : m_schemas(schemas), m_file(file), m_creator(std::move(creator)), m_probe(probe)
    {
    }

    // The records of every set of the kind whose type is one of the types.
    void Restore(EKind kind, std::vector<TLogType const*> const& types)
    {
        SmartPtr<Tiberan::IRecordEnumerator> const records = m_file.GetRecordEnumerator(
            kind == EKind::Event ? m_schemas.event : kind == EKind::Ua ? m_schemas.ua : m_schemas.server);
        std::size_t count = 0;
        while (records->MoveNext()) {
            if (++count % CArchiveLogService::kRestoreProbeEvery == 0)
                m_probe.Check("VelixServer::CArchiveLogService::RestoreArchive");
            Tiberan::TRecordSetHeader const& header = records->CurrentRecordSet();
            TLogType const* const type = TypeByName(GetHeader(header, L"type"));
            if (!type || type->kind != kind || std::find(types.begin(), types.end(), type) == types.end())
                continue;
            if (header.name == kServerSet && kind == EKind::Server)
                RestoreServerRow(*records->Current());
            else if (header.name == kRecordSet && kind != EKind::Server)
                RestoreRecord(kind, header, *records->Current());
        }
    }

private:
    void RestoreRecord(EKind kind, Tiberan::TRecordSetHeader const& header, Tiberan::TRecord const& archived)
    {
        Tiberan::IDataSchema const& schema = m_schemas.Of(kind);
        std::vector<_value_t> values = archived.values;
        for (std::int32_t i = 0; i < schema.GetCount() && static_cast<std::size_t>(i) < values.size(); ++i) {
            if (schema.GetField(i).type == Tiberan::FieldParameters)
                values[static_cast<std::size_t>(i)] = ArchiveLogParametersDocument(values[static_cast<std::size_t>(i)]);
        }
        SmartPtr<Dorvel::ILogRecord> const record(new CArchivedRecord(std::move(values)));
        std::int32_t const clientId = static_cast<std::int32_t>(SetClientId(header));
        std::int32_t const logType = LogType(GetHeader(header, L"logType"));
        Dorvel::IArchiveSupport& support = Support();
        if (kind == EKind::Event) {
            support.RestoreEventLogRec(clientId, logType, m_eventKeyBefore, record);
            return;
        }
        if (!m_confirmationsMade) {
            m_confirmations = m_creator->GetUaConfirmRestore(MetaData(schema));
            m_confirmationsMade = true;
        }
        std::int32_t const batch = schema.GetIndex(L"UAID");
        _value_t const& batchValue = record->GetValue(batch);
        std::wstring const text = batchValue.has_value() ? batchValue.as_wstring() : std::wstring();
        // A record put back before is there with its confirmation.
        std::int64_t const uaId = support.RestoreUaLogRec(clientId, logType, m_uaKeyBefore, text, record);
        if (uaId != 0 && m_confirmations) {
            long long const confirmation = m_confirmations->RestoreConfirmation(record);
            if (confirmation != 0)
                m_confirmations->RestoreUa(confirmation, uaId);
        }
    }

    // The log type of a record set, a decimal unsigned 32-bit number; a
    // file that gives another is refused as the framework's failure.
    static std::int32_t LogType(std::wstring const& text)
    {
        return static_cast<std::int32_t>(Unsigned32(text, L"A record set of the archive names no log type"));
    }
    static std::uint32_t Unsigned32(std::wstring const& text, wchar_t const* refusal)
    {
        std::uint64_t value = 0;
        bool ok = !text.empty() && text.size() <= 10;
        for (wchar_t const c : text) {
            ok = ok && c >= L'0' && c <= L'9';
            value = value * 10 + static_cast<std::uint64_t>(c - L'0');
        }
        if (!ok || value > 0xFFFFFFFFu)
            qe::Guard::ThrowInvalidOperationException(L"VelixServer::CArchiveLogService::RestoreArchive", refusal,
                                                      QE_THROW_PLACE("VelixServer::CArchiveLogService::RestoreArchive"));
        return static_cast<std::uint32_t>(value);
    }

    // A session is put back at its first row, each action at its own.
    void RestoreServerRow(Tiberan::TRecord const& row)
    {
        Tiberan::IDataSchema const& schema = *m_schemas.server;
        auto value = [&](wchar_t const* name) -> _value_t const& {
            static _value_t const none;
            std::int32_t const at = schema.GetIndex(name);
            return at < 0 || static_cast<std::size_t>(at) >= row.values.size()
                       ? none
                       : row.values[static_cast<std::size_t>(at)];
        };
        auto text = [&](wchar_t const* name) { return value(name).has_value() ? value(name).as_wstring() : L""; };
        auto number = [&](wchar_t const* name) { return value(name).has_value() ? value(name).as_int() : 0; };
        auto time = [&](wchar_t const* name) { return value(name).has_value() ? value(name).as_time() : _time_t(); };
        std::wstring const guid = text(L"sg");
        auto session = m_sessions.find(guid);
        if (session == m_sessions.end()) {
            bool const unregistered = text(L"cc").empty() && text(L"ct").empty() && text(L"cs").empty() &&
                                      value(kSessionClient).has_value();
            ULONG const clientId = unregistered ? static_cast<ULONG>(value(kSessionClient).as_int())
                                                : ClientId(text(L"cc"), text(L"ct"), text(L"cs"), text(L"cn"));
            // A session there already has its actions too.
            std::int64_t const id = Support().RestoreSession(clientId, text(L"un"), text(L"us"), guid, time(L"sd"),
                                                             time(L"ed"), number(L"ec"));
            session = m_sessions.emplace(guid, id != 0).first;
        }
        if (!session->second || !value(L"at").has_value())
            return;
        if (!m_action)
            m_action = m_creator->GetSessionAction();
        m_action->AddSessionAction(number(L"ac"), number(L"tc"), time(L"at"), text(L"ap"), number(L"rc"), guid);
    }

    // The client of a record set: the registry's, or, for a client the
    // registry did not know when the archive was made, its id then.
    ULONG SetClientId(Tiberan::TRecordSetHeader const& header)
    {
        std::wstring const clientClass = GetHeader(header, L"clientClass");
        std::wstring const id = GetHeader(header, L"clientId");
        if (clientClass.empty() && !id.empty())
            return Unsigned32(id, L"A record set of the archive names no client");
        return ClientId(clientClass, GetHeader(header, L"clientType"), GetHeader(header, L"clientSid"),
                        GetHeader(header, L"clientName"));
    }

    // The archive support, and the highest keys there before the restore:
    // a record equal to one of those is not put back again.
    Dorvel::IArchiveSupport& Support()
    {
        if (!m_support) {
            m_support = Dorvel::GetArchiveSupport(*m_creator, MetaData(*m_schemas.event), MetaData(*m_schemas.ua));
            m_eventKeyBefore = m_support->GetHighestKey(false);
            m_uaKeyBefore = m_support->GetHighestKey(true);
        }
        return *m_support;
    }

    // The client as the registry knows it now: a client registered again
    // since the archive was made has a new id.
    ULONG ClientId(std::wstring const& clientClass, std::wstring const& clientType, std::wstring const& sid,
                   std::wstring const& name)
    {
        std::wstring const key = clientClass + L'\n' + clientType + L'\n' + sid;
        auto const found = m_clientIds.find(key);
        if (found != m_clientIds.end())
            return found->second;
        if (!m_client)
            m_client = m_creator->GetClient();
        ULONG const id = m_client->AddClient(clientClass, clientType, sid, name, false);
        m_clientIds.emplace(key, id);
        return id;
    }

    TSchemas const& m_schemas;
    Tiberan::CXmlEventLogReader const& m_file;
    SmartPtr<Dorvel::IDBObjectCreator> m_creator;
    CProgressProbe& m_probe;
    SmartPtr<Dorvel::IArchiveSupport> m_support;
    std::int64_t m_eventKeyBefore = 0;
    std::int64_t m_uaKeyBefore = 0;
    SmartPtr<Dorvel::IUaConfirmRestore> m_confirmations;
    bool m_confirmationsMade = false;
    SmartPtr<Dorvel::ISessionAction> m_action;
    SmartPtr<Dorvel::IClient> m_client;
    std::map<std::wstring, ULONG> m_clientIds;
    // Each session's GUID, and whether this restore put it back.
    std::map<std::wstring, bool> m_sessions;
};

// The archive record of a file, from its "ArchiveInfo" set; none when the
// file is no archive.
SmartPtr<CArchiveInfo> ReadInfo(std::wstring const& path, std::wstring const& name)
{
    for (Tiberan::TRecordSetHeader const& header : Tiberan::CXmlEventLogReader(path).GetRecordSets()) {
        if (header.name != kInfoSet)
            continue;
        std::optional<_time_t> const limit = ParseTimeText(GetHeader(header, L"timeLimit"));
        if (!limit)
            return SmartPtr<CArchiveInfo>();
        SmartPtr<CArchiveInfo> info(new CArchiveInfo());
        info->ArchiveName = name;
        info->LogTypes = Split(GetHeader(header, L"types"));
        info->TimeLimit = *limit;
        info->Description = GetHeader(header, L"description");
        info->UserName = GetHeader(header, L"user");
        info->ServerName = GetHeader(header, L"server");
        return info;
    }
    return SmartPtr<CArchiveInfo>();
}

} // namespace

CArchiveLogService::CArchiveLogService(std::wstring eventSchemaPath, std::wstring uaSchemaPath,
                                       std::wstring serverSchemaPath, SmartPtr<qe::IServiceLocator> locator)
    : m_eventSchemaPath(std::move(eventSchemaPath)), m_uaSchemaPath(std::move(uaSchemaPath)),
      m_serverSchemaPath(std::move(serverSchemaPath)), m_locator(std::move(locator))
{
}
CArchiveLogService::~CArchiveLogService() = default;

IArchiveLogService::CArchiveInfos CArchiveLogService::CreateArchive(std::wstring const& archiveFile,
                                                                    SmartPtr<CArchiveInfo> const& info,
                                                                    std::int32_t number, CProgressDelegate& progress,
                                                                    SmartPtr<SmartPtrObj> const& state)
{
    static char const function[] = "VelixServer::CArchiveLogService::CreateArchive";
    CRunning const running(m_running, function);
    if (!info)
        qe::Guard::ThrowNullArgumentException(L"info", QE_THROW_PLACE(function));
    std::vector<TLogType const*> const types = RequestedTypes(info->LogTypes, function);
    if (!info->TimeLimit.valid())
        qe::Guard::ThrowArgumentException(L"TimeLimit", L"The archive's time limit is not a valid time",
                                          QE_THROW_PLACE(function));
    std::string const host = platform::HostPathFromWindows(archiveFile);
    if (ArchiveLogFileNameOf(archiveFile).empty() || host.empty())
        qe::Guard::ThrowArgumentException(L"archiveFile", QE_THROW_PLACE(function));
    // Two archives named within one millisecond have one name: the second
    // must not replace the first.
    std::error_code error;
    if (std::filesystem::exists(host, error) || error)
        qe::Guard::ThrowInvalidOperationException(L"VelixServer::CArchiveLogService::CreateArchive", L"The archive file exists already: " + archiveFile,
                                                  QE_THROW_PLACE(function));

    TSchemas const schemas = LoadSchemas(m_eventSchemaPath, m_uaSchemaPath, m_serverSchemaPath);
    CProgressProbe probe(progress, state);
    Dorvel::CScopedDBConnection connection = ArchiveLogGrab(m_locator);
    {
        Tiberan::CXmlEventLogWriter file(archiveFile);
        CArchiveWriter writer(schemas, file, connection->GetDBObjectCreator(), probe);
        writer.WriteInfo(*info);
        for (TLogType const* type : types) {
            if (type->kind == EKind::Server)
                writer.WriteServerLog(info->TimeLimit);
            else
                writer.WriteLogs(*type, info->TimeLimit);
        }
        probe.Check(function);
        file.EndWriteHeader();
        qe::CTraceObject(m_locator, L"Saffen")
            .WriteTrace(L"[VelixServer::CArchiveLogService::CreateArchive] Archive %s written\n", archiveFile.c_str());
        writer.DeleteArchived(number);
    }

    SmartPtr<CArchiveInfo> made(new CArchiveInfo());
    made->ArchiveName = ArchiveLogFileNameOf(archiveFile);
    made->LogTypes = info->LogTypes;
    made->TimeLimit = info->TimeLimit;
    made->Description = info->Description;
    made->UserName = info->UserName;
    made->ServerName = info->ServerName;
    return CArchiveInfos{made};
}

IArchiveLogService::CArchiveInfos CArchiveLogService::GetArchives(std::wstring const& directory,
                                                                  std::wstring const& mask)
{
    static char const function[] = "VelixServer::CArchiveLogService::GetArchives";
    if (mask.empty() || mask.find_first_of(L"\\/:") != std::wstring::npos)
        qe::Guard::ThrowArgumentException(L"mask", QE_THROW_PLACE(function));
    std::wstring folder = directory;
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/')
        folder += L'\\';
    CArchiveInfos out;
    WIN32_FIND_DATAW found{};
    HANDLE const search = ::FindFirstFileW((folder + mask).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return out;
    std::vector<std::wstring> names;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            names.emplace_back(found.cFileName);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    std::sort(names.begin(), names.end());
    qe::CTraceObject const trace(m_locator, L"Saffen");
    for (std::wstring const& name : names) {
        try {
            if (SmartPtr<CArchiveInfo> info = ReadInfo(folder + name, name))
                out.push_back(info);
            else
                trace.WriteTrace(qe::ITraceService::Warning,
                                 L"[VelixServer::CArchiveLogService::GetArchives] %s is no archive\n", name.c_str());
        } catch (std::exception const& e) {
            // A broken or foreign file keeps no other archive from the list.
            trace.WriteTraceEx("[VelixServer::CArchiveLogService::GetArchives] ", e);
        }
    }
    return out;
}

void CArchiveLogService::RestoreArchive(std::wstring const& archivePath, std::list<std::wstring> const& logTypes,
                                        CProgressDelegate& progress, SmartPtr<SmartPtrObj> const& state)
{
    static char const function[] = "VelixServer::CArchiveLogService::RestoreArchive";
    CRunning const running(m_running, function);
    // The name comes from a console's request: one plain file name in a
    // folder that does not climb.
    std::size_t const slash = archivePath.find_last_of(L"\\/");
    std::wstring const folder = slash == std::wstring::npos ? L"." : archivePath.substr(0, slash);
    std::wstring const name = slash == std::wstring::npos ? archivePath : archivePath.substr(slash + 1);
    bool climbs = false;
    for (std::size_t start = 0; start <= folder.size();) {
        std::size_t const end = folder.find_first_of(L"\\/", start);
        std::wstring const part = folder.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        climbs = climbs || part == L"..";
        if (end == std::wstring::npos)
            break;
        start = end + 1;
    }
    std::optional<std::wstring> const path = climbs || folder.empty() ? std::nullopt : platform::SafeChildPath(folder, name);
    if (!path)
        qe::Guard::ThrowArgumentException(L"archivePath", L"Not the name of an archive: " + name,
                                          QE_THROW_PLACE(function));
    std::vector<TLogType const*> const types = RequestedTypes(logTypes, function);

    TSchemas const schemas = LoadSchemas(m_eventSchemaPath, m_uaSchemaPath, m_serverSchemaPath);
    Tiberan::CXmlEventLogReader const file(*path);
    if (!ReadInfo(*path, name))
        qe::Guard::ThrowInvalidOperationException(L"VelixServer::CArchiveLogService::RestoreArchive", L"The file is no archive: " + name,
                                                  QE_THROW_PLACE(function));
    CProgressProbe probe(progress, state);
    Dorvel::CScopedDBConnection connection = ArchiveLogGrab(m_locator);
    connection->StartTransaction();
    try {
        CArchiveRestorer restorer(schemas, file, connection->GetDBObjectCreator(), probe);
        for (EKind const kind : {EKind::Event, EKind::Ua, EKind::Server}) {
            if (std::any_of(types.begin(), types.end(), [&](TLogType const* t) { return t->kind == kind; }))
                restorer.Restore(kind, types);
        }
        probe.Check(function);
        connection->Commit();
    } catch (...) {
        // All or nothing: what was put back so far goes again. A connection
        // that cannot roll back is lost, and its pool rolls back with it.
        try {
            connection->Rollback();
        } catch (EGeneric const&) {
        }
        throw;
    }
}

} // namespace VelixServer
