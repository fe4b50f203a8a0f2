#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "qe/locator.h"
#include "quornel/communication_manager.h"
#include "ko/handle.h"
#include "quornel/extension_host.h"

#include "kwb_server_fixture.h"
#include "quornel_texts.h"

namespace quornel_test {

using velix::extension::CreateExtensionHost;
using velix::extension::CreateExtensionHostEvent;
using velix::extension::IExtensionHost;
using velix::extension::IExtensionHostEvent;
using velix::network::CCommunicationTimeout;
using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CEndpointPort;
using velix::network::CSessionParameters;
using velix::network::ICommunicationManager;
using velix::network::ISession;

namespace {

CSessionParameters Client(std::wstring const& id)
{
    return CSessionParameters(qe::CGuid(), CEndpointAddress(CEndpointComponent(L"Service", L"Agent", L"", id)),
                              CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"", L"")));
}

// What each of the six delegates heard, in slot order.
struct CHeard {
    int counts[6] = {};
    std::vector<qe::CGuid> sessions;
    std::vector<std::wstring> ports;
    SmartPtr<IExtensionHost> host;
    bool shutSeen = false;

    void Closed(CSessionParameters const& p) { ++counts[0], sessions.push_back(p.GetSessionGuid()); }
    void PortOpened(CEndpointPort const& p) { ++counts[1], ports.push_back(L"+" + p.GetName()); }
    void PortClosed(CEndpointPort const& p) { ++counts[2], ports.push_back(L"-" + p.GetName()); }
    void Opened(CSessionParameters const& p) { ++counts[3], sessions.push_back(p.GetSessionGuid()); }
    void Lost(CSessionParameters const& p) { ++counts[4], sessions.push_back(p.GetSessionGuid()); }
    void Shutdown()
    {
        ++counts[5];
        if (host)
            shutSeen = RaisedType([&] { host->GetCommunicationManager(); }) == "NullPointerException";
    }
    std::vector<int> Counts() const { return std::vector<int>(counts, counts + 6); }

    SmartPtr<IExtensionHostEvent> attached;
    ~CHeard()
    {
        if (!attached)
            return;
        attached->GetSessionClosedEvent().Remove(std::make_pair(this, &CHeard::Closed));
        attached->GetPortOpenedEvent().Remove(std::make_pair(this, &CHeard::PortOpened));
        attached->GetPortClosedEvent().Remove(std::make_pair(this, &CHeard::PortClosed));
        attached->GetSessionOpenedEvent().Remove(std::make_pair(this, &CHeard::Opened));
        attached->GetSessionLostEvent().Remove(std::make_pair(this, &CHeard::Lost));
        attached->GetShutdownEvent().Remove(std::make_pair(this, &CHeard::Shutdown));
    }

    void Attach(IExtensionHostEvent& event)
    {
        attached = SmartPtr<IExtensionHostEvent>(&event);
        event.GetSessionClosedEvent().Add(std::make_pair(this, &CHeard::Closed));
        event.GetPortOpenedEvent().Add(std::make_pair(this, &CHeard::PortOpened));
        event.GetPortClosedEvent().Add(std::make_pair(this, &CHeard::PortClosed));
        event.GetSessionOpenedEvent().Add(std::make_pair(this, &CHeard::Opened));
        event.GetSessionLostEvent().Add(std::make_pair(this, &CHeard::Lost));
        event.GetShutdownEvent().Add(std::make_pair(this, &CHeard::Shutdown));
    }
};

class ExtensionHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", CCommunicationTimeout());
        m_event = CreateExtensionHostEvent();
        m_host = CreateExtensionHost(m_manager, m_event);
    }
    void TearDown() override
    {
        m_host->Shutdown();
        m_manager->Dispose();
    }

    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<ICommunicationManager> m_manager;
    SmartPtr<IExtensionHostEvent> m_event;
    SmartPtr<IExtensionHost> m_host;
};

} // namespace

TEST(ExtensionHostCreate, RefusesNullArgumentsAndHandsBackItsOwnEvent)
{
    SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
    SmartPtr<ICommunicationManager> const manager =
        velix::network::CreateCommunicationManager(locator, L"", CCommunicationTimeout());
    SmartPtr<IExtensionHostEvent> const event = CreateExtensionHostEvent();
    EXPECT_EQ("NullArgumentException", RaisedType([&] { CreateExtensionHost(nullptr, event); }));
    EXPECT_EQ("NullArgumentException", RaisedType([&] { CreateExtensionHost(manager, nullptr); }));

    {
        SmartPtr<IExtensionHost> const host = CreateExtensionHost(manager, event);
        EXPECT_EQ(event.get(), host->GetHostEvent().get());
        EXPECT_EQ(manager.get(), host->GetCommunicationManager().get());
        EXPECT_FALSE(manager->GetConnectionLostEvent().IsEmpty());
    }
    // A host released without a shutdown detaches itself from the manager.
    EXPECT_TRUE(manager->GetConnectionLostEvent().IsEmpty());
    manager->Dispose();
}

