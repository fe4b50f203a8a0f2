#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/handle.h"
#include "ko/strings.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "platform/sync.h"
#include "qe/async_delete_file_service.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "quornel/channel_factory.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message_codec.h"
#include "quornel/stream_factories.h"
#include "quornel/server/handle_smart_ptr.h"

#include "eventually.h"
#include "kwb_server_fixture.h"
#include "outside_tools.h"
#include "quornel_texts.h"

namespace quornel_test {

using velix::messaging::HeaderKey;
using velix::messaging::IMessage;
using velix::network::CEndpointPort;
using velix::network::ICommunicationObject;
using velix::network::IReplyChannel;
using velix::network::IReplyChannelListener;

namespace {

HeaderKey Key(wchar_t const* name) { return HeaderKey(name, velix::messaging::EnvelopeNamespace); }

// What the server's handler saw of one request.
struct CSeen {
    std::wstring action;
    std::wstring session;
    std::wstring userSid;
    std::wstring userName;
    std::wstring tokenSid; // of the token in "vq:UserToken"
    int tokenHeaders = 0;
    std::string encoded; // what encoding it again raised
};

// Accepts on a listener until it closes, answering each request with the
// responder's message (the request's action and ".Response" by default).
class CAcceptor {
public:
    using Responder = std::function<SmartPtr<IMessage>(SmartPtr<IMessage> const&)>;

    explicit CAcceptor(SmartPtr<IReplyChannelListener> listener, Responder responder = {})
        : m_listener(std::move(listener)), m_responder(std::move(responder))
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~CAcceptor()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    // The type name of what ended the accepting.
    std::string Join()
    {
        m_thread.join();
        return m_ended;
    }

    std::vector<CSeen> Seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    void Run()
    {
        try {
            for (;;) {
                SmartPtr<IReplyChannel> channel;
                try {
                    channel = m_listener->AcceptChannel();
                } catch (qe::Guard::CInvalidOperationException const&) {
                    continue; // another acceptor took the request
                }
                auto const context = channel->ReceiveRequest();
                SmartPtr<IMessage> const request = context->GetRequestMessage();
                Record(request);
                SmartPtr<IMessage> const reply =
                    m_responder ? m_responder(request)
                                : velix::messaging::CreateMessage(
                                      0, request->GetHeaders()->GetWellKnownHeaders().GetAction() + L".Response",
                                      request->GetBody());
                context->Reply(reply);
            }
        } catch (EGeneric const& e) {
            m_ended = e.get_value("TypeName").as_string();
        }
    }

    void Record(SmartPtr<IMessage> const& request)
    {
        CSeen seen;
        auto const headers = request->GetHeaders();
        auto& known = headers->GetWellKnownHeaders();
        seen.action = known.GetAction();
        seen.session = known.GetSessionID();
        if (headers->FindHeader(Key(L"vq:UserSid")))
            seen.userSid = known.GetUserSid();
        if (headers->FindHeader(Key(L"vq:UserName")))
            seen.userName = known.GetUserName();
        for (std::uint64_t i = 0; i < headers->GetCount(); ++i) {
            if (headers->GetHeader(i)->GetName() == L"vq:UserToken")
                ++seen.tokenHeaders;
        }
        if (auto const token = headers->FindHeader(Key(L"vq:UserToken"))) {
            _value_t const value = token->GetValue();
            // As the server's handlers read it.
            if (value.is_object())
                seen.tokenSid = TokenSid(value_cast<SmartPtr<qe::CHandleSmartPtr const>>(value)->GetHandle());
        }
        // A handler may pass the request on: it encodes with the token in it.
        seen.encoded = RaisedType([&] {
            SmartPtr<velix::data::IReadStream> const stream(
                velix::data::CreateMessageEncoder(SmartPtr<velix::data::ICSPMultiplexerFactories>(),
                                                  velix::data::CreateStreamFactories())
                    ->Execute(request));
            BYTE buffer[4096];
            while (stream->Read(buffer, sizeof buffer) != 0) {
            }
        });
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(seen);
    }

    SmartPtr<IReplyChannelListener> m_listener;
    Responder m_responder;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<CSeen> m_seen;
    std::string m_ended;
};

wchar_t const kAgentSid[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";
wchar_t const kOtherSid[] = L"S-1-5-21-1004336348-1177238915-682003330-1002";

class KWBServer : public KWBServerRuntime {
protected:
    SmartPtr<IReplyChannelListener> OpenServerPort(std::wstring const& name = L"Vantorel")
    {
        return m_manager->GetEndpointDispatcher()->CreateReplyChannelListener(CEndpointPort(name, 0, L""));
    }

    void CloseServerPort(std::wstring const& name = L"Vantorel")
    {
        m_manager->GetEndpointDispatcher()->RemoveReplyChannelListener(CEndpointPort(name, 0, L""));
    }

    // Opens a session for the caller; the server's port must be open.
    qe::CGuid OpenSession(CCallerToken const& caller)
    {
        qe::CGuid const session;
        CAnswer const answer =
            Request(session, ZEMP_COMMAND_OPEN_SESSION, ClientRequest(L"OpenSession", L"Vantorel"), caller.Get());
        EXPECT_EQ(0u, answer.code);
        EXPECT_EQ(ZEMP_COMMAND_OPEN_SESSION, answer.header.m_wCommandId);
        return session;
    }

    velix::network::CSessionParameters ClientSession(qe::CGuid const& session)
    {
        using namespace velix::network;
        return CSessionParameters(session, ClientAddress(),
                                  CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"SRV1", L""),
                                                   CEndpointPort(L"Vantorel", 8443, L""), L""));
    }

