// A child server's change announcement and its configuration, on a parent
// and a child workflow host linked by the real messaging side. The child's
// announcement climbs its link to the parent; the parent pulls the child's
// hierarchy back down the link, applies it and tells its console. The
// parent's configuration request to the child is answered by the child's own
// configuration query and applied to the parent's model. The parent runs the
// server's own schemas; the child's configuration answer is the test's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "drumlet/composite_activity.h"
#include "drumlet/execution_context.h"
#include "drumlet/factories.h"
#include "drumlet/if_else_activity.h"
#include "drumlet/schema.h"
#include "halcyra/server_info_service.h"
#include "ko/lock.h"
#include "ko/xml.h"
#include "meridot/conditions.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/activity_helper.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/send_activities.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "platform/host_path.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/zem_service.h"
#include "support/chain/relay_net.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "wait_until.h"

namespace {

using halcyra_test::CAgentBoard;
using halcyra_test::CServerLink;
using halcyra_test::CTestConsole;
using halcyra_test::CWorkflowHost;
using halcyra_test::CZempFront;
using halcyra_test::HostOptions;

using ChildChainLinks = std::vector<std::vector<std::wstring>>;

SmartPtr<Velix::CSchemaNode> ChildChainNode(std::wstring const& type, std::wstring const& name,
                                            ChildChainLinks const& links = {},
                                            std::vector<SmartPtr<Velix::CSchemaNode>> const& children = {})
{
    SmartPtr<Velix::CSchemaNode> node(new Velix::CSchemaNode(type));
    node->AddAttribute(L"Name", _value_t(name));
    for (auto const& link : links)
        node->AddLink(Velix::CSchemaNode::CLink(link[0], link[1], link[2]));
    for (auto const& child : children)
        node->AddChildNode(child);
    return node;
}

// The root of the child's own announcement: it holds the message.
class CChildChainAnnounceRoot : public Velix::CSequenceActivity {
public:
    CChildChainAnnounceRoot() : Velix::CSequenceActivity(2)
    {
        static SmartPtr<Velix::CDependencyProperty> const message = halcyra_test::ValueProperty(L"Message");
        RegisterProperty(message);
    }
};

// The child's answer to "GetZemConfiguration": its own object as its
// configuration query writes a server (state, version, directories, trace
// settings), in a file the reply attaches and names by "Reference". (The
// configuration query of this build reads another request form.)
class CChildChainAnswer : public Velix::CActivity {
public:
    static inline SmartPtr<Velix::CDependencyProperty> const kFile = halcyra_test::ValueProperty(L"File");
    // Set before the parent asks; the answer then holds a broken agent.
    static inline std::wstring s_brokenAgent;

