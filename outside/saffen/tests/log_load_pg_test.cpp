// Agents' event-log and alert files loaded into a real database, each load
// started from a workflow instance of the real runtime and reported into its
// queue: every stored field read back with psql, an alert batch stored once
// however often it comes, nothing lost while the database is killed under
// 200 loads, a failure item for a file that cannot be loaded, and an
// event log stored only as the records of the agent it is handed in for.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../src/ua_intake.h"
#include "../src/ua_kept_file.h"
#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "log_schema.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "saffen/log_services.h"
#include "text_helpers.h"
#include "tiberan/event_log_writer.h"
#include "toys.h"
#include "wait_until.h"

namespace {

using namespace VelixServer;
using drumlet_test::Node;
using drumlet_test::ProbeOf;
using drumlet_test::With;
using saffen_test::Narrow;
using saffen_test::WaitUntil;
using saffen_test::Wide;

class CLoads;
std::string Failures();

// Starts the loads the test's hook gives from its Execute, as the intake
// activities do, and closes once its queue has had In items; each item is
// logged as "<tag> ok", "<tag> lost" or "<tag> failed".
class CLoads : public Velix::CActivity {
public:
    static constexpr wchar_t kQueue[] = L"LoadQueue";
    CLoads() : CActivity(1) { RegisterProperty(drumlet_test::InProperty()); }
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override
    {
        auto const queuing =
            SmartPtr<Velix::IInstanceQueuingService>(context->Get(typeid(Velix::IInstanceQueuingService)));
        m_left = GetValue(drumlet_test::InProperty()).as_int();
        queuing->CreateQueue(kQueue)->GetItemAvailableEvent().Add(std::make_pair(this, &CLoads::OnItem));
        ProbeOf(*context)->hook(*this, context);
        return Executing;
    }
    void OnItem(SmartPtr<Velix::CActivityExecutionContext> context, Velix::CQueueEventArgs& args)
    {
        auto const queuing =
            SmartPtr<Velix::IInstanceQueuingService>(context->Get(typeid(Velix::IInstanceQueuingService)));
        SmartPtr<Velix::IWorkflowQueue> const queue = queuing->GetQueue(args.GetQueueName());
        auto const result = value_cast<SmartPtr<IOperationResult>>(queue->Dequeue());
        std::wstring outcome = L"ok";
        if (result->GetStatus() != IOperationResult::Succeeded) {
            auto const error = SmartPtr<IOperationError>(result);
            outcome = error && error->GetExceptionHolder()->IsDBConnectionLostException() ? L"lost" : L"failed";
            if (error) {
                std::lock_guard<std::mutex> guard(failuresLock);
                EGeneric const e = error->GetError();
                for (char const* name : {"Description", "Text"}) {
                    _value_t const v = e.get_value(name);
                    if (v.has_value())
                        failures.push_back(v.as_wstring());
                }
            }
        }
        ProbeOf(*context)->Log(tag + L" " + outcome);
        if (--m_left > 0)
            return;
        queue->GetItemAvailableEvent().Remove(std::make_pair(this, &CLoads::OnItem));
        queuing->DeleteQueue(args.GetQueueName());
        context->CloseActivity();
    }
    std::wstring tag;
    // What the failures said, for the messages of failed checks.
    static inline std::mutex failuresLock;
    static inline std::vector<std::wstring> failures;

private:
    int m_left = 0;
};

std::string Failures()
{
    std::lock_guard<std::mutex> guard(CLoads::failuresLock);
    std::string out;
    for (std::wstring const& f : CLoads::failures)
        out += "\n  " + Narrow(f);
    return out;
}

class LogLoadPgTest : public drumlet_test::RuntimeFixture {
protected:
    void SetUp() override
    {
        // Short pauses: a retry comes soon after the database is back.
        VelixServer::detail::SetUaRetryPauses(std::chrono::milliseconds(5), std::chrono::milliseconds(100));
        drumlet_test::RuntimeFixture::SetUp();
        runtime->GetActivityFactoryLocatorService()->Add(
            L"Loads", SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CLoads>));
        m_locator->Add(qe::TypeInfo(typeid(qe::ITraceService)), SmartPtr<qe::IService>(m_sink.get()));
        m_locator->Add(qe::TypeInfo(typeid(qe::ITraceService)), L"Saffen", SmartPtr<qe::IService>(m_sink.get()));
        std::wstring password;
        m_pool = Dorvel::GetConnectionManager(m_locator, 4, dbc::ServerTypeMSSQL, Wide(m_cluster.Superuser()),
                                              qe::SecureBuf<wchar_t>(password), Wide(m_cluster.SocketFolder()),
                                              Wide(m_db.Name()));
        m_pool->Connect();
        m_locator->Add(qe::TypeInfo(typeid(Dorvel::IDBConnectionManagerService)), SmartPtr<qe::IService>(m_pool.get()));
        Sql("insert into client (clientid, clientclass, clienttype, msid) values "
            "(7, 'Service', 'Vantorel', 'S-1-5-21-100'), (9, 'Service', 'Vantorel', 'S-1-5-21-200');"
            "insert into eventlog (logtype, logname) values (1, 'Application'), (2, 'System'), (3, 'Security'), "
            "(4, 'Vantorel');");
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\Temp"));
    }
    void TearDown() override
    {
        drumlet_test::RuntimeFixture::TearDown();
        m_pool->Disconnect();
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

    // Runs one instance whose activity makes the loads and waits for count
    // items; its log lines.
    std::vector<std::wstring> RunLoads(int count, std::function<void(Velix::ICoreRuntimeInfo*)> loads)
    {
        std::wstring const name = L"Loads" + std::to_wstring(++m_schemas);
        AddSchema(name, Node(L"Sequence", L"", {With(Node(L"Loads", L"l"), L"In", _value_t(count))}));
        probe->hook = [&](Velix::CActivity& self, SmartPtr<Velix::CActivityExecutionContext> const& context) {
            static_cast<CLoads&>(self).tag = L"t";
            loads(context->GetCoreRuntimeInfo());
        };
        std::size_t const before = probe->LogCopy().size();
        auto const ending = RunToEnd(name);
        EXPECT_FALSE(ending.terminated) << Narrow(ending.description);
        std::vector<std::wstring> log = probe->LogCopy();
        return std::vector<std::wstring>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
    }

    // An alert batch of n records of the agent, written by the files' own writer.
    std::wstring AlertFile(std::wstring const& name, std::wstring const& uaId, int n,
                           std::wstring const& sid = L"S-1-5-21-100")
    {
        std::wstring const path = L"C:\\Temp\\" + name;
        SmartPtr<Tiberan::CDataSchema> const schema(new Tiberan::CDataSchema(
            {{L"tg", Tiberan::FieldDateTime, L"Time generated"}, {L"eid", Tiberan::FieldInt32, L"Event ID"},
             {L"sn", Tiberan::FieldString, L"Source name"}, {L"o", Tiberan::FieldInt32, L"Order"},
             {L"tl", Tiberan::FieldInt32, L"Threat level"}, {L"elt", Tiberan::FieldInt32, L"Event log type"},
             {L"UAID", Tiberan::FieldString, L"Alert batch ID"}}));
        Tiberan::CXmlEventLogWriter writer(path);
        writer.BeginWriteHeader();
        writer.GetSchemaElementWriter().WriteDataSchema(*schema);
        SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
        set->BeginWriteHeader(L"count", std::to_wstring(n));
        set->BeginWriteHeader(L"uaID", uaId);
        set->BeginWriteHeader(L"clientSid", sid);
        for (int i = 0; i < n; ++i)
            set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1767225600LL + i)), _value_t(4625 + i),
                                               _value_t(std::wstring(L"Vantorel")), _value_t(i),
                                               _value_t(i % 4), i % 2 ? _value_t() : _value_t(3), _value_t(uaId)}));
        set->EndWriteHeader();
        writer.EndWriteHeader();
        return path;
    }
    std::wstring TextFile(std::wstring const& name, std::string const& text)
    {
        std::wstring const path = L"C:\\Temp\\" + name;
        std::ofstream(platform::HostPathFromWindows(path)) << text;
        return path;
    }
    static std::string Golden()
    {
        std::ifstream in(SAFFEN_LOG_LOAD_TEST_DATA "/agent_event_log.xml");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t Kept() const
    {
        std::string const folder = platform::HostPathFromWindows(VelixServer::detail::CUaIntake::SpoolFolder());
        std::error_code error;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::end(it);
             ++it)
            ++n;
        return n;
    }

    std::size_t Refused() const
    {
        std::string const folder = platform::HostPathFromWindows(VelixServer::detail::CUaIntake::RefusedFolder());
        std::error_code error;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::end(it);
             ++it)
            ++n;
        return n;
    }
    // An agent as the event-log intake names the sender of its files.
    static TLogSender Sender(std::wstring const& sid, std::wstring const& clientClass = L"Service")
    {
        return TLogSender{clientClass, L"Vantorel", sid};
    }
    // What the alert intake hands the service before its sender is answered.
    static TUaBatchOrigin Origin(std::wstring const& uaId, std::wstring const& sid = L"S-1-5-21-100")
    {
        TUaBatchOrigin origin;
        origin.clientClass = L"Service";
        origin.clientType = L"Vantorel";
        origin.clientSid = sid;
        origin.journal = true;
        origin.sessionId = L"session-7";
        origin.eventCode = 23;
        origin.messageTemplate = 823;
        origin.parameters = {L"pc7", sid, uaId, L"3"};
        return origin;
    }

    platform::ScopedMachineRoot m_root;
    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
    SmartPtr<qe::IServiceLocator> m_locator{dorvel_test::LocatorWith(m_sink)};
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    int m_schemas = 0;
};

