// The server's start-up and stop on the server object, with a private
// PostgreSQL database holding the system's schema and a private slapd that
// holds this server's record: the start lines in their order, the AD LDS
// instance services and the directory store that stay away for a while, the
// start pause and the retries that leave the server lock free, the self
// tracking session that is closed at stop, and a Stop that ends every thread
// and every instance still waiting.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_outage.h"
#include "drumlet/activity.h"
#include "drumlet/execution_context.h"
#include "drumlet/factories.h"
#include "drumlet/runtime.h"
#include "drumlet/schema.h"
#include "halcyra.h"
#include "halcyra/server_info_service.h"
#include "halcyra/server_services.h"
#include "ko/lock.h"
#include "meridot/activity_helper.h"
#include "rix/rix.h"
#include "saffen/rix_service.h"
#include "qe/type_info.h"
#include "install_data.h"
#include "ko/strings.h"
#include "log_schema.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "platform/services.h"
#include "qe/nt_system_service.h"
#include "recording_trace.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "testsupport/pg_cluster.h"
#include "wait_until.h"
#include "yarrick/endpoint_map.h"

namespace {

namespace fs = std::filesystem;
using Halcyra::CHalcyra;
using halcyra_test::Cluster;
using halcyra_test::kDirectoryPort;
using halcyra_test::kInstall;
using halcyra_test::PollUntil;

constexpr wchar_t kStartupDirectoryHost[] = L"dirsrv.startup.test";
std::wstring const kStartupSecurityDomain = L"d0000000-0000-4000-8000-0000000000a1";

// The policy notice service is not built yet, and the configuration load
// tells it about the policies it loaded: this one only counts the notices.
class CPolicyNotices final : public Halcyra::IZemPolicyNotifyService {
public:
    void NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>> const& /*owners*/) override
    {
        ++m_notices;
    }
    void NotifyPolicyChanged(std::wstring const& /*className*/, std::wstring const& /*id*/) override { ++m_notices; }
    int Notices() const { return m_notices.load(); }

private:
    std::atomic<int> m_notices{0};
};

// The lines of one start in the order they must come; each is the start of
// a traced line, searched after the one before it.
std::vector<std::string> const kStartupLines = {
    "[Halcyra::CHalcyra::Start] Install directory: C:\\Srv\\",
    "[Halcyra::CHalcyra::Start] ReadConfigurationFile: success",
    "[Halcyra::CHalcyra::Start] ReadUaDataSchema: success",
    "[Halcyra::CHalcyra::InitializeComponents] InitializeServiceLocators: success",
    "[Halcyra::CHalcyra::InitializeComponents] Database server type: MSSQL",
    "[Halcyra::CHalcyra::InitializeComponents] InitializeDBSubsystem: success",
    "[Halcyra::CHalcyra::InitializeComponents] InitializeVelixRuntime: success",
    "[Halcyra::CHalcyra::Start] InitializeComponents: success",
    "[Halcyra::CHalcyra::Start] InitializeMessageHandlers: success",
    "[Halcyra::CHalcyra::Initialize] Postinitialize",
    "[Halcyra::CHalcyra::InitializeNetDependentServices] ",
    "[Halcyra::CHalcyra::InitializeDbDependentServices] InitializeSelfTrackingSession: success",
    "[Halcyra::CHalcyra::InitializeDbDependentServices] LoadRixFromStorage: success",
    "[Halcyra::CHalcyra::InitializeCertificateCrypt] Load Certificate Crypt success",
    "[Halcyra::CHalcyra::CheckSsl] SSL (for LDS) is unavailable!",
    "[Halcyra::CHalcyra::InitializeSchedulers] UpdateUaStatistics: success",
    "[Halcyra::CHalcyra::InitializeSchedulers] InitializeStorageSpectator: success",
    "[Halcyra::CHalcyra::InitializeSchedulers] CInitScheduleCollectActivity::Work: success",
    "[Halcyra::CHalcyra::InitializeSchedulers] CInitScheduleBackupActivity::Work: success",
    "[Halcyra::CHalcyra::Initialize] Full initialization server success",
};