    CChildChainAnswer() : Velix::CActivity(2) { RegisterProperty(kFile); }
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override
    {
        SmartPtr<qe::IServiceProvider> const provider(context);
        ko::CoInitializeEx const com;
        xml::pdocument document;
        xml::pnode root = document << xml::element(L"ZemConfiguration");
        xml::pnode objects = root << xml::element(L"ZemObjects");
        SmartPtr<Halcyra::IServerInfoService> const info(
            VelixServer::CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        VelixServer::CActivityHelper::SaveServer(
            info, objects, VelixServer::CActivityHelper::GetSelfServer(provider),
            VelixServer::EObjectSection(VelixServer::ObjectSectionAttributes | VelixServer::ObjectSectionState | VelixServer::ObjectSectionVersion |
                                        VelixServer::ObjectSectionArchivesDirectory |
                                        VelixServer::ObjectSectionTempDirectory | VelixServer::ObjectSectionTraceSettings),
            true, VelixServer::PolicyDetailOmitted, {});
        // An agent without its state: the parent cannot apply it.
        if (!s_brokenAgent.empty()) {
            xml::pnode agent = objects << xml::element(L"ZemObject");
            agent << xml::attribute(L"class") << L"Service";
            agent << xml::attribute(L"type") << L"Vantorel";
            agent << xml::attribute(L"CSID") << s_brokenAgent;
        }
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\out"));
        std::wstring const path = L"C:\\out\\child-configuration.xml";
        if (!document.save_xml(halcyra_test::Narrow(path)))
            ADD_FAILURE() << "the child's configuration was not written";
        SetValue(kFile, _value_t(path));
        return Closed;
    }
};

SmartPtr<Velix::CSchemaNode> ChildChainAnswerSchema()
{
    std::wstring const root = VelixServer::CRootNetworkActivity::m_name;
    return ChildChainNode(
        root, root, {},
        {ChildChainNode(L"ChildChain.Answer", L"Answer"),
         ChildChainNode(VelixServer::CResponseFileMessageActivity::m_name,
                        VelixServer::CResponseFileMessageActivity::m_name,
                        {{root, L"Message", L"Message"},
                         {root, L"RequestContext", L"RequestContext"},
                         {root, L"ReplyChannel", L"ReplyChannel"},
                         {L"Answer", L"File", L"File"},
                         {root, L"Exception", L"Exception"}})});
}

class ChildConfigurationChain : public ::testing::Test {
protected:
    ChildConfigurationChain()
    {
        m_domain = m_parent.DomainSid();
        HostOptions child;
        child.parent = &m_parent;
        child.computerSid = m_domain + L"-1200";
        child.activities = {
            {L"ChildChain.Root", SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CChildChainAnnounceRoot>)},
            {L"ChildChain.Answer", SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CChildChainAnswer>)}};
        child.schemas = {{L"ChildChain.Announce",
                          ChildChainNode(L"ChildChain.Root", L"Root", {},
                                         {ChildChainNode(VelixServer::CSendMessage2ParentServerActivity::m_name,
                                                         VelixServer::CSendMessage2ParentServerActivity::m_name,
                                                         {{L"Root", L"Message", L"SendMessage"}})})},
                         {L"GetZemConfiguration", ChildChainAnswerSchema()}};
        m_child = std::make_unique<CWorkflowHost>(child);
        // The child's temporary directory, where its hierarchy answer goes.
        SmartPtr<qe::IServiceProvider> const provider(&m_child->Runtime());
        SmartPtr<Halcyra::IServerInfoService> const info(
            VelixServer::CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\tmp\\</TempDirectory>"
                              L"</Properties></ServerConfiguration>");
        info->GetDirectorySetting().ReadSettings(settings);
        std::filesystem::create_directories(platform::HostPathFromWindows(info->GetTempDirectory()));
        m_front = std::make_unique<CZempFront>(m_parent);
        m_link = std::make_unique<CServerLink>(*m_front, *m_child, true);
        m_console = std::make_unique<CTestConsole>(*m_front, m_board, m_domain + L"-500");
        // The child knows its parent and its security domain, as its
        // configuration load leaves them.
        m_child->AddServerUnder(Rix::g_NullKey, m_parent.SelfKey().GetInstanceID(), m_parent.HostName());
        std::wstring const domain = L"0d0d0d0d-4444-4444-8444-dddddddddddd";
        SmartPtr<Rix::CRixObject> node(new VelixServer::CSecurityDomain(
            Rix::g_NullKey, Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", domain)));
        m_child->Model()->Insert(node);
        SmartPtr<VelixServer::CryptoKey> const key(new VelixServer::CryptoKey(
            Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", domain),
            Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", L"0c0c0c0c-1111-4111-8111-000000000001")));
        key->SetStatus(VelixServer::CryptoKey::Active);
        SmartPtr<Rix::CRixObject> keyNode(key);
        m_child->Model()->Insert(keyNode);
        SmartPtr<VelixServer::CHalcyra> const own(m_child->Model()->Select(m_child->SelfKey()));
        own->SetSecurityDomainId(domain);
        own->SetProperties(L"<Properties/>");
        own->SetState(VelixServer::CHalcyra::On);
        own->SetServerHealthReason(L"running");
        m_agentSid = m_domain + L"-2001";
        SmartPtr<VelixServer::CZemService>(m_child->Model()->Select(m_child->AddAgent(m_agentSid, L"pc2001.alpha.test")))
            ->SetProperties(L"<Properties/>");
        m_parent.AddAgentUnder(m_child->SelfKey(), m_agentSid, L"pc2001.alpha.test");
    }

    ~ChildConfigurationChain() override
    {
        if (HasFailure() && std::getenv("CHILD_CHAIN_TRACES")) {
            for (std::string const& line : m_parent.TraceLines())
                std::cerr << "[parent] " << line << "\n";
            for (std::string const& line : m_child->TraceLines())
                std::cerr << "[child] " << line << "\n";
        }
        m_front->Dispose();
        m_console.reset();
        m_link.reset();
        m_front.reset();
        m_child.reset();
    }

    SmartPtr<VelixServer::CZemService> Agent(CWorkflowHost& host)
    {
        return SmartPtr<VelixServer::CZemService>(
            host.Model()->Select(Rix::MakeObjectKey(L"Service", L"Vantorel", m_agentSid)));
    }

    CWorkflowHost m_parent;
    std::wstring m_domain, m_agentSid;
    std::unique_ptr<CWorkflowHost> m_child;
    std::unique_ptr<CZempFront> m_front;
    CAgentBoard m_board;
    std::unique_ptr<CServerLink> m_link;
    std::unique_ptr<CTestConsole> m_console;
};

TEST_F(ChildConfigurationChain, ChildsChangeAndConfigurationReachTheParent)
{
    // The child's agent came online: the change the child announces.
    VelixServer::CZemService::CState online;
    online.m_session = 1;
    online.m_productEnabled = true;
    Agent(*m_child)->SetState(online, 4, VelixServer::CZemService::KeepMarker);
    ASSERT_EQ(0u, Agent(m_parent)->GetState()->m_value.m_session);

    std::wstring const body =
        L"<ZemConfigurationChanged reason=\"ApplyZemConfiguration\"><Hierarchy/></ZemConfigurationChanged>";
    m_child->StartInternalCommand(
        L"ChildChain.Announce",
        {{L"Message", _value_t(velix::messaging::CreateMessage(0, L"ZemConfigurationChanged", body))}});

    // The parent pulled the child's hierarchy and took the agent's state.
    EXPECT_TRUE(halcyra_test::WaitUntil([&] { return Agent(m_parent)->GetState()->m_value.m_session == 1; }));
    // Its console heard of the change, the announcement as the child made it.
    std::vector<CAgentBoard::Arrival> const arrivals = m_board.WaitArrivals(1);
    ASSERT_FALSE(arrivals.empty());
    EXPECT_EQ(m_console->Id(), arrivals[0].agent);
    EXPECT_EQ(L"ZemConfigurationChanged", arrivals[0].action);
    EXPECT_EQ(body, arrivals[0].body);
    bool pulled = false;
    for (CServerLink::Passed const& passed : m_link->PassedDown())
        pulled |= passed.action == L"GetZemHierarchy";
    EXPECT_TRUE(pulled);

    // The parent asks the child for its configuration, as after a load.
    SmartPtr<VelixServer::CHalcyra> const own(m_child->Model()->Select(m_child->SelfKey()));
    own->SetTempDirectory(L"C:\\childtemp\\", true);
    own->SetArchivesDirectory(L"C:\\childarchives\\", false);
    halcyra_test::InstanceEnd const end = m_parent.WaitInstanceEnd(m_parent.StartInternalCommand(
        L"GetChildServerConfiguration", {{L"ServerKey", _value_t(Rix::MakePObjectKey(m_child->SelfKey()))}}));
    EXPECT_TRUE(end.ended) << halcyra_test::Narrow(end.description);
    SmartPtr<VelixServer::CHalcyra> const seen(m_parent.Model()->Select(m_child->SelfKey()));
    EXPECT_EQ(L"C:\\childtemp\\", seen->GetTempDirectory());
    EXPECT_TRUE(seen->IsTempDirectoryRebootRequired());
    EXPECT_EQ(L"C:\\childarchives\\", seen->GetArchivesDirectory());
    EXPECT_EQ(L"running", seen->GetServerHealthReason());
    EXPECT_EQ(VelixServer::CHalcyra::On, seen->GetState());
    EXPECT_EQ(0u, m_parent.TraceCount("Adding server"));
    // And the console hears that the hierarchy below the child was read.
    std::vector<CAgentBoard::Arrival> const both = m_board.WaitArrivals(2);
    ASSERT_EQ(2u, both.size());
    EXPECT_NE(std::wstring::npos, both[1].body.find(L"reason=\"GetChildServerConfiguration\""));

    // An answer applied only in part puts the child back on the list of
    // servers to ask after the next load, under the key it was asked by.
    SmartPtr<qe::IServiceProvider> const provider(&m_parent.Runtime());
    SmartPtr<Halcyra::IServerInfoService> const info(
        VelixServer::CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    ASSERT_TRUE(info->GetConfigurationRequests(false).empty());
    CChildChainAnswer::s_brokenAgent = m_agentSid;
    halcyra_test::InstanceEnd const partly = m_parent.WaitInstanceEnd(m_parent.StartInternalCommand(
        L"GetChildServerConfiguration", {{L"ServerKey", _value_t(Rix::MakePObjectKey(m_child->SelfKey()))}}));
    CChildChainAnswer::s_brokenAgent.clear();
    EXPECT_TRUE(partly.ended && !partly.terminated) << halcyra_test::Narrow(partly.description);
    Halcyra::ConfigurationRequests const waiting = info->GetConfigurationRequests(true);
    ASSERT_EQ(1u, waiting.size());
    ASSERT_TRUE(waiting.front());
    EXPECT_EQ(m_child->SelfKey(), *waiting.front());
    EXPECT_EQ(1u, m_parent.TraceCount("Adding server " + halcyra_test::Narrow(m_child->SelfKey().GetInstanceID())));
    // The console is told of this reading too.
    EXPECT_EQ(3u, m_board.WaitArrivals(3).size());
}

} // namespace
