// The stand-in driven directly through its calls against the scripted HTTPS
// server: the order of the notifications, where they run, a receive
// time-out, an answer that comes before the body was taken, and a connection
// dialled through the machine's connect-map file.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "https_test_server.h"
#include "platform/host_path.h"
#include "platform/cert_context.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/scoped_machine_root.h"
#include "platform/winhttp.h"
#include "platform/winhttp_connect_map.h"

namespace {

using velix_test::HttpsServer;

// Drives one POST the way the system does, from inside the callbacks.
struct Exchange {
    std::mutex m;
    std::condition_variable cv;
    std::vector<DWORD> statuses;
    std::vector<std::thread::id> threads;
    std::string body = std::string(200, 'b');
    std::string response;
    char buffer[4096];
    DWORD error = 0;
    DWORD written = 0;
    DWORD statusCode = 0;
    // Runs before the body is written, on the callback's thread.
    std::function<void()> beforeWrite;
    // The server certificate the request reports before its body is written.
    std::vector<unsigned char> certificate;
    bool ended = false;
    bool closed = false;
    int afterClosing = 0;

    // Callbacks of this request running at once, and how often one began
    // while another still ran.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};

    static void Callback(HINTERNET h, DWORD_PTR context, DWORD status, void* info, DWORD length)
    {
        auto& x = *reinterpret_cast<Exchange*>(context);
        if (x.inside.fetch_add(1) != 0)
            ++x.overlaps;
        // The closing callback leaves before it says so: the exchange may be
        // gone once it has.
        struct Leave {
            std::atomic<int>& inside;
            bool left = false;
            ~Leave()
            {
                if (!left)
                    --inside;
            }
        } leave{x.inside};
        {
            std::lock_guard lock(x.m);
            if (x.closed)
                ++x.afterClosing;
            x.statuses.push_back(status);
            x.threads.push_back(std::this_thread::get_id());
        }
        switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            x.TakeCertificate(h);
            if (x.beforeWrite)
                x.beforeWrite();
            WinHttpWriteData(h, x.body.data(), static_cast<DWORD>(x.body.size()), nullptr);
            break;
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
            x.written += *static_cast<DWORD*>(info);
            WinHttpReceiveResponse(h, nullptr);
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
            DWORD size = sizeof x.statusCode;
            WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &x.statusCode, &size,
                                nullptr);
            WinHttpQueryDataAvailable(h, nullptr);
            break;
        }
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            if (status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE)
                x.response.append(static_cast<char*>(info), length);
            WinHttpQueryDataAvailable(h, nullptr);
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            if (*static_cast<DWORD*>(info) == 0)
                x.End(0);
            else
                WinHttpReadData(h, x.buffer, sizeof x.buffer, nullptr);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            x.End(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
            break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
            std::lock_guard lock(x.m);
            --x.inside;
            leave.left = true;
            x.closed = true;
            x.cv.notify_all();
            break;
        }
        default:
            break;
        }
    }
    void TakeCertificate(HINTERNET h)
    {
        PCCERT_CONTEXT context = nullptr;
        DWORD size = sizeof context;
        if (!WinHttpQueryOption(h, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &context, &size) || !context)
            return;
        std::lock_guard lock(m);
        certificate.assign(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
        CertFreeCertificateContext(context);
    }
    void End(DWORD code)
    {
        std::lock_guard lock(m);
        error = code;
        ended = true;
        cv.notify_all();
    }
    template <class F>
    bool Wait(F done)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), done);
    }
};

class WinHttpFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(velix_test::CertificateFolder().empty());
        m_session = WinHttpOpen(L"flow", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
        ASSERT_NE(m_session, nullptr);
    }
    void TearDown() override
    {
        WinHttpCloseHandle(m_session);
        platform::WinHttpClearConnectMap();
        platform::WinHttpTestSetResolver({});
    }
    // Runs one exchange to its end and closes the request.
    void Run(Exchange& x, int receiveTimeout = 30000, wchar_t const* host = L"server", INTERNET_PORT port = 443,
             int resolveTimeout = 0)
    {
        HINTERNET const connection = WinHttpConnect(m_session, host, port, 0);
        ASSERT_NE(connection, nullptr);
        RunOn(connection, x, receiveTimeout, resolveTimeout);
        WinHttpCloseHandle(connection);
    }
    // Runs one exchange on a connection handle that stays open.
    void RunOn(HINTERNET connection, Exchange& x, int receiveTimeout = 30000, int resolveTimeout = 0)
    {
        RunRequest(connection, x, L"POST", L"/Peltro/Peltro.dll",
                   SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID, receiveTimeout,
                   resolveTimeout);
    }
    void RunRequest(HINTERNET connection, Exchange& x, wchar_t const* verb, wchar_t const* path, DWORD flags,
                    int receiveTimeout = 30000, int resolveTimeout = 0)
    {
        HINTERNET const request =
            WinHttpOpenRequest(connection, verb, path, nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
        ASSERT_NE(request, nullptr);
        ASSERT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags));
        // Connecting and sending take far less than a minute on a loaded machine.
        ASSERT_TRUE(WinHttpSetTimeouts(request, resolveTimeout, 60000, 60000, receiveTimeout));
        ASSERT_NE(WinHttpSetStatusCallback(request, &Exchange::Callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0),
                  WINHTTP_INVALID_STATUS_CALLBACK);
        ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, static_cast<DWORD>(x.body.size()),
                                       reinterpret_cast<DWORD_PTR>(&x)));
        ASSERT_TRUE(x.Wait([&x] { return x.ended; }));
        WinHttpCloseHandle(request);
        ASSERT_TRUE(x.Wait([&x] { return x.closed; }));
    }
    // A request of connection set up as RunRequest sets it, not yet sent.
    static HINTERNET OpenExchange(HINTERNET connection)
    {
        HINTERNET const request = WinHttpOpenRequest(connection, L"POST", L"/Peltro/Peltro.dll", nullptr, nullptr,
                                                     nullptr, WINHTTP_FLAG_SECURE);
        if (!request)
            return nullptr;
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
        if (!WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags) ||
            !WinHttpSetTimeouts(request, 0, 60000, 60000, 30000) ||
            WinHttpSetStatusCallback(request, &Exchange::Callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
                WINHTTP_INVALID_STATUS_CALLBACK) {
            WinHttpCloseHandle(request);
            return nullptr;
        }
        return request;
    }
    HINTERNET m_session = nullptr;
};