    SmartPtr<velix::network::IRequestChannel> ChannelToClient(qe::CGuid const& session)
    {
        SmartPtr<velix::network::IRequestChannelFactory> const factory =
            m_kwb->GetRequestFactory()->CreateRequestChannelFactory(ClientSession(session));
        SmartPtr<velix::network::IRequestChannel> channel = factory->CreateChannel(CEndpointPort(L"ZemClient", 443, L""));
        channel->Open();
        return channel;
    }

    // The client's side of a server request: its poll takes the event out and
    // its answer goes back under the event's task.
    SmartPtr<IMessage> PollForEvent(qe::CGuid const& session, HANDLE token, GUID* task)
    {
        servicehost::PostponedEvent const polled = PostPoll(session, token).get();
        CAnswer const event = Parse(polled.code, polled.answer);
        EXPECT_EQ(0u, event.code);
        EXPECT_EQ(ZEMP_PACKET_EVENT, event.header.m_wType);
        EXPECT_EQ(ZEMP_COMMAND_MESSAGE, event.header.m_wCommandId);
        *task = event.header.m_guidTaskId;
        return event.body.empty() ? SmartPtr<IMessage>() : Decode(event.body);
    }

    CCallerToken m_agent{kAgentSid};
};

// Counts what the manager tells its connection-lost handlers, and checks that
// the packet layer is free to be called from inside the handler.
struct CLostSessions {
    std::mutex mutex;
    std::vector<qe::CGuid> lost;
    CClockedPort* port = nullptr;

    void OnLost(SmartPtr<velix::network::ICommunicationManager>, SmartPtr<velix::network::ISession> session)
    {
        qe::CGuid const guid = session->GetSessionParameters().GetSessionGuid();
        // Would never return if the packet layer still held its lock.
        port->HasSession(guid);
        std::lock_guard<std::mutex> lock(mutex);
        lost.push_back(guid);
    }
};

} // namespace

TEST_F(KWBServer, ARequestReachesItsPortWithTheCallersIdentityAndItsReplyIsTheAnswer)
{
    CAcceptor acceptor(OpenServerPort());
    qe::CGuid const session;
    qe::CGuid const forged;
    SmartPtr<IMessage> const open = ClientRequest(L"OpenSession", L"vantorel", L"hello");
    auto const headers = open->GetHeaders();
    // What the client writes about itself: the SID and name stay, a token
    // header and another session id do not.
    headers->GetWellKnownHeaders().SetUserSid(L"S-1-5-21-9-9-9-500");
    headers->GetWellKnownHeaders().SetUserName(L"someone");
    headers->GetWellKnownHeaders().SetSessionID(forged.toString());
    headers->Add(Key(L"vq:UserToken"), _value_t(std::wstring(L"forged")));
    GUID task{};
    CAnswer const answer = Request(session, ZEMP_COMMAND_OPEN_SESSION, open, m_agent.Get(), &task);

    ASSERT_EQ(0u, answer.code);
    EXPECT_EQ(ZEMP_PACKET_RESPONSE, answer.header.m_wType);
    EXPECT_EQ(ZEMP_COMMAND_OPEN_SESSION, answer.header.m_wCommandId);
    EXPECT_EQ(qe::CGuid(task), qe::CGuid(answer.header.m_guidTaskId));
    EXPECT_EQ(session, qe::CGuid(answer.header.m_guidSessionId));
    SmartPtr<IMessage> const reply = Decode(answer.body);
    auto& known = reply->GetHeaders()->GetWellKnownHeaders();
    EXPECT_EQ(L"OpenSession.Response", known.GetAction());
    EXPECT_EQ(L"hello", reply->GetBody());
    EXPECT_EQ(open->GetHeaders()->GetWellKnownHeaders().GetMessageID(), known.GetRelatesTo());
    EXPECT_EQ(L"agent-1", known.GetTo()->GetComponent().GetID());
    EXPECT_EQ(session, qe::CGuid(known.GetSessionID()));

    CloseServerPort();
    EXPECT_EQ("AbortOperationException", acceptor.Join());
    std::vector<CSeen> const seen = acceptor.Seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(L"OpenSession", seen[0].action);
    EXPECT_EQ(session, qe::CGuid(seen[0].session));
    EXPECT_EQ(L"S-1-5-21-9-9-9-500", seen[0].userSid);
    EXPECT_EQ(L"someone", seen[0].userName);
    EXPECT_EQ(1, seen[0].tokenHeaders);
    EXPECT_EQ(kAgentSid, seen[0].tokenSid);
    EXPECT_EQ("nothing", seen[0].encoded);
}

