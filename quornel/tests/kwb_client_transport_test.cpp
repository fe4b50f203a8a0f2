// The framework client transport over the real packet transport, against the
// scripted ZEMP server on loopback. The server holds every answer, so tasks
// stay in flight while a test hands the transport's receive side the tasks
// and failures that the packet transport would.
#include "quornel/kwb_client_transport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ko/exceptions.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "platform/winhttp_connect_map.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_manager_impl.h"
#include "quornel/csp_container.h"
#include "quornel/endpoint_address.h"
#include "quornel/message_codec.h"
#include "quornel/messaging_factories.h"
#include "quornel/reply_channel.h"
#include "quornel/stream_factories.h"
#include "quornel/zemp_task.h"
#include "recording_trace.h"
#include "zemp_test_server.h"

namespace {

using quornel_test::CRecordingTrace;
using quornel_test::Eventually;
using quornel_test::ZempServer;
using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CEndpointPort;
using zemclienttransport::CKWBClientTransport;

char const kHeldScript[] = R"({"default": {"held": true}, "hold": {"batch": 100000, "total": 100000}})";

// The channel sides the runtime's channels give the transport: each keeps
// what it was told.
class CChannel final : public velix::network::ITransportRequestChannel,
                       public velix::network::ITransportReplyChannel {
public:
    explicit CChannel(qe::CGuid session) : m_session(std::move(session)) {}
    void OnResponse(SmartPtr<velix::messaging::IMessage> const& spReply) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_actions.push_back(spReply->GetHeaders()->GetWellKnownHeaders().GetAction());
    }
    void OnComplete() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_completed;
    }
    void OnError(std::uint32_t errorCode) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.push_back(errorCode);
    }
    qe::CGuid GetSessionId() override { return m_session; }

    std::vector<std::wstring> Actions()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_actions;
    }
    std::vector<std::uint32_t> Errors()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }
    int Completed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_completed;
    }

private:
    qe::CGuid const m_session;
    std::mutex m_mutex;
    std::vector<std::wstring> m_actions;
    std::vector<std::uint32_t> m_errors;
    int m_completed = 0;
};

std::string Narrow(std::wstring const& text) { return std::string(text.begin(), text.end()); }

class KWBClientTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(velix_test::CertificateFolder().empty());
        ASSERT_NE(m_server.Port(), 0);
        platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring(m_server.Port()));
        m_previousFactory = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        m_locator->Add(qe::TypeInfo(typeid(qe::ITraceService)), SmartPtr<qe::IService>(m_trace));
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", velix::network::CCommunicationTimeout());
        m_service = velix::network::CreateCommunicationManagerService(m_manager);
        m_locator->Add(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService)),
                       SmartPtr<qe::IService>(m_service));
        m_manager->Open();
        m_transport = SmartPtr<CKWBClientTransport>(new CKWBClientTransport(
            L"Console", L"server", velix::network::Logon(L"agent", {}, L""), L"/Peltro/Peltro.dll", m_locator));
        for (qe::CGuid const& session : {m_sessionA, m_sessionB})
            m_transport->SetSessionOptions(session, zemclienttransport::ClientTimeouts{}, {}, 443);
    }
    void TearDown() override
    {
        m_transport = nullptr; // closes the packet transport before the server goes
        m_service->Dispose();
        m_locator->RemoveAll();
        velix::network::DeregisterEndpointAddressXmlFactory();
        xml::xml_register_factory(m_previousFactory);
        platform::WinHttpClearConnectMap();
    }

    SmartPtr<velix::data::IReadStream> Encoded(SmartPtr<velix::messaging::IMessage> const& message)
    {
        return SmartPtr<velix::data::IReadStream>(m_manager->GetEnvironment()->GetMessageEncoder()->Execute(message));
    }
    SmartPtr<velix::data::IReadStream> Encoded(std::wstring const& action)
    {
        return Encoded(velix::messaging::CreateMessage(0, action, L"<b/>"));
    }

    // Sends a message on a new channel of the session and returns the
    // channel with the task id the server saw.
    std::pair<SmartPtr<CChannel>, qe::CGuid> Filed(qe::CGuid const& session, std::uint16_t command = 15)
    {
        SmartPtr<CChannel> const channel(new CChannel(session));
        int const before = m_server.Count("task");
        m_transport->Send(Encoded(L"Echo"), SmartPtr<velix::network::ITransportRequestChannel>(channel), command);
        EXPECT_TRUE(Eventually([&] { return m_server.Count("task") > before; }));
        std::string const line = m_server.Lines("task").back();
        std::size_t const at = line.find("\"task\": \"", 8) + 9;
        return {channel, qe::CGuid(line.substr(at, 36))};
    }

    // A task as the packet transport hands it over once joined: the message
    // written into a receive stream of the transport.
    SmartPtr<IZempTask> Received(SmartPtr<velix::messaging::IMessage> const& message, GUID const& task,
                                 std::uint16_t type, std::uint16_t command, qe::CGuid const& session)
    {
        SmartPtr<IZempStream> const stream = m_transport->CreateReceiveStream();
        SmartPtr<velix::data::IReadStream> const encoded = Encoded(message);
        std::vector<std::uint8_t> buffer(65536);
        for (std::uint64_t n; (n = encoded->Read(buffer.data(), buffer.size())) > 0;)
            EXPECT_EQ(stream->Write(buffer.data(), static_cast<std::uint32_t>(n)), n);
        SmartPtr<CZempTask> const received(new CZempTask(stream, 2));
        received->SetTaskId(task);
        received->SetSessionId(session);
        received->SetType(type);
        received->SetCommandId(command);
        return SmartPtr<IZempTask>(received);
    }

    static SmartPtr<IZempAbstractPacket> Packet(GUID const& task, qe::CGuid const& session, std::uint16_t type,
                                                std::uint16_t command)
    {
        SmartPtr<CZempTask> const packet(new CZempTask(nullptr, 2));
        packet->SetTaskId(task);
        packet->SetSessionId(session);
        packet->SetType(type);
        packet->SetCommandId(command);
        return SmartPtr<IZempAbstractPacket>(packet);
    }

    SmartPtr<velix::messaging::IMessage> ToPort(std::wstring const& action, CEndpointPort const& port)
    {
        SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(0, action, L"<b/>");
        message->GetHeaders()->GetWellKnownHeaders().SetTo(
            CEndpointAddress(CEndpointComponent(L"Console", L"TamselAdministration", L"host", L"S-1-5-21-1"), port, L""));
        // The session the agent's reply goes back under.
        auto& headers = message->GetHeaders()->GetWellKnownHeaders();
        headers.SetSessionID(m_sessionA.toString());
        headers.SetMessageID(qe::CGuid().toString());
        CEndpointAddress const server(CEndpointComponent(L"Server", L"Vantorel", L"server", L""),
                                      CEndpointPort(L"Halcyra", 443, L""), L"");
        headers.SetFrom(server);
        headers.SetReplyTo(server);
        return message;
    }

    ZempServer m_server{kHeldScript};
    xml::factory_callback m_previousFactory = nullptr;
    SmartPtr<CRecordingTrace> m_trace{new CRecordingTrace};
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<velix::network::ICommunicationManagerService> m_service;
    SmartPtr<CKWBClientTransport> m_transport;
    qe::CGuid const m_sessionA;
    qe::CGuid const m_sessionB;
};

