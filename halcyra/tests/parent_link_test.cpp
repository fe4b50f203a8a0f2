// The link to the parent server on a fully started server (private
// PostgreSQL with the system's schema, private slapd with this server's
// record), against the scripted ZEMP server on loopback standing in for the
// parent's web extension: real HTTPS, the real client transport and the real
// upstream listener. The session in the object model, a request the parent
// sends down and its answer, reconnects, the journal records of failed
// attempts read back from the database, and Stop from every state.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_outage.h"
#include "drumlet/runtime.h"
#include "halcyra.h"
#include "halcyra/server_services.h"
#include "install_data.h"
#include "ko/strings.h"
#include "log_schema.h"
#include "meridot/activity_helper.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "platform/services.h"
#include "platform/winhttp_connect_map.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "qe/type_info.h"
#include "quornel/communication_timeout.h"
#include "quornel/session.h"
#include "recording_trace.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "testsupport/pg_cluster.h"
#include "wait_until.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/types.h"
#include "zemp_test_server.h"

namespace {

using Halcyra::CHalcyra;
using halcyra_test::Cluster;
using halcyra_test::kDirectoryPort;
using halcyra_test::kInstall;
using halcyra_test::PollUntil;

constexpr wchar_t kParentLinkDirectoryHost[] = L"dirsrv.parentlink.test";
std::wstring const kParentLinkSecurityDomain = L"d0000000-0000-4000-8000-0000000000b1";
// The parent's host name is the one the test certificate is made out for.
constexpr wchar_t kParentHost[] = L"server";
std::wstring const kLinkedParentSid = L"S-1-5-21-7-7-7-2000";
constexpr char kConnectFailed[] = "[Halcyra::CHalcyra::Connect] Failed to open a session with an upstream server";

class CIgnoredPolicyNotices final : public Halcyra::IZemPolicyNotifyService {
public:
    void NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>> const&) override {}
    void NotifyPolicyChanged(std::wstring const&, std::wstring const&) override {}
};

class ParentLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(velix_test::CertificateFolder().empty());
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        dorvel_test::LoadLogSchema(m_db.Name());
        char pattern[] = "/tmp/parentlink.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        yarrick_test::SeedDirectory d = halcyra_test::ServerSeed(kParentLinkSecurityDomain);
        m_slapd = halcyra_test::StartSeededSlapd(d, m_folder);
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kParentLinkDirectoryHost, kDirectoryPort, as_wstring(m_slapd->Ldapi())));
        platform::ResetServices();
        for (wchar_t const* name : {L"ADAM_Vantorel", L"ADAM_Vantorel-GC"}) {
            platform::DefineService(name);
            ASSERT_TRUE(platform::SetServiceState(name, SERVICE_RUNNING));
        }
    }
    void TearDown() override
    {
        m_readers = false;
        for (std::thread& reader : m_readerThreads) {
            reader.join();
        }
        if (m_server) {
            m_server->Stop();
        }
        m_server = nullptr;
        m_parent.reset();
        platform::WinHttpClearConnectMap();
        m_slapd.reset();
        platform::ResetServices();
        int status = 0;
        yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(m_folder), status);
    }

    // Starts the server through post-initialisation: the watchdog runs then.
    void StartServer(DWORD pause, std::string const& system = "")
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
            << as_string(kParentLinkDirectoryHost) << "</Name><LocalPort>" << kDirectoryPort
            << "</LocalPort><DomainDN>DC={"
            << as_string(kParentLinkSecurityDomain)
            << "},DC=Vantorel-GC</DomainDN></DirectoryService>"
               "<System><DelayStart>0</DelayStart><StartPause>0</StartPause>"
            << system << "</System></Properties></ServerConfiguration>\n";
        m_server = SmartPtr<CHalcyra>(new CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
        m_server->SetParentLinkPause(pause);
        m_server->Start(kInstall);
        SmartPtr<Velix::CVelixRuntime> const runtime = m_server->GetRuntime();
        qe::TypeInfo const key(typeid(Halcyra::IZemPolicyNotifyService));
        runtime->RemoveService(key);
        ASSERT_TRUE(runtime->AddService(key, SmartPtr<qe::IService>(new CIgnoredPolicyNotices)));
        ASSERT_TRUE(WaitTraced("[Halcyra::CHalcyra::Initialize] ClientSessionWatchDog: started")) << AllTrace();
        ASSERT_TRUE(WaitTraced("[Halcyra::CHalcyra::ClientSessionWatchDog] No parent servers")) << AllTrace();
    }

    // The scripted parent; the polls of its n-th session as given.
    void StartParent(std::string const& sessionPolls)
    {
        m_parent = std::make_unique<quornel_test::ZempServer>(std::string("{\"envelopes\": \"") +
                                                              VELIX_ENVELOPE_CODE_DIR + "\", \"session_polls\": " +
                                                              sessionPolls + "}");
        ASSERT_NE(m_parent->Port(), 0);
        platform::WinHttpMapConnect(std::wstring(kParentHost) + L":443",
                                    L"127.0.0.1:" + std::to_wstring(m_parent->Port()));
    }

    SmartPtr<Rix::IRix> Model() const { return m_server->GetObjectModel(); }
    SmartPtr<VelixServer::CHalcyra> Self() const
    {
        return VelixServer::CActivityHelper::GetSelfServer(SmartPtr<qe::IServiceProvider>(m_server->GetRuntime()));
    }
    Rix::CObjectKey ParentKey() const { return Rix::MakeObjectKey(L"Server", L"Vantorel", kLinkedParentSid); }

    // The parent in the model, with the certificate its web extension
    // presents (or none), and this server moved below it.
    void AddParent(bool certificate)
    {
        SmartPtr<VelixServer::CHalcyra> const parent(new VelixServer::CHalcyra(Rix::g_NullKey, ParentKey()));
        parent->SetHostName(kParentHost);
        if (certificate) {
            parent->SetServerCertificate(SmartPtr<VelixServer::CHalcyra::ByteBox>(new VelixServer::CHalcyra::ByteBox(
                velix_test::Bytes(velix_test::CertificateFolder() + "/good.der"))));
        }
        SmartPtr<Rix::CRixObject> node(parent);
        Model()->Insert(node);
        Self()->SetParentKey(ParentKey());
        m_server->ReconnectParentServer();
    }

    // The session the link keeps, once it is in the model as well.
    std::wstring WaitLinked(std::wstring const& other = L"")
    {
        std::wstring id;
        EXPECT_TRUE(PollUntil([&] {
            SmartPtr<velix::network::ISession> const session = m_server->GetParentSession();
            if (!session) {
                return false;
            }
            id = session->GetSessionParameters().GetSessionGuid().toString();
            return id != other && Model()->TrySelect(SessionKey(id));
        })) << AllTrace();
        return id;
    }
    static Rix::CObjectKey SessionKey(std::wstring const& id) { return Rix::MakeObjectKey(L"Session", L"Logic", id); }

    int Exchanges(std::string const& action, std::string const& more = "") const
    {
        std::vector<std::string> texts{"\"action\": \"" + action + "\""};
        if (!more.empty()) {
            texts.push_back(more);
        }
        return m_parent->Count("exchange", texts);
    }

    // Other threads reading the parent session all along.
    void StartReaders()
    {
        m_readers = true;
        for (int i = 0; i < 4; ++i) {
            m_readerThreads.emplace_back([this] {
                while (m_readers) {
                    if (SmartPtr<velix::network::ISession> const session = m_server->GetParentSession()) {
                        session->GetSessionParameters().GetSessionGuid();
                    }
                    std::this_thread::yield();
                }
            });
        }
    }

    // "code|template|result|parameters" of each record of the self session.
    std::vector<std::string> Journal() const
    {
        bool ok = false;
        std::string const out = Cluster().Psql(
            m_db.Name(),
            "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
            "array_to_string(xpath('/ps/p/@v', a.actionparameters::xml)::text[], ';') "
            "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
            "where s.sessionguid = '" + as_string(m_server->GetSelfSessionId()) + "' and a.actioncode = 40 "
            "order by a.sessionactionid",
            &ok);
        EXPECT_TRUE(ok);
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < out.size()) {
            std::size_t const end = out.find('\n', at);
            std::string const line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!line.empty()) {
                lines.push_back(line);
            }
            at = end == std::string::npos ? out.size() : end + 1;
        }
        return lines;
    }

    std::size_t Count(std::string const& text) const { return m_trace->CountContaining(text); }
    std::string ParentLog() const
    {
        std::string all;
        for (char const* what : {"frame", "event", "exchange", "answer", "bad"}) {
            for (std::string const& line : m_parent->Lines(what)) {
                all += line.substr(0, 400) + "\n";
            }
        }
        return all;
    }
    // The errors the watchdog caught, as it traced them.
    std::size_t WatchdogErrors() const
    {
        std::size_t n = 0;
        for (std::string const& line : m_trace->InCategory(qe::ITraceService::Exception)) {
            n += line.find("[Halcyra::CHalcyra::ClientSessionWatchDog] ") != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool WaitTraced(std::string const& text, std::size_t count = 1) const
    {
        return PollUntil([&] { return Count(text) >= count; });
    }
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

    platform::ScopedMachineRoot m_root;
    testsupport::PgDatabaseTest m_db;
    std::string m_folder;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    std::unique_ptr<quornel_test::ZempServer> m_parent;
    SmartPtr<quornel_test::CRecordingTrace> m_trace{new quornel_test::CRecordingTrace};
    SmartPtr<CHalcyra> m_server;
    std::atomic<bool> m_readers{false};
    std::vector<std::thread> m_readerThreads;
};

// Linked: the session is in the model below this server, the parent's
// request on "ZemClient" gets its answer; a reconnect closes the session,
// removes it and opens a new one, while other threads read the session.
TEST_F(ParentLink, TheSessionStandsInTheModelAnswersTheParentAndComesBackAfterAReconnect)
{
    StartServer(0, "<HideConfigurationNames>false</HideConfigurationNames>");
    StartParent(R"([[{"kind": "envelope_event", "port": "ZemClient", "action": "Test.Ask", "body": "q"},
                     {"kind": "hold"}], [{"kind": "hold"}]])");
    StartReaders();
    // The session takes its time-outs from this server's transport settings,
    // each value from its own setting.
    Yarrick2::HttpTransportSettings settings;
    settings.ResolveTimeout = 61;
    settings.ConnectTimeout = 62;
    settings.SendTimeout = 63;
    settings.ReceiveTimeout = 999;
    settings.BufferSize = 1100;
    settings.TransmitionBlockSize = 1200;
    settings.TransmitionBlockTimeout = 64;
    settings.ClientPollingTimeout = 190;
    settings.ClientResponseTimeout = 66;
    Self()->SetHttpTransportSettings(
        SmartPtr<VelixServer::CZemObject::HttpTransportBox>(new VelixServer::CZemObject::HttpTransportBox(settings)));
    AddParent(true);
    std::wstring const first = WaitLinked();
    ASSERT_FALSE(first.empty());
    {
        SmartPtr<velix::network::ISession> const session = m_server->GetParentSession();
        ASSERT_TRUE(session);
        velix::network::CCommunicationTimeout const& t = session->GetSessionParameters().GetCommunicationTimeout();
        EXPECT_EQ((std::vector<std::uint32_t>{61, 62, 63, 64, 1200, 1100, 190, 66}),
                  (std::vector<std::uint32_t>{t.GetResolveTimeout(), t.GetConnectTimeout(), t.GetSendTimeout(),
                                              t.GetTransmissionBlockTimeout(), t.GetTransmissionBlockSize(),
                                              t.GetReceiveBlockSize(), t.GetClientPollingTimeout(),
                                              t.GetClientResponseTimeout()}));
    }
    EXPECT_TRUE(WaitTraced("[Halcyra::CHalcyra::ClientSessionWatchDog] Parent server: server")) << AllTrace();

    SmartPtr<VelixServer::CSession> const record(Model()->Select(SessionKey(first)));
    ASSERT_TRUE(record);
    SmartPtr<VelixServer::CHalcyra> const self = Self();
    EXPECT_EQ(self->GetKey(), record->GetParentKey());
    EXPECT_EQ(self->GetHostName(), record->GetUserName());
    EXPECT_EQ(self->GetKey().GetInstanceID(), record->GetUserSid());
    EXPECT_EQ(0x1065u, record->GetAccessMask());
    EXPECT_EQ(1, Exchanges("OpenSession", as_string(first)));

    // The parent's request came down the upstream listener and was answered
    // under the event's task.
    EXPECT_TRUE(PollUntil([&] { return m_parent->Count("exchange", {"\"reply\": true"}) == 1; })) << ParentLog();
    EXPECT_EQ(1, m_parent->Count("event"));

    m_server->ReconnectParentServer();
    std::wstring const second = WaitLinked(first);
    EXPECT_NE(first, second);
    EXPECT_FALSE(Model()->TrySelect(SessionKey(first)));
    EXPECT_EQ(1, Exchanges("CloseSession", as_string(first)));
    EXPECT_EQ(1, Exchanges("OpenSession", as_string(second)));
    EXPECT_EQ(1u, Count("[Halcyra::CHalcyra::Connect] Session with the upstream server closed"));
    EXPECT_EQ(0u, Count(kConnectFailed)) << AllTrace();
    EXPECT_TRUE(Journal().empty());

    // The parent goes away: the lost connection ends the link, the session
    // leaves the model, and the attempts that follow are journaled once.
    m_parent->Stop();
    EXPECT_TRUE(PollUntil([&] { return !m_server->GetParentSession() && !Model()->TrySelect(SessionKey(second)); }))
        << AllTrace();
    ASSERT_TRUE(WaitTraced(kConnectFailed, 3)) << AllTrace();
    std::vector<std::string> const journal = Journal();
    ASSERT_EQ(1u, journal.size()) << AllTrace();
    EXPECT_EQ(0u, journal[0].rfind("40|840|1|server;" + as_string(kLinkedParentSid) + ";", 0)) << journal[0];
}