TEST_F(KWBServer, RepliesCarryTheCommandOfTheirExchange)
{
    CAcceptor acceptor(OpenServerPort());
    qe::CGuid const session = OpenSession(m_agent);
    struct Case {
        char const* name;
        std::uint16_t command;
        wchar_t const* action;
    };
    // CloseSession last: its reply ends the session.
    Case const cases[] = {{"a message", ZEMP_COMMAND_MESSAGE, L"GetZemConfiguration"},
                          {"a close", ZEMP_COMMAND_CLOSE_SESSION, L"CloseSession"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CAnswer const answer = Request(session, c.command, ClientRequest(c.action, L"Vantorel"), m_agent.Get());
        ASSERT_EQ(0u, answer.code);
        EXPECT_EQ(c.command, answer.header.m_wCommandId);
        EXPECT_EQ(std::wstring(c.action) + L".Response",
                  Decode(answer.body)->GetHeaders()->GetWellKnownHeaders().GetAction());
    }
    EXPECT_FALSE(m_port->HasSession(session));
    CloseServerPort();
    acceptor.Join();
}

TEST_F(KWBServer, ARequestForAPortNobodyOpenedIsAnsweredWithAnException)
{
    CAcceptor acceptor(OpenServerPort());
    qe::CGuid const session = OpenSession(m_agent);
    CAnswer const answer =
        Request(session, ZEMP_COMMAND_MESSAGE, ClientRequest(L"GetZemHierarchy", L"Nowhere"), m_agent.Get());
    ASSERT_EQ(0u, answer.code);
    EXPECT_EQ(ZEMP_PACKET_RESPONSE, answer.header.m_wType);
    EXPECT_EQ(ZEMP_COMMAND_MESSAGE, answer.header.m_wCommandId);
    SmartPtr<IMessage> const reply = Decode(answer.body);
    EXPECT_EQ(L"Exception", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    EXPECT_NE(std::wstring::npos, reply->GetBody().find(L"Nowhere")) << reply->GetBody();
    CloseServerPort();
    acceptor.Join();
    EXPECT_EQ(1u, acceptor.Seen().size()); // the OpenSession only
}

// An exception reply leaves the machine with its kind and text, and without
// the place of the throw in the server's code; the server's own exception
// keeps it for its trace.
TEST_F(KWBServer, ExceptionRepliesLeaveThePlaceOfTheThrowBehind)
{
    std::mutex lock;
    std::vector<std::string> thrownNames;
    CAcceptor acceptor(OpenServerPort(), [&](SmartPtr<IMessage> const& request) {
        std::wstring const action = request->GetHeaders()->GetWellKnownHeaders().GetAction();
        if (action == L"OpenSession")
            return velix::messaging::CreateMessage(0, action + L".Response", request->GetBody());
        try {
            qe::Guard::ThrowInvalidOperationException(L"Frobnicate", QE_THROW_PLACE("Test::Respond"));
        } catch (EGeneric const& e) {
            std::lock_guard<std::mutex> guard(lock);
            for (named_value const& value : e.values())
                thrownNames.push_back(value.first);
            return velix::messaging::CreateExceptionMessage(0, e);
        }
    });
    qe::CGuid const session = OpenSession(m_agent);
    for (wchar_t const* port : {L"Vantorel", L"Nowhere"}) {
        SCOPED_TRACE(std::string(port, port + std::wcslen(port)));
        CAnswer const answer = Request(session, ZEMP_COMMAND_MESSAGE, ClientRequest(L"GetZemHierarchy", port), m_agent.Get());
        ASSERT_EQ(0u, answer.code);
        SmartPtr<IMessage> const reply = Decode(answer.body);
        EXPECT_EQ(L"Exception", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
        EXPECT_EQ(session, qe::CGuid(reply->GetHeaders()->GetWellKnownHeaders().GetSessionID()));
        EGeneric const sent = velix::messaging::ParseMessageException(reply);
        EXPECT_TRUE(sent.get_value("TypeName").has_value()) << reply->GetBody();
        for (char const* name : {"SourceFile", "SourceLine", "SourceFunction"})
            EXPECT_FALSE(sent.get_value(name).has_value()) << name << ": " << reply->GetBody();
    }
    CloseServerPort();
    acceptor.Join();
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_NE(std::find(thrownNames.begin(), thrownNames.end(), "SourceFunction"), thrownNames.end());
}

TEST_F(KWBServer, ClosingAPortWakesItsAcceptorAndTheSamePortOpensAgain)
{
    SmartPtr<velix::network::IKWBListener> const listener = m_kwb->GetListener();
    CEndpointPort const port(L"Vantorel", 0, L"");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        SmartPtr<IReplyChannelListener> const opened = OpenServerPort();
        EXPECT_EQ("ArgumentException", RaisedType([&] { listener->OpenPort(port); }));
        // Begun here, so the close cannot come before the accept.
        auto const waiting = opened->BeginAcceptChannel();
        std::promise<std::string> ended;
        std::thread waiter([&] { ended.set_value(RaisedType([&] { opened->EndAcceptChannel(waiting); })); });
        CloseServerPort();
        waiter.join();
        EXPECT_EQ("AbortOperationException", ended.get_future().get());
        EXPECT_EQ(ICommunicationObject::Closed, opened->GetState());
    }
    // A port that is not open closes quietly.
    listener->ClosePort(port);
}

TEST_F(KWBServer, ARequestStillQueuedWhenItsPortClosesFailsInsteadOfHanging)
{
    SmartPtr<IReplyChannelListener> const opened = OpenServerPort();
    qe::CGuid const session;
    std::promise<CAnswer> posted;
    std::thread client([&] {
        posted.set_value(
            Request(session, ZEMP_COMMAND_OPEN_SESSION, ClientRequest(L"OpenSession", L"Vantorel"), m_agent.Get()));
    });
    // Nobody accepts: once the request waits in the queue, close the port.
    auto const queued = opened->BeginAcceptChannel();
    queued->WaitCompleted();
    CloseServerPort();
    EXPECT_EQ("AbortOperationException", RaisedType([&] { opened->EndAcceptChannel(queued); }));
    client.join();
    EXPECT_EQ(1235u, posted.get_future().get().code);
}

// A handler that gives up on a request closes its channel: the client hears
// the abort at once instead of waiting for its own time-out. A channel that
// replied first keeps its reply.
TEST_F(KWBServer, ClosingAChannelThatNeverRepliedAbortsTheClientsRequestAtOnce)
{
    SmartPtr<IReplyChannelListener> const opened = OpenServerPort();
    struct Case {
        char const* name;
        bool reply;
        void (*close)(IReplyChannel&);
        DWORD code;
    } const cases[] = {
        {"closed", false, [](IReplyChannel& c) { c.Close(); }, 1235u},
        {"closed if opened", false, [](IReplyChannel& c) { c.CloseIfOpened(); }, 1235u},
        {"replied, then closed", true, [](IReplyChannel& c) { c.Close(); }, 0u},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        qe::CGuid const session;
        std::promise<CAnswer> posted;
        std::future<CAnswer> answered = posted.get_future();
        std::thread client([&] {
            posted.set_value(Request(session, ZEMP_COMMAND_OPEN_SESSION, ClientRequest(L"OpenSession", L"Vantorel"),
                                     m_agent.Get()));
        });
        SmartPtr<IReplyChannel> const channel = opened->AcceptChannel();
        channel->Open();
        auto const context = channel->ReceiveRequest();
        if (c.reply)
            context->Reply(velix::messaging::CreateMessage(0, L"OpenSession.Response", L""));
        c.close(*channel);
        // Only a bound on a failure: the abort is due before the close returns.
        bool const prompt = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!prompt)
            m_kwb->Dispose(); // lets the client go
        client.join();
        ASSERT_TRUE(prompt);
        EXPECT_EQ(c.code, answered.get().code);
        // A second close changes nothing.
        c.close(*channel);
    }
    CloseServerPort();
}

TEST_F(KWBServer, AnotherCallerInAnOpenSessionIsRefusedAndNeverServed)
{
    CAcceptor acceptor(OpenServerPort());
    qe::CGuid const session = OpenSession(m_agent);
    CCallerToken const other(kOtherSid);
    CAnswer const refused =
        Request(session, ZEMP_COMMAND_MESSAGE, ClientRequest(L"GetZemHierarchy", L"Vantorel"), other.Get());
    EXPECT_EQ(5u, refused.code);
    CloseServerPort();
    acceptor.Join();
    EXPECT_EQ(1u, acceptor.Seen().size());
}

TEST_F(KWBServer, AServerRequestGoesOutOnTheClientsPollAndItsAnswerIsTheReply)
{
    CAcceptor acceptor(OpenServerPort());
    qe::CGuid const session = OpenSession(m_agent);
    SmartPtr<velix::network::IRequestChannel> const channel = ChannelToClient(session);
    SmartPtr<IMessage> const request = velix::messaging::CreateMessage(0, L"InvokeCommand", L"run");
    auto const handle = channel->BeginRequest(request);

    GUID task{};
    SmartPtr<IMessage> const event = PollForEvent(session, m_agent.Get(), &task);
    ASSERT_TRUE(event);
    auto& known = event->GetHeaders()->GetWellKnownHeaders();
    EXPECT_EQ(L"InvokeCommand", known.GetAction());
    EXPECT_EQ(L"run", event->GetBody());
    EXPECT_EQ(L"ZemClient", known.GetTo()->GetPort().GetName());
    EXPECT_EQ(session, qe::CGuid(known.GetSessionID()));

    SmartPtr<IMessage> const answer = velix::messaging::CreateMessage(0, L"InvokeCommand.Response", L"done");
    answer->GetHeaders()->GetWellKnownHeaders().SetRelatesTo(known.GetMessageID());
    CAnswer const taken =
        Post(Packet(ZEMP_PACKET_REQUEST, ZEMP_COMMAND_MESSAGE, session, task, Encode(answer)), m_agent.Get());
    EXPECT_EQ(0u, taken.code);
    EXPECT_EQ(ZEMP_PACKET_RESPONSE, taken.header.m_wType);
    EXPECT_EQ(0u, taken.body.size());

    SmartPtr<IMessage> const reply = channel->EndRequest(handle);
    EXPECT_EQ(L"InvokeCommand.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    EXPECT_EQ(L"done", reply->GetBody());
    CloseServerPort();
    acceptor.Join();
}

TEST_F(KWBServer, ARequestToAnUnknownSessionFailsAtOnce)
{
    SmartPtr<velix::network::IRequestChannel> const channel = ChannelToClient(qe::CGuid());
    std::string raised = RaisedType([&] { channel->Request(velix::messaging::CreateMessage(0, L"Ping", L"")); });
    EXPECT_EQ("TransportException", raised);
}

TEST_F(KWBServer, TerminatingASessionEndsItSignalsItsEventAndFailsItsServerRequests)
{
    CAcceptor acceptor(OpenServerPort());
    qe::CGuid const session = OpenSession(m_agent);
    SmartPtr<velix::network::IRequestChannelFactory> const factory =
        m_kwb->GetRequestFactory()->CreateRequestChannelFactory(ClientSession(session));
    TEvent ended(true, false);
    factory->SetSessionEvent(ended.GetHandle(), session);
    SmartPtr<velix::network::IRequestChannel> const channel = factory->CreateChannel(CEndpointPort(L"ZemClient", 443, L""));
    channel->Open();
    auto const handle = channel->BeginRequest(velix::messaging::CreateMessage(0, L"InvokeCommand", L""));
    EXPECT_FALSE(ended.Signaled(0));

    m_kwb->GetListener()->TerminateZempSession(session);
    EXPECT_TRUE(ended.Signaled(20000));
    EXPECT_FALSE(m_port->HasSession(session));
    try {
        channel->EndRequest(handle);
        ADD_FAILURE() << "no error";
    } catch (qe::Guard::CTransportException const& e) {
        EXPECT_EQ(12030u, static_cast<std::uint32_t>(e.get_value("Param_NetworkError").as_ulong()));
    }
    // An event handed over for a session that is gone is signalled at once.
    TEvent late(true, false);
    factory->SetSessionEvent(late.GetHandle(), session);
    EXPECT_TRUE(late.Signaled(0));
    // Another session's end is nothing to a session that ended already.
    m_kwb->GetListener()->TerminateZempSession(session);
    CloseServerPort();
    acceptor.Join();
}

TEST_F(KWBServer, ALostSessionIsReportedOnceToTheManagerAndItsServerRequestsFail)
{
    CAcceptor acceptor(OpenServerPort());
    qe::CGuid const session = OpenSession(m_agent);
    // The server module announces each client session to its manager.
    SmartPtr<velix::network::ICommunicationManagerEventSink>(m_manager)->OnSessionCreated(ClientSession(session));
    CLostSessions lost;
    lost.port = m_port;
    m_manager->GetConnectionLostEvent().Add(std::make_pair(&lost, &CLostSessions::OnLost));
    SmartPtr<velix::network::IRequestChannel> const channel = ChannelToClient(session);
    auto const handle = channel->BeginRequest(velix::messaging::CreateMessage(0, L"InvokeCommand", L""));

    m_now += Settings().LostSessionMs + 1;
    m_port->Server().RunTimers();
    m_port->Server().RunTimers();
    m_manager->GetConnectionLostEvent().Remove(std::make_pair(&lost, &CLostSessions::OnLost));
    // As the server ends a lost session.
    SmartPtr<velix::network::ICommunicationManagerEventSink>(m_manager)->OnSessionClosed(ClientSession(session));
    EXPECT_FALSE(m_manager->FindSession(session));

    EXPECT_EQ(std::vector<qe::CGuid>{session}, lost.lost);
    try {
        channel->EndRequest(handle);
        ADD_FAILURE() << "no error";
    } catch (qe::Guard::CTransportException const& e) {
        EXPECT_EQ(12030u, static_cast<std::uint32_t>(e.get_value("Param_NetworkError").as_ulong()));
    }
    CloseServerPort();
    acceptor.Join();
}

TEST_F(KWBServer, DisposingTheServiceFailsWaitingChannelsAndWakesAcceptors)
{
    // Opened on the listener itself: the manager's dispatcher would close
    // its ports through a service that is gone.
    SmartPtr<IReplyChannelListener> const listener = m_kwb->GetListener()->OpenPort(CEndpointPort(L"Vantorel", 0, L""));
    listener->Open();
    CAcceptor acceptor(listener);
    qe::CGuid const session = OpenSession(m_agent);
    SmartPtr<velix::network::IRequestChannel> const channel = ChannelToClient(session);
    auto const handle = channel->BeginRequest(velix::messaging::CreateMessage(0, L"InvokeCommand", L""));

    m_kwb->Dispose();
    EXPECT_EQ("AbortOperationException", acceptor.Join());
    EXPECT_EQ("TransportException", RaisedType([&] { channel->EndRequest(handle); }));
    EXPECT_FALSE(m_kwb->GetListener());
    // The host's transport has no sink any more.
    CAnswer const late =
        Request(session, ZEMP_COMMAND_MESSAGE, ClientRequest(L"GetZemHierarchy", L"Vantorel"), m_agent.Get());
    EXPECT_EQ(1235u, late.code);
}

TEST_F(KWBServer, ManySessionsRequestAndAnswerAtOnce)
{
    SmartPtr<IReplyChannelListener> const listener = OpenServerPort();
    std::vector<std::unique_ptr<CAcceptor>> acceptors;
    for (int i = 0; i < 3; ++i)
        acceptors.push_back(std::make_unique<CAcceptor>(listener));
    constexpr int kClients = 8;
    constexpr int kRequests = 4;
    std::atomic<int> answered{0};
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            qe::CGuid const session = OpenSession(m_agent);
            for (int r = 0; r < kRequests; ++r) {
                std::wstring const body = L"c" + std::to_wstring(c) + L"r" + std::to_wstring(r);
                CAnswer const answer =
                    Request(session, ZEMP_COMMAND_MESSAGE, ClientRequest(L"Echo", L"Vantorel", body), m_agent.Get());
                if (answer.code == 0 && Decode(answer.body)->GetBody() == body)
                    ++answered;
            }
            // And the server asks this client something meanwhile.
            SmartPtr<velix::network::IRequestChannel> const channel = ChannelToClient(session);
            auto const handle = channel->BeginRequest(velix::messaging::CreateMessage(0, L"Ask", L"q"));
            GUID task{};
            SmartPtr<IMessage> const event = PollForEvent(session, m_agent.Get(), &task);
            if (!event)
                return;
            SmartPtr<IMessage> const reply = velix::messaging::CreateMessage(0, L"Ask.Response", L"a");
            Post(Packet(ZEMP_PACKET_REQUEST, ZEMP_COMMAND_MESSAGE, session, task, Encode(reply)), m_agent.Get());
            if (channel->EndRequest(handle)->GetBody() == L"a")
                ++served;
        });
    }
    for (auto& client : clients)
        client.join();
    CloseServerPort();
    std::size_t seen = 0;
    for (auto& acceptor : acceptors) {
        EXPECT_EQ("AbortOperationException", acceptor->Join());
        seen += acceptor->Seen().size();
    }
    EXPECT_EQ(kClients * kRequests, answered.load());
    EXPECT_EQ(kClients, served.load());
    EXPECT_EQ(static_cast<std::size_t>(kClients * (kRequests + 1)), seen);
}

