/*
 * Runs the accepting side of Negotiate authentication on top of GSS-API and Kerberos. Keys are
 * loaded once: the keytab is checked, its matching entries are copied into a memory keytab, and an
 * acceptor credential is acquired from that copy. For a request, the Authorization value is first
 * cut down to its credentials, which are then base64-decoded and fed to GSS-API together with the
 * connection's context. That context outlives a round only when GSS-API wants another one and
 * there is a token to send; other outcomes leave it empty. Small owning structs release the
 * library handles, so early returns and exceptions need no cleanup of their own.
 */
#include "negotiate.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace w3svc {

namespace {

// The OID 1.3.6.1.5.5.2 in DER: the first byte packs 1.3 as 40 * 1 + 3 = 0x2b. It is not const
// because GSS-API's set type takes a plain pointer to it.
gss_OID_desc g_negotiateSpnego{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

struct GssName
{
    gss_name_t name = GSS_C_NO_NAME;
    ~GssName()
    {
        OM_uint32 minor = 0;
        if (name != GSS_C_NO_NAME)
            gss_release_name(&minor, &name);
    }
};

// Memory that GSS-API allocated has to go back through gss_release_buffer. Do not put a pointer to
// our own storage in here.
struct GssBuffer
{
    gss_buffer_desc buffer{0, nullptr};
    ~GssBuffer()
    {
        OM_uint32 minor = 0;
        if (buffer.value)
            gss_release_buffer(&minor, &buffer);
    }
};

// GSS-API's own words for a failure: the major code's, then the
// mechanism's (which may name a principal, never a key or a token).
std::string GssWords(OM_uint32 major, OM_uint32 minor)
{
    std::string text;
    for (auto [code, type] : {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}})
    {
        // A mechanism code of 0 has nothing to add, so the text ends with the major code's words.
        if (type == GSS_C_MECH_CODE && code == 0)
            break;
        OM_uint32 more = 0;
        // One code can have several messages. GSS-API keeps its place in more and sets it to 0
        // after the last, so it must start at 0 for each code.
        do
        {
            OM_uint32 m = 0;
            GssBuffer words;
            if (GSS_ERROR(gss_display_status(&m, code, type, GSS_C_NO_OID, &more, &words.buffer)))
                break;
            if (!text.empty())
                text += ": ";
            text.append(static_cast<char const*>(words.buffer.value), words.buffer.length);
        } while (more != 0);
    }
    return text;
}

// Kerberos' message for a library call that failed.
std::string Krb5Words(krb5_context ctx, krb5_error_code code)
{
    // The message belongs to the library, so it is copied into text before it is freed.
    char const* message = krb5_get_error_message(ctx, code);
    std::string text = message ? message : "error " + std::to_string(code);
    krb5_free_error_message(ctx, message);
    return text;
}

// Numbers the memory keytabs of this process. Atomic, so two key sets built at the same time still
// get different names.
std::atomic<unsigned> g_negotiateKeytabs{0};

} // namespace

struct NegotiateKeys::Impl
{
    krb5_context krb = nullptr;
    krb5_keytab memory = nullptr;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;

    ~Impl()
    {
        // The order matters: closing the keytab needs the Kerberos context, so the context goes
        // last. Each handle is tested because a constructor that threw half way leaves the later
        // ones unset.
        OM_uint32 minor = 0;
        if (cred != GSS_C_NO_CREDENTIAL)
            gss_release_cred(&minor, &cred);
        if (memory)
            krb5_kt_close(krb, memory);
        if (krb)
            krb5_free_context(krb);
    }
};

NegotiateKeys::NegotiateKeys() : m_impl(new Impl) {}

// Defined here rather than in the header because unique_ptr can only delete Impl where the type is
// complete.
NegotiateKeys::~NegotiateKeys() = default;

