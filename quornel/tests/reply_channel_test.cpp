/*
 * Exercises requests that travel from the server to the agent: their arrival at an open port, the
 * channels a listener hands out for them and the replies sent back. PeerCall has the Python peer
 * start requests that come in through the test transport, while tests that need a fixed order push
 * them straight into the listener's OnRequest. AcceptChannel then yields a channel whose context
 * is read and answered, and the outcome is compared with what the peer or the transport recorded.
 * The last tests turn to the channel factory and the choice of the delete service.
 */
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "platform/sync.h"
#include "qe/async_delete_file_service.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/messages.h"
#include "qe/type_info.h"
#include "quornel/channel_factory.h"
#include "quornel/client_listener.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_manager_impl.h"
#include "quornel/convert_message_reply_channel.h"
#include "quornel/convert_message_request_channel.h"
#include "quornel/endpoint_address.h"
#include "quornel/message_ids.h"
#include "quornel/messaging_factories.h"
#include "quornel/reply_channel.h"
#include "quornel/request_channel.h"

#include "eventually.h"
#include "messaging_peer.h"
#include "recording_trace.h"
#include "test_transport.h"

namespace quornel_test {
namespace {

using velix::AsyncCallback;
using velix::IAsyncHandle;
using velix::messaging::IMessage;
using velix::network::CCommunicationTimeout;
using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CEndpointPort;
using velix::network::CHttpClientChannelFactory;
using velix::network::CHttpClientChannelListener;
using velix::network::CHttpClientReplyChannel;
using velix::network::CSessionParameters;
using velix::network::ICommunicationManager;
using velix::network::ICommunicationObject;
using velix::network::IReplyChannel;
using velix::network::IReplyChannelListener;
using velix::network::IRequestChannel;
using velix::network::IRequestContext;

// The transport's two dispatchers deliver side by side: what another one
// traces may come a moment after what this test accepted.
using quornel_test::Eventually;

std::string TypeNameOf(EGeneric const& e) { return e.get_value("TypeName").as_string(); }

// The type name of what the call raised, "" when it raised nothing.
template <class F>
std::string RaisedTypeName(F&& call)
{
    // Only EGeneric becomes a name. Anything else passes through, which on a std::thread would end
    // the whole program.
    try {
        call();
    } catch (EGeneric const& e) {
        return TypeNameOf(e);
    }
    return "";
}

// What a callback saw.
struct Seen {
    // Raised last in On, after the plain fields are written, so a reader that has seen the count
    // of a single call may read thread and emptyHandle without a lock.
    std::atomic<int> calls{0};
    std::thread::id thread;
    bool emptyHandle = false;

