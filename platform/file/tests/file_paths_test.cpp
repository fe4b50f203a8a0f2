/*
 * Checks how Windows path calls behave on a host whose own paths look different: the temporary
 * folder, generated file names, full path resolution and the current folder. Results are compared
 * as Windows strings, and where a call should create something, Host translates the name so that
 * std::filesystem can look for it. Environment variables and the working directory belong to the
 * whole process, so small scope guards put them back before another test runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "file_test_support.h"
#include "platform/errors.h"
#include "platform/file_errors.h"
#include "platform/file_paths.h"
#include "platform/max_path.h"

using namespace file_test;

namespace {

// Sets an environment variable for a scope and puts the old value back.
class ScopedVariable {
public:
    // A null value removes the variable for the scope. The previous value is copied into m_old
    // before the change, because the pointer getenv returns may not survive setenv.
    ScopedVariable(char const* name, char const* value) : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable()
    {
        // An empty m_old means the variable was not set before, which differs from being set to an
        // empty string, so it is removed again.
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // Just the pointer is kept, so the name must outlive the guard; the tests pass string
    // literals.
    char const* m_name;
    std::optional<std::string> m_old;
};

// Restores the working directory a test changes.
class ScopedWorkingDirectory {
public:
    ScopedWorkingDirectory() : m_saved(std::filesystem::current_path()) {}
    ~ScopedWorkingDirectory() { std::filesystem::current_path(m_saved); }

private:
    std::filesystem::path m_saved;
};

// Uses the returned count as the string's length, which holds as long as the path fits in
// MAX_PATH. For a buffer that is too small the count would be the size needed instead.
std::wstring TempPath()
{
    wchar_t buffer[MAX_PATH];
    DWORD const n = GetTempPathW(MAX_PATH, buffer);
    return std::wstring(buffer, n);
}

class Paths : public FileTest {};

TEST_F(Paths, TempPathPrefersWindowsFormsOfTmpAndTemp)
{
    {
        // TMP is taken away so that TEMP is the variable consulted; its value has no drive letter
        // and the default folder is used in its place.
        ScopedVariable tmp("TMP", nullptr);
        ScopedVariable temp("TEMP", "/tmp");
        EXPECT_EQ(TempPath(), L"C:\\Windows\\Temp\\") << "a host path is no Windows temporary folder";
        EXPECT_TRUE(std::filesystem::is_directory(Host(L"C:\\Windows\\Temp")));
    }
    {
        // The value is normalised on the way out: the "." part goes, a closing backslash is added,
        // and the folder is created if it was not there.
        ScopedVariable tmp("TMP", "D:\\scratch\\.\\tmp");
        EXPECT_EQ(TempPath(), L"D:\\scratch\\tmp\\");
        EXPECT_TRUE(std::filesystem::is_directory(Host(L"D:\\scratch\\tmp")));
    }
    ScopedVariable tmp("TMP", nullptr);
    ScopedVariable temp("TEMP", "C:\\T\\");
    wchar_t small[4];
    // "C:\T\" has five characters. A buffer of 4 is too small, so the result is 6, counting the
    // terminator; on success the result is 5, without it.
    EXPECT_EQ(GetTempPathW(4, small), 6u) << "the size needed with the terminator";
    wchar_t buffer[MAX_PATH];
    EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 5u);
    EXPECT_EQ(std::wstring(buffer), L"C:\\T\\");
}

TEST_F(Paths, TempFileNamesFollowTheWindowsPattern)
{
    wchar_t name[MAX_PATH];
    // The prefix is cut to its first three characters and the number is written in hexadecimal,
    // giving "pre" + "1A2B" + ".TMP".
    EXPECT_EQ(GetTempFileNameW(L"C:\\work", L"prefix", 0x1A2B, name), 0x1A2Bu);
    EXPECT_EQ(std::wstring(name), L"C:\\work\\pre1A2B.TMP");
    EXPECT_FALSE(std::filesystem::exists(Host(name))) << "a given number makes no file";
    // 0x12345 keeps 0x2345, both in the name and in the return value. An empty prefix is allowed,
    // and the folder's own closing backslash is not doubled.
    EXPECT_EQ(GetTempFileNameW(L"C:\\work\\", L"", 0x12345, name), 0x2345u) << "only the low 16 bits count";
    EXPECT_EQ(std::wstring(name), L"C:\\work\\2345.TMP");

    // A number of 0 asks the call to choose one and to create the file, which is what reserves the
    // name against the second call.
    UINT const first = GetTempFileNameW(L"C:\\work", L"tst", 0, name);
    ASSERT_NE(first, 0u) << GetLastError();
    std::wstring const firstName = name;
    EXPECT_TRUE(std::filesystem::is_regular_file(Host(firstName)));
    EXPECT_EQ(firstName.rfind(L"C:\\work\\tst", 0), 0u);
    UINT const second = GetTempFileNameW(L"C:\\work", L"tst", 0, name);
    ASSERT_NE(second, 0u);
    EXPECT_NE(std::wstring(name), firstName) << "a taken name is skipped";
    EXPECT_EQ(Open(firstName, GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);

    EXPECT_EQ(GetTempFileNameW(L"C:\\work\\missing", L"tst", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    // MAX_PATH is 260, so this folder name has 247 characters, one more than the MAX_PATH - 14 the
    // call accepts.
    std::wstring const deep(MAX_PATH - 13, L'a');
    EXPECT_EQ(GetTempFileNameW(deep.c_str(), L"tst", 0, name), 0u);
    EXPECT_EQ(GetLastError(), 111u) << "ERROR_BUFFER_OVERFLOW";
}

TEST_F(Paths, FullPathNamesResolveDotsAndSeparators)
{
    struct Case {
        wchar_t const* name;
        wchar_t const* full;
        wchar_t const* filePart; // null when the path ends with a separator
    } const cases[] = {
        {L"C:\\a\\b\\..\\c.txt", L"C:\\a\\c.txt", L"c.txt"},
        {L"C:/a/./b/", L"C:\\a\\b\\", nullptr},
        {L"C:\\..\\..\\x", L"C:\\x", L"x"},
        {L"c:\\", L"c:\\", nullptr},
        {L"d:relative", L"d:\\relative", L"relative"},
        {L"\\rooted\\y", L"C:\\rooted\\y", L"y"},
        {L"\\\\server\\share\\a\\..\\b", L"\\\\server\\share\\b", L"b"},
        {L"\\\\?\\C:\\as\\..\\is", L"\\\\?\\C:\\as\\..\\is", L"is"},
    };
    for (Case const& c : cases) {
        wchar_t buffer[MAX_PATH];
        // Starts out non-null so that a null result for names ending in a separator proves the
        // call wrote it.
        wchar_t* filePart = buffer;
        DWORD const n = GetFullPathNameW(c.name, MAX_PATH, buffer, &filePart);
        EXPECT_EQ(std::wstring(buffer, n), c.full);
        if (c.filePart)
            EXPECT_EQ(std::wstring(filePart ? filePart : L"(null)"), c.filePart);
        else
            EXPECT_EQ(filePart, nullptr);
    }
    wchar_t small[3];
    // "C:\abc" is six characters, so seven are needed with the terminator.
    EXPECT_EQ(GetFullPathNameW(L"C:\\abc", 3, small, nullptr), 7u);
    EXPECT_EQ(GetFullPathNameW(L"", MAX_PATH, small, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(Paths, TheCurrentFolderResolvesRelativeNames)
{
    // Must exist before the first SetCurrentDirectoryW, since it saves the folder in force at its
    // construction and returns to it even when an assertion leaves the test early.
    ScopedWorkingDirectory restore;
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\work"));
    wchar_t buffer[MAX_PATH];
    DWORD const n = GetCurrentDirectoryW(MAX_PATH, buffer);
    EXPECT_EQ(std::wstring(buffer, n), L"C:\\work");
    // "C:\work" needs 7 characters plus the terminator, so a buffer of 3 yields 8.
    EXPECT_EQ(GetCurrentDirectoryW(3, buffer), 8u);
    EXPECT_EQ(GetFullPathNameW(L"sub\\..\\rel.txt", MAX_PATH, buffer, nullptr), 15u);
    EXPECT_EQ(std::wstring(buffer), L"C:\\work\\rel.txt");
    Handle relative(Open(L"rel.txt", GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_TRUE(relative.Valid());
    EXPECT_TRUE(std::filesystem::is_regular_file(Host(L"C:\\work\\rel.txt")));

    // A drive's root keeps its backslash, unlike "C:\work", hence a length of 3.
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\"));
    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buffer), 3u);
    EXPECT_EQ(std::wstring(buffer), L"C:\\");
    EXPECT_FALSE(SetCurrentDirectoryW(L"C:\\missing"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The name exists but is a file, so the error differs from the one for a missing folder.
    EXPECT_FALSE(SetCurrentDirectoryW(L"C:\\work\\rel.txt"));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

} // namespace
