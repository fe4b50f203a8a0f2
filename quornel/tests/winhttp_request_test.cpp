// The asynchronous request against a real HTTPS server (Python's http.server
// over ssl) on loopback, reached as "server:443" through the connect map.

#include "quornel/winhttp_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/winhttp/tests/https_test_server.h"
#include "../../platform/winhttp/tests/krb5_test_kdc.h"
#include "eventually.h"
#include "platform/format.h"
#include "platform/sync.h"
#include "platform/wait.h"
#include "platform/winhttp_connect_map.h"
#include "platform/winhttp_memory.h"
#include "quornel_texts.h"

namespace {

using zemclienttransport::ClientTimeouts;
using zemclienttransport::IWinHttpAsyncRequest;
using zemclienttransport::WinHttpRequest;
using zemclienttransport::WinHttpRequestRegistry;
using quornel_test::Hex;
using velix_test::HttpsServer;

struct Lines final : qe::ITraceService {
    std::mutex m;
    std::vector<std::wstring> lines;
    bool Has(std::wstring const& part)
    {
        std::lock_guard lock(m);
        for (auto const& line : lines)
            if (line.find(part) != std::wstring::npos)
                return true;
        return false;
    }
    void WriteTrace(_trc_category, wchar_t const* format, std::va_list args) override
    {
        std::wstring text = platform::VFormatW(format, args);
        std::lock_guard lock(m);
        lines.push_back(std::move(text));
    }
    void WriteTrace(_trc_category c, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(c, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category, char const*, std::va_list) override {}
    void WriteTrace(_trc_category, char const*, ...) override {}
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}
    void Clear()
    {
        std::lock_guard lock(m);
        lines.clear();
    }
};

struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    void Done(SmartPtr<IWinHttpAsyncRequest>)
    {
        std::lock_guard lock(m);
        ++calls;
        cv.notify_all();
    }
    bool Wait()
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [this] { return calls > 0; });
    }
};

// A body of at least a header's length, with a task id at bytes 32 to 47.
std::vector<BYTE> Frame(std::size_t size, BYTE fill = 0x5A)
{
    std::vector<BYTE> body(size, fill);
    for (std::size_t i = 32; i < 48 && i < size; ++i)
        body[i] = static_cast<BYTE>(i);
    return body;
}

std::string DumpLines(Lines& t)
{
    std::lock_guard lock(t.m);
    std::string out;
    for (auto const& l : t.lines)
        if (l.find(L"Negotiate") != std::wstring::npos)
            out += std::string(l.begin(), l.end()) + "\n";
    return out;
}

std::wstring Wide(std::string const& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

GUID const kRequestSession{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};

class WinHttpRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_FALSE(velix_test::CertificateFolder().empty());
        s_session = WinHttpOpen(L"Velix-Test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
    }
    static void TearDownTestSuite()
    {
        // No callback may still be on its way when the program ends, and no
        // idle request may keep its connection's threads running into the exit.
        WinHttpRequestRegistry& registry = WinHttpRequestRegistry::Instance();
        WaitForSingleObject(registry.NoLiveRequestEvent(), quornel_test::kPatienceMs);
        WinHttpRequestRegistry::RequestSet idle;
        {
            TLock const guard(registry.GetLock());
            idle.swap(registry.Idle());
        }
        idle.clear();
        WinHttpCloseHandle(s_session);
        platform::WinHttpClearConnectMap();
    }

    void Map(HttpsServer const& server)
    {
        ASSERT_NE(server.Port(), 0);
        platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring(server.Port()));
    }

    SmartPtr<WinHttpRequest> NewRequest(velix::network::Logon logon = {}, wchar_t const* host = L"server")
    {
        return SmartPtr<WinHttpRequest>(new WinHttpRequest(1024, std::move(logon), host, L"/Peltro/Peltro.dll",
                                                           L"POST", L"*/*", 443, true,
                                                           SmartPtr<qe::ITraceService>(m_trace.get())));
    }

    // Sends the body once; the error the delegate saw.
    std::uint32_t Send(SmartPtr<WinHttpRequest> const& request, std::vector<BYTE> const& body,
                       std::vector<BYTE> const& expected = {}, ClientTimeouts timeouts = {})
    {
        request->SetRequest(kRequestSession, body);
        std::uint32_t code = request->Create(expected, timeouts, s_session);
        if (code != 0)
            return code;
        Waiter waiter;
        IWinHttpAsyncRequest::CompletionDelegate completion;
        completion.Add(std::make_pair(&waiter, &Waiter::Done));
        code = request->Start(completion);
        if (code != 0)
            return code;
        EXPECT_TRUE(waiter.Wait());
        EXPECT_EQ(waiter.calls, 1);
        return request->GetError();
    }

    static HINTERNET s_session;
    SmartPtr<Lines> m_trace{new Lines};
};

