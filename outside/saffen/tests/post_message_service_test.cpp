#include "saffen/post_message_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "quornel/endpoint_port.h"
#include "quornel/message.h"
#include "quornel/reply_channel.h"
#include "quornel/session.h"
#include "quornel/zemp_frame.h"
#include "quornel/zemp_multi_task.h"

// The messaging server side as quornel's own tests run it: the real packet
// server under the host's real transport, clients posting packets and polls.
#include "kwb_server_fixture.h"
#include "recording_trace.h"
#include "zemp_test_stream.h"

namespace {

using quornel_test::CAnswer;
using quornel_test::CCallerToken;
using quornel_test::CRecordingTrace;
using quornel_test::Packet;
using velix::messaging::IMessage;
using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CEndpointPort;
using velix::network::CSessionParameters;
using velix::network::ICommunicationObject;
using velix::network::IReplyChannel;
using velix::network::IReplyChannelListener;
using velix::network::ISession;
using VelixServer::CPostMessageService;

// The cap on every wait for the other side; reached only when something is broken.
constexpr auto kCap = std::chrono::seconds(60);
constexpr std::uint32_t kDrainCapMs = 60000;

std::string RaisedType(std::function<void()> const& call)
{
    try {
        call();
    } catch (EGeneric const& e) {
        return e.get_value("TypeName").as_string();
    }
    return "nothing";
}

// An attachment that gives its bytes only once the test lets it: the thread
// that encodes the message is held inside the send until then.
class CHeldBytes {
public:
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kCap, [this] { return m_entered; });
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }
    void Enter()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
};

// A memory stream, as the envelope's writer takes attachments of that kind.
class CHeldStream final : public velix::data::IMemoryReadStream {
public:
    explicit CHeldStream(std::shared_ptr<CHeldBytes> held) : m_held(std::move(held)) {}

    std::uint64_t GetSize() override { return sizeof kBytes; }
    void Reset() override { m_position = 0; }
    std::uint64_t Read(void* buffer, std::uint64_t count) override
    {
        m_held->Enter();
        std::uint64_t const n = std::min<std::uint64_t>(count, sizeof kBytes - m_position);
        std::memcpy(buffer, kBytes + m_position, n);
        m_position += n;
        return n;
    }
    SmartPtr<velix::data::IReadStream> Clone() override
    {
        return SmartPtr<velix::data::IReadStream>(new CHeldStream(m_held));
    }
    void Dispose() override {}
    std::uint8_t const* GetBuffer() override { return reinterpret_cast<std::uint8_t const*>(kBytes); }

private:
    static constexpr char kBytes[] = "held";
    std::shared_ptr<CHeldBytes> m_held;
    std::uint64_t m_position = 0;
};

// What a client took out with one poll.
struct CPolled {
    GUID task{};
    SmartPtr<IMessage> message;
};

class PostMessageService : public quornel_test::KWBServerRuntime {
protected:
    void TearDown() override
    {
        // The service's thread is gone before the messaging runtime goes.
        m_service = SmartPtr<CPostMessageService>();
        quornel_test::KWBServerRuntime::TearDown();
    }

    SmartPtr<CPostMessageService> MakeService(std::size_t capacity = CPostMessageService::kDefaultCapacity,
                                              std::uint32_t drainLimitMs = kDrainCapMs)
    {
        m_service = SmartPtr<CPostMessageService>(
            new CPostMessageService(SmartPtr<qe::ITraceService>(m_trace), capacity, drainLimitMs));
        return m_service;
    }

