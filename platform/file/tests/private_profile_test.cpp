#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file_test_support.h"
#include "platform/errors.h"
#include "platform/private_profile.h"

using namespace file_test;

namespace {

std::string Golden(char const* name)
{
    std::ifstream in(std::string(PLATFORM_FILE_TEST_DATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A zero-separated list as its items; the list ends at the first empty item.
std::vector<std::wstring> Items(wchar_t const* buffer, DWORD length)
{
    std::vector<std::wstring> items;
    std::wstring current;
    for (DWORD i = 0; i < length; ++i) {
        if (buffer[i] == L'\0') {
            items.push_back(current);
            current.clear();
        } else {
            current.push_back(buffer[i]);
        }
    }
    return items;
}

class Profile : public FileTest {
protected:
    void SetUp() override
    {
        FileTest::SetUp();
        WriteHostFile(m_ansi, Golden("profile_ansi.ini"));
        WriteHostFile(m_utf16, Golden("profile_utf16.ini"));
    }

    std::wstring Read(std::wstring const& file, wchar_t const* section, wchar_t const* key,
                      wchar_t const* fallback = L"<none>")
    {
        wchar_t buffer[256];
        DWORD const n = GetPrivateProfileStringW(section, key, fallback, buffer, 256, file.c_str());
        return std::wstring(buffer, n);
    }

    std::wstring const m_ansi = At(L"settings.ini");
    std::wstring const m_utf16 = At(L"unicode.ini");
};

TEST_F(Profile, ValuesAreFoundAsWindowsFindsThem)
{
    struct Case {
        wchar_t const* section;
        wchar_t const* key;
        wchar_t const* expected;
        char const* why;
    } const cases[] = {
        {L"Common", L"Source", L"C:\\dist\\", "blanks around name and value go"},
        {L"COMMON", L"source", L"C:\\dist\\", "names match without regard to case; the first key counts"},
        {L"Common", L"Quoted", L"  padded  ", "matching quotes go, the blanks inside stay"},
        {L"Common", L"single", L"x", "single quotes too"},
        {L"Common", L"half", L"\"open", "an unmatched quote stays"},
        {L"Common", L"a", L"b=c", "the value starts after the first equals sign"},
        {L"Common", L"bare line", L"<none>", "a line without equals sign has no value"},
        {L"Common", L"Hidden", L"<none>", "comment lines are not keys"},
        {L"Common", L"; Hidden", L"<none>", "not even by their whole text"},
        {L"Common", L"Name", L"Caf\u00e9", "ANSI bytes in the code page"},
        {L"Common", L"late", L"<none>", "of two same-named sections the first counts"},
        {L"Spaced", L"k", L"v", "blanks inside the brackets go; LF ends a line"},
        {L"Common", L"orphan", L"<none>", "lines before the first section belong to none"},
        {L"Missing", L"k", L"<none>", "missing section"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(Read(m_ansi, c.section, c.key), c.expected) << c.why;

    EXPECT_EQ(Read(m_utf16, L"\u041a\u041e\u041c\u041f\u041e\u041d\u0415\u041d\u0422\u042b", L"\u0438\u043c\u044f"),
              L"\u0417\u043d\u0430\u0447\u0435\u043d\u0438\u0435")
        << "UTF-16 file; Cyrillic names match without regard to case";
    EXPECT_EQ(Read(m_utf16, L"\u041a\u043e\u043c\u043f\u043e\u043d\u0435\u043d\u0442\u044b", L"emoji"), L"\U0001F600")
        << "a surrogate pair is one character";
}

TEST_F(Profile, DefaultsAndMissingFiles)
{
    EXPECT_EQ(Read(m_ansi, L"Common", L"nothing", L"fallback  \t"), L"fallback") << "trailing blanks of the default go";
    EXPECT_EQ(Read(m_ansi, L"Common", L"nothing", nullptr), L"") << "no default is the empty one";
    SetLastError(0);
    EXPECT_EQ(Read(At(L"absent.ini"), L"Common", L"Source", L"d"), L"d");
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetPrivateProfileIntW(L"Common", L"nothing", -5, m_ansi.c_str()), static_cast<UINT>(-5));

    WriteHostFile(At(L"numbers.ini"), "[n]\r\nplain= 42x\r\nneg=-7\r\nword=abc\r\n");
    EXPECT_EQ(GetPrivateProfileIntW(L"n", L"plain", 0, At(L"numbers.ini").c_str()), 42u);
    EXPECT_EQ(GetPrivateProfileIntW(L"n", L"neg", 0, At(L"numbers.ini").c_str()), static_cast<UINT>(-7));
    EXPECT_EQ(GetPrivateProfileIntW(L"n", L"word", 9, At(L"numbers.ini").c_str()), 0u) << "present but no digits";
}

TEST_F(Profile, ListsOfNamesAndLines)
{
    wchar_t buffer[512];
    DWORD n = GetPrivateProfileSectionNamesW(buffer, 512, m_ansi.c_str());
    EXPECT_EQ(Items(buffer, n), (std::vector<std::wstring>{L"Common", L"Spaced", L"common", L"Empty"}));
    EXPECT_EQ(buffer[n], L'\0');

    n = GetPrivateProfileStringW(L"common", nullptr, L"", buffer, 512, m_ansi.c_str());
    EXPECT_EQ(Items(buffer, n), (std::vector<std::wstring>{L"Source", L"Quoted", L"single", L"half", L"a",
                                                           L"bare line", L"Source", L"Name"}));

    n = GetPrivateProfileSectionW(L"Common", buffer, 512, m_ansi.c_str());
    EXPECT_EQ(Items(buffer, n),
              (std::vector<std::wstring>{L"Source=C:\\dist\\", L"Quoted=\"  padded  \"", L"single='x'",
                                         L"half=\"open", L"a=b=c", L"bare line", L"Source=second",
                                         L"Name=Caf\u00e9"}))
        << "section lines keep quotes, duplicates and lines without equals sign";

    n = GetPrivateProfileSectionW(L"Empty", buffer, 512, m_ansi.c_str());
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(buffer[1], L'\0');
}

TEST_F(Profile, TooSmallBuffersAreCutAsWindowsCutsThem)
{
    struct Case {
        DWORD size;
        DWORD result;
        std::wstring content; // the characters written, terminators included
        char const* why;
    } const valueCases[] = {
        {1, 0, std::wstring(1, L'\0'), "room for the terminator only"},
        {4, 3, std::wstring(L"C:\\\0", 4), "cut to size - 1"},
        {9, 8, std::wstring(L"C:\\dist\\\0", 9), "exactly fits"},
    };
    for (auto const& c : valueCases) {
        std::vector<wchar_t> buffer(c.size + 2, L'#');
        EXPECT_EQ(GetPrivateProfileStringW(L"Common", L"Source", L"", buffer.data(), c.size, m_ansi.c_str()), c.result)
            << c.why;
        EXPECT_EQ(std::wstring(buffer.data(), c.size), c.content) << c.why;
        EXPECT_EQ(buffer[c.size], L'#') << "nothing past the buffer: " << c.why;
    }

    Case const listCases[] = {
        {2, 0, std::wstring(2, L'\0'), "two terminators only"},
        {8, 6, std::wstring(L"Common\0\0", 8), "a whole name fits"},
        {10, 8, std::wstring(L"Common\0S\0\0", 10), "the next name is cut"},
        {30, 27, std::wstring(L"Common\0Spaced\0common\0Empty\0\0", 28), "the whole list"},
    };
    for (auto const& c : listCases) {
        std::vector<wchar_t> buffer(c.size + 2, L'#');
        EXPECT_EQ(GetPrivateProfileSectionNamesW(buffer.data(), c.size, m_ansi.c_str()), c.result) << c.why;
        EXPECT_EQ(std::wstring(buffer.data(), c.content.size()), c.content) << c.why;
        EXPECT_EQ(buffer[c.size], L'#') << c.why;
    }

    wchar_t small[12];
    EXPECT_EQ(GetPrivateProfileSectionW(L"Common", small, 12, m_ansi.c_str()), 10u) << "section lines: size - 2";
    EXPECT_EQ(std::wstring(small, 12), std::wstring(L"Source=C:\\\0\0", 12));
}

TEST_F(Profile, WritesKeepTheFileAndItsEncoding)
{
    EXPECT_TRUE(WritePrivateProfileStringW(L"COMMON", L"source", L"D:\\new", m_ansi.c_str()))
        << "replaces the first key, keeping its spelling";
    EXPECT_TRUE(WritePrivateProfileStringW(L"Common", L"A", nullptr, m_ansi.c_str())) << "deletes a key";
    EXPECT_TRUE(WritePrivateProfileStringW(L"Common", L"Added", L"\u20ac\u0416", m_ansi.c_str()))
        << "a new key after the section's last key; a character the page lacks becomes ?";
    EXPECT_TRUE(WritePrivateProfileStringW(L"spaced", nullptr, nullptr, m_ansi.c_str())) << "deletes a section";
    EXPECT_TRUE(WritePrivateProfileStringW(L"Empty", L"first", L"1", m_ansi.c_str()));
    EXPECT_TRUE(WritePrivateProfileStringW(L"New", L"key", L"value", m_ansi.c_str())) << "a new section at the end";
    EXPECT_TRUE(WritePrivateProfileStringW(L"Missing", L"key", nullptr, m_ansi.c_str())) << "nothing to delete";
    EXPECT_EQ(ReadHostFile(m_ansi), Golden("profile_ansi_written.ini"));

    std::wstring const section = L"\u041a\u041e\u041c\u041f\u041e\u041d\u0415\u041d\u0422\u042b";
    EXPECT_TRUE(WritePrivateProfileStringW(section.c_str(), L"\u0438\u043c\u044f", L"\u041d\u043e\u0432\u043e\u0435",
                                           m_utf16.c_str()));
    EXPECT_TRUE(WritePrivateProfileStringW(section.c_str(), L"\u0415\u0449\u0451", L"\u0434\u0430", m_utf16.c_str()));
    EXPECT_EQ(ReadHostFile(m_utf16), Golden("profile_utf16_written.ini")) << "a UTF-16 file stays UTF-16";
}

TEST_F(Profile, NewFilesSectionsAndFailures)
{
    std::wstring const file = At(L"new.ini");
    EXPECT_TRUE(WritePrivateProfileStringW(L"S", L"k", L"v", file.c_str()));
    EXPECT_TRUE(WritePrivateProfileSectionW(L"T", L"a=1\0b=2\0", file.c_str()));
    EXPECT_TRUE(WritePrivateProfileSectionW(L"S", L"x=9\0", file.c_str())) << "replaces the section's lines";
    EXPECT_EQ(ReadHostFile(file), "[S]\r\nx=9\r\n[T]\r\na=1\r\nb=2\r\n") << "a new file is ANSI without a mark";
    EXPECT_TRUE(WritePrivateProfileSectionW(L"S", nullptr, file.c_str()));
    EXPECT_EQ(ReadHostFile(file), "[T]\r\na=1\r\nb=2\r\n");

    EXPECT_TRUE(WritePrivateProfileStringW(nullptr, nullptr, nullptr, file.c_str())) << "only a flush";
    EXPECT_TRUE(WritePrivateProfileStringW(L"S", L"k", nullptr, At(L"none.ini").c_str()));
    EXPECT_FALSE(std::filesystem::exists(Host(At(L"none.ini")))) << "deleting from no file makes none";
    EXPECT_FALSE(WritePrivateProfileStringW(nullptr, L"k", L"v", file.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(WritePrivateProfileStringW(L"S", L"k", L"v", At(L"no\\such\\folder.ini").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(WritePrivateProfileStringW(L"S", L"k", L"v", L"\\\\server\\share\\x.ini"));
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(WritePrivateProfileStringW(L"T", L"a", L"2", file.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a read-only file is not written";
    EXPECT_FALSE(WritePrivateProfileStringW(L"T", L"a", L"2", L"C:\\work"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "nor is a folder";
    EXPECT_EQ(ReadHostFile(file), "[T]\r\na=1\r\nb=2\r\n");
}

} // namespace
