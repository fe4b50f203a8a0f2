// The packet client transport against the scripted ZEMP server on loopback,
// reached as "server:443" through the connect map.

#include "quornel/zemp_client_transport.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "platform/sync.h"
#include "platform/wait.h"
#include "platform/winhttp_connect_map.h"
#include "recording_trace.h"
#include "test_guids.h"
#include "zemp_test_server.h"
#include "zemp_test_stream.h"

namespace {

using namespace zemclienttransport;
using quornel_test::CRecordingTrace;
using quornel_test::CTestZempStream;
using quornel_test::Eventually;
using quornel_test::Guid;
using quornel_test::ZempServer;

std::string Lower(GUID const& id)
{
    std::string text = qe::CGuid(id).toAnsiString();
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Sha(std::string const& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest);
    static char const hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

std::string Body(SmartPtr<IZempTask> const& task)
{
    SmartPtr<CTestZempStream> const stream(task->GetStream());
    return stream->m_content;
}

// Trace lines that begin with the prefix and hold the text.
std::size_t CountLines(CRecordingTrace const& trace, std::string const& prefix, std::string const& text = {})
{
    std::size_t n = 0;
    for (auto const& line : trace.Lines())
        n += line.rfind(prefix, 0) == 0 && line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// The server's answer bodies run (i + seed) mod 251 for some seed.
bool IsServerPattern(std::string const& body)
{
    for (std::size_t i = 1; i < body.size(); ++i)
        if (static_cast<unsigned char>(body[i]) != (static_cast<unsigned char>(body[0]) + i) % 251)
            return false;
    return true;
}

// A reply body over a file of the owner's: once the owner has let the reply
// go, the file is gone and reading fails as a removed file's would.
class CVanishingStream final : public CTestZempStream {
public:
    using CTestZempStream::CTestZempStream;
    std::atomic<bool> gone{false};
    std::uint32_t Read(std::uint8_t* buffer, std::uint32_t count) override
    {
        if (gone.load())
            qe::Guard::ThrowSystemException(2, QE_THROW_PLACE("CVanishingStream::Read"));
        return CTestZempStream::Read(buffer, count);
    }
};

// The owner: it keeps what it hears, and may answer server requests from
// within the callback under its own lock, as the framework's owner does.
struct Owner final : IZempListener {
    struct Received {
        SmartPtr<IZempTask> sent;
        SmartPtr<IZempTask> received;
    };
    struct Error {
        SmartPtr<IZempAbstractPacket> packet;
        std::uint32_t code;
    };
    std::recursive_mutex lock;
    std::condition_variable_any cv;
    std::vector<Received> received;
    std::vector<Error> errors;
    std::vector<qe::CGuid> completed;
    // Set: every received EVENT part is answered with a pushed reply.
    CZempClientTransport* replyTo = nullptr;
    std::vector<GUID> replied;
    // Set: each reply's body vanishes as soon as the reply is reported taken.
    bool vanishing = false;
    std::map<qe::CGuid, SmartPtr<CVanishingStream>> bodies;

    SmartPtr<IZempStream> CreateReceiveStream() override { return SmartPtr<IZempStream>(new CTestZempStream); }
    void ProcessReceiveTask(SmartPtr<IZempTask> const& sent, SmartPtr<IZempTask> const& task) override
    {
        std::lock_guard guard(lock);
        received.push_back({sent, task});
        if (replyTo && task->GetType() == ZEMP_PACKET_EVENT) {
            replied.push_back(task->GetTaskId());
            std::string body(7 + replied.size(), 'r');
            SmartPtr<IZempStream> stream(new CTestZempStream(body));
            if (vanishing) {
                SmartPtr<CVanishingStream> const file(new CVanishingStream(body));
                bodies[qe::CGuid(task->GetTaskId())] = file;
                stream = SmartPtr<IZempStream>(file);
            }
            replyTo->Push(task->GetSessionId(), task->GetTaskId(), stream, ZEMP_COMMAND_MESSAGE, ZEMP_DATA_MESSAGE);
        }
        cv.notify_all();
    }
    void ProcessTaskError(SmartPtr<IZempAbstractPacket> const& packet, std::uint32_t code) override
    {
        std::lock_guard guard(lock);
        errors.push_back({packet, code});
        cv.notify_all();
    }
    void OnTaskComplete(qe::CGuid const& id) override
    {
        std::lock_guard guard(lock);
        completed.push_back(id);
        auto const body = bodies.find(id);
        if (body != bodies.end())
            body->second->gone.store(true);
    }
    bool WaitFor(std::size_t answers, std::size_t failures = 0)
    {
        std::unique_lock guard(lock);
        return cv.wait_for(guard, std::chrono::seconds(20),
                           [&] { return received.size() >= answers && errors.size() >= failures; });
    }
};

class ZempClientTransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_FALSE(velix_test::CertificateFolder().empty()); }
    static void TearDownTestSuite() { platform::WinHttpClearConnectMap(); }

    void TearDown() override
    {
        if (m_transport)
            m_transport->Close();
    }

    // A transport opened against the server, with the session announced.
    void Start(ZempServer const& server, CZempClientTransport::TickClock clock = {})
    {
        ASSERT_NE(server.Port(), 0);
        platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring(server.Port()));
        m_transport = SmartPtr<CZempClientTransport>(new CZempClientTransport(
            &m_owner, m_factory, SmartPtr<qe::ITraceService>(m_trace.get()),
            SmartPtr<qe::ITraceService>(m_httpTrace.get()), 100, std::move(clock)));
        ZempTransportSettings settings;
        settings.clientKind = L"Velix-Agent";
        settings.server = L"server";
        settings.logon = velix::network::Logon(L"agent", {}, L"");
        settings.requestPath = L"/Peltro/Peltro.dll";
        m_transport->Open(&settings);
        m_transport->SetSessionOptions(m_session, ClientTimeouts{}, {}, 443);
    }

