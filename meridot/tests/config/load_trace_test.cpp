// What a configuration load writes about what it read: the trace of the
// store's lists, against a private slapd that names the active key, with and
// without hidden names; and the changed-object text of each kind.

#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "rix/object_key.h"
#include "rixserver/ad_object.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/zem_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "seeded_directory.h"
#include "server_info_fake.h"
#include "slapd_server.h"
#include "trace_lines.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using meridot_test::kLocalPort;
using VelixServer::CLoadZemConfigurationActivity;

constexpr wchar_t kTraceHost[] = L"dirsrv.trace.test";
std::wstring const kTraceDomain = L"d0000000-0000-4000-8000-0000000000a1";
std::wstring const kActive = L"{7e000000-0000-4000-8000-000000000002}";

class TraceLoad : public CLoadZemConfigurationActivity {
public:
    using CLoadZemConfigurationActivity::TraceHierarchy;
};

class TraceStoredKey : public Yarrick2::ICryptoKey {
public:
    TraceStoredKey(std::wstring id, Yarrick2::ByteVector publicKey) : m_id(std::move(id))
    {
        m_record.publicCryptoKey = std::move(publicKey);
        m_record.privateCryptoKey = {0xDE, 0xAD};
    }
    std::wstring GetId() const override { return m_id; }
    std::wstring GetPreviousId() const override { return {}; }
    Yarrick2::CCryptoKeyRecord GetInfo() const override { return m_record; }
    Yarrick2::CCryptoKeyRecord GetKeyData() const override { return m_record; }
    std::wstring GetComment() const override { return {}; }
    // Loads only read keys.
    void SetComment(std::wstring const&) override { throw std::logic_error("a load writes no key"); }
    void SetPrivateCryptoKey(Yarrick2::ByteVector const&) override { throw std::logic_error("a load writes no key"); }

private:
    std::wstring m_id;
    Yarrick2::CCryptoKeyRecord m_record;
};

class LoadTrace : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = new platform::ScopedMachineRoot();
        char pattern[] = "/tmp/mertrace.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", yarrick_test::Guid(1)}, {"dc=alpha,dc=test", yarrick_test::Guid(2)}};
        d.securityDomains = {{kTraceDomain, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"", L"", kActive, 1}};
        std::string const base = s_folder + "/trace";
        std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
        std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
        s_server = new yarrick_test::SlapdServer(
            d.domainSuffix, std::map<std::string, std::string>{{"domain", base + "-domain.ldif"},
                                                               {"config", base + "-config.ldif"},
                                                               {"federation", base + "-federation.ldif"}});
        std::string const ldapi = s_server->Ldapi();
        Yarrick2::SetEndpoint(kTraceHost, kLocalPort, std::wstring(ldapi.begin(), ldapi.end()));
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
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        m_locator->Add(typeid(VelixServer::IYarrickService),
                       SmartPtr<qe::IService>(SmartPtr<VelixServer::IYarrickService>(new VelixServer::CYarrickServiceCore(
                           SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, kTraceHost, 3890, 636,
                           kLocalPort, 0, L"DC={" + kTraceDomain + L"},DC=Vantorel-GC"))));
    }

    std::vector<std::wstring> Lines()
    {
        std::vector<std::wstring> text;
        for (auto const& [category, line] : m_lines->Lines())
            text.push_back(line);
        return text;
    }

    static yarrick_test::SlapdServer* s_server;
    static platform::ScopedMachineRoot* s_root;
    static std::string s_folder;

    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new meridot_test::CLocatorProvider(m_locator)};
    SmartPtr<meridot_test::CTraceLines> m_lines{new meridot_test::CTraceLines};
    SmartPtr<meridot_test::CServerInfoFake> m_server{new meridot_test::CServerInfoFake};
};

yarrick_test::SlapdServer* LoadTrace::s_server = nullptr;
platform::ScopedMachineRoot* LoadTrace::s_root = nullptr;
std::string LoadTrace::s_folder;

std::vector<std::wstring> const kHeadings = {
    L"Domains list\n",      L"Servers list\n",      L"Lost servers list\n", L"Services list\n",
    L"Lost services list\n", L"Ad Container list\n", L"Cryptokeys list\n",
};

TEST_F(LoadTrace, EmptyListsGiveTheSevenHeadingsInsideTheScope)
{
    m_server->HideNames(false);
    TraceLoad::TraceHierarchy(m_provider, {}, {}, {}, {}, {}, {}, {});
    std::vector<std::wstring> const lines = Lines();
    ASSERT_EQ(kHeadings.size() + 2, lines.size());
    EXPECT_NE(std::wstring::npos, lines.front().find(L"[VelixServer::CLoadZemConfigurationActivity::TraceHierarchy] "));
    EXPECT_NE(std::wstring::npos, lines.back().find(L"[VelixServer::CLoadZemConfigurationActivity::TraceHierarchy] "));
    EXPECT_EQ(kHeadings, std::vector<std::wstring>(lines.begin() + 1, lines.end() - 1));
}

