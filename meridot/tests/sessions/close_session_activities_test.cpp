// Closing and terminating the sessions of agents, consoles and child servers
// in a real object model, with the real network session tracking and the
// real communication manager making the notices: the journal entry, the
// tracking close, the state left behind, the notices for the consoles and the
// parent server, sessions that are not the client's, and the termination
// root on the real runtime.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "closed_sessions.h"
#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "drumlet/execution_context.h"
#include "halcyra/velix_session_info_service.h"
#include "log_schema.h"
#include "ko/lock.h"
#include "meridot/close_session_activities.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "message_helpers.h"
#include "object_keys.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "platform/computer_name.h"
#include "qe/exception_holder.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/console.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "server_info_fake.h"
#include "testsupport/pg_cluster.h"
#include "trace_lines.h"
#include "tracking_recorder.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using VelixServer::CCloseConsoleSessionActivity;
using VelixServer::CCloseServerSessionActivity;
using VelixServer::CCloseServiceSessionActivity;
using VelixServer::CHalcyra;
using VelixServer::CSession;
using VelixServer::CTamsel;
using VelixServer::CTerminateSessionActivity;
using VelixServer::CZemService;

// The three ids differ only in their last digit, a, b and c. CloseRequest writes the first into
// every request it composes, whichever session a test then closes.
std::wstring const kClosedSession = L"6b29fc40-ca47-1067-b31d-00dd010662da";
std::wstring const kOtherSession = L"6b29fc40-ca47-1067-b31d-00dd010662db";
std::wstring const kThird = L"6b29fc40-ca47-1067-b31d-00dd010662dc";

// The id part is a session id wherever a console is put into the model here: the object stands
// under the id of its session, while its own account id is set apart with SetConsoleId.
// ConsoleName depends on this difference.
Rix::CObjectKey Console(std::wstring const& id) { return Rix::MakeObjectKey(L"Console", L"TamselAdministration", id); }

// The activities take their client key as a value holding a pointer to a key, so a plain key is
// wrapped before it goes into a property.
_value_t KeyValue(Rix::CObjectKey const& key) { return _value_t(Rix::MakePObjectKey(key)); }

// "TypeName: InvalidOperationName" of the held exception, "" for none.
std::wstring HeldFailure(_value_t const& value)
{
    // An empty value and a null holder both read as "", so a test that compares with "" does not
    // tell them apart. Registration checks the default of the property more closely.
    if (!value.has_value())
        return L"";
    auto const holder = value_cast<SmartPtr<qe::CExceptionHolder>>(value);
    if (!holder)
        return L"";
    // Only some exceptions carry an InvalidOperationName. Without one the text ends after the
    // colon and the space, which is why the refusals expect "PrivilegeNotHeldException: " with
    // nothing behind it. A missing type name reads as "?".
    EGeneric const& e = holder->GetException();
    _value_t const type = e.get_value("TypeName");
    _value_t const name = e.get_value("InvalidOperationName");
    return (type.has_value() ? type.as_wstring() : L"?") + L": " + (name.has_value() ? name.as_wstring() : L"");
}

// Everything a close reaches, real but for the journal, the running server
// and the client registry, which record what they are told.
struct World {
    // The members with initializers, and closed as well, are constructed before this body runs, so
    // the event can be wired here even though those members are declared further down.
    World()
    {
        system = SmartPtr<qe::IService>(
            new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
        manager = network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), L"",
                                                      network::CCommunicationTimeout());
        // The event is given the address of a member, so a World has to stay where it was built.
        // Through this handler the tests learn which session the tracking service reported as
        // closed, and for which client.
        sessions->GetSessionClosedEvent().Add(std::make_pair(&closed, &CClosedSessions::OnClosed));
    }
    // Install also hands the manager to a service, which may outlive this World's own reference,
    // so the manager is ended explicitly and not by the release of a pointer.
    ~World() { manager->Dispose(); }

    // The caller says where a service goes: CloseSessions adds it to a service locator,
    // TerminateSession to the runtime. One list thus serves both fixtures, and a service that a
    // close newly needs is added here once. Each service is registered under its interface type,
    // the key it is looked up by.
    void Install(std::function<void(qe::TypeInfo const&, SmartPtr<qe::IService> const&)> const& add)
    {
        add(typeid(qe::INtSystemService), system);
        add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(rix)));
        // The recorders and the tracking service are the very objects this World keeps, so a test
        // reads from its own members what an activity told the services.
        add(typeid(VelixServer::ITrackingService), SmartPtr<qe::IService>(journal));
        add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(server));
        add(typeid(VelixServer::IClientInfoService), SmartPtr<qe::IService>(clients));
        add(typeid(velix::networkwraper::IVelixSessionTrackingService), SmartPtr<qe::IService>(sessions));
        add(typeid(network::ICommunicationManagerService),
            SmartPtr<qe::IService>(network::CreateCommunicationManagerService(manager)));
    }

    // Takes over a newly created object and puts it into the model. The returned pointer refers to
    // the object in the model, so a test sees the state a close leaves behind without selecting
    // the object again, and can still look at it after it was removed.
    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        rix->Insert(node);
        return held;
    }

    // An agent that counts as online: its state has a session and the lock bit set, and it has a
    // host name for the journal entry and counters for the notice. It has no session object yet;
    // OpenSession adds that separately, which lets AgentRefusals use an agent without one.
    SmartPtr<CZemService> OnlineAgent(std::wstring const& rid, Rix::CObjectKey const& parent, ULONG marker)
    {
        SmartPtr<CZemService> const agent = Insert(new CZemService(parent, Agent(rid), false));
        agent->SetHostName(L"pc" + rid + L".alpha.test");
        CZemService::CState state;
        state.m_session = 1;
        state.m_lock = true;
        // The state starts with exactly the marker the caller gives. The tests pass 5, so a marker
        // of 6 after a close means that the state was advanced once.
        agent->SetState(state, marker, CZemService::SenderMarker);
        SmartPtr<VelixServer::CZemObject::CUaCounters> const counters(new VelixServer::CZemObject::CUaCounters);
        // Two entries and the marker 17 below come back in the notice as two Count elements and
        // the uaMarker attribute.
        counters->m_counts = {{1, 4}, {3, 2}};
        agent->SetUaCounters(counters);
        agent->SetUaMarker(17);
        return agent;
    }

    // Puts the session straight into the model: nothing is journaled and no event is raised, so
    // what the recorders hold afterwards comes from the close alone. The client key is the owner
    // that a close compares with the key it was given. User name and SID are the same for every
    // session and return as the first two parameters of the journal entry.
    SmartPtr<CSession> OpenSession(Rix::CObjectKey const& client, std::wstring const& id)
    {
        SmartPtr<CSession> const session = Insert(new CSession(client, SessionKey(id)));
        session->SetUserName(L"ALPHA\\PC1");
        session->SetUserSid(kMachineDomain + L"1");
        return session;
    }

    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    SmartPtr<CTrackingRecorder> journal{new CTrackingRecorder};
    SmartPtr<CServerInfoFake> server{new CServerInfoFake};
    SmartPtr<CClientInfoRecorder> clients{new CClientInfoRecorder};
    SmartPtr<Halcyra::CVelixSessionInfoService> sessions{
        new Halcyra::CVelixSessionInfoService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))};
    SmartPtr<qe::IService> system;
    SmartPtr<network::ICommunicationManager> manager;
    CClosedSessions closed;
};

