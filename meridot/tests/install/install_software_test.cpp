// Remote installation of the agent software on task items of a real task
// manager over a private PostgreSQL database, with the computers' names and
// the agents' accounts in a private slapd that answers as the domain
// controller (scripts/slapd-fixture), and the computers themselves played by
// the software-install service's scripted targets below the machine root.
// Item states and history are read back with psql, the accounts with
// ldapsearch.

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dorvel/connection_manager.h"
#include "install/install_accounts.h"
#include "dorvel_test_support.h"
#include "ko/strings.h"
#include "log_schema.h"
#include "meridot/activity_helper.h"
#include "meridot/install_software_activity.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/access_token.h"
#include "platform/account_store.h"
#include "platform/handles.h"
#include "platform/logon.h"
#include "platform/machine_root.h"
#include "platform/scoped_machine_root.h"
#include "qe/auth_identity.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "qe/secure_buf.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "saffen/check_integrity_service.h"
#include "saffen/repository_service.h"
#include "saffen/rix_service.h"
#include "saffen/software_install_service.h"
#include "saffen/storage_encrypted_data_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/yarrick_service.h"
#include "text_helpers.h"
#include "saffen/zem_task.h"
#include "seed_writer.h"
#include "seeded_directory.h"
#include "server_info_fake.h"
#include "slapd_server.h"
#include "testsupport/pg_cluster.h"
#include "tiberan/gost_crypto_service.h"
#include "tiberan/penlark_service.h"
#include "trace_lines.h"
#include "yarrick/endpoint_map.h"

namespace {

using namespace meridot_test;
using VelixServer::ISoftwareInstallService;
using VelixServer::ITaskManagerService;
using Software = Exposed<VelixServer::CInstallSoftwareActivity>;
using Record = VelixServer::ITrackingService::CSessionActionInfo;

constexpr wchar_t kDirectoryHost[] = L"dirsrv.alpha.test";
constexpr char kPassword[] = "Ta5k pa55";
// Computers of the domain, none of them with an agent yet.
std::wstring ComputerSid(unsigned rid) { return L"S-1-5-21-81-82-83-" + std::to_wstring(rid); }
std::string PartitionDn() { return "DC={" + Narrow(kSecurityDomain) + "},DC=Vantorel-GC"; }

std::wstring HostUser()
{
    passwd const* entry = ::getpwuid(::getuid());
    std::string const name = entry ? entry->pw_name : "root";
    return std::wstring(name.begin(), name.end());
}

// The user the calling thread acts as, or "none" while it has no token.
std::wstring ThreadUser()
{
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
        return L"none";
    CloseHandle(token);
    return L"impersonating";
}

// Hands out the task manager's items and keeps them as a running workflow would.
class HeldSoftwareItems final : public Halcyra::IZemTaskExecutorService {
public:
    void Execute(SmartPtr<Halcyra::IZemTaskContext> context, std::uint32_t) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held.push_back(std::move(context));
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held.clear();
    }
    SmartPtr<Halcyra::IZemTaskContext> Of(std::wstring const& task)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto const& context : m_held)
            if (strlower(context->GetTaskId()) == strlower(task))
                return context;
        return {};
    }

private:
    std::mutex m_lock;
    std::vector<SmartPtr<Halcyra::IZemTaskContext>> m_held;
};

