#pragma once
// What the event-log tests share: a runtime whose event-log loading service
// writes into a private PostgreSQL database with the log schema, an object
// model, agents' log files as their writer makes them, messages that arrive
// as real envelopes with the files the receiving side wrote, and a last
// schema step that takes what the activity under test left.

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "drumlet/execution_context.h"
#include "log_schema.h"
#include "meridot_test_support.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "quornel/data_streams.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "saffen/log_services.h"
#include "saffen/rix_service.h"
#include "saffen/tracking_service.h"
#include "testsupport/pg_cluster.h"
#include "text_helpers.h"
#include "tiberan/event_log_writer.h"
#include "trace_lines.h"
#include "tracking_recorder.h"

namespace meridot_test {

// The agent the log files come from unless a test names another.
inline std::wstring const kAgentSid = L"S-1-5-21-100";

inline SmartPtr<qe::CExceptionHolder> HeldIn(_value_t const& value)
{
    return value.has_value() ? value_cast<SmartPtr<qe::CExceptionHolder>>(value) : SmartPtr<qe::CExceptionHolder>();
}

// What the activity under test left for the schema's later steps.
struct Outcome {
    SmartPtr<qe::CExceptionHolder> exception;
    Record record;
    std::vector<std::wstring> tempFiles;
    SmartPtr<messaging::IMessage> message;
    bool tempFilesSet = false;
};

// The last step of the schema: takes the outputs.
class COutcome : public CActivity {
public:
    static SmartPtr<CDependencyProperty> const& Property(wchar_t const* name)
    {
        static std::mutex lock;
        static std::map<std::wstring, SmartPtr<CDependencyProperty>> properties;
        std::lock_guard guard(lock);
        auto& p = properties[name];
        if (!p)
            p = CDependencyProperty::Register(name, new CValuePropertyMetadata, false);
        return p;
    }
    COutcome() : CActivity(1)
    {
        for (wchar_t const* name : {L"Exception", L"SessionActionInfo", L"TempFiles", L"Message"})
            RegisterProperty(Property(name));
    }
    EStatus Execute(SmartPtr<CActivityExecutionContext>) override
    {
        Outcome outcome;
        outcome.exception = HeldIn(GetValue(Property(L"Exception")));
        _value_t const record = GetValue(Property(L"SessionActionInfo"));
        if (record.has_value())
            outcome.record = value_cast<Record>(record);
        _value_t const files = GetValue(Property(L"TempFiles"));
        outcome.tempFilesSet = files.has_value();
        if (files.has_value())
            outcome.tempFiles = static_cast<std::vector<std::wstring>>(files);
        _value_t const message = GetValue(Property(L"Message"));
        if (message.has_value())
            outcome.message = value_cast<SmartPtr<messaging::IMessage>>(message);
        std::lock_guard guard(s_lock);
        s_all.push_back(outcome);
        return Closed;
    }
    static Outcome Last()
    {
        std::lock_guard guard(s_lock);
        return s_all.empty() ? Outcome() : s_all.back();
    }
    static std::vector<Outcome> All()
    {
        std::lock_guard guard(s_lock);
        return s_all;
    }

private:
    static inline std::mutex s_lock;
    static inline std::vector<Outcome> s_all;
};

struct Attachment {
    std::wstring name;
    std::wstring path; // the sender's file
};

class EventLogFixture : public MeridotRuntime {
protected:
    void SetUp() override
    {
        MeridotRuntime::SetUp();
        runtime->RemoveService(typeid(qe::ITraceService));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace.get()));
        std::filesystem::create_directories(m_root.Path() + "/c/in");
        std::filesystem::create_directories(m_root.Path() + "/c/out");

