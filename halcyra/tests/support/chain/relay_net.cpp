// Real messaging between workflow test hosts: the server's KWB service over
// the service host's transport for each host, ZEMP packets for each client.

#include "relay_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "kwb_server_fixture.h"
#include "qe/locator.h"
#include "quornel/communication_manager.h"
#include "quornel/channel_factory.h"
#include "quornel/client_transport.h"
#include "quornel/communication_manager_impl.h"
#include "quornel/communication_object.h"
#include "quornel/session.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_header.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/reply_channel.h"
#include "quornel/session_parameters.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "../workflow_host.h"

namespace halcyra_test {

namespace {

namespace messaging = velix::messaging;
namespace network = velix::network;

ZempNetSettings FrontSettings()
{
    ZempNetSettings settings;
    // A reply made on another thread at once is answered inside the packet's
    // own call; polls are held until a request comes or the front goes (the
    // packet server's clock never moves, so nothing times out by itself).
    settings.QuickAnswerMs = 5000;
    settings.PollHoldMs = 180000;
    settings.LostSessionMs = 300000;
    return settings;
}

network::CEndpointAddress ServerAddress(CWorkflowHost const& host, std::wstring const& port, std::uint32_t number)
{
    return network::CEndpointAddress(
        network::CEndpointComponent(L"Server", L"Vantorel", host.HostName(), host.SelfKey().GetInstanceID()),
        network::CEndpointPort(port, number, L""), L"");
}

// The port the server module takes its clients' requests on.
network::CEndpointPort ServerPort() { return network::CEndpointPort(L"Halcyra", 443, L""); }

} // namespace

class CZempFront::CImpl {
public:
    explicit CImpl(CWorkflowHost& host) : m_host(host)
    {
        SmartPtr<qe::IServiceLocator> const locator = host.Locator();
        m_manager = host.Manager();
        m_kwb = network::CreateServerKWBService(
            [this](network::server::IZempServerSink* sink) {
                return std::unique_ptr<network::IKWBPacketPort>(
                    new quornel_test::CClockedPort(&m_transport, sink, &m_now));
            },
            locator);
        locator->Add(qe::TypeInfo(typeid(network::IKWBService)), SmartPtr<qe::IService>(m_kwb));
        m_manager->Open();
        m_listener = m_manager->GetEndpointDispatcher()->CreateReplyChannelListener(
            network::CEndpointPort(L"Vantorel", 0, L""));
        m_requests = m_manager->GetEndpointDispatcher()->CreateReplyChannelListener(ServerPort());
        m_gate = std::thread([this] { Gate(); });
        m_acceptor = std::thread([this] { Accept(); });
    }
    ~CImpl() { Dispose(); }

    void Dispose()
    {
        {
            std::lock_guard lock(m_lifeLock);
            if (m_disposed)
                return;
            m_disposed = true;
        }
        m_manager->GetEndpointDispatcher()->RemoveReplyChannelListener(network::CEndpointPort(L"Vantorel", 0, L""));
        // The server's port closes first: its acceptor ends with it.
        m_manager->GetEndpointDispatcher()->RemoveReplyChannelListener(ServerPort());
        m_acceptor.join();
        m_kwb->Dispose();
        m_transport.StopEvents();
        m_gate.join();
        m_host.Locator()->Remove(qe::TypeInfo(typeid(network::IKWBService)));
    }

    void Gate()
    {
        servicehost::PostponedEvent event;
        while (m_transport.WaitEvent(event)) {
            std::lock_guard lock(m_gateLock);
            auto const found = m_waiting.find(event.key);
            if (found == m_waiting.end())
                continue;
            found->second.set_value(event);
            m_waiting.erase(found);
        }
        std::lock_guard lock(m_gateLock);
        for (auto& [key, promise] : m_waiting) {
            servicehost::PostponedEvent stopped;
            stopped.key = key;
            stopped.code = 1235; // ERROR_REQUEST_ABORTED
            promise.set_value(stopped);
        }
        m_waiting.clear();
        m_gateDone = true;
    }

