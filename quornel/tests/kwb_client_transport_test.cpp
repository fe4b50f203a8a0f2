// The framework client transport over the real packet transport, against the
// scripted ZEMP server on loopback. The server holds every answer, so tasks
// stay in flight while a test hands the transport's receive side the tasks
// and failures that the packet transport would.
#include "quornel/kwb_client_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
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
#include "quornel/request_channel.h"
#include "quornel/session_parameters.h"
#include "quornel/stream_factories.h"
#include "quornel/zemp_task.h"
#include "quornel_texts.h"
#include "recording_trace.h"
#include "zemp_test_server.h"

namespace {

using quornel_test::CRecordingTrace;
using quornel_test::Eventually;
using quornel_test::Narrow;
using quornel_test::ZempServer;
using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CEndpointPort;
using velix::network::CHttpClientRequestChannel;
using velix::network::CSessionParameters;
using zemclienttransport::CKWBClientTransport;

char const kHeldScript[] = R"({"default": {"held": true}, "hold": {"batch": 100000, "total": 100000}})";

// The channel sides the runtime's channels give the transport: each keeps
// what it was told.
class CChannel final : public velix::network::ITransportRequestChannel,
                       public velix::network::ITransportReplyChannel {
public:
    // Send and SendReply take no session argument; the transport learns it by asking the channel.
    // This is what lets it fail all channels of one session and leave the others alone.
    explicit CChannel(qe::CGuid session) : m_session(std::move(session)) {}
    // Keeps only the action, which is enough to tell which message arrived. The calls can come
    // from several threads at once, hence the lock here and in the other callbacks.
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

    // Returns a copy made under the lock, so a test can compare it while the transport goes on
    // reporting. The other getters work the same way.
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
    // Set once by the constructor, so GetSessionId reads it without the lock.
    qe::CGuid const m_session;
    std::mutex m_mutex;
    std::vector<std::wstring> m_actions;
    std::vector<std::uint32_t> m_errors;
    int m_completed = 0;
};

// Builds the real communication manager, its service and one transport around a server that
// answers nothing. Filed puts a channel in flight, Received and Packet build what the packet
// transport would deliver, and the tests pass these to ProcessReceiveTask or ProcessTaskError.
// What a test sees in a channel therefore comes from its own call or from the transport's end.
class KWBClientTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(velix_test::CertificateFolder().empty());
        ASSERT_NE(m_server.Port(), 0);
        platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring(m_server.Port()));
        // The XML factory belongs to the process. The previous one is kept so that TearDown can
        // put it back for other suites.
        m_previousFactory = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        // The trace goes into the locator before the manager is made from it, and the manager's
        // service is added before Connect hands the same locator to the transport.
        m_locator->Add(qe::TypeInfo(typeid(qe::ITraceService)), SmartPtr<qe::IService>(m_trace));
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", velix::network::CCommunicationTimeout());
        m_service = velix::network::CreateCommunicationManagerService(m_manager);
        m_locator->Add(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService)),
                       SmartPtr<qe::IService>(m_service));
        m_manager->Open();
        Connect();
    }
    // Kept apart from SetUp because a test that drops the transport needs another one over the
    // same server, manager and sessions.
    void Connect()
    {
        m_transport = SmartPtr<CKWBClientTransport>(new CKWBClientTransport(
            L"Console", L"server", velix::network::Logon(L"agent", {}, L""), L"/Peltro/Peltro.dll", m_locator));
        // Both sessions get port 443, the one that the connect map leads to the test server.
        for (qe::CGuid const& session : {m_sessionA, m_sessionB})
            m_transport->SetSessionOptions(session, zemclienttransport::ClientTimeouts{}, {}, 443);
    }

    // A request channel of session A as the channel factory makes it, from
    // the transport's context; it waits 50 s for its answer.
    SmartPtr<CHttpClientRequestChannel> RequestChannel()
    {
        CSessionParameters parameters(
            m_sessionA,
            CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"server", L""),
                             CEndpointPort(L"Halcyra", 443, L""), L""),
            CEndpointAddress(CEndpointComponent(L"Console", L"TamselAdministration", L"host", L"S-1-5-21-1"),
                             CEndpointPort(L"Console", 443, L""), L""));
        parameters.SetCommunicationTimeout(velix::network::CCommunicationTimeout(31, 32, 33, 34, 2048, 4096, 10, 35));
        // The channel is given the context's locator and m_spReach, not m_transport itself.
        // Setting m_transport to nullptr therefore still ends the transport while the channel
        // lives on, which the tests with a departing transport rely on.
        zemclienttransport::CKWBTransportContext const context = m_transport->GetTransport();
        return SmartPtr<CHttpClientRequestChannel>(new CHttpClientRequestChannel(
            parameters, CEndpointPort(L"Halcyra", 443, L""), context.m_spLocator, L"", context.m_spReach));
    }
    // The task id of the last task the server saw.
    qe::CGuid LastTask()
    {
        // back() needs at least one logged task, so callers first wait until the server's count
        // has risen.
        std::string const line = m_server.Lines("task").back();
        // The marker "task": " is 9 characters long, so at is the first character of the id. A
        // GUID in text form takes 36: 32 hex digits and 4 hyphens.
        std::size_t const at = line.find("\"task\": \"", 8) + 9;
        return qe::CGuid(line.substr(at, 36));
    }
    void TearDown() override
    {
        m_transport = nullptr; // closes the packet transport before the server goes
        // The service goes after the transport that found it through the locator; only then is the
        // locator emptied and the process's XML registrations undone.
        m_service->Dispose();
        m_locator->RemoveAll();
        velix::network::DeregisterEndpointAddressXmlFactory();
        xml::xml_register_factory(m_previousFactory);
        platform::WinHttpClearConnectMap();
    }

    // Encodes through the manager's own encoder, so the bytes are those a real channel would send.
    // A stream is read to its end once, so each Send and each Received encodes anew.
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
        // The count is taken before sending, because the server may log the task before Send
        // returns. The id is then read from the last line, so two calls must not overlap: the last
        // line could belong to the other one.
        int const before = m_server.Count("task");
        m_transport->Send(Encoded(L"Echo"), SmartPtr<velix::network::ITransportRequestChannel>(channel), command);
        // An EXPECT, because gtest's ASSERT macros can only leave a function that returns void.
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
        // The stream comes from the transport under test, as it would for a real answer, so
        // ProcessReceiveTask reads from a stream of its own kind.
        SmartPtr<IZempStream> const stream = m_transport->CreateReceiveStream();
        SmartPtr<velix::data::IReadStream> const encoded = Encoded(message);
        std::vector<std::uint8_t> buffer(65536);
        // Read returns 0 at the end, which stops the loop; an encoded message above 65536 bytes
        // takes several rounds. Each piece must be taken whole, or the decoder would see a cut
        // message.
        for (std::uint64_t n; (n = encoded->Read(buffer.data(), buffer.size())) > 0;)
            EXPECT_EQ(stream->Write(buffer.data(), static_cast<std::uint32_t>(n)), n);
        SmartPtr<CZempTask> const received(new CZempTask(stream, 2));
        received->SetTaskId(task);
        received->SetSessionId(session);
        received->SetType(type);
        received->SetCommandId(command);
        return SmartPtr<IZempTask>(received);
    }

    // Stands for the packet as it was sent: ids, session, type and command, with no stream behind
    // it. In these tests type 0 is a packet of the agent's, type 5 a response and type 1 an event
    // of the server. It serves as the sent side of ProcessReceiveTask and as the failed packet of
    // ProcessTaskError.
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

    // Builds the message of a server event. The To header chooses the listening port, so the port
    // given here must be the one opened with OpenPort, unless the test wants the event refused.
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

    // Declared first and so destroyed last among the members, after whatever could still hold a
    // connection to it.
    ZempServer m_server{kHeldScript};
    xml::factory_callback m_previousFactory = nullptr;
    SmartPtr<CRecordingTrace> m_trace{new CRecordingTrace};
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<velix::network::ICommunicationManagerService> m_service;
    SmartPtr<CKWBClientTransport> m_transport;
    // A default CGuid is a fresh id, so the two sessions differ. The tests rely on the same to
    // make task ids that nothing is filed under.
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
    // The lines come in the order of sending, because each Filed waits until the server has logged
    // its task before the next one is sent.
    char const* const commands[] = {"\"command\": 16", "\"command\": 15", "\"command\": 17"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(tasks[i].find(commands[i]), std::string::npos) << tasks[i];
        EXPECT_NE(tasks[i].find("\"data\": 5"), std::string::npos) << tasks[i];
        EXPECT_NE(tasks[i].find("\"type\": 0"), std::string::npos) << tasks[i];
    }
    // Three messages make exactly three frames: each fits into one, and no ping was started that
    // would add polls to the session.
    EXPECT_EQ(m_server.Count("frame", {"\"session\": \"" + Narrow(m_sessionA.toString()) + "\""}), 3);
    // The server holds its answers, so all three tasks are still waiting.
    EXPECT_EQ(m_transport->RequestChannelCount(), 3u);

    // A reply keeps the task id of the server's request; a second reply
    // under the same id keeps the first channel filed.
    qe::CGuid const serverTask;
    SmartPtr<CChannel> const reply(new CChannel(m_sessionA));
    m_transport->SendReply(serverTask.toString(), Encoded(L"Answer"),
                           SmartPtr<velix::network::ITransportReplyChannel>(reply), 15);
    // Waits for exactly one logged task under the id that the test chose as the server, which
    // shows that the reply did not get a fresh one.
    EXPECT_TRUE(Eventually([&] { return m_server.Count("task", {Narrow(serverTask.toString())}) == 1; }));
    SmartPtr<CChannel> const second(new CChannel(m_sessionA));
    m_transport->SendReply(serverTask.toString(), Encoded(L"Answer"),
                           SmartPtr<velix::network::ITransportReplyChannel>(second), 15);
    EXPECT_EQ(m_transport->ReplyChannelCount(), 1u);
    m_transport->OnTaskComplete(serverTask);
    // Reply channels are filed by task id and the first one keeps its place. The completion
    // reaches that channel and never the second, whose message was pushed all the same.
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
    // The same channel was offered as a request and as a reply channel. Both counts stay 0, so
    // neither path leaves an entry behind that no answer would ever remove.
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
    // Delivering the response takes the channel out of the file, so a second answer under this id
    // would be one of an unknown task.
    EXPECT_FALSE(m_transport->IsRequestChannelFiled(task));

    // An event of an unknown task goes to the port its To header names.
    CEndpointPort const port(L"Halcyra", 443, L"");
    // The port is opened before the event comes in. An event for a port that is not open raises an
    // error, as the last part of this test shows.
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
    // OnTaskComplete can complete only a channel that is already filed, and the server's log alone
    // does not prove that it is.
    EXPECT_TRUE(Eventually([&] { return m_transport->ReplyChannelCount() == 1; }));
    m_transport->OnTaskComplete(eventTask);
    replier.join();

    // An event for a port that is not open is the registry's abort error.
    try {
        m_transport->ProcessReceiveTask(
            nullptr, Received(ToPort(L"Nobody", CEndpointPort(L"Other", 1, L"x")), qe::CGuid(), 1, 15, m_sessionA));
        ADD_FAILURE() << "no error";
    } catch (EGeneric const& e) {
        // The recorded source function shows that the error was raised by the listener registry
        // and not by an earlier step such as decoding.
        EXPECT_EQ(e.get_value("SourceFunction").as_string(), "zemclienttransport::CKWBClientListener::PushRequest");
    }
    m_transport->GetListener()->ClosePort(port);
}