// Runs one close activity at a time directly, with a provider over a service locator and no
// workflow runtime. Every test has its own World, so the recorders start empty and counts in a
// test can be absolute.
class CloseSessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterXmlFactories();
        // The accounts and the domain SID that ConsoleName looks up depend on this join. A fatal
        // failure in SetUp also keeps the test body from running.
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_world.Install([this](qe::TypeInfo const& type, SmartPtr<qe::IService> const& service) {
            m_locator->Add(type, service);
        });
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        // The key of the own server is found through the provider, so the services have to be
        // installed first. With the null key as its parent this server is the top of the tree, and
        // the agents are hung below it.
        m_own = m_world.Insert(new CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(m_provider)));
    }

    SmartPtr<Exposed<CCloseServiceSessionActivity>> CloseAgent(Rix::CObjectKey const& key,
                                                               std::wstring const& sessionId,
                                                               SmartPtr<messaging::IMessage> const& request)
    {
        return Close<CCloseServiceSessionActivity>(key, sessionId, request);
    }

    // Every close takes the client key and the session id as its first two
    // properties, and the request as "Message".
    template <class A>
    SmartPtr<Exposed<A>> Close(Rix::CObjectKey const& key, std::wstring const& sessionId,
                               SmartPtr<messaging::IMessage> const& request)
    {
        // The first two properties have another name in each activity, such as ServiceKey or
        // ConsoleKey, so they are reached by position. This relies on the order in which the
        // activities register them: a property registered ahead of them would make the helper set
        // the wrong one.
        SmartPtr<Exposed<A>> const activity(new Exposed<A>);
        auto const properties = activity->GetProperties();
        activity->SetValue(properties[0], KeyValue(key));
        activity->SetValue(properties[1], _value_t(sessionId));
        // Without a request "Message" stays at its default. That is the terminated case, which the
        // journal shows as exit code 1 instead of 0.
        if (request)
            activity->SetValue(activity->GetPropertyByName(L"Message"), _value_t(request));
        // A refused close does not throw out of Run as far as these tests are concerned: the
        // failure is held in the activity's "Exception" property. The activity is returned so that
        // the caller can read this and the notices.
        activity->Run(m_provider);
        return activity;
    }

    // The sender's class selects its type as well. ConsoleName passes "-" to get a request without
    // a sender address. The session id in the request is fixed, so a test that closes another
    // session also shows that the property, not the message, names the session.
    SmartPtr<messaging::IMessage> CloseRequest(std::wstring const& fromClass = L"Service")
    {
        Request request;
        request.action = L"CloseSession";
        request.sessionId = kClosedSession;
        request.fromClass = fromClass;
        request.fromType = fromClass == L"Console" ? L"TamselAdministration" : L"Vantorel";
        // This name reaches the journal only when a console is closed; for agents and servers the
        // entry has the host name of the object in the model.
        request.fromName = L"CONSOLE-7";
        return Compose(request);
    }

    // Declared first and therefore destroyed last, so the machine state is still in place while
    // the World and the services are taken down.
    platform::ScopedMachineRoot m_root;
    World m_world;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
    SmartPtr<CHalcyra> m_own;
};