    void On(SmartPtr<IAsyncHandle> handle)
    {
        thread = std::this_thread::get_id();
        emptyHandle = !handle;
        ++calls;
    }
    AsyncCallback Delegate()
    {
        AsyncCallback callback;
        // The delegate holds a plain pointer to this object, so a Seen must outlive the operations
        // it was given to.
        callback.Add(std::make_pair(this, &Seen::On));
        return callback;
    }
};

// Does nothing when called: the test that uses it compares which object was chosen, not what the
// object does.
class CFakeDeleteService final : public qe::IAsyncDeleteFileService {
public:
    void PushFileForDelete(std::wstring) override {}
    void ForceDeleteTempFiles(std::wstring) override {}
};

// A messaging runtime with the test transport to the Python peer; the agent's
// port "Tasks"/"t-1" is where the peer's requests are sent.
class ServerRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(0, m_peer.Port()) << "the messaging peer did not start";
        // The XML factory is shared by the whole process, so the former one is kept here and put
        // back in TearDown; otherwise it would stay replaced for whatever runs next.
        m_previousFactory = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        // Added before the manager and the transport are given the locator, so both can find the
        // trace from the start.
        m_locator->Add(qe::TypeInfo(typeid(qe::ITraceService)), SmartPtr<qe::IService>(m_trace));
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", CCommunicationTimeout());
        m_service = velix::network::CreateCommunicationManagerService(m_manager);
        m_locator->Add(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService)),
                       SmartPtr<qe::IService>(m_service));
        m_manager->Open();
        m_transport = SmartPtr<CTestTransport>(new CTestTransport(m_peer.Port(), m_locator));
    }
    void TearDown() override
    {
        // Undoes SetUp backwards: the transport, made last, stops first, while the service and the
        // locator's entries are still there. The check of Escaped after the stop applies to each
        // test of this fixture.
        m_transport->Stop();
        EXPECT_EQ(0, m_transport->Escaped());
        m_service->Dispose();
        m_locator->RemoveAll();
        velix::network::DeregisterEndpointAddressXmlFactory();
        xml::xml_register_factory(m_previousFactory);
    }

    // The server is the remote end and the agent the local one. Request below uses the same two
    // components as sender and receiver, so what it builds fits the session made here.
    static CSessionParameters Parameters()
    {
        CEndpointAddress const remote(CEndpointComponent(L"Server", L"Halcyra", L"SRV1", L"srv-id"),
                                      CEndpointPort(L"Halcyra", 8443, L"main"), L"");
        CEndpointAddress const local(CEndpointComponent(L"Service", L"Agent", L"HOST1", L"S-1-5-21-1"),
                                     CEndpointPort(L"ZemClient", 443, L"7"), L"");
        return CSessionParameters(qe::CGuid(), remote, local);
    }

    static SmartPtr<IMessage> Message(std::wstring const& action, std::wstring const& body = L"")
    {
        return velix::messaging::CreateMessage(0, action, body);
    }

    // The peer starts one request per line of the body (see messaging_peer.py).
    void PeerCall(std::wstring const& lines)
    {
        // The lines go to the peer as an ordinary request of the agent, and this returns when the
        // peer has answered it. The requests it starts arrive on their own, so the tests wait for
        // them with AcceptChannel or Eventually.
        SmartPtr<IRequestChannel> const channel(new velix::network::CHttpClientRequestChannel(
            m_parameters, CEndpointPort(L"Halcyra", 8443, L"main"), m_locator, L"", m_transport.get(), 20000));
        SmartPtr<IMessage> const reply = channel->Request(Message(L"Peer.Call", lines));
        // A failed ASSERT leaves this helper alone; the test that called it runs on.
        ASSERT_EQ(L"Peer.Call.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    }

    // The registry creates the listener and this opens it, so a test must not call Open on the
    // result again: a second Open raises an error.
    SmartPtr<IReplyChannelListener> OpenPort(CEndpointPort const& port = CEndpointPort(L"Tasks", 0, L"t-1"))
    {
        SmartPtr<IReplyChannelListener> listener = m_transport->GetListener()->OpenPort(port);
        listener->Open();
        return listener;
    }

    // The request as a transport would deliver it, for the listener alone.
    static SmartPtr<IMessage> Request(std::wstring const& session, std::wstring const& body = L"")
    {
        // An empty session text leaves the header out altogether instead of writing an empty one.
        // From and To are filled in because the reply is addressed from them, with the two ends
        // exchanged.
        SmartPtr<IMessage> request = Message(L"Peer.Ask", body);
        auto& known = request->GetHeaders()->GetWellKnownHeaders();
        if (!session.empty())
            known.SetSessionID(session);
        known.SetMessageID(qe::CGuid().toString());
        known.SetFrom(CEndpointAddress(CEndpointComponent(L"Server", L"Halcyra", L"SRV1", L"srv-id"),
                                       CEndpointPort(L"Halcyra", 8443, L"main"), L""));
        known.SetTo(CEndpointAddress(CEndpointComponent(L"Service", L"Agent", L"HOST1", L"S-1-5-21-1"),
                                     CEndpointPort(L"Tasks", 0, L"t-1"), L""));
        return request;
    }

    static std::wstring BodyOf(SmartPtr<IReplyChannel> const& channel)
    {
        // Asking a channel for its request does not use the request up: other tests read it
        // through one ReceiveRequest call and answer it through another.
        return channel->ReceiveRequest()->GetRequestMessage()->GetBody();
    }

    xml::factory_callback m_previousFactory = nullptr;
    // Members are destroyed in reverse order, so the fixture lets go of the transport before the
    // manager, the locator and the peer the transport talks to.
    CMessagingPeer m_peer;
    SmartPtr<CRecordingTrace> m_trace{new CRecordingTrace};
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<ICommunicationManager> m_manager;
    SmartPtr<velix::network::ICommunicationManagerService> m_service;
    SmartPtr<CTestTransport> m_transport;
    // Made once for each test, so the requests built by hand, the peer's calls and the expected
    // headers all name the same session.
    CSessionParameters m_parameters = Parameters();
};

TEST_F(ServerRequests, PeerRequestIsAcceptedAndAnsweredWithItsAddressing)
{
    struct Case {
        char const* name;
        std::wstring line;
        std::wstring replyAction;
        bool presetRelatesTo;
        // What the peer must see as the command of the reply: 16 when the reply's action is
        // OpenSession, 15 for the other action used here.
        int command;
        bool taskId;
    };
    // The second line asks for "tasks"/"T-1" while the listener was opened as "Tasks"/"t-1", so
    // that case passes only if the port is found without regard to letter case.
    Case const cases[] = {
        {"plain request", L"port=Tasks;instance=t-1;body=one", L"Peer.Ask.Response", false, 15, false},
        {"with a task id", L"port=tasks;instance=T-1;taskid=task-77;body=two", L"Peer.Ask.Response", false, 15,
         true},
        {"reply related already", L"port=Tasks;instance=t-1;body=three", L"Peer.Ask.Response", true, 15, false},
        {"open session reply", L"port=Tasks;instance=t-1;action=OpenSession;body=four", L"OpenSession", false, 16,
         false},
    };
    SmartPtr<IReplyChannelListener> const listener = OpenPort();
    std::string const session = Utf8(m_parameters.GetSessionGuid().toString());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer's log grows from case to case. The count taken here shows that exactly one
        // reply was added, which makes back() the reply of this case.
        std::size_t const before = m_peer.Replies().size();
        PeerCall(c.line);
        SmartPtr<IReplyChannel> const channel = listener->AcceptChannel();
        EXPECT_NE(nullptr, dynamic_cast<velix::network::CConvertMessageReplyChannel*>(channel.get()));
        SmartPtr<IMessage> const request = channel->ReceiveRequest()->GetRequestMessage();
        auto const& in = request->GetHeaders()->GetWellKnownHeaders();

        SmartPtr<IMessage> const reply = Message(c.replyAction, L"answer");
        if (c.presetRelatesTo)
            reply->GetHeaders()->GetWellKnownHeaders().SetRelatesTo(L"related-given");
        // Returns once the peer took the reply.
        channel->ReceiveRequest()->Reply(reply);

        // Read after Reply has returned. As that waits for the peer, the copies taken here already
        // hold this case's reply, with no need for Eventually.
        auto const started = m_peer.Started();
        auto const replies = m_peer.Replies();
        ASSERT_EQ(before + 1, replies.size());
        ASSERT_FALSE(started.empty());
        PeerRequest const& r = replies.back();
        // An entry of Started pairs the task of a request with its message id: the first must come
        // back as the reply's task, the second as its RelatesTo.
        EXPECT_EQ(started.back().first, r.task);
        EXPECT_EQ(session, r.session);
        EXPECT_EQ(c.command, r.command);
        EXPECT_EQ(Utf8(c.replyAction), r.Header("vq:Action"));
        EXPECT_EQ("answer", r.body);
        // Addressed back: to where the request came from, from the port it reached.
        EXPECT_NE(std::string::npos, r.Header("vq:To").find("Component.Class=Server;"));
        EXPECT_NE(std::string::npos, r.Header("vq:To").find("Port.Name=Halcyra;Port.InstanceID=main"));
        EXPECT_NE(std::string::npos, r.Header("vq:From").find("Component.Class=Service;"));
        // The port is taken from the request's own To header and not written out, since the second
        // case may reach the listener under another spelling than the one it was opened with.
        EXPECT_NE(std::string::npos, r.Header("vq:From").find("Port.Name=" + Utf8(in.GetTo()->GetPort().GetName()) +
                                                              ";Port.InstanceID=" +
                                                              Utf8(in.GetTo()->GetPort().GetInstanceID())));
        EXPECT_EQ(session, r.Header("vq:SessionID"));
        // A RelatesTo set by the caller is kept as given; a missing one is filled with the message
        // id of the request.
        EXPECT_EQ(c.presetRelatesTo ? std::string("related-given") : started.back().second, r.Header("vq:RelatesTo"));
        EXPECT_TRUE(r.Has("vq:MessageId"));
        // The reply carries a message id of its own and does not borrow the request's.
        EXPECT_NE(started.back().second, r.Header("vq:MessageId"));
        EXPECT_EQ(c.taskId ? "task-77" : "<absent>", r.Header("vq:TaskID"));
    }
    EXPECT_EQ(0u, m_transport->Waiting());
}

