// Closing sessions of agents and child servers in a real object model: the
// journal record, the agent's state and markers, the walk that switches off
// everything below a server, the tracking switch, and the refusal of a
// second session.

#include <atomic>
#include <cwctype>
#include <thread>

#include "closed_sessions.h"
#include "halcyra/velix_session_info_service.h"
#include "meridot/config/configuration_helpers.h"
#include "object_keys.h"
#include "qe/guid.h"
#include "quornel/kwb_service.h"
#include "ko/lock.h"
#include "meridot_test_support.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "qe/nt_system_service.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "server_info_fake.h"
#include "tracking_recorder.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CSession;
using VelixServer::CZemService;

// Written in lower case, which matters where the id goes through a CGuid and back; that test
// lowers both sides before comparing.
std::wstring const kClosingSession = L"6b29fc40-ca47-1067-b31d-00dd010662da";

class SessionClose : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // the domain.
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        // Wraps the same store the fixture holds, so a session the code under test deletes is gone
        // for m_rix->TrySelect too.
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(VelixServer::ITrackingService), SmartPtr<qe::IService>(m_journal));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        m_locator->Add(typeid(VelixServer::IClientInfoService), SmartPtr<qe::IService>(m_clients));
        m_locator->Add(typeid(velix::networkwraper::IVelixSessionTrackingService),
                       SmartPtr<qe::IService>(m_sessions));
        // The event is given the address of m_closed, so that member has to be alive whenever a
        // session is closed.
        m_sessions->GetSessionClosedEvent().Add(std::make_pair(&m_closed, &CClosedSessions::OnClosed));
        // This server's own object goes in at the top, under the key the code under test works out
        // for itself; most tests hang their agents and servers below it.
        m_own = Insert(new CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(m_provider)));
    }

    // Takes a newly made object, holds it, and gives the store a handle of the base type to the
    // same object. The returned handle keeps the real type, so a test can change and read what the
    // store holds.
    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    // An agent whose state fields are set to values that a reset would change, so a test can tell
    // which ones were cleared and which kept. The rid also makes the host name: "7" gives
    // pc7.alpha.test.
    SmartPtr<CZemService> OnlineAgent(std::wstring const& rid, Rix::CObjectKey const& parent, ULONG marker)
    {
        SmartPtr<CZemService> const agent = Insert(new CZemService(parent, Agent(rid), false));
        agent->SetHostName(L"pc" + rid + L".alpha.test");
        CZemService::CState state;
        state.m_session = 1;
        state.m_lock = true;
        state.m_ginaMode = 2;
        state.m_authenticationMode = 3;
        state.m_teReady = L"ready";
        state.m_teReadyDescription = L"te";
        state.m_sandReady = L"sandReady";
        state.m_sandReadyDescription = L"sand";
        // With SenderMarker the marker passed in is the one stored, which gives the tests a known
        // number to start from.
        agent->SetState(state, marker, CZemService::SenderMarker);
        agent->SetUaMarker(17);
        return agent;
    }

    // Puts the session object straight into the store below the client's key. It neither checks
    // for an earlier session nor touches the agent's state, so OnlineAgent has to set m_session
    // itself.
    SmartPtr<CSession> OpenSession(Rix::CObjectKey const& client, std::wstring const& id)
    {
        SmartPtr<CSession> const session = Insert(new CSession(client, SessionKey(id)));
        session->SetUserName(L"ALPHA\\PC1");
        session->SetUserSid(kMachineDomain + L"1");
        return session;
    }

    platform::ScopedMachineRoot m_root;
    // m_provider and m_sessions are built from the locator, so it has to be declared before them.
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<CTrackingRecorder> m_journal{new CTrackingRecorder};
    SmartPtr<CServerInfoFake> m_server{new CServerInfoFake};
    SmartPtr<CClientInfoRecorder> m_clients{new CClientInfoRecorder};
    SmartPtr<Halcyra::CVelixSessionInfoService> m_sessions{new Halcyra::CVelixSessionInfoService(m_locator)};
    CClosedSessions m_closed;
    SmartPtr<CHalcyra> m_own;
};