TEST_F(WinHttpFlow, NotificationsComeInOrderOnThePoolAndEndWithClosing)
{
    std::string const answer(300000, 'r');
    HttpsServer server(R"({"answers": [{"body": ")" + answer + R"("}]})", "good");
    platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring(server.Port()));
    Exchange x;
    Run(x);
    EXPECT_EQ(x.error, 0u);
    EXPECT_EQ(x.response, answer);
    std::lock_guard lock(x.m);
    ASSERT_GE(x.statuses.size(), 6u);
    EXPECT_EQ(x.statuses[0], WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
    EXPECT_EQ(x.statuses[1], WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE);
    EXPECT_EQ(x.statuses[2], WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
    EXPECT_EQ(x.statuses.back(), WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
    for (auto const& id : x.threads)
        EXPECT_NE(id, std::this_thread::get_id());
    // Nothing came after the closing.
    EXPECT_EQ(x.afterClosing, 0);
}

// A caller's scope that holds the session's wake-ups: the exchange it sent
// goes on once the scope ends, while one sent meanwhile on another session is
// woken at once and runs to its end within the scope; each has its steps in
// order and its answer.
TEST_F(WinHttpFlow, HeldWakeUpsComeAtTheScopesEndAndAnotherSessionIsWokenAtOnce)
{
    HttpsServer server(R"({"answers": [{"body": "small answer"}]})", "good");
    platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring(server.Port()));
    HINTERNET const otherSession =
        WinHttpOpen(L"other", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
    ASSERT_NE(otherSession, nullptr);
    HINTERNET const heldConnection = WinHttpConnect(m_session, L"server", 443, 0);
    HINTERNET const otherConnection = WinHttpConnect(otherSession, L"server", 443, 0);
    ASSERT_NE(heldConnection, nullptr);
    ASSERT_NE(otherConnection, nullptr);
    // An exchange on each first: the sessions' threads have started and
    // gone back to sleep once they are done.
    for (HINTERNET const connection : {heldConnection, otherConnection}) {
        Exchange first;
        RunOn(connection, first);
        EXPECT_EQ(first.error, 0u);
    }
    Exchange held;
    Exchange meanwhile;
    HINTERNET const heldRequest = OpenExchange(heldConnection);
    HINTERNET const otherRequest = OpenExchange(otherConnection);
    ASSERT_NE(heldRequest, nullptr);
    ASSERT_NE(otherRequest, nullptr);
    {
        platform::WinHttpHeldWakes const scope;
        EXPECT_TRUE(WinHttpSendRequest(heldRequest, nullptr, 0, nullptr, 0, static_cast<DWORD>(held.body.size()),
                                       reinterpret_cast<DWORD_PTR>(&held)));
        EXPECT_TRUE(WinHttpSendRequest(otherRequest, nullptr, 0, nullptr, 0,
                                       static_cast<DWORD>(meanwhile.body.size()),
                                       reinterpret_cast<DWORD_PTR>(&meanwhile)));
        EXPECT_TRUE(meanwhile.Wait([&meanwhile] { return meanwhile.ended; }));
    }
    EXPECT_TRUE(held.Wait([&held] { return held.ended; }));
    for (HINTERNET const request : {heldRequest, otherRequest})
        WinHttpCloseHandle(request);
    for (Exchange* const x : {&held, &meanwhile}) {
        EXPECT_TRUE(x->Wait([x] { return x->closed; }));
        std::lock_guard lock(x->m);
        EXPECT_EQ(x->error, 0u);
        EXPECT_EQ(x->response, "small answer");
        ASSERT_GE(x->statuses.size(), 6u);
        EXPECT_EQ(x->statuses[0], WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
        EXPECT_EQ(x->statuses[1], WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE);
        EXPECT_EQ(x->statuses[2], WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
        EXPECT_EQ(x->statuses.back(), WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
    }
    WinHttpCloseHandle(heldConnection);
    WinHttpCloseHandle(otherConnection);
    WinHttpCloseHandle(otherSession);
}

// Small exchanges from many threads at once on one session: each gets its
// own answer with its steps in order, one at a time, never on the caller's
// thread, HANDLE_CLOSING last, and every body reaches the server once.
TEST_F(WinHttpFlow, ManyThreadsSendSmallFramesAtOnceOnOneSession)
{
    HttpsServer server(R"({"answers": [{"body": "small answer"}]})", "good");
    platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring(server.Port()));
    constexpr int kThreads = 8;
    constexpr int kFrames = 12;
    std::vector<std::unique_ptr<Exchange>> exchanges;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kFrames; ++i) {
            exchanges.push_back(std::make_unique<Exchange>());
            std::string const name = "frame " + std::to_string(t) + "/" + std::to_string(i) + " ";
            exchanges.back()->body = name + std::string(200 - name.size(), 'f');
        }
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &exchanges] {
            for (int i = 0; i < kFrames; ++i) {
                Exchange& x = *exchanges[static_cast<std::size_t>(t * kFrames + i)];
                Run(x);
                std::lock_guard lock(x.m);
                for (auto const& id : x.threads)
                    EXPECT_NE(id, std::this_thread::get_id());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::string const log = server.Log();
    for (auto const& x : exchanges) {
        std::lock_guard lock(x->m);
        SCOPED_TRACE(x->body.substr(0, 12));
        EXPECT_EQ(x->error, 0u);
        EXPECT_EQ(x->response, "small answer");
        EXPECT_EQ(x->written, x->body.size());
        ASSERT_GE(x->statuses.size(), 6u);
        EXPECT_EQ(x->statuses[0], WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
        EXPECT_EQ(x->statuses[1], WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE);
        EXPECT_EQ(x->statuses[2], WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
        EXPECT_EQ(x->statuses.back(), WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
        EXPECT_EQ(x->afterClosing, 0);
        EXPECT_EQ(x->overlaps.load(), 0);
        std::string hex;
        for (unsigned char c : x->body) {
            static char const digits[] = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        auto const first = log.find(hex);
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(log.find(hex, first + 1), std::string::npos);
    }
}

// Exchanges one after another while the server holds another request's
// answer, so that the session waits on its sockets between them: each new
// sending wakes that wait, also while the session watches its sockets
// without sleeping, and ends long before the held answer would have come.
TEST_F(WinHttpFlow, SendingsWhileAnotherAnswerIsHeldWakeTheWaitOnTheSockets)
{
    // Held far longer than the exchanges take on a loaded machine.
    constexpr int kHeldSeconds = 600;
    HttpsServer server(R"({"answers": [{"body": "held", "delay": )" + std::to_string(kHeldSeconds) +
                           R"(}, {"body": "next"}]})",
                       "good");
    platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring(server.Port()));
    HINTERNET const connection = WinHttpConnect(m_session, L"server", 443, 0);
    ASSERT_NE(connection, nullptr);
    Exchange held;
    HINTERNET const request =
        WinHttpOpenRequest(connection, L"POST", L"/Peltro/Peltro.dll", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
    ASSERT_NE(request, nullptr);
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    ASSERT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags));
    ASSERT_NE(WinHttpSetStatusCallback(request, &Exchange::Callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0),
              WINHTTP_INVALID_STATUS_CALLBACK);
    // However the test ends, the held request goes before its exchange.
    struct Closer {
        HINTERNET request;
        HINTERNET connection;
        Exchange& held;
        ~Closer()
        {
            WinHttpCloseHandle(request);
            EXPECT_TRUE(held.Wait([this] { return held.closed; }));
            WinHttpCloseHandle(connection);
        }
    } const closer{request, connection, held};
    ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, static_cast<DWORD>(held.body.size()),
                                   reinterpret_cast<DWORD_PTR>(&held)));
    // Its body is out (the callbacks tell nobody of that step).
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (bool written = false; !written; std::this_thread::yield()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::lock_guard lock(held.m);
        written = std::find(held.statuses.begin(), held.statuses.end(), WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE) !=
                  held.statuses.end();
    }
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        Exchange x;
        RunOn(connection, x);
        ASSERT_EQ(x.error, 0u) << i;
        ASSERT_EQ(x.response, "next") << i;
    }
    // Only a bound on a hang: none of them waited for the held answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kHeldSeconds / 2));
    {
        std::lock_guard lock(held.m);
        EXPECT_FALSE(held.ended);
    }
}

// A small body on a connection handle whose server is known is sent with the
// headers, after the caller was shown the certificate that server presented
// last. A connection that presents another one gets nothing: the sending
// asks to be sent again (12032), and the next goes the ordinary way, showing
// the certificate of the connection it is on.
TEST_F(WinHttpFlow, AnEarlySendingOnAConnectionWithAnotherCertificateAsksToBeSentAgain)
{
    HttpsServer first(R"({"answers": [{"body": "first"}]})", "good");
    HttpsServer second(R"({"answers": [{"body": "second"}]})", "other");
    std::vector<unsigned char> const good = velix_test::Bytes(velix_test::CertificateFolder() + "/good.der");
    std::vector<unsigned char> const other = velix_test::Bytes(velix_test::CertificateFolder() + "/other.der");
    platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring(first.Port()));
    HINTERNET const connection = WinHttpConnect(m_session, L"server", 443, 0);
    ASSERT_NE(connection, nullptr);
    struct Step {
        int server; // where server:443 leads
        DWORD error;
        bool shownGood;
        char const* response;
    } const steps[] = {
        {1, 0, true, "first"},  // ordinary: the server becomes known
        {1, 0, true, "first"},  // early, on the same server
        {2, ERROR_WINHTTP_RESEND_REQUEST, true, ""}, // early, shown the old certificate: nothing sent
        {2, 0, false, "second"}, // ordinary again, on the connection it got
        {2, 0, false, "second"}, // early, on the new server
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(testing::Message() << step.server << " " << step.error << " " << step.response);
        platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring((step.server == 1 ? first : second).Port()));
        Exchange x;
        RunOn(connection, x);
        std::lock_guard lock(x.m);
        EXPECT_EQ(x.error, step.error);
        EXPECT_EQ(x.certificate, step.shownGood ? good : other);
        EXPECT_EQ(x.response, step.response);
        EXPECT_EQ(x.statuses.back(), WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
    }
    WinHttpCloseHandle(connection);
    EXPECT_EQ(first.Count("request"), 2);
    // The sending shown the old certificate never reached the new server.
    EXPECT_EQ(second.Count("request"), 2);
}

// Requests one after another on one connection handle, each with its own
// verb, path and certificate checks: none takes another's, whether its body
// goes with the headers or after them.
TEST_F(WinHttpFlow, EachSendingGoesWithItsOwnSettingsOnlyOnAKeptAliveConnection)
{
    HttpsServer server(R"({"answers": [{"body": "answer"}]})", "good");
    platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring(server.Port()));
    HINTERNET const connection = WinHttpConnect(m_session, L"server", 443, 0);
    ASSERT_NE(connection, nullptr);
    DWORD const lenient = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    struct Step {
        wchar_t const* verb;
        wchar_t const* path;
        DWORD flags;
        DWORD error;
        char const* logged; // how the server saw it; null: it never came
    } const steps[] = {
        {L"POST", L"/a", lenient, 0, R"("method": "POST", "path": "/a")"},
        {L"POST", L"/a", lenient, 0, R"("method": "POST", "path": "/a")"},
        {L"GET", L"/b", lenient, 0, R"("method": "GET", "path": "/b")"},
        // The test server's issuer is known to nobody.
        {L"POST", L"/a", 0, ERROR_WINHTTP_SECURE_FAILURE, nullptr},
        {L"POST", L"/a", SECURITY_FLAG_IGNORE_CERT_CN_INVALID, ERROR_WINHTTP_SECURE_FAILURE, nullptr},
        // Its certificate is made out for the name "server".
        {L"POST", L"/a", SECURITY_FLAG_IGNORE_UNKNOWN_CA, 0, R"("method": "POST", "path": "/a")"},
        {L"POST", L"/a", lenient, 0, R"("method": "POST", "path": "/a")"},
        {L"GET", L"/b", lenient, 0, R"("method": "GET", "path": "/b")"},
        {L"POST", L"/c", lenient, 0, R"("method": "POST", "path": "/c")"},
    };
    int n = 0;
    int reached = 0;
    for (auto const& step : steps) {
        SCOPED_TRACE(testing::Message() << "step " << n);
        Exchange x;
        RunRequest(connection, x, step.verb, step.path, step.flags);
        {
            std::lock_guard lock(x.m);
            EXPECT_EQ(x.error, step.error);
            EXPECT_EQ(x.response, step.error ? "" : "answer");
            EXPECT_EQ(x.statuses.back(), WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
        }
        // Each sending that got through is the last the server saw.
        if (step.logged)
            ++reached;
        EXPECT_EQ(server.Count("request"), reached);
        std::string const log = server.Log();
        auto const last = log.rfind("{\"request\"");
        if (step.logged && last != std::string::npos) {
            EXPECT_NE(log.find(step.logged, last), std::string::npos) << log.substr(last);
        }
        ++n;
    }
    WinHttpCloseHandle(connection);
}

TEST_F(WinHttpFlow, AnAnswerLaterThanTheReceiveTimeOutEndsWith12002)
{
    // The answer would come long after the exchange's own wait gave up.
    constexpr int kLateSeconds = 600;
    HttpsServer server(R"({"answers": [{"body": "late", "delay": )" + std::to_string(kLateSeconds) + "}]}",
                       "good");
    platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring(server.Port()));
    Exchange x;
    auto const start = std::chrono::steady_clock::now();
    Run(x, 300);
    EXPECT_EQ(x.error, ERROR_WINHTTP_TIMEOUT);
    // Only a bound on a hang: the time-out ended it, not the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kLateSeconds / 2));
}

// A server that takes no POST answers with a status at once and closes,
// before the body was written: the write still completes whole (the caller
// would write the same bytes again otherwise, for ever), and the answer is
// the status.
TEST_F(WinHttpFlow, AnAnswerBeforeTheBodyCompletesTheWriteAndIsTheAnswer)
{
    HttpsServer server(R"({"answers": [{"early": true, "status": 501, "body": "no POST here"}]})", "good");
    platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring(server.Port()));
    Exchange x;
    // The body is written only once the server has answered and shut the
    // connection, as a slow client would.
    x.beforeWrite = [&server] {
        while (server.Count("early") == 0)
            std::this_thread::yield();
    };
    Run(x);
    EXPECT_EQ(x.error, 0u);
    EXPECT_EQ(x.written, x.body.size());
    EXPECT_EQ(x.statusCode, 501u);
    EXPECT_EQ(x.response, "no POST here");
}

