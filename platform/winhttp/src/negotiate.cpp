// Negotiate through GSS-API. Curl's own Negotiate would always use the
// process's credential cache and never check the server's answer; the system
// gives the account and password it wants to authenticate with, and the
// server must prove itself, so the tokens are made and taken here and sent as
// the request's Authorization header.

#include "negotiate.h"

#include "platform/winhttp_negotiate.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/access_token.h"
#include "platform/account_lookup.h"
#include "platform/account_store.h"
#include "platform/computer_name.h"
#include "platform/handles.h"
#include "platform/codepage.h"
#include "platform/utf8_encode.h"

namespace winhttp_detail {

std::string Utf8Of(std::wstring const& text)
{
    std::vector<char> bytes;
    for (wchar_t const c : text)
        platform::AppendUtf8(bytes, static_cast<char32_t>(c));
    return std::string(bytes.begin(), bytes.end());
}

namespace {

char AsciiUpper(char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }

gss_OID_desc g_spnego{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

struct Name {
    gss_name_t name = GSS_C_NO_NAME;
    ~Name()
    {
        OM_uint32 minor = 0;
        if (name != GSS_C_NO_NAME)
            gss_release_name(&minor, &name);
    }
};

struct Credential {
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    ~Credential()
    {
        OM_uint32 minor = 0;
        if (cred != GSS_C_NO_CREDENTIAL)
            gss_release_cred(&minor, &cred);
    }
};

struct Context {
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    ~Context()
    {
        OM_uint32 minor = 0;
        if (context != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    }
};

struct Buffer {
    gss_buffer_desc buffer{0, nullptr};
    ~Buffer()
    {
        OM_uint32 minor = 0;
        if (buffer.value) {
            SecureZeroMemory(buffer.value, buffer.length);
            gss_release_buffer(&minor, &buffer);
        }
    }
};

bool Import(std::string const& text, gss_OID type, Name& out)
{
    OM_uint32 minor = 0;
    gss_buffer_desc buffer{text.size(), const_cast<char*>(text.data())};
    return gss_import_name(&minor, &buffer, type, &out.name) == GSS_S_COMPLETE;
}

void Base64(unsigned char const* data, std::size_t n, Secret& out)
{
    static char const digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char quad[4];
    for (std::size_t i = 0; i < n; i += 3) {
        unsigned const b0 = data[i];
        unsigned const b1 = i + 1 < n ? data[i + 1] : 0;
        unsigned const b2 = i + 2 < n ? data[i + 2] : 0;
        quad[0] = digits[b0 >> 2];
        quad[1] = digits[((b0 & 3) << 4) | (b1 >> 4)];
        quad[2] = i + 1 < n ? digits[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        quad[3] = i + 2 < n ? digits[b2 & 63] : '=';
        out.Append(quad, 4);
    }
    SecureZeroMemory(quad, sizeof quad);
}

OM_uint32 const kNegotiateFlags = GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG;

// The texts of a GSS status, major first: what the library says about why.
std::string NegotiateStatusText(OM_uint32 major, OM_uint32 minor)
{
    std::string text;
    auto const add = [&text](OM_uint32 code, int type) {
        OM_uint32 context = 0;
        do {
            OM_uint32 ignored = 0;
            gss_buffer_desc part{0, nullptr};
            if (GSS_ERROR(gss_display_status(&ignored, code, type, GSS_C_NO_OID, &context, &part)))
                break;
            // Some mechanisms count the terminator in the length.
            std::size_t const n = part.value ? strnlen(static_cast<char const*>(part.value), part.length) : 0;
            if (n) {
                if (!text.empty())
                    text += "; ";
                text.append(static_cast<char const*>(part.value), n);
            }
            gss_release_buffer(&ignored, &part);
        } while (context != 0);
    };
    add(major, GSS_C_GSS_CODE);
    if (minor != 0)
        add(minor, GSS_C_MECH_CODE);
    return text.empty() ? "GSS status " + std::to_string(major) + "/" + std::to_string(minor) : text;
}

} // namespace

bool TokenBytes(std::string const& text, std::vector<unsigned char>& out)
{
    out.clear();
    if (text.empty() || text.size() % 4 != 0 || text.size() > 64 * 1024)
        return false;
    // OpenSSL's decoder skips blanks and takes '=' anywhere: only the
    // alphabet, with at most two '=' at the end, is a token.
    std::size_t padding = 0;
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i)
        ++padding;
    for (std::size_t i = 0; i + padding < text.size(); ++i) {
        char const c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
            return false;
    }
    out.assign(text.size() / 4 * 3, 0);
    int const n = EVP_DecodeBlock(out.data(), reinterpret_cast<unsigned char const*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) != out.size()) {
        SecureZeroMemory(out.data(), out.size());
        out.clear();
        return false;
    }
    out.resize(out.size() - padding);
    return true;
}

namespace {

// SPNEGO hides why its mechanism had no credential ("cannot find mechanisms
// to negotiate"); Kerberos itself, asked the same for the process's default
// credentials, names the cache it looked in or the KDC's refusal.
std::string NegotiateKerberosReason(gss_name_t target)
{
    gss_OID_desc krb5{9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
    OM_uint32 minor = 0;
    Context probe;
    Buffer token;
    OM_uint32 const major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &probe.context, target, &krb5,
                                                 kNegotiateFlags, 0, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER,
                                                 nullptr, &token.buffer, nullptr, nullptr);
    return GSS_ERROR(major) ? NegotiateStatusText(major, minor) : "nothing (it has a ticket)";
}

// Whether the KDC took the principal but not the password. SPNEGO's own
// minor codes hide Kerberos' error; Kerberos itself, asked the same, names
// the pre-authentication's failure.
bool PasswordRefused(gss_name_t principal, gss_buffer_desc& secret)
{
    gss_OID_desc krb5{9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
    gss_OID_set_desc mechs{1, &krb5};
    OM_uint32 minor = 0;
    Credential probe;
    OM_uint32 const major = gss_acquire_cred_with_password(&minor, principal, &secret, GSS_C_INDEFINITE, &mechs,
                                                           GSS_C_INITIATE, &probe.cred, nullptr, nullptr);
    auto const code = static_cast<krb5_error_code>(minor);
    return major != GSS_S_COMPLETE && (code == KRB5KDC_ERR_PREAUTH_FAILED || code == KRB5KRB_AP_ERR_BAD_INTEGRITY);
}

// Why Kerberos has no default credential of the principal, and whose its
// default credentials are instead: the cache it looked in, the principal
// the cache or keytab holds.
std::string KerberosCredentialReason(gss_name_t principal)
{
    gss_OID_desc krb5{9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
    gss_OID_set_desc mechs{1, &krb5};
    OM_uint32 minor = 0;
    std::string text;
    {
        Credential probe;
        OM_uint32 const major = gss_acquire_cred(&minor, principal, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                                 &probe.cred, nullptr, nullptr);
        if (!GSS_ERROR(major))
            return "nothing (it has a ticket)";
        text = NegotiateStatusText(major, minor);
    }
    Credential fallback;
    OM_uint32 const major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                             &fallback.cred, nullptr, nullptr);
    if (GSS_ERROR(major))
        return text + "; its default credentials: " + NegotiateStatusText(major, minor);
    Name whose;
    Buffer shown;
    if (gss_inquire_cred(&minor, fallback.cred, &whose.name, nullptr, nullptr, nullptr) == GSS_S_COMPLETE &&
        gss_display_name(&minor, whose.name, &shown.buffer, nullptr) == GSS_S_COMPLETE && shown.buffer.value)
        text += "; its default credentials are " +
                std::string(static_cast<char const*>(shown.buffer.value),
                            strnlen(static_cast<char const*>(shown.buffer.value), shown.buffer.length)) +
                "'s";
    return text;
}

// Whether the account ("DOMAIN\name", as a caller names its own with no
// password) is the one this process runs as, or, for LocalSystem, its
// computer's account ("DOMAIN\COMPUTER$").
bool IsOwnAccount(std::string const& user)
{
    auto const same = [](std::string const& a, std::wstring const& b) {
        std::string const text = Utf8Of(b);
        return a.size() == text.size() &&
               std::equal(a.begin(), a.end(), text.begin(), [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
    };
    auto const slash = user.find('\\');
    std::string const name = slash == std::string::npos ? user : user.substr(slash + 1);
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    std::vector<unsigned char> info(1024);
    DWORD size = 0;
    bool const read = GetTokenInformation(token, TokenUser, info.data(), static_cast<DWORD>(info.size()), &size) != FALSE;
    CloseHandle(token);
    if (!read)
        return false;
    PSID const sid = reinterpret_cast<TOKEN_USER const*>(info.data())->User.Sid;
    wchar_t account[256] = {};
    wchar_t domain[256] = {};
    DWORD accountSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (!LookupAccountSidW(nullptr, sid, account, &accountSize, domain, &domainSize, &use))
        return false;
    std::wstring const own = std::wstring(domain) + L"\\" + account;
    if (same(user, own) || (slash == std::string::npos && same(user, account)))
        return true;
    // LocalSystem meets the network as its computer.
    if (std::wstring(account) != L"SYSTEM")
        return false;
    wchar_t computer[256] = {};
    DWORD computerSize = 256;
    return GetComputerNameExW(ComputerNamePhysicalNetBIOS, computer, &computerSize) &&
           same(name, std::wstring(computer, computerSize) + L"$");
}

void NegotiateAuthorizationLine(gss_buffer_desc const& token, Secret& header)
{
    static char const prefix[] = "Authorization: Negotiate ";
    header.Append(prefix, sizeof prefix - 1);
    Base64(static_cast<unsigned char const*>(token.value), token.length, header);
}

} // namespace

struct NegotiateExchange::State {
    Credential credential;
    Name target;
    Context context;
    bool complete = false;
    bool failed = false;
    Refusal refusal = Refusal::None;
    std::string failure;

    void Fail(std::string why, Refusal kind = Refusal::None)
    {
        failed = true;
        refusal = kind;
        failure = std::move(why);
    }
    // One step of the context with the server's token (none for the first).
    Step Init(gss_buffer_t input, Secret& next)
    {
        OM_uint32 minor = 0;
        OM_uint32 flags = 0;
        Buffer token;
        OM_uint32 const major =
            gss_init_sec_context(&minor, credential.cred, &context.context, target.name, &g_spnego, kNegotiateFlags, 0,
                                 GSS_C_NO_CHANNEL_BINDINGS, input, nullptr, &token.buffer, &flags, nullptr);
        if (GSS_ERROR(major)) {
            Fail(NegotiateStatusText(major, minor));
            return Step::Failed;
        }
        if (major == GSS_S_COMPLETE) {
            // A context the server has not proved itself in is no
            // authentication of the server at all.
            if (!(flags & GSS_C_MUTUAL_FLAG)) {
                Fail("the server was not authenticated (no mutual authentication)");
                return Step::Failed;
            }
            complete = true;
            return Step::Complete;
        }
        if (token.buffer.length == 0) {
            Fail("the exchange needs another token but gave none to send");
            return Step::Failed;
        }
        NegotiateAuthorizationLine(token.buffer, next);
        return Step::Continue;
    }
};

NegotiateExchange::NegotiateExchange() : m_state(std::make_unique<State>()) {}

NegotiateExchange::~NegotiateExchange() = default;

bool NegotiateExchange::Complete() const { return m_state->complete; }

std::string const& NegotiateExchange::Failure() const { return m_state->failure; }

NegotiateExchange::Refusal NegotiateExchange::Refused() const { return m_state->refusal; }

Secret NegotiateExchange::Begin(std::string const& host, std::string const& user, Secret const& password)
{
    Secret header;
    State& s = *m_state;
    if (host.empty()) {
        s.Fail("no host to ask a ticket for");
        return header;
    }
    OM_uint32 minor = 0;
    gss_OID_set_desc mechs{1, &g_spnego};
    if (!password.Empty()) {
        Name principal;
        std::string const name = PrincipalOf(user);
        if (user.empty() || !Import(name, const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), principal)) {
            s.Fail("the account '" + user + "' names no Kerberos principal", Refusal::NoTicket);
            return header;
        }
        gss_buffer_desc secret{password.Size(), const_cast<char*>(password.CStr())};
        OM_uint32 const major = gss_acquire_cred_with_password(&minor, principal.name, &secret, GSS_C_INDEFINITE,
                                                               &mechs, GSS_C_INITIATE, &s.credential.cred, nullptr,
                                                               nullptr);
        if (major != GSS_S_COMPLETE) {
            bool const wrong = PasswordRefused(principal.name, secret);
            s.Fail("no ticket for " + name + " with the password given: " +
                       (wrong ? std::string("the KDC refused the password; ") : std::string()) +
                       NegotiateStatusText(major, minor),
                   wrong ? Refusal::WrongPassword : Refusal::NoTicket);
            return header;
        }
    } else if (!user.empty() && !IsOwnAccount(user)) {
        // The process's own credentials stand in for the account named only
        // when they are that account's: the cache or client keytab of
        // another principal would log on as someone else. The process's own
        // account is its own whatever principal its keytab holds, as a
        // service's network identity is its computer's.
        Name principal;
        std::string const name = PrincipalOf(user);
        if (!Import(name, const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), principal)) {
            s.Fail("the account '" + user + "' names no Kerberos principal", Refusal::NoTicket);
            return header;
        }
        OM_uint32 const major = gss_acquire_cred(&minor, principal.name, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                                 &s.credential.cred, nullptr, nullptr);
        if (major != GSS_S_COMPLETE) {
            s.Fail("this process's own Kerberos credentials hold no ticket for " + name + ": " +
                       NegotiateStatusText(major, minor) + "; Kerberos says: " + KerberosCredentialReason(principal.name),
                   Refusal::NoTicket);
            return header;
        }
    }
    // The service principal named as such: a host-based name would let the
    // library canonicalize the host through DNS.
    std::string const service = "HTTP/" + host;
    if (!Import(service, const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), s.target)) {
        s.Fail("'" + service + "' is no Kerberos principal name");
        return header;
    }
    if (s.Init(GSS_C_NO_BUFFER, header) != Step::Continue) {
        header.Wipe();
        s.failed = true;
        s.complete = false;
        s.refusal = Refusal::NoTicket;
        std::string const whose = password.Empty() ? "this process's own credentials" : "the account's credentials";
        s.failure = "no token for " + service + " from " + whose + ": " + s.failure;
        if (password.Empty() && user.empty())
            s.failure += "; Kerberos says: " + NegotiateKerberosReason(s.target.name);
    }
    return header;
}

NegotiateExchange::Step NegotiateExchange::Take(std::string const& token, Secret& next)
{
    State& s = *m_state;
    if (s.failed)
        return Step::Failed;
    if (s.complete) {
        s.Fail("the server sent a token after the exchange was complete");
        return Step::Failed;
    }
    std::vector<unsigned char> bytes;
    if (token.empty()) {
        s.Fail("the server's answer carries no Negotiate token: it did not prove itself");
        return Step::Failed;
    }
    if (!TokenBytes(token, bytes)) {
        s.Fail("the server's Negotiate token is not base64");
        return Step::Failed;
    }
    gss_buffer_desc input{bytes.size(), bytes.data()};
    Step const step = s.Init(&input, next);
    SecureZeroMemory(bytes.data(), bytes.size());
    if (step == Step::Failed)
        s.failure = "the server's Negotiate token does not complete the exchange: " + s.failure;
    return step;
}


std::string PrincipalOf(std::string const& account)
{
    auto const slash = account.find('\\');
    if (slash == std::string::npos)
        return account;
    std::string domain = account.substr(0, slash);
    std::string const user = account.substr(slash + 1);
    if (domain.empty())
        return user;
    // The joined domain, by its flat or its DNS name, has a realm of its
    // own name (ALPHA's may be ALPHA.TEST, or anything else it is given).
    if (std::optional<platform::DomainMembership> const joined = platform::CurrentDomain()) {
        auto const same = [&domain](std::wstring const& name) {
            std::string const text = Utf8Of(name);
            return !text.empty() && text.size() == domain.size() &&
                   std::equal(text.begin(), text.end(), domain.begin(),
                              [](char a, char b) { return AsciiUpper(a) == AsciiUpper(b); });
        };
        if (!joined->realm.empty() && (same(joined->flatName) || same(joined->dnsName)))
            return user + "@" + Utf8Of(joined->realm);
    }
    for (char& c : domain)
        c = AsciiUpper(c);
    return user + "@" + domain;
}

} // namespace winhttp_detail

namespace platform {

NegotiateLogonCheck WinHttpCheckNegotiateLogon(std::wstring const& host, std::wstring const& user,
                                               wchar_t const* password)
{
    using winhttp_detail::NegotiateExchange;
    NegotiateExchange exchange;
    winhttp_detail::Secret const secret = winhttp_detail::SecretFrom(password);
    winhttp_detail::Secret const header =
        exchange.Begin(winhttp_detail::Utf8Of(host), winhttp_detail::Utf8Of(user), secret);
    NegotiateLogonCheck check;
    if (!header.Empty())
        return check;
    check.result = exchange.Refused() == NegotiateExchange::Refusal::WrongPassword ? NegotiateLogon::WrongPassword
                                                                                    : NegotiateLogon::NoTicket;
    std::string const& why = exchange.Failure();
    int const n = MultiByteToWideChar(CP_UTF8, 0, why.data(), static_cast<int>(why.size()), nullptr, 0);
    check.why.assign(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, why.data(), static_cast<int>(why.size()), check.why.data(), n);
    return check;
}

std::string WinHttpClientKeytabFile()
{
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0)
        return {};
    std::string file;
    krb5_keytab keytab = nullptr;
    if (krb5_kt_client_default(context, &keytab) == 0) {
        char name[4096];
        char const* const type = krb5_kt_get_type(context, keytab);
        if (krb5_kt_get_name(context, keytab, name, sizeof name) == 0 && type &&
            (std::strcmp(type, "FILE") == 0 || std::strcmp(type, "WRFILE") == 0)) {
            // The name carries its type ("FILE:/path") or is a bare path.
            char const* path = name;
            if (std::strncmp(path, "FILE:", 5) == 0)
                path += 5;
            else if (std::strncmp(path, "WRFILE:", 7) == 0)
                path += 7;
            file = path;
        }
        krb5_kt_close(context, keytab);
    }
    krb5_free_context(context);
    return file;
}

} // namespace platform

// Kerberos' header defines TRUE and FALSE as macros. They end with this file,
// so that a file compiled after it in one unit sees the platform's constants.
#undef TRUE
#undef FALSE