TEST_F(SessionClose, AgentCloseJournalsClearsAndAnnounces)
{
    // The exit code follows from requested alone: "0" when asked for, "1" when not. The marker
    // depends on both flags: it goes from 5 to 6 except when the close was not asked for and the
    // agent is removed.
    struct Case {
        bool requested, removed;
        ULONG marker;
        std::wstring exitCode;
    } const cases[] = {
        {true, false, 6, L"0"},
        {true, true, 6, L"0"},
        {false, false, 6, L"1"},
        // Not asked for, and the agent object goes: the marker stays.
        {false, true, 5, L"1"},
    };
    int n = 0;
    for (Case const& c : cases) {
        std::wstring const rid = std::to_wstring(100 + n);
        // A single digit completes the last group of the id to twelve characters, so it holds for
        // up to ten cases. n moves on here, after the rid was made: the first case has rid 100 and
        // an id ending in 0.
        std::wstring const id = L"6b29fc40-ca47-1067-b31d-00dd0106620" + std::to_wstring(n++);
        SmartPtr<CZemService> const agent = OnlineAgent(rid, m_own->GetKey(), 5);
        OpenSession(agent->GetKey(), id);
        // The journal is shared by all the cases, so each one looks at the calls behind this
        // count.
        std::size_t const journaled = m_journal->Calls().size();
        CActivityHelper::CloseSession(m_provider, agent, SessionKey(id), c.requested, c.removed);

        auto const state = agent->GetState();
        // n has already been raised, so a failure in the first case prints 1.
        EXPECT_EQ(c.marker, state->m_marker) << n;
        EXPECT_EQ(0u, state->m_value.m_session);
        EXPECT_FALSE(state->m_value.m_lock);
        // The two modes survive the close, while the session, the lock and the readiness texts are
        // cleared.
        EXPECT_EQ(2, state->m_value.m_ginaMode);
        EXPECT_EQ(3, state->m_value.m_authenticationMode);
        EXPECT_EQ(L"undefined", state->m_value.m_teReady);
        EXPECT_FALSE(m_rix->TrySelect(SessionKey(id)));
        // The time of a close differs from run to run, so it is taken out before the texts are
        // compared.
        std::vector<std::wstring> const calls = WithoutCloseTimes(m_journal->Calls());
        ASSERT_EQ(journaled + 2, calls.size());
        // The record comes before the close and shows event 2, template 802 and result 0 in each
        // case, even where the exit code below is 1. Its five parameters are user name, user SID,
        // host name, agent id and session id.
        EXPECT_EQ(L"action " + id + L" 2/802/0 [ALPHA\\PC1] [" + kMachineDomain + L"1] [pc" + rid + L".alpha.test] [" +
                      kMachineDomain + rid + L"] [" + id + L"]",
                  calls[journaled]);
        EXPECT_EQ(L"close " + id + L" " + c.exitCode, calls[journaled + 1]);
        EXPECT_EQ(L"last Service|Vantorel|" + kMachineDomain + rid + L" now", m_clients->Calls().back());
        EXPECT_EQ(L"Service|Vantorel|" + kMachineDomain + rid + L"|" + id, m_closed.heard.back());
    }
}

TEST_F(SessionClose, AgentWithoutItsSessionIsLeftAlone)
{
    SmartPtr<CZemService> const agent = OnlineAgent(L"7", m_own->GetKey(), 5);
    // For an agent the missing session raises out of CloseSession, and the checks below show that
    // nothing was changed, journaled or announced before that.
    EXPECT_THROW(CActivityHelper::CloseSession(m_provider, agent, SessionKey(kClosingSession), true, false), EGeneric);
    EXPECT_EQ(1u, agent->GetState()->m_value.m_session);
    EXPECT_EQ(5u, agent->GetState()->m_marker);
    EXPECT_TRUE(m_journal->Calls().empty());
    EXPECT_TRUE(m_closed.heard.empty());
}

