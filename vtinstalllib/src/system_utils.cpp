#include "vtinstalllib/system_utils.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/account_lookup.h"
#include "platform/catch_all.h"
#include "platform/computer_name.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/msi.h"
#include "platform/services.h"
#include "platform/wmi.h"
#include "quellan/te_mode.h"
#include "vtbase/dll_call.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/os_version.h"
#include "vtbase/paths.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/scm_handle.h"
#include "vtinstalllib/service_control.h"

using TeGetModeFunction = long (*)(_TE_MODE&);

template <>
inline constexpr wchar_t const* VtBase::kDllCallSignature<TeGetModeFunction> = L"long (__cdecl*)(enum _TE_MODE &)";

namespace {

constexpr wchar_t kWmiNamespace[] = L"\\\\.\\root\\cimv2";
constexpr wchar_t kWmiLanguage[] = L"WQL";
constexpr wchar_t kWindows81Update[] = L"2919355";
constexpr wchar_t const* kRelatedUpgradeCodes[] = {L"{B74F2F11-6BDC-4B70-B8DC-9A4D15B69CFB}",
                                                   L"{32460B95-04DB-47E1-952B-822BCD1CFD45}"};
constexpr DWORD kPreshutdownSeconds = 3600;
constexpr DWORD kWinlogonMessageKind = 0x300;

using WmsgPostNotifyMessageFunction = DWORD (*)(DWORD, DWORD, DWORD, wchar_t const*);

struct AgentFolderSetting {
    std::mutex lock;
    std::wstring folder;
};

AgentFolderSetting& AgentFolder()
{
    static auto* setting = new AgentFolderSetting;
    return *setting;
}

// The full path of a library of the agent's folder. A folder outside the
// machine root is a host path and takes a slash.
std::wstring AgentLibraryPath(wchar_t const* name)
{
    std::wstring const folder = GetAgentLibraryFolder();
    if (folder.empty())
        return {};
    wchar_t const separator = folder.front() == L'/' ? L'/' : L'\\';
    return VtBase::JoinPath(folder.c_str(), name, separator);
}

void WarningLine(CFuncTraceContext& context, wchar_t const* format, DWORD code)
{
    context.Trace(VtBase::TraceWarning, format, static_cast<int>(code));
}

} // namespace

void SetAgentLibraryFolder(std::wstring const& folder)
{
    AgentFolderSetting& setting = AgentFolder();
    std::lock_guard guard(setting.lock);
    setting.folder = folder;
}

std::wstring GetAgentLibraryFolder()
{
    {
        AgentFolderSetting& setting = AgentFolder();
        std::lock_guard guard(setting.lock);
        if (!setting.folder.empty())
            return setting.folder;
    }
    return GetCurrentModuleFolder();
}

bool IsWindowsUpdateInstalledViaWMI(std::wstring const& update)
{
    VtBase::CScopeLine scope(L"IsWindowsUpdateInstalledViaWMI");
    bool installed = false;
    {
        CComInitGuard com;
        std::wstring const query = L"select * from win32_quickfixengineering where hotfixid='KB" + update + L"'";
        std::vector<WmiObject> objects;
        HRESULT const result = WmiExecQuery(kWmiNamespace, kWmiLanguage, query.c_str(), 1, objects);
        installed = SUCCEEDED(result) && objects.size() == 1;
    }
    scope.Params() << update << L" " << (installed ? 1 : 0);
    return installed;
}

bool IsSupportedOs()
{
    VtBase::OsVersionInfo info{};
    VtBase::GetOsVersion(info);
    switch (info.version) {
    case VtBase::eOSWindows7:
    case VtBase::eOSWindowsServer2008R2:
        return info.servicePackMajor > 0;
    case VtBase::eOSWindowsServer2012:
        return true;
    case VtBase::eOSWindows81:
    case VtBase::eOSWindowsServer2012R2:
        return IsWindowsUpdateInstalledViaWMI(kWindows81Update);
    case VtBase::eOSWindows10:
    case VtBase::eOSWindowsServer2016:
    case VtBase::eOSNewer:
        return true;
    default:
        // Windows 8, everything older, and systems without a classification.
        return false;
    }
}

bool IsCatalogSha2Supported()
{
    HMODULE const wintrust = LoadLibraryW(L"wintrust.dll");
    if (!wintrust)
        return false;
    bool const supported = GetProcAddress(wintrust, "CryptCATAdminAcquireContext2") != nullptr;
    FreeLibrary(wintrust);
    return supported;
}

