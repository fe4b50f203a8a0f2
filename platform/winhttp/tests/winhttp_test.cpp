// Certificate contexts against what openssl reads of the same certificates,
// and the connect map's file and in-process entries.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "https_test_server.h"
#include "platform/cert_context.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "platform/winhttp_connect_map.h"
#include "response_header.h"

namespace {

std::string OpenSsl(std::string const& args)
{
    std::string out;
    std::FILE* const pipe = ::popen(("openssl " + args).c_str(), "r");
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    if (pipe)
        ::pclose(pipe);
    return out;
}

struct Context {
    explicit Context(std::vector<unsigned char> const& der)
        : p(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                         static_cast<DWORD>(der.size())))
    {
    }
    ~Context() { CertFreeCertificateContext(p); }
    PCCERT_CONTEXT p;
};

std::wstring Issuer(PCCERT_CONTEXT c)
{
    DWORD const n = CertNameToStrW(X509_ASN_ENCODING, &c->pCertInfo->Issuer, CERT_X500_NAME_STR, nullptr, 0);
    std::wstring text(n, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, &c->pCertInfo->Issuer, CERT_X500_NAME_STR, text.data(), n);
    text.resize(n - 1);
    return text;
}

TEST(CertContext, FieldsAgreeWithOpenSsl)
{
    std::string const dir = velix_test::CertificateFolder();
    ASSERT_FALSE(dir.empty());
    Context good(velix_test::Bytes(dir + "/good.der"));
    Context other(velix_test::Bytes(dir + "/other.der"));
    Context again(velix_test::Bytes(dir + "/good.der"));
    ASSERT_TRUE(good.p && other.p && again.p);

    // openssl prints the serial most significant first; the blob keeps the
    // DER content bytes (with the sign byte the top bit asks for) reversed.
    EXPECT_EQ(OpenSsl("x509 -noout -serial -in " + dir + "/good.pem"), "serial=8A0B0C0D0E\n");
    CRYPT_INTEGER_BLOB const& serial = good.p->pCertInfo->SerialNumber;
    std::vector<BYTE> const expected{0x0E, 0x0D, 0x0C, 0x0B, 0x8A, 0x00};
    EXPECT_EQ(std::vector<BYTE>(serial.pbData, serial.pbData + serial.cbData), expected);

    // Windows' order and quoting: a value with a comma is quoted.
    EXPECT_EQ(Issuer(good.p), L"C=DE, O=\"Velix, Test\", CN=Velix Test CA");
    EXPECT_EQ(Issuer(other.p), L"C=DE, O=Velix, CN=server");

    BOOL const same = CertComparePublicKeyInfo(X509_ASN_ENCODING, &good.p->pCertInfo->SubjectPublicKeyInfo,
                                               &again.p->pCertInfo->SubjectPublicKeyInfo);
    BOOL const different = CertComparePublicKeyInfo(X509_ASN_ENCODING, &good.p->pCertInfo->SubjectPublicKeyInfo,
                                                    &other.p->pCertInfo->SubjectPublicKeyInfo);
    EXPECT_TRUE(same);
    EXPECT_FALSE(different);
    // An elliptic key: the curve travels as the algorithm's parameters.
    EXPECT_STREQ(good.p->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.10045.2.1");
    EXPECT_GT(good.p->pCertInfo->SubjectPublicKeyInfo.Algorithm.Parameters.cbData, 0u);
}

TEST(CertContext, RefusesWhatIsNotExactlyOneCertificate)
{
    auto der = velix_test::Bytes(velix_test::CertificateFolder() + "/good.der");
    ASSERT_GT(der.size(), 100u);
    std::vector<std::vector<unsigned char>> const bad{
        {}, {0x30, 0x03, 0x02, 0x01, 0x01}, std::vector<unsigned char>(der.begin(), der.end() - 1)};
    for (auto const& bytes : bad) {
        EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, bytes.data(), static_cast<DWORD>(bytes.size())),
                  nullptr);
    }
    der.push_back(0);
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())), nullptr);
}

