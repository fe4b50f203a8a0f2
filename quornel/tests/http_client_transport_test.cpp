// The request factory and the HTTP transport against the scripted HTTPS
// server on loopback, reached as "server:443" through the connect map.

#include "quornel/http_client_transport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/winhttp/tests/https_test_server.h"
#include "eventually.h"
#include "platform/sync.h"
#include "platform/wait.h"
#include "platform/winhttp_connect_map.h"
#include "quornel_texts.h"
#include "recording_trace.h"
#include "test_guids.h"

namespace {

using namespace zemclienttransport;
using quornel_test::CRecordingTrace;
using quornel_test::Guid;
using quornel_test::Hex;
using velix_test::HttpsServer;

// Copies the value's own bytes to an offset of the buffer. memcpy is used because the packed
// header has 8-byte fields at offsets such as 54 and 66, which are not aligned for them. The
// buffer does not grow, so at + sizeof value must lie within it. Callers name T because it sets
// the width: Put<std::uint16_t>(out, 4, 2) writes two bytes, where a plain 2 would write an int.
template <class T>
void Put(std::vector<BYTE>& out, std::size_t at, T value)
{
    std::memcpy(out.data() + at, &value, sizeof value);
}

// The wire image of a single, last frame: the 74-byte packed header, then the body.
std::vector<BYTE> Wire(GUID const& session, GUID const& task, std::uint16_t type, std::uint16_t command,
                       std::size_t bodySize)
{
    // The writes below cover bytes 0 to 73 without a gap, the last being 8 bytes at 66, so the
    // 0x6B filler survives in the body alone. If the header grows, the 74 here and the one written
    // at offset 6 must change together.
    std::vector<BYTE> out(74 + bodySize, 0x6B);
    std::memcpy(out.data(), "ZEMP", 4);
    Put<std::uint16_t>(out, 4, 2);
    Put<std::uint16_t>(out, 6, 74);
    Put<std::uint64_t>(out, 8, 133597253890000000ull);
    std::memcpy(out.data() + 16, &session, 16);
    std::memcpy(out.data() + 32, &task, 16);
    Put<std::uint16_t>(out, 48, type);
    Put<std::uint16_t>(out, 50, command);
    Put<std::uint16_t>(out, 52, 0);
    // The length goes in at two widths, 64 bits at 54 and 32 bits at 62. They agree because one
    // frame carries the whole body.
    Put<std::uint64_t>(out, 54, bodySize);
    Put<std::uint32_t>(out, 62, static_cast<std::uint32_t>(bodySize));
    Put<std::uint64_t>(out, 66, 0);
    return out;
}

// Type is fixed at 0, against the 1 that Answer uses. The defaults give a buffer of 74 + 40 = 114
// bytes; a body of 0 leaves the bare header, as the long poll below uses it.
SmartPtr<IZempFrame> Frame(GUID const& session, GUID const& task, std::uint16_t command = 1, std::size_t body = 40)
{
    return SmartPtr<IZempFrame>(new CZempFrame(Wire(session, task, 0, command, body), 2));
}

// A RESPONSE (type 1) answer carrying this task id.
std::string Answer(GUID const& task, char const* extra = "")
{
    // The frame in the answer carries session Guid(1) whatever session asked, so a test that sees
    // another session reported knows it came from the frame sent. The extra text lands behind the
    // closing quote of body_hex and must bring its own comma: R"(, "delay": 0.3)" yields
    // {"body_hex": "...", "delay": 0.3}.
    return std::string(R"({"body_hex": ")") + Hex(Wire(Guid(1), task, 1, 1, 20)) + "\"" + extra + "}";
}

// Keeps what the transport reports. Callbacks can come on other threads while a test waits, so the
// mutex guards the fields and each callback notifies. Open takes this object as a raw pointer; the
// tests declare it before the transport so that it outlives it.
struct Receiver final : IZempReceiver {
    struct Error {
        SmartPtr<IZempFrame> frame;
        std::uint32_t code;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<SmartPtr<IZempFrame>> received;
    std::vector<Error> errors;
    std::vector<qe::CGuid> closes;
    // Raised by Acquire alone but lowered by both frame callbacks, so it goes below zero in tests
    // that send without Acquire. A test that limits its traffic must take a place for each frame
    // it sends.
    int inFlight = 0;