HINTERNET WinHttpRequestTest::s_session = nullptr;

TEST_F(WinHttpRequestTest, PostsTheBodyAndReusesTheConnectionForTheNextSending)
{
    HttpsServer server(R"({"answers": [{"body": "first answer"}, {"body": ""}]})", "good");
    Map(server);
    auto const request = NewRequest();
    std::vector<BYTE> const body = Frame(3 * 100000 + 17);
    EXPECT_EQ(Send(request, body), 0u);
    auto const response = request->GetResponse();
    EXPECT_EQ(std::string(response.begin(), response.end()), "first answer");

    // A reset keeps the connection: the second sending makes no new accept.
    request->Reset();
    EXPECT_EQ(Send(request, Frame(80)), 0u);
    EXPECT_TRUE(request->GetResponse().empty());
    EXPECT_EQ(server.Count("accept"), 1);
    std::string const log = server.Log();
    EXPECT_NE(log.find(Hex(body)), std::string::npos);
    // The request goes out without the headers curl adds on its own.
    EXPECT_EQ(log.find("content-type"), std::string::npos);
    EXPECT_EQ(log.find("expect"), std::string::npos);
    EXPECT_NE(log.find("\"user-agent\": \"Velix-Test\""), std::string::npos);
    EXPECT_NE(log.find("\"host\": \"server\""), std::string::npos);
    EXPECT_TRUE(m_trace->Has(L"ClientTimeouts:60000;60000;60000;900000"));
    request->Reset();
}

TEST_F(WinHttpRequestTest, FailuresEndWithTheirCodes)
{
    struct Case {
        char const* script;
        std::uint32_t code;
    } const cases[] = {
        {R"({"answers": [{"status": 404, "body": "no"}]})", 404},
        {R"({"answers": [{"status": 500}]})", 500},
        {R"({"answers": [{"drop": true}]})", ERROR_WINHTTP_CONNECTION_ERROR},
        {R"({"answers": [{"status": 401, "auth": ["Basic realm=\"x\""]}]})", zemclienttransport::kNoSupportedAuthScheme},
        // Negotiate is offered, but this process gets no ticket for it: the
        // 401 stands and ends the sending.
        {R"({"answers": [{"status": 401, "auth": ["Negotiate"]}]})", 401},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        HttpsServer server(c.script, "good");
        Map(server);
        auto const request = NewRequest();
        EXPECT_EQ(Send(request, Frame(100)), c.code);
        request->Reset();
    }
}

TEST_F(WinHttpRequestTest, AFirst401IsAnsweredOnceThenTheSendingSucceeds)
{
    // The process's own ticket answers the challenge; the server proves
    // itself on its answer.
    auto const& kdc = velix_test::TestKdc::Instance();
    ASSERT_TRUE(kdc.Running());
    kdc.Kdestroy();
    ASSERT_TRUE(kdc.Kinit());
    HttpsServer server(R"({"answers": [{"status": 401, "auth": ["NTLM", "Negotiate"]},
                                       {"negotiate": true, "body": "in"}]})",
                       "good");
    ASSERT_NE(server.Port(), 0);
    platform::WinHttpMapConnect(L"localhost:443", L"127.0.0.1:" + std::to_wstring(server.Port()));
    auto const request = NewRequest({}, L"localhost");
    EXPECT_EQ(Send(request, Frame(90)), 0u);
    auto const response = request->GetResponse();
    EXPECT_EQ(std::string(response.begin(), response.end()), "in");
    EXPECT_EQ(server.Count("request"), 2);
    request->Reset();
    platform::WinHttpMapConnect(L"localhost:443", L"");
    kdc.Kdestroy();
}

