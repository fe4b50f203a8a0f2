#include "platform/user_name.h"

#include <cstring>

#include "platform/account_lookup.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "token_object.h"

BOOL GetUserNameW(wchar_t* buffer, DWORD* size)
{
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<BYTE> sid = platform::token::EffectiveToken()->user;
    wchar_t name[256];
    DWORD nameSize = 256;
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (!LookupAccountSidW(nullptr, sid.data(), name, &nameSize, domain, &domainSize, &use)) {
        return FALSE;
    }
    DWORD const needed = nameSize + 1;
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name, needed * sizeof(wchar_t));
    *size = needed;
    return TRUE;
}