TEST_F(KWBClientTransportTest, EveryMessageIsATaskWithAFreshIdItsCommandAndDataTypeFive)
{
    auto const open = Filed(m_sessionA, 16);
    auto const echo = Filed(m_sessionA, 15);
    auto const close = Filed(m_sessionA, 17);
    EXPECT_NE(open.second, echo.second);
    EXPECT_NE(echo.second, close.second);
    std::vector<std::string> const tasks = m_server.Lines("task");
    ASSERT_EQ(tasks.size(), 3u);
    char const* const commands[] = {"\"command\": 16", "\"command\": 15", "\"command\": 17"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(tasks[i].find(commands[i]), std::string::npos) << tasks[i];
        EXPECT_NE(tasks[i].find("\"data\": 5"), std::string::npos) << tasks[i];
        EXPECT_NE(tasks[i].find("\"type\": 0"), std::string::npos) << tasks[i];
    }
    EXPECT_EQ(m_server.Count("frame", {"\"session\": \"" + Narrow(m_sessionA.toString()) + "\""}), 3);
    EXPECT_EQ(m_transport->RequestChannelCount(), 3u);

    // A reply keeps the task id of the server's request; a second reply
    // under the same id keeps the first channel filed.
    qe::CGuid const serverTask;
    SmartPtr<CChannel> const reply(new CChannel(m_sessionA));
    m_transport->SendReply(serverTask.toString(), Encoded(L"Answer"),
                           SmartPtr<velix::network::ITransportReplyChannel>(reply), 15);
    EXPECT_TRUE(Eventually([&] { return m_server.Count("task", {Narrow(serverTask.toString())}) == 1; }));
    SmartPtr<CChannel> const second(new CChannel(m_sessionA));
    m_transport->SendReply(serverTask.toString(), Encoded(L"Answer"),
                           SmartPtr<velix::network::ITransportReplyChannel>(second), 15);
    EXPECT_EQ(m_transport->ReplyChannelCount(), 1u);
    m_transport->OnTaskComplete(serverTask);
    EXPECT_EQ(reply->Completed(), 1);
    EXPECT_EQ(second->Completed(), 0);
}

TEST_F(KWBClientTransportTest, APushThatFailsUnfilesTheChannel)
{
    // A stream the read adapter refuses: nothing is filed, nothing is sent.
    SmartPtr<CChannel> const channel(new CChannel(m_sessionA));
    EXPECT_THROW(m_transport->Send(nullptr, SmartPtr<velix::network::ITransportRequestChannel>(channel), 15),
                 qe::Guard::CArgumentException);
    EXPECT_THROW(m_transport->SendReply(qe::CGuid().toString(), nullptr,
                                        SmartPtr<velix::network::ITransportReplyChannel>(channel), 15),
                 qe::Guard::CArgumentException);
    EXPECT_EQ(m_transport->RequestChannelCount(), 0u);
    EXPECT_EQ(m_transport->ReplyChannelCount(), 0u);
}

TEST_F(KWBClientTransportTest, ReceivedTasksReachTheirChannelOrPortOrAreDropped)
{
    auto const [channel, task] = Filed(m_sessionA);
    SmartPtr<velix::messaging::IMessage> const answer = velix::messaging::CreateMessage(0, L"EchoResponse", L"<r/>");
    // Commands other than 15, 16 and 17 are not for the runtime, even with a filed task id.
    for (std::uint16_t const command : {0, 20})
        m_transport->ProcessReceiveTask(nullptr, Received(answer, task, 5, command, m_sessionA));
    EXPECT_TRUE(channel->Actions().empty());
    EXPECT_TRUE(m_transport->IsRequestChannelFiled(task));

    // A response of an unknown task is dropped.
    m_transport->ProcessReceiveTask(nullptr, Received(answer, qe::CGuid(), 5, 15, m_sessionA));

    SmartPtr<IZempTask> const response = Received(answer, task, 5, 15, m_sessionA);
    m_transport->ProcessReceiveTask(SmartPtr<IZempTask>(Packet(task, m_sessionA, 0, 15)), response);
    EXPECT_EQ(channel->Actions(), std::vector<std::wstring>{L"EchoResponse"});
    EXPECT_FALSE(m_transport->IsRequestChannelFiled(task));

    // An event of an unknown task goes to the port its To header names.
    CEndpointPort const port(L"Halcyra", 443, L"");
    SmartPtr<velix::network::IReplyChannelListener> const listener = m_transport->GetListener()->OpenPort(port);
    listener->Open();
    qe::CGuid const eventTask;
    m_transport->ProcessReceiveTask(SmartPtr<IZempTask>(Packet(qe::CGuid(), m_sessionA, 0, 0)),
                                    Received(ToPort(L"ServerAsks", port), eventTask, 1, 15, m_sessionA));
    SmartPtr<velix::network::IReplyChannel> const accepted = listener->AcceptChannel();
    SmartPtr<velix::network::IRequestContext> const context = accepted->ReceiveRequest();
    EXPECT_EQ(context->GetRequestMessage()->GetHeaders()->GetWellKnownHeaders().GetAction(), L"ServerAsks");
    // The agent's reply goes out under the event's task id and completes
    // when the packet transport reports that task done.
    std::thread replier([&] { context->Reply(velix::messaging::CreateMessage(0, L"ServerAsksResponse", L"<r/>")); });
    EXPECT_TRUE(Eventually([&] { return m_server.Count("task", {Narrow(eventTask.toString())}) == 1; }));
    EXPECT_TRUE(Eventually([&] { return m_transport->ReplyChannelCount() == 1; }));
    m_transport->OnTaskComplete(eventTask);
    replier.join();

    // An event for a port that is not open is the registry's abort error.
    try {
        m_transport->ProcessReceiveTask(
            nullptr, Received(ToPort(L"Nobody", CEndpointPort(L"Other", 1, L"x")), qe::CGuid(), 1, 15, m_sessionA));
        ADD_FAILURE() << "no error";
    } catch (EGeneric const& e) {
        EXPECT_EQ(e.get_value("SourceFunction").as_string(), "zemclienttransport::CKWBClientListener::PushRequest");
    }
    m_transport->GetListener()->ClosePort(port);
}

