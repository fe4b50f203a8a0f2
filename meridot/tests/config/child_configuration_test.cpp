// A child server's change announcement and its configuration reply, on a
// real model: who may announce (a server below this one), what the copies
// and the hierarchy request carry (bodies checked by Python's DOM), and what
// of a reply is applied (the server asked and what lies below it), with the
// re-queueing of a child whose reply was applied only in part.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "halcyra/server_info_service.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/configuration_activities.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "outside_tools.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/policy_manager.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "server_info_fake.h"
#include "trace_lines.h"

namespace {

using meridot_test::Agent;
using meridot_test::Server;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CZemService;
using ChildMessage = SmartPtr<velix::messaging::IMessage>;

// Whether Python's DOM reads each pair of texts as the same document.
std::vector<bool> ChildConfigurationSameXml(std::vector<std::pair<std::wstring, std::wstring>> const& pairs,
                                            std::string const& folder)
{
    static char const script[] = R"(
import sys
from xml.dom import minidom
for i in range(int(sys.argv[2])):
    a = minidom.parse("%s/a%d" % (sys.argv[1], i)).documentElement.toxml()
    b = minidom.parse("%s/b%d" % (sys.argv[1], i)).documentElement.toxml()
    print("same" if a == b else "differ")
)";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        quornel_test::WriteFile(folder + "/a" + std::to_string(i), quornel_test::Utf8(pairs[i].first));
        quornel_test::WriteFile(folder + "/b" + std::to_string(i), quornel_test::Utf8(pairs[i].second));
    }
    int status = 0;
    std::string const output =
        quornel_test::Run(quornel_test::Python() + " -c " + quornel_test::Quoted(script) + " " +
                              quornel_test::Quoted(folder) + " " + std::to_string(pairs.size()) + " 2>&1",
                          status);
    EXPECT_EQ(0, status) << output;
    std::vector<bool> same;
    for (std::size_t at = 0; (at = output.find_first_of("sd", at)) != std::string::npos;) {
        same.push_back(output.compare(at, 4, "same") == 0);
        at = output.find('\n', at);
    }
    return same;
}

