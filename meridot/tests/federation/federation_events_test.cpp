// The steps after a federation load on a real object model: which ghost
// agents are asked for, through which child server, with what request; and
// the consoles' event of changed gateways, tailored to a session.

#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/federation_events_activities.h"
#include "meridot/load_federation_activity.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_manager_impl.h"
#include "quornel/communication_timeout.h"
#include "quornel/message.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/post_message_service.h"
#include "saffen/rix_service.h"
#include "server_info_fake.h"
#include "trace_lines.h"

namespace {

using meridot_test::AgentKey;
using meridot_test::CLocatorProvider;
using meridot_test::ServerKey;

std::vector<xml::pnode> Nodes(xml::pdocument& document, wchar_t const* path)
{
    xml::pnodelist const list = document >> xml::nodelist(path);
    std::vector<xml::pnode> out;
    for (LONG i = 0; i < list.length(); ++i)
        out.push_back(list.item(i));
    return out;
}
using VelixServer::ChangedGates;

using ObjectList = std::list<SmartPtr<SmartPtrObj>>;

class CBalanceServerInfo : public meridot_test::CServerInfoFake {
public:
    ULONG GetCollectBalanceParameter() override { return 7; }
};

class CGhosts : public VelixServer::UpdateGhostServiceActivity {
public:
    using UpdateGhostServiceActivity::Run;
    void Check(ObjectList const& agents) { SetValue(m_dpServicesToCheck, _value_t(agents)); }
    _value_t Out(SmartPtr<Velix::CDependencyProperty> const& p) { return GetValue(p); }
};

class CEvents : public VelixServer::SendFederationEventsActivity {
public:
    using SendFederationEventsActivity::Run;
    void Changed(SmartPtr<ChangedGates> const& gates) { SetValue(m_dpChangedGateways, _value_t(gates)); }
};

// The sessions messages were posted to.
class CPosts : public VelixServer::IPostMessageService {
public:
    void Post(SmartPtr<velix::network::IReplyChannel> const&, SmartPtr<velix::messaging::IMessage> const&) override {}
    void Post(SmartPtr<velix::network::ISession> const& session, velix::network::CEndpointPort const&,
              SmartPtr<velix::messaging::IMessage> const&) override
    {
        std::lock_guard const lock(m_lock);
        m_sessions.push_back(session->GetSessionParameters().GetSessionGuid().toString());
    }
    bool HoldsReply(SmartPtr<velix::network::IReplyChannel> const&) override { return false; }
    std::vector<std::wstring> Sessions()
    {
        std::lock_guard const lock(m_lock);
        return m_sessions;
    }

private:
    std::mutex m_lock;
    std::vector<std::wstring> m_sessions;
};

class FederationEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        SmartPtr<qe::INtSystemService> const system(
            new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
        m_self = system->GetDomainComputerSID()->toString();
        m_locator->Add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(system));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new CBalanceServerInfo));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(new meridot_test::CTraceLines));
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", velix::network::CCommunicationTimeout());
        m_locator->Add(typeid(velix::network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        m_selfServer = Insert(new VelixServer::CHalcyra(Rix::g_NullKey, ServerKey(m_self)));
    }

    // The manager holds the locator that holds it.
    void TearDown() override
    {
        if (m_manager)
            m_manager->Dispose();
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    std::wstring m_self;
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<VelixServer::CHalcyra> m_selfServer;
};

TEST_F(FederationEvents, GhostAgentsAreAskedForThroughTheChildServerThatReachesThem)
{
    // self <- C <- P1, P2 (partner servers hung below a child); U is reachable from nowhere.
    Insert(new VelixServer::CHalcyra(ServerKey(m_self), ServerKey(L"C")));
    Insert(new VelixServer::CHalcyra(ServerKey(L"C"), ServerKey(L"P2")));
    Insert(new VelixServer::CHalcyra(ServerKey(L"C"), ServerKey(L"P1")));
    Insert(new VelixServer::CHalcyra(Rix::g_NullKey, ServerKey(L"U")));
    struct New {
        wchar_t const* id;
        wchar_t const* parent;
        bool ghost;
    };
    std::vector<New> const created = {{L"A1", L"P2", true}, {L"A2", L"P1", true}, {L"A3", L"P1", false},
                                      {L"A4", L"U", true}};
    ObjectList agents;
    for (New const& n : created) {
        agents.push_back(
            SmartPtr<SmartPtrObj>(Insert(new VelixServer::CZemService(ServerKey(n.parent), AgentKey(n.id), false))));
        if (n.ghost)
            m_selfServer->AddGhostService(n.id);
    }
    CGhosts ghosts;
    ghosts.Check(agents);
    EXPECT_EQ(Velix::CActivity::Closed, ghosts.Run(m_provider));
    EXPECT_EQ(7u, ghosts.Out(CGhosts::m_dpBalancingParameter).as_ulong());
    ObjectList const servers = static_cast<ObjectList>(ghosts.Out(CGhosts::m_dpServers));
    ObjectList const messages = static_cast<ObjectList>(ghosts.Out(CGhosts::m_dpMessages));
    ASSERT_EQ(1u, servers.size());
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(ServerKey(L"C"), *value_cast<SmartPtr<Rix::CObjectKey>>(_value_t(servers.front())));
    SmartPtr<velix::messaging::IMessage> const message = value_cast<SmartPtr<velix::messaging::IMessage>>(
        _value_t(messages.front()));
    EXPECT_EQ(L"GetZemConfiguration", message->GetHeaders()->GetWellKnownHeaders().GetAction());
    // One request, the parents in key order (P1 before P2), agents in list order.
    ko::CoInitializeEx const com;
    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(message->GetBody()));
    EXPECT_EQ(L"all", body.get_node(L"/GetZemConfiguration/Scale").get_text().wstr());
    EXPECT_EQ(L"services",
              body.get_node(L"/GetZemConfiguration/Selects/Select/Objects/@type").get_text().wstr());
    std::vector<std::wstring> ids;
    for (xml::pnode const& object : Nodes(body, L"/GetZemConfiguration/Selects/Select/Objects/Object"))
        ids.push_back(object.get_text().wstr());
    EXPECT_EQ((std::vector<std::wstring>{L"A2", L"A1"}), ids);
    std::vector<std::wstring> fields;
    for (xml::pnode const& field : Nodes(body, L"/GetZemConfiguration/Selects/Select/Fields/*"))
        fields.push_back(std::wstring(static_cast<wchar_t const*>(field.get_name())));
    EXPECT_EQ((std::vector<std::wstring>{L"State", L"Properties", L"Policies"}), fields);
    // Asked-for agents leave the ghost set; the unreachable one stays.
    EXPECT_FALSE(m_selfServer->IsGhostService(L"A1"));
    EXPECT_FALSE(m_selfServer->IsGhostService(L"A2"));
    EXPECT_TRUE(m_selfServer->IsGhostService(L"A4"));
}

