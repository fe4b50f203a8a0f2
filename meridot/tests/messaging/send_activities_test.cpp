// The send activities over the real messaging server side: the packet
// server under the host's transport, each client a session opened by its
// own packets, its requests taken by its polls and answered by its posts, as
// an agent or a console does it. The workflow runtime is the real one; the
// sessions live in this process.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cwctype>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "caught.h"
#include "drumlet/composite_activity.h"
#include "drumlet/queues.h"
#include "halcyra/server_info_service.h"
#include "kwb_server_fixture.h"
#include "meridot/send_activities.h"
#include "message_helpers.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "quornel/communication_manager_impl.h"
#include "quornel/message_header.h"
#include "quornel/message_headers.h"
#include "quornel/request_channel.h"
#include "quornel/session.h"
#include "rix/rix.h"
#include "rixserver/console.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "runtime_outputs.h"
#include "saffen/post_message_service.h"
#include "saffen/rix_service.h"
#include "server_info_fake.h"
#include "toys.h"
#include "trace_lines.h"

namespace {

using namespace Velix;
using namespace VelixServer;
using meridot_test::Action;
using meridot_test::CParentServerInfo;
using meridot_test::kCap;
using meridot_test::Named;
using meridot_test::ObjectOf;
using meridot_test::RuntimeMaker;
using velix::messaging::IMessage;
using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CEndpointPort;
using velix::network::CSessionParameters;
using OperationContext = CSendMessage2ClientsActivity::COperationContext;

wchar_t const kCallerSid[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";

// Every property the send activities have, so that one root serves them all.
std::vector<std::wstring> const kSendRootProperties = {
    L"SendMessage", L"SendMessages", L"ObjectKeys",  L"BalancingParameter", L"Exception",        L"Results",
    L"ClientKey",   L"RecvMessage",  L"ObjectClass", L"ObjectType",         L"BlackListSessions", L"Message"};

class CSendRoot : public CSequenceActivity {
public:
    CSendRoot() : CSequenceActivity(2)
    {
        for (auto const& property : Properties())
            RegisterProperty(property);
    }
    static std::vector<SmartPtr<CDependencyProperty>> const& Properties()
    {
        static std::vector<SmartPtr<CDependencyProperty>> const list = [] {
            std::vector<SmartPtr<CDependencyProperty>> made;
            for (auto const& name : kSendRootProperties)
                made.push_back(CDependencyProperty::Register(name, new CValuePropertyMetadata, false));
            return made;
        }();
        return list;
    }
};

std::vector<SmartPtr<OperationContext>> RecordsOf(TPropertyMap const& map)
{
    std::vector<SmartPtr<OperationContext>> records;
    auto const found = map.find(L"Results");
    if (found == map.end() || !found->second.has_value())
        return records;
    for (SmartPtr<SmartPtrObj> const& element : static_cast<std::list<SmartPtr<SmartPtrObj>>>(found->second))
        records.push_back(SmartPtr<OperationContext>(element));
    return records;
}

SmartPtr<IMessage> ReplyOf(SmartPtr<OperationContext> const& record)
{
    SmartPtr<SmartPtrObj> const result = record->GetResult();
    auto* const message = dynamic_cast<IMessage*>(result.get());
    return message ? SmartPtr<IMessage>(message) : SmartPtr<IMessage>();
}

SmartPtr<qe::CExceptionHolder> FailureOf(SmartPtr<OperationContext> const& record)
{
    SmartPtr<SmartPtrObj> const result = record->GetResult();
    auto* const holder = dynamic_cast<qe::CExceptionHolder*>(result.get());
    return holder ? SmartPtr<qe::CExceptionHolder>(holder) : SmartPtr<qe::CExceptionHolder>();
}

// One client of the server: its model objects and its transport session.
struct Client {
    Rix::CObjectKey key = Rix::MakeObjectKey(L"-", L"-", L"-");
    qe::CGuid session;
};

// What the clients saw, in order, from all their threads.
class CBoard {
public:
    void Arrived(std::size_t client, std::wstring const& action)
    {
        std::lock_guard lock(m_lock);
        m_events.push_back({client, action});
        if (action != L"AbortReport") {
            ++m_inFlight;
            m_most = std::max(m_most, m_inFlight);
        }
        m_changed.notify_all();
    }
    void Answering(std::wstring const& action)
    {
        std::lock_guard lock(m_lock);
        if (action != L"AbortReport")
            --m_inFlight;
    }
    void Release(std::size_t client)
    {
        std::lock_guard lock(m_lock);
        m_released.insert(client);
        m_changed.notify_all();
    }
    bool WaitReleased(std::size_t client)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, kCap, [&] { return m_released.count(client) != 0; });
    }
    // Waits until at least count requests arrived; the arrivals so far.
    std::vector<std::pair<std::size_t, std::wstring>> WaitEvents(std::size_t count)
    {
        std::unique_lock lock(m_lock);
        EXPECT_TRUE(m_changed.wait_for(lock, kCap, [&] { return m_events.size() >= count; }))
            << m_events.size() << " of " << count;
        return m_events;
    }
    std::vector<std::pair<std::size_t, std::wstring>> Events()
    {
        std::lock_guard lock(m_lock);
        return m_events;
    }
    int Most()
    {
        std::lock_guard lock(m_lock);
        return m_most;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<std::size_t, std::wstring>> m_events;
    std::set<std::size_t> m_released;
    int m_inFlight = 0;
    int m_most = 0;
};

class Sends : public quornel_test::KWBServerRuntime {
protected:
    void SetUp() override
    {
        KWBServerRuntime::SetUp();
        m_runtime = RuntimeMaker::MakeRuntime(m_probe, SmartPtr<drumlet_test::CRecordingTrace>(
                                                           new drumlet_test::CRecordingTrace));
        m_runtime->RemoveService(typeid(qe::ITraceService));
        m_runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_runtime->AddService(typeid(velix::network::ICommunicationManagerService), SmartPtr<qe::IService>(m_service));
        m_runtime->AddService(typeid(IRixService), SmartPtr<qe::IService>(new CRixService(m_rix)));
        m_runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        m_post = SmartPtr<CPostMessageService>(new CPostMessageService(SmartPtr<qe::ITraceService>(m_trace)));
        m_runtime->AddService(typeid(IPostMessageService), SmartPtr<qe::IService>(m_post));
        auto const activities = m_runtime->GetActivityFactoryLocatorService();
        activities->Add(L"SendRoot", SmartPtr<IActivityFactory>(new CActivityFactory<CSendRoot>));
        AddKind<CSendMessage2ClientsActivity>();
        AddKind<CSendMessage2ChildClientActivity>();
        AddKind<CSendMessage2ParentServerActivity>();
        AddKind<CSendEventsActivity>();
        m_probe->hook = [this](CActivity&, SmartPtr<CActivityExecutionContext> const& context) {
            SmartPtr<IInstanceQueuingService> const queuing(context->Get(typeid(IInstanceQueuingService)));
            std::lock_guard lock(m_queuesMutex);
            for (wchar_t const* kind : {CSendMessage2ClientsActivity::m_name, CSendMessage2ChildClientActivity::m_name})
                if (queuing->QueueExists(kind))
                    m_queuesLeft.push_back(kind);
        };
        m_listener = m_manager->GetEndpointDispatcher()->CreateReplyChannelListener(CEndpointPort(L"Vantorel", 0, L""));
    }