TEST_F(LogLoadPgTest, AnAgentsEventLogIsStoredFieldByFieldUnderItsAgentAndLog)
{
    SmartPtr<CVelixEventLogService> const service(new CVelixEventLogService(m_locator));
    std::wstring const file = TextFile(L"event.xml", Golden());
    EXPECT_EQ(RunLoads(1, [&](Velix::ICoreRuntimeInfo* info) {
                  service->LoadEventLogToDB(info, CLoads::kQueue, file, 5, Sender(L"S-1-5-21-100"));
              }),
              std::vector<std::wstring>{L"t ok"});
    // The threat level is raised by the agent's criticality (5); a record
    // without one stays without. The agent's SID comes from the registry.
    EXPECT_EQ(Sql("select clientid, logtype, logname, clientsid, timegenerated, timewritten, eventid, eventmessage, "
                  "eventtype, typedescription, eventcategory, categorymessage, sourcename, computername, usersid, "
                  "username, userdomainname, encode(data, 'hex'), ostype, orderrecord, threatlevel, "
                  "dbo.get_ps(eventlogrecid) from serviceeventlogs order by eventlogrecid"),
              "7|3|Security|S-1-5-21-100|2026-03-01 08:05:09|2026-03-01 08:05:10|4625|"
              "An account failed to log on: <x> & 'y'|16|Audit Failure|12544|Logon|"
              "Microsoft-Windows-Security-Auditing|WS-07|S-1-5-18|SYSTEM|NT AUTHORITY|0001ff|10|1|7|"
              "<ps><p o=\"1\" t=\"user\" v=\"alice &amp; &quot;bob&quot; &lt;x&gt;\"/>"
              "<p o=\"2\" t=\"\" v=\"line&#9;tab\"/></ps>\n"
              "7|3|Security|S-1-5-21-100|||1102||||||EventLog|||||||2||<ps/>\n"
              "7|2|System|S-1-5-21-100|||7036||||||Service Control Manager|||||||3|4|<ps/>");
    EXPECT_EQ(Sql("select eventlogrecid - (select min(eventlogrecid) from eventlogrec), orderparam, semantictype, "
                  "value from replacementstring order by 1, 2"),
              "0|1|user|alice & \"bob\" <x>\n0|2||line\ttab");
}