NegotiateKeys::NegotiateKeys(std::string const& keytabFile, std::string const& servicePrincipal) : m_impl(new Impl)
{
    // Always throws, so the code after a call to it can rely on the check having passed. m_impl is
    // already built by then and frees whatever was acquired.
    auto const fail = [&](std::string const& what) { throw std::runtime_error("keytab " + keytabFile + " " + what); };
    // The file checked is the file read: it is opened once and read through
    // its descriptor.
    int const fd = ::open(keytabFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(std::string("cannot be opened: ") + std::strerror(errno));
    // Keeps the descriptor open until the constructor ends, since the keytab is read below by a
    // path that names this descriptor.
    struct FdCloser
    {
        int fd;
        ~FdCloser() { ::close(fd); }
    } const closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        fail(std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        fail("is not a regular file");
    char mode[16];
    std::snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(st.st_mode & 07777));
    // The three masks cover group and others together. Mode 0640 & 044 gives 040 and is refused
    // here; 0600 passes all three tests.
    if (st.st_mode & 044)
        fail(std::string("can be read by others (mode ") + mode + ")");
    if (st.st_mode & 022)
        fail(std::string("can be written by others (mode ") + mode + ")");
    if (st.st_mode & 011)
        fail(std::string("can be used by others (mode ") + mode + ")");
    if (st.st_uid != ::geteuid())
        fail("belongs to another user (uid " + std::to_string(st.st_uid) + ")");

    Impl& d = *m_impl;
    if (krb5_error_code const e = krb5_init_context(&d.krb))
    {
        // The destructor must not free a context that was never made. The message carries the bare
        // number because Krb5Words needs a context.
        d.krb = nullptr;
        fail("cannot be read: no Kerberos context (error " + std::to_string(e) + ")");
    }
    // Stays null when no principal was asked for, which the copy loop takes as a match for every
    // entry.
    krb5_principal wanted = nullptr;
    if (!servicePrincipal.empty())
    {
        // Without a realm the name stands for itself in any realm.
        int const flags = servicePrincipal.find('@') == std::string::npos ? KRB5_PRINCIPAL_PARSE_NO_REALM : 0;
        if (krb5_error_code const e = krb5_parse_name_flags(d.krb, servicePrincipal.c_str(), flags, &wanted))
            throw std::runtime_error("service principal " + servicePrincipal + ": " + Krb5Words(d.krb, e));
    }
    // Declared after m_impl was set, so on a throw the principal is freed while its context still
    // exists.
    struct PrincipalFree
    {
        krb5_context ctx;
        krb5_principal p;
        ~PrincipalFree()
        {
            if (p)
                krb5_free_principal(ctx, p);
        }
    } const wantedFree{d.krb, wanted};

    // Memory keytabs are found by name across the process, so each key set needs a name of its own
    // or it would share entries with another. The third set in process 812 gets
    // MEMORY:w3svc-812-3.
    std::string const memoryName =
        "MEMORY:w3svc-" + std::to_string(::getpid()) + "-" + std::to_string(++g_negotiateKeytabs);
    if (krb5_error_code const e = krb5_kt_resolve(d.krb, memoryName.c_str(), &d.memory))
    {
        d.memory = nullptr;
        fail("cannot be held: " + Krb5Words(d.krb, e));
    }
    krb5_keytab file = nullptr;
    std::string const fileName = "FILE:/proc/self/fd/" + std::to_string(fd);
    if (krb5_error_code const e = krb5_kt_resolve(d.krb, fileName.c_str(), &file))
        fail("cannot be read: " + Krb5Words(d.krb, e));
    std::size_t copied = 0;
    krb5_error_code error = 0;
    krb5_kt_cursor cursor;
    if ((error = krb5_kt_start_seq_get(d.krb, file, &cursor)) == 0)
    {
        krb5_keytab_entry entry;
        krb5_error_code e;
        while ((e = krb5_kt_next_entry(d.krb, file, &entry, &cursor)) == 0)
        {
            // An empty realm is what the NO_REALM parse left behind: HTTP/web then matches
            // HTTP/web@A and HTTP/web@B alike. With a realm given, the whole name must agree.
            bool const match = !wanted || (wanted->realm.length == 0
                                               ? krb5_principal_compare_any_realm(d.krb, wanted, entry.principal)
                                               : krb5_principal_compare(d.krb, wanted, entry.principal));
            if (match)
            {
                // A failed copy does not stop the loop, but the error is kept and makes the
                // constructor throw afterwards.
                if (krb5_error_code const added = krb5_kt_add_entry(d.krb, d.memory, &entry))
                    error = added;
                else
                    ++copied;
            }
            // Each entry read owns its contents, so they are freed whether or not it was copied.
            krb5_free_keytab_entry_contents(d.krb, &entry);
        }
        // KRB5_KT_END is the normal end of the list. Another code is a read failure, reported
        // unless a failed copy came first.
        if (e != KRB5_KT_END && !error)
            error = e;
        krb5_kt_end_seq_get(d.krb, file, &cursor);
    }
    // Closed before the result is looked at, because fail throws and nothing else owns this
    // handle.
    krb5_kt_close(d.krb, file);
    if (error)
        fail("cannot be read: " + Krb5Words(d.krb, error));
    // A keytab without a matching key is refused at construction rather than at the first request.
    if (copied == 0)
        fail(servicePrincipal.empty() ? std::string("holds no key") : "holds no key of " + servicePrincipal);

    // Any key copied may accept: they are the principal's alone.
    gss_key_value_element_desc element{"keytab", memoryName.c_str()};
    gss_key_value_set_desc store{1, &element};
    gss_OID_set_desc mechs{1, &g_negotiateSpnego};
    OM_uint32 minor = 0;
    OM_uint32 const major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT,
                                                  &store, &d.cred, nullptr, nullptr);
    if (major != GSS_S_COMPLETE)
    {
        d.cred = GSS_C_NO_CREDENTIAL;
        fail("gives no acceptor credentials: " + GssWords(major, minor));
    }
}