    static CSessionParameters ClientSession(qe::CGuid const& session)
    {
        return CSessionParameters(session, ClientAddress(),
                                  CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"SRV1", L"")));
    }

    SmartPtr<IReplyChannelListener> OpenServerPort()
    {
        return m_manager->GetEndpointDispatcher()->CreateReplyChannelListener(CEndpointPort(L"Vantorel", 0, L""));
    }

    // A client session that the packet server knows (its OpenSession was
    // answered) and the manager holds, as the server module announces it.
    SmartPtr<ISession> Announced()
    {
        SmartPtr<IReplyChannelListener> const listener = OpenServerPort();
        std::thread server([&] {
            auto const context = listener->AcceptChannel()->ReceiveRequest();
            context->Reply(velix::messaging::CreateMessage(0, L"OpenSession.Response", L""));
        });
        qe::CGuid const session;
        CAnswer const answer = Request(session, ZEMP_COMMAND_OPEN_SESSION,
                                       ClientRequest(L"OpenSession", L"Vantorel"), m_agent.Get());
        server.join();
        m_manager->GetEndpointDispatcher()->RemoveReplyChannelListener(CEndpointPort(L"Vantorel", 0, L""));
        EXPECT_EQ(0u, answer.code);
        return Announce(session);
    }

    // A session the manager holds; the packet server knows it only when the
    // client opened it.
    SmartPtr<ISession> Announce(qe::CGuid const& session)
    {
        SmartPtr<velix::network::ICommunicationManagerEventSink>(m_manager)->OnSessionCreated(ClientSession(session));
        return m_manager->GetSession(session);
    }

    static qe::CGuid GuidOf(SmartPtr<ISession> const& session)
    {
        return session->GetSessionParameters().GetSessionGuid();
    }

    // The events one poll of the client brought, one or several at once;
    // none when nothing came within the cap.
    std::vector<CPolled> PollAll(qe::CGuid const& session)
    {
        std::future<servicehost::PostponedEvent> later = PostPoll(session, m_agent.Get());
        if (later.wait_for(kCap) != std::future_status::ready)
            return {};
        servicehost::PostponedEvent const polled = later.get();
        CAnswer const event = Parse(polled.code, polled.answer);
        if (event.code != 0)
            return {};
        std::vector<CPolled> events;
        if (event.header.m_wType == ZEMP_PACKET_EVENT) {
            events.push_back(CPolled{event.header.m_guidTaskId, Decode(event.body)});
        } else if (event.header.m_wType == ZEMP_PACKET_MULTIEVENT) {
            // Taken apart as the agent's transport takes them apart.
            quornel_test::CTestStreamFactory factory;
            SmartPtr<IZempMultiTask> const multi(new CZempMultiTask(&factory, ZEMP_VERSION));
            multi->AppendFrame(SmartPtr<IZempFrame>(new CZempFrame(polled.answer, ZEMP_VERSION)));
            std::size_t n = 0;
            for (SmartPtr<IZempTask> part; (part = multi->PopTask()); ++n) {
                std::string const& bytes = factory.m_streams.at(n)->m_content;
                events.push_back(CPolled{part->GetTaskId(), Decode(std::vector<BYTE>(bytes.begin(), bytes.end()))});
            }
        }
        return events;
    }

    // The one event of the client's next poll.
    std::optional<CPolled> Poll(qe::CGuid const& session)
    {
        std::vector<CPolled> events = PollAll(session);
        if (events.size() != 1)
            return std::nullopt;
        return events.front();
    }

    // The client's answer to an event it polled.
    void Answer(qe::CGuid const& session, CPolled const& polled)
    {
        std::wstring const action = polled.message->GetHeaders()->GetWellKnownHeaders().GetAction();
        CAnswer const taken =
            Post(Packet(ZEMP_PACKET_REQUEST, ZEMP_COMMAND_MESSAGE, session, polled.task,
                        Encode(velix::messaging::CreateMessage(0, action + L".Response", L""))),
                 m_agent.Get());
        EXPECT_EQ(0u, taken.code);
    }

    // A client that polls and answers until it has seen count events; their bodies.
    std::future<std::vector<std::wstring>> Client(qe::CGuid const& session, std::size_t count)
    {
        return std::async(std::launch::async, [this, session, count] {
            std::vector<std::wstring> bodies;
            while (bodies.size() < count) {
                std::vector<CPolled> const events = PollAll(session);
                if (events.empty())
                    break;
                for (CPolled const& polled : events) {
                    bodies.push_back(polled.message->GetBody());
                    Answer(session, polled);
                }
            }
            return bodies;
        });
    }

    std::size_t TracedBy(std::string const& text) const { return m_trace->CountContaining(text); }

    // Waits, within the cap, until a line holding the text was traced.
    bool WaitTraced(std::string const& text) const
    {
        auto const until = std::chrono::steady_clock::now() + kCap;
        while (TracedBy(text) == 0) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    static CEndpointPort ClientPort() { return CEndpointPort(L"ZemClient", 443, L""); }

    CCallerToken m_agent{L"S-1-5-21-1004336348-1177238915-682003330-1001"};
    SmartPtr<CRecordingTrace> m_trace{new CRecordingTrace};
    SmartPtr<CPostMessageService> m_service;
};