// The scripted targets, with the names of the operations called, in order.
class CCountedInstaller : public VelixServer::CSoftwareInstallService {
public:
    CCountedInstaller() : CSoftwareInstallService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())) {}

    void PrepareInstallation(CInstallTarget const& t, qe::AuthIdentity const& a) override
    {
        Note(L"PrepareInstallation");
        CSoftwareInstallService::PrepareInstallation(t, a);
    }
    std::wstring GetInstallFolderName(HInstallation h) override
    {
        Note(L"GetInstallFolderName");
        return CSoftwareInstallService::GetInstallFolderName(h);
    }
    bool IsTargetReady(CInstallTarget const& t) override
    {
        Note(L"IsTargetReady");
        return CSoftwareInstallService::IsTargetReady(t);
    }
    void BeginTarget(CInstallTarget const& t) override
    {
        Note(L"BeginTarget");
        CSoftwareInstallService::BeginTarget(t);
    }
    HInstallation OpenInstallation(CInstallTarget const& t, qe::AuthIdentity const& a) override
    {
        Note(L"OpenInstallation");
        return CSoftwareInstallService::OpenInstallation(t, a);
    }
    void SetInstallPath(std::wstring const& p, CInstallTarget const& t) override
    {
        Note(L"SetInstallPath");
        CSoftwareInstallService::SetInstallPath(p, t);
    }
    void SetInstallParameters(std::map<std::wstring, std::wstring> const& p, std::vector<std::wstring> const& c,
                              std::vector<std::wstring> const& f, CInstallTarget const& t) override
    {
        Note(L"SetInstallParameters");
        CSoftwareInstallService::SetInstallParameters(p, c, f, t);
    }
    void StartInstallation(std::wstring const& id, CInstallTarget const& t, qe::AuthIdentity const& a,
                           HInstallation h) override
    {
        Note(L"StartInstallation");
        CSoftwareInstallService::StartInstallation(id, t, a, h);
    }
    CInstallStatus GetInstallStatus(CInstallTarget const& t) override
    {
        Note(L"GetInstallStatus");
        return CSoftwareInstallService::GetInstallStatus(t);
    }

    std::wstring Calls()
    {
        std::lock_guard<std::mutex> lock(m_callsLock);
        std::wstring out;
        for (auto const& call : m_calls)
            out += (out.empty() ? L"" : L" ") + call;
        m_calls.clear();
        return out;
    }

private:
    void Note(wchar_t const* call)
    {
        // The install service is driven as the task's account.
        std::lock_guard<std::mutex> lock(m_callsLock);
        m_calls.push_back(std::wstring(call) + (ThreadUser() == L"none" ? L"!" : L""));
    }

    std::mutex m_callsLock;
    std::vector<std::wstring> m_calls;
};

// The repository's names: "install\<version>.<build>" and
// "patch\<version>.<build>" below a share the test may change.
class CSoftwareRepository : public VelixServer::IRepositoryService {
public:
    void SetShare(std::wstring share)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_share = std::move(share);
    }
    std::size_t Prepared()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_prepared;
    }
    std::wstring GetShareName() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_share;
    }
    std::wstring GetPackagePath(std::uint32_t type, std::uint32_t version, std::uint32_t build) override
    {
        return std::wstring(type == Patch ? L"patch\\" : L"install\\") + std::to_wstring(version) + L"." +
               std::to_wstring(build);
    }
    std::wstring GetPatchPath(std::uint32_t version, std::uint32_t build) override
    {
        return GetPackagePath(Patch, version, build);
    }
    bool PreparePackage(CSoftwareId const& id, std::uint32_t, std::uint32_t) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_prepared += id.type == Install ? 1 : 100;
        return true;
    }
    SoftwareList GetSoftwareList() override { NotInTheTest("GetSoftwareList"); }
    void AddSoftware(std::wstring const&, std::uint32_t, std::uint32_t, std::uint32_t,
                     std::vector<std::wstring> const&) override
    {
        NotInTheTest("AddSoftware");
    }
    void RemoveSoftware(std::wstring const&, std::uint32_t, std::uint32_t, std::uint32_t) override
    {
        NotInTheTest("RemoveSoftware");
    }
    UpdateEvent& GetUpdateEvent() override { NotInTheTest("GetUpdateEvent"); }

private:
    std::mutex m_lock;
    std::wstring m_share = L"ZemRepository";
    std::size_t m_prepared = 0;
};

class CInstallServerInfo : public CServerInfoFake {
public:
    std::wstring GetInstallDirectory() override { return L"C:\\Velix\\Install"; }
};

