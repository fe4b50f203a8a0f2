#include <algorithm>
#include <cwchar>

#include "ko/strings.h"
#include "ldap_owners.h"
#include "ldaphelper/exceptions.h"
#include "ldaphelper/globals.h"
#include "ldaphelper/ldap_object.h"
#include "ldaphelper/ldap_session.h"
#include "ldaphelper/trace.h"
#include "platform/format.h"
#include "platform/winsock.h"
#include "reports/report_helpers.h"

namespace LdapHelper {

namespace {

constexpr ULONG kNoConnectTimeout = 0xFFFFFFFF;

wchar_t const* session_text_or(wchar_t const* text, wchar_t const* fallback)
{
    return text && *text ? text : fallback;
}

// A wide text for the client, which wants no null for an empty name.
std::wstring session_host(CGcServerInfo const& server) { return server.name; }

} // namespace

void ldap_unbinder::operator()(LDAP* connection) const noexcept
{
    ULONG const result = ldap_unbind(connection);
    if (result != 0)
        LDAP_TRACE(false, L"ldap_unbind returned: %d", result);
}

LdapSession::LdapSession(CGcServerInfo const& server, bool ssl, wchar_t const* user, wchar_t const* password,
                         ULONG connect_timeout, bool simple)
    : m_server(server), m_ssl(ssl), m_simple(simple)
{
    init_connection();
    resolve_user(user);
    m_search_timeout = read_search_timeout();
    LDAP_TRACE(false, L"Try open session to '%s:%d'; User: %s Password: %s)", m_server.name.c_str(), port_in_use(),
               session_text_or(user, L"<NULL>"), password && *password ? L"<present>" : L"<NULL>");
    connect(connect_timeout);
    m_cancel_hook = std::make_unique<CReportCancelHook>([this] { cancel(); });
    if (m_simple)
        simple_bind(user, password);
    else
        bind(user, password);
    m_root = read_root_dn();
}

LdapSession::~LdapSession()
{
    LDAP_TRACE(false, L"Close session with '%s:%d'", m_server.name.c_str(), port_in_use());
}

void LdapSession::init_connection()
{
    std::wstring const host = session_host(m_server);
    LDAP* const handle = m_ssl ? ldap_sslinitW(host.c_str(), m_server.ssl_port, 1)
                               : ldap_initW(host.c_str(), m_server.port);
    if (!handle) {
        ULONG const code = LdapGetLastError();
        LDAP_TRACE(true, m_ssl ? L"ldap_sslinit returned: %08X %s" : L"ldap_init returned: %08X %s", code,
                   ldap_err2stringW(code));
        raise_error(code, ldap_err2stringA(code), __FILE__, __LINE__);
    }
    m_connection.reset(handle);
}

void LdapSession::resolve_user(wchar_t const* user)
{
    if (user && *user) {
        m_user_name = user;
        return;
    }
    std::wstring name;
    DWORD const error = GetCurUserName(name);
    if (error != 0) {
        LDAP_TRACE(true, L"Can't get current user name. Error: %08X", error);
        m_user_name.clear();
        return;
    }
    m_user_name = name;
}

void LdapSession::set_option(int option, wchar_t const* name, void const* value)
{
    ULONG const code = ldap_set_optionW(m_connection.get(), option, value);
    if (code != 0) {
        LDAP_TRACE(true, L"ldap_set_option %d(%s) returned error: %08X %s", option, name, code,
                   ldap_err2stringW(code));
        raise_error(code, get_server_error(code), __FILE__, __LINE__);
    }
}

void LdapSession::get_option(int option, wchar_t const* name, void* value)
{
    ULONG const code = ldap_get_optionW(m_connection.get(), option, value);
    if (code != 0) {
        LDAP_TRACE(true, L"ldap_get_option %d(%s) returned error: %08X %s", option, name, code,
                   ldap_err2stringW(code));
        raise_error(code, get_server_error(code), __FILE__, __LINE__);
    }
}

void LdapSession::connect(ULONG timeout)
{
    ULONG const version = LDAP_VERSION3;
    set_option(LDAP_OPT_PROTOCOL_VERSION, L"LDAP_OPT_PROTOCOL_VERSION", &version);
    // Referrals are never chased: a referred server would get the bind's
    // credentials, and it may be anybody's.
    set_option(LDAP_OPT_REFERRALS, L"LDAP_OPT_REFERRALS", LDAP_OPT_OFF);
    if (m_ssl) {
        ULONG current = 0;
        get_option(LDAP_OPT_SSL, L"LDAP_OPT_SSL", &current);
        if (current != 1)
            set_option(LDAP_OPT_SSL, L"LDAP_OPT_SSL", LDAP_OPT_ON);
    } else {
        set_option(LDAP_OPT_ENCRYPT, L"LDAP_OPT_ENCRYPT", LDAP_OPT_ON);
    }
    l_timeval limit{static_cast<LONG>(timeout), 0};
    ULONG const code = ldap_connect(m_connection.get(), timeout == kNoConnectTimeout ? nullptr : &limit);
    if (code != 0) {
        LDAP_TRACE(true, L"ldap_connect error: %08X %s", code, ldap_err2stringW(code));
        raise_error(code, get_server_error(code), __FILE__, __LINE__);
    }
    // Kept for cancel, which must not wait for the client while it waits
    // for the server. The connection is never made again.
    SOCKET socket = 0;
    if (ldap_get_optionW(m_connection.get(), LDAP_OPT_SOCKET, &socket) == 0) {
        m_socket = socket;
        m_socket_known.store(true);
    }
    char const* const host = m_connection->ld_host;
    LDAP_TRACE(false, L"ldap_connect success to server: %S", host ? host : "NULL");
}

void LdapSession::bind(wchar_t const* user, wchar_t const* password)
{
    ULONG code = 0;
    if (!user || !*user) {
        code = ldap_bind_sW(m_connection.get(), nullptr, nullptr, LDAP_AUTH_NEGOTIATE);
    } else {
        std::wstring const whole = user;
        std::wstring account = whole;
        std::wstring domain;
        std::size_t const backslash = whole.find(L'\\');
        std::size_t const at = whole.find(L'@');
        if (backslash != std::wstring::npos) {
            domain = whole.substr(0, backslash);
            account = whole.substr(backslash + 1);
        } else if (at != std::wstring::npos) {
            account = whole.substr(0, at);
            domain = whole.substr(at + 1);
        }
        std::wstring secret = password ? password : L"";
        SEC_WINNT_AUTH_IDENTITY_W identity{};
        identity.User = account.data();
        identity.UserLength = static_cast<ULONG>(account.size());
        identity.Domain = domain.data();
        identity.DomainLength = static_cast<ULONG>(domain.size());
        identity.Password = password ? secret.data() : nullptr;
        identity.PasswordLength = password ? static_cast<ULONG>(secret.size()) : 0;
        identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
        code = ldap_bind_sW(m_connection.get(), nullptr, reinterpret_cast<wchar_t const*>(&identity),
                            LDAP_AUTH_NEGOTIATE);
        std::fill(secret.begin(), secret.end(), L'\0');
    }
    if (code != 0) {
        LDAP_TRACE(true, L"ldap_bind_s: %08X %s", code, ldap_err2stringW(code));
        raise_error(code, get_server_error(code), __FILE__, __LINE__);
    }
}

void LdapSession::simple_bind(wchar_t const* user, wchar_t const* password)
{
    if (!user || !*user) {
        bind(nullptr, nullptr);
        return;
    }
    ULONG const code = ldap_simple_bind_sW(m_connection.get(), user, password);
    if (code != 0) {
        LDAP_TRACE(true, L"ldap_simple_bind_s: %08X %s", code, ldap_err2stringW(code));
        raise_error(code, get_server_error(code), __FILE__, __LINE__);
    }
}

std::wstring LdapSession::read_root_dn()
{
    object_ptr const root_entry = open_object(nullptr, root_attributes, false);
    if (!root_entry) {
        constexpr ULONG kNoSuchObject = 32;
        LDAP_TRACE(true, L"Root object not found: %08X %s", kNoSuchObject, ldap_err2stringW(kNoSuchObject));
        // Whoever may not read the root may not use the directory at all.
        raise_error(LDAP_INSUFFICIENT_RIGHTS, get_server_error(kNoSuchObject), __FILE__, __LINE__);
    }
    return root_entry->get(root_attributes.front().c_str()).as_text();
}

std::string LdapSession::get_server_error(ULONG code)
{
    text_owner server_text;
    ULONG const result = ldap_get_optionW(m_connection.get(), LDAP_OPT_SERVER_ERROR, server_text.out());
    if (result != 0)
        LDAP_TRACE(true, L"Get server error failed: ldap_get_option returned error: %08X %s", result,
                   ldap_err2stringW(result));
    else
        LDAP_TRACE(true, L"Server error: %s", server_text ? server_text.get() : L"");
    wchar_t const* const shown = result == 0 && server_text && *server_text.get() ? server_text.get() : L"<empty>";
    std::wstring const text =
        platform::FormatW(L"Server: '%s:%u' User: '%s' Error: %s (0x%0.2X). Server error: %s", m_server.name.c_str(),
                          port_in_use(), m_user_name.c_str(), ldap_err2stringW(code), code, shown);
    try {
        return as_string(text);
    } catch (std::exception const&) {
        return {};
    }
}

void LdapSession::cancel() noexcept
{
    if (m_socket_known.load())
        winsock::shutdown(static_cast<winsock::SOCKET>(m_socket), winsock::SD_RECEIVE);
}

session_ptr LdapSession::connect_as(wchar_t const* user, wchar_t const* password)
{
    return std::make_shared<LdapSession>(m_server, m_ssl, user, password, kNoConnectTimeout, false);
}

object_ptr LdapSession::add_object(wchar_t const* dn, wchar_t const* object_class)
{
    LDAP_TRACE(false, L"Add object (dn: %s, objectClass: %s)", dn ? dn : L"NULL", object_class ? object_class : L"");
    std::shared_ptr<LdapObject> created;
    try {
        created = std::make_shared<LdapObject>(this, dn);
        attr_value const value(object_class);
        created->store_read_value(L"objectClass", value);
        created->put(L"objectClass", value);
    } catch (std::exception const&) {
        LDAP_TRACE(true, L"LdapSession::add_object: %08X %s", LDAP_NO_MEMORY, ldap_err2stringW(LDAP_NO_MEMORY));
        raise_error(LDAP_NO_MEMORY, get_server_error(LDAP_NO_MEMORY), __FILE__, __LINE__);
    }
    return created;
}

void LdapSession::remove_object(wchar_t const* dn)
{
    LDAP_TRACE(false, L"Remove object: %s", dn ? dn : L"NULL");
    if (!dn)
        raise_error(LDAP_INVALID_DN_SYNTAX, get_server_error(LDAP_INVALID_DN_SYNTAX), __FILE__, __LINE__);
    LDAPControlW tree_delete{ldap_oid(LDAP_SERVER_TREE_DELETE_OID_W), {0, nullptr}, TRUE};
    PLDAPControlW controls[] = {&tree_delete, nullptr};
    ULONG const code = ldap_delete_ext_sW(m_connection.get(), dn, controls, nullptr);
    if (code == LDAP_NO_SUCH_OBJECT) {
        LDAP_TRACE(true, L"Object '%s' NOT FOUND! Nothing to remove.", dn);
        return;
    }
    if (code != 0) {
        LDAP_TRACE(true, L"ldap_delete_ext_s: %08X %s", code, ldap_err2stringW(code));
        raise_error(code, get_server_error(code), __FILE__, __LINE__);
    }
}

namespace {

// The first RDN of a DN as written and what follows its separator; no RDN
// when the DN does not start with one.
void session_split_dn(std::wstring const& dn, std::wstring& rdn, std::wstring& parent)
{
    rdn.clear();
    parent.clear();
    bool quoted = false;
    std::size_t end = dn.size();
    for (std::size_t i = 0; i < dn.size(); ++i) {
        wchar_t const c = dn[i];
        if (c == L'\\') {
            ++i;
            continue;
        }
        if (c == L'"')
            quoted = !quoted;
        else if (!quoted && (c == L',' || c == L';')) {
            end = i;
            break;
        }
    }
    std::wstring const first = dn.substr(0, end);
    std::size_t const equals = first.find(L'=');
    if (quoted || equals == std::wstring::npos || equals == 0)
        return;
    rdn = first;
    if (end < dn.size())
        parent = dn.substr(end + 1);
}

} // namespace

void LdapSession::rename_object(wchar_t const* old_dn, wchar_t const* new_dn)
{
    TLock const hold(m_lock);
    LDAP_TRACE(false, L"Rename object(old_dn: %s new_dn: %s)", old_dn ? old_dn : L"NULL", new_dn ? new_dn : L"NULL");
    std::wstring rdn;
    std::wstring parent;
    session_split_dn(new_dn ? new_dn : L"", rdn, parent);
    ULONG const code =
        ldap_rename_ext_sW(m_connection.get(), old_dn, rdn.c_str(), parent.c_str(), 1, nullptr, nullptr);
    if (code != 0) {
        LDAP_TRACE(true, L"ldap_rename_ext_s: %08X %s", code, ldap_err2stringW(code));
        raise_error(code, get_server_error(code), __FILE__, __LINE__);
    }
}

} // namespace LdapHelper