TEST_F(ServerRequests, RequestsWithoutAUsableSessionAreRefusedOnArrival)
{
    SmartPtr<IReplyChannelListener> const listener = OpenPort();
    // The unusable ones come first: before, an acceptor took each out and
    // failed on it, and the good one behind waited for another accept.
    PeerCall(L"port=Tasks;instance=t-1;session=none;body=no session\n"
             L"port=Tasks;instance=t-1;session=not-a-guid;body=bad session\n"
             L"port=Tasks;instance=t-1;body=good\n");
    EXPECT_EQ(L"good", BodyOf(listener->AcceptChannel()));
    // The refusals are counted by the start of their trace line, so rewording that line in the
    // listener breaks this test. They may be traced after the good request was accepted, hence the
    // wait.
    EXPECT_TRUE(Eventually(
        [&] { return m_trace->CountStarting("[velix::network::CHttpClientChannelListener::OnRequest] refused") == 2; }));
    // Checked after both refusals were seen; earlier, an empty queue could merely mean that the
    // bad requests had not arrived yet.
    EXPECT_EQ(0u, SmartPtr<CHttpClientChannelListener>(listener)->Queued());
}

TEST_F(ServerRequests, QueuedRequestsComeOutInOrderAndAcceptWaitsForTheNext)
{
    SmartPtr<IReplyChannelListener> const listener = OpenPort();
    // Both pointers name one object: requests go in through core and channels come out through
    // listener. As OnRequest is called from the test's own thread, the order of arrival is fixed.
    SmartPtr<CHttpClientChannelListener> const core(listener);
    std::wstring const session = m_parameters.GetSessionGuid().toString();
    core->OnRequest(L"task-1", Request(session, L"first"));
    core->OnRequest(L"task-2", Request(session, L"second"));
    EXPECT_EQ(L"first", BodyOf(listener->AcceptChannel()));
    EXPECT_EQ(L"second", BodyOf(listener->AcceptChannel()));

    // The queue is empty: the next accept waits until a request arrives.
    std::wstring third;
    // The request may arrive before or after this thread starts to wait, and both must work. The
    // join makes it correct to read third without a lock.
    std::thread acceptor([&] { third = BodyOf(listener->AcceptChannel()); });
    core->OnRequest(L"task-3", Request(session, L"third"));
    acceptor.join();
    EXPECT_EQ(L"third", third);

    // An accept callback runs once a request arrives.
    Seen seen;
    // With an empty queue the callback must not run yet. OnRequest then runs it before returning,
    // so the count is checked with no wait. The callback leaves the request in place;
    // EndAcceptChannel takes it.
    SmartPtr<IAsyncHandle> const handle = listener->BeginAcceptChannel(seen.Delegate(), SmartPtr<SmartPtrObj>());
    EXPECT_EQ(0, seen.calls.load());
    core->OnRequest(L"task-4", Request(session, L"fourth"));
    EXPECT_EQ(1, seen.calls.load());
    EXPECT_EQ(L"fourth", BodyOf(listener->EndAcceptChannel(handle)));
}