    // The server's network listener: each request its port takes goes to the
    // dispatcher; the port's close ends the loop.
    void Accept()
    {
        for (;;) {
            SmartPtr<network::IReplyChannel> channel;
            try {
                channel = m_requests->AcceptChannel();
            } catch (std::exception const&) {
                std::lock_guard lock(m_lifeLock);
                if (!m_disposed)
                    ADD_FAILURE() << "the server's port failed while open";
                return;
            }
            if (channel)
                m_host.DispatchChannel(channel);
        }
    }

    // Posts the packet; a postponed one is waited for without a cap: a poll
    // is held until a request comes or the front goes.
    quornel_test::CAnswer Post(std::vector<BYTE> const& packet, HANDLE token)
    {
        std::future<servicehost::PostponedEvent> later;
        std::uint64_t const key = ++m_key;
        {
            std::lock_guard lock(m_gateLock);
            if (m_gateDone) {
                quornel_test::CAnswer gone;
                gone.code = 1235;
                return gone;
            }
            later = m_waiting[key].get_future();
        }
        std::vector<BYTE> bytes;
        DWORD const rc = m_transport.Deliver(packet.data(), static_cast<DWORD>(packet.size()), key, token, bytes);
        if (rc == ZEMP_NET_POSTPONED) {
            servicehost::PostponedEvent const event = later.get();
            return Parse(event.code, event.answer);
        }
        {
            std::lock_guard lock(m_gateLock);
            m_waiting.erase(key);
        }
        return Parse(rc, bytes);
    }

    static quornel_test::CAnswer Parse(DWORD code, std::vector<BYTE> const& bytes)
    {
        quornel_test::CAnswer answer;
        answer.code = code;
        if (bytes.size() >= sizeof(ZempHeader)) {
            std::memcpy(&answer.header, bytes.data(), sizeof(ZempHeader));
            answer.body.assign(bytes.begin() + sizeof(ZempHeader), bytes.end());
        }
        return answer;
    }

    HANDLE TokenOf(qe::CGuid const& session)
    {
        std::lock_guard lock(m_lifeLock);
        auto const found = m_tokens.find(session.toString());
        return found == m_tokens.end() ? nullptr : found->second->Get();
    }

