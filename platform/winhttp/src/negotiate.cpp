// Negotiate through GSS-API. Curl's own Negotiate would always use the
// process's credential cache and never check the server's answer; the system
// gives the account and password it wants to authenticate with, and the
// server must prove itself, so the tokens are made and taken here and sent as
// the request's Authorization header.

#include "negotiate.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace winhttp_detail {

namespace {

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
    std::string failure;

    void Fail(std::string why)
    {
        failed = true;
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

Secret NegotiateExchange::Begin(std::string const& host, std::string const& user, Secret const& password)
{
    Secret header;
    State& s = *m_state;
    if (host.empty()) {
        s.Fail("no host to ask a ticket for");
        return header;
    }
    OM_uint32 minor = 0;
    if (!password.Empty()) {
        Name principal;
        std::string const name = PrincipalOf(user);
        if (user.empty() || !Import(name, const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), principal)) {
            s.Fail("the account '" + user + "' names no Kerberos principal");
            return header;
        }
        gss_buffer_desc secret{password.Size(), const_cast<char*>(password.CStr())};
        gss_OID_set_desc mechs{1, &g_spnego};
        OM_uint32 const major = gss_acquire_cred_with_password(&minor, principal.name, &secret, GSS_C_INDEFINITE,
                                                               &mechs, GSS_C_INITIATE, &s.credential.cred, nullptr,
                                                               nullptr);
        if (major != GSS_S_COMPLETE) {
            s.Fail("no ticket for " + name + " with the password given: " + NegotiateStatusText(major, minor));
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
        std::string const whose = password.Empty() ? "this process's own credentials" : "the account's credentials";
        s.failure = "no token for " + service + " from " + whose + ": " + s.failure;
        if (password.Empty())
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
    for (char& c : domain)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return user + "@" + domain;
}

} // namespace winhttp_detail

// Kerberos' header defines TRUE and FALSE as macros. They end with this file,
// so that a file compiled after it in one unit sees the platform's constants.
#undef TRUE
#undef FALSE
