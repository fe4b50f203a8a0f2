// Opening agent sessions in a real object model with real access tokens:
// the rights the caller's token earns, the refusals and what they leave
// behind (journal, agent state, the sessions of other openers), the login
// collection request, the journal row in a real database, and many openings
// of one agent at once.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <list>
#include <thread>

#include "console_user.h"
#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "halcyra/velix_session_info_service.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "log_schema.h"
#include "meridot/open_service_session_activity.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "platform/security_descriptor.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/nt_system_service.h"
#include "qe/secure_buf.h"
#include "quornel/communication_manager.h"
#include "quornel/server/handle_smart_ptr.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/schedule.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/task_manager_service.h"
#include "server_info_fake.h"
#include "task_recorder.h"
#include "testsupport/pg_cluster.h"
#include "trace_lines.h"
#include "tracking_recorder.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::COpenServiceSessionActivity;
using VelixServer::CSchedule;
using VelixServer::CSession;
using VelixServer::CZemService;
using VelixServer::ITrackingService;

std::wstring const kOpenedSession = L"6b29fc40-ca47-1067-b31d-00dd010662da";
std::wstring const kServerHostName = L"srv.alpha.test";
std::wstring const kAgentComputer = L"pc7.alpha.test";

std::wstring Body(std::wstring const& attributes)
{
    return L"<OpenSession><DistributiveVersion " + attributes + L"/></OpenSession>";
}
std::wstring const kBody = Body(L"version=\"8\" build=\"1234\"");

// A journal whose database can be made to go away for one call.
class COutageJournal : public CTrackingRecorder {
public:
    void OpenSession(CSessionInfo const& session, CClientInfo const& client, COpeningSessionInfo const& opening,
                     bool updateName) override
    {
        if (m_loseOpen.exchange(false))
            throw qe::Guard::CDBConnectionLostException();
        CTrackingRecorder::OpenSession(session, client, opening, updateName);
    }
    void WriteSessionAction(CSessionInfo const& session, CSessionActionInfo const& action) override
    {
        if (m_loseAction.exchange(false))
            throw qe::Guard::CDBConnectionLostException();
        CTrackingRecorder::WriteSessionAction(session, action);
    }
    std::atomic<bool> m_loseOpen{false}, m_loseAction{false};
};

struct Opened {
    std::mutex lock;
    std::vector<std::wstring> heard;
    void OnOpened(velix::networkwraper::IVelixSessionInfoService::CSessionInfo const& info,
                  velix::network::CEndpointComponent const& endpoint)
    {
        std::lock_guard guard(lock);
        heard.push_back(info.clientClass + L"|" + info.clientType + L"|" + info.clientId + L"|" +
                        info.session.toString() + L" from " + endpoint.GetClass() + L"|" + endpoint.GetType() + L"|" +
                        endpoint.GetName() + L"|" + endpoint.GetID());
    }
};

struct Opener : COpenServiceSessionActivity {
    using COpenServiceSessionActivity::Run;
};

enum class Caller { None, System, Computer, DomainUser };

// "ok <mask>" or the held exception's type and its operation or argument name.
std::wstring OpenOutcome(Opener const& opener)
{
    _value_t const held = opener.GetValue(COpenServiceSessionActivity::m_dpException);
    if (!held.has_value()) {
        auto const reply =
            value_cast<SmartPtr<messaging::IMessage>>(opener.GetValue(COpenServiceSessionActivity::m_dpOutMessage));
        if (!reply)
            return L"ok without reply";
        xml::pdocument document;
        document.put_xml_text(reply->GetBody());
        return L"ok " + reply->GetHeaders()->GetWellKnownHeaders().GetAction() + L" " +
               document.get_checked_node(L"/OpenSession.Response/Privilege").get_text().wstr();
    }
    EGeneric const& e = value_cast<SmartPtr<qe::CExceptionHolder>>(held)->GetException();
    _value_t const type = e.get_value("TypeName");
    // The XML layer's errors have no type name; they name the node they missed.
    std::wstring text = type.has_value() ? type.as_wstring() : L"xml";
    for (char const* name : {"InvalidOperationName", "ArgumentName", "Node"})
        if (_value_t const value = e.get_value(name); value.has_value())
            text += L" " + value.as_wstring();
    return text;
}

