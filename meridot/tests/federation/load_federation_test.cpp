// The federation load against a private slapd: a partner hierarchy seeded in
// a second security domain and synchronised into an imported gate of the same
// store (what the partner would have published), loaded into a model that
// holds only this server. Then the steps that need no directory: the record
// of changed gateways, the ghost agents' requests and the consoles' event.

#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <atomic>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halcyra/server_services.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/federation_events_activities.h"
#include "meridot/load_federation_activity.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/account_store.h"
#include "platform/scoped_identity.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/message.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/federation.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "tiberan/gost_crypto_service.h"
#include "server_info_fake.h"
#include "slapd_server.h"
#include "trace_lines.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using meridot_test::AgentKey;
using meridot_test::CLocatorProvider;
using meridot_test::ServerKey;
using meridot_test::CTraceLines;
using VelixServer::ChangedGates;
using VelixServer::CLoadFederationActivity;
using yarrick_test::Guid;

// SetUpTestSuite registers this name with port 389, and SetUp opens the store with the same pair.
// Changing one place without the other would lead the store away from the private slapd.
constexpr wchar_t kFdLoadHost[] = L"dirsrv.fdload.test";
constexpr wchar_t kOwnSd[] = L"0f0f0f0f-6666-4666-8666-ffffffffffff";
// This id ties three things together: the partner's seeded records, the source of each imported
// gate that the tests synchronise, and the SecurityDomain object expected in the model after a
// load.
constexpr wchar_t kPartnerSd[] = L"1a1a1a1a-7777-4777-8777-aaaaaaaaaaaa";
// The seeded partner gate. The first test deletes it from the store that the whole suite shares,
// so other tests cannot count on finding it or on its absence.
constexpr wchar_t kPartnerGate[] = L"c0c0c0c0-8888-4888-8888-cccccccccccc";

// Partner(7000) is S-1-5-21-81-82-83-7000. The seed uses 7000 and 7001 for servers, 7002 for an
// agent and 512 for the administrators of the domain.
std::wstring Partner(unsigned rid) { return L"S-1-5-21-81-82-83-" + std::to_wstring(rid); }
Rix::CObjectKey GatewayKey(std::wstring const& id) { return Rix::MakeObjectKey(L"GatewayClass", L"GatewayType", id); }

// The counters and the balance the load and the ghost step use.
class CFederationServerInfo : public meridot_test::CServerInfoFake {
public:
    // Returns the count including the caller's own load. The increment yields the new value in one
    // atomic step, so two loads that start together get different numbers.
    LONG BeginFederationLoad() override
    {
        LONG const now = ++m_loads;
        // Raises m_most to the largest count seen, without a lock. A failed exchange reloads seen,
        // and the loop ends once seen is at least now. With now 3 and seen 2, another thread may
        // store 4 first; the exchange then fails, seen becomes 4 and the higher value stays.
        for (LONG seen = m_most.load(); now > seen && !m_most.compare_exchange_weak(seen, now);) {
        }
        return now;
    }
    LONG EndFederationLoad() override { return --m_loads; }
    ULONG GetCollectBalanceParameter() override { return 7; }
    // The number of loads running now. It has to be back at zero after each load, including one in
    // which a gate failed.
    std::atomic<LONG> m_loads{0};
    // The high-water mark of m_loads. It is not lowered, so a test can still see after the loads
    // have ended that the counter was raised.
    std::atomic<LONG> m_most{0};
};

// Collects the policy announcements in the order they arrive. Both overloads append to the same
// list, so a test need not know which one the load used.
class CFederationPolicyNotices : public Halcyra::IZemPolicyNotifyService {
public:
    // Loads on many threads announce at once.
    void NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>> const& owners) override
    {
        std::lock_guard const lock(m_lock);
        m_owners.insert(m_owners.end(), owners.begin(), owners.end());
    }
    void NotifyPolicyChanged(std::wstring const& className, std::wstring const& id) override
    {
        std::lock_guard const lock(m_lock);
        m_owners.emplace_back(className, id);
    }
    std::mutex m_lock;
    // Pairs of class name and id. The test that reads them does so without the lock, after a load
    // that ran on its own thread has returned.
    std::vector<std::pair<std::wstring, std::wstring>> m_owners;
};