// This server P, below its own parent PP; child servers C1 and C2, a
// grandchild G below C1; an agent below each, and one of P's own.
class ChildConfiguration : public ::testing::Test {
protected:
    void SetUp() override
    {
        meridot_test::RegisterXmlFactories();
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()),
                                                               L"", velix::network::CCommunicationTimeout());
        m_locator->Add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(new qe::CNtSystemService(
                                                         SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_serverInfo));
        m_locator->Add(typeid(velix::network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        m_selfKey = CActivityHelper::GetSelfServerKey(m_provider);
        m_pp = InsertServer(Rix::g_NullKey, Server(L"1"));
        m_self = InsertServer(Server(L"1"), m_selfKey);
        m_c1 = InsertServer(m_selfKey, Server(L"11"));
        m_c2 = InsertServer(m_selfKey, Server(L"12"));
        m_g = InsertServer(Server(L"11"), Server(L"21"));
        m_a1 = InsertAgent(Server(L"11"), Agent(L"1001"));
        m_ag = InsertAgent(Server(L"21"), Agent(L"2001"));
        m_a2 = InsertAgent(Server(L"12"), Agent(L"1201"));
        m_as = InsertAgent(m_selfKey, Agent(L"501"));
        std::filesystem::create_directories(m_root.Path() + "/c/in");
    }

    SmartPtr<CHalcyra> InsertServer(Rix::CObjectKey const& parent, Rix::CObjectKey const& key)
    {
        SmartPtr<CHalcyra> const server(new CHalcyra(parent, key));
        server->SetState(CHalcyra::On);
        server->SetServerHealth(true);
        server->SetServerHealthReason(L"as before");
        SmartPtr<Rix::CRixObject> node(server);
        m_rix->Insert(node);
        return server;
    }

    SmartPtr<CZemService> InsertAgent(Rix::CObjectKey const& parent, Rix::CObjectKey const& key)
    {
        SmartPtr<CZemService> const agent(new CZemService(parent, key, false));
        agent->SetState(CZemService::CState{}, 0, CZemService::KeepMarker);
        SmartPtr<Rix::CRixObject> node(agent);
        m_rix->Insert(node);
        return agent;
    }

    static void SetFrom(ChildMessage const& message, std::wstring const& klass, std::wstring const& id)
    {
        message->GetHeaders()->GetWellKnownHeaders().SetFrom(velix::network::CEndpointAddress(
            velix::network::CEndpointComponent(klass, L"Vantorel", L"sender", id)));
    }

    // A file below the machine's "C:\in\" holding the bytes; its Windows path.
    std::wstring InFile(std::wstring const& name, std::wstring const& text)
    {
        std::filesystem::path const host = std::filesystem::path(m_root.Path() + "/c/in") /
                                           quornel_test::Utf8(name);
        std::ofstream(host, std::ios::binary) << quornel_test::Utf8(text);
        return L"C:\\in\\" + name;
    }

    // The child's reply: "//Reference" names the attachment in the file.
    ChildMessage Reply(Rix::CObjectKey const& from, std::wstring const& document, std::wstring name = L"")
    {
        if (name.empty())
            name = L"reply" + std::to_wstring(++m_files) + L".xml";
        std::wstring const path = InFile(name, document);
        ChildMessage const message = velix::messaging::CreateMessage(
            3, L"GetZemConfiguration.Response", std::wstring(L"<R><Reference>cfg</Reference></R>"));
        SetFrom(message, from.GetObjectType().GetObjectClass().GetClassValue(), from.GetInstanceID());
        message->GetAttachments().Add(
            L"cfg", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(path)));
        return message;
    }

    std::vector<std::wstring> Parse(ChildMessage const& reply, Rix::CObjectKey const& asked)
    {
        VelixServer::CZemConfigurationParseActivity activity;
        activity.SetValue(VelixServer::CZemConfigurationParseActivity::m_dpMessage, _value_t(reply));
        activity.SetValue(VelixServer::CZemConfigurationParseActivity::m_dpServerKey,
                          _value_t(SmartPtr<Rix::CObjectKey>(new Rix::CObjectKey(asked))));
        EXPECT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
        _value_t const files = activity.GetValue(VelixServer::CZemConfigurationParseActivity::m_dpTempFiles);
        return files.has_value() ? static_cast<std::vector<std::wstring>>(files) : std::vector<std::wstring>();
    }

    std::size_t Traced(std::wstring const& part)
    {
        std::size_t count = 0;
        for (auto const& [category, line] : m_lines->Lines())
            count += line.find(part) != std::wstring::npos;
        return count;
    }

    std::size_t Requeued() { return m_serverInfo->GetConfigurationRequests(false).size(); }

    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new meridot_test::CLocatorProvider(m_locator)};
    SmartPtr<meridot_test::CTraceLines> m_lines{new meridot_test::CTraceLines};
    SmartPtr<meridot_test::CServerInfoFake> m_serverInfo{new meridot_test::CServerInfoFake};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    Rix::CObjectKey m_selfKey = Rix::g_NullKey;
    SmartPtr<CHalcyra> m_pp, m_self, m_c1, m_c2, m_g;
    SmartPtr<CZemService> m_a1, m_ag, m_a2, m_as;
    int m_files = 0;
};

std::wstring const kHierarchyRequest = L"<GetZemHierarchy><Scale>self</Scale><ForceReadPersistentStorage>false"
                                       L"</ForceReadPersistentStorage><AcrossFederation>true</AcrossFederation>"
                                       L"</GetZemHierarchy>";