    void Push(GUID const& task, std::string body, std::uint16_t command = ZEMP_COMMAND_MESSAGE)
    {
        m_transport->Push(m_session, task, SmartPtr<IZempStream>(new CTestZempStream(std::move(body))), command,
                          ZEMP_DATA_MESSAGE);
    }

    GUID m_session = Guid(1, 0x5E55);
    // The clock a test may give; it outlives the transport.
    std::atomic<std::uint64_t> m_now{5000000};
    Owner m_owner;
    SmartPtr<CRecordingTrace> m_trace{new CRecordingTrace};
    SmartPtr<CRecordingTrace> m_httpTrace{new CRecordingTrace};
    SmartPtr<IWinHttpRequestFactory> m_factory{new WinHttpRequestFactory};
    SmartPtr<CZempClientTransport> m_transport;
};

TEST_F(ZempClientTransportTest, TasksBeforeOpenAreRefusedAndUnknownSessionsGetDefaults)
{
    CZempClientTransport transport(&m_owner, m_factory, SmartPtr<qe::ITraceService>(m_trace.get()), {}, 100);
    EXPECT_THROW(transport.Push(m_session, Guid(2), nullptr, 15, 5), qe::Guard::CInvalidOperationException);
    EXPECT_EQ(CountLines(*m_trace, "[CZempClientTransport::Push] exception: ", "The client transport is not open."),
              1u);
    EXPECT_EQ(transport.PendingTaskCount(), 0u);

    // A session nobody announced: frames of 1 MiB; an announced one its own size.
    EXPECT_EQ(transport.CreateTask(m_session, Guid(2), nullptr, 15, 5)->GetBodyFrameSize(), 1048576u);
    ClientTimeouts small;
    small.transmissionBlockSize = 4;
    transport.SetSessionOptions(m_session, small, {}, 8443);
    EXPECT_EQ(transport.CreateTask(m_session, Guid(2), nullptr, 15, 5)->GetBodyFrameSize(), 4096u);
    EXPECT_EQ(transport.GetSessionTimeouts(Guid(77)).receiveTimeout, 180u);

    // Never opened, closed twice: harmless.
    transport.Close();
    transport.Close();
    EXPECT_THROW(CZempClientTransport(nullptr, m_factory, {}, {}, 100), qe::Guard::CNullArgumentException);
    EXPECT_THROW(CZempClientTransport(&m_owner, nullptr, {}, {}, 100), qe::Guard::CNullArgumentException);
}