TEST_F(SessionClose, ServerWithoutItsSessionJournalsTheFailure)
{
    SmartPtr<CHalcyra> const child = Insert(new CHalcyra(m_own->GetKey(), Server(L"2002")));
    child->SetState(CHalcyra::On);
    // Unlike for an agent, a missing session raises nothing here: the failure becomes a journal
    // entry, and the close and the announcement still follow.
    CActivityHelper::CloseSession(m_provider, child, SessionKey(kClosingSession), false, true);
    // The server stays on, since the step that would switch it off is not reached when its session
    // can't be found.
    EXPECT_EQ(CHalcyra::On, child->GetState());
    std::vector<std::wstring> const calls = WithoutCloseTimes(m_journal->Calls());
    ASSERT_EQ(2u, calls.size());
    // rfind with position 0 can match at the very start only, so this tests the prefix: event 3,
    // template 803, result 1.
    EXPECT_EQ(0u, calls[0].rfind(L"action " + kClosingSession + L" 3/803/1", 0)) << calls[0];
    // The description of the store's failure, which names the missing key, comes last.
    EXPECT_NE(std::wstring::npos, calls[0].find(L" [-] [-] [-] [-] [-] [")) << calls[0];
    EXPECT_NE(std::wstring::npos, calls[0].rfind(kClosingSession + L"]")) << calls[0];
    EXPECT_EQ(L"close " + kClosingSession + L" 1", calls[1]);
    EXPECT_EQ(L"Server|Vantorel|" + kMachineDomain + L"2002|" + kClosingSession, m_closed.heard.back());
    EXPECT_TRUE(m_clients->Calls().empty()) << "servers get no last-activity record";
}

// S1 above S2 above S3, all on, each with an agent; this server's own object
// hangs below S3 and a corrupted server S4 below S1.
TEST_F(SessionClose, SwitchingAServerOffWalksEverythingBelowIt)
{
    // SetUp placed this server's own object at the top; it is taken out so that one with the same
    // key can go in below S3.
    m_rix->Delete(m_own->GetKey(), nullptr);
    SmartPtr<CHalcyra> const s1 = Insert(new CHalcyra(Rix::g_NullKey, Server(L"1")));
    SmartPtr<CHalcyra> const s2 = Insert(new CHalcyra(s1->GetKey(), Server(L"2")));
    SmartPtr<CHalcyra> const s3 = Insert(new CHalcyra(s2->GetKey(), Server(L"3")));
    SmartPtr<CHalcyra> const s4 = Insert(new CHalcyra(s1->GetKey(), Server(L"4")));
    SmartPtr<VelixServer::CZemObject::CReasonCorrupt> const reason(new VelixServer::CZemObject::CReasonCorrupt);
    reason->m_reasons[L"CN=S4"].m_codes.insert(VelixServer::CZemObject::CReasonCorrupt::Duplicate);
    // Marks S4 as corrupted, which is what makes the walk pass it by although it hangs directly
    // below S1.
    s4->SetReasonCorrupt(reason);
    m_own = Insert(new CHalcyra(s3->GetKey(), CActivityHelper::GetSelfServerKey(m_provider)));
    std::vector<SmartPtr<CHalcyra>> const servers = {s1, s2, s3, s4, m_own};
    for (auto const& server : servers)
        server->SetState(CHalcyra::On);
    std::vector<SmartPtr<CZemService>> agents;
    // Agent i hangs below server i; the checks further down rely on the two lists having the same
    // order.
    for (std::size_t i = 0; i < servers.size(); ++i)
        agents.push_back(OnlineAgent(L"10" + std::to_wstring(i), servers[i]->GetKey(), 9));

    // The walk starts at S1 and switches off S2 and S3. It leaves out S4 and, on reaching it, this
    // server's own object, together with the agents below those two.
    CActivityHelper::SetServerState(m_rix, s1, m_own, CHalcyra::Off);
    std::vector<CHalcyra::EServerState> states;
    for (auto const& server : servers)
        states.push_back(server->GetState());
    EXPECT_EQ((std::vector<CHalcyra::EServerState>{CHalcyra::Off, CHalcyra::Off, CHalcyra::Off, CHalcyra::On,
                                                   CHalcyra::On}),
              states);
    for (std::size_t i = 0; i < agents.size(); ++i) {
        // Indexes 0 to 2 are S1, S2 and S3, the servers that were switched off.
        bool const reset = i < 3;
        EXPECT_EQ(reset ? 0u : 1u, agents[i]->GetState()->m_value.m_session) << i;
        // Both markers of a reset agent go to 0, from 9 and 17; the other agents keep theirs.
        EXPECT_EQ(reset ? 0u : 9u, agents[i]->GetState()->m_marker) << i;
        EXPECT_EQ(reset ? 0u : 17u, agents[i]->GetUaMarker()) << i;
        EXPECT_EQ(2, agents[i]->GetState()->m_value.m_ginaMode) << i;
    }

    // Off again resets nothing; any other state is stored as it is.
    SmartPtr<CZemService> const late = OnlineAgent(L"200", s2->GetKey(), 4);
    CActivityHelper::SetServerState(m_rix, s1, m_own, CHalcyra::Off);
    EXPECT_EQ(1u, late->GetState()->m_value.m_session);
    // S2 goes from off to 7 without a walk, so the agent below it keeps its session.
    CActivityHelper::SetServerState(m_rix, s2, m_own, 7);
    EXPECT_EQ(7u, static_cast<ULONG>(s2->GetState()));
    EXPECT_EQ(1u, late->GetState()->m_value.m_session);

    // This server's own object switched off walks below itself.
    CActivityHelper::SetServerState(m_rix, m_own, m_own, CHalcyra::Off);
    EXPECT_EQ(CHalcyra::Off, m_own->GetState());
    EXPECT_EQ(0u, agents[4]->GetState()->m_value.m_session);
}