// A resolver that answers for one name only, and never for the name "stalled".
struct TestResolver {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::string> Resolve(std::string const& name)
    {
        if (name == "known.test")
            return {"127.0.0.1"};
        if (name == "stalled.test") {
            std::unique_lock lock(m);
            cv.wait(lock, [this] { return released; });
        }
        return {};
    }
    void Release()
    {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
};

TEST_F(WinHttpFlow, TheResolveTimeOutBoundsTheLookupOnItsOwn)
{
    HttpsServer server(R"({"answers": [{"body": "found"}]})", "good");
    ASSERT_NE(server.Port(), 0);
    auto const resolver = std::make_shared<TestResolver>();
    platform::WinHttpTestSetResolver([resolver](std::string const& name) { return resolver->Resolve(name); });
    INTERNET_PORT const port = static_cast<INTERNET_PORT>(server.Port());
    struct Case {
        wchar_t const* host;
        DWORD error;
    } const cases[] = {
        {L"known.test", 0},
        {L"unknown.test", ERROR_WINHTTP_NAME_NOT_RESOLVED},
        // The connect time-out (a minute) would not end this one soon.
        {L"stalled.test", ERROR_WINHTTP_TIMEOUT},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.error);
        Exchange x;
        auto const start = std::chrono::steady_clock::now();
        Run(x, 30000, c.host, port, 200);
        EXPECT_EQ(x.error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(x.response, "found");
        }
        // Only a bound on a hang, well below the connect time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }
    resolver->Release();
    // Only the name that resolved reached the server.
    EXPECT_EQ(server.Count("accept"), 1);
}

TEST_F(WinHttpFlow, TheConnectMapFileSendsServer443ToTheTestServer)
{
    platform::ScopedMachineRoot root;
    HttpsServer server(R"({"answers": [{"body": "mapped"}]})", "good");
    std::string const path = platform::HostPathFromWindows(L"\\etc\\hosts.velix");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "server:443 127.0.0.1:" << server.Port() << "\n";
    Exchange x;
    Run(x);
    EXPECT_EQ(x.error, 0u);
    EXPECT_EQ(x.response, "mapped");
}

TEST_F(WinHttpFlow, CallsOnUnknownHandlesFail)
{
    int dummy = 0;
    EXPECT_FALSE(WinHttpCloseHandle(&dummy));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WinHttpSendRequest(m_session, nullptr, 0, nullptr, 0, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
}

} // namespace