// Opens the load's results to the tests by reading its properties after a run. The tests use a new
// object for every load, so the results of one pass cannot be mistaken for those of the next; what
// carries over between passes is the model and the store.
class CTestLoad : public CLoadFederationActivity {
public:
    SmartPtr<ChangedGates> Changed() { return value_cast<SmartPtr<ChangedGates>>(GetValue(m_dpChangedGateways)); }
    // A property that was not set has no value to convert, so it is reported as an empty list.
    // Callers can then ask for empty() whether the load set no list or an empty one.
    std::list<SmartPtr<SmartPtrObj>> Created()
    {
        _value_t const v = GetValue(m_dpApplyServices);
        return v.has_value() ? static_cast<std::list<SmartPtr<SmartPtrObj>>>(v) : std::list<SmartPtr<SmartPtrObj>>();
    }
    // An empty pointer means that no gate failed. The load does not throw for a failed gate, so a
    // test has to look here instead of relying on the call.
    SmartPtr<qe::CExceptionHolder> Failure()
    {
        return value_cast<SmartPtr<qe::CExceptionHolder>>(GetValue(m_dpException));
    }
};

// The directory is shared by the whole suite, while the model, the services and the trace are new
// for each test. What a test writes to the store is seen by the tests after it, which is why those
// that create gates delete them again.
class LoadFederation : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = new platform::ScopedMachineRoot();
        // The join comes before the SID is read below, since that SID is the one of this machine's
        // account in the domain.
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            throw std::runtime_error("JoinDomain failed");
        // Read from the system service instead of being a constant: the directory has to hold an
        // account and a record for exactly the server that the tests put into the model.
        s_self = SmartPtr<qe::CNtSystemService>(
                     new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())))
                     ->GetDomainComputerSID()
                     ->toString();
        char pattern[] = "/tmp/merfdload.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", Guid(1)}, {"dc=alpha,dc=test", Guid(2)}, {"dc=beta,dc=test", Guid(3)}};
        // The account of this server carries the uid of the test process; the three partner
        // accounts have none. The host name expected on the loaded top server, psrv.beta.test, is
        // the one seeded here for 7000.
        d.computers = {
            {"cn=SRV,cn=Computers,dc=alpha,dc=test", s_self, Guid(100), "srv.alpha.test", 532480, "",
             static_cast<unsigned>(::getuid())},
            {"cn=PSRV,cn=Computers,dc=beta,dc=test", Partner(7000), Guid(101), "psrv.beta.test", 532480, "", {}},
            {"cn=PSUB,cn=Computers,dc=beta,dc=test", Partner(7001), Guid(102), "psub.beta.test", 4096, "", {}},
            {"cn=PC,cn=Computers,dc=beta,dc=test", Partner(7002), Guid(103), "pc.beta.test", 4096, "", {}}};
        // The partner's entry names Partner(512), which the first test finds again as the loaded
        // domain's administrators.
        d.securityDomains = {
            {kOwnSd, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"srv.alpha.test", L"", L"", 1},
            {kPartnerSd, L"Beta", L"Beta", "dc=beta,dc=test", L"", 1, Partner(512), L"psrv.beta.test", L"", L"", 2}};
        // The partner's hierarchy, and a record of its that names this server.
        d.records = {{true, kOwnSd, s_self, L"", 10},
                     {true, kPartnerSd, Partner(7000), L"", 11},
                     {true, kPartnerSd, Partner(7001), Partner(7000), 12},
                     {false, kPartnerSd, Partner(7002), Partner(7001), 13},
                     {true, kPartnerSd, s_self, Partner(7000), 14}};
        yarrick_test::SeedGate self;
        self.id = L"_self";
        self.mode = 1;
        self.serverId = s_self;
        self.usn = 2;
        // The imported gate. Its source is the partner's security domain within this same store,
        // so a test can fill the gate's storage with Synchronize, and no second directory has to
        // answer.
        yarrick_test::SeedGate partner;
        partner.id = kPartnerGate;
        partner.mode = 2;
        partner.name = L"Beta gateway";
        partner.serverId = Partner(7000);
        partner.partner = L"psrv.beta.test";
        partner.user = L"gw";
        partner.syncFromDn = L"DC={" + std::wstring(kPartnerSd) + L"},DC=Vantorel-GC";
        partner.usn = 3;
        d.gates = {self, partner};
        std::string const base = s_folder + "/seed";
        // Every file is closed at the end of its statement, because the stream is a temporary. The
        // slapd started next therefore reads complete files.
        std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
        std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
        s_server = new yarrick_test::SlapdServer(d.domainSuffix,
                                                 std::map<std::string, std::string>{
                                                     {"domain", base + "-domain.ldif"},
                                                     {"config", base + "-config.ldif"},
                                                     {"federation", base + "-federation.ldif"}});
        std::string const ldapi = s_server->Ldapi();
        Yarrick2::SetEndpoint(kFdLoadHost, 389, std::wstring(ldapi.begin(), ldapi.end()));
    }

    // The server is deleted before its folder is removed, and the machine root goes last.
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
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, kFdLoadHost, 3890, 636, 389, 0, L""));
        m_locator->Add(typeid(VelixServer::IYarrickService),
                       SmartPtr<qe::IService>(SmartPtr<VelixServer::IYarrickService>(m_directory)));
        // This service and the one used below for the sync owner wrap the same m_rix. They share
        // no other state that the tests use, so the owner set through one is seen through the
        // other.
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(
                           new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_info));
        m_locator->Add(typeid(Halcyra::IZemPolicyNotifyService), SmartPtr<qe::IService>(m_notices));
        // This server is the model's single server at the start, under the null key and with no
        // gateway. The tests rely on both when the partner's record with the same id arrives.
        SmartPtr<Rix::CRixObject> self(new VelixServer::CHalcyra(Rix::g_NullKey, ServerKey(s_self)));
        m_rix->Insert(self);
        // The owner is already followed: the load leaves the timetable alone.
        VelixServer::CActivityHelper::Federation(SmartPtr<VelixServer::IRixService>(
                                                     new VelixServer::CRixService(m_rix)))
            ->SetSyncOwner(s_self);
    }

    std::shared_ptr<Yarrick2::IFederation> Store() { return m_directory->GetStore()->GetFederation(); }

    SmartPtr<VelixServer::Federation> FederationObject()
    {
        return SmartPtr<VelixServer::Federation>(m_rix->Select(VelixServer::Federation::MakeFederationKey()));
    }

    // Counts the lines of category 1 that contain the text, after converting them to UTF-8, which
    // is code page 65001. Returning a number lets a test insist on exactly one line, so a repeated
    // message would fail as well.
    std::size_t Warnings(std::string const& part)
    {
        std::size_t count = 0;
        for (auto const& [category, line] : m_trace->Lines())
            if (category == 1 && as_string(line, 65001).find(part) != std::string::npos)
                ++count;
        return count;
    }

    static platform::ScopedMachineRoot* s_root;
    static yarrick_test::SlapdServer* s_server;
    static std::string s_folder;
    static std::wstring s_self;

    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
    // Each test starts with an empty model, so the first load has to read every gate from the
    // beginning, whatever earlier tests loaded.
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
    SmartPtr<CFederationServerInfo> m_info{new CFederationServerInfo};
    SmartPtr<CFederationPolicyNotices> m_notices{new CFederationPolicyNotices};
    // The test writes the gates and their copies as the servers would.
    platform::ScopedServiceIdentity m_identity;
};

