#include "vtinstalllib/service_control.h"

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <thread>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/registry_key.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/scm_handle.h"

namespace {

// The trace marks these functions write: the function context, the scope
// line and a warning line.
using ScmFunctionContext = CFuncTraceContext;
using ScmScopeLine = VtBase::CScopeLine;

void ScmWarningLine(wchar_t const* text)
{
    if (VtBase::CVtTrace* const trace = VtBase::ModuleTrace()) {
        VtBase::CTracePrefix(trace, L"", 0).Trace(VtBase::TraceWarning, L"%s", text);
    }
}

constexpr DWORD kScmFail = static_cast<DWORD>(E_FAIL);
constexpr wchar_t kGroupOrderKey[] = L"SYSTEM\\CurrentControlSet\\Control\\ServiceGroupOrder";
constexpr wchar_t kServicesKeyPrefix[] = L"SYSTEM\\CurrentControlSet\\Services\\";

std::wstring UpperPath(std::wstring text)
{
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    return text;
}

// The binary path the registry holds for the service; empty when none.
std::wstring RegisteredImagePath(wchar_t const* name)
{
    VtBase::CRegistryKey key(HKEY_LOCAL_MACHINE);
    std::wstring path;
    if (key.Open((std::wstring(kServicesKeyPrefix) + name).c_str(), false, KEY_READ) == ERROR_SUCCESS) {
        key.GetString(L"ImagePath", path, L"");
    }
    return path;
}

wchar_t const* ServiceStateName(DWORD state)
{
    switch (state) {
    case SERVICE_START_PENDING:
        return L"SERVICE_START_PENDING";
    case SERVICE_RUNNING:
        return L"SERVICE_RUNNING";
    case SERVICE_CONTINUE_PENDING:
        return L"SERVICE_CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
        return L"SERVICE_PAUSE_PENDING";
    case SERVICE_PAUSED:
        return L"SERVICE_PAUSED";
    default:
        return L"unknown status";
    }
}

} // namespace

DWORD AddNewServiceGroup(wchar_t const* group, wchar_t const* before, bool force)
{
    if (group == nullptr || *group == L'\0') {
        return kScmFail;
    }
    VtBase::CRegistryKey key(HKEY_LOCAL_MACHINE);
    if (key.Open(kGroupOrderKey, false, KEY_READ | KEY_WRITE) != ERROR_SUCCESS) {
        return 0;
    }
    std::vector<std::wstring> list;
    key.GetMultiString(L"List", list);
    auto const found = std::find(list.begin(), list.end(), group);
    if (found != list.end()) {
        if (!force) {
            return 0;
        }
        list.erase(found);
    }
    std::wstring const anchor = before != nullptr ? before : L"";
    list.insert(std::find(list.begin(), list.end(), anchor), group);
    list.erase(std::remove(list.begin(), list.end(), std::wstring()), list.end());
    key.SetMultiString(L"List", list);
    return 0;
}

std::wstring ValidateDriverPath(DWORD startType, std::wstring const& path)
{
    std::size_t const slash = path.find_last_of(L"\\/");
    std::wstring const file = slash == std::wstring::npos ? std::wstring() : path.substr(slash + 1);
    switch (startType) {
    case SERVICE_BOOT_START:
        return L"system32\\drivers\\" + file;
    case SERVICE_SYSTEM_START:
        return L"\\SystemRoot\\system32\\drivers\\" + file;
    case SERVICE_AUTO_START:
    case SERVICE_DEMAND_START:
    case SERVICE_DISABLED:
        return path;
    default:
        return {};
    }
}

DWORD CreateDriver(wchar_t const* name, wchar_t const* displayName, DWORD access, DWORD serviceType,
                   DWORD startType, DWORD errorControl, wchar_t const* binaryPath, wchar_t const* loadOrderGroup,
                   wchar_t const* groupBefore, DWORD* tagId, wchar_t const* dependencies, wchar_t const* account,
                   wchar_t const* password)
{
    ScmScopeLine scope(L"CreateDriver");
    scope.Params() << (name != nullptr ? name : L"") << L", " << (displayName != nullptr ? displayName : L"")
                   << L", " << serviceType << L", " << startType << L", " << (binaryPath != nullptr ? binaryPath : L"");
    CScm const manager(SC_MANAGER_ALL_ACCESS);
    if (manager.GetHandle() == nullptr) {
        return GetLastError();
    }
    if (loadOrderGroup != nullptr) {
        AddNewServiceGroup(loadOrderGroup, groupBefore, false);
    }
    std::wstring path = binaryPath != nullptr ? binaryPath : L"";
    if ((serviceType & SERVICE_WIN32_OWN_PROCESS) != 0) {
        if (!path.starts_with(L'"')) {
            path.insert(path.begin(), L'"');
        }
        if (path.size() < 2 || !path.ends_with(L'"')) {
            path.push_back(L'"');
        }
    }
    if ((serviceType & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) != 0) {
        path = ValidateDriverPath(startType, path);
    }
    CScmHandle const created(CreateServiceW(manager.GetHandle(), name, displayName, access, serviceType, startType,
                                        errorControl, path.c_str(), loadOrderGroup, tagId, dependencies, account,
                                        password));
    if (created.GetHandle() != nullptr) {
        return 0;
    }
    DWORD const error = GetLastError();
    if (error != ERROR_SERVICE_EXISTS) {
        return error;
    }
    scope.Params() << L" Service exists.";
    // Another program's service of the same name is not taken over: only one
    // registered with this very binary path is reconfigured.
    if (UpperPath(RegisteredImagePath(name)) != UpperPath(path)) {
        scope.Params() << L" Other binary path.";
        return ERROR_SERVICE_EXISTS;
    }
    CScmHandle const existing(OpenServiceW(manager.GetHandle(), name, SERVICE_ALL_ACCESS));
    if (existing.GetHandle() == nullptr ||
        !ChangeServiceConfigW(existing.GetHandle(), serviceType, startType, errorControl, path.c_str(), loadOrderGroup,
                              tagId, dependencies, account, password, displayName)) {
        return GetLastError();
    }
    return 0;
}