TEST_F(ChildConfiguration, AnnouncementsOfAServerBelow)
{
    struct Case {
        char const* what;
        std::wstring body;
        bool extras; // headers and an attachment of the sender's
        bool local, request, copies;
    } const cases[] = {
        {"localChanged without Hierarchy", L"<ZemConfigurationChanged reason=\"x\" localChanged=\"true\"/>", false,
         true, false, true},
        {"Hierarchy without localChanged",
         L"<ZemConfigurationChanged reason=\"ApplyZemConfiguration\"><Hierarchy/></ZemConfigurationChanged>", false,
         false, true, true},
        {"another root", L"<Other localChanged=\"true\"><Hierarchy/></Other>", false, false, false, true},
        {"crypto keys travel on",
         L"<ZemConfigurationChanged reason=\"ApplyCryptoKeys\"><CryptoKeys a=\"1\">k</CryptoKeys>"
         L"</ZemConfigurationChanged>",
         true, false, false, true},
        {"not XML", L"<ZemConfigurationChanged", false, false, false, false},
    };
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ChildMessage const message = velix::messaging::CreateMessage(7, L"ZemConfigurationChanged", c.body);
        SetFrom(message, L"Server", Server(L"21").GetInstanceID());
        if (c.extras) {
            message->GetHeaders()->GetWellKnownHeaders().SetUserName(L"someone");
            message->GetAttachments().Add(
                L"extra", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(InFile(L"extra", L"x"))));
        }
        VelixServer::CZemConfigurationChangedActivity activity;
        activity.SetValue(VelixServer::CZemConfigurationChangedActivity::m_dpMessage, _value_t(message));
        EXPECT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
        using A = VelixServer::CZemConfigurationChangedActivity;
        EXPECT_EQ(c.local, static_cast<bool>(activity.GetValue(A::m_dpLocalChanged).as_bool()));
        ChildMessage const request = value_cast<ChildMessage>(activity.GetValue(A::m_dpChildServerMessage));
        ASSERT_EQ(c.request, static_cast<bool>(request));
        if (request) {
            EXPECT_EQ(L"GetZemHierarchy", request->GetHeaders()->GetWellKnownHeaders().GetAction());
            EXPECT_EQ(velix::messaging::GetMessageDefaultVersion(), request->GetVersion());
            EXPECT_EQ(kHierarchyRequest, request->GetBody());
            pairs.emplace_back(request->GetBody(), kHierarchyRequest);
        }
        for (auto const& property : {A::m_dpTamselMessage, A::m_dpParentServerMessage}) {
            ChildMessage const copy = value_cast<ChildMessage>(activity.GetValue(property));
            ASSERT_EQ(c.copies, static_cast<bool>(copy));
            if (!copy)
                continue;
            EXPECT_EQ(7, copy->GetVersion());
            EXPECT_EQ(L"ZemConfigurationChanged", copy->GetHeaders()->GetWellKnownHeaders().GetAction());
            EXPECT_EQ(c.body, copy->GetBody());
            EXPECT_EQ(0u, copy->GetAttachments().GetCount());
            EXPECT_THROW(copy->GetHeaders()->GetWellKnownHeaders().GetFrom(), EGeneric);
            EXPECT_EQ(L"", copy->GetHeaders()->GetWellKnownHeaders().GetUserName());
            pairs.emplace_back(copy->GetBody(), c.body);
        }
    }
    EXPECT_EQ(1u, Traced(L"[VelixServer::CZemConfigurationChangedActivity::Execute]  exception"));
    EXPECT_EQ(1u, Traced(L"xml::pdocument doc()"));
    for (bool const same : ChildConfigurationSameXml(pairs, m_root.Path()))
        EXPECT_TRUE(same);
    EXPECT_EQ(9u, pairs.size());
}

