// The system prerequisites, the computer's account, the trusted-environment
// mode and logon-desktop messages, over the platform's settings and the
// outside libraries of the program's folder.

#include "vtinstalllib/system_utils.h"

#include <cstdarg>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/library_folder.h"
#include "platform/msi.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/service_manager.h"
#include "platform/services.h"
#include "platform/utf16.h"
#include "platform/wintrust.h"
#include "platform/wmi.h"
#include "platform/wts_session.h"
#include "platform/system_shutdown.h"
#include "plindle/desktop_log.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/registry_key.h"

namespace system_utils_test {

// Keeps the lines the library traces, without their indent.
class SystemUtilsTrace : public VtBase::CVtTrace {
public:
    SystemUtilsTrace() : CVtTrace(L"SystemUtilsTest") {}
    void TraceV(unsigned level, wchar_t const* format, va_list args) override
    {
        std::wstring line = platform::VFormatW(format, args);
        line.erase(0, line.find_first_not_of(L' '));
        lines.push_back(line);
        levels.push_back(level);
    }
    bool IsEnabled() override { return true; }
    bool IsLevelEnabled(unsigned) override { return true; }
    // The level of the first line that holds the text, 0 when none does.
    unsigned Find(std::wstring const& text) const
    {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::wstring::npos)
                return levels[i];
        }
        return 0;
    }
    std::vector<std::wstring> lines;
    std::vector<unsigned> levels;
};

class SystemUtils : public testing::Test {
protected:
    void SetUp() override { VtBase::SetModuleTrace(&m_trace); }
    void TearDown() override
    {
        VtBase::SetModuleTrace(nullptr);
        SetAgentLibraryFolder(L"");
        platform::SetLibraryFolder("");
        platform::SetSha2CatalogsSupported(true);
    }
    static std::wstring Wide(std::string const& text) { return std::wstring(text.begin(), text.end()); }
    // A folder of the test's root, outside any search path.
    std::string Folder(char const* name) const
    {
        std::string const folder = m_root.Path() + "/" + name;
        std::filesystem::create_directories(folder);
        return folder;
    }
    static void SetVersion(DWORD major, DWORD minor, BYTE type, WORD servicePack)
    {
        platform::WindowsVersion version;
        version.major = major;
        version.minor = minor;
        version.productType = type;
        version.servicePackMajor = servicePack;
        ASSERT_EQ(platform::SetReportedWindowsVersion(version), 0);
    }
    static void AddUpdate(wchar_t const* id)
    {
        WmiObject update;
        update.properties = {{L"HotFixID", id}};
        ASSERT_EQ(platform::AddWmiObject(L"root\\cimv2", L"Win32_QuickFixEngineering", id, update), 0);
    }
    static int Tectl(char const* arguments)
    {
        return std::system((std::string("'") + VELIX_TECTL + "' " + arguments).c_str());
    }

    platform::ScopedMachineRoot m_root;
    SystemUtilsTrace m_trace;
};

TEST_F(SystemUtils, SupportedSystemsFollowVersionServicePackAndTheWindows81Update)
{
    constexpr BYTE ws = VER_NT_WORKSTATION;
    constexpr BYTE server = VER_NT_SERVER;
    struct Case {
        DWORD major;
        DWORD minor;
        BYTE type;
        WORD servicePack;
        bool update; // KB2919355 installed
        bool supported;
    };
    Case const cases[] = {
        {6, 1, ws, 0, true, false},      {6, 1, ws, 1, false, true},      {6, 1, server, 0, false, false},
        {6, 1, server, 1, false, true},  {6, 2, ws, 0, true, false},      {6, 2, server, 0, false, true},
        {6, 3, ws, 0, false, false},     {6, 3, ws, 0, true, true},       {6, 3, server, 0, false, false},
        {6, 3, server, 0, true, true},   {10, 0, ws, 0, false, true},     {10, 0, server, 0, false, true},
        {6, 0, ws, 2, true, false},      {5, 2, server, 2, true, false},  {6, 4, ws, 0, true, false},
        {4, 0, ws, 6, true, false},      {11, 0, ws, 0, false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " type " << int(c.type) << " SP"
                                        << c.servicePack << (c.update ? " with" : " without") << " the update");
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\Wmi");
        if (c.update)
            AddUpdate(L"KB2919355");
        SetVersion(c.major, c.minor, c.type, c.servicePack);
        EXPECT_EQ(IsSupportedOs(), c.supported);
    }
    EXPECT_EQ(m_trace.Find(L"IsWindowsUpdateInstalledViaWMI { 2919355 1}"), VtBase::TraceInformation);
    EXPECT_NE(m_trace.Find(L"IsWindowsUpdateInstalledViaWMI { 2919355 0}"), 0u);
}