    CWorkflowHost& m_host;
    servicehost::CZempNetTransport m_transport{FrontSettings()};
    std::atomic<std::uint64_t> m_now{1000000};
    SmartPtr<network::ICommunicationManager> m_manager;
    SmartPtr<network::IKWBService> m_kwb;
    SmartPtr<network::IReplyChannelListener> m_listener;
    SmartPtr<network::IReplyChannelListener> m_requests;
    std::thread m_gate;
    std::thread m_acceptor;
    std::mutex m_gateLock;
    std::map<std::uint64_t, std::promise<servicehost::PostponedEvent>> m_waiting;
    bool m_gateDone = false;
    std::atomic<std::uint64_t> m_key{0};
    std::mutex m_lifeLock;
    bool m_disposed = false;
    std::map<std::wstring, std::unique_ptr<quornel_test::CCallerToken>> m_tokens;
};

CZempFront::CZempFront(CWorkflowHost& host) : m_host(host), m_impl(std::make_unique<CImpl>(host)) {}
CZempFront::~CZempFront() = default;

void CZempFront::Dispose() { m_impl->Dispose(); }

std::string CZempFront::Encode(SmartPtr<messaging::IMessage> const& message)
{
    SmartPtr<velix::data::IReadStream> const stream(
        m_impl->m_manager->GetEnvironment()->GetMessageEncoder()->Execute(message));
    std::string bytes;
    char buffer[1 << 14];
    for (std::uint64_t got; (got = stream->Read(buffer, sizeof buffer)) != 0;)
        bytes.append(buffer, static_cast<std::size_t>(got));
    return bytes;
}

qe::CGuid CZempFront::OpenSession(std::wstring const& clientClass, std::wstring const& clientId,
                                  std::wstring const& sid)
{
    qe::CGuid const session;
    auto token = std::make_unique<quornel_test::CCallerToken>(sid.c_str());
    HANDLE const handle = token->Get();
    {
        std::lock_guard lock(m_impl->m_lifeLock);
        m_impl->m_tokens[session.toString()] = std::move(token);
    }
    // The server module's side of the opening: it takes the request and
    // answers it.
    std::thread server([this] {
        try {
            auto const context = m_impl->m_listener->AcceptChannel()->ReceiveRequest();
            context->Reply(messaging::CreateMessage(0, L"OpenSession.Response", L""));
        } catch (std::exception const& e) {
            ADD_FAILURE() << "the opening was not taken: " << e.what();
        }
    });
    network::CEndpointAddress const client(network::CEndpointComponent(clientClass, L"Vantorel", clientId, clientId),
                                           network::CEndpointPort(L"ZemClient", 443, L""), L"");
    SmartPtr<messaging::IMessage> const open = messaging::CreateMessage(0, L"OpenSession", L"");
    auto& known = open->GetHeaders()->GetWellKnownHeaders();
    known.SetFrom(client);
    known.SetTo(ServerAddress(m_host, L"Vantorel", 8443));
    known.SetMessageID(qe::CGuid().toString());
    std::string const envelope = Encode(open);
    quornel_test::CAnswer const answer = m_impl->Post(
        quornel_test::Packet(ZEMP_PACKET_REQUEST, ZEMP_COMMAND_OPEN_SESSION, session, qe::CGuid(),
                             std::vector<BYTE>(envelope.begin(), envelope.end())),
        handle);
    server.join();
    EXPECT_EQ(0u, answer.code) << "the opening packet";
    // Requests to the client go out under this server's own address, which
    // is how a child server knows its parent's.
    network::CSessionParameters const parameters(session, client, ServerAddress(m_host, L"Vantorel", 443));
    SmartPtr<network::ICommunicationManagerEventSink>(m_impl->m_manager)->OnSessionCreated(parameters);
    return session;
}

bool CZempFront::Poll(qe::CGuid const& session, std::vector<Event>& events)
{
    events.clear();
    quornel_test::CAnswer const answer = m_impl->Post(
        quornel_test::Packet(ZEMP_PACKET_REQUEST, ZEMP_COMMAND_NONE, session, qe::CGuid()), m_impl->TokenOf(session));
    if (answer.code != 0)
        return false;
    auto const decode = [this](BYTE const* bytes, std::size_t size) {
        auto const environment = m_impl->m_manager->GetEnvironment();
        auto const demultiplexer = environment->GetCSPMultiplexerFactories()->CreateDemultiplexer();
        demultiplexer->Write(bytes, size);
        return environment->GetMessageDecoder()->Execute(demultiplexer);
    };
    if (answer.header.m_wType == ZEMP_PACKET_EVENT) {
        events.push_back({answer.header.m_guidTaskId, decode(answer.body.data(), answer.body.size())});
    } else if (answer.header.m_wType == ZEMP_PACKET_MULTIEVENT) {
        // Whole events one after another, each behind its own header.
        for (std::size_t at = 0; at + sizeof(ZempHeader) <= answer.body.size();) {
            ZempHeader part{};
            std::memcpy(&part, answer.body.data() + at, sizeof part);
            at += sizeof part;
            std::size_t const size = static_cast<std::size_t>(part.m_qwBodyFullSize);
            if (at + size > answer.body.size()) {
                ADD_FAILURE() << "a multi-event part runs past its packet";
                break;
            }
            events.push_back({part.m_guidTaskId, decode(answer.body.data() + at, size)});
            at += size;
        }
    }
    return true;
}

DWORD CZempFront::Answer(qe::CGuid const& session, GUID const& task, std::string const& envelope)
{
    return m_impl
        ->Post(quornel_test::Packet(ZEMP_PACKET_REQUEST, ZEMP_COMMAND_MESSAGE, session, task,
                                    std::vector<BYTE>(envelope.begin(), envelope.end())),
               m_impl->TokenOf(session))
        .code;
}

DWORD CZempFront::Request(qe::CGuid const& session, std::string const& envelope, SmartPtr<messaging::IMessage>& reply)
{
    reply = nullptr;
    quornel_test::CAnswer const answer = m_impl->Post(
        quornel_test::Packet(ZEMP_PACKET_REQUEST, ZEMP_COMMAND_MESSAGE, session, qe::CGuid(),
                             std::vector<BYTE>(envelope.begin(), envelope.end())),
        m_impl->TokenOf(session));
    if (answer.code != 0)
        return answer.code;
    auto const environment = m_impl->m_manager->GetEnvironment();
    auto const demultiplexer = environment->GetCSPMultiplexerFactories()->CreateDemultiplexer();
    demultiplexer->Write(answer.body.data(), answer.body.size());
    reply = environment->GetMessageDecoder()->Execute(demultiplexer);
    return 0;
}

// ---- the board

void CAgentBoard::Arrived(std::wstring const& agent, std::wstring const& action, std::wstring const& body)
{
    std::lock_guard lock(m_lock);
    m_arrivals.push_back({agent, action, body});
    m_most = std::max(m_most, ++m_inFlight);
    m_changed.notify_all();
}

void CAgentBoard::Answered()
{
    std::lock_guard lock(m_lock);
    --m_inFlight;
}

void CAgentBoard::Release(std::wstring const& agent)
{
    std::lock_guard lock(m_lock);
    ++m_releases[agent];
    m_changed.notify_all();
}

bool CAgentBoard::WaitReleased(std::wstring const& agent)
{
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [&] { return m_stopped || m_releases[agent] > 0; });
    if (m_stopped)
        return false;
    --m_releases[agent];
    return true;
}