TEST_F(KWBClientTransportTest, FailuresThatLoseTheConnectionFailTheWholeSession)
{
    struct Case {
        char const* what;
        std::uint16_t type, command;
        bool failedTaskFiled; // the packet is the task of the first channel of session A
        std::uint32_t error;
        bool lost;
        char const* trace;
    } const cases[] = {
        {"long poll 12029", 0, 0, false, 12029, true,
         "[zemclienttransport::CKWBClientTransport::IsLostConnection] Ping error 12029 for session "},
        {"ordinary 500", 0, 15, true, 500, true,
         "[zemclienttransport::CKWBClientTransport::IsLostConnection] The server is not available"},
        {"ordinary 12002", 0, 15, true, 12002, false, nullptr},
        {"no error", 0, 15, true, 0, false, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const a1 = Filed(m_sessionA);
        auto const a2 = Filed(m_sessionA);
        auto const b1 = Filed(m_sessionB);
        std::size_t const reconnects = m_trace->CountStarting(
            "[zemclienttransport::CKWBClientTransport::IsLostConnection] Reconnect required");
        GUID const failed = c.failedTaskFiled ? a1.second.GetGuid() : qe::CGuid().GetGuid();
        m_transport->ProcessTaskError(Packet(failed, m_sessionA, c.type, c.command), c.error);
        std::vector<std::uint32_t> const none;
        if (c.lost) {
            EXPECT_EQ(a1.first->Errors(), std::vector<std::uint32_t>{c.error});
            EXPECT_EQ(a2.first->Errors(), std::vector<std::uint32_t>{c.error});
            EXPECT_FALSE(m_transport->IsRequestChannelFiled(a1.second));
            EXPECT_FALSE(m_transport->IsRequestChannelFiled(a2.second));
            EXPECT_EQ(m_trace->CountStarting(c.trace), 1u);
            EXPECT_EQ(m_trace->CountStarting(
                          "[zemclienttransport::CKWBClientTransport::IsLostConnection] Reconnect required"),
                      reconnects + 1);
        } else {
            EXPECT_EQ(a1.first->Errors(), c.error ? std::vector<std::uint32_t>{c.error} : none);
            EXPECT_EQ(a2.first->Errors(), none);
            EXPECT_TRUE(m_transport->IsRequestChannelFiled(a1.second)) << "the failed task's entry stays";
            EXPECT_TRUE(m_transport->IsRequestChannelFiled(a2.second));
            EXPECT_EQ(m_trace->CountStarting(
                          "[zemclienttransport::CKWBClientTransport::IsLostConnection] Reconnect required"),
                      reconnects);
        }
        EXPECT_EQ(b1.first->Errors(), none) << "another session is untouched";
        EXPECT_TRUE(m_transport->IsRequestChannelFiled(b1.second));
    }
}

TEST_F(KWBClientTransportTest, AFailedReplyToTheServerLosesTheConnection)
{
    auto const a1 = Filed(m_sessionA);
    qe::CGuid const serverTask;
    SmartPtr<CChannel> const reply(new CChannel(m_sessionA));
    m_transport->SendReply(serverTask.toString(), Encoded(L"Answer"),
                           SmartPtr<velix::network::ITransportReplyChannel>(reply), 15);
    m_transport->ProcessTaskError(Packet(serverTask, m_sessionA, 0, 15), 12002);
    // The reply channel hears it once when judged, and again as a channel of the lost session.
    EXPECT_EQ(reply->Errors(), (std::vector<std::uint32_t>{12002, 12002}));
    EXPECT_EQ(a1.first->Errors(), std::vector<std::uint32_t>{12002});
    EXPECT_EQ(m_transport->ReplyChannelCount(), 0u);
    EXPECT_EQ(m_trace->CountStarting("[zemclienttransport::CKWBClientTransport::IsLostConnection] Server request " +
                                     Narrow(serverTask.toString()) + " responce error"),
              1u);
}

// A server request arriving on one thread while answers complete request
// channels on others; runs under ThreadSanitizer.
TEST_F(KWBClientTransportTest, EventsAndResponsesAtOnce)
{
    CEndpointPort const port(L"Halcyra", 443, L"");
    SmartPtr<velix::network::IReplyChannelListener> const listener = m_transport->GetListener()->OpenPort(port);
    listener->Open();
    std::vector<std::pair<SmartPtr<CChannel>, qe::CGuid>> filed;
    for (int i = 0; i < 8; ++i)
        filed.push_back(Filed(i % 2 ? m_sessionA : m_sessionB));
    std::vector<SmartPtr<IZempTask>> responses, events;
    for (auto const& [channel, task] : filed)
        responses.push_back(Received(velix::messaging::CreateMessage(0, L"R", L"<r/>"), task, 5, 15, m_sessionA));
    for (int i = 0; i < 8; ++i)
        events.push_back(Received(ToPort(L"E", port), qe::CGuid(), 1, 15, m_sessionA));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < 8; i += 4) {
                m_transport->ProcessReceiveTask(nullptr, responses[static_cast<std::size_t>(i)]);
                m_transport->ProcessReceiveTask(nullptr, events[static_cast<std::size_t>(i)]);
            }
        });
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(listener->AcceptChannel()->ReceiveRequest()->GetRequestMessage()->GetHeaders()
                      ->GetWellKnownHeaders().GetAction(),
                  L"E");
    for (auto& thread : threads)
        thread.join();
    for (auto const& [channel, task] : filed)
        EXPECT_EQ(channel->Actions(), std::vector<std::wstring>{L"R"});
    EXPECT_EQ(m_transport->RequestChannelCount(), 0u);
    m_transport->GetListener()->ClosePort(port);
}

} // namespace

namespace {

// Channels still waiting when the transport goes are each told once: the
// packet transport is closed and nothing else would report to them.
TEST_F(KWBClientTransportTest, ChannelsStillWaitingWhenTheTransportGoesAreFailedOnce)
{
    auto const waiting = Filed(m_sessionA);
    SmartPtr<CChannel> const reply(new CChannel(m_sessionB));
    m_transport->SendReply(qe::CGuid().toString(), Encoded(L"Answer"),
                           SmartPtr<velix::network::ITransportReplyChannel>(reply), 15);
    m_transport = nullptr;
    EXPECT_EQ(waiting.first->Errors(), std::vector<std::uint32_t>{12017});
    EXPECT_EQ(reply->Errors(), std::vector<std::uint32_t>{12017});
}

} // namespace