TEST_F(CloseSessions, AgentClosedByRequestOrTerminated)
{
    // With a request the tracking session ends with exit code 0, without one with 1. Everything
    // else the loop checks is the same for both.
    struct Case {
        bool requested;
        std::wstring exitCode;
    } const cases[] = {{true, L"0"}, {false, L"1"}};
    int n = 0;
    for (Case const& c : cases) {
        std::wstring const rid = std::to_wstring(100 + n);
        // The increment happens here, after rid was made: the first round has agent 100 and an id
        // ending in 66200, the second agent 101 and 66201. Messages that print n therefore show 1
        // and 2.
        std::wstring const id = L"6b29fc40-ca47-1067-b31d-00dd0106620" + std::to_wstring(n++);
        SmartPtr<CZemService> const agent = m_world.OnlineAgent(rid, m_own->GetKey(), 5);
        m_world.OpenSession(agent->GetKey(), id);
        // The journal is shared by both rounds. The count taken before the close is the index of
        // the first entry this close writes.
        std::size_t const journaled = m_world.journal->Calls().size();

        auto const activity = CloseAgent(agent->GetKey(), id, c.requested ? CloseRequest() : nullptr);

        EXPECT_EQ(L"", HeldFailure(activity->GetValue(CCloseServiceSessionActivity::m_dpException))) << n;
        // The session object leaves the model, while the agent stays in it with its state reset.
        EXPECT_FALSE(m_world.rix->TrySelect(SessionKey(id)));
        // Reset through the strategy that advances the marker, also when
        // terminated: the marker is never kept here.
        EXPECT_EQ(0u, agent->GetState()->m_value.m_session);
        EXPECT_EQ(6u, agent->GetState()->m_marker);
        // The close entries contain the current time, which cannot be compared with fixed text, so
        // it is taken out first.
        std::vector<std::wstring> const calls = WithoutCloseTimes(m_world.journal->Calls());
        // Exactly two entries, in this order: the action is written while the tracking session is
        // still open, then that session is ended. The size is asserted because the next checks
        // index into the list.
        ASSERT_EQ(journaled + 2, calls.size());
        // The three numbers are the action, template and result codes, as the database test
        // selects them. The parameters follow: user name, user SID, host name, client id and
        // session id.
        EXPECT_EQ(L"action " + id + L" 2/802/0 [ALPHA\\PC1] [" + kMachineDomain + L"1] [pc" + rid + L".alpha.test] [" +
                      kMachineDomain + rid + L"] [" + id + L"]",
                  calls[journaled]);
        EXPECT_EQ(L"close " + id + L" " + c.exitCode, calls[journaled + 1]);
        // The tracking event names the client by class, type and id, and then the session. The
        // last entry is taken because earlier rounds are in the list too.
        EXPECT_EQ(L"Service|Vantorel|" + kMachineDomain + rid + L"|" + id, m_world.closed.Heard().back());

        // The notices are built either way.
        EXPECT_EQ(L"Console", activity->GetValue(CCloseServiceSessionActivity::m_dpTamselClass).as_wstring());
        EXPECT_EQ(L"TamselMonitoring", activity->GetValue(CCloseServiceSessionActivity::m_dpTamselType).as_wstring());
        SmartPtr<messaging::IMessage> const notice =
            MessageIn(activity->GetValue(CCloseServiceSessionActivity::m_dpTamselMessage));
        ASSERT_TRUE(notice);
        EXPECT_EQ(L"PutZemConfiguration", Action(notice));
        EXPECT_EQ(messaging::GetMessageDefaultVersion(), notice->GetVersion());
        xml::pdocument body;
        ASSERT_TRUE(body.put_xml_text(notice->GetBody()));
        // The notice describes the closed agent alone, not the other agents below the same server,
        // although the second round has two of them in the model.
        xml::pnodelist const objects =
            body >> xml::nodelist(L"/PutZemConfiguration/ZemConfiguration/ZemObjects/ZemObject");
        ASSERT_EQ(1, objects.length());
        xml::pnode const object = objects.item(0);
        EXPECT_EQ(kMachineDomain + rid, object.get_checked_attribute(L"CSID").get_text().wstr());
        EXPECT_EQ(L"Info", object.get_checked_attribute(L"action").get_text().wstr());
        std::vector<std::wstring> sections;
        xml::pnodelist const children = object >> xml::nodelist(L"*");
        for (LONG i = 0; i < children.length(); ++i)
            sections.push_back(children.item(i).get_name().wstr());
        // The comparison covers the order of the sections and also that no further section is
        // present.
        EXPECT_EQ((std::vector<std::wstring>{L"State", L"UserSessions", L"Statistics"}), sections);
        // The state as the close left it, and the counters.
        EXPECT_EQ(L"6", object.get_checked_node(L"State/@timeMarker").get_text().wstr());
        EXPECT_EQ(2, (object >> xml::nodelist(L"Statistics/UACounts/Count")).length());
        EXPECT_EQ(L"17", object.get_checked_node(L"Statistics/@uaMarker").get_text().wstr());

        // The "Source" address survives the envelope codec.
        SmartPtr<messaging::IMessage> const sent = Receive(notice, L"C:\\in\\");
        // The address is read from the message after a pass through the codec, since an address
        // that exists only in memory would not prove that a receiver can read it.
        auto const header = sent->GetHeaders()->FindHeader(EnvelopeKey(L"Source"));
        ASSERT_TRUE(header);
        auto const source = value_cast<SmartPtr<network::CEndpointAddress const>>(header->GetValue());
        auto const& component = source->GetComponent();
        EXPECT_EQ((std::vector<std::wstring>{L"Service", L"Vantorel", L"CName", kMachineDomain + rid}),
                  (std::vector<std::wstring>{component.GetClass(), component.GetType(), component.GetName(),
                                             component.GetID()}));

        SmartPtr<messaging::IMessage> const parent =
            MessageIn(activity->GetValue(CCloseServiceSessionActivity::m_dpParentServerMessage));
        ASSERT_TRUE(parent);
        // The copy for the parent server is a message of its own with the same body.
        // MakeParentServerCopy passes on only the action and "Source", so equal header names also
        // mean that the agent's notice has no other header at this point.
        EXPECT_NE(notice.get(), parent.get());
        EXPECT_EQ(notice->GetBody(), parent->GetBody());
        EXPECT_EQ(HeaderNames(notice), HeaderNames(parent));
    }
}

// A close that must not happen leaves the client, its session and the
// journal as they were, and the notices at their defaults.
TEST_F(CloseSessions, AgentRefusals)
{
    // Both agents have an online state, but only the second has a session object. A refused close
    // must leave both states at 1.
    SmartPtr<CZemService> const agent = m_world.OnlineAgent(L"7", m_own->GetKey(), 5);
    SmartPtr<CZemService> const other = m_world.OnlineAgent(L"8", m_own->GetKey(), 5);
    m_world.OpenSession(other->GetKey(), kOtherSession);
    // All cases run against the same model, which works because none of them may change it. The
    // first two end with the same text, so each leaves out just one thing: the first names a
    // session that exists, the second an agent that exists. In the third both exist but do not
    // belong together.
    struct Case {
        char const* what;
        Rix::CObjectKey key;
        std::wstring session;
        std::wstring expected;
    } const cases[] = {
        {"agent not in the model", Agent(L"9"), kOtherSession, L"InvalidOperationException: No Object found"},
        {"no such session", agent->GetKey(), kClosedSession, L"InvalidOperationException: No Object found"},
        // The key of one agent with the session of another, as a sender may write them.
        {"another agent's session", agent->GetKey(), kOtherSession, L"PrivilegeNotHeldException: "},
    };
    for (Case const& c : cases) {
        auto const activity = CloseAgent(c.key, c.session, CloseRequest());
        EXPECT_EQ(c.expected, HeldFailure(activity->GetValue(CCloseServiceSessionActivity::m_dpException))) << c.what;
        // Both notice properties are still at their defaults, which MessageIn reads as a null
        // message.
        EXPECT_FALSE(MessageIn(activity->GetValue(CCloseServiceSessionActivity::m_dpTamselMessage))) << c.what;
        EXPECT_FALSE(MessageIn(activity->GetValue(CCloseServiceSessionActivity::m_dpParentServerMessage))) << c.what;
        EXPECT_TRUE(m_world.rix->TrySelect(SessionKey(kOtherSession))) << c.what;
        EXPECT_EQ(1u, agent->GetState()->m_value.m_session) << c.what;
        EXPECT_EQ(1u, other->GetState()->m_value.m_session) << c.what;
    }
    // Checked once after the loop: an entry from any of the three cases would show here, because
    // the recorders are never emptied.
    EXPECT_TRUE(m_world.journal->Calls().empty());
    EXPECT_TRUE(m_world.closed.Heard().empty());
    // A refusal is also traced. Counted are the lines of category 2 that begin with the method's
    // name; rfind with position 0 is a prefix test, and each match adds one.
    std::size_t traced = 0;
    for (auto const& [category, line] : m_trace->Lines())
        traced += category == 2 && line.rfind(L"[VelixServer::CCloseServiceSessionActivity::Execute] ", 0) == 0;
    EXPECT_EQ(3u, traced);
}

