#pragma once
// A connection to one directory server, bound with one identity.

#include <memory>
#include <string>

#include "ldaphelper/search.h"
#include "platform/types.h"

namespace LdapHelper {

struct CGcServerInfo {
    std::wstring name;
    std::uint32_t port = 389;
    std::uint32_t ssl_port = 636;
    std::wstring domain_dn; // kept, not used
};

class session {
public:
    virtual ~session() = default;

    virtual object_ptr add_object(wchar_t const* dn, wchar_t const* object_class) = 0;
    // Null reads the root entry; an empty DN the naming context's entry.
    virtual object_ptr open_object(wchar_t const* dn, attr_list const& attributes, bool show_deleted) = 0;
    virtual object_list search(search_root const& root, attr_list const& attributes, bool show_deleted) = 0;
    // Appends every page's objects to out.
    virtual void fast_search(search_root const& root, attr_list const& attributes, object_list& out,
                             bool show_deleted) = 0;
    virtual page_handle paged_search(search_root const& root, attr_list const& attributes, ULONG size_limit) = 0;
    // True when a page was appended to out; false at the end.
    virtual bool next_page(page_handle& handle, ULONG page_size, object_list& out) = 0;
    // data: the previous pass's cookie on entry (empty for a full pass), the new one on return.
    virtual object_list dirsync_search(search_root const& root, attr_list const& attributes, cookie& data) = 0;
    // Deletes the entry with its subtree; a missing entry is no failure.
    virtual void remove_object(wchar_t const* dn) = 0;
    virtual void rename_object(wchar_t const* old_dn, wchar_t const* new_dn) = 0;
    virtual std::wstring root_dn() const = 0;
    virtual CGcServerInfo server_info() const = 0;
    virtual bool is_ssl() const = 0;
    virtual bool is_simple_bind() const = 0;
    // "Server: 'host:port' User: '...' Error: ... (0xNN). Server error: ..."
    virtual std::string get_server_error(ULONG code) = 0;
    virtual guid_map get_schema_guids(attr_list const& names) = 0;
    // A new, independent session to the same server as that user.
    virtual std::shared_ptr<session> connect_as(wchar_t const* user, wchar_t const* password) = 0;
};

using session_ptr = std::shared_ptr<session>;

// "SearchTimeout" under HKLM "Software\Dunmarrow\Vantorel 5\LdapHelper", 60 when unset.
ULONG read_search_timeout();
// A domain controller of the domain (null: this computer's) on ports 389 and 636.
CGcServerInfo get_ADDC_server(wchar_t const* domain, bool force_rediscovery);

} // namespace LdapHelper

// The account name of the caller's logon ("DOMAIN\name"); a Win32 code.
DWORD GetCurUserName(std::wstring& name);
