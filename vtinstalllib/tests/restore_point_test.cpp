#include <sys/stat.h>

#include <filesystem>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/handles.h"
#include "platform/private_profile.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "test_support.h"
#include "vtinstalllib/restore_point.h"

using namespace vtinst_test;

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kSettings[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\SystemRestore";
constexpr wchar_t kFrequency[] = L"SystemRestorePointCreationFrequency";
constexpr wchar_t kNotToRestore[] = L"SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\KeysNotToRestore";

std::wstring Utf16File(std::wstring const& windowsPath)
{
    std::string const bytes = ReadHostFile(windowsPath);
    std::wstring text =
        platform::FromUtf16LeBytes(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
    if (!text.empty() && text[0] == L'\xFEFF')
        text.erase(0, 1);
    return text;
}

// The value's bytes, when the key and value are there.
std::optional<std::vector<std::uint8_t>> RegistryValue(wchar_t const* path, wchar_t const* name, DWORD* type)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != 0)
        return std::nullopt;
    std::vector<std::uint8_t> data(4096);
    DWORD size = static_cast<DWORD>(data.size());
    LSTATUS const status = RegQueryValueExW(key, name, nullptr, type, data.data(), &size);
    RegCloseKey(key);
    if (status != 0)
        return std::nullopt;
    data.resize(size);
    return data;
}

std::vector<std::wstring> Lines(std::wstring const& text)
{
    std::vector<std::wstring> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t const end = text.find(L"\r\n", at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::wstring::npos ? text.size() : end + 2;
    }
    return lines;
}

// A machine root with the WMI client installed and the restore settings key.
class RestorePoints : public WorkFolder {
protected:
    void SetUp() override
    {
        WorkFolder::SetUp();
        fs::create_directories(Host(L"C:\\Windows\\System32\\wbem"));
        fs::create_symlink(VELIX_WMIC, Host(L"C:\\Windows\\System32\\wbem\\wmic.exe"));
        HKEY key = nullptr;
        for (wchar_t const* path : {kSettings, kNotToRestore}) {
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      0);
            RegCloseKey(key);
        }
    }

    static std::vector<std::wstring> Journal() { return Lines(Utf16File(L"C:\\Windows\\System32\\wbem\\wmic.journal")); }
    static void SetFrequency(std::optional<DWORD> minutes)
    {
        if (minutes)
            ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSettings, kFrequency, REG_DWORD, &*minutes, 4), 0);
        else {
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettings, 0, KEY_WRITE, &key), 0);
            RegDeleteValueW(key, kFrequency);
            RegCloseKey(key);
        }
    }
    static std::optional<DWORD> Frequency()
    {
        DWORD type = 0;
        std::optional<std::vector<std::uint8_t>> const data = RegistryValue(kSettings, kFrequency, &type);
        if (!data || type != REG_DWORD || data->size() != 4)
            return std::nullopt;
        return static_cast<DWORD>((*data)[0] | (*data)[1] << 8 | (*data)[2] << 16 | (*data)[3] << 24);
    }
    // The client run as the agent runs it, with the arguments given.
    static DWORD Wmic(std::vector<std::wstring> const& call)
    {
        std::vector<std::wstring> arguments{L"C:\\Windows\\System32\\wbem\\wmic.exe", L"/Namespace:\\\\root\\default",
                                            L"Path", L"SystemRestore", L"Call"};
        arguments.insert(arguments.end(), call.begin(), call.end());
        std::wstring line = platform::JoinCommandLine(arguments);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
        WaitForSingleObject(info.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return code;
    }
    static bool PointExists(int n)
    {
        return fs::exists(Host(L"C:\\System Volume Information\\RP" + std::to_wstring(n) + L"\\registry.db"));
    }
};