bool IsRelatedProductInstalled()
{
    for (wchar_t const* upgradeCode : kRelatedUpgradeCodes) {
        wchar_t product[39] = {};
        if (MsiEnumRelatedProductsW(upgradeCode, 0, 0, product) == ERROR_SUCCESS)
            return true;
    }
    return false;
}

DWORD RegisterInstallerService(std::wstring const& programPath, DWORD startType, std::wstring const& serviceName,
                               std::wstring const& displayText)
{
    CFuncTraceContext context(L"RegisterInstallerService", L"" __FILE__, __LINE__);
    DWORD const result =
        CreateDriver(serviceName.c_str(), displayText.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                     startType, SERVICE_ERROR_NORMAL, programPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    if (result == 0) {
        VtSetServiceDescriptionByName(serviceName.c_str(), displayText.c_str());
        SetServiceShutdownTime(serviceName.c_str(), kPreshutdownSeconds);
    }
    return result;
}

DWORD GetThisComputerSid(ATL::CSid& sid)
{
    CFuncTraceContext context(L"GetThisComputerSid", L"" __FILE__, __LINE__);
    wchar_t name[25] = {};
    DWORD size = 25;
    if (!GetComputerNameW(name, &size)) {
        DWORD const error = GetLastError();
        WarningLine(context, L"GetComputerName : %d", error);
        return error;
    }
    std::wstring const account = std::wstring(name, size) + L"$";
    context.Trace(VtBase::TraceInformation, L"Computer name [%s]", account.c_str());
    BYTE sidBytes[68] = {};
    DWORD sidSize = sizeof sidBytes;
    wchar_t domain[64] = {};
    DWORD domainSize = 64;
    SID_NAME_USE use{};
    if (!LookupAccountNameW(nullptr, account.c_str(), sidBytes, &sidSize, domain, &domainSize, &use)) {
        DWORD const error = GetLastError();
        WarningLine(context, L"LookupAccountName : %d", error);
        return error;
    }
    sid = ATL::CSid(static_cast<void const*>(sidBytes));
    return 0;
}

void DisplayWinlogonMessage(std::wstring const& text)
{
    VtBase::CScopeLine scope(L"DisplayWinlogonMessage");
    try {
        // By its full path only: a library of that name loaded from elsewhere
        // (GetModuleHandle matches the file name alone) is not taken.
        std::wstring const path = AgentLibraryPath(L"Plindle.dll");
        HMODULE const library = path.empty() ? nullptr : LoadLibraryW(path.c_str());
        if (!library)
            VtBase::ThrowError(path.empty() ? static_cast<DWORD>(ERROR_MOD_NOT_FOUND) : GetLastError(),
                               L"" __FILE__, __LINE__, L"DisplayWinlogonMessage");
        auto const post =
            reinterpret_cast<WmsgPostNotifyMessageFunction>(GetProcAddress(library, "WmsgPostNotifyMessage"));
        if (!post) {
            FreeLibrary(library);
            VtBase::ThrowError(ERROR_PROC_NOT_FOUND, L"" __FILE__, __LINE__, L"DisplayWinlogonMessage");
        }
        // The library stays loaded for the messages to come, on one reference.
        static std::atomic<HMODULE> held{nullptr};
        if (held.exchange(library) == library)
            FreeLibrary(library);
        DWORD const result = post(0, kWinlogonMessageKind, 0, text.c_str());
        scope.Params() << L"Ret: " << result;
        if (result != 0)
            VtBase::ThrowError(result, L"" __FILE__, __LINE__, L"DisplayWinlogonMessage");
    } catch (VtBase::CVtError const& error) {
        scope.Params() << L"Error: " << error.GetDump();
    }
}

namespace TeUtils {

LONG GetTEMode()
{
    VtBase::CScopeLine scope(L"TeUtils::GetTEMode");
    try {
        VtBase::CDllCall<TeGetModeFunction> const call(AgentLibraryPath(L"Quellan.dll"), "TEGetMode");
        _TE_MODE mode = TE_MODE_OFF;
        call.GetFunction()(mode);
        scope.Params() << L"TE mode: " << static_cast<LONG>(mode);
        return static_cast<LONG>(mode);
    } catch (VtBase::CVtError const& error) {
        if (VtBase::CVtTrace* const trace = VtBase::ModuleTrace())
            VtBase::CTracePrefix(trace, L"", 0).Trace(VtBase::TraceWarning, L"%s", error.GetDump());
    } VELIX_CATCH_ALL {
        scope.Params() << L"Unknown error";
    }
    return 0;
}

bool TeHardMode()
{
    VtBase::CScopeLine scope(L"TeUtils::TeHardMode");
    return GetTEMode() == TE_MODE_HARD;
}

} // namespace TeUtils