TEST_F(ZempClientTransportTest, ALargeMessageLeavesInThreeFramesAndItsTwoFrameAnswerArrivesWholeOnce)
{
    ZempServer server(R"({"default": {"size": 1500000, "frame": 1048576}})");
    Start(server);
    std::string const body = quornel_test::PatternBody(2500000, 3);
    GUID const task = Guid(10);
    Push(task, body);
    ASSERT_TRUE(m_owner.WaitFor(1));

    std::string const id = Lower(task);
    EXPECT_EQ(server.Count("frame", {"\"type\": 0", id}), 3);
    for (char const* offset : {"\"offset\": 0}", "\"offset\": 1048576}", "\"offset\": 2097152}"})
        EXPECT_EQ(server.Count("frame", {"\"type\": 0", id, offset}), 1) << offset;
    EXPECT_EQ(server.Count("task", {id, "\"size\": 2500000", Sha(body)}), 1);
    // One frame request fetched the answer's second frame.
    EXPECT_EQ(server.Count("frame", {"\"type\": 4", id}), 1);
    EXPECT_EQ(server.Count("bad"), 0);

    ASSERT_TRUE(Eventually([&] { return m_transport->ActiveTaskCount() == 0; }));
    std::lock_guard guard(m_owner.lock);
    ASSERT_EQ(m_owner.received.size(), 1u);
    EXPECT_TRUE(m_owner.errors.empty());
    EXPECT_EQ(m_owner.received[0].sent->GetTaskId(), task);
    std::string const answer = Body(m_owner.received[0].received);
    EXPECT_EQ(answer.size(), 1500000u);
    EXPECT_TRUE(IsServerPattern(answer));
}

TEST_F(ZempClientTransportTest, NoMoreThanTheLimitOfBodiesIsInFlight)
{
    // The server answers nothing until 100 tasks are in flight or all 150 came.
    ZempServer server(R"({"default": {"size": 10, "held": true}, "hold": {"batch": 100, "total": 150}})");
    // No request of an earlier test is left, so the idle set counts this test's requests.
    m_factory->WaitAllRequests();
    Start(server);
    for (std::uint32_t i = 0; i < 150; ++i)
        Push(Guid(1000 + i), std::string(1000, static_cast<char>(i)));
    EXPECT_EQ(m_transport->PendingTaskCount(), 50u);
    EXPECT_LE(m_transport->ActiveTaskCount(), 100u);
    EXPECT_EQ(m_trace->CountStarting("CZempClientTransport::InternalSendTaskAsynchronous Task "), 50u);
    // A long poll is not held back by the limit.
    m_transport->StartPing(m_session);
    ASSERT_TRUE(Eventually([&] { return server.Count("frame", {"\"command\": 0"}) == 1; }));

    ASSERT_TRUE(m_owner.WaitFor(150));
    EXPECT_EQ(server.Max("peak"), 100);
    EXPECT_EQ(server.Count("task"), 150);
    EXPECT_EQ(server.Count("bad"), 0);
    // Connections are kept: no more handshakes than requests live at once
    // (the bodies in flight and the held poll), and none for a request
    // handed out again. Whether a pending task finds a finished request
    // idle or makes a new one depends on timing (a loaded run made all
    // 151), but a new request takes a kept connection when one is free.
    auto& registry = WinHttpRequestRegistry::Instance();
    ASSERT_TRUE(Eventually([&] { return registry.LiveCount() == 1; }));
    std::size_t const made = registry.LiveCount() + registry.IdleCount();
    EXPECT_LE(server.Count("accept"), server.Max("peak") + 1);
    EXPECT_LE(static_cast<std::size_t>(server.Count("accept")), made);
    std::lock_guard guard(m_owner.lock);
    EXPECT_TRUE(m_owner.errors.empty());
}