TEST_F(RestorePoints, TheJobsPointIsMadeWithTheLimitLiftedForTheCall)
{
    LibraryTraceToFile const trace;
    // Lines with the process and thread ids.
    DWORD const params = 1 | 0x800;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace\\VtInstallLib",
                              L"ParamsMask", REG_DWORD, &params, 4),
              0);
    VtInstallLib::Trace().Reload();
    SetFrequency(1440);
    {
        CRestorePoint point(L"Install of the product");
        point.EnableOnDrive(L'C');
        point.EnableOnDrive(L'C');
        EXPECT_TRUE(point.Create());
    }
    EXPECT_EQ(Journal(), (std::vector<std::wstring>{
                             L"Enable\tC:\\\tfrequency=0\tresult=0\t-",
                             L"Enable\tC:\\\tfrequency=0\tresult=0\t-",
                             L"CreateRestorePoint\tInstall of the product\t100\t0\tfrequency=0\tresult=0\tRP1",
                         }))
        << "the drives in order, then the point, all while the frequency is 0";
    EXPECT_EQ(Frequency(), std::optional<DWORD>(1)) << "1 after, not the value before";

    std::wstring const record = Utf16File(L"C:\\System Volume Information\\RP1\\RestorePoint.txt");
    EXPECT_NE(record.find(L"Description=Install of the product\r\nEventType=100\r\nRestorePointType=0\r\n"),
              std::wstring::npos);
    EXPECT_NE(record.find(L"CreationTime=20"), std::wstring::npos);
    std::string const snapshot = ReadHostFile(L"C:\\System Volume Information\\RP1\\registry.db");
    EXPECT_EQ(snapshot.substr(0, 16), std::string("SQLite format 3\0", 16)) << "a copy of the registry store";
    std::vector<std::uint8_t> const keyName = platform::ToUtf16LeBytes(L"KeysNotToRestore");
    EXPECT_NE(snapshot.find(std::string(keyName.begin(), keyName.end())), std::string::npos)
        << "with the keys of the machine";

    DWORD type = 0;
    std::optional<std::vector<std::uint8_t>> const items = RegistryValue(kNotToRestore, L"InstallerData", &type);
    ASSERT_TRUE(items);
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_EQ(platform::FromUtf16LeBytes(items->data(), items->size()),
              std::wstring(L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\Tovrin\\Task\\*") +
                  std::wstring(2, L'\0'))
        << "a list of one item";

    // The client runs on the worker, not on the caller's thread.
    std::string const log = LibraryTraceToFile::Log();
    auto const threadOf = [&](std::string const& text) {
        std::size_t const at = log.find(text);
        std::size_t const start = log.rfind('[', at);
        return at == std::string::npos || start == std::string::npos ? std::string()
                                                                     : log.substr(start, log.find(']', start) - start);
    };
    std::string const caller = threadOf("SystemRestorePointCreationFrequency: 1440");
    std::string const worker = threadOf("CRestorePoint::CRestorePointThread::RunWmic { Running ");
    EXPECT_FALSE(caller.empty()) << log;
    EXPECT_FALSE(worker.empty()) << log;
    EXPECT_NE(caller, worker) << log;
    EXPECT_NE(log.find("Ret: 0 }"), std::string::npos) << log;
}

TEST_F(RestorePoints, TheFrequencyAfterTheCall)
{
    struct Case {
        std::optional<DWORD> before;
        std::optional<DWORD> after;
    };
    Case const cases[] = {{std::nullopt, 0}, {0, 0}, {1, 1}, {1440, 1}, {7, 1}};
    for (Case const& c : cases) {
        SetFrequency(c.before);
        CRestorePoint point(L"p");
        EXPECT_TRUE(point.Create());
        EXPECT_EQ(Frequency(), c.after) << (c.before ? *c.before : 99999);
    }
    // Without the settings key nothing is written, and a point needs no drive
    // call: the one call made fails on a drive not enabled, and Create still
    // holds.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettings), 0);
    fs::remove(Host(L"C:\\Windows\\System32\\wbem\\wmic.journal"));
    CRestorePoint point(L"no drive");
    EXPECT_TRUE(point.Create());
    EXPECT_EQ(Frequency(), std::nullopt);
    EXPECT_EQ(Journal(), std::vector<std::wstring>{L"CreateRestorePoint\tno drive\t100\t0\tfrequency=none\tresult=1058\t-"});
    EXPECT_FALSE(PointExists(1));
}

