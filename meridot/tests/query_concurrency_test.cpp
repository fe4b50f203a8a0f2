// Hierarchy queries on several threads over one object model while another
// thread reloads the configuration from a private slapd into the same model
// and a third changes the agents' state as the state intake does. Before
// each load the agents are marked lost, so that the load deletes them and
// builds them anew while queries hold them, and reads the deleted ones for
// its journal under the model's lock. Every query must succeed with an
// answer that parses; the run is meant for ThreadSanitizer as much as for
// the answers (a lock taken in the wrong order shows there as an inversion).

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halcyra/server_services.h"
#include "meridot/activity_helper.h"
#include "meridot/config/get_zem_hierarchy_activity.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot_test_support.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_info_fake.h"
#include "slapd_server.h"
#include "tiberan/trace_settings_service.h"
#include "trace_lines.h"
#include "tracking_recorder.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CZemService;

constexpr wchar_t kHost[] = L"dirsrv.concurrency.test";
std::wstring const kDomain = L"d0000000-0000-4000-8000-0000000000c1";
std::wstring const kTemp = L"C:\\Server\\Temp\\";
std::wstring const kSession = L"5e55104e-0000-4000-8000-0000000000c1";
std::wstring const kKey = L"{7e000000-0000-4000-8000-0000000000c1}";

constexpr int kQueryThreads = 4;
// Each query thread runs at least this many queries, and goes on until the
// loader has finished this many loads, so that loads and queries overlap.
constexpr int kMinQueries = 8;
constexpr int kMinLoads = 20;
// Bounds the run should the loader stall.
constexpr int kMaxQueries = 400;

Rix::CObjectKey AgentKey(std::wstring const& sid) { return Rix::MakeObjectKey(L"Service", L"Vantorel", sid); }

std::wstring Sid(std::wstring const& self, unsigned rid) { return self.substr(0, self.rfind(L'-')) + L"-" + std::to_wstring(rid); }

// A GUID-shaped message id per query, so that every answer has a file of its own.
std::wstring MessageId(int thread, int query)
{
    wchar_t text[40];
    std::swprintf(text, 40, L"4d0c%04x-0000-4000-8000-%012x", static_cast<unsigned>(thread),
                  static_cast<unsigned>(query));
    return text;
}

class Hierarchy : public VelixServer::CGetZemHierarchyActivity {
public:
    using CGetZemHierarchyActivity::Run;
};

class CQueryServerFake : public meridot_test::CServerInfoFake {
public:
    std::wstring GetTempDirectory() override { return kTemp; }
    std::wstring GetArchiveDirectory() override { return L"C:\\Server\\Archive\\"; }
    std::wstring GetRepositoryDirectory() override { return L"C:\\Server\\Repository\\"; }
    void SetCorruptJournalPending(bool) override {}
    bool IsCorruptJournalPending() override { return false; }
};

class CEmptyRegistry : public meridot_test::CClientInfoRecorder {
public:
    TClients GetClients(std::wstring const&, std::wstring const&) override { return {}; }
};

class CNoNotices : public Halcyra::IZemPolicyNotifyService {
public:
    void NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>> const&) override {}
    void NotifyPolicyChanged(std::wstring const&, std::wstring const&) override {}
};

class CNoCommands : public Halcyra::IServerCommandService {
public:
    void NotifyChangeCryptoKey(std::list<SmartPtr<Rix::CRixObject>> const&) override {}
};