    void TearDown() override
    {
        m_runtime->StopRuntime();
        m_post->Dispose();
        for (std::thread& t : m_threads)
            if (t.joinable())
                t.join();
        m_manager->GetEndpointDispatcher()->RemoveReplyChannelListener(CEndpointPort(L"Vantorel", 0, L""));
        KWBServerRuntime::TearDown();
    }

    template <class A>
    void AddKind()
    {
        m_runtime->GetActivityFactoryLocatorService()->Add(A::m_name, SmartPtr<IActivityFactory>(new CActivityFactory<A>));
        SmartPtr<CSchemaNode> const send = drumlet_test::Node(A::m_name, L"Send");
        SmartPtr<A> const made(new A);
        for (auto const& property : made->GetProperties())
            drumlet_test::Linked(send, L"Root", property->GetName(), property->GetName());
        SmartPtr<CSchemaNode> const after = drumlet_test::Node(L"Hook", L"After");
        SmartPtr<CSchema> schema(new CSchema);
        schema->SetName(A::m_name);
        schema->SetRootNode(drumlet_test::Node(L"SendRoot", L"Root", {send, after}));
        m_runtime->GetInstanceSchemaLocatorService()->Add(A::m_name, schema);
    }

    // A transport session of the caller, as its OpenSession packet opens it,
    // announced to the manager as the server module does.
    qe::CGuid OpenTransportSession(std::uint32_t pollingTimeout = 0)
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
        CSessionParameters parameters(session, ClientAddress(),
                                      CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"SRV1", L""),
                                                       CEndpointPort(L"Vantorel", 8443, L""), L""));
        if (pollingTimeout != 0) {
            velix::network::CCommunicationTimeout timeout;
            timeout.SetClientPollingTimeout(pollingTimeout);
            parameters.SetCommunicationTimeout(timeout);
        }
        SmartPtr<velix::network::ICommunicationManagerEventSink>(m_manager)->OnSessionCreated(parameters);
        return session;
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    static Rix::CObjectKey SessionKey(qe::CGuid const& guid)
    {
        return Rix::MakeObjectKey(L"Session", L"Logic", guid.toString());
    }

    // An agent in the model with its session object; with a live transport
    // session unless told otherwise.
    Client AddAgent(std::size_t n, bool live = true, std::uint32_t pollingTimeout = 0)
    {
        Client client;
        client.key = Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-7-7-7-" + std::to_wstring(1000 + n));
        client.session = live ? OpenTransportSession(pollingTimeout) : qe::CGuid();
        Insert(new CZemService(Rix::g_NullKey, client.key, false));
        Insert(new CSession(client.key, SessionKey(client.session)));
        return client;
    }

    // A monitoring console: its object's id is its session's GUID.
    Client AddConsole(bool live = true)
    {
        Client client;
        client.session = live ? OpenTransportSession() : qe::CGuid();
        client.key = Rix::MakeObjectKey(L"Console", L"TamselMonitoring", client.session.toString());
        Insert(new CTamsel(Rix::g_NullKey, client.key));
        return client;
    }

    // The server's own connected session with its parent, as the manager
    // lists it once the link has connected.
    SmartPtr<velix::network::ISession> OpenParentLink()
    {
        SmartPtr<velix::network::ISession> const parent = m_manager->CreateSession(
            qe::CGuid(), CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"parent.alpha.test", L"")),
            CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"SRV1", L"")));
        SmartPtr<velix::network::CCommunicationManager>(m_manager)->AttachSession(parent);
        return parent;
    }
    void CloseParentLink(SmartPtr<velix::network::ISession> const& parent)
    {
        SmartPtr<velix::network::CCommunicationManager>(m_manager)->DetachSession(parent);
    }

    // The client's poll: the server's next request to it, or null when the
    // poll ended without one.
    SmartPtr<IMessage> Poll(Client const& client, GUID* task)
    {
        std::future<servicehost::PostponedEvent> polled = PostPoll(client.session, m_caller.Get());
        if (polled.wait_for(kCap) != std::future_status::ready) {
            ADD_FAILURE() << "no request came";
            return {};
        }
        servicehost::PostponedEvent const event = polled.get();
        quornel_test::CAnswer const answer = Parse(event.code, event.answer);
        if (answer.code != 0 || answer.header.m_wType != ZEMP_PACKET_EVENT || answer.body.empty())
            return {};
        *task = answer.header.m_guidTaskId;
        return Decode(answer.body);
    }

    // The client's answer to a request: its action with ".Response", the body given.
    void Answer(Client const& client, GUID const& task, SmartPtr<IMessage> const& request, std::wstring const& body)
    {
        SmartPtr<IMessage> const answer = velix::messaging::CreateMessage(0, Action(request) + L".Response", body);
        answer->GetHeaders()->GetWellKnownHeaders().SetRelatesTo(
            request->GetHeaders()->GetWellKnownHeaders().GetMessageID());
        quornel_test::CAnswer const taken =
            Post(quornel_test::Packet(ZEMP_PACKET_REQUEST, ZEMP_COMMAND_MESSAGE, client.session, task, Encode(answer)),
                 m_caller.Get());
        EXPECT_EQ(0u, taken.code);
    }

    // A client thread: takes count requests, each noted on the board, and
    // answers each with its key's id once the board releases it (or at once).
    void Serve(std::size_t index, Client const& client, int count, bool waitRelease)
    {
        m_threads.emplace_back([this, index, client, count, waitRelease] {
            for (int i = 0; i < count; ++i) {
                GUID task{};
                SmartPtr<IMessage> const request = Poll(client, &task);
                if (!request)
                    return;
                std::wstring const action = Action(request);
                m_board.Arrived(index, action);
                if (waitRelease && action != L"AbortReport" && !m_board.WaitReleased(index))
                    return;
                m_board.Answering(action);
                Answer(client, task, request, client.key.GetInstanceID());
            }
        });
    }

    SmartPtr<CVelixInstance> Start(std::wstring const& kind, TPropertyMap const& properties)
    {
        SmartPtr<CVelixInstance> instance =
            m_runtime->CreateInstance(EExecutionPriority::Normal, kind, properties, CVelixRuntime::CreateNewInstanceID());
        instance->Start();
        return instance;
    }

    drumlet_test::Ending Run(std::wstring const& kind, TPropertyMap const& properties)
    {
        std::size_t const before = m_probe->Endings().size();
        Start(kind, properties);
        return m_probe->WaitEndings(before + 1).at(before);
    }

    static _value_t Keys(std::vector<Client> const& clients)
    {
        std::list<SmartPtr<SmartPtrObj>> keys;
        for (Client const& c : clients)
            keys.push_back(SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(c.key)));
        return _value_t(keys);
    }

    // A request with a header of its own and the addressing of an earlier exchange.
    static SmartPtr<IMessage> Message(std::wstring const& action, std::wstring const& body = L"do")
    {
        SmartPtr<IMessage> const message = velix::messaging::CreateMessage(0, action, body);
        auto const headers = message->GetHeaders();
        headers->GetWellKnownHeaders().SetMessageID(qe::CGuid().toString());
        headers->GetWellKnownHeaders().SetSessionID(qe::CGuid().toString());
        headers->Add(velix::messaging::HeaderKey(L"Note", L"urn:test"), _value_t(std::wstring(L"kept")));
        return message;
    }

    std::size_t TraceCount(std::wstring const& part)
    {
        std::size_t n = 0;
        for (auto const& [category, text] : m_trace->Lines())
            if (text.find(part) != std::wstring::npos)
                ++n;
        return n;
    }

    std::vector<std::wstring> QueuesLeft()
    {
        std::lock_guard lock(m_queuesMutex);
        return m_queuesLeft;
    }

    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<CParentServerInfo> m_server{new CParentServerInfo};
    SmartPtr<drumlet_test::CProbe> m_probe{new drumlet_test::CProbe};
    SmartPtr<meridot_test::CTraceLines> m_trace{new meridot_test::CTraceLines};
    SmartPtr<CVelixRuntime> m_runtime;
    SmartPtr<CPostMessageService> m_post;
    SmartPtr<velix::network::IReplyChannelListener> m_listener;
    quornel_test::CCallerToken m_caller{kCallerSid};
    CBoard m_board;
    std::vector<std::thread> m_threads;
    std::mutex m_queuesMutex;
    std::vector<std::wstring> m_queuesLeft;
};

