// The configuration load's apply steps for security domains and crypto
// keys, on a real object model, with the store's own domain, schema master
// and active key read from a private slapd.

#include <unistd.h>

#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "halcyra/server_services.h"
#include "meridot/activity_helper.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "qe/trace_service.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "seeded_directory.h"
#include "server_info_fake.h"
#include "slapd_server.h"
#include "tiberan/penlark_service.h"
#include "trace_lines.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using meridot_test::DomainKey;
using meridot_test::KeyKey;
using meridot_test::kLocalPort;
using VelixServer::CActivityHelper;
using VelixServer::CryptoKey;
using VelixServer::CSecurityDomain;

constexpr wchar_t kDomainsHost[] = L"dirsrv.apply.test";
std::wstring const kAppliedDomain = L"d0000000-0000-4000-8000-0000000000b1";
std::wstring const kSecondDomain = L"d0000000-0000-4000-8000-0000000000b2";
std::wstring const kKey1 = L"{7e000000-0000-4000-8000-0000000000c1}";
std::wstring const kKey2 = L"{7e000000-0000-4000-8000-0000000000c2}";
std::wstring const kKey3 = L"{7e000000-0000-4000-8000-0000000000c3}";

class DomainLoad : public VelixServer::CLoadZemConfigurationActivity {
public:
    using CLoadZemConfigurationActivity::ApplyCreatedCryptokeys;
    using CLoadZemConfigurationActivity::ApplyCreatedDomains;
    using CLoadZemConfigurationActivity::ApplyDeletedCryptokeys;
    using CLoadZemConfigurationActivity::ApplyDeletedDomains;
    using CLoadZemConfigurationActivity::ApplyStableCryptokeys;
    using CLoadZemConfigurationActivity::ApplyStableDomains;
    using CLoadZemConfigurationActivity::m_containerPathMap;
    using CLoadZemConfigurationActivity::m_cryptoKeysChanged;
    using CLoadZemConfigurationActivity::m_hierarchyChanged;
};

class CKeyCommandRecorder : public Halcyra::IServerCommandService {
public:
    void NotifyChangeCryptoKey(std::list<SmartPtr<Rix::CRixObject>> const& targets) override
    {
        std::lock_guard lock(m_lock);
        std::wstring ids;
        for (auto const& t : targets)
            ids += t->GetKey().GetInstanceID() + L" ";
        m_calls.push_back(ids);
    }
    std::vector<std::wstring> Calls()
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::vector<std::wstring> m_calls;
};

class SeededStoredKey : public Yarrick2::ICryptoKey {
public:
    SeededStoredKey(std::wstring id, std::wstring previous, std::wstring comment, unsigned char seed)
        : m_id(std::move(id)), m_previous(std::move(previous)), m_comment(std::move(comment))
    {
        m_record.publicCryptoKey = {seed, 1};
        m_record.privateCryptoKey = {seed, 2};
        m_record.pckSign = {seed, 3};
        m_record.publicSignatureKey = {seed, 4};
        m_record.privateSignatureKey = {seed, 5};
        m_record.pskSign = {seed, 6};
        // 2023-11-14T22:13:20Z in 100 ns since 1601.
        m_record.date = (1700000000LL + 11644473600LL) * 10000000LL;
    }
    std::wstring GetId() const override { return m_id; }
    std::wstring GetPreviousId() const override { return m_previous; }
    Yarrick2::CCryptoKeyRecord GetInfo() const override { return m_record; }
    Yarrick2::CCryptoKeyRecord GetKeyData() const override { return m_record; }
    std::wstring GetComment() const override { return m_comment; }
    // Loads only read keys.
    void SetComment(std::wstring const&) override { throw std::logic_error("a load writes no key"); }
    void SetPrivateCryptoKey(Yarrick2::ByteVector const&) override { throw std::logic_error("a load writes no key"); }

private:
    std::wstring m_id, m_previous, m_comment;
    Yarrick2::CCryptoKeyRecord m_record;
};

