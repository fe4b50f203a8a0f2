// The database subsystem and the server's database state against a private
// PostgreSQL cluster: reconnects, a database that goes away and comes back,
// the filling of a size-limited database, the consoles' notices and the
// periodic checks of the directory poll.

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "cluster_outage.h"
#include "install_data.h"
#include "db_subsystem.h"
#include "dorvel/connection.h"
#include "dorvel/connection_manager.h"
#include "drumlet/activity.h"
#include "drumlet/composite_activity.h"
#include "drumlet/factories.h"
#include "drumlet/runtime.h"
#include "drumlet/schema.h"
#include "halcyra.h"
#include "log_schema.h"
#include "message_ids.h"
#include "meridot/activity_helper.h"
#include "module_text.h"
#include "platform/account_store.h"
#include "platform/format.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "raised.h"
#include "support/text_helpers.h"
#include "tarvish.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/messages.h"
#include "qe/nt_system_service.h"
#include "qe/secure_buf.h"
#include "qe/type_info.h"
#include "recording_trace.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "testsupport/pg_cluster.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using namespace std::chrono_literals;
using Halcyra::CDBSubsystem;
using DbState = VelixServer::CHalcyra::DbState;
using Clock = std::chrono::steady_clock;
using halcyra_test::Cluster;
using halcyra_test::ClusterDown;
using halcyra_test::kDirectoryPort;
using halcyra_test::kInstall;
using halcyra_test::ModuleText;
using halcyra_test::NarrowAscii;
using halcyra_test::Raised;
using halcyra_test::WideAscii;

constexpr auto kGuard = 30s;