platform::ScopedMachineRoot* LoadFederation::s_root = nullptr;
yarrick_test::SlapdServer* LoadFederation::s_server = nullptr;
std::string LoadFederation::s_folder;
std::wstring LoadFederation::s_self;

// One model through the partner's life: first load, a change, the gate's removal.
TEST_F(LoadFederation, APartnerHierarchyIsLoadedChangedAndRemoved)
{
    std::unique_ptr<Yarrick2::IGate> const gate = Store()->FindGate(kPartnerGate);
    ASSERT_TRUE(gate);
    // Plays the partner's part: copies everything from usn 0 on into the gate's storage. The load
    // reads that copy, so a change to the partner's own records stays invisible until the next
    // call of this kind.
    Yarrick2::SyncResult const published = gate->GetStorage()->Synchronize(gate->GetSyncSource(), 0, 7);
    // The third server is the partner's record that carries this server's id. It is copied like
    // the others and refused later by the load. The record under kOwnSd belongs to another domain
    // and is not counted.
    ASSERT_EQ(5, published.updated); // three servers, an agent, the security domain

    // First load: everything once; the added gateway gets no content entry.
    CTestLoad first;
    // The load has ended when the call returns, so its results and the counter can be read without
    // waiting.
    EXPECT_EQ(Velix::CActivity::Closed, first.ExecuteImpl(m_provider));
    EXPECT_FALSE(first.Failure());
    EXPECT_EQ(0, m_info->m_loads.load());
    EXPECT_EQ((std::set<std::wstring>{kPartnerGate}), first.Changed()->Get(ChangedGates::Added));
    EXPECT_TRUE(first.Changed()->Get(ChangedGates::Content).empty());
    SmartPtr<VelixServer::Gateway> const gateway(m_rix->Select(GatewayKey(kPartnerGate)));
    EXPECT_EQ(L"Beta gateway", gateway->GetName());
    EXPECT_EQ(L"psrv.beta.test", gateway->GetPartner());
    EXPECT_EQ(Partner(7000), gateway->GetServerId());
    // The gateway remembers two positions: the usn of the gate's own entry and that of the objects
    // behind it. The copies were written after the gate, so the second is higher, and with this
    // single gateway it is also the last usn of the whole federation.
    EXPECT_EQ(static_cast<ULONGLONG>(gate->GetUsn()), gateway->GetGateUsn());
    EXPECT_GT(gateway->GetObjectsUsn(), gateway->GetGateUsn());
    EXPECT_EQ(gateway->GetObjectsUsn(), FederationObject()->GetLastUsn());

    SmartPtr<VelixServer::CHalcyra> const top(m_rix->Select(ServerKey(Partner(7000))));
    SmartPtr<VelixServer::CHalcyra> const sub(m_rix->Select(ServerKey(Partner(7001))));
    EXPECT_EQ(kPartnerGate, top->GetGateway());
    EXPECT_EQ(L"psrv.beta.test", top->GetHostName());
    EXPECT_FALSE(top->GetADContainer().empty());
    EXPECT_EQ(ServerKey(Partner(7000)), sub->GetParentKey());
    SmartPtr<VelixServer::CZemService> const agent(m_rix->Select(AgentKey(Partner(7002))));
    EXPECT_EQ(kPartnerGate, agent->GetGateway());
    // The list holds the agent alone, although two servers were added as well. Its elements are of
    // a general base type and are cast before the key is read.
    ASSERT_EQ(1u, first.Created().size());
    EXPECT_EQ(AgentKey(Partner(7002)), smart_cast<Rix::CRixObject>(first.Created().front())->GetKey());
    SmartPtr<VelixServer::CSecurityDomain> const domain(
        m_rix->Select(Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", kPartnerSd)));
    EXPECT_EQ(kPartnerGate, domain->GetGateway());
    EXPECT_EQ(L"Domain", domain->GetOriginalType());
    EXPECT_EQ(Partner(512), domain->GetAdmins());
    // The partner's objects bring in one ActiveDirectory object. It belongs to what came through
    // the gate, and the last load of this test has to remove it again.
    EXPECT_EQ(1u, m_rix->Select(Rix::CObjectClass(L"ActiveDirectory")).size());

    // The partner's record of this server's id is refused; this server stays local.
    EXPECT_EQ(1u, Warnings("Duplicate server \"" + as_string(s_self, 65001) + "\" from the gateway \"Beta "
                           "gateway\"[" + as_string(kPartnerGate, 65001) + "] rejected (existing gateway \"-\"[])"));
    // An empty gateway marks a local object. Had the refused record been applied, this server
    // would carry the partner's gate and hang below 7000, the parent which that record names.
    EXPECT_EQ(L"", SmartPtr<VelixServer::CHalcyra>(m_rix->Select(ServerKey(s_self)))->GetGateway());
    EXPECT_EQ(Rix::g_NullKey, m_rix->Select(ServerKey(s_self))->GetParentKey());
    // One announcement for each server that was added, the parent 7000 before its child 7001.
    // Neither the agent nor the refused record of this server gives one.
    std::vector<std::pair<std::wstring, std::wstring>> const created{{L"ZEM", Partner(7000)},
                                                                      {L"ZEM", Partner(7001)}};
    EXPECT_EQ(created, m_notices->m_owners);
    // No server came below an object from elsewhere.
    EXPECT_FALSE(gateway->GetTargetServerKey());

    // The partner loses its agent: the next load removes it and notes content.
    SmartPtr<VelixServer::CYarrickServiceCore> const directory = m_directory;
    // The delete removes the partner's original record, and the synchronisation from the usn
    // reached before carries that change into the gate's copy. Without the second step the next
    // load would still find the agent.
    directory->GetStore()->DeleteService(Yarrick2::CServiceId(Partner(7002)));
    gate->GetStorage()->Synchronize(gate->GetSyncSource(), published.usn, 7);
    CTestLoad second;
    second.ExecuteImpl(m_provider);
    EXPECT_FALSE(second.Failure());
    EXPECT_FALSE(m_rix->TrySelect(AgentKey(Partner(7002))));
    // The gate's own entry has not changed, so the gateway counts neither as added nor as updated.
    // The loss of an object behind it shows under content alone.
    EXPECT_TRUE(second.Changed()->Get(ChangedGates::Added).empty());
    EXPECT_TRUE(second.Changed()->Get(ChangedGates::Updated).empty());
    EXPECT_EQ((std::set<std::wstring>{kPartnerGate}), second.Changed()->Get(ChangedGates::Content));
    EXPECT_TRUE(second.Created().empty());

    // A load with nothing new changes nothing.
    CTestLoad idle;
    idle.ExecuteImpl(m_provider);
    // The four kinds are numbered 0 to 3: added, updated, removed, content. An idle load must
    // leave all of them empty, or its caller would take old changes for new ones.
    for (std::size_t kind = 0; kind < 4; ++kind)
        EXPECT_TRUE(idle.Changed()->Get(kind).empty()) << kind;

    // The gate goes: its gateway and everything that came through it.
    Store()->DeleteGate(kPartnerGate);
    CTestLoad third;
    third.ExecuteImpl(m_provider);
    EXPECT_FALSE(third.Failure());
    EXPECT_EQ((std::set<std::wstring>{kPartnerGate}), third.Changed()->Get(ChangedGates::Removed));
    // A removed gateway is not listed under content too, although all its objects went away with
    // it.
    EXPECT_TRUE(third.Changed()->Get(ChangedGates::Content).empty());
    EXPECT_FALSE(m_rix->TrySelect(GatewayKey(kPartnerGate)));
    EXPECT_FALSE(m_rix->TrySelect(ServerKey(Partner(7000))));
    EXPECT_FALSE(m_rix->TrySelect(ServerKey(Partner(7001))));
    EXPECT_FALSE(m_rix->TrySelect(Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", kPartnerSd)));
    EXPECT_TRUE(m_rix->Select(Rix::CObjectClass(L"ActiveDirectory")).empty());
    // The clean-up follows the gateway an object came through. This server has none and stays in
    // the model.
    EXPECT_TRUE(m_rix->TrySelect(ServerKey(s_self)));
}

// Loads on several threads beside readers of the model: the store's lock
// serialises the passes, every pass lowers the counter it raised, and the
// model ends as one load leaves it.
TEST_F(LoadFederation, LoadsOnManyThreadsBesideReadersLeaveOneModel)
{
    // A gate of its own, fed from the same partner domain, so the test does not depend on whether
    // the seeded gate still exists.
    std::wstring const id = L"d0d0d0d0-9999-4999-8999-dddddddddddd";
    Yarrick2::CGateInfo info;
    info.id = id;
    info.name = L"Beta again";
    info.serverId = Partner(7000);
    info.syncFromDn = L"DC={" + std::wstring(kPartnerSd) + L"},DC=Vantorel-GC";
    std::unique_ptr<Yarrick2::IGate> const gate = Store()->CreateGate(info, 2);
    gate->GetStorage()->Synchronize(gate->GetSyncSource(), 0, 7);
    // The agent is counted in the store because the number depends on the order of the tests. It
    // is 1 if this test runs first, and 0 once the first test has deleted agent 7002.
    std::size_t agents = 0;
    for (auto e = gate->GetStorage()->EnumerateServices(0); e->MoveNext();)
        ++agents;
    // Four threads with three rounds each make twelve passes over one model and one store. The
    // first of them to get through has the objects to add, and the others must not add them a
    // second time.
    constexpr int kLoaders = 4;
    constexpr int kRounds = 3;
    std::atomic<bool> loading{true};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kLoaders; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                // Each pass has its own activity object; the threads share what lies behind the
                // provider. Failures are counted in an atomic and checked on the main thread after
                // the join.
                CTestLoad load;
                load.ExecuteImpl(m_provider);
                if (load.Failure())
                    ++failures;
            }
        });
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        // The values read are thrown away: the purpose is to walk the model while it is being
        // changed. The gateway is looked up with TrySelect because it may not have been inserted
        // yet.
        readers.emplace_back([&] {
            while (loading.load()) {
                for (SmartPtr<Rix::CRixObject> const& server : m_rix->Select(Rix::CObjectClass(L"Server")))
                    (void)server->GetParentKey();
                if (SmartPtr<Rix::CRixObject> const found = m_rix->TrySelect(GatewayKey(id)))
                    (void)SmartPtr<VelixServer::Gateway>(found)->GetObjectsUsn();
            }
        });
    }
    // The loaders are joined before the flag is cleared, so the readers run for as long as any
    // load does. Joining the readers first would wait forever, as they stop only when the flag
    // falls.
    for (std::thread& t : threads)
        t.join();
    loading = false;
    for (std::thread& r : readers)
        r.join();
    EXPECT_EQ(0, failures.load());
    // Each pass held the count raised (what keeps the host's tick from
    // starting another), and lowered it again.
    EXPECT_GE(m_info->m_most.load(), 1);
    EXPECT_EQ(0, m_info->m_loads.load());
    // One gateway object per partner gate the store holds (the suite's seeded
    // one is still there when this test runs first).
    EXPECT_TRUE(m_rix->TrySelect(GatewayKey(id)));
    // Compared with the store and not with a fixed number, since the seeded gate may or may not be
    // left: two gateways in the one case, one in the other.
    EXPECT_EQ(Store()->EnumerateGates({2, 3}, 0).size(), m_rix->Select(Rix::CObjectClass(L"GatewayClass")).size());
    // The partner's record with this server's id would make a fourth if it were taken as a new
    // object. Twelve passes must also leave no second copy of the partner's servers.
    EXPECT_EQ(3u, m_rix->Select(Rix::CObjectClass(L"Server")).size()); // this one and the partner's two
    EXPECT_EQ(agents, m_rix->Select(Rix::CObjectClass(L"Service")).size());
    // The store outlives the test, so a gate left here would be loaded by the tests that follow.
    Store()->DeleteGate(id);
}