struct NegotiateContext::Impl
{
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    ~Impl() { Reset(); }
    void Reset()
    {
        OM_uint32 minor = 0;
        if (context != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
        context = GSS_C_NO_CONTEXT;
    }
};

NegotiateContext::NegotiateContext() : m_impl(new Impl) {}
NegotiateContext::~NegotiateContext() = default;
void NegotiateContext::Reset()
{
    m_impl->Reset();
}

// The result is a view into the argument and lives no longer than it. A bare "Negotiate" gives an
// empty view, not nullopt; AcceptNegotiate answers that with "no token".
std::optional<std::string_view> NegotiateCredentials(std::string_view authorization)
{
    constexpr std::string_view scheme = "negotiate";
    auto const isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (!authorization.empty() && isSpace(authorization.front()))
        authorization.remove_prefix(1);
    if (authorization.size() < scheme.size())
        return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
    {
        char c = authorization[i];
        // Folds ASCII letters only, so the locale has no say in which scheme matches.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i])
            return std::nullopt;
    }
    std::string_view rest = authorization.substr(scheme.size());
    if (!rest.empty() && !isSpace(rest.front()))
        return std::nullopt; // another scheme ("NegotiateX")
    while (!rest.empty() && isSpace(rest.front()))
        rest.remove_prefix(1);
    while (!rest.empty() && isSpace(rest.back()))
        rest.remove_suffix(1);
    return rest;
}

std::optional<std::string> DecodeNegotiateToken(std::string_view text)
{
    // Bounds the size before anything is allocated. The + 2 allows for padding, which still counts
    // as bytes here; the exact limit is tested after the decode.
    if (text.empty() || text.size() % 4 != 0 || text.size() / 4 * 3 > kMaxNegotiateToken + 2)
        return std::nullopt;
    std::size_t pad = 0;
    // At most two padding signs are taken off, so a third, as in "A===", falls to the alphabet
    // check below and is refused.
    while (pad < 2 && text[text.size() - 1 - pad] == '=')
        ++pad;
    for (std::size_t i = 0; i < text.size() - pad; ++i)
    {
        char const c = text[i];
        bool const digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                           c == '/';
        if (!digit)
            return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    int const n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padding as zero bytes: "YQ==" yields 3, and removing the pad of 2
    // leaves the single byte "a".
    if (n < 0 || static_cast<std::size_t>(n) != out.size())
        return std::nullopt;
    out.resize(out.size() - pad);
    if (out.size() > kMaxNegotiateToken)
        return std::nullopt;
    return out;
}

std::string EncodeNegotiateToken(void const* data, std::size_t size)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. Four bytes need 8 + 1; the resize then drops the NUL.
    std::string out((size + 2) / 3 * 4 + 1, '\0');
    int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  static_cast<unsigned char const*>(data), static_cast<int>(size));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

NegotiateOutcome AcceptNegotiate(NegotiateKeys const& keys, NegotiateContext& context, std::string_view credentials)
{
    // Starts as Refused, so the refusing paths below only have to set why.
    NegotiateOutcome outcome;
    auto& ctx = context.Get();
    if (credentials.empty())
    {
        ctx.Reset();
        outcome.why = "no token";
        return outcome;
    }
    std::optional<std::string> token = DecodeNegotiateToken(credentials);
    if (!token)
    {
        ctx.Reset();
        outcome.kind = NegotiateOutcome::Kind::Malformed;
        outcome.why = "the token is not base64 of at most " + std::to_string(kMaxNegotiateToken) + " bytes";
        return outcome;
    }
    gss_buffer_desc input{token->size(), token->data()};
    GssName source;
    GssBuffer output;
    OM_uint32 minor = 0;
    // An initial token ([APPLICATION 0]) starts a new handshake: a client
    // that gave up one half way begins again. (GSS-API would refuse it on
    // the old context, and lose a little memory doing so.)
    if (static_cast<unsigned char>(token->front()) == 0x60)
        ctx.Reset();
    OM_uint32 const major =
        gss_accept_sec_context(&minor, &ctx.context, keys.Get().cred, &input, GSS_C_NO_CHANNEL_BINDINGS,
                               &source.name, nullptr, &output.buffer, nullptr, nullptr, nullptr);
    // The decoded token is wiped as soon as GSS-API is done with it, ahead of every return below.
    OPENSSL_cleanse(token->data(), token->size());
    if (output.buffer.length)
        outcome.token = EncodeNegotiateToken(output.buffer.value, output.buffer.length);
    if (major == GSS_S_CONTINUE_NEEDED)
    {
        // Without a token the client could not go on, so the round ends as a refusal instead of a
        // Continue.
        if (outcome.token.empty())
        {
            ctx.Reset();
            outcome.why = "the handshake wants more but gave nothing to send";
            return outcome;
        }
        outcome.kind = NegotiateOutcome::Kind::Continue;
        return outcome;
    }
    if (major != GSS_S_COMPLETE)
    {
        ctx.Reset();
        // GSS-API may hand out a token along with a failure; it is dropped so that a refusal
        // carries a bare challenge.
        outcome.token.clear();
        outcome.why = GssWords(major, minor);
        return outcome;
    }
    GssBuffer name;
    OM_uint32 const shown = gss_display_name(&minor, source.name, &name.buffer, nullptr);
    // The name is held apart from the context, so the context can go now. The connection's next
    // handshake starts from nothing.
    ctx.Reset();
    if (GSS_ERROR(shown) || name.buffer.length == 0)
    {
        outcome.token.clear();
        outcome.why = "the caller's name cannot be shown: " + GssWords(shown, minor);
        return outcome;
    }
    outcome.kind = NegotiateOutcome::Kind::Accepted;
    // Copied by length, as a GSS-API buffer need not end in NUL.
    outcome.principal.assign(static_cast<char const*>(name.buffer.value), name.buffer.length);
    return outcome;
}

} // namespace w3svc

// Kerberos' header defines TRUE and FALSE as macros. They end with this file,
// so that a file compiled after it in one unit sees the platform's constants.
#undef TRUE
#undef FALSE