// Polls the condition until it holds or the cap has passed.
bool WaitWithin(std::function<bool()> const& condition, std::chrono::milliseconds cap = kGuard)
{
    auto const until = Clock::now() + cap;
    while (!condition()) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Keeps every line with the time it was written, for the pauses between
// reconnect attempts.
class CTimedTrace final : public qe::ITraceService {
public:
    struct Line {
        Clock::time_point at;
        std::string text;
    };
    void WriteTrace(_trc_category category, wchar_t const* format, std::va_list args) override
    {
        Keep(category, NarrowAscii(platform::VFormatW(format, args)));
    }
    void WriteTrace(_trc_category category, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(category, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category category, char const* format, std::va_list args) override
    {
        Keep(category, platform::VFormatA(format, args));
    }
    void WriteTrace(_trc_category category, char const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(category, format, args);
        va_end(args);
    }
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}

    std::vector<Line> Containing(std::string const& part) const
    {
        std::lock_guard lock(m_lock);
        std::vector<Line> found;
        for (Line const& line : m_lines) {
            if (line.text.find(part) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    void Keep(_trc_category, std::string text)
    {
        std::lock_guard lock(m_lock);
        m_lines.push_back({Clock::now(), std::move(text)});
    }

    mutable std::mutex m_lock;
    std::vector<Line> m_lines;
};

constexpr char kAttempt[] = "[Halcyra::CDBSubsystem::ReconnectThreadFunc] Starts reconnect with database";

// ---- the subsystem on its own -----------------------------------------------------------

class DbSubsystem : public ::testing::Test {
protected:
    void SetUp() override { m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace)); }
    void TearDown() override { m_locator->Dispose(); }

    void Initialize(CDBSubsystem& subsystem, int databaseType = 2, ULONG poolSize = 2)
    {
        subsystem.Initialize(SmartPtr<qe::IServiceLocator>(m_locator), databaseType,
                             WideAscii(Cluster().SocketFolder()), WideAscii(m_db.Name()),
                             WideAscii(Cluster().Superuser()), qe::SecureBuf<wchar_t>(), poolSize);
    }
    SmartPtr<Dorvel::IDBConnectionManagerService> Manager()
    {
        return SmartPtr<Dorvel::IDBConnectionManagerService>(
            m_locator->Get(qe::TypeInfo(typeid(Dorvel::IDBConnectionManagerService))));
    }
    static bool Connects(CDBSubsystem& subsystem)
    {
        subsystem.Reconnect();
        return WaitWithin([&] { return subsystem.IsConnected() || subsystem.GetLastError().first != 0; }) &&
               subsystem.IsConnected();
    }

    platform::ScopedMachineRoot m_root;
    testsupport::PgDatabaseTest m_db;
    SmartPtr<CTimedTrace> m_trace{new CTimedTrace};
    SmartPtr<qe::CServiceLocator> m_locator{new qe::CServiceLocator};
};

TEST_F(DbSubsystem, ReconnectBeforeInitializeAndASecondInitializeAreRefused)
{
    CDBSubsystem subsystem;
    EGeneric const early = Raised([&] { subsystem.Reconnect(); });
    EXPECT_EQ(L"InvalidOperationException", early.get_value("TypeName").as_wstring());
    EXPECT_EQ(ModuleText(Halcyra::msg::DatabaseNotSetUp), early.get_value("Description").as_wstring());
    EXPECT_EQ(L"Halcyra::CDBSubsystem::Reconnect", early.get_value("SourceFunction").as_wstring());
    EXPECT_FALSE(subsystem.IsConnected());

    Initialize(subsystem);
    EXPECT_TRUE(Manager());
    EXPECT_FALSE(subsystem.IsConnected()); // the first connection waits for a reconnect
    EGeneric const second = Raised([&] { Initialize(subsystem); });
    EXPECT_EQ(L"InvalidOperationException", second.get_value("TypeName").as_wstring());
    EXPECT_EQ(ModuleText(Halcyra::msg::DatabaseAlreadySetUp), second.get_value("Description").as_wstring());
    EXPECT_EQ(L"Halcyra::CDBSubsystem::Initialize", second.get_value("SourceFunction").as_wstring());
}

TEST_F(DbSubsystem, OnlyDatabaseType2IsReachedAsSqlServer)
{
    // Every other type asks for the Oracle provider, which the tests'
    // recording provider stands for; type 2 reaches PostgreSQL through the
    // SQL Server provider, and the recording provider hears nothing of it.
    for (int const type : {1, 0, 3}) {
        SCOPED_TRACE(type);
        tarvish::Reset();
        CDBSubsystem subsystem;
        Initialize(subsystem, type);
        EXPECT_TRUE(Connects(subsystem));
        EXPECT_FALSE(tarvish::LogOf(L"connect").empty());
    }
    tarvish::Reset();
    CDBSubsystem subsystem;
    Initialize(subsystem, 2);
    EXPECT_TRUE(Connects(subsystem));
    EXPECT_TRUE(tarvish::LogOf(L"connect").empty());
}

TEST_F(DbSubsystem, AReconnectConnectsThePoolAndClearsTheLastError)
{
    CDBSubsystem subsystem;
    Initialize(subsystem);
    ASSERT_TRUE(Connects(subsystem));
    EXPECT_EQ(subsystem.GetLastError(), std::make_pair(LONG{0}, std::wstring()));
    {
        Dorvel::CScopedDBConnection connection(Manager()->GrabFreeConnection());
        connection->StartTransaction();
        connection->Commit();
    }
    EXPECT_EQ(m_trace->Containing("Reconnect to the database completed successfully").size(), 1u);

    // Every reconnect marks the database as away until it is done.
    subsystem.Reconnect();
    EXPECT_FALSE(subsystem.IsConnected());
    EXPECT_TRUE(WaitWithin([&] { return subsystem.IsConnected(); }));
    EXPECT_EQ(m_trace->Containing("Reconnect to the database completed successfully").size(), 2u);
}

TEST_F(DbSubsystem, ManyThreadsAskForReconnectsWhileItReconnects)
{
    CDBSubsystem subsystem;
    Initialize(subsystem);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                subsystem.Reconnect();
                (void)subsystem.IsConnected();
                (void)subsystem.GetLastError();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // The last request is served: the pool ends connected, without an error.
    EXPECT_TRUE(WaitWithin([&] { return subsystem.IsConnected(); }));
    EXPECT_EQ(subsystem.GetLastError(), std::make_pair(LONG{0}, std::wstring()));
    Dorvel::CScopedDBConnection connection(Manager()->GrabFreeConnection());
    EXPECT_NO_THROW(connection->StartTransaction());
    EXPECT_NO_THROW(connection->Commit());
}

TEST_F(DbSubsystem, ADeadDatabaseIsRetriedWithLongerPausesUntilItIsBack)
{
    auto const first = 20ms;
    auto const longest = 80ms;
    CDBSubsystem subsystem(first, longest);
    Initialize(subsystem);
    ASSERT_TRUE(Connects(subsystem));

    ClusterDown down;
    subsystem.Reconnect();
    // Six attempts: pauses of 20, 40, 80, 80 and 80 ms between them.
    ASSERT_TRUE(WaitWithin([&] { return m_trace->Containing(kAttempt).size() >= 7; }));
    EXPECT_FALSE(subsystem.IsConnected());
    std::pair<LONG, std::wstring> const error = subsystem.GetLastError();
    // A refused socket is SQL Server's error 17; the text is the database's own.
    EXPECT_EQ(error.first, 17);
    EXPECT_NE(error.second.find(L"socket"), std::wstring::npos) << NarrowAscii(error.second);
    EXPECT_EQ(error.second.find(L"refused the login"), std::wstring::npos) << NarrowAscii(error.second);
    // The last attempt may still be on its way.
    EXPECT_GE(m_trace->Containing("An error occurred when reconnect to the database").size(), 5u);

    std::vector<CTimedTrace::Line> const attempts = m_trace->Containing(kAttempt);
    // The first line is the connection before the database went away.
    std::chrono::milliseconds pause = first;
    for (std::size_t i = 2; i < 7; ++i) {
        auto const gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i].at - attempts[i - 1].at);
        EXPECT_GE(gap.count(), pause.count()) << "before attempt " << i;
        pause = std::min(pause * 2, std::chrono::milliseconds(longest));
    }

    down.Up();
    EXPECT_TRUE(WaitWithin([&] { return subsystem.IsConnected(); }));
    EXPECT_EQ(subsystem.GetLastError(), std::make_pair(LONG{0}, std::wstring()));
}

