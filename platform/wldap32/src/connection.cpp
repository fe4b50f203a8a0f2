// Handles, options, the endpoint map and the binds.
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <vector>

#include "openldap_bridge.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/winldap.h"
#include "wldap_common.h"
#include "wldap_connection.h"

namespace wldap_detail {

namespace {

wchar_t const kEndpointKey[] = L"SOFTWARE\\Velix\\Platform\\DirectoryEndpoints";

std::wstring ReadEndpoint(std::wstring const& name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEndpointKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    DWORD type = 0;
    DWORD size = 0;
    std::wstring out;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
        size > 0) {
        std::vector<BYTE> data(size);
        if (RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
            // UTF-16LE, with or without its terminator.
            for (DWORD i = 0; i + 1 < size; i += 2) {
                auto const c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
                if (c == 0)
                    break;
                out.push_back(c);
            }
        }
    }
    RegCloseKey(key);
    return out;
}

bool StartsWith(std::string const& text, char const* prefix)
{
    std::size_t const n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    }
    return true;
}

} // namespace

std::string ResolveUrl(std::wstring const& host, ULONG port, bool ssl)
{
    std::wstring name;
    for (wchar_t c : host)
        name.push_back(static_cast<wchar_t>(std::towlower(c)));
    name += L":" + std::to_wstring(port);
    std::wstring const mapped = ReadEndpoint(name);
    if (!mapped.empty())
        return ToUtf8(mapped);
    return (ssl ? "ldaps://" : "ldap://") + ToUtf8(host) + ":" + std::to_string(port);
}

ULONG Connect(LDAP* ld, wldap_bridge::Wait timeout, void** handle)
{
    wldap_connection& c = *ld->ld_connection;
    std::lock_guard<std::mutex> const lock(c.mutex);
    if (!c.ld) {
        std::string const url = ResolveUrl(c.host, c.port, c.ssl);
        bool const tls = StartsWith(url, "ldaps://");
        bool const local = StartsWith(url, "ldapi://");
        // What the caller asked to be protected must be: SSL is TLS; sign
        // and seal, which is not reproduced, is TLS or the local socket.
        if ((c.ssl && !tls) || ((c.encrypt || c.sign) && !tls && !local))
            return Fail(ld, LDAP_CONFIDENTIALITY_REQUIRED);
        void* opened = nullptr;
        int const rc = wldap_bridge::Open(url, timeout, &opened);
        if (rc != 0)
            return Fail(ld, static_cast<ULONG>(rc));
        c.ld = opened;
        c.local = local;
        c.descriptor = wldap_bridge::Descriptor(opened);
    }
    *handle = c.ld;
    return LDAP_SUCCESS;
}

ULONG Handle(LDAP* ld, void** handle, Serial& serial)
{
    if (!ld || !ld->ld_connection)
        return Fail(nullptr, LDAP_PARAM_ERROR);
    serial = Serial(ld->ld_connection->operations);
    return Connect(ld, {}, handle);
}

ULONG Done(LDAP* ld, int code)
{
    auto const c = static_cast<ULONG>(code);
    if (c != LDAP_SUCCESS)
        return Fail(ld, c);
    Fail(nullptr, LDAP_SUCCESS);
    return c;
}

} // namespace wldap_detail

using wldap_detail::Fail;

namespace {

LDAP* MakeHandle(wchar_t const* hostName, ULONG portNumber, bool ssl)
{
    if (!hostName || !*hostName) {
        Fail(nullptr, LDAP_PARAM_ERROR);
        return nullptr;
    }
    auto* ld = new LDAP{};
    ld->ld_connection = new wldap_connection;
    ld->ld_connection->host = hostName;
    ld->ld_connection->port = portNumber != 0 ? portNumber : (ssl ? LDAP_SSL_PORT : LDAP_PORT);
    ld->ld_connection->ssl = ssl;
    ld->ld_host = wldap_detail::DupNarrow(wldap_detail::ToUtf8(hostName));
    ld->ld_version = LDAP_VERSION2;
    Fail(nullptr, LDAP_SUCCESS);
    return ld;
}

// A boolean option: LDAP_OPT_ON/LDAP_OPT_OFF themselves, or a ULONG's address.
bool OnOff(void const* value)
{
    if (value == LDAP_OPT_ON)
        return true;
    if (value == LDAP_OPT_OFF)
        return false;
    return *static_cast<ULONG const*>(value) != 0;
}

} // namespace

LDAP* ldap_initW(wchar_t const* hostName, ULONG portNumber) { return MakeHandle(hostName, portNumber, false); }