TEST_F(ZempClientTransportTest, NeedTimeAsksAgainAfterTheExaminationTimeOnTheClock)
{
    ZempServer server(R"({"default": {"size": 30, "needtime": 2}})");
    std::atomic<std::uint64_t>& now = m_now;
    Start(server, [this] { return m_now.load(); });
    GUID const task = Guid(20);
    std::string const id = Lower(task);
    Push(task, "question");

    auto const isReady = [&] { return server.Count("frame", {"\"type\": 2", id, "\"full\": 0"}); };
    for (int round = 1; round <= 2; ++round) {
        // The NEEDTIME came; the re-ask is due 3,000 ms on.
        ASSERT_TRUE(Eventually([&] {
            return server.Count("answer", {"\"type\": 7", id}) == round && m_transport->PostponedWait() == 3000;
        })) << round;
        EXPECT_EQ(isReady(), round - 1);
        // One millisecond early: the thread looks again and waits on.
        now += 2999;
        std::uint64_t const passes = m_transport->PostponedPasses();
        m_transport->RecheckPostponedTasks();
        ASSERT_TRUE(Eventually([&] { return m_transport->PostponedPasses() > passes; }));
        EXPECT_EQ(m_transport->PostponedWait(), 1u);
        EXPECT_EQ(isReady(), round - 1);
        now += 1;
        m_transport->RecheckPostponedTasks();
        ASSERT_TRUE(Eventually([&] { return isReady() == round; })) << round;
    }
    ASSERT_TRUE(m_owner.WaitFor(1));
    std::lock_guard guard(m_owner.lock);
    EXPECT_EQ(Body(m_owner.received[0].received).size(), 30u);
    EXPECT_EQ(m_owner.received[0].sent->GetTaskId(), task);
    EXPECT_EQ(server.Count("bad"), 0);
}

TEST_F(ZempClientTransportTest, AMultiEventOfThreeIsAnsweredByOneMultiRequest)
{
    // The multi-request is answered by a multi-response of two parts.
    ZempServer server(R"({"polls": [{"kind": "multievent", "parts": [10, 20, 30]}],
                          "default": {"type": 11, "parts": [5, 6]}})");
    Start(server);
    m_owner.replyTo = m_transport.get();
    m_transport->StartPing(m_session);

    // Three parts, the replies and the answer's three pairs.
    ASSERT_TRUE(m_owner.WaitFor(6));
    ASSERT_TRUE(Eventually([&] { return server.Count("frame", {"\"command\": 0", "\"type\": 0"}) == 2; }));
    EXPECT_EQ(m_trace->CountStarting("ThreadWaitEvent sent WaitEvent to session"), 2u);
    EXPECT_EQ(m_trace->CountStarting("[CZempClientTransport::ProcessReceiveTask] Unpack from multitask"), 5u);

    std::lock_guard guard(m_owner.lock);
    ASSERT_EQ(m_owner.replied.size(), 3u);
    GUID const multiEvent = m_owner.received[0].sent->GetTaskId();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m_owner.received[i].received->GetTaskId(), m_owner.replied[i]);
        EXPECT_EQ(Body(m_owner.received[i].received).size(), 10u * (i + 1));
    }
    // One multi-request under the multi-event's id, parts in push order.
    auto const parts = server.Lines("parts");
    ASSERT_EQ(parts.size(), 1u);
    std::size_t at = 0;
    for (GUID const& part : m_owner.replied) {
        at = parts[0].find(Lower(part), at);
        EXPECT_NE(at, std::string::npos);
    }
    EXPECT_EQ(server.Count("task", {Lower(multiEvent), "\"type\": 10", "\"command\": 15", "\"data\": 0"}), 1);
    // Each reply is reported as taken over, the last one as it leaves in the composite.
    ASSERT_EQ(m_owner.completed.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m_owner.completed[i], qe::CGuid(m_owner.replied[i]));
    // Two received parts pair with the first two sent; the third with the whole answer.
    for (int i = 3; i < 6; ++i)
        EXPECT_EQ(m_owner.received[i].sent->GetTaskId(), m_owner.replied[i - 3]);
    EXPECT_EQ(m_owner.received[5].received->GetType(), ZEMP_PACKET_MULTIRESPONSE);
    EXPECT_EQ(Body(m_owner.received[3].received).size(), 5u);
    EXPECT_EQ(server.Count("bad"), 0);
}

