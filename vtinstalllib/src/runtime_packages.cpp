#include "vtinstalllib/runtime_packages.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/file_management.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/wait.h"
#include "vtbase/guid.h"
#include "vtbase/paths.h"
#include "vtbase/vt_error.h"
#include "vtbase/win32_process.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/install_trace.h"
#include "vtinstalllib/lib_trace.h"

std::vector<CRuntimeEx> const& RuntimePackages()
{
    static std::vector<CRuntimeEx> const packages{
        {20005,
         L"vcredist_x64.exe",
         {{{L"{C874FB5A-1C85-460A-A4A9-CBCC3FAE7880}", L"{529D20E8-132A-4F1A-A25F-9211B8C943AC}"}, {}, {}}}},
        {20006,
         L"vcredist_x86.exe",
         {{{L"{7D75664A-6C04-424C-82A1-EE88913E5F16}", L"{01FAEC41-B3BC-44F4-B185-5E8475AEB855}"}, {}, {}}}},
    };
    return packages;
}

namespace {

constexpr int kInstallStateDefault = 5;
constexpr int kInstallStateUnknown = -1;
constexpr int kInstallStateInvalidArg = -2;
constexpr DWORD kAttempts = 3;
constexpr DWORD kPauseAfterTimeout = 5000;
// The installer's argument text once lived in a buffer of this many
// characters, its terminator included.
constexpr std::size_t kArgumentCapacity = 1024;

DWORD HresultOf(DWORD code) { return 0x80070000u | (code & 0xFFFF); }

bool IsTimeout(DWORD result) { return result == ERROR_TIMEOUT || result == HresultOf(ERROR_TIMEOUT); }

using ProductStateW = int (*)(wchar_t const*);

// msi.dll's product query, found by its ordinal or, where the loader has no
// ordinals, by its name.
int MachineProductState(std::wstring const& code)
{
    HMODULE const msi = LoadLibraryW(L"msi.dll");
    if (!msi)
        return kInstallStateUnknown;
    FARPROC address = GetProcAddress(msi, reinterpret_cast<char const*>(static_cast<std::uintptr_t>(113)));
    if (!address)
        address = GetProcAddress(msi, "MsiQueryProductStateW");
    int const state = address ? reinterpret_cast<ProductStateW>(address)(code.c_str()) : kInstallStateUnknown;
    FreeLibrary(msi);
    return state;
}

void MachinePause(DWORD milliseconds) { Sleep(milliseconds); }

std::mutex g_seamsLock;
VtInstallLib::RuntimeSeams g_seams;

VtInstallLib::RuntimeSeams Seams()
{
    std::lock_guard guard(g_seamsLock);
    VtInstallLib::RuntimeSeams seams = g_seams;
    if (!seams.productState)
        seams.productState = MachineProductState;
    if (!seams.pause)
        seams.pause = MachinePause;
    return seams;
}

// Closes the data file however Install ends.
class DataFile {
public:
    explicit DataFile(HMODULE module) : m_module(module) {}
    ~DataFile()
    {
        if (m_module)
            FreeLibrary(m_module);
    }
    DataFile(DataFile const&) = delete;
    DataFile& operator=(DataFile const&) = delete;
    HMODULE Get() const { return m_module; }

private:
    HMODULE m_module;
};

} // namespace

namespace VtInstallLib {

RuntimeSeams SetRuntimeSeams(RuntimeSeams seams)
{
    std::lock_guard guard(g_seamsLock);
    std::swap(seams, g_seams);
    return seams;
}

} // namespace VtInstallLib

bool IsRuntimeInstallSuccess(DWORD result)
{
    switch (result) {
    case 0:
    case 3010:
    case 3011:
    case 1641:
    case 1638:
        return true;
    default:
        return result == HresultOf(3010) || result == HresultOf(3011) || result == HresultOf(1641);
    }
}

bool CRuntimeEx::IsInstalled() const
{
    auto const productState = Seams().productState;
    for (auto const& [first, second] : m_productCodes) {
        // Windows Installer refuses an empty code as an invalid argument.
        int const firstState = first.empty() ? kInstallStateInvalidArg : productState(first);
        int const secondState = second.empty() ? kInstallStateInvalidArg : productState(second);
        {
            VtInstallLib::CLibScopeLine line(L"CRuntimeEx::IsInstalled");
            line.Params() << first << L":" << firstState << L";" << second << L":" << secondState;
        }
        if (firstState == kInstallStateDefault && secondState == kInstallStateDefault)
            return true;
    }
    return false;
}