TEST_F(KWBClientTransportTest, FailuresThatLoseTheConnectionFailTheWholeSession)
{
    // Each case files two channels of session A and one of session B, fails one packet of A and
    // checks who hears of it. A lost connection fails and unfiles both channels of A. Any other
    // failure reaches at most the failed task's own channel and leaves the entries in place.
    struct Case {
        char const* what;
        std::uint16_t type, command;
        bool failedTaskFiled; // the packet is the task of the first channel of session A
        std::uint32_t error;
        bool lost;
        char const* trace;
        bool errorTask; // the packet comes marked as a failed task
    } const cases[] = {
        {"long poll 12029", 0, 0, false, 12029, true,
         "[zemclienttransport::CKWBClientTransport::IsLostConnection] Ping error 12029 for session "},
        {"ordinary 500", 0, 15, true, 500, true,
         "[zemclienttransport::CKWBClientTransport::IsLostConnection] The server is not available"},
        {"ordinary 12002", 0, 15, true, 12002, false, nullptr},
        {"no error", 0, 15, true, 0, false, nullptr},
        // A frame that could not be joined or an answer of an unexpected
        // type fails its task without a code: the channel must not read it
        // as success.
        {"failed task without a code", 0, 15, true, 0, false, nullptr, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const a1 = Filed(m_sessionA);
        auto const a2 = Filed(m_sessionA);
        auto const b1 = Filed(m_sessionB);
        // The trace is shared by all cases, so the reconnect lines of earlier cases are counted
        // first and only the difference is checked.
        std::size_t const reconnects = m_trace->CountStarting(
            "[zemclienttransport::CKWBClientTransport::IsLostConnection] Reconnect required");
        // A long poll has no channel, so its case uses a task id that nothing is filed under. That
        // the channels of A still hear 12029 shows that they are found by session and not by task.
        GUID const failed = c.failedTaskFiled ? a1.second.GetGuid() : qe::CGuid().GetGuid();
        SmartPtr<IZempAbstractPacket> const packet = Packet(failed, m_sessionA, c.type, c.command);
        if (c.errorTask)
            packet->SetErrorTask();
        m_transport->ProcessTaskError(packet, c.error);
        // A packet marked as failed but without a code is reported as 12152. Unmarked with code 0,
        // as in the "no error" case, it is not reported at all; any other code passes through
        // unchanged.
        std::uint32_t const heard = c.errorTask && c.error == 0 ? 12152u : c.error;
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
            // With heard at 0 the list must be empty; otherwise it holds that one code. The second
            // channel of the session hears nothing, because the connection still counts as good.
            EXPECT_EQ(a1.first->Errors(), heard ? std::vector<std::uint32_t>{heard} : none);
            EXPECT_EQ(a2.first->Errors(), none);
            EXPECT_TRUE(m_transport->IsRequestChannelFiled(a1.second)) << "the failed task's entry stays";
            EXPECT_TRUE(m_transport->IsRequestChannelFiled(a2.second));
            EXPECT_EQ(m_trace->CountStarting(
                          "[zemclienttransport::CKWBClientTransport::IsLostConnection] Reconnect required"),
                      reconnects);
        }
        // The channels of session B from earlier cases stay filed as well, so one case must not
        // disturb another through them.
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
    // The same code 12002 leaves the session alone when an ordinary request fails. The packet here
    // is built in the same way; what differs is that its task id is filed under a reply channel.
    m_transport->ProcessTaskError(Packet(serverTask, m_sessionA, 0, 15), 12002);
    // The reply channel hears it once when judged, and again as a channel of the lost session.
    EXPECT_EQ(reply->Errors(), (std::vector<std::uint32_t>{12002, 12002}));
    // The request channel of the same session did not fail itself; it hears the code because the
    // whole session is lost.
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
    // Odd numbers belong to session A and even ones to session B, four tasks each.
    for (int i = 0; i < 8; ++i)
        filed.push_back(Filed(i % 2 ? m_sessionA : m_sessionB));
    std::vector<SmartPtr<IZempTask>> responses, events;
    // The responses all name session A although half of the tasks were filed under B. They still
    // have to reach their channels, since a response is matched by its task id. Messages are built
    // here, before the threads start, so only the transport's receive side is raced.
    for (auto const& [channel, task] : filed)
        responses.push_back(Received(velix::messaging::CreateMessage(0, L"R", L"<r/>"), task, 5, 15, m_sessionA));
    for (int i = 0; i < 8; ++i)
        events.push_back(Received(ToPort(L"E", port), qe::CGuid(), 1, 15, m_sessionA));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Thread t takes entries t and t + 4, so thread 1 handles 1 and 5. Each entry is
            // delivered once and no two threads share a task.
            for (int i = t; i < 8; i += 4) {
                m_transport->ProcessReceiveTask(nullptr, responses[static_cast<std::size_t>(i)]);
                m_transport->ProcessReceiveTask(nullptr, events[static_cast<std::size_t>(i)]);
            }
        });
    // Accepts on this thread while the others are still pushing, so the listener is used from both
    // ends at once. Each event brings a channel of its own, hence one AcceptChannel for each of
    // the eight.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(listener->AcceptChannel()->ReceiveRequest()->GetRequestMessage()->GetHeaders()
                      ->GetWellKnownHeaders().GetAction(),
                  L"E");
    for (auto& thread : threads)
        thread.join();
    // Exactly one action for each channel: a response delivered twice or to the wrong channel
    // would show here.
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
    // The failures are reported before this assignment returns, so the lists below are read
    // without waiting. The two channels belong to different sessions and one is a reply, so the
    // end of the transport covers both kinds and all sessions.
    m_transport = nullptr;
    EXPECT_EQ(waiting.first->Errors(), std::vector<std::uint32_t>{12017});
    EXPECT_EQ(reply->Errors(), std::vector<std::uint32_t>{12017});
}