TEST_F(ZempClientTransportTest, AMultiRequestCarriesRepliesWhoseOwnerLetThemGoOnceTaken)
{
    // Each reply is reported taken before the composite leaves, the last one
    // too; the owner then drops its body, as the framework's owner ends the
    // reply and removes its files.
    ZempServer server(R"({"polls": [{"kind": "multievent", "parts": [10, 20]}],
                          "default": {"type": 11, "parts": [5, 6]}})");
    Start(server);
    m_owner.replyTo = m_transport.get();
    m_owner.vanishing = true;
    m_transport->StartPing(m_session);

    ASSERT_TRUE(m_owner.WaitFor(2));
    GUID multiEvent{};
    {
        std::lock_guard guard(m_owner.lock);
        multiEvent = m_owner.received[0].sent->GetTaskId();
    }
    // The whole composite reaches the server and is answered.
    ASSERT_TRUE(Eventually([&] { return server.Count("task", {Lower(multiEvent), "\"type\": 10"}) == 1; }));
    ASSERT_TRUE(m_owner.WaitFor(4));
    std::lock_guard guard(m_owner.lock);
    ASSERT_EQ(m_owner.replied.size(), 2u);
    ASSERT_EQ(m_owner.completed.size(), 2u);
    auto const parts = server.Lines("parts");
    ASSERT_EQ(parts.size(), 1u);
    for (GUID const& part : m_owner.replied)
        EXPECT_NE(parts[0].find(Lower(part)), std::string::npos);
    EXPECT_TRUE(m_owner.errors.empty());
    EXPECT_EQ(server.Count("bad"), 0);
}

TEST_F(ZempClientTransportTest, AStrictCloseIsReportedOnceWhenTheCloseAndThePollHaveEnded)
{
    // The poll is answered only once the close's answer has reached the
    // owner: its exchange has then ended, or is ending under the HTTP
    // transport's lock, which the poll's ending waits for. Were the poll to
    // end first, its re-armed successor (held by the server for good) would
    // be the session's last request and the close would never be reported.
    ZempServer server(R"({"polls": [{"kind": "after_release"}]})");
    Start(server);
    TEvent closed(true, false);
    TEvent other(true, false);
    m_transport->SetSessionListener(closed, m_session);
    m_transport->SetSessionListener(other, Guid(99));
    m_transport->StartPing(m_session);
    ASSERT_TRUE(Eventually([&] { return server.Count("frame", {"\"command\": 0"}) == 1; }));
    Push(Guid(30), "bye", ZEMP_COMMAND_CLOSE_SESSION);
    ASSERT_TRUE(m_owner.WaitFor(1));
    EXPECT_FALSE(closed.Signaled(0));
    server.Release();

    ASSERT_EQ(WaitForSingleObject(closed.GetHandle(), 20000), WAIT_OBJECT_0);
    // The poll's answer re-armed the poll; no second report came meanwhile.
    ASSERT_TRUE(Eventually([&] { return server.Count("frame", {"\"command\": 0", "\"type\": 0"}) == 2; }));
    ASSERT_TRUE(m_owner.WaitFor(2));
    EXPECT_EQ(m_trace->CountStarting("CZempClientTransport::SessionStrictClose session"), 1u);
    EXPECT_FALSE(other.Signaled(0));
    std::lock_guard guard(m_owner.lock);
    EXPECT_TRUE(m_owner.errors.empty());
}

