/*
 * Checks the folder functions against literal Windows paths and against the host directories those
 * paths map to. Each test creates its ScopedMachineRoot before any folder call. The first test
 * walks a table of folder ids, and the second pins down the returned lengths and the short-buffer
 * result.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "platform/shell_folders.h"
#include "platform/system_folders.h"

namespace fs = std::filesystem;

namespace {

TEST(Folders, ShellFoldersLiveBelowTheMachineRootAndExist)
{
    platform::ScopedMachineRoot root;
    std::wstring const profile = L"C:\\Users\\" + platform::ProcessUserName();
    struct Case {
        int csidl;
        std::wstring path;
    };
    Case const cases[] = {
        {CSIDL_WINDOWS, L"C:\\Windows"},
        {CSIDL_SYSTEM, L"C:\\Windows\\System32"},
        {CSIDL_PROGRAM_FILES, L"C:\\Program Files"},
        {CSIDL_PROGRAM_FILESX86, L"C:\\Program Files (x86)"},
        {CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, L"C:\\ProgramData"},
        {CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, profile + L"\\AppData\\Local"},
        {CSIDL_APPDATA, profile + L"\\AppData\\Roaming"},
        {CSIDL_PROFILE, profile},
        {CSIDL_COMMON_DOCUMENTS, L"C:\\Users\\Public\\Documents"},
    };
    for (Case const& c : cases) {
        wchar_t path[260] = {};
        // A failed call ends the test here, because the path checks below would have nothing to
        // compare.
        ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK) << c.csidl;
        EXPECT_EQ(std::wstring(path), c.path);
        std::string const host = platform::HostPathFromWindows(path);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(host.rfind(root.Path(), 0), 0u) << host;
        EXPECT_TRUE(fs::is_directory(host)) << host;
    }
    wchar_t path[260];
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x00FE, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
}

TEST(Folders, WindowsAndSystemDirectoriesWithTheirSizeRule)
{
    platform::ScopedMachineRoot root;
    wchar_t buffer[64];
    // Success returns the length without the terminator: "C:\Windows" has 10 characters.
    EXPECT_EQ(GetWindowsDirectoryW(buffer, 64), 10u);
    EXPECT_EQ(std::wstring(buffer), L"C:\\Windows");
    EXPECT_EQ(GetSystemDirectoryW(buffer, 64), 19u);
    EXPECT_EQ(std::wstring(buffer), L"C:\\Windows\\System32");
    // The path has 19 characters and needs 20 with its terminator, so a buffer of 19 is one short.
    EXPECT_EQ(GetSystemDirectoryW(buffer, 19), 20u) << "too small: the size with the terminator";
    EXPECT_EQ(GetWindowsDirectoryW(nullptr, 0), 11u);
    EXPECT_TRUE(fs::is_directory(platform::HostPathFromWindows(L"C:\\Windows\\System32")));
}

} // namespace