TEST_F(ExtensionHost, SixDistinctDelegatesEachKeepTheirOwnHandlers)
{
    CHeard heard;
    heard.Attach(*m_event);
    m_event->GetSessionOpenedEvent().Invoke(Client(L"a"));
    m_event->GetSessionClosedEvent().Invoke(Client(L"a"));
    EXPECT_EQ((std::vector<int>{1, 0, 0, 1, 0, 0}), heard.Counts());
    m_event->GetSessionOpenedEvent().Clear();
    EXPECT_FALSE(m_event->GetSessionClosedEvent().IsEmpty());
}

TEST_F(ExtensionHost, ALostConnectionReachesTheLostEventWithTheSessionsParameters)
{
    CHeard heard;
    heard.Attach(*m_event);
    CSessionParameters const parameters = Client(L"agent-1");
    SmartPtr<ISession> const session = m_manager->CreateSession(parameters);
    m_manager->GetConnectionLostEvent().Invoke(m_manager, session);
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 1, 0}), heard.Counts());
    EXPECT_EQ(std::vector<qe::CGuid>{parameters.GetSessionGuid()}, heard.sessions);
    session->Dispose();
}

TEST_F(ExtensionHost, ShutdownRaisesOnceDetachesAndLeavesTheHostShut)
{
    CHeard heard;
    heard.Attach(*m_event);
    heard.host = m_host;
    m_host->Shutdown();
    m_host->Shutdown();
    heard.host = nullptr;
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 0, 1}), heard.Counts());
    EXPECT_TRUE(heard.shutSeen);
    EXPECT_TRUE(m_manager->GetConnectionLostEvent().IsEmpty());
    EXPECT_EQ("NullPointerException", RaisedType([&] { m_host->GetHostEvent(); }));
    EXPECT_EQ("NullPointerException", RaisedType([&] { m_host->GetSessions(); }));
    EXPECT_EQ("NullPointerException", RaisedType([&] { m_host->FindSession(qe::CGuid()); }));
    EXPECT_EQ("NullPointerException",
              RaisedType([&] { m_host->CreateRequestChannel(qe::CGuid(), CEndpointPort(L"X", 0, L"")); }));
    EXPECT_EQ("NullPointerException", RaisedType([&] { m_host->OpenPort(CEndpointPort(L"X", 0, L"")); }));
    EXPECT_EQ("NullPointerException", RaisedType([&] { m_host->ClosePort(CEndpointPort(L"X", 0, L"")); }));
}

TEST_F(ExtensionHost, UnknownSessionsAreNotFoundAndGetNoChannel)
{
    EXPECT_FALSE(m_host->FindSession(qe::CGuid()));
    EXPECT_TRUE(m_host->GetSessions().empty());
    EXPECT_EQ("ArgumentException",
              RaisedType([&] { m_host->CreateRequestChannel(qe::CGuid(), CEndpointPort(L"X", 0, L"")); }));
}

namespace {

// A reply's callback that ends the reply.
struct CCallbacks {
    std::atomic<int> calls{0};
    std::string ended;
    SmartPtr<velix::network::IRequestContext> context;

    void On(SmartPtr<velix::IAsyncHandle> handle)
    {
        ended = RaisedType([&] { context->EndReply(handle); });
        ++calls;
        done.Set();
    }
    TEvent done{true, false};
    velix::AsyncCallback Delegate()
    {
        velix::AsyncCallback callback;
        callback.Add(std::make_pair(this, &CCallbacks::On));
        return callback;
    }
};

// The host over the server's real runtime: client sessions posted through
// the host's transport and announced to the manager as the server does.
class ExtensionHostOnServer : public KWBServerRuntime {
protected:
    void SetUp() override
    {
        KWBServerRuntime::SetUp();
        m_event = CreateExtensionHostEvent();
        m_host = CreateExtensionHost(m_manager, m_event);
    }
    void TearDown() override
    {
        m_host->Shutdown();
        KWBServerRuntime::TearDown();
    }

    // A client session the packet server knows and the manager was told of;
    // the server's port answers the one OpenSession.
    qe::CGuid Announced()
    {
        CEndpointPort const port(L"Vantorel", 0, L"");
        SmartPtr<velix::network::IReplyChannelListener> const listener = m_host->OpenPort(port);
        std::thread server([&] {
            auto const context = listener->AcceptChannel()->ReceiveRequest();
            context->Reply(velix::messaging::CreateMessage(0, L"OpenSession.Response", L""));
        });
        qe::CGuid const session;
        CAnswer const answer =
            Request(session, ZEMP_COMMAND_OPEN_SESSION, ClientRequest(L"OpenSession", L"Vantorel"), m_agent.Get());
        server.join();
        m_host->ClosePort(port);
        EXPECT_EQ(0u, answer.code);
        SmartPtr<velix::network::ICommunicationManagerEventSink>(m_manager)->OnSessionCreated(Client(session));
        return session;
    }