TEST_F(ZempClientTransportTest, FaultyAnswersFailTheirTask)
{
    struct Case {
        char const* name;
        char const* behaviour;
        bool sentTaskReported;  // else the failed frame is
        std::uint32_t code;     // 0xFFFFFFFF: any failure code
        char const* trace;
        char const* text;
    };
    Case const cases[] = {
        {"wrong session", R"({"wrong_session": true})", true, 0x80004004,
         "CZempClientTransport::ThreadFrameReceiver Request processing completed with error IsValid(true) "
         "IsErrorTask(false)", ""},
        {"unexpected type", R"({"type": 2})", true, 0,
         "CZempClientTransport::ThreadFrameReceiver The server sent an unexpected packet type = 2", ""},
        {"status 500", R"({"status": 500})", false, 500, nullptr, nullptr},
        {"dropped connection", R"({"drop": true})", false, 0xFFFFFFFF, nullptr, nullptr},
        {"gap between frames", R"({"size": 100, "frame": 60, "skew": 4})", false, 0,
         "CZempClientTransport::ThreadFrameReceiverException: ",
         "The answer frame at offset 64 does not continue the 60 bytes joined so far."},
        {"full size changes", R"({"size": 100, "frame": 60, "resize": 1})", false, 0,
         "CZempClientTransport::ThreadFrameReceiverException: ",
         "The answer frame's full size 101 differs from the 100 bytes"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ZempServer server(std::string(R"({"default": )") + c.behaviour + "}");
        m_owner.received.clear();
        m_owner.errors.clear();
        Start(server);
        GUID const task = Guid(40);
        Push(task, "payload");
        ASSERT_TRUE(m_owner.WaitFor(0, 1));
        m_transport->Close();
        std::lock_guard guard(m_owner.lock);
        EXPECT_TRUE(m_owner.received.empty());
        ASSERT_EQ(m_owner.errors.size(), 1u);
        EXPECT_EQ(m_owner.errors[0].packet->GetTaskId(), task);
        if (c.code == 0xFFFFFFFF) {
            EXPECT_NE(m_owner.errors[0].code, 0u);
        } else {
            EXPECT_EQ(m_owner.errors[0].code, c.code);
        }
        if (!c.sentTaskReported) {
            EXPECT_TRUE(m_owner.errors[0].packet->IsErrorTask());
        }
        if (c.trace) {
            EXPECT_EQ(CountLines(*m_trace, c.trace, c.text), 1u);
        }
        EXPECT_EQ(server.Count("bad"), 0);
    }
}

TEST_F(ZempClientTransportTest, StoppingTheServerFailsTheSessionsTasksAndThePollIsNotRearmed)
{
    ZempServer server(R"({"polls": [{"kind": "hold"}]})");
    Start(server);
    m_transport->StartPing(m_session);
    ASSERT_TRUE(Eventually([&] { return server.Count("frame", {"\"command\": 0"}) == 1; }));
    server.Stop();
    // The held poll fails with its request's error.
    ASSERT_TRUE(m_owner.WaitFor(0, 1));
    GUID const task = Guid(50);
    Push(task, "after the end");
    ASSERT_TRUE(m_owner.WaitFor(0, 2));
    std::lock_guard guard(m_owner.lock);
    EXPECT_NE(m_owner.errors[0].code, 0u);
    EXPECT_EQ(m_owner.errors[1].packet->GetTaskId(), task);
    EXPECT_EQ(m_owner.errors[1].code, 12029u);
    EXPECT_TRUE(m_owner.received.empty());
    EXPECT_EQ(m_trace->CountStarting("ThreadWaitEvent sent WaitEvent to session"), 1u);
}

} // namespace