// Where the console's name in the journal entry comes from: the sender of the request if there is
// one, otherwise the account with the console's id, and a default text if no such account is
// found.
TEST_F(CloseSessions, ConsoleName)
{
    // Ids below the joined domain: 1000 resolves to the account of this computer, while 424242
    // belongs to no account.
    std::wstring const domain = platform::SidToString(platform::CurrentDomain()->sid.data());
    wchar_t computer[64];
    // On input the size is the room in the buffer, on return the length of the name, so it has to
    // be set before the call.
    DWORD size = 64;
    ASSERT_TRUE(GetComputerNameW(computer, &size));
    struct Case {
        char const* what;
        std::wstring consoleId;
        SmartPtr<messaging::IMessage> request;
        // The "%s" is no format. It is a place for the session id, which is only made in the loop,
        // and is replaced there. The failure row has only its codes, because the text behind them
        // is not compared.
        std::wstring expected;
    } const cases[] = {
        {"the sender's component name", domain + L"-1000", CloseRequest(L"Console"),
         L"2/802/0 [ALPHA\\PC1] [" + kMachineDomain + L"1] [CONSOLE-7] [" + domain + L"-1000] [%s]"},
        {"the console's computer account", domain + L"-1000", nullptr,
         L"2/802/0 [ALPHA\\PC1] [" + kMachineDomain + L"1] [" + std::wstring(computer) + L".ALPHA] [" + domain +
             L"-1000] [%s]"},
        {"no account of that id", domain + L"-424242", nullptr,
         L"2/802/0 [ALPHA\\PC1] [" + kMachineDomain + L"1] [" + LoadText(VelixServer::msg::DefaultParameter) + L"] [" +
             domain + L"-424242] [%s]"},
        // A request without a sender address cannot name the console: the
        // failure entry, and the close goes on.
        {"a request without From", domain + L"-1000", CloseRequest(L"-"), L"3/803/1 "},
    };
    int n = 0;
    for (Case const& c : cases) {
        std::wstring const id = L"c0000000-0000-4000-8000-00000000000" + std::to_wstring(n++);
        // The console stands in the model under the session id, but the close below receives a key
        // with the console's account id. That the right object is still removed shows that the
        // close finds the console through the session id and not through the given key.
        Rix::CObjectKey const key = Console(id);
        SmartPtr<CTamsel> const console = m_world.Insert(new CTamsel(Rix::g_NullKey, key));
        console->SetConsoleId(c.consoleId);
        m_world.OpenSession(key, id);
        std::size_t const journaled = m_world.journal->Calls().size();

        // The client key as the identification gives it: the console's own id.
        auto const activity = Close<CCloseConsoleSessionActivity>(
            Rix::MakeObjectKey(L"Console", L"TamselAdministration", c.consoleId), id, c.request);

        EXPECT_EQ(L"", HeldFailure(activity->GetValue(CCloseConsoleSessionActivity::m_dpException))) << c.what;
        // Unlike an agent or a server, which stays in the model with its state reset, a console is
        // removed together with its session.
        EXPECT_FALSE(m_world.rix->TrySelect(key)) << c.what;
        EXPECT_FALSE(m_world.rix->TrySelect(SessionKey(id))) << c.what << ": the session outlived its console";
        std::vector<std::wstring> const calls = WithoutCloseTimes(m_world.journal->Calls());
        ASSERT_EQ(journaled + 2, calls.size()) << c.what;
        std::wstring expected = L"action " + id + L" " + c.expected;
        // Only the first place is replaced, and each row has at most one. The row of the failure
        // entry has none and stays as it is.
        if (auto const at = expected.find(L"%s"); at != std::wstring::npos)
            expected.replace(at, 2, id);
        // A prefix test, so that the failure row can stop after its codes. For the other rows the
        // expected text already reaches the closing bracket of the last parameter.
        EXPECT_EQ(0u, calls[journaled].rfind(expected, 0)) << c.what << "\n" << calls[journaled];
        // The exit code depends on the presence of a request alone. The request without a sender
        // still gives 0, although its action entry reports a failure.
        EXPECT_EQ(L"close " + id + (c.request ? L" 0" : L" 1"), calls[journaled + 1]) << c.what;
        // The event carries the id of the console's key in the model, which is the session id, so
        // the same id appears twice.
        EXPECT_EQ(L"Console|TamselAdministration|" + id + L"|" + id, m_world.closed.Heard().back()) << c.what;
    }
}

TEST_F(CloseSessions, ConsoleRefusals)
{
    // A matching console and session. Two of the cases use this key with a foreign session id, and
    // the pair must survive them.
    Rix::CObjectKey const key = Console(kClosedSession);
    m_world.Insert(new CTamsel(Rix::g_NullKey, key));
    m_world.OpenSession(key, kClosedSession);
    // A session of an agent whose id a console names as its own.
    SmartPtr<CZemService> const agent = m_world.OnlineAgent(L"5", m_own->GetKey(), 5);
    m_world.OpenSession(agent->GetKey(), kOtherSession);
    // With this object a console exists under the id of the agent's session. The last case can
    // therefore not end with "No Object found"; it is refused because the session's owner is an
    // agent.
    m_world.Insert(new CTamsel(Rix::g_NullKey, Console(kOtherSession)));
    m_world.OpenSession(Console(kThird), kThird);
    // The first case has a session without a console, the second an id that was never inserted,
    // made by adding a digit to one that was. The third has both objects, but the session belongs
    // to another client.
    struct Case {
        char const* what;
        Rix::CObjectKey key;
        std::wstring session;
        std::wstring expected;
    } const cases[] = {
        // A session whose console object is gone.
        {"no console object", Console(kThird), kThird, L"InvalidOperationException: No Object found"},
        {"no such session", key, kOtherSession + L"0", L"InvalidOperationException: No Object found"},
        {"an agent's session", key, kOtherSession, L"PrivilegeNotHeldException: "},
    };
    for (Case const& c : cases) {
        auto const activity = Close<CCloseConsoleSessionActivity>(c.key, c.session, nullptr);
        EXPECT_EQ(c.expected, HeldFailure(activity->GetValue(CCloseConsoleSessionActivity::m_dpException))) << c.what;
    }
    EXPECT_TRUE(m_world.rix->TrySelect(key));
    EXPECT_TRUE(m_world.rix->TrySelect(SessionKey(kClosedSession)));
    EXPECT_TRUE(m_world.rix->TrySelect(SessionKey(kOtherSession)));
    EXPECT_TRUE(m_world.journal->Calls().empty());
}