// A server's request may be answered by an activity after the link that
// brought it has been taken down: the reply fails as cancelled instead of
// reaching the transport that is gone.
TEST_F(KWBClientTransportTest, AReplyAfterTheTransportHasGoneFailsAsCancelled)
{
    CEndpointPort const port(L"Halcyra", 443, L"");
    SmartPtr<velix::network::IReplyChannelListener> const listener = m_transport->GetListener()->OpenPort(port);
    listener->Open();
    m_transport->ProcessReceiveTask(SmartPtr<IZempTask>(Packet(qe::CGuid(), m_sessionA, 0, 0)),
                                    Received(ToPort(L"ServerAsks", port), qe::CGuid(), 1, 15, m_sessionA));
    // The context is taken while the transport still lives and is kept beyond it. It is all that
    // is left of the request when the reply is made.
    SmartPtr<velix::network::IRequestContext> const context = listener->AcceptChannel()->ReceiveRequest();
    listener->Close();
    m_transport = nullptr;
    try {
        context->Reply(velix::messaging::CreateMessage(0, L"ServerAsksResponse", L"<r/>"));
        ADD_FAILURE() << "no error";
    } catch (EGeneric const& e) {
        // The error text carries the same 12017 that waiting channels get when the transport ends.
        EXPECT_NE(std::string(e.what()).find("12017"), std::string::npos) << e.what();
    }
}