TEST_F(SessionClose, StateResetsKeepTheirFields)
{
    SmartPtr<CZemService> const agent = OnlineAgent(L"1", m_own->GetKey(), 5);
    // Clearing and resetting keep opposite halves of the state: clearing leaves the two modes at 2
    // and 3 and turns the readiness texts to "undefined".
    CActivityHelper::ClearServiceState(agent, 0, CZemService::NextMarker);
    auto cleared = agent->GetState()->m_value;
    EXPECT_EQ(2, cleared.m_ginaMode);
    EXPECT_EQ(3, cleared.m_authenticationMode);
    EXPECT_EQ(L"undefined", cleared.m_sandReady);
    EXPECT_TRUE(cleared.m_functionCheck);

    SmartPtr<CZemService> const other = OnlineAgent(L"2", m_own->GetKey(), 5);
    // Resetting turns both modes to -1 and leaves the four readiness texts alone. The session lock
    // goes, and KeepMarker leaves the marker at 5.
    CActivityHelper::ResetServiceState(other, CZemService::KeepMarker);
    auto const reset = other->GetState()->m_value;
    EXPECT_EQ(-1, reset.m_ginaMode);
    EXPECT_EQ(-1, reset.m_authenticationMode);
    EXPECT_EQ(L"ready", reset.m_teReady);
    EXPECT_EQ(L"te", reset.m_teReadyDescription);
    EXPECT_EQ(L"sandReady", reset.m_sandReady);
    EXPECT_EQ(L"sand", reset.m_sandReadyDescription);
    EXPECT_FALSE(reset.m_lock);
    EXPECT_EQ(5u, other->GetState()->m_marker);
}

