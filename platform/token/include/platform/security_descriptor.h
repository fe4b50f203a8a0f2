#pragma once
// Self-relative security descriptors in Windows' byte layout, and the access
// check against an impersonation token as Windows evaluates it: the DACL's
// ACEs in order (inherit-only ones skipped, a deny stopping what it names),
// the owner's implicit READ_CONTROL | WRITE_DAC, MAXIMUM_ALLOWED, a NULL DACL
// granting everything and an empty one nothing, generic bits mapped.

#include <string>
#include <vector>

#include "platform/access_token.h"
#include "platform/types.h"

using PSECURITY_DESCRIPTOR = void*;

inline constexpr WORD SE_OWNER_DEFAULTED = 0x0001;
inline constexpr WORD SE_GROUP_DEFAULTED = 0x0002;
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_SACL_PRESENT = 0x0010;
inline constexpr WORD SE_DACL_PROTECTED = 0x1000;
inline constexpr WORD SE_SELF_RELATIVE = 0x8000;

inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
inline constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
inline constexpr BYTE INHERIT_ONLY_ACE = 0x08;
inline constexpr BYTE INHERITED_ACE = 0x10;
inline constexpr BYTE ACL_REVISION = 2;
inline constexpr DWORD SDDL_REVISION_1 = 1;

inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr DWORD ERROR_GENERIC_NOT_MAPPED = 1360;

#pragma pack(push, 1)
struct SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};
struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};
struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    DWORD Mask;
    DWORD SidStart;
};
#pragma pack(pop)

struct GENERIC_MAPPING {
    DWORD GenericRead;
    DWORD GenericWrite;
    DWORD GenericExecute;
    DWORD GenericAll;
};
using PGENERIC_MAPPING = GENERIC_MAPPING*;

struct PRIVILEGE_SET {
    DWORD PrivilegeCount;
    DWORD Control;
    LUID_AND_ATTRIBUTES Privilege[1];
};
using PPRIVILEGE_SET = PRIVILEGE_SET*;

// TRUE when the check ran: accessStatus then tells whether the access is
// granted (grantedAccess holds it; 0 and ERROR_ACCESS_DENIED otherwise).
// FALSE with ERROR_NO_IMPERSONATION_TOKEN for a primary token,
// ERROR_INVALID_SECURITY_DESCR for a descriptor that does not parse,
// ERROR_GENERIC_NOT_MAPPED for generic bits left in desiredAccess, and
// ERROR_INSUFFICIENT_BUFFER (with the needed length) for a privilege set
// smaller than one PRIVILEGE_SET. No privilege is ever used, so
// ACCESS_SYSTEM_SECURITY is never granted. The descriptor is read within
// the bytes its offsets and sizes claim; the caller vouches that they are
// there (platform::IsValidSecurityDescriptorBytes checks a buffer).
BOOL AccessCheck(PSECURITY_DESCRIPTOR securityDescriptor, HANDLE clientToken, DWORD desiredAccess,
                 PGENERIC_MAPPING genericMapping, PPRIVILEGE_SET privilegeSet, DWORD* privilegeSetLength,
                 DWORD* grantedAccess, BOOL* accessStatus);

void MapGenericMask(DWORD* accessMask, GENERIC_MAPPING const* genericMapping);

// Building descriptors: an absolute descriptor points at its owner, group and
// lists; MakeSelfRelativeSD packs them after the 20-byte header, the DACL,
// owner and group in that order.
struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    PSID Owner;
    PSID Group;
    ACL* Sacl;
    ACL* Dacl;
};
using PACL = ACL*;

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD ACL_REVISION_DS = 4;
inline constexpr WORD SE_DACL_DEFAULTED = 0x0008;
inline constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
inline constexpr DWORD ERROR_INVALID_ACL = 1336;
inline constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;
inline constexpr DWORD ERROR_BAD_DESCRIPTOR_FORMAT = 1361;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
// These three take an absolute descriptor (ERROR_INVALID_SECURITY_DESCR for
// a self-relative one).
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted);
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID group, BOOL defaulted);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted);
// Both forms; the results point into the descriptor.
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, BOOL* defaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group, BOOL* defaulted);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, PACL* dacl, BOOL* defaulted);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, WORD* control, DWORD* revision);
// ERROR_INSUFFICIENT_BUFFER with the size needed when the buffer is too small.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR selfRelative, DWORD* size);
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor);

BOOL InitializeAcl(PACL acl, DWORD size, DWORD revision);
// Appends an entry without flags; ERROR_ALLOTTED_SPACE_EXCEEDED when the list
// has no room for it.
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid);
BOOL GetAce(PACL acl, DWORD index, void** ace);

namespace platform {

// Whether the bytes hold a whole self-relative descriptor: every offset and
// size inside the buffer, valid SIDs and ACLs.
bool IsValidSecurityDescriptorBytes(BYTE const* data, std::size_t size);

// The access check over a descriptor of known size, reading nothing outside
// it: ERROR_SUCCESS with the outcome, or the error AccessCheck would give.
DWORD AccessCheckBytes(BYTE const* data, std::size_t size, HANDLE clientToken, DWORD desiredAccess,
                       GENERIC_MAPPING const& mapping, DWORD& grantedAccess, bool& accessStatus);

// A self-relative descriptor from SDDL text ("O:BAG:SYD:(A;;0x5;;;WD)"):
// owner, group, and a DACL of allow and deny ACEs with their flags (OI, CI,
// NP, IO, ID), rights as numbers or the usual letters, SIDs as text or
// two-letter names; "D:NO_ACCESS_CONTROL" is a NULL DACL, "D:" an empty one.
// Empty, with ERROR_INVALID_PARAMETER, for text it cannot read.
std::vector<BYTE> SecurityDescriptorFromSddl(std::wstring const& sddl);

} // namespace platform
