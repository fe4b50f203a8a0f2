// The archive-log service on a real database and real files: what an
// archive takes out of the database is compared, column by column through
// psql, with what a restore puts back; a stop or a failure leaves the
// database and the archive directory as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "ko/exceptions.h"
#include "log_schema.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "saffen/archive_log_service.h"
#include "text_helpers.h"
#include "tiberan/event_log_reader.h"

namespace {

using VelixServer::IArchiveLogService;
using CArchiveInfo = IArchiveLogService::CArchiveInfo;
using CProgress = IArchiveLogService::CProgressDelegate;
using saffen_test::Wide;

// 2026-01-01 00:00:00 UTC: records of 2020 lie within it, records of 2030 after it.
_time_t const kTimeLimit(1767225600LL);
std::wstring const kArchives = L"C:\\Archives";
std::list<std::wstring> const kAllTypes = {L"Application", L"System", L"Security", L"Vantorel", L"UA", L"Server"};

// What the archive takes and the restore gives back, as the database shows
// it: every column of every archived table but the generated keys (restored
// rows get new ones, and so the links between the tables are shown by what
// they link to). A client is shown by its registry row, or by its id when
// the registry does not know it.
char const kEventRows[] =
    "select coalesce(string_agg(t::text, E'\\n' order by t::text), '') from ("
    "select coalesce(c.clientclass || '/' || c.clienttype || '/' || c.msid || '/' || c.mname, e.clientid::text), "
    "e.eventlogtype, e.logname, e.clientsid, e.timegenerated, e.timewritten, e.eventid, "
    "e.eventmessage, e.eventtype, e.typedescription, e.eventcategory, e.categorymessage, e.sourcename, "
    "e.computername, e.usersid, e.username, e.userdomainname, e.data, e.ostype, e.orderrecord, e.threatlevel, "
    "(select string_agg(r.orderparam || ':' || coalesce(r.semantictype, '') || ':' || r.value, ',' "
    "order by r.orderparam) from replacementstring r where r.eventlogrecid = e.eventlogrecid) "
    "from eventlogrec e left join client c on c.clientid = e.clientid where e.timegenerated <= '2026-01-01') t";
char const kUaRows[] =
    "select coalesce(string_agg(t::text, E'\\n' order by t::text), '') from ("
    "select coalesce(c.clientclass || '/' || c.clienttype || '/' || c.msid || '/' || c.mname, u.clientid::text), "
    "u.eventlogtype, u.logname, u.clientsid, u.timegenerated, u.timewritten, u.eventid, u.eventmessage, "
    "u.eventtype, u.typedescription, u.eventcategory, u.categorymessage, u.sourcename, u.computername, "
    "u.usersid, u.username, u.userdomainname, u.data, u.ostype, u.orderrecord, u.threatlevel, u.uataskid, "
    "u.logtype, f.time, f.confirmationusername, f.note, "
    "(select string_agg(r.orderparam || ':' || coalesce(r.semantictype, '') || ':' || r.value, ',' "
    "order by r.orderparam) from uareplacementstring r where r.uaid = u.uaid) "
    "from ua u left join client c on c.clientid = u.clientid left join uaconfirmation f "
    "on f.uaconfirmationid = u.uaconfirmationid where u.timegenerated <= '2026-01-01') t";
char const kSessionRows[] =
    "select coalesce(string_agg(t::text, E'\\n' order by t::text), '') from ("
    "select coalesce(c.clientclass || '/' || c.clienttype || '/' || c.msid || '/' || c.mname, s.clientid::text), "
    "s.uname, s.usid, s.datestart, s.dateend, s.exitcode, "
    "s.sessionguid, a.actioncode, a.templatecode, a.actiontime, a.actionparameters, a.resultcode "
    "from clientsession s left join client c on c.clientid = s.clientid "
    "left join sessionaction a on a.clientsessionid = s.clientsessionid where s.dateend <= '2026-01-01') t";
// What stays: records after the limit and the session still open.
char const kKeptRows[] =
    "select (select count(*) from eventlogrec where timegenerated > '2026-01-01') || ' ' || "
    "(select count(*) from ua where timegenerated > '2026-01-01') || ' ' || "
    "(select count(*) from clientsession where dateend is null or dateend > '2026-01-01')";

// A progress delegate that answers from a plan and can hold the work on a
// condition until the test lets it go.
class CProgressScript {
public:
    bool OnProgress(SmartPtr<SmartPtrObj>)
    {
        std::unique_lock lock(m_mutex);
        ++m_calls;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_hold; });
        return m_stopAt != 0 && m_calls >= m_stopAt;
    }
    void StopAt(int call) { m_stopAt = call; }
    void Hold()
    {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    void Release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_hold = false;
        }
        m_changed.notify_all();
    }
    void WaitForCall()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_calls > 0; });
    }
    int Calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    CProgress& Delegate()
    {
        if (m_delegate.IsEmpty())
            m_delegate.Add(std::make_pair(this, &CProgressScript::OnProgress));
        return m_delegate;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_calls = 0;
    int m_stopAt = 0;
    bool m_hold = false;
    CProgress m_delegate;
};

class ArchiveLogServicePgTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The shipped data schemas, where the host finds them.
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\Server"));
        std::filesystem::create_directories(Host(kArchives));
        for (char const* name : {"EventDataSchema.xml", "UaDataSchema.xml", "ServerDataSchema.xml"})
            std::filesystem::copy_file(std::string(SAFFEN_TIBERAN_SCHEMA_DIR) + "/" + name,
                                       platform::HostPathFromWindows(L"C:\\Server\\" + Wide(name)));
        m_locator = dorvel_test::LocatorWith(m_sink, nullptr);
        std::wstring password;
        m_pool = Dorvel::GetConnectionManager(m_locator, 4, dbc::ServerTypeMSSQL, Wide(m_cluster.Superuser()),
                                              qe::SecureBuf<wchar_t>(password), Wide(m_cluster.SocketFolder()),
                                              Wide(m_db.Name()));
        m_pool->Connect();
        m_locator->Add(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(m_pool.get()));
        m_service = SmartPtr<IArchiveLogService>(new VelixServer::CArchiveLogService(
            L"C:\\Server\\EventDataSchema.xml", L"C:\\Server\\UaDataSchema.xml", L"C:\\Server\\ServerDataSchema.xml",
            m_locator));
        Seed();
    }
    void TearDown() override
    {
        m_service.Release();
        m_locator->Remove(typeid(Dorvel::IDBConnectionManagerService));
        m_pool->Disconnect();
    }

    static std::string Host(std::wstring const& path) { return platform::HostPathFromWindows(path); }

    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = m_cluster.Psql(m_db.Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    std::string Archived() { return Sql(kEventRows) + "\n--\n" + Sql(kUaRows) + "\n--\n" + Sql(kSessionRows); }

    // Two agents with every log type, alerts with and without confirmation
    // and replacement strings, texts XML cannot carry, and the server log;
    // some of each after the time limit. The rows' agent SIDs are not the
    // registry's (an agent's SID as it sent its records); two event records
    // are equal in every column; a client the registry does not know has
    // records, and an alert has a log type the event-log list does not know.
    void Seed()
    {
        Sql("insert into eventlog (logtype, logname) values (1, 'Application'), (2, 'System'), (3, 'Security'), "
            "(4, 'Vantorel');"
            "insert into client (clientclass, clienttype, msid, mname) values "
            "('Service', 'Vantorel', 'S-1-5-21-7-1001', 'pc1'), ('Service', 'Vantorel', 'S-1-5-21-7-1002', 'pc2');"
            "insert into eventlogrec (clientid, eventlogtype, logname, clientsid, timegenerated, timewritten, "
            "eventid, eventmessage, eventtype, typedescription, eventcategory, categorymessage, sourcename, "
            "computername, usersid, username, userdomainname, data, ostype, orderrecord, threatlevel) "
            "select 1 + k % 2, 1 + k % 4, (array['Application','System','Security','Vantorel'])[1 + k % 4], "
            "'S-1-5-21-9-' || (k % 3), timestamp '2020-06-01' + k * interval '1 minute', "
            "timestamp '2020-06-01 00:00:01', 4600 + k, 'message ' || k || E' <&\"\\x01>', k % 3, 'Information', "
            "k % 7, 'category', 'src', 'pc', 'S-1-5-18', 'SYSTEM', 'NT AUTHORITY', '\\x00ff10'::bytea, 2, k, k % 5 "
            "from generate_series(1, 40) k;"
            "insert into eventlogrec (clientid, eventlogtype, logname, timegenerated, eventid) "
            "values (1, 1, 'Application', '2030-01-01', 1);"
            "insert into replacementstring (eventlogrecid, orderparam, semantictype, value) values "
            "(3, 1, 'path', 'C:\\x.exe'), (3, 2, null, E'a\"b<c&d''e\\tz');"
            "insert into eventlogrec (clientid, eventlogtype, logname, clientsid, timegenerated, eventid, "
            "eventmessage) values (1, 2, 'System', 'S-1-5-21-7-1001', '2020-08-01', 7, 'twin'), "
            "(1, 2, 'System', 'S-1-5-21-7-1001', '2020-08-01', 7, 'twin'), "
            "(7, 1, 'Application', 'S-1-5-21-7-1007', '2020-08-02', 8, 'unregistered');"
            "insert into uaconfirmation (time, confirmationusername, note) values "
            "('2020-07-01 10:00:00', 'alice', 'seen'), ('2020-07-02 10:00:00', 'bob', '');"
            "insert into ua (clientid, eventlogtype, logname, clientsid, timegenerated, timewritten, eventid, "
            "eventmessage, eventtype, typedescription, eventcategory, categorymessage, sourcename, computername, "
            "usersid, username, userdomainname, ostype, orderrecord, threatlevel, data, uataskid, uaconfirmationid) "
            "select 1 + k % 2, 1 + k % 2, (array['Application','System'])[1 + k % 2], 'S-1-5-21-8-' || (k % 2), "
            "timestamp '2020-06-01' + k * interval '1 hour', timestamp '2020-06-02', 100 + k, 'alert ' || k, k % 3, "
            "'Warning', k % 5, 'category', 'av', 'pc', 'S-1-5-18', 'SYSTEM', 'NT AUTHORITY', 2, k, k % 4, "
            "'\\x01'::bytea, 'batch-' || (k / 5), case when k % 3 = 0 then 1 when k % 7 = 0 then 2 end "
            "from generate_series(1, 25) k;"
            "insert into ua (clientid, eventlogtype, timegenerated, eventid) values (2, 1, '2030-02-01', 9);"
            "insert into ua (clientid, eventlogtype, logname, clientsid, timegenerated, eventid, uataskid) values "
            "(7, 1, 'Application', 'S-1-5-21-7-1007', '2020-08-03', 77, 'batch-u'), "
            "(1, 9, null, 'S-1-5-21-7-1001', '2020-08-04', 78, 'batch-9');"
            "insert into uareplacementstring (uaid, orderparam, semantictype, value) values (2, 1, 'user', 'x');"
            "insert into clientsession (clientid, uname, usid, datestart, dateend, exitcode, sessionguid) values "
            "(1, 'admin', 'S-1-5-21-7-500', '2020-05-01 08:00', '2020-05-01 09:00', 0, '{A}'), "
            "(2, 'guest', 'S-1-5-21-7-501', '2020-05-02 08:00', '2020-05-02 09:00', 3, '{B}'), "
            "(1, 'admin', 'S-1-5-21-7-500', '2030-05-01 08:00', '2030-05-01 09:00', 0, '{C}'), "
            "(2, 'open', 'S-1-5-21-7-502', '2020-05-03 08:00', null, null, '{D}'), "
            "(7, 'lost', 'S-1-5-21-7-503', '2020-05-04 08:00', '2020-05-04 09:00', 1, '{E}');"
            "insert into sessionaction (clientsessionid, actioncode, templatecode, actiontime, actionparameters, "
            "resultcode) values (1, 13, 813, '2020-05-01 08:10', '<ps/>', 0), "
            "(1, 14, 814, '2020-05-01 08:20', '<ps><p o=\"1\" t=\"\" v=\"x\"/></ps>', 1), "
            "(3, 13, 813, '2030-05-01 08:10', '<ps/>', 0), (5, 13, 813, '2020-05-04 08:10', '<ps/>', 0)");
    }

    SmartPtr<CArchiveInfo> Info(std::list<std::wstring> types = kAllTypes)
    {
        SmartPtr<CArchiveInfo> info(new CArchiveInfo());
        info->LogTypes = std::move(types);
        info->TimeLimit = kTimeLimit;
        info->Description = L"Monthly <archive> & \x01 more";
        info->UserName = L"DOMAIN\\operator";
        info->ServerName = L"server.example.test";
        return info;
    }

    std::vector<std::string> DirectoryEntries()
    {
        std::vector<std::string> out;
        for (auto const& entry : std::filesystem::directory_iterator(Host(kArchives)))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    platform::ScopedMachineRoot m_root;
    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
    SmartPtr<qe::IServiceLocator> m_locator;
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    SmartPtr<IArchiveLogService> m_service;
    CProgress m_noProgress;
};

TEST_F(ArchiveLogServicePgTest, AnArchiveTakesTheRowsListsItsRecordAndRestoresThemEqual)
{
    std::string const before = Archived();
    std::string const kept = Sql(kKeptRows);
    ASSERT_EQ(kept, "1 1 2");
    // The seed reaches every kind of value: 40 events, 25 alerts, 3 journal rows.
    EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 42 + 2 + 26 + 2 + 3); // with the two separators' line breaks
    for (char const* seen : {"path", "alice", "seen", "batch-4", "\\x00ff10", "<ps><p o=", "guest", "S-1-5-21-9-2",
                             "S-1-5-21-8-1", "unregistered", "batch-9", "lost"})
        EXPECT_NE(before.find(seen), std::string::npos) << seen;
    std::wstring const file = kArchives + L"\\2026-1-01-000000-000.zqax";
    CProgressScript progress;

    IArchiveLogService::CArchiveInfos const made =
        m_service->CreateArchive(file, Info(), 0, progress.Delegate(), SmartPtr<SmartPtrObj>());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made.front()->ArchiveName, L"2026-1-01-000000-000.zqax");
    EXPECT_GT(progress.Calls(), 0);
    // The rows are gone; what came after the limit and the open session stay.
    EXPECT_EQ(Archived(), "\n--\n\n--\n");
    EXPECT_EQ(Sql(kKeptRows), kept);
    // An independent parser takes the file.
    std::string const check = "xmllint --noout '" + Host(file) + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);

    // A foreign file with the mask's extension is passed over; others are not looked at.
    std::ofstream(Host(kArchives + L"\\broken.zqax")) << "<VelixEventLog version=\"1\"><DataSchema>";
    std::ofstream(Host(kArchives + L"\\notes.txt")) << "x";
    IArchiveLogService::CArchiveInfos const listed = m_service->GetArchives(kArchives, L"*.zqax");
    ASSERT_EQ(listed.size(), 1u);
    CArchiveInfo const& info = *listed.front();
    EXPECT_EQ(info.ArchiveName, L"2026-1-01-000000-000.zqax");
    EXPECT_EQ(info.LogTypes, kAllTypes);
    EXPECT_EQ(static_cast<long long>(info.TimeLimit), static_cast<long long>(kTimeLimit));
    EXPECT_EQ(info.Description, Info()->Description);
    EXPECT_EQ(info.UserName, L"DOMAIN\\operator");
    EXPECT_EQ(info.ServerName, L"server.example.test");
    EXPECT_TRUE(m_service->GetArchives(kArchives + L"\\missing", L"*.zqax").empty());

    // A stopped restore puts nothing back.
    CProgressScript stop;
    stop.StopAt(1);
    EXPECT_THROW(m_service->RestoreArchive(kArchives + L"\\" + info.ArchiveName, kAllTypes, stop.Delegate(),
                                           SmartPtr<SmartPtrObj>()),
                 qe::Guard::CAbortOperationException);
    EXPECT_EQ(Archived(), "\n--\n\n--\n");

    // A type asked for twice is restored once.
    std::list<std::wstring> types = kAllTypes;
    types.push_back(L"ua");
    m_service->RestoreArchive(kArchives + L"\\" + info.ArchiveName, types, m_noProgress, SmartPtr<SmartPtrObj>());
    EXPECT_EQ(Archived(), before);
    EXPECT_EQ(Sql(kKeptRows), kept);

    // A second restore of it adds nothing: every row is there already.
    m_service->RestoreArchive(kArchives + L"\\" + info.ArchiveName, kAllTypes, m_noProgress, SmartPtr<SmartPtrObj>());
    EXPECT_EQ(Archived(), before);
    EXPECT_EQ(Sql(kKeptRows), kept);
    EXPECT_EQ(Sql("select count(*) from uaconfirmation"), "2");
}