wchar_t const kSendLine[] = L"[VelixServer::CSendMessage2ClientsActivity::SendNextMessage] Send a request to the client ";
wchar_t const kFailLine[] =
    L"[VelixServer::CSendMessage2ClientsActivity::SendNextMessage] Failed to send the request to the client ";

} // namespace

TEST_F(Sends, FiveClientsUnderABoundOfTwoNeverHaveMoreThanTwoInFlightAndEachRecordHoldsItsOwnReply)
{
    std::vector<Client> clients;
    for (std::size_t i = 0; i < 5; ++i)
        clients.push_back(AddAgent(i));
    for (std::size_t i = 0; i < clients.size(); ++i)
        Serve(i, clients[i], 1, true);
    std::size_t const before = m_probe->Endings().size();
    Start(CSendMessage2ClientsActivity::m_name, {{L"SendMessage", _value_t(Message(L"CollectEventLog"))},
                                                 {L"ObjectKeys", Keys(clients)},
                                                 {L"BalancingParameter", _value_t(ULONG(2))}});
    // Each answer is let go only once the requests the bound allows are all
    // at their clients, so that a third one sent too early would be seen.
    std::set<std::size_t> released;
    for (std::size_t step = 0; step < clients.size(); ++step) {
        auto const events = m_board.WaitEvents(std::min(step + 2, clients.size()));
        for (auto const& [client, action] : events) {
            if (released.insert(client).second) {
                m_board.Release(client);
                break;
            }
        }
    }
    drumlet_test::Ending const end = m_probe->WaitEndings(before + 1).at(before);
    ASSERT_FALSE(end.terminated) << end.description;
    EXPECT_LE(m_board.Most(), 2);
    EXPECT_EQ(2, m_board.Most());

    std::vector<SmartPtr<OperationContext>> const records = RecordsOf(end.outputs);
    ASSERT_EQ(5u, records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(clients[i].key, *records[i]->GetKey()) << i;
        EXPECT_TRUE(records[i]->IsCompleted());
        EXPECT_FALSE(records[i]->GetChannel());
        EXPECT_TRUE(records[i]->GetData().empty());
        SmartPtr<IMessage> const reply = ReplyOf(records[i]);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(L"CollectEventLog.Response", Action(reply));
        EXPECT_EQ(clients[i].key.GetInstanceID(), reply->GetBody());
    }
    // Each client got its own copy without the source's addressing.
    for (auto const& [client, action] : m_board.Events())
        EXPECT_EQ(L"CollectEventLog", action);
    EXPECT_EQ(5u, TraceCount(kSendLine));
    EXPECT_EQ(5u, TraceCount(L"[VelixServer::CSendMessage2ClientsActivity::OnNotificationsComplete] Client "));
    EXPECT_EQ(std::vector<std::wstring>{}, QueuesLeft());
}

