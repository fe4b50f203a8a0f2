// The configuration load end to end: a private slapd holds one security
// domain with this server, an agent, an organisational unit with a linked
// policy and the domain's active key; the load reconciles a real object
// model with it and builds the consoles' notice.

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halcyra/server_services.h"
#include "ko/lock.h"
#include "load_services.h"
#include "meridot/activity_helper.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/account_store.h"
#include "platform/format.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "qe/sid.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/message.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/crypto_key.h"
#include "rixserver/federation.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "seeded_directory.h"
#include "server_info_fake.h"
#include "slapd_server.h"
#include "tiberan/trace_settings_service.h"
#include "trace_lines.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using meridot_test::AgentKey;
using meridot_test::kLocalPort;
using meridot_test::kSales;
using meridot_test::SelfSid;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CZemService;
namespace msg = VelixServer::msg;

constexpr wchar_t kLoadHost[] = L"dirsrv.load.test";
std::wstring const kLoadDomain = L"d0000000-0000-4000-8000-0000000000d1";
std::wstring const kLoadKey = L"{7e000000-0000-4000-8000-0000000000d1}";
std::wstring const kLoadPolicy = L"{11111111-0000-0000-0000-0000000000d1}";

class RixLoad : public VelixServer::CLoadZemConfigurationActivity {
public:
    using CLoadZemConfigurationActivity::m_cryptoKeysChanged;
    using CLoadZemConfigurationActivity::m_hierarchyChanged;
    using CLoadZemConfigurationActivity::m_propertiesLoaded;
    using CLoadZemConfigurationActivity::m_uaStatisticsChanged;
    using CLoadZemConfigurationActivity::Run;

    std::wstring Text(SmartPtr<Velix::CDependencyProperty> const& property)
    {
        return static_cast<std::wstring>(GetValue(property));
    }
    SmartPtr<velix::messaging::IMessage> Message(SmartPtr<Velix::CDependencyProperty> const& property)
    {
        return value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(property));
    }
    SmartPtr<qe::CExceptionHolder> Failure()
    {
        _value_t const value = GetValue(m_dpException);
        if (!value.has_value() || !value.is_object())
            return {};
        return value_cast<SmartPtr<qe::CExceptionHolder>>(value);
    }
};

// The running server with the counts the load changes.
class CLoadServerFake : public meridot_test::CServerInfoFake {
public:
    LONG BeginConfigurationLoad() override { return ++m_loads; }
    LONG EndConfigurationLoad() override
    {
        ++m_ended;
        return --m_loads;
    }
    void SetCorruptJournalPending(bool pending) override { m_pending = pending; }
    bool IsCorruptJournalPending() override { return m_pending; }
    std::wstring GetTempDirectory() override { return L"C:\\Server\\Temp"; }
    std::wstring GetArchiveDirectory() override { return L"C:\\Server\\Archive"; }
    std::wstring GetRepositoryDirectory() override { return L"C:\\Server\\Repository"; }

    std::atomic<LONG> m_loads{0};
    std::atomic<int> m_ended{0};
    std::atomic<bool> m_pending{false};
};

// The client registry as a fresh server has it: nobody has reported yet.
class CRecordingRegistry : public meridot_test::CClientInfoRecorder {
public:
    TClients GetClients(std::wstring const&, std::wstring const&) override
    {
        if (m_fail)
            throw std::runtime_error("registry gone");
        return {};
    }
    void RemoveClients(std::vector<CClientId> const& clients) override
    {
        std::lock_guard lock(m_lock);
        for (CClientId const& c : clients)
            m_removed.push_back(c.id);
    }
    std::vector<std::wstring> Removed()
    {
        std::lock_guard lock(m_lock);
        return m_removed;
    }

    std::atomic<bool> m_fail{false};

private:
    std::mutex m_lock;
    std::vector<std::wstring> m_removed;
};