TEST_F(PostMessageService, APostedEventReachesThePollingClientOverItsSession)
{
    SmartPtr<CPostMessageService> const service = MakeService();
    SmartPtr<ISession> const session = Announced();
    // Returns before any client has polled.
    service->Post(session, ClientPort(), velix::messaging::CreateMessage(0, L"ZemConfigurationChanged", L"<Gateways/>"));

    std::optional<CPolled> const polled = Poll(GuidOf(session));
    ASSERT_TRUE(polled);
    auto& known = polled->message->GetHeaders()->GetWellKnownHeaders();
    EXPECT_EQ(L"ZemConfigurationChanged", known.GetAction());
    EXPECT_EQ(L"<Gateways/>", polled->message->GetBody());
    EXPECT_EQ(L"ZemClient", known.GetTo()->GetPort().GetName());
    EXPECT_EQ(443, known.GetTo()->GetPort().GetPort());
    EXPECT_EQ(GuidOf(session), qe::CGuid(known.GetSessionID()));
    Answer(GuidOf(session), *polled);

    service->Dispose();
    EXPECT_EQ(0u, TracedBy("CPostMessageService")) << ::testing::PrintToString(m_trace->Lines());
    // Dispose once more, and posts after it, change nothing for the poster.
    service->Dispose();
    service->Post(session, ClientPort(), velix::messaging::CreateMessage(0, L"Late", L""));
    EXPECT_EQ(1u, TracedBy("the service is disposed; the message Late"));
}

