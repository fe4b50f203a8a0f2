// Policies in the object XML: an agent's stored documents and the group
// policies of a server, filtered by type and by detail, against golden files;
// the traces of an agent's document that does not parse.

#include <gtest/gtest.h>

#include <cstdarg>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "object_document.h"
#include "trace_lines.h"
#include "golden_files.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot_test_support.h"
#include "platform/format.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "rix/object_key.h"
#include "rixserver/policy_manager.h"
#include "rixserver/zem_policy.h"
#include "rixserver/zem_service.h"
#include "server_info_fake.h"

namespace {

using meridot_test::ObjectDocument;
using VelixServer::CActivityHelper;
using VelixServer::CZemPolicy;
using VelixServer::CZemPolicyContainer;
using VelixServer::EPolicyDetail;

SmartPtr<CZemPolicy> NewPolicy(std::wstring guid, ULONG revision, ULONG version, std::wstring type,
                            std::wstring basic, std::wstring dacs)
{
    SmartPtr<CZemPolicy> const policy(new CZemPolicy());
    policy->m_guid = std::move(guid);
    policy->m_revision = revision;
    policy->m_version = version;
    policy->m_type = std::move(type);
    policy->m_content = std::move(basic);
    policy->m_extendedContent = std::move(dacs);
    return policy;
}

// A group policy whose stored Basic element already names a guid and a type,
// one whose Dacs block is missing, a typed policy and a typed policy whose
// document does not parse.
SmartPtr<CZemPolicyContainer> NewContainer()
{
    SmartPtr<CZemPolicyContainer> const container(new CZemPolicyContainer());
    container->Add(NewPolicy(L"{G1}", 1, 3, L"",
                          L"<Policies guid=\"stale\" type=\"old\"><Policy type=\"Basic\"><Item name=\"a\"/></Policy></Policies>",
                          L"<Policies><Policy type=\"Dacs\"/></Policies>"));
    container->Add(NewPolicy(L"{G2}", 2, 1, L"", L"<Policies><Policy type=\"Basic\"/></Policies>", L""));
    container->Add(
        NewPolicy(L"{G3}", 1, 7, L"Firewall", L"<Policy type=\"Firewall\"><Rule port=\"80\"/></Policy>", L""));
    container->Add(NewPolicy(L"{G4}", 1, 2, L"Updates", L"<Policy type=\"Updates\"", L""));
    return container;
}

std::wstring Written(SmartPtr<CZemPolicyContainer> const& container, EPolicyDetail detail,
                     std::list<std::wstring> const& types)
{
    ObjectDocument d;
    CActivityHelper::SaveZemPolicies(d.object, container, detail, types);
    return d.object.get_xml_text();
}

TEST(PolicyXml, AllPoliciesInFull)
{
    ObjectDocument d;
    CActivityHelper::SaveZemPolicies(d.object, NewContainer(), VelixServer::PolicyDetailFull, {});
    meridot_test::ExpectGolden(d.document, "policies_full.xml");
}

TEST(PolicyXml, FilteredReferences)
{
    ObjectDocument d;
    CActivityHelper::SaveZemPolicies(d.object, NewContainer(), VelixServer::PolicyDetailReference,
                                     {L"Dacs", L"Firewall"});
    meridot_test::ExpectGolden(d.document, "policies_reference.xml");
}

TEST(PolicyXml, GoldenFilesAreWellFormedWithoutNamespaces)
{
    for (char const* name : {"policies_full.xml", "policies_reference.xml"})
        meridot_test::CheckGoldenFile(name);
}

TEST(PolicyXml, FiltersAndLevels)
{
    std::wstring const empty = L"<ZemObject xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"/>";
    SmartPtr<CZemPolicyContainer> const typedOnly(new CZemPolicyContainer());
    typedOnly->Add(NewPolicy(L"{G3}", 1, 7, L"Firewall", L"<Policy type=\"Firewall\"/>", L""));

    // The block names select the blocks of group policies, never a typed policy.
    EXPECT_EQ(empty, Written(typedOnly, VelixServer::PolicyDetailFull, {L"Basic", L"Dacs"}));
    // Names are matched exactly.
    EXPECT_EQ(empty, Written(typedOnly, VelixServer::PolicyDetailFull, {L"firewall"}));
    EXPECT_EQ(empty, Written(SmartPtr<CZemPolicyContainer>(), VelixServer::PolicyDetailFull, {}));
    // Every level but full writes references alike.
    EXPECT_EQ(Written(NewContainer(), VelixServer::PolicyDetailReference, {}),
              Written(NewContainer(), VelixServer::PolicyDetailOmitted, {}));
    EXPECT_EQ(Written(NewContainer(), VelixServer::PolicyDetailReference, {}),
              Written(NewContainer(), static_cast<EPolicyDetail>(7), {}));
}

TEST(PolicyXml, OneBlock)
{
    SmartPtr<CZemPolicy> const policy = NewPolicy(L"{G}", 4, 5, L"", L"not xml", L"<Policies/>");
    struct Case {
        EPolicyDetail detail;
        bool dacs;
        wchar_t const* expected;
    } const cases[] = {
        // A block that does not parse is written by its type at any level.
        {VelixServer::PolicyDetailFull, false, L"<Policies type=\"Basic\"/>"},
        {VelixServer::PolicyDetailReference, false, L"<Policies type=\"Basic\"/>"},
        {VelixServer::PolicyDetailFull, true, L"<Policies type=\"Dacs\" guid=\"{G}\" revision=\"4\" version=\"5\"/>"},
        {VelixServer::PolicyDetailReference, true, L"<Policies guid=\"{G}\"/>"},
    };
    for (Case const& c : cases) {
        ObjectDocument d;
        CActivityHelper::SaveZemPolicyBlock(d.object, policy, c.detail, c.dacs);
        xml::pnodelist const children = d.object.children();
        ASSERT_EQ(1, children.length());
        EXPECT_EQ(c.expected, children.item(0).get_xml_text()) << c.detail << " " << c.dacs;
    }
}

using CLines = meridot_test::CTraceLines;

class AgentPolicies : public ::testing::Test {
protected:
    void SetUp() override
    {
        meridot_test::RegisterXmlFactories();
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        m_agent->SetHostName(L"ws-17.alpha.test");
    }