// Every pass that fails is followed by the pause and a new pass: a parent
// that is not in the model, one without a certificate (no journal record),
// one that cannot be reached (one record per distinct error text), and a
// session that fails after it was opened (closed again, gone from the model).
TEST_F(ParentLink, FailedPassesAreRetriedAndEachDistinctErrorIsJournaledOnce)
{
    StartServer(0);
    // A parent key naming nothing: the pass raises, the watchdog goes on.
    Self()->SetParentKey(ParentKey());
    m_server->ReconnectParentServer();
    ASSERT_TRUE(PollUntil([&] { return WatchdogErrors() >= 3; })) << AllTrace();
    Self()->SetParentKey(Rix::g_NullKey);

    // No certificate: traced each pass, nothing journaled.
    std::size_t const before = Count("certificate is not specified");
    AddParent(false);
    ASSERT_TRUE(WaitTraced("[Halcyra::CHalcyra::Connect] The parent servers certificate is not specified",
                           before + 3))
        << AllTrace();
    EXPECT_TRUE(WaitTraced("[Halcyra::CHalcyra::ClientSessionWatchDog] Parent server: *****")) << AllTrace();
    EXPECT_TRUE(Journal().empty());

    // Nothing listens where the parent is: the same error on every pass.
    SmartPtr<VelixServer::CHalcyra>(Model()->Select(ParentKey()))
        ->SetServerCertificate(SmartPtr<VelixServer::CHalcyra::ByteBox>(
            new VelixServer::CHalcyra::ByteBox(velix_test::Bytes(velix_test::CertificateFolder() + "/good.der"))));
    platform::WinHttpMapConnect(std::wstring(kParentHost) + L":443", L"127.0.0.1:1");
    std::size_t const failed = Count(kConnectFailed);
    ASSERT_TRUE(WaitTraced(kConnectFailed, failed + 3)) << AllTrace();
    std::vector<std::string> journal = Journal();
    ASSERT_EQ(1u, journal.size()) << AllTrace();
    std::string const prefix = "40|840|1|server;" + as_string(kLinkedParentSid) + ";";
    EXPECT_EQ(0u, journal[0].rfind(prefix, 0)) << journal[0];
    // Then the session's GUID and last the error text.
    ASSERT_GT(journal[0].size(), prefix.size() + 37);
    EXPECT_EQ(';', journal[0][prefix.size() + 36]) << journal[0];
    EXPECT_NE(std::string::npos, journal[0].find("12029", prefix.size() + 37)) << journal[0];

    // The parent answers, but the session cannot be recorded in the model:
    // the link closes it again, and the new error is journaled once.
    struct CRefuseSessions {
        void OnInserting(SmartPtr<Rix::CRixObject>& object)
        {
            if (Rix::GetClassValue(object->GetKey()) == L"Session") {
                qe::Guard::ThrowInvalidOperationException(L"Insert", L"refused by the test",
                                                          QE_THROW_PLACE("ParentLinkTest"));
            }
        }
    } refuse;
    Model()->GetEvents()->OnInserting()->Add(std::make_pair(&refuse, &CRefuseSessions::OnInserting));
    StartParent(R"([])");
    EXPECT_TRUE(PollUntil([&] { return Exchanges("CloseSession") >= 2; })) << AllTrace();
    EXPECT_FALSE(m_server->GetParentSession());
    for (SmartPtr<Rix::CRixObject> const& session : Model()->Select(Rix::MakeObjectType(L"Session", L"Logic"))) {
        EXPECT_NE(Self()->GetKey(), session->GetParentKey());
    }
    Model()->GetEvents()->OnInserting()->Remove(std::make_pair(&refuse, &CRefuseSessions::OnInserting));
    EXPECT_GE(Exchanges("OpenSession"), 2);
    journal = Journal();
    ASSERT_EQ(2u, journal.size()) << AllTrace();
    EXPECT_NE(std::string::npos, journal[1].find("refused by the test")) << journal[1];
}