TEST_F(SystemUtils, WithoutWmiNoUpdateIsInstalled)
{
    AddUpdate(L"KB2919355");
    EXPECT_TRUE(IsWindowsUpdateInstalledViaWMI(L"2919355"));
    EXPECT_FALSE(IsWindowsUpdateInstalledViaWMI(L"1234567"));
    ASSERT_EQ(platform::SetWmiEnabled(false), 0);
    m_trace.lines.clear();
    EXPECT_FALSE(IsWindowsUpdateInstalledViaWMI(L"2919355"));
    EXPECT_NE(m_trace.Find(L"IsWindowsUpdateInstalledViaWMI { 2919355 0}"), 0u);
    SetVersion(6, 3, VER_NT_WORKSTATION, 0);
    EXPECT_FALSE(IsSupportedOs());
}

TEST_F(SystemUtils, CatalogsAndRelatedProductsAreAskedOfTheSystem)
{
    EXPECT_TRUE(IsCatalogSha2Supported());
    platform::SetSha2CatalogsSupported(false);
    EXPECT_FALSE(IsCatalogSha2Supported());

    EXPECT_FALSE(IsRelatedProductInstalled());
    platform::InstalledProduct other;
    other.productCode = L"{11111111-2222-3333-4444-555555555555}";
    other.upgradeCode = L"{66666666-2222-3333-4444-555555555555}";
    other.version = L"1.0.0.0";
    other.state = INSTALLSTATE_DEFAULT;
    ASSERT_EQ(platform::RecordInstalledProduct(other), 0u);
    EXPECT_FALSE(IsRelatedProductInstalled());
    platform::InstalledProduct related = other;
    related.productCode = L"{77777777-2222-3333-4444-555555555555}";
    related.upgradeCode = L"{32460B95-04DB-47E1-952B-822BCD1CFD45}";
    ASSERT_EQ(platform::RecordInstalledProduct(related), 0u);
    EXPECT_TRUE(IsRelatedProductInstalled());
}

TEST_F(SystemUtils, TheComputerSidIsTheSidOfItsOwnAccount)
{
    std::vector<std::uint8_t> name = platform::ToUtf16LeBytes(L"PC01");
    name.insert(name.end(), {0, 0});
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                              L"ComputerName", REG_SZ, name.data(), static_cast<DWORD>(name.size())),
              0);
    // Without a domain there is no computer account to find.
    ATL::CSid sid;
    EXPECT_EQ(GetThisComputerSid(sid), static_cast<DWORD>(ERROR_NONE_MAPPED));
    EXPECT_EQ(m_trace.Find(L"Computer name [PC01$]"), VtBase::TraceInformation);
    EXPECT_EQ(m_trace.Find(L"LookupAccountName : 1332"), VtBase::TraceWarning);
    EXPECT_FALSE(sid.IsValid());

    ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"contoso.test"), 0);
    DWORD const rid = 1234;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\Domain", L"ComputerRid", REG_DWORD,
                              &rid, sizeof rid),
              0);
    ASSERT_EQ(GetThisComputerSid(sid), 0u);
    ASSERT_TRUE(sid.IsValid());
    std::wstring const text = sid.Sid();
    EXPECT_EQ(text.rfind(L"S-1-5-21-", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 5), L"-1234");
}

