/*
 * Covers file searches at two levels: the mask comparison by itself, then FindFirstFileW and its
 * companions over a folder filled with known entries. The Names helper walks a whole search and
 * checks how it ends, so the listing tests merely compare vectors. The remaining tests hold search
 * handles themselves, to look at errors after the last entry or after closing and at the data
 * filled in for an entry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_test_support.h"
#include "platform/errors.h"
#include "platform/find_file.h"

using namespace file_test;

namespace {

struct MaskCase {
    wchar_t const* mask;
    wchar_t const* name;
    bool matches;
};

TEST(FileMask, MatchesAsWindowsDoesWithoutRegardToCase)
{
    // The dot has special treatment: "*.*" also takes names without one, "name.*" takes plain
    // "name", and "*." takes names that have none. An extension must be the last part, so "*.tar"
    // refuses "x.tar.gz" while "*.gz" accepts it. The last rows show case folding beyond ASCII, in
    // accented Latin and in Cyrillic.
    MaskCase const cases[] = {
        {L"*", L"anything.at.all", true},
        {L"*", L".", true},
        {L"*.*", L"noextension", true},
        {L"*.*", L"..", true},
        {L"*.txt", L"a.TXT", true},
        {L"*.txt", L"a.b.txt", true},
        {L"*.txt", L"a.txt.bak", false},
        {L"*.txt", L"atxt", false},
        {L"*.tar", L"x.tar.gz", false},
        {L"*.gz", L"x.tar.gz", true},
        {L"a*", L"Alpha", true},
        {L"a*", L"beta", false},
        {L"*a", L"beta", true},
        {L"*ta*", L"Beta.log", true},
        {L"?", L"a", true},
        {L"?", L"ab", false},
        {L"a?c", L"abc", true},
        {L"a?c", L"a.c", false},          // "?" does not stand for the dot
        {L"a??", L"ab", true},            // "?" may be nothing at the end
        {L"a??.txt", L"a.txt", true},     // or before the dot
        {L"name.*", L"name", true},
        {L"name.*", L"name.ext", true},
        {L"name.*", L"names", false},
        {L"*.", L"plain", true},
        {L"*.", L"with.dot", false},
        {L"\u00C9T\u00C9.txt", L"\u00E9t\u00E9.TXT", true},
        {L"\u0416*", L"\u0436\u0443\u043A", true},
        {L"exact.log", L"EXACT.LOG", true},
        {L"exact.log", L"exact.lo", false},
    };
    for (MaskCase const& c : cases) {
        // The message gives the row's index, computed as its distance from the start of the table.
        EXPECT_EQ(platform::FileNameMatchesMask(c.mask, c.name), c.matches) << "case " << (&c - cases);
    }
}

class Find : public FileTest {
protected:
    void SetUp() override
    {
        // The base call makes C:\work, which has to exist before files can be written into it.
        FileTest::SetUp();
        // The names are created out of order and in mixed case so that a sorted listing cannot
        // come from creation order. Five bytes of content give a known size to check.
        for (wchar_t const* name : {L"beta.TXT", L"Alpha.txt", L"gamma.log", L"delta", L"Epsilon.tar.gz"})
            WriteHostFile(At(name), "12345");
        ASSERT_TRUE(CreateDirectoryW(At(L"Sub").c_str(), nullptr));
    }

    // Returns the entry names in the order the search gives them, or an empty vector when the
    // search cannot start.
    std::vector<std::wstring> Names(std::wstring const& pattern)
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data{};
        HANDLE const search = FindFirstFileW(pattern.c_str(), &data);
        if (search == INVALID_HANDLE_VALUE)
            return names;
        // FindFirstFileW has already filled in the first entry, so it is stored before the next
        // one is fetched.
        do
            names.emplace_back(data.cFileName);
        while (FindNextFileW(search, &data));
        // Running out of entries must be the reason the loop ended. The error is read before
        // FindClose, which could change it.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(search));
        return names;
    }
};

TEST_F(Find, ListsMatchesSortedWithoutRegardToCase)
{
    using List = std::vector<std::wstring>;
    // A comparison by character code would put "Epsilon.tar.gz" and "Sub" ahead of "beta.TXT";
    // ignoring case places them after "delta" and at the end.
    List const all{L".", L"..", L"Alpha.txt", L"beta.TXT", L"delta", L"Epsilon.tar.gz", L"gamma.log", L"Sub"};
    EXPECT_EQ(Names(At(L"*")), all);
    EXPECT_EQ(Names(At(L"*.*")), all);
    EXPECT_EQ(Names(At(L"*.txt")), (List{L"Alpha.txt", L"beta.TXT"}));
    EXPECT_EQ(Names(At(L"?ELTA")), (List{L"delta"}));
    EXPECT_EQ(Names(At(L"DELTA.*")), (List{L"delta"}));
    EXPECT_EQ(Names(L"C:/work/alpha.TXT"), (List{L"Alpha.txt"})) << "an exact name finds the file";
    EXPECT_EQ(Names(L"C:\\work"), (List{L"work"})) << "a folder's own name finds the folder";
    EXPECT_EQ(Names(L"C:\\*"), (List{L"work"})) << "a drive's root lists no dot entries";
}

TEST_F(Find, ReportsWhatIsMissing)
{
    WIN32_FIND_DATAW data{};
    // The folder exists but nothing in it matches, which is a missing file. In the next call the
    // folder itself is absent, which is a missing path.
    EXPECT_EQ(FindFirstFileW(At(L"*.tar").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFileW(At(L"nowhere\\*.*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // After the closing backslash no name or mask is left to look for, so the folder itself is not
    // found this way.
    EXPECT_EQ(FindFirstFileW(L"C:\\work\\", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // A name without wildcards gives a search with a single entry, so the very next step reports
    // the end.
    HANDLE const search = FindFirstFileW(At(L"delta").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(search));
    // Using the handle after FindClose gives a different error from reaching the end of a live
    // search.
    EXPECT_FALSE(FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    Handle file(Open(At(L"delta"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    // The refused call leaves the file open, and the Handle still closes it at the end of the
    // test.
    EXPECT_FALSE(FindClose(file)) << "a file handle is no search";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Find, EntriesCarryAttributesSizesAndTimes)
{
    WIN32_FIND_DATAW data{};
    HANDLE const search = FindFirstFileW(At(L"gamma.log").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // The entry was copied into data, so it can be examined after the search is closed.
    FindClose(search);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(data.cAlternateFileName[0], L'\0');
    WIN32_FILE_ATTRIBUTE_DATA byName{};
    ASSERT_TRUE(GetFileAttributesExW(At(L"gamma.log").c_str(), GetFileExInfoStandard, &byName));
    // The same file asked for by name must report the same times, so both routes have to convert
    // host times alike. The nonzero high half checked below rules out two matching but unset
    // values.
    EXPECT_EQ(data.ftCreationTime.dwLowDateTime, byName.ftCreationTime.dwLowDateTime);
    EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, byName.ftLastWriteTime.dwLowDateTime);
    EXPECT_NE(data.ftCreationTime.dwHighDateTime, 0u);

    // The search asks for "sub", yet the entry carries the name as it is stored, "Sub".
    HANDLE const folder = FindFirstFileW(At(L"sub").c_str(), &data);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    FindClose(folder);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(std::wstring(data.cFileName), L"Sub");
}

} // namespace