TEST_F(ServerRequests, ClosingWakesAcceptorsWithTheAbortErrorAndDropsTheQueue)
{
    struct Case {
        char const* name;
        bool throughRegistry; // ClosePort rather than Close
    };
    Case const cases[] = {{"listener closed", false}, {"port closed", true}};
    std::wstring const session = m_parameters.GetSessionGuid().toString();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CEndpointPort const port(L"Tasks", 0, L"t-1");
        SmartPtr<IReplyChannelListener> const listener = OpenPort(port);
        SmartPtr<CHttpClientChannelListener> const core(listener);
        // Begun before the thread starts, so the accept is already pending when the close comes,
        // whichever of the two threads is faster.
        SmartPtr<IAsyncHandle> const waiting = listener->BeginAcceptChannel();
        std::string raised;
        // The error is caught inside the thread, since one that left it would end the program. The
        // text it leaves is read only after the join.
        std::thread acceptor([&] { raised = RaisedTypeName([&] { listener->EndAcceptChannel(waiting); }); });
        if (c.throughRegistry)
            m_transport->GetListener()->ClosePort(port);
        else
            listener->Close();
        acceptor.join();
        EXPECT_EQ("AbortOperationException", raised);
        EXPECT_EQ(ICommunicationObject::Closed, listener->GetState());
        if (!c.throughRegistry) {
            // Accepting again after a close finds what arrives after it.
            core->OnRequest(L"task-1", Request(session, L"after"));
            EXPECT_EQ(L"after", BodyOf(listener->AcceptChannel()));
            // The case that closed the listener directly gives the port up in the registry as
            // well, so that the next case can open the same port.
            m_transport->GetListener()->ClosePort(port);
        }
    }

    // What waits when the listener closes is gone with the close.
    SmartPtr<IReplyChannelListener> const listener = OpenPort();
    SmartPtr<CHttpClientChannelListener> const core(listener);
    core->OnRequest(L"task-1", Request(session, L"one"));
    core->OnRequest(L"task-2", Request(session, L"two"));
    ASSERT_EQ(2u, core->Queued());
    // Dispose has to empty the queue by itself: two requests wait before it and none afterwards,
    // though nobody accepted them.
    core->Dispose();
    EXPECT_EQ(0u, core->Queued());
    // Accepting clears the closed flag; the close's signal finds the queue empty.
    EXPECT_EQ("InvalidOperationException",
              RaisedTypeName([&] { listener->EndAcceptChannel(listener->BeginAcceptChannel()); }));
}

TEST_F(ServerRequests, PortRegistryRefusesAPortOpenInAnotherCaseAndDropsRequestsForNoPort)
{
    auto const registry = m_transport->GetListener();
    SmartPtr<IReplyChannelListener> const listener = OpenPort(CEndpointPort(L"Tasks", 0, L"t-1"));
    try {
        // Differs from the open port in letter case and also in its number, 5 against 0. It is
        // still refused, so neither makes it another port; the instance "t-2" below does.
        registry->OpenPort(CEndpointPort(L"TASKS", 5, L"T-1"));
        ADD_FAILURE() << "a port open in another letter case was opened again";
    } catch (EGeneric const& e) {
        EXPECT_EQ("ArgumentException", TypeNameOf(e));
        EXPECT_EQ("port", e.get_value("ArgumentName").as_string());
    }
    try {
        listener->Open();
        ADD_FAILURE() << "an open listener opened again";
    } catch (EGeneric const& e) {
        EXPECT_EQ("velix::network::CCommunicationObject<struct velix::network::IReplyChannelListener>::Open",
                  e.get_value("SourceFunction").as_string());
    }
    // Another instance is another port; closing one never seen is ignored.
    SmartPtr<IReplyChannelListener> const other = OpenPort(CEndpointPort(L"Tasks", 0, L"t-2"));
    registry->ClosePort(CEndpointPort(L"Unknown", 0, L""));

    PeerCall(L"port=Elsewhere;instance=t-1;body=lost\nport=Tasks;instance=t-2;body=other\n");
    EXPECT_EQ(L"other", BodyOf(other->AcceptChannel()));
    EXPECT_EQ(0u, SmartPtr<CHttpClientChannelListener>(listener)->Queued());
    // A request that comes through the transport for a port nobody opened raises nothing in the
    // test; it shows in this count, which may rise after the other request was accepted.
    EXPECT_TRUE(Eventually([&] { return m_transport->Refused() == 1; }));
    try {
        SmartPtr<IMessage> const request = Request(m_parameters.GetSessionGuid().toString());
        request->GetHeaders()->GetWellKnownHeaders().SetTo(CEndpointAddress(
            CEndpointComponent(L"Service", L"Agent", L"", L""), CEndpointPort(L"Closed", 0, L"c"), L""));
        // Pushed into the registry directly, the same kind of refusal comes back to the caller as
        // an exception, and its description names the port.
        registry->PushRequest(L"task-1", request);
        ADD_FAILURE() << "a request for no open port was taken";
    } catch (EGeneric const& e) {
        EXPECT_EQ("AbortOperationException", TypeNameOf(e));
        EXPECT_NE(std::wstring::npos, e.get_value("Description").as_wstring().find(L"Closed"));
    }
    // Neither stray request may end up at the listener of "Tasks"/"t-1", which was open the whole
    // time.
    EXPECT_EQ(0u, SmartPtr<CHttpClientChannelListener>(listener)->Queued());
}