DWORD IsServiceRunning(wchar_t const* name)
{
    ScmScopeLine scope(L"IsServiceRunning");
    scope.Params() << (name != nullptr ? name : L"");
    CScm const manager(SC_MANAGER_ALL_ACCESS);
    if (manager.GetHandle() == nullptr) {
        return GetLastError();
    }
    CScmHandle const service(OpenServiceW(manager.GetHandle(), name, SERVICE_QUERY_STATUS));
    if (service.GetHandle() == nullptr) {
        return 1;
    }
    SERVICE_STATUS status{};
    BOOL const queried = QueryServiceStatus(service.GetHandle(), &status);
    scope.Params() << L" QueryServiceStatus: " << status.dwCurrentState;
    return queried && status.dwCurrentState == SERVICE_RUNNING ? 0 : 1;
}

void SetServiceShutdownTime(wchar_t const* name, DWORD seconds)
{
    ScmFunctionContext context(L"SetServiceShutdownTime", L"" __FILE__, __LINE__);
    context.Trace(VtBase::TraceInformation, L"%s", name != nullptr ? name : L"");
    try {
        CScm const manager(SC_MANAGER_ALL_ACCESS);
        if (manager.GetHandle() == nullptr) {
            VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"SetServiceShutdownTime");
        }
        CScmHandle const service(OpenServiceW(manager.GetHandle(), name, SERVICE_ALL_ACCESS));
        if (service.GetHandle() == nullptr) {
            VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"SetServiceShutdownTime");
        }
        SERVICE_PRESHUTDOWN_INFO info{seconds * 1000};
        if (!ChangeServiceConfig2W(service.GetHandle(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &info)) {
            VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"SetServiceShutdownTime");
        }
    } catch (VtBase::CVtError const& error) {
        context.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        throw;
    }
}

void VtSetServiceDescriptionByHandle(SC_HANDLE service, wchar_t const* description)
{
    ScmScopeLine scope(L"VtSetServiceDescriptionByHandle");
    scope.Params() << (description != nullptr ? description : L"");
    try {
        SERVICE_DESCRIPTIONW info{const_cast<wchar_t*>(description)};
        if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info)) {
            VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"VtSetServiceDescriptionByHandle");
        }
    } catch (VtBase::CVtError const& error) {
        ScmWarningLine(error.GetDump());
    }
}

void VtSetServiceDescriptionByName(wchar_t const* name, wchar_t const* description)
{
    ScmScopeLine scope(L"VtSetServiceDescriptionByName");
    scope.Params() << (name != nullptr ? name : L"");
    CScm const manager(SC_MANAGER_ALL_ACCESS);
    if (manager.GetHandle() == nullptr) {
        VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"VtSetServiceDescriptionByName");
    }
    CScmHandle const service(OpenServiceW(manager.GetHandle(), name, SERVICE_ALL_ACCESS));
    if (service.GetHandle() == nullptr) {
        VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"VtSetServiceDescriptionByName");
    }
    VtSetServiceDescriptionByHandle(service.GetHandle(), description);
}

DWORD StartDriver(wchar_t const* name, DWORD timeoutMs, std::vector<std::wstring>& arguments)
{
    std::vector<std::wstring> const args = std::move(arguments);
    arguments.clear();
    ScmFunctionContext context(L"StartDriver", L"" __FILE__, __LINE__);
    context.Trace(VtBase::TraceInformation, L"%s,%d", name != nullptr ? name : L"", static_cast<int>(timeoutMs));
    CScm const manager(SC_MANAGER_ALL_ACCESS);
    if (manager.GetHandle() == nullptr) {
        return GetLastError();
    }
    CScmHandle const service(OpenServiceW(manager.GetHandle(), name, SERVICE_QUERY_STATUS | SERVICE_START));
    if (service.GetHandle() == nullptr) {
        DWORD const error = GetLastError();
        context.Trace(VtBase::TraceInformation, L"OpenService: 0x%x", error);
        return error;
    }
    std::vector<wchar_t const*> argv;
    for (std::wstring const& arg : args) {
        argv.push_back(arg.c_str());
    }
    if (!StartServiceW(service.GetHandle(), static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data())) {
        DWORD const error = GetLastError();
        if (error == ERROR_SERVICE_ALREADY_RUNNING) {
            return 0;
        }
        context.Trace(VtBase::TraceInformation, L"StartService: 0x%x", error);
        return error;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    DWORD result = kScmFail;
    DWORD elapsed = 0;
    bool polling = true;
    SERVICE_STATUS status{};
    while (polling && QueryServiceStatus(service.GetHandle(), &status)) {
        context.Trace(VtBase::TraceInformation, L"%s", ServiceStateName(status.dwCurrentState));
        if (status.dwCurrentState == SERVICE_RUNNING) {
            result = 0;
            polling = false;
        }
        elapsed += 500;
        if (timeoutMs < elapsed) {
            context.Trace(VtBase::TraceInformation, L"Starting driver time out");
            polling = false;
        }
        if (polling) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    return result;
}
