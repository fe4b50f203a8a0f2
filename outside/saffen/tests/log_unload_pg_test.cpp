// Unloading log records into files on a real database: queries over the
// agents' event logs, the server log and the alert log, and alert batches by
// id. Each result file is read by an independent reader (Python's XML
// library, tests/log_unload_check.py) and by the management library's own
// reader; every operation puts exactly one item into its queue.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/log_unload_file.h"
#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "drumlet/queues.h"
#include "ko/value.h"
#include "log_schema.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "saffen/log_services.h"
#include "text_helpers.h"
#include "tiberan/event_log_reader.h"
#include "tiberan/ua_log_service.h"

namespace {

using namespace VelixServer;
namespace fs = std::filesystem;
using saffen_test::Narrow;
using saffen_test::Wide;

// What the instance's queues received, by queue name.
class CRecordingQueues : public Velix::IRuntimeQueuingService {
public:
    using Velix::IRuntimeQueuingService::EnqueueItem;
    void EnqueueItem(_GUID const&, std::wstring const& queueName, _value_t const& item) override
    {
        std::lock_guard<std::mutex> guard(lock);
        items[queueName].push_back(value_cast<SmartPtr<IOperationResult>>(item));
    }
    std::mutex lock;
    std::map<std::wstring, std::vector<SmartPtr<IOperationResult>>> items;
};

class CRuntime : public Velix::ICoreRuntime {
public:
    SmartPtr<qe::IService> GetService(qe::TypeInfo const& type) const override
    {
        return std::string(type.GetRawName()) == typeid(Velix::IRuntimeQueuingService).name()
                   ? SmartPtr<qe::IService>(queues)
                   : nullptr;
    }
    _GUID GetInstanceId() const override { return {}; }
    SmartPtr<CRecordingQueues> queues{new CRecordingQueues};
};

// A request file as the activity writes it: UTF-16 with its declaration.
void WriteRequestFile(std::string const& host, std::string const& attributes, std::string const& rules)
{
    std::string const text = "<?xml version=\"1.0\" encoding=\"utf-16\"?>\n<VelixEventLog version=\"1\"><DataSchema>"
                             "<F n=\"tg\" t=\"2\" d=\"Time generated\"/><F n=\"eid\" t=\"1\" d=\"Event ID\"/>"
                             "</DataSchema><Request " +
                             attributes + ">" + rules + "</Request></VelixEventLog>";
    std::string bytes = "\xFF\xFE";
    for (char c : text) {
        bytes += c;
        bytes += '\0';
    }
    std::ofstream(host, std::ios::binary) << bytes;
}

// The independent reader's lines for the file.
std::vector<std::string> Checked(std::string const& host, std::string const& fields)
{
    std::string const command = std::string("python3 ") + SAFFEN_LOG_UNLOAD_CHECK + " '" + host + "' " + fields + " 2>&1";
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {"popen failed"};
    std::array<char, 4096> buffer{};
    std::string out;
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr)
        out += buffer.data();
    int const rc = ::pclose(pipe);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    if (rc != 0)
        lines.push_back("exit " + std::to_string(rc));
    return lines;
}