TEST_F(FederationEvents, GhostStepEdges)
{
    Insert(new VelixServer::CHalcyra(ServerKey(m_self), ServerKey(L"C")));
    ObjectList none;
    CGhosts empty;
    empty.Check(none);
    empty.Run(m_provider);
    EXPECT_FALSE(empty.Out(CGhosts::m_dpServers).has_value());
    // New agents below a reachable server, none of them a ghost: empty lists.
    ObjectList plain{
        SmartPtr<SmartPtrObj>(Insert(new VelixServer::CZemService(ServerKey(L"C"), AgentKey(L"B1"), false)))};
    CGhosts quiet;
    quiet.Check(plain);
    quiet.Run(m_provider);
    EXPECT_TRUE(static_cast<ObjectList>(quiet.Out(CGhosts::m_dpServers)).empty());
    EXPECT_TRUE(static_cast<ObjectList>(quiet.Out(CGhosts::m_dpMessages)).empty());
}

TEST_F(FederationEvents, TheEventNamesWhatChangedAndTheContentASessionWatches)
{
    for (wchar_t const* id : {L"g-add", L"g-upd"}) {
        SmartPtr<VelixServer::Gateway> const gateway = Insert(new VelixServer::Gateway(id, 2));
        gateway->SetName(std::wstring(L"name ") + id);
    }
    SmartPtr<VelixServer::CSession> const watching =
        Insert(new VelixServer::CSession(Rix::g_NullKey, Rix::MakeObjectKey(L"Session", L"Logic", L"s1")));
    watching->AddGateway(L"g-content");
    SmartPtr<VelixServer::CSession> const other =
        Insert(new VelixServer::CSession(Rix::g_NullKey, Rix::MakeObjectKey(L"Session", L"Logic", L"s2")));

    struct Case {
        char const* name;
        std::vector<std::pair<char, std::wstring>> marks;
        SmartPtr<VelixServer::CSession> session;
        std::vector<std::wstring> expected; // "action id" per Gateway element; empty: no message
    };
    std::vector<Case> const cases = {
        {"no change", {}, watching, {}},
        {"content only for the session that watches it", {{'c', L"g-content"}}, other, {}},
        {"content for the watcher", {{'c', L"g-content"}}, watching, {L"content g-content"}},
        {"added, updated and removed go to every session, in that order",
         {{'r', L"g-gone"}, {'u', L"g-upd"}, {'a', L"g-add"}, {'c', L"g-content"}},
         other,
         {L"added g-add", L"updated g-upd", L"removed g-gone"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SmartPtr<ChangedGates> const gates(new ChangedGates);
        for (auto const& [op, id] : c.marks) {
            if (op == 'a')
                gates->MarkAdded(id, 2);
            else if (op == 'u')
                gates->MarkUpdated(id, 2);
            else if (op == 'r')
                gates->MarkRemoved(id, 2);
            else
                gates->MarkContentChanged(id, 2);
        }
        CEvents events;
        events.Changed(gates);
        SmartPtr<velix::messaging::IMessage> const message = events.CreateFederationEvent(m_provider, c.session);
        if (c.expected.empty()) {
            EXPECT_FALSE(message);
            continue;
        }
        ASSERT_TRUE(message);
        EXPECT_EQ(L"ZemConfigurationChanged", message->GetHeaders()->GetWellKnownHeaders().GetAction());
        ko::CoInitializeEx const com;
        xml::pdocument body;
        ASSERT_TRUE(body.put_xml_text(message->GetBody()));
        EXPECT_EQ(L"LoadFederation", body.get_node(L"/ZemConfigurationChanged/@reason").get_text().wstr());
        std::vector<std::wstring> got;
        for (xml::pnode const& g : Nodes(body, L"/ZemConfigurationChanged/Gateways/Gateway"))
            got.push_back(g.get_attribute(L"action").get_text().wstr() + L" " +
                          g.get_attribute(L"id").get_text().wstr());
        EXPECT_EQ(c.expected, got);
    }
}

// Each console hears the event once, on its own session. A console whose
// session is gone hears nothing, even while the manager holds another
// console's connected session, which it hands out for any session id.
TEST_F(FederationEvents, AnEventGoesOnlyToTheConsolesOwnSession)
{
    using velix::network::CEndpointAddress;
    using velix::network::CEndpointComponent;
    SmartPtr<CPosts> const posts(new CPosts);
    m_locator->Add(typeid(VelixServer::IPostMessageService), SmartPtr<qe::IService>(posts));
    SmartPtr<velix::network::ISession> const connected = m_manager->CreateSession(
        qe::CGuid(), CEndpointAddress(CEndpointComponent(L"Console", L"TamselMonitoring", L"console.alpha.test", L"")),
        CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"SRV1", L"")));
    SmartPtr<velix::network::CCommunicationManager>(m_manager)->AttachSession(connected);
    std::wstring const live = connected->GetSessionParameters().GetSessionGuid().toString();
    std::wstring const gone = L"3f1e0a52-2f0c-4a7e-9d55-9d7b7f2c0042";
    for (std::wstring const& console : {live, gone}) {
        Insert(new Rix::CRixObject(Rix::g_NullKey, Rix::MakeObjectKey(L"Console", L"TamselMonitoring", console)));
        Insert(new VelixServer::CSession(Rix::g_NullKey, Rix::MakeObjectKey(L"Session", L"Logic", console)));
    }

    SmartPtr<ChangedGates> const gates(new ChangedGates);
    gates->MarkAdded(L"g-add", 2);
    Insert(new VelixServer::Gateway(L"g-add", 2));
    CEvents events;
    events.Changed(gates);
    events.Run(m_provider);
    EXPECT_EQ(std::vector<std::wstring>{live}, posts->Sessions());
    SmartPtr<velix::network::CCommunicationManager>(m_manager)->DetachSession(connected);
}

} // namespace