// Handlers that reply and close the same channels from two threads at once:
// each client gets either the reply or the abort, and none is left waiting.
TEST_F(KWBServer, RepliesAndClosesRacingOnTheSameChannelsEndEveryRequest)
{
    SmartPtr<IReplyChannelListener> const listener = OpenServerPort();
    constexpr int kClients = 12;
    std::vector<std::promise<CAnswer>> posted(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            posted[c].set_value(Request(qe::CGuid(), ZEMP_COMMAND_OPEN_SESSION,
                                        ClientRequest(L"OpenSession", L"Vantorel"), m_agent.Get()));
        });
    }
    std::vector<std::thread> handlers;
    for (int c = 0; c < kClients; ++c) {
        SmartPtr<IReplyChannel> const channel = listener->AcceptChannel();
        channel->Open();
        SmartPtr<velix::network::IRequestContext> const context = channel->ReceiveRequest();
        handlers.emplace_back([context] {
            // Refused once the close came first.
            RaisedType([&] { context->Reply(velix::messaging::CreateMessage(0, L"OpenSession.Response", L"")); });
        });
        handlers.emplace_back([channel] { RaisedType([&] { channel->Close(); }); });
    }
    // Only a bound on a failure; a client still waiting is let go by the disposal.
    auto const bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::future<CAnswer>> answers;
    int late = 0;
    for (auto& promise : posted) {
        answers.push_back(promise.get_future());
        if (answers.back().wait_until(bound) != std::future_status::ready)
            ++late;
    }
    if (late != 0)
        m_kwb->Dispose();
    for (auto& thread : clients)
        thread.join();
    for (auto& thread : handlers)
        thread.join();
    EXPECT_EQ(0, late);
    for (auto& answer : answers) {
        DWORD const code = answer.get().code;
        EXPECT_TRUE(code == 0 || code == 1235u) << code;
    }
    CloseServerPort();
}

