#include <cstddef>
#include <cstring>
#include <cwctype>
#include <string_view>

#include "platform/account_lookup.h"
#include "platform/computer_name.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/privilege.h"
#include "token_object.h"

namespace {

// The names by their fixed ids, 2 to 36.
constexpr std::wstring_view kNames[] = {
    L"SeCreateTokenPrivilege",          L"SeAssignPrimaryTokenPrivilege",  L"SeLockMemoryPrivilege",
    L"SeIncreaseQuotaPrivilege",        L"SeMachineAccountPrivilege",      L"SeTcbPrivilege",
    L"SeSecurityPrivilege",             L"SeTakeOwnershipPrivilege",       L"SeLoadDriverPrivilege",
    L"SeSystemProfilePrivilege",        L"SeSystemtimePrivilege",          L"SeProfileSingleProcessPrivilege",
    L"SeIncreaseBasePriorityPrivilege", L"SeCreatePagefilePrivilege",      L"SeCreatePermanentPrivilege",
    L"SeBackupPrivilege",               L"SeRestorePrivilege",             L"SeShutdownPrivilege",
    L"SeDebugPrivilege",                L"SeAuditPrivilege",               L"SeSystemEnvironmentPrivilege",
    L"SeChangeNotifyPrivilege",         L"SeRemoteShutdownPrivilege",      L"SeUndockPrivilege",
    L"SeSyncAgentPrivilege",            L"SeEnableDelegationPrivilege",    L"SeManageVolumePrivilege",
    L"SeImpersonatePrivilege",          L"SeCreateGlobalPrivilege",        L"SeTrustedCredManAccessPrivilege",
    L"SeRelabelPrivilege",              L"SeIncreaseWorkingSetPrivilege",  L"SeTimeZonePrivilege",
    L"SeCreateSymbolicLinkPrivilege",   L"SeDelegateSessionUserImpersonatePrivilege",
};
constexpr DWORD kFirstId = 2;

bool SameName(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool LocalSystem(wchar_t const* systemName)
{
    if (systemName == nullptr || *systemName == L'\0') {
        return true;
    }
    std::wstring_view name(systemName);
    while (!name.empty() && name.front() == L'\\') {
        name.remove_prefix(1);
    }
    wchar_t computer[64] = {};
    DWORD size = 64;
    if (GetComputerNameW(computer, &size) && SameName(name, computer)) {
        return true;
    }
    wchar_t dns[256] = {};
    size = 256;
    return GetComputerNameExW(ComputerNameDnsFullyQualified, dns, &size) && SameName(name, dns);
}

using platform::FailWith;

} // namespace

BOOL LookupPrivilegeValueW(wchar_t const* systemName, wchar_t const* name, LUID* luid)
{
    if (name == nullptr || luid == nullptr) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    if (!LocalSystem(systemName)) {
        return FailWith(RPC_S_SERVER_UNAVAILABLE);
    }
    for (std::size_t k = 0; k < std::size(kNames); ++k) {
        if (SameName(kNames[k], name)) {
            *luid = LUID{static_cast<DWORD>(k) + kFirstId, 0};
            return TRUE;
        }
    }
    return FailWith(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL LookupPrivilegeNameW(wchar_t const* systemName, LUID* luid, wchar_t* name, DWORD* size)
{
    if (luid == nullptr || size == nullptr) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    if (!LocalSystem(systemName)) {
        return FailWith(RPC_S_SERVER_UNAVAILABLE);
    }
    if (luid->HighPart != 0 || luid->LowPart < kFirstId || luid->LowPart >= kFirstId + std::size(kNames)) {
        return FailWith(ERROR_NO_SUCH_PRIVILEGE);
    }
    std::wstring_view const text = kNames[luid->LowPart - kFirstId];
    if (name == nullptr || *size <= text.size()) {
        *size = static_cast<DWORD>(text.size());
        return FailWith(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(name, text.data(), text.size() * sizeof(wchar_t));
    name[text.size()] = L'\0';
    *size = static_cast<DWORD>(text.size());
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE tokenHandle, BOOL disableAllPrivileges, TOKEN_PRIVILEGES* newState,
                           DWORD bufferLength, TOKEN_PRIVILEGES* previousState, DWORD* returnLength)
{
    using platform::token::Privilege;
    DWORD const access = TOKEN_ADJUST_PRIVILEGES | (previousState != nullptr ? TOKEN_QUERY : 0);
    std::shared_ptr<platform::token::Token> const token = platform::token::FromHandle(tokenHandle, access);
    if (!token) {
        return FALSE;
    }
    if (!disableAllPrivileges && newState == nullptr) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    bool notAll = false;
    bool tooSmall = false;
    token->ModifyPrivileges([&](std::vector<Privilege>& privileges) {
        std::vector<Privilege> before;
        auto const change = [&](Privilege& p, DWORD enabled) {
            DWORD const updated = (p.attributes & ~SE_PRIVILEGE_ENABLED) | enabled;
            if (updated != p.attributes) {
                before.push_back(p);
                p.attributes = updated;
            }
        };
        if (disableAllPrivileges) {
            for (Privilege& p : privileges) {
                change(p, 0);
            }
        } else {
            for (DWORD k = 0; k < newState->PrivilegeCount; ++k) {
                // The array runs on past its declared single entry.
                LUID_AND_ATTRIBUTES wanted;
                std::memcpy(&wanted,
                            reinterpret_cast<BYTE const*>(newState) + offsetof(TOKEN_PRIVILEGES, Privileges) +
                                k * sizeof wanted,
                            sizeof wanted);
                auto it = privileges.begin();
                while (it != privileges.end() && !(wanted.Luid.HighPart == 0 && it->luid == wanted.Luid.LowPart)) {
                    ++it;
                }
                if (it == privileges.end()) {
                    notAll = true;
                    continue;
                }
                if (wanted.Attributes & SE_PRIVILEGE_REMOVED) {
                    before.push_back(*it);
                    privileges.erase(it);
                    continue;
                }
                change(*it, wanted.Attributes & SE_PRIVILEGE_ENABLED);
            }
        }
        if (previousState != nullptr) {
            auto const needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                                   before.size() * sizeof(LUID_AND_ATTRIBUTES));
            if (returnLength != nullptr) {
                *returnLength = needed;
            }
            if (bufferLength < needed) {
                tooSmall = true;
                return false;
            }
            previousState->PrivilegeCount = static_cast<DWORD>(before.size());
            for (std::size_t k = 0; k < before.size(); ++k) {
                LUID_AND_ATTRIBUTES const entry{{before[k].luid, 0}, before[k].attributes};
                std::memcpy(reinterpret_cast<BYTE*>(previousState) + offsetof(TOKEN_PRIVILEGES, Privileges) +
                                k * sizeof entry,
                            &entry, sizeof entry);
            }
        }
        return true;
    });
    if (tooSmall) {
        return FailWith(ERROR_INSUFFICIENT_BUFFER);
    }
    SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
}

namespace platform {

bool PrivilegeEnabled(LUID const& privilege)
{
    if (privilege.HighPart != 0) {
        return false;
    }
    for (token::Privilege const& p : token::EffectiveToken()->Privileges()) {
        if (p.luid == privilege.LowPart) {
            return (p.attributes & SE_PRIVILEGE_ENABLED) != 0;
        }
    }
    return false;
}

} // namespace platform
