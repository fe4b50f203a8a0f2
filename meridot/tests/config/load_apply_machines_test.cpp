// The configuration load's apply steps for servers and agents, on a real
// object model: records copied in, duplicates and lost records marked as
// corruptions, moves that close sessions, the own server's product and
// conditions, and the client registry's part in new agents.

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halcyra/velix_session_info_service.h"
#include "meridot/activity_helper.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot/ring_predicate.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/account_store.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "qe/nt_system_service.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/distinguished_name.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "seeded_directory.h"
#include "server_info_fake.h"
#include "tiberan/penlark_service.h"
#include "trace_lines.h"
#include "tracking_recorder.h"

namespace {

using meridot_test::AgentKey;
using meridot_test::kSales;
using meridot_test::ServerKey;
using meridot_test::SessionKey;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CZemObject;
using VelixServer::CZemService;
using Reasons = CZemObject::CReasonCorrupt;
// Reason codes by entry name.
using Codes = std::map<std::wstring, std::set<ULONG>>;

std::wstring const kDomainA = L"d0000000-0000-4000-8000-0000000000a1";
std::wstring const kDomainB = L"d0000000-0000-4000-8000-0000000000a2";
std::wstring const kDomainC = L"d0000000-0000-4000-8000-0000000000a3";
std::wstring const kAlpha = L"{00000002-0000-0000-0000-00000000005a}";
wchar_t const kUpdates[] = L"SOFTWARE\\Brelmont\\Vantorel\\Server\\Security Server\\Updates";
wchar_t const kLostServers[] = L"[VelixServer::CLoadZemConfigurationActivity::ApplyLostServers] ";
wchar_t const kLostAgents[] = L"[VelixServer::CLoadZemConfigurationActivity::ApplyLostServices] ";

class MachineLoad : public VelixServer::CLoadZemConfigurationActivity {
public:
    using CLoadZemConfigurationActivity::ApplyCreatedServers;
    using CLoadZemConfigurationActivity::ApplyCreatedServices;
    using CLoadZemConfigurationActivity::ApplyDeletedServers;
    using CLoadZemConfigurationActivity::ApplyDeletedServices;
    using CLoadZemConfigurationActivity::ApplyLostServers;
    using CLoadZemConfigurationActivity::ApplyLostServices;
    using CLoadZemConfigurationActivity::ApplyStableServers;
    using CLoadZemConfigurationActivity::ApplyStableServices;
    using CLoadZemConfigurationActivity::CheckSelfServer;
    using CLoadZemConfigurationActivity::m_hierarchyChanged;
    using CLoadZemConfigurationActivity::m_uaStatisticsChanged;
};

// The running server with the two things these steps tell it.
class CServerEvents : public meridot_test::CServerInfoFake {
public:
    void SignalSelfServerMoved() override
    {
        std::lock_guard lock(m_lock);
        ++m_moved;
    }
    void SetHealthProblem(int code, bool on) override
    {
        std::lock_guard lock(m_lock);
        m_conditions.push_back(std::to_wstring(code) + (on ? L" on" : L" off"));
    }
    int Moved()
    {
        std::lock_guard lock(m_lock);
        return m_moved;
    }
    std::vector<std::wstring> Conditions()
    {
        std::lock_guard lock(m_lock);
        return m_conditions;
    }

private:
    std::mutex m_lock;
    int m_moved = 0;
    std::vector<std::wstring> m_conditions;
};

// The client registry: what the test stored, in the order given, and the
// removals it hears of.
class CRegistry : public meridot_test::CClientInfoRecorder {
public:
    TClients GetClients(std::wstring const& clientClass, std::wstring const& clientType) override
    {
        std::lock_guard lock(m_lock);
        m_asked.push_back(clientClass + L"|" + clientType);
        return m_clients;
    }
    void RemoveClients(std::vector<CClientId> const& clients) override
    {
        std::lock_guard lock(m_lock);
        std::wstring call;
        for (CClientId const& c : clients)
            call += c.clientClass + L"|" + c.clientType + L"|" + c.id + L" ";
        m_removed.push_back(call);
    }

