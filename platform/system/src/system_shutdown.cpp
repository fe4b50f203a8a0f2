#include "platform/system_shutdown.h"

#include <cstdio>
#include <ctime>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/access_token.h"
#include "platform/builtin_module.h"
#include "platform/codepage.h"
#include "platform/computer_name.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"
#include "platform/privilege.h"

namespace platform {

namespace {

struct Recorder {
    std::mutex lock;
    std::vector<ShutdownRequest> requests;
    // When the pending shutdown is due; none while no shutdown is pending.
    std::optional<std::chrono::steady_clock::time_point> pendingUntil;
};

Recorder& State()
{
    static auto* recorder = new Recorder;
    return *recorder;
}

bool SameName(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool ThisMachine(wchar_t const* machineName)
{
    if (machineName == nullptr || *machineName == L'\0') {
        return true;
    }
    std::wstring_view name(machineName);
    while (!name.empty() && name.front() == L'\\') {
        name.remove_prefix(1);
    }
    for (COMPUTER_NAME_FORMAT format : {ComputerNameNetBIOS, ComputerNameDnsHostname, ComputerNameDnsFullyQualified}) {
        wchar_t buffer[256] = {};
        DWORD size = 256;
        if (GetComputerNameExW(format, buffer, &size) && SameName(name, buffer)) {
            return true;
        }
    }
    return false;
}

bool MayShutDown()
{
    LUID shutdown{};
    return LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &shutdown) && PrivilegeEnabled(shutdown);
}

std::string Utf8(std::wstring const& text)
{
    int const size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    out.resize(out.size() - 1);
    for (char& c : out) {
        c = (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    }
    return out;
}

// With the lock held.
void Record(Recorder& state, ShutdownRequest request)
{
    std::filesystem::path const folder = std::filesystem::path(MachineRoot()) / "system";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::ofstream log(folder / "shutdown.log", std::ios::app);
    char when[32] = {};
    std::time_t const now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    char const* kind = request.kind == ShutdownRequest::Kind::ExitWindows ? "exit-windows"
                       : request.kind == ShutdownRequest::Kind::Native      ? "native"
                       : request.reboot                                     ? "restart"
                                                                            : "shutdown";
    char details[160];
    std::snprintf(details, sizeof details, "\ttimeout=%u\tforce=%d\tflags=0x%X\treason=0x%08X", request.timeout,
                  request.force ? 1 : 0, request.exitFlags, request.reason);
    log << when << '\t' << kind << details << "\tmachine=" << Utf8(request.machine)
        << "\tmessage=" << Utf8(request.message) << '\n';
    state.requests.push_back(std::move(request));
}

bool Pending(Recorder& state)
{
    if (state.pendingUntil && std::chrono::steady_clock::now() >= *state.pendingUntil) {
        state.pendingUntil.reset();
    }
    return state.pendingUntil.has_value();
}

BOOL Fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

} // namespace

std::vector<ShutdownRequest> RecordedShutdowns()
{
    Recorder& state = State();
    std::lock_guard guard(state.lock);
    return state.requests;
}

void ClearRecordedShutdowns()
{
    Recorder& state = State();
    std::lock_guard guard(state.lock);
    state.requests.clear();
    state.pendingUntil.reset();
}

} // namespace platform

BOOL InitiateSystemShutdownExW(wchar_t const* machineName, wchar_t const* message, DWORD timeout,
                               BOOL forceAppsClosed, BOOL rebootAfterShutdown, DWORD reason)
{
    using namespace platform;
    if (!ThisMachine(machineName)) {
        return Fail(ERROR_BAD_NETPATH);
    }
    if (!MayShutDown()) {
        return Fail(ERROR_PRIVILEGE_NOT_HELD);
    }
    Recorder& state = State();
    std::lock_guard guard(state.lock);
    if (Pending(state)) {
        return Fail(ERROR_SHUTDOWN_IN_PROGRESS);
    }
    if (timeout > 0) {
        state.pendingUntil = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    }
    ShutdownRequest request;
    request.machine = machineName ? machineName : L"";
    request.message = message ? message : L"";
    request.timeout = timeout;
    request.force = forceAppsClosed != FALSE;
    request.reboot = rebootAfterShutdown != FALSE;
    request.reason = reason;
    Record(state, std::move(request));
    return TRUE;
}

BOOL InitiateSystemShutdownW(wchar_t const* machineName, wchar_t const* message, DWORD timeout, BOOL forceAppsClosed,
                             BOOL rebootAfterShutdown)
{
    return InitiateSystemShutdownExW(machineName, message, timeout, forceAppsClosed, rebootAfterShutdown,
                                     SHTDN_REASON_MAJOR_OTHER | SHTDN_REASON_MINOR_OTHER);
}

BOOL ExitWindowsEx(UINT flags, DWORD reason)
{
    using namespace platform;
    UINT const action = flags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF);
    if (action != 0 && !MayShutDown()) {
        return Fail(ERROR_PRIVILEGE_NOT_HELD);
    }
    Recorder& state = State();
    std::lock_guard guard(state.lock);
    ShutdownRequest request;
    request.kind = ShutdownRequest::Kind::ExitWindows;
    request.exitFlags = flags;
    request.force = (flags & (EWX_FORCE | EWX_FORCEIFHUNG)) != 0;
    request.reboot = (flags & EWX_REBOOT) != 0;
    request.reason = reason;
    Record(state, std::move(request));
    return TRUE;
}

LONG ZwShutdownSystem(LONG action)
{
    using namespace platform;
    constexpr LONG kPrivilegeNotHeld = static_cast<LONG>(0xC0000061u);
    constexpr LONG kInvalidParameter = static_cast<LONG>(0xC000000Du);
    if (action < kShutdownNoReboot || action > kShutdownPowerOff) {
        return kInvalidParameter;
    }
    if (!MayShutDown()) {
        return kPrivilegeNotHeld;
    }
    Recorder& state = State();
    std::lock_guard guard(state.lock);
    ShutdownRequest request;
    request.kind = ShutdownRequest::Kind::Native;
    request.exitFlags = static_cast<UINT>(action);
    request.force = true;
    request.reboot = action == kShutdownReboot;
    Record(state, std::move(request));
    return 0;
}

namespace {

[[maybe_unused]] bool const g_nativeShutdownRegistered = platform::RegisterBuiltinModule(
    L"ntdll.dll", {{"ZwShutdownSystem", platform::ExportAddress(&ZwShutdownSystem)},
                   {"NtShutdownSystem", platform::ExportAddress(&ZwShutdownSystem)}});

} // namespace