TEST_F(DbSubsystem, ALoginTheDatabaseRefusesIsNamedInTheErrorAndTheTrace)
{
    // A login of its own with a password, which the cluster checks (only its
    // superuser comes in by trust).
    std::string const login = "refused_" + std::to_string(getpid());
    bool ok = false;
    Cluster().Psql(m_db.Name(), "CREATE ROLE " + login + " LOGIN PASSWORD 'right-password'", &ok);
    ASSERT_TRUE(ok);
    CDBSubsystem subsystem(10ms, 20ms);
    std::wstring wrong = L"wrong-password";
    subsystem.Initialize(SmartPtr<qe::IServiceLocator>(m_locator), 2, WideAscii(Cluster().SocketFolder()),
                         WideAscii(m_db.Name()), WideAscii(login), qe::SecureBuf<wchar_t>(wrong), 2);
    EXPECT_FALSE(Connects(subsystem));
    std::pair<LONG, std::wstring> const error = subsystem.GetLastError();
    EXPECT_NE(error.first, 0);
    // The refusal in words, then the database's own.
    std::wstring const named = L"the database refused the login of the user " + WideAscii(login) + L": ";
    EXPECT_EQ(error.second.rfind(named, 0), 0u) << NarrowAscii(error.second);
    EXPECT_NE(error.second.find(L"password authentication failed"), std::wstring::npos) << NarrowAscii(error.second);
    EXPECT_TRUE(WaitWithin([&] {
        return !m_trace->Containing("[Halcyra::CDBSubsystem::ReconnectThreadFunc] " + NarrowAscii(named)).empty();
    }));
    Cluster().Psql(m_db.Name(), "DROP ROLE " + login, &ok);
}

TEST_F(DbSubsystem, DestructionWhileTheDatabaseIsAwayDoesNotWaitThePauseOut)
{
    ClusterDown down;
    Clock::time_point asked;
    {
        CDBSubsystem subsystem(std::chrono::minutes(10), std::chrono::minutes(10));
        Initialize(subsystem);
        subsystem.Reconnect();
        ASSERT_TRUE(WaitWithin([&] { return subsystem.GetLastError().first != 0; }));
        asked = Clock::now();
    }
    EXPECT_LT(Clock::now() - asked, 60s);
    EXPECT_EQ(m_trace->Containing(kAttempt).size(), 1u);
}

// ---- the server's database state ----------------------------------------------------------

// What the "NotifyDbState" schema saw of this server's own object when it ran.
struct DbStateNotice {
    long long code;
    std::wstring reason;
};

class CNotices {
public:
    static void SetSelf(SmartPtr<VelixServer::CHalcyra> self)
    {
        std::lock_guard lock(s_lock);
        s_self = std::move(self);
        s_notices.clear();
    }
    static void Record()
    {
        std::lock_guard lock(s_lock);
        if (!s_self) {
            ADD_FAILURE() << "a notice without the server's object";
            return;
        }
        TLock const objectLock(*s_self);
        SmartPtr<DbState const> const state = s_self->GetDbState();
        s_notices.push_back({state->GetHealthCode(), state->GetReason()});
    }
    static std::vector<DbStateNotice> All()
    {
        std::lock_guard lock(s_lock);
        return s_notices;
    }

private:
    static inline std::mutex s_lock;
    static inline SmartPtr<VelixServer::CHalcyra> s_self;
    static inline std::vector<DbStateNotice> s_notices;
};

class CNoticeRecorder : public Velix::CActivity {
public:
    CNoticeRecorder() : Velix::CActivity(1) {}
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext>) override
    {
        CNotices::Record();
        return Closed;
    }
};

class CDbStateNoticeRoot : public Velix::CSequenceActivity {
public:
    CDbStateNoticeRoot() : Velix::CSequenceActivity(2) {}
};

struct Settings {
    int dbCheckLimit = 90;
    int dbCheckPeriod = 1;
    unsigned schemaMasterCheckPeriod = 1;
};

