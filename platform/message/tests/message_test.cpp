#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/module_texts.h"
#include "platform/resource_errors.h"
#include "platform/ui_language.h"

namespace {

// The text, or "<error N>" with the last error when the call fails.
std::wstring Result(DWORD n, wchar_t* text)
{
    if (n == 0 && !text)
        return L"<error " + std::to_wstring(GetLastError()) + L">";
    std::wstring out(text, n);
    EXPECT_EQ(nullptr, LocalFree(text));
    return out;
}

std::wstring Fmt(DWORD flags, wchar_t const* format, ...)
{
    va_list args;
    va_start(args, format);
    wchar_t* text = nullptr;
    DWORD const n = FormatMessageW(flags | FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, format, 0, 0,
                                   reinterpret_cast<wchar_t*>(&text), 0, &args);
    va_end(args);
    return Result(n, text);
}

std::wstring FromTable(DWORD flags, void const* module, DWORD id, DWORD language = 0)
{
    wchar_t* text = nullptr;
    DWORD const n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, module, id, language,
                                   reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    return Result(n, text);
}

struct Case {
    std::wstring expected;
    std::wstring actual;
};

TEST(FormatMessage, InsertsFromAVaList)
{
    unsigned long long const big = 1ull << 40;
    Case const cases[] = {
        {L"a and b", Fmt(0, L"%1 and %2", L"a", L"b")},
        {L"b then a", Fmt(0, L"%2 then %1", L"a", L"b")},
        {L"7 items, 0000BEEF", Fmt(0, L"%1!u! items, %2!08X!", 7u, 0xBEEFu)},
        {L"1099511627776|-3", Fmt(0, L"%1!I64u!|%2!d!", big, -3)},
        // A "*" takes the following insert numbers.
        {L"  Bi Bob   Bill", Fmt(0, L"%1!*.*s! %4 %5!*s!", 4, 2, L"Bill", L"Bob", 6, L"Bill")},
        // A number no insert names is one pointer-sized argument.
        {L"a c", Fmt(0, L"%1 %3", L"a", nullptr, L"c")},
        {L"narrow|wide", Fmt(0, L"%1!S!|%2", "narrow", L"wide")},
        {L"x x", Fmt(0, L"%1 %1", L"x")},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.expected, c.actual);
}

TEST(FormatMessage, EscapesAndLineWidths)
{
    Case const cases[] = {
        {L"a\r\nb\rc\td.!% e", Fmt(0, L"a%nb%rc%td%.%!%%% e")},
        {L"d and q", Fmt(0, L"%d and %q")}, // any other character loses its percent sign
        {L"abc", Fmt(0, L"abc%0def")},
        {L"end", Fmt(0, L"end%")},
        {L"one\r\ntwo\r\n", Fmt(0, L"one\r\ntwo\r\n")},
        {L"one two ", Fmt(FORMAT_MESSAGE_MAX_WIDTH_MASK, L"one\r\ntwo\r\n")},
        {L"one\r\ntwo ", Fmt(FORMAT_MESSAGE_MAX_WIDTH_MASK, L"one%ntwo\n")},
        {L"alpha beta\r\ngamma\r\ndelta", Fmt(10, L"alpha beta\r\ngamma delta")},
        {L"abcdefghij\r\nkl", Fmt(10, L"abcdefghijkl")},
        {L"%1 is %2!u!\r\n", Fmt(FORMAT_MESSAGE_IGNORE_INSERTS, L"%1 is %2!u!%n")},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.expected, c.actual);
}

TEST(FormatMessage, ArgumentArraysAndNarrowText)
{
    DWORD_PTR const args[] = {reinterpret_cast<DWORD_PTR>(L"x"), 42, static_cast<DWORD_PTR>(-1)};
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                             L"%1=%2!d!,%3!u!", 0, 0, reinterpret_cast<wchar_t*>(&text), 0,
                             reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
    EXPECT_EQ(L"x=42,4294967295", Result(n, text));

    DWORD_PTR const narrowArgs[] = {reinterpret_cast<DWORD_PTR>("narrow"), reinterpret_cast<DWORD_PTR>(L"wide")};
    char buffer[32];
    n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, "%1 %2!S!%n", 0, 0, buffer,
                       sizeof buffer, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(narrowArgs)));
    EXPECT_EQ("narrow wide\r\n", std::string(buffer, n));
    EXPECT_EQ('\0', buffer[n]);

    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, ERROR_ACCESS_DENIED, 0,
                       buffer, sizeof buffer, nullptr);
    EXPECT_EQ("Access is denied. ", std::string(buffer, n));
}

TEST(FormatMessage, FailuresAreWin32Codes)
{
    wchar_t small[4];
    Case const cases[] = {
        {L"<error 87>", Fmt(0, L"%1!u")},
        {L"<error 87>", Fmt(0, L"%1!k!")},
        {L"<error 87>", Fmt(0, L"%1!!")},
        {L"<error 87>", FromTable(FORMAT_MESSAGE_FROM_STRING, nullptr, 0)},
        {L"<error 87>", FromTable(0, nullptr, 5)},
        {L"<error 87>", FromTable(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_SYSTEM, L"x", 0)},
        {L"<error 87>", FromTable(FORMAT_MESSAGE_FROM_STRING, L"needs %1", 0)}, // inserts, no arguments
        {L"<error 317>", FromTable(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x2FFFFFFF)},
        {L"<error 1815>", FromTable(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0x0419)},
        {L"<error 1813>", FromTable(FORMAT_MESSAGE_FROM_HMODULE, nullptr, 5)}, // the program has no message table
        {L"Access is denied.\r\n", FromTable(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5)},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.expected, c.actual);

    EXPECT_EQ(0u, FormatMessageW(FORMAT_MESSAGE_FROM_STRING, L"four", 0, 0, small, 4, nullptr));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(3u, FormatMessageW(FORMAT_MESSAGE_FROM_STRING, L"two%0", 0, 0, small, 4, nullptr));
    EXPECT_EQ(L"two", std::wstring(small));
}