std::vector<CAgentBoard::Arrival> CAgentBoard::WaitArrivals(std::size_t count)
{
    std::unique_lock lock(m_lock);
    EXPECT_TRUE(m_changed.wait_for(lock, kHostWait, [&] { return m_arrivals.size() >= count; }))
        << m_arrivals.size() << " of " << count << " requests reached the agents";
    return m_arrivals;
}

std::vector<CAgentBoard::Arrival> CAgentBoard::Arrivals()
{
    std::lock_guard lock(m_lock);
    return m_arrivals;
}

int CAgentBoard::MostInFlight()
{
    std::lock_guard lock(m_lock);
    return m_most;
}

void CAgentBoard::Stop()
{
    std::lock_guard lock(m_lock);
    m_stopped = true;
    m_changed.notify_all();
}

// ---- the agents

CTestAgent::CTestAgent(CZempFront& front, CAgentBoard& board, Rix::CObjectKey const& key, Kind kind,
                       Answerer answerer)
    : m_front(front), m_board(board), m_key(key), m_kind(kind), m_answerer(std::move(answerer))
{
    if (kind == Kind::NoSession)
        return;
    m_session = front.OpenSession(L"Service", key.GetInstanceID(), key.GetInstanceID());
    front.Host().AddSession(key, m_session.toString());
    m_thread = std::thread([this] { Serve(); });
}

CTestAgent::~CTestAgent()
{
    m_board.Stop();
    if (m_thread.joinable())
        m_thread.join();
}

void CTestAgent::Serve()
{
    std::vector<CZempFront::Event> events;
    while (m_front.Poll(m_session, events))
        for (CZempFront::Event const& event : events)
            if (!Answer(event.request, event.task))
                return;
}

