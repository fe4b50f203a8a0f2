// Software maintenance driven by administrators' tasks on the workflow test
// host, through the server's own schemas: the real task manager on the
// host's PostgreSQL database hands its items to the server's task executor,
// which starts "InstallCommand" or "InstallSoftware" for each. Test agents
// over the real messaging side take the commands and send their
// notifications and results; the agents' accounts live in a private slapd
// that also answers as the domain controller, and the computers without an
// agent are the software-install service's scripted targets. The install
// comes as a console applies it, its account encrypted by the openssl tool
// for the server's certificate. Items and their history are read back with
// psql, the accounts with ldapsearch.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dorvel/connection_manager.h"
#include "drumlet/runtime.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "platform/host_path.h"
#include "platform/logon.h"
#include "platform/machine_root.h"
#include "platform/scoped_identity.h"
#include "qe/base64.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "quornel/communication_manager.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "quornel/session.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "saffen/check_integrity_service.h"
#include "saffen/software_install_service.h"
#include "saffen/storage_encrypted_data_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "support/chain/relay_net.h"
#include "support/recording_schema.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/certificate_service.h"
#include "tiberan/gost_crypto_service.h"
#include "tiberan/penlark_service.h"
#include "yarrick/endpoint_map.h"
#include "zem_task_executor_service.h"

namespace install_task_runs_test {

using halcyra_test::CAgentBoard;
using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CTestAgent;
using halcyra_test::CWorkflowHost;
using halcyra_test::CZempFront;
using halcyra_test::InstanceEnd;
using halcyra_test::kDirectoryPort;
using halcyra_test::kHostWait;
using halcyra_test::Narrow;
using halcyra_test::WideAscii;
using namespace VelixServer;

namespace fs = std::filesystem;

constexpr wchar_t kTasksDirectoryHost[] = L"dirsrv.tasks.test";
std::wstring const kTasksSecurityDomain = L"d0000000-0000-4000-8000-0000000000d6";
constexpr wchar_t kTaskPassword[] = L"Ta5k pa55";

std::wstring const kUpdateTask = L"{D6000000-0000-4000-8000-000000000001}";
std::wstring const kUninstallTask = L"{D6000000-0000-4000-8000-000000000002}";
std::wstring const kInstallTask = L"{D6000000-0000-4000-8000-000000000003}";

std::wstring const kTasksConsoleId = L"{C0C0C0C0-0000-4000-8000-0000000000d6}";

int Shell(std::string const& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::wstring HostUser()
{
    passwd const* entry = ::getpwuid(::getuid());
    std::string const name = entry ? entry->pw_name : "root";
    return std::wstring(name.begin(), name.end());
}

// Stops the messaging front before the agents that poll it are joined.
struct FrontStop {
    CZempFront& front;
    ~FrontStop() { front.Dispose(); }
};

class InstallTasks : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_domain = m_host.DomainSid();
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());