class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        dorvel_test::LoadLogSchema(m_db.Name());
        SeedDirectory();
        platform::ResetServices();
        for (wchar_t const* name : {L"ADAM_Vantorel", L"ADAM_Vantorel-GC"}) {
            platform::DefineService(name);
            ASSERT_TRUE(platform::SetServiceState(name, SERVICE_RUNNING));
        }
    }
    void TearDown() override
    {
        if (m_server) {
            m_server->Stop();
        }
        m_server = nullptr;
        m_slapd.reset();
        platform::ResetServices();
        int status = 0;
        yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(m_folder), status);
    }

    void SeedDirectory()
    {
        char pattern[] = "/tmp/startup.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        yarrick_test::SeedDirectory d = halcyra_test::ServerSeed(kStartupSecurityDomain);
        d.gates = Gates();
        m_slapd = halcyra_test::StartSeededSlapd(d, m_folder);
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kStartupDirectoryHost, kDirectoryPort, as_wstring(m_slapd->Ldapi())));
    }

    static yarrick_test::SeedGate Gate(std::wstring const& id, std::int32_t mode, long long usn)
    {
        yarrick_test::SeedGate g;
        g.id = id;
        g.mode = mode;
        g.name = L"gate " + id;
        g.serverId = L"S-1-5-21-9-9-9-1000";
        g.partner = L"partner.test";
        g.partnerPort = 3890;
        g.usn = usn;
        return g;
    }
    // This server's own gate says nothing of a federation.
    virtual std::vector<yarrick_test::SeedGate> Gates() const { return {Gate(L"_self", 1, 2)}; }

    void WriteConfiguration(std::string const& system = "<DelayStart>0</DelayStart><StartPause>0</StartPause>")
    {
        halcyra_test::CopyInstallData(kInstall);
        std::ofstream(platform::HostPathFromWindows(std::wstring(kInstall) + L"ServerConfig.xml"), std::ios::binary)
            << "<?xml version=\"1.0\"?>\n<ServerConfiguration><Properties>"
               "<TempDirectory>C:\\Srv\\Temp\\</TempDirectory>"
               "<ArchivesDirectory>C:\\Srv\\Archives\\</ArchivesDirectory>"
               "<RepositoryDirectory>C:\\Srv\\Repository\\</RepositoryDirectory>"
               "<DB type=\"2\" dataSource=\"" << Cluster().SocketFolder() << "\" schemaName=\"" << m_db.Name()
            << "\" userName=\"" << Cluster().Superuser()
            << "\" poolSize=\"2\"/>"
               "<DirectoryService><Name>"
            << as_string(kStartupDirectoryHost) << "</Name><LocalPort>" << kDirectoryPort
            << "</LocalPort><DomainDN>DC={"
            << as_string(kStartupSecurityDomain)
            << "},DC=Vantorel-GC</DomainDN></DirectoryService>"
               "<System>"
            << system << "</System></Properties></ServerConfiguration>\n";
    }

    // Starts the server and puts the counting policy notices in place of the
    // stub; an attempt of the database-dependent step that met the stub
    // first is repeated.
    void Start()
    {
        m_server = SmartPtr<CHalcyra>(new CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
        m_server->Start(kInstall);
        SmartPtr<Velix::CVelixRuntime> const runtime = m_server->GetRuntime();
        qe::TypeInfo const key(typeid(Halcyra::IZemPolicyNotifyService));
        runtime->RemoveService(key);
        ASSERT_TRUE(runtime->AddService(key, SmartPtr<qe::IService>(m_notices)));
    }

    bool Traced(std::string const& text) const { return m_trace->CountContaining(text) > 0; }
    bool WaitTraced(std::string const& text) const
    {
        return PollUntil([&] { return Traced(text); });
    }
    bool HasProblem(int code) const { return m_server->GetHealthProblems().count(code) > 0; }
    std::string AllTrace() const
    {
        std::string all;
        for (std::string const& line : m_trace->Lines()) {
            all += line;
            if (all.back() != '\n') {
                all += '\n';
            }
        }
        return all;
    }
    // A psql answer without its line end.
    std::string Sql(std::string const& sql) const
    {
        bool ok = false;
        std::string out = Cluster().Psql(m_db.Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }

    platform::ScopedMachineRoot m_root;
    testsupport::PgDatabaseTest m_db;
    std::string m_folder;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<quornel_test::CRecordingTrace> m_trace{new quornel_test::CRecordingTrace};
    SmartPtr<CPolicyNotices> m_notices{new CPolicyNotices};
    SmartPtr<CHalcyra> m_server;
};

// The schema catalogue, in registration order.
std::vector<std::wstring> const kCatalogue = {
    L"OpenSession", L"CloseSession", L"TerminateSession", L"GetEventLog", L"CollectEventLog",
    L"ScheduleCollectEventLog", L"PutEventLog", L"GetZemConfiguration", L"ApplyZemConfiguration",
    L"PutZemConfiguration", L"PutUALog", L"GetUALog", L"InvokeCommand", L"ServerCommand", L"LoadConfiguration",
    L"LoadFederation", L"FdSync", L"CreateArchive", L"CreateScheduleArchive", L"GetArchivesInfo", L"RestoreArchive",
    L"GetServerLogTemplate", L"ConfirmUaEvent", L"ZemConfigurationChanged", L"GetChildServerConfiguration",
    L"GetSecurityDomainInfo", L"BuildReport", L"AbortReport", L"GetServiceInfo", L"SetServersProperties",
    L"ApplyZemPolicies", L"GetZemPolicies", L"ZemPoliciesChanged", L"GetZemRepositoryInfo", L"ApplyZemRepository",
    L"ZemRepositoryChanged", L"InstallSoftware", L"GetZemTasksInfo", L"ApplyZemTask", L"InstallCommand",
    L"InstallCommandResult", L"InstallCommandNotify", L"ApplyPenlark", L"GetZemHierarchy", L"GetZemFederation",
    L"GetZemObjectsProperties", L"SoftwarePassport", L"GetDashboardStatistics", L"JaCartaCommand", L"NotifyDbState",
    L"FederationCommand", L"ApplyCryptoKey", L"GetRecoveryKeys", L"ServiceCommand", L"GetCryptoKeys",
};

TEST_F(Startup, EveryStartLineInOrderThroughTheSchedulers)
{
    WriteConfiguration();
    Start();
    ASSERT_TRUE(WaitTraced("[Halcyra::CHalcyra::Initialize] Full initialization server success")) << AllTrace();
    std::vector<std::string> const lines = m_trace->Lines();
    auto at = lines.begin();
    for (std::string const& expected : kStartupLines) {
        at = std::find_if(at, lines.end(), [&](std::string const& line) { return line.find(expected) != std::string::npos; });
        ASSERT_NE(at, lines.end()) << "missing, or out of order: " << expected << "\n" << AllTrace();
    }
    // The whole post-initialisation ran: the directory and the database
    // reached, no problem left.
    EXPECT_EQ(m_server->GetHealthProblems(), (std::set<int>{}));
    EXPECT_FALSE(m_server->GetSelfSessionId().empty());

    // The locator holds the whole catalogue, in its order, and nothing else.
    ASSERT_EQ(55u, kCatalogue.size());
    std::vector<std::wstring> const names = m_server->GetRuntime()->GetInstanceSchemaLocatorService()->GetNames();
    std::string missing;
    for (std::wstring const& name : kCatalogue)
        if (std::find(names.begin(), names.end(), name) == names.end())
            missing += " " + as_string(name);
    EXPECT_EQ("", missing);
    EXPECT_EQ(kCatalogue, names);

    // The console events run on the server's own schema: each starter's
    // instance completes, none fails to start or ends without running.
    m_server->OnUpdateRepository();
    m_server->OnUpdateTasks({});
    m_server->SendZemConfigurationChanged(L"Hierarchy", L"Test");
    for (char const* command : {"ZemRepositoryChanged", "ZemTaskEvent", "ZemConfigurationChanged"})
        EXPECT_TRUE(WaitTraced(std::string("completed, command ") + command + " successfully executed")) << command << AllTrace();
    EXPECT_FALSE(Traced("exception: ")) << AllTrace();
    EXPECT_FALSE(Traced("not executed")) << AllTrace();
    // No start of the server's own work met a schema it lacks.
    EXPECT_FALSE(Traced("Unknown schema")) << AllTrace();
}

TEST_F(Startup, TheSelfTrackingSessionIsClosedAtStop)
{
    WriteConfiguration();
    Start();
    ASSERT_TRUE(WaitTraced("InitializeSelfTrackingSession: success")) << AllTrace();
    ASSERT_TRUE(WaitTraced("[Halcyra::CHalcyra::Initialize] Full initialization server success")) << AllTrace();
    std::string const session = as_string(m_server->GetSelfSessionId());
    std::string const query = "select count(*) from dbo.clientsession where sessionguid = '" + session +
                              "' and dateend is not null and exitcode = 0";
    ASSERT_EQ("0", Sql(query));
    m_server->Stop();
    // Closed with exit code 0.
    EXPECT_EQ("1", Sql(query)) << AllTrace();
    EXPECT_TRUE(m_server->GetSelfSessionId().empty());
    EXPECT_FALSE(Traced("[Halcyra::CHalcyra::CloseSelfTrackingSession]")) << AllTrace();
}

TEST_F(Startup, StoppedInstanceServicesAreStartedAndWaitedFor)
{
    // The first attempt asks for the start of the first service and fails
    // with problem 5; the GC service is not asked while the first is away.
    ASSERT_TRUE(platform::SetServiceState(L"ADAM_Vantorel", SERVICE_STOPPED));
    ASSERT_TRUE(platform::SetServiceState(L"ADAM_Vantorel-GC", SERVICE_STOPPED));
    WriteConfiguration();
    Start();
    ASSERT_TRUE(PollUntil([&] { return HasProblem(5); })) << AllTrace();
    SC_HANDLE const manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    auto const State = [&](wchar_t const* name) {
        SC_HANDLE const service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                         sizeof status, &needed));
        CloseServiceHandle(service);
        return status.dwCurrentState;
    };
    EXPECT_TRUE(PollUntil([&] { return State(L"ADAM_Vantorel") == SERVICE_START_PENDING; }));
    EXPECT_EQ(State(L"ADAM_Vantorel-GC"), SERVICE_STOPPED);

    // The server lock is free between the attempts: the listeners and the
    // network thread take it while the start-up waits.
    for (int i = 0; i < 3; ++i) {
        std::atomic<bool> done{false};
        std::thread taker([&] {
            m_server->GetUaDataSchema();
            done = true;
        });
        EXPECT_TRUE(PollUntil([&] { return done.load(); }));
        taker.join();
    }

    // Once the first runs, the second is asked and started; once both run,
    // problem 5 goes and the start-up goes on.
    ASSERT_TRUE(platform::SetServiceState(L"ADAM_Vantorel", SERVICE_RUNNING));
    EXPECT_TRUE(PollUntil([&] { return State(L"ADAM_Vantorel-GC") == SERVICE_START_PENDING; }));
    EXPECT_TRUE(HasProblem(5));
    ASSERT_TRUE(platform::SetServiceState(L"ADAM_Vantorel-GC", SERVICE_RUNNING));
    EXPECT_TRUE(WaitTraced("LoadRixFromStorage: success")) << AllTrace();
    EXPECT_FALSE(HasProblem(5));
    CloseServiceHandle(manager);
}