TEST_F(KWBServer, APacketAnIndependentClientBuiltIsAnsweredInTheLayoutItReads)
{
    CAcceptor acceptor(OpenServerPort());
    // Files of this run only: other test programs run beside it in the same folder.
    char folder[] = "/tmp/velix-kwb-server-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    std::string const dir = folder;
    auto const at = [&](char const* name) { return dir + "/" + name; };
    qe::CGuid const session;
    qe::CGuid const task;
    std::vector<BYTE> const body = Encode(ClientRequest(L"OpenSession", L"Vantorel", L"from python"));
    quornel_test::WriteFile(at("open.body"), std::string(body.begin(), body.end()));
    auto const python = [](std::string const& script, std::string const& arguments) {
        int status = 0;
        std::string const output =
            quornel_test::Run(quornel_test::Python() + " " + quornel_test::Quoted(script) + " " + arguments + " 2>&1",
                              status);
        EXPECT_EQ(0, status) << output;
        return output;
    };
    python(VELIX_KWB_SERVER_CLIENT, "request 16 " + std::string(session) + " " + std::string(task) +
                                        " " + at("open.body") + " " + at("open.packet"));
    std::string const packet = quornel_test::ReadFile(at("open.packet"));
    CAnswer const answer = Post(std::vector<BYTE>(packet.begin(), packet.end()), m_agent.Get());
    ASSERT_EQ(0u, answer.code);
    std::string wire(reinterpret_cast<char const*>(&answer.header), sizeof answer.header);
    wire.append(answer.body.begin(), answer.body.end());
    quornel_test::WriteFile(at("open.answer"), wire);

    EXPECT_EQ("5 16 2 74 " + std::string(session) + " " + std::string(task) + "\n",
              python(VELIX_KWB_SERVER_CLIENT, "answer " + at("open.answer") + " " + at("answer.body")));
    std::string const items = python(VELIX_CSP_CODEC, "decode " + at("answer.body") + " " + at("answer.json") + " " + dir);
    ASSERT_EQ(0u, items.rfind("MessageEnvelope|1|", 0)) << items;
    std::string const envelope = quornel_test::ReadFile(at("item-0.bin"));
    std::wstring text;
    for (std::size_t i = 0; i + 1 < envelope.size(); i += 2)
        text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(envelope[i]) |
                                            static_cast<unsigned char>(envelope[i + 1]) << 8));
    EXPECT_NE(std::wstring::npos, text.find(L"OpenSession.Response")) << quornel_test::Utf8(text);
    EXPECT_NE(std::wstring::npos, text.find(L"from python")) << quornel_test::Utf8(text);
    CloseServerPort();
    acceptor.Join();
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(KWBServer, TheServiceOverTheHostsTransportTakesItsOneSinkAnswersLaterAndLetsGoOnDispose)
{
    // No quick answer: every request is postponed and answered later.
    ZempNetSettings settings = Settings();
    settings.QuickAnswerMs = 0;
    servicehost::CZempNetTransport transport{settings};
    SmartPtr<velix::network::IKWBService> const service = velix::network::GetHttpServerKWBService(&transport, m_locator);
    try {
        velix::network::GetHttpServerKWBService(&transport, m_locator);
        ADD_FAILURE() << "a second sink was taken";
    } catch (EGeneric const& e) {
        EXPECT_EQ("SystemException", e.get_value("TypeName").as_string());
    }
    EXPECT_EQ("NullArgumentException",
              RaisedType([&] { velix::network::GetHttpServerKWBService(nullptr, m_locator); }));

    SmartPtr<IReplyChannelListener> const listener = service->GetListener()->OpenPort(CEndpointPort(L"Vantorel", 0, L""));
    listener->Open();
    CAcceptor acceptor(listener);
    qe::CGuid const session;
    std::vector<BYTE> const packet = Packet(ZEMP_PACKET_REQUEST, ZEMP_COMMAND_OPEN_SESSION, session, qe::CGuid(),
                                            Encode(ClientRequest(L"OpenSession", L"Vantorel")));
    std::vector<BYTE> answer;
    DWORD const rc = transport.Deliver(packet.data(), static_cast<DWORD>(packet.size()), 1, m_agent.Get(), answer);
    // Postponed, unless the acceptor's reply was already there when the
    // packet looked once (a loaded machine runs the acceptor first).
    if (rc != ZEMP_NET_ANSWERED) {
        ASSERT_EQ(ZEMP_NET_POSTPONED, rc);
        servicehost::PostponedEvent later;
        ASSERT_TRUE(transport.WaitEvent(later));
        EXPECT_EQ(1u, later.key);
        ASSERT_EQ(0u, later.code);
        answer = later.answer;
    }
    CAnswer const completed = Parse(0, answer);
    EXPECT_EQ(ZEMP_COMMAND_OPEN_SESSION, completed.header.m_wCommandId);
    EXPECT_EQ(L"OpenSession.Response", Decode(completed.body)->GetHeaders()->GetWellKnownHeaders().GetAction());

    service->Dispose();
    EXPECT_EQ("AbortOperationException", acceptor.Join());
    EXPECT_EQ(1235u, transport.Deliver(packet.data(), static_cast<DWORD>(packet.size()), 2, m_agent.Get(), answer));
    // The transport takes a sink again.
    SmartPtr<velix::network::IKWBService> const again = velix::network::GetHttpServerKWBService(&transport, m_locator);
    again->Dispose();
}

} // namespace quornel_test

