#include "vtinstalllib/restore_point.h"

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/access_token.h"
#include "platform/account_lookup.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/threads.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "vtbase/paths.h"
#include "vtbase/vt_error.h"
#include "vtbase/win32_process.h"
#include "vtinstalllib/inst_error.h"
#include "vtinstalllib/lib_trace.h"

namespace {

constexpr wchar_t kRestoreSettingsKey[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\SystemRestore";
constexpr wchar_t kFrequencyValue[] = L"SystemRestorePointCreationFrequency";
constexpr wchar_t kKeysNotToRestore[] = L"SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\KeysNotToRestore";
constexpr wchar_t kTaskKeyItem[] = L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\Tovrin\\Task\\*";
constexpr WORD kShowHidden = 0; // SW_HIDE
// The restore-point event (start of a system change) and type (application
// install), in the order the client passes them.
constexpr wchar_t kBeginSystemChange[] = L"100";
constexpr wchar_t kApplicationInstall[] = L"0";

class RegistryKey {
public:
    RegistryKey(HKEY root, wchar_t const* path)
    {
        if (RegOpenKeyExW(root, path, 0, KEY_READ | KEY_WRITE, &m_key) != 0)
            m_key = nullptr;
    }
    ~RegistryKey()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    RegistryKey(RegistryKey const&) = delete;
    RegistryKey& operator=(RegistryKey const&) = delete;
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

void TraceTokenUser(HANDLE token, wchar_t const* format)
{
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return;
    std::vector<std::uint8_t> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return;
    auto const* user = reinterpret_cast<TOKEN_USER const*>(buffer.data());
    wchar_t name[256] = {};
    wchar_t domain[256] = {};
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (LookupAccountSidW(nullptr, user->User.Sid, name, &nameSize, domain, &domainSize, &use))
        VtInstallLib::TraceLine(VtBase::TraceInformation, format, domain, name);
}

} // namespace

std::wstring QuoteCommandLineArgument(std::wstring const& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t const c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    // And those before the closing quote doubled.
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

CRestorePoint::CRestorePoint(std::wstring const& description) : m_description(description)
{
    m_worker.m_description = description;
}

void CRestorePoint::EnableOnDrive(wchar_t letter)
{
    VtInstallLib::TraceLine(VtBase::TraceInformation, L"Enabling on drive %c", letter);
    m_worker.m_drives.push_back(letter);
}

bool CRestorePoint::Create()
{
    ClibFuncTraceContext context(L"CRestorePoint::Create", L"" __FILE__, __LINE__);
    EnableFrequentRp(true);
    SetObjectsToNotRestore();
    m_worker.Create(nullptr, false, nullptr);
    m_worker.Wait(false, INFINITE);
    EnableFrequentRp(false);
    DWORD code = 0;
    if (!GetExitCodeThread(m_worker.GetHandle(), &code))
        code = 0;
    return code == 0;
}

void CRestorePoint::EnableFrequentRp(bool allow)
{
    ClibFuncTraceContext context(L"CRestorePoint::EnableFrequentRp", L"" __FILE__, __LINE__);
    RegistryKey const key(HKEY_LOCAL_MACHINE, kRestoreSettingsKey);
    if (key.get()) {
        if (allow) {
            DWORD value = 0;
            DWORD type = 0;
            DWORD size = sizeof value;
            if (RegQueryValueExW(key.get(), kFrequencyValue, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                                 &size) != 0 ||
                type != REG_DWORD || size != sizeof value)
                value = 0;
            m_savedFrequency = value;
            DWORD const zero = 0;
            RegSetValueExW(key.get(), kFrequencyValue, 0, REG_DWORD, reinterpret_cast<BYTE const*>(&zero),
                           sizeof zero);
        } else if (m_savedFrequency != 0) {
            DWORD const one = 1;
            RegSetValueExW(key.get(), kFrequencyValue, 0, REG_DWORD, reinterpret_cast<BYTE const*>(&one),
                           sizeof one);
        }
    }
    VtInstallLib::TraceLine(VtBase::TraceInformation, L"SystemRestorePointCreationFrequency: %d",
                            static_cast<int>(m_savedFrequency));
}

void CRestorePoint::SetObjectsToNotRestore()
{
    ClibFuncTraceContext context(L"CRestorePoint::SetObjectsToNotRestore", L"" __FILE__, __LINE__);
    RegistryKey const key(HKEY_LOCAL_MACHINE, kKeysNotToRestore);
    if (!key.get())
        return;
    std::vector<std::uint8_t> data = platform::ToUtf16LeBytes(kTaskKeyItem);
    data.insert(data.end(), {0, 0, 0, 0});
    RegSetValueExW(key.get(), L"InstallerData", 0, REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
}

CRestorePoint::CRestorePointThread::~CRestorePointThread()
{
    // The body runs on this object: it ends before the object does.
    Stop(INFINITE);
}

DWORD CRestorePoint::CRestorePointThread::ThreadMain()
{
    ClibFuncTraceContext context(L"CRestorePoint::CRestorePointThread::ThreadMain", L"" __FILE__, __LINE__);
    try {
        HANDLE token = nullptr;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            TraceTokenUser(token, L"Thread token:%s\\%s");
            CloseHandle(token);
        }
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            TraceTokenUser(token, L"Process token:%s\\%s");
            CloseHandle(token);
        }
        std::vector<std::vector<std::wstring>> commands;
        for (wchar_t const letter : m_drives)
            commands.push_back({L"Enable", std::wstring(1, letter) + L":\\"});
        commands.push_back({L"CreateRestorePoint", m_description, kBeginSystemChange, kApplicationInstall});
        // A failing call does not stop the others; the trace shows each result.
        for (std::vector<std::wstring> const& command : commands)
            RunWmic(command);
    } catch (CVtInstError const& error) {
        VtInstallLib::TraceLine(VtBase::TraceWarning, L"%s [%s:%d]", error.Description().c_str(),
                                error.Value(L"File").c_str(),
                                static_cast<int>(std::wcstol(error.Value(L"Line").c_str(), nullptr, 10)));
    }
    return 0;
}

DWORD CRestorePoint::CRestorePointThread::RunWmic(std::vector<std::wstring> const& command)
{
    VtInstallLib::CLibScopeLine scope(L"CRestorePoint::CRestorePointThread::RunWmic");
    DWORD result = 0xFFFFFFFF;
    try {
        std::wstring const program = VtBase::GetSystemFolder(VtBase::kSystemFolder, L"wbem\\wmic.exe");
        // Each part is quoted on its own, so that a description holding
        // quotes stays one parameter and adds none.
        std::wstring arguments = L"/Namespace:\\\\root\\default Path SystemRestore Call";
        for (std::wstring const& part : command)
            arguments += L" " + QuoteCommandLineArgument(part);
        scope.Params() << L"Running " << program << L" " << arguments;
        VtBase::CWin32Process process;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = kShowHidden;
        process.SetStartupInfo(startup);
        // The client gets none of the agent's handles.
        process.Create(program.c_str(), arguments.c_str(), false, 0, FALSE, nullptr);
        process.WaitFor(INFINITE);
        result = process.GetExitCode();
    } catch (VtBase::CVtError const& error) {
        VtInstallLib::TraceLine(VtBase::TraceWarning, L"%s", error.GetDump());
        result = error.Code();
    }
    scope.Params() << L" Ret: " << result << L" ";
    return result;
}
