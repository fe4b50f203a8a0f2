// The user-activity notice dispatch over the server's real messaging side:
// the packet server under the host's real transport, consoles whose sessions
// were opened by their OpenSession packets, and console clients that poll
// for the server's requests and answer them as a console does.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kwb_server_fixture.h"
#include "ko/exceptions.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "quornel/communication_manager_impl.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/request_channel.h"
#include "quornel/session.h"
#include "quornel/zemp_frame.h"
#include "quornel/zemp_multi_task.h"
#include "rix/rix.h"
#include "rixserver/console.h"
#include "saffen/rix_service.h"
#include "support/text_helpers.h"
#include "ua_notice_dispatch_service.h"
#include "zemp_test_stream.h"

namespace {

using velix::messaging::IMessage;
using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CEndpointPort;
using velix::network::CSessionParameters;
using Item = Halcyra::IUaNoticeDispatchService::UaInfoItem;
using Counters = VelixServer::CZemObject::CUaCounters;
using halcyra_test::NarrowAscii;

// Waits are capped only so that a broken build fails instead of hanging.
constexpr auto kCap = std::chrono::seconds(60);

std::wstring ActionOf(SmartPtr<IMessage> const& message)
{
    return message ? message->GetHeaders()->GetWellKnownHeaders().GetAction() : L"";
}

// One request the server put to a client, with the task it came under.
struct Polled {
    GUID task{};
    SmartPtr<IMessage> message;
};

SmartPtr<Counters const> MakeCounters(std::vector<std::pair<ULONG, ULONG>> counts)
{
    SmartPtr<Counters> made(new Counters);
    made->m_counts = std::move(counts);
    return SmartPtr<Counters const>(made);
}

Rix::CObjectKey const kAgent = Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-7-7-7-1001");

class UaNoticeDispatch : public quornel_test::KWBServerRuntime {
protected:
    void SetUp() override
    {
        KWBServerRuntime::SetUp();
        m_rix = Rix::CreateRix(m_locator);
        m_locator->Add(qe::TypeInfo(typeid(VelixServer::IRixService)),
                       SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_listener = m_manager->GetEndpointDispatcher()->CreateReplyChannelListener(CEndpointPort(L"Vantorel", 0, L""));
        m_dispatch = SmartPtr<Halcyra::CUaNoticeDispatchServiceCore>(new Halcyra::CUaNoticeDispatchServiceCore(m_locator));
    }

    void TearDown() override
    {
        m_dispatch = SmartPtr<Halcyra::CUaNoticeDispatchServiceCore>();
        m_probes.clear();
        m_manager->GetEndpointDispatcher()->RemoveReplyChannelListener(CEndpointPort(L"Vantorel", 0, L""));
        KWBServerRuntime::TearDown();
    }

    // A transport session of a client, opened by its OpenSession packet and
    // announced to the manager as the server module announces it.
    qe::CGuid OpenTransportSession()
    {
        std::thread server([this] {
            auto const context = m_listener->AcceptChannel()->ReceiveRequest();
            context->Reply(velix::messaging::CreateMessage(0, L"OpenSession.Response", L""));
        });
        qe::CGuid const session;
        quornel_test::CAnswer const answer =
            Request(session, ZEMP_COMMAND_OPEN_SESSION, ClientRequest(L"OpenSession", L"Vantorel"), m_caller.Get());
        server.join();
        EXPECT_EQ(0u, answer.code);
        CSessionParameters const parameters(session, ClientAddress(),
                                            CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"SRV1", L""),
                                                             CEndpointPort(L"Vantorel", 8443, L""), L""));
        SmartPtr<velix::network::ICommunicationManagerEventSink>(m_manager)->OnSessionCreated(parameters);
        return session;
    }

    // A console object keyed by its session id; with a live session unless told otherwise.
    qe::CGuid AddConsole(std::wstring const& type = L"TamselMonitoring", bool live = true)
    {
        qe::CGuid const session = live ? OpenTransportSession() : qe::CGuid();
        AddConsoleObject(type, session.toString());
        return session;
    }