// Many threads reply while the transport goes: each reply is either filed
// and failed by the transport's end, or finds the transport gone; none is
// lost or answered twice, and none reaches a transport being torn down.
TEST_F(KWBClientTransportTest, RepliesRacingTheTransportsEndEachFailOnce)
{
    CEndpointPort const port(L"Halcyra", 443, L"");
    SmartPtr<velix::network::IReplyChannelListener> const listener = m_transport->GetListener()->OpenPort(port);
    listener->Open();
    constexpr int kRepliers = 8;
    // All contexts are collected before the threads start, so the only thing raced is Reply
    // against the transport's end.
    std::vector<SmartPtr<velix::network::IRequestContext>> contexts;
    for (int i = 0; i < kRepliers; ++i) {
        m_transport->ProcessReceiveTask(SmartPtr<IZempTask>(Packet(qe::CGuid(), m_sessionA, 0, 0)),
                                        Received(ToPort(L"ServerAsks", port), qe::CGuid(), 1, 15, m_sessionA));
        contexts.push_back(listener->AcceptChannel()->ReceiveRequest());
    }
    listener->Close();
    std::atomic<int> cancelled{0};
    std::atomic<int> started{0};
    std::vector<std::thread> repliers;
    for (int i = 0; i < kRepliers; ++i)
        repliers.emplace_back([&, i] {
            ++started;
            try {
                contexts[static_cast<std::size_t>(i)]->Reply(
                    velix::messaging::CreateMessage(0, L"ServerAsksResponse", L"<r/>"));
            } catch (EGeneric const& e) {
                if (std::string(e.what()).find("12017") != std::string::npos)
                    ++cancelled;
            }
        });
    // The transport is dropped once at least four of the eight threads have started. Waiting for
    // all would make a reply that finds the transport gone less likely; waiting for none could let
    // the transport end before any reply. The counter rises before Reply, so it does not say how
    // far a reply has come, and both outcomes must be accepted.
    while (started.load() < kRepliers / 2)
        std::this_thread::yield();
    m_transport = nullptr;
    for (std::thread& t : repliers)
        t.join();
    // Each Reply must have thrown an error with 12017. One that returned normally or failed in
    // another way would leave the count below eight; one that never ended would already have
    // blocked its join.
    EXPECT_EQ(cancelled.load(), kRepliers);
}