    std::mutex m_lock;
    TClients m_clients;
    std::vector<std::wstring> m_asked;
    std::vector<std::wstring> m_removed;
};

class LoadApplyMachines : public ::testing::Test {
protected:
    void SetUp() override
    {
        meridot_test::RegisterXmlFactories();
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(
                           new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(VelixServer::ITrackingService), SmartPtr<qe::IService>(m_journal));
        m_locator->Add(typeid(VelixServer::IClientInfoService), SmartPtr<qe::IService>(m_registry));
        m_locator->Add(typeid(velix::networkwraper::IVelixSessionTrackingService), SmartPtr<qe::IService>(m_sessions));
        m_server->SetSelfSessionId(L"self-session");
        m_selfId = CActivityHelper::GetSelfServerKey(m_provider).GetInstanceID();
        m_sid = m_selfId.substr(0, m_selfId.rfind(L'-') + 1);
        m_self = Insert(new CHalcyra(Rix::g_NullKey, ServerKey(m_selfId)));
        m_self->SetSecurityDomainId(kDomainA);
        Yarrick2::CContainerInfo alpha, sales;
        alpha.id = {kAlpha, 1};
        alpha.dn = L"DC=alpha,DC=test";
        sales.id = {kSales, 2};
        sales.dn = L"OU=Sales,DC=alpha,DC=test";
        m_load.RebuildContainerPathMap({alpha, sales});
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    // A computer of this server's domain by the last part of its SID.
    std::wstring Sid(int rid) const { return m_sid + std::to_wstring(rid); }

    Yarrick2::CServerInfo Record(std::wstring const& sid, std::wstring const& parent, std::wstring const& domain) const
    {
        Yarrick2::CServerInfo r;
        r.id = sid;
        r.parentId = Yarrick2::CServerId(parent);
        r.securityDomainId = domain;
        r.majorVersion = 5;
        r.minorVersion = 1;
        r.userAccountControl = 0x1000;
        r.hostName = L"host-" + sid.substr(sid.rfind(L'-') + 1) + L".alpha.test";
        r.adPath = L"alpha.test/Sales/" + sid;
        r.ldapPath = L"CN=PC,OU=Sales,DC=alpha,DC=test";
        return r;
    }

    // A session of the client, as the session-opening activities leave one.
    SmartPtr<VelixServer::CSession> OpenSession(Rix::CObjectKey const& client)
    {
        std::wstring const id = L"6b29fc40-ca47-1067-b31d-00dd01" + std::to_wstring(100000 + m_sessionCount++);
        SmartPtr<VelixServer::CSession> const session = Insert(new VelixServer::CSession(client, SessionKey(id)));
        session->SetUserName(L"ALPHA\\PC");
        session->SetUserSid(Sid(1));
        return session;
    }

    // How often the journal saw the session end.
    int Closes(SmartPtr<VelixServer::CSession> const& session) const
    {
        std::wstring const start = L"close " + session->GetKey().GetInstanceID() + L" ";
        int n = 0;
        for (std::wstring const& call : m_journal->Calls())
            n += call.rfind(start, 0) == 0 ? 1 : 0;
        return n;
    }

    SmartPtr<CZemService> OnlineAgent(int rid, Rix::CObjectKey const& parent)
    {
        SmartPtr<CZemService> const agent = Insert(new CZemService(parent, AgentKey(Sid(rid)), false));
        agent->SetSecurityDomainId(kDomainA);
        CZemService::CState state;
        state.m_session = 1;
        state.m_lock = true;
        agent->SetState(state, 5, CZemService::SenderMarker);
        agent->SetUaMarker(17);
        SmartPtr<CZemObject::CUaCounters> const counters(new CZemObject::CUaCounters);
        counters->m_counts = {{1, 4}};
        agent->SetUaCounters(counters);
        return agent;
    }

    static std::map<std::wstring, Reasons::CReason> ReasonsOf(SmartPtr<CZemObject> const& object)
    {
        SmartPtr<Reasons> const reasons = object->GetReasonCorrupt();
        return reasons ? reasons->m_reasons : std::map<std::wstring, Reasons::CReason>();
    }

    static Codes CodesOf(SmartPtr<CZemObject> const& object)
    {
        Codes codes;
        for (auto const& [name, reason] : ReasonsOf(object)) {
            EXPECT_NE(std::wstring::npos, name.find(L"{" + reason.m_securityDomainId + L"}")) << "entry's domain";
            codes[name] = reason.m_codes;
        }
        return codes;
    }

    std::vector<std::wstring> LinesWith(std::wstring const& part)
    {
        std::vector<std::wstring> found;
        for (auto const& [category, line] : m_lines->Lines())
            if (line.find(part) != std::wstring::npos)
                found.push_back(line);
        return found;
    }

    // One installed patch of this server, as the installer writes it.
    static void WriteUpdate(std::wstring const& version)
    {
        HKEY key = nullptr;
        std::wstring const path = std::wstring(kUpdates) + L"\\KB1";
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &key, nullptr));
        for (auto const& [name, text] : {std::pair<wchar_t const*, std::wstring>{L"Description", L"Fix"},
                                         std::pair<wchar_t const*, std::wstring>{L"Version", version}}) {
            std::u16string units(text.begin(), text.end());
            units.push_back(u'\0');
            ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<BYTE const*>(units.data()),
                                                    static_cast<DWORD>(units.size() * 2)));
        }
        DWORD const severity = 1;
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"Severity", 0, REG_DWORD,
                                                reinterpret_cast<BYTE const*>(&severity), sizeof severity));
        RegCloseKey(key);
    }

    SmartPtr<Tiberan::CPenlarkService> AddPenlark()
    {
        SmartPtr<Tiberan::CPenlarkService> const penlark(
            new Tiberan::CPenlarkService({L"localhost", L"ALPHA", L"admin", qe::SecureBuf<wchar_t>()}, L"C:\\Penlark"));
        m_locator->Add(typeid(Tiberan::IPenlarkService),
                       SmartPtr<qe::IService>(SmartPtr<Tiberan::IPenlarkService>(penlark)));
        return penlark;
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new meridot_test::CLocatorProvider(m_locator)};
    SmartPtr<meridot_test::CTraceLines> m_lines{new meridot_test::CTraceLines};
    SmartPtr<CServerEvents> m_server{new CServerEvents};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<meridot_test::CTrackingRecorder> m_journal{new meridot_test::CTrackingRecorder};
    SmartPtr<CRegistry> m_registry{new CRegistry};
    SmartPtr<Halcyra::CVelixSessionInfoService> m_sessions{new Halcyra::CVelixSessionInfoService(m_locator)};
    std::wstring m_selfId;
    std::wstring m_sid;
    SmartPtr<CHalcyra> m_self;
    int m_sessionCount = 0;
    MachineLoad m_load;
};