TEST_F(ArchiveLogServicePgTest, OnlyTheTypesAskedForAreArchivedAndRestored)
{
    std::string const securityBefore = Sql("select count(*) from eventlogrec where eventlogtype = 3");
    std::wstring const file = kArchives + L"\\part.zqax";
    m_service->CreateArchive(file, Info({L"security", L"Server"}), 0, m_noProgress, SmartPtr<SmartPtrObj>());
    EXPECT_EQ(Sql("select count(*) from eventlogrec where eventlogtype = 3"), "0");
    EXPECT_EQ(Sql("select count(*) from eventlogrec where eventlogtype <> 3"), "34");
    EXPECT_EQ(Sql("select count(*) from ua"), "28");
    EXPECT_EQ(Sql("select count(*) from clientsession"), "2");

    // Restoring only the server log leaves the security records in the archive.
    m_service->RestoreArchive(file, {L"Server"}, m_noProgress, SmartPtr<SmartPtrObj>());
    EXPECT_EQ(Sql("select count(*) from eventlogrec where eventlogtype = 3"), "0");
    EXPECT_EQ(Sql("select count(*) from clientsession"), "5");
    m_service->RestoreArchive(file, {L"Security"}, m_noProgress, SmartPtr<SmartPtrObj>());
    EXPECT_EQ(Sql("select count(*) from eventlogrec where eventlogtype = 3"), securityBefore);
}