    // Until fewer than the limit are in flight; then one more is.
    void Acquire(int limit)
    {
        // The check and the increment happen under one hold of the lock; otherwise two senders
        // could both take the last place. The wait has no time limit and relies on each frame sent
        // ending in one of the two frame callbacks.
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return inFlight < limit; });
        ++inFlight;
    }

    void OnFrameReceiveError(SmartPtr<IZempFrame> const& frame, std::uint32_t error) override
    {
        std::lock_guard lock(m);
        --inFlight;
        errors.push_back({frame, error});
        // Acquire and WaitEnded wait on the same variable for different conditions. Waking a
        // single waiter could pick one whose condition still fails and leave the other asleep.
        cv.notify_all();
    }
    void OnFrameReceived(SmartPtr<IZempFrame> const& frame) override
    {
        std::lock_guard lock(m);
        --inFlight;
        received.push_back(frame);
        cv.notify_all();
    }
    void OnSessionStrictClose(GUID const& sessionId) override
    {
        std::lock_guard lock(m);
        closes.emplace_back(sessionId);
        cv.notify_all();
    }
    // Until this many frames were answered or failed.
    bool WaitEnded(std::size_t n)
    {
        std::unique_lock lock(m);
        // Counts from the receiver's creation, not from the call, so a loop passes i + 1. Session
        // closes are not counted. After 20 seconds the result is the condition itself, false when
        // too few frames ended.
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return received.size() + errors.size() >= n; });
    }
};

// Until the server logged this many requests.
bool WaitRequests(HttpsServer const& server, int n)
{
    return quornel_test::Eventually([&] { return server.Count("request") >= n; });
}

class HttpClientTransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_FALSE(velix_test::CertificateFolder().empty()); }
    // The map belongs to the process, so entries left behind would send a later suite's
    // "server:443" to a port where its server no longer listens.
    static void TearDownTestSuite() { platform::WinHttpClearConnectMap(); }

    void Map(HttpsServer const& server, wchar_t const* host = L"server")
    {
        ASSERT_NE(server.Port(), 0);
        // The key holds port 443 because the tests pass 443 to Send, while the server listens on a
        // port of its own. The ASSERT above leaves only this helper; the calling test goes on.
        platform::WinHttpMapConnect(std::wstring(host) + L":443", L"127.0.0.1:" + std::to_wstring(server.Port()));
    }

    // The default user is "agent" because an empty name would make the transport look up the
    // process account. Without a factory argument the transports of one test share m_factory, and
    // each takes the m_trace that is current when it is made.
    SmartPtr<CHttpClientTransport> NewTransport(velix::network::Logon logon = velix::network::Logon(L"agent", {}, L""),
                                                SmartPtr<IWinHttpRequestFactory> factory = {})
    {
        if (!factory)
            factory = m_factory;
        return SmartPtr<CHttpClientTransport>(new CHttpClientTransport(
            factory, L"Velix-Agent", L"server", logon, L"/Peltro/Peltro.dll", L"POST", nullptr, true,
            SmartPtr<qe::ITraceService>(m_trace.get())));
    }

    SmartPtr<CRecordingTrace> m_trace{new CRecordingTrace};
    SmartPtr<IWinHttpRequestFactory> m_factory{new WinHttpRequestFactory};
    Receiver m_receiver;
};

