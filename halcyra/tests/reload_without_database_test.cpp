// A started server whose database goes away under a console's forced
// hierarchy read: the reload fails with the lost connection, the read
// answers with that failure and ends itself, and the server still sees the
// loss and starts its reconnect, which ends once the database is back. The
// server's own PostgreSQL database and a private slapd behind its directory
// store; the request reaches the server's own channel dispatcher over the
// messaging library's reply channel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <stdlib.h>

#include "channel_dispatcher_core.h"
#include "cluster_outage.h"
#include "dispatch_support.h"
#include "halcyra.h"
#include "install_data.h"
#include "log_schema.h"
#include "meridot/activity_helper.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/guid.h"
#include "recording_trace.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "testsupport/pg_cluster.h"
#include "wait_until.h"
#include "yarrick/endpoint_map.h"

namespace {

namespace fs = std::filesystem;
namespace network = velix::network;
using halcyra_test::ClusterDown;
using halcyra_test::kDirectoryPort;
using halcyra_test::kInstall;
using halcyra_test::WaitUntil;

constexpr wchar_t kNoDbDirectoryHost[] = L"dirsrv.nodb.test";
std::wstring const kNoDbSecurityDomain = L"d0000000-0000-4000-8000-0000000000c8";
std::wstring const kNoDbConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000058}";
std::wstring const kNoDbSession = L"{5E55101D-0000-4000-8000-000000000058}";
constexpr char kLost[] = "[Halcyra::CHalcyra::HandleDbError] No connection to the database";
constexpr char kBack[] = "[Halcyra::CHalcyra::HandleDbError] Connected to the database";

class ReloadWithoutDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        WriteConfiguration();
        m_server = SmartPtr<Halcyra::CHalcyra>(new Halcyra::CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
        m_server->Start(kInstall);
        m_runtime = m_server->GetRuntime();
        m_locator = m_server->GetMainLocator();
        m_rix = m_server->GetObjectModel();
        dorvel_test::LoadLogSchema(m_db.Name());
        ASSERT_TRUE(m_server->WaitForDatabase());

        // The store holds this server and an agent below it that the model
        // does not have yet: the reload makes it and asks the client
        // registry, in the database, for its record.
        yarrick_test::SeedDirectory seed = halcyra_test::ServerSeed(kNoDbSecurityDomain);
        std::wstring const self = seed.records.front().sid;
        std::wstring const agent = self.substr(0, self.rfind(L'-')) + L"-1107";
        seed.computers.push_back({"cn=PC1107,cn=Computers,dc=alpha,dc=test", agent, yarrick_test::Guid(101),
                                  "pc1107.alpha.test", 4096, "", {}});
        seed.records.push_back({false, kNoDbSecurityDomain, agent, self, 20});
        char pattern[] = "/tmp/nodb.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_slapd = halcyra_test::StartSeededSlapd(seed, m_folder);
        std::string const ldapi = m_slapd->Ldapi();
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kNoDbDirectoryHost, kDirectoryPort,
                                           std::wstring(ldapi.begin(), ldapi.end())));
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            SmartPtr<qe::IServiceLocator>(m_locator), false, kNoDbDirectoryHost, 0, 0, kDirectoryPort, 0,
            L"DC={" + kNoDbSecurityDomain + L"},DC=Vantorel-GC"));
        m_locator->Remove(typeid(VelixServer::IYarrickService));
        m_locator->Add(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(m_directory));
        m_runtime->RemoveService(typeid(VelixServer::IYarrickService));
        m_runtime->AddService(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(m_directory));

        // This server's own object, and the console's session the
        // dispatcher admits the request under.
        Rix::CObjectKey const own =
            VelixServer::CActivityHelper::GetSelfServerKey(SmartPtr<qe::IServiceProvider>(m_runtime));
        Rix::CObjectKey const console = Rix::MakeObjectKey(L"Console", L"TamselMonitoring", kNoDbConsoleId);
        for (SmartPtr<Rix::CRixObject> object :
             {SmartPtr<Rix::CRixObject>(new VelixServer::CHalcyra(Rix::g_NullKey, own)),
              SmartPtr<Rix::CRixObject>(new Rix::CRixObject(Rix::g_NullKey, console)),
              SmartPtr<Rix::CRixObject>(
                  new VelixServer::CSession(console, Rix::MakeObjectKey(L"Session", L"Logic", kNoDbSession)))})
            m_rix->Insert(object);
        m_transport->SetFolder(L"C:\\Srv\\Replies\\");
        fs::create_directories(platform::HostPathFromWindows(L"C:\\Srv\\Replies\\"));
    }
    void TearDown() override
    {
        if (m_server)
            m_server->Stop();
        if (m_directory)
            m_directory->Dispose();
        m_slapd.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    void WriteConfiguration()
    {
        fs::create_directories(platform::HostPathFromWindows(kInstall));
        halcyra_test::CopyInstallData(kInstall);
        // The start delay keeps the post-initialisation away: the model holds
        // only what the test puts there.
        std::ofstream(platform::HostPathFromWindows(std::wstring(kInstall) + L"ServerConfig.xml"), std::ios::binary)
            << "<?xml version=\"1.0\"?>\n<ServerConfiguration><Properties>"
               "<TempDirectory>C:\\Srv\\Temp\\</TempDirectory>"
               "<DB type=\"2\" dataSource=\""
            << testsupport::PgCluster::Get().SocketFolder() << "\" schemaName=\"" << m_db.Name() << "\" userName=\""
            << testsupport::PgCluster::Get().Superuser()
            << "\" poolSize=\"1\"/>"
               "<System><DelayStart>3600</DelayStart><StartPause>0</StartPause></System>"
               "</Properties></ServerConfiguration>\n";
    }

    // The console's request, through the server's own dispatcher.
    std::wstring Send(std::wstring const& action, std::wstring const& body)
    {
        dispatch_test::Request request;
        request.action = action;
        request.sessionId = kNoDbSession;
        request.fromClass = L"Console";
        request.fromType = L"TamselMonitoring";
        request.fromId = kNoDbConsoleId;
        request.body = body;
        std::wstring const id = qe::CGuid::Generate()->toString();
        SmartPtr<velix::messaging::IMessage> const message = dispatch_test::Compose(request, id);
        std::wstring const bare = kNoDbSession.substr(1, kNoDbSession.size() - 2);
        SmartPtr<network::IReplyChannel> const channel(new network::CHttpClientReplyChannel(
            qe::CGuid::Generate()->toString(), message, SmartPtr<qe::IServiceLocator>(m_locator), m_transport.get(),
            qe::CGuid(bare)));
        m_server->GetChannelDispatcher()->Dispatch(channel);
        return id;
    }
    std::size_t Traced(char const* text) const { return m_trace->CountContaining(text); }

    testsupport::PgDatabaseTest m_db;
    platform::ScopedMachineRoot m_root;
    SmartPtr<quornel_test::CRecordingTrace> m_trace{new quornel_test::CRecordingTrace};
    SmartPtr<dispatch_test::CReplyTransport> m_transport{new dispatch_test::CReplyTransport};
    SmartPtr<Halcyra::CHalcyra> m_server;
    SmartPtr<Velix::CVelixRuntime> m_runtime;
    SmartPtr<qe::CServiceLocator> m_locator;
    SmartPtr<Rix::IRix> m_rix;
    std::string m_folder;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
};

TEST_F(ReloadWithoutDatabase, AHierarchyReadThatEndsItselfOnALostDatabaseStillStartsTheReconnect)
{
    ASSERT_EQ(0u, Traced(kLost));
    ClusterDown down;
    std::wstring const id =
        Send(L"GetZemHierarchy", L"<GetZemHierarchy><Scale>all</Scale><ForceReadPersistentStorage>true"
                                 L"</ForceReadPersistentStorage></GetZemHierarchy>");
    dispatch_test::Answer const answer = m_transport->WaitAnswer(id);
    EXPECT_EQ(L"Exception", answer.action) << std::string(answer.body.begin(), answer.body.end());
    EXPECT_EQ(1u, m_transport->AnswerCount());
    ASSERT_TRUE(WaitUntil([&] { return Traced(kLost) == 1; })) << "the loss was not seen";
    EXPECT_EQ(0u, Traced(kBack));

    down.Up();
    EXPECT_TRUE(WaitUntil([&] { return Traced(kBack) == 1; })) << "the reconnect did not end";
    EXPECT_EQ(1u, Traced(kLost));
}

} // namespace
