#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/host_path.h"
#include "platform/machine_root.h"
#include "platform/scoped_machine_root.h"

namespace fs = std::filesystem;

namespace {

TEST(MachineRoot, FollowsTheVariableAndCreatesTheFolder)
{
    platform::ScopedMachineRoot scoped;
    EXPECT_EQ(platform::MachineRoot(), scoped.Path());

    std::string const nested = scoped.Path() + "/a/b/";
    ::setenv("VELIX_ROOT", nested.c_str(), 1);
    std::uint64_t const before = platform::MachineRootGeneration();
    EXPECT_EQ(platform::MachineRoot(), scoped.Path()) << "cached until read again";
    platform::ReloadMachineRoot();
    EXPECT_EQ(platform::MachineRoot(), scoped.Path() + "/a/b");
    EXPECT_NE(platform::MachineRootGeneration(), before);
    EXPECT_TRUE(fs::is_directory(scoped.Path() + "/a/b"));
}

TEST(MachineRoot, SettingIsThePathItWouldReadAndMakesNothing)
{
    platform::ScopedMachineRoot scoped;
    std::string const before = platform::MachineRoot();
    ::setenv("VELIX_ROOT", (scoped.Path() + "/x/../y/z/").c_str(), 1);
    EXPECT_EQ(platform::MachineRootSetting(), scoped.Path() + "/y/z");
    EXPECT_FALSE(fs::exists(scoped.Path() + "/y"));
    EXPECT_EQ(platform::MachineRoot(), before) << "the root read before stays";
}

TEST(MachineRoot, RelativeRootIsMadeAbsolute)
{
    platform::ScopedMachineRoot scoped;
    fs::path const cwd = fs::current_path();
    fs::current_path(scoped.Path());
    ::setenv("VELIX_ROOT", "rel/../here", 1);
    platform::ReloadMachineRoot();
    std::string const root = platform::MachineRoot();
    fs::current_path(cwd);
    EXPECT_EQ(root, scoped.Path() + "/here");
}

TEST(MachineRoot, DefaultsToTheHomeFolder)
{
    platform::ScopedMachineRoot scoped;
    std::string const home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", scoped.Path().c_str(), 1);
    ::unsetenv("VELIX_ROOT");
    platform::ReloadMachineRoot();
    std::string const root = platform::MachineRoot();
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(root, scoped.Path() + "/.velix");
    EXPECT_TRUE(fs::is_directory(root));
}

TEST(MachineRoot, ScopedRootRemovesItsFolderAndRestoresTheVariable)
{
    ::setenv("VELIX_ROOT", "/nonexistent-velix-test-root", 1);
    std::string path;
    {
        platform::ScopedMachineRoot scoped;
        path = scoped.Path();
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_EQ(std::string(std::getenv("VELIX_ROOT")), path);
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(std::string(std::getenv("VELIX_ROOT")), "/nonexistent-velix-test-root");
    ::unsetenv("VELIX_ROOT");
}

TEST(HostPath, TranslatesWindowsPaths)
{
    platform::ScopedMachineRoot scoped;
    std::string const root = scoped.Path();
    struct Case {
        wchar_t const* windows;
        std::string host; // "@" stands for the machine root
    };
    Case const cases[] = {
        {L"C:\\dir\\file", "@/c/dir/file"},
        {L"c:\\dir\\file", "@/c/dir/file"},
        {L"D:/mixed\\seps//twice\\", "@/d/mixed/seps/twice"},
        {L"C:", "@/c"},
        {L"C:\\", "@/c"},
        {L"C:file.txt", "@/c/file.txt"},
        {L"\\rooted\\x", "@/c/rooted/x"},
        {L"C:\\a\\.\\b\\..\\c", "@/c/a/c"},
        {L"C:\\..\\..\\etc\\passwd", "@/c/etc/passwd"},
        {L"\\\\?\\E:\\long\\path", "@/e/long/path"},
        {L"C:\\Program Files\\\u00c4rger\u20ac", "@/c/Program Files/\xc3\x84rger\xe2\x82\xac"},
        {L"rel\\sub\\f", "rel/sub/f"},
        {L"..\\up", "../up"},
        {L"\\\\server\\share\\f", ""},
        {L"\\\\.\\pipe\\name", ""},
        {L"\\\\?\\UNC\\server\\share", ""},
        {L"1:\\bad", ""},
        {L"", ""},
    };
    for (Case const& c : cases) {
        std::string expected = c.host;
        if (!expected.empty() && expected[0] == '@') {
            expected = root + expected.substr(1);
        }
        EXPECT_EQ(platform::HostPathFromWindows(c.windows), expected);
    }
}

} // namespace