// Past 128K bytes (64K UTF-16 characters, 128K narrow ones) the call fails
// with ERROR_MORE_DATA, whatever makes the text long; a width taken from an
// argument is refused before it is allocated.
TEST(FormatMessage, TheFormattedMessageIsBoundAt128KBytes)
{
    std::wstring const limit(65536, L'x');
    std::wstring const over(65537, L'x');
    struct Sized {
        char const* name;
        std::size_t expected; // 0: ERROR_MORE_DATA
        std::wstring actual;
    };
    Sized const cases[] = {
        {"a width from an argument", 0, Fmt(0, L"%1!*x!", 0x7FFFFFF0, 1u)},
        {"a negative width from an argument", 0, Fmt(0, L"%1!*x!", -0x7FFFFFF0, 1u)},
        {"a width at the bound", 65536, Fmt(0, L"%1!*s!", 65536, L"x")},
        {"a width past it", 0, Fmt(0, L"%1!*s!", 65537, L"x")},
        {"a width of the text", 0, Fmt(0, L"%1!100000d!", 5)},
        {"a number's precision", 0, Fmt(0, L"%1!.100000d!", 5)},
        {"a string's precision is a most", 1, Fmt(0, L"%1!.100000s!", L"x")},
        {"a long insert", 0, Fmt(0, L"%1", over.c_str())},
        {"an insert at the bound", 65536, Fmt(0, L"%1", limit.c_str())},
        {"a long text", 0, Fmt(FORMAT_MESSAGE_IGNORE_INSERTS, over.c_str())},
        {"line breaks that make it long", 0, Fmt(0, (std::wstring(40000, L'x') + L"%n%n" + std::wstring(25535, L'x')).c_str())},
    };
    for (Sized const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected == 0)
            EXPECT_EQ(L"<error 234>", c.actual);
        else
            EXPECT_EQ(c.expected, c.actual.size());
    }

    // Narrow text counts its bytes.
    std::string const narrow(131072, 'y');
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                             narrow.c_str(), 0, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    EXPECT_EQ(131072u, n);
    LocalFree(text);
    text = nullptr;
    std::string const narrowOver = narrow + "y";
    n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                       narrowOver.c_str(), 0, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    EXPECT_EQ(0u, n);
    EXPECT_EQ(ERROR_MORE_DATA, GetLastError());
    EXPECT_EQ(nullptr, text);
}

TEST(FormatMessage, WinHttpMessageTable)
{
    HMODULE const winhttp = LoadLibraryExW(L"WinHttp.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, winhttp);
    DWORD const flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    EXPECT_EQ(L"The operation timed out ", FromTable(flags, winhttp, 12002, LANG_SYSTEM_DEFAULT));
    EXPECT_EQ(L"The server name or address could not be resolved\r\n",
              FromTable(FORMAT_MESSAGE_FROM_HMODULE, winhttp, 12007));
    EXPECT_EQ(L"<error 317>", FromTable(flags, winhttp, 12003, LANG_SYSTEM_DEFAULT));
    EXPECT_EQ(L"<error 1815>", FromTable(flags, winhttp, 12002, 0x0419));
    EXPECT_EQ(L"Access is denied.\r\n", FromTable(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, winhttp, 5));
    EXPECT_TRUE(FreeLibrary(winhttp));
}

TEST(FormatMessage, ErrorLibrariesHaveTheirCodesByFullNumber)
{
    struct Case {
        wchar_t const* library;
        DWORD code;
        wchar_t const* text;
    } const cases[] = {
        {L"ActiveDS.dll", 0x80005000u, L"An invalid directory pathname was passed\r\n"},
        {L"NtDll.dll", 0xC0020001u, L"The string binding is invalid.\r\n"},
        {L"NtDll.dll", 0xC002FFFFu, L"<error 317>"},
    };
    for (Case const& c : cases) {
        HMODULE const module = LoadLibraryExW(c.library, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(nullptr, module) << c.code;
        EXPECT_EQ(c.text, FromTable(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module, c.code));
        // English only: the product's Russian asks in vain.
        EXPECT_EQ(L"<error 1815>",
                  FromTable(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module, c.code, 1049));
        EXPECT_TRUE(FreeLibrary(module));
    }
}

TEST(UiLanguage, LocaleNamesToLocaleIds)
{
    EXPECT_EQ(0x0419u, LocaleNameToLCID(L"ru-RU", 0));
    EXPECT_EQ(0x0409u, LocaleNameToLCID(L"EN-us", 0));
    SetLastError(0);
    EXPECT_EQ(0u, LocaleNameToLCID(L"xx-XX", 0));
    EXPECT_EQ(87u, GetLastError());
    EXPECT_EQ(0u, LocaleNameToLCID(nullptr, 0));
}

TEST(LocalMemory, BlocksOfLocalAllocOnly)
{
    auto* block = static_cast<unsigned char*>(LocalAlloc(LPTR, 16));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(16u, LocalSize(block));
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(0, block[k]);
    EXPECT_EQ(nullptr, LocalFree(block));
    int notABlock = 0;
    EXPECT_EQ(&notABlock, LocalFree(&notABlock));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(nullptr, LocalFree(nullptr));
    EXPECT_EQ(nullptr, LocalAlloc(LMEM_MOVEABLE, 8));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

} // namespace