void CRuntimeEx::Install(std::wstring const& folder) const
{
    ClibFuncTraceContext context(L"CRuntimeEx::Install", L"" __FILE__, __LINE__);
    if (IsInstalled())
        return;
    std::wstring const library = VtBase::JoinPath(folder.c_str(), L"Pendrel.dll", L'\\');
    DataFile const module(LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    DWORD const openError = module.Get() ? 0 : GetLastError();
    try {
        std::wstring const work =
            VtBase::GetSystemFolder(VtBase::kTemporaryFolder, VtBase::CGuid().ToString().c_str());
        if (!CreateDirectoryW(work.c_str(), nullptr))
            VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"CRuntimeEx::Install");
        std::wstring const installer = VtBase::JoinPath(work.c_str(), m_installerFile.c_str(), L'\\');
        // Without the library the resource would be looked for in the
        // program itself.
        if (!module.Get())
            VtBase::ThrowError(openError ? openError : ERROR_MOD_NOT_FOUND, L"" __FILE__, __LINE__,
                               L"ExtractBinaryResource");
        ExtractBinaryResource(installer.c_str(), module.Get(), m_resourceId);

        auto const pause = Seams().pause;
        DWORD result = 0;
        for (DWORD attempt = 1; attempt <= kAttempts; ++attempt) {
            VtInstallLib::TraceLine(VtBase::TraceInformation, L"Attempt #%d", static_cast<int>(attempt));
            result = Run(installer.c_str());
            if (!IsTimeout(result))
                break;
            pause(kPauseAfterTimeout);
        }
        DeleteFileW(installer.c_str());
        RemoveDirectoryW(work.c_str());
        if (!IsRuntimeInstallSuccess(result))
            VtBase::ThrowError(result, L"" __FILE__, __LINE__, L"CRuntimeEx::Install");
        VtInstallLib::TraceLine(VtBase::TraceInformation, L"Runtime %s installed:%d.", m_installerFile.c_str(),
                                static_cast<int>(result));
    } catch (VtBase::CVtError const& error) {
        VtInstallLib::TraceLine(VtBase::TraceWarning, L"%s", error.GetDump());
        throw;
    }
}

DWORD CRuntimeEx::Run(wchar_t const* installerPath) const
{
    ClibFuncTraceContext context(L"CRuntimeEx::Run", L"" __FILE__, __LINE__);
    VtInstallLib::TraceLine(VtBase::TraceInformation, L"%s", installerPath ? installerPath : L"");
    std::wstring arguments;
    DWORD result = RuntimeInstallerArguments(GetTracePath(), &arguments);
    if (result == 0) {
        VtBase::CWin32Process process;
        // The installer gets none of the agent's handles.
        result = process.Create(installerPath, arguments.c_str(), false, 0, FALSE, nullptr);
        if (result == 0) {
            process.WaitFor(INFINITE);
            result = process.GetExitCode();
        }
    }
    VtInstallLib::TraceLine(VtBase::TraceInformation, L"0x%x", result);
    return result;
}

DWORD RuntimeInstallerArguments(std::wstring const& traceFolder, std::wstring* arguments)
{
    std::wstring text = L"/quiet /norestart /log \"" + traceFolder + L"\\runtime.log\"";
    // A log path too long for the installer's argument is refused whole,
    // never cut to a name somewhere else.
    if (text.size() >= kArgumentCapacity)
        return ERROR_FILENAME_EXCED_RANGE;
    if (arguments)
        *arguments = std::move(text);
    return 0;
}

bool IsRuntimeInstalled()
{
    std::vector<CRuntimeEx> const packages = RuntimePackages();
    for (CRuntimeEx const& package : packages) {
        if (!package.IsInstalled())
            return false;
    }
    return true;
}

void InstallRuntime(wchar_t const* folder)
{
    ClibFuncTraceContext context(L"InstallRuntime", L"" __FILE__, __LINE__);
    std::vector<CRuntimeEx> const packages = RuntimePackages();
    for (CRuntimeEx const& package : packages)
        package.Install(folder ? folder : L"");
}