// A started server whose runtime has the object model with this server's own
// object and a "NotifyDbState" schema that records what it sees.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        WriteConfiguration(Settings());
        m_server = SmartPtr<Halcyra::CHalcyra>(new Halcyra::CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
        // The recording "NotifyDbState" stands in for the server's own, in
        // before it; its activities join once the runtime runs.
        SmartPtr<Velix::CSchemaNode> const root(new Velix::CSchemaNode(L"NoticeRoot"));
        root->AddChildNode(SmartPtr<Velix::CSchemaNode>(new Velix::CSchemaNode(L"NoticeRecorder")));
        SmartPtr<Velix::CSchema> const schema(new Velix::CSchema);
        schema->SetName(L"NotifyDbState");
        schema->SetRootNode(root);
        m_server->SetSchemaStandIns({{L"NotifyDbState", schema}});
        m_server->Start(kInstall);
        m_runtime = m_server->GetRuntime();
        m_locator = m_server->GetMainLocator();
        // The server's own store and system service, as its start made them.
        m_rix = m_server->GetObjectModel();
        ASSERT_TRUE(m_rix);
        Rix::CObjectKey const key =
            VelixServer::CActivityHelper::GetSelfServerKey(SmartPtr<qe::IServiceProvider>(m_runtime));
        m_self = SmartPtr<VelixServer::CHalcyra>(new VelixServer::CHalcyra(Rix::g_NullKey, key));
        SmartPtr<Rix::CRixObject> node(m_self);
        m_rix->Insert(node);
        CNotices::SetSelf(m_self);

        auto const activities = m_runtime->GetActivityFactoryLocatorService();
        activities->Add(L"NoticeRoot",
                        SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CDbStateNoticeRoot>));
        activities->Add(L"NoticeRecorder",
                        SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CNoticeRecorder>));
        ASSERT_EQ(L"NoticeRoot",
                  m_runtime->GetInstanceSchemaLocatorService()->Find(L"NotifyDbState")->GetRootNode()->GetActivityName());
    }
    void TearDown() override
    {
        if (m_server) {
            m_server->Stop();
        }
        CNotices::SetSelf(nullptr);
    }


    std::wstring ConfigPath() const { return std::wstring(kInstall) + L"ServerConfig.xml"; }
    void WriteConfiguration(Settings const& s)
    {
        std::filesystem::create_directories(platform::HostPathFromWindows(kInstall));
        halcyra_test::CopyInstallData(kInstall);
        std::ofstream(platform::HostPathFromWindows(ConfigPath()), std::ios::binary)
            << "<?xml version=\"1.0\"?>\n<ServerConfiguration><Properties>"
               "<TempDirectory>C:\\Srv\\Temp\\</TempDirectory>"
               "<ArchivesDirectory>C:\\Srv\\Archives\\</ArchivesDirectory>"
               "<RepositoryDirectory>C:\\Srv\\Repository\\</RepositoryDirectory>"
            << m_database
            << "<System><DelayStart>3600</DelayStart><StartPause>0</StartPause><DbCheckLimit>"
            << s.dbCheckLimit << "</DbCheckLimit><DbCheckPeriod>" << s.dbCheckPeriod
            << "</DbCheckPeriod></System><DirectoryService><SchemaMasterCheckPeriod>" << s.schemaMasterCheckPeriod
            << "</SchemaMasterCheckPeriod></DirectoryService></Properties></ServerConfiguration>\n";
    }
    void Reconfigure(Settings const& s)
    {
        WriteConfiguration(s);
        m_server->ReadConfigurationFile(ConfigPath());
    }

    std::pair<long long, std::wstring> State() const
    {
        TLock const lock(*m_self);
        SmartPtr<DbState const> const state = m_self->GetDbState();
        return {state->GetHealthCode(), state->GetReason()};
    }
    std::size_t Traced(std::string const& part) const { return m_trace->CountContaining(part); }
    std::size_t TaskContexts() const
    {
        return m_rix->Select(Rix::MakeObjectType(L"TaskContext", L"TaskContext")).size();
    }

    platform::ScopedMachineRoot m_root;
    // The "DB" element of the configuration; none by default. The start
    // delay keeps the post-initialisation away: the tests drive the database
    // state themselves.
    std::string m_database;
    SmartPtr<quornel_test::CRecordingTrace> m_trace{new quornel_test::CRecordingTrace};
    SmartPtr<Halcyra::CHalcyra> m_server;
    SmartPtr<Velix::CVelixRuntime> m_runtime;
    SmartPtr<qe::CServiceLocator> m_locator;
    SmartPtr<Rix::IRix> m_rix;
    SmartPtr<VelixServer::CHalcyra> m_self;
};

TEST_F(ServerFixture, CheckPeriodsOfZeroAreRefusedWhenTheFileIsRead)
{
    // A zero period would divide by zero in the checks; the settings refuse
    // it, and the server keeps what it read before.
    Settings zeroDb;
    zeroDb.dbCheckPeriod = 0;
    Settings zeroSchemaMaster;
    zeroSchemaMaster.schemaMasterCheckPeriod = 0;
    for (Settings const& s : {zeroDb, zeroSchemaMaster}) {
        EXPECT_THROW(Reconfigure(s), EGeneric);
        EXPECT_EQ(m_server->GetSystemSetting().GetDbCheckPeriod(), 1);
        EXPECT_EQ(m_server->GetDirectoryServiceSetting().GetSchemaMasterCheckPeriod(), 1u);
    }
}