        // The domain: this server, the computers of the agents and the one
        // still without an agent, whose name the installation looks up.
        yarrick_test::SeedDirectory seed = halcyra_test::ServerSeed(kTasksSecurityDomain);
        for (unsigned rid : {1401u, 1402u, 1501u})
            seed.computers.push_back({"cn=WS" + std::to_string(rid) + ",cn=Computers,dc=alpha,dc=test",
                                      Sid(rid), yarrick_test::Guid(rid), "ws" + std::to_string(rid) + ".alpha.test",
                                      4096, ""});
        char pattern[] = "/tmp/installtasks.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        std::string const base = m_folder + "/seed";
        std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(seed);
        std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(seed);
        std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(seed);
        std::ofstream(base + "-keys.ldif") << yarrick_test::KeysLdif(seed);
        m_slapd = std::make_unique<yarrick_test::SlapdServer>(
            seed.domainSuffix,
            std::map<std::string, std::string>{{"domain", base + "-domain.ldif"},
                                               {"config", base + "-config.ldif"},
                                               {"federation", base + "-federation.ldif"},
                                               {"keys", base + "-keys.ldif"}},
            "", "", std::vector<std::string>{"--domain-controller", VELIX_DC_PLUGIN});
        std::wstring const ldapi = WideAscii(m_slapd->Ldapi());
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kTasksDirectoryHost, kDirectoryPort, ldapi));
        // The controller the joined domain names.
        ASSERT_EQ(0, Yarrick2::SetEndpoint(L"dc.alpha.test", kDirectoryPort, ldapi));

        SmartPtr<qe::IServiceLocator> const locator = halcyra_test::ServiceLocatorOf(m_host);
        m_directory = SmartPtr<CYarrickServiceCore>(
            new CYarrickServiceCore(locator, false, kTasksDirectoryHost, 0, 0, kDirectoryPort, 0, Partition()));
        m_integrity = SmartPtr<CCheckIntegrityService>(
            new CCheckIntegrityService(locator, false, kTasksDirectoryHost, kDirectoryPort, 0, Partition()));
        std::wstring unused = L"unused";
        m_penlark = SmartPtr<Tiberan::CPenlarkService>(new Tiberan::CPenlarkService(
            {L"localhost", L"ALPHA", L"fw", qe::SecureBuf<wchar_t>(unused)}, L"C:\\Penlark"));
        Add(typeid(IYarrickService), SmartPtr<qe::IService>(m_directory));
        Add(typeid(IVtServerObjectsService), SmartPtr<qe::IService>(m_directory));
        Add(typeid(ICheckIntegrityService), SmartPtr<qe::IService>(m_integrity));
        Add(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(m_penlark));
        Add(typeid(ISoftwareInstallService), SmartPtr<qe::IService>(new CSoftwareInstallService(
                                                 SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        Add(typeid(IStorageEncryptedDataService), SmartPtr<qe::IService>(new CStorageEncryptedDataService()));
        Add(typeid(Tiberan::IGostCryptoService), SmartPtr<qe::IService>(new Tiberan::CGostCryptoService()));
        // The console's task documents arrive as attachments below the
        // server's temporary folder; the task's account comes encrypted for
        // the server's certificate.
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\instmp\\</TempDirectory>"
                              L"</Properties></ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
        m_temp = platform::HostPathFromWindows(server->GetTempDirectory());
        fs::create_directories(m_temp);
        fs::create_directories(platform::HostPathFromWindows(L"C:\\out"));
        Add(typeid(Tiberan::ICertificateService), SmartPtr<qe::IService>(m_certificates));
        m_certificates->CreateCertificate(L"Brelmont Certificate Crypt", L"Brelmont Ltd.", L"", 3);
        std::vector<unsigned char> const der = m_certificates->GetCertificate(L"Brelmont Certificate Crypt");
        std::ofstream(Path("server.der"), std::ios::binary)
            .write(reinterpret_cast<char const*>(der.data()), static_cast<std::streamsize>(der.size()));
        ASSERT_EQ(0, Shell("openssl x509 -inform DER -in " + Path("server.der") + " -out " + Path("server.pem")));
        m_console = m_host.AddConsole(L"TamselAdministration", kTasksConsoleId);
        m_consoleSession = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_console, m_consoleSession);
        SmartPtr<CSession> const held(
            m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", m_consoleSession)));
        held->SetUserName(L"ALPHA\\admin");
        held->SetUserSid(m_domain + L"-500");
        held->SetAccessMask(0xFFFF);

        // The task's account logs on with its password.
        ASSERT_EQ(ERROR_SUCCESS, platform::SetAccountPassword(HostUser(), kTaskPassword));
        fs::create_directories(platform::MachineRoot() + "/InstallTargets");

        // The server's task executor, and the real task manager handing it
        // the items of tasks stored in the host's database.
        SmartPtr<qe::IServiceLocator> const executorLocator(new qe::CServiceLocator);
        executorLocator->Add(qe::TypeInfo(typeid(qe::ITraceService)),
                             m_host.Runtime().Get(qe::TypeInfo(typeid(qe::ITraceService))));
        m_executor = SmartPtr<Halcyra::CZemTaskExecutorService>(new Halcyra::CZemTaskExecutorService(executorLocator));
        Add(typeid(Halcyra::IZemTaskExecutorService), SmartPtr<qe::IService>(m_executor));
        m_taskLocator->Add(typeid(Dorvel::IDBConnectionManagerService),
                           m_host.Locator()->Get(typeid(Dorvel::IDBConnectionManagerService)));
        m_taskLocator->Add(typeid(Halcyra::IZemTaskExecutorService), SmartPtr<qe::IService>(m_executor));
        CTaskManagerService::CScheduling scheduling;
        scheduling.manualPasses = true;
        scheduling.removeStoredIdentity = [](std::wstring const&) {};
        m_tasks = SmartPtr<CTaskManagerService>(new CTaskManagerService(m_taskLocator, 4, 60, 600, scheduling));
        m_tasks->Start();
        m_host.Runtime().RemoveService(typeid(ITaskManagerService));
        Add(typeid(ITaskManagerService), SmartPtr<qe::IService>(m_tasks));
        Add(typeid(ITaskNotifyService), SmartPtr<qe::IService>(m_tasks));
    }

    void TearDown() override
    {
        if (m_tasks)
            m_tasks->Dispose();
        if (m_directory)
            m_directory->Dispose();
        if (m_integrity)
            m_integrity->Dispose();
        m_slapd.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    void Add(std::type_info const& type, SmartPtr<qe::IService> const& service)
    {
        m_host.Runtime().AddService(qe::TypeInfo(type), service);
    }

    std::wstring Sid(unsigned rid) const { return m_domain + L"-" + std::to_wstring(rid); }
    static std::wstring Partition() { return L"DC={" + kTasksSecurityDomain + L"},DC=Vantorel-GC"; }

    // The task with one item, added as a console's apply adds it, and its
    // item handed to the executor; returns once the workflow has ended.
    void RunTask(std::wstring const& id, std::wstring const& command, std::wstring const& objectId)
    {
        ITaskManagerService::CTaskInfo task;
        task.id = id;
        task.name = L"task " + id;
        task.category = L"install";
        task.command = command;
        ITaskManagerService::CItemInfo item;
        item.objectId = objectId;
        item.name = L"ws";
        task.items.push_back(item);
        m_tasks->AddTask(m_domain + L"-500", task);
        m_tasks->RunPass();
        EXPECT_TRUE(WaitNoContexts());
    }

    std::string Path(std::string const& name) const { return m_temp + "/" + name; }

    // The text as a console sends it: CMS for the server's certificate.
    std::string Encrypted(std::wstring const& text)
    {
        std::vector<unsigned char> const bytes = as_blob(text);
        std::ofstream(Path("plain"), std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_EQ(0, Shell("openssl cms -encrypt -binary -aes256 -outform DER -in " + Path("plain") + " -out " +
                           Path("cms") + " -recip " + Path("server.pem") +
                           " -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256"));
        std::ifstream in(Path("cms"), std::ios::binary);
        std::string const cms((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fs::remove(Path("plain"));
        fs::remove(Path("cms"));
        return qe::base64::Encode(std::vector<unsigned char>(cms.begin(), cms.end()));
    }

    // The console's "ApplyZemTasks" with the one task; its item handed to
    // the executor; returns once the workflow has ended.
    void ApplyTask(std::string const& task)
    {
        std::wstring const file = L"C:\\out\\tasks.xml";
        std::ofstream(platform::HostPathFromWindows(file), std::ios::binary)
            << "<Tasks version=\"1.0\">" << task << "</Tasks>";
        ClientRequest request;
        request.action = L"ApplyZemTasks";
        request.sessionId = m_consoleSession;
        request.fromClass = L"Console";
        request.fromType = L"TamselAdministration";
        request.fromName = L"CONSOLE-1";
        request.fromId = kTasksConsoleId;
        request.body = L"<ApplyZemTasks><Reference>tasks</Reference></ApplyZemTasks>";
        request.attachments = {{L"tasks", file}};
        std::wstring const id = m_host.Send(request);
        ClientReply const reply = m_host.WaitReply(id);
        EXPECT_EQ(L"ApplyZemTasks.Response", reply.action) << Narrow(reply.body);
        InstanceEnd const end = m_host.WaitRequestEnd(id);
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
        EXPECT_TRUE(WaitNoContexts());
        m_tasks->RunPass();
        EXPECT_TRUE(WaitNoContexts());
    }

    // Until no task context is left in the model: each leaves it once its
    // workflow instance ended.
    bool WaitNoContexts()
    {
        auto const count = [this] {
            return m_host.Model()->Select(Rix::MakeObjectType(L"TaskContext", L"TaskContext")).size() +
                   m_host.Model()->Select(Rix::MakeObjectType(L"TaskContext", L"InstallCommand")).size();
        };
        auto const until = std::chrono::steady_clock::now() + kHostWait;
        while (count() != 0) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    // A request of the agent on its own session.
    ClientReply FromAgent(CTestAgent const& agent, std::wstring const& action, std::wstring const& body)
    {
        ClientRequest request;
        request.action = action;
        request.sessionId = agent.Session().toString();
        request.fromId = agent.Sid();
        request.fromName = L"ws.alpha.test";
        request.body = body;
        request.senderIsSource = true;
        std::wstring const id = m_host.Send(request);
        ClientReply const reply = m_host.WaitReply(id);
        EXPECT_TRUE(m_host.WaitRequestEnd(id).ended);
        return reply;
    }

    static std::wstring Notification(std::wstring const& task, std::wstring const& phase, std::wstring const& level,
                                     int code, std::wstring const& text)
    {
        return L"<InstallCommandNotify context=\"" + task + L"\"><Notification><Phase>" + phase +
               L"</Phase><DateGenerated>2026-03-01T10:20:30Z</DateGenerated><Level>" + level + L"</Level><Code>" +
               std::to_wstring(code) + L"</Code><Description>" + text + L"</Description></Notification>" +
               L"</InstallCommandNotify>";
    }

    // "status|context" of the task's one item.
    std::string Item(std::wstring const& task) const
    {
        return m_host.Psql("select status || '|' || coalesce(item_context, '') from dbo.taskitems where task_id = "
                           "upper('" + Narrow(task) + "')");
    }
    // "status/level/code/description" of the agent's records in the item's
    // history, oldest first.
    std::string History(std::wstring const& task) const
    {
        return m_host.Psql("select coalesce(string_agg(status || '/' || level || '/' || code || '/' || description, "
                           "';' order by time_generated, code), '') from dbo.taskhistory where task_id = upper('" +
                           Narrow(task) + "') and code <> 0");
    }
    // "event|result" of the server's own journal entries for the task.
    std::string Journal(std::wstring const& task) const
    {
        return m_host.Psql("select a.actioncode || '|' || a.resultcode from dbo.sessionaction a join "
                           "dbo.clientsession s on s.clientsessionid = a.clientsessionid where s.sessionguid = '" +
                           Narrow(m_host.SelfSessionId()) +
                           "' and (xpath('/ps/p[@o=4]/@v', a.actionparameters::xml))[1]::text = '" + Narrow(task) +
                           "' order by a.sessionactionid");
    }
    // The computer has an agent's account in the integrity-control list.
    bool HasAccount(std::wstring const& sid) const
    {
        std::string const found = m_slapd->Search(
            Narrow(Partition()), "(&(objectClass=yrkIntegrityComputer)(cn=" + Narrow(sid) + "))", "cn");
        return found.find("cn: " + Narrow(sid)) != std::string::npos;
    }
    void MakeAccount(std::wstring const& sid)
    {
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        platform::ScopedServiceIdentity const self;
        CActivityHelper::CreateZemService(m_directory->GetServerObjects(), m_integrity, m_penlark, sid,
                                          CActivityHelper::GetSelfServer(provider), 5, 1, false);
    }
    static std::string Started()
    {
        std::ifstream in(platform::MachineRoot() + "/InstallTargets/started");
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    CWorkflowHost m_host;
    std::wstring m_domain;
    std::string m_folder, m_temp;
    Rix::CObjectKey m_console = Rix::g_NullKey;
    std::wstring m_consoleSession;
    SmartPtr<Tiberan::CCertificateService> m_certificates{new Tiberan::CCertificateService(nullptr)};
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<CYarrickServiceCore> m_directory;
    SmartPtr<CCheckIntegrityService> m_integrity;
    SmartPtr<Tiberan::CPenlarkService> m_penlark;
    SmartPtr<Halcyra::CZemTaskExecutorService> m_executor;
    SmartPtr<qe::IServiceLocator> m_taskLocator{new qe::CServiceLocator()};
    SmartPtr<CTaskManagerService> m_tasks;
};

TEST_F(InstallTasks, InstallTaskRuns)
{
    CZempFront front(m_host);
    CAgentBoard board;
    // The agents answer an update "postponed" and an uninstall "completed".
    CTestAgent::Answerer const answer = [](velix::messaging::IMessage& request) {
        bool const update = request.GetBody().find(L"command=\"update\"") != std::wstring::npos;
        return velix::messaging::CreateMessage(0, L"InstallCommand.Response",
                                               std::wstring(L"<InstallCommand.Response result=\"") +
                                                   (update ? L"postponed" : L"completed") + L"\"/>");
    };
    CTestAgent updated(front, board, m_host.AddAgent(Sid(1401), L"ws1401.alpha.test"), CTestAgent::Kind::Answers,
                       answer);
    CTestAgent removed(front, board, m_host.AddAgent(Sid(1402), L"ws1402.alpha.test"), CTestAgent::Kind::Answers,
                       answer);
    // The agent the installation brings, once it is there.
    std::optional<CTestAgent> installed;
    FrontStop const stop{front};
    std::string const host = Narrow(m_host.HostName());

    // 1. An update with two patches: sent to the agent, postponed, then
    // notified and completed by the agent's own reports.
    RunTask(kUpdateTask,
            L"<Invoke command=\"update\"><Update><Version>327681</Version><Build>655460</Build></Update>"
            L"<PatchList><Patch><Version>327681</Version><Build>655461</Build></Patch>"
            L"<Patch><Version>327681</Version><Build>655462</Build></Patch></PatchList></Invoke>",
            updated.Sid());
    std::vector<CAgentBoard::Arrival> const arrivals = board.WaitArrivals(1);
    ASSERT_EQ(1u, arrivals.size());
    EXPECT_EQ(updated.Sid(), arrivals[0].agent);
    EXPECT_EQ(L"InstallCommand", arrivals[0].action);
    // The packages below the repository's share on this server, the
    // patches in the task's order.
    std::string const share = "\\\\" + host + "\\ZemRepository\\";
    EXPECT_EQ("<InstallCommand xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" command=\"update\" context=\"" +
                  Narrow(kUpdateTask) + "\"><Update><SourceDir dt:dt=\"string\">" + share +
                  "install\\327681.655460\\</SourceDir><PatchList><Patch><Order dt:dt=\"int\">1</Order>"
                  "<SourceDir dt:dt=\"string\">" + share + "patch\\327681.655461\\</SourceDir></Patch><Patch>"
                  "<Order dt:dt=\"int\">2</Order><SourceDir dt:dt=\"string\">" + share +
                  "patch\\327681.655462\\</SourceDir></Patch></PatchList></Update></InstallCommand>",
              Narrow(arrivals[0].body));
    EXPECT_EQ("1|1", Item(kUpdateTask));
    EXPECT_EQ("518|0", Journal(kUpdateTask));

    ClientReply const notified = FromAgent(
        updated, L"InstallCommandNotify", Notification(kUpdateTask, L"running", L"warning", 7, L"copying files"));
    EXPECT_EQ(L"InstallCommandNotify.Response", notified.action) << Narrow(notified.body);
    EXPECT_EQ("1|1", Item(kUpdateTask));
    // Another agent's report on this item is refused and leaves it alone.
    ClientReply const foreign = FromAgent(removed, L"InstallCommandResult",
                                          L"<InstallCommandResult context=\"" + kUpdateTask + L"\" result=\"true\"/>");
    EXPECT_NE(std::wstring::npos, foreign.body.find(L"Exception")) << Narrow(foreign.body);
    EXPECT_EQ("1|1", Item(kUpdateTask));
    EXPECT_EQ("518|0", Journal(kUpdateTask));
    ClientReply const result =
        FromAgent(updated, L"InstallCommandResult",
                  L"<InstallCommandResult context=\"" + kUpdateTask + L"\" result=\"true\"/>");
    EXPECT_EQ(L"InstallCommandResult.Response", result.action) << Narrow(result.body);
    EXPECT_EQ("2|1", Item(kUpdateTask));
    EXPECT_EQ("1/1/7/copying files", History(kUpdateTask));
    EXPECT_EQ("518|0\n519|0", Journal(kUpdateTask));

    // 2. An uninstall: completed by the agent, it ends once the agent's
    // session closes, and the agent's account goes with it.
    MakeAccount(removed.Sid());
    ASSERT_TRUE(HasAccount(removed.Sid()));
    RunTask(kUninstallTask, L"<Invoke command=\"uninstall\"><Uninstall><RebootTimeout>600</RebootTimeout></Uninstall>"
                            L"</Invoke>",
            removed.Sid());
    ASSERT_EQ(2u, board.WaitArrivals(2).size());
    EXPECT_EQ(L"<InstallCommand xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" command=\"uninstall\" context=\"" +
                  kUninstallTask + L"\"><Uninstall><RebootTimeout dt:dt=\"ui4\">600</RebootTimeout></Uninstall>"
                  L"</InstallCommand>",
              board.Arrivals()[1].body);
    EXPECT_EQ("1|1", Item(kUninstallTask));
    EXPECT_TRUE(HasAccount(removed.Sid()));
    SmartPtr<velix::network::ISession> const channel = m_host.Manager()->GetSession(removed.Session());
    ASSERT_TRUE(channel);
    channel->Close();
    // The close handler's scope ends after the account, the item and the
    // journal: whichever thread it ran on, all three are done.
    EXPECT_TRUE(m_host.WaitTrace("Deleting client " + Narrow(removed.Sid())));
    EXPECT_TRUE(m_host.WaitTrace("[`anonymous-namespace'::CTaskCompleteFunctor::OnSessionClosed] End"));
    EXPECT_EQ("2|1", Item(kUninstallTask));
    EXPECT_FALSE(HasAccount(removed.Sid()));
    EXPECT_EQ("525|0\n526|0", Journal(kUninstallTask));

    // 3. An install on a computer without an agent: the scripted target is
    // ready, the installation starts under the task's account and the new
    // agent's account is made; the new agent's critical notice fails the
    // item and takes the account away again.
    std::wstring const computer = Sid(1501);
    std::ofstream(platform::MachineRoot() + "/InstallTargets/script") << "ready\tWS1501\n";
    ApplyTask("<Task action=\"add\" id=\"" + Narrow(kInstallTask) +
              "\" name=\"Install\" category=\"install\" description=\"\"><Invoke command=\"install\"><Install>"
              "<Version>327681</Version><Build>13107203</Build></Install></Invoke><TaskItems><TaskItem objectId=\"" +
              Narrow(computer) + "\" name=\"ws1501\"/></TaskItems><ExecutionContext><Account user=\"" +
              Encrypted(HostUser()) + "\" password=\"" + Encrypted(kTaskPassword) +
              "\"/></ExecutionContext></Task>");
    EXPECT_EQ("1|1", Item(kInstallTask));
    EXPECT_EQ("518|0", Journal(kInstallTask));
    std::string const started = Started();
    EXPECT_NE(std::string::npos, started.find("task\t" + Narrow(kInstallTask) + "\n")) << started;
    EXPECT_NE(std::string::npos, started.find("target\tWS1501\t327681\t13107203\n")) << started;
    EXPECT_NE(std::string::npos, started.find("parameter\tparentserverdns\t" + host + "\n")) << started;
    // The console's account, decrypted by the server; never its password.
    EXPECT_NE(std::string::npos, started.find("account\t\\" + Narrow(HostUser()) + "\n")) << started;
    EXPECT_EQ(std::string::npos, started.find(Narrow(kTaskPassword))) << started;
    EXPECT_TRUE(HasAccount(computer));

    installed.emplace(front, board, m_host.AddAgent(computer, L"ws1501.alpha.test"), CTestAgent::Kind::Answers);
    ClientReply const critical = FromAgent(*installed, L"InstallCommandNotify",
                                           Notification(kInstallTask, L"running", L"critical", 1603, L"setup failed"));
    EXPECT_EQ(L"InstallCommandNotify.Response", critical.action) << Narrow(critical.body);
    EXPECT_EQ("3", m_host.Psql("select status from dbo.taskitems where task_id = upper('" + Narrow(kInstallTask) +
                               "')"));
    EXPECT_EQ("1/3/1603/setup failed", History(kInstallTask));
    EXPECT_FALSE(HasAccount(computer));
}

} // namespace install_task_runs_test