TEST(ConnectMap, FileLinesAndProgramEntries)
{
    platform::ScopedMachineRoot root;
    std::string const path = platform::HostPathFromWindows(L"\\etc\\hosts.velix");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "# test\nServer:443 127.0.0.1:8443\nbroken-line\nother:80   10.0.0.1:81  # note\n";
    platform::WinHttpClearConnectMap();
    EXPECT_EQ(platform::WinHttpConnectTarget("server", 443), "127.0.0.1:8443");
    EXPECT_EQ(platform::WinHttpConnectTarget("other", 80), "10.0.0.1:81");
    EXPECT_EQ(platform::WinHttpConnectTarget("server", 80), "");
    EXPECT_EQ(platform::WinHttpConnectTarget("broken-line", 443), "");
    platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:9000");
    EXPECT_EQ(platform::WinHttpConnectTarget("SERVER", 443), "127.0.0.1:9000");
    platform::WinHttpMapConnect(L"server:443", L"");
    EXPECT_EQ(platform::WinHttpConnectTarget("server", 443), "127.0.0.1:8443");
}

// The file is looked up on every sending: each change to it is seen by the
// next look-up, a rewrite of the same size at once after the one before, a
// change to a file that had stayed unchanged for seconds, and its removal.
TEST(ConnectMap, EachChangeOfTheFileIsSeenByTheNextLookUp)
{
    platform::ScopedMachineRoot root;
    std::string const path = platform::HostPathFromWindows(L"\\etc\\hosts.velix");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    platform::WinHttpClearConnectMap();
    struct Step {
        char const* content; // null: the file is removed
        bool settle;         // the file stays unchanged for some seconds first
        char const* server;  // what server:443 dials
        char const* other;   // what other:80 dials
    };
    Step const steps[] = {
        {"server:443 127.0.0.1:8443\n", false, "127.0.0.1:8443", ""},
        {"server:443 127.0.0.1:8444\n", false, "127.0.0.1:8444", ""},
        {"server:443 127.0.0.1:8445\n", true, "127.0.0.1:8445", ""},
        {"server:443 127.0.0.1:8446\n", false, "127.0.0.1:8446", ""},
        {"other:80 10.0.0.1:81\n", true, "", "10.0.0.1:81"},
        {nullptr, false, "", ""},
        {"other:80 10.0.0.1:82\n", false, "", "10.0.0.1:82"},
    };
    for (Step const& step : steps) {
        SCOPED_TRACE(step.content ? step.content : "(removed)");
        if (step.content)
            std::ofstream(path) << step.content;
        else
            std::filesystem::remove(path);
        if (step.settle) {
            // Looked up while the file is fresh, then once it has settled:
            // that one is kept and must not hide the next change.
            EXPECT_EQ(platform::WinHttpConnectTarget("server", 443), step.server);
            auto const written = std::filesystem::last_write_time(path);
            while (std::filesystem::file_time_type::clock::now() - written < std::chrono::seconds(4))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(platform::WinHttpConnectTarget("server", 443), step.server);
            EXPECT_EQ(platform::WinHttpConnectTarget("OTHER", 80), step.other);
        }
    }
}

} // namespace

namespace {

// With a poll interval of an hour, a session whose stop came while its event
// thread was busy would keep its closing caller waiting that long: each must
// wake the thread instead. A connection's end posts a command just before
// the session's end asks the thread to stop, so now and then both wake-ups
// reach one poll; hundreds of rounds make that sure to happen.
TEST(EventLoop, NoCloseWaitsForTheNextPass)
{
    platform::WinHttpTestSetEventPollInterval(3600000);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done] {
        for (int i = 0; i < 200; ++i) {
            HINTERNET const session = WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                                  WINHTTP_FLAG_ASYNC);
            HINTERNET const connection = WinHttpConnect(session, L"server", 443, 0);
            WinHttpCloseHandle(connection);
            WinHttpCloseHandle(session);
        }
        done->set_value();
    }).detach();
    // A bound far above what the rounds take, far below the interval.
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    platform::WinHttpTestSetEventPollInterval(0);
}