// --- servers -------------------------------------------------------------

TEST_F(LoadApplyMachines, CreatedServersTakeTheRecordAndTheOwnOneItsProductAndPatches)
{
    m_rix->Delete(m_self->GetKey(), nullptr);
    WriteUpdate(L"8.8.15891.7");

    Yarrick2::CServerInfo own = Record(m_selfId, L"", kDomainA);
    own.majorVersion = 3;
    own.minorVersion = 9;
    own.userAccountControl = 0x2000 | 0x1000;
    own.ldapPath = L"CN=SRV,DC=alpha,DC=test";
    Yarrick2::CServerInfo child = Record(Sid(2001), m_selfId, kDomainA);
    Yarrick2::CServerInfo odd = Record(Sid(2002), m_selfId, kDomainA);
    odd.ldapPath = L"not a distinguished name";
    VelixServer::RingPredicate ring(m_provider);
    m_load.ApplyCreatedServers(m_provider, m_rix, {own, child, odd}, &ring);

    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(m_provider);
    EXPECT_EQ(Rix::g_NullKey, self->GetParentKey());
    EXPECT_EQ(3u, self->GetMajorVersion());
    EXPECT_EQ(9u, self->GetMinorVersion());
    EXPECT_EQ(own.hostName, self->GetHostName());
    EXPECT_EQ(kDomainA, self->GetSecurityDomainId());
    EXPECT_EQ(own.adPath, self->GetADPath());
    EXPECT_EQ(own.ldapPath, self->GetLDAPPath());
    EXPECT_TRUE(self->IsDC());
    EXPECT_EQ(0x3000u, self->GetUserAccountControl());
    EXPECT_EQ(kAlpha, self->GetADContainer());
    EXPECT_FALSE(self->GetProperties().empty());
    // The product this server runs, whatever its record says.
    SmartPtr<CZemObject::CProductInfo> const product = self->GetProductInfo();
    EXPECT_EQ(15891u << 16, product->m_build);
    EXPECT_EQ((8u << 16) | 8u, product->m_version);
    EXPECT_EQ(0u, product->m_versionFlags);
    EXPECT_EQ(0u, product->m_productType);
    EXPECT_EQ(0u, product->m_productFlags);
    EXPECT_FALSE(product->m_reported);
    ASSERT_TRUE(self->GetPatchesInfo());
    ASSERT_EQ(1u, self->GetPatchesInfo()->m_patches.size());
    EXPECT_EQ(L"Fix", self->GetPatchesInfo()->m_patches.begin()->m_description);
    EXPECT_EQ(L"Critical", self->GetPatchesInfo()->m_patches.begin()->m_severity);

    SmartPtr<CHalcyra> const first(m_rix->Select(ServerKey(child.id)));
    EXPECT_EQ(self->GetKey(), first->GetParentKey());
    EXPECT_FALSE(first->IsDC());
    EXPECT_EQ(kSales, first->GetADContainer());
    EXPECT_EQ((5u << 16) | 1u, first->GetProductInfo()->m_version) << "another server keeps its record's version";
    EXPECT_TRUE(first->GetPatchesInfo()->m_patches.empty());
    EXPECT_EQ(L"", SmartPtr<CHalcyra>(m_rix->Select(ServerKey(odd.id)))->GetADContainer());
    EXPECT_FALSE(first->IsCorrupted());
}

TEST_F(LoadApplyMachines, UnreadablePatchesOfTheOwnServerAreTracedAndTheStepGoesOn)
{
    m_rix->Delete(m_self->GetKey(), nullptr);
    // A version not of four parts.
    WriteUpdate(L"8.8");

    m_load.ApplyCreatedServers(m_provider, m_rix,
                               {Record(m_selfId, L"", kDomainA), Record(Sid(2001), m_selfId, kDomainA)}, nullptr);
    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(m_provider);
    EXPECT_EQ(15891u << 16, self->GetProductInfo()->m_build);
    EXPECT_TRUE(self->GetPatchesInfo()->m_patches.empty());
    EXPECT_FALSE(LinesWith(L"[VelixServer::CLoadZemConfigurationActivity::ApplyCreatedServers] ").empty());
    EXPECT_TRUE(m_rix->TrySelect(ServerKey(Sid(2001))));
}