namespace {

TEST_F(ZempClientTransportTest, ATaskThatCannotBeCutComesBackAsAnErrorFrame)
{
    ZempServer server(R"({})");
    Start(server);
    // A body that announces 10 bytes and gives none.
    SmartPtr<CTestZempStream> const stream(new CTestZempStream(std::string(10, 'x')));
    stream->m_pos = 10;
    GUID const task = Guid(60);
    m_transport->Push(m_session, task, stream, ZEMP_COMMAND_MESSAGE, ZEMP_DATA_MESSAGE);
    ASSERT_TRUE(m_owner.WaitFor(0, 1));
    std::lock_guard guard(m_owner.lock);
    SmartPtr<IZempAbstractPacket> const frame = m_owner.errors[0].packet;
    EXPECT_EQ(m_owner.errors[0].code, 12029u);
    EXPECT_EQ(frame->GetTaskId(), task);
    EXPECT_EQ(frame->GetSessionId(), m_session);
    EXPECT_EQ(frame->GetCommandId(), ZEMP_COMMAND_MESSAGE);
    EXPECT_TRUE(frame->IsErrorTask());
    EXPECT_EQ(frame->GetBodyFrameSize(), 0u);
    EXPECT_EQ(frame->GetFrameOffset(), 0u);
    EXPECT_EQ(server.Count("frame"), 0);
    EXPECT_EQ(m_trace->CountStarting("CZempClientTransport::ThreadSendTaskAsynchronous Exception: "), 1u);
}

TEST_F(ZempClientTransportTest, TheSessionCertificateGoesOnlyWithTheOpeningCommand)
{
    ZempServer server(R"({})");
    Start(server);
    // A certificate the server does not present: only the opening request is held to it.
    m_transport->SetSessionOptions(m_session, ClientTimeouts{}, std::vector<BYTE>(300, 0x30), 443);
    Push(Guid(70), "message");
    ASSERT_TRUE(m_owner.WaitFor(1));
    Push(Guid(71), "open", ZEMP_COMMAND_OPEN_SESSION);
    ASSERT_TRUE(m_owner.WaitFor(1, 1));
    std::lock_guard guard(m_owner.lock);
    EXPECT_EQ(m_owner.received.size(), 1u);
    EXPECT_EQ(m_owner.errors[0].packet->GetTaskId(), Guid(71));
    EXPECT_NE(m_owner.errors[0].code, 0u);
}

} // namespace