class LogUnloadPgTest : public dorvel_test::LogSchemaDatabase, public testing::Test {
protected:
    LogUnloadPgTest()
    {
        testsupport::PgCluster const& cluster = testsupport::PgCluster::Get();
        std::wstring password;
        pool = Dorvel::GetConnectionManager(dorvel_test::LocatorWith(sink, nullptr), 4, dbc::ServerTypeMSSQL,
                                            Wide(cluster.Superuser()), qe::SecureBuf<wchar_t>(password),
                                            Wide(cluster.SocketFolder()), Wide(Name()));
        pool->Connect();
        locator->Add(qe::TypeInfo(typeid(qe::ITraceService)), SmartPtr<qe::IService>(sink.get()));
        locator->Add(qe::TypeInfo(typeid(Dorvel::IDBConnectionManagerService)), SmartPtr<qe::IService>(pool.get()));
        fs::create_directories(Host(L""));
        Sql("insert into client (clientid, clientclass, clienttype, msid, mname) values "
            "(1, 'Service', 'Vantorel', 'S-1-5-21-1', 'pc1');"
            "insert into eventlogrec (clientid, eventlogtype, logname, timegenerated, eventid, sourcename, threatlevel, "
            "eventmessage) values "
            "(1, 3, 'Security', '2024-03-01 08:00:00', 4624, 'Security', 1, 'logon'),"
            "(1, 3, 'Security', '2024-03-01 09:00:00', 4625, 'Security', 3, 'failed'),"
            "(1, 1, 'Application', '2024-03-02 10:00:00', 100, 'Audit', 2, 'audit'),"
            "(1, 3, 'Security', '2024-03-03 11:00:00', 4625, 'audit', 5, 'failed again'),"
            "(1, 2, 'System', '2024-03-05 12:00:00', 7, 'Kernel', 0, 'disk');"
            "insert into replacementstring (eventlogrecid, orderparam, semantictype, value) "
            "select eventlogrecid, 1, 'user', 'alice' from eventlogrec where eventid = 4624;"
            "insert into uaconfirmation (uaconfirmationid, time, confirmationusername, note) "
            "values (1, '2024-03-04 00:00:00', 'admin', 'seen');"
            "insert into ua (clientid, eventlogtype, timegenerated, eventid, sourcename, threatlevel, uataskid, "
            "uaconfirmationid) values "
            "(1, 4, '2024-03-01 08:00:00', 11, 'Shield', 3, 'B1', 1),"
            "(1, 4, '2024-03-01 08:01:00', 12, 'Shield', 1, 'B1', null),"
            "(1, 4, '2024-03-02 08:00:00', 13, 'Guard', 4, 'B2', null),"
            "(1, 4, '2024-03-02 09:00:00', 14, 'Guard', 0, 'B9', null);"
            "insert into clientsession (clientsessionid, clientid, uname, usid, datestart, dateend, exitcode, "
            "sessionguid) values "
            "(1, 1, 'alice', 'S-1-5-21-7', '2024-03-01 08:00:00', '2024-03-01 09:00:00', 0, 'g1'),"
            "(2, 1, 'bob', 'S-1-5-21-8', '2024-03-02 08:00:00', null, null, 'g2');"
            "insert into sessionaction (clientsessionid, actioncode, templatecode, actiontime, actionparameters, "
            "resultcode) values (1, 27, 827, '2024-03-01 08:30:00', 'a;b', 0), (1, 29, 829, '2024-03-01 08:10:00', "
            "'c', 0), (2, 27, 827, '2024-03-02 08:05:00', 'd', 5);");
    }
    ~LogUnloadPgTest() override
    {
        station.Release();
        server.Release();
        ua.Release();
        locator->Dispose();
        pool->Disconnect();
    }

    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = testsupport::PgCluster::Get().Psql(Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        return out;
    }
    // The temporary directory of the server, and a file in it.
    static std::wstring Path(std::wstring const& name) { return L"C:\\Temp\\" + name; }
    static std::string Host(std::wstring const& name) { return platform::HostPathFromWindows(Path(name)); }
    // The one item of the queue, once the services have ended their work.
    SmartPtr<IOperationResult> Item(std::wstring const& queue)
    {
        std::vector<SmartPtr<IOperationResult>> const& items = runtime->queues->items[queue];
        EXPECT_EQ(items.size(), 1u) << Narrow(queue);
        return items.empty() ? SmartPtr<IOperationResult>() : items.front();
    }
    void EndWork()
    {
        station->Dispose();
        server->Dispose();
        ua->Dispose();
    }
    // What the management library's reader finds: the count and one field
    // of each record.
    static std::vector<std::string> Read(std::wstring const& file, std::wstring const& field)
    {
        Tiberan::CXmlEventLogReader const reader(Path(file));
        SmartPtr<Tiberan::IDataSchema> const schema = reader.GetDataSchema();
        std::vector<std::string> out{"count " + std::to_string(reader.GetRecordsCount())};
        std::int32_t const index = schema->GetIndex(field);
        auto records = reader.GetRecordEnumerator(SmartPtr<Tiberan::IDataSchema const>(schema.get()));
        while (records->MoveNext()) {
            _value_t const& value = records->Current()->GetValue(index);
            out.push_back(value.has_value() ? Narrow(value.as_wstring()) : "-");
        }
        return out;
    }