// A request channel may still be ending its request after the link that made
// it was taken down: whenever the transport goes, the request ends once,
// cancelled or with the answer it had, and never reaches the transport again.
TEST_F(KWBClientTransportTest, ARequestWhoseTransportGoesWhileItIsUnderWayEndsWithoutReachingIt)
{
    // The moment at which the transport goes: before BeginRequest, once the server has logged the
    // task, or after the answer was delivered but before EndRequest collects it.
    enum class Goes { BeforeItIsSent, WhileItIsInFlight, AfterItsAnswer };
    struct Case {
        char const* what;
        wchar_t const* action;
        Goes goes;
        wchar_t const* answer; // nullptr: it ends cancelled
    } const cases[] = {
        {"begun after", L"Echo", Goes::BeforeItIsSent, nullptr},
        {"session opened after", L"OpenSession", Goes::BeforeItIsSent, nullptr},
        {"session closed after", L"CloseSession", Goes::BeforeItIsSent, nullptr},
        {"in flight", L"Echo", Goes::WhileItIsInFlight, nullptr},
        // Ending an opened session starts its ping: not on a transport that has gone.
        {"session answered, ended after", L"OpenSession", Goes::AfterItsAnswer, L"OpenSession.Response"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before this one dropped the transport, so another is made for the same two
        // sessions.
        if (!m_transport)
            Connect();
        // Made while the transport is alive, because the channel takes its context from it. In the
        // first three cases the transport is then dropped before the channel is used.
        SmartPtr<CHttpClientRequestChannel> const channel = RequestChannel();
        if (c.goes == Goes::BeforeItIsSent)
            m_transport = nullptr;
        int const before = m_server.Count("task");
        // This stands outside the try block on purpose: with the transport gone, BeginRequest must
        // still return a handle, and the error comes out of EndRequest.
        SmartPtr<velix::IAsyncHandle> const handle =
            channel->BeginRequest(velix::messaging::CreateMessage(0, c.action, L"<b/>"));
        if (c.goes != Goes::BeforeItIsSent) {
            ASSERT_TRUE(Eventually([&] { return m_server.Count("task") > before; }));
            if (c.goes == Goes::AfterItsAnswer) {
                qe::CGuid const task = LastTask();
                // Command 16 in the packet and in the answer is the one that opens a session. The
                // delivery completes the request, so the answer is already held when the transport
                // goes in the next step.
                m_transport->ProcessReceiveTask(
                    SmartPtr<IZempTask>(Packet(task, m_sessionA, 0, 16)),
                    Received(velix::messaging::CreateMessage(0, c.answer, L"<r/>"), task, 5, 16, m_sessionA));
            }
            m_transport = nullptr;
        }
        try {
            SmartPtr<velix::messaging::IMessage> const reply = channel->EndRequest(handle);
            // Reached when no error came. A case without an expected answer fails here, since its
            // request should have ended cancelled.
            ASSERT_NE(c.answer, nullptr) << "no error";
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->GetHeaders()->GetWellKnownHeaders().GetAction(), c.answer);
        } catch (EGeneric const& e) {
            // Reached with an error. It fails the case that had its answer, because an answer
            // already delivered must not be lost when the transport goes.
            EXPECT_EQ(c.answer, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find("12017"), std::string::npos) << e.what();
        }
    }
}

// Many threads request while the transport goes: each request is either
// filed and failed by the transport's end, or finds the transport gone; each
// ends once, and none reaches a transport being torn down.
TEST_F(KWBClientTransportTest, RequestsRacingTheTransportsEndEachFailOnce)
{
    constexpr int kRequesters = 8;
    // The channels are made before the threads start, since making one reads m_transport, which
    // this thread resets during the race.
    std::vector<SmartPtr<CHttpClientRequestChannel>> channels;
    for (int i = 0; i < kRequesters; ++i)
        channels.push_back(RequestChannel());
    std::atomic<int> cancelled{0};
    std::atomic<int> started{0};
    std::vector<std::thread> requesters;
    for (int i = 0; i < kRequesters; ++i)
        requesters.emplace_back([&, i] {
            ++started;
            try {
                // Odd requesters send an ordinary message and even ones close a session, so both
                // kinds of request meet the transport's end. Request waits for its answer, and the
                // held server gives none, so an error is the only way out.
                channels[static_cast<std::size_t>(i)]->Request(
                    velix::messaging::CreateMessage(0, i % 2 ? L"Echo" : L"CloseSession", L"<b/>"));
            } catch (EGeneric const& e) {
                if (std::string(e.what()).find("12017") != std::string::npos)
                    ++cancelled;
            }
        });
    // As with the replies, the transport goes once half of the requesters have started, so some
    // requests may be filed and others find it gone.
    while (started.load() < kRequesters / 2)
        std::this_thread::yield();
    m_transport = nullptr;
    for (std::thread& t : requesters)
        t.join();
    EXPECT_EQ(cancelled.load(), kRequesters);
}

} // namespace