TEST_F(WinHttpRequestTest, NtlmRunsOnlyWithTheGivenPassword)
{
    std::vector<BYTE> const body = Frame(120, 0x44);
    {
        // A challenge curl accepts: signature, type 2, no target, flags, nonce.
        HttpsServer server(R"({"answers": [{"status": 401, "auth": ["NTLM"]},
                                           {"status": 401, "auth": ["NTLM TlRMTVNTUAACAAAAAAAAACAAAAABggAAAQIDBAUGBwg="]},
                                           {"body": "ntlm"}]})",
                           "good");
        Map(server);
        std::wstring password = L"Secret-123";
        auto const request = NewRequest(velix::network::Logon(L"alice", qe::SecureBuf<wchar_t>(password), L"DOM"));
        platform::WinHttpTestWatchFreedMemory("Secret-123");
        EXPECT_EQ(Send(request, body), 0u);
        // Curl's copy of the password and its UTF-16 form for the NTLM hash
        // were wiped as curl freed them.
        EXPECT_GE(platform::WinHttpTestWipedBlocksWithMarker(), 2u);
        platform::WinHttpTestWatchFreedMemory("");
        auto const response = request->GetResponse();
        EXPECT_EQ(std::string(response.begin(), response.end()), "ntlm");
        std::string const log = server.Log();
        EXPECT_NE(log.find("\"authorization\": \"NTLM TlRMTVNTUAAB"), std::string::npos);
        auto const last = log.find("\"authorization\": \"NTLM TlRMTVNTUAAD");
        ASSERT_NE(last, std::string::npos);
        EXPECT_NE(log.find(Hex(body), last), std::string::npos);
        EXPECT_TRUE(m_trace->Has(L"+++ WinHttpSetCredentials user = DOM\\alice"));
        EXPECT_FALSE(m_trace->Has(L"Secret-123"));
        request->Reset();
    }
    {
        // No password: the process's own logon never goes out as NTLM, and
        // nothing goes out without it: the 401 stands.
        HttpsServer server(R"({"answers": [{"status": 401, "auth": ["NTLM"]}, {"body": "open"}]})", "good");
        Map(server);
        auto const request = NewRequest(velix::network::Logon(L"machine$", {}, L""));
        EXPECT_EQ(Send(request, body), 401u);
        EXPECT_EQ(server.Log().find("authorization"), std::string::npos);
        EXPECT_EQ(server.Count("request"), 1);
        EXPECT_TRUE(m_trace->Has(L"offers NTLM alone"));
        request->Reset();
    }
}

