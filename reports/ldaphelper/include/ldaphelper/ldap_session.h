#pragma once
// The session over the platform's LDAP client. Only ever made by
// std::make_shared and handed out as a session_ptr.

#include <atomic>
#include <memory>
#include <string>

#include "ko/critical_section.h"
#include "ldaphelper/session.h"
#include "platform/winldap.h"

class CReportCancelHook;

namespace LdapHelper {

class LdapObject;

struct ldap_unbinder {
    void operator()(LDAP* connection) const noexcept;
};
using ldap_connection = std::unique_ptr<LDAP, ldap_unbinder>;

class LdapSession : public session {
public:
    // Connects and binds (simple bind with simple, else Negotiate) and finds
    // the root; throws, leaving nothing behind, when any step fails. A null
    // or empty user binds with the caller's own logon. connect_timeout is in
    // seconds, 0xFFFFFFFF for the client's default.
    LdapSession(CGcServerInfo const& server, bool ssl, wchar_t const* user, wchar_t const* password,
                ULONG connect_timeout, bool simple);
    ~LdapSession() override;
    LdapSession(LdapSession const&) = delete;
    LdapSession& operator=(LdapSession const&) = delete;

    object_ptr add_object(wchar_t const* dn, wchar_t const* object_class) override;
    object_ptr open_object(wchar_t const* dn, attr_list const& attributes, bool show_deleted) override;
    object_list search(search_root const& root, attr_list const& attributes, bool show_deleted) override;
    void fast_search(search_root const& root, attr_list const& attributes, object_list& out,
                     bool show_deleted) override;
    page_handle paged_search(search_root const& root, attr_list const& attributes, ULONG size_limit) override;
    bool next_page(page_handle& handle, ULONG page_size, object_list& out) override;
    object_list dirsync_search(search_root const& root, attr_list const& attributes, cookie& data) override;
    void remove_object(wchar_t const* dn) override;
    void rename_object(wchar_t const* old_dn, wchar_t const* new_dn) override;
    std::wstring root_dn() const override { return m_root; }
    CGcServerInfo server_info() const override { return m_server; }
    bool is_ssl() const override { return m_ssl; }
    bool is_simple_bind() const override { return m_simple; }
    std::string get_server_error(ULONG code) override;
    guid_map get_schema_guids(attr_list const& names) override;
    session_ptr connect_as(wchar_t const* user, wchar_t const* password) override;

    // The client's option calls; a failure is traced and raised.
    void set_option(int option, wchar_t const* name, void const* value);
    void get_option(int option, wchar_t const* name, void* value);

    LDAP* connection() const noexcept { return m_connection.get(); }
    ULONG search_timeout() const noexcept { return m_search_timeout; }
    ULONG port_in_use() const noexcept { return m_ssl ? m_server.ssl_port : m_server.port; }
    std::wstring const& user_name() const noexcept { return m_user_name; }

    // Ends what the connection is doing from another thread: its socket
    // stops receiving, so a call waiting for the server fails at once. The
    // sending side stays, so that nothing written later raises a signal.
    // A session made while a report builds is cancelled so when the build
    // is stopped.
    void cancel() noexcept;

    // One search request with the controls of the layer; data, when given,
    // is the DirSync cookie to send and receives the server's new one.
    object_list search_core(search_root const& root, attr_list const& attributes, bool show_deleted,
                            cookie* data, bool* more);

private:
    void init_connection();
    void resolve_user(wchar_t const* user);
    void connect(ULONG timeout);
    void bind(wchar_t const* user, wchar_t const* password);
    void simple_bind(wchar_t const* user, wchar_t const* password);
    std::wstring read_root_dn();
    bool read_page(page_handle& handle, ULONG page_size, object_list& out);
    void append_entries(LDAPMessage* result, object_list& out);
    wchar_t const* base_dn(search_root const& root) const;

    ldap_connection m_connection;
    std::wstring m_root;
    CGcServerInfo m_server;
    bool m_ssl = false;
    bool m_simple = false;
    std::wstring m_user_name;
    ULONG m_search_timeout = 60;
    TCriticalSection m_lock;
    SOCKET m_socket = 0;
    std::atomic<bool> m_socket_known{false};
    // Gone before the connection: a stopped build cancels no closed session.
    std::unique_ptr<CReportCancelHook> m_cancel_hook;
};

} // namespace LdapHelper