TEST_F(Sends, PerTargetMessagesGoEachToItsOwnClientWithTheirOwnHeadersButNotTheirAddressing)
{
    std::vector<Client> clients = {AddAgent(0), AddAgent(1)};
    SmartPtr<IMessage> const first = Message(L"InstallCommand", L"one");
    SmartPtr<IMessage> const second = Message(L"InstallCommand", L"two");
    std::vector<std::wstring> seen(2);
    std::vector<std::wstring> notes(2);
    for (std::size_t i = 0; i < 2; ++i) {
        m_threads.emplace_back([this, i, clients, &seen, &notes] {
            GUID task{};
            SmartPtr<IMessage> const request = Poll(clients[i], &task);
            if (!request)
                return;
            seen[i] = request->GetBody();
            auto const headers = request->GetHeaders();
            if (auto const note = headers->FindHeader(velix::messaging::HeaderKey(L"Note", L"urn:test")))
                notes[i] = note->GetValue().as_wstring();
            // The channel addressed it for this client's session.
            EXPECT_EQ(clients[i].session, qe::CGuid(headers->GetWellKnownHeaders().GetSessionID()));
            Answer(clients[i], task, request, L"");
        });
    }
    std::list<SmartPtr<SmartPtrObj>> messages = {SmartPtr<SmartPtrObj>(first), SmartPtr<SmartPtrObj>(second)};
    drumlet_test::Ending const end =
        Run(CSendMessage2ClientsActivity::m_name, {{L"SendMessages", _value_t(messages)}, {L"ObjectKeys", Keys(clients)}});
    ASSERT_FALSE(end.terminated) << end.description;
    for (std::thread& t : m_threads)
        t.join();
    EXPECT_EQ((std::vector<std::wstring>{L"one", L"two"}), seen);
    EXPECT_EQ((std::vector<std::wstring>{L"kept", L"kept"}), notes);
    // The sources are left as they were.
    EXPECT_NE(clients[0].session, qe::CGuid(first->GetHeaders()->GetWellKnownHeaders().GetSessionID()));
    EXPECT_EQ(2u, RecordsOf(end.outputs).size());
}