// Every way of getting a ticket, and every way of not getting one: a client
// that has none sends nothing in place of a token (the server's 401 stands)
// and says why; a server that does not prove itself with its answer's token
// does not reach the caller, whatever it answered.
TEST_F(WinHttpRequestTest, NegotiateAuthenticatesAgainstTheRealm)
{
    auto const& kdc = velix_test::TestKdc::Instance();
    ASSERT_TRUE(kdc.Running());
    std::wstring const realm = Wide(kdc.Value("REALM"));
    std::wstring const good = Wide(kdc.Value("PASSWORD"));
    std::wstring const user = Wide(kdc.Value("USER"));
    enum class Ticket { None, Cache, ComputerKeytab };
    struct Case {
        char const* what;
        wchar_t const* host;   // the name the request gives; the realm knows only HTTP/localhost
        std::wstring password; // empty: the process's default credentials
        Ticket ticket;
        char const* mutual;    // the server's proof: "good", "none", "other", "refuse"
        std::uint32_t code;
        std::string principal; // who the server saw, when it accepted the client
        int requests;
        wchar_t const* why;    // in the trace of a failure
        std::wstring account = L""; // the user logged on as, when not the realm's user
    } const cases[] = {
        {"password given", L"localhost", good, Ticket::None, "good", 0, kdc.Principal(), 2, nullptr},
        {"the process's own ticket", L"localhost", L"", Ticket::Cache, "good", 0, kdc.Principal(), 2, nullptr},
        // A service's default credentials: its computer account's keys.
        {"the computer's keytab", L"localhost", L"", Ticket::ComputerKeytab, "good", 0, kdc.ComputerPrincipal(), 2,
         nullptr, L"VELIXWS$"},
        // Another principal's credentials are no logon as the user.
        {"another principal's keytab", L"localhost", L"", Ticket::ComputerKeytab, "good", 401, "", 1,
         L"its default credentials are VELIXWS$@"},
        {"another principal's ticket", L"localhost", L"", Ticket::Cache, "good", 401, "", 1,
         L"hold no ticket for VELIXWS$@", L"VELIXWS$"},
        {"no ticket at all", L"localhost", L"", Ticket::None, "good", 401, "", 1, L"No Kerberos credentials available"},
        {"wrong password", L"localhost", L"not-the-password", Ticket::None, "good", 401, "", 1,
         L"with the password given"},
        // The server behind "server" is HTTP/localhost: no ticket is asked for
        // the host the connection really reaches.
        {"another host", L"server", good, Ticket::Cache, "good", 401, "", 1, L"HTTP/server"},
        {"no proof", L"localhost", good, Ticket::None, "none", ERROR_WINHTTP_SECURE_FAILURE, kdc.Principal(), 2,
         L"carries no Negotiate token"},
        {"another context's proof", L"localhost", L"", Ticket::Cache, "other", ERROR_WINHTTP_SECURE_FAILURE,
         kdc.Principal(), 2, L"does not complete the exchange"},
        {"proved, but refused", L"localhost", good, Ticket::None, "refuse", 401, kdc.Principal(), 2,
         L"proved itself but refused"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        kdc.Kdestroy();
        ::unsetenv("KRB5_CLIENT_KTNAME");
        if (c.ticket == Ticket::Cache) {
            ASSERT_TRUE(kdc.Kinit());
        }
        if (c.ticket == Ticket::ComputerKeytab)
            ::setenv("KRB5_CLIENT_KTNAME", ("FILE:" + kdc.ComputerKeytab()).c_str(), 1);
        HttpsServer server(std::string(R"({"answers": [{"status": 401, "auth": ["Negotiate"]}, {"negotiate": true, "mutual": ")") +
                               c.mutual + R"("}]})",
                           "good");
        ASSERT_NE(server.Port(), 0);
        platform::WinHttpMapConnect(std::wstring(c.host) + L":443", L"127.0.0.1:" + std::to_wstring(server.Port()));
        std::wstring password = c.password;
        std::wstring const account = c.account.empty() ? user : c.account;
        auto const request =
            NewRequest(velix::network::Logon(account, qe::SecureBuf<wchar_t>(password), realm), c.host);
        m_trace->Clear();
        EXPECT_EQ(Send(request, Frame(100)), c.code);
        std::string const log = server.Log();
        if (c.code == 0) {
            auto const response = request->GetResponse();
            EXPECT_EQ(std::string(response.begin(), response.end()), c.principal);
        } else {
            // The answer of a server that did not prove itself is not handed on.
            EXPECT_TRUE(request->GetResponse().empty());
        }
        if (!c.principal.empty()) {
            EXPECT_NE(log.find("{\"negotiated\": \"" + c.principal + "\"}"), std::string::npos);
        } else {
            // No token went out at all, and no request without one.
            EXPECT_EQ(log.find("authorization"), std::string::npos);
        }
        EXPECT_EQ(server.Count("request"), c.requests);
        if (c.why) {
            EXPECT_TRUE(m_trace->Has(L"authentication for user " + realm + L"\\" + account + L" failed: "));
            EXPECT_TRUE(m_trace->Has(c.why)) << c.what << DumpLines(*m_trace);
        } else {
            EXPECT_FALSE(m_trace->Has(L"authentication for user"));
        }
        // Neither the password nor the token the client sent reach the trace.
        EXPECT_FALSE(m_trace->Has(good));
        std::string const sent = "\"authorization\": \"Negotiate ";
        auto const at = log.find(sent);
        if (at != std::string::npos) {
            std::string const token = log.substr(at + sent.size(), 40);
            EXPECT_FALSE(m_trace->Has(Wide(token)));
        }
        request->Reset();
        platform::WinHttpMapConnect(std::wstring(c.host) + L":443", L"");
    }
    ::unsetenv("KRB5_CLIENT_KTNAME");
    kdc.Kdestroy();
}