// An activity that holds the model's lock reads the server's own session
// id: it gets it also while the start-up, holding the server lock, waits
// for the model's lock to load the model. The start is held before that
// step until the directory's services run, and the test takes the model's
// lock in the meantime.
TEST_F(Startup, TheOwnSessionIdIsReadWhileTheStartWaitsForTheModel)
{
    ASSERT_TRUE(platform::SetServiceState(L"ADAM_Vantorel", SERVICE_STOPPED));
    WriteConfiguration();
    Start();
    ASSERT_TRUE(PollUntil([&] { return HasProblem(5); })) << AllTrace();
    SmartPtr<qe::IServiceProvider> const provider(m_server->GetRuntime());
    SmartPtr<VelixServer::IRixService> const model(
        VelixServer::CActivityHelper::GetService(provider, typeid(VelixServer::IRixService)));
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    std::wstring session;
    {
        TLock const held(*rix);
        ASSERT_TRUE(platform::SetServiceState(L"ADAM_Vantorel", SERVICE_RUNNING));
        ASSERT_TRUE(WaitTraced("InitializeSelfTrackingSession: success")) << AllTrace();
        std::atomic<bool> read{false};
        std::thread reader([&] {
            session = m_server->GetSelfSessionId();
            read = true;
        });
        bool const answered = PollUntil([&] { return read.load(); });
        EXPECT_TRUE(answered);
        if (!answered) {
            // The start and the reader wait for each other's locks: let the
            // start go on so that the reader can end.
            rix->Unlock();
            reader.join();
            rix->Lock();
        } else {
            reader.join();
        }
        EXPECT_FALSE(Traced("LoadRixFromStorage: success")) << AllTrace();
    }
    EXPECT_FALSE(session.empty());
    EXPECT_TRUE(WaitTraced("[Halcyra::CHalcyra::Initialize] Full initialization server success")) << AllTrace();
    EXPECT_EQ(session, m_server->GetSelfSessionId());
}