LDAP* ldap_sslinitW(wchar_t const* hostName, ULONG portNumber, int secure)
{
    return MakeHandle(hostName, portNumber, secure != 0);
}

ULONG ldap_connect(LDAP* ld, l_timeval* timeout)
{
    if (!ld || !ld->ld_connection)
        return Fail(nullptr, LDAP_PARAM_ERROR);
    wldap_bridge::Wait wait;
    if (timeout)
        wait = {timeout->tv_sec, timeout->tv_usec};
    void* handle = nullptr;
    return wldap_detail::Done(ld, static_cast<int>(wldap_detail::Connect(ld, wait, &handle)));
}

ULONG ldap_unbind(LDAP* ld)
{
    if (!ld)
        return Fail(nullptr, LDAP_PARAM_ERROR);
    if (ld->ld_connection) {
        wldap_bridge::Close(ld->ld_connection->ld);
        delete ld->ld_connection;
    }
    delete[] ld->ld_host;
    delete ld;
    return LDAP_SUCCESS;
}

ULONG ldap_unbind_s(LDAP* ld) { return ldap_unbind(ld); }

ULONG ldap_set_optionW(LDAP* ld, int option, void const* invalue)
{
    if (!ld || !ld->ld_connection)
        return Fail(nullptr, LDAP_PARAM_ERROR);
    wldap_connection& c = *ld->ld_connection;
    std::lock_guard<std::mutex> const lock(c.mutex);
    switch (option) {
    case LDAP_OPT_VERSION: {
        if (!invalue)
            return Fail(ld, LDAP_PARAM_ERROR);
        ULONG const v = *static_cast<ULONG const*>(invalue);
        if (v != LDAP_VERSION2 && v != LDAP_VERSION3)
            return Fail(ld, LDAP_PARAM_ERROR);
        ld->ld_version = v;
        return LDAP_SUCCESS;
    }
    case LDAP_OPT_REFERRALS:
        c.referrals = invalue == LDAP_OPT_ON    ? 1
                      : invalue == LDAP_OPT_OFF ? 0
                                                : *static_cast<ULONG const*>(invalue);
        return LDAP_SUCCESS;
    case LDAP_OPT_SSL:
        if (c.ld && OnOff(invalue) != c.ssl)
            return Fail(ld, LDAP_UNWILLING_TO_PERFORM);
        c.ssl = OnOff(invalue);
        return LDAP_SUCCESS;
    case LDAP_OPT_ENCRYPT:
        c.encrypt = OnOff(invalue);
        return LDAP_SUCCESS;
    case LDAP_OPT_SIGN:
        c.sign = OnOff(invalue);
        return LDAP_SUCCESS;
    case LDAP_OPT_SIZELIMIT:
    case LDAP_OPT_TIMELIMIT:
        if (!invalue)
            return Fail(ld, LDAP_PARAM_ERROR);
        (option == LDAP_OPT_SIZELIMIT ? c.sizeLimit : c.timeLimit) = *static_cast<ULONG const*>(invalue);
        return LDAP_SUCCESS;
    default:
        return Fail(ld, LDAP_PARAM_ERROR);
    }
}

ULONG ldap_get_optionW(LDAP* ld, int option, void* outvalue)
{
    if (!ld || !ld->ld_connection || !outvalue)
        return Fail(ld, LDAP_PARAM_ERROR);
    wldap_connection& c = *ld->ld_connection;
    // The server's text is the last operation's: read between operations.
    wldap_detail::Serial serial;
    if (option == LDAP_OPT_SERVER_ERROR)
        serial = wldap_detail::Serial(c.operations);
    std::lock_guard<std::mutex> const lock(c.mutex);
    auto* out = static_cast<ULONG*>(outvalue);
    switch (option) {
    case LDAP_OPT_VERSION:
        *out = ld->ld_version;
        return LDAP_SUCCESS;
    case LDAP_OPT_REFERRALS:
        *out = c.referrals;
        return LDAP_SUCCESS;
    case LDAP_OPT_SSL:
        *out = c.ssl ? 1 : 0;
        return LDAP_SUCCESS;
    case LDAP_OPT_ENCRYPT:
        *out = c.encrypt ? 1 : 0;
        return LDAP_SUCCESS;
    case LDAP_OPT_SIGN:
        *out = c.sign ? 1 : 0;
        return LDAP_SUCCESS;
    case LDAP_OPT_SIZELIMIT:
        *out = c.sizeLimit;
        return LDAP_SUCCESS;
    case LDAP_OPT_TIMELIMIT:
        *out = c.timeLimit;
        return LDAP_SUCCESS;
    case LDAP_OPT_ERROR_NUMBER:
        *out = ld->ld_errno;
        return LDAP_SUCCESS;
    case LDAP_OPT_HOST_NAME:
        // The handle's own text, as Windows hands it out: not to be freed.
        *static_cast<wchar_t const**>(outvalue) = c.host.c_str();
        return LDAP_SUCCESS;
    case LDAP_OPT_SERVER_ERROR: {
        std::string const text = c.ld ? wldap_bridge::Diagnostic(c.ld) : std::string();
        *static_cast<wchar_t**>(outvalue) =
            text.empty() ? nullptr : wldap_detail::DupWide(wldap_detail::FromUtf8(text));
        return LDAP_SUCCESS;
    }
    case LDAP_OPT_SOCKET:
        if (!c.ld || c.descriptor < 0)
            return Fail(ld, LDAP_SERVER_DOWN);
        *static_cast<SOCKET*>(outvalue) = static_cast<SOCKET>(c.descriptor);
        return LDAP_SUCCESS;
    default:
        return Fail(ld, LDAP_PARAM_ERROR);
    }
}

