// The front against real clients: the curl program and Python's ssl and
// http.client, over loopback, with a certificate made for the run.

#include "w3svc/https_front.h"

#include "platform/access_token.h"
#include "platform/local_memory.h"
#include "platform/sid_string.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

// g++ says AddressSanitizer with a macro, clang 14 only through
// __has_feature: a heap count that missed it would read glibc's figures,
// which see nothing of the sanitizer's allocator, and find no growth ever.
#if defined(__SANITIZE_ADDRESS__)
#define VELIX_W3SVC_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELIX_W3SVC_TEST_ASAN 1
#endif
#endif
#if defined(VELIX_W3SVC_TEST_ASAN)
// The sanitizer runtime's own count; g++ ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
// ThreadSanitizer's allocator, too, is one glibc's figures do not see.
#if defined(__SANITIZE_THREAD__)
#define VELIX_W3SVC_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELIX_W3SVC_TEST_TSAN 1
#endif
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

extern "C" BOOL GetExtensionVersion(HSE_VERSION_INFO* version);
extern "C" DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);
extern "C" BOOL TerminateExtension(DWORD flags);
extern "C" void* W3svcTestWaitHeld();
extern "C" int W3svcTestAnswerHeld();

namespace {

namespace fs = std::filesystem;

// Runs a shell command, returns its standard output.
std::string Shell(std::string const& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The bytes this process holds on its heap now; under AddressSanitizer its
// allocator's count, since glibc's figures then see nothing.
std::size_t HeapInUse()
{
#if defined(VELIX_W3SVC_TEST_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 const info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

#if !defined(VELIX_W3SVC_TEST_ASAN) && !defined(VELIX_W3SVC_TEST_TSAN)
// Whether glibc's heap keeps a freed small block in its thread's own cache
// (tcache), which mallinfo2 counts as in use: up to seven blocks of each size
// per thread, a few hundred kilobytes over the front's threads that come and
// go with their work, and no measure of what the connections left.
bool FreedBlocksStayInUse()
{
    void* volatile block = std::malloc(200);
    std::size_t const held = HeapInUse();
    std::free(block);
    return HeapInUse() >= held;
}

constexpr char kNoThreadCaches[] = "VELIX_W3SVC_NO_THREAD_CACHES";

// Runs the current test again in a process of its own whose heap keeps no
// thread caches, so that its count is of live blocks alone, as the
// sanitizer's is; the child's output, and whether it passed.
std::pair<bool, std::string> RunAgainWithoutThreadCaches()
{
    ::testing::TestInfo const* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string command = "env";
    // The child runs this one test and writes no report of the parent's.
    for (char** e = environ; *e; ++e) {
        std::string const entry = *e;
        if (entry.rfind("GTEST_", 0) == 0)
            command += " -u " + entry.substr(0, entry.find('='));
    }
    char const* tunables = std::getenv("GLIBC_TUNABLES");
    command += std::string(" GLIBC_TUNABLES=") + (tunables && *tunables ? std::string(tunables) + ":" : "") +
               "glibc.malloc.tcache_count=0 " + kNoThreadCaches + "=1 " +
               fs::read_symlink("/proc/self/exe").string() + " --gtest_filter=" + test->test_suite_name() + "." +
               test->name() + " 2>&1";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return {false, "cannot start " + command};
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int const status = pclose(p);
    return {status == 0 && out.find("[  PASSED  ] 1 test.") != std::string::npos, out};
}
#endif

std::string Slurp(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class HttpsFrontTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/w3svc-test-XXXXXX";
        s_dir = mkdtemp(pattern);
        Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=server -days 2 "
            "-keyout " + (s_dir / "key.pem").string() + " -out " + (s_dir / "cert.pem").string() + " 2>/dev/null");
        HSE_VERSION_INFO version{};
        ASSERT_TRUE(GetExtensionVersion(&version));
    }

    static void TearDownTestSuite()
    {
        TerminateExtension(HSE_TERM_MUST_UNLOAD);
        fs::remove_all(s_dir);
    }

    void SetUp() override
    {
        w3svc::FrontSettings settings;
        settings.anonymousAccess = true;
        settings.certificateFile = (s_dir / "cert.pem").string();
        settings.keyFile = (s_dir / "key.pem").string();
        settings.maxBodyBytes = 200000;
        settings.requestThreads = 4;
        m_front.emplace(settings, w3svc::ExtensionEntry{&HttpExtensionProc});
        m_front->Start();
        m_url = "https://127.0.0.1:" + std::to_string(m_front->Port());
    }

    void TearDown() override { m_front->Stop(); }

    std::string Python(std::string const& args)
    {
        return Shell("/usr/bin/python3 " VELIX_W3SVC_CLIENTS " " + args + " 2>&1");
    }

    static inline fs::path s_dir;
    std::optional<w3svc::CHttpsFront> m_front;
    std::string m_url;
};

TEST_F(HttpsFrontTest, CurlSeesTheRulesAndTheExtensionsAnswers)
{
    struct Case
    {
        char const* method;
        char const* path;
        std::size_t bodySize;
        char const* header;
        char const* expectCode;
        char const* expectInHead; // a header line the reply carries
    };
    Case const cases[] = {
        {"POST", "/Peltro/Peltro.dll?echo", 10, "Content-Type:", "200", "X-Content-Type: []"},
        {"POST", "/pELTRO/peltro.DLL?echo", 60000, "Content-Type: application/x-zemp", "200",
         "X-Content-Type: [application/x-zemp]"},
        {"POST", "/Peltro/Peltro.dll?echo", 0, "Content-Type:", "200", "X-Version: 00080000"},
        {"GET", "/Peltro/Peltro.dll?echo", 0, "X-None: 1", "405", "Content-Length: 0"},
        {"PUT", "/Peltro/Peltro.dll", 4, "X-None: 1", "405", "Content-Length: 0"},
        {"POST", "/Peltro/Other.dll?echo", 4, "X-None: 1", "404", "Content-Length: 0"},
        {"POST", "/Peltro/Peltro.dll/x", 4, "X-None: 1", "404", "Content-Length: 0"},
        {"POST", "/Peltro/Peltro.dll?echo", 4, "Transfer-Encoding: chunked", "411", "Content-Length: 0"},
        {"POST", "/Peltro/Peltro.dll?echo", 200001, "X-None: 1", "413", "Content-Length: 0"},
        {"POST", "/Peltro/Peltro.dll?echo", 200000, "X-None: 1", "200", "X-Total: 200000"},
        {"POST", "/Peltro/Peltro.dll?fail", 4, "X-None: 1", "500", "Content-Length: 0"},
        {"POST", "/Peltro/Peltro.dll?error", 4, "X-None: 1", "500", "Content-Type: text/html"},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + std::to_string(c.bodySize));
        fs::path const body = s_dir / "body";
        std::ofstream(body, std::ios::binary) << std::string(c.bodySize, 'b');
        std::string const command = std::string("curl -k --http1.1 -s -o ") + (s_dir / "out").string() + " -D " +
                                    (s_dir / "head").string() + " -w '%{http_code}' -H 'Expect:' -H '" + c.header +
                                    "' -X " + c.method + (c.bodySize ? " --data-binary @" + body.string() : "") +
                                    " '" + m_url + c.path + "'";
        EXPECT_EQ(Shell(command), c.expectCode);
        std::string const head = Slurp(s_dir / "head");
        EXPECT_NE(head.find(std::string(c.expectInHead) + "\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << head;
        if (std::string(c.expectCode) == "200")
        {
            EXPECT_EQ(Slurp(s_dir / "out"), std::string(c.bodySize, 'b'));
            EXPECT_NE(head.find("X-Available: " + std::to_string(std::min<std::size_t>(c.bodySize, 49152))),
                      std::string::npos)
                << head;
        }
        if (std::string(c.expectCode) == "500" && head.find("text/html") != std::string::npos)
        {
            EXPECT_NE(Slurp(s_dir / "out").find("<title>500 Server Error</title>"), std::string::npos);
        }
    }
}

TEST_F(HttpsFrontTest, ExtensionHeaderTextReachesTheClientByteForByte)
{
    for (char const* tls : {"1.2", "any"})
    {
        SCOPED_TRACE(tls);
        std::string const out = Python(std::string("raw ") + std::to_string(m_front->Port()) + " " + tls + " odd");
        std::regex const expected("(TLSv1\\.[23])\n"
                                  "HTTP/1\\.1 201 Made  Here\r\n"
                                  "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z][a-z] \\d{4} "
                                  "\\d\\d:\\d\\d:\\d\\d GMT\r\n"
                                  "X-Odd:  a\tb \r\nContent-Length: 2\r\nx-lower: Q\r\n\r\nok");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out, m, expected)) << out;
        EXPECT_EQ(m[1].str(), std::string(tls) == "1.2" ? "TLSv1.2" : "TLSv1.3");
    }
}