    platform::ScopedMachineRoot root;
    SmartPtr<dorvel_test::TraceSink> sink{new dorvel_test::TraceSink};
    SmartPtr<qe::IServiceLocator> locator{new qe::CServiceLocator};
    SmartPtr<Dorvel::IDBConnectionManagerService> pool;
    SmartPtr<CRuntime> runtime{new CRuntime};
    SmartPtr<CVelixEventLogService> station{new CVelixEventLogService(locator)};
    SmartPtr<CVelixServerEventLogService> server{new CVelixServerEventLogService(locator)};
    SmartPtr<CVelixUaLogService> ua{new CVelixUaLogService(locator)};
};

char const kRange[] = "<DateTime period=\"6\" from=\"2024-03-01T08:30:00.000Z\" to=\"2024-03-02T12:00:00.000Z\"/>";

TEST_F(LogUnloadPgTest, StationQueriesWriteTheRecordsTheySelect)
{
    struct Case {
        wchar_t const* name;
        std::string attributes;
        std::string rules;
        std::vector<std::string> eids; // in file order
    } const cases[] = {
        {L"equal", "order=\"1\"", "<Rule path=\"eid\" kind=\"1\"><Number op=\"0\"><N>4625</N></Number></Rule>",
         {"4625", "4625"}},
        {L"range", "order=\"1\"", std::string("<Rule path=\"tg\" kind=\"2\">") + kRange + "</Rule>", {"4625", "100"}},
        // Not 4625, the newest two, newest first.
        {L"options", "negated=\"1\" count=\"2\" order=\"2\"",
         "<Rule path=\"eid\" kind=\"1\"><Number op=\"0\"><N>4625</N></Number></Rule>", {"7", "100"}},
        // (eid 100 or source like "kern%" ignoring case) and threat level in 0..2.
        {L"brackets", "order=\"1\"",
         "<Rule path=\"eid\" kind=\"1\" open=\"1\"><Number op=\"0\"><N>100</N></Number></Rule>"
         "<Rule path=\"sn\" kind=\"0\" connector=\"1\" close=\"1\"><String op=\"6\" pattern=\"1\"><S>kern</S>"
         "</String></Rule><Rule path=\"tl\" kind=\"1\" connector=\"0\"><Number><Range low=\"0\" high=\"2\"/>"
         "</Number></Rule>",
         {"100", "7"}},
        // A case-sensitive text: "audit" but not "Audit".
        {L"text", "", "<Rule path=\"sn\" kind=\"0\"><String op=\"0\" caseSensitive=\"1\"><S>audit</S></String></Rule>",
         {"4625"}},
        {L"none", "", "<Rule path=\"eid\" kind=\"1\"><Number op=\"0\"><N>999</N></Number></Rule>", {}},
    };
    for (Case const& c : cases) {
        WriteRequestFile(Host(c.name + std::wstring(L".vtreq")), c.attributes, c.rules);
        station->UnloadEventLog(runtime.get(), c.name, Path(c.name + std::wstring(L".vtreq")),
                                Path(c.name + std::wstring(L".vtlog")));
    }
    EndWork();
    for (Case const& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        SmartPtr<IOperationResult> const item = Item(c.name);
        ASSERT_TRUE(item);
        ASSERT_EQ(item->GetStatus(), IOperationResult::Succeeded)
            << SmartPtr<IOperationError>(item)->GetError().what();
        std::wstring const file = c.name + std::wstring(L".vtlog");
        std::vector<std::string> expected{"set EventLogRecords count=" + std::to_string(c.eids.size())};
        for (auto const& eid : c.eids)
            expected.push_back("R " + eid);
        EXPECT_EQ(Checked(Host(file), "eid"), expected);
        std::vector<std::string> read{"count " + std::to_string(c.eids.size())};
        read.insert(read.end(), c.eids.begin(), c.eids.end());
        EXPECT_EQ(Read(file, L"eid"), read);
    }
    // Every field of the shipped schema comes across, the replacement
    // strings too.
    EXPECT_EQ(Checked(Host(L"range.vtlog"), "tg,sn,tl,em,ps"),
              (std::vector<std::string>{"set EventLogRecords count=2",
                                        "R 2024-03-01T09:00:00.000Z|Security|3|failed|-",
                                        "R 2024-03-02T10:00:00.000Z|Audit|2|audit|-"}));
    WriteRequestFile(Host(L"all.vtreq"), "order=\"1\"", "");
    station->UnloadEventLog(runtime.get(), L"all", Path(L"all.vtreq"), Path(L"all.vtlog"));
    EndWork();
    ASSERT_EQ(Item(L"all")->GetStatus(), IOperationResult::Succeeded);
    std::vector<std::string> const all = Checked(Host(L"all.vtlog"), "eid,ps");
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[1], "R 4624|alice");
}

