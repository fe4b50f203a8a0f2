#pragma once
// The domain controllers of a domain, as the directory service API lists
// them through a binding of DsBindW (ds_names.h).
//
// A controller is what a domain controller's directory holds in its
// configuration naming context (the root DSE's configurationNamingContext):
// an entry of class server below CN=Sites (CN=<name>,CN=Servers,CN=<site>,
// CN=Sites,...) with its DNS name (dNSHostName), its computer entry
// (serverReference) and, as its child, "CN=NTDS Settings" of class nTDSDSA
// whose options bit 1 makes it a global catalog. A server without NTDS
// Settings is no controller and is not listed. The directory holds one
// domain: every controller found is one of it.
//
// DsGetDomainControllerInfoW answers information level 3 only (others
// ERROR_NOT_SUPPORTED), for the binding's domain named by its DNS name (the
// naming context's DC parts) or by this computer's configured domain's flat
// name when that is the same domain; another name, or an empty one, gives
// ERROR_NO_SUCH_DOMAIN, a null one ERROR_INVALID_PARAMETER. A handle DsBindW
// did not give is ERROR_INVALID_HANDLE; a directory that cannot be searched
// RPC_S_SERVER_UNAVAILABLE. The entries come in the directory's order, in
// one block freed with DsFreeDomainControllerInfoW; texts the directory does
// not hold are null. fIsPdc marks the controller this computer's domain
// setting names; fDsEnabled is TRUE, fIsRodc FALSE.

#include "platform/com.h"
#include "platform/types.h"

struct DS_DOMAIN_CONTROLLER_INFO_3W {
    wchar_t* NetbiosName;       // the server entry's name
    wchar_t* DnsHostName;
    wchar_t* SiteName;
    wchar_t* SiteObjectName;
    wchar_t* ComputerObjectName; // serverReference
    wchar_t* ServerObjectName;
    wchar_t* NtdsDsaObjectName;
    BOOL fIsPdc;
    BOOL fDsEnabled;
    BOOL fIsGc;
    BOOL fIsRodc;
    GUID SiteObjectGuid;
    GUID ComputerObjectGuid;
    GUID ServerObjectGuid;
    GUID NtdsDsaObjectGuid;
};
using PDS_DOMAIN_CONTROLLER_INFO_3W = DS_DOMAIN_CONTROLLER_INFO_3W*;

DWORD DsGetDomainControllerInfoW(HANDLE hDs, wchar_t const* domainName, DWORD infoLevel, DWORD* pcOut,
                                 void** ppInfo);
// Null is allowed and does nothing.
void DsFreeDomainControllerInfoW(DWORD infoLevel, DWORD cInfo, void* pInfo);