// Stop ends the watchdog from each of its states without waiting out any
// period: without a parent, linked, and in the pause after a failure.
TEST_F(ParentLink, StopEndsTheWatchdogFromEveryState)
{
    struct Case {
        char const* state;
        bool parent;
        bool reachable;
    };
    for (Case const& c : {Case{"waiting without a parent", false, false}, Case{"linked", true, true},
                          Case{"pausing after a failure", true, false}}) {
        SCOPED_TRACE(c.state);
        m_trace = SmartPtr<quornel_test::CRecordingTrace>(new quornel_test::CRecordingTrace);
        // Periods of an hour: only the stop event can end the waits.
        StartServer(3600 * 1000, "<ParentServerReconnectPeriod>3600</ParentServerReconnectPeriod>");
        if (c.reachable) {
            StartParent(R"([[{"kind": "hold"}]])");
        } else {
            platform::WinHttpMapConnect(std::wstring(kParentHost) + L":443", L"127.0.0.1:1");
        }
        if (c.parent) {
            AddParent(true);
            if (c.reachable) {
                WaitLinked();
            } else {
                ASSERT_TRUE(WaitTraced(kConnectFailed)) << AllTrace();
            }
        }
        auto const began = std::chrono::steady_clock::now();
        m_server->Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(1));
        EXPECT_FALSE(m_server->GetParentSession());
        if (c.reachable) {
            EXPECT_EQ(1u, Count("[Halcyra::CHalcyra::Connect] Session with the upstream server closed")) << AllTrace();
        }
        m_server = nullptr;
        m_parent.reset();
        platform::WinHttpClearConnectMap();
    }
}

} // namespace