TEST_F(LogUnloadPgTest, ServerAndAlertLogsAnswerQueriesToo)
{
    WriteRequestFile(Host(L"server.vtreq"), "order=\"1\"",
                     "<Rule path=\"ac\" kind=\"1\"><Number op=\"0\"><N>27</N></Number></Rule>");
    server->UnloadEventLog(runtime.get(), L"server", Path(L"server.vtreq"), Path(L"server.vtlog"));
    // The server log's row limit keeps the newest sessions.
    WriteRequestFile(Host(L"newest.vtreq"), "count=\"1\"", "");
    server->UnloadEventLog(runtime.get(), L"newest", Path(L"newest.vtreq"), Path(L"newest.vtlog"));
    WriteRequestFile(Host(L"alerts.vtreq"), "order=\"1\"",
                     "<Rule path=\"tl\" kind=\"1\"><Number op=\"4\"><N>3</N></Number></Rule>");
    ua->UnloadEventLog(runtime.get(), L"alerts", Path(L"alerts.vtreq"), Path(L"alerts.vtlog"));
    EndWork();
    for (wchar_t const* queue : {L"server", L"newest", L"alerts"})
        ASSERT_EQ(Item(queue)->GetStatus(), IOperationResult::Succeeded) << Narrow(queue);
    EXPECT_EQ(Checked(Host(L"server.vtlog"), "un,cn,sd,ed,ec,at,ap,rc"),
              (std::vector<std::string>{
                  "set EventLogRecords count=2",
                  "R alice|pc1|2024-03-01T08:00:00.000Z|2024-03-01T09:00:00.000Z|0|2024-03-01T08:30:00.000Z|a;b|0",
                  "R bob|pc1|2024-03-02T08:00:00.000Z|-|0|2024-03-02T08:05:00.000Z|d|5"}));
    EXPECT_EQ(Checked(Host(L"newest.vtlog"), "un"), (std::vector<std::string>{"set EventLogRecords count=1", "R bob"}));
    EXPECT_EQ(Checked(Host(L"alerts.vtlog"), "eid,UAID,ce,elt"),
              (std::vector<std::string>{"set EventLogRecords count=2", "R 11|B1|c:admin|4", "R 13|B2|-|4"}));
}

