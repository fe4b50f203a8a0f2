/*
 * Checks the text helpers: conversions between wide text, code pages and bytes, number texts, case
 * mapping, splitting and joining, formatting and the COM scopes. Most tests are plain calls or
 * small tables of input and result. Two groups depend on state outside their arguments: narrow
 * case mapping follows the process's ANSI code page, and the COM scopes follow the threading model
 * of the current thread and the installed error handler. These tests set that state themselves,
 * and the order of their steps matters.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/codepage.h"
#include "platform/com.h"

namespace {

TEST(Strings, CodePageConversions)
{
    EXPECT_EQ(as_string(std::wstring(), 0), "");
    // Code page 1251 has the Cyrillic letter at 0xCF but no e with acute, so that one becomes a
    // question mark instead of an error.
    EXPECT_EQ(as_string(std::wstring(L"\u041F\u00E9"), 1251), "\xCF?");
    EXPECT_EQ(as_wstring(std::string("\xCF"), 1251), L"\u041F");
    // The length comes from the string and not from a terminator, so text after a zero survives.
    EXPECT_EQ(as_string(std::wstring(L"a\0b", 3), 0), std::string("a\0b", 3));
    try {
        (void)as_string(std::wstring(L"x"), 4242);
        FAIL();
    } catch (ESystemException const& e) {
        EXPECT_EQ(static_cast<int>(e.get_value("Code")), 87);
    }
    EXPECT_THROW((void)as_wstring(std::string("x"), 4242), ESystemException);
    auto const blob = as_blob(std::wstring(L"A\u00E9"));
    // A blob holds two bytes for each character, low byte first, whatever the size of wchar_t:
    // 0x00E9 becomes E9 00.
    EXPECT_EQ(blob, (std::vector<unsigned char>{'A', 0, 0xE9, 0}));
    EXPECT_EQ(as_wstring(blob), L"A\u00E9");
}

TEST(Strings, ConstStringView)
{
    std::string const whole = "abc";
    EXPECT_STREQ(basic_const_string<char>(whole).c_str(), "abc");
    // The view covers "ab" of "abc", so the character after it is not a terminator. A pointer to
    // it would read as three characters, and c_str raises instead.
    try {
        (void)basic_const_string<char>(whole.data(), 2).c_str();
        FAIL();
    } catch (std::logic_error const& e) {
        EXPECT_STREQ(e.what(), "Invalid _data of const_string for c_str()");
    }
}

TEST(Strings, NumberTexts)
{
    struct Case {
        long long value;
        int radix;
        char const* i32;
        char const* i64;
    };
    Case const cases[] = {
        {-1, 10, "-1", "-1"},
        {-1, 16, "ffffffff", "ffffffffffffffff"},
        {255, 2, "11111111", "11111111"},
        {35, 36, "z", "z"},
        {0, 8, "0", "0"},
        {-2147483648LL, 10, "-2147483648", "-2147483648"},
    };
    // The minus sign belongs to radix 10; in radix 16 the bits are written, so -1 gives eight f's
    // as an int and sixteen as a 64-bit value.
    for (auto const& c : cases) {
        EXPECT_EQ(itoa(static_cast<int>(c.value), c.radix), c.i32);
        EXPECT_EQ(i64toa(c.value, c.radix), c.i64);
        EXPECT_EQ(itow(static_cast<int>(c.value), c.radix), as_wstring(std::string(c.i32)));
    }
    // Written as a subtraction because the positive 9223372036854775808 does not fit in a long
    // long.
    EXPECT_EQ(i64toa(-9223372036854775807LL - 1, 10), "-9223372036854775808");
    EXPECT_THROW((void)itoa(1, 1), std::invalid_argument);
    EXPECT_EQ(wtoi(L"  -12ab"), -12);
    EXPECT_EQ(wtoi(L"x"), 0);
    // A number too large stops at the greatest int instead of wrapping.
    EXPECT_EQ(wtoi(L"99999999999"), 2147483647);
}

TEST(Strings, CaseMapping)
{
    EXPECT_EQ(strupper("abc1"), "ABC1");
    EXPECT_EQ(strlower("ABC1"), "abc1");
    EXPECT_EQ(strupper("caf\xE9"), "CAF\xC9"); // national letters of the ANSI page
    EXPECT_EQ(strupper("\xFF"), "\x9F");       // y with diaeresis has its capital at 0x9F in 1252
    EXPECT_EQ(strupper(std::wstring(L"\u0434a")), L"\u0414A");
    EXPECT_EQ(strlower(_bstr_t(L"ABC")).wstr(), L"abc");
    // A null string stays null and does not become an empty one.
    EXPECT_TRUE(!strlower(_bstr_t()));
}

TEST(Strings, NarrowCaseMappingFollowsTheUsersLocaleAndItsAnsiPage)
{
    _locale_t const locale = user_locale();
    ASSERT_NE(locale, nullptr);
    EXPECT_EQ(user_locale(), locale) << "made once";
    // The user's settings take the ANSI page of the moment: in 1251 the same
    // byte is a Cyrillic letter with another capital.
    ASSERT_TRUE(platform::SetAnsiCodePage(1251));
    // The result is taken while 1251 is set and compared after the page is back at 1252, where the
    // same byte 0xFF has its capital at 0x9F instead of 0xDF.
    std::string const cyrillic = strupper("\xE0\xFF");
    ASSERT_TRUE(platform::SetAnsiCodePage(1252));
    EXPECT_EQ(cyrillic, "\xC0\xDF");
    EXPECT_EQ(strupper("\xE0\xFF"), "\xC0\x9F");
}

TEST(Strings, DivideString)
{
    struct Case {
        std::string text;
        char const* separators;
        std::vector<std::string> items;
    };
    // Runs of separators give no empty items, and neither does an empty pair of quotes. Quotes may
    // begin inside an item and are dropped, so ab"c"d is abcd, and separators between them are
    // ordinary text. Where the quote itself is a separator, it only separates.
    Case const cases[] = {
        {"a;;b;", ";", {"a", "b"}},
        {"\"x;y\";z", ";", {"x;y", "z"}},
        {"", ";", {}},
        {"a b,c", " ,", {"a", "b", "c"}},
        {"\"a b\" c", " ", {"a b", "c"}},
        {";;;", ";", {}},
        {"\"\"", ";", {}},
        {"ab\"c\"d", ";", {"abcd"}},
        {"a\"b", "\"", {"a", "b"}},
    };
    for (auto const& c : cases) {
        // The stale entry must be gone afterwards: the output is replaced, not extended.
        std::vector<std::string> items{"stale"};
        divide_string(c.text, items, c.separators);
        EXPECT_EQ(items, c.items) << c.text;
    }
    std::list<std::wstring> list;
    divide_string(std::wstring(L"p;q"), list, L";");
    EXPECT_EQ(list, (std::list<std::wstring>{L"p", L"q"}));
    std::set<std::wstring> set;
    divide_string(std::wstring(L"q;p;q"), set, L";");
    EXPECT_EQ(set, (std::set<std::wstring>{L"p", L"q"}));
    std::vector<_bstr_t> bstrs;
    divide_string(_bstr_t(L"x y"), bstrs, L" ");
    ASSERT_EQ(bstrs.size(), 2u);
    EXPECT_EQ(bstrs[1].wstr(), L"y");

    std::istringstream in("one, two");
    std::string item;
    // The stream form takes one item a call and treats comma and blank as two separators, so "one,
    // two" gives two items and the third call reports the end.
    EXPECT_TRUE(divide_string(in, item, ", "));
    EXPECT_EQ(item, "one");
    EXPECT_TRUE(divide_string(in, item, ", "));
    EXPECT_EQ(item, "two");
    EXPECT_FALSE(divide_string(in, item, ", "));
}

TEST(Strings, JoinTrimAndPrintable)
{
    std::wstring text = L"old";
    consolidate_string(std::list<std::wstring>{L"a", L"b", L"c"}, text, L", ");
    EXPECT_EQ(text, L"a, b, c");
    consolidate_string(std::set<std::wstring>{}, text, L",");
    EXPECT_EQ(text, L"");
    EXPECT_EQ(trim(L"  x y \t\n"), L"x y");
    EXPECT_EQ(trim(L"--x--", L"-"), L"x");
    EXPECT_EQ(trim(L"   "), L"");
    // Blank and e with acute stay; the tab, the control characters 0x01 and 0x85 and the
    // noncharacter 0xFFFF are replaced one for one, so the length is kept.
    EXPECT_EQ(replace_np_chars(L"a\tb\u0001c d\u00E9\u0085\uFFFF", L'?'), L"a?b?c d\u00E9??");
}

TEST(Strings, FormatWstring)
{
    // In a wide format %s takes wide text and %S narrow text.
    EXPECT_EQ(format_wstring(L"%s=%d, %S", L"n", 5, "narrow"), L"n=5, narrow");
    EXPECT_EQ(format_wstring(std::wstring(L"%I64x"), 255LL), L"ff");
}

TEST(Strings, ComScopes)
{
    {
        ko::CoInitializeEx scope;
        // S_FALSE says that the thread is already in the multithreaded model, which the scope must
        // have chosen. Such a call still counts and needs its own CoUninitialize.
        EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        ::CoUninitialize();
        install_com_error_handler();
        // The installed handler decides the type raised: EComException with it, the plain
        // _com_error once it is taken out again.
        EXPECT_THROW(ko::CoInitialize(), EComException); // the other model on the same thread
        _set_com_error_handler(nullptr);
        EXPECT_THROW(ko::CoInitialize(), _com_error);
    }
    // This works only because the scope above has ended; until then the thread is bound to the
    // other model.
    ko::CoInitialize sta;
    EnableLowFragmentationHeap();
}

} // namespace
