#include <cstring>
#include <optional>
#include <vector>

#include "platform/access_rights.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/object_security.h"
#include "platform/security_descriptor.h"
#include "platform/sid.h"
#include "token_object.h"

namespace {

constexpr DWORD kGenericBits = GENERIC_ALL | GENERIC_EXECUTE | GENERIC_WRITE | GENERIC_READ;
constexpr std::size_t kHeaderSize = sizeof(SECURITY_DESCRIPTOR_RELATIVE);

template <class T>
T Read(BYTE const* data, std::size_t at)
{
    T value;
    std::memcpy(&value, data + at, sizeof value);
    return value;
}

// The length of a SID at the offset, or 0 when it does not fit or is no SID.
std::size_t SidLength(BYTE const* data, std::size_t size, std::size_t at)
{
    if (at > size || size - at < 8)
        return 0;
    std::size_t const length = 8 + 4 * static_cast<std::size_t>(data[at + 1]);
    if (data[at] != 1 || data[at + 1] > 15 || size - at < length)
        return 0;
    return length;
}

struct Ace {
    BYTE type;
    BYTE flags;
    DWORD mask;
    std::vector<BYTE> sid;
};

struct Descriptor {
    std::vector<BYTE> owner;
    bool nullDacl = true;
    std::vector<Ace> dacl;
};

std::optional<Descriptor> Parse(BYTE const* data, std::size_t size)
{
    if (!data || size < kHeaderSize)
        return std::nullopt;
    auto const header = Read<SECURITY_DESCRIPTOR_RELATIVE>(data, 0);
    if (header.Revision != 1 || !(header.Control & SE_SELF_RELATIVE))
        return std::nullopt;
    Descriptor d;
    for (DWORD const offset : {header.Owner, header.Group}) {
        if (offset == 0)
            continue;
        std::size_t const length = SidLength(data, size, offset);
        if (length == 0)
            return std::nullopt;
        if (offset == header.Owner)
            d.owner.assign(data + offset, data + offset + length);
    }
    if (!(header.Control & SE_DACL_PRESENT) || header.Dacl == 0)
        return d;
    std::size_t const at = header.Dacl;
    if (at > size || size - at < sizeof(ACL))
        return std::nullopt;
    auto const acl = Read<ACL>(data, at);
    if ((acl.AclRevision != 2 && acl.AclRevision != 4) || acl.AclSize < sizeof(ACL) || size - at < acl.AclSize)
        return std::nullopt;
    d.nullDacl = false;
    std::size_t position = at + sizeof(ACL);
    std::size_t const end = at + acl.AclSize;
    for (WORD i = 0; i < acl.AceCount; ++i) {
        if (end - position < sizeof(ACE_HEADER))
            return std::nullopt;
        auto const ace = Read<ACE_HEADER>(data, position);
        if (ace.AceSize < sizeof(ACE_HEADER) || end - position < ace.AceSize)
            return std::nullopt;
        if (ace.AceType == ACCESS_ALLOWED_ACE_TYPE || ace.AceType == ACCESS_DENIED_ACE_TYPE) {
            std::size_t const sidAt = position + 8;
            if (ace.AceSize < 8 + 8)
                return std::nullopt;
            std::size_t const length = SidLength(data, position + ace.AceSize, sidAt);
            if (length == 0)
                return std::nullopt;
            d.dacl.push_back({ace.AceType, ace.AceFlags, Read<DWORD>(data, position + 4),
                              std::vector<BYTE>(data + sidAt, data + sidAt + length)});
        }
        // ACEs of other kinds (audit, object, callback) do not take part.
        position += ace.AceSize;
    }
    return d;
}

// The extent a descriptor at the pointer claims for itself.
std::size_t ClaimedSize(BYTE const* data)
{
    auto const header = Read<SECURITY_DESCRIPTOR_RELATIVE>(data, 0);
    std::size_t extent = kHeaderSize;
    for (DWORD const offset : {header.Owner, header.Group})
        if (offset != 0)
            extent = std::max<std::size_t>(extent, offset + 8 + 4 * static_cast<std::size_t>(data[offset + 1]));
    if ((header.Control & SE_DACL_PRESENT) && header.Dacl != 0)
        extent = std::max<std::size_t>(extent, header.Dacl + std::max<std::size_t>(sizeof(ACL), Read<WORD>(data, header.Dacl + 2)));
    return extent;
}

struct Identity {
    std::vector<std::vector<BYTE>> allow; // the user and the enabled groups
    std::vector<std::vector<BYTE>> deny;  // those and the deny-only groups
};

std::optional<Identity> IdentityOf(HANDLE token, DWORD& error)
{
    auto query = [&](TOKEN_INFORMATION_CLASS kind) -> std::optional<std::vector<BYTE>> {
        DWORD length = 0;
        GetTokenInformation(token, kind, nullptr, 0, &length);
        std::vector<BYTE> buffer(length);
        if (length == 0 || !GetTokenInformation(token, kind, buffer.data(), length, &length)) {
            error = GetLastError();
            return std::nullopt;
        }
        return buffer;
    };
    std::optional<std::vector<BYTE>> const type = query(TokenType);
    if (!type)
        return std::nullopt;
    if (Read<DWORD>(type->data(), 0) != static_cast<DWORD>(TokenImpersonation)) {
        error = ERROR_NO_IMPERSONATION_TOKEN;
        return std::nullopt;
    }
    std::optional<std::vector<BYTE>> const user = query(TokenUser);
    std::optional<std::vector<BYTE>> const groups = query(TokenGroups);
    if (!user || !groups)
        return std::nullopt;
    Identity identity;
    auto copy = [](PSID sid) {
        auto const* bytes = static_cast<BYTE const*>(sid);
        return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
    };
    auto const* tokenUser = reinterpret_cast<TOKEN_USER const*>(user->data());
    identity.allow.push_back(copy(tokenUser->User.Sid));
    auto const* tokenGroups = reinterpret_cast<TOKEN_GROUPS const*>(groups->data());
    for (DWORD i = 0; i < tokenGroups->GroupCount; ++i) {
        SID_AND_ATTRIBUTES const& group = tokenGroups->Groups[i];
        if (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY)
            identity.deny.push_back(copy(group.Sid));
        else if (group.Attributes & SE_GROUP_ENABLED)
            identity.allow.push_back(copy(group.Sid));
    }
    identity.deny.insert(identity.deny.end(), identity.allow.begin(), identity.allow.end());
    return identity;
}

bool Holds(std::vector<std::vector<BYTE>> const& sids, std::vector<BYTE> const& sid)
{
    for (auto const& candidate : sids)
        if (candidate == sid)
            return true;
    return false;
}

// ERROR_SUCCESS with the outcome, or the error of a check that could not run.
DWORD Check(Descriptor const& d, Identity const& who, DWORD desired, GENERIC_MAPPING const& mapping,
            DWORD& granted, bool& status)
{
    bool const maximum = (desired & MAXIMUM_ALLOWED) != 0;
    DWORD const wanted = desired & ~(MAXIMUM_ALLOWED | ACCESS_SYSTEM_SECURITY);
    bool const systemSecurity = (desired & ACCESS_SYSTEM_SECURITY) != 0;
    DWORD allowed = 0, denied = 0;
    if (d.nullDacl) {
        allowed = maximum ? mapping.GenericAll | wanted : wanted;
    } else {
        if (!d.owner.empty() && Holds(who.allow, d.owner))
            allowed |= READ_CONTROL | WRITE_DAC;
        for (Ace const& ace : d.dacl) {
            if (ace.flags & INHERIT_ONLY_ACE)
                continue;
            DWORD mask = ace.mask;
            MapGenericMask(&mask, &mapping);
            if (ace.type == ACCESS_ALLOWED_ACE_TYPE && Holds(who.allow, ace.sid))
                allowed |= mask & ~denied;
            else if (ace.type == ACCESS_DENIED_ACE_TYPE && Holds(who.deny, ace.sid))
                denied |= mask & ~allowed;
            // Without MAXIMUM_ALLOWED the walk ends once the request is settled.
            if (!maximum && ((wanted & ~allowed) == 0 || (wanted & denied) != 0))
                break;
        }
    }
    bool const complete = (wanted & ~allowed) == 0 && !systemSecurity;
    DWORD const result = maximum ? allowed : wanted;
    status = complete && result != 0;
    granted = status ? result : 0;
    return ERROR_SUCCESS;
}

} // namespace

