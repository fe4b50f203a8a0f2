#pragma once
// Scoped owners of what the LDAP client hands out, each released with the
// client's matching function; movable, not copyable.

#include <utility>

#include "ldaphelper/ldap_object.h"
#include "platform/winldap.h"

namespace LdapHelper {

template <class T, class Release>
class ldap_owner {
public:
    ldap_owner() noexcept = default;
    explicit ldap_owner(T* value) noexcept : m_value(value) {}
    ldap_owner(ldap_owner&& other) noexcept : m_value(std::exchange(other.m_value, nullptr)) {}
    ldap_owner& operator=(ldap_owner&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_value = std::exchange(other.m_value, nullptr);
        }
        return *this;
    }
    ldap_owner(ldap_owner const&) = delete;
    ldap_owner& operator=(ldap_owner const&) = delete;
    ~ldap_owner() { reset(); }

    T* get() const noexcept { return m_value; }
    // For the client to fill; anything held before is released.
    T** out() noexcept
    {
        reset();
        return &m_value;
    }
    void reset(T* value = nullptr) noexcept
    {
        if (m_value)
            Release()(m_value);
        m_value = value;
    }
    explicit operator bool() const noexcept { return m_value != nullptr; }

private:
    T* m_value = nullptr;
};

struct ldap_message_release {
    void operator()(LDAPMessage* message) const noexcept { ldap_msgfree(message); }
};
struct ldap_text_release {
    void operator()(wchar_t* text) const noexcept { ldap_memfreeW(text); }
};
struct ldap_values_release {
    void operator()(berval** values) const noexcept { ldap_value_free_len(values); }
};
struct ldap_controls_release {
    void operator()(LDAPControlW** controls) const noexcept { ldap_controls_freeW(controls); }
};
struct ldap_ber_with_buffer_release {
    void operator()(BerElement* ber) const noexcept { ber_free(ber, 1); }
};
struct ldap_ber_release {
    void operator()(BerElement* ber) const noexcept { ber_free(ber, 0); }
};

using message_owner = ldap_owner<LDAPMessage, ldap_message_release>;
using text_owner = ldap_owner<wchar_t, ldap_text_release>;
using values_owner = ldap_owner<berval*, ldap_values_release>;
using controls_owner = ldap_owner<LDAPControlW*, ldap_controls_release>;
using ber_buffer_owner = ldap_owner<BerElement, ldap_ber_with_buffer_release>;
using ber_owner = ldap_owner<BerElement, ldap_ber_release>;

// The wide OID constants as the client's control record takes them.
inline wchar_t* ldap_oid(wchar_t const* oid) noexcept { return const_cast<wchar_t*>(oid); }

} // namespace LdapHelper