// Anyone may send the action; only a server below this one is heard.
TEST_F(ChildConfiguration, AnnouncementsOfOthersGoNowhere)
{
    struct Case {
        char const* what;
        std::wstring klass, id;
        bool from = true;
    } const cases[] = {
        {"an agent", L"Service", Agent(L"1001").GetInstanceID()},
        {"a console", L"Console", L"0c0c0c0c-1111-4111-8111-cccccccccccc"},
        {"this server", L"Server", m_selfKey.GetInstanceID()},
        {"the parent server", L"Server", Server(L"1").GetInstanceID()},
        {"an unknown server", L"Server", Server(L"99").GetInstanceID()},
        {"no sender", L"", L"", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ChildMessage const message = velix::messaging::CreateMessage(
            0, L"ZemConfigurationChanged", std::wstring(L"<ZemConfigurationChanged localChanged=\"true\"><Hierarchy/>"
                                                        L"</ZemConfigurationChanged>"));
        if (c.from)
            SetFrom(message, c.klass, c.id);
        using A = VelixServer::CZemConfigurationChangedActivity;
        A activity;
        activity.SetValue(A::m_dpMessage, _value_t(message));
        EXPECT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
        EXPECT_FALSE(activity.GetValue(A::m_dpLocalChanged).as_bool());
        for (auto const& property : {A::m_dpChildServerMessage, A::m_dpTamselMessage, A::m_dpParentServerMessage})
            EXPECT_FALSE(value_cast<ChildMessage>(activity.GetValue(property)));
    }
    EXPECT_EQ(std::size(cases), Traced(L"ignored: the sender is not a server below this server"));
}

TEST_F(ChildConfiguration, RequestRootPreparesTheRequestAndTheAnnouncements)
{
    using R = VelixServer::CGetChildServerConfigurationActivity;
    R root;
    root.Prepare(m_provider);
    ChildMessage const request = value_cast<ChildMessage>(root.GetValue(R::m_dpMessage));
    ASSERT_TRUE(request);
    EXPECT_EQ(L"GetZemConfiguration", request->GetHeaders()->GetWellKnownHeaders().GetAction());
    std::wstring const expected = L"<GetZemConfiguration><Scale>self</Scale><State>true</State><Properties>false"
                                  L"</Properties><Policies>true</Policies><ForceReadPersistentStorage>false"
                                  L"</ForceReadPersistentStorage></GetZemConfiguration>";
    EXPECT_EQ(expected, request->GetBody());
    ChildMessage const tamsel = value_cast<ChildMessage>(root.GetValue(R::m_dpTamselMessage));
    ChildMessage const parent = value_cast<ChildMessage>(root.GetValue(R::m_dpParentServerMessage));
    ASSERT_TRUE(tamsel && parent);
    std::wstring const announcement =
        L"<ZemConfigurationChanged reason=\"GetChildServerConfiguration\"><Hierarchy/></ZemConfigurationChanged>";
    for (ChildMessage const& message : {tamsel, parent})
        EXPECT_EQ(L"ZemConfigurationChanged", message->GetHeaders()->GetWellKnownHeaders().GetAction());
    EXPECT_EQ(tamsel->GetBody(), parent->GetBody());
    for (bool const same : ChildConfigurationSameXml({{request->GetBody(), expected}, {tamsel->GetBody(), announcement}},
                                                     m_root.Path()))
        EXPECT_TRUE(same);
}

// A reply's document: servers and agents as the child's configuration query
// writes them.
std::wstring ChildServerXml(Rix::CObjectKey const& key, std::wstring const& state, std::wstring const& rest = L"")
{
    return L"<ZemObject class=\"Server\" type=\"Vantorel\" CSID=\"" + key.GetInstanceID() + L"\">" + state + rest +
           L"</ZemObject>";
}

std::wstring ChildAgentXml(Rix::CObjectKey const& key, Rix::CObjectKey const& parent, std::wstring const& rest = L"")
{
    return L"<ZemObject class=\"Service\" type=\"Vantorel\" CSID=\"" + key.GetInstanceID() + L"\" parentId=\"" +
           parent.GetInstanceID() +
           L"\"><State session=\"on\" lock=\"false\" functionCheck=\"true\" vantorel=\"true\" alarmFilter=\"false\" "
           L"timeMarker=\"5\"/><Statistics lastActivity=\"2026-01-02T03:04:05.000Z\" uaMarker=\"9\"/>"
           L"<UserSessions/><Version build=\"7\" version=\"393224\" versionFlags=\"0\" productFlags=\"0\" "
           L"productType=\"1\"/>" +
           rest + L"</ZemObject>";
}

std::wstring ChildDocument(std::wstring const& objects)
{
    return L"<ZemConfiguration><ZemObjects>" + objects + L"</ZemObjects></ZemConfiguration>";
}

std::wstring const kChildOn =
    L"<State session=\"on\" serverHealth=\"bad\" serverHealthReason=\"disk full\"/>";
std::wstring const kChildDirectories =
    L"<TempDirectory rebootRequired=\"true\">C:\\tmp\\</TempDirectory><ArchivesDirectory>C:\\arc\\</ArchivesDirectory>"
    L"<RepositoryDirectory>C:\\repo\\</RepositoryDirectory>"
    L"<TraceSettings rebootRequired=\"true\"><Common traceDir=\"C:\\t\"/></TraceSettings>";

TEST_F(ChildConfiguration, ReplyReachesTheChildAndWhatLiesBelowIt)
{
    std::wstring const document = ChildDocument(
        ChildServerXml(Server(L"11"), kChildOn, kChildDirectories) + ChildServerXml(Server(L"21"), kChildOn, kChildDirectories) +
        ChildServerXml(Server(L"12"), kChildOn, kChildDirectories) +
        // Servers whose parent is not this server, outside the child's branch.
        ChildServerXml(Server(L"1"), L"<State session=\"off\" serverHealth=\"bad\" serverHealthReason=\"x\"/>") +
        ChildAgentXml(Agent(L"1001"), Server(L"11")) + ChildAgentXml(Agent(L"2001"), Server(L"21")) +
        ChildAgentXml(Agent(L"1201"), Server(L"12")) + ChildAgentXml(Agent(L"501"), m_selfKey));
    std::vector<std::wstring> const files = Parse(Reply(Server(L"11"), document), Server(L"11"));
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(L"C:\\in\\reply1.xml", files[0]);

    for (SmartPtr<CHalcyra> const& server : {m_c1, m_g}) {
        EXPECT_FALSE(server->IsServerHealthy());
        EXPECT_EQ(L"disk full", server->GetServerHealthReason());
        EXPECT_EQ(L"C:\\tmp\\", server->GetTempDirectory());
        EXPECT_TRUE(server->IsTempDirectoryRebootRequired());
        EXPECT_EQ(L"C:\\arc\\", server->GetArchivesDirectory());
        EXPECT_FALSE(server->IsArchivesDirectoryRebootRequired());
        EXPECT_EQ(L"C:\\repo\\", server->GetRepositoryDirectory());
        EXPECT_TRUE(server->GetTraceSettings());
    }
    // The sibling, this server's parent and this server are the child's to
    // tell nothing about; the parent would otherwise be switched off here.
    for (SmartPtr<CHalcyra> const& server : {m_c2, m_pp, m_self}) {
        EXPECT_TRUE(server->IsServerHealthy());
        EXPECT_EQ(CHalcyra::On, server->GetState());
        EXPECT_EQ(L"", server->GetTempDirectory());
    }
    for (SmartPtr<CZemService> const& agent : {m_a1, m_ag}) {
        EXPECT_EQ(1u, agent->GetState()->m_value.m_session);
        EXPECT_EQ(5u, agent->GetState()->m_marker);
        EXPECT_EQ(9u, agent->GetUaMarker());
    }
    for (SmartPtr<CZemService> const& agent : {m_a2, m_as})
        EXPECT_EQ(0u, agent->GetState()->m_value.m_session);
    EXPECT_EQ(1u, Traced(L"Agent [" + Agent(L"1201").toString() + L"] state ignored: it is not below the child"));
    EXPECT_EQ(0u, Traced(Agent(L"501").GetInstanceID())); // skipped without a trace
    EXPECT_EQ(0u, Requeued());
}

TEST_F(ChildConfiguration, DatabaseHealthByVersion)
{
    struct Case {
        char const* what;
        ULONG version;
        std::wstring state;
        CHalcyra::DbState::EHealthCode code;
    } const cases[] = {
        {"old server", 0x60007, L"dbHealth=\"bad\" dbHealthCode=\"ConnectionLost\"", CHalcyra::DbState::DBFull},
        {"new server", 0x60008, L"dbHealth=\"bad\" dbHealthCode=\"ConnectionLost\"", CHalcyra::DbState::ConnectionLost},
        {"healthy, no code read", 0x60008, L"dbHealth=\"ok\" dbHealthCode=\"Nonsense\"", CHalcyra::DbState::Healthy},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        m_c1->SetProductInfo(SmartPtr<VelixServer::CZemObject::CProductInfo>(
            new VelixServer::CZemObject::CProductInfo(1, c.version, 0, 0, 0, true)));
        Parse(Reply(Server(L"11"),
                    ChildDocument(ChildServerXml(Server(L"11"), L"<State session=\"on\" serverHealth=\"ok\" "
                                                               L"serverHealthReason=\"\" dbHealthReason=\"why\" " +
                                                                   c.state + L"/>"))),
              Server(L"11"));
        EXPECT_EQ(c.code, m_c1->GetDbState()->GetHealthCode());
        EXPECT_EQ(L"why", m_c1->GetDbState()->GetReason());
    }
    EXPECT_EQ(0u, Requeued());
}

TEST_F(ChildConfiguration, AgentsParentMismatchAndPolicies)
{
    SmartPtr<VelixServer::CPolicyManager> const policies = m_a1->GetPolicyManager();
    policies->SetPolicy(L"Firewall", L"<Policies type=\"Firewall\">stored</Policies>", 50, CZemService::SenderMarker);
    policies->SetPolicy(L"Audit", L"<Policies type=\"Audit\">stored</Policies>", 50, CZemService::SenderMarker);
    std::wstring const document = ChildDocument(
        // The model has a1 below C1; a reply placing it below G is not taken.
        ChildAgentXml(Agent(L"1001"), Server(L"21")) +
        ChildAgentXml(Agent(L"1001"), Server(L"11"),
                      L"<Policies type=\"Firewall\" timeMarker=\"60\">first</Policies>"
                      L"<Policies type=\"Firewall\" timeMarker=\"55\">second</Policies>"
                      L"<Policies type=\"Audit\" timeMarker=\"0\">zero</Policies>"
                      L"<Policies type=\"Mail\" timeMarker=\"3\">new</Policies>"));
    Parse(Reply(Server(L"11"), document), Server(L"11"));
    EXPECT_EQ(1u, Traced(L"Agent [" + Agent(L"1001").GetInstanceID() + L"] state ignored! The current connection "
                         L"server [" + Server(L"11").GetInstanceID() + L"]; the connection server from the message [" +
                         Server(L"21").GetInstanceID() + L"]"));
    struct Expected {
        wchar_t const* type;
        wchar_t const* text;
        ULONG marker;
    } const expected[] = {
        // 60 beats 50; 55 then loses to 60.
        {L"Firewall", L"<Policies type=\"Firewall\">first</Policies>", 60},
        // Marker 0 replaces whatever was stored, and the store takes the 0.
        {L"Audit", L"<Policies type=\"Audit\">zero</Policies>", 0},
        {L"Mail", L"<Policies type=\"Mail\">new</Policies>", 3},
    };
    for (Expected const& e : expected) {
        VelixServer::CPolicyManager::Entry entry;
        ASSERT_TRUE(policies->GetPolicy(e.type, entry)) << quornel_test::Utf8(e.type);
        EXPECT_EQ(e.text, entry.first);
        EXPECT_EQ(e.marker, entry.second);
    }
    EXPECT_EQ(0u, Requeued());
}

TEST_F(ChildConfiguration, PartialFailureRequeuesTheChildOnce)
{
    std::wstring const document = ChildDocument(
        ChildServerXml(Server(L"11"), L"<State serverHealth=\"ok\"/>") + // no "session"
        ChildServerXml(Server(L"21"), kChildOn) + ChildAgentXml(Agent(L"2001"), Server(L"21")) +
        L"<ZemObject class=\"Service\" type=\"Vantorel\" CSID=\"" + Agent(L"1001").GetInstanceID() + L"\"/>");
    Parse(Reply(Server(L"11"), document), Server(L"11"));
    Halcyra::ConfigurationRequests const requests = m_serverInfo->GetConfigurationRequests(true);
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(Server(L"11"), *requests.front());
    EXPECT_EQ(1u, Traced(L"Adding server " + Server(L"11").GetInstanceID() +
                         L" to list of servers that require configuration request"));
    EXPECT_EQ(1u, Traced(L"[VelixServer::CZemConfigurationParseActivity::ApplyServicesState] "));
    // What could be applied was applied.
    EXPECT_FALSE(m_g->IsServerHealthy());
    EXPECT_EQ(1u, m_ag->GetState()->m_value.m_session);
}

// The reply names its child itself; the server asked decides.
TEST_F(ChildConfiguration, RepliesThatDoNotComeFromTheServerAsked)
{
    std::wstring const document = ChildDocument(ChildServerXml(Server(L"11"), kChildOn, kChildDirectories) +
                                                ChildServerXml(Server(L"12"), kChildOn, kChildDirectories));
    struct Case {
        char const* what;
        Rix::CObjectKey from, asked;
        std::wstring trace;
    } const cases[] = {
        {"another child's name", Server(L"12"), Server(L"11"), L"ignored: the request went to"},
        {"the parent, asked", Server(L"1"), Server(L"1"), L"ignored: the sender is not a server below this server"},
        {"this server, asked", m_selfKey, m_selfKey, L"ignored: the sender is not a server below this server"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t const before = Traced(c.trace);
        Parse(Reply(c.from, document), c.asked);
        EXPECT_EQ(before + 1, Traced(c.trace));
    }
    for (SmartPtr<CHalcyra> const& server : {m_c1, m_c2})
        EXPECT_EQ(L"", server->GetTempDirectory());
    // No key is no reply to apply and nothing to put back on the list.
    VelixServer::CZemConfigurationParseActivity keyless;
    keyless.SetValue(VelixServer::CZemConfigurationParseActivity::m_dpMessage, _value_t(Reply(Server(L"11"), document)));
    keyless.Run(m_provider);
    EXPECT_EQ(1u, Traced(L"[VelixServer::CZemConfigurationParseActivity::Execute]  exception"));
    EXPECT_EQ(0u, Requeued());
    // No reply at all: nothing happens.
    VelixServer::CZemConfigurationParseActivity empty;
    empty.SetValue(VelixServer::CZemConfigurationParseActivity::m_dpMessage, _value_t(ChildMessage()));
    EXPECT_EQ(Velix::CActivity::Closed, empty.Run(m_provider));
}

TEST_F(ChildConfiguration, AttachmentThatDoesNotLoadIsStillDeleted)
{
    struct Case {
        char const* what;
        std::wstring name, text;
    } const cases[] = {
        {"not XML", L"broken.xml", L"<ZemConfiguration"},
        // A name the ANSI code page cannot hold: its round trip would name
        // "C:\in\?????.xml", another file, for the load and the deletion.
        {"name outside the code page", L"\u043e\u0442\u0447\u0435\u0442.xml", ChildDocument(ChildServerXml(Server(L"11"), kChildOn, kChildDirectories))},
    };
    InFile(L"?????.xml", ChildDocument(ChildServerXml(Server(L"11"), kChildOn, kChildDirectories)));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::wstring> const files = Parse(Reply(Server(L"11"), c.text, c.name), Server(L"11"));
        ASSERT_EQ(1u, files.size());
        EXPECT_EQ(L"C:\\in\\" + c.name, files[0]);
    }
    EXPECT_EQ(2u, Traced(L"[VelixServer::CZemConfigurationParseActivity::Execute]  exception"));
    EXPECT_EQ(L"", m_c1->GetTempDirectory());
    EXPECT_EQ(0u, Requeued());
}

// The parse holds the model while an agent below the child reports through
// the intake on other threads: each update of the agent is whole, and both
// kinds of run end normally.
TEST_F(ChildConfiguration, ParseBesideAgentReportsUnderThreads)
{
    std::wstring const document = ChildDocument(ChildAgentXml(Agent(L"1001"), Server(L"11")) +
                                                ChildAgentXml(Agent(L"2001"), Server(L"21")));
    std::vector<ChildMessage> replies, reports;
    for (int i = 0; i < 4; ++i) {
        replies.push_back(Reply(Server(L"11"), document));
        meridot_test::Request report;
        report.action = L"PutZemConfiguration";
        report.fromId = report.sourceId = Agent(L"1001").GetInstanceID();
        report.sourceClass = L"Service";
        report.sourceType = L"Vantorel";
        report.body = L"<PutZemConfiguration><ZemConfiguration><ZemObjects><ZemObject class=\"Service\" "
                      L"type=\"Vantorel\"><State session=\"off\" lock=\"false\" functionCheck=\"true\" "
                      L"vantorel=\"true\" alarmFilter=\"false\"/></ZemObject></ZemObjects></ZemConfiguration>"
                      L"</PutZemConfiguration>";
        reports.push_back(meridot_test::Compose(report));
    }
    std::vector<std::thread> threads;
    for (ChildMessage const& reply : replies)
        threads.emplace_back([this, reply] { Parse(reply, Server(L"11")); });
    for (ChildMessage const& report : reports)
        threads.emplace_back([this, report] {
            VelixServer::CPutZemConfigurationActivity intake;
            intake.SetValue(VelixServer::CPutZemConfigurationActivity::m_dpMessage, _value_t(report));
            EXPECT_EQ(Velix::CActivity::Closed, intake.Run(m_provider));
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(1u, m_ag->GetState()->m_value.m_session);
    // Every run left the agent's state whole: the last one's session, and a
    // marker each run moved or took.
    ULONG const session = m_a1->GetState()->m_value.m_session;
    EXPECT_TRUE(session == 0 || session == 1);
    EXPECT_GE(m_a1->GetState()->m_marker, 4u);
    EXPECT_EQ(0u, Requeued());
    EXPECT_EQ(0u, Traced(L"exception"));
}

} // namespace
