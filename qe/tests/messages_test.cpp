#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/format.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/module_texts.h"
#include "platform/resource_errors.h"
#include "platform/ui_language.h"
#include "qe/messages.h"
#include "qe/string_holder.h"

// This program keeps its texts as the installer agent does: in its own image,
// with g_hSelfInstance left null.
HMODULE g_hSelfInstance = nullptr;

extern "C" void ProbeText(unsigned int id, std::wstring* text);
extern "C" void ProbeFormat(unsigned int id, unsigned int value, std::wstring* text);

namespace {

constexpr platform::ModuleText kProgramTexts[] = {
    {0x0409, 100, L"Program text"},
    {0x0409, 101, L""},
    {0x0409, 102, L"%1 has %2!u! items"},
};
platform::ModuleTextRegistration const programTexts(platform::TextTable::Strings, kProgramTexts);

HMODULE Qe() { return GetModuleHandleW(L"qe.dll"); }

std::wstring Fallback(DWORD error, unsigned id, HMODULE module)
{
    return platform::FormatW(L"<ERROR (%u) LOADING STRING: %u, g_hSelfInstance = %p>", error, id,
                             static_cast<void*>(module));
}

struct Languages {
    explicit Languages(wchar_t const* names) { SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, names, nullptr); }
    ~Languages() { SetThreadPreferredUILanguages(0, nullptr, nullptr); }
};

using ProbeTextFunction = void (*)(unsigned int, std::wstring*);
using ProbeFormatFunction = void (*)(unsigned int, unsigned int, std::wstring*);

TEST(Messages, TheLibrarysTableIsItsOwn)
{
    HMODULE const qe = Qe();
    ASSERT_NE(nullptr, qe);
    // The handle is the loader's, the start of the library's image.
    HMODULE fromAddress = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<wchar_t const*>(&qe::LoadModuleString), &fromAddress));
    EXPECT_EQ(qe, fromAddress);

    qe::CStringHolder const holder;
    EXPECT_EQ(L"The item is read-only and cannot be changed.", holder.GetReadOnlyError());
    EXPECT_EQ(qe::LoadModuleString(qe, 2219), holder.GetItemNonUniqueError());
    EXPECT_EQ(qe::LoadModuleString(qe, 2220), holder.GetItemNotFoundError());
    EXPECT_EQ(L"The object was not found.", holder.GetObjectNotFoundError());
    for (unsigned id : {2001u, 2002u, 2003u, 2005u, 2201u, 2210u, 2216u, 2221u, 2222u, 2240u, 2243u})
        EXPECT_NE(L'<', qe::LoadModuleString(qe, id).at(0)) << id;

    // A missing text names the library's real handle.
    EXPECT_EQ(Fallback(ERROR_RESOURCE_NAME_NOT_FOUND, 2999, qe), qe::LoadModuleString(qe, 2999));
    EXPECT_EQ(L"The connection to the database was lost (error 4294967295: gone).",
              qe::FormatModuleMessage(qe, 2240, {0xFFFFFFFFu, L"gone"}));
}

TEST(Messages, AProgramWithANullHandle)
{
    EXPECT_EQ(L"Program text", LoadResourceString(100));
    EXPECT_EQ(L"<ERROR (1814) LOADING STRING: 2629, g_hSelfInstance = 0000000000000000>", LoadResourceString(2629));
    SetLastError(0);
    EXPECT_EQ(Fallback(0, 101, nullptr), LoadResourceString(101)); // empty is missing
    EXPECT_EQ(L"box has 3 items", FormatResourceMessage(102, L"box", 3u));
    EXPECT_EQ(L"box has 3 items", FormatResourceString(102, L"box", 3u));
    // The fallback has no inserts and comes back as it is.
    EXPECT_EQ(Fallback(ERROR_RESOURCE_NAME_NOT_FOUND, 2630, nullptr), FormatResourceMessage(2630, L"x"));
    EXPECT_EQ(Fallback(ERROR_RESOURCE_NAME_NOT_FOUND, 2630, nullptr), FormatResourceString(2630, L"x"));
    // An id missing from a block that exists reads as empty, and the last
    // error is left as it was.
    SetLastError(0);
    EXPECT_EQ(Fallback(0, 103, nullptr), LoadResourceString(103));
}

TEST(Messages, FormatMessageString)
{
    EXPECT_EQ(L"no inserts", FormatMessageString(L"no inserts"));
    EXPECT_EQ(L"d and 5%", FormatMessageString(L"%d and %1!u!%%", 5u));
    EXPECT_EQ(L"%1!k! stays", FormatMessageString(L"%1!k! stays", 5u)); // refused: the format text itself
    EXPECT_EQ(L"a-b", FormatMessageString(std::wstring(L"%2-%1"), L"b", L"a"));
}

