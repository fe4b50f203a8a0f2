#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/bstr.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/utf16.h"

namespace {

std::wstring Decode(UINT page, std::string const& bytes, DWORD flags = 0)
{
    int const n = MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    EXPECT_GT(n, 0) << "page " << page << " error " << GetLastError();
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    EXPECT_EQ(n, MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), n));
    return out;
}

std::string Encode(UINT page, std::wstring const& text, BOOL* usedDefault = nullptr)
{
    int const n = WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      usedDefault);
    EXPECT_GT(n, 0) << "page " << page << " error " << GetLastError();
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    EXPECT_EQ(n, WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                                     usedDefault));
    return out;
}

struct PageCase {
    UINT page;
    std::string bytes;
    std::wstring text;
};

TEST(CodePage, KnownBytesOfEachPage)
{
    PageCase const cases[] = {
        {1252, "caf\xE9 \x80 \x9F", L"caf\u00E9 \u20AC \u0178"},
        {1251, "\xCF\xF0\xE8\xE2\xE5\xF2 \xB8", L"\u041F\u0440\u0438\u0432\u0435\u0442 \u0451"},
        {437, "\x82\xB0\xC9\xE1", L"\u00E9\u2591\u2554\u00DF"},
        {866, "\x8F\xE0\xA8", L"\u041F\u0440\u0438"},
        {65001, "\xD0\x9F\xE2\x82\xAC\xF0\x9F\x98\x80", L"\u041F\u20AC\U0001F600"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Decode(c.page, c.bytes), c.text) << c.page;
        EXPECT_EQ(Encode(c.page, c.text), c.bytes) << c.page;
    }
}

TEST(CodePage, UnmappableCharactersBecomeQuestionMarks)
{
    BOOL used = FALSE;
    EXPECT_EQ(Encode(1252, L"a\u041Fb\u4E2D", &used), "a?b?");
    EXPECT_EQ(used, TRUE);
    EXPECT_EQ(Encode(1251, L"\u00E9\u041F", &used), "?\xCF");
    EXPECT_EQ(Encode(437, L"\u20AC"), "?");
    Encode(1252, L"plain", &used);
    EXPECT_EQ(used, FALSE);
}

