#include "qe/account_lookup.h"

#include <new>

#include "platform/account_lookup.h"
#include "platform/errors.h"
#include "platform/global_memory.h"
#include "platform/last_error.h"
#include "platform/sid.h"

namespace qe {

namespace {

constexpr DWORD kNameChars = 260;

// Windows' account lookups over wide or narrow text.
BOOL LookupSid(void* sid, wchar_t* name, DWORD* nameSize, wchar_t* domain, DWORD* domainSize, SID_NAME_USE* use)
{
    return LookupAccountSidW(nullptr, sid, name, nameSize, domain, domainSize, use);
}
BOOL LookupSid(void* sid, char* name, DWORD* nameSize, char* domain, DWORD* domainSize, SID_NAME_USE* use)
{
    return LookupAccountSidA(nullptr, sid, name, nameSize, domain, domainSize, use);
}
BOOL LookupName(wchar_t const* account, void* sid, DWORD* sidSize, wchar_t* domain, DWORD* domainSize,
                SID_NAME_USE* use)
{
    return LookupAccountNameW(nullptr, account, sid, sidSize, domain, domainSize, use);
}
BOOL LookupName(char const* account, void* sid, DWORD* sidSize, char* domain, DWORD* domainSize, SID_NAME_USE* use)
{
    return LookupAccountNameA(nullptr, account, sid, sidSize, domain, domainSize, use);
}

// A new zeroed buffer of the largest SID in the holder; false with the last error set when there is no memory.
bool NewSidBuffer(SidHolder& holder)
{
    void* const buffer = GlobalAlloc(GPTR, SECURITY_MAX_SID_SIZE);
    if (!buffer)
        return false;
    try {
        holder = SidHolder(buffer, [](void* p) { GlobalFree(p); });
    } catch (std::bad_alloc const&) {
        GlobalFree(buffer);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

// The functions report a lack of memory as its code instead of raising it.
template <class Call>
DWORD NoThrow(Call call)
{
    try {
        return call();
    } catch (std::bad_alloc const&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

template <class Char>
DWORD SidNames(void* sid, std::basic_string<Char>& accountName, std::basic_string<Char>& domainName)
{
    accountName.assign(kNameChars, Char(' '));
    domainName.assign(kNameChars, Char(' '));
    DWORD nameSize = kNameChars;
    DWORD domainSize = kNameChars;
    SID_NAME_USE use = SidTypeUnknown;
    if (!LookupSid(sid, accountName.data(), &nameSize, domainName.data(), &domainSize, &use)) {
        DWORD const code = GetLastError();
        if (code != ERROR_INSUFFICIENT_BUFFER)
            return code;
        accountName.resize(nameSize);
        domainName.resize(domainSize);
        if (!LookupSid(sid, accountName.data(), &nameSize, domainName.data(), &domainSize, &use))
            return GetLastError();
    }
    accountName.resize(nameSize);
    domainName.resize(domainSize);
    return ERROR_SUCCESS;
}

template <class Char>
DWORD NameInfo(Char const* accountName, SidHolder& sid, std::basic_string<Char>& domainName)
{
    domainName.assign(kNameChars, Char(' '));
    DWORD domainSize = kNameChars;
    DWORD sidSize = SECURITY_MAX_SID_SIZE;
    SID_NAME_USE use = SidTypeUnknown;
    if (!NewSidBuffer(sid))
        return GetLastError();
    if (!LookupName(accountName, sid.get(), &sidSize, domainName.data(), &domainSize, &use)) {
        DWORD const code = GetLastError();
        if (code != ERROR_INSUFFICIENT_BUFFER)
            return code;
        // The SID buffer is already the largest there is: only a long domain name lands here.
        domainName.resize(domainSize);
        if (!NewSidBuffer(sid))
            return GetLastError();
        if (!LookupName(accountName, sid.get(), &sidSize, domainName.data(), &domainSize, &use))
            return GetLastError();
    }
    domainName.resize(domainSize);
    return ERROR_SUCCESS;
}

template <class Char>
bool Exists(std::basic_string<Char> const& accountName)
{
    // A size probe fails for existing and broken lookups alike; only a lookup
    // that succeeds shows that the account is there.
    DWORD const code = NoThrow([&] {
        SidHolder sid;
        std::basic_string<Char> domain;
        return NameInfo(accountName.c_str(), sid, domain);
    });
    if (code != ERROR_SUCCESS) {
        SetLastError(code);
        return false;
    }
    return true;
}

template <class Char>
std::basic_string<Char> FullName(std::basic_string<Char> const& accountName, std::basic_string<Char> const& domain)
{
    if (domain.empty())
        return accountName;
    std::basic_string<Char> full = domain;
    full += Char('\\');
    full += accountName;
    return full;
}

} // namespace

bool IsAccountExists(std::wstring const& accountName) { return Exists(accountName); }
bool IsAccountExists(std::string const& accountName) { return Exists(accountName); }

DWORD LookupAccountSidNames(void* sid, std::wstring& accountName, std::wstring& domainName)
{
    return NoThrow([&] { return SidNames(sid, accountName, domainName); });
}
DWORD LookupAccountSidNames(void* sid, std::string& accountName, std::string& domainName)
{
    return NoThrow([&] { return SidNames(sid, accountName, domainName); });
}

DWORD LookupAccountNameInfo(wchar_t const* accountName, SidHolder& sid, std::wstring& domainName)
{
    return NoThrow([&] { return NameInfo(accountName, sid, domainName); });
}
DWORD LookupAccountNameInfo(char const* accountName, SidHolder& sid, std::string& domainName)
{
    return NoThrow([&] { return NameInfo(accountName, sid, domainName); });
}

DWORD LookupAccountNameSid(wchar_t const* accountName, SidHolder& sid)
{
    return NoThrow([&] {
        std::wstring domain;
        return NameInfo(accountName, sid, domain);
    });
}
DWORD LookupAccountNameSid(char const* accountName, SidHolder& sid)
{
    return NoThrow([&] {
        std::string domain;
        return NameInfo(accountName, sid, domain);
    });
}

DWORD LookupAccountNameDomain(wchar_t const* accountName, std::wstring& domainName)
{
    SidHolder sid;
    return NoThrow([&] { return NameInfo(accountName, sid, domainName); });
}
DWORD LookupAccountNameDomain(char const* accountName, std::string& domainName)
{
    SidHolder sid;
    return NoThrow([&] { return NameInfo(accountName, sid, domainName); });
}

std::wstring MakeFullAccountName(std::wstring const& accountName, std::wstring const& domainName)
{
    return FullName(accountName, domainName);
}
std::string MakeFullAccountName(std::string const& accountName, std::string const& domainName)
{
    return FullName(accountName, domainName);
}

} // namespace qe