class CLoadPolicyNotices : public Halcyra::IZemPolicyNotifyService {
public:
    void NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>> const& owners) override
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back(owners);
    }
    void NotifyPolicyChanged(std::wstring const&, std::wstring const&) override
    {
        meridot_test::NotInTheTest("single notices");
    }
    std::vector<std::vector<std::pair<std::wstring, std::wstring>>> Calls()
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::vector<std::vector<std::pair<std::wstring, std::wstring>>> m_calls;
};

class CSyncRecorder : public Halcyra::IFdSyncService {
public:
    void Synchronize(Rix::CObjectKey const& server, std::int32_t mode) override
    {
        {
            std::lock_guard lock(m_lock);
            m_calls.push_back(server.GetInstanceID() + L"/" + std::to_wstring(mode));
        }
        if (m_fail)
            qe::Guard::ThrowInvalidOperationException(L"Synchronize");
    }
    void SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const&) override
    {
        meridot_test::NotInTheTest("SetSchedule");
    }
    std::vector<std::wstring> Calls()
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

    std::atomic<bool> m_fail{false};

private:
    std::mutex m_lock;
    std::vector<std::wstring> m_calls;
};

class CCommandTargetCounts : public Halcyra::IServerCommandService {
public:
    void NotifyChangeCryptoKey(std::list<SmartPtr<Rix::CRixObject>> const& targets) override
    {
        std::lock_guard lock(m_lock);
        m_targets.push_back(targets.size());
    }
    std::vector<std::size_t> Targets()
    {
        std::lock_guard lock(m_lock);
        return m_targets;
    }

private:
    std::mutex m_lock;
    std::vector<std::size_t> m_targets;
};

class LoadRix : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = new platform::ScopedMachineRoot();
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            throw std::runtime_error("JoinDomain failed");
        s_self = SelfSid();
        s_agent = s_self.substr(0, s_self.rfind(L'-')) + L"-4001";
        char pattern[] = "/tmp/merload.XXXXXX";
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
                       {"cn=PC1,ou=Sales,dc=alpha,dc=test", s_agent, Guid(101), "pc1.alpha.test", 4096, ""}};
        d.securityDomains = {
            {kLoadDomain, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"srv.alpha.test", L"", kLoadKey, 1}};
        d.records = {{true, kLoadDomain, s_self, L"", 10}, {false, kLoadDomain, s_agent, s_self, 20}};
        Yarrick2::CCryptoKeyRecord key;
        key.publicCryptoKey = {1, 2, 3};
        key.date = 133000000000000000LL;
        d.keys = {{kLoadDomain, kLoadKey, L"", key, L"first key", 1}};
        d.containerPolicies = {{kLoadDomain, kSales, {{kLoadPolicy, L"", 3, 7, L"Firewall", L"<p/>", L""}}}};
        std::string const base = s_folder + "/load";
        std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
        std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
        s_server = new yarrick_test::SlapdServer(
            d.domainSuffix, std::map<std::string, std::string>{{"domain", base + "-domain.ldif"},
                                                               {"config", base + "-config.ldif"},
                                                               {"federation", base + "-federation.ldif"}});
        std::string const ldapi = s_server->Ldapi();
        Yarrick2::SetEndpoint(kLoadHost, kLocalPort, std::wstring(ldapi.begin(), ldapi.end()));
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
        // The journal is tested on its own; here every load record is switched off.
        for (std::uint32_t const event : {600u, 601u, 616u, 640u, 641u})
            m_server->SwitchOff(event);
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(
                           new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(m_rixService));
        m_locator->Add(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(m_store));
        m_locator->Add(typeid(VelixServer::IClientInfoService), SmartPtr<qe::IService>(m_registry));
        m_locator->Add(typeid(Halcyra::IZemPolicyNotifyService), SmartPtr<qe::IService>(m_notices));
        m_locator->Add(typeid(Halcyra::IServerCommandService), SmartPtr<qe::IService>(m_commands));
        m_locator->Add(typeid(Halcyra::IFdSyncService), SmartPtr<qe::IService>(m_sync));
        m_locator->Add(typeid(Tiberan::ITraceSettingsService), SmartPtr<qe::IService>(m_traceSettings));
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", velix::network::CCommunicationTimeout());
        m_locator->Add(typeid(velix::network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
    }

    void TearDown() override
    {
        // The manager holds the locator that holds it.
        m_manager->Dispose();
        m_store->Dispose();
    }

    std::wstring Unchanged() const
    {
        std::wstring text;
        for (unsigned const kind : {msg::KindSecurityDomains, msg::KindServers, msg::KindAgents, msg::KindContainers}) {
            std::wstring const name = meridot_test::LoadText(kind);
            text += platform::FormatW(meridot_test::LoadText(msg::ObjectsDeleted).c_str(), name.c_str(), L"0");
            text += platform::FormatW(meridot_test::LoadText(msg::ObjectsCreated).c_str(), name.c_str(), L"0");
        }
        return text;
    }

    bool Traced(std::wstring const& part)
    {
        for (auto const& [category, line] : m_lines->Lines())
            if (line.find(part) != std::wstring::npos)
                return true;
        return false;
    }

    static yarrick_test::SlapdServer* s_server;
    static platform::ScopedMachineRoot* s_root;
    static std::string s_folder;
    static std::wstring s_self;
    static std::wstring s_agent;

    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new meridot_test::CLocatorProvider(m_locator)};
    SmartPtr<meridot_test::CTraceLines> m_lines{new meridot_test::CTraceLines};
    SmartPtr<CLoadServerFake> m_server{new CLoadServerFake};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<VelixServer::IRixService> m_rixService{new VelixServer::CRixService(m_rix)};
    SmartPtr<VelixServer::IYarrickService> m_store{new VelixServer::CYarrickServiceCore(
        SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, kLoadHost, 3890, 636, kLocalPort, 0,
        L"DC={" + kLoadDomain + L"},DC=Vantorel-GC")};
    SmartPtr<CRecordingRegistry> m_registry{new CRecordingRegistry};
    SmartPtr<CLoadPolicyNotices> m_notices{new CLoadPolicyNotices};
    SmartPtr<CCommandTargetCounts> m_commands{new CCommandTargetCounts};
    SmartPtr<CSyncRecorder> m_sync{new CSyncRecorder};
    SmartPtr<Tiberan::CTraceSettingsService> m_traceSettings{new Tiberan::CTraceSettingsService};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
};