TEST_F(PostMessageService, AReplyPostedToItsChannelReachesTheRequesterAndTheChannelCloses)
{
    SmartPtr<CPostMessageService> const service = MakeService();
    SmartPtr<ISession> const session = Announced();
    SmartPtr<IReplyChannelListener> const listener = OpenServerPort();
    SmartPtr<IMessage> const request = ClientRequest(L"PutUALog", L"Vantorel", L"<PutUALog/>");
    std::wstring const requestId = request->GetHeaders()->GetWellKnownHeaders().GetMessageID();
    std::future<CAnswer> answer = std::async(std::launch::async, [&] {
        return Request(GuidOf(session), ZEMP_COMMAND_MESSAGE, request, m_agent.Get());
    });

    SmartPtr<IReplyChannel> const channel = listener->AcceptChannel();
    channel->Open();
    channel->ReceiveRequest();
    service->Post(channel, velix::messaging::CreateMessage(0, L"PutUALog.Response", L"<done/>"));

    ASSERT_EQ(std::future_status::ready, answer.wait_for(kCap));
    CAnswer const got = answer.get();
    ASSERT_EQ(0u, got.code);
    SmartPtr<IMessage> const reply = Decode(got.body);
    EXPECT_EQ(L"PutUALog.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    EXPECT_EQ(L"<done/>", reply->GetBody());
    EXPECT_EQ(requestId, reply->GetHeaders()->GetWellKnownHeaders().GetRelatesTo());

    // Once the send has ended the channel is closed.
    service->Dispose();
    EXPECT_EQ(ICommunicationObject::Closed, channel->GetState());
    EXPECT_EQ(0u, TracedBy("CPostMessageService")) << ::testing::PrintToString(m_trace->Lines());
    m_manager->GetEndpointDispatcher()->RemoveReplyChannelListener(CEndpointPort(L"Vantorel", 0, L""));
}

// Until its reply is sent and the channel closed, a channel posted to is the
// service's: one who would close it as unanswered asks first.
TEST_F(PostMessageService, AReplyChannelIsHeldFromItsPostUntilTheReplyIsSentAndTheChannelClosed)
{
    SmartPtr<CPostMessageService> const service = MakeService();
    SmartPtr<ISession> const session = Announced();
    SmartPtr<IReplyChannelListener> const listener = OpenServerPort();
    std::future<CAnswer> answer = std::async(std::launch::async, [&] {
        return Request(GuidOf(session), ZEMP_COMMAND_MESSAGE, ClientRequest(L"PutUALog", L"Vantorel", L"<PutUALog/>"),
                       m_agent.Get());
    });
    SmartPtr<IReplyChannel> const channel = listener->AcceptChannel();
    channel->Open();
    channel->ReceiveRequest();
    EXPECT_FALSE(service->HoldsReply(channel));
    EXPECT_FALSE(service->HoldsReply(SmartPtr<IReplyChannel>()));

    // The thread is held by an earlier send: the reply waits in the queue.
    auto const held = std::make_shared<CHeldBytes>();
    SmartPtr<IMessage> const first = velix::messaging::CreateMessage(0, L"First", L"");
    first->GetAttachments().Add(L"held", SmartPtr<velix::data::IReadStream>(new CHeldStream(held)));
    service->Post(Announce(qe::CGuid()), ClientPort(), first);
    ASSERT_TRUE(held->WaitEntered()) << ::testing::PrintToString(m_trace->Lines());
    service->Post(channel, velix::messaging::CreateMessage(0, L"PutUALog.Response", L""));
    EXPECT_TRUE(service->HoldsReply(channel));
    EXPECT_EQ(ICommunicationObject::Opened, channel->GetState());

    held->Release();
    ASSERT_EQ(std::future_status::ready, answer.wait_for(kCap));
    EXPECT_EQ(0u, answer.get().code);
    service->Dispose();
    EXPECT_EQ(ICommunicationObject::Closed, channel->GetState());
    EXPECT_FALSE(service->HoldsReply(channel));
    m_manager->GetEndpointDispatcher()->RemoveReplyChannelListener(CEndpointPort(L"Vantorel", 0, L""));
}

TEST_F(PostMessageService, ASendThatFailsIsTracedWithoutItsBodyAndTheNextOneStillGoes)
{
    using Case = std::function<void(CPostMessageService&, SmartPtr<IMessage> const&)>;
    struct Row {
        char const* name;
        Case post;
        std::string traced;
    };
    std::vector<Row> const rows = {
        {"closed session",
         [this](CPostMessageService& s, SmartPtr<IMessage> const& m) {
             SmartPtr<ISession> const session = Announced();
             SmartPtr<velix::network::ICommunicationManagerEventSink>(m_manager)
                 ->OnSessionClosed(ClientSession(GuidOf(session)));
             s.Post(session, ClientPort(), m);
         },
         "could not be sent to port ZemClient"},
        {"session the client never opened",
         [this](CPostMessageService& s, SmartPtr<IMessage> const& m) {
             s.Post(Announce(qe::CGuid()), ClientPort(), m);
         },
         "could not be sent to port ZemClient"},
        {"session ended while its event waited for the answer",
         [this](CPostMessageService& s, SmartPtr<IMessage> const& m) {
             SmartPtr<ISession> const session = Announced();
             s.Post(session, ClientPort(), m);
             // Taken out by the client, never answered.
             ASSERT_TRUE(Poll(GuidOf(session)));
             m_kwb->GetListener()->TerminateZempSession(GuidOf(session));
         },
         "did not reach the client of session"},
        {"channel answered already",
         [this](CPostMessageService& s, SmartPtr<IMessage> const& m) {
             SmartPtr<ISession> const session = Announced();
             SmartPtr<IReplyChannelListener> const listener = OpenServerPort();
             std::future<CAnswer> answer = std::async(std::launch::async, [&] {
                 return Request(GuidOf(session), ZEMP_COMMAND_MESSAGE,
                                  ClientRequest(L"PutUALog", L"Vantorel", L""), m_agent.Get());
             });
             SmartPtr<IReplyChannel> const channel = listener->AcceptChannel();
             channel->ReceiveRequest()->Reply(velix::messaging::CreateMessage(0, L"PutUALog.Response", L""));
             ASSERT_EQ(std::future_status::ready, answer.wait_for(kCap));
             s.Post(channel, m);
             m_manager->GetEndpointDispatcher()->RemoveReplyChannelListener(CEndpointPort(L"Vantorel", 0, L""));
         },
         "the reply Secret could not be sent"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        m_trace = SmartPtr<CRecordingTrace>(new CRecordingTrace);
        SmartPtr<CPostMessageService> const service = MakeService();
        row.post(*service, velix::messaging::CreateMessage(0, L"Secret", L"<password>hunter2</password>"));

        // The service goes on with the next message.
        SmartPtr<ISession> const next = Announced();
        service->Post(next, ClientPort(), velix::messaging::CreateMessage(0, L"Next", L"<next/>"));
        std::optional<CPolled> const polled = Poll(GuidOf(next));
        ASSERT_TRUE(polled);
        EXPECT_EQ(L"<next/>", polled->message->GetBody());
        Answer(GuidOf(next), *polled);

        service->Dispose();
        EXPECT_EQ(1u, TracedBy(row.traced)) << ::testing::PrintToString(m_trace->Lines());
        EXPECT_EQ(0u, TracedBy("hunter2"));
        EXPECT_EQ(0u, TracedBy("[VelixServer::CPostMessageService::Dispose]"));
    }
}

TEST_F(PostMessageService, NullArgumentsAreRefusedAtOnce)
{
    SmartPtr<CPostMessageService> const service = MakeService();
    SmartPtr<IMessage> const message = velix::messaging::CreateMessage(0, L"Any", L"");
    EXPECT_EQ("NullArgumentException",
              RaisedType([&] { service->Post(SmartPtr<IReplyChannel>(), message); }));
    EXPECT_EQ("NullArgumentException", RaisedType([&] { service->Post(SmartPtr<ISession>(), ClientPort(), message); }));
    EXPECT_EQ("NullArgumentException",
              RaisedType([&] { service->Post(Announce(qe::CGuid()), ClientPort(), SmartPtr<IMessage>()); }));
}

TEST_F(PostMessageService, AMessagePostedToAFullQueueIsTracedAndDropped)
{
    SmartPtr<CPostMessageService> const service = MakeService(2);
    // A session the client never opened: every send fails at once, after
    // its bytes were read.
    SmartPtr<ISession> const session = Announce(qe::CGuid());
    auto const held = std::make_shared<CHeldBytes>();
    SmartPtr<IMessage> const first = velix::messaging::CreateMessage(0, L"First", L"");
    first->GetAttachments().Add(L"held", SmartPtr<velix::data::IReadStream>(new CHeldStream(held)));
    service->Post(session, ClientPort(), first);
    ASSERT_TRUE(held->WaitEntered()) << ::testing::PrintToString(m_trace->Lines());

    service->Post(session, ClientPort(), velix::messaging::CreateMessage(0, L"Second", L""));
    service->Post(session, ClientPort(), velix::messaging::CreateMessage(0, L"Third", L""));
    service->Post(session, ClientPort(), velix::messaging::CreateMessage(0, L"Fourth", L""));
    EXPECT_EQ(1u, TracedBy("2 messages wait already; the message Fourth to session"));
    EXPECT_EQ(1u, TracedBy("the message"));

    held->Release();
    service->Dispose();
    for (char const* action : {"First", "Second", "Third"})
        EXPECT_EQ(1u, TracedBy(std::string("the message ") + action + " could not be sent")) << action;
    EXPECT_EQ(0u, TracedBy("[VelixServer::CPostMessageService::Dispose]"));
}

TEST_F(PostMessageService, DisposeAtItsLimitDropsWhatStillWaitsAndStopsItsThread)
{
    SmartPtr<CPostMessageService> const service = MakeService(CPostMessageService::kDefaultCapacity, 0);
    SmartPtr<ISession> const session = Announce(qe::CGuid());
    auto const held = std::make_shared<CHeldBytes>();
    SmartPtr<IMessage> const first = velix::messaging::CreateMessage(0, L"First", L"");
    first->GetAttachments().Add(L"held", SmartPtr<velix::data::IReadStream>(new CHeldStream(held)));
    service->Post(session, ClientPort(), first);
    ASSERT_TRUE(held->WaitEntered()) << ::testing::PrintToString(m_trace->Lines());
    for (int i = 0; i < 3; ++i)
        service->Post(session, ClientPort(), velix::messaging::CreateMessage(0, L"Waiting", L""));

    std::thread disposer([&] { service->Dispose(); });
    bool const traced = WaitTraced("1 started sends had not ended");
    EXPECT_EQ(1u, TracedBy("3 messages were never sent"));
    // The send under way ends on its own, then the thread stops.
    held->Release();
    disposer.join();
    ASSERT_TRUE(traced) << ::testing::PrintToString(m_trace->Lines());
    EXPECT_EQ(1u, TracedBy("the message First could not be sent"));
    EXPECT_EQ(0u, TracedBy("the message Waiting could not be sent"));
}

TEST_F(PostMessageService, WhatWaitsIsSentBeforeTheServiceStops)
{
    for (bool const explicitDispose : {true, false}) {
        SCOPED_TRACE(explicitDispose ? "Dispose" : "destructor");
        m_trace = SmartPtr<CRecordingTrace>(new CRecordingTrace);
        SmartPtr<ISession> const session = Announced();
        SmartPtr<CPostMessageService> service = MakeService();
        constexpr std::size_t kCount = 20;
        for (std::size_t i = 0; i < kCount; ++i)
            service->Post(session, ClientPort(),
                          velix::messaging::CreateMessage(0, L"Event", L"<e n=\"" + std::to_wstring(i) + L"\"/>"));
        std::future<std::vector<std::wstring>> client = Client(GuidOf(session), kCount);
        if (explicitDispose) {
            service->Dispose();
        } else {
            m_service = SmartPtr<CPostMessageService>();
            service = SmartPtr<CPostMessageService>();
        }
        // Stopped only once every event was answered, so nothing was dropped
        // and no send was left under way (either would be traced).
        ASSERT_EQ(std::future_status::ready, client.wait_for(kCap));
        std::vector<std::wstring> const bodies = client.get();
        ASSERT_EQ(kCount, bodies.size());
        for (std::size_t i = 0; i < kCount; ++i)
            EXPECT_EQ(L"<e n=\"" + std::to_wstring(i) + L"\"/>", bodies[i]);
        EXPECT_EQ(0u, TracedBy("CPostMessageService")) << ::testing::PrintToString(m_trace->Lines());
    }
}

TEST_F(PostMessageService, ManyThreadsPostAtOnce)
{
    SmartPtr<CPostMessageService> const service = MakeService();
    std::vector<SmartPtr<ISession>> const sessions = {Announced(), Announced()};
    constexpr int kThreads = 8;
    constexpr int kPerThread = 20;
    std::vector<std::future<std::vector<std::wstring>>> clients;
    for (auto const& session : sessions)
        clients.push_back(Client(GuidOf(session), kThreads * kPerThread / sessions.size()));

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                service->Post(sessions[static_cast<std::size_t>(i) % sessions.size()], ClientPort(),
                              velix::messaging::CreateMessage(
                                  0, L"Event", std::to_wstring(t) + L"." + std::to_wstring(i)));
        });
    }
    for (auto& poster : posters)
        poster.join();

    std::set<std::wstring> seen;
    for (auto& client : clients) {
        ASSERT_EQ(std::future_status::ready, client.wait_for(kCap));
        for (auto const& body : client.get())
            seen.insert(body);
    }
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kPerThread), seen.size());
    service->Dispose();
    EXPECT_EQ(0u, TracedBy("CPostMessageService")) << ::testing::PrintToString(m_trace->Lines());
}

} // namespace