// One directory and one database for the suite; every test its own tasks,
// computers and scripted targets.
class RemoteInstall : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = new platform::ScopedMachineRoot();
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            throw std::runtime_error("the domain cannot be joined");
        s_self = qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))
                     .GetDomainComputerSID()
                     ->toString();
        char pattern[] = "/tmp/merrsi.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", yarrick_test::Guid(1)}, {"dc=alpha,dc=test", yarrick_test::Guid(2)}};
        // This server's computer is the account the local socket's peer acts as.
        d.computers = {{"cn=SRV1,cn=Computers,dc=alpha,dc=test", s_self, yarrick_test::Guid(100), "srv1.alpha.test",
                        532480, "", static_cast<unsigned>(::getuid())}};
        for (unsigned rid = 2101; rid <= 2120; ++rid)
            d.computers.push_back({"cn=WS" + std::to_string(rid) + ",cn=Computers,dc=alpha,dc=test",
                                   ComputerSid(rid), yarrick_test::Guid(rid),
                                   "ws" + std::to_string(rid) + ".alpha.test", 4096, ""});
        d.securityDomains = {
            {kSecurityDomain, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"srv1.alpha.test", L"", L"", 1}};
        d.records = {{true, kSecurityDomain, s_self, L"", 10}};
        std::ofstream(s_folder + "/domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(s_folder + "/config.ldif") << yarrick_test::ConfigLdif(d);
        s_server = new yarrick_test::SlapdServer(
            d.domainSuffix,
            std::map<std::string, std::string>{{"domain", s_folder + "/domain.ldif"},
                                               {"config", s_folder + "/config.ldif"}},
            "", "", std::vector<std::string>{"--domain-controller", VELIX_DC_PLUGIN});
        std::wstring const ldapi = Wide(s_server->Ldapi());
        Yarrick2::SetEndpoint(kDirectoryHost, kLocalPort, ldapi);
        // The controller the joined domain names.
        Yarrick2::SetEndpoint(L"dc.alpha.test", kLocalPort, ldapi);
        s_db = new dorvel_test::LogSchemaDatabase;
    }

    static void TearDownTestSuite()
    {
        delete s_db;
        s_db = nullptr;
        delete s_server;
        s_server = nullptr;
        int status = 0;
        yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(s_folder), status);
        delete s_root;
        s_root = nullptr;
    }

    void SetUp() override
    {
        ASSERT_EQ(ERROR_SUCCESS, platform::SetAccountPassword(HostUser(), Wide(kPassword)));
        // The system settings outlive the fake that reads them.
        m_server->HideNames(false);
        std::string const targets = platform::MachineRoot() + "/InstallTargets";
        int status = 0;
        yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(targets) + " && mkdir -p " +
                                     yarrick_test::Quote(targets),
                                 status);
        ASSERT_EQ(0, status);

        testsupport::PgCluster const& cluster = testsupport::PgCluster::Get();
        std::wstring password; // the cluster's superuser logs in without one
        m_pool = Dorvel::GetConnectionManager(m_dbLocator, 2, dbc::ServerTypeMSSQL, Wide(cluster.Superuser()),
                                              qe::SecureBuf<wchar_t>(password), Wide(cluster.SocketFolder()),
                                              Wide(s_db->Name()));
        m_pool->Connect();
        m_dbLocator->Add(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(m_pool.get()));
        m_dbLocator->Add(typeid(Halcyra::IZemTaskExecutorService), SmartPtr<qe::IService>(m_executor.get()));
        VelixServer::CTaskManagerService::CScheduling scheduling;
        scheduling.manualPasses = true;
        scheduling.removeStoredIdentity = [](std::wstring const&) {};
        Sql("delete from dbo.taskhistory; delete from dbo.taskitems; delete from dbo.task;");
        m_tasks = SmartPtr<VelixServer::CTaskManagerService>(
            new VelixServer::CTaskManagerService(m_dbLocator, 10, 60, 600, scheduling));
        m_tasks->Start();

        std::wstring unused = L"unused";
        std::string const test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_penlark = SmartPtr<Tiberan::CPenlarkService>(new Tiberan::CPenlarkService(
            {L"localhost", L"ALPHA", L"fw", qe::SecureBuf<wchar_t>(unused)}, L"C:\\Penlark\\" + as_wstring(test)));

        m_locator->Add(typeid(ITaskManagerService), SmartPtr<qe::IService>(m_tasks.get()));
        m_locator->Add(typeid(VelixServer::ITaskNotifyService), SmartPtr<qe::IService>(m_tasks.get()));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server.get()));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace.get()));
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(
                           new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(VelixServer::IRepositoryService), SmartPtr<qe::IService>(m_repository.get()));
        m_locator->Add(typeid(ISoftwareInstallService), SmartPtr<qe::IService>(m_installer.get()));
        m_locator->Add(typeid(Tiberan::IGostCryptoService), SmartPtr<qe::IService>(new Tiberan::CGostCryptoService()));
        m_locator->Add(typeid(VelixServer::IStorageEncryptedDataService),
                       SmartPtr<qe::IService>(new VelixServer::CStorageEncryptedDataService()));
        m_locator->Add(typeid(VelixServer::ICheckIntegrityService), SmartPtr<qe::IService>(m_integrity));
        m_locator->Add(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(m_penlark));
        m_locator->Add(typeid(VelixServer::IVtServerObjectsService), SmartPtr<qe::IService>(m_directory));
        m_server->SetSelfSessionId(kOwnSession);

        SmartPtr<VelixServer::CHalcyra> const own(new VelixServer::CHalcyra(
            Rix::g_NullKey, Rix::MakeObjectKey(L"Server", L"Vantorel", s_self)));
        own->SetHostName(L"srv1.alpha.test");
        SmartPtr<Rix::CRixObject> node(own);
        m_rix->Insert(node);
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
    }

    void TearDown() override
    {
        m_server->HideNames(false);
        m_tasks->Dispose();
        m_executor->Release();
        m_locator->RemoveAll();
        m_dbLocator->RemoveAll();
        m_pool->Disconnect();
        m_directory->Dispose();
        m_integrity->Dispose();
    }

    // The script of the computers (lines of tab-separated fields).
    static void Script(std::vector<std::string> const& lines)
    {
        std::ofstream out(platform::MachineRoot() + "/InstallTargets/script", std::ios::app);
        for (auto const& line : lines)
            out << line << "\n";
    }
    static std::string Started()
    {
        std::ifstream in(platform::MachineRoot() + "/InstallTargets/started");
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // An "install" task for the computer, its item handed out, the task's
    // account stored under the task's id.
    void AddInstall(std::wstring const& id, std::wstring const& sid, std::wstring const& extra = L"")
    {
        ITaskManagerService::CTaskInfo task;
        task.id = id;
        task.name = L"task " + id;
        task.category = L"install";
        task.command = L"<Invoke command=\"install\"><Install><Version>327681</Version><Build>13107203</Build>" +
                       extra + L"</Install></Invoke>";
        ITaskManagerService::CItemInfo item;
        item.objectId = sid;
        item.name = L"ws";
        task.items.push_back(item);
        m_tasks->AddTask(L"S-1-5-21-81-82-83-500", task);
        m_tasks->RunPass();
        std::wstring password = Wide(kPassword);
        VelixServer::CActivityHelper::StoreAuthIdentity(
            m_provider, id, qe::AuthIdentity(HostUser(), L"", qe::SecureBuf<wchar_t>(password)));
        ASSERT_TRUE(m_executor->Of(id));
    }

    struct Outputs {
        SmartPtr<qe::CExceptionHolder> exception;
        SmartPtr<Record> record;
        bool write = false;
        std::wstring session;
    };
    Outputs Run(std::wstring const& task, std::uint32_t flags = 0)
    {
        Software activity;
        activity.SetValue(Software::m_dpContext, _value_t(m_executor->Of(task)));
        // As the task executor passes them.
        activity.SetValue(Software::m_dpFlags, _value_t(static_cast<ULONG>(flags)));
        return RunActivity(activity);
    }
    Outputs RunActivity(Software& activity)
    {
        activity.Run(m_provider);
        EXPECT_EQ(L"none", ThreadUser()) << "the thread still acts as the task's account";
        Outputs out;
        _value_t const held = activity.GetValue(Software::m_dpException);
        if (held.has_value() && held.is_object())
            out.exception = value_cast<SmartPtr<qe::CExceptionHolder>>(held);
        _value_t const record = activity.GetValue(Software::m_dpSessionActionInfo);
        if (record.has_value() && record.is_object())
            out.record = value_cast<SmartPtr<Record>>(record);
        out.write = activity.GetValue(Software::m_dpIsWriteCommand).as_bool();
        _value_t const session = activity.GetValue(Software::m_dpClientSessionId);
        if (session.has_value())
            out.session = session.as_wstring();
        return out;
    }

    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = testsupport::PgCluster::Get().Psql(s_db->Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // "status|context" of the task's item.
    std::string ItemState(std::wstring const& task)
    {
        return Sql("select status || '|' || coalesce(item_context, '') from dbo.taskitems where task_id = upper('" +
                   Narrow(task) + "')");
    }
    // The item's error, as the task manager keeps it.
    std::string ItemError(std::wstring const& task)
    {
        return Sql("select coalesce(command_result, '') from dbo.taskitems where task_id = upper('" + Narrow(task) +
                   "')");
    }
    // "status/level/code/description" of the item's history, oldest first.
    std::string HistoryOf(std::wstring const& task)
    {
        return Sql("select coalesce(string_agg(status || '/' || level || '/' || code || '/' || description, ';' "
                   "order by time_generated, code), '') from dbo.taskhistory where task_id = upper('" +
                   Narrow(task) + "') and code <> 0");
    }
    // The computer has an agent's account: in the integrity-control list
    // (ldapsearch) and in the store.
    bool HasAccount(std::wstring const& sid)
    {
        std::string const found =
            s_server->Search(PartitionDn(), "(&(objectClass=yrkIntegrityComputer)(cn=" + Narrow(sid) + "))", "cn");
        bool const listed = found.find("cn: " + Narrow(sid)) != std::string::npos;
        bool stored = true;
        try {
            m_directory->GetStore()->GetService(Yarrick2::CServiceId(sid));
        } catch (EGeneric const&) {
            stored = false;
        }
        EXPECT_EQ(listed, stored) << "the integrity list and the store disagree on " << Narrow(sid);
        return listed;
    }
    // Traces from here on are the ones looked at.
    void Mark() { m_traceMark = m_trace->Lines().size(); }
    bool Traced(std::wstring const& text) { return AllTraces().find(text) != std::wstring::npos; }
    std::wstring AllTraces()
    {
        std::wstring out;
        auto const lines = m_trace->Lines();
        for (std::size_t i = m_traceMark; i < lines.size(); ++i)
            out += lines[i].second + L"\n";
        return out;
    }

    static platform::ScopedMachineRoot* s_root;
    static yarrick_test::SlapdServer* s_server;
    static dorvel_test::LogSchemaDatabase* s_db;
    static std::string s_folder;
    static std::wstring s_self;

    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
    SmartPtr<qe::IServiceLocator> m_dbLocator = dorvel_test::LocatorWith(m_sink);
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    SmartPtr<HeldSoftwareItems> m_executor{new HeldSoftwareItems};
    SmartPtr<VelixServer::CTaskManagerService> m_tasks;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<CInstallServerInfo> m_server{new CInstallServerInfo};
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
    std::size_t m_traceMark = 0;
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<CSoftwareRepository> m_repository{new CSoftwareRepository};
    SmartPtr<CCountedInstaller> m_installer{new CCountedInstaller};
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory{new VelixServer::CYarrickServiceCore(
        SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, kDirectoryHost, 3890, 636, kLocalPort, 0,
        L"")};
    SmartPtr<VelixServer::CCheckIntegrityService> m_integrity{new VelixServer::CCheckIntegrityService(
        SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, kDirectoryHost, kLocalPort, 0,
        Wide(PartitionDn()))};
    SmartPtr<Tiberan::CPenlarkService> m_penlark;
};

platform::ScopedMachineRoot* RemoteInstall::s_root = nullptr;
yarrick_test::SlapdServer* RemoteInstall::s_server = nullptr;
dorvel_test::LogSchemaDatabase* RemoteInstall::s_db = nullptr;
std::string RemoteInstall::s_folder;
std::wstring RemoteInstall::s_self;

std::wstring const kInstallParts = L"<Components><Component><Name>Firewall</Name></Component></Components>"
                                   L"<PatchList><Patch><Version>327681</Version><Build>13107204</Build></Patch>"
                                   L"<Patch><Version>327682</Version><Build>1</Build></Patch></PatchList>";

// The first run: the name from the directory, the account made between the
// two impersonations, the installation started with what it needs, and the
// start journaled. With hidden names the traces show "*****" and the
// installation still gets the real names.
TEST_F(RemoteInstall, TheFirstRunMakesTheAccountAndStartsTheInstallation)
{
    struct Case {
        bool hide;
        unsigned rid;
    } const cases[] = {{false, 2101}, {true, 2102}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rid);
        m_server->HideNames(c.hide);
        std::wstring const task = L"first-" + std::to_wstring(c.rid);
        std::wstring const sid = ComputerSid(c.rid);
        std::string const name = "WS" + std::to_string(c.rid);
        AddInstall(task, sid, kInstallParts);
        Script({"ready\t" + name});
        m_installer->Calls();
        Outputs const out = Run(task);

        ASSERT_FALSE(out.exception) << (out.exception ? out.exception->GetException().what() : "");
        EXPECT_EQ(L"IsTargetReady BeginTarget OpenInstallation GetInstallFolderName PrepareInstallation "
                  L"SetInstallPath SetInstallParameters StartInstallation",
                  m_installer->Calls());
        std::string const started = Started();
        std::string const block = started.substr(started.find("task\t" + Narrow(task) + "\n"));
        std::vector<std::string> const lines = {
            "target\t" + name + "\t327681\t13107203\n",
            "account\t\\" + Narrow(HostUser()) + "\n",
            "path\tC:\\Velix\\Install\\",
            "parameter\tinstallsource\t\\\\srv1.alpha.test\\ZemRepository\\install\\327681.13107203\\\n",
            "parameter\tparentserver\t" + Narrow(s_self) + "\n",
            "parameter\tparentserverdns\tsrv1.alpha.test\n",
            "component\tConsole\ncomponent\tFirewall\n",
            "patch\t\\\\srv1.alpha.test\\ZemRepository\\patch\\327681.13107204\\\n"
            "patch\t\\\\srv1.alpha.test\\ZemRepository\\patch\\327682.1\\\nend\n",
        };
        for (std::string const& line : lines)
            EXPECT_NE(std::string::npos, block.find(line)) << line << " not in\n" << block;
        EXPECT_EQ(std::string::npos, started.find(kPassword));
        EXPECT_EQ(std::string::npos, Narrow(AllTraces()).find(kPassword));

        EXPECT_EQ("1|1", ItemState(task));
        EXPECT_TRUE(HasAccount(sid));
        ASSERT_TRUE(out.record);
        EXPECT_TRUE(out.write);
        EXPECT_EQ(kOwnSession, out.session);
        EXPECT_EQ(518u, out.record->eventCode);
        EXPECT_EQ((std::vector<std::wstring>{Wide(name), sid, L"5.1.200.3", task}),
                  std::vector<std::wstring>(out.record->parameters.begin(), out.record->parameters.end()));

        std::wstring const shown = c.hide ? L"*****" : Wide(name);
        std::wstring const host = c.hide ? L"*****" : L"srv1.alpha.test";
        for (std::wstring const& line :
             {L"[VelixServer::CInstallSoftwareActivity::TryResolveComputerSid] DNS name: [" + shown + L"] for SID: [" +
                  sid + L"]",
              L"Install software on [" + shown + L"]; Version: 5.1.200.3",
              L"Path to software: \\\\" + host + L"\\ZemRepository\\install\\327681.13107203\\",
              L"Install process on computer: " + shown + L" started..."})
            EXPECT_TRUE(Traced(line)) << Narrow(line);
        if (c.hide) {
            EXPECT_EQ(std::wstring::npos, AllTraces().find(Wide(name)));
            EXPECT_EQ(std::wstring::npos, AllTraces().find(L"srv1.alpha.test"));
        }
        Mark();
    }
    m_server->HideNames(false);
    EXPECT_EQ(2u, m_repository->Prepared()) << "the agent's package, once per start";
}