    void AddConsoleObject(std::wstring const& type, std::wstring const& id)
    {
        SmartPtr<Rix::CRixObject> node(new VelixServer::CTamsel(Rix::g_NullKey, Rix::MakeObjectKey(L"Console", type, id)));
        m_rix->Insert(node);
    }

    // The requests one poll of the client brought, one or several at once;
    // none when nothing came within the cap.
    std::vector<Polled> PollAll(qe::CGuid const& session)
    {
        std::future<servicehost::PostponedEvent> later = PostPoll(session, m_caller.Get());
        if (later.wait_for(kCap) != std::future_status::ready)
            return {};
        servicehost::PostponedEvent const polled = later.get();
        quornel_test::CAnswer const event = Parse(polled.code, polled.answer);
        if (event.code != 0)
            return {};
        std::vector<Polled> events;
        if (event.header.m_wType == ZEMP_PACKET_EVENT) {
            events.push_back(Polled{event.header.m_guidTaskId, Decode(event.body)});
        } else if (event.header.m_wType == ZEMP_PACKET_MULTIEVENT) {
            // Taken apart as a client's transport takes them apart.
            quornel_test::CTestStreamFactory factory;
            SmartPtr<IZempMultiTask> const multi(new CZempMultiTask(&factory, ZEMP_VERSION));
            multi->AppendFrame(SmartPtr<IZempFrame>(new CZempFrame(polled.answer, ZEMP_VERSION)));
            std::size_t n = 0;
            for (SmartPtr<IZempTask> part; (part = multi->PopTask()); ++n) {
                std::string const& bytes = factory.m_streams.at(n)->m_content;
                events.push_back(Polled{part->GetTaskId(), Decode(std::vector<BYTE>(bytes.begin(), bytes.end()))});
            }
        }
        return events;
    }

    // The client's answer to a request, as a console answers.
    void Answer(qe::CGuid const& session, Polled const& polled)
    {
        SmartPtr<IMessage> const answer =
            velix::messaging::CreateMessage(0, ActionOf(polled.message) + L".Response", L"");
        answer->GetHeaders()->GetWellKnownHeaders().SetRelatesTo(
            polled.message->GetHeaders()->GetWellKnownHeaders().GetMessageID());
        quornel_test::CAnswer const taken =
            Post(quornel_test::Packet(ZEMP_PACKET_REQUEST, ZEMP_COMMAND_MESSAGE, session, polled.task, Encode(answer)),
                 m_caller.Get());
        EXPECT_EQ(0u, taken.code);
    }

    // Polls and answers until count requests came (or a poll brought none);
    // their actions and bodies in order.
    std::vector<std::pair<std::wstring, std::wstring>> Take(qe::CGuid const& session, std::size_t count)
    {
        std::vector<std::pair<std::wstring, std::wstring>> taken;
        while (taken.size() < count) {
            std::vector<Polled> const events = PollAll(session);
            if (events.empty())
                break;
            for (Polled const& polled : events) {
                taken.emplace_back(ActionOf(polled.message), polled.message->GetBody());
                Answer(session, polled);
            }
        }
        return taken;
    }

    // A request of the server's own to the session: whatever the client
    // polls before it was queued for that session earlier.
    void Probe(qe::CGuid const& session)
    {
        SmartPtr<velix::network::IRequestChannel> const channel =
            m_manager->GetSession(session)->GetRequestChannelFactory()->CreateChannel(CEndpointPort(L"ZemClient", 443, L""));
        channel->Open();
        channel->BeginRequest(velix::messaging::CreateMessage(0, L"Probe", L"<Probe/>"));
        m_probes.push_back(channel);
    }

    void Dispatch(std::wstring const& uaId, std::list<std::wstring> const& excluded = {},
                  SmartPtr<Counters const> const& counters = MakeCounters({{3, 2}}),
                  std::vector<Item> const& events = {{7, 1, 2, 3, L"event"}})
    {
        m_dispatch->DispatchUaNotice(kAgent, uaId, 1, counters, 9, events, excluded);
    }

