// The command-line WMI client, as far as the system uses it: the methods of
// the SystemRestore class. It is installed as C:\Windows\System32\wbem\wmic.exe
// of a machine root and carries the calls out there:
//
//   wmic /Namespace:\\root\default Path SystemRestore Call METHOD [PARAMETER ...]
//
// Each parameter is one argument of the command line, taken as it stands:
// the program never joins and splits again what it was given, so a text
// parameter may hold blanks, commas and quotes.
//
// - Enable DRIVE ("C:\"): marks the drive as protected, in the drive's
//   "System Volume Information\SystemRestore.ini".
// - CreateRestorePoint DESCRIPTION EVENTTYPE RESTOREPOINTTYPE: on the system
//   drive C:, which must be protected (else 1058, the service being off for
//   it), makes "System Volume Information\RP<n>" (n counting from 1) with a
//   copy of the machine's registry store ("registry.db", the system state a
//   point holds) and "RestorePoint.txt" (UTF-16LE lines "Description=",
//   "EventType=", "RestorePointType=", "CreationTime=" in UTC). As on Windows,
//   HKLM "Software\Microsoft\Windows NT\CurrentVersion\SystemRestore" value
//   "SystemRestorePointCreationFrequency" (minutes, 1440 when missing) other
//   than 0 lets no second point be made within that time of the last: the call
//   then succeeds and makes none.
// - Restoring is not offered.
//
// Every call is journaled in C:\Windows\System32\wbem\wmic.journal, one
// UTF-16LE line ended by CR LF with tab-separated fields: the method, each
// parameter, "frequency=" with the value seen (or "none"), "result=" with the
// exit code, and the point made ("RP<n>", "skipped" or "-"). The exit code is
// the method's result: 0, 87 for a bad call, 1058, or the error of writing.

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/local_memory.h"
#include "platform/machine_root.h"
#include "platform/private_profile.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/registry_store.h"
#include "platform/utf16.h"