// A computer the directory does not know, or one not ready, waits without
// anything started; on the final run the item ends instead.
TEST_F(RemoteInstall, AComputerThatCannotTakeItNowWaitsOrEndsOnTheFinalRun)
{
    struct Case {
        char const* what;
        std::wstring sid;
        bool directoryDown;
        std::uint32_t flags;
        std::wstring calls;
        std::wstring shown;
        char const* state;
        std::uint32_t record; // 0: none
    } const cases[] = {
        {"a SID the directory does not know", ComputerSid(9999), false, 0, L"", L"", "0|", 0},
        {"the directory down", ComputerSid(2103), true, 0, L"", L"", "0|", 0},
        {"a computer not ready", ComputerSid(2103), false, 0, L"IsTargetReady", L"WS2103", "0|", 0},
        {"other flags than the final run's", ComputerSid(2103), false, 0xFFFFFFFEu, L"IsTargetReady", L"WS2103", "0|",
         0},
        {"the final run", ComputerSid(2104), false, 1, L"IsTargetReady", L"WS2104", "2|", 519},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring const task = L"wait-" + std::to_wstring(++n);
        AddInstall(task, c.sid);
        if (c.directoryDown)
            Yarrick2::SetEndpoint(L"dc.alpha.test", kLocalPort, L"ldapi://%2Fnowhere%2Fldapi");
        m_installer->Calls();
        Outputs const out = Run(task, c.flags);
        if (c.directoryDown)
            Yarrick2::SetEndpoint(L"dc.alpha.test", kLocalPort, Wide(s_server->Ldapi()));

        EXPECT_FALSE(out.exception);
        EXPECT_EQ(c.calls, m_installer->Calls());
        EXPECT_EQ(c.state, ItemState(task));
        EXPECT_TRUE(Traced(L"Computer [" + c.shown + L"] not ready for install software in task [" + task +
                           L"]; Version: 5.1.200.3"))
            << Narrow(AllTraces());
        EXPECT_EQ(c.record != 0, out.write);
        EXPECT_EQ(c.record, out.record ? out.record->eventCode : 0u);
        EXPECT_FALSE(HasAccount(c.sid));
        Mark();
    }
}