TEST_F(LogUnloadPgTest, AlertBatchesByIdMakeOneAlertFile)
{
    SmartPtr<Tiberan::IDataSchema> const schema = VelixServer::detail::LoadShippedSchema(L"UaDataSchema.xml");
    // Ids compare without regard to case; one named twice counts once, one
    // without records gives no set.
    ua->UnloadUAFromDB(runtime.get(), L"batches", schema, {L"b1", L"B2", L"B3", L"B1", L""}, Path(L"batches.vtua"));
    ua->UnloadUAFromDB(runtime.get(), L"nothing", schema, {L"B3"}, Path(L"nothing.vtua"));
    EndWork();
    ASSERT_EQ(Item(L"batches")->GetStatus(), IOperationResult::Succeeded);
    ASSERT_EQ(Item(L"nothing")->GetStatus(), IOperationResult::Succeeded);
    EXPECT_EQ(Checked(Host(L"batches.vtua"), "eid,UAID,ce"),
              (std::vector<std::string>{"set EventLogRecords count=2 uaID=b1", "R 11|B1|c:admin", "R 12|B1|-",
                                        "set EventLogRecords count=1 uaID=B2", "R 13|B2|-"}));
    EXPECT_EQ(Checked(Host(L"nothing.vtua"), "eid"), (std::vector<std::string>{"set EventLogRecords count=0"}));
    // The alert library reads it as alert files are read: counts, and the
    // records of a batch picked out again.
    Tiberan::CUaLogService service(locator);
    EXPECT_EQ(service.GetRecordsCount(Path(L"batches.vtua")), 3u);
    EXPECT_EQ(service.GetRecordsCount(Path(L"nothing.vtua")), 0u);
    service.WriteUaRecords({Path(L"batches.vtua")}, {L"B2"}, Path(L"again.vtua"));
    EXPECT_EQ(Checked(Host(L"again.vtua"), "eid"),
              (std::vector<std::string>{"set EventLogRecords count=1 uaID=B2", "R 13"}));
}