// A partner whose directory does not answer holds up none of the gates after
// it: they are loaded, and the failure is traced and counted. The partner's
// gateway is not made, so the next load reads it from the start again.
TEST_F(LoadFederation, AnUnreachablePartnerHoldsUpNoOtherGate)
{
    constexpr wchar_t kDownHost[] = L"down.fdload.test";
    constexpr wchar_t kDown[] = L"e0e0e0e0-aaaa-4aaa-8aaa-eeeeeeeeeeee";
    constexpr wchar_t kLater[] = L"f0f0f0f0-bbbb-4bbb-8bbb-ffffffffffff";
    std::string socket = "ldapi://";
    for (char c : s_folder + "/nobody.sock")
        socket += c == '/' ? std::string("%2F") : std::string(1, c);
    ASSERT_EQ(ERROR_SUCCESS, Yarrick2::SetEndpoint(kDownHost, 389, std::wstring(socket.begin(), socket.end())));
    // This gate names a partner host and account but no source within the store, so its objects
    // have to come from the partner's directory, which does not answer.
    Yarrick2::CGateInfo down;
    down.id = kDown;
    down.name = L"Down partner";
    down.serverId = Partner(9000);
    down.partner = kDownHost;
    down.user = L"gw";
    std::wstring const secret = L"secret";
    // Sealed as for a working gate, so that the silent directory is the one thing wrong with it.
    down.password = Tiberan::CGostCryptoService().EncryptPassword(secret.data(), secret.size());
    ASSERT_TRUE(Store()->CreateGate(down, 2));
    // Made after the unreachable one, so enumerated after it.
    Yarrick2::CGateInfo later;
    later.id = kLater;
    later.name = L"Beta later";
    later.serverId = Partner(7000);
    later.syncFromDn = L"DC={" + std::wstring(kPartnerSd) + L"},DC=Vantorel-GC";
    std::unique_ptr<Yarrick2::IGate> const gate = Store()->CreateGate(later, 2);
    ASSERT_TRUE(gate);
    gate->GetStorage()->Synchronize(gate->GetSyncSource(), 0, 7);

    // Both runs use the same model. In the second the later gate is already loaded, while the
    // unreachable one has left no gateway behind and is tried, and fails, once more.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // The trace grows over both runs. Remembering its length lets the counts below cover the
        // lines of the current run alone.
        std::size_t const seen = m_trace->Lines().size();
        CTestLoad load;
        // A gate that cannot be read does not stop the activity: it still ends as Closed. The
        // failure has to be read from FailedGates and Failure, which is why both are checked
        // beside the return value.
        EXPECT_EQ(Velix::CActivity::Closed, load.ExecuteImpl(m_provider));
        EXPECT_EQ(1u, load.FailedGates());
        ASSERT_TRUE(load.Failure());
        EXPECT_EQ(0, m_info->m_loads.load());
        EXPECT_FALSE(m_rix->TrySelect(GatewayKey(kDown)));
        SmartPtr<Rix::CRixObject> const loaded = m_rix->TrySelect(GatewayKey(kLater));
        ASSERT_TRUE(loaded);
        // A usn above zero shows that the objects behind the later gate were read, and not just
        // that its gateway was made.
        EXPECT_GT(SmartPtr<VelixServer::Gateway>(loaded)->GetObjectsUsn(), 0u);
        SmartPtr<Rix::CRixObject> const partner = m_rix->TrySelect(ServerKey(Partner(7001)));
        ASSERT_TRUE(partner);
        // The server came through a gate and is not a local object. Which gate it was is left open
        // here.
        EXPECT_FALSE(SmartPtr<VelixServer::CHalcyra>(partner)->GetGateway().empty());
        std::size_t failures = 0;
        std::size_t counted = 0;
        // A copy of the lines with a name of its own, so the references taken in the loop stay
        // valid.
        std::vector<std::pair<int, std::wstring>> const lines = m_trace->Lines();
        for (std::size_t i = seen; i < lines.size(); ++i) {
            auto const& [category, line] = lines[i];
            std::string const text = as_string(line, 65001);
            if (category == 2 && text.find("Gateway \"Down partner\"[" + as_string(kDown, 65001) + "] not loaded") !=
                                     std::string::npos)
                ++failures;
            // The summary line has to speak of one failed gateway. The total after "of" is not
            // checked, as it depends on whether the seeded gate is still in the store.
            if (text.find("] 1 of ") != std::string::npos && text.find("gateways not loaded") != std::string::npos)
                ++counted;
        }
        EXPECT_EQ(1u, failures);
        EXPECT_EQ(1u, counted);
    }
    // Both gates would otherwise stay in the shared store, and the unreachable one would make
    // every later load report a failure.
    Store()->DeleteGate(kDown);
    Store()->DeleteGate(kLater);
    Yarrick2::SetEndpoint(kDownHost, 389, L"");
}