        // The loading service on a real database with the log schema.
        std::wstring password;
        m_pool = Dorvel::GetConnectionManager(m_dbLocator, 2, dbc::ServerTypeMSSQL, Wide(m_cluster.Superuser()),
                                              qe::SecureBuf<wchar_t>(password), Wide(m_cluster.SocketFolder()),
                                              Wide(m_db.Name()));
        m_pool->Connect();
        m_dbLocator->Add(qe::TypeInfo(typeid(Dorvel::IDBConnectionManagerService)),
                         SmartPtr<qe::IService>(m_pool.get()));
        m_dbLocator->Add(qe::TypeInfo(typeid(qe::ITraceService)), L"Saffen", SmartPtr<qe::IService>(m_sink.get()));
        Sql("insert into eventlog (logtype, logname) values (1, 'Application'), (2, 'System'), (3, 'Security'), "
            "(4, 'Vantorel');");
        m_service = SmartPtr<VelixServer::CVelixEventLogService>(new VelixServer::CVelixEventLogService(m_dbLocator));
        runtime->AddService(typeid(VelixServer::IVelixEventLogService), SmartPtr<qe::IService>(m_service.get()));
        runtime->AddService(typeid(VelixServer::IRixService),
                            SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        runtime->GetActivityFactoryLocatorService()->Add(
            L"Outcome", SmartPtr<IActivityFactory>(new CActivityFactory<COutcome>));
    }
    void TearDown() override
    {
        MeridotRuntime::TearDown();
        m_service->Stop();
        m_pool->Disconnect();
    }

    // The database's record of an agent, which its logs are stored under.
    void AddClient(int clientId, std::wstring const& sid)
    {
        Sql("insert into client (clientid, clientclass, clienttype, msid) values (" + std::to_string(clientId) +
            ", 'Service', 'Vantorel', '" + Narrow(sid) + "');");
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = m_cluster.Psql(m_db.Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // An agent's event log as its writer makes it: one record set of the
    // log type with events eventIds.
    std::wstring LogFile(std::wstring const& logType, std::vector<int> const& eventIds,
                         std::wstring const& clientSid = kAgentSid)
    {
        std::wstring const path = L"C:\\out\\log" + std::to_wstring(++m_files) + L".xml";
        SmartPtr<Tiberan::CDataSchema> const schema(new Tiberan::CDataSchema(
            {{L"tg", Tiberan::FieldDateTime, L"Time generated"}, {L"eid", Tiberan::FieldInt32, L"Event ID"},
             {L"sn", Tiberan::FieldString, L"Source name"}, {L"o", Tiberan::FieldInt32, L"Order"},
             {L"tl", Tiberan::FieldInt32, L"Threat level"}}));
        Tiberan::CXmlEventLogWriter writer(path);
        writer.BeginWriteHeader();
        writer.GetSchemaElementWriter().WriteDataSchema(*schema);
        SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
        set->BeginWriteHeader(L"count", std::to_wstring(eventIds.size()));
        set->BeginWriteHeader(L"clientSid", clientSid);
        set->BeginWriteHeader(L"logType", logType);
        int order = 0;
        for (int id : eventIds)
            set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1767225600LL + order)), _value_t(id),
                                               _value_t(std::wstring(L"Source")), _value_t(++order), _value_t(1)}));
        set->EndWriteHeader();
        writer.EndWriteHeader();
        return path;
    }
    std::wstring TextFile(std::string const& text)
    {
        std::wstring const path = L"C:\\out\\text" + std::to_wstring(++m_files) + L".xml";
        std::ofstream(platform::HostPathFromWindows(path)) << text;
        return path;
    }

    // The message as it arrives: its attachments are files the receiving
    // side wrote below C:\in.
    static SmartPtr<messaging::IMessage> Received(Request const& request, std::vector<Attachment> const& attachments)
    {
        SmartPtr<messaging::IMessage> const composed = Compose(request);
        for (Attachment const& a : attachments)
            composed->GetAttachments().Add(
                a.name, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(a.path)));
        return Receive(composed, L"C:\\in\\");
    }

    static std::wstring ReceivedFile(SmartPtr<messaging::IMessage> const& message, std::wstring const& name)
    {
        SmartPtr<velix::data::IFileReadStream> const file(message->GetAttachments().GetAttachment(name));
        return file->GetFileName();
    }

    std::string StoredEvents()
    {
        return Sql("select logname || ':' || string_agg(clientid || '/' || eventid || '/' || "
                   "coalesce(threatlevel::text, '-'), ',' order by eventid) from serviceeventlogs group by logname "
                   "order by logname");
    }

    platform::ScopedMachineRoot m_root;
    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
    SmartPtr<qe::IServiceLocator> m_dbLocator{dorvel_test::LocatorWith(m_sink)};
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    SmartPtr<VelixServer::CVelixEventLogService> m_service;
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
    int m_files = 0;
};

} // namespace meridot_test