// Exchanges of several requests at once: each one's context goes from the
// thread that sends to the HTTP client's threads that take the server's
// proof, and stays its own.
TEST_F(WinHttpRequestTest, NegotiateExchangesOfManyRequestsRunSideBySide)
{
    auto const& kdc = velix_test::TestKdc::Instance();
    ASSERT_TRUE(kdc.Running());
    kdc.Kdestroy();
    ::unsetenv("KRB5_CLIENT_KTNAME");
    // A request without a token is refused with a challenge; with one, the
    // server proves itself.
    HttpsServer server(R"({"answers": [{"negotiate": true}]})", "good");
    ASSERT_NE(server.Port(), 0);
    platform::WinHttpMapConnect(L"localhost:443", L"127.0.0.1:" + std::to_wstring(server.Port()));
    std::wstring const realm = Wide(kdc.Value("REALM"));
    std::wstring const user = Wide(kdc.Value("USER"));
    std::wstring const good = Wide(kdc.Value("PASSWORD"));
    std::vector<std::thread> threads;
    std::mutex m;
    std::vector<SmartPtr<WinHttpRequest>> requests;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            std::wstring password = good;
            auto const request =
                NewRequest(velix::network::Logon(user, qe::SecureBuf<wchar_t>(password), realm), L"localhost");
            for (int round = 0; round < 2; ++round) {
                EXPECT_EQ(Send(request, Frame(100 + static_cast<std::size_t>(i))), 0u);
                auto const response = request->GetResponse();
                EXPECT_EQ(std::string(response.begin(), response.end()), kdc.Principal());
                request->Reset();
            }
            std::lock_guard lock(m);
            requests.push_back(request);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(server.Count("negotiated"), 12);
    EXPECT_FALSE(m_trace->Has(L"authentication for user"));
    platform::WinHttpMapConnect(L"localhost:443", L"");
}

TEST_F(WinHttpRequestTest, TheServerCertificateIsCheckedBeforeAnyBodyByte)
{
    auto const folder = velix_test::CertificateFolder();
    auto const good = velix_test::Bytes(folder + "/good.der");
    auto const other = velix_test::Bytes(folder + "/other.der");
    struct Case {
        std::vector<BYTE> expected;
        std::uint32_t code;
    } const cases[] = {
        {good, 0},
        // Same issuer text? No: self-signed, another issuer and key.
        {other, zemclienttransport::kCertificateMismatch},
        {std::vector<BYTE>{0x30, 0x03, 0x02, 0x01}, ERROR_WINHTTP_SECURE_INVALID_CERT},
    };
    for (auto const& c : cases) {
        HttpsServer server(R"({"answers": [{"body": "ok"}]})", "good");
        Map(server);
        auto const request = NewRequest();
        EXPECT_EQ(Send(request, Frame(200), c.expected), c.code);
        request->Reset();
        if (c.code != 0) {
            // The connection carried the headers only.
            EXPECT_TRUE(quornel_test::Eventually([&] { return server.Count("short") != 0; }));
            EXPECT_EQ(server.Count("request"), 0);
            EXPECT_NE(server.Log().find("{\"short\": 0}"), std::string::npos);
        }
    }
}

TEST_F(WinHttpRequestTest, ASessionsPinHoldsForItsLaterRequestsWithoutOne)
{
    auto const folder = velix_test::CertificateFolder();
    GUID session = kRequestSession;
    session.Data1 = 0x77777777;
    auto const good = velix_test::Bytes(folder + "/good.der");
    {
        HttpsServer server(R"({"answers": [{"body": "ok"}]})", "good");
        Map(server);
        auto const request = NewRequest();
        request->SetRequest(session, Frame(100));
        ASSERT_EQ(request->Create(good, {}, s_session), 0u);
        Waiter waiter;
        IWinHttpAsyncRequest::CompletionDelegate completion;
        completion.Add(std::make_pair(&waiter, &Waiter::Done));
        ASSERT_EQ(request->Start(completion), 0u);
        ASSERT_TRUE(waiter.Wait());
        EXPECT_EQ(request->GetError(), 0u);
        request->Reset();
    }
    // Another server for the same session, met by a request carrying no pin.
    HttpsServer server(R"({"answers": [{"body": "ok"}]})", "other");
    Map(server);
    auto const request = NewRequest();
    request->SetRequest(session, Frame(100));
    ASSERT_EQ(request->Create({}, {}, s_session), 0u);
    Waiter waiter;
    IWinHttpAsyncRequest::CompletionDelegate completion;
    completion.Add(std::make_pair(&waiter, &Waiter::Done));
    ASSERT_EQ(request->Start(completion), 0u);
    ASSERT_TRUE(waiter.Wait());
    EXPECT_EQ(request->GetError(), zemclienttransport::kCertificateMismatch);
    EXPECT_EQ(server.Count("request"), 0);
    request->Reset();
}