// The server with its database subsystem on a private database holding the
// system's schema; pool of one, so every check uses the same connection.
class ServerDatabase : public ServerFixture {
protected:
    void SetUp() override
    {
        // Start sets the subsystem up from the configuration.
        m_database = "<DB type=\"2\" dataSource=\"" + Cluster().SocketFolder() + "\" schemaName=\"" + m_db.Name() +
                     "\" userName=\"" + Cluster().Superuser() + "\" poolSize=\"1\"/>";
        ServerFixture::SetUp();
        dorvel_test::LoadLogSchema(m_db.Name());
        ASSERT_TRUE(m_server->WaitForDatabase());
    }

    // How the database reports its utilisation: settings of the database,
    // read by sessions that start afterwards, so the pool reconnects.
    void SetUtilisation(bool express, std::string const& cap)
    {
        Sql("alter database \"" + m_db.Name() + "\" set velix.xe_express = '" + (express ? "on" : "off") + "'");
        Sql("alter database \"" + m_db.Name() + "\" set velix.xe_size_cap = '" + cap + "'");
        ASSERT_TRUE(m_server->WaitForDatabase());
    }
    // A cap of no bytes reads as 100 % on every check, whatever the size
    // of the database does meanwhile.
    int Full()
    {
        SetUtilisation(true, "0");
        Reconfigure({100, 1, 1});
        EXPECT_FALSE(m_server->CheckDatabaseFilling());
        EXPECT_EQ(m_self->GetDbFilling(), 100);
        return 100;
    }
    // A cap of forty times the size: 2.5 %, read as 2. The size of an idle
    // database moves between two checks by PostgreSQL's own work: a vacuum
    // of a catalog (autovacuum's too) removes the relation-cache file, some
    // 2 % of the size, which only the next new session writes again. Near a
    // whole percent that reads as a point less; here only a fifth of the
    // size more or less would.
    int LightlyFilled()
    {
        long long const size = std::stoll(Sql("select pg_database_size(current_database())"));
        SetUtilisation(true, std::to_string(size * 40));
        Reconfigure({100, 1, 1});
        EXPECT_FALSE(m_server->CheckDatabaseFilling());
        int const percent = m_self->GetDbFilling();
        EXPECT_EQ(percent, 2);
        return percent;
    }
    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = Cluster().Psql(m_db.Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }
    void WaitNotices(std::size_t count)
    {
        EXPECT_TRUE(WaitWithin([&] { return CNotices::All().size() >= count; }))
            << CNotices::All().size() << " of " << count;
    }

    testsupport::PgDatabaseTest m_db;
};

TEST_F(ServerDatabase, WaitForDatabaseRaisesProblem6UntilTheDatabaseAnswers)
{
    m_server->SetHealthProblem(1, false);
    ASSERT_TRUE(m_server->IsHealthy());
    {
        ClusterDown down;
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = m_server->WaitForDatabase() ? 1 : 0; });
        // The reason names the database's error once the first attempt failed.
        EXPECT_TRUE(WaitWithin([&] { return m_server->GetHealthReason().find(L"error 17") != std::wstring::npos; }))
            << NarrowAscii(m_server->GetHealthReason());
        EXPECT_FALSE(m_server->IsHealthy());
        EXPECT_EQ(result.load(), -1);
        down.Up();
        waiter.join();
        EXPECT_EQ(result.load(), 1);
        EXPECT_TRUE(m_server->IsHealthy());
    }
    {
        // A server that stops ends the wait with the database still away.
        ClusterDown down;
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = m_server->WaitForDatabase() ? 1 : 0; });
        EXPECT_TRUE(WaitWithin([&] { return !m_server->IsHealthy(); }));
        m_server->Stop();
        waiter.join();
        EXPECT_EQ(result.load(), 0);
    }
}