// The same computer in domains A, B and C: the first record wins, both
// names are marked duplicate and the winner's session ends once.
TEST_F(LoadApplyMachines, DuplicateServersMarkTheFirstAndCloseItsSessionOnce)
{
    std::wstring const sid = Sid(2001);
    Yarrick2::CServerInfo a = Record(sid, m_selfId, kDomainA);
    Yarrick2::CServerInfo b = Record(sid, L"", kDomainB);
    b.hostName = L"other.beta.test";
    VelixServer::RingPredicate ring(m_provider);
    m_load.ApplyCreatedServers(m_provider, m_rix, {a}, &ring);
    SmartPtr<CHalcyra> const server(m_rix->Select(ServerKey(sid)));
    server->SetState(CHalcyra::On);
    SmartPtr<VelixServer::CSession> const session = OpenSession(server->GetKey());

    m_load.ApplyCreatedServers(m_provider, m_rix, {b}, &ring);
    EXPECT_EQ(server, SmartPtr<CHalcyra>(m_rix->Select(ServerKey(sid))));
    EXPECT_EQ(a.hostName, server->GetHostName());
    EXPECT_EQ(m_self->GetKey(), server->GetParentKey());
    EXPECT_TRUE(server->IsCorrupted());
    EXPECT_EQ((Codes{{VelixServer::MakeServerDN(sid, kDomainA), {Reasons::Duplicate}},
                     {VelixServer::MakeServerDN(sid, kDomainB), {Reasons::Duplicate}}}),
              CodesOf(server));
    EXPECT_FALSE(m_rix->TrySelect(session->GetKey()));
    EXPECT_EQ(1, Closes(session));
    EXPECT_EQ(CHalcyra::Off, server->GetState());

    // A third record adds only its own name; a session opened since stays.
    server->SetState(CHalcyra::On);
    SmartPtr<VelixServer::CSession> const later = OpenSession(server->GetKey());
    m_load.ApplyCreatedServers(m_provider, m_rix, {Record(sid, L"", kDomainC)}, &ring);
    EXPECT_EQ((Codes{{VelixServer::MakeServerDN(sid, kDomainA), {Reasons::Duplicate}},
                     {VelixServer::MakeServerDN(sid, kDomainB), {Reasons::Duplicate}},
                     {VelixServer::MakeServerDN(sid, kDomainC), {Reasons::Duplicate}}}),
              CodesOf(server));
    EXPECT_TRUE(m_rix->TrySelect(later->GetKey()));
    EXPECT_EQ(0, Closes(later));
    EXPECT_EQ(CHalcyra::On, server->GetState());
    EXPECT_EQ(1, Closes(session));
}

TEST_F(LoadApplyMachines, LostServersBecomePlaceholdersOrMarkTheHolderOfTheirSid)
{
    SmartPtr<Tiberan::CPenlarkService> const penlark = AddPenlark();
    std::wstring const fresh = Sid(2001), taken = Sid(2002);
    penlark->AddComputer(fresh, L"lost.alpha.test");
    m_load.ApplyCreatedServers(m_provider, m_rix, {Record(taken, m_selfId, kDomainA)}, nullptr);
    SmartPtr<CHalcyra> const holder(m_rix->Select(ServerKey(taken)));
    SmartPtr<VelixServer::CSession> const session = OpenSession(holder->GetKey());

    Yarrick2::CServerInfo lost;
    lost.id = fresh;
    lost.parentId = Yarrick2::CServerId(m_selfId);
    lost.securityDomainId = kDomainB;
    Yarrick2::CServerInfo lostTaken = lost;
    lostTaken.id = taken;
    m_load.ApplyLostServers(m_provider, m_rix, {lost, lostTaken});

    SmartPtr<CHalcyra> const placeholder(m_rix->Select(ServerKey(fresh)));
    EXPECT_EQ(m_self->GetKey(), placeholder->GetParentKey());
    EXPECT_EQ(kDomainB, placeholder->GetSecurityDomainId());
    EXPECT_EQ(L"lost.alpha.test", placeholder->GetHostName());
    EXPECT_EQ(L"", placeholder->GetLDAPPath());
    EXPECT_EQ(0u, placeholder->GetMajorVersion());
    EXPECT_EQ((Codes{{VelixServer::MakeServerDN(fresh, kDomainB), {Reasons::Lost}}}), CodesOf(placeholder));

    EXPECT_EQ((Codes{{VelixServer::MakeServerDN(taken, kDomainA), {Reasons::Duplicate}},
                     {VelixServer::MakeServerDN(taken, kDomainB), {Reasons::Lost, Reasons::Duplicate}}}),
              CodesOf(holder));
    EXPECT_EQ(L"host-2002.alpha.test", holder->GetHostName());
    EXPECT_EQ(1, Closes(session));

    std::vector<std::wstring> const scope = LinesWith(kLostServers);
    EXPECT_EQ(2u, scope.size());
}

