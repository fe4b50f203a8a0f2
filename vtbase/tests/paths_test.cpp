#include "vtbase/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "vtbase/registry_key.h"
#include "vtbase/vt_error.h"

namespace {

using VtBase::JoinPath;

TEST(JoinPath, TheSeamHasExactlyOneSeparator)
{
    struct Case {
        wchar_t const* base;
        wchar_t const* part;
        wchar_t const* joined;
    };
    Case const cases[] = {
        {L"C:\\dir", L"file", L"C:\\dir\\file"},
        {L"C:\\dir\\", L"\\file", L"C:\\dir\\file"},
        {L"C:\\dir\\", L"file", L"C:\\dir\\file"},
        {L"C:\\dir", L"\\file", L"C:\\dir\\file"},
        {L"C:\\dir", L"", L"C:\\dir\\"},
        {L"C:\\dir\\", L"", L"C:\\dir\\"},
        {nullptr, L"file", L"file"},
        {L"", L"\\file", L"\\file"},
        {L"C:\\dir", nullptr, L"C:\\dir"},
        {nullptr, nullptr, L""},
        {L"C:\\dir\\\\", L"\\\\file", L"C:\\dir\\\\\\file"}, // only one separator is taken away
    };
    for (Case const& c : cases)
        EXPECT_EQ(JoinPath(c.base, c.part, L'\\'), c.joined)
            << (c.base ? c.base : L"(null)") << " + " << (c.part ? c.part : L"(null)");
    EXPECT_EQ(JoinPath(L"a/b", L"c", L'/'), L"a/b/c");
    EXPECT_EQ(JoinPath(L"a\\", L"c", L'/'), L"a\\/c");
}

TEST(A2W, GivesTheConvertedCharactersOnly)
{
    EXPECT_EQ(VtBase::A2W("abc", CP_ACP), L"abc");
    EXPECT_EQ(VtBase::A2W("abc", CP_ACP).size(), 3u);
    EXPECT_EQ(VtBase::A2W("caf\xE9", 1252), L"caf\u00e9");
    EXPECT_EQ(VtBase::A2W("caf\xC3\xA9", CP_UTF8), L"caf\u00e9");
    EXPECT_EQ(VtBase::A2W("", CP_ACP), L"");
    EXPECT_EQ(VtBase::A2W("abc", 12345), L"") << "an unknown code page converts nothing";
}

TEST(ExtractFileName, IsEmptyWithoutAFolderPart)
{
    EXPECT_EQ(VtBase::ExtractFileName(L"C:\\dir\\file.txt"), L"file.txt");
    EXPECT_EQ(VtBase::ExtractFileName(L"file.txt"), L"");
    EXPECT_EQ(VtBase::ExtractFileName(L"C:file.txt"), L"file.txt");
    EXPECT_EQ(VtBase::ExtractFileName(L"dir/file.txt"), L"file.txt");
    EXPECT_EQ(VtBase::ExtractFileName(L"C:\\dir\\"), L"dir\\") << "a trailing separator starts no name";
    EXPECT_EQ(VtBase::ExtractFileName(nullptr), L"");
}

class Folders : public ::testing::Test {
protected:
    platform::ScopedMachineRoot m_root;
};

TEST_F(Folders, WindowsSystemAndTemporaryFolders)
{
    EXPECT_EQ(VtBase::GetSystemFolder(VtBase::kWindowsFolder, L"file"), L"C:\\Windows\\file");
    EXPECT_EQ(VtBase::GetSystemFolder(VtBase::kWindowsFolder, nullptr), L"C:\\Windows");
    EXPECT_EQ(VtBase::GetSystemFolder(VtBase::kSystemFolder, L"file"), L"C:\\Windows\\System32\\file");

    std::wstring const temporary = VtBase::GetSystemFolder(VtBase::kTemporaryFolder, L"");
    ASSERT_GE(temporary.size(), 2u);
    EXPECT_EQ(temporary.back(), L'\\');
    EXPECT_EQ(VtBase::GetSystemFolder(VtBase::kTemporaryFolder, L"\\name"), temporary + L"name");
    EXPECT_EQ(VtBase::GetSystemFolder(VtBase::kTemporaryFolder, L"name"), temporary + L"name");

    EXPECT_EQ(VtBase::GetSystemFolder(7, L"name"), L"") << "not the name";
    EXPECT_EQ(VtBase::GetSystemFolder(-1, L"name"), L"");
}

TEST_F(Folders, ProgramFilesComeFromTheRegistryOnceFound)
{
    EXPECT_EQ(VtBase::GetSystemFolder(VtBase::kProgramFilesFolder, L"App"), L"App") << "no value yet";

    VtBase::CRegistryKey machine(3);
    VtBase::CRegistryKey key(0);
    ASSERT_EQ(key.Open(machine, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", true, KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(L"ProgramFilesDir", L"D:\\Programs", REG_SZ), ERROR_SUCCESS);
    EXPECT_EQ(VtBase::GetSystemFolder(VtBase::kProgramFilesFolder, L"App"), L"D:\\Programs\\App");

    ASSERT_EQ(key.SetString(L"ProgramFilesDir", L"E:\\Elsewhere", REG_SZ), ERROR_SUCCESS);
    EXPECT_EQ(VtBase::GetSystemFolder(VtBase::kProgramFilesFolder, L"App"), L"D:\\Programs\\App")
        << "kept for the process";
}

TEST_F(Folders, FirstUsesFromManyThreadsAgree)
{
    std::vector<std::wstring> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = VtBase::GetSystemFolder(VtBase::kSystemFolder, L"x"); });
    for (std::thread& t : threads)
        t.join();
    for (std::wstring const& folder : seen)
        EXPECT_EQ(folder, L"C:\\Windows\\System32\\x");
}

TEST_F(Folders, ExpandAndJoinPath)
{
    ASSERT_TRUE(SetEnvironmentVariableW(L"VT_PATHS_TEST", L"C:\\Data"));
    EXPECT_EQ(VtBase::ExpandAndJoinPath(L"%VT_PATHS_TEST%\\sub", L"file"), L"C:\\Data\\sub\\file");
    EXPECT_EQ(VtBase::ExpandAndJoinPath(L"%VT_PATHS_TEST%\\", L"\\file"), L"C:\\Data\\file");
    EXPECT_EQ(VtBase::ExpandAndJoinPath(L"%VT_PATHS_MISSING%", L"file"), L"%VT_PATHS_MISSING%\\file");

    // 259 characters fit the 260 of the buffer with the terminator; one more does not.
    std::wstring const fits = L"C:\\" + std::wstring(256, L'a');
    ASSERT_TRUE(SetEnvironmentVariableW(L"VT_PATHS_TEST", fits.c_str()));
    EXPECT_EQ(VtBase::ExpandAndJoinPath(L"%VT_PATHS_TEST%", L"f"), fits + L"\\f");
    ASSERT_TRUE(SetEnvironmentVariableW(L"VT_PATHS_TEST", (fits + L"b").c_str()));
    try {
        VtBase::ExpandAndJoinPath(L"%VT_PATHS_TEST%", L"f");
        ADD_FAILURE() << "a cut folder was given";
    } catch (VtBase::CVtError const& error) {
        EXPECT_EQ(error.Code(), ERROR_FILENAME_EXCED_RANGE);
        EXPECT_EQ(error.Value(L"Function"), L"VtBase::ExpandAndJoinPath");
    }
    SetEnvironmentVariableW(L"VT_PATHS_TEST", nullptr);
}

} // namespace
