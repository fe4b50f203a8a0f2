#pragma once
// The server's messaging runtime over the real packet server and the host's
// real transport: a locator with the communication manager's service and the
// server's KWB service, packets posted as the HTTPS front posts them, and the
// postponed answers collected by one gate thread as the front's waiter does.
// The packet server's timers run on the test's clock, by hand.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "platform/access_token.h"
#include "platform/handles.h"
#include "platform/local_memory.h"
#include "platform/sid_string.h"
#include "qe/locator.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"
#include "quornel/message_codec.h"
#include "quornel/messaging_factories.h"
#include "quornel/reply_channel.h"
#include "quornel/server/kwb_server.h"
#include "quornel/server/zemp_packet_server.h"
#include "quornel/zemp_header.h"
#include "servicehost/host_transport.h"

namespace quornel_test {

// A caller's token as the HTTPS front builds it for an account.
class CCallerToken {
public:
    explicit CCallerToken(wchar_t const* sid) : m_sid(sid)
    {
        PSID binary = nullptr;
        if (ConvertStringSidToSidW(sid, &binary)) {
            m_token = platform::CreateAccountToken(binary);
            LocalFree(binary);
        }
    }
    ~CCallerToken()
    {
        if (m_token)
            CloseHandle(m_token);
    }
    CCallerToken(CCallerToken const&) = delete;
    CCallerToken& operator=(CCallerToken const&) = delete;

    HANDLE Get() const { return m_token; }
    std::wstring const& Sid() const { return m_sid; }

private:
    std::wstring m_sid;
    HANDLE m_token = nullptr;
};

// The user SID of a token, as text; empty when it cannot be read.
inline std::wstring TokenSid(HANDLE token)
{
    DWORD needed = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    if (needed == 0)
        return L"";
    std::vector<BYTE> buffer(needed);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed))
        return L"";
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return L"";
    std::wstring result(text);
    LocalFree(text);
    return result;
}

// One answer of the server: the code, and the header and body of its bytes.
struct CAnswer {
    DWORD code = 0;
    ZempHeader header{};
    std::vector<BYTE> body;
    bool HasHeader() const { return header.m_wSize == ZEMP_HEADER_SIZE; }
};

inline std::vector<BYTE> Packet(std::uint16_t type, std::uint16_t command, GUID const& session, GUID const& task,
                                std::vector<BYTE> const& body = {}, std::uint16_t dataType = ZEMP_DATA_MESSAGE)
{
    ZempHeader h{};
    std::memcpy(h.m_Magic, "ZEMP", 4);
    h.m_Version = ZEMP_VERSION;
    h.m_wSize = ZEMP_HEADER_SIZE;
    h.m_guidSessionId = session;
    h.m_guidTaskId = task;
    h.m_wType = type;
    h.m_wCommandId = command;
    h.m_wDataType = body.empty() ? ZEMP_DATA_NONE : dataType;
    h.m_qwBodyFullSize = body.size();
    h.m_dwBodyFrameSize = static_cast<std::uint32_t>(body.size());
    h.m_qwFrameOffset = 0;
    // One allocation of the whole packet (g++ 12 at -O2 misreads an insert
    // after the header as an overrun).
    std::vector<BYTE> bytes(sizeof h + body.size());
    std::memcpy(bytes.data(), &h, sizeof h);
    if (!body.empty())
        std::memcpy(bytes.data() + sizeof h, body.data(), body.size());
    return bytes;
}

// The packet server on the test's clock; its timers run when the test says.
class CClockedPort final : public velix::network::IKWBPacketPort {
public:
    CClockedPort(IZempNetTransport* transport, velix::network::server::IZempServerSink* sink,
                 std::atomic<std::uint64_t>* now)
        : m_server(transport, [now] { return now->load(); })
    {
        m_server.SetSink(sink);
        EXPECT_EQ(0u, m_server.Start(false));
    }
    ~CClockedPort() override { m_server.Dispose(); }

