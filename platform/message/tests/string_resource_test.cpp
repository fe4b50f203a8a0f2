#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/module_texts.h"
#include "platform/resource_errors.h"
#include "platform/string_resource.h"
#include "platform/ui_language.h"

namespace {

constexpr LANGID kEnglish = 0x0409;
constexpr LANGID kRussian = 0x0419;

// The test program's own string table. Ids 112 to 127 form one block: Russian
// has only 116 there, English only 117.
constexpr platform::ModuleText kProgramTexts[] = {
    {kEnglish, 100, L"Hello"},
    {kRussian, 100, L"\u041F\u0440\u0438\u0432\u0435\u0442"},
    {kEnglish, 101, L""},
    {kRussian, 116, L"\u0420\u0443\u0441\u0441\u043A\u0438\u0439"},
    {kEnglish, 117, L"English"},
    {0x0C0A, 300, L"Solo en espa\u00F1ol"},
};
platform::ModuleTextRegistration const programTexts(platform::TextTable::Strings, kProgramTexts);

std::wstring Load(UINT id)
{
    wchar_t const* text = nullptr;
    int const n = LoadStringW(nullptr, id, reinterpret_cast<wchar_t*>(&text), 0);
    return n > 0 ? std::wstring(text, static_cast<std::size_t>(n)) : std::wstring();
}

// Sets the thread's languages for one scope.
struct Languages {
    explicit Languages(wchar_t const* names)
    {
        ULONG count = 0;
        EXPECT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, names, &count));
    }
    ~Languages() { SetThreadPreferredUILanguages(0, nullptr, nullptr); }
};

TEST(LoadString, TheProgramsTableIsFoundUnderItsHandle)
{
    EXPECT_EQ(GetModuleHandleW(nullptr), programTexts.Module());
    wchar_t const* text = nullptr;
    EXPECT_EQ(5, LoadStringW(GetModuleHandleW(nullptr), 100, reinterpret_cast<wchar_t*>(&text), 0));
    EXPECT_EQ(kProgramTexts[0].text, text); // a pointer into the table itself

    wchar_t buffer[4];
    EXPECT_EQ(3, LoadStringW(nullptr, 100, buffer, 4));
    EXPECT_EQ(L"Hel", std::wstring(buffer));
    char narrow[16];
    EXPECT_EQ(5, LoadStringA(nullptr, 100, narrow, sizeof narrow));
    EXPECT_EQ("Hello", std::string(narrow));
}

TEST(LoadString, MissingAndEmptyStrings)
{
    wchar_t buffer[8];
    SetLastError(0);
    EXPECT_EQ(0, LoadStringW(nullptr, 101, buffer, 8)); // empty: the error is left alone
    EXPECT_EQ(0u, GetLastError());
    EXPECT_EQ(0, LoadStringW(nullptr, 2629, buffer, 8));
    EXPECT_EQ(ERROR_RESOURCE_NAME_NOT_FOUND, GetLastError());
    EXPECT_EQ(0, LoadStringW(GetModuleHandleW(L"kernel32.dll"), 100, buffer, 8));
    EXPECT_EQ(ERROR_RESOURCE_TYPE_NOT_FOUND, GetLastError());
    EXPECT_EQ(0, LoadStringW(nullptr, 100, nullptr, 8));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(LoadString, LanguageFollowsTheThreadPerBlock)
{
    EXPECT_EQ(L"Hello", Load(100));
    EXPECT_EQ(L"English", Load(117));
    EXPECT_EQ(L"Solo en espa\u00F1ol", Load(300)); // only language of its block
    {
        Languages const russian(L"ru-RU\0");
        EXPECT_EQ(L"\u041F\u0440\u0438\u0432\u0435\u0442", Load(100));
        EXPECT_EQ(L"\u0420\u0443\u0441\u0441\u043A\u0438\u0439", Load(116));
        EXPECT_EQ(L"", Load(117)); // the Russian block is chosen, and it lacks 117
        std::wstring other;
        std::thread([&] { other = Load(100); }).join();
        EXPECT_EQ(L"Hello", other); // the languages are the thread's own
    }
    EXPECT_EQ(L"Hello", Load(100));
    Languages const german(L"de-DE\0");
    EXPECT_EQ(L"Hello", Load(100)); // no German: the defaults follow
}

TEST(LoadString, ScopedRegistrationsComeAndGo)
{
    static constexpr platform::ModuleText kMore[] = {{kEnglish, 2629, L"Added"}};
    {
        platform::ModuleTextRegistration const more(platform::TextTable::Strings, kMore);
        EXPECT_EQ(L"Added", Load(2629));
        EXPECT_EQ(L"Hello", Load(100));
    }
    EXPECT_EQ(L"", Load(2629));
    EXPECT_EQ(ERROR_RESOURCE_NAME_NOT_FOUND, GetLastError());
}

TEST(UiLanguages, SetAndGetTheThreadsList)
{
    ULONG count = 0;
    ULONG size = 0;
    wchar_t list[64];
    ASSERT_TRUE(GetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size));
    EXPECT_EQ(1u, count); // the default stands in for an empty list
    EXPECT_EQ(7u, size);
    size = 64;
    ASSERT_TRUE(GetThreadPreferredUILanguages(MUI_THREAD_LANGUAGES, &count, list, &size));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(2u, size);

    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_ID, L"0419\0" L"0c0a\0", &count));
    EXPECT_EQ(2u, count);
    size = 64;
    ASSERT_TRUE(GetThreadPreferredUILanguages(MUI_LANGUAGE_NAME | MUI_UI_FALLBACK, &count, list, &size));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(std::wstring(L"ru-RU\0es-ES\0en-US\0\0", 19), std::wstring(list, size));
    size = 64;
    ASSERT_TRUE(GetThreadPreferredUILanguages(MUI_LANGUAGE_ID, &count, list, &size));
    EXPECT_EQ(std::wstring(L"0419\0" L"0C0A\0\0", 11), std::wstring(list, size));
    size = 5;
    EXPECT_FALSE(GetThreadPreferredUILanguages(MUI_LANGUAGE_ID, &count, list, &size));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(11u, size);

    EXPECT_FALSE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, L"xx-YY\0", &count));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME | MUI_LANGUAGE_ID, L"en-US\0", &count));
    EXPECT_FALSE(SetThreadPreferredUILanguages(
        MUI_LANGUAGE_NAME, L"en-US\0ru-RU\0de-DE\0fr-FR\0es-ES\0it-IT\0", &count)); // more than five
    ASSERT_TRUE(SetThreadPreferredUILanguages(0, nullptr, &count));
    size = 64;
    ASSERT_TRUE(GetThreadPreferredUILanguages(MUI_THREAD_LANGUAGES, &count, list, &size));
    EXPECT_EQ(0u, count);
}

} // namespace