    quornel_test::CCallerToken m_caller{L"S-1-5-21-1004336348-1177238915-682003330-1001"};
    SmartPtr<Rix::IRix> m_rix;
    SmartPtr<velix::network::IReplyChannelListener> m_listener;
    SmartPtr<Halcyra::CUaNoticeDispatchServiceCore> m_dispatch;
    std::vector<SmartPtr<velix::network::IRequestChannel>> m_probes;
};

// Every monitoring console with a session gets the one notice, unless the
// caller excluded it; consoles of other types and consoles whose session is
// gone or unreadable are passed over without holding up the others. The
// answers come back after the service itself is gone.
TEST_F(UaNoticeDispatch, EveryMonitoringConsoleButTheExcludedOnesGetsTheSameNotice)
{
    std::vector<qe::CGuid> const reached = {AddConsole(), AddConsole(), AddConsole()};
    qe::CGuid const excluded = AddConsole();
    qe::CGuid const otherType = AddConsole(L"TamselConfiguration");
    AddConsole(L"TamselMonitoring", false);
    AddConsoleObject(L"TamselMonitoring", L"not a session id");

    Dispatch(L"ua-1", {L"someone else", excluded.toString()});
    m_dispatch = SmartPtr<Halcyra::CUaNoticeDispatchServiceCore>();

    std::vector<std::wstring> bodies;
    for (qe::CGuid const& console : reached) {
        auto const taken = Take(console, 1);
        ASSERT_EQ(1u, taken.size());
        EXPECT_EQ(L"UAEvent", taken[0].first);
        bodies.push_back(taken[0].second);
    }
    EXPECT_NE(std::wstring::npos, bodies[0].find(L"uaid=\"ua-1\"")) << NarrowAscii(bodies[0]);
    EXPECT_EQ(bodies[0], bodies[1]);
    EXPECT_EQ(bodies[0], bodies[2]);
    for (qe::CGuid const& passedOver : {excluded, otherType}) {
        Probe(passedOver);
        auto const taken = Take(passedOver, 1);
        ASSERT_EQ(1u, taken.size());
        EXPECT_EQ(L"Probe", taken[0].first);
    }
}

// The server's own connected session to its parent, as the manager lists it
// once the link is up; it notes whether anything asked it for a channel.
class CParentLink : public velix::network::CCommunicationObject<velix::network::ISession> {
public:
    CParentLink()
        : m_parameters(qe::CGuid(), CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"parent.alpha.test", L"")),
                       CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"SRV1", L"")))
    {
    }
    CSessionParameters const& GetSessionParameters() override { return m_parameters; }
    SmartPtr<velix::network::IRequestChannelFactory> GetRequestChannelFactory() override
    {
        ++m_asked;
        return nullptr;
    }
    SmartPtr<velix::network::IEndpointDispatcher> GetEndpointDispatcher() override { return nullptr; }
    std::uint32_t GetPrivilege() override { return 0; }
    std::vector<std::uint8_t> GetSessionPublicKey() override { return {}; }
    std::vector<velix::network::CCryptoKeyInfo> GetCryptoKeys() override { return {}; }
    void Dispose() override {}

    std::atomic<int> m_asked{0};

private:
    CSessionParameters m_parameters;
};

// The server's one connected session is its parent link: a console without
// a session must not reach the parent server through it, and with no
// console that has a session nothing is sent at all.
TEST_F(UaNoticeDispatch, AConsoleWithoutASessionReachesNoOtherPeer)
{
    SmartPtr<CParentLink> const parent(new CParentLink);
    SmartPtr<velix::network::CCommunicationManager>(m_manager)->AttachSession(SmartPtr<velix::network::ISession>(parent));
    AddConsole(L"TamselMonitoring", false);
    EXPECT_NO_THROW(Dispatch(L"ua-1"));
    EXPECT_EQ(0, parent->m_asked.load());
    SmartPtr<velix::network::CCommunicationManager>(m_manager)->DetachSession(SmartPtr<velix::network::ISession>(parent));
}

