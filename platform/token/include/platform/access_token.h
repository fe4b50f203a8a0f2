#pragma once
// Access tokens as kernel objects, in process: the process token, whose user
// is the host account the process runs as (its SID from the account store),
// and impersonation tokens that threads carry while they act for a client.
//
// The process token holds the account's user SID; its host groups (primary
// and supplementary), Everyone, Authenticated Users and BUILTIN\Users (with
// BUILTIN\Administrators, as owner, for root), all mandatory and enabled; and
// the privileges of its kind of account, each disabled but
// SeChangeNotifyPrivilege (and for root SeImpersonatePrivilege and
// SeCreateGlobalPrivilege). An administrator (root) holds every privilege but
// SeCreateTokenPrivilege, SeTcbPrivilege and the hive privileges
// SeBackupPrivilege and SeRestorePrivilege, which are held exactly when the
// registry says the process may load hives (platform/registry_privilege.h);
// another account holds SeShutdownPrivilege, SeChangeNotifyPrivilege,
// SeUndockPrivilege, SeIncreaseWorkingSetPrivilege and SeTimeZonePrivilege.
// The token is made again when the machine root changes, since the SIDs
// belong to the machine.
//
// Tokens have no security descriptor here: any access asked for is granted.
// GetTokenInformation writes Windows' layouts (SID_AND_ATTRIBUTES and the
// SIDs they point to in the same buffer); a buffer too small fails with
// ERROR_INSUFFICIENT_BUFFER and the needed size.

#include <string>

#include "platform/access_rights.h"
#include "platform/security_attributes.h"
#include "platform/sid.h"
#include "platform/types.h"

inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
inline constexpr DWORD TOKEN_ADJUST_SESSIONID = 0x0100;
inline constexpr DWORD TOKEN_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x01FF;
inline constexpr DWORD TOKEN_READ = STANDARD_RIGHTS_READ | TOKEN_QUERY;
inline constexpr DWORD TOKEN_WRITE =
    STANDARD_RIGHTS_WRITE | TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_GROUPS | TOKEN_ADJUST_DEFAULT;
inline constexpr DWORD TOKEN_EXECUTE = STANDARD_RIGHTS_EXECUTE;

inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;
inline constexpr DWORD SE_PRIVILEGE_USED_FOR_ACCESS = 0x80000000;

inline constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
inline constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
inline constexpr DWORD SE_GROUP_OWNER = 0x00000008;
inline constexpr DWORD SE_GROUP_USE_FOR_DENY_ONLY = 0x00000010;
inline constexpr DWORD SE_GROUP_LOGON_ID = 0xC0000000;

inline constexpr DWORD ERROR_NO_IMPERSONATION_TOKEN = 1309;
inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr DWORD ERROR_BAD_IMPERSONATION_LEVEL = 1346;
inline constexpr DWORD ERROR_CANT_OPEN_ANONYMOUS = 1347;
inline constexpr DWORD ERROR_BAD_TOKEN_TYPE = 1349;

enum TOKEN_TYPE : int {
    TokenPrimary = 1,
    TokenImpersonation = 2,
};

enum SECURITY_IMPERSONATION_LEVEL : int {
    SecurityAnonymous = 0,
    SecurityIdentification = 1,
    SecurityImpersonation = 2,
    SecurityDelegation = 3,
};

enum TOKEN_INFORMATION_CLASS : int {
    TokenUser = 1,
    TokenGroups = 2,
    TokenPrivileges = 3,
    TokenOwner = 4,
    TokenPrimaryGroup = 5,
    TokenDefaultDacl = 6,
    TokenSource = 7,
    TokenType = 8,
    TokenImpersonationLevel = 9,
    TokenStatistics = 10,
    TokenRestrictedSids = 11,
    TokenSessionId = 12,
    TokenElevationType = 18,
    TokenElevation = 20,
};

enum TOKEN_ELEVATION_TYPE : int {
    TokenElevationTypeDefault = 1,
    TokenElevationTypeFull = 2,
    TokenElevationTypeLimited = 3,
};

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
using PLUID = LUID*;

struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};

struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};

struct TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
};

struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

struct TOKEN_OWNER {
    PSID Owner;
};

struct TOKEN_PRIMARY_GROUP {
    PSID PrimaryGroup;
};

struct TOKEN_ELEVATION {
    DWORD TokenIsElevated;
};

// Only this process's own token can be opened (PROCESS_QUERY_INFORMATION or
// PROCESS_QUERY_LIMITED_INFORMATION on its handle); another process's gives
// ERROR_ACCESS_DENIED.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
// The thread's impersonation token; ERROR_NO_TOKEN when it impersonates no
// one, ERROR_CANT_OPEN_ANONYMOUS for an anonymous one. A thread is named by
// its handle (THREAD_QUERY_INFORMATION).
BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, HANDLE* token);

// TokenUser, TokenGroups, TokenPrivileges, TokenOwner, TokenPrimaryGroup,
// TokenType, TokenImpersonationLevel (impersonation tokens only), TokenSessionId,
// TokenElevationType and TokenElevation; other classes give
// ERROR_INVALID_PARAMETER. Needs TOKEN_QUERY.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, void* information,
                         DWORD informationLength, DWORD* returnLength);

// Changes apply to the token object, which every handle to it shares. A
// privilege the token does not hold is passed over: the call succeeds and the
// last error is ERROR_NOT_ALL_ASSIGNED (else ERROR_SUCCESS). SE_PRIVILEGE_REMOVED
// takes the privilege away for good. previousState receives the privileges
// that changed, with their former attributes. Needs TOKEN_ADJUST_PRIVILEGES
// (and TOKEN_QUERY for previousState).
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength);

// A new token object with the same contents. A level above an impersonation
// token's own fails with ERROR_BAD_IMPERSONATION_LEVEL. Needs TOKEN_DUPLICATE.
BOOL DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess, SECURITY_ATTRIBUTES* attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* newToken);
BOOL DuplicateToken(HANDLE existingToken, SECURITY_IMPERSONATION_LEVEL level, HANDLE* newToken);

// Impersonation of the calling thread. A primary token is duplicated into an
// impersonation token first. SetThreadToken takes impersonation tokens only
// (ERROR_BAD_TOKEN_TYPE) and a null token reverts; a null thread is the
// calling one.
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level);
BOOL SetThreadToken(HANDLE* thread, HANDLE token);
BOOL RevertToSelf();

BOOL AllocateLocallyUniqueId(LUID* luid);

namespace platform {

// A primary token for an account of the account store (the web front end
// builds its callers' tokens with it): the user, Everyone, Authenticated
// Users and BUILTIN\Users, and the given groups, all enabled; the privileges
// of an ordinary account. Null with ERROR_INVALID_SID for a malformed SID.
HANDLE CreateAccountToken(PSID user, PSID const* groups = nullptr, DWORD groupCount = 0);
// The token of an authenticated Kerberos principal: CreateAccountToken for
// the account and groups AccountOfPrincipal (account_store.h) gives it. Null
// with ERROR_NONE_MAPPED when the principal has no account.
HANDLE CreatePrincipalToken(std::string const& principal);

// Whether the token in force for the calling thread (its impersonation token,
// else the process token) holds the privilege and has it enabled.
bool PrivilegeEnabled(LUID const& privilege);

} // namespace platform