// Plays short sequences of marks into an empty record and compares all four sets after each.
// Running both orders of added and content shows that the result does not depend on which mark
// came first.
TEST(ChangedGates, RecordsOnlyImportedGatewaysAndKeepsContentApart)
{
    struct Step {
        char op; // a added, u updated, r removed, c content
        wchar_t const* id;
        ULONG mode;
    };
    // The position in expected is the number passed to Get, so the four sets must stay in the
    // order added, updated, removed, content.
    struct Case {
        char const* name;
        std::vector<Step> steps;
        std::vector<std::set<std::wstring>> expected; // added, updated, removed, content
    };
    // In the first case the content mark records g, and the added mark then takes it out of
    // content again: a new gateway is read in full anyway. An update does not do this, so g stands
    // in both sets there. Mode 3 leaves all four sets empty.
    std::vector<Case> const cases = {
        {"content, then added: only added", {{'c', L"g", 2}, {'a', L"g", 2}}, {{L"g"}, {}, {}, {}}},
        {"added, then content: only added", {{'a', L"g", 2}, {'c', L"g", 2}}, {{L"g"}, {}, {}, {}}},
        {"removed leaves content", {{'c', L"g", 2}, {'r', L"g", 2}}, {{}, {}, {L"g"}, {}}},
        {"updated and content together", {{'u', L"g", 2}, {'c', L"g", 2}}, {{}, {L"g"}, {}, {L"g"}}},
        {"an outbound gateway is never recorded",
         {{'a', L"o", 3}, {'u', L"o", 3}, {'r', L"o", 3}, {'c', L"o", 3}},
         {{}, {}, {}, {}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ChangedGates gates;
        for (Step const& s : c.steps) {
            // The mode is passed as a number here, which selects the overloads that need no model.
            // The test below covers those that look the gateway up.
            switch (s.op) {
            case 'a': gates.MarkAdded(s.id, s.mode); break;
            case 'u': gates.MarkUpdated(s.id, s.mode); break;
            case 'r': gates.MarkRemoved(s.id, s.mode); break;
            default: gates.MarkContentChanged(s.id, s.mode); break;
            }
        }
        for (std::size_t kind = 0; kind < 4; ++kind)
            EXPECT_EQ(c.expected[kind], gates.Get(kind)) << kind;
    }
}

// When the caller has just an id, the mode is read from the gateway in the model. An id without a
// gateway is treated differently by the two marks: a removal is dropped, while a content change is
// recorded.
TEST(ChangedGates, ByIdTheModelGivesTheMode)
{
    SmartPtr<Rix::IRix> const rix = Rix::CreateRix(nullptr);
    SmartPtr<Rix::CRixObject> outbound(new VelixServer::Gateway(L"out", 3));
    rix->Insert(outbound);
    ChangedGates gates;
    gates.MarkRemoved(L"out", rix);     // mode 3: not recorded
    gates.MarkRemoved(L"missing", rix); // no gateway: nothing
    gates.MarkContentChanged(L"out", rix);
    gates.MarkContentChanged(L"gone", rix); // no gateway: taken as mode 2
    EXPECT_TRUE(gates.Get(ChangedGates::Removed).empty());
    // Of the two content marks, the one for "out" is dropped because its gateway has mode 3, and
    // "gone" stays. Content can thus be noted for a gateway that is not in the model.
    EXPECT_EQ((std::set<std::wstring>{L"gone"}), gates.Get(ChangedGates::Content));
}

} // namespace
