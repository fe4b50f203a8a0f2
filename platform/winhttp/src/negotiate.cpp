// Negotiate through GSS-API. Curl's own Negotiate would always use the
// process's credential cache; the system gives the account and password it
// wants to authenticate with, so the token is made here and sent as the
// request's Authorization header.

#include "negotiate.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <cstring>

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

} // namespace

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

Secret NegotiateAuthorization(std::string const& host, std::string const& user, Secret const& password)
{
    Secret header;
    if (host.empty())
        return header;
    OM_uint32 minor = 0;
    Credential credential;
    if (!password.Empty()) {
        Name principal;
        if (user.empty() || !Import(PrincipalOf(user), const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), principal))
            return header;
        gss_buffer_desc secret{password.Size(), const_cast<char*>(password.CStr())};
        gss_OID_set_desc mechs{1, &g_spnego};
        if (gss_acquire_cred_with_password(&minor, principal.name, &secret, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                           &credential.cred, nullptr, nullptr) != GSS_S_COMPLETE)
            return header;
    }
    // The service principal named as such: a host-based name would let the
    // library canonicalize the host through DNS.
    Name target;
    if (!Import("HTTP/" + host, const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), target))
        return header;
    Context context;
    Buffer token;
    OM_uint32 const major =
        gss_init_sec_context(&minor, credential.cred, &context.context, target.name, &g_spnego, GSS_C_REPLAY_FLAG, 0,
                             GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &token.buffer, nullptr, nullptr);
    if (GSS_ERROR(major) || token.buffer.length == 0)
        return header;
    static char const prefix[] = "Authorization: Negotiate ";
    header.Append(prefix, sizeof prefix - 1);
    Base64(static_cast<unsigned char const*>(token.buffer.value), token.buffer.length, header);
    return header;
}

} // namespace winhttp_detail

// Kerberos' header defines TRUE and FALSE as macros. They end with this file,
// so that a file compiled after it in one unit sees the platform's constants.
#undef TRUE
#undef FALSE
