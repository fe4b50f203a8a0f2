// The administrators' tasks on the workflow test host: "ApplyZemTask" and
// "GetZemTasksInfo" laid out as the server's task schemas are, real
// envelopes through the dispatcher, the real task manager on the host's
// PostgreSQL database (passes never run), accounts encrypted by the openssl
// tool for the server's certificate, the identities in the real encrypted
// store, the journal read back with psql and the consoles' notice reaching a
// monitoring console over the real messaging side.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dorvel/connection_manager.h"
#include "drumlet/runtime.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/operation_context.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/task_activities.h"
#include "meridot/write_session_action_activity.h"
#include "platform/host_path.h"
#include "qe/base64.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/storage_encrypted_data_service.h"
#include "saffen/task_manager_service.h"
#include "support/chain/relay_net.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/certificate_service.h"
#include "tiberan/gost_crypto_service.h"
#include "wait_until.h"

namespace {

using halcyra_test::CAgentBoard;
using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CTestConsole;
using halcyra_test::CWorkflowHost;
using halcyra_test::CZempFront;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
using halcyra_test::Narrow;
using namespace VelixServer;

int Shell(std::string const& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The server's own task schemas.
HostOptions TaskOptions() { return HostOptions(); }

class TaskSchemas : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_domain = m_host.DomainSid();
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(
            L"<ServerConfiguration><Properties><TempDirectory>C:\\tasktmp\\</TempDirectory></Properties>"
            L"</ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
        m_temp = platform::HostPathFromWindows(server->GetTempDirectory());
        std::filesystem::create_directories(m_temp);
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\out"));

        // The real task manager on the host's database, and what stores the accounts.
        m_taskLocator->Add(typeid(Dorvel::IDBConnectionManagerService),
                           m_host.Locator()->Get(typeid(Dorvel::IDBConnectionManagerService)));
        m_taskLocator->Add(typeid(IStorageEncryptedDataService), SmartPtr<qe::IService>(m_storage));
        CTaskManagerService::CScheduling scheduling;
        scheduling.manualPasses = true;
        m_tasks = SmartPtr<CTaskManagerService>(new CTaskManagerService(m_taskLocator, 4, 60, 600, scheduling));
        m_tasks->Start();
        Velix::CVelixRuntime& runtime = m_host.Runtime();
        runtime.RemoveService(typeid(ITaskManagerService));
        runtime.AddService(typeid(ITaskManagerService), SmartPtr<qe::IService>(m_tasks));
        runtime.AddService(typeid(IStorageEncryptedDataService), SmartPtr<qe::IService>(m_storage));
        runtime.AddService(typeid(Tiberan::IGostCryptoService), SmartPtr<qe::IService>(new Tiberan::CGostCryptoService));
        runtime.AddService(typeid(Tiberan::ICertificateService), SmartPtr<qe::IService>(m_certificates));
        m_certificates->CreateCertificate(L"Brelmont Certificate Crypt", L"Brelmont Ltd.", L"", 3);
        std::vector<unsigned char> const der = m_certificates->GetCertificate(L"Brelmont Certificate Crypt");
        std::ofstream(Path("server.der"), std::ios::binary).write(reinterpret_cast<char const*>(der.data()),
                                                                  static_cast<std::streamsize>(der.size()));
        ASSERT_EQ(0, Shell("openssl x509 -inform DER -in " + Path("server.der") + " -out " + Path("server.pem")));

        m_front = std::make_unique<CZempFront>(m_host);
        std::wstring const agentSid = m_domain + L"-1107";
        m_agent = m_host.AddAgent(agentSid, L"pc1107.alpha.test");
        m_monitor = std::make_unique<CTestConsole>(*m_front, m_board, m_domain + L"-501");
        m_console = m_host.AddConsole(L"TamselAdministration", kConsoleId);
        m_session = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_console, m_session);
        SmartPtr<CSession> const held(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", m_session)));
        held->SetUserName(L"ALPHA\\admin");
        held->SetUserSid(m_domain + L"-500");
        held->SetAccessMask(0xFFFF);
    }

    void TearDown() override
    {
        m_front->Dispose();
        m_monitor.reset();
        m_front.reset();
        m_tasks->Dispose();
    }

    std::string Path(std::string const& name) const { return m_temp + "/" + name; }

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
        std::filesystem::remove(Path("plain"));
        std::filesystem::remove(Path("cms"));
        return qe::base64::Encode(std::vector<unsigned char>(cms.begin(), cms.end()));
    }