// The body, exactly: attribute order, 1-based positions, signed threat
// levels, empty lists, and an agent whose counters were never reported.
TEST_F(UaNoticeDispatch, TheNoticeBodyCarriesTheSummary)
{
    std::wstring const head = L"<UAEvent><Agent class=\"Service\" type=\"Vantorel\" CSID=\"S-1-5-21-7-7-7-1001\"/>"
                              L"<UA uaMarker=\"9\" count=\"1\" uaid=\"ua-&lt;1>\">";
    struct Case {
        char const* what;
        SmartPtr<Counters const> counters;
        std::vector<Item> events;
        std::wstring rest;
    } const cases[] = {
        {"two counts and two events",
         MakeCounters({{0xFFFFFFFFu, 4}, {2, 4294967295u}}),
         {{4000000000u, 1, 2, -3, L"a&b"}, {5, 6, 7, 8, L""}},
         L"<UACounts><Count threatLevel=\"-1\">4</Count><Count threatLevel=\"2\">4294967295</Count></UACounts>"
         L"<Es><E i=\"1\" o=\"1\" id=\"4000000000\" s=\"a&amp;b\" c=\"2\" tl=\"-3\"/>"
         L"<E i=\"2\" o=\"6\" id=\"5\" s=\"\" c=\"7\" tl=\"8\"/></Es></UA></UAEvent>"},
        {"empty lists", MakeCounters({}), {}, L"<UACounts/><Es/></UA></UAEvent>"},
        {"no counters at all", SmartPtr<Counters const>(), {}, L"<UACounts/><Es/></UA></UAEvent>"},
    };
    qe::CGuid const console = AddConsole();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NO_THROW(Dispatch(L"ua-<1>", {}, c.counters, c.events));
        auto const taken = Take(console, 1);
        ASSERT_EQ(1u, taken.size());
        EXPECT_EQ(L"UAEvent", taken[0].first);
        EXPECT_EQ(head + c.rest, taken[0].second);
    }
}

TEST_F(UaNoticeDispatch, ALocatorWithoutTheModelIsRefused)
{
    SmartPtr<qe::IServiceLocator> const partial(new qe::CServiceLocator);
    partial->Add(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService)), SmartPtr<qe::IService>(m_service));
    EXPECT_THROW(SmartPtr<Halcyra::CUaNoticeDispatchServiceCore>(new Halcyra::CUaNoticeDispatchServiceCore(partial)),
                 EGeneric);
}

// Activity threads dispatch at once while the consoles poll and answer: each
// console gets every notice, once.
TEST_F(UaNoticeDispatch, ManyThreadsDispatchAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kNotices = 6;
    std::vector<qe::CGuid> const consoles = {AddConsole(), AddConsole()};
    std::vector<std::future<std::vector<std::pair<std::wstring, std::wstring>>>> clients;
    for (qe::CGuid const& console : consoles)
        clients.push_back(std::async(std::launch::async, [this, console] { return Take(console, kThreads * kNotices); }));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kNotices; ++i)
                Dispatch(L"ua-" + std::to_wstring(t) + L"-" + std::to_wstring(i));
        });
    for (std::thread& thread : threads)
        thread.join();
    for (auto& client : clients) {
        auto const taken = client.get();
        ASSERT_EQ(std::size_t(kThreads * kNotices), taken.size());
        std::map<std::wstring, int> seen;
        for (auto const& [action, body] : taken) {
            EXPECT_EQ(L"UAEvent", action);
            std::size_t const at = body.find(L"uaid=\"");
            ASSERT_NE(std::wstring::npos, at);
            ++seen[body.substr(at, body.find(L'"', at + 6) - at)];
        }
        EXPECT_EQ(std::size_t(kThreads * kNotices), seen.size());
    }
}

} // namespace