TEST_F(ServerDatabase, HandleDbErrorAnnouncesTheLossAndTheReturnForEveryWaiter)
{
    // Several instances meet the lost database at once; each waits.
    constexpr int kWaiters = 3;
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    {
        ClusterDown down;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.emplace_back([&] {
                m_server->HandleDbError();
                ++done;
            });
        }
        WaitNotices(kWaiters);
        for (DbStateNotice const& n : CNotices::All()) {
            EXPECT_EQ(n.code, DbState::ConnectionLost);
            EXPECT_EQ(n.reason, ModuleText(Halcyra::msg::DatabaseNotConnected));
        }
        EXPECT_EQ(done.load(), 0);
        EXPECT_FALSE(m_server->IsHealthy());
    }
    for (std::thread& t : waiters) {
        t.join();
    }
    WaitNotices(2 * kWaiters);
    std::vector<DbStateNotice> const notices = CNotices::All();
    ASSERT_EQ(notices.size(), std::size_t{2 * kWaiters});
    for (std::size_t i = kWaiters; i < notices.size(); ++i) {
        EXPECT_EQ(notices[i].code, DbState::Healthy);
        EXPECT_EQ(notices[i].reason, L"");
    }
    EXPECT_EQ(State(), std::make_pair(0LL, std::wstring()));
    EXPECT_EQ(Traced("[Halcyra::CHalcyra::HandleDbError] No connection to the database"), std::size_t{kWaiters});
    EXPECT_EQ(Traced("[Halcyra::CHalcyra::HandleDbError] Connected to the database"), std::size_t{kWaiters});
    // Each notice's task context leaves the model when its instance ends.
    EXPECT_TRUE(WaitWithin([&] { return TaskContexts() == 0; }));
}

TEST_F(ServerDatabase, TheFillingMovesTheStateAcrossTheLimit)
{
    int const p = LightlyFilled();
    // The size moves under the server's connection as autovacuum would move
    // it; the reading stays.
    Sql("vacuum pg_attribute");
    std::wstring const full = L"The database is " + std::to_wstring(p) + L"% full.";
    struct Step {
        int limit;
        bool changed;
        long long code;
    } const steps[] = {
        {p, false, 0},      // equal is within the limit
        {p - 1, true, 2},   // over it
        {p - 1, false, 2},  // still over it: set again, no change
        {p, true, 0},       // back within it
        {p + 1, false, 0},
    };
    for (Step const& step : steps) {
        SCOPED_TRACE(step.limit);
        Reconfigure({step.limit, 1, 1});
        EXPECT_EQ(m_server->CheckDatabaseFilling(), step.changed);
        EXPECT_EQ(State(), std::make_pair(step.code, step.code == 2 ? full : std::wstring()));
        EXPECT_EQ(m_self->GetDbFilling(), p);
    }
    EXPECT_EQ(Traced("Database filled on " + std::to_string(p) + " %\n"), 2u);
}

TEST_F(ServerDatabase, ADatabaseWithoutASizeLimitNeverChangesTheState)
{
    // Over any cap, but not a size-limited edition.
    SetUtilisation(false, "1");
    for (long long const code : {0LL, 2LL}) {
        for (int const limit : {0, 100}) {
            SCOPED_TRACE(std::to_string(code) + "/" + std::to_string(limit));
            m_self->SetDbState(static_cast<DbState::EHealthCode>(code), code == 2 ? L"before" : L"");
            Reconfigure({limit, 1, 1});
            EXPECT_FALSE(m_server->CheckDatabaseFilling());
            EXPECT_EQ(State().first, code);
            EXPECT_EQ(m_self->GetDbFilling(), 0);
        }
    }
}

TEST_F(ServerDatabase, AFailedFillingCheckRollsBackAndChangesNothing)
{
    // The procedure cannot read a cap that is no number.
    SetUtilisation(true, "many");
    Reconfigure({0, 1, 1});
    EXPECT_FALSE(m_server->CheckDatabaseFilling());
    EXPECT_EQ(Traced("CheckDatabaseFilling exception"), 1u);
    EXPECT_EQ(State(), std::make_pair(0LL, std::wstring()));
    // The pool's only connection came back without an open transaction.
    SmartPtr<Dorvel::IDBConnectionManagerService> const manager(
        m_locator->Get(qe::TypeInfo(typeid(Dorvel::IDBConnectionManagerService))));
    // The server's own background work may hold that connection a moment,
    // and on a loaded machine its database check may be reconnecting it; any
    // other failure of a transaction on it counts.
    std::string failure;
    ASSERT_TRUE(WaitWithin([&] {
        try {
            Dorvel::CScopedDBConnection grabbed(manager->GrabFreeConnection());
            try {
                grabbed->StartTransaction();
                grabbed->Commit();
            } catch (qe::Guard::CDBConnectionLostException const&) {
                return false;
            } catch (EGeneric const& e) {
                failure = e.what();
            }
            return true;
        } catch (EGeneric const&) {
            return false;
        }
    }));
    EXPECT_EQ("", failure);
}

TEST_F(ServerDatabase, CheckDatabaseExaminesEveryPeriodthCallAndAnnouncesEachTime)
{
    int const p = Full();
    Reconfigure({p - 1, 5, 1});
    std::size_t const noticesBefore = Traced("Notifying about database state changes");
    for (int call = 1; call <= 15; ++call) {
        SCOPED_TRACE(call);
        // Only the first examination finds the state changed.
        EXPECT_EQ(m_server->CheckDatabase(), call == 5);
        EXPECT_EQ(Traced("Notifying about database state changes") - noticesBefore, std::size_t(call / 5));
    }
    WaitNotices(3);
    EXPECT_EQ(State().first, 2);
    EXPECT_TRUE(WaitWithin([&] { return TaskContexts() == 0; }));
}