// Calls the copy function directly with a message richer than the notices of the other tests, to
// fix which headers and attachments go to the parent server.
TEST_F(CloseSessions, ParentCopyKeepsSourceAndAttachments)
{
    SmartPtr<messaging::IMessage> const notice =
        messaging::CreateMessage(messaging::GetMessageDefaultVersion(), L"PutZemConfiguration", L"<A b=\"1\"/>");
    auto const headers = notice->GetHeaders();
    headers->Add(EnvelopeKey(L"Source"),
                 _value_t(SmartPtr<network::CEndpointAddress>(new network::CEndpointAddress(
                     network::CEndpointComponent(L"Service", L"Vantorel", L"CName", kMachineDomain + L"1")))));
    headers->GetWellKnownHeaders().SetSessionID(kClosedSession);
    notice->GetAttachments().Add(L"first", velix::data::CreateStringReadStream(L"one"));
    notice->GetAttachments().Add(L"second", velix::data::CreateStringReadStream(L"two"));
    // The three are the action, which CreateMessage sets, "Source" and the session id. Without
    // this check a missing session id in the copy could simply mean that it was never set.
    ASSERT_EQ(3u, headers->GetCount());

    SmartPtr<messaging::IMessage> const copy = VelixServer::MakeParentServerCopy(notice);
    EXPECT_EQ(notice->GetVersion(), copy->GetVersion());
    EXPECT_EQ(L"PutZemConfiguration", Action(copy));
    EXPECT_EQ(notice->GetBody(), copy->GetBody());
    std::vector<std::wstring> names = HeaderNames(copy);
    // The action comes first and "Source" second. The session id belongs to the connection with
    // one receiver and is left behind.
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ(L"Source", names[1]);
    EXPECT_FALSE(copy->GetHeaders()->FindHeader(EnvelopeKey(L"vq:SessionID")));
    // Attachments are copied in their order, which the checks by index below rely on.
    ASSERT_EQ(2u, copy->GetAttachments().GetCount());
    EXPECT_EQ(L"first", copy->GetAttachments().GetAt(0).GetName());
    EXPECT_EQ(L"second", copy->GetAttachments().GetAt(1).GetName());

    // The server's notice has no "Source": only its action goes with it.
    SmartPtr<messaging::IMessage> const plain =
        messaging::CreateMessage(messaging::GetMessageDefaultVersion(), L"ZemConfigurationChanged", L"<Z/>");
    // The session id is set here as well, so that a count of 1 shows it was dropped: before the
    // copy the message has two headers.
    plain->GetHeaders()->GetWellKnownHeaders().SetSessionID(kClosedSession);
    EXPECT_EQ(1u, HeaderNames(VelixServer::MakeParentServerCopy(plain)).size());
}

TEST_F(CloseSessions, ServerCloseSwitchesItOff)
{
    // The tree is the own server, below it the child and its sibling, and below the child one
    // agent. The agent is given no session object, so only the close of the server above it can
    // change its state.
    SmartPtr<CHalcyra> const child = m_world.Insert(new CHalcyra(m_own->GetKey(), Server(L"2002")));
    child->SetHostName(L"child.alpha.test");
    child->SetState(CHalcyra::On);
    SmartPtr<CZemService> const below = m_world.OnlineAgent(L"21", child->GetKey(), 5);
    m_world.OpenSession(child->GetKey(), kClosedSession);
    SmartPtr<CHalcyra> const sibling = m_world.Insert(new CHalcyra(m_own->GetKey(), Server(L"2003")));
    m_world.OpenSession(sibling->GetKey(), kOtherSession);

    // The child's key with its sibling's session changes neither.
    auto const refused = Close<CCloseServerSessionActivity>(child->GetKey(), kOtherSession, CloseRequest(L"Server"));
    EXPECT_EQ(L"PrivilegeNotHeldException: ",
              HeldFailure(refused->GetValue(CCloseServerSessionActivity::m_dpException)));
    EXPECT_EQ(CHalcyra::On, child->GetState());
    EXPECT_TRUE(m_world.rix->TrySelect(SessionKey(kOtherSession)));
    EXPECT_TRUE(m_world.journal->Calls().empty());

    auto const activity = Close<CCloseServerSessionActivity>(child->GetKey(), kClosedSession, CloseRequest(L"Server"));

    EXPECT_EQ(L"", HeldFailure(activity->GetValue(CCloseServerSessionActivity::m_dpException)));
    EXPECT_EQ(CHalcyra::Off, child->GetState());
    // Closing a server also resets the agents below it, since they were online only by way of that
    // server: the session in the agent's state goes from 1 to 0.
    EXPECT_EQ(0u, below->GetState()->m_value.m_session);
    EXPECT_FALSE(m_world.rix->TrySelect(SessionKey(kClosedSession)));
    // The whole journal is compared. The refused close wrote nothing, so these two entries are all
    // there is. Name and id are those of the child server.
    EXPECT_EQ(
        (std::vector<std::wstring>{L"action " + kClosedSession + L" 2/802/0 [ALPHA\\PC1] [" + kMachineDomain +
                                       L"1] [child.alpha.test] [" + kMachineDomain + L"2002] [" + kClosedSession + L"]",
                                   L"close " + kClosedSession + L" 0"}),
        WithoutCloseTimes(m_world.journal->Calls()));
    EXPECT_EQ(L"Server|Vantorel|" + kMachineDomain + L"2002|" + kClosedSession, m_world.closed.Heard().back());

    SmartPtr<messaging::IMessage> const notice =
        MessageIn(activity->GetValue(CCloseServerSessionActivity::m_dpTamselMessage));
    ASSERT_TRUE(notice);
    EXPECT_EQ(L"ZemConfigurationChanged", Action(notice));
    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(notice->GetBody()));
    EXPECT_EQ(L"CloseServerSession", body.get_checked_node(L"/ZemConfigurationChanged/@reason").get_text().wstr());
    // The change notice consists of a single Hierarchy element that is empty. The node() test
    // counts elements, text and comments alike, so whitespace inside would fail too; attributes
    // are not counted by it.
    xml::pnodelist const children = body >> xml::nodelist(L"/ZemConfigurationChanged/*");
    ASSERT_EQ(1, children.length());
    EXPECT_EQ(L"Hierarchy", children.item(0).get_name().wstr());
    EXPECT_EQ(0, (children.item(0) >> xml::nodelist(L"node()")).length());
    SmartPtr<messaging::IMessage> const parent =
        MessageIn(activity->GetValue(CCloseServerSessionActivity::m_dpParentServerMessage));
    ASSERT_TRUE(parent);
    EXPECT_EQ(notice->GetBody(), parent->GetBody());
    // Of the headers only the first, the action, goes to the parent server, because this notice
    // has no "Source" to pass on.
    EXPECT_EQ(std::vector<std::wstring>{HeaderNames(notice).front()}, HeaderNames(parent));

    // The same close once more: the session is gone, and so is the tracking
    // session, which is not ended twice.
    auto const again = Close<CCloseServerSessionActivity>(child->GetKey(), kClosedSession, nullptr);
    EXPECT_EQ(L"InvalidOperationException: No Object found",
              HeldFailure(again->GetValue(CCloseServerSessionActivity::m_dpException)));
    // Still the two entries of the first close: the lookup of the session fails before anything is
    // journaled, and the server stays off.
    EXPECT_EQ(2u, m_world.journal->Calls().size());
    EXPECT_FALSE(MessageIn(again->GetValue(CCloseServerSessionActivity::m_dpTamselMessage)));
}