// Drops the opening time of journal opens.
std::vector<std::wstring> WithoutOpenTimes(std::vector<std::wstring> calls)
{
    for (auto& call : calls)
        if (call.rfind(L"open ", 0) == 0) {
            auto const last = call.rfind(L' ');
            auto const time = call.rfind(L' ', last - 1);
            call = call.substr(0, time) + call.substr(last);
        }
    return calls;
}

class AgentOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterXmlFactories();
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_domain = platform::SidToString(platform::CurrentDomain()->sid.data());
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(
                           new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(ITrackingService), SmartPtr<qe::IService>(m_journal));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        m_locator->Add(typeid(VelixServer::IClientInfoService), SmartPtr<qe::IService>(m_clients));
        m_locator->Add(typeid(VelixServer::ITaskManagerService), SmartPtr<qe::IService>(m_tasks));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_locator->Add(typeid(velix::networkwraper::IVelixSessionTrackingService),
                       SmartPtr<qe::IService>(m_sessions));
        m_sessions->GetSessionOpenedEvent().Add(std::make_pair(&m_opened, &Opened::OnOpened));
        m_manager = network::CreateCommunicationManager(m_locator, L"", network::CCommunicationTimeout());
        m_locator->Add(typeid(network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(network::CreateCommunicationManagerService(m_manager)));
        m_server->SetSelfSessionId(kOwnSession);

        m_own = Insert(new CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(m_provider)));
        m_own->SetHostName(kServerHostName);
        // Console users (and agents that are only domain users) get 0x5.
        std::vector<BYTE> const descriptor = platform::SecurityDescriptorFromSddl(L"D:(A;;0x5;;;WD)");
        m_own->SetSecurityDescriptor(SmartPtr<CHalcyra::ByteBox>(
            new CHalcyra::ByteBox(Yarrick2::ByteVector(descriptor.begin(), descriptor.end()))));
        m_agent = Agent(L"1007", m_own->GetKey());
    }
    void TearDown() override { m_manager->Dispose(); }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    Rix::CObjectKey AgentKey(std::wstring const& rid) const
    {
        return Rix::MakeObjectKey(L"Service", L"Vantorel", m_domain + L"-" + rid);
    }

    // An agent that still shows online with marker 5.
    SmartPtr<CZemService> Agent(std::wstring const& rid, Rix::CObjectKey const& parent)
    {
        SmartPtr<CZemService> const agent = Insert(new CZemService(parent, AgentKey(rid), false));
        agent->SetHostName(kAgentComputer);
        CZemService::CState state;
        state.m_session = 1;
        agent->SetState(state, 5, CZemService::SenderMarker);
        return agent;
    }

    void DebugMode(bool on)
    {
        xml::pdocument document;
        document.put_xml_text(std::wstring(L"<ServerConfiguration><Properties><System><DebugMode>") +
                              (on ? L"true" : L"false") + L"</DebugMode></System></Properties></ServerConfiguration>");
        m_server->GetSystemSetting().ReadSetting(document);
    }

    HANDLE Token(Caller caller) const
    {
        switch (caller) {
        case Caller::System:
            return TokenOf(L"S-1-5-18", {});
        case Caller::Computer:
            return TokenOf(m_domain + L"-1007", {m_domain + L"-515"});
        case Caller::DomainUser:
            return TokenOf(m_domain + L"-500", {m_domain + L"-513"});
        case Caller::None:
            break;
        }
        return nullptr;
    }
    static std::wstring NameOf(Caller caller)
    {
        return caller == Caller::System       ? L"NT AUTHORITY\\SYSTEM"
               : caller == Caller::DomainUser ? L"ALPHA\\Administrator"
                                              : L"";
    }
    std::wstring SidOf(Caller caller) const
    {
        return caller == Caller::System     ? L"S-1-5-18"
               : caller == Caller::Computer ? m_domain + L"-1007"
                                            : m_domain + L"-500";
    }

    // The activity run as the schema runs it, on an agent's request.
    SmartPtr<Opener> Open(Caller caller, std::wstring const& body, Rix::CObjectKey const& agent,
                          std::wstring const& sessionId = kOpenedSession)
    {
        SmartPtr<Opener> const opener(new Opener);
        opener->SetValue(COpenServiceSessionActivity::m_dpServiceKey, _value_t(Rix::MakePObjectKey(agent)));
        opener->SetValue(COpenServiceSessionActivity::m_dpServiceSessionId, _value_t(sessionId));
        opener->SetValue(COpenServiceSessionActivity::m_dpServiceComputerName, _value_t(kAgentComputer));
        if (caller != Caller::None)
            opener->SetValue(COpenServiceSessionActivity::m_dpUserToken,
                             _value_t(SmartPtr<qe::CHandleSmartPtr const>(new qe::CHandleSmartPtr(Token(caller)))));
        opener->SetValue(COpenServiceSessionActivity::m_dpInMessage,
                         _value_t(messaging::CreateMessage(3, L"OpenSession", body)));
        EXPECT_EQ(Velix::CActivity::Closed, opener->Run(m_provider));
        return opener;
    }

    platform::ScopedMachineRoot m_root;
    std::wstring m_domain;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<COutageJournal> m_journal{new COutageJournal};
    SmartPtr<CServerInfoFake> m_server{new CServerInfoFake};
    SmartPtr<CClientInfoRecorder> m_clients{new CClientInfoRecorder};
    SmartPtr<CTaskRecorder> m_tasks{new CTaskRecorder};
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
    SmartPtr<Halcyra::CVelixSessionInfoService> m_sessions{new Halcyra::CVelixSessionInfoService(m_locator)};
    SmartPtr<network::ICommunicationManager> m_manager;
    Opened m_opened;
    SmartPtr<CHalcyra> m_own;
    SmartPtr<CZemService> m_agent;
};

