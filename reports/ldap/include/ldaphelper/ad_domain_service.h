#pragma once
// How the agent finds a global-catalog server when it has no server name:
// the product's directory store named in the registry, else a global
// catalog of this computer's domain that accepts a directory-service bind.
// Every failure is traced through the layer's trace handler and raised
// through its exception handler (ldaphelper/trace.h, ldaphelper/exceptions.h).

#include <cstdint>
#include <deque>
#include <string>

#include "platform/types.h"

namespace LdapHelper {

// The report plug-ins have a server record of the same name with other
// members (ldaphelper/session.h); the agent's lives in an inline namespace so
// that a program holding both keeps them apart.
inline namespace agent {

struct CGcServerInfo {
    std::wstring Server;     // DNS host name
    std::int32_t Port = 0;   // LDAP port of the global catalog
    std::int32_t SSLPort = 0;
    std::wstring DomainDN;   // empty when the server was found in the domain
};

// Stateless: make one for each call.
class CAdDomainService {
public:
    // This computer's DNS domain name; empty outside a domain.
    std::wstring GetCurrentDomainName();
    // The DNS host names of the domain's controllers (only global catalogs
    // when onlyGc), in the directory's order. An empty domain binds to this
    // computer's own.
    std::deque<std::wstring> GetDcList(std::wstring const& domain, bool onlyGc);
    // A global catalog as the locator names it, without the leading "\\".
    std::wstring GetFirstDc(std::wstring const& domain, bool force);
    // A global catalog of this computer's domain that accepts a bind.
    std::wstring GetDcName(bool force);
    bool TestDcAccess(std::wstring const& name);
};

// The directory store's server when HKLM "Software\Dunmarrow\Vantorel 5\LDS"
// exists (its gcName, gcPort and gcSSLPort; DomainDN "Vantorel-GC"), else a
// reachable global catalog of the domain on ports 3268 and 3269.
CGcServerInfo get_GC_server(bool force);

// The context, ": " and the system's message for the Win32 code, without
// trailing line breaks.
std::string FormatErrorText(DWORD code, std::string const& context);

} // namespace agent
} // namespace LdapHelper