TEST_F(LoadApplyMachines, WithoutTheFirewallProductLostRecordsAreNamedBySid)
{
    Yarrick2::CServerInfo lost;
    lost.id = Sid(2001);
    lost.securityDomainId = kDomainA;
    m_load.ApplyLostServers(m_provider, m_rix, {lost});
    SmartPtr<CHalcyra> const placeholder(m_rix->Select(ServerKey(lost.id)));
    EXPECT_EQ(lost.id, placeholder->GetHostName());
    EXPECT_EQ(Rix::g_NullKey, placeholder->GetParentKey());
    EXPECT_TRUE(placeholder->IsCorrupted());
}

TEST_F(LoadApplyMachines, OwnServerConditionsFollowItsCorruption)
{
    struct Case {
        std::vector<std::set<ULONG>> entries;
        std::vector<std::wstring> conditions;
    } const cases[] = {
        // Not corrupted: the conditions are left as they were.
        {{}, {}},
        {{{Reasons::Duplicate}}, {L"7 off", L"8 off"}},
        {{{Reasons::Lost}}, {L"7 off", L"8 on"}},
        {{{Reasons::Duplicate}, {Reasons::Duplicate}}, {L"7 on", L"8 off"}},
        {{{Reasons::Duplicate}, {Reasons::Duplicate, Reasons::Lost}}, {L"7 on", L"8 on"}},
    };
    for (Case const& c : cases) {
        std::size_t const before = m_server->Conditions().size();
        SmartPtr<Reasons> const reasons(new Reasons);
        int n = 0;
        for (auto const& codes : c.entries)
            reasons->m_reasons[L"CN=" + std::to_wstring(n++)] = {kDomainA, codes};
        m_self->SetReasonCorrupt(reasons);
        m_load.CheckSelfServer(m_provider);
        std::vector<std::wstring> const all = m_server->Conditions();
        EXPECT_EQ(c.conditions, std::vector<std::wstring>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()))
            << c.entries.size();
    }
    m_self->SetReasonCorrupt({});
    m_load.CheckSelfServer(m_provider);
    EXPECT_EQ(8u, m_server->Conditions().size());
}

// Two records naming each other as parent: the ring is broken at insertion,
// and the same records as stable ones move nobody.
TEST_F(LoadApplyMachines, AStableServerUnderTheParentItHadBeforeItsRingWasBrokenStays)
{
    std::wstring const x = Sid(2001), y = Sid(2002);
    {
        VelixServer::RingPredicate ring(m_provider);
        m_load.ApplyCreatedServers(m_provider, m_rix, {Record(x, y, kDomainA), Record(y, x, kDomainA)}, &ring);
    }
    SmartPtr<CHalcyra> const first(m_rix->Select(ServerKey(x)));
    SmartPtr<CHalcyra> const second(m_rix->Select(ServerKey(y)));
    // Both members of the ring hang under the null key, each remembering its parent.
    ASSERT_EQ(Rix::g_NullKey, first->GetParentKey());
    ASSERT_EQ(ServerKey(y), first->GetOrigParentKey());
    ASSERT_EQ(Rix::g_NullKey, second->GetParentKey());
    ASSERT_EQ(ServerKey(x), second->GetOrigParentKey());
    SmartPtr<VelixServer::CSession> const session = OpenSession(second->GetKey());

    MachineLoad stable;
    VelixServer::RingPredicate ring(m_provider);
    stable.ApplyStableServers(m_provider, m_rix, {Record(x, y, kDomainA), Record(y, x, kDomainA)}, &ring);
    EXPECT_EQ(Rix::g_NullKey, second->GetParentKey());
    EXPECT_EQ(Rix::g_NullKey, first->GetParentKey());
    EXPECT_FALSE(stable.m_hierarchyChanged);
    EXPECT_TRUE(stable.m_changedPolicyOwners.empty());
    EXPECT_EQ(0, Closes(session));
}