TEST_F(LogUnloadPgTest, FailuresPostOneFailedItemAndLeaveNoFile)
{
    // Queries the store could not honour as asked: each is refused rather
    // than run without the rule.
    struct Case {
        wchar_t const* name;
        std::string attributes;
        std::string rules;
    } const cases[] = {
        {L"unknownfield", "", "<Rule path=\"zz\" kind=\"1\"><Number op=\"0\"><N>1</N></Number></Rule>"},
        {L"kindmismatch", "", "<Rule path=\"sn\" kind=\"1\"><Number op=\"0\"><N>1</N></Number></Rule>"},
        {L"novalue", "", "<Rule path=\"sn\" kind=\"0\"><String op=\"1\"/></Rule>"},
        {L"textorder", "", "<Rule path=\"sn\" kind=\"0\"><String op=\"2\"><S>a</S></String></Rule>"},
        {L"unclosed", "", "<Rule path=\"eid\" kind=\"1\" open=\"1\"><Number><N>1</N></Number></Rule>"},
        {L"overclosed", "", "<Rule path=\"eid\" kind=\"1\" close=\"1\"><Number><N>1</N></Number></Rule>"},
        {L"deep", "", "<Rule path=\"eid\" kind=\"1\" open=\"17\" close=\"17\"><Number><N>1</N></Number></Rule>"},
        {L"noconnector", "",
         "<Rule path=\"eid\" kind=\"1\"><Number><N>1</N></Number></Rule><Rule path=\"tl\" kind=\"1\" connector=\"2\">"
         "<Number><N>1</N></Number></Rule>"},
        {L"binary", "", "<Rule path=\"d\" kind=\"0\"><String><S>a</S></String></Rule>"},
    };
    for (Case const& c : cases) {
        WriteRequestFile(Host(c.name + std::wstring(L".vtreq")), c.attributes, c.rules);
        station->UnloadEventLog(runtime.get(), c.name, Path(c.name + std::wstring(L".vtreq")),
                                Path(c.name + std::wstring(L".vtlog")));
    }
    std::ofstream(Host(L"notxml.vtreq")) << "this is no request";
    station->UnloadEventLog(runtime.get(), L"notxml", Path(L"notxml.vtreq"), Path(L"notxml.vtlog"));
    ua->UnloadEventLog(runtime.get(), L"missing", Path(L"missing.vtreq"), Path(L"missing.vtlog"));
    WriteRequestFile(Host(L"ok.vtreq"), "", "");
    server->UnloadEventLog(runtime.get(), L"nolog", Path(L"ok.vtreq"), L"");
    server->UnloadEventLog(runtime.get(), L"noreq", L"", Path(L"noreq.vtlog"));
    WriteRequestFile(Host(L"apfield.vtreq"), "", "<Rule path=\"ap\" kind=\"5\"><String><S>a</S></String></Rule>");
    server->UnloadEventLog(runtime.get(), L"apfield", Path(L"apfield.vtreq"), Path(L"apfield.vtlog"));
    ua->UnloadUAFromDB(runtime.get(), L"noschema", SmartPtr<Tiberan::IDataSchema>(), {L"B1"}, Path(L"noschema.vtua"));
    ua->UnloadUAFromDB(runtime.get(), L"nofile", VelixServer::detail::LoadShippedSchema(L"UaDataSchema.xml"), {L"B1"},
                       L"");
    // A schema the store cannot fill.
    SmartPtr<Tiberan::IDataSchema> const foreign(
        new Tiberan::CDataSchema({{L"eid", Tiberan::FieldInt32, L""}, {L"weather", Tiberan::FieldString, L""}}));
    ua->UnloadUAFromDB(runtime.get(), L"foreign", foreign, {L"B1"}, Path(L"foreign.vtua"));
    EndWork();

    // Each queue's one failed item, and a part of what it says.
    std::vector<std::pair<std::wstring, std::string>> expected{
        {L"notxml", "not well-formed"},
        {L"missing", "cannot be opened"},
        {L"nolog", "ArgumentName: logFile"},
        {L"noreq", "ArgumentName: requestFile"},
        {L"apfield", "\"ap\" cannot be searched"},
        {L"noschema", "ArgumentName: schema"},
        {L"nofile", "ArgumentName: file"},
        {L"foreign", "fields the log store does not keep"}};
    for (Case const& c : cases)
        expected.emplace_back(c.name, "ArgumentName: request");
    for (auto const& [queue, text] : expected) {
        SCOPED_TRACE(Narrow(queue));
        SmartPtr<IOperationResult> const item = Item(queue);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->GetStatus(), IOperationResult::Failed);
        SmartPtr<IOperationError> const error(item);
        ASSERT_TRUE(error);
        ASSERT_TRUE(error->GetExceptionHolder());
        EXPECT_NE(std::string(error->GetError().what()).find(text), std::string::npos) << error->GetError().what();
    }
    // Only the request files are left: no result, no half-written file.
    for (auto const& entry : fs::directory_iterator(Host(L"")))
        EXPECT_EQ(entry.path().extension(), ".vtreq") << entry.path();
}

TEST_F(LogUnloadPgTest, ManyThreadsUnloadThroughOneServiceAtOnce)
{
    WriteRequestFile(Host(L"q.vtreq"), "order=\"1\"",
                     "<Rule path=\"eid\" kind=\"1\"><Number op=\"0\"><N>4625</N><N>7</N></Number></Rule>");
    constexpr int kThreads = 6;
    constexpr int kEach = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::wstring const name = L"t" + std::to_wstring(t) + L"_" + std::to_wstring(i);
                station->UnloadEventLog(runtime.get(), name, Path(L"q.vtreq"), Path(name + L".vtlog"));
            }
        });
    for (auto& thread : threads)
        thread.join();
    EndWork();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            std::wstring const name = L"t" + std::to_wstring(t) + L"_" + std::to_wstring(i);
            ASSERT_EQ(Item(name)->GetStatus(), IOperationResult::Succeeded) << Narrow(name);
            EXPECT_EQ(Checked(Host(name + L".vtlog"), "eid"),
                      (std::vector<std::string>{"set EventLogRecords count=3", "R 4625", "R 4625", "R 7"}));
        }
}

} // namespace
