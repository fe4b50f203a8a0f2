#pragma once
// A directory entry over the platform's LDAP client.

#include <map>
#include <memory>
#include <string>

#include "ldaphelper/object.h"
#include "platform/winldap.h"

namespace LdapHelper {

class LdapSession;

struct ldap_berval_freer {
    void operator()(berval* value) const noexcept;
};
using ldap_value_owner = std::unique_ptr<berval, ldap_berval_freer>;

class LdapObject : public object {
public:
    // The session must outlive the object.
    LdapObject(LdapSession* owner, wchar_t const* dn);
    LdapObject(LdapObject const&) = delete;
    LdapObject& operator=(LdapObject const&) = delete;

    LdapHelper::session* session() const override;
    attr_value get(wchar_t const* name) const override;
    void put(wchar_t const* name, attr_value const& value) override;
    void remove(wchar_t const* name) override;
    void commit() override;
    bool is_new() const override;
    bool is_absent(wchar_t const* name) const override;
    bool is_modified() const override;
    std::wstring dn() const override { return m_dn; }
    security_descriptor get_sd() const override;
    void set_sd(security_descriptor const& descriptor, ULONG flags) override;

    // Where a search puts the values it read.
    void store_read_value(wchar_t const* name, attr_value const& value);

private:
    using value_map = std::map<std::wstring, attr_value>;

    LDAP* m_connection;
    LdapSession* m_session;
    std::wstring m_dn;
    value_map m_read;
    value_map m_pending;
    LDAPControlW m_write_control{};
    ldap_value_owner m_write_control_value;
};

// The descriptor-flags control's value: a BER sequence of the one integer.
// Traces and raises when it cannot be made.
ldap_value_owner make_sd_flags_value(ULONG flags);

} // namespace LdapHelper