TEST(CodePage, UndefinedBytesKeepTheirNumberAndMalformedUtf8IsReplaced)
{
    // 0x81 has no character in 1252, 0x98 none in 1251.
    EXPECT_EQ(Decode(1252, "\x81\x8D"), std::wstring(L"\u0081\u008D"));
    EXPECT_EQ(Encode(1252, L"\u0081"), "\x81");
    EXPECT_EQ(Decode(1251, "\x98"), std::wstring(L"\u0098"));
    EXPECT_EQ(Decode(65001, "a\xFF" "b"), std::wstring(L"a\uFFFDb"));
    // A lone surrogate has no UTF-8 form.
    std::wstring const lone(1, static_cast<wchar_t>(0xD800));
    EXPECT_EQ(Encode(65001, lone), "\xEF\xBF\xBD");
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(65001, MB_ERR_INVALID_CHARS, "\xFF", 1, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(CodePage, EmbeddedNulsAndTerminatedInput)
{
    EXPECT_EQ(Decode(1252, std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
    wchar_t buffer[8] = {};
    EXPECT_EQ(3, MultiByteToWideChar(1252, 0, "ab", -1, buffer, 8));
    EXPECT_EQ(std::wstring(buffer, 3), std::wstring(L"ab\0", 3));
}

TEST(CodePage, FailuresSetTheLastError)
{
    struct Case {
        UINT page;
        int inputLength;
        int outputSize;
        DWORD error;
    };
    Case const cases[] = {
        {12345, 3, 0, ERROR_INVALID_PARAMETER}, // unknown page
        {2, 3, 0, ERROR_INVALID_PARAMETER},     // the Mac page is not offered
        {1252, 0, 0, ERROR_INVALID_PARAMETER},  // empty input
        {1252, 3, 2, ERROR_INSUFFICIENT_BUFFER},
        {1252, 3, -1, ERROR_INVALID_PARAMETER},
    };
    for (auto const& c : cases) {
        wchar_t wide[4] = {};
        char narrow[4] = {};
        SetLastError(0);
        EXPECT_EQ(0, MultiByteToWideChar(c.page, 0, "abc", c.inputLength, c.outputSize > 0 ? wide : nullptr,
                                         c.outputSize));
        EXPECT_EQ(GetLastError(), c.error) << c.page << " " << c.inputLength << " " << c.outputSize;
        SetLastError(0);
        EXPECT_EQ(0, WideCharToMultiByte(c.page, 0, L"abc", c.inputLength, c.outputSize > 0 ? narrow : nullptr,
                                         c.outputSize, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), c.error) << c.page << " " << c.inputLength << " " << c.outputSize;
    }
}

TEST(CodePage, AnsiAndOemPagesAreSettings)
{
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_EQ(GetOEMCP(), 437u);
    EXPECT_EQ(Decode(CP_ACP, "\xE9"), L"\u00E9");
    ASSERT_TRUE(platform::SetAnsiCodePage(1251));
    EXPECT_EQ(Decode(CP_ACP, "\xE9"), L"\u0439");
    char oem[2] = {};
    ASSERT_TRUE(platform::SetOemCodePage(866));
    ASSERT_TRUE(CharToOemBuffA("\xCF\xFF", oem, 2)); // CP1251 to CP866
    EXPECT_EQ(std::string(oem, 2), "\x8F\xEF");
    EXPECT_FALSE(platform::SetAnsiCodePage(4242));
    EXPECT_TRUE(platform::SetAnsiCodePage(1252));
    EXPECT_TRUE(platform::SetOemCodePage(437));
    ASSERT_TRUE(CharToOemBuffA("\xE9\x80", oem, 2)); // CP1252 to CP437; no euro in 437
    EXPECT_EQ(std::string(oem, 2), "\x82?");
}

// An object that a thread destroys after the converters it used (here: made
// before the thread's first conversion) still converts correctly.
TEST(CodePage, ConvertsInDestructorsAfterTheThreadsConvertersAreGone)
{
    std::wstring decoded;
    std::string encoded;
    std::thread([&] {
        struct Late {
            std::wstring& decoded;
            std::string& encoded;
            ~Late()
            {
                wchar_t wide[8] = {};
                int const n = MultiByteToWideChar(65001, 0, "\xC3\xA9t\xC3\xA9", 5, wide, 8);
                decoded.assign(wide, n > 0 ? static_cast<std::size_t>(n) : 0);
                char bytes[8] = {};
                int const m = WideCharToMultiByte(65001, 0, L"\u00e9", 1, bytes, 8, nullptr, nullptr);
                encoded.assign(bytes, m > 0 ? static_cast<std::size_t>(m) : 0);
            }
        };
        thread_local Late late{decoded, encoded};
        (void)late;
        wchar_t wide[4];
        EXPECT_EQ(1, MultiByteToWideChar(65001, 0, "a", 1, wide, 4));
        char bytes[4];
        EXPECT_EQ(1, WideCharToMultiByte(65001, 0, L"a", 1, bytes, 4, nullptr, nullptr));
    }).join();
    EXPECT_EQ(L"\u00e9t\u00e9", decoded);
    EXPECT_EQ("\xC3\xA9", encoded);
}

TEST(Utf16, LosslessForSurrogatesAndNul)
{
    std::wstring text = L"a";
    text.push_back(L'\0');
    text.push_back(static_cast<wchar_t>(0xDC00)); // lone low surrogate
    text.push_back(static_cast<wchar_t>(0xD83D)); // lone high surrogate at the end
    std::u16string const units = platform::ToUtf16(text);
    EXPECT_EQ(units, (std::u16string{u'a', u'\0', char16_t(0xDC00), char16_t(0xD83D)}));
    EXPECT_EQ(platform::FromUtf16(units), text);

    std::wstring const emoji = L"x\U0001F600";
    EXPECT_EQ(platform::ToUtf16(emoji), (std::u16string{u'x', char16_t(0xD83D), char16_t(0xDE00)}));
    EXPECT_EQ(platform::Utf16Length(emoji), 3u);
    auto const bytes = platform::ToUtf16LeBytes(emoji);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'x', 0, 0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(platform::FromUtf16LeBytes(bytes.data(), bytes.size()), emoji);
}

TEST(Utf16, OrderByUnits)
{
    struct Case {
        std::wstring a, b;
        int sign;
    };
    Case const cases[] = {
        {L"ABC", L"abc", -1},
        {L"ab", L"abc", -1},
        {L"", L"", 0},
        {L"\uFFFF", L"\U00010000", 1}, // the supplementary character begins with a surrogate
        {L"\U00010000", L"\uE000", -1},
        {L"x\U0001F600", L"x\U0001F600", 0},
    };
    for (auto const& c : cases) {
        int const r = platform::CompareUtf16Units(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        int const back = platform::CompareUtf16Units(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    }
}

TEST(Bstr, LayoutLengthAndNullState)
{
    BSTR b = platform::SysAllocWide(std::wstring(L"ab\0c", 4));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 4u);
    EXPECT_EQ(SysStringByteLen(b), 8u);
    EXPECT_EQ(b[4], u'\0'); // always terminated
    std::uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
    EXPECT_EQ(prefix, 8u);
    SysFreeString(b);
    // Every way of making one sets the length and the terminator, whether the
    // units were copied, zeroed or left to the caller.
    for (UINT const units : {0u, 1u, 3u, 1000u}) {
        std::u16string const text(units, u'x');
        for (BSTR made : {SysAllocStringLen(text.data(), units), SysAllocStringLen(nullptr, units),
                          platform::SysAllocUnits(units)}) {
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(SysStringLen(made), units);
            EXPECT_EQ(made[units], u'\0');
            SysFreeString(made);
        }
    }
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);

    _bstr_t null;
    _bstr_t empty(L"");
    EXPECT_TRUE(!null);
    EXPECT_FALSE(!empty);
    EXPECT_EQ(null, empty);
    EXPECT_EQ(static_cast<wchar_t const*>(null), nullptr);
}

TEST(Bstr, SharingComparisonAndConversions)
{
    _bstr_t a(std::wstring_view(L"x\0y", 3));
    _bstr_t b = a;
    EXPECT_EQ(a.GetBSTR(), b.GetBSTR()); // copies share one string
    EXPECT_EQ(a.length(), 3u);
    EXPECT_EQ(a.wstr(), std::wstring(L"x\0y", 3));

    _bstr_t c("caf\xE9"); // ANSI
    EXPECT_EQ(c.wstr(), L"caf\u00E9");
    EXPECT_STREQ(static_cast<char const*>(c), "caf\xE9");
    EXPECT_STREQ(static_cast<wchar_t const*>(_bstr_t(L"w\U0001F600")), L"w\U0001F600");
    EXPECT_EQ(_bstr_t(L"w\U0001F600").length(), 3u);

    EXPECT_LT(_bstr_t(L"ab"), _bstr_t(L"abc"));
    EXPECT_LT(_bstr_t(L"B"), _bstr_t(L"a"));
    EXPECT_GT(_bstr_t(L"\uFFFF"), _bstr_t(L"\U00010000")); // units compare: 0xFFFF > 0xD800
    EXPECT_EQ((_bstr_t(L"ab") + _bstr_t(L"cd")).wstr(), L"abcd");

    BSTR raw = a.Detach(); // shared: a copy is handed out
    EXPECT_NE(raw, b.GetBSTR());
    EXPECT_EQ(SysStringLen(raw), 3u);
    SysFreeString(raw);
    EXPECT_TRUE(!a);
}

// Attaching again, alone or with copies about: each holder sees its own
// text, and the texts read out before follow the new one.
TEST(BstrAttach, AgainGivesTheNewTextAndLeavesCopiesTheirs)
{
    _bstr_t text;
    text.Attach(::SysAllocString(u"one"));
    EXPECT_STREQ(static_cast<wchar_t const*>(text), L"one");
    _bstr_t const copy = text;
    text.Attach(::SysAllocString(u"two"));
    EXPECT_EQ(copy.wstr(), L"one");
    EXPECT_EQ(text.wstr(), L"two");
    EXPECT_STREQ(static_cast<char const*>(text), "two");
    text.Attach(::SysAllocString(u"three"));
    EXPECT_STREQ(static_cast<wchar_t const*>(text), L"three");
    EXPECT_STREQ(static_cast<char const*>(text), "three");
    EXPECT_EQ(text.length(), 5u);
    text.Attach(nullptr);
    EXPECT_FALSE(text);
    EXPECT_EQ(copy.wstr(), L"one");
}

} // namespace