// The server's leg of a Negotiate exchange, or its proof on the final
// answer: the token of the first Negotiate challenge, one token alone.
TEST(ResponseHeaderLine, TheTokenOfTheFirstNegotiateChallenge)
{
    using platform::winhttp::ReadHeaderLine;
    struct Case {
        std::vector<char const*> lines;
        char const* token;
    } const cases[] = {
        {{"HTTP/1.1 200 OK\r\n", "WWW-Authenticate: Negotiate oYGh+/9=\r\n"}, "oYGh+/9="},
        {{"HTTP/1.1 200 OK\r\n", "www-authenticate:negotiate   abc \r\n"}, "abc"},
        {{"HTTP/1.1 401 x\r\n", "WWW-Authenticate: Negotiate\r\n"}, ""},
        {{"HTTP/1.1 401 x\r\n", "WWW-Authenticate: Negotiate, NTLM\r\n"}, ""},
        {{"HTTP/1.1 401 x\r\n", "WWW-Authenticate: Negotiate a b\r\n"}, ""},
        {{"HTTP/1.1 200 OK\r\n", "WWW-Authenticate: Negotiate a\rb\r\n"}, ""},
        {{"HTTP/1.1 401 x\r\n", "WWW-Authenticate: NTLM abc\r\n"}, ""},
        {{"HTTP/1.1 401 x\r\n", "X-Other: Negotiate abc\r\n"}, ""},
        {{"HTTP/1.1 200 OK\r\n", "WWW-Authenticate: Negotiate first\r\n", "WWW-Authenticate: Negotiate second\r\n"},
         "first"},
        // A new answer starts without the token of the one before.
        {{"HTTP/1.1 401 x\r\n", "WWW-Authenticate: Negotiate leg\r\n", "\r\n", "HTTP/1.1 200 OK\r\n"}, ""},
    };
    for (auto const& c : cases) {
        platform::winhttp::ResponseHeaders headers;
        for (char const* line : c.lines)
            ReadHeaderLine(line, headers);
        EXPECT_EQ(headers.negotiateToken, c.token) << c.lines.back();
    }
}