// Failures seen on the worker threads, reported once they are joined.
class CFailures {
public:
    void Add(std::string text)
    {
        std::lock_guard lock(m_lock);
        m_texts.push_back(std::move(text));
    }
    std::vector<std::string> Texts()
    {
        std::lock_guard lock(m_lock);
        return m_texts;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_texts;
};

class QueryConcurrency : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = new platform::ScopedMachineRoot();
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            throw std::runtime_error("JoinDomain failed");
        SmartPtr<qe::CNtSystemService> const system(
            new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
        s_self = system->GetDomainComputerSID()->toString();
        char pattern[] = "/tmp/merconc.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        using yarrick_test::Guid;
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", Guid(1)}, {"dc=alpha,dc=test", Guid(2)}};
        d.ous = {{"ou=Sales,dc=alpha,dc=test", Guid(3)}};
        d.computers = {{"cn=SRV,cn=Computers,dc=alpha,dc=test", s_self, Guid(100), "srv.alpha.test", 532480, "",
                        static_cast<unsigned>(::getuid())},
                       {"cn=SRV2,cn=Computers,dc=alpha,dc=test", Sid(s_self, 4100), Guid(101), "srv2.alpha.test",
                        532480, ""},
                       {"cn=PC1,ou=Sales,dc=alpha,dc=test", Sid(s_self, 4001), Guid(102), "pc1.alpha.test", 4096, ""},
                       {"cn=PC2,ou=Sales,dc=alpha,dc=test", Sid(s_self, 4002), Guid(103), "pc2.alpha.test", 4096, ""},
                       {"cn=PC3,ou=Sales,dc=alpha,dc=test", Sid(s_self, 4003), Guid(104), "pc3.alpha.test", 4096,
                        ""}};
        d.securityDomains = {{kDomain, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"srv.alpha.test", L"", kKey, 1}};
        Yarrick2::CCryptoKeyRecord key;
        key.publicCryptoKey = {1, 2, 3};
        key.date = 133000000000000000LL;
        d.keys = {{kDomain, kKey, L"", key, L"", 1}};
        d.records = {{true, kDomain, s_self, L"", 10},
                     {true, kDomain, Sid(s_self, 4100), s_self, 11},
                     {false, kDomain, Sid(s_self, 4001), s_self, 20},
                     {false, kDomain, Sid(s_self, 4002), Sid(s_self, 4100), 21},
                     {false, kDomain, Sid(s_self, 4003), s_self, 22}};
        std::string const base = s_folder + "/conc";
        std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
        std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
        s_server = new yarrick_test::SlapdServer(
            d.domainSuffix, std::map<std::string, std::string>{{"domain", base + "-domain.ldif"},
                                                               {"config", base + "-config.ldif"},
                                                               {"federation", base + "-federation.ldif"}});
        std::string const ldapi = s_server->Ldapi();
        Yarrick2::SetEndpoint(kHost, 389, std::wstring(ldapi.begin(), ldapi.end()));
    }

    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
        int status = 0;
        yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(s_folder), status);
        delete s_root;
        s_root = nullptr;
    }

    void SetUp() override
    {
        meridot_test::RegisterXmlFactories();
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        for (std::uint32_t const event : {600u, 601u, 616u, 640u, 641u})
            m_server->SwitchOff(event);
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(
                           new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(m_rixService));
        m_locator->Add(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(m_store));
        m_locator->Add(typeid(VelixServer::IClientInfoService), SmartPtr<qe::IService>(new CEmptyRegistry));
        m_locator->Add(typeid(Halcyra::IZemPolicyNotifyService), SmartPtr<qe::IService>(new CNoNotices));
        m_locator->Add(typeid(Halcyra::IServerCommandService), SmartPtr<qe::IService>(new CNoCommands));
        m_locator->Add(typeid(Tiberan::ITraceSettingsService),
                       SmartPtr<qe::IService>(new Tiberan::CTraceSettingsService));
        // With the server's own session open the load journals corrupted
        // objects: it reads the ones it deleted while it holds the model.
        m_locator->Add(typeid(VelixServer::ITrackingService), SmartPtr<qe::IService>(new meridot_test::CTrackingRecorder));
        m_server->SetSelfSessionId(L"self-session");
        VelixServer::CLoadZemConfigurationActivity().LoadRixFromStorage(m_provider);
        std::filesystem::remove_all(platform::HostPathFromWindows(kTemp));
        std::filesystem::create_directories(platform::HostPathFromWindows(kTemp));
        SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(m_provider);
        SmartPtr<Rix::CRixObject> session(
            new VelixServer::CSession(self->GetKey(), Rix::MakeObjectKey(L"Session", L"Logic", kSession)));
        m_rix->Insert(session);
        // SRV2 on, so that the walk goes below it too.
        SmartPtr<CHalcyra>(m_rix->Select(Rix::MakeObjectKey(L"Server", L"Vantorel", Sid(s_self, 4100))))
            ->SetState(CHalcyra::On);
    }

    void TearDown() override { m_store->Dispose(); }

    // One query with its own message id: the failure text, empty on success.
    std::string Query(int thread, int index)
    {
        std::wstring const id = MessageId(thread, index);
        SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(
            velix::messaging::GetMessageDefaultVersion(), L"GetZemHierarchy",
            L"<GetZemHierarchy><Scale>tree</Scale></GetZemHierarchy>");
        message->GetHeaders()->GetWellKnownHeaders().SetMessageID(id);
        message->GetHeaders()->GetWellKnownHeaders().SetSessionID(kSession);
        Hierarchy query;
        query.SetValue(Hierarchy::m_dpMessage, _value_t(message));
        query.Run(m_provider);
        _value_t const failure = query.GetValue(Hierarchy::m_dpException);
        if (failure.is_object()) {
            return std::string("query failed: ") +
                   value_cast<SmartPtr<qe::CExceptionHolder>>(failure)->GetException().what();
        }
        std::wstring const path = static_cast<std::wstring>(query.GetValue(Hierarchy::m_dpConfigurationFile));
        if (path != kTemp + id + L".vtcfg")
            return "unexpected answer file " + std::string(path.begin(), path.end());
        xml::pdocument document;
        if (!document.load_xml(std::string(path.begin(), path.end())))
            return "the answer does not parse: " + std::string(path.begin(), path.end());
        // This server is always there, whatever the load is doing.
        if ((document >> xml::nodelist(_bstr_t(L"/ZemConfiguration/ZemObjects/ZemObject[@id='" + s_self + L"']"))).length() != 1)
            return "this server is missing from " + std::string(path.begin(), path.end());
        return {};
    }

    static yarrick_test::SlapdServer* s_server;
    static platform::ScopedMachineRoot* s_root;
    static std::string s_folder;
    static std::wstring s_self;

    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new meridot_test::CLocatorProvider(m_locator)};
    SmartPtr<meridot_test::CTraceLines> m_lines{new meridot_test::CTraceLines};
    SmartPtr<CQueryServerFake> m_server{new CQueryServerFake};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<VelixServer::IRixService> m_rixService{new VelixServer::CRixService(m_rix)};
    SmartPtr<VelixServer::IYarrickService> m_store{new VelixServer::CYarrickServiceCore(
        SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, kHost, 3890, 636, 389, 0,
        L"DC={" + kDomain + L"},DC=Vantorel-GC")};
};