namespace {

std::string EscapeFilterValue(std::string const& value)
{
    static char const hex[] = "0123456789abcdef";
    std::string out;
    for (char ch : value) {
        auto const b = static_cast<unsigned char>(ch);
        if (b == '*' || b == '(' || b == ')' || b == '\\' || b == 0) {
            out.push_back('\\');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// "DC=dom,DC=example" as "dom.example"; empty when the DN is not all DC=.
std::string DnsNameOf(std::string const& dn)
{
    std::string out;
    std::size_t pos = 0;
    while (pos < dn.size()) {
        std::size_t const comma = dn.find(',', pos);
        std::string part = dn.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        while (!part.empty() && part.front() == ' ')
            part.erase(part.begin());
        if (part.size() < 3 || std::tolower(static_cast<unsigned char>(part[0])) != 'd' ||
            std::tolower(static_cast<unsigned char>(part[1])) != 'c' || part[2] != '=')
            return {};
        if (!out.empty())
            out.push_back('.');
        out += part.substr(3);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return out;
}

bool SameIgnoringCase(std::string const& a, std::string const& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool DomainMatches(std::string const& domain, std::string const& namingContext)
{
    if (domain.empty())
        return true;
    std::string const dns = DnsNameOf(namingContext);
    if (dns.empty())
        return false;
    return SameIgnoringCase(domain, dns) || SameIgnoringCase(domain, dns.substr(0, dns.find('.')));
}

std::vector<std::string> SearchDns(void* h, std::string const& base, std::string const& filter, int scope,
                                   std::vector<std::string> const& attrs, int sizeLimit,
                                   std::vector<std::vector<std::string>>* values)
{
    std::vector<std::string> dns;
    void* res = nullptr;
    wldap_bridge::Search(h, &base, scope, filter, &attrs, false, {}, {}, {30, 0}, sizeLimit, &res);
    if (!res)
        return dns;
    for (void* e = wldap_bridge::FirstEntry(h, res); e; e = wldap_bridge::NextEntry(h, e)) {
        dns.push_back(wldap_bridge::EntryDn(h, e).value_or(std::string()));
        if (values) {
            for (std::string const& a : attrs) {
                auto v = wldap_bridge::Values(h, e, a);
                values->push_back(v ? *v : std::vector<std::string>());
            }
        }
    }
    wldap_bridge::MessageFree(res);
    return dns;
}

// The one entry whose sAMAccountName is user, in the naming contexts the
// domain names; empty when there is none or more than one.
std::string FindAccount(void* h, std::string const& user, std::string const& domain)
{
    std::vector<std::vector<std::string>> rootValues;
    SearchDns(h, "", "(objectClass=*)", 0, {"defaultNamingContext", "namingContexts"}, 0, &rootValues);
    std::vector<std::string> contexts;
    if (rootValues.size() == 2) {
        contexts = rootValues[0];
        if (contexts.empty())
            contexts = rootValues[1];
    }
    std::vector<std::string> found;
    for (std::string const& nc : contexts) {
        if (!DomainMatches(domain, nc))
            continue;
        for (std::string& dn : SearchDns(h, nc, "(sAMAccountName=" + EscapeFilterValue(user) + ")", 2, {"1.1"}, 2,
                                         nullptr))
            found.push_back(std::move(dn));
    }
    return found.size() == 1 ? found.front() : std::string();
}

ULONG BindAccount(LDAP* ld, void* h, std::string const& user, std::string const& domain,
                  std::string const* password)
{
    std::string const dn = FindAccount(h, user, domain);
    if (dn.empty())
        return wldap_detail::Done(ld, static_cast<int>(LDAP_INVALID_CREDENTIALS));
    return wldap_detail::Done(ld, wldap_bridge::SimpleBind(h, dn, password));
}

// The UTF-8 copy of a password, wiped when it goes.
struct PlainPassword {
    std::string text;
    PlainPassword() = default;
    PlainPassword(PlainPassword const&) = delete;
    PlainPassword& operator=(PlainPassword const&) = delete;
    ~PlainPassword()
    {
        volatile char* p = text.data();
        for (std::size_t i = 0; i < text.size(); ++i)
            p[i] = 0;
    }
};

// "DOM\user", "user@dom" or "user" into user and domain.
void SplitAccount(std::wstring const& name, std::wstring& user, std::wstring& domain)
{
    std::size_t const slash = name.find(L'\\');
    if (slash != std::wstring::npos) {
        domain = name.substr(0, slash);
        user = name.substr(slash + 1);
        return;
    }
    std::size_t const at = name.find(L'@');
    if (at != std::wstring::npos) {
        user = name.substr(0, at);
        domain = name.substr(at + 1);
        return;
    }
    user = name;
    domain.clear();
}

} // namespace

ULONG ldap_bind_sW(LDAP* ld, wchar_t const* dn, wchar_t const* cred, ULONG method)
{
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (ULONG const rc = wldap_detail::Handle(ld, &h, serial); rc != LDAP_SUCCESS)
        return rc;
    if (method == LDAP_AUTH_SIMPLE)
        return ldap_simple_bind_sW(ld, dn, cred);
    if (method != LDAP_AUTH_NEGOTIATE)
        return Fail(ld, LDAP_AUTH_METHOD_NOT_SUPPORTED);
    if (!cred)
        return wldap_detail::Done(ld, wldap_bridge::SaslExternal(h));
    auto const* id = reinterpret_cast<SEC_WINNT_AUTH_IDENTITY_W const*>(cred);
    if ((id->Flags & SEC_WINNT_AUTH_IDENTITY_UNICODE) == 0)
        return Fail(ld, LDAP_PARAM_ERROR);
    std::wstring const user = id->User ? std::wstring(id->User, id->UserLength) : std::wstring();
    std::wstring const domain = id->Domain ? std::wstring(id->Domain, id->DomainLength) : std::wstring();
    if (user.empty())
        return wldap_detail::Done(ld, wldap_bridge::SaslExternal(h));
    PlainPassword password;
    if (id->Password)
        password.text = wldap_detail::ToUtf8(std::wstring_view(id->Password, id->PasswordLength));
    return BindAccount(ld, h, wldap_detail::ToUtf8(user), wldap_detail::ToUtf8(domain), &password.text);
}

ULONG ldap_simple_bind_sW(LDAP* ld, wchar_t const* dn, wchar_t const* passwd)
{
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (ULONG const rc = wldap_detail::Handle(ld, &h, serial); rc != LDAP_SUCCESS)
        return rc;
    PlainPassword password;
    password.text = wldap_detail::ToUtf8(passwd);
    if (!dn || !*dn)
        return wldap_detail::Done(ld, wldap_bridge::SimpleBind(h, {}, passwd ? &password.text : nullptr));
    std::wstring const name(dn);
    if (name.find(L'=') != std::wstring::npos)
        return wldap_detail::Done(ld, wldap_bridge::SimpleBind(h, wldap_detail::ToUtf8(name), &password.text));
    std::wstring user;
    std::wstring domain;
    SplitAccount(name, user, domain);
    return BindAccount(ld, h, wldap_detail::ToUtf8(user), wldap_detail::ToUtf8(domain), &password.text);
}

namespace {

std::mutex g_textMutex;

} // namespace

wchar_t const* ldap_err2stringW(ULONG err)
{
    // Each text is made once and kept, so that the pointer stays valid.
    static std::map<ULONG, std::wstring> texts;
    std::lock_guard<std::mutex> const lock(g_textMutex);
    auto it = texts.find(err);
    if (it == texts.end())
        it = texts.emplace(err, wldap_detail::FromUtf8(ldap_err2stringA(err))).first;
    return it->second.c_str();
}

char const* ldap_err2stringA(ULONG err)
{
    if (err > 0x7FFFFFFF)
        return "Unknown error";
    return wldap_bridge::ErrorText(static_cast<int>(err));
}