// What the platform's formatter makes of the format over a C argument list.
std::wstring PlatformText(wchar_t const* format, ...)
{
    va_list args;
    va_start(args, format);
    wchar_t* buffer = nullptr;
    DWORD const length = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, format, 0, 0,
                                        reinterpret_cast<wchar_t*>(&buffer), 0, &args);
    va_end(args);
    if (length == 0)
        return L"<refused>";
    std::wstring text(buffer, length);
    LocalFree(buffer);
    return text;
}

// The typed formatting gives the expected text, and so does the platform's
// formatter over the same values as C arguments.
template <class... Args>
void ExpectText(wchar_t const* expected, wchar_t const* format, Args... args)
{
    EXPECT_EQ(expected, FormatMessageString(format, args...)) << format;
    EXPECT_EQ(expected, PlatformText(format, args...)) << format;
}

TEST(Messages, InsertTypesGiveThePlatformsTexts)
{
    constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
    constexpr std::uint64_t kUInt64Max = std::numeric_limits<std::uint64_t>::max();
    // Wide text, bare and typed.
    ExpectText(L"[wide]", L"[%1]", L"wide");
    ExpectText(L"[wide]", L"[%1!s!]", L"wide");
    ExpectText(L"[wide]", L"[%1!ls!]", L"wide");
    ExpectText(L"[wide]", L"[%1!ws!]", L"wide");
    ExpectText(L"[  wide|wi]", L"[%1!6s!|%1!.2s!]", L"wide");
    ExpectText(L"[wide  ]", L"[%1!-6s!]", L"wide");
    ExpectText(L"[\u00e9t\u00e9 \u20ac]", L"[%1]", L"\u00e9t\u00e9 \u20ac");
    // Narrow text in the ANSI code page.
    ExpectText(L"[narrow]", L"[%1!S!]", "narrow");
    ExpectText(L"[narrow]", L"[%1!hs!]", "narrow");
    ExpectText(L"[\u00e9t\u00e9]", L"[%1!S!]", "\xe9t\xe9");
    // 32-bit integers.
    ExpectText(L"-2147483648", L"%1!d!", kInt32Min);
    ExpectText(L"4294967295", L"%1!u!", std::uint32_t{0xFFFFFFFF});
    ExpectText(L"4294967291", L"%1!u!", std::int32_t{-5});
    ExpectText(L"beef 0000BEEF", L"%1!x! %1!08X!", 0xBEEFu);
    ExpectText(L"17 +17", L"%1!i! %1!+d!", 17);
    ExpectText(L"-7 -7", L"%1!ld! %1!I32d!", std::int32_t{-7});
    ExpectText(L"x", L"%1!c!", L'x');
    // 64-bit integers.
    ExpectText(L"-9223372036854775808", L"%1!I64d!", kInt64Min);
    ExpectText(L"18446744073709551615", L"%1!I64u!", kUInt64Max);
    ExpectText(L"123456789abc 123456789ABC", L"%1!llx! %1!I64X!", std::uint64_t{0x123456789ABC});
    // Several inserts, out of order, repeated, with escapes and a "*" width.
    ExpectText(L"box has 3 items (-1)", L"%1 has %2!u! items (%3!I64d!)", L"box", 3u, std::int64_t{-1});
    ExpectText(L"a-b", L"%2-%1", L"b", L"a");
    ExpectText(L"x, x and 10/a", L"%1, %1 and %2!u!/%2!x!", L"x", 10u);
    ExpectText(L"[    42]", L"[%1!*d!]", 6, 42);
    ExpectText(L"a\r\nb\t%", L"%1%n%2%t%%", L"a", L"b");
    ExpectText(L"a c", L"%1 %3", L"a", L"unused", L"c");
    ExpectText(L"shown", L"%1%0%2 not", L"shown", L"hidden");
    ExpectText(L"no inserts", L"no inserts");
}

