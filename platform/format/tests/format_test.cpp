#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/codepage.h"
#include "platform/crt_locale.h"
#include "platform/format.h"

namespace {

// Each case is one call of the formatter; the expected text is what the
// Windows runtime prints for it.
struct WideCase {
    wchar_t const* expected;
    std::wstring actual;
};

TEST(Format, WideConversionsFollowTheWindowsRuntime)
{
    int const answer = 42;
    void* const pointer = reinterpret_cast<void*>(std::uintptr_t{0xAB12C0});
    WideCase const cases[] = {
        {L"plain text", platform::FormatW(L"plain text")},
        {L"100%", platform::FormatW(L"100%%")},
        // %s is wide in a wide format, %S narrow; the sizes always win.
        {L"wide|narrow", platform::FormatW(L"%s|%S", L"wide", "narrow")},
        {L"a|b|c|d", platform::FormatW(L"%hs|%ls|%ws|%hS", "a", L"b", L"c", "d")},
        {L"x|y|z|w", platform::FormatW(L"%c|%C|%hc|%lc", L'x', 'y', 'z', L'w')},
        {L"(null)|(null)", platform::FormatW(L"%s|%S", static_cast<wchar_t*>(nullptr), static_cast<char*>(nullptr))},
        {L"[   ab][ab   ][000ab][abc]", platform::FormatW(L"[%5.2s][%-5.2s][%05.2s][%.*s]", L"abc", L"abc", L"abc", 3,
                                                          L"abcdef")},
        {L"[    x][00x]", platform::FormatW(L"[%*c][%03c]", 5, L'x', L'x')},
        // %l is 32 bits, as Windows' long.
        {L"-1|4294967295|ffffffff", platform::FormatW(L"%ld|%lu|%lx", -1, 0xFFFFFFFFu, -1)},
        {L"-9223372036854775808|18446744073709551615",
         platform::FormatW(L"%I64d|%I64u", std::numeric_limits<long long>::min(), ~0ull)},
        {L"FFFFFFFFFFFFFFFF|7fffffff|123", platform::FormatW(L"%I64X|%I32x|%I32d", ~0ull, 0x7FFFFFFF, 123)},
        {L"18446744073709551615|-5", platform::FormatW(L"%Iu|%Id", ~std::size_t{0}, std::ptrdiff_t{-5})},
        {L"-1|65535|255|-1", platform::FormatW(L"%hd|%hu|%hhu|%hhd", 0xFFFF, -1, 0x1FF, 0xFF)},
        {L"   42|42   |00042|+42| 42|0x2a|052|  042", platform::FormatW(L"%5d|%-5d|%05d|%+d|% d|%#x|%#o|%5.3d", answer,
                                                                        answer, answer, answer, answer, answer,
                                                                        answer, answer)},
        {L"[   42][42   ]", platform::FormatW(L"[%*d][%*d]", 5, answer, -5, answer)},
        // %p: sixteen upper-case digits and no prefix.
        {L"0000000000AB12C0", platform::FormatW(L"%p", pointer)},
        {L"[  0000000000AB12C0]", platform::FormatW(L"[%18p]", pointer)},
        {L"0000000000000000", platform::FormatW(L"%p", nullptr)},
        // Exponents have at least two digits.
        {L"1.500000e+00|1.5E-07|2.50000e+100", platform::FormatW(L"%e|%G|%.5e", 1.5, 1.5e-7, 2.5e100)},
        {L"3.14|  3.1416|3.141593|0.1", platform::FormatW(L"%.2f|%8.4f|%f|%g", 3.14159265, 3.14159265, 3.14159265, 0.1)},
        {L"1.00|2.5", platform::FormatW(L"%.2Lf|%Lg", 1.0L, 2.5L)},
        {L"0x1.8000000000000p+1|0X1.0P+0", platform::FormatW(L"%a|%.1A", 3.0, 1.0)},
        {L"inf|-INF|  inf|nan|-nan(ind)",
         platform::FormatW(L"%f|%E|%5g|%f|%f", HUGE_VAL, -HUGE_VAL, HUGE_VAL, std::nan(""), -std::nan(""))},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.expected, c.actual);
}

TEST(Format, NarrowFormatsSwapTheStringRules)
{
    EXPECT_EQ("narrow|wide", platform::FormatA("%s|%S", "narrow", L"wide"));
    EXPECT_EQ("a|b|x|y", platform::FormatA("%hs|%ls|%c|%C", "a", L"b", 'x', L'y'));
    EXPECT_EQ("-2147483648|0000000000000010", platform::FormatA("%ld|%p", -2147483647 - 1, reinterpret_cast<void*>(16)));
    // Narrow text is the ANSI page (1252 by default): "é" is 0xE9.
    EXPECT_EQ("caf\xE9", platform::FormatA("%ls", L"caf\u00E9"));
    EXPECT_EQ(L"caf\u00E9", platform::FormatW(L"%S", "caf\xE9"));
}

std::string NarrowWith(_locale_t locale, char const* format, ...)
{
    va_list args;
    va_start(args, format);
    char buffer[64];
    int const n = _vsnprintf_l(buffer, sizeof buffer, format, locale, args);
    va_end(args);
    return n < 0 ? "<failed>" : std::string(buffer, static_cast<std::size_t>(n));
}

std::wstring WideWith(_locale_t locale, wchar_t const* format, ...)
{
    va_list args;
    va_start(args, format);
    wchar_t buffer[64];
    int const n = _vsnwprintf_l(buffer, 64, format, locale, args);
    va_end(args);
    return n < 0 ? L"<failed>" : std::wstring(buffer, static_cast<std::size_t>(n));
}

TEST(Format, ARussianLocaleHasADecimalCommaAndTheCyrillicPage)
{
    _locale_t const russian = _create_locale(CRT_LC_ALL, "Russian");
    ASSERT_NE(russian, nullptr);
    EXPECT_EQ(platform::LocaleCodePage(russian), 1251u);
    // Every floating conversion takes the comma; integers and texts do not change.
    EXPECT_EQ(NarrowWith(russian, "%.2f|%e|%g|%.1a|%d|1.5", 2.5, 1.5, 0.25, 1.0, 1234567), "2,50|1,500000e+00|0,25|"
                                                                                             "0x1,0p+0|1234567|1.5");
    EXPECT_EQ(NarrowWith(russian, "%#.0f|%5.1f|%f", 3.0, -0.5, HUGE_VAL), "3,| -0,5|inf");
    // The other width's texts pass through code page 1251, whatever the ANSI page.
    EXPECT_EQ(NarrowWith(russian, "%ls %lc", L"\u041F\u0440\u0438\u0432\u0435\u0442", L'\u044F'),
              "\xCF\xF0\xE8\xE2\xE5\xF2 \xFF");
    EXPECT_EQ(WideWith(russian, L"%hs %.1f", "\xCF\xF0\xE8\xE2\xE5\xF2", 0.5), L"\u041F\u0440\u0438\u0432\u0435\u0442 0,5");
    // The plain rules, for comparison: the ANSI page and a decimal point.
    EXPECT_EQ(NarrowWith(nullptr, "%.2f|%ls", 2.5, L"\u00E9"), "2.50|\xE9");
    EXPECT_EQ(NarrowWith(russian, "%.2f|%ls", 2.5, L"\u00E9"), "2,50|?") << "no such letter in 1251";

    // The bounded rule: a text longer than the buffer gives -1.
    EXPECT_EQ(NarrowWith(russian, "%70s", "x"), "<failed>");
    _free_locale(russian);
}

TEST(Format, TheUsersLocaleFollowsTheAnsiPageAndUnknownNamesGiveNone)
{
    _locale_t const user = _create_locale(CRT_LC_ALL, "");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(platform::LocaleDecimalPoint(user), '.');
    EXPECT_EQ(NarrowWith(user, "%.1f|%ls", 0.5, L"\u00E9"), "0.5|\xE9");
    ASSERT_TRUE(platform::SetAnsiCodePage(1251));
    EXPECT_EQ(NarrowWith(user, "%ls", L"\u044F"), "\xFF") << "the page of the moment";
    ASSERT_TRUE(platform::SetAnsiCodePage(1252));
    _free_locale(user);

    EXPECT_EQ(_create_locale(CRT_LC_ALL, "Klingon"), nullptr);
    EXPECT_EQ(_create_locale(CRT_LC_ALL + 1, "Russian"), nullptr);
    EXPECT_EQ(_create_locale(CRT_LC_ALL, nullptr), nullptr);
    _free_locale(nullptr);
}

TEST(Format, RefusedConversionsFailTheWholeCall)
{
    int written = 0;
    for (wchar_t const* format : {L"%n", L"%y", L"abc%", L"%Z", L"%5", L"%I64"})
        EXPECT_EQ(L"", platform::FormatW(format, &written)) << format;
    std::wstring out = L"kept:";
    struct Nothing final : platform::FormatArguments {
        int NextInt() override { return 1; }
        long long NextInt64() override { return 2; }
        double NextDouble() override { return 3; }
        long double NextLongDouble() override { return 4; }
        void const* NextPointer() override { return L"five"; }
    } args;
    EXPECT_FALSE(platform::AppendFormatted(out, L"%d %k", args));
    EXPECT_EQ(L"kept:1 ", out);
    EXPECT_TRUE(platform::AppendFormatted(out, std::wstring_view(L"%s|%I64d|xyz", 8), args));
    EXPECT_EQ(L"kept:1 five|2", out);
}

// A bound on the output refuses a width, or a number's precision, that would
// pass it before the text is made, and any conversion whose text did.
TEST(Format, ABoundRefusesWhatWouldPassItAndSaysSo)
{
    struct Wide final : platform::FormatArguments {
        int NextInt() override { return 0x7FFFFFF0; }
        long long NextInt64() override { return 7; }
        double NextDouble() override { return 1.5; }
        long double NextLongDouble() override { return 1.5; }
        void const* NextPointer() override { return L"abcdef"; }
    } args;
    struct Case {
        wchar_t const* format;
        bool ok, tooLong;
        wchar_t const* out;
    } const cases[] = {
        {L"%*x", false, true, L"ab"},         {L"%-*d", false, true, L"ab"},
        {L"%8I64d", true, false, L"ab       7"}, {L"%9I64d", false, true, L"ab"},
        {L"%d", false, true, L"ab2147483632"}, // its text passed the bound
        {L"%.9f", false, true, L"ab"},        {L"%.*s", true, false, L"ababcdef"},
        {L"%s%s", false, true, L"ababcdefabcdef"}, {L"%k", false, false, L"ab"},
    };
    for (Case const& c : cases) {
        std::wstring out = L"ab";
        bool tooLong = false;
        EXPECT_EQ(c.ok, platform::AppendFormatted(out, c.format, args, 10, tooLong)) << c.format;
        EXPECT_EQ(c.tooLong, tooLong) << c.format;
        EXPECT_EQ(c.out, out) << c.format;
    }
}

TEST(Format, ArgumentKindsOfOneConversion)
{
    using K = platform::FormatArgumentKind;
    std::vector<K> kinds;
    struct Case {
        wchar_t const* conversion;
        std::vector<K> expected;
    };
    Case const cases[] = {
        {L"u", {K::Int32}},           {L"08X", {K::Int32}},           {L"I64u", {K::Int64}},
        {L"Id", {K::Int64}},          {L"lu", {K::Int32}},            {L"s", {K::Pointer}},
        {L"*.*s", {K::Int32, K::Int32, K::Pointer}},                  {L"p", {K::Pointer}},
        {L"f", {K::Double}},          {L"Lg", {K::LongDouble}},       {L"c", {K::Int32}},
        {L"%", {}},
    };
    for (auto const& c : cases) {
        ASSERT_TRUE(platform::ConversionArgumentKinds(std::wstring_view(c.conversion), kinds)) << c.conversion;
        EXPECT_EQ(c.expected, kinds) << c.conversion;
    }
    for (char const* bad : {"", "n", "uu", "5", "s "})
        EXPECT_FALSE(platform::ConversionArgumentKinds(std::string_view(bad), kinds)) << bad;
}

TEST(Format, BoundedFormsKeepTheRuntimesReturnRules)
{
    wchar_t w[8];
    EXPECT_EQ(5, _snwprintf(w, 8, L"%s", L"hello"));
    EXPECT_EQ(L"hello", std::wstring(w));
    EXPECT_EQ(-1, _snwprintf(w, 3, L"%d", 12345));
    EXPECT_EQ(L"123", std::wstring(w, 3));
    EXPECT_EQ(4, _snwprintf(w, 4, L"abcd")); // fits exactly: no terminator
    EXPECT_EQ(7, _snwprintf(nullptr, 0, L"%d", 1234567));
    EXPECT_EQ(7, _scwprintf(L"%d", 1234567));
    EXPECT_EQ(-1, _scprintf("%n", nullptr));

    errno = 0;
    EXPECT_EQ(-1, swprintf_s(w, 4, L"%s", L"toolong"));
    EXPECT_EQ(ERANGE, errno);
    EXPECT_EQ(L'\0', w[0]);
    EXPECT_EQ(3, swprintf_s(w, 4, L"%d", 123));
    EXPECT_EQ(-1, _snwprintf_s(w, 8, _TRUNCATE, L"%s", L"truncated"));
    EXPECT_EQ(L"truncat", std::wstring(w));
    EXPECT_EQ(-1, _snwprintf_s(w, 8, 3, L"%s", L"abcdef"));
    EXPECT_EQ(L"abc", std::wstring(w));
    EXPECT_EQ(2, _snwprintf_s(w, 8, 5, L"ab"));
    errno = 0;
    EXPECT_EQ(-1, _snwprintf_s(w, 4, 6, L"abcdef"));
    EXPECT_EQ(ERANGE, errno);

    char n[6];
    EXPECT_EQ(5, sprintf_s(n, sizeof n, "%s", "abcde"));
    EXPECT_EQ(-1, sprintf_s(n, sizeof n, "%s", "abcdef"));
    EXPECT_EQ(-1, _snprintf_s(n, sizeof n, _TRUNCATE, "%s", "abcdef"));
    EXPECT_EQ("abcde", std::string(n));
    errno = 0;
    EXPECT_EQ(-1, sprintf_s(n, sizeof n, "%y"));
    EXPECT_EQ(EINVAL, errno);
}

} // namespace