namespace {

// An HTTP transport that refuses to open, to fail Open after its first steps.
struct RefusingTransport final : IAsyncClientTransport {
    std::atomic<int> closes{0};
    void Open(IZempReceiver*) override
    {
        qe::Guard::ThrowInvalidOperationException(L"refused", QE_THROW_PLACE("RefusingTransport::Open"));
    }
    void Close() override { ++closes; }
    void Send(SmartPtr<IZempFrame> const&, std::vector<BYTE> const&, ClientTimeouts const&, std::uint16_t) override {}
};

TEST_F(ZempClientTransportTest, AFailedOpenClosesAndLeavesTheTransportUsable)
{
    ZempServer server(R"({})");
    Start(server);
    m_transport->Close();
    ZempTransportSettings settings;
    settings.server = L"server";
    settings.logon = velix::network::Logon(L"agent", {}, L"");
    SmartPtr<RefusingTransport> const refusing(new RefusingTransport);
    EXPECT_THROW(m_transport->Open(&settings, SmartPtr<IAsyncClientTransport>(refusing)),
                 qe::Guard::CInvalidOperationException);
    EXPECT_EQ(m_trace->CountStarting("CZempClientTransport::Open() failed"), 1u);
    EXPECT_EQ(refusing->closes.load(), 1);
    EXPECT_THROW(Push(Guid(80), "refused"), qe::Guard::CInvalidOperationException);

    // Opened again over HTTPS, it works.
    m_transport->Open(&settings);
    m_transport->SetSessionOptions(m_session, ClientTimeouts{}, {}, 443);
    Push(Guid(81), "accepted");
    ASSERT_TRUE(m_owner.WaitFor(1));
}

// Many threads push small messages at once: every frame goes out once,
// whole, and every task gets its own answer once, with nothing failed.
TEST_F(ZempClientTransportTest, SmallMessagesPushedFromManyThreadsAtOnceEachGetTheirOwnAnswerOnce)
{
    ZempServer server(R"({"default": {"size": 200}})");
    Start(server);
    constexpr std::uint32_t kThreads = 8;
    constexpr std::uint32_t kEach = 10;
    auto body = [](std::uint32_t task) { return std::string(200 + task % 7, static_cast<char>('a' + task % 26)); };
    std::atomic<bool> go{false};
    std::vector<std::thread> pushers;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (std::uint32_t i = 0; i < kEach; ++i)
                Push(Guid(5000 + t * kEach + i), body(t * kEach + i));
        });
    }
    go = true;
    for (auto& pusher : pushers)
        pusher.join();
    ASSERT_TRUE(m_owner.WaitFor(kThreads * kEach));
    ASSERT_TRUE(Eventually([&] { return m_transport->ActiveTaskCount() == 0; }));

    std::lock_guard guard(m_owner.lock);
    EXPECT_TRUE(m_owner.errors.empty());
    ASSERT_EQ(m_owner.received.size(), std::size_t{kThreads * kEach});
    std::map<std::string, int> answered;
    for (auto const& r : m_owner.received) {
        EXPECT_EQ(r.received->GetTaskId(), r.sent->GetTaskId());
        EXPECT_EQ(r.received->GetType(), ZEMP_PACKET_RESPONSE);
        std::string const answer = Body(r.received);
        EXPECT_EQ(answer.size(), 200u);
        EXPECT_TRUE(IsServerPattern(answer));
        ++answered[Lower(r.sent->GetTaskId())];
    }
    for (std::uint32_t task = 0; task < kThreads * kEach; ++task) {
        std::string const id = Lower(Guid(5000 + task));
        EXPECT_EQ(answered[id], 1) << id;
        std::string const sent = body(task);
        EXPECT_EQ(server.Count("frame", {"\"type\": 0", id}), 1) << id;
        EXPECT_EQ(server.Count("task", {id, "\"size\": " + std::to_string(sent.size()), Sha(sent)}), 1) << id;
    }
    EXPECT_EQ(server.Count("bad"), 0);
}

// Closing while many threads push small messages, each sent from its
// pusher's own thread: a push after the close is refused, every task that
// ends is told once, and nothing reaches the owner once Close has returned.
TEST_F(ZempClientTransportTest, ClosingWhileManyThreadsPushTellsEachTaskAtMostOnceAndNothingAfter)
{
    ZempServer server(R"({"default": {"size": 200}})");
    Start(server);
    constexpr std::uint32_t kThreads = 8;
    constexpr std::uint32_t kEach = 40;
    std::atomic<bool> go{false};
    std::atomic<std::uint32_t> refused{0};
    std::vector<std::thread> pushers;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (std::uint32_t i = 0; i < kEach; ++i) {
                try {
                    Push(Guid(9000 + t * kEach + i), std::string(200, 'p'));
                } catch (qe::Guard::CInvalidOperationException const&) {
                    ++refused;
                    return;
                }
            }
        });
    }
    go = true;
    ASSERT_TRUE(m_owner.WaitFor(kThreads));
    m_transport->Close();
    std::size_t told = 0;
    {
        std::lock_guard guard(m_owner.lock);
        told = m_owner.received.size() + m_owner.errors.size();
    }
    for (auto& pusher : pushers)
        pusher.join();

    std::lock_guard guard(m_owner.lock);
    EXPECT_EQ(m_owner.received.size() + m_owner.errors.size(), told);
    std::map<std::string, int> answered;
    for (auto const& r : m_owner.received)
        EXPECT_EQ(++answered[Lower(r.sent->GetTaskId())], 1);
    EXPECT_LE(m_owner.received.size() + refused.load(), std::size_t{kThreads * kEach});
    // A sending the close cut short may reach the server as a short frame.
}

} // namespace