// Workflow schemas refer to properties and activities by their names, so a changed name would
// break a schema without any compile error. The table keeps the names fixed, together with the one
// property whose flag is set, the root's "ClientKey".
TEST_F(CloseSessions, Registration)
{
    struct Case {
        SmartPtr<Velix::CDependencyProperty> property;
        wchar_t const* name;
        bool flag;
    } const cases[] = {
        {CTerminateSessionActivity::m_dpClientKey, L"ClientKey", true},
        {CTerminateSessionActivity::m_dpClientSessionId, L"ClientSessionId", false},
        {CTerminateSessionActivity::m_dpMessage, L"Message", false},
        {CTerminateSessionActivity::m_dpException, L"Exception", false},
        {CCloseServiceSessionActivity::m_dpServiceKey, L"ServiceKey", false},
        {CCloseServiceSessionActivity::m_dpServiceSessionId, L"ServiceSessionId", false},
        {CCloseServiceSessionActivity::m_dpMessage, L"Message", false},
        {CCloseServiceSessionActivity::m_dpTamselClass, L"TamselClass", false},
        {CCloseServiceSessionActivity::m_dpTamselType, L"TamselType", false},
        {CCloseServiceSessionActivity::m_dpTamselMessage, L"TamselMessage", false},
        {CCloseServiceSessionActivity::m_dpParentServerMessage, L"ParentServerMessage", false},
        {CCloseServiceSessionActivity::m_dpException, L"Exception", false},
        {CCloseConsoleSessionActivity::m_dpConsoleKey, L"ConsoleKey", false},
        {CCloseConsoleSessionActivity::m_dpConsoleSessionId, L"ConsoleSessionId", false},
        {CCloseConsoleSessionActivity::m_dpMessage, L"Message", false},
        {CCloseConsoleSessionActivity::m_dpException, L"Exception", false},
        {CCloseServerSessionActivity::m_dpServerKey, L"ServerKey", false},
        {CCloseServerSessionActivity::m_dpServerSessionId, L"ServerSessionId", false},
        {CCloseServerSessionActivity::m_dpMessage, L"Message", false},
        {CCloseServerSessionActivity::m_dpTamselClass, L"TamselClass", false},
        {CCloseServerSessionActivity::m_dpTamselType, L"TamselType", false},
        {CCloseServerSessionActivity::m_dpTamselMessage, L"TamselMessage", false},
        {CCloseServerSessionActivity::m_dpParentServerMessage, L"ParentServerMessage", false},
        {CCloseServerSessionActivity::m_dpException, L"Exception", false},
    };
    for (Case const& c : cases) {
        // The name is compared with a wide string literal, so the property name has to compare by
        // content for this to hold.
        EXPECT_EQ(c.name, c.property->GetName());
        EXPECT_EQ(c.flag, c.property->GetFlag()) << c.property->GetName();
        // The conversion gives null when the metadata is of another class, which the assertion
        // catches before the value is read.
        auto const metadata = SmartPtr<Velix::CValuePropertyMetadata>(c.property->GetMetadata());
        ASSERT_TRUE(metadata);
        EXPECT_EQ(1, metadata->GetValue());
    }
    CTerminateSessionActivity root;
    EXPECT_EQ(53u, root.GetCode());
    // "Exception" starts as a value that holds no exception.
    _value_t const exception = root.GetValue(CTerminateSessionActivity::m_dpException);
    // The value is present but its holder is null. HeldFailure returns "" for this state, the same
    // as after a successful close, so the two checks here are the ones that pin the default down.
    ASSERT_TRUE(exception.has_value());
    EXPECT_FALSE(value_cast<SmartPtr<qe::CExceptionHolder>>(exception));
    EXPECT_EQ(47u, CCloseServiceSessionActivity().GetCode());
    EXPECT_EQ(49u, CCloseConsoleSessionActivity().GetCode());
    EXPECT_EQ(51u, CCloseServerSessionActivity().GetCode());
    // Converted to a string so that the text is compared and not the pointers. TerminateSession
    // registers its factories and names its schema nodes with these constants.
    EXPECT_EQ(std::wstring(L"TerminateSessionActivity"), CTerminateSessionActivity::m_name);
    EXPECT_EQ(std::wstring(L"CloseServiceSessionActivity"), CCloseServiceSessionActivity::m_name);
    EXPECT_EQ(std::wstring(L"CloseConsoleSessionActivity"), CCloseConsoleSessionActivity::m_name);
    EXPECT_EQ(std::wstring(L"CloseServerSessionActivity"), CCloseServerSessionActivity::m_name);
}

// The counters and the alert marker the notice carries, "count/marker".
std::wstring Statistics(SmartPtr<messaging::IMessage> const& notice)
{
    // A notice that is missing or cannot be parsed gives a text without a slash instead of an
    // exception, which would end the process if it left a worker thread.
    xml::pdocument body;
    if (!notice || !body.put_xml_text(notice->GetBody()))
        return L"no notice";
    xml::pnode const statistics = body.get_checked_node(L"//ZemObject/Statistics");
    xml::pnodelist const counts = statistics >> xml::nodelist(L"UACounts/Count");
    // Each count is followed by a slash and the marker comes last: one count of 7 with marker 7
    // gives "7/7", while the counters of OnlineAgent give "4/2/17".
    std::wstring text;
    for (LONG i = 0; i < counts.length(); ++i)
        text += counts.item(i).get_text().wstr() + L"/";
    return text + statistics.get_checked_attribute(L"uaMarker").get_text().wstr();
}