TEST_F(WinHttpRequestTest, TlsFailuresEndWithTheSecureFailureCode)
{
    struct Case {
        char const* stem;
        bool tls13;
    } const cases[] = {{"expired", false}, {"good", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stem);
        HttpsServer server(R"({"answers": [{"body": "ok"}]})", c.stem, c.tls13);
        Map(server);
        auto const request = NewRequest();
        EXPECT_EQ(Send(request, Frame(100)), ERROR_WINHTTP_SECURE_FAILURE);
        EXPECT_TRUE(m_trace->Has(L"WINHTTP_CALLBACK_STATUS_SECURE_FAILURE"));
        EXPECT_EQ(server.Count("request"), 0);
        request->Reset();
    }
}

TEST_F(WinHttpRequestTest, ARefusedConnectionEndsWithCannotConnect)
{
    // Nothing listens on the port the map names.
    platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:1");
    auto const request = NewRequest();
    EXPECT_EQ(Send(request, Frame(10)), ERROR_WINHTTP_CANNOT_CONNECT);
    EXPECT_TRUE(m_trace->Has(L"task(unknown)"));
    request->Reset();
}

TEST_F(WinHttpRequestTest, AResendRequestErrorSendsTheSameBodyAgain)
{
    HttpsServer server(R"({"answers": [{"body": "first"}, {"body": "second"}]})", "good");
    Map(server);
    auto const request = NewRequest();
    std::vector<BYTE> const body = Frame(150, 0x33);
    platform::WinHttpTestFailNextWithResend(nullptr);
    EXPECT_EQ(Send(request, body), 0u);
    auto const response = request->GetResponse();
    EXPECT_EQ(std::string(response.begin(), response.end()), "second");
    EXPECT_TRUE(m_trace->Has(L"code(12032)"));
    // The whole body went out twice.
    std::string const log = server.Log();
    auto const first = log.find(Hex(body));
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find(Hex(body), first + 1), std::string::npos);
    request->Reset();
}

TEST_F(WinHttpRequestTest, TheLiveSetAndItsEventFollowTheRequests)
{
    HttpsServer server(R"({"answers": [{"body": "x"}]})", "good");
    Map(server);
    auto& registry = WinHttpRequestRegistry::Instance();
    HANDLE const noLive = registry.NoLiveRequestEvent();
    ASSERT_EQ(WaitForSingleObject(noLive, 0), WAIT_OBJECT_0);
    std::vector<SmartPtr<WinHttpRequest>> requests;
    std::vector<std::thread> threads;
    std::mutex m;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            auto const request = NewRequest();
            EXPECT_EQ(Send(request, Frame(100 + static_cast<std::size_t>(i))), 0u);
            std::lock_guard lock(m);
            requests.push_back(request);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(WaitForSingleObject(noLive, 0), WAIT_TIMEOUT);
    for (auto const& r : requests)
        r->Reset();
    // Each closing moves its request to the idle set; the last sets the event.
    EXPECT_EQ(WaitForSingleObject(noLive, quornel_test::kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(registry.LiveCount(), 0u);
    WinHttpRequestRegistry::RequestSet idle;
    {
        TLock lock(registry.GetLock());
        for (auto const& r : requests)
            EXPECT_EQ(registry.Idle().count(r.get()), 1u);
        // The requests go after the registry lock: their destructors take their own.
        idle.swap(registry.Idle());
    }
}

} // namespace