bool CTestAgent::Answer(SmartPtr<messaging::IMessage> const& request, GUID const& task)
{
    {
        auto const& known = request->GetHeaders()->GetWellKnownHeaders();
        std::wstring const action = known.GetAction();
        m_board.Arrived(Sid(), action, request->GetBody());
        if (m_kind == Kind::Holds && !m_board.WaitReleased(Sid()))
            return false;
        SmartPtr<messaging::IMessage> answer;
        if (m_kind == Kind::Throws) {
            answer = messaging::CreateExceptionMessage(
                messaging::GetMessageDefaultVersion(),
                EGeneric(named_value("TypeName", _value_t(std::wstring(L"InvalidOperationException"))),
                         named_value("Text", _value_t(L"refused by " + Sid())),
                         named_value("InvalidOperationName", _value_t(std::wstring(L"AgentCommand")))));
        } else if (m_answerer) {
            answer = m_answerer(*request);
        } else {
            answer = messaging::CreateMessage(0, action + L".Response",
                                              L"<" + action + L".Response rebootRequired=\"false\"/>");
        }
        answer->GetHeaders()->GetWellKnownHeaders().SetRelatesTo(known.GetMessageID());
        m_board.Answered();
        EXPECT_EQ(0u, m_front.Answer(m_session, task, m_front.Encode(answer))) << as_string(Sid());
        // What came with the request is the agent's own to throw away.
        DeleteAttachmentFiles(*request);
    }
    return true;
}

// ---- the consoles

CTestConsole::CTestConsole(CZempFront& front, CAgentBoard& board, std::wstring const& userSid)
    : m_front(front), m_board(board), m_key(Rix::g_NullKey)
{
    m_session = front.OpenSession(L"Console", qe::CGuid().toString(), userSid);
    m_key = front.Host().AddConsole(L"TamselMonitoring", m_session.toString());
    front.Host().AddSession(m_key, m_session.toString());
    m_thread = std::thread([this] { Serve(); });
}

CTestConsole::~CTestConsole()
{
    m_board.Stop();
    if (m_thread.joinable())
        m_thread.join();
}

void CTestConsole::Serve()
{
    std::vector<CZempFront::Event> events;
    while (m_front.Poll(m_session, events)) {
        for (CZempFront::Event const& event : events) {
            auto const& known = event.request->GetHeaders()->GetWellKnownHeaders();
            std::wstring const action = known.GetAction();
            SmartPtr<messaging::IMessage> const answer = messaging::CreateMessage(0, action + L".Response", L"");
            answer->GetHeaders()->GetWellKnownHeaders().SetRelatesTo(known.GetMessageID());
            // Answered before it is told, so that a test that saw the event
            // never tears the front down under the answer.
            EXPECT_EQ(0u, m_front.Answer(m_session, event.task, m_front.Encode(answer))) << action;
            DeleteAttachmentFiles(*event.request);
            m_board.Arrived(Id(), action, event.request->GetBody());
            m_board.Answered();
        }
    }
}

// ---- a child server's link

// The child's client transport towards its parent: each request a channel of
// the upstream session hands over goes up, on a thread of the link's own, as
// the client's request on the link's session; the parent's answer or the
// packet's failure goes back to the channel.
class CServerLink::CUpstream final : public zemclienttransport::IKWBClientTransport {
public:
    CUpstream(CZempFront& parent, qe::CGuid session, SmartPtr<qe::IServiceLocator> locator)
        : m_parent(parent), m_session(session), m_locator(std::move(locator))
    {
        m_thread = std::thread([this] { Work(); });
    }
    ~CUpstream() override { Stop(); }

    // What still waits is failed, then the thread ends; no later request
    // is taken.
    void Stop()
    {
        {
            std::lock_guard lock(m_lock);
            m_stopped = true;
            m_changed.notify_all();
        }
        if (m_thread.joinable())
            m_thread.join();
    }