TEST_F(SessionClose, TrackingOffForTheCloseEventStillEndsTheSession)
{
    // Event code 2 is the one a successful close writes, so with it off the journal holds the
    // close but no action record.
    m_server->SwitchOff(2);
    SmartPtr<CZemService> const agent = OnlineAgent(L"1", m_own->GetKey(), 5);
    OpenSession(agent->GetKey(), kClosingSession);
    CActivityHelper::CloseSession(m_provider, agent, SessionKey(kClosingSession), true, false);
    EXPECT_FALSE(m_rix->TrySelect(SessionKey(kClosingSession)));
    EXPECT_EQ(std::vector<std::wstring>{L"close " + kClosingSession + L" 0"}, WithoutCloseTimes(m_journal->Calls()));

    // The forms that build their record ask the switch too.
    CActivityHelper::WriteSessionAction(m_provider, {L"s"}, 2, 802, 0, L"x");
    CActivityHelper::WriteSessionAction(m_provider, {L"s"}, 4, 804, 1, std::list<std::wstring>{L"a", L"b"});
    CActivityHelper::WriteSessionAction(m_provider, {L"s"}, 5, 805, 0);
    auto const calls = m_journal->Calls();
    EXPECT_EQ((std::vector<std::wstring>{L"action s 4/804/1 [a] [b]", L"action s 5/805/0"}),
              std::vector<std::wstring>(calls.end() - 2, calls.end()));
}

TEST_F(SessionClose, ASecondSessionIsRefused)
{
    SmartPtr<VelixServer::IRixService> const model(new VelixServer::CRixService(m_rix));
    // The refusal has its own text for each type of client. Gateway is in the list to show which
    // text a client gets that is no agent, server or console.
    struct Case {
        Rix::CObjectKey client;
        unsigned text;
    } const cases[] = {
        {Agent(L"1"), 120},
        {Server(L"2"), 123},
        {Rix::MakeObjectKey(L"Console", L"TamselAdministration", L"c1"), 121},
        {Rix::MakeObjectKey(L"Gateway", L"Vantorel", L"g1"), 38},
    };
    for (Case const& c : cases) {
        SmartPtr<Rix::CObjectKey> const client = Rix::MakePObjectKey(c.client);
        // The check passes while the client has no session and opens none itself; the session is
        // put in by the next line. The client's own object isn't in the store, so its key alone
        // has to be enough.
        EXPECT_NO_THROW(CActivityHelper::CheckSessionAlreadyOpened(model, client));
        OpenSession(c.client, L"open-" + c.client.GetInstanceID());
        try {
            CActivityHelper::CheckSessionAlreadyOpened(model, client);
            ADD_FAILURE() << "a second session passed";
        } catch (EGeneric const& e) {
            // The text takes the id of the session already open first and the client's id second.
            std::wstring const expected =
                qe::FormatMessageInserts(LoadText(c.text), {L"open-" + c.client.GetInstanceID(), c.client.GetInstanceID()});
            EXPECT_EQ(expected, e.get_value("InvalidOperationName").as_wstring());
            // Makes sure that the expected text really names the client, as a text without that
            // insert would hide a wrong id.
            EXPECT_NE(std::wstring::npos, expected.find(c.client.GetInstanceID()));
        }
    }
}

// Openers of one client on many threads, each checking and inserting under
// the store's lock: exactly one session results.
TEST_F(SessionClose, CheckAndInsertUnderTheStoreLock)
{
    SmartPtr<VelixServer::IRixService> const model(new VelixServer::CRixService(m_rix));
    SmartPtr<Rix::CObjectKey> const client = Rix::MakePObjectKey(Agent(L"1"));
    std::atomic<int> opened{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Held over both the check and the insert. With a lock for each step alone, two
                // threads could both find no session and both insert one.
                TLock const lock(*m_rix);
                try {
                    CActivityHelper::CheckSessionAlreadyOpened(model, client);
                    // Each attempt has its own session id, such as "3-7" for thread 3 and round 7,
                    // so a refusal can't come from two sessions sharing a key.
                    SmartPtr<Rix::CRixObject> session(
                        new CSession(*client, SessionKey(std::to_wstring(t) + L"-" + std::to_wstring(i))));
                    m_rix->Insert(session);
                    ++opened;
                } catch (EGeneric const&) {
                    ++refused;
                }
            }
        });
    // The threads use the counters, the model and the client by reference, so they have to end
    // before the counters are read and the locals go.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(1, opened.load());
    // 8 threads with 20 attempts each make 160; one opens the session and 159 are refused.
    EXPECT_EQ(159, refused.load());
    EXPECT_EQ(1u, m_rix->SelectChild(*client, Rix::MakeObjectType(L"Session", L"Logic")).size());
}

} // namespace