TEST_F(ServerRequests, ReplyFailuresReachTheCaller)
{
    SmartPtr<IReplyChannelListener> const listener = OpenPort();
    SmartPtr<CHttpClientChannelListener> const core(listener);
    std::wstring const session = m_parameters.GetSessionGuid().toString();

    // No reply: nothing is sent.
    core->OnRequest(L"task-1", Request(session));
    SmartPtr<IReplyChannel> const channel = listener->AcceptChannel();
    try {
        channel->ReceiveRequest()->Reply(SmartPtr<IMessage>());
        ADD_FAILURE() << "an empty reply was sent";
    } catch (EGeneric const& e) {
        EXPECT_EQ("NullArgumentException", TypeNameOf(e));
        // One argument name covers both messages and has a Cyrillic word in it, so it is compared
        // as wide text.
        EXPECT_EQ(L"spInMessage или spOutMessage", e.get_value("ArgumentName").as_wstring());
    }
    // The empty reply has to be refused before the transport is reached, so no SendReply may be on
    // record yet.
    for (auto const& call : m_transport->Calls())
        EXPECT_NE("SendReply", call.name);

    // The task fails: the transport error with its code.
    m_transport->FailNextTask(12002);
    try {
        channel->ReceiveRequest()->Reply(Message(L"Peer.Ask.Response"));
        ADD_FAILURE() << "a failed reply reported success";
    } catch (EGeneric const& e) {
        EXPECT_EQ("TransportException", TypeNameOf(e));
        // The code given to FailNextTask must reach the caller unchanged.
        EXPECT_EQ(12002u, static_cast<std::uint32_t>(e.get_value("Param_NetworkError").as_ulong()));
    }
}

TEST_F(ServerRequests, ReceivingCompletesAtOnceOnTheCallersThread)
{
    SmartPtr<IReplyChannelListener> const listener = OpenPort();
    SmartPtr<CHttpClientChannelListener>(listener)->OnRequest(
        L"task-1", Request(m_parameters.GetSessionGuid().toString(), L"here"));
    SmartPtr<IReplyChannel> const channel = listener->AcceptChannel();
    Seen seen;
    // The callback runs inside this call, before the handle is returned, and is passed an empty
    // handle. The count can therefore be checked at once, and the real handle still serves
    // EndReceiveRequest afterwards.
    SmartPtr<IAsyncHandle> const handle = channel->BeginReceiveRequest(seen.Delegate(), SmartPtr<SmartPtrObj>());
    EXPECT_EQ(1, seen.calls.load());
    EXPECT_EQ(std::this_thread::get_id(), seen.thread);
    EXPECT_TRUE(seen.emptyHandle);
    EXPECT_EQ(L"here", channel->EndReceiveRequest(handle)->GetRequestMessage()->GetBody());
}