// (takeLogLogin, application, security, system) of a schedule.
struct ScheduleFlags {
    bool login, application, security, system;
};

SmartPtr<CSchedule const> ScheduleOf(ScheduleFlags const& f)
{
    SmartPtr<CSchedule> const schedule(new CSchedule);
    schedule->m_takeLogLogin = f.login;
    schedule->m_applicationLog = f.application;
    schedule->m_securityLog = f.security;
    schedule->m_systemLog = f.system;
    return schedule;
}

enum class Model {
    Ready,
    ForeignParent, // the agent belongs to another server
    Corrupted,
    AlreadyOpen,   // the agent still has a session
    KeyTaken,      // another agent's session has this session id
    NoAgent,
};

TEST_F(AgentOpen, OpeningsAndRefusals)
{
    std::wstring const another = L"11111111-2222-4333-8444-555555555555";
    std::wstring const refusedTwice =
        L"InvalidOperationException " +
        qe::FormatMessageInserts(LoadText(120), {another, AgentKey(L"1007").GetInstanceID()});
    struct Case {
        char const* what;
        Caller caller;
        std::wstring body;
        Model model;
        bool debug;
        std::wstring expected;
    } const cases[] = {
        {"local agent", Caller::System, kBody, Model::Ready, false, L"ok OpenSession.Response 128"},
        {"domain computer", Caller::Computer, kBody, Model::Ready, false, L"ok OpenSession.Response 128"},
        {"server edition as domain user", Caller::DomainUser, Body(L"version=\"8\" build=\"1\" productType=\"10\""),
         Model::Ready, false, L"ok OpenSession.Response 128"},
        // Without the product type the domain user is only a console user.
        {"domain user", Caller::DomainUser, kBody, Model::Ready, false, L"ok OpenSession.Response 5"},
        {"workstation product as domain user", Caller::DomainUser, Body(L"version=\"8\" build=\"1\" productType=\"1\""),
         Model::Ready, false, L"ok OpenSession.Response 5"},
        {"debug mode", Caller::DomainUser, kBody, Model::Ready, true, L"ok OpenSession.Response 128"},
        {"no token", Caller::None, kBody, Model::Ready, false, L"NullArgumentException spUserToken"},
        {"no build", Caller::System, Body(L"version=\"8\""), Model::Ready, false, L"xml build"},
        {"no version", Caller::System, Body(L"build=\"8\""), Model::Ready, false, L"xml version"},
        {"body not xml", Caller::System, L"<OpenSession", Model::Ready, false,
         L"xml /OpenSession/DistributiveVersion"},
        {"agent of another server", Caller::System, kBody, Model::ForeignParent, false,
         L"InvalidOperationException " + LoadText(118)},
        {"corrupted agent", Caller::System, kBody, Model::Corrupted, false,
         L"InvalidOperationException " + LoadText(205)},
        {"second open", Caller::System, kBody, Model::AlreadyOpen, false, refusedTwice},
        {"session id of another agent", Caller::System, kBody, Model::KeyTaken, false,
         L"InvalidOperationException Insert existing object"},
        {"no agent object", Caller::System, kBody, Model::NoAgent, false, L"InvalidOperationException No Object found"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh model and journal for each case.
        m_rix->Delete(m_agent->GetKey(), nullptr);
        m_rix->Delete(SessionKey(kOpenedSession), nullptr);
        m_rix->Delete(SessionKey(another), nullptr);
        m_rix->Delete(AgentKey(L"2002"), nullptr);
        Rix::CObjectKey const foreignServer = Rix::MakeObjectKey(L"Server", L"Vantorel", m_domain + L"-3003");
        m_rix->Delete(foreignServer, nullptr);
        std::size_t const journaled = m_journal->Calls().size();
        std::size_t const connected = m_tasks->Connected().size();
        DebugMode(c.debug);

        Rix::CObjectKey parent = m_own->GetKey();
        if (c.model == Model::ForeignParent)
            parent = Insert(new CHalcyra(m_own->GetKey(), foreignServer))->GetKey();
        if (c.model != Model::NoAgent)
            m_agent = Agent(L"1007", parent);
        if (c.model == Model::Corrupted) {
            SmartPtr<VelixServer::CZemObject::CReasonCorrupt> const reason(new VelixServer::CZemObject::CReasonCorrupt);
            reason->m_reasons[L"CN=PC7"].m_codes.insert(VelixServer::CZemObject::CReasonCorrupt::Duplicate);
            m_agent->SetReasonCorrupt(reason);
        }
        // The session another opener owns, which no failure may take away.
        SmartPtr<CSession> theirs;
        if (c.model == Model::AlreadyOpen)
            theirs = Insert(new CSession(m_agent->GetKey(), SessionKey(another)));
        if (c.model == Model::KeyTaken)
            theirs = Insert(new CSession(Agent(L"2002", m_own->GetKey())->GetKey(), SessionKey(kOpenedSession)));

        SmartPtr<Opener> const opener = Open(c.caller, c.body, AgentKey(L"1007"));
        std::wstring const outcome = OpenOutcome(*opener);
        EXPECT_EQ(c.expected, outcome);
        bool const ok = outcome.rfind(L"ok ", 0) == 0;

        std::vector<std::wstring> const calls = WithoutOpenTimes(m_journal->Calls());
        std::vector<std::wstring> const rows(calls.begin() + static_cast<std::ptrdiff_t>(journaled), calls.end());
        std::wstring const parameters = c.caller == Caller::None ? L"[-] [-] [-] [-] [-]"
                                                                 : L"[" + NameOf(c.caller) + L"] [" + SidOf(c.caller) +
                L"] [" + kAgentComputer + L"] [" + AgentKey(L"1007").GetInstanceID() + L"] [" + kOpenedSession + L"]";
        SmartPtr<Rix::CRixObject> const stored = m_rix->TrySelect(SessionKey(kOpenedSession));
        if (ok) {
            std::wstring const name = NameOf(c.caller).empty() ? SidOf(c.caller) : NameOf(c.caller);
            std::wstring const client = L"Service|Vantorel|" + SidOf(c.caller) + L"|" +
                                        AgentKey(L"1007").GetInstanceID() + L"|" + name + L"|" + kAgentComputer;
            EXPECT_EQ(
                (std::vector<std::wstring>{L"open " + kOpenedSession + L" " + client + L" update",
                                           L"action " + kOpenedSession + L" 1/801/0 [" + name + L"] [" +
                                               SidOf(c.caller) + L"] [" + kAgentComputer + L"] [" +
                                               AgentKey(L"1007").GetInstanceID() + L"] [" + kOpenedSession + L"]"}),
                rows);
            SmartPtr<CSession> const session(stored);
            ASSERT_TRUE(session);
            EXPECT_EQ(m_agent->GetKey(), session->GetParentKey());
            EXPECT_EQ(name, session->GetUserName());
            EXPECT_EQ(SidOf(c.caller), session->GetUserSid());
            EXPECT_EQ(outcome.substr(outcome.rfind(L' ') + 1), std::to_wstring(session->GetAccessMask()));
            EXPECT_EQ(1u, m_agent->GetState()->m_value.m_session) << "the state is not touched";
            EXPECT_TRUE(m_agent->GetLastActivity().valid());
            std::wstring const agentId = AgentKey(L"1007").GetInstanceID();
            EXPECT_EQ(L"last Service|Vantorel|" + agentId + L" now", m_clients->Calls().back());
            EXPECT_EQ(L"Service|Vantorel|" + agentId + L"|" + kOpenedSession + L" from Server|Vantorel|" +
                          kServerHostName + L"|" + m_own->GetKey().GetInstanceID(),
                      m_opened.heard.back());
            ASSERT_EQ(connected + 1, m_tasks->Connected().size());
            EXPECT_EQ(AgentKey(L"1007").GetInstanceID(), m_tasks->Connected().back());
        } else {
            ASSERT_EQ(1u, rows.size());
            EXPECT_EQ(0u, rows[0].rfind(L"action " + kOwnSession + L" 3/803/1 " + parameters + L" [", 0)) << rows[0];
            EXPECT_FALSE(opener->GetValue(COpenServiceSessionActivity::m_dpOutMessage).has_value());
            EXPECT_EQ(connected, m_tasks->Connected().size());
            if (c.model != Model::NoAgent) {
                EXPECT_EQ(0u, m_agent->GetState()->m_value.m_session) << "the state is reset";
                EXPECT_EQ(6u, m_agent->GetState()->m_marker);
            }
            if (theirs) {
                // Still there, under its own key.
                EXPECT_EQ(SmartPtr<Rix::CRixObject>(theirs).get(), m_rix->TrySelect(theirs->GetKey()).get());
            } else {
                EXPECT_FALSE(stored) << "no session object is left";
            }
        }
        m_rix->Delete(SessionKey(kOpenedSession), nullptr);
    }
}

TEST_F(AgentOpen, LostDatabase)
{
    // Lost while the session is tracked: the inserted session goes again and
    // nothing is journaled.
    m_journal->m_loseOpen = true;
    SmartPtr<Opener> opener = Open(Caller::System, kBody, m_agent->GetKey());
    auto holder =
        value_cast<SmartPtr<qe::CExceptionHolder>>(opener->GetValue(COpenServiceSessionActivity::m_dpException));
    ASSERT_TRUE(holder);
    EXPECT_TRUE(holder->IsDBConnectionLostException());
    EXPECT_FALSE(m_rix->TrySelect(SessionKey(kOpenedSession)));
    EXPECT_EQ(0u, m_agent->GetState()->m_value.m_session);
    EXPECT_TRUE(m_journal->Calls().empty());

    // Lost while the failure is journaled: that is what the reply reports.
    m_journal->m_loseAction = true;
    opener = Open(Caller::System, Body(L"version=\"8\""), m_agent->GetKey());
    holder = value_cast<SmartPtr<qe::CExceptionHolder>>(opener->GetValue(COpenServiceSessionActivity::m_dpException));
    ASSERT_TRUE(holder);
    EXPECT_TRUE(holder->IsDBConnectionLostException());
    EXPECT_TRUE(m_journal->Calls().empty());

    auto const lines = m_trace->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(2, lines.front().first);
    EXPECT_EQ(0u, lines.front().second.rfind(L"[VelixServer::COpenServiceSessionActivity::Execute] ", 0))
        << lines.front().second;
}

// The last step fails after the session, the reply and the collection
// request were made: none of them outlives the failure.
TEST_F(AgentOpen, LateFailureTakesEverythingBack)
{
    m_locator->Remove(typeid(VelixServer::ITaskManagerService));
    m_own->SetCollectSchedule(ScheduleOf({true, true, true, true}));
    SmartPtr<Opener> const opener = Open(Caller::System, kBody, m_agent->GetKey());
    EXPECT_EQ(L"ServiceNotFoundException", OpenOutcome(*opener).substr(0, 24));
    EXPECT_FALSE(m_rix->TrySelect(SessionKey(kOpenedSession)));
    for (auto const& property :
         {COpenServiceSessionActivity::m_dpOutMessage, COpenServiceSessionActivity::m_dpCollectMessage,
          COpenServiceSessionActivity::m_dpCollectService})
        EXPECT_FALSE(opener->GetValue(property).has_value()) << property->GetName();
    std::vector<std::wstring> const calls = WithoutOpenTimes(m_journal->Calls());
    // The tracking record it opened is closed again, as not requested.
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ(0u, calls[1].rfind(L"action " + kOpenedSession + L" 1/801/0", 0));
    EXPECT_EQ(0u, calls[2].rfind(L"close " + kOpenedSession + L" ", 0)) << calls[2];
    EXPECT_EQ(L" 1", calls[2].substr(calls[2].size() - 2));
    EXPECT_EQ(0u, calls[3].rfind(L"action " + kOwnSession + L" 3/803/1", 0));
}

TEST_F(AgentOpen, DefaultsForTheFollowingSteps)
{
    Opener const opener;
    EXPECT_EQ(L"Console", opener.GetValue(COpenServiceSessionActivity::m_dpTamselClass).as_wstring());
    EXPECT_EQ(L"TamselMonitoring", opener.GetValue(COpenServiceSessionActivity::m_dpTamselViewType).as_wstring());
    EXPECT_EQ(L"TamselConfiguration", opener.GetValue(COpenServiceSessionActivity::m_dpTamselConfigType).as_wstring());
    for (auto const& property : {COpenServiceSessionActivity::m_dpTamselViewMessage,
                                 COpenServiceSessionActivity::m_dpTamselConfigMessage,
                                 COpenServiceSessionActivity::m_dpParentServerMessage})
        EXPECT_FALSE(value_cast<SmartPtr<messaging::IMessage>>(opener.GetValue(property))) << property->GetName();
    EXPECT_EQ(std::wstring(L"OpenServiceSessionActivity"), COpenServiceSessionActivity::m_name);
}

TEST_F(AgentOpen, CollectionAtLogin)
{
    std::optional<ScheduleFlags> const none;
    struct Case {
        char const* what;
        std::optional<ScheduleFlags> server, agent;
        std::wstring expected; // the log types asked for, "-" for no request
    } const cases[] = {
        {"no schedules", none, none, L"-"},
        {"neither asks", ScheduleFlags{false, true, true, true}, ScheduleFlags{false, true, true, true}, L"-"},
        {"the server asks", ScheduleFlags{true, true, false, true}, ScheduleFlags{false, false, true, false},
         L"Application System Vantorel"},
        {"the server asks, the agent has none", ScheduleFlags{true, false, true, false}, none, L"Security Vantorel"},
        {"the agent wins", ScheduleFlags{true, true, true, true}, ScheduleFlags{true, false, true, false},
         L"Security Vantorel"},
        {"the agent asks alone", none, ScheduleFlags{true, true, true, true}, L"Application Security System Vantorel"},
        {"no log flag", ScheduleFlags{true, false, false, false}, none, L"Vantorel"},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        m_own->SetCollectSchedule(c.server ? ScheduleOf(*c.server) : SmartPtr<CSchedule const>());
        m_agent->SetCollectSchedule(c.agent ? ScheduleOf(*c.agent) : SmartPtr<CSchedule const>());
        std::wstring const id = L"6b29fc40-ca47-1067-b31d-00dd0106620" + std::to_wstring(n++);
        SmartPtr<Opener> const opener = Open(Caller::System, kBody, m_agent->GetKey(), id);
        ASSERT_EQ(L"ok OpenSession.Response 128", OpenOutcome(*opener));
        m_rix->Delete(SessionKey(id), nullptr);

        _value_t const collect = opener->GetValue(COpenServiceSessionActivity::m_dpCollectMessage);
        _value_t const service = opener->GetValue(COpenServiceSessionActivity::m_dpCollectService);
        if (c.expected == L"-") {
            EXPECT_FALSE(collect.has_value());
            EXPECT_FALSE(service.has_value());
            continue;
        }
        auto const message = value_cast<SmartPtr<messaging::IMessage>>(collect);
        ASSERT_TRUE(message);
        EXPECT_EQ(L"CollectEventLog", message->GetHeaders()->GetWellKnownHeaders().GetAction());
        xml::pdocument document;
        ASSERT_TRUE(document.put_xml_text(message->GetBody()));
        std::wstring types;
        xml::pnodelist logs = document >> xml::nodelist(L"/CollectEventLog/EventLogs/EventLog");
        for (xml::pnode log = logs.nextnode(); log.valid(); log = logs.nextnode())
            types += (types.empty() ? L"" : L" ") + log.get_checked_attribute(L"type").get_text().wstr();
        EXPECT_EQ(c.expected, types);
        EXPECT_EQ(1, (document >> xml::nodelist(L"/*/*")).length()) << "one EventLogs element only";
        auto const keys = static_cast<std::list<SmartPtr<SmartPtrObj>>>(service);
        ASSERT_EQ(1u, keys.size());
        SmartPtr<Rix::CObjectKey> const key(keys.front());
        ASSERT_TRUE(key);
        EXPECT_EQ(m_agent->GetKey(), *key);
    }
}

// Openers of one agent on many threads: one opens, the others are refused,
// and none of them takes the winner's session away. With one session id for
// all the store itself refuses doubles and a failing opener could delete the
// winner's object; with an id each only the check under the store's lock
// keeps a second session out.
TEST_F(AgentOpen, ConcurrentOpeningsOfOneAgent)
{
    constexpr int kThreads = 20;
    for (bool const sameId : {true, false}) {
        SCOPED_TRACE(sameId ? "one session id" : "an id each");
        std::vector<SmartPtr<Opener>> openers(kThreads);
        std::vector<std::wstring> ids;
        for (int t = 0; t < kThreads; ++t)
            ids.push_back(sameId ? kOpenedSession : L"6b29fc40-ca47-1067-b31d-00dd010663" + std::to_wstring(10 + t));
        std::size_t const heard = m_opened.heard.size();
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                openers[t] = Open(Caller::System, kBody, m_agent->GetKey(), ids[t]);
            });
        for (auto& thread : threads)
            thread.join();

        Rix::ObjectList const sessions =
            m_rix->SelectChild(m_agent->GetKey(), Rix::MakeObjectType(L"Session", L"Logic"));
        ASSERT_EQ(1u, sessions.size());
        std::wstring const winner = sessions.front()->GetKey().GetInstanceID();
        std::wstring const refused =
            L"InvalidOperationException " +
            qe::FormatMessageInserts(LoadText(120), {winner, m_agent->GetKey().GetInstanceID()});
        int opened = 0;
        for (int t = 0; t < kThreads; ++t) {
            std::wstring const outcome = OpenOutcome(*openers[t]);
            if (outcome == L"ok OpenSession.Response 128") {
                ++opened;
                EXPECT_EQ(ids[t], winner);
            } else {
                EXPECT_EQ(refused, outcome);
            }
        }
        EXPECT_EQ(1, opened);
        EXPECT_EQ(heard + 1, m_opened.heard.size());
        m_rix->Delete(sessions.front()->GetKey(), nullptr);
    }
}