TEST_F(ServerDatabase, ConcurrentChecksCountEveryCallOnce)
{
    int const p = Full();
    Reconfigure({p - 1, 5, 1});
    std::size_t const noticesBefore = Traced("Notifying about database state changes");
    constexpr int kThreads = 4;
    constexpr int kCalls = 25;
    std::atomic<int> changed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                changed += m_server->CheckDatabase() ? 1 : 0;
                (void)m_server->GetHealthReason();
                (void)m_server->GetDBSubsystem().IsConnected();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(Traced("Notifying about database state changes") - noticesBefore,
              std::size_t{kThreads * kCalls / 5});
    // Only the first examination moves the state.
    EXPECT_EQ(changed.load(), 1);
    EXPECT_EQ(State().first, 2);
    WaitNotices(kThreads * kCalls / 5);
    EXPECT_TRUE(WaitWithin([&] { return TaskContexts() == 0; }));
}

// ---- the directory poll's change check ---------------------------------------------------

// The real store, counting how often its schema master is asked.
class CCountingStore final : public Yarrick2::IYarrick {
public:
    explicit CCountingStore(std::shared_ptr<Yarrick2::IYarrick> store) : m_store(std::move(store)) {}
    int SchemaMasterChecks() const { return m_checks.load(); }

    bool CheckSchemaMaster() override
    {
        ++m_checks;
        return m_store->CheckSchemaMaster();
    }
    bool IsChanged() override { return m_store->IsChanged(); }
    std::vector<Yarrick2::CDomainInfo> GetDomains() override { return m_store->GetDomains(); }

    // What the check does not use goes to the store unchanged.
    std::wstring GetHostName() override { return m_store->GetHostName(); }
    void CheckConnection() override { m_store->CheckConnection(); }
    bool IsSslConnection() override { return m_store->IsSslConnection(); }
    Yarrick2::CServerId GetServerId(bool refresh) override { return m_store->GetServerId(refresh); }
    Yarrick2::CObjectId GetOwnDomainId(bool refresh) override { return m_store->GetOwnDomainId(refresh); }
    Yarrick2::CComputerInfo GetComputerInfo(Yarrick2::CObjectId const& id) override
    {
        return m_store->GetComputerInfo(id);
    }
    std::pair<std::wstring, std::wstring> GetSchemaMaster() override { return m_store->GetSchemaMaster(); }
    std::wstring GetForestAdminsSid() override { return m_store->GetForestAdminsSid(); }
    Yarrick2::CKeySettings GetKeySettings() override { return m_store->GetKeySettings(); }
    void GetServers(std::vector<Yarrick2::CServerInfo>& records, std::vector<Yarrick2::CServerInfo>& lost) override
    {
        m_store->GetServers(records, lost);
    }
    void GetServices(std::vector<Yarrick2::CServiceInfo>& records, std::vector<Yarrick2::CServiceInfo>& lost) override
    {
        m_store->GetServices(records, lost);
    }
    std::vector<Yarrick2::CContainerInfo> GetContainers() override { return m_store->GetContainers(); }
    Yarrick2::CServerInfo GetServer(Yarrick2::CServerId const& id) override { return m_store->GetServer(id); }
    Yarrick2::CServiceInfo GetService(Yarrick2::CServiceId const& id) override { return m_store->GetService(id); }
    Yarrick2::CContainerInfo GetContainer(Yarrick2::CContainerId const& id) override
    {
        return m_store->GetContainer(id);
    }
    std::vector<Yarrick2::CComputerInfo> GetComputers(std::wstring const& domainId, std::uint32_t agentFilter,
                                                      std::uint32_t serverFilter) override
    {
        return m_store->GetComputers(domainId, agentFilter, serverFilter);
    }
    std::shared_ptr<Yarrick2::ICryptoKeys> GetCryptoKeys() override { return m_store->GetCryptoKeys(); }
    std::shared_ptr<Yarrick2::IRecoveryKeys> GetRecoveryKeys() override { return m_store->GetRecoveryKeys(); }
    void CreateServer(Yarrick2::CServerId const& id, std::uint32_t major, std::uint32_t minor) override
    {
        m_store->CreateServer(id, major, minor);
    }
    void CreateService(Yarrick2::CServiceId const& id, std::uint32_t major, std::uint32_t minor) override
    {
        m_store->CreateService(id, major, minor);
    }
    void SetServerParent(Yarrick2::CServerId const& id, Yarrick2::CServerId const& parent) override
    {
        m_store->SetServerParent(id, parent);
    }
    void SetServiceServer(Yarrick2::CServiceId const& id, Yarrick2::CServerId const& server) override
    {
        m_store->SetServiceServer(id, server);
    }
    void SetServerProperty(Yarrick2::CServerId const& id, Yarrick2::PropertyList const& properties) override
    {
        m_store->SetServerProperty(id, properties);
    }
    void SetServiceProperties(Yarrick2::CServiceId const& id, Yarrick2::PropertyList const& properties) override
    {
        m_store->SetServiceProperties(id, properties);
    }
    void SetServiceVersion(Yarrick2::CServiceId const& id, std::uint32_t major, std::uint32_t minor) override
    {
        m_store->SetServiceVersion(id, major, minor);
    }
    void SetContainerPolicies(Yarrick2::CContainerId const& id, Yarrick2::PolicyTemplateList const& templates) override
    {
        m_store->SetContainerPolicies(id, templates);
    }
    void DeleteServer(Yarrick2::CServerId const& id) override { m_store->DeleteServer(id); }
    void DeleteService(Yarrick2::CServiceId const& id) override { m_store->DeleteService(id); }
    void SynchronizeSdAndGc(bool force) override { m_store->SynchronizeSdAndGc(force); }
    std::shared_ptr<Yarrick2::IFederation> GetFederation() override { return m_store->GetFederation(); }
    std::int64_t GetBlackListVersion(Yarrick2::CServerId const& server) override
    {
        return m_store->GetBlackListVersion(server);
    }

private:
    std::shared_ptr<Yarrick2::IYarrick> m_store;
    std::atomic<int> m_checks{0};
};