void MapGenericMask(DWORD* accessMask, GENERIC_MAPPING const* genericMapping)
{
    DWORD mask = *accessMask;
    if (mask & GENERIC_READ)
        mask |= genericMapping->GenericRead;
    if (mask & GENERIC_WRITE)
        mask |= genericMapping->GenericWrite;
    if (mask & GENERIC_EXECUTE)
        mask |= genericMapping->GenericExecute;
    if (mask & GENERIC_ALL)
        mask |= genericMapping->GenericAll;
    *accessMask = mask & ~kGenericBits;
}

namespace platform {

bool IsValidSecurityDescriptorBytes(BYTE const* data, std::size_t size) { return Parse(data, size).has_value(); }

DWORD AccessCheckBytes(BYTE const* data, std::size_t size, HANDLE clientToken, DWORD desiredAccess,
                       GENERIC_MAPPING const& mapping, DWORD& grantedAccess, bool& accessStatus)
{
    grantedAccess = 0;
    accessStatus = false;
    if (desiredAccess & kGenericBits)
        return ERROR_GENERIC_NOT_MAPPED;
    DWORD error = ERROR_SUCCESS;
    std::optional<Identity> const who = IdentityOf(clientToken, error);
    if (!who)
        return error;
    std::optional<Descriptor> const descriptor = Parse(data, size);
    if (!descriptor)
        return ERROR_INVALID_SECURITY_DESCR;
    return Check(*descriptor, *who, desiredAccess, mapping, grantedAccess, accessStatus);
}

} // namespace platform