// An archive as the service wrote them before event records carried their
// agent SID and log name and record sets their client id: it restores, its
// rows take the registry's SID and the event-log list's name, and a second
// restore adds nothing, the two equal records of it included.
TEST_F(ArchiveLogServicePgTest, AnEarlierArchiveRestoresOnce)
{
    Sql("delete from eventlogrec; delete from ua");
    std::ofstream(Host(kArchives + L"\\earlier.zqax"))
        << "<VelixEventLog version=\"1\"><DataSchema><F n=\"tg\" t=\"2\" d=\"\"/><F n=\"eid\" t=\"1\" d=\"\"/>"
           "<F n=\"em\" t=\"5\" d=\"\"/><F n=\"as\" t=\"0\" d=\"\"/><F n=\"eln\" t=\"0\" d=\"\"/>"
           "<F n=\"UAID\" t=\"0\" d=\"\"/></DataSchema>"
           "<ArchiveInfo types=\"Application,UA\" timeLimit=\"2026-01-01T00:00:00.000Z\"/>"
           "<EventLogRecords kind=\"Event\" type=\"Application\" logType=\"1\" logName=\"Application\" "
           "clientClass=\"Service\" clientType=\"Vantorel\" clientSid=\"S-1-5-21-7-1001\" clientName=\"pc1\">"
           "<R><V i=\"0\">2020-06-01T00:00:00.000Z</V><V i=\"1\">7</V><V i=\"2\">same</V></R>"
           "<R><V i=\"0\">2020-06-01T00:00:00.000Z</V><V i=\"1\">7</V><V i=\"2\">same</V></R>"
           "<R><V i=\"0\">2020-06-01T00:01:00.000Z</V><V i=\"1\">8</V></R></EventLogRecords>"
           "<EventLogRecords kind=\"UA\" type=\"UA\" logType=\"2\" logName=\"System\" clientClass=\"Service\" "
           "clientType=\"Vantorel\" clientSid=\"S-1-5-21-7-1002\" clientName=\"pc2\">"
           "<R><V i=\"0\">2020-06-01T00:02:00.000Z</V><V i=\"1\">9</V><V i=\"3\">S-1-5-21-8-5</V>"
           "<V i=\"4\">System</V><V i=\"5\">b-1</V></R></EventLogRecords></VelixEventLog>";
    char const rows[] = "select string_agg(t::text, ' ' order by t::text) from ("
                        "select clientid, eventlogtype, logname, clientsid, timegenerated, eventid, eventmessage, "
                        "null as uataskid from eventlogrec union all "
                        "select clientid, eventlogtype, logname, clientsid, timegenerated, eventid, eventmessage, "
                        "uataskid from ua) t";
    std::string const expected = "(1,1,Application,S-1-5-21-7-1001,\"2020-06-01 00:00:00\",7,same,) "
                                 "(1,1,Application,S-1-5-21-7-1001,\"2020-06-01 00:00:00\",7,same,) "
                                 "(1,1,Application,S-1-5-21-7-1001,\"2020-06-01 00:01:00\",8,,) "
                                 "(2,2,System,S-1-5-21-8-5,\"2020-06-01 00:02:00\",9,,b-1)";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        m_service->RestoreArchive(kArchives + L"\\earlier.zqax", {L"Application", L"UA"}, m_noProgress,
                                  SmartPtr<SmartPtrObj>());
        EXPECT_EQ(Sql(rows), expected);
    }
}