// A first run that fails before the account is made fails the item alone;
// nothing is removed because nothing was made.
TEST_F(RemoteInstall, AFirstRunRefusedBeforeTheAccountFailsOnlyTheItem)
{
    struct Case {
        char const* what;
        unsigned rid;
        std::wstring share;
        std::wstring calls;
        std::wstring error; // a part of the item's error
    } const cases[] = {
        {"the installation cannot be opened", 2105, L"ZemRepository", L"IsTargetReady BeginTarget OpenInstallation",
         L"The installation on computer WS2105 could not be opened."},
        {"a share that climbs out", 2106, L"..", L"IsTargetReady BeginTarget", L"ShareName"},
        {"a share that names a drive", 2106, L"C:", L"IsTargetReady BeginTarget", L"ShareName"},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring const task = L"refused-" + std::to_wstring(++n);
        std::string const name = "WS" + std::to_string(c.rid);
        AddInstall(task, ComputerSid(c.rid));
        Script({"ready\t" + name, "refuse\tWS2105"});
        m_repository->SetShare(c.share);
        m_installer->Calls();
        Outputs const out = Run(task);
        m_repository->SetShare(L"ZemRepository");

        ASSERT_TRUE(out.exception);
        EXPECT_EQ(c.calls, m_installer->Calls());
        EXPECT_EQ("3|", ItemState(task));
        EXPECT_NE(std::string::npos, ItemError(task).find(Narrow(c.error))) << ItemError(task);
        ASSERT_TRUE(out.record);
        EXPECT_TRUE(out.write);
        EXPECT_EQ(520u, out.record->eventCode);
        EXPECT_FALSE(HasAccount(ComputerSid(c.rid)));
        EXPECT_EQ(std::string::npos, Started().find("task\t" + Narrow(task)));
    }
}