TEST_F(LoadApplyMachines, StableServersThatMovedCloseTheirSessionsButTheOwnOneSignalsInstead)
{
    std::wstring const top = Sid(2001), child = Sid(2002);
    m_load.ApplyCreatedServers(m_provider, m_rix, {Record(top, L"", kDomainA), Record(child, m_selfId, kDomainA)},
                               nullptr);
    SmartPtr<CHalcyra> const moved(m_rix->Select(ServerKey(child)));
    moved->SetState(CHalcyra::On);
    moved->SetProperties(L"stale");
    SmartPtr<VelixServer::CSession> const childSession = OpenSession(moved->GetKey());
    SmartPtr<VelixServer::CSession> const ownSession = OpenSession(m_self->GetKey());

    Yarrick2::CServerInfo record = Record(child, top, kDomainB);
    record.majorVersion = 6;
    record.minorVersion = 2;
    record.hostName = L"renamed.alpha.test";
    record.userAccountControl = 0x2000;
    record.adPath = L"changed";
    record.ldapPath = L"CN=PC,DC=alpha,DC=test";
    Yarrick2::CServerInfo own = Record(m_selfId, top, kDomainA);
    own.ldapPath = L"CN=SRV,OU=Sales,DC=alpha,DC=test";
    VelixServer::RingPredicate ring(m_provider);
    m_load.ApplyStableServers(m_provider, m_rix, {record, own, Record(top, L"", kDomainA)}, &ring);

    EXPECT_EQ(ServerKey(top), moved->GetParentKey());
    EXPECT_EQ(1, Closes(childSession));
    EXPECT_EQ(CHalcyra::Off, moved->GetState());
    EXPECT_EQ(ServerKey(top), m_self->GetParentKey());
    EXPECT_EQ(0, Closes(ownSession));
    EXPECT_TRUE(m_rix->TrySelect(ownSession->GetKey()));
    EXPECT_EQ(1, m_server->Moved());
    EXPECT_EQ((VelixServer::CParseConfigurationHelper::PolicyOwners{{L"ZEM", child}, {L"ZEM", m_selfId}}),
              m_load.m_changedPolicyOwners);
    EXPECT_TRUE(m_load.m_hierarchyChanged);

    EXPECT_EQ(kAlpha, moved->GetADContainer());
    EXPECT_EQ(kSales, m_self->GetADContainer());
    EXPECT_EQ(6u, moved->GetMajorVersion());
    EXPECT_EQ(2u, moved->GetMinorVersion());
    EXPECT_EQ(L"renamed.alpha.test", moved->GetHostName());
    EXPECT_EQ(0x2000u, moved->GetUserAccountControl());
    EXPECT_NE(L"stale", moved->GetProperties());
    // What a stable server keeps.
    EXPECT_EQ(kDomainA, moved->GetSecurityDomainId());
    EXPECT_EQ(L"alpha.test/Sales/" + child, moved->GetADPath());
    EXPECT_EQ(L"CN=PC,OU=Sales,DC=alpha,DC=test", moved->GetLDAPPath());
    EXPECT_FALSE(moved->IsDC());

    EXPECT_THROW(m_load.ApplyStableServers(m_provider, m_rix, {Record(Sid(2999), L"", kDomainA)}, &ring), EGeneric);
}

TEST_F(LoadApplyMachines, DeletedServersEndTheirSessionsAndGo)
{
    m_load.ApplyCreatedServers(m_provider, m_rix, {Record(Sid(2001), m_selfId, kDomainA)}, nullptr);
    SmartPtr<CHalcyra> const server(m_rix->Select(ServerKey(Sid(2001))));
    SmartPtr<VelixServer::CSession> const session = OpenSession(server->GetKey());
    VelixServer::RingPredicate ring(m_provider);
    m_load.ApplyDeletedServers(m_provider, m_rix, {SmartPtr<Rix::CRixObject>(server)}, &ring);
    EXPECT_FALSE(m_rix->TrySelect(server->GetKey()));
    EXPECT_FALSE(m_rix->TrySelect(session->GetKey()));
    EXPECT_EQ(1, Closes(session));
}

// --- agents --------------------------------------------------------------

TEST_F(LoadApplyMachines, CreatedAgentsTakeTheRecordAndWhatTheRegistryHeard)
{
    std::wstring const own = Sid(3001), other = Sid(3002);
    SmartPtr<CHalcyra> const child = Insert(new CHalcyra(m_self->GetKey(), ServerKey(Sid(2001))));
    // The registry hands its clients out in no particular order.
    VelixServer::IClientInfoService::CClientInfo late, early;
    late.build = 77;
    early.build = 55;
    m_registry->m_clients = {{{L"Service", L"Vantorel", other}, late}, {{L"Service", L"Vantorel", own}, early}};

    Yarrick2::CServiceInfo a = Record(other, Sid(2001), kDomainA);
    a.userAccountControl = 0x2000;
    a.ldapPath = L"CN=PC,DC=alpha,DC=test";
    m_load.ApplyCreatedServices(m_provider, m_rix, {a});
    EXPECT_FALSE(m_load.m_uaStatisticsChanged) << "an agent of a child server";
    SmartPtr<CZemService> const second(m_rix->Select(AgentKey(other)));
    EXPECT_EQ(child->GetKey(), second->GetParentKey());
    EXPECT_EQ(a.hostName, second->GetHostName());
    EXPECT_EQ(kDomainA, second->GetSecurityDomainId());
    EXPECT_EQ(a.adPath, second->GetADPath());
    EXPECT_EQ(a.ldapPath, second->GetLDAPPath());
    EXPECT_EQ(5u, second->GetMajorVersion());
    EXPECT_EQ(1u, second->GetMinorVersion());
    EXPECT_EQ(0x2000u, second->GetUserAccountControl());
    EXPECT_TRUE(second->IsDC());
    EXPECT_EQ(kAlpha, second->GetADContainer());
    EXPECT_FALSE(second->GetProperties().empty());
    EXPECT_EQ(77u, second->GetProductInfo()->m_build);

    m_load.ApplyCreatedServices(m_provider, m_rix, {Record(own, m_selfId, kDomainA)});
    EXPECT_TRUE(m_load.m_uaStatisticsChanged);
    SmartPtr<CZemService> const first(m_rix->Select(AgentKey(own)));
    EXPECT_EQ(m_self->GetKey(), first->GetParentKey());
    EXPECT_FALSE(first->IsDC());
    EXPECT_EQ(kSales, first->GetADContainer());
    EXPECT_EQ(55u, first->GetProductInfo()->m_build);
    EXPECT_EQ((std::vector<std::wstring>{L"Service|Vantorel", L"Service|Vantorel"}), m_registry->m_asked);

    // Nothing created: the registry is not asked.
    m_load.ApplyCreatedServices(m_provider, m_rix, {});
    EXPECT_EQ(2u, m_registry->m_asked.size());
    EXPECT_TRUE(m_journal->Calls().empty());
}

