/*
 * Translates SIDs to account names, account names to SIDs, and SIDs to and from their text form,
 * copying each result into strings or vectors so that callers have nothing to free. The account
 * lookups report failure through a code field holding the last error, while the text conversions
 * report it as an empty result. Resolve passes the bytes it finds through Text, so its SID comes
 * back as a string.
 */
#pragma once
// Small wrappers over the lookups for the tests: one call with ample buffers.

#include <string>
#include <vector>

#include "platform/account_lookup.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/sid.h"
#include "platform/sid_string.h"

namespace security_test {

struct Names {
    DWORD code = 0;
    std::wstring name;
    std::wstring domain;
    SID_NAME_USE use = SidTypeInvalid;
};

inline Names NamesOf(PSID sid)
{
    Names result;
    wchar_t name[512];
    wchar_t domain[512];
    DWORD nameSize = 512;
    DWORD domainSize = 512;
    if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &result.use)) {
        result.code = GetLastError();
        return result;
    }
    // The returned size is taken as the character count, so a count that included the terminator
    // would leave a null inside the string.
    result.name.assign(name, nameSize);
    result.domain.assign(domain, domainSize);
    return result;
}

inline Names NamesOf(std::vector<BYTE>& sid) { return NamesOf(sid.data()); }

struct Resolved {
    DWORD code = 0;
    std::wstring sid;
    std::wstring domain;
    SID_NAME_USE use = SidTypeInvalid;
};

inline std::wstring Text(PSID sid)
{
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return L"";
    std::wstring result(text);
    LocalFree(text);
    return result;
}

inline Resolved Resolve(std::wstring const& accountName)
{
    Resolved result;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    wchar_t domain[512];
    DWORD domainSize = 512;
    if (!LookupAccountNameW(nullptr, accountName.c_str(), sid, &sidSize, domain, &domainSize, &result.use)) {
        result.code = GetLastError();
        return result;
    }
    // A SID that cannot be converted leaves this text empty while code stays 0.
    result.sid = Text(sid);
    result.domain.assign(domain, domainSize);
    return result;
}

inline std::vector<BYTE> Sid(wchar_t const* text)
{
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text, &sid))
        return {};
    // The length comes from the SID itself, and the copy must finish before LocalFree releases the
    // memory.
    std::vector<BYTE> bytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
    LocalFree(sid);
    return bytes;
}

} // namespace security_test
