#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/access_token.h"
#include "platform/module.h"
#include "platform/wintrust.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/locale_name.h"
#include "platform/os_version.h"
#include "platform/privilege.h"
#include "platform/process.h"
#include "platform/scoped_machine_root.h"
#include "platform/registry.h"
#include "platform/system_shutdown.h"
#include "platform/utf16.h"

namespace {

// "At least major.minor", the way the Windows SDK's version helpers ask.
bool AtLeast(DWORD major, DWORD minor)
{
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.dwMajorVersion = major;
    wanted.dwMinorVersion = minor;
    wanted.wServicePackMajor = 0;
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

bool IsServer()
{
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.wProductType = VER_NT_WORKSTATION;
    return !VerifyVersionInfoW(&wanted, VER_PRODUCT_TYPE, VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL));
}

TEST(OsVersion, DefaultIsWindowsServer2019)
{
    platform::ScopedMachineRoot root;
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_EQ(RtlGetVersion(reinterpret_cast<RTL_OSVERSIONINFOW*>(&info)), 0);
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_EQ(info.dwBuildNumber, 17763u);
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(info.wProductType, VER_NT_SERVER);
    EXPECT_TRUE(IsServer());

    OSVERSIONINFOW plain{};
    plain.dwOSVersionInfoSize = sizeof plain;
    EXPECT_EQ(RtlGetVersion(&plain), 0);
    EXPECT_EQ(plain.dwBuildNumber, 17763u);
    plain.dwOSVersionInfoSize = 12;
    EXPECT_EQ(RtlGetVersion(&plain), static_cast<NTSTATUS>(0xC000000Du));
}

TEST(OsVersion, TheSettingDecidesWhatVersionTestsSee)
{
    platform::ScopedMachineRoot root;
    struct Case {
        DWORD major, minor;
        BYTE type;
        // At least 6.3, 6.2, 6.1, 6.0, 5.1, and whether a server.
        bool at63, at62, at61, at60, at51;
    };
    Case const cases[] = {
        {5, 1, VER_NT_WORKSTATION, false, false, false, false, true},
        {5, 2, VER_NT_SERVER, false, false, false, false, true},
        {6, 0, VER_NT_SERVER, false, false, false, true, true},
        {6, 1, VER_NT_WORKSTATION, false, false, true, true, true},
        {6, 2, VER_NT_DOMAIN_CONTROLLER, false, true, true, true, true},
        {6, 3, VER_NT_SERVER, true, true, true, true, true},
        {10, 0, VER_NT_WORKSTATION, true, true, true, true, true},
        {5, 0, VER_NT_SERVER, false, false, false, false, false},
    };
    for (Case const& c : cases) {
        platform::WindowsVersion version;
        version.major = c.major;
        version.minor = c.minor;
        version.productType = c.type;
        ASSERT_EQ(platform::SetReportedWindowsVersion(version), ERROR_SUCCESS);
        std::string const what = std::to_string(c.major) + "." + std::to_string(c.minor);
        EXPECT_EQ(AtLeast(6, 3), c.at63) << what;
        EXPECT_EQ(AtLeast(6, 2), c.at62) << what;
        EXPECT_EQ(AtLeast(6, 1), c.at61) << what;
        EXPECT_EQ(AtLeast(6, 0), c.at60) << what;
        EXPECT_EQ(AtLeast(5, 1), c.at51) << what;
        EXPECT_EQ(IsServer(), c.type != VER_NT_WORKSTATION) << what;
    }
    EXPECT_FALSE(AtLeast(6, 0));
    EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);

    platform::WindowsVersion sp;
    sp.major = 5;
    sp.minor = 1;
    sp.servicePackMajor = 3;
    sp.csdVersion = L"Service Pack 3";
    ASSERT_EQ(platform::SetReportedWindowsVersion(sp), ERROR_SUCCESS);
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.dwMajorVersion = 5;
    wanted.dwMinorVersion = 1;
    wanted.wServicePackMajor = 2;
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                                         VER_GREATER_EQUAL);
    EXPECT_TRUE(VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask));
    wanted.wServicePackMajor = 4;
    EXPECT_FALSE(VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask));
    wanted.dwBuildNumber = 17763;
    EXPECT_TRUE(VerifyVersionInfoW(&wanted, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_EQUAL)));
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_EQ(RtlGetVersion(&info), 0);
    EXPECT_EQ(std::wstring(info.szCSDVersion), L"Service Pack 3");

    EXPECT_EQ(platform::ResetReportedWindowsVersion(), ERROR_SUCCESS);
    EXPECT_EQ(platform::ReportedWindowsVersion().major, 10u);
    EXPECT_FALSE(VerifyVersionInfoW(&wanted, 0, mask));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Switches the shutdown privilege of the process token for a scope.