namespace quornel_test {

// Acceptors that come back to the listener while the service goes, some of
// them between the listener's close and its disposal, each end with the
// abort error instead of waiting for ever.
TEST_F(KWBServer, AcceptorsRacingTheDisposalAllEnd)
{
    SmartPtr<IReplyChannelListener> const listener = OpenServerPort();
    std::vector<std::unique_ptr<CAcceptor>> acceptors;
    for (int i = 0; i < 8; ++i)
        acceptors.push_back(std::make_unique<CAcceptor>(listener));
    m_kwb->Dispose();
    for (auto& acceptor : acceptors)
        EXPECT_EQ("AbortOperationException", acceptor->Join());
}

// The KWB service disposed before the manager: the manager's close finds no
// listener any more and lets the ports go, which the service already closed.
TEST_F(KWBServer, TheManagerClosesAfterTheServiceWasDisposedWithAPortStillOpen)
{
    CAcceptor acceptor(OpenServerPort());
    m_kwb->Dispose();
    EXPECT_EQ("AbortOperationException", acceptor.Join());
    m_service->Dispose(); // closes the dispatcher with no listener left
}

} // namespace quornel_test

namespace quornel_test {

namespace {

// The server's side with a temporary folder of its own and the deletion
// service the server keeps in its locator.
class KWBServerSpooling : public KWBServer {
protected:
    KWBServerSpooling() { m_tempFolder = L"C:\\Spool\\"; }

