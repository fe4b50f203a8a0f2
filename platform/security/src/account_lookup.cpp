#include "platform/account_lookup.h"

#include <cstring>
#include <string>

#include "accounts.h"
#include "platform/errors.h"
#include "platform/last_error.h"

using namespace platform::security;

namespace {

std::wstring const& Convert(std::wstring const& text, wchar_t) { return text; }
std::string Convert(std::wstring const& text, char) { return AnsiFromWide(text); }

template <class Char>
bool Fits(Char const* buffer, DWORD size, std::size_t length)
{
    return buffer && size > length;
}

template <class Char>
void Put(std::basic_string<Char> const& text, Char* buffer, DWORD* size)
{
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(Char));
    *size = static_cast<DWORD>(text.size());
}

// A failure leaves the caller's buffers as they were.
BOOL Fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

template <class Char>
BOOL SidToNames(bool thisComputer, PSID sid, Char* name, DWORD* nameSize, Char* domain, DWORD* domainSize,
                SID_NAME_USE* use)
{
    if (!thisComputer)
        return Fail(RPC_S_SERVER_UNAVAILABLE);
    if (!sid || !nameSize || !domainSize)
        return Fail(ERROR_INVALID_PARAMETER);
    std::optional<SidValue> const value = ReadSid(sid);
    if (!value)
        return Fail(ERROR_INVALID_SID);
    std::optional<Account> const account = FindAccountBySid(*value);
    if (!account)
        return Fail(ERROR_NONE_MAPPED);
    auto const& accountText = Convert(account->name, Char{});
    auto const& domainText = Convert(account->domain, Char{});
    if (!Fits(name, *nameSize, accountText.size()) || !Fits(domain, *domainSize, domainText.size())) {
        *nameSize = static_cast<DWORD>(accountText.size() + 1);
        *domainSize = static_cast<DWORD>(domainText.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    Put<Char>(accountText, name, nameSize);
    Put<Char>(domainText, domain, domainSize);
    if (use)
        *use = account->use;
    return TRUE;
}

template <class Char>
BOOL NameToSid(bool thisComputer, std::wstring const* accountName, PSID sid, DWORD* sidSize, Char* domain,
               DWORD* domainSize, SID_NAME_USE* use)
{
    if (!thisComputer)
        return Fail(RPC_S_SERVER_UNAVAILABLE);
    if (!accountName || !sidSize || !domainSize)
        return Fail(ERROR_INVALID_PARAMETER);
    std::optional<Account> const account = FindAccountByName(*accountName);
    if (!account)
        return Fail(ERROR_NONE_MAPPED);
    std::vector<BYTE> const bytes = SidBytes(account->sid);
    auto const& domainText = Convert(account->domain, Char{});
    if (!sid || *sidSize < bytes.size() || !Fits(domain, *domainSize, domainText.size())) {
        *sidSize = static_cast<DWORD>(bytes.size());
        *domainSize = static_cast<DWORD>(domainText.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(sid, bytes.data(), bytes.size());
    Put<Char>(domainText, domain, domainSize);
    if (use)
        *use = account->use;
    return TRUE;
}

bool ThisComputerA(char const* systemName)
{
    return !systemName || IsThisComputer(WideFromAnsi(systemName).c_str());
}

} // namespace

BOOL LookupAccountSidW(wchar_t const* systemName, PSID sid, wchar_t* name, DWORD* nameSize, wchar_t* domain,
                       DWORD* domainSize, SID_NAME_USE* use)
{
    return SidToNames(IsThisComputer(systemName), sid, name, nameSize, domain, domainSize, use);
}

BOOL LookupAccountNameW(wchar_t const* systemName, wchar_t const* accountName, PSID sid, DWORD* sidSize,
                        wchar_t* domain, DWORD* domainSize, SID_NAME_USE* use)
{
    std::optional<std::wstring> const name = accountName ? std::optional<std::wstring>(accountName) : std::nullopt;
    return NameToSid(IsThisComputer(systemName), name ? &*name : nullptr, sid, sidSize, domain, domainSize, use);
}

BOOL LookupAccountSidA(char const* systemName, PSID sid, char* name, DWORD* nameSize, char* domain,
                       DWORD* domainSize, SID_NAME_USE* use)
{
    return SidToNames(ThisComputerA(systemName), sid, name, nameSize, domain, domainSize, use);
}

BOOL LookupAccountNameA(char const* systemName, char const* accountName, PSID sid, DWORD* sidSize, char* domain,
                        DWORD* domainSize, SID_NAME_USE* use)
{
    std::optional<std::wstring> const name =
        accountName ? std::optional<std::wstring>(WideFromAnsi(accountName)) : std::nullopt;
    return NameToSid(ThisComputerA(systemName), name ? &*name : nullptr, sid, sidSize, domain, domainSize, use);
}