class LoadApply : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = new platform::ScopedMachineRoot();
        char pattern[] = "/tmp/merapply.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", yarrick_test::Guid(1)}, {"dc=alpha,dc=test", yarrick_test::Guid(2)}};
        d.securityDomains = {
            {kAppliedDomain, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"dc1.alpha.test", L"", kKey2, 1}};
        std::string const base = s_folder + "/apply";
        std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
        std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
        s_server = new yarrick_test::SlapdServer(
            d.domainSuffix, std::map<std::string, std::string>{{"domain", base + "-domain.ldif"},
                                                               {"config", base + "-config.ldif"},
                                                               {"federation", base + "-federation.ldif"}});
        std::string const ldapi = s_server->Ldapi();
        Yarrick2::SetEndpoint(kDomainsHost, kLocalPort, std::wstring(ldapi.begin(), ldapi.end()));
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
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_serverInfo));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(m_store));
        m_locator->Add(typeid(Halcyra::IServerCommandService), SmartPtr<qe::IService>(m_commands));
        m_self = Insert(new VelixServer::CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(m_provider)));
        m_self->SetSecurityDomainId(kAppliedDomain);
        m_load.m_containerPathMap[L"alpha.test"] = {L"{c-alpha}", 1};
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    static Yarrick2::CDomainInfo Domain(std::wstring const& id, std::wstring const& parent, std::uint32_t kind,
                                        std::wstring const& admins)
    {
        Yarrick2::CDomainInfo d;
        d.id = id;
        d.name = L"name " + id;
        d.displayName = L"display " + id;
        d.adminsSid = admins;
        d.forestId = L"forest";
        d.adProjection = L"projection";
        d.kind = kind;
        d.parentId = Yarrick2::CObjectId(parent);
        d.ldapPath = L"OU=Sec,DC=alpha,DC=test";
        d.description = L"about " + id;
        return d;
    }

    static yarrick_test::SlapdServer* s_server;
    static platform::ScopedMachineRoot* s_root;
    static std::string s_folder;

    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new meridot_test::CLocatorProvider(m_locator)};
    SmartPtr<meridot_test::CTraceLines> m_lines{new meridot_test::CTraceLines};
    SmartPtr<meridot_test::CServerInfoFake> m_serverInfo{new meridot_test::CServerInfoFake};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<VelixServer::IYarrickService> m_store{new VelixServer::CYarrickServiceCore(
        SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, kDomainsHost, 3890, 636, kLocalPort, 0,
        L"DC={" + kAppliedDomain + L"},DC=Vantorel-GC")};
    SmartPtr<CKeyCommandRecorder> m_commands{new CKeyCommandRecorder};
    SmartPtr<VelixServer::CHalcyra> m_self;
    DomainLoad m_load;
};

yarrick_test::SlapdServer* LoadApply::s_server = nullptr;
platform::ScopedMachineRoot* LoadApply::s_root = nullptr;
std::string LoadApply::s_folder;

TEST_F(LoadApply, CreatedDomainsTakeTheRecordAndTheOwnOneItsTrustAndSchemaMaster)
{
    SmartPtr<Tiberan::CPenlarkService> const penlark(
        new Tiberan::CPenlarkService({L"localhost", L"ALPHA", L"admin", qe::SecureBuf<wchar_t>()}, L"C:\\Penlark"));
    penlark->SetUserSyncAllowed(true);
    m_locator->Add(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(SmartPtr<Tiberan::IPenlarkService>(penlark)));
    std::wstring const group = platform::SidToString(platform::GroupSid(::getgid()).data());
    std::wstring account, domainName;
    qe::CSid(group).GetNames(account, domainName);
    std::wstring const unknown = L"S-1-5-21-9-9-9-4242";

    m_load.ApplyCreatedDomains(m_provider, m_rix,
                               {Domain(kAppliedDomain, L"", 1, group),
                                Domain(kSecondDomain, kAppliedDomain, 7, unknown),
                                Domain(L"d3", kSecondDomain, 2, L"")},
                               L"S-1-5-21-1-1-1-519", L"ALPHA\\Forest Admins", m_store);

    SmartPtr<CSecurityDomain> const own(m_rix->Select(DomainKey(kAppliedDomain)));
    EXPECT_EQ(Rix::g_NullKey, own->GetParentKey());
    EXPECT_EQ(L"name " + kAppliedDomain, own->GetName());
    EXPECT_EQ(L"name " + kAppliedDomain, own->GetOriginalName());
    EXPECT_EQ(L"about " + kAppliedDomain, own->GetDescription());
    EXPECT_EQ(L"projection", own->GetAdProjection());
    EXPECT_EQ(L"forest", own->GetForestId());
    EXPECT_EQ(L"OU=Sec,DC=alpha,DC=test", own->GetLDAPPath());
    EXPECT_EQ(group, own->GetAdmins());
    EXPECT_EQ(domainName + L"\\" + account, own->GetAdminsName());
    EXPECT_EQ(L"S-1-5-21-1-1-1-519", own->GetForestAdmins());
    EXPECT_EQ(L"ALPHA\\Forest Admins", own->GetForestAdminsName());
    EXPECT_EQ(L"Domain", own->GetOriginalType());
    EXPECT_EQ(L"{c-alpha}", own->GetADContainer());
    EXPECT_EQ(L"allowUserSync", own->GetWindowsTrustMode().GetName());
    EXPECT_EQ(L"dc1.alpha.test", own->GetSchemaMaster());

    SmartPtr<CSecurityDomain> const other(m_rix->Select(DomainKey(kSecondDomain)));
    EXPECT_EQ(DomainKey(kAppliedDomain), other->GetParentKey());
    EXPECT_EQ(L"Unknown", other->GetOriginalType());
    EXPECT_EQ(L"unknown", other->GetWindowsTrustMode().GetName());
    EXPECT_EQ(L"", other->GetSchemaMaster());
    // An admins group the system cannot resolve leaves the name empty and the load going.
    EXPECT_EQ(L"", other->GetAdminsName());
    bool warned = false;
    for (auto const& [category, line] : m_lines->Lines())
        warned = warned || line.find(unknown) != std::wstring::npos;
    EXPECT_TRUE(warned);
    SmartPtr<CSecurityDomain> const third(m_rix->Select(DomainKey(L"d3")));
    EXPECT_EQ(L"OU", third->GetOriginalType());
    EXPECT_EQ(L"", third->GetAdminsName());

    // A key already taken ends the load.
    EXPECT_THROW(m_load.ApplyCreatedDomains(m_provider, m_rix, {Domain(L"d3", L"", 1, L"")}, L"", L"", m_store),
                 EGeneric);
    m_load.ApplyDeletedDomains(m_rix, {SmartPtr<Rix::CRixObject>(third)});
    EXPECT_FALSE(m_rix->TrySelect(DomainKey(L"d3")));
}

