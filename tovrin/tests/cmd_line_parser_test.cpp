// The agent's command-line words: which keys a text gives and their values.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tovrin/cmd_line_parser.h"

namespace cmd_line_parser_test {

struct Case {
    char const* what;
    wchar_t const* text;
    bool stored;
    std::map<std::wstring, std::wstring> keys;
};

std::map<std::wstring, std::wstring> Keys(CCmdLineParser const& parser, std::map<std::wstring, std::wstring> const& asked)
{
    std::map<std::wstring, std::wstring> found;
    for (auto const& [key, value] : asked) {
        if (wchar_t const* v = parser.GetValue(key.c_str()))
            found[key] = v;
    }
    return found;
}

TEST(CmdLineParser, KeysAndValues)
{
    Case const cases[] = {
        {"empty", L"", false, {}},
        {"no introducer", L"Tovrin.exe SCM", false, {}},
        {"a word after a slash", L"/SCM", true, {{L"scm", L""}}},
        {"the agent's own restart", L"\"C:\\Program Files\\Tovrin.exe\" -restart", true, {{L"restart", L""}}},
        {"capitals after a slash", L"/RESTART", true, {{L"restart", L""}}},
        {"both words", L"/SCM /restart", true, {{L"scm", L""}, {L"restart", L""}}},
        {"a quoted value", L"/UpgradePath:\"D:\\Dist Folder\"", true, {{L"upgradepath", L"D:\\Dist Folder"}}},
        {"an unquoted value ends at a space", L"/UpgradePath:D:\\Dist Folder", true,
         {{L"upgradepath", L"D:\\Dist"}}},
        {"a word without a value", L"/UpgradePath", true, {{L"upgradepath", L""}}},
        {"a colon that ends the text", L"/UpgradePath:", true, {{L"upgradepath", L""}}},
        {"keys fold their case", L"/a:1 /A:2", true, {{L"a", L"1"}}},
        {"the first value counts", L"/a:1 /a:2", true, {{L"a", L"1"}}},
        {"values keep their case", L"/k:MiXeD", true, {{L"k", L"MiXeD"}}},
        {"a slash and a colon store nothing", L"/:value", false, {}},
        {"a slash and a space store nothing", L"/ x", false, {}},
        {"a lone slash", L"/", false, {}},
        {"an introducer inside a word", L"x-y", true, {{L"y", L""}}},
        {"an unclosed quote takes the rest", L"/p:\"a b -c", true, {{L"p", L"a b -c"}}},
        {"an empty quoted value", L"/p:\"\" /q", true, {{L"p", L""}, {L"q", L""}}},
        {"introducers inside a value are its own", L"/p:a-b/c /q:\"x -y\"", true,
         {{L"p", L"a-b/c"}, {L"q", L"x -y"}}},
        {"the last key of the text", L"-x -y", true, {{L"x", L""}, {L"y", L""}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        CCmdLineParser parser(nullptr, false);
        EXPECT_EQ(parser.Parse(c.text), c.stored);
        EXPECT_EQ(parser.CommandLine(), c.text);
        std::map<std::wstring, std::wstring> asked = c.keys;
        for (wchar_t const* other : {L"scm", L"restart", L"upgradepath", L"a", L"y", L"x", L"value"})
            asked.emplace(other, L"");
        EXPECT_EQ(Keys(parser, asked), c.keys);
    }
}

TEST(CmdLineParser, LookupsFoldTheWordAndAbsentKeysGiveNull)
{
    CCmdLineParser const parser(L"/Scm /UpgradePath:\"D:\\Dist Folder\"", false);
    EXPECT_TRUE(parser.Contains(L"SCM"));
    EXPECT_TRUE(parser.Contains(L"scm"));
    EXPECT_FALSE(parser.Contains(L"restart"));
    EXPECT_EQ(parser.GetValue(L"restart"), nullptr);
    ASSERT_NE(parser.GetValue(L"UPGRADEPATH"), nullptr);
    EXPECT_STREQ(parser.GetValue(L"UPGRADEPATH"), L"D:\\Dist Folder");
    EXPECT_FALSE(parser.Contains(nullptr));
}

TEST(CmdLineParser, CaseSensitiveKeysAndANullText)
{
    CCmdLineParser parser(L"/Key:1 /key:2", true);
    EXPECT_STREQ(parser.GetValue(L"Key"), L"1");
    EXPECT_STREQ(parser.GetValue(L"key"), L"2");
    EXPECT_EQ(parser.GetValue(L"KEY"), nullptr);
    // A null text leaves what the last one gave.
    EXPECT_FALSE(parser.Parse(nullptr));
    EXPECT_STREQ(parser.GetValue(L"Key"), L"1");
    // A new text replaces it.
    EXPECT_TRUE(parser.Parse(L"/other"));
    EXPECT_EQ(parser.GetValue(L"Key"), nullptr);
}

} // namespace cmd_line_parser_test