// The opening's journal row through the real session journal into a private
// PostgreSQL database, read back with psql.
class AgentOpenJournal : public AgentOpen {
protected:
    void SetUp() override
    {
        AgentOpen::SetUp();
        m_dbLocator = dorvel_test::LocatorWith(m_sink);
        std::wstring password;
        m_pool = Dorvel::GetConnectionManager(m_dbLocator, 2, dbc::ServerTypeMSSQL, as_wstring(m_cluster.Superuser()),
                                              qe::SecureBuf<wchar_t>(password), as_wstring(m_cluster.SocketFolder()),
                                              as_wstring(m_db.Name()));
        m_pool->Connect();
        m_dbLocator->Add(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(m_pool.get()));
        m_locator->Remove(typeid(ITrackingService));
        m_real = SmartPtr<ITrackingService>(new VelixServer::CTrackingService(m_dbLocator));
        m_locator->Add(typeid(ITrackingService), SmartPtr<qe::IService>(m_real));
    }
    void TearDown() override
    {
        m_locator->Remove(typeid(ITrackingService));
        m_real.Release();
        m_dbLocator->Remove(typeid(Dorvel::IDBConnectionManagerService));
        m_pool->Disconnect();
        AgentOpen::TearDown();
    }

    std::string Query(std::string const& sql)
    {
        bool ok = false;
        std::string out = m_cluster.Psql(m_db.Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
    SmartPtr<qe::IServiceLocator> m_dbLocator;
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    SmartPtr<ITrackingService> m_real;
};

TEST_F(AgentOpenJournal, TheOpeningIsInTheDatabase)
{
    SmartPtr<Opener> const opener = Open(Caller::Computer, kBody, m_agent->GetKey());
    ASSERT_EQ(L"ok OpenSession.Response 128", OpenOutcome(*opener));
    std::string const guid(kOpenedSession.begin(), kOpenedSession.end());
    std::string const agentId = as_string(m_agent->GetKey().GetInstanceID());
    EXPECT_EQ("1|801|0|" + agentId + ";" + agentId + ";" + as_string(kAgentComputer) + ";" + agentId + ";" + guid,
              Query("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
                    "array_to_string(xpath('/ps/p/@v', a.actionparameters::xml)::text[], ';') "
                    "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                    "where s.sessionguid = '" + guid + "' order by a.sessionactionid"));
    // The session is open, with the caller's account.
    EXPECT_EQ(agentId + "|" + agentId,
              Query("select uname || '|' || usid from dbo.clientsession where sessionguid = '" + guid +
                    "' and dateend is null"));
}

} // namespace