TEST_F(LoadTrace, EveryRecordInItsLineNamesHiddenOnRequest)
{
    Yarrick2::CDomainInfo domain;
    domain.id = kTraceDomain;
    domain.displayName = L"Alpha domain";
    domain.description = L"the first";
    Yarrick2::CServerInfo server;
    server.id = L"S-1-5-21-1-2-3-1000";
    server.hostName = L"srv.alpha.test";
    Yarrick2::CServerInfo agent;
    agent.id = L"S-1-5-21-1-2-3-1001";
    agent.hostName = L"pc.alpha.test";
    agent.parentId = Yarrick2::CServerId(server.id);
    Yarrick2::CContainerInfo container;
    container.id = {L"{c1}", 2};
    container.parentId = {L"{c0}", 1};
    container.adPath = L"OU=Sales,DC=alpha,DC=test";
    std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> keys;
    keys.push_back(
        std::make_unique<TraceStoredKey>(L"{7e000000-0000-4000-8000-000000000001}", Yarrick2::ByteVector{1, 2}));
    keys.push_back(std::make_unique<TraceStoredKey>(kActive, Yarrick2::ByteVector{0xAB}));

    for (bool const hide : {false, true}) {
        m_server->HideNames(hide);
        std::size_t const before = m_lines->Lines().size();
        TraceLoad::TraceHierarchy(m_provider, {domain}, {server}, {server}, {agent}, {agent}, {container}, keys);
        std::vector<std::wstring> const all = Lines();
        std::vector<std::wstring> const lines(all.begin() + static_cast<std::ptrdiff_t>(before) + 1, all.end() - 1);
        auto const name = [hide](std::wstring const& text) { return hide ? std::wstring(L"*****") : text; };
        std::wstring const serverLine =
            L"Server name:" + name(L"srv.alpha.test") + L", sid:S-1-5-21-1-2-3-1000, parent sid: \n";
        std::wstring const agentLine =
            L"Service name:" + name(L"pc.alpha.test") + L", sid:S-1-5-21-1-2-3-1001, parent sid:S-1-5-21-1-2-3-1000\n";
        std::vector<std::wstring> const expected = {
            L"Domains list\n",
            L"Domain name:" + name(L"Alpha domain") + L", description:the first, id:" + kTraceDomain +
                L", parent domain id:\n",
            L"Servers list\n",
            serverLine,
            L"Lost servers list\n",
            serverLine,
            L"Services list\n",
            agentLine,
            L"Lost services list\n",
            agentLine,
            L"Ad Container list\n",
            L"container: " + name(L"OU=Sales,DC=alpha,DC=test") +
                L", id: {c1}, type:2\n, parent Id:{c0}, parent type:1\n",
            L"Cryptokeys list\n",
            L"Key id: {7e000000-0000-4000-8000-000000000001}, key's status: Archive\n",
            L"Open key data: 0102",
            L"Key id: " + kActive + L", key's status: Active\n",
            L"Open key data: ab",
        };
        EXPECT_EQ(expected, lines) << hide;
    }
}

TEST(ChangedObjects, EachKindNamesWhatWentAndWhatCame)
{
    meridot_test::RegisterXmlFactories();
    std::wstring const kind = meridot_test::LoadText(VelixServer::msg::KindServers);
    auto const format = [](unsigned id, std::wstring const& kindText, std::wstring const& names) {
        return platform::FormatW(meridot_test::LoadText(id).c_str(), kindText.c_str(), names.c_str());
    };

    std::wstring text;
    EXPECT_TRUE(CLoadZemConfigurationActivity::DescribeChanges({}, std::vector<Yarrick2::CServerInfo>{}, kind, text));
    EXPECT_EQ(format(VelixServer::msg::ObjectsDeleted, kind, L"0") + format(VelixServer::msg::ObjectsCreated, kind, L"0"),
              text);

    SmartPtr<VelixServer::CHalcyra> const gone(
        new VelixServer::CHalcyra(Rix::g_NullKey, Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1")));
    gone->SetHostName(L"old.alpha.test");
    SmartPtr<VelixServer::CZemService> const agent(new VelixServer::CZemService(
        Rix::g_NullKey, Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-2"), false));
    agent->SetHostName(L"pc.alpha.test");
    Yarrick2::CServerInfo a, b;
    a.hostName = L"new1";
    b.hostName = L"new2";
    text = L"before;";
    EXPECT_FALSE(CLoadZemConfigurationActivity::DescribeChanges({SmartPtr<Rix::CRixObject>(gone), SmartPtr<Rix::CRixObject>(agent)},
                                                                std::vector<Yarrick2::CServerInfo>{a, b}, kind, text));
    EXPECT_EQ(L"before;" + format(VelixServer::msg::ObjectsDeleted, kind, L"old.alpha.test, pc.alpha.test") +
                  format(VelixServer::msg::ObjectsCreated, kind, L"new1, new2"),
              text);

    // A created record without a name is still a change.
    text.clear();
    EXPECT_FALSE(CLoadZemConfigurationActivity::DescribeChanges({}, std::vector<Yarrick2::CServerInfo>{Yarrick2::CServerInfo{}},
                                                                kind, text));

    // Domains by their second name, containers by their name.
    SmartPtr<VelixServer::CSecurityDomain> const domain(new VelixServer::CSecurityDomain(
        Rix::g_NullKey, Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", L"{d}")));
    domain->SetName(L"Old domain");
    Yarrick2::CDomainInfo created;
    created.name = L"ignored";
    created.displayName = L"New domain";
    text.clear();
    CLoadZemConfigurationActivity::DescribeChanges({SmartPtr<Rix::CRixObject>(domain)},
                                                   std::vector<Yarrick2::CDomainInfo>{created}, L"D", text);
    EXPECT_EQ(format(VelixServer::msg::ObjectsDeleted, L"D", L"Old domain") +
                  format(VelixServer::msg::ObjectsCreated, L"D", L"New domain"),
              text);
    Yarrick2::CContainerInfo container;
    container.name = L"Sales";
    text.clear();
    CLoadZemConfigurationActivity::DescribeChanges({}, std::vector<Yarrick2::CContainerInfo>{container}, L"C", text);
    EXPECT_EQ(format(VelixServer::msg::ObjectsDeleted, L"C", L"0") + format(VelixServer::msg::ObjectsCreated, L"C", L"Sales"),
              text);
}

} // namespace