namespace {

// An answer the decoder refuses still fails its channel at once: the packet
// transport only traces the error, so nothing else would tell the channel.
TEST_F(KWBClientTransportTest, AResponseThatCannotBeDecodedFailsItsChannel)
{
    auto const [channel, task] = Filed(m_sessionA);
    // One CSP item "MessageEnvelope" whose text is no XML.
    std::u16string const name = u"MessageEnvelope";
    std::u16string const junk = u"<Envelope><Header>";
    std::vector<std::uint8_t> bytes = {'F', 'C', 'S', 'P', 1, 0, 0, 0, 0, 0};
    // Lengths count bytes, not characters: the 15 UTF-16 units of the name give 30, which fits
    // into this one byte with the 0 that follows.
    bytes.push_back(static_cast<std::uint8_t>(name.size() * 2));
    bytes.push_back(0);
    bytes.insert(bytes.end(), {1, 0, 0, 0});
    std::uint64_t const length = junk.size() * 2;
    // Written low byte first over eight bytes: the 18 characters of the text make 36, so the bytes
    // are 36 and seven zeros.
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    // Name and text follow one another without a terminator, each character low byte first. The
    // whole item takes 24 + 30 + 36 = 90 bytes.
    for (std::u16string const* text : {&name, &junk})
        for (char16_t c : *text)
            bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>(c >> 8)});
    SmartPtr<IZempStream> const stream = m_transport->CreateReceiveStream();
    EXPECT_EQ(stream->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size())), bytes.size());
    SmartPtr<CZempTask> const received(new CZempTask(stream, 2));
    received->SetTaskId(task);
    received->SetSessionId(m_sessionA);
    received->SetType(5);
    received->SetCommandId(15);
    // The error goes up to the caller and the channel is told as well; the test needs both.
    EXPECT_ANY_THROW(m_transport->ProcessReceiveTask(SmartPtr<IZempTask>(Packet(task, m_sessionA, 0, 15)),
                                                     SmartPtr<IZempTask>(received)));
    // The channel hears the same 12152 as for a task that failed without a code, exactly once, and
    // its entry is removed, so the transport's end does not report to it again.
    EXPECT_EQ(channel->Errors(), std::vector<std::uint32_t>{12152});
    EXPECT_TRUE(channel->Actions().empty());
    EXPECT_FALSE(m_transport->IsRequestChannelFiled(task));
}

// The text of "key": "..." in a line of the server's log.
std::string Field(std::string const& line, std::string const& key)
{
    // The quotes are part of the marker, so the key "xml" does not match inside "answer_xml". The
    // first match in the line counts.
    std::string const marker = "\"" + key + "\": \"";
    std::size_t const at = line.find(marker);
    if (at == std::string::npos)
        return {};
    std::size_t const begin = at + marker.size();
    // The text runs up to the next quote, so Field on {"task": "ab"} with key "task" gives ab. A
    // missing key gives an empty string, which CheckEnvelopesWithXmllint takes as a sign that
    // there is no file.
    return line.substr(begin, line.find('"', begin) - begin);
}

// The transport against the server answering real envelopes: the server
// decodes every message with the Python envelope code and logs it.
class KWBClientTransportServerTest : public ::testing::Test {
protected:
    void Start(std::string const& scriptTail)
    {
        // A transport from an earlier Start is closed before its server is replaced.
        m_transport = nullptr;
        // The tail is pasted behind the "envelopes" entry and must begin with a comma or be empty:
        // R"(, "polls": [])" gives an object with two entries.
        m_server = std::make_unique<ZempServer>(std::string("{\"envelopes\": \"") + VELIX_ENVELOPE_CODE_DIR + "\"" +
                                                scriptTail + "}");
        ASSERT_FALSE(velix_test::CertificateFolder().empty());
        ASSERT_NE(m_server->Port(), 0);
        platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring(m_server->Port()));
        // A new trace with each Start, so the tests can expect counts of exactly 1 in every case
        // of a loop.
        m_trace = SmartPtr<CRecordingTrace>(new CRecordingTrace);
        m_locator->RemoveAll();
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
    void SetUp() override
    {
        m_previousFactory = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
    }
    void TearDown() override
    {
        Stop();
        velix::network::DeregisterEndpointAddressXmlFactory();
        xml::xml_register_factory(m_previousFactory);
        platform::WinHttpClearConnectMap();
    }
    // Takes things down from the transport to the server. It may run twice, since a test can call
    // it at the end of each case and TearDown calls it again; this is why m_service is checked and
    // then cleared.
    void Stop()
    {
        m_transport = nullptr;
        if (m_service)
            m_service->Dispose();
        m_service = nullptr;
        m_manager = nullptr;
        m_locator->RemoveAll();
        m_server.reset();
    }

    // A message of the session from the agent's own address to the server.
    SmartPtr<velix::messaging::IMessage> Message(qe::CGuid const& session, std::wstring const& action,
                                                 std::wstring const& body = L"<b/>")
    {
        SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(0, action, body);
        auto& headers = message->GetHeaders()->GetWellKnownHeaders();
        // The header must name the same session as the channel that the message is sent on. Send
        // below passes one value to both.
        headers.SetSessionID(session.toString());
        headers.SetMessageID(qe::CGuid().toString());
        headers.SetFrom(CEndpointAddress(CEndpointComponent(L"Console", L"TamselAdministration", L"host", L"S-1-5-21-9"),
                                         CEndpointPort(L"Console.Port", 443, L""), L""));
        headers.SetTo(CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"server", L""),
                                       CEndpointPort(L"Halcyra", 443, L""), L""));
        return message;
    }
    SmartPtr<CChannel> Send(qe::CGuid const& session, std::wstring const& action, std::uint16_t command = 15)
    {
        SmartPtr<CChannel> const channel(new CChannel(session));
        m_transport->Send(
            SmartPtr<velix::data::IReadStream>(
                m_manager->GetEnvironment()->GetMessageEncoder()->Execute(Message(session, action))),
            SmartPtr<velix::network::ITransportRequestChannel>(channel), command);
        return channel;
    }
    // Opens the session on the server: its own address is known there after.
    void OpenSession(qe::CGuid const& session)
    {
        // Waits for the answer before returning. A reply or event that needs the agent's address
        // on the server must not be started earlier.
        SmartPtr<CChannel> const channel = Send(session, L"OpenSession", 16);
        EXPECT_TRUE(Eventually([&] { return !channel->Actions().empty(); }));
        EXPECT_EQ(channel->Actions(), std::vector<std::wstring>{L"OpenSession.Response"});
    }
    int Exchanges(std::string const& action)
    {
        // The closing quote is part of the search, so counting "Test.Ask" does not take in
        // "Test.Ask.Response".
        return m_server->Count("exchange", {"\"action\": \"" + action + "\""});
    }
    // Every envelope the server received or sent is well-formed XML.
    void CheckEnvelopesWithXmllint()
    {
        // Without this count the check would pass on a log that names no file at all.
        int files = 0;
        for (std::string const& line : m_server->Lines("exchange"))
            for (char const* key : {"xml", "answer_xml"}) {
                std::string const path = Field(line, key);
                if (path.empty())
                    continue;
                ++files;
                // The exit code is 0 only when xmllint ran and accepted the file; a machine
                // without the tool fails here too.
                EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0) << line;
            }
        EXPECT_GT(files, 0);
    }

    std::unique_ptr<ZempServer> m_server;
    xml::factory_callback m_previousFactory = nullptr;
    SmartPtr<CRecordingTrace> m_trace;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<velix::network::ICommunicationManagerService> m_service;
    SmartPtr<CKWBClientTransport> m_transport;
    qe::CGuid const m_sessionA;
    qe::CGuid const m_sessionB;
};