TEST_F(Sends, ExecuteEndsAtOnceWithoutSendingWhenThereIsNothingToSend)
{
    std::vector<Client> const three = {AddAgent(0, false), AddAgent(1, false), AddAgent(2, false)};
    SmartPtr<IMessage> const message = Message(L"Ping");
    SmartPtr<qe::CExceptionHolder> held;
    try {
        qe::Guard::ThrowInvalidOperationException(L"earlier", QE_THROW_PLACE("test"));
    } catch (EGeneric const& e) {
        held = SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e));
    }
    std::list<SmartPtr<SmartPtrObj>> const two = {SmartPtr<SmartPtrObj>(message), SmartPtr<SmartPtrObj>(message)};
    struct Case {
        char const* name;
        TPropertyMap properties;
    } const cases[] = {
        {"an exception at entry", {{L"SendMessage", _value_t(message)}, {L"ObjectKeys", Keys(three)}, {L"Exception", _value_t(held)}}},
        {"keys that are not a list", {{L"SendMessage", _value_t(message)}, {L"ObjectKeys", _value_t(Rix::MakePObjectKey(three[0].key))}}},
        {"no keys", {{L"SendMessage", _value_t(message)}}},
        {"three keys and two messages", {{L"SendMessages", _value_t(two)}, {L"ObjectKeys", Keys(three)}}},
        {"an empty list of keys", {{L"SendMessage", _value_t(message)}, {L"ObjectKeys", Keys({})}}},
    };
    for (Case const& c : cases) {
        drumlet_test::Ending const end = Run(CSendMessage2ClientsActivity::m_name, c.properties);
        EXPECT_FALSE(end.terminated) << c.name << ": " << end.description;
        EXPECT_EQ(0u, RecordsOf(end.outputs).size()) << c.name;
    }
    EXPECT_EQ(0u, TraceCount(kSendLine));
    // Messages and clients that do not pair up are not dropped unseen.
    EXPECT_EQ(1u, TraceCount(L"[VelixServer::CSendMessage2ClientsActivity::Execute] 2 messages for 3 clients: "
                             L"nothing is sent"));
    EXPECT_EQ(std::vector<std::wstring>{}, QueuesLeft());
}

TEST_F(Sends, ABoundOfZeroSendsToEveryClientOneAtATime)
{
    std::vector<Client> clients;
    for (std::size_t i = 0; i < 3; ++i)
        clients.push_back(AddAgent(i));
    for (std::size_t i = 0; i < clients.size(); ++i)
        Serve(i, clients[i], 1, true);
    std::size_t const before = m_probe->Endings().size();
    Start(CSendMessage2ClientsActivity::m_name, {{L"SendMessage", _value_t(Message(L"Lock"))},
                                                 {L"ObjectKeys", Keys(clients)},
                                                 {L"BalancingParameter", _value_t(ULONG(0))}});
    // The next request may only go out once the one before is answered.
    for (std::size_t step = 0; step < clients.size(); ++step) {
        auto const events = m_board.WaitEvents(step + 1);
        ASSERT_EQ(step + 1, events.size());
        m_board.Release(events[step].first);
    }
    drumlet_test::Ending const end = m_probe->WaitEndings(before + 1).at(before);
    ASSERT_FALSE(end.terminated) << end.description;
    EXPECT_EQ(1, m_board.Most());
    std::vector<SmartPtr<OperationContext>> const records = RecordsOf(end.outputs);
    ASSERT_EQ(3u, records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(clients[i].key, *records[i]->GetKey()) << i;
        EXPECT_TRUE(ReplyOf(records[i])) << i;
    }
    EXPECT_EQ(std::vector<std::wstring>{}, QueuesLeft());
}

TEST_F(Sends, AClientWithoutASessionIsRecordedAsFailedAndTheBoundStillSendsTwoEvenWithAParentLinkOpen)
{
    // The parent link is the one connected session; a client without a
    // session of its own must not be sent over it.
    SmartPtr<velix::network::ISession> const parent = OpenParentLink();
    std::vector<Client> clients = {AddAgent(0, false), AddAgent(1), AddAgent(2)};
    Serve(1, clients[1], 1, false);
    Serve(2, clients[2], 1, false);
    drumlet_test::Ending const end =
        Run(CSendMessage2ClientsActivity::m_name, {{L"SendMessage", _value_t(Message(L"GetZemConfiguration"))},
                                                   {L"ObjectKeys", Keys(clients)},
                                                   {L"BalancingParameter", _value_t(ULONG(2))}});
    CloseParentLink(parent);
    ASSERT_FALSE(end.terminated) << end.description;
    std::vector<SmartPtr<OperationContext>> const records = RecordsOf(end.outputs);
    ASSERT_EQ(3u, records.size());
    SmartPtr<qe::CExceptionHolder> const failure = FailureOf(records[0]);
    ASSERT_TRUE(failure);
    EXPECT_EQ(L"sessionID", Named(failure->GetException(), "ArgumentName")) << failure->GetException().what();
    EXPECT_TRUE(ReplyOf(records[1]));
    EXPECT_TRUE(ReplyOf(records[2]));
    EXPECT_EQ(1u, TraceCount(kFailLine + clients[0].key.GetInstanceID()));
}