TEST_F(ServerRequests, ManyAcceptorsAndDeliverersShareOneListener)
{
    SmartPtr<IReplyChannelListener> const listener = OpenPort();
    SmartPtr<CHttpClientChannelListener> const core(listener);
    std::wstring const session = m_parameters.GetSessionGuid().toString();
    constexpr int kDeliverers = 4;
    constexpr int kPerDeliverer = 50;
    constexpr int kAcceptors = 4;
    // Guards accepted alone; failures is atomic, and the listener is called without this mutex so
    // that the acceptors really compete.
    std::mutex mutex;
    std::multiset<std::wstring> accepted;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int a = 0; a < kAcceptors; ++a)
        threads.emplace_back([&] {
            for (;;) {
                std::wstring body;
                try {
                    body = BodyOf(listener->AcceptChannel());
                } catch (EGeneric const& e) {
                    // Another acceptor emptied the queue first: try again.
                    if (TypeNameOf(e) == "InvalidOperationException")
                        continue;
                    // Any other EGeneric ends this acceptor and is counted, so the test can report
                    // it after the joins.
                    ++failures;
                    return;
                }
                if (body == L"stop")
                    return;
                std::lock_guard<std::mutex> lock(mutex);
                accepted.insert(body);
            }
        });
    std::vector<std::thread> deliverers;
    // d is copied because the loop goes on changing it while the threads run. The bodies run from
    // "0-0" to "3-49", all different, which lets the end of the test tell a repeated request from
    // a new one.
    for (int d = 0; d < kDeliverers; ++d)
        deliverers.emplace_back([&, d] {
            for (int i = 0; i < kPerDeliverer; ++i)
                core->OnRequest(L"task", Request(session, std::to_wstring(d) + L"-" + std::to_wstring(i)));
        });
    for (auto& t : deliverers)
        t.join();
    EXPECT_TRUE(Eventually([&] {
        // The acceptors are still inserting, so the size is read under their mutex; once they are
        // joined it is read without.
        std::lock_guard<std::mutex> lock(mutex);
        return accepted.size() == kDeliverers * kPerDeliverer;
    }));
    // One stop each. Not a close: an accept begun after a close (an acceptor
    // that lost a race and tries again) opens accepting anew and would wait.
    for (int a = 0; a < kAcceptors; ++a)
        core->OnRequest(L"stop", Request(session, L"stop"));
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
    // Every request exactly once.
    std::set<std::wstring> const distinct(accepted.begin(), accepted.end());
    EXPECT_EQ(static_cast<std::size_t>(kDeliverers * kPerDeliverer), accepted.size());
    EXPECT_EQ(accepted.size(), distinct.size());
    EXPECT_EQ(0u, core->Queued());
}

TEST_F(ServerRequests, ConcurrentRepliesEachAnswerTheirOwnRequest)
{
    SmartPtr<IReplyChannelListener> const listener = OpenPort();
    constexpr int kRequests = 24;
    constexpr int kRepliers = 4;
    std::wstring lines;
    for (int i = 0; i < kRequests; ++i)
        lines += L"port=Tasks;instance=t-1;body=" + std::to_wstring(i) + L"\n";
    // One call starts all 24 requests, with their numbers as bodies in the order of the lines. The
    // checks at the end use that number as an index into the peer's list of started requests.
    PeerCall(lines);
    std::atomic<int> replied{0};
    std::vector<std::thread> repliers;
    for (int t = 0; t < kRepliers; ++t)
        repliers.emplace_back([&] {
            for (;;) {
                SmartPtr<IReplyChannel> channel;
                try {
                    channel = listener->AcceptChannel();
                } catch (EGeneric const& e) {
                    // Another replier took the request first: wait for the next.
                    if (TypeNameOf(e) == "InvalidOperationException")
                        continue;
                    return; // closed
                }
                // This thread owns the channel it accepted, so reading and answering need no lock
                // in the test; what is shared is the listener and the transport beneath.
                SmartPtr<IRequestContext> const context = channel->ReceiveRequest();
                std::wstring const body = context->GetRequestMessage()->GetBody();
                if (body == L"stop")
                    return;
                context->Reply(Message(L"Peer.Ask.Response", L"re " + body));
                // Counted after Reply returned, that is, once the peer took the answer. When the
                // count reaches 24, the peer's log is complete.
                ++replied;
            }
        });
    EXPECT_TRUE(Eventually([&] { return replied.load() == kRequests; }));
    // One stop each. Not a close: an accept begun after a close (a replier
    // that lost a race and tries again) opens accepting anew and would wait.
    for (int t = 0; t < kRepliers; ++t)
        SmartPtr<CHttpClientChannelListener>(listener)->OnRequest(
            L"stop", Request(m_parameters.GetSessionGuid().toString(), L"stop"));
    for (auto& t : repliers)
        t.join();
    // Each reply relates to the request whose body it echoes.
    auto const started = m_peer.Started();
    auto const replies = m_peer.Replies();
    ASSERT_EQ(static_cast<std::size_t>(kRequests), replies.size());
    std::set<std::string> bodies;
    for (auto const& r : replies) {
        bodies.insert(r.body);
        // A body of "re 17" loses its first three characters and gives 17, so it is compared with
        // started[17].
        int const index = std::atoi(r.body.substr(3).c_str());
        // Stops before an index outside the list is used; a negative number becomes a huge one in
        // the cast and is caught too.
        ASSERT_LT(static_cast<std::size_t>(index), started.size());
        EXPECT_EQ(started[static_cast<std::size_t>(index)].second, r.Header("vq:RelatesTo")) << r.body;
        EXPECT_EQ(started[static_cast<std::size_t>(index)].first, r.task) << r.body;
    }
    // Needed beside the number of replies: 24 answers to one and the same request would pass the
    // checks in the loop.
    EXPECT_EQ(static_cast<std::size_t>(kRequests), bodies.size());
    EXPECT_EQ(0u, m_transport->Waiting());
}