TEST_F(LoadApply, WithoutTheFirewallProductTheOwnTrustModeStaysUnknown)
{
    m_load.ApplyCreatedDomains(m_provider, m_rix, {Domain(kAppliedDomain, L"", 1, L"")}, L"", L"", m_store);
    SmartPtr<CSecurityDomain> const own(m_rix->Select(DomainKey(kAppliedDomain)));
    EXPECT_EQ(L"unknown", own->GetWindowsTrustMode().GetName());
    EXPECT_EQ(L"dc1.alpha.test", own->GetSchemaMaster());
    EXPECT_FALSE(m_lines->Lines().empty());
}

TEST_F(LoadApply, StableDomainsFollowParentContainerAdminsAndTheOwnSchemaMaster)
{
    m_load.ApplyCreatedDomains(m_provider, m_rix,
                               {Domain(kAppliedDomain, L"", 1, L""), Domain(kSecondDomain, L"", 1, L"")}, L"", L"",
                               m_store);
    SmartPtr<CSecurityDomain> const own(m_rix->Select(DomainKey(kAppliedDomain)));
    SmartPtr<CSecurityDomain> const other(m_rix->Select(DomainKey(kSecondDomain)));
    other->SetSchemaMaster(L"stale");

    // Unchanged: no hierarchy change.
    m_load.ApplyStableDomains(m_provider, m_store, m_rix,
                              {Domain(kAppliedDomain, L"", 1, L""), Domain(kSecondDomain, L"", 1, L"")});
    EXPECT_FALSE(m_load.m_hierarchyChanged);
    EXPECT_EQ(L"stale", other->GetSchemaMaster()) << "only the own domain takes the schema master";

    Yarrick2::CDomainInfo moved = Domain(kSecondDomain, kAppliedDomain, 1, L"S-1-5-21-9-9-9-4243");
    moved.ldapPath = L"DC=beta,DC=test";
    moved.forestId = L"forest 2";
    moved.name = L"renamed";
    own->SetSchemaMaster(L"old-master");
    m_load.ApplyStableDomains(m_provider, m_store, m_rix, {Domain(kAppliedDomain, L"", 1, L""), moved});
    EXPECT_TRUE(m_load.m_hierarchyChanged);
    EXPECT_EQ(L"dc1.alpha.test", own->GetSchemaMaster());
    EXPECT_EQ(DomainKey(kAppliedDomain), other->GetParentKey());
    EXPECT_EQ(L"", other->GetADContainer());
    EXPECT_EQ(L"S-1-5-21-9-9-9-4243", other->GetAdmins());
    EXPECT_EQ(L"forest 2", other->GetForestId());
    EXPECT_EQ(L"name " + kSecondDomain, other->GetName()) << "a stable domain keeps its name";

    EXPECT_THROW(m_load.ApplyStableDomains(m_provider, m_store, m_rix, {Domain(L"missing", L"", 1, L"")}), EGeneric);
}

