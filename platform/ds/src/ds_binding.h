#pragma once
// What a binding of DsBindW holds, for the calls that search through it.

#include <string>

#include "platform/types.h"
#include "platform/winldap.h"

namespace platform::ds {

struct Binding {
    LDAP* ld = nullptr;
    std::wstring namingContext;
};

// The binding behind a handle DsBindW gave and DsUnBindW has not released;
// null for any other handle.
Binding* LiveBinding(HANDLE handle);

// The first value of a root DSE attribute, empty when there is none; the
// search's LDAP code in code.
std::wstring RootValue(LDAP* ld, wchar_t const* attribute, ULONG& code);

// The DNS name of the domain a DN lies in: its DC parts joined by dots.
std::wstring DomainOf(std::wstring const& dn);

// A value as the directory gives it (UTF-8) in wide text.
std::wstring FromDirectoryText(char const* bytes, std::size_t size);

} // namespace platform::ds