// One server request answered as the post-message service answers: the reply's
// callback ends it through the converting channel, whose lock comes before
// the reply channel's. Its reception, which completes at once, first reads
// the request of a partner channel, whose lock comes after none of its own.
struct CReplyEndedInCallback {
    SmartPtr<IReplyChannel> channel;
    SmartPtr<IRequestContext> partner;
    std::wstring partnerBody;
    // Set by OnReceived and used for the reply right after BeginReceiveRequest, which works
    // because the reception completes inside that call.
    SmartPtr<IRequestContext> context;
    // This field and the two after it are plain, because the thread that replies writes them and
    // the test reads them after joining it.
    std::thread::id replier;
    std::thread::id endedOn;
    std::uint32_t code = 0;
    std::atomic<int> received{0};
    std::atomic<int> ended{0};

    void OnReceived(SmartPtr<IAsyncHandle> handle)
    {
        // Reads the partner while its own reception is still under way. If a channel held its lock
        // during the callback, channels 0 and 1 could each wait for the other's lock and stop for
        // good.
        partnerBody = partner->GetRequestMessage()->GetBody();
        context = channel->EndReceiveRequest(handle);
        ++received;
    }
    void OnSent(SmartPtr<IAsyncHandle> handle)
    {
        endedOn = std::this_thread::get_id();
        try {
            // The failure of the reply comes out here, in the callback, and its code is kept for
            // the test. Another type of exception would leave the callback.
            context->EndReply(handle);
        } catch (qe::Guard::CTransportException const& e) {
            code = static_cast<std::uint32_t>(e.get_value("Param_NetworkError").as_ulong());
        }
        ++ended;
    }
    template <class Member>
    AsyncCallback Delegate(Member member)
    {
        // The delegate keeps a plain pointer to this object, which must therefore stay where it is
        // until its callbacks have run.
        AsyncCallback callback;
        callback.Add(std::make_pair(this, member));
        return callback;
    }
};