TEST_F(LoadApplyMachines, AnAgentsUnreadablePatchListIsJournaledWhenTheServerTracksIt)
{
    VelixServer::IClientInfoService::CClientInfo broken;
    broken.patchesXml = L"<Patches><Patch";
    for (bool const tracked : {true, false}) {
        std::wstring const sid = Sid(tracked ? 3001 : 3002);
        m_registry->m_clients = {{{L"Service", L"Vantorel", sid}, broken}};
        if (!tracked)
            m_server->SwitchOff(616);
        m_load.ApplyCreatedServices(m_provider, m_rix, {Record(sid, m_selfId, kDomainA)});
        ASSERT_TRUE(m_rix->TrySelect(AgentKey(sid)));
    }
    std::wstring const expected =
        L"action self-session 616/616/1 [" +
        CActivityHelper::GetXmlParsingErrorMessage(CActivityHelper::XmlParsingErrorObject, L"host-3001.alpha.test") +
        L"]";
    EXPECT_EQ(std::vector<std::wstring>{expected}, m_journal->Calls());
    EXPECT_NE(std::wstring::npos, expected.find(L"host-3001.alpha.test"));
}

TEST_F(LoadApplyMachines, DuplicateAgentsAreMarkedUnderTheirComputerNames)
{
    std::wstring const sid = Sid(3001);
    SmartPtr<CZemService> const agent = OnlineAgent(3001, m_self->GetKey());
    SmartPtr<VelixServer::CSession> const session = OpenSession(agent->GetKey());
    m_load.ApplyCreatedServices(m_provider, m_rix, {Record(sid, L"", kDomainB)});
    m_load.ApplyLostServices(m_provider, m_rix, {Record(sid, L"", kDomainC)});

    EXPECT_EQ((Codes{{VelixServer::MakeComputerDN(sid, kDomainA), {Reasons::Duplicate}},
                     {VelixServer::MakeComputerDN(sid, kDomainB), {Reasons::Duplicate}},
                     {VelixServer::MakeComputerDN(sid, kDomainC), {Reasons::Lost, Reasons::Duplicate}}}),
              CodesOf(agent));
    EXPECT_EQ(m_self->GetKey(), agent->GetParentKey());
    EXPECT_EQ(1, Closes(session));
    EXPECT_EQ(0u, agent->GetState()->m_value.m_session);
}

TEST_F(LoadApplyMachines, LostAgentsBecomePlaceholders)
{
    SmartPtr<Tiberan::CPenlarkService> const penlark = AddPenlark();
    penlark->AddComputer(Sid(3001), L"lost-pc.alpha.test");
    m_load.ApplyLostServices(m_provider, m_rix, {});
    std::vector<std::pair<int, std::wstring>> const lines = m_lines->Lines();
    ASSERT_EQ(2u, lines.size()) << "an empty list writes the scope's two lines only";
    for (auto const& [category, line] : lines)
        EXPECT_NE(std::wstring::npos, line.find(kLostAgents)) << line;

    Yarrick2::CServiceInfo lost;
    lost.id = Sid(3001);
    lost.parentId = Yarrick2::CServerId(m_selfId);
    lost.securityDomainId = kDomainA;
    m_load.ApplyLostServices(m_provider, m_rix, {lost});
    SmartPtr<CZemService> const placeholder(m_rix->Select(AgentKey(lost.id)));
    EXPECT_EQ(m_self->GetKey(), placeholder->GetParentKey());
    EXPECT_EQ(L"lost-pc.alpha.test", placeholder->GetHostName());
    EXPECT_EQ((Codes{{VelixServer::MakeComputerDN(lost.id, kDomainA), {Reasons::Lost}}}), CodesOf(placeholder));
    EXPECT_FALSE(m_load.m_uaStatisticsChanged);
}