TEST_F(HttpsFrontTest, ConnectionIsReusedOnlyAfterAFramedReply)
{
    std::string const out = Python("session " + std::to_string(m_front->Port()));
    // The error page is the host's, not the echo; "nolen" has no length, so
    // its reply ends with the connection and the last request needs a new one.
    EXPECT_EQ(out, "echo 200 True 10\n"
                   "pend 200 True 49152\n"
                   "echo 200 True 0\n"
                   "error 500 False None\n"
                   "pend 200 True 5\n"
                   "nolen 200 False None\n"
                   "echo 200 True 7\n");
    EXPECT_EQ(m_front->Accepts(), 2u);
}

TEST_F(HttpsFrontTest, ManyClientsAtOnce)
{
    EXPECT_EQ(Python("threads " + std::to_string(m_front->Port()) + " 8 20"), "160\n");
    EXPECT_EQ(m_front->Accepts(), 8u);
}

// What a thousand command-line sessions cost the front (each opened and
// closed on a connection of its own) is given back once they are over: the
// heap returns to within 2 MB of where it stood after a warm-up. And nothing
// at all stays per connection: with no request block held in quarantine
// (which keeps each ended request's block for a while by design), hundreds
// more connections, the last of them ending together, leave the heap where
// the warm-up left it, give or take a few bytes each. The heap's count is of
// live blocks: the sanitizer's, or glibc's with no thread caches (the test
// runs itself again without them when they are on).
TEST_F(HttpsFrontTest, AThousandSessionsConnectionsGiveTheirMemoryBack)
{
#if !defined(VELIX_W3SVC_TEST_ASAN) && !defined(VELIX_W3SVC_TEST_TSAN)
    if (FreedBlocksStayInUse()) {
        ASSERT_EQ(std::getenv(kNoThreadCaches), nullptr) << "glibc kept its thread caches though told not to";
        auto const [passed, out] = RunAgainWithoutThreadCaches();
        EXPECT_TRUE(passed) << out;
        return;
    }
#endif
    // A connection's last close runs on the I/O threads after the client has
    // its answer: the heap is read once the front holds no connection, and
    // looked at until it is back, for ten seconds at most.
    auto const quiet = [this] {
        for (auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             m_front->Connections() != 0 && std::chrono::steady_clock::now() < end;)
            std::this_thread::yield();
        EXPECT_EQ(m_front->Connections(), 0u);
        return HeapInUse();
    };
    auto const settle = [](std::size_t bound) {
        std::size_t now = HeapInUse();
        for (auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             now > bound && std::chrono::steady_clock::now() < end; now = HeapInUse())
            std::this_thread::yield();
        return now;
    };
    std::string port = std::to_string(m_front->Port());
    ASSERT_EQ(Python("connections " + port + " 200"), "200\n");
    std::size_t warm = quiet();
    ASSERT_EQ(Python("connections " + port + " 2000"), "2000\n");
    std::size_t bound = warm + 2 * 1024 * 1024;
    std::size_t now = settle(bound);
    EXPECT_LE(now, bound) << "warm " << warm << ", after " << now;

    m_front->Stop();
    w3svc::FrontSettings settings;
    settings.anonymousAccess = true;
    settings.certificateFile = (s_dir / "cert.pem").string();
    settings.keyFile = (s_dir / "key.pem").string();
    settings.requestThreads = 4;
    settings.blockQuarantine = std::chrono::milliseconds(0);
    m_front.emplace(settings, w3svc::ExtensionEntry{&HttpExtensionProc});
    m_front->Start();
    port = std::to_string(m_front->Port());
    ASSERT_EQ(Python("connections " + port + " 100"), "100\n");
    warm = quiet();
    constexpr std::size_t kConnections = 500;
    ASSERT_EQ(Python("connections " + port + " " + std::to_string(kConnections)),
              std::to_string(kConnections) + "\n");
    // And the last ones together, as an agent's several connections end when
    // its session is dropped: none of them may stay for want of a connection
    // after them.
    ASSERT_EQ(Python("threads " + port + " 32 4"), "128\n");
    quiet();
    constexpr std::size_t kAll = kConnections + 32;
    bound = warm + kAll * 64;
    now = settle(bound);
    EXPECT_LE(now, bound) << "warm " << warm << ", after " << now << ": "
                          << (static_cast<double>(now) - static_cast<double>(warm)) / kAll
                          << " bytes per connection";
}

// An idle kept-alive connection gives back what its requests took: its
// buffers are taken only while a request is read or an answer written, and
// OpenSSL's records only while one goes through. Two hundred connections,
// each after a 4 KiB echo, hold at most 40 KB each (they held about 104 KB:
// Asio's TLS stream kept a BIO pair and two record buffers per connection).
TEST_F(HttpsFrontTest, AnIdleKeptAliveConnectionHoldsLittleMemory)
{
#if !defined(VELIX_W3SVC_TEST_ASAN) && !defined(VELIX_W3SVC_TEST_TSAN)
    if (FreedBlocksStayInUse()) {
        ASSERT_EQ(std::getenv(kNoThreadCaches), nullptr) << "glibc kept its thread caches though told not to";
        auto const [passed, out] = RunAgainWithoutThreadCaches();
        EXPECT_TRUE(passed) << out;
        return;
    }
#endif
    std::string const port = std::to_string(m_front->Port());
    ASSERT_EQ(Python("threads " + port + " 4 4"), "16\n");
    auto const connectionsBecome = [this](std::size_t count) {
        for (auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             m_front->Connections() != count && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_front->Connections();
    };
    ASSERT_EQ(connectionsBecome(0), 0u);
    ASSERT_TRUE(m_front->WaitForRequests(std::chrono::seconds(30)));
    std::size_t const before = HeapInUse();

    constexpr std::size_t kIdle = 200;
    fs::path const flag = s_dir / "idle";
    std::ofstream(flag) << "hold";
    FILE* clients = popen(("/usr/bin/python3 " VELIX_W3SVC_CLIENTS " idle " + port + " " + std::to_string(kIdle) +
                           " " + flag.string() + " 2>&1")
                              .c_str(),
                          "r");
    ASSERT_NE(clients, nullptr);
    char line[256] = {};
    bool const ready = std::fgets(line, sizeof line, clients) && std::string(line) == "ready\n";
    EXPECT_TRUE(ready) << line;
    if (ready) {
        EXPECT_EQ(connectionsBecome(kIdle), kIdle);
        EXPECT_TRUE(m_front->WaitForRequests(std::chrono::seconds(30)));
        // A request's last reference, and what it holds, goes just after its
        // answer: the count is read until it is under the bound, for 30
        // seconds at most.
        std::size_t const bound = before + kIdle * 40 * 1024;
        std::size_t now = HeapInUse();
        for (auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             now > bound && std::chrono::steady_clock::now() < end; now = HeapInUse())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_LE(now, bound) << (static_cast<double>(now) - static_cast<double>(before)) / kIdle
                              << " bytes per idle connection";
    }
    fs::remove(flag);
    pclose(clients);
}

// An ended connection leaves no session behind in the front: a client that
// comes back with only its session id gets a full handshake, and one that
// kept its ticket resumes all the same. (A server-side cache grew by a
// kilobyte per connection, for minutes, with every agent's session.)
TEST_F(HttpsFrontTest, EndedConnectionsLeaveNoSessionInTheFrontButTicketsResume)
{
    auto const outcomes = [this](char const* options) {
        std::string const out = Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(m_front->Port()) +
                                      " -tls1_2 -reconnect " + options + " </dev/null 2>/dev/null");
        std::multiset<std::string> seen;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("New, ", 0) == 0)
                seen.insert("New");
            else if (line.rfind("Reused, ", 0) == 0)
                seen.insert("Reused");
        }
        return seen;
    };
    // openssl connects once and then five times more with what it was given.
    std::multiset<std::string> const byId = outcomes("-no_ticket");
    EXPECT_EQ(byId.count("New"), 6u);
    EXPECT_EQ(byId.count("Reused"), 0u);
    std::multiset<std::string> const byTicket = outcomes("");
    EXPECT_EQ(byTicket.count("New"), 1u);
    EXPECT_EQ(byTicket.count("Reused"), 5u);
    EXPECT_EQ(m_front->Accepts(), 12u);
}
TEST_F(HttpsFrontTest, EndedRequestsBlocksAreNotReusedWhileQuarantined)
{
    auto distinct = [this](w3svc::CHttpsFront& front) {
        std::istringstream lines(Python("blocks " + std::to_string(front.Port()) + " 20"));
        std::set<std::string> seen;
        std::string line;
        int count = 0;
        while (std::getline(lines, line))
        {
            EXPECT_EQ(line.substr(0, 2), "0x") << line;
            seen.insert(line);
            ++count;
        }
        EXPECT_EQ(count, 20);
        return seen.size();
    };
    EXPECT_EQ(distinct(*m_front), 20u);

    // Without the quarantine the same block comes back at once: the test
    // above would see it.
    w3svc::FrontSettings settings;
    settings.anonymousAccess = true;
    settings.certificateFile = (s_dir / "cert.pem").string();
    settings.keyFile = (s_dir / "key.pem").string();
    settings.blockQuarantine = std::chrono::milliseconds(0);
    w3svc::CHttpsFront front(settings, w3svc::ExtensionEntry{&HttpExtensionProc});
    front.Start();
    EXPECT_LT(distinct(front), 20u);
    front.Stop();
}

