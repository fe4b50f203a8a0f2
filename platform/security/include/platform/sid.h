#pragma once
// Security identifiers in Windows' binary layout: a revision byte (1), the
// number of sub-authorities (at most 15), a six-byte identifier authority in
// big-endian order and then the sub-authorities as 32-bit little-endian values.
// A SID of n sub-authorities takes 8 + 4n bytes; the largest one 68.
//
// Where Windows leaves the last error undefined, these functions set one:
// IsValidSid and EqualSid give ERROR_INVALID_SID (1337) for a malformed SID, and
// EqualSid gives 0 when two valid SIDs differ.

#include "platform/types.h"

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

struct SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
};
using PSID = void*;

inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

// Identifier authorities.
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NULL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 0}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_LOCAL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 2}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_CREATOR_SID_AUTHORITY = {{0, 0, 0, 0, 0, 3}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_MANDATORY_LABEL_AUTHORITY = {{0, 0, 0, 0, 0, 16}};

// Relative identifiers the system names.
inline constexpr DWORD SECURITY_NULL_RID = 0;
inline constexpr DWORD SECURITY_WORLD_RID = 0;
inline constexpr DWORD SECURITY_LOCAL_RID = 0;
inline constexpr DWORD SECURITY_CREATOR_OWNER_RID = 0;
inline constexpr DWORD SECURITY_CREATOR_GROUP_RID = 1;
inline constexpr DWORD SECURITY_DIALUP_RID = 1;
inline constexpr DWORD SECURITY_NETWORK_RID = 2;
inline constexpr DWORD SECURITY_BATCH_RID = 3;
inline constexpr DWORD SECURITY_INTERACTIVE_RID = 4;
inline constexpr DWORD SECURITY_LOGON_IDS_RID = 5;
inline constexpr DWORD SECURITY_SERVICE_RID = 6;
inline constexpr DWORD SECURITY_ANONYMOUS_LOGON_RID = 7;
inline constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
inline constexpr DWORD SECURITY_LOCAL_SERVICE_RID = 19;
inline constexpr DWORD SECURITY_NETWORK_SERVICE_RID = 20;
inline constexpr DWORD SECURITY_NT_NON_UNIQUE = 21;
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr DWORD DOMAIN_USER_RID_ADMIN = 500;
inline constexpr DWORD DOMAIN_USER_RID_GUEST = 501;
inline constexpr DWORD DOMAIN_GROUP_RID_ADMINS = 512;
inline constexpr DWORD DOMAIN_GROUP_RID_USERS = 513;
inline constexpr DWORD DOMAIN_GROUP_RID_COMPUTERS = 515;
inline constexpr DWORD DOMAIN_GROUP_RID_CONTROLLERS = 516;
inline constexpr DWORD DOMAIN_GROUP_RID_ENTERPRISE_ADMINS = 519;
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
inline constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
inline constexpr DWORD DOMAIN_ALIAS_RID_GUESTS = 546;
inline constexpr DWORD DOMAIN_ALIAS_RID_POWER_USERS = 547;

// Fills a new SID of up to eight sub-authorities (the unused ones are ignored);
// more than eight fail with ERROR_INVALID_PARAMETER. The SID is released with FreeSid.
BOOL AllocateAndInitializeSid(SID_IDENTIFIER_AUTHORITY const* authority, BYTE subAuthorityCount, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7,
                              PSID* sid);
// Null on success; the SID itself when it was not made by AllocateAndInitializeSid.
void* FreeSid(PSID sid);

// Sets revision, count and authority; the sub-authorities are left for the caller.
BOOL InitializeSid(PSID sid, SID_IDENTIFIER_AUTHORITY const* authority, BYTE subAuthorityCount);
DWORD GetSidLengthRequired(BYTE subAuthorityCount);
// 8 + 4 * count as the SID says, without checking it; 0 for a null pointer.
DWORD GetLengthSid(PSID sid);
BOOL IsValidSid(PSID sid);
BOOL EqualSid(PSID first, PSID second);
// ERROR_INSUFFICIENT_BUFFER when the destination is shorter than the source SID.
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);

// Pointers into a valid SID; null, with ERROR_INVALID_SID for a malformed SID
// or ERROR_INVALID_PARAMETER for an index past its count.
DWORD* GetSidSubAuthority(PSID sid, DWORD index);
BYTE* GetSidSubAuthorityCount(PSID sid);
SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid);