TEST_F(HttpClientTransportTest, FramesAreRefusedWhileTheTransportIsNotOpen)
{
    HttpsServer server(Answer(Guid(9)), "good");
    Map(server);
    auto const transport = NewTransport();
    auto const before = Frame(Guid(1), Guid(2));
    transport->Open(&m_receiver);
    transport->Close();
    auto const after = Frame(Guid(1), Guid(3));
    transport->Send(after, {}, {}, 443);
    // Read without waiting or locking: the refusal is reported on the sending thread, inside Send.
    // The receiver gets the very frame it sent, not a copy marked as an error.
    ASSERT_EQ(m_receiver.errors.size(), 1u);
    EXPECT_EQ(m_receiver.errors[0].frame.get(), after.get());
    EXPECT_EQ(m_receiver.errors[0].code, kTransportNotOpen);

    // Never opened: nobody to tell, nothing posted.
    auto const idle = NewTransport();
    idle->Send(before, {}, {}, 443);
    // One line from the closed transport and one from the transport never opened, since both write
    // to the same trace.
    EXPECT_EQ(m_trace->CountStarting("CHttpClientTransport::Send Client transport not initialized"), 2u);
    EXPECT_EQ(server.Count("request"), 0);
}

TEST_F(HttpClientTransportTest, AnswersReachTheReceiverOverOneConnection)
{
    HttpsServer server(std::string(R"({"answers": [)") + Answer(Guid(70)) + "]}", "good");
    Map(server);
    auto const transport = NewTransport();
    transport->Open(&m_receiver);
    std::vector<SmartPtr<IZempFrame>> sent;
    for (std::uint32_t i = 0; i < 4; ++i) {
        // Bodies of 1, 101, 201 and 301 bytes. Together with the differing task ids, this makes
        // each frame's hex text in the server's log distinct.
        sent.push_back(Frame(Guid(1), Guid(10 + i), 1, 100 * i + 1));
        transport->Send(sent.back(), {}, {}, 443);
        ASSERT_TRUE(m_receiver.WaitEnded(i + 1));
        // The receiver hears of the answer just before the request is reset;
        // it is idle once its handle's closing came through.
        HANDLE const noLive = WinHttpRequestRegistry::Instance().NoLiveRequestEvent();
        ASSERT_EQ(WaitForSingleObject(noLive, quornel_test::kPatienceMs), WAIT_OBJECT_0);
    }
    ASSERT_EQ(m_receiver.received.size(), 4u);
    for (auto const& frame : m_receiver.received) {
        // The one scripted answer serves all four requests, and its task id 70 is none of the ids
        // 10 to 13 that were sent. The transport hands an answer on without matching it to the
        // request.
        EXPECT_EQ(qe::CGuid(frame->GetTaskId()), qe::CGuid(Guid(70)));
        EXPECT_EQ(frame->GetType(), 1u);
    }
    std::string const log = server.Log();
    for (auto const& frame : sent)
        EXPECT_NE(log.find("\"body\": \"" + Hex(frame->GetBuffer()) + "\""), std::string::npos);
    EXPECT_NE(log.find("\"user-agent\": \"Velix-Agent\""), std::string::npos);
    // Every request after the first was an idle one handed out again.
    EXPECT_EQ(server.Count("accept"), 1);
    EXPECT_EQ(m_trace->CountStarting("WinHttpRequestFactory::CreateWinHttpAsyncRequest repeated connect"), 3u);
    EXPECT_EQ(m_trace->CountStarting("WinHttpRequestFactory::CreateWinHttpAsyncRequest new connect"), 1u);
    transport->Close();
    EXPECT_EQ(WinHttpRequestRegistry::Instance().IdleCount(), 0u);
}