// Blocks stay out of use for their quarter hour and little longer: once it
// is over they are taken again, or freed when no request takes them, so a
// busy quarter hour's count goes when the rate drops; and no more than the
// cap are ever held. The front's
// clock is moved on instead of waited for.
TEST_F(HttpsFrontTest, QuarantinedBlocksGoOnceTheirTimeIsOverAndStayUnderTheCap)
{
    std::atomic<long> minutesOn{0};
    w3svc::FrontSettings settings;
    settings.anonymousAccess = true;
    settings.certificateFile = (s_dir / "cert.pem").string();
    settings.keyFile = (s_dir / "key.pem").string();
    settings.blockQuarantine = std::chrono::minutes(15);
    settings.maxQuarantinedBlocks = 40;
    settings.clock = [&minutesOn] { return std::chrono::steady_clock::now() + std::chrono::minutes(minutesOn.load()); };
    w3svc::CHttpsFront front(settings, w3svc::ExtensionEntry{&HttpExtensionProc});
    front.Start();
    std::string const port = std::to_string(front.Port());
    // A request's block comes back once its last reference goes, which may
    // be just after the client has its answer.
    auto const heldBecomes = [&front](std::size_t expected) {
        for (auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             front.QuarantinedBlocks() != expected && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return front.QuarantinedBlocks();
    };
    struct Step
    {
        long minutesLater;
        int requests;
        std::size_t held;
    };
    Step const steps[] = {
        {0, 30, 30},  // a busy spell
        {10, 5, 35},  // none is over yet
        {5, 1, 35},   // the first 30 are over: one is taken again
        {2, 1, 7},    // and the rest, unclaimed for a minute more, freed
        {0, 50, 40},  // the cap
    };
    for (auto const& step : steps)
    {
        SCOPED_TRACE(std::to_string(step.requests) + " requests " + std::to_string(step.minutesLater) + " minutes on");
        minutesOn += step.minutesLater;
        std::string const out = Python("blocks " + port + " " + std::to_string(step.requests));
        EXPECT_EQ(static_cast<int>(std::count(out.begin(), out.end(), '\n')), step.requests) << out;
        EXPECT_EQ(heldBecomes(step.held), step.held);
    }
    front.Stop();
}

TEST_F(HttpsFrontTest, StopEndsHeldRequestsAndTheirLateAnswersFail)
{
    auto client = std::async(std::launch::async,
                             [this] { return Python("raw " + std::to_string(m_front->Port()) + " any hold"); });
    ASSERT_NE(W3svcTestWaitHeld(), nullptr);
    m_front->Stop();
    // The client sees its connection end without a reply.
    EXPECT_EQ(client.get(), "TLSv1.3\n");
    // Header, write and session end through the old block all fail.
    EXPECT_EQ(W3svcTestAnswerHeld(), 0);
}

TEST_F(HttpsFrontTest, WaitForRequestsEndsWhenTheExtensionHasAnsweredAll)
{
    // Nothing open: at once.
    EXPECT_TRUE(m_front->WaitForRequests(std::chrono::milliseconds(0)));
    auto client = std::async(std::launch::async,
                             [this] { return Python("raw " + std::to_string(m_front->Port()) + " any hold"); });
    ASSERT_NE(W3svcTestWaitHeld(), nullptr);
    EXPECT_FALSE(m_front->WaitForRequests(std::chrono::milliseconds(0)));
    EXPECT_EQ(W3svcTestAnswerHeld(), 7);
    EXPECT_TRUE(m_front->WaitForRequests(std::chrono::seconds(60)));
    client.get();
}

// An extension that answers with a body larger than any socket's buffers,
// in pieces, until a write fails; what it wrote and whether one failed.
struct LargeAnswer
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool failed = false;
    std::uint64_t written = 0;
};
LargeAnswer g_largeAnswer;
constexpr std::uint64_t kLargeAnswerBytes = 1ull << 30;

DWORD LargeAnswerProc(EXTENSION_CONTROL_BLOCK* ecb)
{
    std::string const header = "Content-Length: " + std::to_string(kLargeAnswerBytes) + "\r\n\r\n";
    HSE_SEND_HEADER_EX_INFO info{};
    info.pszStatus = "200 OK";
    info.pszHeader = header.c_str();
    info.cchHeader = static_cast<DWORD>(header.size());
    info.fKeepConn = 1;
    bool failed = !ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
    std::vector<char> piece(64 * 1024, 'x');
    std::uint64_t written = 0;
    while (!failed && written < kLargeAnswerBytes)
    {
        DWORD size = static_cast<DWORD>(piece.size());
        failed = !ecb->WriteClient(ecb->ConnID, piece.data(), &size, HSE_IO_SYNC);
        written += failed ? 0 : size;
    }
    {
        std::lock_guard<std::mutex> lock(g_largeAnswer.mutex);
        g_largeAnswer.done = true;
        g_largeAnswer.failed = failed;
        g_largeAnswer.written = written;
    }
    g_largeAnswer.ended.notify_all();
    return failed ? HSE_STATUS_ERROR : HSE_STATUS_SUCCESS_AND_KEEP_CONN;
}

TEST_F(HttpsFrontTest, AWriteToAClientThatDoesNotReadEndsAtTheWriteTimeout)
{
    m_front->Stop();
    w3svc::FrontSettings settings;
    settings.anonymousAccess = true;
    settings.certificateFile = (s_dir / "cert.pem").string();
    settings.keyFile = (s_dir / "key.pem").string();
    settings.writeTimeout = std::chrono::milliseconds(500);
    {
        std::lock_guard<std::mutex> lock(g_largeAnswer.mutex);
        g_largeAnswer.done = false;
        g_largeAnswer.failed = false;
        g_largeAnswer.written = 0;
    }
    m_front.emplace(settings, w3svc::ExtensionEntry{&LargeAnswerProc});
    m_front->Start();

    // A client that sends its request and reads nothing of the answer.
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_front->Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    std::string const request = "POST /Peltro/Peltro.dll HTTP/1.1\r\nHost: server\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));

    // The write that waits on the client fails once its time is over; the
    // extension sees it instead of waiting for ever.
    {
        std::unique_lock<std::mutex> lock(g_largeAnswer.mutex);
        EXPECT_TRUE(g_largeAnswer.ended.wait_for(lock, std::chrono::seconds(60), [] { return g_largeAnswer.done; }));
        EXPECT_TRUE(g_largeAnswer.failed);
        EXPECT_LT(g_largeAnswer.written, kLargeAnswerBytes);
    }
    // And the connection is ended: what the client reads runs out.
    char buffer[65536];
    std::uint64_t read = 0;
    int n = 0;
    while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
        read += static_cast<std::uint64_t>(n);
    EXPECT_LT(read, kLargeAnswerBytes);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
}

// An extension whose call for a request with a body waits until the test
// lets it go; a request without one is answered at once.
struct BlockingCall
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};
BlockingCall g_blockingCall;

DWORD BlockingProc(EXTENSION_CONTROL_BLOCK* ecb)
{
    if (ecb->cbTotalBytes != 0)
    {
        std::unique_lock<std::mutex> lock(g_blockingCall.mutex);
        g_blockingCall.entered = true;
        g_blockingCall.changed.notify_all();
        g_blockingCall.changed.wait_for(lock, std::chrono::seconds(60), [] { return g_blockingCall.released; });
    }
    static char const header[] = "Content-Length: 2\r\n\r\n";
    HSE_SEND_HEADER_EX_INFO info{};
    info.pszStatus = "200 OK";
    info.pszHeader = header;
    info.cchHeader = sizeof header - 1;
    info.fKeepConn = 1;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
    DWORD size = 2;
    ecb->WriteClient(ecb->ConnID, const_cast<char*>("ok"), &size, HSE_IO_SYNC);
    return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
}