TEST_F(LoadApplyMachines, StableAgentsMovedToThisServerAreClearedAndCounted)
{
    SmartPtr<CHalcyra> const child = Insert(new CHalcyra(m_self->GetKey(), ServerKey(Sid(2001))));
    // Moved here without a session, moved away with one, moved away without
    // one, and one that stays where it is.
    SmartPtr<CZemService> const arriving = OnlineAgent(3001, child->GetKey());
    SmartPtr<CZemService> const leaving = OnlineAgent(3002, m_self->GetKey());
    SmartPtr<VelixServer::CSession> const session = OpenSession(leaving->GetKey());
    SmartPtr<CZemService> const quiet = OnlineAgent(3003, m_self->GetKey());
    SmartPtr<CZemService> const staying = OnlineAgent(3004, m_self->GetKey());
    staying->SetADContainer(kSales);
    staying->SetProperties(L"stale");
    SmartPtr<CZemObject::CUaCounters> const counters = staying->GetUaCounters();

    Yarrick2::CServiceInfo same = Record(Sid(3004), m_selfId, kDomainB);
    same.ldapPath = L"CN=PC,DC=alpha,DC=test";
    same.majorVersion = 7;
    same.minorVersion = 3;
    same.hostName = L"renamed.alpha.test";
    same.userAccountControl = 0x2000;
    same.adPath = L"changed";
    m_load.ApplyStableServices(m_provider, m_rix,
                               {Record(Sid(3001), m_selfId, kDomainA), Record(Sid(3002), Sid(2001), kDomainA),
                                Record(Sid(3003), Sid(2001), kDomainA), same});

    EXPECT_TRUE(m_load.m_uaStatisticsChanged);
    EXPECT_TRUE(m_load.m_hierarchyChanged);
    EXPECT_EQ(m_self->GetKey(), arriving->GetParentKey());
    EXPECT_EQ(0u, arriving->GetState()->m_value.m_session) << "cleared on arrival";
    EXPECT_FALSE(arriving->GetState()->m_value.m_lock);
    EXPECT_EQ(child->GetKey(), quiet->GetParentKey());
    EXPECT_EQ(1u, quiet->GetState()->m_value.m_session) << "no session and not moved here: its state stays";
    EXPECT_EQ(1, Closes(session));
    for (SmartPtr<CZemService> const& agent : {arriving, leaving, quiet}) {
        EXPECT_EQ(0u, agent->GetState()->m_marker);
        EXPECT_EQ(0u, agent->GetUaMarker());
        ASSERT_TRUE(agent->GetUaCounters());
        EXPECT_TRUE(agent->GetUaCounters()->m_counts.empty());
    }
    EXPECT_EQ(17u, staying->GetUaMarker());
    EXPECT_EQ(counters, staying->GetUaCounters());
    EXPECT_EQ(5u, staying->GetState()->m_marker);
    // Moves name the new parent; the container change names the container.
    EXPECT_EQ((VelixServer::CParseConfigurationHelper::PolicyOwners{{L"ZEM", m_selfId},
                                                                    {L"OU", kSales},
                                                                    {L"ZEM", Sid(2001)},
                                                                    {L"OU", kSales},
                                                                    {L"ZEM", Sid(2001)},
                                                                    {L"OU", kSales},
                                                                    {L"DC", kAlpha}}),
              m_load.m_changedPolicyOwners);

    EXPECT_EQ(kAlpha, staying->GetADContainer());
    EXPECT_NE(L"stale", staying->GetProperties());
    EXPECT_EQ(same.ldapPath, staying->GetLDAPPath());
    EXPECT_EQ(0x2000u, staying->GetUserAccountControl());
    EXPECT_EQ(7u, staying->GetMajorVersion());
    EXPECT_EQ(3u, staying->GetMinorVersion());
    EXPECT_EQ(L"renamed.alpha.test", staying->GetHostName());
    // What a stable agent keeps.
    EXPECT_EQ(kDomainA, staying->GetSecurityDomainId());
    EXPECT_EQ(L"", staying->GetADPath());
    EXPECT_FALSE(staying->IsDC());

    EXPECT_THROW(m_load.ApplyStableServices(m_provider, m_rix, {Record(Sid(3999), L"", kDomainA)}), EGeneric);
}

TEST_F(LoadApplyMachines, DeletedAgentsEndTheirSessionsGoAndLeaveTheRegistry)
{
    SmartPtr<CZemService> const first = OnlineAgent(3001, m_self->GetKey());
    SmartPtr<CZemService> const second = OnlineAgent(3002, m_self->GetKey());
    SmartPtr<VelixServer::CSession> const session = OpenSession(first->GetKey());
    m_load.ApplyDeletedServices(m_provider, m_rix, {});
    EXPECT_TRUE(m_registry->m_removed.empty());

    m_load.ApplyDeletedServices(m_provider, m_rix,
                                {SmartPtr<Rix::CRixObject>(first), SmartPtr<Rix::CRixObject>(second)});
    EXPECT_FALSE(m_rix->TrySelect(first->GetKey()));
    EXPECT_FALSE(m_rix->TrySelect(second->GetKey()));
    EXPECT_FALSE(m_rix->TrySelect(session->GetKey()));
    EXPECT_EQ(1, Closes(session));
    EXPECT_EQ(std::vector<std::wstring>{L"Service|Vantorel|" + Sid(3001) + L" Service|Vantorel|" + Sid(3002) + L" "},
              m_registry->m_removed);
}

} // namespace