// Later runs: news becomes running warnings in the history, no news keeps
// the item waiting, and a failed installation fails the item with every
// record and the installer's text, and removes the account made for it.
TEST_F(RemoteInstall, LaterRunsTurnNewsIntoHistoryAndAFailureIntoTheItemsError)
{
    std::wstring const task = L"later";
    std::wstring const sid = ComputerSid(2107);
    AddInstall(task, sid);
    Script({"ready\tWS2107"});
    ASSERT_FALSE(Run(task).exception);
    ASSERT_TRUE(HasAccount(sid));

    Script({"status\tWS2107\t1\t0\t", "record\tWS2107\t7\t0\t2026-03-01T10:20:30Z\tcopying files",
            "record\tWS2107\t-8\t1\t2026-03-01T10:20:31Z\tretrying"});
    m_installer->Calls();
    Outputs out = Run(task);
    EXPECT_FALSE(out.exception);
    EXPECT_FALSE(out.write);
    EXPECT_EQ(L"IsTargetReady GetInstallStatus", m_installer->Calls());
    EXPECT_EQ("1|1", ItemState(task));
    EXPECT_EQ("1/1/7/copying files;1/1/-8/retrying", HistoryOf(task));
    EXPECT_EQ("2026-03-01 10:20:30", Sql("select to_char(time_generated at time zone 'UTC', 'YYYY-MM-DD HH24:MI:SS') "
                                         "from dbo.taskhistory where code = 7 and task_id = upper('later')"));

    // Nothing new: nothing added, the item waits on.
    out = Run(task);
    EXPECT_FALSE(out.exception);
    EXPECT_EQ("1|1", ItemState(task));
    EXPECT_EQ("1/1/7/copying files;1/1/-8/retrying", HistoryOf(task));

    Script({"status\tWS2107\t1\t1\tdisk full", "record\tWS2107\t12\t1\t2026-03-01T10:21:00Z\tsetup failed",
            "record\tWS2107\t3\t0\t2026-03-01T10:21:01Z\tslow network"});
    out = Run(task);
    ASSERT_TRUE(out.exception);
    EXPECT_EQ("3|1", ItemState(task));
    EXPECT_NE(std::string::npos,
              ItemError(task).find("Error: (12) setup failed\nWarning: (3) slow network\nInstaller error: disk full"))
        << ItemError(task);
    ASSERT_TRUE(out.record);
    EXPECT_TRUE(out.write);
    EXPECT_EQ(520u, out.record->eventCode);
    EXPECT_FALSE(HasAccount(sid)) << "the failed installation's account stayed";
}