// One TLS connection of a test client; what it reads is the whole answer
// of a request whose answer is "ok".
class TlsClient
{
public:
    explicit TlsClient(std::uint16_t port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A server that never answers fails the handshake or the read.
        timeval limit{30, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        m_ctx = SSL_CTX_new(TLS_client_method());
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        m_connected = m_connected && SSL_connect(m_ssl) == 1;
    }
    ~TlsClient()
    {
        SSL_free(m_ssl);
        SSL_CTX_free(m_ctx);
        close(m_fd);
    }
    TlsClient(TlsClient const&) = delete;
    TlsClient& operator=(TlsClient const&) = delete;

    bool Connected() const { return m_connected; }

    bool Send(std::string const& body)
    {
        std::string const request = "POST /Peltro/Peltro.dll HTTP/1.1\r\nHost: server\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        return SSL_write(m_ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size());
    }

    // Reads until the answer's body "ok" is in, or the connection ends.
    std::string Answer()
    {
        std::string text;
        char buffer[4096];
        int n = 0;
        while (text.find("\r\n\r\nok") == std::string::npos && (n = SSL_read(m_ssl, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

private:
    int m_fd = -1;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    bool m_connected = false;
};

// A call into the extension that blocks holds its own connection alone: the
// other connections of its I/O thread are accepted, shaken hands with and
// answered meanwhile, with one I/O thread as with several.
TEST_F(HttpsFrontTest, ACallThatBlocksHoldsItsOwnConnectionAlone)
{
    for (unsigned const ioThreads : {1u, 2u})
    {
        SCOPED_TRACE(ioThreads);
        m_front->Stop();
        {
            std::lock_guard<std::mutex> lock(g_blockingCall.mutex);
            g_blockingCall.entered = false;
            g_blockingCall.released = false;
        }
        w3svc::FrontSettings settings;
        settings.anonymousAccess = true;
        settings.certificateFile = (s_dir / "cert.pem").string();
        settings.keyFile = (s_dir / "key.pem").string();
        settings.ioThreads = ioThreads;
        settings.requestThreads = 2;
        m_front.emplace(settings, w3svc::ExtensionEntry{&BlockingProc});
        m_front->Start();

        TlsClient held(m_front->Port());
        ASSERT_TRUE(held.Connected());
        ASSERT_TRUE(held.Send("b"));
        {
            std::unique_lock<std::mutex> lock(g_blockingCall.mutex);
            ASSERT_TRUE(g_blockingCall.changed.wait_for(lock, std::chrono::seconds(60),
                                                        [] { return g_blockingCall.entered; }));
        }
        // New connections, each on its own, while the call goes on.
        for (int i = 0; i < 4; ++i)
        {
            TlsClient other(m_front->Port());
            ASSERT_TRUE(other.Connected());
            ASSERT_TRUE(other.Send(""));
            EXPECT_NE(other.Answer().find("HTTP/1.1 200 OK\r\n"), std::string::npos);
        }
        {
            std::lock_guard<std::mutex> lock(g_blockingCall.mutex);
            EXPECT_FALSE(g_blockingCall.released); // still held: the others did not wait for it
            g_blockingCall.released = true;
        }
        g_blockingCall.changed.notify_all();
        EXPECT_NE(held.Answer().find("HTTP/1.1 200 OK\r\n"), std::string::npos);
        // And the held connection goes on.
        ASSERT_TRUE(held.Send(""));
        EXPECT_NE(held.Answer().find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    }
}

// A connection past the cap is told so: 503 with Retry-After once its
// handshake is done, where it used to be closed unanswered and its client
// could not tell a full front from a broken one. The first refusal of each
// minute is traced, with the count of those since the last line.
TEST_F(HttpsFrontTest, ConnectionsBeyondTheCapAreAnswered503AndTracedOnceAMinute)
{
    std::mutex mutex;
    std::vector<std::string> lines;
    std::atomic<long> minutesOn{0};
    w3svc::FrontSettings settings;
    settings.anonymousAccess = true;
    settings.certificateFile = (s_dir / "cert.pem").string();
    settings.keyFile = (s_dir / "key.pem").string();
    settings.maxConnections = 1;
    settings.clock = [&minutesOn] { return std::chrono::steady_clock::now() + std::chrono::minutes(minutesOn.load()); };
    settings.trace = [&](std::string const& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    };
    // Declared after what its trace and clock use, so that it ends first.
    w3svc::CHttpsFront front(settings, w3svc::ExtensionEntry{&HttpExtensionProc});
    front.Start();
    std::string const port = std::to_string(front.Port());
    auto held = std::async(std::launch::async, [&] { return Python("raw " + port + " any hold"); });
    ASSERT_NE(W3svcTestWaitHeld(), nullptr);
    struct Refusal
    {
        long minutesLater;
        std::size_t traced;  // lines so far
        char const* counted; // what the last one says of those before it
    };
    Refusal const refusals[] = {
        {0, 1, nullptr},
        {0, 1, nullptr}, // within the minute: not traced
        {0, 1, nullptr},
        {1, 2, " (and 2 more since the last such line)"},
    };
    for (auto const& refusal : refusals)
    {
        minutesOn += refusal.minutesLater;
        std::string const refused = Python("raw " + port + " any echo");
        EXPECT_EQ(refused.rfind("TLSv1.3\nHTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
        EXPECT_NE(refused.find("\r\nRetry-After: 30\r\n"), std::string::npos) << refused;
        EXPECT_NE(refused.find("\r\nConnection: close\r\n"), std::string::npos) << refused;
        // Traced as the connection is taken, before its handshake.
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(lines.size(), refusal.traced);
        if (lines.empty())
            continue;
        std::string const& line = lines.back();
        EXPECT_EQ(line.rfind("the front is at its cap of 1 connections: one from 127.0.0.1:", 0), 0u) << line;
        EXPECT_EQ(line.find(" (and "), refusal.counted ? line.size() - std::strlen(refusal.counted) : std::string::npos)
            << line;
    }
    // The connection within the cap goes on.
    EXPECT_EQ(W3svcTestAnswerHeld(), 7);
    EXPECT_NE(held.get().find("200 OK"), std::string::npos);
    EXPECT_EQ(front.Accepts(), 5u);
    front.Stop();
}

TEST_F(HttpsFrontTest, EachConnectionHasTheTokenMadeForIt)
{
    std::mutex mutex;
    std::vector<std::string> made;
    w3svc::FrontSettings settings;
    settings.anonymousAccess = true;
    settings.certificateFile = (s_dir / "cert.pem").string();
    settings.keyFile = (s_dir / "key.pem").string();
    settings.connectionToken = [&](std::string const&) {
        PSID sid = nullptr;
        EXPECT_TRUE(ConvertStringSidToSidW(L"S-1-5-18", &sid));
        HANDLE token = platform::CreateAccountToken(sid);
        LocalFree(sid);
        char text[64];
        std::snprintf(text, sizeof text, "%p", token);
        std::lock_guard<std::mutex> lock(mutex);
        made.push_back(text);
        return token;
    };
    w3svc::CHttpsFront front(settings, w3svc::ExtensionEntry{&HttpExtensionProc});
    front.Start();
    std::string const port = std::to_string(front.Port());
    std::string const first = Python("blocks " + port + " 3 token X-Token");
    std::string const second = Python("blocks " + port + " 2 token X-Token");
    front.Stop();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(first, made[0] + "\n" + made[0] + "\n" + made[0] + "\n");
    EXPECT_EQ(second, made[1] + "\n" + made[1] + "\n");
    // Without a token source the request gets none.
    EXPECT_EQ(Python("blocks " + std::to_string(m_front->Port()) + " 1 token X-Token"), "None\n");
}

TEST_F(HttpsFrontTest, SecurityLevelOneTakesA1024BitKey)
{
    std::string const cert = (s_dir / "rsa1024.pem").string();
    std::string const key = (s_dir / "rsa1024.key").string();
    Shell("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=server -days 2 -keyout " + key + " -out " + cert +
          " 2>/dev/null");
    for (int level : {1, 2})
    {
        SCOPED_TRACE(level);
        w3svc::FrontSettings settings;
        settings.anonymousAccess = true;
        settings.certificateFile = cert;
        settings.keyFile = key;
        settings.securityLevel = level;
        w3svc::CHttpsFront front(settings, w3svc::ExtensionEntry{&HttpExtensionProc});
        if (level == 2)
        {
            EXPECT_THROW(front.Start(), std::runtime_error);
            continue;
        }
        front.Start();
        EXPECT_EQ(Python("raw " + std::to_string(front.Port()) + " 1.2-weak odd").substr(0, 25),
                  "TLSv1.2\nHTTP/1.1 201 Made");
        front.Stop();
    }
}

TEST_F(HttpsFrontTest, CertificateMustMatchItsKey)
{
    w3svc::FrontSettings settings;
    settings.anonymousAccess = true;
    settings.certificateFile = (s_dir / "cert.pem").string();
    settings.keyFile = (s_dir / "missing.pem").string();
    w3svc::CHttpsFront front(settings, w3svc::ExtensionEntry{&HttpExtensionProc});
    EXPECT_THROW(front.Start(), std::runtime_error);
}

} // namespace

namespace {

std::vector<unsigned char> Bytes(fs::path const& path)
{
    std::string const text = Slurp(path);
    return std::vector<unsigned char>(text.begin(), text.end());
}

// The subject openssl s_client is shown by the front.
std::string ServedSubject(std::uint16_t port)
{
    return Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                 " </dev/null 2>/dev/null | openssl x509 -noout -subject 2>/dev/null");
}

} // namespace

TEST_F(HttpsFrontTest, NewConnectionsServeWhatTheCertificateSourceGivesNow)
{
    for (char const* cn : {"first", "second"})
        Shell(std::string("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=") + cn + " -days 2 -outform DER -keyout " +
              (s_dir / cn).string() + ".pem -out " + (s_dir / cn).string() + ".der 2>/dev/null && openssl pkcs8 "
              "-topk8 -nocrypt -outform DER -in " + (s_dir / cn).string() + ".pem -out " + (s_dir / cn).string() +
              ".key");
    std::mutex lock;
    std::optional<w3svc::TlsIdentity> current;
    int asked = 0;
    std::uint16_t askedPort = 0;
    w3svc::FrontSettings settings;
    settings.anonymousAccess = true;
    settings.certificateFile = (s_dir / "cert.pem").string();
    settings.keyFile = (s_dir / "key.pem").string();
    settings.requestThreads = 2;
    std::vector<std::string> traced;
    settings.trace = [&](std::string const& line) {
        std::lock_guard<std::mutex> guard(lock);
        traced.push_back(line);
    };
    settings.certificateSource = [&](std::string const& address, std::uint16_t port) {
        std::lock_guard<std::mutex> guard(lock);
        ++asked;
        askedPort = port;
        EXPECT_EQ(address, "127.0.0.1");
        if (current && current->id == "throw")
            throw std::runtime_error("source failed");
        return current;
    };
    w3svc::CHttpsFront front(settings, w3svc::ExtensionEntry{&HttpExtensionProc});
    front.Start();
    auto set = [&](std::optional<w3svc::TlsIdentity> identity) {
        std::lock_guard<std::mutex> guard(lock);
        current = std::move(identity);
    };
    struct Step
    {
        char const* id; // null: the source gives none
        char const* cn; // certificate served from the source's files
        char const* keyOf;
        char const* expect;
    };
    Step const steps[] = {
        {nullptr, nullptr, nullptr, "CN = server"},
        {"a", "first", "first", "CN = first"},
        {"b", "second", "second", "CN = second"},
        // What the source has but cannot be served is not replaced by the
        // pair: nothing is served.
        {"c", "first", "second", ""}, // a key of another certificate does not load
        {"throw", "first", "first", ""},
        {"a", "first", "first", "CN = first"},
        {nullptr, nullptr, nullptr, "CN = server"},
    };
    for (Step const& step : steps)
    {
        SCOPED_TRACE(step.id ? step.id : "none");
        if (step.id)
            set(w3svc::TlsIdentity{step.id, Bytes(s_dir / (std::string(step.cn) + ".der")),
                                   Bytes(s_dir / (std::string(step.keyOf) + ".key"))});
        else
            set(std::nullopt);
        std::string const served = ServedSubject(front.Port());
        if (*step.expect)
            EXPECT_NE(served.find(step.expect), std::string::npos) << served;
        else
        {
            EXPECT_EQ(served, "");
            EXPECT_EQ(ServedSubject(front.Port()), "");
        }
    }
    front.Stop();
    EXPECT_GE(asked, 7);
    std::lock_guard<std::mutex> guard(lock);
    // Once for each failure, however many connections it refused.
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_EQ(traced[0].rfind("cannot use the key of c: ", 0), 0u) << traced[0];
    EXPECT_NE(traced[0].find(": connections are refused until it can be served"), std::string::npos) << traced[0];
    EXPECT_EQ(traced[1], "source failed: connections are refused until it can be served");
    EXPECT_EQ(askedPort, front.Port());
}

// Negotiate against real Kerberos: two private MIT realms (scripts/krb5-kdc),
// tickets from kinit, client tokens from GSS-API and from curl.

#include "negotiate.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
// Kerberos' header defines TRUE and FALSE; the platform's constants hold.
#undef TRUE
#undef FALSE

#include <atomic>
#include <map>
#include <sys/stat.h>

namespace {

// The realms, their users' tickets and the front's keytab, made once per
// program; the KDCs go when it ends (or, should it die, by the script's own
// watch on this process).
class NegotiateRealms
{
public:
    static NegotiateRealms& Get()
    {
        static NegotiateRealms realms;
        return realms;
    }
    bool Ready() const { return m_ready; }
    std::string const& Failure() const { return m_failure; }
    // A credential cache of the table's callers: alice, bob, computer, foreign.
    std::string Cache(std::string const& who) const { return "FILE:" + (m_home / ("ccache-" + who)).string(); }
    std::string Keytab() const { return (m_home / "front.keytab").string(); }
    fs::path const& Home() const { return m_home; }

    ~NegotiateRealms()
    {
        for (auto const& dir : {m_home, m_other})
            if (!dir.empty())
                Shell(std::string(VELIX_KRB5_KDC) + " remove " + dir.string() + " >/dev/null 2>&1");
    }

private:
    static std::map<std::string, std::string> Env(fs::path const& dir)
    {
        std::map<std::string, std::string> values;
        std::istringstream lines(Slurp(dir / "env"));
        for (std::string line; std::getline(lines, line);)
            if (auto const eq = line.find('='); eq != std::string::npos)
                values[line.substr(0, eq)] = line.substr(eq + 1);
        return values;
    }

    bool Run(std::string const& command)
    {
        std::string const out = Shell(command + " >/dev/null 2>&1; echo $?");
        if (out == "0\n")
            return true;
        m_failure = command + ": " + out;
        return false;
    }

    NegotiateRealms()
    {
        char home[] = "/tmp/w3svc-kdc-XXXXXX";
        char other[] = "/tmp/w3svc-kdc-XXXXXX";
        if (!mkdtemp(home) || !mkdtemp(other))
            return;
        m_home = home;
        m_other = other;
        std::string const owner = " --owner " + std::to_string(getpid());
        if (!Run(std::string(VELIX_KRB5_KDC) + " start " + m_home.string() +
                 " --service localhost --service stale --user bob --computer WS01" + owner) ||
            !Run(std::string(VELIX_KRB5_KDC) + " start " + m_other.string() + " --realm OTHER.TEST" + owner))
            return;
        auto const homeEnv = Env(m_home);
        auto const otherEnv = Env(m_other);
        // One configuration that knows both realms, for the clients; the
        // acceptor needs none of it.
        std::string conf = Slurp(m_home / "krb5.conf");
        auto const realms = conf.find("[realms]\n");
        if (realms == std::string::npos)
            return;
        conf.insert(realms + 9, "  OTHER.TEST = {\n    kdc = 127.0.0.1:" + otherEnv.at("PORT") + "\n  }\n");
        std::ofstream(m_home / "both.conf") << conf;
        setenv("KRB5_CONFIG", (m_home / "both.conf").c_str(), 1);
        setenv("KRB5CCNAME", Cache("default").c_str(), 1);
        std::string const admin = "KRB5_KDC_PROFILE=" + homeEnv.at("KRB5_KDC_PROFILE") +
                                  " /usr/sbin/kadmin.local -r VELIX.TEST -q ";
        if (!Run("printf '%s\\n' '" + homeEnv.at("PASSWORD") + "' | kinit -c " + Cache("alice") + " alice") ||
            !Run("printf '%s\\n' '" + homeEnv.at("PASSWORD_bob") + "' | kinit -c " + Cache("bob") + " bob") ||
            !Run("kinit -c " + Cache("computer") + " -k -t " + (m_home / "computer-WS01.keytab").string() +
                 " 'WS01$'") ||
            !Run("printf '%s\\n' '" + otherEnv.at("PASSWORD") + "' | kinit -c " + Cache("foreign") +
                 " alice@OTHER.TEST") ||
            // alice holds a ticket for HTTP/stale, whose key then changes:
            // the keytab the front gets decrypts it no more.
            !Run("kvno -c " + Cache("alice") + " HTTP/stale") || !Run(admin + "'cpw -randkey HTTP/stale'") ||
            !Run(admin + "'ktadd -norandkey -k " + Keytab() + " HTTP/localhost HTTP/stale'"))
            return;
        chmod(Keytab().c_str(), 0600);
        m_ready = true;
    }

    fs::path m_home;
    fs::path m_other;
    std::string m_failure = "the realms did not start";
    bool m_ready = false;
};

gss_OID_desc g_testSpnego{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

gss_OID_desc g_testKrb5{9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};

// A client's side of Negotiate with the tickets of one credential cache;
// with the Kerberos mechanism, its tokens are Kerberos' own, for a test to
// wrap.
class NegotiateClient
{
public:
    NegotiateClient(std::string const& cache, std::string const& service, gss_OID mech = &g_testSpnego)
        : m_mech(mech)
    {
        OM_uint32 minor = 0;
        gss_key_value_element_desc element{"ccache", cache.c_str()};
        gss_key_value_set_desc store{1, &element};
        gss_OID_set_desc mechs{1, m_mech};
        gss_buffer_desc name{service.size(), const_cast<char*>(service.data())};
        m_ready = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &store,
                                        &m_cred, nullptr, nullptr) == GSS_S_COMPLETE &&
                  gss_import_name(&minor, &name, const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), &m_target) ==
                      GSS_S_COMPLETE;
    }
    ~NegotiateClient()
    {
        OM_uint32 minor = 0;
        if (m_context != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&minor, &m_context, GSS_C_NO_BUFFER);
        if (m_target != GSS_C_NO_NAME)
            gss_release_name(&minor, &m_target);
        if (m_cred != GSS_C_NO_CREDENTIAL)
            gss_release_cred(&minor, &m_cred);
    }
    NegotiateClient(NegotiateClient const&) = delete;
    NegotiateClient& operator=(NegotiateClient const&) = delete;

    // The next token (base64) for what the server sent (base64; empty at
    // first); empty when there is none.
    std::string Step(std::string const& received = {})
    {
        if (!m_ready)
            return {};
        std::string bytes;
        if (!received.empty())
            bytes = w3svc::DecodeNegotiateToken(received).value_or("");
        gss_buffer_desc input{bytes.size(), bytes.data()};
        gss_buffer_desc output{0, nullptr};
        OM_uint32 minor = 0;
        OM_uint32 const major = gss_init_sec_context(
            &minor, m_cred, &m_context, m_target, m_mech, GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG, 0,
            GSS_C_NO_CHANNEL_BINDINGS, received.empty() ? GSS_C_NO_BUFFER : &input, nullptr, &output, nullptr,
            nullptr);
        m_complete = major == GSS_S_COMPLETE;
        std::string token;
        if (!GSS_ERROR(major) && output.length)
            token = w3svc::EncodeNegotiateToken(output.value, output.length);
        gss_release_buffer(&minor, &output);
        return token;
    }
    // The server's mutual token was checked.
    bool Complete() const { return m_complete; }

private:
    gss_OID m_mech;
    gss_cred_id_t m_cred = GSS_C_NO_CREDENTIAL;
    gss_name_t m_target = GSS_C_NO_NAME;
    gss_ctx_id_t m_context = GSS_C_NO_CONTEXT;
    bool m_ready = false;
    bool m_complete = false;
};

struct NegotiateReply
{
    unsigned status = 0;
    std::optional<std::string> challenge; // the WWW-Authenticate value
    std::string token;                    // X-Token: the connection's token handle
};

// One keep-alive connection to the front, as the agents' transport holds one.
class NegotiateConnection
{
public:
    explicit NegotiateConnection(std::uint16_t port) : m_tls(boost::asio::ssl::context::tls_client), m_stream(m_ioc, m_tls)
    {
        m_tls.set_verify_mode(boost::asio::ssl::verify_none);
        boost::beast::get_lowest_layer(m_stream).connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        boost::beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(30));
        m_stream.handshake(boost::asio::ssl::stream_base::client);
    }

    // POST ?QUERY with the given Authorization value (none when empty).
    NegotiateReply Post(std::string const& authorization, std::size_t bodySize = 3, std::string const& query = "token")
    {
        namespace http = boost::beast::http;
        http::request<http::string_body> request{http::verb::post, "/Peltro/Peltro.dll?" + query, 11};
        request.set(http::field::host, "localhost");
        if (!authorization.empty())
            request.set(http::field::authorization, authorization);
        request.body() = std::string(bodySize, 'b');
        request.prepare_payload();
        boost::beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(30));
        http::write(m_stream, request);
        return Read();
    }

    // Writes bytes as they are; false once the connection takes no more.
    bool Send(std::string const& bytes)
    {
        boost::beast::error_code ec;
        boost::beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(30));
        boost::asio::write(m_stream, boost::asio::buffer(bytes), ec);
        return !ec;
    }

    NegotiateReply Read()
    {
        namespace http = boost::beast::http;
        boost::beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(30));
        http::response<http::string_body> response;
        http::read(m_stream, m_buffer, response);
        NegotiateReply reply;
        reply.status = response.result_int();
        if (auto it = response.find(http::field::www_authenticate); it != response.end())
            reply.challenge = std::string(it->value());
        if (auto it = response.find("X-Token"); it != response.end())
            reply.token = std::string(it->value());
        return reply;
    }

    // The front has ended the connection.
    bool Ended()
    {
        boost::beast::error_code ec;
        char byte;
        boost::beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(30));
        m_stream.read_some(boost::asio::buffer(&byte, 1), ec);
        return ec && ec != boost::beast::error::timeout;
    }

private:
    boost::asio::io_context m_ioc;
    boost::asio::ssl::context m_tls;
    boost::beast::ssl_stream<boost::beast::tcp_stream> m_stream;
    boost::beast::flat_buffer m_buffer;
};

// A front with the realm's keytab; connectionToken records each principal it
// is asked for and has no account for bob.
class NegotiateFrontTest : public HttpsFrontTest
{
protected:
    void SetUp() override
    {
        // The realms set this process's Kerberos settings once, before any
        // front's threads run.
        auto& realms = NegotiateRealms::Get();
        HttpsFrontTest::SetUp();
        if (!realms.Ready())
            GTEST_SKIP() << realms.Failure();
    }