TEST_F(KWBClientTransportServerTest, AServerEventReachesItsPortAndTheReplyGoesBackUnderTheEventsTask)
{
    Start(R"(, "polls": [{"kind": "envelope_event", "port": "Listener.Test", "action": "Test.Ask", "body": "question"}])");
    // The session is opened first, because the server addresses its event to what it learned from
    // that message.
    OpenSession(m_sessionA);
    CEndpointPort const port(L"Listener.Test", 443, L"");
    SmartPtr<velix::network::IReplyChannelListener> const listener = m_transport->GetListener()->OpenPort(port);
    listener->Open();
    // The event arrives as the answer to a long poll, so the port must already be open when the
    // ping starts.
    m_transport->StartPing(m_sessionA);
    SmartPtr<velix::network::IRequestContext> const context = listener->AcceptChannel()->ReceiveRequest();
    SmartPtr<velix::messaging::IMessage> const asked = context->GetRequestMessage();
    EXPECT_EQ(asked->GetHeaders()->GetWellKnownHeaders().GetAction(), L"Test.Ask");
    EXPECT_EQ(asked->GetBody(), L"question");
    // Returns once the reply's task is done. The server's log is therefore complete, and the
    // checks below read it without waiting.
    context->Reply(velix::messaging::CreateMessage(0, L"Test.Ask.Response", L"<answer/>"));

    ASSERT_EQ(m_server->Count("event"), 1);
    std::string const eventTask = Field(m_server->Lines("event")[0], "task");
    std::vector<std::string> const replies = m_server->Lines("exchange");
    // The first exchange is the OpenSession message and the second is the reply, hence index 1
    // below.
    ASSERT_EQ(replies.size(), 2u);
    // The reply must use the task id that the server gave its event; with a fresh id the server
    // could not match the two.
    EXPECT_EQ(Field(replies[1], "task"), eventTask);
    EXPECT_EQ(Field(replies[1], "action"), "Test.Ask.Response");
    EXPECT_NE(replies[1].find("\"reply\": true"), std::string::npos) << replies[1];
    EXPECT_EQ(Field(replies[1], "session"), Narrow(m_sessionA.toString()));
    EXPECT_EQ(m_transport->ReplyChannelCount(), 0u);
    CheckEnvelopesWithXmllint();
    m_transport->GetListener()->ClosePort(port);
}