    static CSessionParameters Client(qe::CGuid const& session)
    {
        return CSessionParameters(session, ClientAddress(),
                                  CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"SRV1", L"")));
    }

    CCallerToken m_agent{L"S-1-5-21-1004336348-1177238915-682003330-1001"};
    SmartPtr<IExtensionHostEvent> m_event;
    SmartPtr<IExtensionHost> m_host;
};

} // namespace

TEST_F(ExtensionHostOnServer, PortsOpenedThroughTheHostServeClientsAndRaiseThePortEvents)
{
    CHeard heard;
    heard.Attach(*m_event);
    qe::CGuid const session = Announced();
    CEndpointPort const port(L"Extension", 0, L"");
    SmartPtr<velix::network::IReplyChannelListener> const listener = m_host->OpenPort(port);
    CCallbacks callbacks;
    std::string second;
    std::thread server([&] {
        auto const context = listener->AcceptChannel()->ReceiveRequest();
        SmartPtr<velix::messaging::IMessage> const reply =
            velix::messaging::CreateMessage(0, L"Hello.Response", context->GetRequestMessage()->GetBody());
        // The callback may end the reply itself, on whatever thread it runs.
        callbacks.context = context;
        context->BeginReply(reply, callbacks.Delegate(), SmartPtr<SmartPtrObj>());
        // Once the client has it: one reply per request.
        if (callbacks.done.Signaled(20000))
            second = RaisedType([&] { context->Reply(reply); });
    });
    CAnswer const answer =
        Request(session, ZEMP_COMMAND_MESSAGE, ClientRequest(L"Hello", L"Extension", L"hi"), m_agent.Get());
    server.join();
    m_host->ClosePort(port);
    ASSERT_EQ(0u, answer.code);
    EXPECT_EQ(L"hi", Decode(answer.body)->GetBody());
    EXPECT_EQ(1, callbacks.calls.load());
    EXPECT_EQ("nothing", callbacks.ended);
    EXPECT_EQ("InvalidOperationException", second);
    EXPECT_EQ((std::vector<std::wstring>{L"+Vantorel", L"-Vantorel", L"+Extension", L"-Extension"}), heard.ports);
    EXPECT_EQ(velix::network::ICommunicationObject::Closed, listener->GetState());
}

TEST_F(ExtensionHostOnServer, SessionsAreFoundByTheirOwnGuidAndChannelsReachExactlyThatClient)
{
    qe::CGuid const first = Announced();
    qe::CGuid const second = Announced();
    ASSERT_TRUE(m_host->FindSession(first));
    EXPECT_EQ(second, m_host->FindSession(second)->GetSessionParameters().GetSessionGuid());
    EXPECT_FALSE(m_host->FindSession(qe::CGuid()));
    std::vector<qe::CGuid> listed;
    for (auto const& session : m_host->GetSessions())
        listed.push_back(session->GetSessionParameters().GetSessionGuid());
    EXPECT_EQ((std::vector<qe::CGuid>{first, second}), listed);
    // On the server every client session is a bind session: the manager's
    // own lookup follows the GUID too.
    EXPECT_EQ(first, m_manager->GetSession(first)->GetSessionParameters().GetSessionGuid());
    EXPECT_EQ(second, m_manager->GetSession(second)->GetSessionParameters().GetSessionGuid());

    SmartPtr<velix::network::IRequestChannel> const channel =
        m_host->CreateRequestChannel(second, CEndpointPort(L"ZemClient", 443, L""));
    channel->Open();
    auto const handle = channel->BeginRequest(velix::messaging::CreateMessage(0, L"Ask", L"q"));
    servicehost::PostponedEvent const polled = PostPoll(second, m_agent.Get()).get();
    CAnswer const event = Parse(polled.code, polled.answer);
    ASSERT_EQ(ZEMP_PACKET_EVENT, event.header.m_wType);
    EXPECT_EQ(second, qe::CGuid(event.header.m_guidSessionId));
    CAnswer const taken = Post(Packet(ZEMP_PACKET_REQUEST, ZEMP_COMMAND_MESSAGE, second, event.header.m_guidTaskId,
                                      Encode(velix::messaging::CreateMessage(0, L"Ask.Response", L"a"))),
                               m_agent.Get());
    EXPECT_EQ(0u, taken.code);
    EXPECT_EQ(L"a", channel->EndRequest(handle)->GetBody());
}

} // namespace quornel_test
