#include "platform/sid.h"

#include <cstring>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"

namespace {

BYTE* Bytes(PSID sid) { return static_cast<BYTE*>(sid); }

bool Valid(PSID sid)
{
    return sid && Bytes(sid)[0] == SID_REVISION && Bytes(sid)[1] <= SID_MAX_SUB_AUTHORITIES;
}

} // namespace

BOOL AllocateAndInitializeSid(SID_IDENTIFIER_AUTHORITY const* authority, BYTE subAuthorityCount, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7,
                              PSID* sid)
{
    if (!authority || !sid || subAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // FreeSid hands it back to the local heap, which refuses what it never gave out.
    void* const memory = LocalAlloc(LMEM_FIXED, GetSidLengthRequired(subAuthorityCount));
    if (!memory)
        return FALSE;
    DWORD const subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
    InitializeSid(memory, authority, subAuthorityCount);
    std::memcpy(Bytes(memory) + 8, subs, 4u * subAuthorityCount);
    *sid = memory;
    return TRUE;
}

void* FreeSid(PSID sid) { return LocalFree(sid); }

BOOL InitializeSid(PSID sid, SID_IDENTIFIER_AUTHORITY const* authority, BYTE subAuthorityCount)
{
    if (!sid || !authority || subAuthorityCount > SID_MAX_SUB_AUTHORITIES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Bytes(sid)[0] = SID_REVISION;
    Bytes(sid)[1] = subAuthorityCount;
    std::memcpy(Bytes(sid) + 2, authority->Value, 6);
    return TRUE;
}

DWORD GetSidLengthRequired(BYTE subAuthorityCount) { return 8 + 4 * DWORD{subAuthorityCount}; }

DWORD GetLengthSid(PSID sid) { return sid ? GetSidLengthRequired(Bytes(sid)[1]) : 0; }

BOOL IsValidSid(PSID sid)
{
    if (!Valid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    return TRUE;
}

BOOL EqualSid(PSID first, PSID second)
{
    if (!Valid(first) || !Valid(second)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    DWORD const length = GetLengthSid(first);
    if (length != GetLengthSid(second) || std::memcmp(first, second, length) != 0) {
        SetLastError(ERROR_SUCCESS);
        return FALSE;
    }
    return TRUE;
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source)
{
    if (!Valid(source)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    DWORD const length = GetLengthSid(source);
    if (destinationLength < length) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (!destination) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memmove(destination, source, length);
    return TRUE;
}

DWORD* GetSidSubAuthority(PSID sid, DWORD index)
{
    if (!Valid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return nullptr;
    }
    if (index >= Bytes(sid)[1]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<DWORD*>(Bytes(sid) + 8 + 4 * index);
}

BYTE* GetSidSubAuthorityCount(PSID sid)
{
    if (!Valid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return Bytes(sid) + 1;
}

SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid)
{
    if (!Valid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<SID_IDENTIFIER_AUTHORITY*>(Bytes(sid) + 2);
}