class ShutdownPrivilege {
public:
    explicit ShutdownPrivilege(bool enable)
    {
        OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &m_token);
        Set(enable);
    }
    ~ShutdownPrivilege()
    {
        Set(false);
        CloseHandle(m_token);
    }
    ShutdownPrivilege(ShutdownPrivilege const&) = delete;
    ShutdownPrivilege& operator=(ShutdownPrivilege const&) = delete;

private:
    void Set(bool enable)
    {
        TOKEN_PRIVILEGES change{1, {{{0, 0}, enable ? SE_PRIVILEGE_ENABLED : 0}}};
        LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &change.Privileges[0].Luid);
        AdjustTokenPrivileges(m_token, FALSE, &change, 0, nullptr, nullptr);
    }
    HANDLE m_token = nullptr;
};

TEST(Shutdown, RequestsAreCheckedAndRecordedNeverCarriedOut)
{
    platform::ScopedMachineRoot root;
    platform::ClearRecordedShutdowns();
    EXPECT_FALSE(InitiateSystemShutdownExW(nullptr, L"not yet", 0, FALSE, TRUE, 0));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD) << "the privilege is held but not enabled";
    EXPECT_TRUE(ExitWindowsEx(EWX_LOGOFF, 0)) << "logging off needs no privilege";
    EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    {
        ShutdownPrivilege on(true);
        EXPECT_FALSE(InitiateSystemShutdownExW(L"\\\\elsewhere", L"", 0, FALSE, FALSE, 0));
        EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
        DWORD const reason = SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_MINOR_UPGRADE;
        ASSERT_TRUE(InitiateSystemShutdownExW(nullptr, L"Restarting after the update", 30, TRUE, TRUE, reason));
        EXPECT_FALSE(InitiateSystemShutdownExW(nullptr, L"again", 0, FALSE, FALSE, 0));
        EXPECT_EQ(GetLastError(), ERROR_SHUTDOWN_IN_PROGRESS);
    }
    std::vector<platform::ShutdownRequest> const recorded = platform::RecordedShutdowns();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].kind, platform::ShutdownRequest::Kind::ExitWindows);
    EXPECT_EQ(recorded[1].kind, platform::ShutdownRequest::Kind::Shutdown);
    EXPECT_EQ(recorded[1].message, L"Restarting after the update");
    EXPECT_EQ(recorded[1].timeout, 30u);
    EXPECT_TRUE(recorded[1].force);
    EXPECT_TRUE(recorded[1].reboot);
    EXPECT_EQ(recorded[1].reason, 0x80040003u);

    std::ifstream log(root.Path() + "/system/shutdown.log");
    std::string const text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\trestart\ttimeout=30\tforce=1"), std::string::npos) << text;
    EXPECT_NE(text.find("message=Restarting after the update"), std::string::npos);

    // Forgetting the requests ends the pending one too. A request without a
    // time-out is not pending: the next goes through at once.
    platform::ClearRecordedShutdowns();
    {
        ShutdownPrivilege on(true);
        EXPECT_TRUE(InitiateSystemShutdownExW(nullptr, nullptr, 0, FALSE, FALSE, 0));
        EXPECT_TRUE(InitiateSystemShutdownW(nullptr, L"Installer", 0, TRUE, TRUE));
        EXPECT_TRUE(ExitWindowsEx(EWX_POWEROFF | EWX_FORCE, 0));
    }
    std::vector<platform::ShutdownRequest> const later = platform::RecordedShutdowns();
    ASSERT_EQ(later.size(), 3u);
    EXPECT_FALSE(later[0].reboot);
    EXPECT_TRUE(later[1].reboot);
    EXPECT_TRUE(later[1].force);
    EXPECT_EQ(later[1].message, L"Installer");
    EXPECT_EQ(later[2].kind, platform::ShutdownRequest::Kind::ExitWindows);
    EXPECT_TRUE(later[2].force);
    platform::ClearRecordedShutdowns();
}

} // namespace