TEST_F(ArchiveLogServicePgTest, AStopLeavesTheRowsAndNoFile)
{
    std::string const before = Archived();
    for (int stopAt : {1, 3}) {
        SCOPED_TRACE(stopAt);
        CProgressScript progress;
        progress.StopAt(stopAt);
        EXPECT_THROW(m_service->CreateArchive(kArchives + L"\\stopped.zqax", Info(), 0, progress.Delegate(),
                                              SmartPtr<SmartPtrObj>()),
                     qe::Guard::CAbortOperationException);
        EXPECT_EQ(Archived(), before);
        EXPECT_TRUE(DirectoryEntries().empty());
    }
}

TEST_F(ArchiveLogServicePgTest, RefusedRequestsChangeNothing)
{
    std::string const before = Archived();
    // An archive of that name exists: it is not replaced.
    std::ofstream(Host(kArchives + L"\\taken.zqax")) << "first";
    EXPECT_THROW(m_service->CreateArchive(kArchives + L"\\taken.zqax", Info(), 0, m_noProgress,
                                          SmartPtr<SmartPtrObj>()),
                 qe::Guard::CInvalidOperationException);
    EXPECT_THROW(m_service->CreateArchive(kArchives + L"\\x.zqax", Info({L"Application", L"Audit"}), 0, m_noProgress,
                                          SmartPtr<SmartPtrObj>()),
                 qe::Guard::CArgumentException);
    SmartPtr<CArchiveInfo> const noTime = Info();
    noTime->TimeLimit = _time_t();
    EXPECT_THROW(m_service->CreateArchive(kArchives + L"\\x.zqax", noTime, 0, m_noProgress, SmartPtr<SmartPtrObj>()),
                 qe::Guard::CArgumentException);
    EXPECT_EQ(Archived(), before);
    EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"taken.zqax"});

    // Names from a console's restore request stay plain names in the directory.
    m_service->CreateArchive(kArchives + L"\\real.zqax", Info({L"UA"}), 0, m_noProgress, SmartPtr<SmartPtrObj>());
    std::string const archived = Archived();
    std::filesystem::create_directories(Host(L"C:\\Other"));
    std::filesystem::copy_file(Host(kArchives + L"\\real.zqax"), Host(L"C:\\Other\\real.zqax"));
    for (std::wstring const& path :
         {kArchives + L"\\..\\Other\\real.zqax", kArchives + L"\\sub\\..\\..\\Other\\real.zqax",
          kArchives + L"\\..", kArchives + L"\\", kArchives + L"\\CON", kArchives + L"/../Other/real.zqax",
          std::wstring(L"C:real.zqax")}) {
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        EXPECT_THROW(m_service->RestoreArchive(path, {L"UA"}, m_noProgress, SmartPtr<SmartPtrObj>()),
                     qe::Guard::CArgumentException);
    }
    EXPECT_THROW(m_service->RestoreArchive(kArchives + L"\\taken.zqax", {L"UA"}, m_noProgress,
                                           SmartPtr<SmartPtrObj>()),
                 EGeneric);
    // An archive whose record set names no log type is refused whole.
    std::ofstream(Host(kArchives + L"\\odd.zqax"))
        << "<VelixEventLog version=\"1\"><DataSchema><F n=\"eid\" t=\"1\" d=\"\"/></DataSchema>"
           "<ArchiveInfo types=\"Application\" timeLimit=\"2026-01-01T00:00:00.000Z\"/>"
           "<EventLogRecords kind=\"Event\" type=\"Application\" logType=\"1\" clientClass=\"Service\" "
           "clientType=\"Vantorel\" clientSid=\"S-1-5-21-7-1001\"><R><V i=\"0\">7</V></R></EventLogRecords>"
           "<EventLogRecords kind=\"Event\" type=\"Application\" logType=\"-1\"><R/></EventLogRecords>"
           "</VelixEventLog>";
    EXPECT_THROW(m_service->RestoreArchive(kArchives + L"\\odd.zqax", {L"Application"}, m_noProgress,
                                           SmartPtr<SmartPtrObj>()),
                 qe::Guard::CInvalidOperationException);
    EXPECT_EQ(Archived(), archived);
}

