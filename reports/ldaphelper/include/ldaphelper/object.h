#pragma once
// One directory entry in memory: its name, the values read and the changes
// not yet written back.

#include <memory>
#include <string>
#include <vector>

#include "ldaphelper/attr_value.h"

namespace LdapHelper {

class session;

// A Windows security descriptor in its self-relative byte form, which is
// what the directory stores and what the platform's access check reads.
using security_descriptor = std::vector<unsigned char>;

class object {
public:
    virtual ~object() = default;

    virtual LdapHelper::session* session() const = 0;
    // The pending change of the name, else the value read, else no values.
    virtual attr_value get(wchar_t const* name) const = 0;
    virtual void put(wchar_t const* name, attr_value const& value) = 0;
    // Deletes the attribute at the next commit.
    virtual void remove(wchar_t const* name) = 0;
    // One add request for a new object, else one modify request of the
    // pending changes; nothing without them. Changes stay after a failure.
    virtual void commit() = 0;
    virtual bool is_new() const = 0;
    virtual bool is_absent(wchar_t const* name) const = 0;
    virtual bool is_modified() const = 0;
    virtual std::wstring dn() const = 0;
    // "nTSecurityDescriptor", checked to be a whole descriptor.
    virtual security_descriptor get_sd() const = 0;
    // Stores the descriptor as a pending change; flags other than 0 make
    // every later commit send them in the descriptor-flags control.
    virtual void set_sd(security_descriptor const& descriptor, ULONG flags) = 0;
};

using object_ptr = std::shared_ptr<object>;

} // namespace LdapHelper