// Closes of many agents below one server on many threads, while other
// threads change the same agents' alert counters and markers together under
// the agent's lock: every close finishes with its notice, each notice's
// statistics are of one moment, and the model holds no session afterwards.
TEST_F(CloseSessions, ManyClosesAtOnce)
{
    constexpr int kAgents = 16;
    std::vector<SmartPtr<CZemService>> agents;
    std::vector<std::wstring> ids;
    // Writes the same number as the count and as the marker. A notice whose two numbers differ was
    // therefore put together from two moments. The counters object is filled before the lock is
    // taken and not changed after it was handed over.
    auto const stamp = [](SmartPtr<CZemService> const& agent, ULONG round) {
        SmartPtr<VelixServer::CZemObject::CUaCounters> const counters(new VelixServer::CZemObject::CUaCounters);
        counters->m_counts = {{1, round}};
        // Held to the end of the lambda, so both setters fall under one lock. With a lock for
        // each, a reader could see the new counters with the old marker, and the test would fail
        // for a reason of its own.
        TLock const lock(*agent);
        agent->SetUaCounters(counters);
        agent->SetUaMarker(round);
    };
    for (int i = 0; i < kAgents; ++i) {
        agents.push_back(m_world.OnlineAgent(std::to_wstring(300 + i), m_own->GetKey(), 5));
        // Replaces the counters from OnlineAgent, whose count and marker differ. Without this an
        // agent closed before a writer reached it would give "4/2/17" and look like a mixed
        // reading.
        stamp(agents.back(), 1);
        // Starting at 10 keeps the number at two digits for all 16 agents, so every id has the
        // full length of a GUID.
        ids.push_back(L"6b29fc40-ca47-1067-b31d-0000000003" + std::to_wstring(10 + i));
        m_world.OpenSession(agents.back()->GetKey(), ids.back());
    }
    std::atomic<int> built{0};
    std::atomic<bool> closing{true};
    std::mutex seenLock;
    std::vector<std::wstring> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The agents are dealt out in steps of four: thread 0 takes 0, 4, 8 and 12, thread 1
            // takes 1, 5, 9 and 13. No agent is closed twice, and the threads need no common
            // counter.
            for (int i = t; i < kAgents; i += 4) {
                auto const activity = CloseAgent(agents[i]->GetKey(), ids[i], CloseRequest());
                SmartPtr<messaging::IMessage> const notice =
                    MessageIn(activity->GetValue(CCloseServiceSessionActivity::m_dpTamselMessage));
                if (notice)
                    ++built;
                // Guards the list, which all closing threads append to. The results are only
                // collected here and checked on the main thread after the joins.
                std::lock_guard guard(seenLock);
                seen.push_back(Statistics(notice));
            }
        });
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([&, t] {
            // The two writers never produce the same number: in round 3 the first writes 6 and the
            // second 7. A mixture of their values is thus always visible. The flag is read once
            // per pass over all agents.
            for (ULONG round = 0; closing.load(); ++round)
                for (auto const& agent : agents)
                    stamp(agent, 2 * round + static_cast<ULONG>(t));
        });
    // The closing threads are joined before the flag is cleared, so the writers are at work during
    // every close. Joining the writers first would never return, as they run until the flag
    // changes.
    for (auto& thread : threads)
        thread.join();
    closing = false;
    for (auto& writer : writers)
        writer.join();
    // This count is what catches a missing notice. The text "no notice" has no slash, so in the
    // loop below both halves are the whole text and compare equal.
    EXPECT_EQ(kAgents, built.load());
    for (std::wstring const& statistics : seen) {
        auto const slash = statistics.find(L'/');
        EXPECT_EQ(statistics.substr(0, slash), statistics.substr(slash + 1)) << statistics;
    }
    // Selects every session in the model, not just those opened here, so one left behind by any
    // thread would be found.
    EXPECT_TRUE(m_world.rix->Select(Rix::MakeObjectType(L"Session", L"Logic")).empty());
    // Two entries for each close, the action and the end of the session, make 32 for 16 agents.
    // The order between threads is open, so only the number is checked.
    EXPECT_EQ(static_cast<std::size_t>(2 * kAgents), m_world.journal->Calls().size());
    EXPECT_EQ(static_cast<std::size_t>(kAgents), m_world.closed.Heard().size());
}

// The termination root on the real runtime: it runs its children in order,
// and the close it runs reads and writes the root's properties.
class TerminateSession : public MeridotRuntime {
protected:
    // What the children after the close see: the root's "Exception" and the
    // close's notice.
    class COutcome : public CActivity {
    public:
        // The function-local static registers the property once, at the first use, although every
        // run creates a new activity. The name has to match the one the schema links to in SetUp.
        static SmartPtr<CDependencyProperty> const& Exception()
        {
            static auto const p = CDependencyProperty::Register(L"Exception", new CValuePropertyMetadata, false);
            return p;
        }
        static SmartPtr<CDependencyProperty> const& Notice()
        {
            static auto const p = CDependencyProperty::Register(L"Notice", new CValuePropertyMetadata, false);
            return p;
        }
        // A registered property must still be added to each instance, or the links of the schema
        // would find nothing to set.
        COutcome() : CActivity(1)
        {
            RegisterProperty(Exception());
            RegisterProperty(Notice());
        }
        // Writes one line with the held failure in brackets and the action of the notice, or "-"
        // without one. It returns Closed at once, so it never waits for an event.
        EStatus Execute(SmartPtr<CActivityExecutionContext> context) override
        {
            SmartPtr<messaging::IMessage> const notice = MessageIn(GetValue(Notice()));
            drumlet_test::ProbeOf(*context)->Log(L"outcome [" + HeldFailure(GetValue(Exception())) + L"] " +
                                                 (notice ? Action(notice) : L"-"));
            return Closed;
        }
    };

    void SetUp() override
    {
        // The base class comes first, because the runtime used below belongs to it.
        MeridotRuntime::SetUp();
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_world.Install([this](qe::TypeInfo const& type, SmartPtr<qe::IService> const& service) {
            runtime->AddService(type, service);
        });
        auto const activities = runtime->GetActivityFactoryLocatorService();
        // The schema names its activities, and the runtime creates them through these factories.
        // Each name used in a node below needs its entry here.
        activities->Add(CTerminateSessionActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CTerminateSessionActivity>));
        activities->Add(CCloseServiceSessionActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CCloseServiceSessionActivity>));
        activities->Add(L"Outcome", SmartPtr<IActivityFactory>(new CActivityFactory<COutcome>));

        using drumlet_test::Linked;
        using drumlet_test::Node;
        std::wstring const root = CTerminateSessionActivity::m_name;
        std::wstring const close = CCloseServiceSessionActivity::m_name;
        SmartPtr<CSchemaNode> const closeNode = Node(close, close);
        // Each link ties a property of the node to one of another activity: here the close's
        // "ServiceKey" to the root's "ClientKey". The names differ, as the root does not know what
        // kind of client it ends.
        Linked(closeNode, root, L"ClientKey", L"ServiceKey");
        Linked(closeNode, root, L"ClientSessionId", L"ServiceSessionId");
        Linked(closeNode, root, L"Message", L"Message");
        // The link also works outwards: what the close writes to its "Exception" arrives at the
        // root, where the next child and the caller of the workflow read it.
        Linked(closeNode, root, L"Exception", L"Exception");
        SmartPtr<CSchemaNode> const outcome = Node(L"Outcome", L"Outcome");
        Linked(outcome, root, L"Exception", L"Exception");
        Linked(outcome, close, L"TamselMessage", L"Notice");
        // The order of the children matters: the outcome reads what the close has written, and
        // placed first it would see only defaults.
        AddSchema(L"TerminateSession", Node(root, root, {closeNode, outcome}));

        m_own = m_world.Insert(
            new CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(SmartPtr<qe::IServiceProvider>(runtime))));
    }

    platform::ScopedMachineRoot m_root;
    World m_world;
    SmartPtr<CHalcyra> m_own;
};