// The file's headers say whose records it holds; the caller says whom it is
// handed in for. A file that names any other client than its sender, in any
// record set, is refused whole, traced, and stores nothing.
TEST_F(LogLoadPgTest, AnEventLogIsStoredOnlyAsItsSendersRecords)
{
    SmartPtr<CVelixEventLogService> const service(new CVelixEventLogService(m_locator));
    std::string const good = Golden();
    auto everywhere = [&](std::string const& what, std::string const& with) {
        std::string text = good;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
            text.replace(at, what.size(), with);
        return text;
    };
    std::string const secondSet = "clientClass=\"Service\" clientType=\"Vantorel\" clientSid=\"S-1-5-21-100\"";
    auto second = [&](std::string const& with) {
        std::string text = good;
        text.replace(text.find(secondSet), secondSet.size(), with);
        return text;
    };
    struct {
        char const* what;
        std::string text;
        TLogSender sender;
        bool refused;
    } const cases[] = {
        {"its own", good, Sender(L"S-1-5-21-100"), false},
        // SIDs are the same whatever their letter case.
        {"its own, named in other letters", good, Sender(L"s-1-5-21-100"), false},
        {"another agent's", everywhere("S-1-5-21-100", "S-1-5-21-200"), Sender(L"S-1-5-21-100"), true},
        {"handed in for another agent", good, Sender(L"S-1-5-21-200"), true},
        {"partly another agent's", second("clientSid=\"S-1-5-21-200\""), Sender(L"S-1-5-21-100"), true},
        {"of another class of client", second("clientClass=\"Server\" clientSid=\"S-1-5-21-100\""),
         Sender(L"S-1-5-21-100"), true},
        {"handed in for another class of client", good, Sender(L"S-1-5-21-100", L"Server"), true},
    };
    int n = 0;
    for (auto const& c : cases) {
        Sql("truncate eventlogrec, replacementstring restart identity cascade");
        {
            std::lock_guard<std::mutex> guard(CLoads::failuresLock);
            CLoads::failures.clear();
        }
        std::size_t const traced = m_sink->Containing(L"cannot be stored: the record set").size();
        std::wstring const file = TextFile(L"sender" + std::to_wstring(++n) + L".xml", c.text);
        EXPECT_EQ(RunLoads(1, [&](Velix::ICoreRuntimeInfo* info) {
                      service->LoadEventLogToDB(info, CLoads::kQueue, file, 0, c.sender);
                  }),
                  std::vector<std::wstring>{c.refused ? L"t failed" : L"t ok"})
            << c.what << Failures();
        EXPECT_EQ(Sql("select count(*) from eventlogrec"), c.refused ? "0" : "3") << c.what;
        if (!c.refused)
            continue;
        EXPECT_NE(Failures().find("not its sender"), std::string::npos) << c.what << Failures();
        EXPECT_EQ(m_sink->Containing(L"cannot be stored: the record set").size(), traced + 1) << c.what;
    }
    // A file handed in for nobody is refused before any work starts.
    try {
        service->LoadEventLogToDB(nullptr, CLoads::kQueue, TextFile(L"nobody.xml", good), 0, TLogSender{});
        ADD_FAILURE() << "a load for nobody was taken";
    } catch (qe::Guard::CNullArgumentException const& e) {
        EXPECT_EQ(e.get_value("ArgumentName").as_wstring(), L"sender");
    }
}

TEST_F(LogLoadPgTest, AnAlertBatchIsStoredOnceHoweverOftenItComes)
{
    SmartPtr<CVelixUaLogService> const service(new CVelixUaLogService(m_locator));
    std::wstring const file = AlertFile(L"a.xml", L"batch-1", 3);
    std::vector<std::wstring> const log = RunLoads(3, [&](Velix::ICoreRuntimeInfo* info) {
        for (int i = 0; i < 3; ++i)
            service->LoadAgentUALogToDB(info, CLoads::kQueue, L"batch-1", file, 2, Sender(L"S-1-5-21-100"));
    });
    EXPECT_EQ(log, (std::vector<std::wstring>{L"t ok", L"t ok", L"t ok"})) << Failures();
    // Records of a log of their own ("elt") keep it; the others are the
    // product's own. Levels 0..2 raised by 2.
    EXPECT_EQ(Sql("select clientid, logtype, logname, uataskid, clientsid, eventid, sourcename, orderrecord, "
                  "threatlevel, extract(epoch from timegenerated)::bigint from ua order by orderrecord"),
              "7|3|Security|batch-1|S-1-5-21-100|4625|Vantorel|0|2|1767225600\n"
              "7|4|Vantorel|batch-1|S-1-5-21-100|4626|Vantorel|1|3|1767225601\n"
              "7|3|Security|batch-1|S-1-5-21-100|4627|Vantorel|2|4|1767225602");
    // Again later, from another instance: still three rows; nothing kept.
    EXPECT_EQ(RunLoads(1, [&](Velix::ICoreRuntimeInfo* info) {
                  service->LoadAgentUALogToDB(info, CLoads::kQueue, L"batch-1", file, 2, Sender(L"S-1-5-21-100"));
              }),
              std::vector<std::wstring>{L"t ok"});
    EXPECT_EQ(Sql("select count(*) from ua"), "3");
    EXPECT_EQ(Kept(), 0u);
}

