#pragma once
// Security descriptors and access lists in Windows' binary layout, for code
// that builds them to hand to object-creating calls (which keep them as
// metadata only). An absolute descriptor points at its owner, group and
// lists; MakeSelfRelativeSD packs them after a header of offsets:
//
//   self-relative: Revision, Sbz1, Control (with SE_SELF_RELATIVE), then the
//   offsets of owner, group, SACL and DACL (0 for none); the DACL, owner and
//   group follow the 20-byte header in that order.
//   ACL: AclRevision, Sbz1, AclSize, AceCount, Sbz2, then the entries.
//   Access-allowed entry: AceType 0, AceFlags, AceSize, Mask, SID.

#include "platform/sid.h"
#include "platform/types.h"

struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
using PACL = ACL*;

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

struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
};
using PSECURITY_DESCRIPTOR = void*;

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD ACL_REVISION = 2;
inline constexpr DWORD ACL_REVISION_DS = 4;
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr WORD SE_OWNER_DEFAULTED = 0x0001;
inline constexpr WORD SE_GROUP_DEFAULTED = 0x0002;
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_DACL_DEFAULTED = 0x0008;
inline constexpr WORD SE_DACL_PROTECTED = 0x1000;
inline constexpr WORD SE_SELF_RELATIVE = 0x8000;
inline constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;
inline constexpr DWORD ERROR_INVALID_ACL = 1336;
inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr DWORD ERROR_BAD_DESCRIPTOR_FORMAT = 1361;
inline constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;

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