TEST_F(Sends, ACancellationRecordsTheUnsentTargetsAndAbortsTheRequestsInFlight)
{
    std::vector<Client> clients;
    for (std::size_t i = 0; i < 5; ++i)
        clients.push_back(AddAgent(i));
    // The first two take their request and hold it, take the abort and
    // answer it, and answer their request once the board lets them.
    for (std::size_t i = 0; i < 2; ++i) {
        m_threads.emplace_back([this, i, clients] {
            GUID task{}, abortTask{};
            SmartPtr<IMessage> const request = Poll(clients[i], &task);
            if (!request)
                return;
            m_board.Arrived(i, Action(request));
            SmartPtr<IMessage> const abort = Poll(clients[i], &abortTask);
            if (!abort)
                return;
            m_board.Arrived(i, Action(abort));
            // Version, action and body only.
            EXPECT_FALSE(abort->GetHeaders()->FindHeader(velix::messaging::HeaderKey(L"Note", L"urn:test")));
            EXPECT_TRUE(abort->GetBody().empty());
            Answer(clients[i], abortTask, abort, L"");
            if (!m_board.WaitReleased(i))
                return;
            Answer(clients[i], task, request, L"");
        });
    }
    SmartPtr<CVelixInstance> const instance =
        Start(CSendMessage2ClientsActivity::m_name, {{L"SendMessage", _value_t(Message(L"BuildReport"))},
                                                     {L"ObjectKeys", Keys(clients)},
                                                     {L"BalancingParameter", _value_t(ULONG(2))}});
    m_board.WaitEvents(2);
    SmartPtr<qe::CExceptionHolder> abort;
    try {
        qe::Guard::ThrowInvalidOperationException(L"aborted", QE_THROW_PLACE("test"));
    } catch (EGeneric const& e) {
        abort = SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e));
    }
    SmartPtr<IRuntimeQueuingService> const queuing(m_runtime->Get(typeid(IRuntimeQueuingService)));
    queuing->EnqueueItem(instance->GetInstanceID(), CSendMessage2ClientsActivity::m_name, _value_t(abort));
    auto const events = m_board.WaitEvents(4);
    std::size_t aborts = 0;
    for (auto const& [client, action] : events)
        aborts += action == L"AbortReport" ? 1 : 0;
    EXPECT_EQ(2u, aborts);
    m_board.Release(0);
    m_board.Release(1);
    drumlet_test::Ending const end = m_probe->WaitEndings(1).at(0);
    ASSERT_FALSE(end.terminated) << end.description;
    std::vector<SmartPtr<OperationContext>> const records = RecordsOf(end.outputs);
    ASSERT_EQ(5u, records.size());
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(clients[i].key, *records[i]->GetKey());
        EXPECT_TRUE(records[i]->IsCompleted());
        if (i < 2) {
            EXPECT_EQ(L"BuildReport.Response", Action(ReplyOf(records[i])));
        } else {
            EXPECT_FALSE(records[i]->GetResult()) << i;
        }
    }
    EXPECT_EQ(2u, TraceCount(kSendLine));
}