TEST_F(KWBClientTransportServerTest, ALostConnectionFailsThatSessionsChannelsOnly)
{
    // In both cases one piece of trouble in session A has to fail its two held requests with the
    // same code, while session B keeps waiting. The trouble comes from A's own ping when there is
    // no trigger, and otherwise from an ordinary request.
    struct Case {
        char const* what;
        char const* script;
        char const* trigger; // an action of session A, or none: A's ping
        std::uint32_t error;
        char const* trace;
    } const cases[] = {
        {"the listener goes: the long poll cannot connect",
         R"(, "session_polls": [[{"kind": "hold"}], [{"kind": "drop_listener"}]])", nullptr, 12029,
         "[zemclienttransport::CKWBClientTransport::IsLostConnection] Ping error 12029 for session "},
        {"an ordinary request gets a 500", R"(, "session_polls": [[{"kind": "hold"}]])", "Test.Status500", 500,
         "[zemclienttransport::CKWBClientTransport::IsLostConnection] The server is not available"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Start(c.script);
        // B's long poll and every held request are on the server before A's trouble.
        m_transport->StartPing(m_sessionB);
        EXPECT_TRUE(Eventually([&] { return m_server->Count("frame", {"\"command\": 0"}) == 1; }));
        SmartPtr<CChannel> const a1 = Send(m_sessionA, L"Test.Hold");
        SmartPtr<CChannel> const a2 = Send(m_sessionA, L"Test.Hold");
        SmartPtr<CChannel> const b1 = Send(m_sessionB, L"Test.Hold");
        EXPECT_TRUE(Eventually([&] { return Exchanges("Test.Hold") == 3; }));
        SmartPtr<CChannel> triggered;
        // Widens the plain ASCII action character by character.
        if (c.trigger)
            triggered = Send(m_sessionA, std::wstring(c.trigger, c.trigger + std::strlen(c.trigger)));
        else
            m_transport->StartPing(m_sessionA);
        EXPECT_TRUE(Eventually([&] { return !a1->Errors().empty() && !a2->Errors().empty(); }));
        EXPECT_EQ(a1->Errors(), std::vector<std::uint32_t>{c.error});
        EXPECT_EQ(a2->Errors(), std::vector<std::uint32_t>{c.error});
        if (triggered) {
            EXPECT_EQ(triggered->Errors(), std::vector<std::uint32_t>{c.error});
        }
        // Reported once although two or three channels fail: the loss is judged for the session,
        // not for each channel.
        EXPECT_EQ(m_trace->CountStarting(c.trace), 1u);
        EXPECT_EQ(m_trace->CountStarting(
                      "[zemclienttransport::CKWBClientTransport::IsLostConnection] Reconnect required"),
                  1u);
        EXPECT_TRUE(b1->Errors().empty()) << "another session is untouched";
        EXPECT_TRUE(b1->Actions().empty());
        EXPECT_EQ(m_transport->RequestChannelCount(), 1u) << "only B's channel is still filed";
        // With a trigger, A never polled. Without one, A sent two polls but only the first reached
        // the server, since the listener was gone by the second.
        EXPECT_EQ(m_server->Count("frame", {"\"command\": 0", Narrow(m_sessionA.toString())}), c.trigger ? 0 : 1);
        if (!c.trigger) {
            // A's ping is stopped, its session gone from the packet transport:
            // asking for A's ping again sends nothing, while the same pass
            // sends B's (which the gone listener then loses too).
            std::string const sentForA = "ThreadWaitEvent sent WaitEvent to session " + Narrow(m_sessionA.toString());
            std::size_t const polls = m_trace->CountContaining(sentForA);
            EXPECT_EQ(polls, 2u) << "the poll answered and the one that could not connect";
            m_transport->StartPing(m_sessionA);
            m_transport->StartPing(m_sessionB);
            // B's failure is the signal that the pass of the ping thread has happened. Only then
            // does an unchanged count for A mean that its poll was left out and not just late.
            EXPECT_TRUE(Eventually([&] { return !b1->Errors().empty(); }));
            EXPECT_EQ(b1->Errors(), std::vector<std::uint32_t>{12029});
            EXPECT_EQ(m_trace->CountContaining(sentForA), polls);
        }
        // The next case needs a server with another script, so everything is taken down here and
        // built again by Start.
        Stop();
    }
}

// Server events arriving while answers complete request channels on the
// packet transport's threads; runs under ThreadSanitizer.
TEST_F(KWBClientTransportServerTest, EventsArriveWhileRequestsComplete)
{
    constexpr int kEvents = 4;
    constexpr int kRequests = 8;
    std::string polls;
    // Joins four event entries with commas, none before the first. Their bodies are q0 to q3.
    for (int i = 0; i < kEvents; ++i)
        polls += std::string(i ? ", " : "") +
                 R"({"kind": "envelope_event", "port": "Listener.Test", "action": "Test.Ask", "body": "q)" +
                 std::to_string(i) + "\"}";
    Start(", \"polls\": [" + polls + "]");
    OpenSession(m_sessionA);
    CEndpointPort const port(L"Listener.Test", 443, L"");
    SmartPtr<velix::network::IReplyChannelListener> const listener = m_transport->GetListener()->OpenPort(port);
    listener->Open();
    // Reply waits for its completion, so the events are answered on a separate thread while the
    // senders work. The loop ends after exactly four events; a missing one would keep the join
    // below waiting.
    std::thread answerer([&] {
        for (int i = 0; i < kEvents; ++i) {
            SmartPtr<velix::network::IRequestContext> const context = listener->AcceptChannel()->ReceiveRequest();
            context->Reply(velix::messaging::CreateMessage(0, L"Test.Ask.Response", context->GetRequestMessage()->GetBody()));
        }
    });
    std::mutex mutex;
    std::vector<SmartPtr<CChannel>> channels;
    std::vector<std::thread> senders;
    // Two senders with four requests each make the eight. Sending happens outside the lock, so the
    // sends do run at once; the mutex guards only the list of channels.
    for (int t = 0; t < 2; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < kRequests / 2; ++i) {
                SmartPtr<CChannel> const channel = Send(m_sessionA, L"Test.Echo");
                std::lock_guard<std::mutex> lock(mutex);
                channels.push_back(channel);
            }
        });
    // Started after the answering thread and the senders, so events begin to arrive while requests
    // are under way.
    m_transport->StartPing(m_sessionA);
    for (auto& sender : senders)
        sender.join();
    answerer.join();
    for (auto const& channel : channels) {
        // The senders do not wait for answers, so each channel is given time here. The exact
        // comparison that follows then catches a response delivered twice.
        EXPECT_TRUE(Eventually([&] { return !channel->Actions().empty(); }));
        EXPECT_EQ(channel->Actions(), std::vector<std::wstring>{L"Test.Echo.Response"});
    }
    EXPECT_EQ(m_server->Count("exchange", {"\"reply\": true", "\"action\": \"Test.Ask.Response\""}), kEvents);
    EXPECT_EQ(m_transport->RequestChannelCount(), 0u);
    EXPECT_TRUE(Eventually([&] { return m_transport->ReplyChannelCount() == 0; }));
    m_transport->GetListener()->ClosePort(port);
}

} // namespace