    ClientRequest Request(std::wstring const& action, std::wstring const& body, std::string const& attachment = "")
    {
        ClientRequest request;
        request.action = action;
        request.sessionId = m_session;
        request.fromClass = L"Console";
        request.fromType = L"TamselAdministration";
        request.fromName = L"CONSOLE-1";
        request.fromId = kConsoleId;
        request.body = body;
        if (!attachment.empty()) {
            std::wstring const file = L"C:\\out\\tasks" + std::to_wstring(m_files++) + L".xml";
            std::ofstream(platform::HostPathFromWindows(file), std::ios::binary) << attachment;
            request.attachments = {{L"tasks", file}};
        }
        return request;
    }

    ClientReply Apply(std::string const& document)
    {
        ClientRequest request =
            Request(L"ApplyZemTasks", L"<ApplyZemTasks><Reference>tasks</Reference></ApplyZemTasks>", document);
        std::wstring const id = m_host.Send(request);
        ClientReply const reply = m_host.WaitReply(id);
        InstanceEnd const end = m_host.WaitRequestEnd(id);
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
        m_host.WaitNoTaskContexts();
        return reply;
    }

    std::string AddTask(std::string const& id, std::wstring const& user, std::wstring const& password)
    {
        return "<Task action=\"add\" id=\"" + id + "\" name=\"Install " + id +
               "\" category=\"install\" description=\"\"><Invoke command=\"install\"><Install><Version>327681</Version>"
               "<Build>655460</Build></Install></Invoke><TaskItems><TaskItem objectId=\"" +
               Narrow(m_agent.GetInstanceID()) + "\" name=\"pc1107\"/></TaskItems><ExecutionContext><Account user=\"" +
               Encrypted(user) + "\" password=\"" + Encrypted(password) + "\"/></ExecutionContext></Task>";
    }

    // "event|result|task|count" of the console session's journal entries.
    std::string Journal() const
    {
        return m_host.Psql("select a.actioncode || '|' || a.resultcode || '|' || "
                           "(xpath('/ps/p[@o=4]/@v', a.actionparameters::xml))[1]::text || '|' || "
                           "(xpath('/ps/p[@o=9]/@v', a.actionparameters::xml))[1]::text "
                           "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                           "where s.sessionguid = '" + Narrow(m_session) + "' order by a.sessionactionid");
    }

    std::size_t Events()
    {
        std::size_t count = 0;
        for (CAgentBoard::Arrival const& arrival : m_board.Arrivals())
            count += arrival.action == L"ZemTaskEvent" && arrival.body.find(L"changed=\"all\"") != std::wstring::npos;
        return count;
    }

    static inline std::wstring const kConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000083}";
    CWorkflowHost m_host{TaskOptions()};
    std::wstring m_domain;
    std::string m_temp;
    SmartPtr<qe::IServiceLocator> m_taskLocator{new qe::CServiceLocator()};
    SmartPtr<CStorageEncryptedDataService> m_storage{new CStorageEncryptedDataService()};
    SmartPtr<Tiberan::CCertificateService> m_certificates{new Tiberan::CCertificateService(nullptr)};
    SmartPtr<CTaskManagerService> m_tasks;
    std::unique_ptr<CZempFront> m_front;
    CAgentBoard m_board;
    std::unique_ptr<CTestConsole> m_monitor;
    Rix::CObjectKey m_agent = Rix::g_NullKey;
    Rix::CObjectKey m_console = Rix::g_NullKey;
    std::wstring m_session;
    int m_files = 0;
};

} // namespace