namespace {

// The transport's listener as far as closing a session reaches it.
class CTransportRecorder : public velix::network::IKWBService, public velix::network::IKWBListener {
public:
    // Hands out a counted handle to this very object, so the recorder has to be made with new and
    // held by a SmartPtr.
    SmartPtr<velix::network::IKWBListener> GetListener() override
    {
        return SmartPtr<velix::network::IKWBListener>(this);
    }
    SmartPtr<velix::network::IKWBRequestFactory> GetRequestFactory() override { return {}; }
    SmartPtr<velix::network::IReplyChannelListener> OpenPort(velix::network::CEndpointPort const&) override
    {
        // OpenPort has no return statement, so NotInTheTest must not come back.
        NotInTheTest("OpenPort");
    }
    void ClosePort(velix::network::CEndpointPort const&) override { NotInTheTest("ClosePort"); }
    // Keeps the text the CGuid prints, whose letters may differ in case from the id the session
    // was opened with.
    void TerminateZempSession(qe::CGuid const& session) override { m_terminated.push_back(session.toString()); }

    std::vector<std::wstring> m_terminated;
};

TEST_F(SessionClose, ConfigurationClosesTheSessionsOfServersAndAgents)
{
    SmartPtr<CTransportRecorder> const transport(new CTransportRecorder);
    m_locator->Add(typeid(velix::network::IKWBService), SmartPtr<qe::IService>(transport));
    SmartPtr<CHalcyra> const child = Insert(new CHalcyra(m_own->GetKey(), Server(L"3003")));
    child->SetState(CHalcyra::On);
    OpenSession(child->GetKey(), kClosingSession);
    SmartPtr<CZemService> const agent = OnlineAgent(L"31", m_own->GetKey(), 5);
    // Upper case on purpose: the session must be found under this exact key and still reach the
    // transport as the same id.
    std::wstring const upper = L"6B29FC40-CA47-1067-B31D-00DD010662DB";
    OpenSession(agent->GetKey(), upper);
    // Its state claims session 1, but no session object hangs below it, so there is nothing to
    // close and the state stays.
    SmartPtr<CZemService> const idle = OnlineAgent(L"32", m_own->GetKey(), 5);

    VelixServer::CloseServerSessions(m_provider, m_rix, child);
    VelixServer::CloseServiceSessions(m_provider, m_rix, agent);
    VelixServer::CloseServiceSessions(m_provider, m_rix, idle);

    EXPECT_FALSE(m_rix->TrySelect(SessionKey(kClosingSession)));
    EXPECT_FALSE(m_rix->TrySelect(SessionKey(upper)));
    // With its session in the store the close succeeds, so the server goes off, unlike the one
    // whose session was missing.
    EXPECT_EQ(CHalcyra::Off, child->GetState());
    EXPECT_EQ(0u, agent->GetState()->m_value.m_session);
    // Closed as removed, not asked for: the agent's marker stays.
    EXPECT_EQ(5u, agent->GetState()->m_marker);
    EXPECT_EQ(1u, idle->GetState()->m_value.m_session);
    // One termination for each session object, in the order of the calls above; the idle agent
    // adds none.
    ASSERT_EQ(2u, transport->m_terminated.size());
    auto const lower = [](std::wstring text) {
        for (wchar_t& c : text)
            c = static_cast<wchar_t>(std::towlower(c));
        return text;
    };
    EXPECT_EQ(kClosingSession, lower(transport->m_terminated[0]));
    EXPECT_EQ(lower(upper), lower(transport->m_terminated[1]));
    std::vector<std::wstring> const calls = WithoutCloseTimes(m_journal->Calls());
    // The server's close comes right behind its action record, hence index 1; the exit code is 1
    // because the close was not asked for.
    EXPECT_EQ(L"close " + kClosingSession + L" 1", calls[1]);
}

} // namespace
