#include "vtinstalllib/user_registry.h"

#include <utility>

#include "platform/account_lookup.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/sid.h"
#include "platform/sid_string.h"
#include "platform/well_known_sid.h"
#include "vtbase/guid.h"
#include "vtbase/paths.h"
#include "vtbase/registry_key.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/lib_trace.h"

namespace {

constexpr wchar_t kProfileListKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr int kMachineRoot = 3;
constexpr int kUsersRoot = 4;
// Read, write, create and list: what the hives below HKEY_USERS are opened with.
constexpr REGSAM kUsersAccess = 0x2001F;
constexpr DWORD kSidBufferSize = 512;
constexpr DWORD kAccountNameSize = 512;
// Sub-authorities up to 20 are the machine's own service accounts
// (S-1-5-18, -19, -20); users' SIDs start at 21.
constexpr DWORD kLastServiceAuthority = 20;

bool IsLocalSystem(PSID sid)
{
    BYTE system[SECURITY_MAX_SID_SIZE] = {};
    DWORD size = sizeof system;
    return CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size) && EqualSid(sid, system);
}

// The first sub-authority of a SID that has one.
bool FirstSubAuthority(PSID sid, DWORD& value)
{
    BYTE const* const count = GetSidSubAuthorityCount(sid);
    if (!count || *count == 0)
        return false;
    value = *GetSidSubAuthority(sid, 0);
    return true;
}

} // namespace

void CSetUserRegistry::ApplyToUsers(Change change)
{
    m_change = std::move(change);
    std::vector<std::wstring> items;
    EnumerateUserProfileFiles(items);
    for (std::wstring const& file : items)
        SetToProfile(file);
    items.clear();
    EnumerateUsersKeys(items);
    for (std::wstring const& key : items)
        SetLoadedHive(key);
}

void CSetUserRegistry::EnumerateUserProfileFiles(std::vector<std::wstring>& files)
{
    ClibFuncTraceContext context(L"CSetUserRegistry::EnumerateUserProfileFiles", L"" __FILE__, __LINE__);
    VtBase::CRegistryKey profiles(kMachineRoot);
    if (profiles.Open(kProfileListKey, false, KEY_READ) != ERROR_SUCCESS)
        return;
    std::vector<std::wstring> names;
    if (profiles.EnumKeys(names) != ERROR_SUCCESS)
        return;
    for (std::wstring const& name : names) {
        VtBase::CRegistryKey profile(kMachineRoot);
        if (profile.Open(profiles, name.c_str(), false, KEY_READ) != ERROR_SUCCESS)
            continue;
        context.Trace(VtBase::TraceInformation, L"Profile found for %s", name.c_str());

        BYTE sid[kSidBufferSize] = {};
        DWORD sidSize = sizeof sid;
        DWORD type = REG_NONE;
        if (RegQueryValueExW(profile.Handle(), L"Sid", nullptr, &type, sid, &sidSize) != ERROR_SUCCESS)
            continue;
        wchar_t account[kAccountNameSize] = {};
        wchar_t domain[kAccountNameSize] = {};
        DWORD accountSize = kAccountNameSize;
        DWORD domainSize = kAccountNameSize;
        SID_NAME_USE use = SidTypeUnknown;
        // A value shorter than the SID it starts is no SID of an account.
        bool const whole = IsValidSid(sid) && GetLengthSid(sid) <= sidSize;
        if (!whole || !LookupAccountSidW(nullptr, sid, account, &accountSize, domain, &domainSize, &use)) {
            DWORD const code = whole ? GetLastError() : ERROR_INVALID_SID;
            context.Trace(VtBase::TraceInformation, L"%d", static_cast<int>(code));
            continue;
        }
        context.Trace(VtBase::TraceInformation, L"%s\\%s (%d)", domain, account, static_cast<int>(use));
        if (use != SidTypeUser || IsLocalSystem(sid))
            continue;
        std::wstring const accountName(account);
        if (!accountName.empty() && accountName.back() == L'$')
            continue;

        std::wstring folder;
        LONG const read = profile.GetString(L"ProfileImagePath", folder, L"");
        // Without a folder the bare file name would name a file of the
        // process's current folder, no profile's hive.
        if (folder.empty()) {
            context.Trace(VtBase::TraceWarning, L"ProfileImagePath:%d", static_cast<int>(read));
            continue;
        }
        // The path is stored with variables ("%SystemDrive%\Users\x"), which
        // the hive load does not expand.
        try {
            files.push_back(VtBase::ExpandAndJoinPath(folder, L"ntuser.dat"));
        } catch (VtBase::CVtError const& error) {
            context.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        }
    }
}

void CSetUserRegistry::EnumerateUsersKeys(std::vector<std::wstring>& keys)
{
    ClibFuncTraceContext context(L"CSetUserRegistry::EnumerateUsersKeys", L"" __FILE__, __LINE__);
    VtBase::CRegistryKey users(kUsersRoot);
    if (users.Open(L"", false, kUsersAccess) != ERROR_SUCCESS)
        return;
    std::vector<std::wstring> names;
    if (users.EnumKeys(names) != ERROR_SUCCESS)
        return;
    for (std::wstring const& name : names) {
        context.Trace(VtBase::TraceInformation, L"%s", name.c_str());
        PSID sid = nullptr;
        if (!ConvertStringSidToSidW(name.c_str(), &sid)) {
            context.Trace(VtBase::TraceInformation, L"Not user:%s", name.c_str());
            continue;
        }
        context.Trace(VtBase::TraceInformation, L"User:%s", name.c_str());
        DWORD first = 0;
        if (FirstSubAuthority(sid, first) && first > kLastServiceAuthority)
            keys.push_back(name);
        LocalFree(sid);
    }
}

void CSetUserRegistry::SetToProfile(std::wstring const& hiveFile)
{
    ClibFuncTraceContext context(L"CSetUserRegistry::SetToProfile", L"" __FILE__, __LINE__);
    context.Trace(VtBase::TraceInformation, L"%s", hiveFile.c_str());
    VtBase::CGuid const guid;
    std::wstring const keyName = guid.ToString();
    VtBase::CRegistryKey machine(kMachineRoot);
    LONG const loaded = machine.LoadHive(keyName.c_str(), hiveFile.c_str());
    if (loaded != ERROR_SUCCESS) {
        context.Trace(VtBase::TraceWarning, L"RegLoadKey:%d", static_cast<int>(loaded));
        return;
    }
    m_change(HKEY_LOCAL_MACHINE, keyName);
    LONG const unloaded = machine.UnloadHive(keyName.c_str());
    if (unloaded != ERROR_SUCCESS)
        context.Trace(VtBase::TraceWarning, L"RegUnLoadKey:%d", static_cast<int>(unloaded));
}

void CSetUserRegistry::SetLoadedHive(std::wstring const& keyName)
{
    ClibFuncTraceContext context(L"CSetUserRegistry::SetLoadedHive", L"" __FILE__, __LINE__);
    context.Trace(VtBase::TraceInformation, L"%s", keyName.c_str());
    m_change(HKEY_USERS, keyName);
}
