/*
 * Drives the communication manager with test sessions that count how often they are closed and
 * disposed. A manager subclass overrides the two session factories, so CreateSession and
 * AddSession run the manager's own code and end in these test objects. Connected sessions enter
 * the manager's list as they open and leave it from their own close, while bind sessions are
 * listed by the manager. Sessions and manager hold references to one another, so the fixture
 * closes and disposes whatever is still listed at the end. Several tests repeat the calls from
 * many threads or hold a session's lock during the manager's close.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/lock.h"
#include "platform/format.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_manager_impl.h"
#include "quornel/session_tracking.h"

namespace quornel_test {

using velix::network::CCommunicationManager;
using velix::network::CCommunicationObject;
using velix::network::CCommunicationTimeout;
using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CSessionParameters;
using velix::network::ICommunicationManager;
using velix::network::ICommunicationManagerEnvironment;
using velix::network::ICommunicationManagerService;
using velix::network::ICommunicationObject;
using velix::network::IKWBConnectionEvent;
using velix::network::ISession;
using velix::network::SessionList;

namespace {

// Every line written, narrow and wide, as wide text.
struct CTraceLines final : qe::ITraceService {
    std::mutex m;
    std::vector<std::wstring> lines;
    // Takes the text by value and moves it in under the lock, so lines may arrive from transport
    // or worker threads while a test searches with Has.
    void Keep(std::wstring text)
    {
        std::lock_guard lock(m);
        lines.push_back(std::move(text));
    }
    bool Has(std::wstring const& part)
    {
        std::lock_guard lock(m);
        for (auto const& line : lines) {
            if (line.find(part) != std::wstring::npos)
                return true;
        }
        return false;
    }
    void WriteTrace(_trc_category, wchar_t const* format, std::va_list args) override
    {
        Keep(platform::VFormatW(format, args));
    }
    void WriteTrace(_trc_category c, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        // The call picks the va_list overload, not this one again: an exact parameter beats an
        // ellipsis in overload resolution.
        WriteTrace(c, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category, char const* format, std::va_list args) override
    {
        std::string const text = platform::VFormatA(format, args);
        // Widened char by char with no code page conversion, which leaves ASCII text as it was, so
        // Has can search narrow and wide lines alike.
        Keep(std::wstring(text.begin(), text.end()));
    }
    void WriteTrace(_trc_category c, char const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(c, format, args);
        va_end(args);
    }
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}
};

// An event handler made of a function, for the delegates' (object, member) form.
template <class... Args>
struct CHandler {
    std::function<void(Args...)> f;
    void Call(Args... args) { f(args...); }
    template <class Event>
    void Subscribe(Event& event)
    {
        // The delegate is built from this object's plain address and holds no reference to it. The
        // handler must therefore stay where it is, neither moved nor destroyed, for as long as the
        // event can still be raised.
        event.Add(std::make_pair(this, &CHandler::Call));
    }
};
using CObjectHandler = CHandler<SmartPtr<ICommunicationObject>>;
using CLostHandler = CHandler<SmartPtr<ICommunicationManager>, SmartPtr<ISession>>;

// Only class and type can be chosen; name and ID stay empty. The default guid is built anew on
// each call, and tests that make several sessions in a row rely on those GUIDs being different.
// Pass one explicitly to make two sessions share it.
CSessionParameters Parameters(std::wstring const& remoteClass, std::wstring const& remoteType = L"Type",
                              std::wstring const& localClass = L"Agent", std::wstring const& localType = L"Type",
                              qe::CGuid const& guid = qe::CGuid())
{
    return CSessionParameters(guid, CEndpointAddress(CEndpointComponent(remoteClass, remoteType, L"", L"")),
                              CEndpointAddress(CEndpointComponent(localClass, localType, L"", L"")));
}

// A session as the manager sees one: it attaches itself when it opens and
// detaches itself when it closes or is marked closed, in both cases while it
// holds its own lock, as the session classes do.
class CAttachingTestSession : public CCommunicationObject<ISession> {
public:
    CAttachingTestSession(SmartPtr<CCommunicationManager> manager, CSessionParameters parameters)
        : m_manager(std::move(manager)), m_parameters(std::move(parameters))
    {
    }

    // True for connected sessions, which list themselves. NewBindSession turns it off before the
    // session is opened.
    bool attachOnOpen = true;
    // Makes OnClose raise after it has counted the close but before it detaches, so the session is
    // still listed and still holds its manager when the error reaches the caller.
    bool raiseOnClose = false;
    // Counts entries into OnClose, including those that raise. Atomic because closes come from the
    // manager's thread as well as from the session's own.
    std::atomic<int> closes{0};
    // Counts calls, not first calls: a session disposed along two paths at once shows 2, so tests
    // with races compare it with 0 and not with 1.
    std::atomic<int> disposes{0};

    // Makes a fresh SmartPtr from the plain this pointer. That works because the reference count
    // lives in the object itself, but some SmartPtr must already hold the session, or dropping
    // this one would destroy it.
    SmartPtr<ISession> Self() { return SmartPtr<ISession>(static_cast<ISession*>(this)); }
    // Copies the reference under the lock, so the caller keeps the manager alive even if Dispose
    // clears the member a moment later on another thread.
    SmartPtr<CCommunicationManager> Manager()
    {
        TLock lock(GetLock());
        return m_manager;
    }
    // The session's lock for a test that holds it on its own thread.
    ILock& Lock() { return GetLock(); }

    CSessionParameters const& GetSessionParameters() override { return m_parameters; }
    SmartPtr<velix::network::IRequestChannelFactory> GetRequestChannelFactory() override { return nullptr; }
    SmartPtr<velix::network::IEndpointDispatcher> GetEndpointDispatcher() override { return nullptr; }
    std::uint32_t GetPrivilege() override { return 0; }
    std::vector<std::uint8_t> GetSessionPublicKey() override { return {}; }
    std::vector<velix::network::CCryptoKeyInfo> GetCryptoKeys() override { return {}; }

    // Lets go of the manager without closing or detaching the session. Whoever wants a clean close
    // has to do that first, since OnClose can no longer detach once m_manager is null.
    void Dispose() override
    {
        TLock lock(GetLock());
        ++disposes;
        m_manager = nullptr;
    }

    // Works in two steps: the state changes under the session's lock, then the inner block ends
    // and the detach runs with a manager reference fetched by Manager(). The qualified base call
    // is needed, as an unqualified one would enter this override again. m_manager itself stays
    // set.
    void MarkClosed() override
    {
        {
            TLock lock(GetLock());
            CCommunicationObject<ISession>::MarkClosed();
        }
        if (SmartPtr<CCommunicationManager> manager = Manager())
            manager->DetachSession(Self());
    }

protected:
    // Opening is what puts a connected session on the manager's list; one that was created but not
    // opened is not in GetSessions.
    void OnOpen() override
    {
        if (attachOnOpen)
            m_manager->AttachSession(Self());
    }
    // The order matters. The count comes first so that a raising close is counted too, and the
    // detach comes before the reference is cleared because it needs the manager. A session
    // disposed earlier has no manager any more and skips the detach.
    void OnClose() override
    {
        ++closes;
        if (raiseOnClose)
            qe::Guard::ThrowInvalidOperationException(L"TestSessionClose", QE_THROW_PLACE("quornel_test::Close"));
        if (m_manager)
            m_manager->DetachSession(Self());
        m_manager = nullptr;
    }

private:
    // A strong reference to the manager, which in turn holds the session in its list. OnClose and
    // Dispose break that ring by clearing it; a session left listed with this still set keeps both
    // objects alive.
    SmartPtr<CCommunicationManager> m_manager;
    CSessionParameters const m_parameters;
};

// A manager whose session objects are test sessions.
class CTestManager : public CCommunicationManager {
public:
    explicit CTestManager(SmartPtr<qe::IServiceLocator> const& locator, CCommunicationTimeout const& timeout)
        : CCommunicationManager(locator, L"work", timeout)
    {
    }
    // Counts session objects made by either factory, listed or not. An AddSession that finds its
    // GUID already bound leaves it unchanged, which is how tests tell a reused session from a new
    // one.
    std::atomic<int> created{0};
    std::function<void(CAttachingTestSession&)> prepare; // runs on every new session before it is listed

protected:
    SmartPtr<ISession> NewSession(CSessionParameters const& parameters) override { return Make(parameters); }
    // With attachOnOpen left on, a bind session would enter the connected list as it opens,
    // besides the bind list the manager puts it on.
    SmartPtr<ISession> NewBindSession(CSessionParameters const& parameters) override
    {
        SmartPtr<CAttachingTestSession> session = Make(parameters);
        session->attachOnOpen = false; // bind sessions are listed by the manager itself
        return session;
    }

private:
    SmartPtr<CAttachingTestSession> Make(CSessionParameters const& parameters)
    {
        ++created;
        SmartPtr<CAttachingTestSession> session(
            new CAttachingTestSession(SmartPtr<CCommunicationManager>(this), parameters));
        // Read without a lock, so it has to be set before the threads that create sessions start
        // and cleared after they are joined. The session is already held by a SmartPtr here, so
        // the hook may take a reference of its own from the plain object.
        if (prepare)
            prepare(*session);
        return session;
    }
};

// Gives each test a manager that has been created but not opened, over a locator that already
// knows the trace service. Tests that need other time-outs or services replace m_manager; TearDown
// then looks after whichever manager is there at the end.
class CommunicationManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registered under the interface's type, not that of CTraceLines, because the key is what
        // a lookup by interface uses. The locator and m_trace share one object, so a test can
        // search what the manager wrote.
        m_locator->Add(qe::TypeInfo(typeid(qe::ITraceService)), SmartPtr<qe::IService>(m_trace.get()));
        m_manager = SmartPtr<CTestManager>(new CTestManager(m_locator, CCommunicationTimeout()));
    }
    void TearDown() override
    {
        // Google Test runs TearDown even when SetUp failed, and then there may be no manager.
        if (!m_manager)
            return;
        // Dispose closes the manager if it is open, yet sessions can remain listed: bind sessions
        // that closed without an error stay on their list, and connected ones stay when the
        // manager was not opened.
        m_manager->Dispose();
        // Sessions still listed hold the manager: let them go of it.
        SessionList all = m_manager->GetSessions();
        for (auto const& s : m_manager->GetBindSessions())
            all.push_back(s);
        for (auto const& s : all) {
            // Close comes before Dispose, as the session needs its manager to detach. The loop
            // runs over a copy of the lists, so sessions that leave the manager's list meanwhile
            // do not disturb it.
            s->CloseIfOpened();
            s->Dispose();
        }
    }

    // A connected session: created and opened, so it attached itself.
    SmartPtr<CAttachingTestSession> Connected(CSessionParameters const& parameters)
    {
        // The conversion back to the test type holds because CTestManager's NewSession makes
        // nothing else.
        SmartPtr<CAttachingTestSession> session(m_manager->CreateSession(parameters));
        session->Open();
        return session;
    }
    // Returns the session already listed and opened by AddSession. If the GUID is bound already,
    // the session bound first comes back and the other parameters have no effect.
    SmartPtr<CAttachingTestSession> Bind(CSessionParameters const& parameters)
    {
        return SmartPtr<CAttachingTestSession>(m_manager->AddSession(parameters));
    }

    // Reduces a list to addresses, so a comparison checks identity, number and order at once. The
    // addresses hold no reference; the sessions must be kept alive by the list or the test.
    static std::vector<ISession*> Raw(SessionList const& list)
    {
        std::vector<ISession*> raw;
        for (auto const& s : list)
            raw.push_back(s.get());
        return raw;
    }

    SmartPtr<CTraceLines> m_trace{new CTraceLines};
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<CTestManager> m_manager;
};

// Runs f and returns a copy of the error as EGeneric, so tests can read its named values after the
// catch. When nothing is raised it records a failure and returns an error with an empty TypeName,
// which lets the test go on. Errors of other types pass through to the test framework.
template <class F>
EGeneric RaisedError(F f)
{
    try {
        f();
    } catch (EGeneric const& e) {
        return e;
    }
    ADD_FAILURE() << "nothing raised";
    return EGeneric(named_value("TypeName", std::string()));
}

} // namespace

TEST(CommunicationManagerLifeCycle, OpensClosesAndDisposesThroughTheEntryPoint)
{
    std::vector<std::string> events;
    // Both handlers are declared ahead of the manager and so destroyed after it. An open manager
    // raises Closed when its last reference goes, and that call would otherwise reach a dead
    // handler.
    CObjectHandler opened{[&](SmartPtr<ICommunicationObject>) { events.push_back("Opened"); }};
    CObjectHandler closed{[&](SmartPtr<ICommunicationObject>) { events.push_back("Closed"); }};
    SmartPtr<qe::IServiceLocator> locator(new qe::CServiceLocator);
    SmartPtr<ICommunicationManager> manager =
        velix::network::CreateCommunicationManager(locator, L"work", CCommunicationTimeout());
    EXPECT_EQ(ICommunicationObject::Created, manager->GetState());
    opened.Subscribe(manager->GetOpenedEvent());
    closed.Subscribe(manager->GetClosedEvent());

    manager->Open();
    EXPECT_EQ(ICommunicationObject::Opened, manager->GetState());
    // A second Open is an error, not a silent repeat. It is raised by the base template, so the
    // source name carries the manager's interface as template argument.
    EGeneric const twice = RaisedError([&] { manager->Open(); });
    EXPECT_EQ("velix::network::CCommunicationObject<struct velix::network::ICommunicationManager>::Open",
              twice.get_value("SourceFunction").as_string());

    // Dispose closes an open manager and lets go of the environment.
    manager->Dispose();
    EXPECT_EQ(ICommunicationObject::Closed, manager->GetState());
    // One entry for the first Open and one for the close inside Dispose: the refused second Open
    // raised no event.
    EXPECT_EQ((std::vector<std::string>{"Opened", "Closed"}), events);
    EGeneric const gone = RaisedError([&] { manager->GetEnvironment(); });
    EXPECT_EQ("NullPointerException", gone.get_value("TypeName").as_string());
    EXPECT_EQ(L"m_spEnvironment", gone.get_value("PointerName").as_wstring());
    // Creating a session needs the environment's time-outs.
    EXPECT_EQ(L"m_spEnvironment", RaisedError([&] {
                  manager->CreateSession(qe::CGuid(), CEndpointAddress(CEndpointComponent()),
                                         CEndpointAddress(CEndpointComponent()));
              }).get_value("PointerName").as_wstring());
    manager->Dispose(); // a second time is harmless
}

TEST(CommunicationManagerLifeCycle, AnOpenManagerLetGoClosesOnce)
{
    int closed = 0;
    CObjectHandler handler{[&](SmartPtr<ICommunicationObject> o) {
        EXPECT_EQ(ICommunicationObject::Closed, o->GetState());
        ++closed;
    }};
    {
        // This is the test's only reference, and the block ends without Close or Dispose. Dropping
        // it has to close the manager. The handler receives a SmartPtr to the manager in the
        // middle of that, and releasing this one must not start a second close, hence the count of
        // exactly 1.
        SmartPtr<ICommunicationManager> manager = velix::network::CreateCommunicationManager(
            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator), L"work", CCommunicationTimeout());
        handler.Subscribe(manager->GetClosedEvent());
        manager->Open();
    }
    EXPECT_EQ(1, closed);
}

TEST(CommunicationManagerLifeCycle, RefusesMissingArgumentsAndKeepsItsDispatcherWhileOpen)
{
    // A missing argument is refused at creation, with the parameter's name in the error, and not
    // later when the manager first needs it.
    EGeneric const noLocator = RaisedError(
        [] { velix::network::CreateCommunicationManager(nullptr, L"work", CCommunicationTimeout()); });
    EXPECT_EQ("NullArgumentException", noLocator.get_value("TypeName").as_string());
    EXPECT_EQ(L"spLocator", noLocator.get_value("ArgumentName").as_wstring());
    EXPECT_EQ(L"spCommunicationManager",
              RaisedError([] { velix::network::CreateCommunicationManagerService(nullptr); })
                  .get_value("ArgumentName")
                  .as_wstring());

    SmartPtr<ICommunicationManager> manager = velix::network::CreateCommunicationManager(
        SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator), L"work", CCommunicationTimeout());
    // The dispatcher comes with the first open and goes with Dispose.
    EXPECT_FALSE(manager->GetEndpointDispatcher());
    manager->Open();
    ASSERT_TRUE(manager->GetEndpointDispatcher());
    EXPECT_EQ(ICommunicationObject::Opened, manager->GetEndpointDispatcher()->GetState());
    manager->Close();
    EXPECT_EQ(ICommunicationObject::Closed, manager->GetEndpointDispatcher()->GetState());
    manager->Dispose();
    EXPECT_FALSE(manager->GetEndpointDispatcher());
}

TEST(CommunicationManagerService, IsFoundInALocatorAndDisposesTheManager)
{
    SmartPtr<qe::IServiceLocator> locator(new qe::CServiceLocator);
    SmartPtr<ICommunicationManager> manager =
        velix::network::CreateCommunicationManager(locator, L"work", CCommunicationTimeout());
    SmartPtr<ICommunicationManagerService> service = velix::network::CreateCommunicationManagerService(manager);
    // The service goes in under its interface type, the key that the Get below looks up.
    ASSERT_TRUE(locator->Add(qe::TypeInfo(typeid(ICommunicationManagerService)), SmartPtr<qe::IService>(service)));
    manager->Open();

    // What the client transport does: find the manager and take it as its connection-event receiver.
    SmartPtr<ICommunicationManagerService> found = locator->Get<ICommunicationManagerService>();
    EXPECT_TRUE(found->IsCreated());
    EXPECT_EQ(manager.get(), found->GetCommunicationManager().get());
    SmartPtr<IKWBConnectionEvent> receiver(found->GetCommunicationManager());
    EXPECT_TRUE(receiver);
    EXPECT_TRUE(found->GetCommunicationManager()->GetEnvironment()->GetMessageEncoder());

    // The locator's Dispose disposes every service: the manager closes and lets go.
    locator->Dispose();
    // The call went from the locator to the service and on to the manager. The test's own
    // references keep both objects alive, so their state after Dispose can still be read.
    EXPECT_FALSE(service->IsCreated());
    EXPECT_EQ(ICommunicationObject::Closed, manager->GetState());
    EXPECT_THROW(manager->GetEnvironment(), EGeneric);
    EGeneric const gone = RaisedError([&] { service->GetCommunicationManager(); });
    EXPECT_EQ(L"m_spCommunicationManager", gone.get_value("PointerName").as_wstring());
}

TEST_F(CommunicationManager, CreateSessionGivesTheManagersTimeoutsOnlyWhereNoneWereSet)
{
    CCommunicationTimeout managers;
    // The manager gets 30 and the session's own setting below is 400, so an equality check tells
    // which of the two a session received: the first session must keep 400, the two without a
    // setting must get 30.
    managers.SetClientPollingTimeout(30);
    // TearDown looks only at the manager in m_manager, so the fixture's first one is disposed here
    // before it is replaced.
    m_manager->Dispose();
    m_manager = SmartPtr<CTestManager>(new CTestManager(m_locator, managers));

    CCommunicationTimeout own;
    own.SetClientPollingTimeout(400);
    CSessionParameters withOwn = Parameters(L"Server");
    withOwn.SetCommunicationTimeout(own);

    EXPECT_EQ(own, m_manager->CreateSession(withOwn)->GetSessionParameters().GetCommunicationTimeout());
    EXPECT_EQ(managers,
              m_manager->CreateSession(Parameters(L"Server"))->GetSessionParameters().GetCommunicationTimeout());
    qe::CGuid const guid;
    SmartPtr<ISession> byGuid = m_manager->CreateSession(guid, CEndpointAddress(CEndpointComponent()),
                                                         CEndpointAddress(CEndpointComponent()));
    EXPECT_EQ(guid, byGuid->GetSessionParameters().GetSessionGuid());
    EXPECT_EQ(managers, byGuid->GetSessionParameters().GetCommunicationTimeout());
    // Created sessions are neither opened nor listed.
    EXPECT_EQ(ICommunicationObject::Created, byGuid->GetState());
    EXPECT_TRUE(m_manager->GetSessions().empty());
    EXPECT_TRUE(m_manager->GetBindSessions().empty());
}

TEST_F(CommunicationManager, ListsSelectByExactComponentClassAndType)
{
    // The next three sessions differ from this one in a single way: another type, a lower-case
    // first letter, one letter more. A search for Server that ignored case or matched prefixes
    // would return three or four sessions in place of two.
    auto server = Connected(Parameters(L"Server", L"Main"));
    auto serverOther = Connected(Parameters(L"Server", L"Backup"));
    auto lower = Connected(Parameters(L"server", L"Main"));
    auto longer = Connected(Parameters(L"Servers", L"Main"));
    // Both have remote class Server and differ in the case of the local class. Bind sessions are
    // searched by the local side, so Agent finds one of them and Server finds none, while a search
    // on the remote side would have returned both.
    auto bindAgent = Bind(Parameters(L"Server", L"Main", L"Agent", L"Main"));
    auto bindOther = Bind(Parameters(L"Server", L"Main", L"agent", L"Main"));

    struct Case {
        char const* what;
        SessionList list;
        std::vector<ISession*> expected;
    };
    // The lists are taken while the table is built and are copies. The rows therefore describe the
    // same state, and the text in the first column names the row that fails.
    Case const cases[] = {
        {"all connected, in order of attachment", m_manager->GetSessions(),
         {server.get(), serverOther.get(), lower.get(), longer.get()}},
        {"connected by remote class", m_manager->GetSessions(L"Server"), {server.get(), serverOther.get()}},
        {"connected by remote class and type", m_manager->GetSessions(L"Server", L"Main"), {server.get()}},
        {"type letter case counts", m_manager->GetSessions(L"Server", L"main"), {}},
        {"all bind sessions", m_manager->GetBindSessions(), {bindAgent.get(), bindOther.get()}},
        {"bind by local class", m_manager->GetBindSessions(L"Agent"), {bindAgent.get()}},
        {"bind by local class and type", m_manager->GetBindSessions(L"agent", L"Main"), {bindOther.get()}},
        {"bind sessions do not match by remote class", m_manager->GetBindSessions(L"Server"), {}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.expected, Raw(c.list)) << c.what;
}

TEST_F(CommunicationManager, AddAttachDetachAndRemoveKeepTheListsRight)
{
    // One GUID is used for both the bind and the connected session, so lookup and removal have to
    // choose between the two lists.
    qe::CGuid const guid;
    // AddSession: one bind session per GUID, opened once.
    auto first = Bind(Parameters(L"Server", L"T", L"Agent", L"T", guid));
    // AddSession matches by GUID alone: the remote class Other is ignored, the first session comes
    // back and created stays at 1.
    EXPECT_EQ(first.get(), m_manager->AddSession(Parameters(L"Other", L"T", L"Agent", L"T", guid)).get());
    EXPECT_EQ(1, m_manager->created.load());
    EXPECT_EQ(ICommunicationObject::Opened, first->GetState());

    // A connected session with the same GUID: found first, and removed last.
    auto connected = Connected(Parameters(L"Server", L"T", L"Agent", L"T", guid));
    EXPECT_EQ(connected.get(), m_manager->FindSession(guid).get());
    // Takes out one session per call, here the bind one, and disposes it. The connected session of
    // the same GUID stays listed and undisposed; a second call would be needed for it.
    m_manager->RemoveSession(guid);
    EXPECT_TRUE(m_manager->GetBindSessions().empty());
    EXPECT_EQ(1, first->disposes.load());
    EXPECT_EQ(std::vector<ISession*>{connected.get()}, Raw(m_manager->GetSessions()));
    EXPECT_EQ(0, connected->disposes.load());

    // Attached twice, listed twice; one detach takes both entries and disposes nothing.
    m_manager->AttachSession(connected);
    EXPECT_EQ(2u, m_manager->GetSessions().size());
    m_manager->DetachSession(connected);
    EXPECT_TRUE(m_manager->GetSessions().empty());
    EXPECT_EQ(0, connected->disposes.load());
    EXPECT_FALSE(m_manager->FindSession(guid));
    m_manager->RemoveSession(guid); // nothing of that GUID: nothing happens
}

// Bind sessions leave by every way there is; the rest keep their order of
// creation and are each found by GUID, and a GUID that left binds anew.
TEST_F(CommunicationManager, BindSessionsKeepTheirOrderAndAreFoundAsOthersLeave)
{
    // Odd entries are Console and even ones Agent. The test takes 1 and 3 out of the middle and
    // binds the GUID of 1 again, which leaves 0, 2, 4, 5 and the new one in the full list, and 5
    // and the new one under Console.
    std::vector<SmartPtr<CAttachingTestSession>> bind;
    for (int i = 0; i < 6; ++i)
        bind.push_back(Bind(Parameters(L"Server", L"T", i % 2 ? L"Console" : L"Agent")));
    auto guidOf = [](SmartPtr<CAttachingTestSession> const& s) { return s->GetSessionParameters().GetSessionGuid(); };

    m_manager->RemoveSession(guidOf(bind[1]));
    // An announced close finds the session by the GUID in the parameters. It closes, unlists and
    // disposes it, so bind[3] ends with one dispose just like the removed bind[1].
    static_cast<velix::network::ICommunicationManagerEventSink&>(*m_manager).OnSessionClosed(
        bind[3]->GetSessionParameters());
    auto again = Bind(Parameters(L"Server", L"T", L"Console", L"T", guidOf(bind[1])));
    // bind still holds the removed session, so its address cannot have been used again and a
    // different pointer proves a different object.
    EXPECT_NE(again.get(), bind[1].get());
    // Six from the loop and one for the GUID that was bound again; the count would still be 6 if
    // the removed session had been handed out.
    EXPECT_EQ(7, m_manager->created.load());

    EXPECT_EQ((std::vector<ISession*>{bind[0].get(), bind[2].get(), bind[4].get(), bind[5].get(), again.get()}),
              Raw(m_manager->GetBindSessions()));
    EXPECT_EQ((std::vector<ISession*>{bind[5].get(), again.get()}), Raw(m_manager->GetBindSessions(L"Console")));
    // Sessions behind the removed ones have moved up in the list. Finding each by GUID shows that
    // the lookup still leads to the right session after that shift.
    for (auto const& s : {bind[0], bind[2], bind[4], bind[5], again})
        EXPECT_EQ(s.get(), m_manager->FindSession(guidOf(s)).get());
    EXPECT_FALSE(m_manager->FindSession(guidOf(bind[3])));
    EXPECT_EQ(1, bind[1]->disposes.load());
    EXPECT_EQ(1, bind[3]->disposes.load());

    // The same GUID written in capitals is the same GUID.
    qe::CGuid const lower(L"6b29fc40-ca47-1067-b31d-00dd010662da");
    auto const written = Bind(Parameters(L"Server", L"T", L"Agent", L"T", lower));
    EXPECT_EQ(written.get(), m_manager->FindSession(qe::CGuid(L"6B29FC40-CA47-1067-B31D-00DD010662DA")).get());
    EXPECT_EQ(written.get(),
              m_manager->AddSession(Parameters(L"Server", L"T", L"Agent", L"T",
                                               qe::CGuid(L"6B29FC40-CA47-1067-B31D-00DD010662DA")))
                  .get());
    EXPECT_EQ(8, m_manager->created.load());
}

// Many threads bind, look up and remove sessions of the same GUIDs on one
// manager: the list and its look-up by GUID agree all along and at the end,
// and every session is either listed or was disposed once.
TEST_F(CommunicationManager, BindSessionsOfSharedGuidsOnManyThreadsStayFoundByGuid)
{
    constexpr int kThreads = 8;
    constexpr int kGuids = 24;
    constexpr int kRounds = 30;
    // The constructor runs once for each element, so these are 24 different GUIDs. Filling the
    // vector from one value would give 24 equal ones and leave a single session to fight over.
    std::vector<qe::CGuid> const guids(kGuids);
    std::mutex madeLock;
    std::vector<SmartPtr<CAttachingTestSession>> made;
    // Keeps a reference to every session made, from whichever thread. That keeps addresses from
    // being used twice and lets the dispose counts be read at the end, when removed sessions would
    // otherwise be gone.
    m_manager->prepare = [&](CAttachingTestSession& s) {
        std::lock_guard lock(madeLock);
        made.emplace_back(&s);
    };
    velix::network::ICommunicationManagerEventSink& sink = *m_manager;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kGuids; ++i) {
                    // 7 and 24 share no factor, so each thread visits all 24 GUIDs once a round,
                    // from its own starting point. In round 0 thread 0 begins 0, 7, 14, 21, 4 and
                    // thread 1 begins 1, 8, 15, 22, 5, so threads keep meeting on the same GUIDs.
                    qe::CGuid const& guid = guids[(i * 7 + t + round) % kGuids];
                    SmartPtr<ISession> const added = m_manager->AddSession(Parameters(L"Server", L"T", L"Agent",
                                                                                      L"T", guid));
                    // Another thread may already have removed this session, so the test checks its
                    // GUID and says nothing about whether it is still listed. The local reference
                    // keeps it alive for the check.
                    EXPECT_EQ(guid, added->GetSessionParameters().GetSessionGuid());
                    // Null is a valid answer here, since another thread can remove the session
                    // between the two calls. A session of a different GUID is not.
                    if (SmartPtr<ISession> const found = m_manager->FindSession(guid)) {
                        EXPECT_EQ(guid, found->GetSessionParameters().GetSessionGuid());
                    }
                    // Four actions take turns, six times each in a round of 24: remove, announce
                    // closed, walk the list, leave bound. The last one makes sure that sessions
                    // also survive to be added again by others.
                    switch ((i + t + round) % 4) {
                    case 0:
                        m_manager->RemoveSession(guid);
                        break;
                    case 1:
                        sink.OnSessionClosed(Parameters(L"Server", L"T", L"Agent", L"T", guid));
                        break;
                    case 2:
                        // Others may have replaced what the copy holds meanwhile.
                        for (auto const& s : m_manager->GetBindSessions(L"Agent")) {
                            qe::CGuid const& listedGuid = s->GetSessionParameters().GetSessionGuid();
                            if (SmartPtr<ISession> const found = m_manager->FindSession(listedGuid)) {
                                EXPECT_EQ(listedGuid, found->GetSessionParameters().GetSessionGuid());
                            }
                        }
                        break;
                    default:
                        break;
                    }
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // The hook refers to locals of this test, while the manager lives on into TearDown, so it must
    // not stay set.
    m_manager->prepare = nullptr;

    SessionList const listed = m_manager->GetBindSessions();
    std::set<std::wstring> listedGuids;
    for (auto const& s : listed) {
        EXPECT_TRUE(listedGuids.insert(s->GetSessionParameters().GetSessionGuid().toString()).second)
            << "a GUID listed twice";
        // Checks one direction, from the list to the lookup, by address. The loop after it checks
        // the other: a GUID that is not listed must not be found, so the lookup keeps no entry for
        // a session that left.
        EXPECT_EQ(s.get(), m_manager->FindSession(s->GetSessionParameters().GetSessionGuid()).get());
    }
    for (auto const& guid : guids) {
        if (!listedGuids.count(guid.toString())) {
            EXPECT_FALSE(m_manager->FindSession(guid));
        }
    }
    std::vector<ISession*> const raw = Raw(listed);
    std::set<ISession*> const listedSessions(raw.begin(), raw.end());
    // Without this the final loop could pass while missing sessions: it can judge only those that
    // the hook recorded.
    ASSERT_EQ(static_cast<std::size_t>(m_manager->created.load()), made.size());
    // A session that a removal and an announced close both found is disposed by each.
    for (auto const& s : made)
        EXPECT_EQ(listedSessions.count(s.get()) == 1, s->disposes.load() == 0);
}

TEST_F(CommunicationManager, AnnouncedSessionsAreBoundAndClosed)
{
    velix::network::ICommunicationManagerEventSink& sink = *m_manager;
    CSessionParameters const announced = Parameters(L"Server");
    sink.OnSessionCreated(announced);
    sink.OnSessionCreated(announced);
    // An ASSERT, as front() on an empty list would be undefined.
    ASSERT_EQ(1u, m_manager->GetBindSessions().size());
    SmartPtr<CAttachingTestSession> bind(m_manager->GetBindSessions().front());
    EXPECT_EQ(ICommunicationObject::Opened, bind->GetState());

    auto connected = Connected(Parameters(L"Server"));
    // An announced close applies to connected sessions too, not just to those that were bound by
    // an announcement.
    sink.OnSessionClosed(connected->GetSessionParameters());
    EXPECT_EQ(ICommunicationObject::Closed, connected->GetState());
    EXPECT_TRUE(m_manager->GetSessions().empty()); // its own close detached it

    sink.OnSessionClosed(announced);
    EXPECT_EQ(ICommunicationObject::Closed, bind->GetState());
    EXPECT_EQ(1, bind->disposes.load());
    EXPECT_TRUE(m_manager->GetBindSessions().empty());
    sink.OnSessionClosed(announced); // gone already: nothing happens
}

namespace {

using velix::networkwraper::IVelixSessionInfoService;

// The server's session-information service as the manager sees it: two
// events that the session activities raise.
class CSessionAnnouncements final : public IVelixSessionInfoService {
public:
    SessionOpenedEvent& GetSessionOpenedEvent() override { return m_opened; }
    SessionClosedEvent& GetSessionClosedEvent() override { return m_closed; }
    // A manager closing on another thread may leave the event between the
    // look and the call: then nobody hears, as when it had gone before.
    void Opened(CSessionInfo const& session, CEndpointComponent const& endpoint)
    {
        try {
            if (!m_opened.IsEmpty())
                m_opened.Invoke(session, endpoint);
        } catch (qe::Guard::CEmptyDelegateException const&) {
        }
    }
    void Closed(CSessionInfo const& session)
    {
        try {
            if (!m_closed.IsEmpty())
                m_closed.Invoke(session);
        } catch (qe::Guard::CEmptyDelegateException const&) {
        }
    }

private:
    // Shared by both events, which keep its address. It has to be declared before them so that it
    // is built first and destroyed last.
    TCriticalSection m_lock;
    SessionOpenedEvent m_opened{&m_lock};
    SessionClosedEvent m_closed{&m_lock};
};

// Something else under the service's key.
class CNoAnnouncements final : public qe::IService {};

} // namespace

// With the session-information service in its locator, the open manager
// binds each session the server's activities announce and closes it again
// when it is announced closed; once the manager is closed it hears nothing.
TEST_F(CommunicationManager, SessionsAnnouncedByTheServerAreBoundWhileTheManagerIsOpen)
{
    SmartPtr<CSessionAnnouncements> const announcements(new CSessionAnnouncements);
    m_locator->Add(qe::TypeInfo(typeid(IVelixSessionInfoService)), SmartPtr<qe::IService>(announcements.get()));
    CCommunicationTimeout timeout;
    // A value the test can recognise on the bound session further down, to show that announced
    // sessions get the manager's time-outs.
    timeout.SetClientPollingTimeout(77);
    m_manager = SmartPtr<CTestManager>(new CTestManager(m_locator, timeout));
    IVelixSessionInfoService::CSessionInfo const child{L"S-1-5-21-1-2-3-1001", L"Server", L"Vantorel", qe::CGuid()};
    CEndpointComponent const self(L"Server", L"Vantorel", L"SRVP", L"S-1-5-21-1-2-3-1000");
    announcements->Opened(child, self); // not open yet: not subscribed
    EXPECT_TRUE(m_manager->GetBindSessions().empty());

    m_manager->Open();
    announcements->Opened(child, self);
    announcements->Opened(child, self); // the same GUID again: the same session
    ASSERT_EQ(1u, m_manager->GetBindSessions().size());
    SmartPtr<CAttachingTestSession> const bound(m_manager->GetBindSessions().front());
    EXPECT_EQ(ICommunicationObject::Opened, bound->GetState());
    CSessionParameters const& p = bound->GetSessionParameters();
    EXPECT_EQ(child.session, p.GetSessionGuid());
    // The remote address is put together from the session info: its first member becomes the ID,
    // the next two class and type, and the name stays empty. The local address is the announced
    // endpoint, taken over unchanged.
    CEndpointComponent const& remote = p.GetRemoteAddress().GetComponent();
    EXPECT_EQ((std::vector<std::wstring>{L"Server", L"Vantorel", L"", L"S-1-5-21-1-2-3-1001"}),
              (std::vector<std::wstring>{remote.GetClass(), remote.GetType(), remote.GetName(), remote.GetID()}));
    CEndpointComponent const& local = p.GetLocalAddress().GetComponent();
    EXPECT_EQ((std::vector<std::wstring>{L"Server", L"Vantorel", L"SRVP", L"S-1-5-21-1-2-3-1000"}),
              (std::vector<std::wstring>{local.GetClass(), local.GetType(), local.GetName(), local.GetID()}));
    EXPECT_EQ(77u, p.GetCommunicationTimeout().GetClientPollingTimeout());
    EXPECT_EQ(m_manager->FindSession(child.session).get(), bound.get());

    announcements->Closed(child);
    EXPECT_EQ(ICommunicationObject::Closed, bound->GetState());
    EXPECT_TRUE(m_manager->GetBindSessions().empty());

    m_manager->Close();
    announcements->Opened(child, self);
    EXPECT_TRUE(m_manager->GetBindSessions().empty());
    // Ignoring calls while closed would not be enough: the manager has to take its delegates out
    // of both events, or the service would go on calling an object that may be gone.
    EXPECT_TRUE(announcements->GetSessionOpenedEvent().IsEmpty());
    EXPECT_TRUE(announcements->GetSessionClosedEvent().IsEmpty());
}

TEST_F(CommunicationManager, AnotherServiceUnderTheAnnouncementsKeyIsABadCast)
{
    m_locator->Add(qe::TypeInfo(typeid(IVelixSessionInfoService)), SmartPtr<qe::IService>(new CNoAnnouncements));
    m_manager = SmartPtr<CTestManager>(new CTestManager(m_locator, CCommunicationTimeout()));
    // The key is present but the object behind it does not implement the interface. Open raises
    // then, and does not carry on as if no announcements were available.
    EXPECT_THROW(m_manager->Open(), EBadCastException);
}

// Sessions announced and closed on many threads at once: each ends bound
// exactly when its last announcement was an opening.
TEST_F(CommunicationManager, SessionsAnnouncedOnManyThreadsAreEachBoundOnce)
{
    SmartPtr<CSessionAnnouncements> const announcements(new CSessionAnnouncements);
    m_locator->Add(qe::TypeInfo(typeid(IVelixSessionInfoService)), SmartPtr<qe::IService>(announcements.get()));
    m_manager = SmartPtr<CTestManager>(new CTestManager(m_locator, CCommunicationTimeout()));
    m_manager->Open();
    constexpr int kThreads = 8;
    constexpr int kSessions = 20;
    CEndpointComponent const self(L"Server", L"Vantorel", L"", L"");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSessions; ++i) {
                // Every pass uses a GUID of its own, so threads do not compete for one session but
                // for the manager's list and lookup as a whole.
                IVelixSessionInfoService::CSessionInfo const info{std::to_wstring(t), L"Service", L"Agent",
                                                                  qe::CGuid()};
                announcements->Opened(info, self);
                announcements->Opened(info, self);
                m_manager->GetBindSessions(L"Server");
                if (i % 2 == 0)
                    announcements->Closed(info);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // 8 threads announce 20 sessions each, 160 in all. Those with even i, 10 per thread, are
    // closed again, which leaves 80 listed.
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kSessions / 2), m_manager->GetBindSessions().size());
    // Each session was announced twice, so 160 and not 320 shows that the second announcement
    // found the first one's session.
    EXPECT_EQ(kThreads * kSessions, m_manager->created.load());

    // Announcements still coming while the manager closes: none is left
    // subscribed, and none after the close binds a session.
    std::atomic<bool> closing{false};
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Runs at least 20 passes and then on until closing is set. As that happens after
            // Close has returned, announcements are sure to come during the close and not just
            // before it.
            for (int i = 0; i < kSessions || !closing.load(); ++i) {
                IVelixSessionInfoService::CSessionInfo const info{std::to_wstring(t), L"Service", L"Agent",
                                                                  qe::CGuid()};
                announcements->Opened(info, self);
                announcements->Closed(info);
            }
        });
    }
    m_manager->Close();
    closing = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(announcements->GetSessionOpenedEvent().IsEmpty());
    EXPECT_TRUE(announcements->GetSessionClosedEvent().IsEmpty());
    // Read after the join, so no thread can still raise the count. The late announcement must
    // leave it as it is, because nobody is subscribed any more.
    int const created = m_manager->created.load();
    announcements->Opened({L"late", L"Service", L"Agent", qe::CGuid()}, self);
    EXPECT_EQ(created, m_manager->created.load());
}

TEST_F(CommunicationManager, GetSessionLooksTheGuidUp)
{
    qe::CGuid const unknown;
    // GetSession and FindSession treat the same missing GUID differently: the first raises an
    // argument error, the second returns null. Both are checked against each mix of listed
    // sessions.
    auto const expectNone = [&](char const* what) {
        SCOPED_TRACE(what);
        EGeneric const none = RaisedError([&] { m_manager->GetSession(unknown); });
        EXPECT_EQ("ArgumentException", none.get_value("TypeName").as_string());
        EXPECT_EQ(L"sessionID", none.get_value("ArgumentName").as_wstring());
        EXPECT_EQ("velix::network::CCommunicationManager::GetSession", none.get_value("SourceFunction").as_string());
        EXPECT_FALSE(m_manager->FindSession(unknown));
    };
    expectNone("no session at all");
    // A server's one connected session is its parent link: a GUID of some
    // console must not be answered with it.
    auto a = Connected(Parameters(L"Server"));
    expectNone("one connected session of another GUID");
    auto bind = Bind(Parameters(L"Server"));
    expectNone("a connected and a bind session of other GUIDs");
    auto b = Connected(Parameters(L"Server"));
    expectNone("two connected sessions of other GUIDs");

    EXPECT_EQ(a.get(), m_manager->GetSession(a->GetSessionParameters().GetSessionGuid()).get());
    EXPECT_EQ(b.get(), m_manager->GetSession(b->GetSessionParameters().GetSessionGuid()).get());
    EXPECT_EQ(bind.get(), m_manager->GetSession(bind->GetSessionParameters().GetSessionGuid()).get());
}

TEST_F(CommunicationManager, CloseWalksEverySessionAndLetsNoErrorOut)
{
    std::vector<SmartPtr<CAttachingTestSession>> connected;
    for (int i = 0; i < 4; ++i)
        connected.push_back(Connected(Parameters(L"Server")));
    // The raising sessions have others behind them in both lists. A walk that stopped at the first
    // error would leave those with closes at 0.
    connected[1]->raiseOnClose = true;
    std::vector<SmartPtr<CAttachingTestSession>> bind;
    for (int i = 0; i < 3; ++i)
        bind.push_back(Bind(Parameters(L"Server")));
    bind[0]->raiseOnClose = true;
    m_manager->Open();

    m_manager->Close();

    EXPECT_EQ(ICommunicationObject::Closed, m_manager->GetState());
    // Each session closes itself out of the connected list as the walk goes:
    // every one of them was still closed, the raising one too.
    for (auto const& s : connected)
        EXPECT_EQ(1, s->closes.load());
    for (auto const& s : bind)
        EXPECT_EQ(1, s->closes.load());
    // The raising sessions left their lists and were disposed; the others stay as they closed.
    EXPECT_TRUE(m_manager->GetSessions().empty());
    // Bind sessions also call DetachSession as they close, but that leaves the bind list alone, so
    // the two that closed without an error are still listed and TearDown has to release them.
    EXPECT_EQ((std::vector<ISession*>{bind[1].get(), bind[2].get()}), Raw(m_manager->GetBindSessions()));
    EXPECT_EQ(1, connected[1]->disposes.load());
    EXPECT_EQ(1, bind[0]->disposes.load());
    EXPECT_EQ(0, connected[0]->disposes.load());
    // The heading is matched with its line end; the error's own text is looked up separately, as
    // it may stand in another line.
    EXPECT_TRUE(m_trace->Has(L"[velix::network::CCommunicationManager::OnClose] Close Exception\n"));
    EXPECT_TRUE(m_trace->Has(L"TestSessionClose"));
}

TEST_F(CommunicationManager, DisposeTracesAFailingCloseAndDropsTheEnvironment)
{
    auto s = Connected(Parameters(L"Server"));
    s->raiseOnClose = true;
    m_manager->Open();
    SmartPtr<ICommunicationManagerEnvironment> environment = m_manager->GetEnvironment();
    m_manager->Dispose();
    EXPECT_EQ(ICommunicationObject::Closed, m_manager->GetState());
    // The raise kept the session from detaching itself, so it was the manager that took it out and
    // disposed it.
    EXPECT_EQ(1, s->disposes.load());
    // The two getters differ after Dispose: the locator comes back null, the environment raises.
    EXPECT_FALSE(m_manager->GetServiceLocator());
    EXPECT_THROW(m_manager->GetEnvironment(), EGeneric);
    // Whoever still holds the environment may go on using it.
    EXPECT_TRUE(environment->GetMessageDecoder());
}

TEST_F(CommunicationManager, ConnectionLostIsReportedOnTheTransportThread)
{
    auto watched = Connected(Parameters(L"Server"));
    auto other = Connected(Parameters(L"Server"));
    auto bind = Bind(Parameters(L"Server"));
    SmartPtr<IKWBConnectionEvent> const receiver{SmartPtr<ICommunicationManager>(m_manager)};
    // Each call gets a thread of its own and is joined before the lambda returns, so the handler's
    // writes to reports need no lock.
    auto onTransport = [&](qe::CGuid const& guid) { std::thread([&] { receiver->OnConnectionEvent(guid); }).join(); };

    // Nobody listens: the session is left alone.
    onTransport(watched->GetSessionParameters().GetSessionGuid());
    EXPECT_EQ(ICommunicationObject::Opened, watched->GetState());
    EXPECT_EQ(2u, m_manager->GetSessions().size());

    // Filled inside the handler, because the test is about what the handler can see at that
    // moment: the session already marked closed and already off the list, not put right
    // afterwards.
    struct Report {
        std::thread::id thread;
        ISession* session;
        int state;
        std::size_t listed;
    };
    std::vector<Report> reports;
    CLostHandler handler{[&](SmartPtr<ICommunicationManager> manager, SmartPtr<ISession> session) {
        EXPECT_EQ(static_cast<ICommunicationManager*>(m_manager.get()), manager.get());
        reports.push_back({std::this_thread::get_id(), session.get(), session->GetState(),
                           manager->GetSessions().size()});
    }};
    handler.Subscribe(m_manager->GetConnectionLostEvent());
    onTransport(qe::CGuid()); // no session has that GUID
    EXPECT_TRUE(reports.empty());

    onTransport(watched->GetSessionParameters().GetSessionGuid());
    // An ASSERT, since the following lines index into reports.
    ASSERT_EQ(1u, reports.size());
    EXPECT_NE(std::this_thread::get_id(), reports[0].thread);
    EXPECT_EQ(watched.get(), reports[0].session);
    EXPECT_EQ(ICommunicationObject::Closed, reports[0].state);
    EXPECT_EQ(1u, reports[0].listed); // marked closed, it detached itself
    EXPECT_EQ(ICommunicationObject::Opened, other->GetState());

    onTransport(bind->GetSessionParameters().GetSessionGuid());
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(bind.get(), reports[1].session);
    EXPECT_EQ(ICommunicationObject::Closed, reports[1].state);
}

TEST_F(CommunicationManager, AHandlerThatRaisesStopsAtTheTransportBoundary)
{
    // Two sessions are needed: a reported loss closes its session and takes it off the list, so a
    // second event with the same GUID would find nothing and call no handler.
    auto s = Connected(Parameters(L"Server"));
    auto t = Connected(Parameters(L"Server"));
    SmartPtr<IKWBConnectionEvent> const receiver{SmartPtr<ICommunicationManager>(m_manager)};
    // Either would end the process if it left the call on the transport's thread.
    CLostHandler framework{[](SmartPtr<ICommunicationManager>, SmartPtr<ISession>) {
        qe::Guard::ThrowInvalidOperationException(L"HandlerFailed", QE_THROW_PLACE("quornel_test::Handler"));
    }};
    framework.Subscribe(m_manager->GetConnectionLostEvent());
    std::thread([&] { receiver->OnConnectionEvent(s->GetSessionParameters().GetSessionGuid()); }).join();
    EXPECT_TRUE(m_trace->Has(L"[velix::network::CCommunicationManager::OnConnectionEvent] invoke Exception\n"));
    EXPECT_TRUE(m_trace->Has(L"HandlerFailed"));

    // Drops the first handler, so that the next event reaches the plain one alone and its message
    // can have no other source.
    m_manager->GetConnectionLostEvent().Clear();
    CLostHandler plain{
        [](SmartPtr<ICommunicationManager>, SmartPtr<ISession>) { throw std::runtime_error("plain failure"); }};
    plain.Subscribe(m_manager->GetConnectionLostEvent());
    std::thread([&] { receiver->OnConnectionEvent(t->GetSessionParameters().GetSessionGuid()); }).join();
    EXPECT_TRUE(m_trace->Has(L"plain failure"));
    // The session is marked closed before the handler runs, so a failing handler does not leave it
    // open.
    EXPECT_EQ(ICommunicationObject::Closed, t->GetState());
}

TEST(CommunicationManagerEnvironment, MakesEachObjectOnceForConcurrentFirstCalls)
{
    SmartPtr<ICommunicationManager> manager = velix::network::CreateCommunicationManager(
        SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator), L"work", CCommunicationTimeout());
    SmartPtr<ICommunicationManagerEnvironment> environment = manager->GetEnvironment();
    EXPECT_EQ(environment.get(), manager->GetEnvironment().get());
    EXPECT_EQ(L"work", environment->GetWorkFolder());
    EXPECT_EQ(CCommunicationTimeout(), environment->GetCommunicationTimeout());

    // The second round starts after a Dispose, which shows that objects made anew are again made
    // once under the same race.
    for (int round = 0; round < 2; ++round) {
        constexpr int kThreads = 12;
        // encoder, stream factories, CSP factories, messaging factories, decoder
        std::vector<std::vector<void const*>> seen(kThreads, std::vector<void const*>(5));
        // A start gate: each thread counts itself down and spins until the last has arrived, so
        // the first calls fall as close together as possible.
        std::atomic<int> waiting{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                auto& row = seen[t];
                --waiting;
                while (waiting.load() > 0) {
                }
                // Half start with the encoder, which makes the factories it needs on
                // the way; the other half come from the other end.
                if (t % 2 == 0) {
                    // The returned SmartPtr is gone at the end of the line and the address alone
                    // is kept. The environment still holds the object, so addresses stay
                    // comparable. Each thread writes its own row and needs no lock.
                    row[0] = environment->GetMessageEncoder().get();
                    row[1] = environment->GetStreamFactories().get();
                    row[2] = environment->GetCSPMultiplexerFactories().get();
                    row[3] = environment->GetMessagingFactories().get();
                    row[4] = environment->GetMessageDecoder().get();
                } else {
                    row[4] = environment->GetMessageDecoder().get();
                    row[3] = environment->GetMessagingFactories().get();
                    row[2] = environment->GetCSPMultiplexerFactories().get();
                    row[1] = environment->GetStreamFactories().get();
                    row[0] = environment->GetMessageEncoder().get();
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        std::set<void const*> distinct;
        for (auto const& row : seen) {
            // Equal rows mean that all 12 threads got the same five objects; one made twice in the
            // race would show as a different address in some row.
            EXPECT_EQ(seen[0], row);
            distinct.insert(row.begin(), row.end());
        }
        EXPECT_EQ(5u, distinct.size());
        EXPECT_EQ(seen[0][0], environment->GetMessageEncoder().get());

        // Dispose lets go of all five; the next call makes new ones (the old
        // one is still held here, so its address cannot come back).
        SmartPtr<velix::data::IMessageEncoder> const old = environment->GetMessageEncoder();
        SmartPtr<qe::IDisposable>(environment)->Dispose();
        EXPECT_NE(old.get(), environment->GetMessageEncoder().get());
        // The check above made a new encoder and the factories it needs. Disposing again sends the
        // next round off with nothing made, so its threads race for first calls too.
        SmartPtr<qe::IDisposable>(environment)->Dispose();
    }
}

TEST_F(CommunicationManager, ASessionWorkingUnderItsLockWhileTheManagerClosesDoesNotDeadlock)
{
    auto session = Connected(Parameters(L"Server"));
    auto stays = Bind(Parameters(L"Server"));
    m_manager->Open();

    // The two promises force the dangerous overlap: the session thread holds its lock before Close
    // starts, and it calls the manager only after the Closing event shows that the close is under
    // way.
    std::promise<void> sessionLocked;
    std::promise<void> managerClosing;
    CObjectHandler closing{[&](SmartPtr<ICommunicationObject>) { managerClosing.set_value(); }};
    closing.Subscribe(m_manager->GetClosingEvent());

    // The session works on its own thread under its lock and calls its
    // manager (session lock, then manager) just as the manager closes
    // (manager lock, then the session).
    std::thread sessionThread([&] {
        TLock lock(session->Lock());
        sessionLocked.set_value();
        managerClosing.get_future().wait();
        // What a session reads of its manager while it connects or closes.
        EXPECT_EQ(session.get(), m_manager->FindSession(session->GetSessionParameters().GetSessionGuid()).get());
        EXPECT_TRUE(m_manager->GetEnvironment());
        EXPECT_TRUE(m_manager->GetServiceLocator());
    });
    sessionLocked.get_future().wait();
    std::thread managerThread([&] { m_manager->Close(); });

    // The joins run in a helper so that the test can give up waiting; a direct join would hang
    // with the deadlock.
    auto done = std::async(std::launch::async, [&] {
        sessionThread.join();
        managerThread.join();
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "the manager's close and a session's own work deadlocked\n");
        // After a deadlock neither thread can be joined, and the future's destructor would wait
        // for the helper for ever. Ending the process at once is the way out that does not hang as
        // well.
        std::_Exit(1);
    }
    EXPECT_EQ(ICommunicationObject::Closed, m_manager->GetState());
    EXPECT_EQ(1, session->closes.load());
    EXPECT_EQ(1, stays->closes.load());
}

TEST_F(CommunicationManager, SessionsComeAndGoOnManyThreadsWhileTheManagerCloses)
{
    m_manager->Open();
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++started;
            for (int i = 0; i < 20; ++i) {
                // Odd threads use Server and even ones Relay, so the filtered GetSessions call
                // runs over a list of mixed classes that changes under it.
                auto s = Connected(Parameters(t % 2 ? L"Server" : L"Relay"));
                m_manager->GetSessions(L"Server");
                m_manager->FindSession(s->GetSessionParameters().GetSessionGuid());
                if (i % 3 == 0)
                    m_manager->AddSession(Parameters(L"Server"));
                try {
                    s->Close(); // the manager may have closed it already
                } catch (EGeneric const&) {
                    ADD_FAILURE() << "close raised";
                }
                // True for i = 0, 5, 10 and 15, so each thread leaves four open sessions behind.
                // The manager's walk closes those it meets; later ones stay open.
                if (i % 5 == 0)
                    Connected(Parameters(L"Server")); // left for the manager to close
            }
        });
    }
    // Waits for half of the threads, so that Close falls into running work while others may still
    // be starting.
    while (started.load() < kThreads / 2) {
        std::this_thread::yield();
    }
    m_manager->Close();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(ICommunicationObject::Closed, m_manager->GetState());
    // A session that closed has detached itself, so whatever is still listed must be open. A
    // closed one here would mean that a detach was lost in the race.
    for (auto const& s : m_manager->GetSessions())
        EXPECT_EQ(ICommunicationObject::Opened, s->GetState()); // attached after the walk
}

} // namespace quornel_test