TEST_F(HttpClientTransportTest, AFailedExchangeReturnsTheSentFrameMarkedAsAnError)
{
    // The code is of three kinds: the HTTP status when the server refused, 0 when the exchange
    // went through but its body holds no frame (10 bytes against a 74-byte header), and the
    // WinHTTP error when there was no complete exchange.
    struct Case {
        char const* what;
        std::string script; // empty: nothing listens
        std::uint32_t code;
    } const cases[] = {
        {"500", R"({"answers": [{"status": 500}]})", 500},
        {"empty answer", R"({"answers": [{"body": ""}]})", 0},
        {"shorter than a header", R"({"answers": [{"body": "0123456789"}]})", 0},
        {"connection dropped", R"({"answers": [{"drop": true}]})", ERROR_WINHTTP_CONNECTION_ERROR},
        {"connection refused", "", ERROR_WINHTTP_CANNOT_CONNECT},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<HttpsServer> server;
        if (c.script.empty()) {
            platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:1");
        } else {
            server.reset(new HttpsServer(c.script, "good"));
            Map(*server);
        }
        Receiver receiver;
        auto const transport = NewTransport();
        transport->Open(&receiver);
        auto const frame = Frame(Guid(5), Guid(6), 3, 64);
        transport->Send(frame, {}, {}, 443);
        ASSERT_TRUE(receiver.WaitEnded(1));
        transport->Close();
        ASSERT_EQ(receiver.errors.size(), 1u);
        EXPECT_TRUE(receiver.received.empty());
        auto const& error = receiver.errors[0];
        EXPECT_EQ(error.code, c.code);
        // Unlike a refused Send, a failed exchange reports a new frame, which repeats the task and
        // command of the one sent and carries the error mark.
        EXPECT_NE(error.frame.get(), frame.get());
        EXPECT_TRUE(error.frame->IsErrorTask());
        EXPECT_EQ(qe::CGuid(error.frame->GetTaskId()), qe::CGuid(Guid(6)));
        EXPECT_EQ(error.frame->GetCommandId(), 3u);
        EXPECT_EQ(m_trace->CountStarting("CHttpClientTransport::EndOfReceive Exception: "), 1u);
        // A new trace for each case keeps the count above at 1. With a shared one, the second case
        // would already find 2.
        m_trace = SmartPtr<CRecordingTrace>(new CRecordingTrace);
    }
}

TEST_F(HttpClientTransportTest, AClosingSessionIsSettledByItsLastOutstandingRequest)
{
    // Request 0 (the long poll) is answered only once the test has looked,
    // whatever the machine's speed; request 1 (the closing one) at once.
    std::string const release = "/tmp/velix-closing-release." + std::to_string(::getpid());
    std::filesystem::remove(release);
    HttpsServer server(std::string(R"({"answers": [)") + Answer(Guid(80), (R"(, "until": ")" + release + "\"").c_str()) +
                           "," + Answer(Guid(81)) + "]}",
                       "good");
    Map(server);
    auto const transport = NewTransport();
    transport->Open(&m_receiver);
    GUID const session = Guid(42);
    transport->Send(Frame(session, Guid(50), 0, 0), {}, {}, 443);
    // The answers are given out in the order of the requests, so the poll must be logged before
    // the closing frame is sent. Otherwise the closing frame could get the held answer.
    ASSERT_TRUE(WaitRequests(server, 1));
    transport->Send(Frame(session, Guid(51), kSessionCloseCommand), {}, {}, 443);
    // Another session's traffic settles nothing.
    ASSERT_TRUE(m_receiver.WaitEnded(1));
    {
        std::lock_guard lock(m_receiver.m);
        EXPECT_TRUE(m_receiver.closes.empty());
    }
    std::ofstream(release).put('\n');
    ASSERT_TRUE(m_receiver.WaitEnded(2));
    std::filesystem::remove(release);
    transport->Close();
    ASSERT_EQ(m_receiver.closes.size(), 1u);
    // Two requests ended but the session is settled once. The answers carried session Guid(1), so
    // the 42 reported here comes from the frames sent.
    EXPECT_EQ(m_receiver.closes[0], qe::CGuid(session));
    EXPECT_EQ(m_receiver.received.size(), 2u);
}

