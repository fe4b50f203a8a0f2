// The front against real clients: the curl program and Python's ssl and
// http.client, over loopback, with a certificate made for the run.

#include "w3svc/https_front.h"

#include "platform/access_token.h"
#include "platform/local_memory.h"
#include "platform/sid_string.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
// the warm-up left it, give or take a few bytes each.
TEST_F(HttpsFrontTest, AThousandSessionsConnectionsGiveTheirMemoryBack)
{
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
    settings.certificateFile = (s_dir / "cert.pem").string();
    settings.keyFile = (s_dir / "key.pem").string();
    settings.blockQuarantine = std::chrono::milliseconds(0);
    w3svc::CHttpsFront front(settings, w3svc::ExtensionEntry{&HttpExtensionProc});
    front.Start();
    EXPECT_LT(distinct(front), 20u);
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
    EXPECT_TRUE(m_front->WaitForRequests(std::chrono::seconds(10)));
    client.get();
}

TEST_F(HttpsFrontTest, ConnectionsBeyondTheCapAreClosedAtOnce)
{
    m_front->Stop();
    w3svc::FrontSettings settings;
    settings.certificateFile = (s_dir / "cert.pem").string();
    settings.keyFile = (s_dir / "key.pem").string();
    settings.maxConnections = 1;
    m_front.emplace(settings, w3svc::ExtensionEntry{&HttpExtensionProc});
    m_front->Start();
    std::string const port = std::to_string(m_front->Port());
    auto held = std::async(std::launch::async, [&] { return Python("raw " + port + " any hold"); });
    ASSERT_NE(W3svcTestWaitHeld(), nullptr);
    // The second connection ends before its handshake; the first goes on.
    std::string const refused = Python("raw " + port + " any echo");
    EXPECT_EQ(refused.find("TLSv"), std::string::npos) << refused;
    EXPECT_EQ(W3svcTestAnswerHeld(), 7);
    EXPECT_NE(held.get().find("200 OK"), std::string::npos);
    EXPECT_EQ(m_front->Accepts(), 2u);
}

TEST_F(HttpsFrontTest, EachConnectionHasTheTokenMadeForIt)
{
    std::mutex mutex;
    std::vector<std::string> made;
    w3svc::FrontSettings settings;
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
    settings.certificateFile = (s_dir / "cert.pem").string();
    settings.keyFile = (s_dir / "key.pem").string();
    settings.requestThreads = 2;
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
        {"c", "first", "second", "CN = server"}, // a key of another certificate does not load
        {"throw", "first", "first", "CN = server"},
        {"a", "first", "first", "CN = first"},
    };
    for (Step const& step : steps)
    {
        SCOPED_TRACE(step.id ? step.id : "none");
        if (step.id)
            set(w3svc::TlsIdentity{step.id, Bytes(s_dir / (std::string(step.cn) + ".der")),
                                   Bytes(s_dir / (std::string(step.keyOf) + ".key"))});
        else
            set(std::nullopt);
        EXPECT_NE(ServedSubject(front.Port()).find(step.expect), std::string::npos);
    }
    front.Stop();
    EXPECT_GE(asked, 6);
    EXPECT_EQ(askedPort, front.Port());
}