    void SetUp() override
    {
        std::filesystem::create_directories(platform::HostPathFromWindows(m_tempFolder));
        m_deleter = SmartPtr<qe::IAsyncDeleteFileService>(new qe::CAsyncDeleteFileServiceCore(m_locator, true));
        m_locator->Add(qe::TypeInfo(typeid(qe::IAsyncDeleteFileService)), SmartPtr<qe::IService>(m_deleter));
        KWBServer::SetUp();
    }

    void TearDown() override
    {
        KWBServer::TearDown();
        m_deleter->Dispose();
    }

    std::vector<std::string> Spooled() const
    {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(platform::HostPathFromWindows(m_tempFolder)))
            names.push_back(entry.path().filename().string());
        return names;
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IAsyncDeleteFileService> m_deleter;
};

} // namespace

// A file attached to a request is spooled into the temporary folder, where
// the handler finds it; it goes once the request has ended, answered or not.
TEST_F(KWBServerSpooling, AnAttachedFileIsGoneOnceItsRequestHasEnded)
{
    wchar_t const kPayload[] = L"C:\\client\\payload.bin";
    std::string const payload = platform::HostPathFromWindows(kPayload);
    std::filesystem::create_directories(std::filesystem::path(payload).parent_path());
    quornel_test::WriteFile(payload, std::string(100000, 'p'));
    SmartPtr<IReplyChannelListener> const opened = OpenServerPort();
    enum class End { Replied, Failed, Closed, NoPort };
    struct Case {
        char const* name;
        End end;
        DWORD code;
    } const cases[] = {
        {"answered", End::Replied, 0u},
        {"answered with an exception", End::Failed, 0u},
        {"closed without an answer", End::Closed, 1235u},
        {"for a port nobody opened", End::NoPort, 0u},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SmartPtr<IMessage> const request = ClientRequest(L"OpenSession", c.end == End::NoPort ? L"Nowhere" : L"Vantorel");
        request->GetAttachments().Add(L"payload", SmartPtr<velix::data::IReadStream>(
                                                      velix::data::CreateFileReadStream(kPayload)));
        qe::CGuid const session;
        std::promise<CAnswer> posted;
        std::future<CAnswer> answered = posted.get_future();
        std::thread client([&] { posted.set_value(Request(session, ZEMP_COMMAND_OPEN_SESSION, request, m_agent.Get())); });
        if (c.end != End::NoPort) {
            SmartPtr<IReplyChannel> const channel = opened->AcceptChannel();
            channel->Open();
            SmartPtr<velix::network::IRequestContext> const context = channel->ReceiveRequest();
            {
                SmartPtr<IMessage> const received = context->GetRequestMessage();
                SmartPtr<velix::data::IFileReadStream> const file(received->GetAttachments().GetAttachment(L"payload"));
                ASSERT_TRUE(file);
                std::string const spooled = platform::HostPathFromWindows(file->GetFileName());
                EXPECT_EQ(0u, file->GetFileName().rfind(m_tempFolder, 0)) << as_string(file->GetFileName());
                EXPECT_EQ(100000u, std::filesystem::file_size(spooled));
            }
            if (c.end == End::Replied)
                context->Reply(velix::messaging::CreateMessage(0, L"OpenSession.Response", L""));
            if (c.end == End::Failed) {
                try {
                    qe::Guard::ThrowInvalidOperationException(L"Handle", QE_THROW_PLACE("Test::Handle"));
                } catch (EGeneric const& e) {
                    context->Reply(velix::messaging::CreateExceptionMessage(0, e));
                }
            }
            channel->Close();
        }
        client.join();
        EXPECT_EQ(c.code, answered.get().code);
        EXPECT_TRUE(Eventually([&] { return Spooled().empty(); })) << ::testing::PrintToString(Spooled());
    }
    CloseServerPort();
}

} // namespace quornel_test