    void Send(SmartPtr<velix::data::IReadStream> const& stream,
              SmartPtr<network::ITransportRequestChannel> const& channel, std::uint16_t) override
    {
        std::string bytes;
        char buffer[1 << 14];
        for (std::uint64_t got; (got = stream->Read(buffer, sizeof buffer)) != 0;)
            bytes.append(buffer, static_cast<std::size_t>(got));
        std::lock_guard lock(m_lock);
        if (m_stopped)
            throw EGeneric(named_value("Text", std::string("the link with the parent has ended")));
        m_queue.emplace_back(std::move(bytes), channel);
        m_changed.notify_all();
    }
    void SendReply(std::wstring const&, SmartPtr<velix::data::IReadStream> const&,
                   SmartPtr<network::ITransportReplyChannel> const&, std::uint16_t) override
    {
        ADD_FAILURE() << "the parent's requests come down the link, not up the upstream session";
    }
    void SetSessionOptions(qe::CGuid const&, zemclienttransport::ClientTimeouts const&,
                           std::vector<std::uint8_t> const&, std::uint16_t) override
    {
    }
    void StartPing(qe::CGuid const&) override {}
    void StopPing(qe::CGuid const&) override {}
    void SetSessionListener(HANDLE, qe::CGuid const&) override {}
    SmartPtr<zemclienttransport::IKWBClientListener> GetListener() override { return {}; }
    // The child's locator: the channels encode with the child's manager.
    zemclienttransport::CKWBTransportContext GetTransport() override { return {this, m_locator}; }

private:
    void Work()
    {
        for (;;) {
            std::pair<std::string, SmartPtr<network::ITransportRequestChannel>> item;
            bool stopped = false;
            {
                std::unique_lock lock(m_lock);
                m_changed.wait(lock, [&] { return m_stopped || !m_queue.empty(); });
                if (m_queue.empty())
                    return;
                item = std::move(m_queue.front());
                m_queue.pop_front();
                stopped = m_stopped;
            }
            if (stopped) {
                item.second->OnError(1235); // ERROR_REQUEST_ABORTED
                continue;
            }
            SmartPtr<messaging::IMessage> reply;
            DWORD const code = m_parent.Request(m_session, item.first, reply);
            if (code == 0 && reply)
                item.second->OnResponse(reply);
            else
                item.second->OnError(code == 0 ? 1 : code);
        }
    }

    CZempFront& m_parent;
    qe::CGuid const m_session;
    SmartPtr<qe::IServiceLocator> const m_locator;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::pair<std::string, SmartPtr<network::ITransportRequestChannel>>> m_queue;
    bool m_stopped = false;
    std::thread m_thread;
};

namespace {

// The child's session with its parent as the server's parent link holds it:
// the link's session, its requests made by the messaging library's own
// request channels over the upstream transport.
class CUpstreamSession final : public network::CCommunicationObject<network::ISession> {
public:
    // The transport stays as long as the session: a message posted before
    // the link ended may still start a channel on it.
    CUpstreamSession(network::CSessionParameters const& parameters,
                     SmartPtr<zemclienttransport::IKWBClientTransport> transport,
                     SmartPtr<qe::IServiceLocator> const& locator)
        : m_parameters(parameters), m_transport(std::move(transport)),
          m_factory(new network::CHttpClientChannelFactory(parameters, m_transport.get(), locator))
    {
    }
    network::CSessionParameters const& GetSessionParameters() override { return m_parameters; }
    SmartPtr<network::IRequestChannelFactory> GetRequestChannelFactory() override
    {
        return SmartPtr<network::IRequestChannelFactory>(m_factory.get());
    }
    SmartPtr<network::IEndpointDispatcher> GetEndpointDispatcher() override { return {}; }
    std::uint32_t GetPrivilege() override { return 0; }
    std::vector<std::uint8_t> GetSessionPublicKey() override { return {}; }
    std::vector<network::CCryptoKeyInfo> GetCryptoKeys() override { return {}; }
    void Dispose() override { m_factory->Dispose(); }

private:
    network::CSessionParameters const m_parameters;
    SmartPtr<zemclienttransport::IKWBClientTransport> const m_transport;
    SmartPtr<network::CHttpClientChannelFactory> const m_factory;
};

} // namespace