namespace {

TEST(LocaleName, TheSettingWithItsDefaultAndWindowsBufferRules)
{
    platform::ScopedMachineRoot root;
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    EXPECT_EQ(6, GetSystemDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH));
    EXPECT_EQ(std::wstring(L"en-US"), name);
    EXPECT_EQ(6, GetSystemDefaultLocaleName(nullptr, 0)); // the length alone

    ASSERT_EQ(ERROR_SUCCESS, platform::SetSystemDefaultLocaleName(L"ru-RU"));
    EXPECT_EQ(6, GetSystemDefaultLocaleName(name, 6));
    EXPECT_EQ(std::wstring(L"ru-RU"), name);
    SetLastError(0);
    EXPECT_EQ(0, GetSystemDefaultLocaleName(name, 5));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(0, GetSystemDefaultLocaleName(nullptr, 16));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

    // A value without its terminator still reads; a mistyped one gives the default.
    std::vector<std::uint8_t> const raw = platform::ToUtf16LeBytes(L"de-DE");
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\Locale",
                                             L"SystemDefaultLocaleName", REG_SZ, raw.data(),
                                             static_cast<DWORD>(raw.size())));
    EXPECT_EQ(6, GetSystemDefaultLocaleName(name, 16));
    EXPECT_EQ(std::wstring(L"de-DE"), name);
    DWORD const number = 7;
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\Locale",
                                             L"SystemDefaultLocaleName", REG_DWORD, &number, sizeof number));
    EXPECT_EQ(6, GetSystemDefaultLocaleName(name, 16));
    EXPECT_EQ(std::wstring(L"en-US"), name);

    ASSERT_EQ(ERROR_SUCCESS, platform::ResetSystemDefaultLocaleName());
    ASSERT_EQ(ERROR_SUCCESS, platform::ResetSystemDefaultLocaleName());
    EXPECT_EQ(6, GetSystemDefaultLocaleName(name, 16));
    EXPECT_EQ(std::wstring(L"en-US"), name);
}

TEST(Shutdown, TheNativeCallOfNtdllIsCheckedAndRecorded)
{
    platform::ScopedMachineRoot root;
    platform::ClearRecordedShutdowns();
    using Native = LONG (*)(LONG);
    auto const call = reinterpret_cast<Native>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "ZwShutdownSystem"));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(static_cast<DWORD>(call(kShutdownReboot)), 0xC0000061u) << "the privilege is not enabled";
    {
        ShutdownPrivilege on(true);
        EXPECT_EQ(static_cast<DWORD>(call(7)), 0xC000000Du);
        EXPECT_EQ(call(kShutdownReboot), 0);
    }
    std::vector<platform::ShutdownRequest> const recorded = platform::RecordedShutdowns();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].kind, platform::ShutdownRequest::Kind::Native);
    EXPECT_TRUE(recorded[0].reboot);
    std::ifstream log(root.Path() + "/system/shutdown.log");
    std::string const text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\tnative\ttimeout=0\tforce=1\tflags=0x1"), std::string::npos) << text;
    platform::ClearRecordedShutdowns();
}

TEST(Wintrust, TheSha2ContextCallIsThereOnlyWhileTheSettingSaysSo)
{
    HMODULE const wintrust = LoadLibraryW(L"wintrust.dll");
    ASSERT_NE(wintrust, nullptr);
    using Acquire2 = BOOL (*)(HCATADMIN*, GUID const*, wchar_t const*, void const*, DWORD);
    auto const acquire = reinterpret_cast<Acquire2>(GetProcAddress(wintrust, "CryptCATAdminAcquireContext2"));
    ASSERT_NE(acquire, nullptr);
    HCATADMIN admin = nullptr;
    ASSERT_TRUE(acquire(&admin, nullptr, L"SHA256", nullptr, 0));
    EXPECT_TRUE(CryptCATAdminReleaseContext(admin, 0));
    EXPECT_FALSE(acquire(&admin, nullptr, L"MD5", nullptr, 0));

    platform::SetSha2CatalogsSupported(false);
    EXPECT_EQ(GetProcAddress(wintrust, "CryptCATAdminAcquireContext2"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(GetProcAddress(wintrust, "CryptCATAdminAcquireContext"), nullptr);
    platform::SetSha2CatalogsSupported(true);
    EXPECT_NE(GetProcAddress(wintrust, "CryptCATAdminAcquireContext2"), nullptr);
    FreeLibrary(wintrust);
}

} // namespace