yarrick_test::SlapdServer* LoadRix::s_server = nullptr;
platform::ScopedMachineRoot* LoadRix::s_root = nullptr;
std::string LoadRix::s_folder;
std::wstring LoadRix::s_self;
std::wstring LoadRix::s_agent;

TEST_F(LoadRix, AFirstLoadBuildsTheHierarchyAndASecondFindsNothingChanged)
{
    RixLoad first;
    first.LoadRixFromStorage(m_provider);

    SmartPtr<VelixServer::CSecurityDomain> const domain(
        m_rix->Select(Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", kLoadDomain)));
    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(m_provider);
    EXPECT_EQ(CHalcyra::On, self->GetState());
    EXPECT_EQ(kLoadDomain, self->GetSecurityDomainId());
    EXPECT_EQ(L"C:\\Server\\Temp", self->GetTempDirectory());
    SmartPtr<CZemService> const agent(m_rix->Select(AgentKey(s_agent)));
    EXPECT_EQ(self->GetKey(), agent->GetParentKey());
    EXPECT_EQ(L"pc1.alpha.test", agent->GetHostName());
    SmartPtr<VelixServer::CAdObject> const sales(m_rix->Select(Rix::MakeObjectKey(L"ActiveDirectory", L"OU", kSales)));
    EXPECT_EQ(1u, sales->GetPolicyContainer()->GetPolicies().size());
    EXPECT_EQ(sales->GetKey().GetInstanceID(), agent->GetADContainer());
    SmartPtr<VelixServer::CryptoKey> const key(
        m_rix->Select(Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", kLoadKey)));
    EXPECT_EQ(VelixServer::CryptoKey::Active, key->GetStatus());
    EXPECT_EQ(domain->GetKey(), key->GetParentKey());

    std::wstring const changes = first.Text(RixLoad::m_dpObjectList);
    EXPECT_NE(std::wstring::npos, changes.find(L"srv.alpha.test")) << changes;
    EXPECT_NE(std::wstring::npos, changes.find(L"pc1.alpha.test")) << changes;
    EXPECT_FALSE(static_cast<bool>(first.GetValue(RixLoad::m_dpNeedWriteConfiguration)));
    EXPECT_TRUE(first.m_hierarchyChanged);
    EXPECT_TRUE(first.m_cryptoKeysChanged);
    EXPECT_TRUE(first.m_propertiesLoaded);
    EXPECT_TRUE(first.m_policiesChanged);
    EXPECT_TRUE(first.m_uaStatisticsChanged);
    // The own agents hear of the new key once.
    EXPECT_EQ(std::vector<std::size_t>{1}, m_commands->Targets());

    RixLoad second;
    second.LoadRixFromStorage(m_provider);
    EXPECT_EQ(Unchanged(), second.Text(RixLoad::m_dpObjectList));
    EXPECT_TRUE(static_cast<bool>(second.GetValue(RixLoad::m_dpNeedWriteConfiguration)));
    EXPECT_FALSE(second.m_hierarchyChanged);
    EXPECT_FALSE(second.m_cryptoKeysChanged);
    EXPECT_FALSE(second.m_policiesChanged);
    EXPECT_TRUE(second.m_propertiesLoaded);
    // Stable objects stay the same objects.
    EXPECT_EQ(agent, SmartPtr<CZemService>(m_rix->Select(AgentKey(s_agent))));
    EXPECT_EQ(self, CActivityHelper::GetSelfServer(m_provider));
    EXPECT_EQ(2u, m_notices->Calls().size());
    EXPECT_TRUE(m_registry->Removed().empty());
}

TEST_F(LoadRix, WhatTheStoreLacksGoesAndCorruptedObjectsAreBuiltAnew)
{
    RixLoad().LoadRixFromStorage(m_provider);
    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(m_provider);
    // An agent the store no longer holds, and the stored one marked lost.
    std::wstring const gone = s_self.substr(0, s_self.rfind(L'-')) + L"-4999";
    SmartPtr<CZemService> const stale(new CZemService(self->GetKey(), AgentKey(gone), false));
    stale->SetHostName(L"gone.alpha.test");
    stale->SetSecurityDomainId(kLoadDomain);
    SmartPtr<Rix::CRixObject> node(stale);
    m_rix->Insert(node);
    SmartPtr<CZemService> const corrupted(m_rix->Select(AgentKey(s_agent)));
    SmartPtr<CZemService::CReasonCorrupt> const reasons(new CZemService::CReasonCorrupt);
    reasons->m_reasons[L"cn=PC1"] = {kLoadDomain, {CZemService::CReasonCorrupt::Lost}};
    corrupted->SetReasonCorrupt(reasons);

    RixLoad load;
    load.LoadRixFromStorage(m_provider);
    EXPECT_FALSE(m_rix->TrySelect(AgentKey(gone)));
    SmartPtr<CZemService> const rebuilt(m_rix->Select(AgentKey(s_agent)));
    EXPECT_NE(corrupted, rebuilt);
    EXPECT_FALSE(rebuilt->IsCorrupted());
    std::wstring const kind = meridot_test::LoadText(msg::KindAgents);
    std::wstring const changes = load.Text(RixLoad::m_dpObjectList);
    EXPECT_NE(std::wstring::npos,
              changes.find(platform::FormatW(meridot_test::LoadText(msg::ObjectsDeleted).c_str(), kind.c_str(),
                                             L"gone.alpha.test")))
        << changes;
    EXPECT_NE(std::wstring::npos,
              changes.find(platform::FormatW(meridot_test::LoadText(msg::ObjectsCreated).c_str(), kind.c_str(),
                                             L"pc1.alpha.test")))
        << changes;
    EXPECT_FALSE(static_cast<bool>(load.GetValue(RixLoad::m_dpNeedWriteConfiguration)));
    EXPECT_TRUE(load.m_hierarchyChanged);
    EXPECT_EQ(std::vector<std::wstring>{gone}, m_registry->Removed());
}

TEST_F(LoadRix, AFailureToSetTheOwnServerOnIsTheLoadsInvalidOperation)
{
    m_locator->Remove(typeid(Tiberan::ITraceSettingsService));
    try {
        RixLoad().LoadRixFromStorage(m_provider);
        ADD_FAILURE() << "the load passed";
    } catch (EGeneric const& e) {
        EXPECT_TRUE(qe::CExceptionHolder(e).IsInvalidOperationException());
        EXPECT_EQ(meridot_test::LoadText(msg::OwnServerNotSet) + L".",
                  e.get_value(qe::Guard::Param_InvalidOperationName).as_wstring());
        EXPECT_EQ("VelixServer::CLoadZemConfigurationActivity::LoadRixFromStorage",
                  e.get_value("SourceFunction").as_string());
    }
    // What was applied before stays.
    EXPECT_TRUE(m_rix->TrySelect(AgentKey(s_agent)));
}

TEST_F(LoadRix, ARunNoticesWhatChangedAndKeepsTheCountBalanced)
{
    // A reload asked for is the one this run makes.
    m_server->SetReloadRequired(true);
    RixLoad first;
    EXPECT_EQ(Velix::CActivity::Closed, first.Run(m_provider));
    EXPECT_FALSE(first.Failure());
    EXPECT_FALSE(m_server->IsReloadRequired());
    SmartPtr<velix::messaging::IMessage> const view = first.Message(RixLoad::m_dpTamselViewMessage);
    ASSERT_TRUE(view);
    EXPECT_EQ(L"ZemConfigurationChanged", view->GetHeaders()->GetWellKnownHeaders().GetAction());
    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(view->GetBody()));
    EXPECT_EQ(L"LoadZemConfiguration",
              (body >> xml::node(L"/ZemConfigurationChanged")).get_attribute(L"reason").get_text().wstr());
    std::vector<std::wstring> children;
    for (xml::pnode child = (body >> xml::node(L"/ZemConfigurationChanged/*")); child.valid();
         child = child >> xml::node(L"following-sibling::*[1]"))
        children.push_back(child.get_name().wstr());
    EXPECT_EQ((std::vector<std::wstring>{L"Hierarchy", L"PolicyContainer", L"Properties", L"CryptoKeys"}), children);
    SmartPtr<velix::messaging::IMessage> const config = first.Message(RixLoad::m_dpTamselConfigMessage);
    ASSERT_TRUE(config);
    EXPECT_EQ(view->GetBody(), config->GetBody());
    EXPECT_TRUE(static_cast<bool>(first.GetValue(RixLoad::m_dpNeedUpdateUaStatistic)));

    RixLoad second;
    second.Run(m_provider);
    ASSERT_TRUE(body.put_xml_text(second.Message(RixLoad::m_dpTamselViewMessage)->GetBody()));
    EXPECT_EQ(1, (body >> xml::nodelist(L"/ZemConfigurationChanged/*")).length());
    EXPECT_TRUE((body >> xml::node(L"/ZemConfigurationChanged/Properties")).valid());
    EXPECT_EQ(0, m_server->m_loads.load());
    EXPECT_EQ(2, m_server->m_ended.load());
}

TEST_F(LoadRix, ALostDatabaseSkipsTheRun)
{
    RixLoad load;
    load.SetValue(RixLoad::m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(
                                           new qe::CExceptionHolder(qe::Guard::CDBConnectionLostException()))));
    EXPECT_EQ(Velix::CActivity::Closed, load.Run(m_provider));
    EXPECT_EQ(0, m_server->m_ended.load());
    EXPECT_FALSE(m_rix->TrySelect(AgentKey(s_agent)));
    EXPECT_FALSE(load.Message(RixLoad::m_dpTamselViewMessage));
}

TEST_F(LoadRix, TheFederationRunsOnlyForItsOwnerAndItsFailureDoesNotStopTheLoad)
{
    RixLoad().Run(m_provider);
    EXPECT_TRUE(m_sync->Calls().empty()) << "nobody owns the synchronisation";

    CActivityHelper::Federation(m_rixService)->SetSyncOwner(strupper(s_self));
    m_sync->m_fail = true;
    RixLoad load;
    load.Run(m_provider);
    EXPECT_EQ(std::vector<std::wstring>{s_self + L"/0"}, m_sync->Calls());
    EXPECT_TRUE(Traced(L"[VelixServer::CLoadZemConfigurationActivity::SynchronizeFederation] "));
    EXPECT_FALSE(load.Failure());
    EXPECT_TRUE(load.Message(RixLoad::m_dpTamselViewMessage));
}

// A load that fails, whatever it raised, asks for its journal entry: the
// schema journals only when "NeedWriteConfiguration" is false.
TEST_F(LoadRix, AFailedRunAsksForItsJournalEntry)
{
    struct Case {
        char const* what;
        std::function<void()> breakIt;
    } const cases[] = {
        {"a framework exception", [&] { m_locator->Remove(typeid(Tiberan::ITraceSettingsService)); }},
        {"a standard exception", [&] { m_registry->m_fail = true; }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        c.breakIt();
        RixLoad load;
        EXPECT_EQ(Velix::CActivity::Closed, load.Run(m_provider));
        EXPECT_TRUE(load.Failure());
        EXPECT_FALSE(static_cast<bool>(load.GetValue(RixLoad::m_dpNeedWriteConfiguration)));
    }
}

TEST_F(LoadRix, AStandardExceptionReachesExceptionAsAFrameworkOne)
{
    m_registry->m_fail = true;
    RixLoad load;
    EXPECT_EQ(Velix::CActivity::Closed, load.Run(m_provider));
    SmartPtr<qe::CExceptionHolder> const failure = load.Failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(meridot_test::LoadText(msg::ConfigurationLoadOperation),
              failure->GetException().get_value(qe::Guard::Param_InvalidOperationName).as_wstring());
    EXPECT_EQ("registry gone", failure->GetException().get_value("Text").as_string());
    EXPECT_FALSE(load.Message(RixLoad::m_dpTamselViewMessage));
    EXPECT_EQ(0, m_server->m_loads.load());
    EXPECT_EQ(1, m_server->m_ended.load());
}

} // namespace

namespace {

TEST_F(LoadRix, LoadsOnSeveralThreadsShareOneModel)
{
    RixLoad().LoadRixFromStorage(m_provider);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> loads;
    for (int t = 0; t < 4; ++t)
        loads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                try {
                    RixLoad().LoadRixFromStorage(m_provider);
                } catch (std::exception const&) {
                    ++failures;
                }
            }
        });
    // Another activity that holds the model's lock sees a whole hierarchy,
    // never one half applied, and marks the agent lost, so that every load
    // removes and rebuilds it.
    std::thread other([&] {
        while (!done.load()) {
            TLock const lock(*m_rix);
            SmartPtr<CZemService> const agent(m_rix->TrySelect(AgentKey(s_agent)));
            if (!agent || !m_rix->TrySelect(agent->GetParentKey())) {
                ++failures;
                continue;
            }
            SmartPtr<CZemService::CReasonCorrupt> const reasons(new CZemService::CReasonCorrupt);
            reasons->m_reasons[L"cn=PC1"] = {kLoadDomain, {CZemService::CReasonCorrupt::Lost}};
            agent->SetReasonCorrupt(reasons);
        }
    });
    for (std::thread& t : loads)
        t.join();
    done = true;
    other.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(CHalcyra::On, CActivityHelper::GetSelfServer(m_provider)->GetState());
}

} // namespace