TEST_F(RestorePoints, ADescriptionCannotAddArguments)
{
    SetFrequency(0);
    std::wstring const descriptions[] = {
        L"x\" Enable D:\\ \"",
        L"a, 100, 0\" /Namespace:\\\\root\\cimv2 Path Win32_Process Call Create \"cmd",
        L"ends with a backslash\\",
        L"\\\"\\\\\"",
        L"",
    };
    int n = 0;
    for (std::wstring const& description : descriptions) {
        fs::remove(Host(L"C:\\Windows\\System32\\wbem\\wmic.journal"));
        CRestorePoint point(description);
        point.EnableOnDrive(L'C');
        EXPECT_TRUE(point.Create());
        ++n;
        EXPECT_EQ(Journal().back(), L"CreateRestorePoint\t" + description + L"\t100\t0\tfrequency=0\tresult=0\tRP" +
                                        std::to_wstring(n));
        std::wstring const record =
            Utf16File(L"C:\\System Volume Information\\RP" + std::to_wstring(n) + L"\\RestorePoint.txt");
        EXPECT_EQ(Lines(record).at(0), L"Description=" + description);
    }
    EXPECT_FALSE(fs::exists(Host(L"D:\\System Volume Information"))) << "no drive was enabled from a description";
}

TEST_F(RestorePoints, TheClientKeepsToTheDrivesStateAndTheFrequency)
{
    struct Call {
        std::vector<std::wstring> call;
        DWORD result;
        int points; // RP folders made so far
    };
    SetFrequency(5);
    Call const calls[] = {
        {{L"CreateRestorePoint", L"a", L"100", L"0"}, 1058, 0}, // C: not enabled
        {{L"Enable", L"D:\\"}, 0, 0},
        {{L"CreateRestorePoint", L"a", L"100", L"0"}, 1058, 0}, // nor by D:
        {{L"Enable", L"C:"}, 87, 0},
        {{L"Enable"}, 87, 0},
        {{L"Restore", L"1"}, 87, 0},
        {{L"Enable", L"c:\\"}, 0, 0},
        {{L"CreateRestorePoint", L"a", L"100"}, 87, 0},
        {{L"CreateRestorePoint", L"first", L"100", L"0"}, 0, 1},
        {{L"CreateRestorePoint", L"too soon", L"100", L"0"}, 0, 1}, // within 5 minutes
    };
    for (Call const& c : calls) {
        EXPECT_EQ(Wmic(c.call), c.result) << platform::JoinCommandLine(c.call).size();
        EXPECT_EQ(PointExists(1), c.points >= 1);
        EXPECT_FALSE(PointExists(2));
    }
    EXPECT_NE(Journal().back().find(L"\tskipped"), std::wstring::npos);

    // Ten minutes later, the limit has passed.
    std::wstring const state = L"C:\\System Volume Information\\SystemRestore.ini";
    wchar_t last[32] = {};
    GetPrivateProfileStringW(L"State", L"LastCreated", L"", last, 32, state.c_str());
    ASSERT_TRUE(WritePrivateProfileStringW(L"State", L"LastCreated",
                                           std::to_wstring(std::wcstoll(last, nullptr, 10) - 600).c_str(),
                                           state.c_str()));
    EXPECT_EQ(Wmic({L"CreateRestorePoint", L"later", L"100", L"0"}), 0u);
    EXPECT_TRUE(PointExists(2));
    // Missing, the limit is a day, as on Windows.
    SetFrequency(std::nullopt);
    EXPECT_EQ(Wmic({L"CreateRestorePoint", L"again", L"100", L"0"}), 0u);
    EXPECT_FALSE(PointExists(3));
    SetFrequency(0);
    EXPECT_EQ(Wmic({L"CreateRestorePoint", L"again", L"100", L"0"}), 0u);
    EXPECT_TRUE(PointExists(3));
}

} // namespace