// A batch the keep did not hold is loaded for the agent its caller names, and
// only as that agent's records, as a kept one is; a load that names no agent
// for such a batch is refused before any work starts.
TEST_F(LogLoadPgTest, ABatchNotKeptBeforeIsStoredOnlyAsTheRecordsOfTheAgentItIsLoadedFor)
{
    SmartPtr<CVelixUaLogService> const service(new CVelixUaLogService(m_locator));
    struct {
        char const* what;
        std::wstring id;
        std::wstring fileSid;
        TLogSender sender;
        wchar_t const* outcome;
        char const* stored;
    } const cases[] = {
        {"its own", L"plain-1", L"S-1-5-21-100", Sender(L"S-1-5-21-100"), L"t ok", "3"},
        {"another agent's", L"plain-2", L"S-1-5-21-200", Sender(L"S-1-5-21-100"), L"t failed", "0"},
        {"its own, as another class of client", L"plain-3", L"S-1-5-21-100", Sender(L"S-1-5-21-100", L"Server"),
         L"t failed", "0"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring const file = AlertFile(c.id + L".xml", c.id, 3, c.fileSid);
        EXPECT_EQ(RunLoads(1, [&](Velix::ICoreRuntimeInfo* info) {
                      service->LoadAgentUALogToDB(info, CLoads::kQueue, c.id, file, 0, c.sender);
                  }),
                  std::vector<std::wstring>{c.outcome})
            << Failures();
        EXPECT_EQ(Sql("select count(*) from ua where uataskid = '" + Narrow(c.id) + "'"), c.stored);
    }
    EXPECT_NE(Failures().find("not its sender"), std::string::npos) << Failures();
    EXPECT_EQ(Kept(), 0u);
    EXPECT_EQ(Refused(), 2u);
    // Named by nobody, or by an agent without a SID: refused at once.
    std::wstring const file = AlertFile(L"nobody.xml", L"nobody-1", 3);
    std::vector<std::wstring> const log = RunLoads(2, [&](Velix::ICoreRuntimeInfo* info) {
        auto const refused = [&](std::function<void()> const& load) {
            try {
                load();
                ADD_FAILURE() << "a load for nobody was taken";
            } catch (qe::Guard::CNullArgumentException const& e) {
                EXPECT_EQ(e.get_value("ArgumentName").as_wstring(), L"sender");
            }
        };
        refused([&] { service->LoadUALogToDB(info, CLoads::kQueue, L"nobody-1", file, 0); });
        refused([&] { service->LoadAgentUALogToDB(info, CLoads::kQueue, L"nobody-1", file, 0, TLogSender{}); });
        // The instance waits for two items; these close it.
        service->LoadAgentUALogToDB(info, CLoads::kQueue, L"nobody-1", file, 0, Sender(L"S-1-5-21-100"));
        service->LoadAgentUALogToDB(info, CLoads::kQueue, L"nobody-1", file, 0, Sender(L"S-1-5-21-100"));
    });
    EXPECT_EQ(log, (std::vector<std::wstring>{L"t ok", L"t ok"})) << Failures();
    EXPECT_EQ(Kept(), 0u);
}

TEST_F(LogLoadPgTest, AFileThatCannotBeLoadedGetsAFailureItemAndStoresNothing)
{
    SmartPtr<CVelixEventLogService> const events(new CVelixEventLogService(m_locator));
    SmartPtr<CVelixUaLogService> const alerts(new CVelixUaLogService(m_locator));
    std::string const good = Golden();
    auto replaced = [&](std::string const& what, std::string const& with) {
        std::string text = good;
        text.replace(text.find(what), what.size(), with);
        return text;
    };
    auto everywhere = [&](std::string const& what, std::string const& with) {
        std::string text = good;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
            text.replace(at, what.size(), with);
        return text;
    };
    // An alert file that names no log is the product's own: only the event
    // log fails for want of one.
    // The unknown agent sends its own file: it is refused for want of a
    // registry entry, not for naming another client.
    struct {
        char const* what;
        std::wstring file;
        wchar_t const* alert;
        wchar_t const* sender = L"S-1-5-21-100";
    } const cases[] = {
        {"missing", L"C:\\Temp\\none.xml", L"t failed"},
        {"not XML", TextFile(L"garbled.xml", "<VelixEventLog version=\"1\"><DataSchema>"), L"t failed"},
        {"cut short", TextFile(L"short.xml", good.substr(0, good.size() - 60)), L"t failed"},
        {"no agent", TextFile(L"noagent.xml", replaced("clientType=\"Vantorel\" clientSid=\"S-1-5-21-100\"",
                                                       "clientType=\"Vantorel\"")),
         L"t failed"},
        {"unknown agent", TextFile(L"unknown.xml", everywhere("S-1-5-21-100", "S-1-5-21-999")), L"t failed",
         L"S-1-5-21-999"},
        {"unknown log", TextFile(L"nolog.xml", replaced("logType=\"2\"", "logType=\"Setup\"")), L"t failed"},
        {"no log", TextFile(L"nolog2.xml", replaced("logType=\"2\"", "")), L"t ok"},
    };
    for (auto const& c : cases) {
        std::vector<std::wstring> log = RunLoads(2, [&](Velix::ICoreRuntimeInfo* info) {
            events->LoadEventLogToDB(info, CLoads::kQueue, c.file, 0, Sender(c.sender));
            alerts->LoadAgentUALogToDB(info, CLoads::kQueue, L"b", c.file, 0, Sender(c.sender));
        });
        std::sort(log.begin(), log.end());
        std::vector<std::wstring> expected{L"t failed", c.alert};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(log, expected) << c.what << Failures();
    }
    EXPECT_EQ(Sql("select count(*) from eventlogrec"), "0");
    EXPECT_EQ(Sql("select string_agg(logtype::text, ',' order by uaid) from ua"), "3,3,4");
    EXPECT_EQ(Kept(), 0u);
    // The copies of the five alert files that could be copied and not
    // stored are moved aside, never deleted unstored; each failure, the
    // missing file's too, is traced by the batch's id.
    EXPECT_EQ(Refused(), 5u);
    EXPECT_EQ(m_sink->Containing(L"The alert batch b cannot be stored").size(), 6u);
}

TEST_F(LogLoadPgTest, NothingIsLostOrStoredTwiceWhileTheDatabaseIsKilledUnder200Loads)
{
    constexpr int kInstances = 20;
    constexpr int kPerInstance = 10;
    SmartPtr<CVelixUaLogService> const service(new CVelixUaLogService(m_locator));
    std::vector<std::wstring> files;
    for (int i = 0; i < kInstances * kPerInstance; ++i)
        files.push_back(AlertFile(L"b" + std::to_wstring(i) + L".xml", L"batch-" + std::to_wstring(i), 5));

    AddSchema(L"Loads", Node(L"Sequence", L"", {With(Node(L"Loads", L"l"), L"In", _value_t(kPerInstance))}));
    std::atomic<int> next{0};
    probe->hook = [&](Velix::CActivity& self, SmartPtr<Velix::CActivityExecutionContext> const& context) {
        int const n = next++;
        static_cast<CLoads&>(self).tag = std::to_wstring(n);
        for (int j = 0; j < kPerInstance; ++j) {
            int const b = n * kPerInstance + j;
            service->LoadAgentUALogToDB(context->GetCoreRuntimeInfo(), CLoads::kQueue,
                                        L"batch-" + std::to_wstring(b), files[static_cast<std::size_t>(b)], 1,
                                        Sender(L"S-1-5-21-100"));
        }
    };
    for (int i = 0; i < kInstances / 2; ++i)
        Run(L"Loads");

    auto stored = [&] {
        bool ok = false;
        std::string const n = m_cluster.Psql(m_db.Name(), "select count(distinct uataskid) from ua", &ok);
        return ok ? std::stoi(n) : -1;
    };
    auto count = [&](std::wstring const& outcome) {
        int n = 0;
        for (auto const& line : probe->LogCopy())
            n += line.size() > outcome.size() && line.compare(line.size() - outcome.size(), outcome.size(), outcome) == 0;
        return n;
    };
    // Killed while loads are under way, and more come while it is down;
    // then restored as the host does it.
    EXPECT_TRUE(WaitUntil([&] { return stored() >= 10; }));
    m_cluster.StopImmediate();
    for (int i = kInstances / 2; i < kInstances; ++i)
        Run(L"Loads");
    EXPECT_TRUE(WaitUntil([&] { return count(L" lost") >= 1; }));
    m_cluster.Start();
    m_pool->Disconnect();
    m_pool->Connect();

    auto const endings = probe->WaitEndings(kInstances);
    for (auto const& ending : endings)
        EXPECT_FALSE(ending.terminated) << Narrow(ending.description);
    // The callers delete their files once told; the service has its copies.
    for (std::wstring const& file : files)
        std::filesystem::remove(platform::HostPathFromWindows(file));
    EXPECT_TRUE(WaitUntil([&] { return stored() == kInstances * kPerInstance && Kept() == 0; }));

    // Exactly one item per call, into its own instance's queue.
    std::map<std::wstring, int> items;
    for (auto const& line : probe->LogCopy())
        ++items[line.substr(0, line.find(L' '))];
    EXPECT_EQ(items.size(), std::size_t{kInstances});
    for (auto const& [tag, n] : items)
        EXPECT_EQ(n, kPerInstance) << Narrow(tag);
    EXPECT_EQ(count(L" failed"), 0);
    EXPECT_GE(count(L" lost"), 1) << "the database went away under the loads";
    EXPECT_TRUE(m_sink->Containing(L"was dropped").empty());
    EXPECT_EQ(Sql("select count(*) || ' ' || count(distinct (uataskid, orderrecord)) from ua"), "1000 1000");
    RecordProperty("lost", count(L" lost"));
}

TEST_F(LogLoadPgTest, ABatchKeptByAnEarlierRunIsStoredAtTheNextStart)
{
    std::wstring const file = AlertFile(L"k.xml", L"kept-1", 2);
    {
        SmartPtr<CVelixUaLogService> const first(new CVelixUaLogService(m_locator));
        m_pool->Disconnect(); // the database is gone for this run
        EXPECT_EQ(RunLoads(1, [&](Velix::ICoreRuntimeInfo* info) {
                      first->LoadAgentUALogToDB(info, CLoads::kQueue, L"kept-1", file, 0, Sender(L"S-1-5-21-100"));
                  }),
                  std::vector<std::wstring>{L"t lost"})
            << Failures();
        first->Stop();
    }
    std::filesystem::remove(platform::HostPathFromWindows(file));
    EXPECT_EQ(Kept(), 1u);
    m_pool->Connect();
    SmartPtr<CVelixUaLogService> const second(new CVelixUaLogService(m_locator));
    second->Start(runtime);
    EXPECT_TRUE(WaitUntil([&] { return Kept() == 0; }));
    EXPECT_EQ(Kept(), 0u);
    EXPECT_EQ(Sql("select count(*), min(uataskid) from ua"), "2|kept-1");
    second->Stop();
}

// The window between the answer and the load: the batch is kept durably
// before its sender is answered; the database stops and the process is
// killed right after the answer, before any load started; the next run
// starts while the database is still away and later sees it back. Every
// answered batch is stored once, with its journal record once.
TEST_F(LogLoadPgTest, AnAnsweredBatchIsStoredOnceThoughTheDatabaseStopsAndTheProcessIsKilledRightAfterTheAnswer)
{
    Sql("insert into clientsession (clientid, uname, sessionguid) values (7, 'agent', 'session-7')");
    std::vector<std::wstring> ids;
    {
        VelixServer::detail::CUaIntake first(qe::CTraceObject(m_locator, L"Saffen"), m_locator);
        first.Start();
        for (int i = 0; i < 3; ++i) {
            std::wstring const id = L"window-" + std::to_wstring(i);
            std::wstring const file = AlertFile(L"w" + std::to_wstring(i) + L".xml", id, 3);
            first.KeepDurably(id, file, 1, Origin(id));
            ids.push_back(id);
            // Answered now: the copy is on the disk.
            EXPECT_EQ(Kept(), ids.size());
            // The request's attachment goes with the killed process.
            std::filesystem::remove(platform::HostPathFromWindows(file));
        }
        m_cluster.StopImmediate();
        first.Abandon();
    }
    EXPECT_EQ(Kept(), 3u);

    // The next run, the database still away: the batches wait for it.
    SmartPtr<CVelixUaLogService> const second(new CVelixUaLogService(m_locator));
    second->Start(runtime);
    EXPECT_TRUE(WaitUntil([&] { return !m_sink->Containing(L"waits for the database").empty(); }));
    EXPECT_EQ(Kept(), 3u);
    m_cluster.Start();
    m_pool->Disconnect();
    m_pool->Connect();
    EXPECT_TRUE(WaitUntil([&] { return Kept() == 0; }));
    second->Stop();

    EXPECT_EQ(Sql("select string_agg(uataskid || ':' || n, ',' order by uataskid) from (select uataskid, count(*) n "
                  "from ua group by uataskid) b"),
              "window-0:3,window-1:3,window-2:3");
    EXPECT_EQ(Sql("select string_agg(actioncode || ' ' || templatecode || ' ' || resultcode || ' ' || "
                  "actionparameters, '|' order by actionparameters) from sessionaction"),
              "23 823 0 <ps><p o=\"1\" t=\"\" v=\"pc7\"/><p o=\"2\" t=\"\" v=\"S-1-5-21-100\"/>"
              "<p o=\"3\" t=\"\" v=\"window-0\"/><p o=\"4\" t=\"\" v=\"3\"/></ps>|"
              "23 823 0 <ps><p o=\"1\" t=\"\" v=\"pc7\"/><p o=\"2\" t=\"\" v=\"S-1-5-21-100\"/>"
              "<p o=\"3\" t=\"\" v=\"window-1\"/><p o=\"4\" t=\"\" v=\"3\"/></ps>|"
              "23 823 0 <ps><p o=\"1\" t=\"\" v=\"pc7\"/><p o=\"2\" t=\"\" v=\"S-1-5-21-100\"/>"
              "<p o=\"3\" t=\"\" v=\"window-2\"/><p o=\"4\" t=\"\" v=\"3\"/></ps>");
    for (std::wstring const& id : ids)
        EXPECT_EQ(m_sink->Containing(L"The alert batch " + id + L" is stored; its copy").size(), 1u) << Narrow(id);
}

// A batch kept before its answer is loaded from its copy: stored with its
// journal record in one transaction, once however often it is loaded; a
// file whose records name another agent than its sender is refused, its
// copy moved aside and traced by id.
TEST_F(LogLoadPgTest, AKeptBatchIsStoredWithItsJournalRecordOnceAndOnlyAsItsSendersRecords)
{
    Sql("insert into clientsession (clientid, uname, sessionguid) values (7, 'agent', 'session-7')");
    SmartPtr<CVelixUaLogService> const service(new CVelixUaLogService(m_locator));
    struct {
        char const* what;
        std::wstring id;
        std::wstring fileSid;
        wchar_t const* outcome;
        char const* stored;
        std::size_t refused;
    } const cases[] = {
        {"its own", L"own-1", L"S-1-5-21-100", L"t ok", "3", 0},
        {"again", L"own-1", L"S-1-5-21-100", L"t ok", "3", 0},
        {"another agent's", L"other-1", L"S-1-5-21-200", L"t failed", "0", 1},
    };
    for (auto const& c : cases) {
        std::wstring const file = AlertFile(c.id + L".xml", c.id, 3, c.fileSid);
        service->KeepUALog(c.id, file, 0, Origin(c.id));
        EXPECT_EQ(Kept(), 1u) << c.what;
        EXPECT_EQ(RunLoads(1, [&](Velix::ICoreRuntimeInfo* info) {
                      service->LoadUALogToDB(info, CLoads::kQueue, c.id, file, 0);
                  }),
                  std::vector<std::wstring>{c.outcome})
            << c.what << Failures();
        EXPECT_EQ(Sql("select count(*) from ua where uataskid = '" + Narrow(c.id) + "'"), c.stored) << c.what;
        EXPECT_EQ(Kept(), 0u) << c.what;
        EXPECT_EQ(Refused(), c.refused) << c.what;
    }
    EXPECT_EQ(Sql("select count(*) from sessionaction where actionparameters like '%own-1%'"), "1");
    EXPECT_EQ(Sql("select count(*) from sessionaction where actionparameters like '%other-1%'"), "0");
    EXPECT_EQ(m_sink->Containing(L"The alert batch other-1 cannot be stored").size(), 1u);
    // A record the journal cannot take (no such session) costs the batch
    // nothing.
    TUaBatchOrigin unknown = Origin(L"lone-1");
    unknown.sessionId = L"no-such-session";
    std::wstring const file = AlertFile(L"lone.xml", L"lone-1", 2);
    service->KeepUALog(L"lone-1", file, 0, unknown);
    EXPECT_EQ(RunLoads(1, [&](Velix::ICoreRuntimeInfo* info) {
                  service->LoadUALogToDB(info, CLoads::kQueue, L"lone-1", file, 0);
              }),
              std::vector<std::wstring>{L"t ok"})
        << Failures();
    EXPECT_EQ(Sql("select count(*) from ua where uataskid = 'lone-1'"), "2");
    EXPECT_EQ(m_sink->Containing(L"The journal record of the alert batch lone-1 cannot be written").size(), 1u);
}

// A database lost in the middle of a journaled store is no failure of the
// journal record: the batch waits for the database and is stored with its
// record, not without it on the next connection.
TEST_F(LogLoadPgTest, ABatchWhoseStoreLosesTheDatabaseIsStoredWithItsJournalRecord)
{
    Sql("insert into clientsession (clientid, uname, sessionguid) values (7, 'agent', 'session-7')");
    // The first alert row fails, and the database library reports that as a
    // lost connection; the next store goes through, as it would once the
    // pool is restored (a sequence outlives the rollback).
    Sql("create sequence lost_once; create function lost_once() returns trigger language plpgsql as $$ begin "
        "if nextval('lost_once') = 1 then raise exception 'gone'; end if; return new; end $$; "
        "create trigger lost_once before insert on ua for each row execute function lost_once()");
    SmartPtr<CVelixUaLogService> const service(new CVelixUaLogService(m_locator));
    service->Start(runtime);
    std::wstring const file = AlertFile(L"lost.xml", L"lost-1", 3);
    service->KeepUALog(L"lost-1", file, 0, Origin(L"lost-1"));
    std::vector<std::wstring> const log = RunLoads(1, [&](Velix::ICoreRuntimeInfo* info) {
        service->LoadUALogToDB(info, CLoads::kQueue, L"lost-1", file, 0);
    });
    EXPECT_EQ(log, std::vector<std::wstring>{L"t lost"}) << Failures();
    // Restored as the host does it; the retry takes the kept copy.
    m_pool->Disconnect();
    m_pool->Connect();
    EXPECT_TRUE(WaitUntil([&] { return Kept() == 0; }));
    service->Stop();
    EXPECT_EQ(Sql("select count(*) from ua where uataskid = 'lost-1'"), "3");
    EXPECT_EQ(Sql("select count(*) from sessionaction where actionparameters like '%lost-1%'"), "1");
    EXPECT_TRUE(m_sink->Containing(L"The journal record of the alert batch lost-1 cannot be written").empty());
}

// An agent may name its batch with an empty id: kept before its answer, the
// batch is loaded from its copy like any other, not refused as unreadable.
TEST_F(LogLoadPgTest, ABatchWithAnEmptyIdIsStoredFromItsCopy)
{
    Sql("insert into clientsession (clientid, uname, sessionguid) values (7, 'agent', 'session-7')");
    SmartPtr<CVelixUaLogService> const service(new CVelixUaLogService(m_locator));
    std::wstring const file = AlertFile(L"empty.xml", L"", 3);
    service->KeepUALog(L"", file, 0, Origin(L""));
    EXPECT_EQ(Kept(), 1u);
    EXPECT_EQ(RunLoads(1, [&](Velix::ICoreRuntimeInfo* info) {
                  service->LoadUALogToDB(info, CLoads::kQueue, L"", file, 0);
              }),
              std::vector<std::wstring>{L"t ok"})
        << Failures();
    EXPECT_EQ(Sql("select count(*) from ua where uataskid = ''"), "3");
    EXPECT_EQ(Kept(), 0u);
    EXPECT_EQ(Refused(), 0u);
}

// Before its sender is answered a batch is read with the checks its load
// makes before it takes a connection, as the sender's records: it passes
// exactly when its load, kept with that sender, stores it, and then counts
// what the load stores.
TEST_F(LogLoadPgTest, ABatchIsCheckedBeforeItsAnswerAsItsLoadWillTakeIt)
{
    SmartPtr<CVelixUaLogService> const service(new CVelixUaLogService(m_locator));
    std::ifstream in(platform::HostPathFromWindows(AlertFile(L"check.xml", L"check", 3)));
    std::string const good{std::istreambuf_iterator<char>(in), {}};
    auto replaced = [&](std::string const& what, std::string const& with) {
        std::string text = good;
        std::size_t const at = text.find(what);
        EXPECT_NE(at, std::string::npos) << what;
        return text.replace(at, what.size(), with);
    };
    std::string const firstEventId = "<V i=\"1\">4625</V>";
    struct {
        char const* what;
        std::string text;
        int records; // -1: refused
    } const cases[] = {
        {"its own", good, 3},
        {"its own, named in other letters", replaced("S-1-5-21-100", "s-1-5-21-100"), 3},
        {"another agent's", replaced("clientSid=\"S-1-5-21-100\"", "clientSid=\"S-1-5-21-200\""), -1},
        {"no agent's", replaced(" clientSid=\"S-1-5-21-100\"", ""), -1},
        {"a second set of another agent", replaced("</VelixEventLog>",
                                                   "<EventLogRecords clientSid=\"S-1-5-21-200\"/></VelixEventLog>"),
         -1},
        {"a log of no name", replaced("<EventLogRecords ", "<EventLogRecords logType=\"Setup\" "), -1},
        {"a record's log of no name", replaced("<V i=\"5\">3</V>", "<V i=\"5\">0</V>"), -1},
        {"a value of the wrong form", replaced(firstEventId, "<V i=\"1\">abc</V>"), -1},
        {"a value's index that names no field", replaced(firstEventId, "<V i=\"9\">4625</V>"), -1},
        {"two values of one field", replaced(firstEventId, firstEventId + "<V i=\"1\">1</V>"), -1},
        // A text where the database takes a number: the writers cannot
        // convert it, and the check fails where the store would.
        {"a value the database cannot take", replaced("t=\"1\" d=\"Event ID\"", "t=\"0\" d=\"Event ID\""), -1},
        {"no records", replaced("count=\"3\"", "count=\"0\"").substr(0, good.find("<R>")) +
                           "</EventLogRecords></VelixEventLog>",
         0},
    };
    int n = 0;
    for (auto const& c : cases) {
        std::wstring const id = L"check-" + std::to_wstring(++n);
        std::wstring const file = TextFile(id + L".xml", c.text);
        int checked = -1;
        try {
            checked = static_cast<int>(service->CheckUALog(file, Sender(L"S-1-5-21-100")));
        } catch (EGeneric const& e) {
            EXPECT_EQ(c.records, -1) << c.what << ": " << e.what();
        }
        EXPECT_EQ(checked, c.records) << c.what;
        TUaBatchOrigin origin = Origin(id);
        origin.journal = false;
        service->KeepUALog(id, file, 0, origin);
        EXPECT_EQ(RunLoads(1, [&](Velix::ICoreRuntimeInfo* info) {
                      service->LoadUALogToDB(info, CLoads::kQueue, id, file, 0);
                  }),
                  std::vector<std::wstring>{c.records < 0 ? L"t failed" : L"t ok"})
            << c.what << Failures();
        EXPECT_EQ(Sql("select count(*) from ua where uataskid = '" + Narrow(id) + "'"),
                  std::to_string(std::max(c.records, 0)))
            << c.what;
    }
    EXPECT_EQ(Kept(), 0u);
    // A batch handed in for nobody is not read at all.
    try {
        service->CheckUALog(TextFile(L"nobody.xml", good), TLogSender{});
        ADD_FAILURE() << "a batch for nobody was checked";
    } catch (qe::Guard::CNullArgumentException const& e) {
        EXPECT_EQ(e.get_value("ArgumentName").as_wstring(), L"sender");
    }
}

// A copy holds the journal record's parameters up to what its reader takes.
// An origin with more is refused before its sender is answered, so that the
// sender keeps the batch, instead of being answered and then refused as
// unreadable at its load.
TEST_F(LogLoadPgTest, AnOriginItsCopyCannotHoldIsRefusedBeforeTheAnswer)
{
    VelixServer::detail::CUaIntake intake(qe::CTraceObject(m_locator, L"Saffen"), m_locator);
    TUaBatchOrigin origin = Origin(L"wide-1");
    origin.journal = false;
    while (origin.parameters.size() < 57)
        origin.parameters.push_back(L"p" + std::to_wstring(origin.parameters.size()));
    std::wstring const file = AlertFile(L"wide.xml", L"wide-1", 2);
    intake.KeepDurably(L"wide-1", file, 0, origin);
    EXPECT_EQ(Kept(), 1u);
    std::optional<VelixServer::detail::TUaBatch> const held = intake.TakeHeld(L"wide-1", file);
    ASSERT_TRUE(held);
    EXPECT_NO_THROW(intake.Load(*held));
    EXPECT_EQ(Sql("select count(*) from ua where uataskid = 'wide-1'"), "2");
    EXPECT_EQ(Kept(), 0u);

    origin.parameters.push_back(L"one too many");
    std::wstring const other = AlertFile(L"wider.xml", L"wide-2", 2);
    EXPECT_THROW(intake.KeepDurably(L"wide-2", other, 0, origin), EGeneric);
    EXPECT_EQ(Kept(), 0u);
    EXPECT_EQ(Refused(), 0u);
    EXPECT_EQ(m_sink->Containing(L"The alert batch wide-2 cannot be kept").size(), 1u);
}

} // namespace