TEST_F(TerminateSession, TheRootRunsTheCloseAsASequence)
{
    SmartPtr<CZemService> const agent = m_world.OnlineAgent(L"1", m_own->GetKey(), 5);
    m_world.OpenSession(agent->GetKey(), kClosedSession);
    // Both rows are the same call. The first removes the session, so the second cannot find it;
    // the table must keep this order.
    struct Case {
        Rix::CObjectKey key;
        std::wstring outcome;
        std::wstring exception;
    } const cases[] = {
        {agent->GetKey(), L"outcome [] PutZemConfiguration", L""},
        // The same session again: gone now, and the failure reaches the root.
        {agent->GetKey(), L"outcome [InvalidOperationException: No Object found] -",
         L"InvalidOperationException: No Object found"},
    };
    std::size_t logged = 0;
    for (Case const& c : cases) {
        // No "Message" is passed, so this close counts as a termination and is journaled with exit
        // code 1.
        drumlet_test::Ending const ending = RunToEnd(
            L"TerminateSession", {{L"ClientKey", KeyValue(c.key)}, {L"ClientSessionId", _value_t(kClosedSession)}});
        // A failed close does not end the workflow early. The failure is a value in "Exception",
        // and the child after the close still runs, which the log line of the second row confirms.
        EXPECT_FALSE(ending.terminated) << as_string(ending.description);
        EXPECT_EQ(c.exception, HeldFailure(ending.outputs.at(L"Exception")));
        std::vector<std::wstring> const log = probe->LogCopy();
        // One new line per run: the log is kept between the runs, so it has one line after the
        // first and two after the second.
        ASSERT_EQ(++logged, log.size());
        EXPECT_EQ(c.outcome, log.back());
    }
    EXPECT_FALSE(m_world.rix->TrySelect(SessionKey(kClosedSession)));
    EXPECT_EQ(0u, agent->GetState()->m_value.m_session);
    // Still the last entry after both runs, as the failed second close journals nothing.
    EXPECT_EQ(L"close " + kClosedSession + L" 1", WithoutCloseTimes(m_world.journal->Calls()).back());
}

// The close's journal through the real session journal into a private
// PostgreSQL database, read back with psql: the entry under the agent's
// session and the end of that session with its exit code.
TEST_F(CloseSessions, JournalInTheDatabase)
{
    // Copies character by character and is right only for ASCII, which is all that the ids and
    // SIDs here consist of.
    auto const narrow = [](std::wstring const& w) { return std::string(w.begin(), w.end()); };
    testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
    // Declared before the pool and the locator, so it is destroyed after them and outlives
    // whatever is connected to it.
    dorvel_test::LogSchemaDatabase const database;
    SmartPtr<dorvel_test::TraceSink> const sink(new dorvel_test::TraceSink);
    SmartPtr<qe::IServiceLocator> const dbLocator = dorvel_test::LocatorWith(sink);
    std::wstring password;
    SmartPtr<Dorvel::IDBConnectionManagerService> const pool = Dorvel::GetConnectionManager(
        dbLocator, 2, dbc::ServerTypeMSSQL, as_wstring(cluster.Superuser()), qe::SecureBuf<wchar_t>(password),
        as_wstring(cluster.SocketFolder()), as_wstring(database.Name()));
    pool->Connect();
    // The journal looks for its connections in this locator, which is separate from the one the
    // activities use.
    dbLocator->Add(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(pool.get()));
    SmartPtr<VelixServer::ITrackingService> journal(new VelixServer::CTrackingService(dbLocator));
    // The recorder from SetUp has to go first, so that the close finds the database journal under
    // this interface and nothing else.
    m_locator->Remove(typeid(VelixServer::ITrackingService));
    m_locator->Add(typeid(VelixServer::ITrackingService), SmartPtr<qe::IService>(journal));

    struct Case {
        std::wstring id;
        bool requested;
        std::string exitCode;
    } const cases[] = {{kClosedSession, true, "0"}, {kOtherSession, false, "1"}};
    std::wstring const rid = L"41";
    // One agent serves both cases. The second close starts with a state that the first has already
    // reset and still succeeds, since what it needs is the session object.
    SmartPtr<CZemService> const agent = m_world.OnlineAgent(rid, m_own->GetKey(), 5);
    for (Case const& c : cases) {
        // The tracking session the agent's opening started.
        journal->OpenSession(
            {c.id}, {L"Service", L"Vantorel", kMachineDomain + L"1", kMachineDomain + rid, L"ALPHA\\PC1", L"pc41"},
            {_time_t(1700000000LL)}, false);
        m_world.OpenSession(agent->GetKey(), c.id);
        auto const activity = CloseAgent(agent->GetKey(), c.id, c.requested ? CloseRequest() : nullptr);
        EXPECT_EQ(L"", HeldFailure(activity->GetValue(CCloseServiceSessionActivity::m_dpException)));

        bool ok = false;
        // The parts are joined into one text, and in SQL a null part makes the whole result null,
        // so any missing column shows as a difference. Joining the action with its session by the
        // session id also proves that the entry was filed under the right one.
        std::string const rows = cluster.Psql(
            database.Name(),
            "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
            "array_to_string(xpath('/ps/p/@v', a.actionparameters::xml)::text[], ';') || '|' || s.exitcode || '|' || "
            "(s.dateend is not null) from dbo.sessionaction a join dbo.clientsession s "
            "on s.clientsessionid = a.clientsessionid where s.sessionguid = '" + narrow(c.id) + "'",
            &ok);
        EXPECT_TRUE(ok);
        // The host name is the one the agent has in the model, pc41.alpha.test, and not the pc41
        // given when the tracking session was opened. A single line also shows that just one
        // action was written for this session.
        EXPECT_EQ("2|802|0|ALPHA\\PC1;" + narrow(kMachineDomain) + "1;pc41.alpha.test;" + narrow(kMachineDomain + rid) +
                      ";" + narrow(c.id) + "|" + c.exitCode + "|true\n",
                  rows);
    }
    // The journal works through the pool, so it is taken out of the locator and released first.
    // Only then is the pool removed and disconnected, while the database still exists.
    m_locator->Remove(typeid(VelixServer::ITrackingService));
    journal.Release();
    dbLocator->Remove(typeid(Dorvel::IDBConnectionManagerService));
    pool->Disconnect();
}

} // namespace
