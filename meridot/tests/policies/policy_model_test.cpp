// The policy activities over an object model built in the test: the
// effective policy document of an agent for each setting of the server
// policies (golden ".vtgp" files, checked by xmllint), and which agents a
// change of policies reaches.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "golden_files.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/zem_policies_activities.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "outside_tools.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_policy.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/settings.h"
#include "seeded_model.h"
#include "server_info_fake.h"
#include "trace_lines.h"

namespace {

using namespace meridot_test;
using VelixServer::CAdDomain;
using VelixServer::CAdOrganizationUnit;
using VelixServer::CGetZemPoliciesActivity;
using VelixServer::CHalcyra;
using VelixServer::CZemPoliciesChangedActivity;
using VelixServer::CZemPolicy;
using VelixServer::CZemPolicyContainer;
using VelixServer::CZemService;

SmartPtr<CZemPolicy> PolicyModelPolicy(std::wstring const& guid, ULONG version, ULONG revision, std::wstring const& type,
                            std::wstring const& content, std::wstring const& exContent = L"")
{
    SmartPtr<CZemPolicy> const policy(new CZemPolicy());
    policy->m_guid = guid;
    policy->m_version = version;
    policy->m_revision = revision;
    policy->m_type = type;
    policy->m_content = content;
    policy->m_extendedContent = exContent;
    return policy;
}

SmartPtr<CZemPolicyContainer> PolicyModelPolicies(std::vector<SmartPtr<CZemPolicy>> const& policies)
{
    SmartPtr<CZemPolicyContainer> const container(new CZemPolicyContainer());
    for (SmartPtr<CZemPolicy> const& policy : policies)
        container->Add(policy);
    return container;
}

Halcyra::setting::CSystemSetting PolicyModelSettings(bool servers, bool hierarchy, bool reversed)
{
    auto const flag = [](bool on) { return std::wstring(on ? L"true" : L"false"); };
    xml::pdocument document;
    document.put_xml_text(L"<ServerConfiguration><Properties><System><ServerPolicyEnabled>" + flag(servers) +
                          L"</ServerPolicyEnabled><ServerHierarchyEnabled>" + flag(hierarchy) +
                          L"</ServerHierarchyEnabled><ServerPolicyOrderReversed>" + flag(reversed) +
                          L"</ServerPolicyOrderReversed></System></Properties></ServerConfiguration>");
    Halcyra::setting::CSystemSetting settings;
    settings.ReadSetting(document);
    return settings;
}

class PolicyModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterXmlFactories();
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(
                           new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
        m_self = VelixServer::CActivityHelper::GetSelfServerKey(m_provider);
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    SmartPtr<CHalcyra> AddServer(Rix::CObjectKey const& parent, Rix::CObjectKey const& key, std::wstring const& host)
    {
        SmartPtr<CHalcyra> const server = Insert(new CHalcyra(parent, key));
        server->SetHostName(host);
        server->SetADPath(L"CN=" + host + L",CN=Computers,DC=alpha,DC=test");
        return server;
    }

    template <class T>
    SmartPtr<T> AddContainer(Rix::CObjectKey const& parent, std::wstring const& id, std::wstring const& name,
                             std::wstring const& path)
    {
        SmartPtr<T> const container = Insert(new T(parent, id));
        container->SetName(name);
        container->SetADPath(path);
        return container;
    }

    SmartPtr<CZemService> AddAgent(Rix::CObjectKey const& server, unsigned rid, std::wstring const& container,
                                   ULONG session, bool corrupted = false)
    {
        SmartPtr<CZemService> const agent =
            Insert(new CZemService(server, AgentKey(SiblingSid(m_self.GetInstanceID(), rid)), false));
        agent->SetHostName(L"pc" + std::to_wstring(rid));
        agent->SetADContainer(container);
        CZemService::CState state;
        state.m_session = session;
        agent->SetState(state, 0, CZemService::KeepMarker);
        if (corrupted) {
            SmartPtr<CZemService::CReasonCorrupt> const reasons(new CZemService::CReasonCorrupt);
            reasons->m_reasons[L"cn=lost"] = {kSecurityDomain, {CZemService::CReasonCorrupt::Lost}};
            agent->SetReasonCorrupt(reasons);
        }
        return agent;
    }

    bool Traced(std::wstring const& part)
    {
        for (auto const& [category, line] : m_lines->Lines())
            if (line.find(part) != std::wstring::npos)
                return true;
        return false;
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<CTraceLines> m_lines{new CTraceLines};
    Rix::CObjectKey m_self = Rix::g_NullKey;
};

// This server S below A below B, each with policies; the agent in the unit
// Sales below the domain alpha, whose own policy does not parse; a domain of
// the unit's id, which the agent's container text names too.
TEST_F(PolicyModel, EffectiveDocumentForEachServerPolicySetting)
{
    Rix::CObjectKey const b = ServerKey(SiblingSid(m_self.GetInstanceID(), 3002));
    Rix::CObjectKey const a = ServerKey(SiblingSid(m_self.GetInstanceID(), 3001));
    AddServer(Rix::g_NullKey, b, L"top.alpha.test")
        ->SetPolicyContainer(PolicyModelPolicies({PolicyModelPolicy(L"{b-audit}", 4, 3, L"Audit", L"<Audit level=\"2\"/>")}));
    AddServer(b, a, L"mid.alpha.test")
        ->SetPolicyContainer(PolicyModelPolicies({PolicyModelPolicy(
            L"{a-basic}", 2, 1, L"",
            L"<Policies type=\"Basic\" revision=\"1\"><Policy uniqueName=\"SelfProtectMode\" value=\"1\" "
            L"type=\"dword\"/></Policies>",
            L"<Policies type=\"Dacs\" revision=\"1\"><Acl path=\"C:\\Data\" rights=\"r\"/></Policies>")}));
    AddServer(a, m_self, L"srv.alpha.test")
        ->SetPolicyContainer(PolicyModelPolicies({PolicyModelPolicy(L"{s-fw}", 1, 1, L"Firewall", L"<Firewall><Rule name=\"web\"/></Firewall>")}));

    Rix::CObjectKey const alpha = VelixServer::MakeAdObjectKey(L"DC", L"dc-alpha");
    AddContainer<CAdDomain>(Rix::g_NullKey, L"dc-alpha", L"alpha", L"DC=alpha,DC=test")
        ->SetPolicyContainer(PolicyModelPolicies({PolicyModelPolicy(L"{dc-device}", 1, 1, L"Device", L"<Device")}));
    // Same revision: the Basic/Dacs template (empty type) comes first. The
    // unit's link and name hold control characters.
    // A unit without policies is skipped, the walk goes on above it.
    Rix::CObjectKey const region =
        AddContainer<CAdOrganizationUnit>(alpha, L"ou-region", L"Region", L"OU=Region,DC=alpha,DC=test")->GetKey();
    AddContainer<CAdOrganizationUnit>(region, L"ou-sales", L"Sales\x02", L"OU=Sales\x01,OU=Region,DC=alpha,DC=test")
        ->SetPolicyContainer(PolicyModelPolicies(
            {PolicyModelPolicy(L"{ou-fw}", 5, 2, L"Firewall", L"<Firewall><Rule name=\"mail\"/></Firewall>"),
             PolicyModelPolicy(L"{ou-basic}", 3, 2, L"",
                    L"<Policies type=\"Basic\" revision=\"2\"><Policy uniqueName=\"AuthMode\" value=\"0\" "
                    L"type=\"dword\"/><Policy uniqueName=\"GinaMode\" value=\"1\" type=\"dword\"/></Policies>",
                    L"<Policies type=\"Dacs\" revision=\"2\"><Acl path=\"C:\\Temp\" rights=\"rw\"/></Policies>")}));
    AddContainer<CAdDomain>(Rix::g_NullKey, L"ou-sales", L"namesake", L"DC=namesake,DC=test")
        ->SetPolicyContainer(PolicyModelPolicies({PolicyModelPolicy(L"{namesake}", 1, 1, L"Audit", L"<Audit/>")}));
    SmartPtr<CZemService> const agent = AddAgent(m_self, 4001, L"ou-sales", 1);
    SmartPtr<CHalcyra> const self(m_rix->Select(m_self));
    SmartPtr<Rix::CObjectKey> const agentKey(new Rix::CObjectKey(agent->GetKey()));

    struct Case {
        bool servers, hierarchy, reversed;
        std::vector<std::wstring> order; // the sources' link types
        char const* golden;
    } const cases[] = {
        {false, true, true, {L"OU", L"DC"}, "policies_containers_only.vtgp"},
        {true, false, true, {L"ZEM", L"OU", L"DC"}, "policies_this_server.vtgp"},
        {true, true, false, {L"ZEM", L"ZEM", L"ZEM", L"OU", L"DC"}, "policies_hierarchy.vtgp"},
        {true, true, true, {L"ZEM", L"ZEM", L"ZEM", L"OU", L"DC"}, "policies_hierarchy_reversed.vtgp"},
    };
    std::string const written = "C:\\policies.vtgp";
    std::string const out = platform::HostPathFromWindows(L"C:\\policies.vtgp");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.golden);
        CGetZemPoliciesActivity::PolicyList const list =
            CGetZemPoliciesActivity::GetPolicyList(m_provider, self, agentKey, PolicyModelSettings(c.servers, c.hierarchy, c.reversed));
        std::vector<std::wstring> types;
        for (auto const& source : list)
            types.push_back(source.linkType);
        EXPECT_EQ(c.order, types);
        if (c.hierarchy && c.servers) {
            // Topmost first only when reversed.
            EXPECT_EQ(c.reversed ? L"top.alpha.test" : L"srv.alpha.test", list.front().name);
        }
        ASSERT_TRUE(CGetZemPoliciesActivity::CreateZemPoliciesXml(m_provider, list).save_xml(written));
        std::string const golden = GoldenPath(c.golden);
        if (std::getenv("MERIDOT_UPDATE_GOLDEN"))
            std::filesystem::copy_file(out, golden, std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(quornel_test::ReadFile(golden), quornel_test::ReadFile(out));
        int status = 0;
        std::string const lint = quornel_test::Run("xmllint --noout " + quornel_test::Quoted(golden) + " 2>&1", status);
        EXPECT_EQ(0, status) << lint;
    }
    EXPECT_TRUE(Traced(L"[VelixServer::CGetZemPoliciesActivity::SavePolicyExContent] Can't find root element(policy) for: <Device"));

    // The journal's text of the sources: the link cleaned, the names sorted.
    CGetZemPoliciesActivity::PolicyList const containers =
        CGetZemPoliciesActivity::GetPolicyList(m_provider, self, agentKey, PolicyModelSettings(false, false, false));
    std::wstring const text = CGetZemPoliciesActivity::FormPolicyInfo(m_provider, containers);
    EXPECT_NE(text.find(L"OU=Sales?,OU=Region,DC=alpha,DC=test"), std::wstring::npos) << as_string(text);
    EXPECT_EQ(2, std::count(text.begin(), text.end(), L';'));
    EXPECT_EQ(text.substr(text.size() - 3), L";\n\n");
}

// A ring of parents longer than one server, and an agent's container that
// names no directory object.
TEST_F(PolicyModel, WalksEndOnRingsAndRefuseAnUnknownContainer)
{
    Rix::CObjectKey const a = ServerKey(SiblingSid(m_self.GetInstanceID(), 3001));
    Rix::CObjectKey const b = ServerKey(SiblingSid(m_self.GetInstanceID(), 3002));
    auto const fw = [](std::wstring const& guid) { return PolicyModelPolicies({PolicyModelPolicy(guid, 1, 1, L"Firewall", L"<F/>")}); };
    // S below A below B below A: the model takes the ring as it comes.
    SmartPtr<CHalcyra> const self = AddServer(a, m_self, L"srv.alpha.test");
    self->SetPolicyContainer(fw(L"{s}"));
    AddServer(b, a, L"a.alpha.test")->SetPolicyContainer(fw(L"{a}"));
    AddServer(a, b, L"b.alpha.test")->SetPolicyContainer(fw(L"{b}"));
    AddContainer<CAdDomain>(Rix::g_NullKey, L"dc-alpha", L"alpha", L"DC=alpha,DC=test");
    SmartPtr<Rix::CObjectKey> const agent(new Rix::CObjectKey(AddAgent(m_self, 4001, L"dc-alpha", 1)->GetKey()));
    SmartPtr<Rix::CObjectKey> const lost(new Rix::CObjectKey(AddAgent(m_self, 4002, L"nowhere", 1)->GetKey()));

    CGetZemPoliciesActivity::PolicyList const list =
        CGetZemPoliciesActivity::GetPolicyList(m_provider, self, agent, PolicyModelSettings(true, true, false));
    std::vector<std::wstring> names;
    for (auto const& source : list)
        names.push_back(source.name);
    EXPECT_EQ((std::vector<std::wstring>{L"srv.alpha.test", L"a.alpha.test", L"b.alpha.test"}), names);
    EXPECT_TRUE(Traced(L"[VelixServer::CGetZemPoliciesActivity::GetPolicyList] Subordinate cycling detected: "));

    EXPECT_THROW(CGetZemPoliciesActivity::GetPolicyList(m_provider, self, lost, PolicyModelSettings(true, true, false)), EGeneric);
    // A requester that is no agent.
    EXPECT_THROW(CGetZemPoliciesActivity::GetPolicyList(m_provider, self, SmartPtr<Rix::CObjectKey>(new Rix::CObjectKey(a)),
                                                        PolicyModelSettings(true, true, false)),
                 EGeneric);
}

// The agents a change reaches: this server's sound agents with an open
// session when this server or one above it changed, else only those in the
// changed containers and below them.
TEST_F(PolicyModel, TheAnnouncementReachesTheAgentsTheChangeConcerns)
{
    std::wstring const selfId = m_self.GetInstanceID();
    Rix::CObjectKey const parent = ServerKey(SiblingSid(selfId, 3001));
    Rix::CObjectKey const child = ServerKey(SiblingSid(selfId, 3005));
    // The model's own server: its parent above.
    AddServer(Rix::g_NullKey, parent, L"parent.alpha.test");
    AddServer(parent, m_self, L"srv.alpha.test");
    AddServer(m_self, child, L"child.alpha.test");
    Rix::CObjectKey const alpha = AddContainer<CAdDomain>(Rix::g_NullKey, L"dc-alpha", L"alpha", L"DC=alpha")->GetKey();
    Rix::CObjectKey const sales = AddContainer<CAdOrganizationUnit>(alpha, L"ou-sales", L"Sales", L"OU=Sales")->GetKey();
    Rix::CObjectKey const east =
        AddContainer<CAdOrganizationUnit>(sales, L"ou-east", L"East", L"OU=East,OU=Sales")->GetKey();
    Rix::CObjectKey const other = AddContainer<CAdDomain>(Rix::g_NullKey, L"dc-beta", L"beta", L"DC=beta")->GetKey();
    AddAgent(m_self, 4001, L"ou-sales", 1);
    AddAgent(m_self, 4002, L"ou-east", 1);
    AddAgent(m_self, 4003, L"dc-beta", 1);
    AddAgent(m_self, 4004, L"ou-sales", 0);
    AddAgent(m_self, 4005, L"ou-sales", 1, true);
    // Another server's agent is never this server's to tell.
    AddAgent(child, 4006, L"ou-sales", 1);

    auto const keys = [](std::vector<Rix::CObjectKey> const& list) {
        CZemPoliciesChangedActivity::KeyList out;
        for (Rix::CObjectKey const& key : list)
            out.push_back(SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(key)));
        return out;
    };
    std::wstring lowerSelf = selfId;
    std::transform(lowerSelf.begin(), lowerSelf.end(), lowerSelf.begin(), ::towlower);
    struct Case {
        char const* what;
        std::vector<Rix::CObjectKey> servers;
        std::vector<Rix::CObjectKey> containers;
        std::set<unsigned> reached;
    } const cases[] = {
        {"this server", {m_self}, {other}, {4001, 4002, 4003}},
        {"its parent", {parent}, {}, {4001, 4002, 4003}},
        {"a child server only", {child}, {}, {}},
        {"a domain and the units below it", {}, {alpha}, {4001, 4002}},
        {"a unit at the bottom", {child}, {east}, {4002}},
        {"this server's id in other letters", {ServerKey(lowerSelf)}, {}, {4001, 4002, 4003}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        CZemPoliciesChangedActivity::KeyList result{SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(parent))};
        CZemPoliciesChangedActivity::PrepareServicesList(m_provider, keys(c.containers), keys(c.servers), result);
        std::set<unsigned> reached;
        for (SmartPtr<SmartPtrObj> const& item : result) {
            std::wstring const id = SmartPtr<Rix::CObjectKey>(item)->GetInstanceID();
            reached.insert(static_cast<unsigned>(std::stoul(id.substr(id.rfind(L'-') + 1))));
        }
        EXPECT_EQ(c.reached, reached);
    }
}

} // namespace