    bool TerminateSession(qe::CGuid const& session) override { return m_server.TerminateSession(session); }
    bool HasSession(qe::CGuid const& session) override { return m_server.HasSession(session); }
    DWORD QueueEvent(qe::CGuid const& session, std::vector<BYTE> request,
                     velix::network::server::ZempEventCompletion completion, std::uint64_t limitMs) override
    {
        return m_server.QueueEvent(session, std::move(request), std::move(completion), limitMs);
    }
    void Dispose() override { m_server.Dispose(); }

    velix::network::server::CZempPacketServer& Server() { return m_server; }

private:
    velix::network::server::CZempPacketServer m_server;
};

class KWBServerRuntime : public ::testing::Test {
protected:
    static ZempNetSettings Settings()
    {
        ZempNetSettings settings;
        // Long enough that a reply made on another thread at once is
        // answered inside the packet's own call, as the front would see it.
        settings.QuickAnswerMs = 5000;
        settings.PollHoldMs = 180000;
        settings.LostSessionMs = 300000;
        return settings;
    }

    void SetUp() override
    {
        m_previousFactory = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        m_manager =
            velix::network::CreateCommunicationManager(m_locator, m_tempFolder, velix::network::CCommunicationTimeout());
        m_service = velix::network::CreateCommunicationManagerService(m_manager);
        m_locator->Add(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService)),
                       SmartPtr<qe::IService>(m_service));
        m_kwb = velix::network::CreateServerKWBService(
            [this](velix::network::server::IZempServerSink* sink) {
                auto port = std::make_unique<CClockedPort>(&m_transport, sink, &m_now);
                m_port = port.get();
                return std::unique_ptr<velix::network::IKWBPacketPort>(std::move(port));
            },
            m_locator);
        m_locator->Add(qe::TypeInfo(typeid(velix::network::IKWBService)), SmartPtr<qe::IService>(m_kwb));
        m_manager->Open();
        m_gate = std::thread([this] { Gate(); });
    }

    void TearDown() override
    {
        m_service->Dispose();
        m_kwb->Dispose();
        m_transport.StopEvents();
        m_gate.join();
        m_locator->RemoveAll();
        velix::network::DeregisterEndpointAddressXmlFactory();
        xml::xml_register_factory(m_previousFactory);
    }

    // Hands each postponed answer to whoever posted its packet.
    void Gate()
    {
        servicehost::PostponedEvent event;
        while (m_transport.WaitEvent(event)) {
            std::lock_guard<std::mutex> lock(m_gateMutex);
            auto const found = m_waiting.find(event.key);
            if (found == m_waiting.end()) {
                m_unclaimed.push_back(event.key);
                continue;
            }
            found->second.set_value(event);
            m_waiting.erase(found);
        }
        std::lock_guard<std::mutex> lock(m_gateMutex);
        for (auto& [key, promise] : m_waiting) {
            servicehost::PostponedEvent stopped;
            stopped.key = key;
            stopped.code = 1235;
            promise.set_value(stopped);
        }
        m_waiting.clear();
    }

    static CAnswer Parse(DWORD code, std::vector<BYTE> const& bytes)
    {
        CAnswer answer;
        answer.code = code;
        if (bytes.size() >= sizeof(ZempHeader)) {
            std::memcpy(&answer.header, bytes.data(), sizeof(ZempHeader));
            answer.body.assign(bytes.begin() + sizeof(ZempHeader), bytes.end());
        }
        return answer;
    }

    // Posts the packet and, when it is postponed, waits for its answer.
    CAnswer Post(std::vector<BYTE> const& packet, HANDLE token)
    {
        std::future<servicehost::PostponedEvent> later;
        std::uint64_t const key = ++m_key;
        {
            std::lock_guard<std::mutex> lock(m_gateMutex);
            later = m_waiting[key].get_future();
        }
        std::vector<BYTE> bytes;
        DWORD const rc = m_transport.Deliver(packet.data(), static_cast<DWORD>(packet.size()), key, token, bytes);
        if (rc == ZEMP_NET_POSTPONED) {
            servicehost::PostponedEvent const event = later.get();
            return Parse(event.code, event.answer);
        }
        {
            std::lock_guard<std::mutex> lock(m_gateMutex);
            m_waiting.erase(key);
        }
        return Parse(rc, bytes);
    }

    // A poll that the server postpones: its answer comes through the future.
    std::future<servicehost::PostponedEvent> PostPoll(GUID const& session, HANDLE token)
    {
        std::uint64_t const key = ++m_key;
        std::future<servicehost::PostponedEvent> later;
        {
            std::lock_guard<std::mutex> lock(m_gateMutex);
            later = m_waiting[key].get_future();
        }
        std::vector<BYTE> const packet = Packet(ZEMP_PACKET_REQUEST, ZEMP_COMMAND_NONE, session, qe::CGuid());
        std::vector<BYTE> bytes;
        DWORD const rc = m_transport.Deliver(packet.data(), static_cast<DWORD>(packet.size()), key, token, bytes);
        if (rc != ZEMP_NET_POSTPONED) {
            std::lock_guard<std::mutex> lock(m_gateMutex);
            m_waiting.erase(key);
            std::promise<servicehost::PostponedEvent> now;
            servicehost::PostponedEvent event;
            event.key = key;
            event.code = rc;
            event.answer = bytes;
            now.set_value(event);
            return now.get_future();
        }
        return later;
    }

    SmartPtr<velix::network::ICommunicationManagerEnvironment> Environment()
    {
        return m_manager->GetEnvironment();
    }

    std::vector<BYTE> Encode(SmartPtr<velix::messaging::IMessage> const& message)
    {
        SmartPtr<velix::data::IReadStream> const stream(Environment()->GetMessageEncoder()->Execute(message));
        std::vector<BYTE> bytes;
        BYTE buffer[65536];
        for (std::uint64_t got; (got = stream->Read(buffer, sizeof buffer)) != 0;)
            bytes.insert(bytes.end(), buffer, buffer + got);
        return bytes;
    }

    SmartPtr<velix::messaging::IMessage> Decode(std::vector<BYTE> const& bytes)
    {
        auto const demultiplexer = Environment()->GetCSPMultiplexerFactories()->CreateDemultiplexer();
        demultiplexer->Write(bytes.data(), bytes.size());
        return Environment()->GetMessageDecoder()->Execute(demultiplexer);
    }

    static velix::network::CEndpointAddress ClientAddress()
    {
        using namespace velix::network;
        return CEndpointAddress(CEndpointComponent(L"Service", L"Agent", L"HOST1", L"agent-1"),
                                CEndpointPort(L"ZemClient", 443, L""), L"");
    }

    // A client's request as its request channel would address it.
    static SmartPtr<velix::messaging::IMessage> ClientRequest(std::wstring const& action, std::wstring const& port,
                                                              std::wstring const& body = L"")
    {
        using namespace velix::network;
        SmartPtr<velix::messaging::IMessage> message = velix::messaging::CreateMessage(0, action, body);
        auto& known = message->GetHeaders()->GetWellKnownHeaders();
        known.SetFrom(ClientAddress());
        known.SetTo(CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"SRV1", L""),
                                     CEndpointPort(port, 8443, L"main"), L""));
        known.SetMessageID(qe::CGuid().toString());
        return message;
    }

    // Sends a request of the session under a new task and returns the answer.
    CAnswer Request(GUID const& session, std::uint16_t command, SmartPtr<velix::messaging::IMessage> const& message,
                    HANDLE token, GUID* task = nullptr)
    {
        qe::CGuid const id;
        if (task)
            *task = id;
        return Post(Packet(ZEMP_PACKET_REQUEST, command, session, id, Encode(message)), token);
    }

    xml::factory_callback m_previousFactory = nullptr;
    // Where the server's side spools attached files; the working folder when empty.
    std::wstring m_tempFolder;
    servicehost::CZempNetTransport m_transport{Settings()};
    std::atomic<std::uint64_t> m_now{1000000};
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<velix::network::ICommunicationManagerService> m_service;
    SmartPtr<velix::network::IKWBService> m_kwb;
    CClockedPort* m_port = nullptr;
    std::thread m_gate;
    std::mutex m_gateMutex;
    std::map<std::uint64_t, std::promise<servicehost::PostponedEvent>> m_waiting;
    std::vector<std::uint64_t> m_unclaimed;
    std::atomic<std::uint64_t> m_key{0};
};

} // namespace quornel_test