// The refused copies are someone's to look at, not the disk's to fill: held
// to a number of copies and of bytes, the oldest refusals deleted first, each
// deletion traced, the copy just refused always kept.
TEST_F(LogLoadPgTest, TheRefusedCopiesAreHeldToTheirBoundOldestRefusalFirst)
{
    struct CRestore {
        ~CRestore() { VelixServer::detail::SetUaRefusedBounds(1000, std::uint64_t{512} << 20); }
    } const restore;
    std::string const folder = platform::HostPathFromWindows(VelixServer::detail::CUaIntake::RefusedFolder());
    // Each copy is as large as the others: the same records under ids of
    // one length.
    auto const copyBytes = [&] {
        std::uintmax_t largest = 0;
        for (auto const& entry : std::filesystem::directory_iterator(folder))
            largest = std::max(largest, entry.file_size());
        return static_cast<std::uint64_t>(largest);
    };
    struct {
        char const* what;
        std::size_t copies;
        double bytesInCopies; // the byte bound, in copies; 0 for none
        std::size_t left;
    } const cases[] = {
        {"a bound of copies", 3, 0, 3},
        {"a bound of bytes", 100, 2.5, 2},
        {"a bound below one copy", 100, 0.01, 1},
    };
    int run = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder);
        m_sink->Clear();
        VelixServer::detail::SetUaRefusedBounds(1000, std::uint64_t{512} << 20);
        SmartPtr<CVelixUaLogService> const service(new CVelixUaLogService(m_locator));
        // One copy first, to learn a copy's size for the byte bound.
        std::vector<std::wstring> ids;
        auto const refuse = [&](int i) {
            std::wstring const id = L"r" + std::to_wstring(++run) + L"-" + std::to_wstring(i);
            std::wstring const file = AlertFile(L"refused.xml", id, 2);
            service->KeepUALog(id, file, 0, Origin(id));
            service->RefuseKeptUALog(id, file, L"a test's refusal");
            ids.push_back(id);
        };
        refuse(0);
        std::uint64_t const bytes = c.bytesInCopies > 0
                                        ? static_cast<std::uint64_t>(static_cast<double>(copyBytes()) * c.bytesInCopies)
                                        : std::uint64_t{512} << 20;
        VelixServer::detail::SetUaRefusedBounds(c.copies, bytes);
        for (int i = 1; i < 6; ++i)
            refuse(i);
        EXPECT_EQ(Kept(), 0u);
        // The newest stay, each read back as the batch it holds.
        std::set<std::wstring> left;
        for (auto const& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<unsigned char> const data((std::istreambuf_iterator<char>(in)), {});
            VelixServer::detail::TUaKeptFile kept;
            ASSERT_TRUE(VelixServer::detail::ParseUaKeptFile(data, kept)) << entry.path();
            left.insert(kept.uaId);
        }
        EXPECT_EQ(left, std::set<std::wstring>(ids.end() - static_cast<std::ptrdiff_t>(c.left), ids.end()));
        EXPECT_EQ(m_sink->Containing(L"is deleted: the refused copies are held to").size(), ids.size() - c.left);
    }
}