TEST_F(SystemUtils, TheTrustedEnvironmentModeComesFromQuellanOfTheAgentsFolder)
{
    // The program's folder holds the library; no mode set is mode 0.
    EXPECT_EQ(TeUtils::GetTEMode(), 0);
    EXPECT_NE(m_trace.Find(L"TeUtils::GetTEMode { TE mode: 0}"), 0u);
    struct Case {
        char const* command;
        LONG mode;
        bool hard;
    };
    Case const cases[] = {{"hard", 1, true}, {"soft", 2, false}, {"set 7", 7, false}, {"off", 0, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(Tectl(c.command), 0);
        EXPECT_EQ(TeUtils::GetTEMode(), c.mode);
        EXPECT_EQ(TeUtils::TeHardMode(), c.hard);
    }
    EXPECT_NE(m_trace.Find(L"TeUtils::GetTEMode { TE mode: 1}"), 0u);
    EXPECT_NE(m_trace.Find(L"TeUtils::TeHardMode { }"), 0u);

    // Hard mode set, but no library in the agent's folder: never hard.
    ASSERT_EQ(Tectl("hard"), 0);
    SetAgentLibraryFolder(Wide(Folder("empty")));
    m_trace.lines.clear();
    m_trace.levels.clear();
    EXPECT_EQ(TeUtils::GetTEMode(), 0);
    EXPECT_FALSE(TeUtils::TeHardMode());
    EXPECT_EQ(m_trace.Find(L"Code: 0xE6000002"), VtBase::TraceWarning);
    EXPECT_NE(m_trace.Find(L"Function: VtBase::CDll::Load"), 0u);
    EXPECT_EQ(m_trace.Find(L"TE mode: "), 0u);
}

TEST_F(SystemUtils, AQuellanWithoutTheExportGivesModeZero)
{
    std::string const folder = Folder("agent");
    // A library of the right name that is not the trusted-environment library.
    std::filesystem::copy_file(VTINSTALL_RESOURCE_MODULE, folder + "/libQuellan.so");
    SetAgentLibraryFolder(Wide(folder));
    ASSERT_EQ(Tectl("hard"), 0);
    EXPECT_EQ(TeUtils::GetTEMode(), 0);
    EXPECT_EQ(m_trace.Find(L"Code: 0xE6000003"), VtBase::TraceWarning);
}

TEST_F(SystemUtils, WinlogonMessagesReachTheDesktopLogThroughPlindleOfTheAgentsFolderOnly)
{
    DisplayWinlogonMessage(L"Installing, please wait.\r\nDo not turn off the computer.");
    DisplayWinlogonMessage(L"second");
    EXPECT_EQ(plindle::ReadDesktopLog(),
              (std::vector<std::wstring>{L"Installing, please wait.\r\nDo not turn off the computer.", L"second"}));
    EXPECT_NE(m_trace.Find(L"DisplayWinlogonMessage { Ret: 0}"), 0u);

    // A library of that name early in the library search path, not in the
    // agent's folder, is never taken.
    std::string const planted = Folder("planted");
    std::filesystem::copy_file(VTINSTALL_RESOURCE_MODULE, planted + "/libPlindle.so");
    platform::SetLibraryFolder(planted);
    DisplayWinlogonMessage(L"third");
    EXPECT_EQ(plindle::ReadDesktopLog().back(), L"third");
    HMODULE const byName = LoadLibraryW(L"Plindle.dll");
    EXPECT_NE(byName, nullptr) << "the planted library is there to be found by name";
    FreeLibrary(byName);

    // No library in the agent's folder: traced, not raised.
    SetAgentLibraryFolder(Wide(Folder("empty")));
    m_trace.lines.clear();
    DisplayWinlogonMessage(L"lost");
    EXPECT_EQ(plindle::ReadDesktopLog().size(), 3u);
    EXPECT_NE(m_trace.Find(L"DisplayWinlogonMessage { Error: "), 0u);
    EXPECT_NE(m_trace.Find(L"Code: 0x0000007E"), 0u);

    // A library there without the export.
    std::string const agent = Folder("agent");
    std::filesystem::copy_file(VTINSTALL_RESOURCE_MODULE, agent + "/libPlindle.so");
    SetAgentLibraryFolder(Wide(agent));
    m_trace.lines.clear();
    DisplayWinlogonMessage(L"lost too");
    EXPECT_EQ(plindle::ReadDesktopLog().size(), 3u);
    EXPECT_NE(m_trace.Find(L"Code: 0x0000007F"), 0u);
}

TEST_F(SystemUtils, TheInstallerServiceIsRegisteredWithDescriptionAndPreshutdownTime)
{
    platform::ServiceManager daemon;
    std::thread thread([&] { daemon.Run(); });
    EXPECT_EQ(RegisterInstallerService(L"C:\\Program Files\\Agent\\agent.exe", SERVICE_AUTO_START, L"VtInstAgent",
                                       L"Installs the product's components"),
              0u);
    daemon.Stop();
    thread.join();
    VtBase::CRegistryKey key(HKEY_LOCAL_MACHINE);
    ASSERT_EQ(key.Open(L"SYSTEM\\CurrentControlSet\\Services\\VtInstAgent", false, KEY_READ), ERROR_SUCCESS);
    std::wstring text;
    key.GetString(L"ImagePath", text, L"");
    EXPECT_EQ(text, L"\"C:\\Program Files\\Agent\\agent.exe\"");
    key.GetString(L"DisplayName", text, L"");
    EXPECT_EQ(text, L"Installs the product's components");
    key.GetString(L"Description", text, L"");
    EXPECT_EQ(text, L"Installs the product's components");
    DWORD number = 0;
    key.GetDWORD(L"PreshutdownTimeout", &number, 0);
    EXPECT_EQ(number, 3600000u);
    key.GetDWORD(L"Start", &number, 0);
    EXPECT_EQ(number, SERVICE_AUTO_START);
    key.GetDWORD(L"Type", &number, 0);
    EXPECT_EQ(number, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_NE(m_trace.Find(L"RegisterInstallerService"), 0u);
}

TEST(SystemSessions, InteractiveSessionsAreActiveOnesAndDisconnectedUserSessions)
{
    struct Case {
        DWORD id;
        WTS_CONNECTSTATE_CLASS state;
        bool interactive;
    };
    Case const cases[] = {
        {0, WTSActive, true},        {0, WTSDisconnected, false}, {1, WTSActive, true},
        {2, WTSDisconnected, true},  {3, WTSConnected, false},    {4, WTSIdle, false},
        {5, WTSListen, false},       {6, WTSDown, false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(IsInteractiveSession(c.id, c.state), c.interactive) << c.id << " " << c.state;
}

class SystemRestart : public SystemUtils {
protected:
    void SetUp() override
    {
        SystemUtils::SetUp();
        platform::ClearRecordedShutdowns();
    }
    void TearDown() override
    {
        platform::ClearRecordedShutdowns();
        SystemUtils::TearDown();
    }
    std::string RestartLog() const
    {
        std::ifstream in(m_root.Path() + "/system/shutdown.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(SystemRestart, InteractiveUsersAreCountedFromTheSessionTable)
{
    EXPECT_EQ(GetInteractiveUsersCount(), 0u);
    EXPECT_NE(m_trace.Find(L"GetInteractiveUsersCount { WTSEnumerateSessions returned 1 sessions:(Id:0Name:[Services] "
                           L"State : 4)}"),
              0u);
    ASSERT_EQ(platform::LogonSession(1, L"alice"), 0u);
    ASSERT_EQ(platform::LogonSession(2, L"CONTOSO\\bob"), 0u);
    ASSERT_EQ(platform::LogonSession(3, L"carol"), 0u);
    ASSERT_EQ(platform::DisconnectSession(2), 0u);
    EXPECT_EQ(GetInteractiveUsersCount(), 3u);

    m_trace.lines.clear();
    EXPECT_EQ(LogoffAll(), 0u);
    EXPECT_EQ(m_trace.Find(L"Id:2 Name:[RDP-Tcp#2] State:4"), VtBase::TraceInformation);
    EXPECT_EQ(GetInteractiveUsersCount(), 0u);
    std::vector<platform::SessionEntry> const left = platform::ListSessions();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, 0u);
}

TEST_F(SystemRestart, FlagsRefuseOrChooseTheWayOfTheRestart)
{
    ASSERT_EQ(platform::LogonSession(2, L"bob"), 0u);
    ASSERT_EQ(platform::DisconnectSession(2), 0u);
    struct Case {
        DWORD flags;
        DWORD result;
        char const* logged; // null: no restart asked
    };
    Case const cases[] = {
        {kRestartNever | kRestartNative, kRestartRefused, nullptr},
        {kRestartNever, kRestartRefused, nullptr},
        {kRestartNotWithUsers, kRestartRefused, nullptr},
        {kRestartNotWithUsers | kRestartNative, kRestartRefused, nullptr},
        {kRestartNative, 0, "\tnative\ttimeout=0\tforce=1\tflags=0x1"},
        {0, 0, "\trestart\ttimeout=0\tforce=1\tflags=0x0\treason=0x80040002\tmachine=\tmessage=Installer"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.flags);
        platform::ClearRecordedShutdowns();
        std::filesystem::remove(m_root.Path() + "/system/shutdown.log");
        EXPECT_EQ(RestartOs(c.flags), c.result);
        std::string const log = RestartLog();
        if (!c.logged) {
            EXPECT_TRUE(log.empty()) << log;
            continue;
        }
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    }
    EXPECT_NE(m_trace.Find(L"RestartOs {  5 }"), 0u);

    // Only the services session left: bit 2 lets the restart through.
    ASSERT_EQ(platform::LogoffSession(2), 0u);
    platform::ClearRecordedShutdowns();
    std::filesystem::remove(m_root.Path() + "/system/shutdown.log");
    EXPECT_EQ(RestartOs(kRestartNotWithUsers), 0u);
    EXPECT_NE(RestartLog().find("\trestart\t"), std::string::npos);
}

TEST_F(SystemRestart, ARefusedRequestFallsBackToEndingTheSessionWithRestart)
{
    // A shutdown already pending makes the documented request fail.
    {
        EXPECT_EQ(RestartOs(kRestartNative), 0u); // leaves the privilege enabled
        ASSERT_TRUE(InitiateSystemShutdownExW(nullptr, L"pending", 30, FALSE, TRUE, 0));
    }
    std::filesystem::remove(m_root.Path() + "/system/shutdown.log");
    m_trace.lines.clear();
    EXPECT_EQ(RestartOs(0), 0u);
    EXPECT_NE(RestartLog().find("\texit-windows\ttimeout=0\tforce=1\tflags=0x7\treason=0xFFFFFFFF"), std::string::npos)
        << RestartLog();
    EXPECT_NE(m_trace.Find(L"InitiateSystemShutdown error 1115"), 0u);
}

} // namespace system_utils_test