TEST_F(TaskSchemas, TasksAppliedListedAndAnnounced)
{
    ClientReply const added = Apply("<Tasks version=\"1.0\">" + AddTask("{T1}", L"ALPHA\\runner", L"pa55") +
                                    AddTask("{T2}", L"svc@alpha.test", L"w0rd") + "</Tasks>");
    EXPECT_EQ(L"ApplyZemTasks.Response", added.action) << Narrow(added.body);
    std::string const agent = Narrow(m_agent.GetInstanceID());
    EXPECT_EQ("{T1}:0:" + agent + "/0\n{T2}:0:" + agent + "/0",
              m_host.Psql("select t.task_id || ':' || t.status || ':' || i.object_id || '/' || i.status from dbo.task t "
                          "join dbo.taskitems i on i.task_id = t.task_id order by t.task_id"));
    EXPECT_EQ("512|0|{T1}|1\n512|0|{T2}|1", Journal());
    for (std::wstring const id : {L"{T1}", L"{T2}"})
        EXPECT_NO_THROW(m_storage->Load(id)) << Narrow(id);
    m_board.WaitArrivals(1);
    EXPECT_EQ(1u, Events());

    ClientReply const listed = m_host.Request(Request(L"GetZemTasksInfo", L"<GetZemTasksInfo/>"));
    ASSERT_EQ(1u, listed.attachments.size()) << Narrow(listed.body);
    std::string const document = listed.attachments.front().second;
    for (std::string const id : {"{T1}", "{T2}"})
        EXPECT_NE(std::string::npos, document.find("id=\"" + id + "\"")) << document;
    EXPECT_NE(std::string::npos, document.find("<Idle><Info subStatus=\"notReady\"")) << document;
    m_host.WaitNoTaskContexts();
    // The task files go on the deleting service's thread.
    EXPECT_TRUE(halcyra_test::PollUntil([&] {
        for (auto const& entry : std::filesystem::directory_iterator(m_temp))
            if (entry.path().extension() == ".vttl")
                return false;
        return true;
    }));

    ClientReply const changed = Apply(
        "<Tasks version=\"1.0\"><Task action=\"remove\" id=\"{T2}\"/><Task action=\"info\" id=\"{T1}\"><TaskItems>"
        "<TaskItem action=\"cancel\" objectId=\"" + agent + "\"/></TaskItems></Task></Tasks>");
    EXPECT_EQ(L"ApplyZemTasks.Response", changed.action) << Narrow(changed.body);
    EXPECT_EQ("{T1}:4:" + agent + "/4",
              m_host.Psql("select t.task_id || ':' || t.status || ':' || i.object_id || '/' || i.status from dbo.task t "
                          "join dbo.taskitems i on i.task_id = t.task_id order by t.task_id"));
    EXPECT_EQ("512|0|{T1}|1\n512|0|{T2}|1\n512|0|{T2}|1\n512|0|{T1}|1", Journal());
    EXPECT_THROW(m_storage->Load(L"{T2}"), EGeneric);
    m_board.WaitArrivals(2);
    EXPECT_EQ(2u, Events());

    // A caller without the right: the exception reply, one failure entry,
    // no task and no event.
    SmartPtr<CSession> const held(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", m_session)));
    held->SetAccessMask(0);
    ClientReply const refused = Apply("<Tasks version=\"1.0\">" + AddTask("{T3}", L"ALPHA\\runner", L"pa55") + "</Tasks>");
    EXPECT_NE(std::wstring::npos, refused.body.find(L"PrivilegeNotHeldException")) << Narrow(refused.body);
    m_host.WaitNoTaskContexts();
    EXPECT_EQ("513|1|ALPHA\\admin",
              m_host.Psql("select a.actioncode || '|' || a.resultcode || '|' || "
                          "(xpath('/ps/p[@o=1]/@v', a.actionparameters::xml))[1]::text "
                          "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                          "where s.sessionguid = '" + Narrow(m_session) + "' and a.actioncode = 513"));
    EXPECT_EQ("0", m_host.Psql("select count(*) from dbo.task where task_id = '{T3}'"));
    EXPECT_EQ(2u, Events());
}