TEST_F(Sends, TheChildClientSendHandsOverTheReplyOrTheFailureAndLeavesNoQueue)
{
    Client const answering = AddAgent(0);
    // The shortest polling time-out the settings allow.
    Client const silent = AddAgent(1, true, 30);
    Client const absent = AddAgent(2, false);
    m_threads.emplace_back([this, answering] {
        GUID task{};
        if (SmartPtr<IMessage> const request = Poll(answering, &task))
            Answer(answering, task, request, L"hierarchy");
    });
    SmartPtr<IMessage> const message = Message(L"GetZemHierarchy");
    drumlet_test::Ending const answered = Run(CSendMessage2ChildClientActivity::m_name,
                                              {{L"ClientKey", _value_t(Rix::MakePObjectKey(answering.key))},
                                               {L"SendMessage", _value_t(message)}});
    ASSERT_FALSE(answered.terminated) << answered.description;
    SmartPtr<IMessage> const reply = ObjectOf<IMessage>(answered.outputs, L"RecvMessage");
    ASSERT_TRUE(reply);
    EXPECT_EQ(L"hierarchy", reply->GetBody());
    EXPECT_FALSE(ObjectOf<qe::CExceptionHolder>(answered.outputs, L"Exception"));

    // A client that takes the request and never answers is ended by the
    // channel's own wait limit, five times its session's polling time-out.
    std::promise<void> taken;
    m_threads.emplace_back([this, silent, &taken] {
        GUID task{};
        Poll(silent, &task);
        taken.set_value();
    });
    std::size_t const before = m_probe->Endings().size();
    Start(CSendMessage2ChildClientActivity::m_name,
          {{L"ClientKey", _value_t(Rix::MakePObjectKey(silent.key))}, {L"SendMessage", _value_t(message)}});
    ASSERT_EQ(std::future_status::ready, taken.get_future().wait_for(kCap));
    velix::network::CCommunicationTimeout timeout;
    timeout.SetClientPollingTimeout(30);
    m_now += static_cast<std::uint64_t>(velix::network::CHttpClientRequestChannel::WaitLimitOf(timeout)) + 1;
    m_port->Server().RunTimers();
    drumlet_test::Ending const timedOut = m_probe->WaitEndings(before + 1).at(before);
    EXPECT_FALSE(timedOut.terminated) << timedOut.description;
    EXPECT_FALSE(ObjectOf<IMessage>(timedOut.outputs, L"RecvMessage"));
    EXPECT_TRUE(ObjectOf<qe::CExceptionHolder>(timedOut.outputs, L"Exception"));

    drumlet_test::Ending const missing = Run(CSendMessage2ChildClientActivity::m_name,
                                             {{L"ClientKey", _value_t(Rix::MakePObjectKey(absent.key))},
                                              {L"SendMessage", _value_t(message)}});
    EXPECT_FALSE(missing.terminated);
    SmartPtr<qe::CExceptionHolder> const failure = ObjectOf<qe::CExceptionHolder>(missing.outputs, L"Exception");
    ASSERT_TRUE(failure);
    EXPECT_EQ(L"sessionID", Named(failure->GetException(), "ArgumentName"));
    EXPECT_EQ(1u, TraceCount(L"[VelixServer::CSendMessage2ChildClientActivity::Execute]  exception"));

    // Nothing to send: no queue either.
    drumlet_test::Ending const empty = Run(CSendMessage2ChildClientActivity::m_name, {{L"SendMessage", _value_t(message)}});
    EXPECT_FALSE(empty.terminated);
    EXPECT_FALSE(ObjectOf<IMessage>(empty.outputs, L"RecvMessage"));
    EXPECT_EQ(std::vector<std::wstring>{}, QueuesLeft());
}

TEST_F(Sends, TheParentGetsTheMessageOnItsPortOnlyWhileTheLinkIsThere)
{
    SmartPtr<IMessage> const message = Message(L"ZemConfigurationChanged", L"<changed/>");
    drumlet_test::Ending const none = Run(CSendMessage2ParentServerActivity::m_name, {{L"SendMessage", _value_t(message)}});
    EXPECT_FALSE(none.terminated);
    EXPECT_FALSE(ObjectOf<IMessage>(none.outputs, L"SendMessage"));

    // The parent's end of the link is a session of the server side here.
    Client parent;
    parent.session = OpenTransportSession();
    m_server->SetParentSession(m_manager->GetSession(parent.session));
    std::wstring port, note, body;
    std::thread taker([&] {
        GUID task{};
        if (SmartPtr<IMessage> const got = Poll(parent, &task)) {
            auto const headers = got->GetHeaders();
            port = headers->GetWellKnownHeaders().GetTo()->GetPort().GetName();
            body = got->GetBody();
            if (auto const n = headers->FindHeader(velix::messaging::HeaderKey(L"Note", L"urn:test")))
                note = n->GetValue().as_wstring();
            Answer(parent, task, got, L"");
        }
    });
    drumlet_test::Ending const sent = Run(CSendMessage2ParentServerActivity::m_name, {{L"SendMessage", _value_t(message)}});
    taker.join();
    EXPECT_FALSE(sent.terminated);
    EXPECT_EQ(message, ObjectOf<IMessage>(sent.outputs, L"SendMessage"));
    EXPECT_FALSE(ObjectOf<IMessage>(sent.outputs, L"RecvMessage"));
    EXPECT_EQ(L"Halcyra", port);
    EXPECT_EQ(L"<changed/>", body);
    EXPECT_EQ(L"kept", note);
    m_server->SetParentSession({});
}