class CCountingStoreService final : public VelixServer::IYarrickService {
public:
    explicit CCountingStoreService(std::shared_ptr<CCountingStore> store) : m_store(std::move(store)) {}
    std::shared_ptr<Yarrick2::IYarrick> GetStore() override { return m_store; }

private:
    std::shared_ptr<CCountingStore> m_store;
};

constexpr wchar_t kDbDirectoryHost[] = L"dirsrv.db.test";
std::wstring const kDbSecurityDomain = L"d0000000-0000-4000-8000-0000000000e1";

// The server on a private slapd holding its security domain and its record.
class ServerDirectory : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        char pattern[] = "/tmp/dbdir.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_slapd = halcyra_test::StartSeededSlapd(halcyra_test::ServerSeed(kDbSecurityDomain), m_folder);
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kDbDirectoryHost, kDirectoryPort, WideAscii(m_slapd->Ldapi())));
        m_service = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            SmartPtr<qe::IServiceLocator>(m_locator), false, kDbDirectoryHost, 0, 0, kDirectoryPort, 0,
            L"DC={" + kDbSecurityDomain + L"},DC=Vantorel-GC"));
        m_store = std::make_shared<CCountingStore>(m_service->GetStore());
        // In place of the service the start made from the configuration,
        // which names no directory server.
        m_locator->Remove(typeid(VelixServer::IYarrickService));
        m_locator->Add(typeid(VelixServer::IYarrickService),
                       SmartPtr<qe::IService>(new CCountingStoreService(m_store)));
    }
    void TearDown() override
    {
        ServerFixture::TearDown();
        m_store.reset();
        if (m_service) {
            m_service->Dispose();
        }
        m_slapd.reset();
        int status = 0;
        yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(m_folder), status);
    }

    void ChangeSchemaMaster(std::string const& host)
    {
        m_slapd->Modify("dn: DC={" + NarrowAscii(kDbSecurityDomain) +
                        "},DC=Vantorel-GC\nchangetype: modify\nreplace: yrkSchemaMaster\nyrkSchemaMaster: " + host +
                        "\n");
    }

    std::string m_folder;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<VelixServer::CYarrickServiceCore> m_service;
    std::shared_ptr<CCountingStore> m_store;
};

TEST_F(ServerDirectory, ChangesAndTheSchemaMasterEveryPeriodthPoll)
{
    // Period 1: the schema master is asked on every poll, and the poll count
    // is left alone. Before the first load the store counts as changed.
    EXPECT_TRUE(m_server->CheckDirectoryChanges());
    m_store->GetDomains();
    EXPECT_FALSE(m_server->CheckDirectoryChanges());
    EXPECT_EQ(m_store->SchemaMasterChecks(), 2);

    // Period 3: the third poll from here asks (the two above did not count).
    Reconfigure({90, 1, 3});
    std::vector<int> checks;
    for (int poll = 1; poll <= 6; ++poll) {
        EXPECT_FALSE(m_server->CheckDirectoryChanges()) << poll;
        checks.push_back(m_store->SchemaMasterChecks());
    }
    EXPECT_EQ(checks, (std::vector<int>{2, 2, 3, 3, 3, 4}));

    // A changed schema master is a change of the store as well.
    ChangeSchemaMaster("pc1.alpha.test");
    EXPECT_TRUE(m_server->CheckDirectoryChanges());
    m_store->GetDomains();
    EXPECT_FALSE(m_server->CheckDirectoryChanges());
}

} // namespace
