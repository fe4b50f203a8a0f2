#pragma once
// Where this machine reaches a directory server named by host and port: the
// key HKEY_LOCAL_MACHINE\SOFTWARE\Velix\Platform\DirectoryEndpoints holds
// REG_SZ values named "host:port" (the host without regard to case) whose
// data is an LDAP URL, such as the local socket of a private server
// ("ldapi://%2Ftmp%2Fyrk.1%2Fldapi") or a loopback port
// ("ldap://127.0.0.1:38911", "ldaps://127.0.0.1:38912"). A (host, port)
// without a value is "ldap://host:port", or "ldaps://host:port" for TLS.
//
// The same key's REG_SZ value "DomainDN", when set, names this server's
// security domain partition ("DC={<id>},DC=Vantorel-GC").

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace Yarrick2 {

std::string ResolveEndpoint(std::wstring const& host, std::uint32_t port, bool tls);
// Sets or, with an empty URL, removes one entry; the registry's code.
LONG SetEndpoint(std::wstring const& host, std::uint32_t port, std::wstring const& url);
// The configured partition DN, or empty.
std::wstring ConfiguredDomainDn();
LONG SetConfiguredDomainDn(std::wstring const& dn);

} // namespace Yarrick2