TEST(Messages, InsertsOfOtherTypesAreConvertedOrRefused)
{
    // Strings of either kind and either width go in as their text.
    std::wstring const wide = L"wide";
    std::string const narrow = "narrow";
    EXPECT_EQ(L"wide/narrow", FormatMessageString(L"%1/%2!S!", wide, narrow));
    EXPECT_EQ(L"wide/narrow", FormatMessageString(L"%1/%2!S!", std::wstring(L"wide"), std::string("narrow")));
    // Text of the other width is converted to the width the insert takes.
    EXPECT_EQ(PlatformText(L"%1!S! %1!hs!", "\xe9t\xe9"), FormatMessageString(L"%1 %1!ls!", "\xe9t\xe9"));
    EXPECT_EQ(L"[wide  ]", FormatMessageString(L"[%1!-6S!]", L"wide"));
    EXPECT_EQ(L"(null)", FormatMessageString(L"%1", static_cast<char const*>(nullptr)));
    // Integers are widened by their own signedness.
    EXPECT_EQ(L"-5 4294967291", FormatMessageString(L"%1!I64d! %2!I64u!", std::int32_t{-5}, 0xFFFFFFFBu));
    // A 64-bit value in a 32-bit insert keeps its low half, as on the system.
    EXPECT_EQ(L"5", FormatMessageString(L"%1!u!", std::uint64_t{0x100000005}));
    EXPECT_EQ(L"-5 65535", FormatMessageString(L"%1!I64d! %2!I64u!", std::int16_t{-5}, std::uint16_t{0xFFFF}));
    enum class Code : std::int32_t { Denied = -5 };
    EXPECT_EQ(L"-5", FormatMessageString(L"%1!d!", Code::Denied));
    // A value that does not fit its insert, or a value that is not there,
    // gives the format text back unchanged.
    for (wchar_t const* format : {L"%1 takes text", L"%1!S! takes text", L"%1!*d! takes two numbers"})
        EXPECT_EQ(format, FormatMessageString(format, 5u));
    for (wchar_t const* format : {L"%1!u! takes a number", L"%1!c! takes a character", L"%1!*s! takes a width"})
        EXPECT_EQ(format, FormatMessageString(format, L"text", L"text"));
    EXPECT_EQ(L"%1 and %2!u!", FormatMessageString(L"%1 and %2!u!", L"only one"));
    EXPECT_EQ(L"%1 %1!S!", FormatMessageString(L"%1 %1!S!", L"one value read at two widths"));
    EXPECT_EQ(L"%1!f!", FormatMessageString(L"%1!f!", 1));
    EXPECT_EQ(L"%1", FormatMessageString(L"%1"));
    EXPECT_EQ(L"%1!!", FormatMessageString(L"%1!!", L"x"));
}

template <class... Args>
concept Formattable = requires(std::wstring const& format, Args const&... args) {
    FormatMessageString(format, args...);
    FormatResourceMessage(1u, args...);
};

// Text, integers and enumerations are inserts; nothing else compiles.
static_assert(Formattable<>);
static_assert(Formattable<wchar_t const*, wchar_t[4], std::wstring, char const*, char[4], std::string>);
static_assert(Formattable<int, unsigned, std::int64_t, std::uint64_t, long, short, wchar_t, char>);
static_assert(!Formattable<double>);
static_assert(!Formattable<float>);
static_assert(!Formattable<bool>);
static_assert(!Formattable<void const*>);
static_assert(!Formattable<int*>);
static_assert(!Formattable<std::nullptr_t>);
static_assert(!Formattable<char16_t const*>);
static_assert(!Formattable<std::u16string>);
static_assert(!Formattable<std::wstring_view>);
static_assert(!Formattable<va_list>);
static_assert(!Formattable<int, double>);

TEST(Messages, TwoLibrariesGiveOneIdTheirOwnTexts)
{
    std::wstring text;
    ProbeText(2201, &text);
    EXPECT_EQ(L"First library: the argument is wrong.", text);

    HMODULE const two = LoadLibraryW(L"QeTextProbeTwo.dll");
    ASSERT_NE(nullptr, two) << GetLastError();
    auto const textOfTwo = reinterpret_cast<ProbeTextFunction>(GetProcAddress(two, "ProbeText"));
    auto const formatOfTwo = reinterpret_cast<ProbeFormatFunction>(GetProcAddress(two, "ProbeFormat"));
    auto const selfOfTwo = reinterpret_cast<HMODULE (*)()>(GetProcAddress(two, "ProbeSelf"));
    ASSERT_TRUE(textOfTwo && formatOfTwo && selfOfTwo);
    EXPECT_EQ(two, selfOfTwo());

    textOfTwo(2201, &text);
    EXPECT_EQ(L"Second library: the argument is wrong.", text);
    formatOfTwo(5000, 7, &text);
    EXPECT_EQ(L"Second library counts 7.", text);
    ProbeFormat(5000, 8, &text);
    EXPECT_EQ(L"First library counts 8.", text);
    textOfTwo(2218, &text); // the framework has it, the library does not
    EXPECT_EQ(Fallback(ERROR_RESOURCE_NAME_NOT_FOUND, 2218, two), text);
    {
        Languages const russian(L"ru-RU\0");
        ProbeText(2201, &text);
        EXPECT_EQ(L"\u041F\u0435\u0440\u0432\u0430\u044F", text);
        textOfTwo(2201, &text);
        EXPECT_EQ(L"Second library: the argument is wrong.", text); // no Russian there
    }
    EXPECT_TRUE(FreeLibrary(two));
    EXPECT_EQ(nullptr, GetModuleHandleW(L"QeTextProbeTwo.dll"));
    ProbeText(2201, &text);
    EXPECT_EQ(L"First library: the argument is wrong.", text);
}

} // namespace
