#pragma once
// Binding to a domain controller and translating names, as the directory
// service API does, over the LDAP client (winldap.h).
//
// DsBindW connects to the controller's LDAP port (389, so the endpoint map of
// winldap.h decides where it goes) and binds with the caller's own logon.
// The controller is the name given (leading "\\" stepped over) or, without
// one, the one DsGetDcNameW finds for the DNS domain name (none: this
// computer's domain). The binding keeps the root DSE's defaultNamingContext,
// the naming context names are looked up in. Failures: ERROR_INVALID_PARAMETER
// for a null handle pointer; RPC_S_SERVER_UNAVAILABLE (1722) when the
// controller cannot be reached; ERROR_ACCESS_DENIED when it refuses the bind;
// ERROR_NO_SUCH_DOMAIN when it names no default naming context; DsGetDcNameW's
// own code when no controller is found. The handle is left null on failure.
//
// DsCrackNamesW translates each name on its own (the flags are not read:
// every name is looked up at the controller); the call fails only for bad
// arguments (ERROR_INVALID_PARAMETER), a handle DsBindW did not give
// (ERROR_INVALID_HANDLE), or a pair of formats other than
// DS_SID_OR_SID_HISTORY_NAME to DS_FQDN_1779_NAME (ERROR_NOT_SUPPORTED). A SID
// ("S-1-5-21-...") is searched for as an objectSid below the naming context:
// one entry gives DS_NAME_NO_ERROR with its DN and its domain's DNS name (from
// the DN's DC parts); none, or a text that is no SID, DS_NAME_ERROR_NOT_FOUND;
// several DS_NAME_ERROR_NOT_UNIQUE; a search that fails (the directory gone)
// DS_NAME_ERROR_RESOLVING. The result is one block for DsFreeNameResultW.
//
// DsUnBindW closes the binding and nulls the handle; a handle DsBindW did not
// give (or one already released) is ERROR_INVALID_HANDLE. A binding may be
// used from several threads; it must not be released while in use.

#include "platform/types.h"

enum DS_NAME_FORMAT {
    DS_UNKNOWN_NAME = 0,
    DS_FQDN_1779_NAME = 1,
    DS_NT4_ACCOUNT_NAME = 2,
    DS_DISPLAY_NAME = 3,
    DS_UNIQUE_ID_NAME = 6,
    DS_CANONICAL_NAME = 7,
    DS_USER_PRINCIPAL_NAME = 8,
    DS_CANONICAL_NAME_EX = 9,
    DS_SERVICE_PRINCIPAL_NAME = 10,
    DS_SID_OR_SID_HISTORY_NAME = 11,
    DS_DNS_DOMAIN_NAME = 12,
};

enum DS_NAME_FLAGS {
    DS_NAME_NO_FLAGS = 0x0,
    DS_NAME_FLAG_SYNTACTICAL_ONLY = 0x1,
    DS_NAME_FLAG_EVAL_AT_DC = 0x2,
    DS_NAME_FLAG_GCVERIFY = 0x4,
    DS_NAME_FLAG_TRUST_REFERRAL = 0x8,
};

enum DS_NAME_ERROR {
    DS_NAME_NO_ERROR = 0,
    DS_NAME_ERROR_RESOLVING = 1,
    DS_NAME_ERROR_NOT_FOUND = 2,
    DS_NAME_ERROR_NOT_UNIQUE = 3,
    DS_NAME_ERROR_NO_MAPPING = 4,
    DS_NAME_ERROR_DOMAIN_ONLY = 5,
    DS_NAME_ERROR_NO_SYNTACTICAL_MAPPING = 6,
    DS_NAME_ERROR_TRUST_REFERRAL = 7,
};

struct DS_NAME_RESULT_ITEMW {
    DWORD status;     // a DS_NAME_ERROR
    wchar_t* pDomain; // the domain's DNS name, null when not found
    wchar_t* pName;   // the translated name, null when not found
};
using PDS_NAME_RESULT_ITEMW = DS_NAME_RESULT_ITEMW*;

struct DS_NAME_RESULTW {
    DWORD cItems;
    PDS_NAME_RESULT_ITEMW rItems;
};
using PDS_NAME_RESULTW = DS_NAME_RESULTW*;

DWORD DsBindW(wchar_t const* domainControllerName, wchar_t const* dnsDomainName, HANDLE* phDS);
DWORD DsUnBindW(HANDLE* phDS);
DWORD DsCrackNamesW(HANDLE hDS, DS_NAME_FLAGS flags, DS_NAME_FORMAT formatOffered, DS_NAME_FORMAT formatDesired,
                    DWORD cNames, wchar_t const* const* rpNames, PDS_NAME_RESULTW* ppResult);
// Null is allowed and does nothing.
void DsFreeNameResultW(DS_NAME_RESULTW* pResult);