    w3svc::FrontSettings Settings(bool anonymous)
    {
        w3svc::FrontSettings settings;
        settings.certificateFile = (s_dir / "cert.pem").string();
        settings.keyFile = (s_dir / "key.pem").string();
        settings.requestThreads = 4;
        settings.keytabFile = NegotiateRealms::Get().Keytab();
        settings.anonymousAccess = anonymous;
        settings.connectionToken = [this](std::string const& principal) -> HANDLE {
            std::lock_guard<std::mutex> lock(m_asked);
            m_principals.push_back(principal);
            if (principal == "bob@VELIX.TEST")
                return nullptr;
            PSID sid = nullptr;
            ConvertStringSidToSidW(L"S-1-5-18", &sid);
            HANDLE token = platform::CreateAccountToken(sid);
            LocalFree(sid);
            char text[64];
            std::snprintf(text, sizeof text, "%p", token);
            m_byToken[text] = principal;
            return token;
        };
        settings.trace = [this](std::string const& line) {
            std::lock_guard<std::mutex> lock(m_asked);
            m_trace.push_back(line);
        };
        return settings;
    }

    std::vector<std::string> Principals()
    {
        std::lock_guard<std::mutex> lock(m_asked);
        return m_principals;
    }
    // Whom the connection's token was made for.
    std::string PrincipalOf(std::string const& token)
    {
        std::lock_guard<std::mutex> lock(m_asked);
        auto const it = m_byToken.find(token);
        return it == m_byToken.end() ? "(no token " + token + ")" : it->second;
    }
    std::vector<std::string> TraceLines()
    {
        std::lock_guard<std::mutex> lock(m_asked);
        return m_trace;
    }
    void ClearAsked()
    {
        std::lock_guard<std::mutex> lock(m_asked);
        m_principals.clear();
        m_trace.clear();
    }