namespace {

constexpr DWORD kServiceDisabled = 1058;
constexpr DWORD kDefaultFrequencyMinutes = 1440;
constexpr wchar_t kSystemDrive = L'C';
constexpr wchar_t kJournal[] = L"C:\\Windows\\System32\\wbem\\wmic.journal";
constexpr wchar_t kSettingsKey[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\SystemRestore";

struct Outcome {
    DWORD result = 0;
    std::wstring point = L"-";
};

void AppendUtf16(std::wstring const& windowsPath, std::wstring const& text)
{
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(text);
    std::ofstream out(platform::HostPathFromWindows(windowsPath), std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::wstring StateFile(wchar_t drive)
{
    return std::wstring(1, drive) + L":\\System Volume Information\\SystemRestore.ini";
}

bool MakeFolder(std::wstring const& windowsPath)
{
    std::error_code error;
    std::filesystem::create_directories(platform::HostPathFromWindows(windowsPath), error);
    return !error;
}

// The frequency value, when set as a REG_DWORD.
bool ReadFrequency(DWORD& minutes)
{
    DWORD type = 0;
    DWORD size = sizeof minutes;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != 0)
        return false;
    LSTATUS const status =
        RegQueryValueExW(key, L"SystemRestorePointCreationFrequency", nullptr, &type,
                         reinterpret_cast<BYTE*>(&minutes), &size);
    RegCloseKey(key);
    return status == 0 && type == REG_DWORD && size == sizeof minutes;
}

Outcome Enable(std::vector<std::wstring> const& parameters)
{
    Outcome outcome;
    std::wstring const& root = parameters.size() == 1 ? parameters[0] : std::wstring();
    wchar_t const letter = root.empty() ? L'\0' : static_cast<wchar_t>(std::towupper(root[0]));
    if (root.size() != 3 || letter < L'A' || letter > L'Z' || root[1] != L':' || root[2] != L'\\') {
        outcome.result = ERROR_INVALID_PARAMETER;
        return outcome;
    }
    if (!MakeFolder(std::wstring(1, letter) + L":\\System Volume Information") ||
        !WritePrivateProfileStringW(L"State", L"Enabled", L"1", StateFile(letter).c_str()))
        outcome.result = ERROR_WRITE_FAULT;
    return outcome;
}

// A consistent copy of the registry store, also while other processes write.
bool CopyRegistry(std::string const& target)
{
    sqlite3* source = nullptr;
    sqlite3* copy = nullptr;
    bool ok = sqlite3_open_v2(platform::RegistryStoreFile(platform::MachineRoot()).c_str(), &source,
                              SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
              sqlite3_open_v2(target.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
                  SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(source, 5000);
        sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
        ok = backup != nullptr && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
        if (backup)
            ok = sqlite3_backup_finish(backup) == SQLITE_OK && ok;
    }
    sqlite3_close(copy);
    sqlite3_close(source);
    return ok;
}

std::wstring UtcText(std::time_t when)
{
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::wstring(text, text + std::char_traits<char>::length(text));
}

Outcome CreateRestorePoint(std::vector<std::wstring> const& parameters, DWORD frequency, bool frequencySet)
{
    Outcome outcome;
    if (parameters.size() != 3) {
        outcome.result = ERROR_INVALID_PARAMETER;
        return outcome;
    }
    std::wstring const state = StateFile(kSystemDrive);
    if (GetPrivateProfileIntW(L"State", L"Enabled", 0, state.c_str()) != 1) {
        outcome.result = kServiceDisabled;
        return outcome;
    }
    std::time_t const now = std::time(nullptr);
    std::time_t const last =
        static_cast<std::time_t>(GetPrivateProfileIntW(L"State", L"LastCreated", 0, state.c_str()));
    UINT const sequence = GetPrivateProfileIntW(L"State", L"Sequence", 0, state.c_str());
    DWORD const minutes = frequencySet ? frequency : kDefaultFrequencyMinutes;
    if (minutes != 0 && sequence != 0 && now - last < static_cast<std::time_t>(minutes) * 60) {
        outcome.point = L"skipped";
        return outcome;
    }
    std::wstring const name = L"RP" + std::to_wstring(sequence + 1);
    std::wstring const folder = std::wstring(1, kSystemDrive) + L":\\System Volume Information\\" + name;
    if (!MakeFolder(folder) || !CopyRegistry(platform::HostPathFromWindows(folder + L"\\registry.db"))) {
        outcome.result = ERROR_WRITE_FAULT;
        return outcome;
    }
    std::wstring const record = std::wstring(1, L'\xFEFF') + L"Description=" + parameters[0] + L"\r\nEventType=" +
                                parameters[1] + L"\r\nRestorePointType=" + parameters[2] + L"\r\nCreationTime=" +
                                UtcText(now) + L"\r\n";
    AppendUtf16(folder + L"\\RestorePoint.txt", record);
    WritePrivateProfileStringW(L"State", L"Sequence", std::to_wstring(sequence + 1).c_str(), state.c_str());
    WritePrivateProfileStringW(L"State", L"LastCreated", std::to_wstring(now).c_str(), state.c_str());
    outcome.point = name;
    return outcome;
}

bool SameNoCase(std::wstring const& a, wchar_t const* b)
{
    std::wstring const other(b);
    if (a.size() != other.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(other[i]))
            return false;
    }
    return true;
}

} // namespace

int main()
{
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> arguments;
    for (int i = 0; argv && i < count; ++i)
        arguments.emplace_back(argv[i]);
    if (argv)
        LocalFree(argv);

    Outcome outcome;
    std::wstring method;
    std::vector<std::wstring> parameters;
    DWORD frequency = 0;
    bool const frequencySet = ReadFrequency(frequency);
    if (arguments.size() < 6 || !SameNoCase(arguments[1], L"/Namespace:\\\\root\\default") ||
        !SameNoCase(arguments[2], L"Path") || !SameNoCase(arguments[3], L"SystemRestore") ||
        !SameNoCase(arguments[4], L"Call")) {
        outcome.result = ERROR_INVALID_PARAMETER;
    } else {
        method = arguments[5];
        parameters.assign(arguments.begin() + 6, arguments.end());
        if (SameNoCase(method, L"Enable"))
            outcome = Enable(parameters);
        else if (SameNoCase(method, L"CreateRestorePoint"))
            outcome = CreateRestorePoint(parameters, frequency, frequencySet);
        else
            outcome.result = ERROR_INVALID_PARAMETER;
    }

    std::wstring line = method;
    for (std::wstring const& parameter : parameters)
        line += L"\t" + parameter;
    line += L"\tfrequency=" + (frequencySet ? std::to_wstring(frequency) : std::wstring(L"none"));
    line += L"\tresult=" + std::to_wstring(outcome.result) + L"\t" + outcome.point + L"\r\n";
    MakeFolder(L"C:\\Windows\\System32\\wbem");
    AppendUtf16(kJournal, line);
    ExitProcess(outcome.result);
}