// The final run ends the item with the end record; a failure then, or one of
// an item the administrator canceled, only traces: the item and the account
// stay as they are.
TEST_F(RemoteInstall, AnItemThatHasEndedIsNotFailedAgain)
{
    struct Case {
        char const* what;
        unsigned rid;
        bool cancel;
        std::uint32_t flags;
        bool failed;
        char const* state;
        std::uint32_t record;
    } const cases[] = {
        {"news on the final run", 2108, false, 1, false, "2|1", 519},
        {"a failure on the final run", 2109, false, 1, true, "2|1", 0},
        {"a failure after a cancel", 2110, true, 0, true, "4|1", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring const task = L"ended-" + std::to_wstring(c.rid);
        std::wstring const sid = ComputerSid(c.rid);
        std::string const name = "WS" + std::to_string(c.rid);
        AddInstall(task, sid);
        Script({"ready\t" + name});
        ASSERT_FALSE(Run(task).exception);
        if (c.cancel)
            m_tasks->CancelTaskItem(L"S-1-5-21-81-82-83-500", task, sid, L"no longer needed");
        Script({"status\t" + name + "\t1\t" + (c.failed ? "1\tbroken" : "0\t"),
                "record\t" + name + "\t5\t0\t2026-03-01T11:00:00Z\tdone"});
        Mark();
        Outputs const out = Run(task, c.flags);

        EXPECT_FALSE(out.exception);
        EXPECT_EQ(c.state, ItemState(task));
        // The record the schema writes, if any.
        EXPECT_EQ(c.record, out.write && out.record ? out.record->eventCode : 0u);
        EXPECT_TRUE(HasAccount(sid));
        EXPECT_EQ(c.failed, Traced(L"[VelixServer::CInstallSoftwareActivity::Execute] Task: [" + task + L"] object: [" +
                                   sid + L"] already completed. Not error report again."));
        EXPECT_EQ(c.failed ? std::string::npos : 0u, HistoryOf(task).find("1/1/5/done"));
    }
}

// The account an ended install or uninstall leaves is removed as the server
// itself, also from a thread that acts for no one (a session's close
// handler's).
TEST_F(RemoteInstall, AnAccountIsRemovedFromAThreadThatActsForNoOne)
{
    std::wstring const task = L"removed";
    std::wstring const sid = ComputerSid(2111);
    AddInstall(task, sid);
    Script({"ready\tWS2111"});
    ASSERT_FALSE(Run(task).exception);
    ASSERT_TRUE(HasAccount(sid));
    ASSERT_EQ(L"none", ThreadUser());
    VelixServer::CInstallAccountServices::Of(m_provider).DeleteZemService(sid);
    EXPECT_EQ(L"none", ThreadUser());
    EXPECT_FALSE(HasAccount(sid));
    EXPECT_FALSE(Traced(L"Agent account not deleted from storage!")) << Narrow(AllTraces());
}

} // namespace