// A status line whose number is not three digits names no status: read
// through strtoul, "4294967496" wrapped round to 200 and "-200" to a code
// above every real one.
TEST(ResponseHeaderLine, AStatusCodeIsExactlyThreeDigits)
{
    using platform::winhttp::StatusCodeOf;
    EXPECT_EQ(200u, StatusCodeOf("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(401u, StatusCodeOf("HTTP/2 401 \r\n"));
    EXPECT_EQ(204u, StatusCodeOf("HTTP/1.1 204\r\n"));
    EXPECT_EQ(204u, StatusCodeOf("HTTP/1.1 204"));
    EXPECT_EQ(0u, StatusCodeOf("HTTP/1.1 4294967496 OK\r\n"));
    EXPECT_EQ(0u, StatusCodeOf("HTTP/1.1 -200 OK\r\n"));
    EXPECT_EQ(0u, StatusCodeOf("HTTP/1.1 2000 OK\r\n"));
    EXPECT_EQ(0u, StatusCodeOf("HTTP/1.1 20 OK\r\n"));
    EXPECT_EQ(0u, StatusCodeOf("HTTP/1.1 200OK\r\n"));
    EXPECT_EQ(0u, StatusCodeOf("HTTP/1.1\r\n"));
    EXPECT_EQ(0u, StatusCodeOf("HTTP/1.1 \r\n"));
}

TEST(ResponseHeaderLine, SchemesOfEveryAuthenticateWithTheFirstKnownOneAndANewAnswerStartsAfresh)
{
    using platform::winhttp::HeaderLine;
    using platform::winhttp::ReadHeaderLine;
    platform::winhttp::ResponseHeaders headers;
    EXPECT_EQ(HeaderLine::Status, ReadHeaderLine("HTTP/1.1 401 Unauthorized\r\n", headers));
    EXPECT_EQ(HeaderLine::Authenticate, ReadHeaderLine("WWW-Authenticate: Bearer\r\n", headers));
    EXPECT_EQ(HeaderLine::Authenticate, ReadHeaderLine("www-authenticate:  NTLM\r\n", headers));
    EXPECT_EQ(HeaderLine::Authenticate, ReadHeaderLine("WWW-Authenticate: Negotiate abc=\r\n", headers));
    EXPECT_EQ(HeaderLine::Other, ReadHeaderLine("Content-Length: 0\r\n", headers));
    EXPECT_EQ(401u, headers.statusCode);
    EXPECT_EQ(DWORD(WINHTTP_AUTH_SCHEME_NTLM | WINHTTP_AUTH_SCHEME_NEGOTIATE), headers.offered);
    EXPECT_EQ(DWORD(WINHTTP_AUTH_SCHEME_NTLM), headers.offeredFirst);
    EXPECT_EQ(HeaderLine::End, ReadHeaderLine("\r\n", headers));
    EXPECT_EQ(HeaderLine::Status, ReadHeaderLine("HTTP/1.1 100 Continue\r\n", headers));
    EXPECT_EQ(0u, headers.offered);
    EXPECT_EQ(0u, headers.offeredFirst);
    // An interim answer's headers do not end the answer.
    EXPECT_EQ(HeaderLine::Other, ReadHeaderLine("\r\n", headers));
    EXPECT_EQ(HeaderLine::Status, ReadHeaderLine("HTTP/1.1 -200 OK\r\n", headers));
    EXPECT_EQ(HeaderLine::Other, ReadHeaderLine("\r\n", headers));
}

} // namespace

#include "krb5_test_kdc.h"
#include "negotiate.h"
#include "platform/access_token.h"
#include "platform/account_lookup.h"
#include "platform/account_store.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "platform/winhttp_negotiate.h"

namespace {

// The exchange against the realm's own KDC: why no token can be had, and
// what a server's answer must be to complete it.
TEST(NegotiateExchange, NoTicketSaysWhyAndAServersTokenMustCompleteTheContext)
{
    using winhttp_detail::NegotiateExchange;
    using winhttp_detail::Secret;
    auto const& kdc = velix_test::TestKdc::Instance();
    ASSERT_TRUE(kdc.Running());
    ::unsetenv("KRB5_CLIENT_KTNAME");
    kdc.Kdestroy();
    // No account named: the default credentials the cache lacks; a named
    // one: its principal's.
    for (auto const& [user, why] : {std::pair<char const*, char const*>{"", "No Kerberos credentials available"},
                                    {"alice", "Can't find client principal alice@"}}) {
        NegotiateExchange none;
        EXPECT_TRUE(none.Begin("localhost", user, Secret()).Empty());
        EXPECT_NE(none.Failure().find(why), std::string::npos) << none.Failure();
        // A text, whole: no terminator of a mechanism's message inside it.
        EXPECT_EQ(none.Failure().find('\0'), std::string::npos);
    }
    ASSERT_TRUE(kdc.Kinit());
    struct Case {
        char const* token;
        char const* why;
    } const cases[] = {
        {"", "carries no Negotiate token"},
        {"not*base64", "not base64"},
        {"YWJj", "does not complete the exchange"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.token);
        NegotiateExchange exchange;
        Secret const first = exchange.Begin("localhost", "alice", Secret());
        ASSERT_FALSE(first.Empty()) << exchange.Failure();
        EXPECT_EQ(std::string(first.CStr()).rfind("Authorization: Negotiate ", 0), 0u);
        EXPECT_FALSE(exchange.Complete());
        Secret next;
        EXPECT_EQ(exchange.Take(c.token, next), NegotiateExchange::Step::Failed);
        EXPECT_TRUE(next.Empty());
        EXPECT_FALSE(exchange.Complete());
        EXPECT_NE(exchange.Failure().find(c.why), std::string::npos) << exchange.Failure();
        // A failed exchange stays failed.
        EXPECT_EQ(exchange.Take("YWJj", next), NegotiateExchange::Step::Failed);
    }
    kdc.Kdestroy();
}

winhttp_detail::Secret SecretOf(std::string const& text)
{
    winhttp_detail::Secret secret;
    secret.Append(text.data(), text.size());
    return secret;
}

// "DOMAIN\user" of the joined domain, by its flat or its DNS name, is a
// principal of the domain's realm, whatever that realm is called; any other
// domain stays its own realm in capitals.
TEST(NegotiateExchange, AnAccountOfTheJoinedDomainIsAPrincipalOfItsRealm)
{
    using winhttp_detail::NegotiateExchange;
    auto const& kdc = velix_test::TestKdc::Instance();
    ASSERT_TRUE(kdc.Running());
    platform::ScopedMachineRoot const root;
    ASSERT_EQ(platform::JoinDomain(L"ALPHA", L"alpha.example"), ERROR_SUCCESS);
    std::string const r = kdc.Value("REALM");
    ASSERT_NE(r, "ALPHA");
    // The registry keeps UTF-16.
    std::u16string const realm(r.begin(), r.end());
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\Domain", L"Realm", REG_SZ,
                              realm.c_str(), static_cast<DWORD>((realm.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    struct Case {
        char const* account;
        std::string principal;
    } const cases[] = {
        {"ALPHA\\alice", "alice@" + r},       {"alpha\\alice", "alice@" + r},
        {"ALPHA.example\\alice", "alice@" + r}, {"BETA\\alice", "alice@BETA"},
        {"alpha.exampl\\alice", "alice@ALPHA.EXAMPL"}, {"alice@OTHER.TEST", "alice@OTHER.TEST"},
        {"alice", "alice"},                    {"\\alice", "alice"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(winhttp_detail::PrincipalOf(c.account), c.principal) << c.account;
    // The account gets its ticket from the realm's KDC.
    ::unsetenv("KRB5_CLIENT_KTNAME");
    kdc.Kdestroy();
    NegotiateExchange exchange;
    winhttp_detail::Secret const header = exchange.Begin("localhost", "ALPHA\\alice", SecretOf(kdc.Value("PASSWORD")));
    EXPECT_FALSE(header.Empty()) << exchange.Failure();
    ASSERT_EQ(platform::LeaveDomain(), ERROR_SUCCESS);
    EXPECT_EQ(winhttp_detail::PrincipalOf("ALPHA\\alice"), "alice@ALPHA");
}

// Without a password a named user logs on with the process's own
// credentials only when they are that user's, from the cache or the client
// keytab; the check a refused client makes tells no ticket from a wrong
// password from a ticket the server refused.
TEST(NegotiateExchange, TheProcesssOwnCredentialsStandInOnlyForTheirOwnPrincipal)
{
    using winhttp_detail::NegotiateExchange;
    using winhttp_detail::Secret;
    using Refusal = NegotiateExchange::Refusal;
    auto const& kdc = velix_test::TestKdc::Instance();
    ASSERT_TRUE(kdc.Running());
    std::string const computer = kdc.ComputerPrincipal();
    struct Case {
        bool cache;  // alice's ticket in the cache
        bool keytab; // the computer's keytab as the client keytab
        char const* user;
        bool token;
    } const cases[] = {
        {true, false, "alice", true},
        {true, false, "", true},
        {true, false, "bob", false},
        {true, false, "VELIXWS$", false},
        {false, true, "VELIXWS$", true},
        {false, true, "alice", false},
        {false, false, "alice", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.user) + (c.cache ? " cache" : "") + (c.keytab ? " keytab" : ""));
        kdc.Kdestroy();
        if (c.cache) {
            ASSERT_TRUE(kdc.Kinit());
        }
        if (c.keytab)
            ::setenv("KRB5_CLIENT_KTNAME", ("FILE:" + kdc.ComputerKeytab()).c_str(), 1);
        else
            ::unsetenv("KRB5_CLIENT_KTNAME");
        NegotiateExchange exchange;
        Secret const header = exchange.Begin("localhost", c.user, Secret());
        EXPECT_EQ(!header.Empty(), c.token) << exchange.Failure();
        EXPECT_EQ(exchange.Refused(), c.token ? Refusal::None : Refusal::NoTicket) << exchange.Failure();
        std::wstring const user(c.user, c.user + std::strlen(c.user));
        EXPECT_EQ(platform::WinHttpCheckNegotiateLogon(L"localhost", user, nullptr).result,
                  c.token ? platform::NegotiateLogon::Ticket : platform::NegotiateLogon::NoTicket);
    }
    // The account this process runs as names itself, as a server's link to
    // its parent does: its keytab's principal is its own whatever its name.
    {
        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        std::vector<unsigned char> info(1024);
        DWORD size = 0;
        ASSERT_TRUE(GetTokenInformation(token, TokenUser, info.data(), static_cast<DWORD>(info.size()), &size));
        CloseHandle(token);
        wchar_t name[256] = {};
        wchar_t domain[256] = {};
        DWORD nameSize = 256;
        DWORD domainSize = 256;
        SID_NAME_USE use{};
        ASSERT_TRUE(LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER const*>(info.data())->User.Sid, name,
                                      &nameSize, domain, &domainSize, &use));
        std::string const own = winhttp_detail::Utf8Of(std::wstring(domain) + L"\\" + name);
        ASSERT_NE(own, computer);
        kdc.Kdestroy();
        ::setenv("KRB5_CLIENT_KTNAME", ("FILE:" + kdc.ComputerKeytab()).c_str(), 1);
        NegotiateExchange exchange;
        EXPECT_FALSE(exchange.Begin("localhost", own, Secret()).Empty()) << own << ": " << exchange.Failure();
    }
    ::unsetenv("KRB5_CLIENT_KTNAME");
    kdc.Kdestroy();
    EXPECT_NE(platform::WinHttpClientKeytabFile(), kdc.ComputerKeytab());
    ::setenv("KRB5_CLIENT_KTNAME", ("FILE:" + kdc.ComputerKeytab()).c_str(), 1);
    EXPECT_EQ(platform::WinHttpClientKeytabFile(), kdc.ComputerKeytab());
    ::setenv("KRB5_CLIENT_KTNAME", kdc.ComputerKeytab().c_str(), 1);
    EXPECT_EQ(platform::WinHttpClientKeytabFile(), kdc.ComputerKeytab());
    ::unsetenv("KRB5_CLIENT_KTNAME");
    // With a password: its own ticket, a wrong one, an account the realm
    // does not hold.
    std::string const password = kdc.Value("PASSWORD");
    std::wstring const wide(password.begin(), password.end());
    struct PasswordCase {
        wchar_t const* user;
        std::wstring password;
        platform::NegotiateLogon result;
    } const passwordCases[] = {
        {L"alice", wide, platform::NegotiateLogon::Ticket},
        {L"alice", wide + L"x", platform::NegotiateLogon::WrongPassword},
        {L"nobody", wide, platform::NegotiateLogon::NoTicket},
    };
    for (auto const& c : passwordCases) {
        platform::NegotiateLogonCheck const check =
            platform::WinHttpCheckNegotiateLogon(L"localhost", c.user, c.password.c_str());
        EXPECT_EQ(check.result, c.result) << std::string(check.why.begin(), check.why.end());
        EXPECT_EQ(check.why.find(wide), std::wstring::npos);
    }
}

} // namespace