    std::mutex m_asked;
    std::vector<std::string> m_principals;
    std::map<std::string, std::string> m_byToken;
    std::vector<std::string> m_trace;
};

TEST_F(NegotiateFrontTest, WhoIsServedAsWhom)
{
    auto& realms = NegotiateRealms::Get();
    struct Case
    {
        char const* name;
        char const* cache;   // whose tickets; null: no Authorization header
        char const* service; // the ticket's service
        char const* raw;     // instead: this Authorization value as it stands
        bool anonymous;
        unsigned status;
        char const* principal; // given to connectionToken; null: not asked
    };
    Case const cases[] = {
        {"no credentials", nullptr, nullptr, nullptr, false, 401, nullptr},
        {"no credentials, anonymous access", nullptr, nullptr, nullptr, true, 200, ""},
        {"a user", "alice", "HTTP/localhost", nullptr, false, 200, "alice@VELIX.TEST"},
        {"a user, anonymous access", "alice", "HTTP/localhost", nullptr, true, 200, "alice@VELIX.TEST"},
        {"a computer", "computer", "HTTP/localhost", nullptr, false, 200, "WS01$@VELIX.TEST"},
        {"another realm's ticket", "foreign", "HTTP/localhost@OTHER.TEST", nullptr, false, 401, nullptr},
        {"another realm's ticket, anonymous access", "foreign", "HTTP/localhost@OTHER.TEST", nullptr, true, 401,
         nullptr},
        {"a ticket of a key since changed", "alice", "HTTP/stale", nullptr, false, 401, nullptr},
        {"a user without an account", "bob", "HTTP/localhost", nullptr, false, 401, "bob@VELIX.TEST"},
        {"garbled token", nullptr, nullptr, "Negotiate YIIBhgYGKwYBBQUCoIIBejCCAXagDTALBgkqhkiG9xIBAgI=", false, 401,
         nullptr},
        {"no token", nullptr, nullptr, "Negotiate", false, 401, nullptr},
        {"another scheme", nullptr, nullptr, "Basic YWxpY2U6cHc=", false, 401, nullptr},
        {"another scheme, anonymous access", nullptr, nullptr, "Basic YWxpY2U6cHc=", true, 200, ""},
        {"not base64", nullptr, nullptr, "Negotiate Y!IB", false, 400, nullptr},
        {"too long", nullptr, nullptr, nullptr, false, 400, nullptr}, // raw made below
    };
    std::string const tooLong = "Negotiate " + std::string(20000, 'A');
    for (bool const anonymous : {false, true})
    {
        m_front->Stop();
        m_front.emplace(Settings(anonymous), w3svc::ExtensionEntry{&HttpExtensionProc});
        m_front->Start();
        for (Case const& c : cases)
        {
            if (c.anonymous != anonymous)
                continue;
            SCOPED_TRACE(c.name);
            ClearAsked();
            NegotiateConnection connection(m_front->Port());
            std::optional<NegotiateClient> client;
            std::string authorization = c.raw ? c.raw : std::string(c.name) == std::string("too long") ? tooLong : "";
            if (c.cache)
            {
                client.emplace(realms.Cache(c.cache), c.service);
                std::string const token = client->Step();
                ASSERT_FALSE(token.empty()) << "no client token";
                authorization = "Negotiate " + token;
            }
            NegotiateReply const reply = connection.Post(authorization);
            EXPECT_EQ(reply.status, c.status);
            std::vector<std::string> const asked = Principals();
            if (c.principal)
            {
                EXPECT_EQ(asked, std::vector<std::string>{c.principal});
            }
            else
            {
                EXPECT_EQ(asked.size(), 0u);
            }
            if (reply.status == 401)
            {
                EXPECT_EQ(reply.challenge.value_or("(none)"), "Negotiate");
            }
            if (reply.status == 200)
            {
                if (c.cache)
                {
                    // The extension's own reply carries the mutual token,
                    // which the client checks.
                    ASSERT_TRUE(reply.challenge);
                    ASSERT_EQ(reply.challenge->rfind("Negotiate ", 0), 0u) << *reply.challenge;
                    EXPECT_TRUE(client->Step(reply.challenge->substr(10)).empty());
                    EXPECT_TRUE(client->Complete());
                }
                else
                {
                    EXPECT_FALSE(reply.challenge);
                }
                EXPECT_EQ(PrincipalOf(reply.token), c.principal);
            }
            // A refused caller may try again on the same connection; a
            // malformed header ends it.
            if (reply.status == 401)
            {
                EXPECT_EQ(connection.Post("").status, anonymous ? 200u : 401u);
            }
            if (reply.status == 400 && c.raw)
            {
                EXPECT_TRUE(connection.Ended());
            }
            // The trace names who was refused and why, never a token.
            for (std::string const& line : TraceLines())
            {
                if (authorization.size() > 30)
                {
                    EXPECT_EQ(line.find(authorization.substr(10, 20)), std::string::npos) << line;
                }
            }
            if (c.principal && c.status == 401)
            {
                EXPECT_EQ(TraceLines().size(), 1u);
            }
        }
    }
}

// The agents' transport: a first request without credentials gets the 401,
// the same connection comes again with a token, and the connection stays
// authenticated for the requests after it, whose caller's token was made
// once. New credentials replace the old ones, for better or worse.
TEST_F(NegotiateFrontTest, AKeepAliveConnectionAuthenticatesOnce)
{
    auto& realms = NegotiateRealms::Get();
    m_front->Stop();
    m_front.emplace(Settings(false), w3svc::ExtensionEntry{&HttpExtensionProc});
    m_front->Start();
    NegotiateConnection connection(m_front->Port());
    EXPECT_EQ(connection.Post("").status, 401u);
    NegotiateClient alice(realms.Cache("alice"), "HTTP/localhost");
    NegotiateReply const first = connection.Post("Negotiate " + alice.Step());
    ASSERT_EQ(first.status, 200u);
    ASSERT_TRUE(first.challenge);
    alice.Step(first.challenge->substr(10));
    EXPECT_TRUE(alice.Complete());
    for (int i = 0; i < 3; ++i)
    {
        NegotiateReply const next = connection.Post("");
        EXPECT_EQ(next.status, 200u);
        EXPECT_EQ(next.token, first.token);
        EXPECT_FALSE(next.challenge);
    }
    EXPECT_EQ(Principals(), std::vector<std::string>{"alice@VELIX.TEST"});

    NegotiateClient computer(realms.Cache("computer"), "HTTP/localhost");
    NegotiateReply const second = connection.Post("Negotiate " + computer.Step());
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(PrincipalOf(second.token), "WS01$@VELIX.TEST");
    EXPECT_EQ(connection.Post("").token, second.token);

    NegotiateClient bob(realms.Cache("bob"), "HTTP/localhost");
    EXPECT_EQ(connection.Post("Negotiate " + bob.Step()).status, 401u);
    EXPECT_EQ(connection.Post("").status, 401u);
    NegotiateClient again(realms.Cache("alice"), "HTTP/localhost");
    NegotiateReply const third = connection.Post("Negotiate " + again.Step());
    EXPECT_EQ(third.status, 200u);
    EXPECT_EQ(PrincipalOf(third.token), "alice@VELIX.TEST");
    EXPECT_EQ(Principals(),
              (std::vector<std::string>{"alice@VELIX.TEST", "WS01$@VELIX.TEST", "bob@VELIX.TEST", "alice@VELIX.TEST"}));
    EXPECT_EQ(m_front->Accepts(), 1u);

    // A caller without credentials that sends a large body is not kept: the
    // 401 ends its connection.
    NegotiateConnection large(m_front->Port());
    EXPECT_EQ(large.Post("", 100000).status, 401u);
    EXPECT_TRUE(large.Ended());
}

// A caller not known yet that announces a large body has its credentials
// checked on the head alone. Refused, it gets its 401 before any of the body
// is read, and its connection ends after a little of it, however slowly the
// body comes; accepted, its body is read and served.
TEST_F(NegotiateFrontTest, ALargeBodyIsTakenInOnlyFromAKnownCaller)
{
    auto& realms = NegotiateRealms::Get();
    m_front->Stop();
    m_front.emplace(Settings(false), w3svc::ExtensionEntry{&HttpExtensionProc});
    m_front->Start();

    for (char const* token : {"AAAA", ""})
    {
        SCOPED_TRACE(token);
        NegotiateConnection stranger(m_front->Port());
        ASSERT_TRUE(stranger.Send(std::string("POST /Peltro/Peltro.dll?token HTTP/1.1\r\nHost: localhost\r\n"
                                              "Authorization: Negotiate ") +
                                  token + "\r\nContent-Length: 10000000\r\n\r\n"));
        NegotiateReply const reply = stranger.Read();
        EXPECT_EQ(reply.status, 401u);
        EXPECT_EQ(reply.challenge.value_or("(none)"), "Negotiate");
        std::string const piece(2048, 'b');
        std::size_t sent = 0;
        while (sent + piece.size() < 64 * 1024 && stranger.Send(piece))
        {
            sent += piece.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(stranger.Ended()) << sent << " bytes of the body sent";
    }
    EXPECT_TRUE(Principals().empty());

    NegotiateConnection known(m_front->Port());
    NegotiateClient alice(realms.Cache("alice"), "HTTP/localhost");
    NegotiateReply const served = known.Post("Negotiate " + alice.Step(), 100000);
    EXPECT_EQ(served.status, 200u);
    EXPECT_EQ(PrincipalOf(served.token), "alice@VELIX.TEST");
    ASSERT_TRUE(served.challenge);
    alice.Step(served.challenge->substr(10));
    EXPECT_TRUE(alice.Complete());
    EXPECT_EQ(known.Post("", 100000).token, served.token);
}

namespace {

// DER's tag, length and contents.
std::string NegotiateDer(unsigned char tag, std::string const& contents)
{
    std::string out(1, static_cast<char>(tag));
    std::size_t const n = contents.size();
    if (n < 0x80)
        out += static_cast<char>(n);
    else if (n < 0x100)
        out += {'\x81', static_cast<char>(n)};
    else
        out += {'\x82', static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
    return out + contents;
}

} // namespace

// A client that offers Kerberos without an optimistic token gets the
// acceptor's choice in a 401 and finishes the handshake in a second round
// on the same connection, which the front held for it.
TEST_F(NegotiateFrontTest, AHandshakeOfTwoRoundsContinuesOnTheConnection)
{
    auto& realms = NegotiateRealms::Get();
    m_front->Stop();
    m_front.emplace(Settings(false), w3svc::ExtensionEntry{&HttpExtensionProc});
    m_front->Start();
    std::string const spnego("\x06\x06\x2b\x06\x01\x05\x05\x02", 8);
    std::string const krb5("\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 11);
    // NegTokenInit with the mechanism list alone.
    std::string const init = NegotiateDer(0x60, spnego + NegotiateDer(0xa0, NegotiateDer(0x30, NegotiateDer(0xa0, NegotiateDer(0x30, krb5)))));
    NegotiateConnection connection(m_front->Port());
    NegotiateReply const first =
        connection.Post("Negotiate " + w3svc::EncodeNegotiateToken(init.data(), init.size()));
    EXPECT_EQ(first.status, 401u);
    ASSERT_TRUE(first.challenge);
    EXPECT_GT(first.challenge->size(), 10u) << *first.challenge;
    EXPECT_TRUE(Principals().empty());

    // NegTokenResp carrying Kerberos' own token.
    NegotiateClient client(realms.Cache("alice"), "HTTP/localhost", &g_testKrb5);
    auto const token = w3svc::DecodeNegotiateToken(client.Step());
    ASSERT_TRUE(token);
    std::string const next = NegotiateDer(0xa1, NegotiateDer(0x30, NegotiateDer(0xa2, NegotiateDer(0x04, *token))));
    NegotiateReply const second =
        connection.Post("Negotiate " + w3svc::EncodeNegotiateToken(next.data(), next.size()));
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(PrincipalOf(second.token), "alice@VELIX.TEST");
    ASSERT_TRUE(second.challenge);
    EXPECT_EQ(second.challenge->rfind("Negotiate ", 0), 0u);

    // Given up half way, a handshake makes room for a new one.
    NegotiateConnection again(m_front->Port());
    EXPECT_EQ(again.Post("Negotiate " + w3svc::EncodeNegotiateToken(init.data(), init.size())).status, 401u);
    NegotiateClient fresh(realms.Cache("computer"), "HTTP/localhost");
    NegotiateReply const restarted = again.Post("Negotiate " + fresh.Step());
    EXPECT_EQ(restarted.status, 200u);
    EXPECT_EQ(PrincipalOf(restarted.token), "WS01$@VELIX.TEST");
}

// The mutual token is on the head the request gets, whoever writes it: the
// extension at once or later from a thread of its own, its error page, or
// the front's 500 for an extension that failed.
TEST_F(NegotiateFrontTest, TheMutualTokenIsOnWhicheverHeadTheRequestGets)
{
    auto& realms = NegotiateRealms::Get();
    m_front->Stop();
    m_front.emplace(Settings(false), w3svc::ExtensionEntry{&HttpExtensionProc});
    m_front->Start();
    struct Case
    {
        char const* query;
        unsigned status;
    };
    for (Case const c : {Case{"token", 200}, Case{"pend", 200}, Case{"error", 500}, Case{"fail", 500}})
    {
        SCOPED_TRACE(c.query);
        NegotiateConnection connection(m_front->Port());
        NegotiateClient client(realms.Cache("alice"), "HTTP/localhost");
        NegotiateReply const reply = connection.Post("Negotiate " + client.Step(), 3, c.query);
        EXPECT_EQ(reply.status, c.status);
        ASSERT_TRUE(reply.challenge);
        ASSERT_EQ(reply.challenge->rfind("Negotiate ", 0), 0u) << *reply.challenge;
        client.Step(reply.challenge->substr(10));
        EXPECT_TRUE(client.Complete());
    }
}

TEST_F(NegotiateFrontTest, CurlAuthenticatesWithItsOwnNegotiate)
{
    auto& realms = NegotiateRealms::Get();
    m_front->Stop();
    m_front.emplace(Settings(false), w3svc::ExtensionEntry{&HttpExtensionProc});
    m_front->Start();
    std::string const port = std::to_string(m_front->Port());
    std::string const head = (s_dir / "negotiate-head").string();
    // curl sends its token with the first request and checks the mutual
    // token of the reply.
    std::string const code = Shell("KRB5CCNAME=" + realms.Cache("alice") +
                                   " curl -k -s --negotiate -u : --resolve localhost:" + port +
                                   ":127.0.0.1 -o /dev/null -D " + head +
                                   " -w '%{http_code}' -H 'Expect:' --data-binary abc 'https://localhost:" + port +
                                   "/Peltro/Peltro.dll?token'");
    EXPECT_EQ(code, "200");
    std::string const heads = Slurp(head);
    std::regex const mutual("HTTP/1\\.1 200 OK\r\n(.*\r\n)*WWW-Authenticate: Negotiate [A-Za-z0-9+/]+=*\r\n");
    EXPECT_TRUE(std::regex_search(heads, mutual)) << heads;
    EXPECT_EQ(Principals(), std::vector<std::string>{"alice@VELIX.TEST"});
    EXPECT_EQ(m_front->Accepts(), 1u);
}

TEST_F(NegotiateFrontTest, TheKeytabMustBeTheFrontsAlone)
{
    auto& realms = NegotiateRealms::Get();
    fs::path const copy = realms.Home() / "copy.keytab";
    fs::copy_file(realms.Keytab(), copy, fs::copy_options::overwrite_existing);
    struct Case
    {
        char const* file;
        mode_t mode;
        char const* principal;
        char const* expected; // in the message; null: it starts
    };
    std::string const file = copy.string();
    std::string const missing = (realms.Home() / "missing.keytab").string();
    std::string const folder = realms.Home().string();
    Case const cases[] = {
        {file.c_str(), 0644, "", "can be read by others (mode 0644)"},
        {file.c_str(), 0640, "", "can be read by others (mode 0640)"},
        {file.c_str(), 0620, "", "can be written by others (mode 0620)"},
        {file.c_str(), 0601, "", "can be used by others (mode 0601)"},
        {missing.c_str(), 0600, "", "cannot be opened: No such file or directory"},
        {folder.c_str(), 0700, "", "is not a regular file"},
        {file.c_str(), 0600, "HTTP/nowhere", "holds no key of HTTP/nowhere"},
        {file.c_str(), 0600, "HTTP/localhost@OTHER.TEST", "holds no key of HTTP/localhost@OTHER.TEST"},
        {file.c_str(), 0600, "", nullptr},
        {file.c_str(), 0400, "HTTP/localhost", nullptr},
        {file.c_str(), 0600, "HTTP/localhost@VELIX.TEST", nullptr},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(std::string(c.file) + " " + c.principal);
        if (c.file == file)
            chmod(c.file, c.mode);
        w3svc::FrontSettings settings = Settings(false);
        settings.keytabFile = c.file;
        settings.servicePrincipal = c.principal;
        w3svc::CHttpsFront front(settings, w3svc::ExtensionEntry{&HttpExtensionProc});
        if (!c.expected)
        {
            front.Start();
            NegotiateClient alice(realms.Cache("alice"), "HTTP/localhost");
            NegotiateConnection connection(front.Port());
            EXPECT_EQ(connection.Post("Negotiate " + alice.Step()).status, 200u);
            front.Stop();
            continue;
        }
        try
        {
            front.Start();
            ADD_FAILURE() << "started";
        }
        catch (std::runtime_error const& e)
        {
            EXPECT_EQ(std::string(e.what()), "keytab " + std::string(c.file) + " " + c.expected);
        }
    }
}

// Many connections authenticate at once against one front, each on its own
// handshake, with the acceptor's one set of keys shared by the request
// threads.
TEST_F(NegotiateFrontTest, ManyConnectionsAuthenticateAtOnce)
{
    auto& realms = NegotiateRealms::Get();
    m_front->Stop();
    w3svc::FrontSettings settings = Settings(false);
    settings.requestThreads = 8;
    m_front.emplace(settings, w3svc::ExtensionEntry{&HttpExtensionProc});
    m_front->Start();
    constexpr int kThreads = 16;
    constexpr int kConnections = 4;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kConnections; ++i)
            {
                try
                {
                    NegotiateConnection connection(m_front->Port());
                    if (connection.Post("").status != 401)
                        continue;
                    NegotiateClient client(realms.Cache(t % 2 ? "alice" : "computer"), "HTTP/localhost");
                    NegotiateReply const reply = connection.Post("Negotiate " + client.Step());
                    if (reply.status != 200 || !reply.challenge || reply.challenge->size() < 10)
                        continue;
                    client.Step(reply.challenge->substr(10));
                    if (client.Complete() && connection.Post("").token == reply.token)
                        ++good;
                }
                catch (std::exception const&)
                {
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good, kThreads * kConnections);
    EXPECT_EQ(Principals().size(), static_cast<std::size_t>(kThreads * kConnections));
}

} // namespace