BOOL AccessCheck(PSECURITY_DESCRIPTOR securityDescriptor, HANDLE clientToken, DWORD desiredAccess,
                 PGENERIC_MAPPING genericMapping, PPRIVILEGE_SET privilegeSet, DWORD* privilegeSetLength,
                 DWORD* grantedAccess, BOOL* accessStatus)
{
    if (!securityDescriptor || !genericMapping || !privilegeSetLength || !grantedAccess || !accessStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (*privilegeSetLength < sizeof(PRIVILEGE_SET) || !privilegeSet) {
        *privilegeSetLength = sizeof(PRIVILEGE_SET);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto const* data = static_cast<BYTE const*>(securityDescriptor);
    auto const header = Read<SECURITY_DESCRIPTOR_RELATIVE>(data, 0);
    std::size_t const size = header.Control & SE_SELF_RELATIVE ? ClaimedSize(data) : kHeaderSize;
    DWORD granted = 0;
    bool status = false;
    DWORD const error =
        platform::AccessCheckBytes(data, size, clientToken, desiredAccess, *genericMapping, granted, status);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    privilegeSet->PrivilegeCount = 0;
    privilegeSet->Control = 0;
    *grantedAccess = granted;
    *accessStatus = status ? TRUE : FALSE;
    SetLastError(status ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
    return TRUE;
}

namespace {

// Named objects are checked against the token in force on the calling
// thread, as the kernel checks an open.
std::size_t ObjectDescriptorLength(void const* descriptor)
{
    DWORD const length = GetSecurityDescriptorLength(const_cast<void*>(descriptor));
    auto const* bytes = static_cast<BYTE const*>(descriptor);
    return length > 0 && Parse(bytes, length) ? length : 0;
}

DWORD CheckObjectAccess(unsigned char const* data, std::size_t size, DWORD access,
                        platform::kernel::GenericMapping const& mapping)
{
    std::shared_ptr<platform::token::Token> const token = platform::token::EffectiveToken();
    std::optional<Descriptor> const descriptor = Parse(data, size);
    if (!token || !descriptor)
        return ERROR_SUCCESS;
    Identity who;
    who.allow.push_back(token->user);
    for (platform::token::Group const& group : token->groups) {
        if (group.attributes & SE_GROUP_USE_FOR_DENY_ONLY)
            who.deny.push_back(group.sid);
        else if (group.attributes & SE_GROUP_ENABLED)
            who.allow.push_back(group.sid);
    }
    who.deny.insert(who.deny.end(), who.allow.begin(), who.allow.end());
    GENERIC_MAPPING const generic{mapping.read, mapping.write, mapping.execute, mapping.all};
    DWORD granted = 0;
    bool status = false;
    if (Check(*descriptor, who, access, generic, granted, status) != ERROR_SUCCESS || !status)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

platform::kernel::ObjectSecurity const kObjectSecurity{ObjectDescriptorLength, CheckObjectAccess};

[[maybe_unused]] bool const s_objectSecurity = (platform::kernel::SetObjectSecurity(&kObjectSecurity), true);

} // namespace
