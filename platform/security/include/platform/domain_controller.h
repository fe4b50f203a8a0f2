#pragma once
// Finding a controller of the domain this machine is a member of, as
// configured in account_store.h. Without a configured domain, or for a domain
// name that is neither the configured flat nor DNS name, DsGetDcNameW answers
// ERROR_NO_SUCH_DOMAIN (1355). Nothing is asked of the network: the answer is
// the configured controller, or with DS_GC_SERVER_REQUIRED the configured
// global catalog.

#include "platform/com.h"
#include "platform/types.h"

struct DOMAIN_CONTROLLER_INFOW {
    wchar_t* DomainControllerName;    // "\\" and the controller's DNS (or flat) name
    wchar_t* DomainControllerAddress; // "\\" and its address
    ULONG DomainControllerAddressType;
    GUID DomainGuid;
    wchar_t* DomainName;              // DNS name, or the flat name with DS_RETURN_FLAT_NAME
    wchar_t* DnsForestName;
    ULONG Flags;
    wchar_t* DcSiteName;
    wchar_t* ClientSiteName;
};
using PDOMAIN_CONTROLLER_INFOW = DOMAIN_CONTROLLER_INFOW*;

using NET_API_STATUS = DWORD;
inline constexpr NET_API_STATUS NERR_Success = 0;

// Flags of the request.
inline constexpr ULONG DS_FORCE_REDISCOVERY = 0x00000001;
inline constexpr ULONG DS_DIRECTORY_SERVICE_REQUIRED = 0x00000010;
inline constexpr ULONG DS_DIRECTORY_SERVICE_PREFERRED = 0x00000020;
inline constexpr ULONG DS_GC_SERVER_REQUIRED = 0x00000040;
inline constexpr ULONG DS_PDC_REQUIRED = 0x00000080;
inline constexpr ULONG DS_BACKGROUND_ONLY = 0x00000100;
inline constexpr ULONG DS_IP_REQUIRED = 0x00000200;
inline constexpr ULONG DS_KDC_REQUIRED = 0x00000400;
inline constexpr ULONG DS_TIMESERV_REQUIRED = 0x00000800;
inline constexpr ULONG DS_WRITABLE_REQUIRED = 0x00001000;
inline constexpr ULONG DS_GOOD_TIMESERV_PREFERRED = 0x00002000;
inline constexpr ULONG DS_AVOID_SELF = 0x00004000;
inline constexpr ULONG DS_ONLY_LDAP_NEEDED = 0x00008000;
inline constexpr ULONG DS_IS_FLAT_NAME = 0x00010000;
inline constexpr ULONG DS_IS_DNS_NAME = 0x00020000;
inline constexpr ULONG DS_RETURN_DNS_NAME = 0x40000000;
inline constexpr ULONG DS_RETURN_FLAT_NAME = 0x80000000;

// Flags of the answer.
inline constexpr ULONG DS_PDC_FLAG = 0x00000001;
inline constexpr ULONG DS_GC_FLAG = 0x00000004;
inline constexpr ULONG DS_LDAP_FLAG = 0x00000008;
inline constexpr ULONG DS_DS_FLAG = 0x00000010;
inline constexpr ULONG DS_KDC_FLAG = 0x00000020;
inline constexpr ULONG DS_TIMESERV_FLAG = 0x00000040;
inline constexpr ULONG DS_CLOSEST_FLAG = 0x00000080;
inline constexpr ULONG DS_WRITABLE_FLAG = 0x00000100;
inline constexpr ULONG DS_DNS_CONTROLLER_FLAG = 0x20000000;
inline constexpr ULONG DS_DNS_DOMAIN_FLAG = 0x40000000;
inline constexpr ULONG DS_DNS_FOREST_FLAG = 0x80000000;

inline constexpr ULONG DS_INET_ADDRESS = 1;
inline constexpr ULONG DS_NETBIOS_ADDRESS = 2;

// The computer name must be null, empty or this computer; another fails with
// ERROR_BAD_NETPATH. Both DS_IS_ names, or both DS_RETURN_ names, fail with
// ERROR_INVALID_FLAGS. The answer is one block released with NetApiBufferFree.
DWORD DsGetDcNameW(wchar_t const* computerName, wchar_t const* domainName, GUID const* domainGuid,
                   wchar_t const* siteName, ULONG flags, PDOMAIN_CONTROLLER_INFOW* info);

NET_API_STATUS NetApiBufferAllocate(DWORD bytes, void** buffer);
// ERROR_INVALID_PARAMETER for a block NetApiBufferAllocate did not hand out.
NET_API_STATUS NetApiBufferFree(void* buffer);