// The server's bridge fails a reply the packet layer no longer takes inside
// SendReply, on the replying thread: its callback and the reception's run
// there, and must find no lock of the channels held, while other threads read
// the same requests through the converting channels.
TEST_F(ServerRequests, CallbacksRunAtOnceWithNoChannelLockHeld)
{
    // The code the transport is told to fail with; each EndReply has to give back this same value.
    constexpr std::uint32_t kGone = 12030;
    constexpr int kChannels = 8; // in pairs of partners
    constexpr int kReaders = 2;  // a channel
    constexpr int kReads = 20;
    SmartPtr<IReplyChannelListener> const listener = OpenPort();
    std::wstring const session = m_parameters.GetSessionGuid().toString();
    // Held through pointers, so that growth of the vector does not move objects whose addresses
    // the delegates and threads hold.
    std::vector<std::unique_ptr<CReplyEndedInCallback>> replies;
    for (int i = 0; i < kChannels; ++i) {
        SmartPtr<CHttpClientChannelListener>(listener)->OnRequest(L"task-" + std::to_wstring(i),
                                                                   Request(session, std::to_wstring(i)));
        replies.push_back(std::make_unique<CReplyEndedInCallback>());
        // Each request is accepted before the next is pushed, so entry i has the channel whose
        // body is the number i.
        replies.back()->channel = listener->AcceptChannel();
    }
    std::vector<SmartPtr<IRequestContext>> contexts;
    for (auto const& reply : replies)
        contexts.push_back(reply->channel->ReceiveRequest());
    // i ^ 1 flips the lowest bit and so pairs 0 with 1, 2 with 3 and so on up to 6 with 7. This
    // needs an even number of channels, or the last index would run past the end.
    for (int i = 0; i < kChannels; ++i)
        replies[i]->partner = contexts[i ^ 1];
    // Switched on after the channels are set up and before a thread starts, so all the replies
    // meet a transport that fails at once.
    m_transport->FailAtOnce(kGone);

    std::atomic<int> misread{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kChannels; ++i) {
        CReplyEndedInCallback& reply = *replies[i];
        // reply refers to the object on the heap and not to a copy in this loop, so it stays valid
        // when the iteration ends; i is copied because it changes.
        threads.emplace_back([&reply, i] {
            reply.replier = std::this_thread::get_id();
            reply.channel->BeginReceiveRequest(reply.Delegate(&CReplyEndedInCallback::OnReceived), SmartPtr<SmartPtrObj>());
            SmartPtr<IAsyncHandle> const handle =
                reply.context->BeginReply(Message(L"Peer.Ask.Response", std::to_wstring(i)),
                                          reply.Delegate(&CReplyEndedInCallback::OnSent), SmartPtr<SmartPtrObj>());
            // A reply that failed at once still yields a handle: the failure is told through
            // EndReply and not thrown by BeginReply.
            EXPECT_TRUE(handle);
        });
        for (int r = 0; r < kReaders; ++r)
            threads.emplace_back([&, i] {
                // The readers go through the converting channels while the callbacks run. A lock
                // held across a callback may show as a test that hangs, not as a failed check,
                // while a wrong body is counted in misread.
                for (int n = 0; n < kReads; ++n)
                    if (contexts[i]->GetRequestMessage()->GetBody() != std::to_wstring(i))
                        ++misread;
            });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(0, misread.load());
    for (int i = 0; i < kChannels; ++i) {
        SCOPED_TRACE(i);
        CReplyEndedInCallback const& reply = *replies[i];
        EXPECT_EQ(1, reply.received.load());
        // Channel 2 must have read "3" and channel 3 must have read "2".
        EXPECT_EQ(std::to_wstring(i ^ 1), reply.partnerBody);
        EXPECT_EQ(1, reply.ended.load());
        // Equal ids show that the callback ran on the thread that called BeginReply, with no
        // dispatcher in between.
        EXPECT_EQ(reply.replier, reply.endedOn);
        EXPECT_EQ(kGone, reply.code);
    }
    std::size_t sent = 0;
    for (auto const& call : m_transport->Calls())
        sent += call.name == "SendReply" ? 1 : 0;
    // Eight replies make eight SendReply calls: none was stopped before the transport and none was
    // sent twice.
    EXPECT_EQ(static_cast<std::size_t>(kChannels), sent);
    EXPECT_EQ(0u, m_transport->Waiting());
}

// ---------------------------------------------------------------- channel factory

TEST_F(ServerRequests, FactoryChannelsCarryTheTaskIdOnlyWhenGiven)
{
    SmartPtr<CHttpClientChannelFactory> const factory(
        new CHttpClientChannelFactory(m_parameters, m_transport.get(), m_locator));
    CEndpointPort const port(L"Tovrin", 9000, L"inst-2");
    std::string const session = Utf8(m_parameters.GetSessionGuid().toString());
    struct Case {
        char const* name;
        bool withTask;
    };
    for (Case const c : {Case{"port only", false}, Case{"port and task", true}}) {
        SCOPED_TRACE(c.name);
        SmartPtr<IRequestChannel> const channel =
            c.withTask ? factory->CreateChannel(port, L"task-5") : factory->CreateChannel(port);
        // The factory hands the channel out unopened; opening it is left to the caller, as the
        // next steps do.
        EXPECT_EQ(ICommunicationObject::Created, channel->GetState());
        EXPECT_NE(nullptr, dynamic_cast<velix::network::CConvertMessageRequestChannel*>(channel.get()));
        channel->Open();
        channel->Request(Message(L"Tasks.Get"));
        // Request returns with the peer's answer, so the last entry of the peer's log is the one
        // this case just made.
        PeerRequest const r = m_peer.Requests().back();
        EXPECT_EQ(session, r.session);
        EXPECT_NE(std::string::npos, r.Header("vq:To").find("Port.Name=Tovrin;Port.InstanceID=inst-2"));
        EXPECT_EQ(c.withTask ? "task-5" : "<absent>", r.Header("vq:TaskID"));
    }

    // The session's event goes to the transport, which signals it when it stops.
    TEvent event(true, false);
    // The factory passes the event on under the session's id. The two checks below read the
    // transport's last recorded call, so nothing else may be sent in between.
    factory->SetSessionEvent(event.GetHandle(), m_parameters.GetSessionGuid());
    EXPECT_EQ("SetSessionListener", m_transport->Calls().back().name);
    EXPECT_EQ(m_parameters.GetSessionGuid().toString(), m_transport->Calls().back().session);
    // TearDown stops the transport once more, so Stop has to bear a second call. Signaled is asked
    // with a wait of 0: the event must already be set when Stop returns.
    m_transport->Stop();
    EXPECT_TRUE(event.Signaled(0));

    // Without its locator the factory has nothing to make converters with.
    factory->Dispose();
    try {
        factory->CreateChannel(port);
        ADD_FAILURE() << "a disposed factory made a channel";
    } catch (EGeneric const& e) {
        EXPECT_EQ("NullArgumentException", TypeNameOf(e));
        EXPECT_EQ("spLocator", e.get_value("ArgumentName").as_string());
    }
}

TEST(ConverterDeleteService, UnnamedFirstThenTheNamedOneThenNone)
{
    // Held as IService, the type the locator takes and the one the expected pointers in the table
    // have. These variables own the objects; the table has plain pointers to them.
    SmartPtr<qe::IService> const unnamed(new CFakeDeleteService);
    SmartPtr<qe::IService> const named(new CFakeDeleteService);
    qe::TypeInfo const type(typeid(qe::IAsyncDeleteFileService));
    struct Case {
        char const* name;
        bool withUnnamed;
        bool withNamed;
        qe::IService* expected;
    };
    Case const cases[] = {
        {"both", true, true, unnamed.get()},
        {"named only", false, true, named.get()},
        {"none", false, false, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new locator for each case, so what one case registers can't be found by the next.
        SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator);
        if (c.withUnnamed)
            locator->Add(type, unnamed);
        if (c.withNamed)
            locator->Add(type, L"vtzlib", named);
        SmartPtr<qe::IAsyncDeleteFileService> const chosen = velix::network::ConverterDeleteService(locator);
        // The chosen service is brought back to IService before comparing, so both sides point to
        // the same base of the object. An empty result gives a null pointer, which is what the
        // last case expects.
        EXPECT_EQ(c.expected, dynamic_cast<qe::IService*>(chosen.get()));
    }
}

} // namespace
} // namespace quornel_test