CServerLink::CServerLink(CZempFront& parentFront, CWorkflowHost& child, bool wayUp)
    : m_front(parentFront), m_child(child)
{
    std::wstring const id = child.SelfKey().GetInstanceID();
    m_session = parentFront.OpenSession(L"Server", id, id);
    parentFront.Host().AddSession(child.SelfKey(), m_session.toString());
    child.AddSession(child.SelfKey(), m_session.toString());
    SmartPtr<VelixServer::CSession> const own(
        child.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", m_session.toString())));
    own->SetAccessMask(0xFFFFFFFF);
    m_thread = std::thread([this] { Serve(); });
    if (!wayUp)
        return;
    // The parent's record of the session: the child's account, and what a
    // child server's messages up need (alert batches, event logs).
    SmartPtr<VelixServer::CSession> const parents(
        parentFront.Host().Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", m_session.toString())));
    parents->SetAccessMask(0x80);
    parents->SetUserSid(id);

    m_upstream = SmartPtr<CUpstream>(new CUpstream(parentFront, m_session, child.Locator()));
    // The parent is the remote end, the child the local one.
    network::CSessionParameters const parameters(
        m_session, ServerAddress(parentFront.Host(), L"Halcyra", 443),
        network::CEndpointAddress(network::CEndpointComponent(L"Server", L"Vantorel", child.HostName(), id),
                                  network::CEndpointPort(L"ZemClient", 443, L""), L""));
    child.SetParentSession(SmartPtr<network::ISession>(new CUpstreamSession(
        parameters, SmartPtr<zemclienttransport::IKWBClientTransport>(m_upstream.get()), child.Locator())));
}

CServerLink::~CServerLink()
{
    // No message goes up once the link ends; one under way fails.
    if (m_upstream) {
        m_child.SetParentSession(nullptr);
        m_upstream->Stop();
    }
    if (m_thread.joinable())
        m_thread.join();
    for (std::thread& worker : m_workers)
        worker.join();
}

std::vector<CServerLink::Passed> CServerLink::PassedDown()
{
    std::lock_guard lock(m_lock);
    return m_passed;
}

void CServerLink::Serve()
{
    std::vector<CZempFront::Event> events;
    while (m_front.Poll(m_session, events))
        for (CZempFront::Event const& event : events)
            Take(event.request, event.task);
}

void CServerLink::Take(SmartPtr<messaging::IMessage> const& request, GUID const& task)
{
    {
        Passed passed;
        passed.action = request->GetHeaders()->GetWellKnownHeaders().GetAction();
        passed.attachments = static_cast<std::size_t>(request->GetAttachments().GetCount());
        static std::set<std::wstring> const addressing{L"vq:MessageId", L"vq:From",   L"vq:To",
                                                       L"vq:SessionID", L"vq:Action", L"vq:RelatesTo",
                                                       L"vq:TaskID"};
        SmartPtr<qe::IEnumerator<SmartPtr<messaging::IMessageHeader>>> const headers =
            request->GetHeaders()->GetEnumerator();
        while (headers->MoveNext()) {
            std::wstring const name = headers->GetCurrent()->GetName();
            if (addressing.count(name) == 0)
                passed.headers.insert(name);
        }
        std::lock_guard lock(m_lock);
        std::size_t const index = m_passed.size();
        m_passed.push_back(std::move(passed));
        // Each request on a thread of its own: the parent may send the next
        // before the child has answered this one.
        m_workers.emplace_back([this, request, task, index] { Pass(request, task, index); });
    }
}

void CServerLink::Pass(SmartPtr<messaging::IMessage> request, GUID task, std::size_t index)
{
    std::wstring const id = m_child.Dispatch(request);
    ClientReply const reply = m_child.WaitReply(id);
    if (!reply.answered) {
        ADD_FAILURE() << "the child server did not answer " << as_string(id);
        return;
    }
    {
        std::lock_guard lock(m_lock);
        m_passed[index].replyAction = reply.action;
        m_passed[index].replyBody = reply.body;
    }
    DWORD const code = m_front.Answer(m_session, task, reply.envelope);
    EXPECT_EQ(0u, code) << "the parent took the child's reply";
}

} // namespace halcyra_test