TEST_F(ArchiveLogServicePgTest, ASecondArchiveWhileOneRunsIsBusy)
{
    CProgressScript progress;
    progress.Hold();
    IArchiveLogService::CArchiveInfos first;
    std::thread worker([&] {
        first = m_service->CreateArchive(kArchives + L"\\first.zqax", Info(), 0, progress.Delegate(),
                                         SmartPtr<SmartPtrObj>());
    });
    progress.WaitForCall();
    EXPECT_THROW(m_service->CreateArchive(kArchives + L"\\second.zqax", Info(), 0, m_noProgress,
                                          SmartPtr<SmartPtrObj>()),
                 qe::Guard::CServiceBusyException);
    EXPECT_THROW(m_service->RestoreArchive(kArchives + L"\\first.zqax", kAllTypes, m_noProgress,
                                           SmartPtr<SmartPtrObj>()),
                 qe::Guard::CServiceBusyException);
    // Listing is not held up by the running archive.
    EXPECT_TRUE(m_service->GetArchives(kArchives, L"*.zqax").empty());
    progress.Release();
    worker.join();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"first.zqax"});
}

// Many threads at once on one service: each archive either runs or is
// refused as busy, and every row ends up in exactly one archive.
TEST_F(ArchiveLogServicePgTest, ManyThreadsArchiveEachRowOnce)
{
    std::string const rows = Sql("select (select count(*) from eventlogrec where timegenerated <= '2026-01-01') + "
                                 "(select count(*) from ua where timegenerated <= '2026-01-01') + "
                                 "(select count(*) from serverlog where dateend <= '2026-01-01')");
    constexpr int kThreads = 8;
    std::atomic<int> made{0}, busy{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            CProgress none;
            for (int round = 0; round < 3; ++round) {
                try {
                    m_service->CreateArchive(kArchives + L"\\t" + std::to_wstring(i) + L"-" +
                                                 std::to_wstring(round) + L".zqax",
                                             Info(), 0, none, SmartPtr<SmartPtrObj>());
                    ++made;
                } catch (qe::Guard::CServiceBusyException const&) {
                    ++busy;
                }
                m_service->GetArchives(kArchives, L"*.zqax");
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(made + busy, kThreads * 3);
    EXPECT_GE(made.load(), 1);
    std::uint64_t total = 0;
    for (std::string const& name : DirectoryEntries())
        total += Tiberan::CXmlEventLogReader(kArchives + L"\\" + Wide(name)).GetRecordsCount();
    EXPECT_EQ(std::to_string(total), rows);
    EXPECT_EQ(static_cast<int>(m_service->GetArchives(kArchives, L"*.ZQAX").size()), made.load());
    EXPECT_EQ(Archived(), "\n--\n\n--\n");
}

} // namespace