TEST_F(HttpClientTransportTest, AClosingFrameAloneIsSettledWhetherItsExchangeSucceedsOrNot)
{
    struct Case {
        char const* what;
        std::string answer;
        bool failed;
    } const cases[] = {
        {"answered", Answer(Guid(82)), false},
        {"500", R"({"status": 500})", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        HttpsServer server(std::string(R"({"answers": [)") + c.answer + "]}", "good");
        Map(server);
        Receiver receiver;
        auto const transport = NewTransport();
        transport->Open(&receiver);
        GUID const session = Guid(43);
        transport->Send(Frame(session, Guid(52), kSessionCloseCommand), {}, {}, 443);
        ASSERT_TRUE(receiver.WaitEnded(1));
        // WaitEnded does not count the settling, which may still be on its way when the answer is
        // in. Close waits for the live requests, so closes is read after it.
        transport->Close();
        EXPECT_EQ(receiver.errors.size(), c.failed ? 1u : 0u);
        ASSERT_EQ(receiver.closes.size(), 1u);
        EXPECT_EQ(receiver.closes[0], qe::CGuid(session));
    }
}

TEST_F(HttpClientTransportTest, ClosingOneTransportEndsTheRequestsOfAnotherWithoutReport)
{
    HttpsServer server(std::string(R"({"answers": [)") + Answer(Guid(91), R"(, "delay": 0.3)") + "]}", "good");
    Map(server);
    Receiver other;
    auto const closing = NewTransport();
    auto const busy = NewTransport();
    closing->Open(&m_receiver);
    busy->Open(&other);
    busy->Send(Frame(Guid(7), Guid(8)), {}, {}, 443);
    ASSERT_TRUE(WaitRequests(server, 1));
    // The registry is the process's: the wait covers every live request.
    closing->Close();
    EXPECT_EQ(WinHttpRequestRegistry::Instance().LiveCount(), 0u);
    busy->Close();
    std::lock_guard lock(other.m);
    // The 0.3 s delay keeps the request live when the first transport closes. Its end is reported
    // neither as an answer nor as an error, although its own transport was still open.
    EXPECT_TRUE(other.received.empty());
    EXPECT_TRUE(other.errors.empty());
}

TEST_F(HttpClientTransportTest, AnAnswerArrivingAfterCloseIsNotReported)
{
    HttpsServer server(std::string(R"({"answers": [)") + Answer(Guid(90), R"(, "delay": 0.3)") + "]}", "good");
    Map(server);
    auto const transport = NewTransport();
    transport->Open(&m_receiver);
    transport->Send(Frame(Guid(3), Guid(4)), {}, {}, 443);
    ASSERT_TRUE(WaitRequests(server, 1));
    transport->Close();
    std::lock_guard lock(m_receiver.m);
    EXPECT_TRUE(m_receiver.received.empty());
    EXPECT_TRUE(m_receiver.errors.empty());
    EXPECT_EQ(WinHttpRequestRegistry::Instance().LiveCount(), 0u);
}

// Throws before any request exists, so the failure reaches Send on the calling thread and nothing
// is left for WaitAllRequests to wait for.
struct FailingFactory final : IWinHttpRequestFactory {
    SmartPtr<IWinHttpAsyncRequest> CreateWinHttpAsyncRequest(std::uint32_t, velix::network::Logon const&,
                                                             std::wstring const&, std::wstring const&,
                                                             std::wstring const&, std::wstring const&, std::uint16_t,
                                                             bool, SmartPtr<qe::ITraceService> const&) override
    {
        throw std::bad_alloc();
    }
    void WaitAllRequests() override {}
};

TEST_F(HttpClientTransportTest, AFactoryFailureIsReportedAsNoMemory)
{
    // The {} is a default Logon with an empty user name, not the "agent" of the default argument.
    auto const transport = NewTransport({}, SmartPtr<IWinHttpRequestFactory>(new FailingFactory));
    transport->Open(&m_receiver);
    auto const frame = Frame(Guid(1), Guid(2));
    transport->Send(frame, {}, {}, 443);
    ASSERT_EQ(m_receiver.errors.size(), 1u);
    EXPECT_EQ(m_receiver.errors[0].frame.get(), frame.get());
    EXPECT_EQ(m_receiver.errors[0].code, kRequestNotMade);
    EXPECT_EQ(m_trace->CountStarting("CHttpClientTransport::Send Memory allocation error"), 1u);
}

TEST_F(HttpClientTransportTest, AnEmptyUserNameStandsForTheProcessAccountWithoutPassword)
{
    auto const transport = NewTransport(velix::network::Logon());
    auto const credentials = transport->GetCredentials();
    EXPECT_FALSE(credentials.User().empty());
    EXPECT_TRUE(credentials.Domain().empty());
    EXPECT_TRUE(credentials.Password().IsEmpty());
    // Narrows the name character by character, which matches the trace text for account names in
    // plain ASCII.
    std::string const user(credentials.User().begin(), credentials.User().end());
    EXPECT_EQ(m_trace->CountStarting("+++ GetCurrentUser(" + user + ")"), 1u);
    EXPECT_EQ(m_trace->CountStarting("return GetCurrentUser() NOT local system acount."), 1u);
    EXPECT_THROW(CHttpClientTransport(SmartPtr<IWinHttpRequestFactory>(), nullptr, nullptr, {}, nullptr, nullptr,
                                      nullptr, true, {}),
                 qe::Guard::CNullArgumentException);
    EXPECT_THROW(transport->Open(nullptr), qe::Guard::CNullArgumentException);
}

TEST_F(HttpClientTransportTest, ManySendersShareOneTransportAndFewConnections)
{
    HttpsServer server(std::string(R"({"answers": [)") + Answer(Guid(60)) + "]}", "good");
    Map(server);
    auto const transport = NewTransport();
    transport->Open(&m_receiver);
    constexpr int kThreads = 6;
    constexpr int kEach = 8;
    std::vector<SmartPtr<IZempFrame>> frames;
    // Task ids run 0 to 7, 100 to 107 and so on up to 507, so no two frames share their bytes. The
    // frame of thread t and step i is at t * kEach + i: thread 2, step 3 uses entry 19.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            frames.push_back(Frame(Guid(static_cast<std::uint32_t>(t)), Guid(static_cast<std::uint32_t>(100 * t + i))));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                m_receiver.Acquire(kThreads);
                transport->Send(frames[static_cast<std::size_t>(t * kEach + i)], {}, {}, 443);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(m_receiver.WaitEnded(kThreads * kEach));
    transport->Close();
    EXPECT_EQ(m_receiver.received.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_TRUE(m_receiver.errors.empty());
    // A handshake is made only when no kept connection is free: never more
    // than the requests live at once (the receiver lets six out), and never
    // for a request handed out again; most frames travel over existing ones.
    auto const fresh = m_trace->CountStarting("WinHttpRequestFactory::CreateWinHttpAsyncRequest new connect");
    EXPECT_LE(server.Count("accept"), kThreads);
    EXPECT_LE(static_cast<std::size_t>(server.Count("accept")), fresh);
    // Fewer than 24 of the 48 frames may need a new connection.
    EXPECT_LT(fresh, static_cast<std::size_t>(kThreads * kEach / 2));
    EXPECT_EQ(server.Count("request"), kThreads * kEach);
    // Each frame went out once, whole.
    std::string const log = server.Log();
    for (auto const& frame : frames) {
        std::string const body = "\"body\": \"" + Hex(frame->GetBuffer()) + "\"";
        // The text searched for is the whole frame with its unique task id, so a second hit would
        // mean that the frame was sent twice.
        auto const first = log.find(body);
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(log.find(body, first + 1), std::string::npos);
    }
}

} // namespace