TEST_F(LoadApply, CreatedKeysPromoteTheStoresActiveKeyAndTellTheOwnAgentsOnce)
{
    SmartPtr<CryptoKey> const first = Insert(new CryptoKey(DomainKey(kAppliedDomain), KeyKey(kKey1)));
    first->SetStatus(CryptoKey::Active);
    first->SetComment(L"first");
    // Agents: two intact ones of this server, a corrupted one, one known
    // through a gateway and one under another server.
    auto const agent = [this](wchar_t const* id, Rix::CObjectKey const& parent) {
        return Insert(new VelixServer::CZemService(parent, Rix::MakeObjectKey(L"Service", L"Vantorel", id), false));
    };
    agent(L"S-1-5-21-5-5-5-1", m_self->GetKey());
    agent(L"S-1-5-21-5-5-5-2", m_self->GetKey());
    SmartPtr<VelixServer::CZemService> const corrupt = agent(L"S-1-5-21-5-5-5-3", m_self->GetKey());
    SmartPtr<VelixServer::CZemObject::CReasonCorrupt> const reasons(new VelixServer::CZemObject::CReasonCorrupt);
    reasons->m_reasons[L"x"] = {kAppliedDomain, {1}};
    corrupt->SetReasonCorrupt(reasons);
    agent(L"S-1-5-21-5-5-5-4", m_self->GetKey())->SetGateway(L"{gate}");
    SmartPtr<VelixServer::CHalcyra> const child =
        Insert(new VelixServer::CHalcyra(m_self->GetKey(), Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-5-5-5-9")));
    agent(L"S-1-5-21-5-5-5-5", child->GetKey());

    std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> created;
    created.push_back(std::make_unique<SeededStoredKey>(kKey2, kKey1, L"second", 2));
    created.push_back(std::make_unique<SeededStoredKey>(kKey3, kKey2, L"", 3));
    m_load.ApplyCreatedCryptokeys(m_provider, m_store->GetStore(), m_rix, created);

    EXPECT_EQ(static_cast<ULONG>(CryptoKey::Archive), first->GetStatus());
    SmartPtr<CryptoKey> const second(m_rix->Select(KeyKey(kKey2)));
    EXPECT_EQ(DomainKey(kAppliedDomain), second->GetParentKey());
    EXPECT_EQ(static_cast<ULONG>(CryptoKey::Active), second->GetStatus());
    EXPECT_EQ(KeyKey(kKey1), second->GetPrevious());
    EXPECT_EQ(L"second", second->GetComment());
    EXPECT_EQ(1700000000LL, static_cast<long long>(second->GetDate()));
    CryptoKey::CCryptoKey const pair = second->GetCryptoKey();
    EXPECT_EQ((CryptoKey::Bytes{2, 1}), pair.m_publicKey);
    EXPECT_EQ((CryptoKey::Bytes{2, 2}), pair.m_privateKey);
    EXPECT_EQ((CryptoKey::Bytes{2, 3}), pair.m_sign);
    CryptoKey::CSignatureKey const signature = second->GetSignatureKey();
    EXPECT_EQ((CryptoKey::Bytes{2, 4}), signature.m_publicKey);
    EXPECT_EQ((CryptoKey::Bytes{2, 5}), signature.m_privateKey);
    EXPECT_EQ((CryptoKey::Bytes{2, 6}), signature.m_sign);
    SmartPtr<CryptoKey> const third(m_rix->Select(KeyKey(kKey3)));
    EXPECT_EQ(static_cast<ULONG>(CryptoKey::Archive), third->GetStatus());
    EXPECT_EQ((std::vector<std::wstring>{L"S-1-5-21-5-5-5-1 S-1-5-21-5-5-5-2 "}), m_commands->Calls());

    // No new keys: no notice.
    m_load.ApplyCreatedCryptokeys(m_provider, m_store->GetStore(), m_rix, {});
    EXPECT_EQ(1u, m_commands->Calls().size());

    // Stable keys: only a changed comment counts.
    std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> stable;
    stable.push_back(std::make_unique<SeededStoredKey>(kKey2, kKey1, L"second", 9));
    m_load.ApplyStableCryptokeys(m_provider, m_rix, stable);
    EXPECT_FALSE(m_load.m_cryptoKeysChanged);
    stable.push_back(std::make_unique<SeededStoredKey>(kKey3, kKey2, L"now with a comment", 9));
    m_load.ApplyStableCryptokeys(m_provider, m_rix, stable);
    EXPECT_TRUE(m_load.m_cryptoKeysChanged);
    EXPECT_EQ(L"now with a comment", third->GetComment());
    EXPECT_EQ((CryptoKey::Bytes{3, 1}), third->GetCryptoKey().m_publicKey) << "a stable key keeps its data";

    m_load.ApplyDeletedCryptokeys(m_rix, {SmartPtr<Rix::CRixObject>(first)});
    EXPECT_FALSE(m_rix->TrySelect(KeyKey(kKey1)));
}

} // namespace
