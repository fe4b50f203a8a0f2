#include "platform/security_descriptor.h"

#include <cstddef>
#include <cstring>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/sid.h"

namespace {

struct SelfRelativeHeader {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};
static_assert(sizeof(SelfRelativeHeader) == 20);

BOOL DescriptorFail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

SECURITY_DESCRIPTOR* AbsoluteDescriptor(PSECURITY_DESCRIPTOR descriptor)
{
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION || (sd->Control & SE_SELF_RELATIVE)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    return sd;
}

DWORD AclBytes(PACL acl) { return acl ? acl->AclSize : 0; }

// The part of a descriptor at an offset of a self-relative one, or the
// pointer of an absolute one.
void* DescriptorPart(PSECURITY_DESCRIPTOR descriptor, std::size_t which)
{
    auto const* header = static_cast<SelfRelativeHeader const*>(descriptor);
    if (header->Control & SE_SELF_RELATIVE) {
        DWORD const offsets[] = {header->Owner, header->Group, header->Sacl, header->Dacl};
        DWORD const offset = offsets[which];
        return offset ? static_cast<BYTE*>(descriptor) + offset : nullptr;
    }
    auto const* sd = static_cast<SECURITY_DESCRIPTOR const*>(descriptor);
    void* const parts[] = {sd->Owner, sd->Group, sd->Sacl, sd->Dacl};
    return parts[which];
}

bool DescriptorValid(PSECURITY_DESCRIPTOR descriptor)
{
    auto const* header = static_cast<SelfRelativeHeader const*>(descriptor);
    if (!header || header->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return false;
    }
    return true;
}

} // namespace

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision)
{
    if (!descriptor)
        return DescriptorFail(ERROR_INVALID_PARAMETER);
    if (revision != SECURITY_DESCRIPTOR_REVISION)
        return DescriptorFail(ERROR_UNKNOWN_REVISION);
    *static_cast<SECURITY_DESCRIPTOR*>(descriptor) = SECURITY_DESCRIPTOR{SECURITY_DESCRIPTOR_REVISION, 0, 0,
                                                                         nullptr, nullptr, nullptr, nullptr};
    return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted)
{
    SECURITY_DESCRIPTOR* const sd = AbsoluteDescriptor(descriptor);
    if (!sd)
        return FALSE;
    sd->Owner = owner;
    sd->Control = static_cast<WORD>(defaulted ? sd->Control | SE_OWNER_DEFAULTED : sd->Control & ~SE_OWNER_DEFAULTED);
    return TRUE;
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID group, BOOL defaulted)
{
    SECURITY_DESCRIPTOR* const sd = AbsoluteDescriptor(descriptor);
    if (!sd)
        return FALSE;
    sd->Group = group;
    sd->Control = static_cast<WORD>(defaulted ? sd->Control | SE_GROUP_DEFAULTED : sd->Control & ~SE_GROUP_DEFAULTED);
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted)
{
    SECURITY_DESCRIPTOR* const sd = AbsoluteDescriptor(descriptor);
    if (!sd)
        return FALSE;
    WORD control = static_cast<WORD>(sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (present) {
        control |= SE_DACL_PRESENT;
        if (defaulted)
            control |= SE_DACL_DEFAULTED;
        sd->Dacl = dacl;
    } else {
        sd->Dacl = nullptr;
    }
    sd->Control = control;
    return TRUE;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, BOOL* defaulted)
{
    if (!DescriptorValid(descriptor) || !owner || !defaulted)
        return DescriptorFail(ERROR_INVALID_PARAMETER);
    *owner = DescriptorPart(descriptor, 0);
    *defaulted = (static_cast<SelfRelativeHeader const*>(descriptor)->Control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group, BOOL* defaulted)
{
    if (!DescriptorValid(descriptor) || !group || !defaulted)
        return DescriptorFail(ERROR_INVALID_PARAMETER);
    *group = DescriptorPart(descriptor, 1);
    *defaulted = (static_cast<SelfRelativeHeader const*>(descriptor)->Control & SE_GROUP_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, PACL* dacl, BOOL* defaulted)
{
    if (!DescriptorValid(descriptor) || !present || !dacl || !defaulted)
        return DescriptorFail(ERROR_INVALID_PARAMETER);
    WORD const control = static_cast<SelfRelativeHeader const*>(descriptor)->Control;
    *present = (control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *dacl = *present ? static_cast<PACL>(DescriptorPart(descriptor, 3)) : nullptr;
    *defaulted = (control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, WORD* control, DWORD* revision)
{
    if (!DescriptorValid(descriptor) || !control || !revision)
        return DescriptorFail(ERROR_INVALID_PARAMETER);
    auto const* header = static_cast<SelfRelativeHeader const*>(descriptor);
    *control = header->Control;
    *revision = header->Revision;
    return TRUE;
}

BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR selfRelative, DWORD* size)
{
    SECURITY_DESCRIPTOR const* const sd = AbsoluteDescriptor(absolute);
    if (!sd)
        return DescriptorFail(ERROR_BAD_DESCRIPTOR_FORMAT);
    if (!size)
        return DescriptorFail(ERROR_INVALID_PARAMETER);
    DWORD const sacl = AclBytes(sd->Sacl);
    DWORD const dacl = AclBytes(sd->Dacl);
    DWORD const owner = sd->Owner ? GetLengthSid(sd->Owner) : 0;
    DWORD const group = sd->Group ? GetLengthSid(sd->Group) : 0;
    DWORD const needed = sizeof(SelfRelativeHeader) + sacl + dacl + owner + group;
    if (!selfRelative || *size < needed) {
        *size = needed;
        return DescriptorFail(ERROR_INSUFFICIENT_BUFFER);
    }
    auto* bytes = static_cast<BYTE*>(selfRelative);
    SelfRelativeHeader header{sd->Revision, 0, static_cast<WORD>(sd->Control | SE_SELF_RELATIVE), 0, 0, 0, 0};
    DWORD at = sizeof header;
    auto put = [&](void const* part, DWORD length, DWORD& offset) {
        if (!part)
            return;
        std::memcpy(bytes + at, part, length);
        offset = at;
        at += length;
    };
    put(sd->Sacl, sacl, header.Sacl);
    put(sd->Dacl, dacl, header.Dacl);
    put(sd->Owner, owner, header.Owner);
    put(sd->Group, group, header.Group);
    std::memcpy(bytes, &header, sizeof header);
    *size = needed;
    return TRUE;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor)
{
    if (!DescriptorValid(descriptor))
        return 0;
    auto const* header = static_cast<SelfRelativeHeader const*>(descriptor);
    if (!(header->Control & SE_SELF_RELATIVE)) {
        auto const* sd = static_cast<SECURITY_DESCRIPTOR const*>(descriptor);
        return sizeof(SelfRelativeHeader) + AclBytes(sd->Sacl) + AclBytes(sd->Dacl) +
               (sd->Owner ? GetLengthSid(sd->Owner) : 0) + (sd->Group ? GetLengthSid(sd->Group) : 0);
    }
    DWORD end = sizeof(SelfRelativeHeader);
    auto grow = [&end](DWORD offset, DWORD length) {
        if (offset && offset + length > end)
            end = offset + length;
    };
    grow(header->Sacl, header->Sacl ? AclBytes(static_cast<PACL>(DescriptorPart(descriptor, 2))) : 0);
    grow(header->Dacl, header->Dacl ? AclBytes(static_cast<PACL>(DescriptorPart(descriptor, 3))) : 0);
    grow(header->Owner, header->Owner ? GetLengthSid(DescriptorPart(descriptor, 0)) : 0);
    grow(header->Group, header->Group ? GetLengthSid(DescriptorPart(descriptor, 1)) : 0);
    return end;
}

BOOL InitializeAcl(PACL acl, DWORD size, DWORD revision)
{
    if (!acl || size < sizeof(ACL) || size > 0xFFFF)
        return DescriptorFail(ERROR_INSUFFICIENT_BUFFER);
    if (revision != ACL_REVISION && revision != ACL_REVISION_DS)
        return DescriptorFail(ERROR_INVALID_PARAMETER);
    std::memset(acl, 0, sizeof(ACL));
    acl->AclRevision = static_cast<BYTE>(revision);
    acl->AclSize = static_cast<WORD>(size & ~3u);
    return TRUE;
}

BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid)
{
    if (!acl || acl->AclRevision < ACL_REVISION || revision < ACL_REVISION)
        return DescriptorFail(ERROR_INVALID_ACL);
    if (!IsValidSid(sid))
        return DescriptorFail(ERROR_INVALID_SID);
    auto* bytes = reinterpret_cast<BYTE*>(acl);
    DWORD used = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER header;
        std::memcpy(&header, bytes + used, sizeof header);
        used += header.AceSize;
    }
    DWORD const sidLength = GetLengthSid(sid);
    DWORD const aceSize = offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLength;
    if (used + aceSize > acl->AclSize)
        return DescriptorFail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    ACE_HEADER const header{ACCESS_ALLOWED_ACE_TYPE, static_cast<BYTE>(flags), static_cast<WORD>(aceSize)};
    std::memcpy(bytes + used, &header, sizeof header);
    std::memcpy(bytes + used + sizeof header, &mask, sizeof mask);
    std::memcpy(bytes + used + offsetof(ACCESS_ALLOWED_ACE, SidStart), sid, sidLength);
    ++acl->AceCount;
    return TRUE;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid)
{
    return AddAccessAllowedAceEx(acl, revision, 0, mask, sid);
}

BOOL GetAce(PACL acl, DWORD index, void** ace)
{
    if (!acl || !ace || index >= acl->AceCount)
        return DescriptorFail(ERROR_INVALID_PARAMETER);
    auto* bytes = reinterpret_cast<BYTE*>(acl);
    DWORD at = sizeof(ACL);
    for (DWORD i = 0; i < index; ++i) {
        ACE_HEADER header;
        std::memcpy(&header, bytes + at, sizeof header);
        at += header.AceSize;
    }
    *ace = bytes + at;
    return TRUE;
}
