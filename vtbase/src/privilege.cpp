#include "vtbase/privilege.h"

#include <cwctype>
#include <string_view>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/registry_privilege.h"

namespace VtBase {

namespace {

constexpr DWORD kNotAllAssigned = 1300; // ERROR_NOT_ALL_ASSIGNED
constexpr DWORD kNoSuchPrivilege = 1313; // ERROR_NO_SUCH_PRIVILEGE

// The privilege names the local system knows.
constexpr std::wstring_view kPrivileges[] = {
    L"SeCreateTokenPrivilege",     L"SeAssignPrimaryTokenPrivilege", L"SeLockMemoryPrivilege",
    L"SeIncreaseQuotaPrivilege",   L"SeMachineAccountPrivilege",     L"SeTcbPrivilege",
    L"SeSecurityPrivilege",        L"SeTakeOwnershipPrivilege",      L"SeLoadDriverPrivilege",
    L"SeSystemProfilePrivilege",   L"SeSystemtimePrivilege",         L"SeProfileSingleProcessPrivilege",
    L"SeIncreaseBasePriorityPrivilege", L"SeCreatePagefilePrivilege", L"SeCreatePermanentPrivilege",
    L"SeBackupPrivilege",          L"SeRestorePrivilege",            L"SeShutdownPrivilege",
    L"SeDebugPrivilege",           L"SeAuditPrivilege",              L"SeSystemEnvironmentPrivilege",
    L"SeChangeNotifyPrivilege",    L"SeRemoteShutdownPrivilege",     L"SeUndockPrivilege",
    L"SeSyncAgentPrivilege",       L"SeEnableDelegationPrivilege",   L"SeManageVolumePrivilege",
    L"SeImpersonatePrivilege",     L"SeCreateGlobalPrivilege",       L"SeTrustedCredManAccessPrivilege",
    L"SeRelabelPrivilege",         L"SeIncreaseWorkingSetPrivilege", L"SeTimeZonePrivilege",
    L"SeCreateSymbolicLinkPrivilege", L"SeDelegateSessionUserImpersonatePrivilege",
};

bool SameName(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    }
    return true;
}

bool IsRegistryPrivilege(std::wstring_view name)
{
    return SameName(name, L"SeRestorePrivilege") || SameName(name, L"SeBackupPrivilege");
}

} // namespace

// Privileges here are held by the process as a whole, and a held one is in
// force: the registry's hive privilege is what the account is given (root, or
// what the machine was told), so switching it on cannot grant it, and the
// switch itself changes nothing.
bool EnablePrivilege(wchar_t const* privilegeName, bool enable)
{
    if (!privilegeName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::wstring_view const name(privilegeName);
    bool known = false;
    for (std::wstring_view const privilege : kPrivileges)
        known = known || SameName(name, privilege);
    if (!known) {
        SetLastError(kNoSuchPrivilege);
        return false;
    }
    bool const assigned = !enable || !IsRegistryPrivilege(name) || platform::RegistryPrivilegeHeld();
    SetLastError(assigned ? ERROR_SUCCESS : kNotAllAssigned);
    return true;
}

} // namespace VtBase