    // The agent's element, and the flag as the writer left it.
    std::pair<std::wstring, bool> Written(std::list<std::wstring> const& types)
    {
        ObjectDocument d;
        bool failed = false;
        CActivityHelper::SavePolicies(m_provider, d.object, m_agent, types, failed);
        return {d.object.get_xml_text(), failed};
    }
    void Store(wchar_t const* type, wchar_t const* text, ULONG marker)
    {
        m_agent->GetPolicyManager()->SetPolicy(type, text, marker, 1);
    }

    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new meridot_test::CLocatorProvider(m_locator)};
    SmartPtr<CLines> m_lines{new CLines};
    SmartPtr<meridot_test::CServerInfoFake> m_server{new meridot_test::CServerInfoFake};
    SmartPtr<VelixServer::CZemService> m_agent{new VelixServer::CZemService(
        Rix::MakeObjectKey(L"Server", L"Halcyra", L"S-1-5-21-41-42-43"),
        Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-41-42-43-1001"), false)};
};

TEST_F(AgentPolicies, FilteredByTheTypeOfTheirPolicy)
{
    EXPECT_EQ(std::make_pair(std::wstring(L"<ZemObject xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"/>"), false),
              Written({}));

    Store(L"a", L"<Policies><Policy type=\"Firewall\"><Rule/></Policy></Policies>", 5);
    Store(L"b", L"<Policies><Policy type=\"Updates\"/></Policies>", 4294967295u);
    Store(L"c", L"", 1);            // skipped
    Store(L"d", L"<Policies/>", 2); // no children: skipped
    ObjectDocument all;
    bool failed = false;
    CActivityHelper::SavePolicies(m_provider, all.object, m_agent, {}, failed);
    EXPECT_FALSE(failed);
    meridot_test::ExpectGolden(all.document, "agent_policies_all.xml");
    EXPECT_TRUE(m_lines->Lines().empty());

    // Filtering comes first: the childless document has no Policy to filter
    // by and counts as failed.
    ObjectDocument firewall;
    CActivityHelper::SavePolicies(m_provider, firewall.object, m_agent, {L"Firewall"}, failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(2u, m_lines->Lines().size());
    meridot_test::ExpectGolden(firewall.document, "agent_policies_firewall.xml");
    meridot_test::CheckGoldenFile("agent_policies_all.xml");
    meridot_test::CheckGoldenFile("agent_policies_firewall.xml");
}

TEST_F(AgentPolicies, AFailedDocumentIsTracedWithTheSecureHostNameAndTheRestWritten)
{
    std::wstring const good = L"<Policies timeMarker=\"9\"><Policy type=\"Firewall\"/></Policies>";
    Store(L"a", L"<Policies><Policy type=\"Firewall\"/>", 1);    // does not parse
    Store(L"b", L"<Policies><Policy/></Policies>", 2);             // no type to filter by
    Store(L"c", L"<Policies><Policy type=\"Firewall\"/></Policies>", 9);
    Store(L"d", L"<!DOCTYPE Policies [<!ENTITY e \"x\">]><Policies><Policy type=\"Firewall\">&e;</Policy></Policies>", 3);
    for (bool const hide : {false, true}) {
        m_server->HideNames(hide);
        std::size_t const before = m_lines->Lines().size();
        auto const written = Written({L"Firewall"});
        EXPECT_TRUE(written.second);
        EXPECT_EQ(L"<ZemObject xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">" + good + L"</ZemObject>",
                  written.first);
        auto const lines = m_lines->Lines();
        ASSERT_EQ(before + 6, lines.size());
        std::wstring const host = hide ? L"*****" : L"ws-17.alpha.test";
        for (std::size_t i = before; i < lines.size(); i += 2) {
            EXPECT_EQ(qe::ITraceService::Exception, lines[i].first);
            EXPECT_EQ(qe::ITraceService::Warning, lines[i + 1].first);
            EXPECT_NE(std::wstring::npos, lines[i + 1].second.find(L"Computer: " + host + L", invalid xml: <"))
                << lines[i + 1].second;
            EXPECT_EQ(hide, lines[i + 1].second.find(L"ws-17") == std::wstring::npos);
        }
    }
}

} // namespace