yarrick_test::SlapdServer* QueryConcurrency::s_server = nullptr;
platform::ScopedMachineRoot* QueryConcurrency::s_root = nullptr;
std::string QueryConcurrency::s_folder;
std::wstring QueryConcurrency::s_self;

TEST_F(QueryConcurrency, QueriesSucceedWhileTheConfigurationReloadsAndAgentsReportState)
{
    CFailures failures;
    std::atomic<int> loads{0};
    std::atomic<bool> loaderEnded{false};
    std::atomic<int> queriesRunning{kQueryThreads};
    std::atomic<int> answers{0};

    std::thread loader([&] {
        try {
            while (queriesRunning.load() > 0) {
                // The agents marked lost, so that every load deletes them and builds
                // them anew under the queries' walk.
                for (unsigned const rid : {4001u, 4002u, 4003u}) {
                    SmartPtr<Rix::CRixObject> const object = m_rix->TrySelect(AgentKey(Sid(s_self, rid)));
                    if (!object)
                        continue;
                    SmartPtr<CZemService::CReasonCorrupt> const reasons(new CZemService::CReasonCorrupt);
                    reasons->m_reasons[L"cn=PC" + std::to_wstring(rid - 4000)] = {kDomain,
                                                                                 {CZemService::CReasonCorrupt::Lost}};
                    SmartPtr<CZemService>(object)->SetReasonCorrupt(reasons);
                }
                VelixServer::CLoadZemConfigurationActivity().LoadRixFromStorage(m_provider);
                ++loads;
            }
        } catch (EGeneric const& e) {
            failures.Add(std::string("load failed: ") + e.what());
        }
        loaderEnded = true;
    });

    // As the state intake: each report carries the next marker; the session
    // flips between on and off, which also ends the agent's user sessions.
    std::thread intake([&] {
        try {
            ULONG marker = 0;
            while (queriesRunning.load() > 0) {
                ++marker;
                for (unsigned const rid : {4001u, 4002u}) {
                    SmartPtr<Rix::CRixObject> const object = m_rix->TrySelect(AgentKey(Sid(s_self, rid)));
                    if (!object)
                        continue;
                    SmartPtr<CZemService> const agent(object);
                    CZemService::CState state;
                    state.m_session = marker % 2;
                    state.m_productEnabled = marker % 3 == 0;
                    state.m_teReady = marker % 2 ? L"ready" : L"undefined";
                    agent->SetState(state, marker, CZemService::SenderMarker);
                    SmartPtr<VelixServer::CUserSessions> const sessions(new VelixServer::CUserSessions);
                    VelixServer::CUserSessions::CUserSession session;
                    session.m_userName = L"user" + std::to_wstring(marker);
                    session.m_userSID = Sid(s_self, 5000);
                    session.m_id = std::to_wstring(marker);
                    sessions->Add(session);
                    agent->SetUserSessions(sessions, marker, CZemService::SenderMarker);
                }
            }
        } catch (EGeneric const& e) {
            failures.Add(std::string("state change failed: ") + e.what());
        }
    });

    std::vector<std::thread> queries;
    for (int t = 0; t < kQueryThreads; ++t) {
        queries.emplace_back([&, t] {
            for (int i = 0; i < kMaxQueries; ++i) {
                if (i >= kMinQueries && (loads.load() >= kMinLoads || loaderEnded.load()))
                    break;
                std::string const failure = Query(t, i);
                if (!failure.empty()) {
                    failures.Add(failure);
                    break;
                }
                ++answers;
            }
            --queriesRunning;
        });
    }
    for (std::thread& query : queries)
        query.join();
    loader.join();
    intake.join();

    for (std::string const& failure : failures.Texts())
        ADD_FAILURE() << failure;
    RecordProperty("loads", loads.load());
    RecordProperty("answers", answers.load());
    EXPECT_GE(loads.load(), 1);
    EXPECT_GE(answers.load(), kQueryThreads * kMinQueries);
    // The answers for a second reader.
    int status = 0;
    std::string const out = yarrick_test::RunCommand(
        "xmllint --noout " + yarrick_test::Quote(platform::HostPathFromWindows(kTemp)) + "/*.vtcfg 2>&1", status);
    EXPECT_EQ(0, status) << out;
}

} // namespace