TEST_F(Sends, ConsoleEventsReachEveryConsoleButTheBlackListedOnesExactlyAsListed)
{
    std::vector<Client> consoles = {AddConsole(), AddConsole(), AddConsole()};
    std::wstring first = consoles[0].key.GetInstanceID();
    for (wchar_t& c : first)
        c = std::iswlower(c) ? static_cast<wchar_t>(std::towupper(c)) : static_cast<wchar_t>(std::towlower(c));
    ASSERT_NE(first, consoles[0].key.GetInstanceID());
    std::vector<std::wstring> got(3);
    std::vector<std::size_t> headers(3);
    std::mutex gotLock;
    for (std::size_t i = 0; i < consoles.size(); ++i) {
        m_threads.emplace_back([this, i, consoles, &got, &headers, &gotLock] {
            GUID task{};
            SmartPtr<IMessage> const event = Poll(consoles[i], &task);
            if (!event)
                return;
            std::size_t const own =
                event->GetHeaders()->FindHeader(velix::messaging::HeaderKey(L"Note", L"urn:test")) ? 1 : 0;
            {
                std::lock_guard lock(gotLock);
                got[i] = event->GetBody();
                headers[i] = own;
            }
            Answer(consoles[i], task, event, L"");
        });
    }
    std::list<std::wstring> const blackList = {consoles[1].key.GetInstanceID(), first};
    drumlet_test::Ending const end =
        Run(CSendEventsActivity::m_name, {{L"Message", _value_t(Message(L"ZemConfigurationChanged", L"<event/>"))},
                                          {L"ObjectClass", _value_t(std::wstring(L"Console"))},
                                          {L"ObjectType", _value_t(std::wstring(L"TamselMonitoring"))},
                                          {L"BlackListSessions", _value_t(blackList)}});
    EXPECT_FALSE(end.terminated) << end.description;
    m_threads[0].join();
    m_threads[2].join();
    // The black-listed console's poll ends with nothing once it is held long enough.
    m_now += Settings().PollHoldMs + 1;
    m_port->Server().RunTimers();
    m_threads[1].join();
    std::lock_guard lock(gotLock);
    EXPECT_EQ((std::vector<std::wstring>{L"<event/>", L"", L"<event/>"}), got);
    // Of the source's own headers none came along.
    EXPECT_EQ(0u, headers[0]);
    EXPECT_EQ(0u, headers[2]);
}

TEST_F(Sends, AConsoleWhoseSessionClosedIsTracedOnceAndTheOthersStillGetTheEventAlsoWithAParentLinkOpen)
{
    SmartPtr<velix::network::ISession> const parent = OpenParentLink();
    std::vector<Client> consoles = {AddConsole(), AddConsole(false), AddConsole()};
    std::vector<int> got(3, 0);
    for (std::size_t i : {std::size_t(0), std::size_t(2)}) {
        m_threads.emplace_back([this, i, consoles, &got] {
            GUID task{};
            if (SmartPtr<IMessage> const event = Poll(consoles[i], &task)) {
                got[i] = 1;
                Answer(consoles[i], task, event, L"");
            }
        });
    }
    drumlet_test::Ending const end =
        Run(CSendEventsActivity::m_name, {{L"Message", _value_t(Message(L"ZemSessionOpened", L"<opened/>"))},
                                          {L"ObjectClass", _value_t(std::wstring(L"Console"))},
                                          {L"ObjectType", _value_t(std::wstring(L"TamselMonitoring"))}});
    EXPECT_FALSE(end.terminated) << end.description;
    for (std::thread& t : m_threads)
        t.join();
    CloseParentLink(parent);
    EXPECT_EQ((std::vector<int>{1, 0, 1}), got);
    EXPECT_EQ(1u, TraceCount(L"VelixServer::CSendEventsActivity::Execute exception"));

    // No message, or no console of the kind: nothing happens.
    for (TPropertyMap const& properties :
         {TPropertyMap{{L"ObjectClass", _value_t(std::wstring(L"Console"))},
                       {L"ObjectType", _value_t(std::wstring(L"TamselMonitoring"))}},
          TPropertyMap{{L"Message", _value_t(Message(L"ZemSessionOpened"))},
                       {L"ObjectClass", _value_t(std::wstring(L"Console"))},
                       {L"ObjectType", _value_t(std::wstring(L"Other"))}}})
        EXPECT_FALSE(Run(CSendEventsActivity::m_name, properties).terminated);
    EXPECT_EQ(1u, TraceCount(L"VelixServer::CSendEventsActivity::Execute exception"));
}

// Many clients answering at once on their own threads, the completions
// coming in on the transport's threads while the instance sends the next.
TEST_F(Sends, ManyClientsAnsweringTogetherEachGetOneRequestAndEveryReplyLandsInItsRecord)
{
    constexpr std::size_t kClients = 24;
    std::vector<Client> clients;
    for (std::size_t i = 0; i < kClients; ++i)
        clients.push_back(AddAgent(i));
    for (std::size_t i = 0; i < kClients; ++i)
        Serve(i, clients[i], 1, false);
    drumlet_test::Ending const end =
        Run(CSendMessage2ClientsActivity::m_name, {{L"SendMessage", _value_t(Message(L"PolicyChanged"))},
                                                   {L"ObjectKeys", Keys(clients)},
                                                   {L"BalancingParameter", _value_t(ULONG(5))}});
    ASSERT_FALSE(end.terminated) << end.description;
    std::vector<SmartPtr<OperationContext>> const records = RecordsOf(end.outputs);
    ASSERT_EQ(kClients, records.size());
    for (std::size_t i = 0; i < kClients; ++i) {
        SmartPtr<IMessage> const reply = ReplyOf(records[i]);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(clients[i].key.GetInstanceID(), reply->GetBody());
    }
    EXPECT_LE(m_board.Most(), 5);
    EXPECT_EQ(kClients, m_board.Events().size());
}