TEST_F(Startup, AnUnreachableDirectoryRaisesProblem9UntilItIsBack)
{
    m_slapd->Kill();
    WriteConfiguration();
    Start();
    ASSERT_TRUE(PollUntil([&] { return HasProblem(9); })) << AllTrace();
    ASSERT_TRUE(PollUntil([&] {
        return m_trace->CountContaining("[Halcyra::CHalcyra::InitializeNetDependentServices] AD connection error") >= 2;
    })) << AllTrace();
    EXPECT_FALSE(Traced("LoadRixFromStorage: success"));

    m_slapd->Restart();
    EXPECT_TRUE(WaitTraced("LoadRixFromStorage: success")) << AllTrace();
    EXPECT_FALSE(HasProblem(9));
    EXPECT_TRUE(WaitTraced("[Halcyra::CHalcyra::Initialize] Full initialization server success"));
}

TEST_F(Startup, AStopDuringTheStartPauseOrTheDelayEndsStartAndItsThread)
{
    struct Case {
        char const* name;
        std::string system;
        char const* reached;
    };
    // An hour each: the test would time out if either were waited out.
    for (Case const& c : {Case{"pause", "<DelayStart>0</DelayStart><StartPause>3600000</StartPause>",
                               "[Halcyra::CHalcyra::Start] InitializeComponents: success"},
                          Case{"delay", "<DelayStart>3600</DelayStart><StartPause>0</StartPause>",
                               "[Halcyra::CHalcyra::Start] InitializeMessageHandlers: success"}}) {
        SCOPED_TRACE(c.name);
        m_trace = SmartPtr<quornel_test::CRecordingTrace>(new quornel_test::CRecordingTrace);
        WriteConfiguration(c.system);
        m_server = SmartPtr<CHalcyra>(new CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
        std::atomic<bool> started{false};
        std::thread starter([&] {
            m_server->Start(kInstall);
            started = true;
        });
        ASSERT_TRUE(WaitTraced(c.reached)) << AllTrace();
        // The pause holds no lock: what takes the server lock goes on.
        std::atomic<bool> taken{false};
        std::thread taker([&] {
            m_server->GetUaDataSchema();
            taken = true;
        });
        EXPECT_TRUE(PollUntil([&] { return taken.load(); }));
        taker.join();
        m_server->Stop();
        EXPECT_TRUE(PollUntil([&] { return started.load(); }));
        starter.join();
        EXPECT_FALSE(Traced("[Halcyra::CHalcyra::Initialize] Postinitialize")) << AllTrace();
        m_server = nullptr;
    }
}

TEST_F(Startup, StopEndsEveryThreadWhileStartUpRetries)
{
    // Several servers one after another, each stopped at a different point
    // of its start-up: none may leave a thread behind.
    ASSERT_TRUE(platform::SetServiceState(L"ADAM_Vantorel", SERVICE_STOPPED));
    for (char const* point : {"[Halcyra::CHalcyra::Initialize] Postinitialize",
                              "[Halcyra::CHalcyra::InitializeNetDependentServices] error"}) {
        SCOPED_TRACE(point);
        m_trace = SmartPtr<quornel_test::CRecordingTrace>(new quornel_test::CRecordingTrace);
        WriteConfiguration();
        Start();
        ASSERT_TRUE(WaitTraced(point)) << AllTrace();
        std::vector<std::thread> askers;
        for (int i = 0; i < 4; ++i) {
            askers.emplace_back([&] {
                for (int n = 0; n < 50; ++n) {
                    m_server->IsHealthy();
                    m_server->GetSelfSessionId();
                    m_server->GetUaDataSchema();
                }
            });
        }
        m_server->Stop();
        for (std::thread& t : askers) {
            t.join();
        }
        EXPECT_TRUE(HasProblem(2));
        m_server = nullptr;
    }
}

// What the waiting activity below saw of its instance.
class CAnswerWaits final : public qe::IService {
public:
    std::atomic<bool> waiting{false};
    std::atomic<bool> cancelled{false};
};

// Waits for an answer that never comes, as a request to a child server
// whose link has gone does; cancelled, it asks the server for what the
// server keeps under its lock, as the endings of its commands may.
class CAnswerWaitActivity final : public Velix::CActivity {
public:
    CAnswerWaitActivity() : CActivity(1) {}
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override
    {
        SmartPtr<CAnswerWaits>(context->Get(typeid(CAnswerWaits)))->waiting = true;
        return Executing;
    }
    EStatus Cancel(SmartPtr<Velix::CActivityExecutionContext> context) override
    {
        SmartPtr<Halcyra::IServerInfoService>(context->Get(typeid(Halcyra::IServerInfoService)))->GetUaDataSchema();
        SmartPtr<CAnswerWaits>(context->Get(typeid(CAnswerWaits)))->cancelled = true;
        return Closed;
    }
};

TEST_F(Startup, StopEndsAnInstanceThatWaitsForAnAnswerWithinTheDrainTime)
{
    WriteConfiguration();
    Start();
    ASSERT_TRUE(WaitTraced("[Halcyra::CHalcyra::Initialize] Full initialization server success")) << AllTrace();
    SmartPtr<Velix::CVelixRuntime> const runtime = m_server->GetRuntime();
    SmartPtr<CAnswerWaits> const waits(new CAnswerWaits);
    ASSERT_TRUE(runtime->AddService(typeid(CAnswerWaits), SmartPtr<qe::IService>(waits)));
    ASSERT_TRUE(runtime->GetActivityFactoryLocatorService()->Add(
        L"StartupAnswerWait", SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CAnswerWaitActivity>)));
    SmartPtr<Velix::CSchema> const schema(new Velix::CSchema);
    schema->SetName(L"StartupAnswerWait");
    schema->SetRootNode(SmartPtr<Velix::CSchemaNode>(new Velix::CSchemaNode(L"StartupAnswerWait")));
    ASSERT_TRUE(runtime->GetInstanceSchemaLocatorService()->Add(L"StartupAnswerWait", schema));
    SmartPtr<Velix::CVelixInstance> const instance = runtime->CreateInstance(
        Velix::EExecutionPriority::Normal, L"StartupAnswerWait", {}, Velix::CVelixRuntime::CreateNewInstanceID());
    instance->Start();
    ASSERT_TRUE(PollUntil([&] { return waits->waiting.load(); }));

    // The runtime's stop ends it on the pool it ran on, its cancel taking
    // the server lock: nothing is left to the drain time.
    m_server->Stop();
    EXPECT_TRUE(waits->cancelled.load());
    EXPECT_EQ(Velix::CVelixInstance::Terminated, instance->GetState());
    EXPECT_FALSE(Traced("still run after the drain time")) << AllTrace();
}

// A store that holds a partner's gate: the start-up's federation load
// brings its gateway into the model and the start goes on to its end.
class StartupWithPartner : public Startup {
protected:
    std::vector<yarrick_test::SeedGate> Gates() const override
    {
        return {Gate(L"_self", 1, 2), Gate(L"{4a000000-0000-4000-8000-000000000002}", 2, 5)};
    }
};

TEST_F(StartupWithPartner, TheFederationLoadTakesThePartnerAndTheStartCompletes)
{
    WriteConfiguration();
    Start();
    ASSERT_TRUE(WaitTraced("[Halcyra::CHalcyra::Initialize] Full initialization server success")) << AllTrace();
    EXPECT_TRUE(Traced("LoadRixFromStorage: success"));
    EXPECT_EQ(0u, m_trace->CountContaining("NotImplementedItemName: CLoadFederationActivity"));
    EXPECT_EQ(m_server->GetHealthProblems(), (std::set<int>{}));
    EXPECT_EQ(0u, m_trace->CountContaining("[VelixServer::CLoadFederationActivity::ExecuteImpl] "));
}

} // namespace
