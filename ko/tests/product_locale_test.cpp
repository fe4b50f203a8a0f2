// The product locale against raw registry values, as an installer or a user
// may have left them.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/product_locale.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"

namespace {

// Counts how often the reader under test turned to the exported function below, so a test can tell
// a registry value from one the program supplied. The whole process shares it, so a test that
// compares it sets it to 0 first.
int g_programCalls = 0;

} // namespace

// The hosting program's own answer: this test program stands for one that
// carries the locale itself.
extern "C" __attribute__((visibility("default"))) DWORD StandaloneProductLocale(wchar_t* buffer, DWORD* length)
{
    // Counted before the length check, so a call refused for a short buffer shows up as well.
    ++g_programCalls;
    // Lengths are in characters and include the terminator: "de-DE" is 5 characters plus 1, hence
    // 6.
    if (*length < 6) {
        *length = 6;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::wcscpy(buffer, L"de-DE");
    *length = 6;
    return ERROR_SUCCESS;
}

namespace {

constexpr wchar_t kKey[] = L"SOFTWARE\\Brelmont\\Vantorel";

// The value's bytes exactly as given: the characters, with or without a terminator.
void Store(HKEY root, std::wstring const& characters, DWORD type = REG_SZ)
{
    // No terminator is added, so the stored size is two bytes for each character given: "en-US"
    // makes 10 bytes, "ru-RU" with its written zero makes 12.
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(characters);
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(root, kKey, L"ProductLocale", type, bytes.data(),
                                             static_cast<DWORD>(bytes.size())));
}

TEST(ProductLocale, OnlyAFiveCharacterNameReads)
{
    platform::ScopedMachineRoot root;
    struct Case {
        std::wstring stored; // raw characters, a terminator only where written
        DWORD result;
        std::wstring locale;
    };
    // The explicit counts keep the zeros, at which a constructor taking just the pointer would
    // stop. Byte size alone cannot decide: "ru-R" with a terminator and "en-US" without one are
    // both 10 bytes, yet only the second has five characters. An empty value counts as present but
    // wrong, so it gives invalid data and does not lead to the program's answer.
    Case const cases[] = {
        {std::wstring(L"ru-R\0", 5), ERROR_INVALID_DATA, L""},     // 4 characters
        {std::wstring(L"ru-RU\0", 6), ERROR_SUCCESS, L"ru-RU"},    // 5
        {std::wstring(L"ru-RUS\0", 7), ERROR_INVALID_DATA, L""},   // 6
        {std::wstring(L"ru-RUSS\0", 8), ERROR_INVALID_DATA, L""},  // 7
        {L"en-US", ERROR_SUCCESS, L"en-US"},                       // no terminator
        {L"en-USA", ERROR_INVALID_DATA, L""},                      // six, no terminator
        {std::wstring(L"en\0US\0", 6), ERROR_INVALID_DATA, L""},   // a zero inside
        {L"", ERROR_INVALID_DATA, L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(platform::ToUtf16LeBytes(c.stored).size());
        Store(HKEY_LOCAL_MACHINE, c.stored);
        wchar_t buffer[16] = L"untouched";
        // Set afresh in each round, because the call writes the result's length into it.
        DWORD length = 16;
        EXPECT_EQ(c.result, VtBase::ReadProductLocale(HKEY_LOCAL_MACHINE, buffer, &length));
        if (c.result == ERROR_SUCCESS) {
            EXPECT_EQ(c.locale, buffer);
            // The terminator is counted even where none was stored: the bare "en-US" also reports
            // 6.
            EXPECT_EQ(6u, length);
        }
    }
}

TEST(ProductLocale, EitherStringTypeReadsAndNothingElse)
{
    platform::ScopedMachineRoot root;
    struct Case {
        std::wstring stored;
        DWORD type;
        DWORD result;
        std::wstring locale;
    };
    Case const cases[] = {
        {std::wstring(L"ru-RU\0", 6), REG_EXPAND_SZ, ERROR_SUCCESS, L"ru-RU"},
        // Copied as read: nothing is expanded, so the length rule decides.
        {std::wstring(L"%A%-B\0", 6), REG_EXPAND_SZ, ERROR_SUCCESS, L"%A%-B"},
        {std::wstring(L"ru-R\0", 5), REG_EXPAND_SZ, ERROR_INVALID_DATA, L""},
        {std::wstring(L"ru-RU\0", 6), REG_MULTI_SZ, ERROR_INVALID_DATA, L""},
        {std::wstring(L"ru-RU\0", 6), REG_BINARY, ERROR_INVALID_DATA, L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.type);
        Store(HKEY_LOCAL_MACHINE, c.stored, c.type);
        wchar_t buffer[16] = L"untouched";
        DWORD length = 16;
        EXPECT_EQ(c.result, VtBase::ReadProductLocale(HKEY_LOCAL_MACHINE, buffer, &length));
        if (c.result == ERROR_SUCCESS) {
            EXPECT_EQ(c.locale, buffer);
            EXPECT_EQ(6u, length);
        }
    }
}

TEST(ProductLocale, ShortAndNullBuffers)
{
    platform::ScopedMachineRoot root;
    Store(HKEY_LOCAL_MACHINE, std::wstring(L"ru-RU\0", 6));
    wchar_t buffer[16];
    // One short: five characters fit, their terminator does not. The refusal still reports the 6
    // that the next call then passes.
    DWORD length = 5;
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, VtBase::ReadProductLocale(HKEY_LOCAL_MACHINE, buffer, &length));
    EXPECT_EQ(6u, length);
    length = 6;
    EXPECT_EQ(ERROR_SUCCESS, VtBase::ReadProductLocale(HKEY_LOCAL_MACHINE, buffer, &length));
    EXPECT_EQ(std::wstring(L"ru-RU"), buffer);
    length = 16;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtBase::ReadProductLocale(HKEY_LOCAL_MACHINE, nullptr, &length));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtBase::ReadProductLocale(HKEY_LOCAL_MACHINE, buffer, nullptr));
}

TEST(ProductLocale, AMissingValueAsksTheProgramExceptForTheCurrentUser)
{
    platform::ScopedMachineRoot root;
    wchar_t buffer[16] = L"";
    DWORD length = 16;
    // Other tests of this process may have raised the count already.
    g_programCalls = 0;
    // No key at all, then a key without the value.
    EXPECT_EQ(ERROR_SUCCESS, VtBase::ReadProductLocale(HKEY_LOCAL_MACHINE, buffer, &length));
    EXPECT_EQ(std::wstring(L"de-DE"), buffer);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegCloseKey(key);
    length = 3;
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, VtBase::ReadProductLocale(HKEY_LOCAL_MACHINE, buffer, &length));
    // One call for the full read and one for the short buffer: the program's refusal and its
    // length rule pass through to the caller.
    EXPECT_EQ(2, g_programCalls);

    length = 16;
    DWORD const result = VtBase::ReadProductLocale(HKEY_CURRENT_USER, buffer, &length);
    // Either code means that nothing is stored for the user; the count below shows that the
    // program was not asked in its place.
    EXPECT_TRUE(result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND) << result;
    EXPECT_EQ(2, g_programCalls);
    // A value that is there but wrong is not replaced by the program's.
    Store(HKEY_LOCAL_MACHINE, L"xx");
    EXPECT_EQ(ERROR_INVALID_DATA, VtBase::ReadProductLocale(HKEY_LOCAL_MACHINE, buffer, &length));
    EXPECT_EQ(2, g_programCalls);
}

} // namespace
