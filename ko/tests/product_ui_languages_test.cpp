// The product's UI language list from the user's and the machine's product
// locales, as a program that has no locale of its own export would read it.
// This test program exports "StandaloneProductLocale" (de-DE) in place of a
// missing machine value.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/product_locale.h"
#include "platform/errors.h"
#include "platform/locale_name.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"

namespace {

constexpr wchar_t kLocaleKey[] = L"SOFTWARE\\Brelmont\\Vantorel";

void StoreLocale(HKEY root, std::wstring const& characters)
{
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(characters);
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(root, kLocaleKey, L"ProductLocale", REG_SZ, bytes.data(),
                                             static_cast<DWORD>(bytes.size())));
}

std::wstring SystemLocale()
{
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    int const length = GetSystemDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
    return std::wstring(name, static_cast<std::size_t>(length > 0 ? length - 1 : 0));
}

} // namespace

TEST(ProductUILanguages, ListsTheUsersTheMachinesEnglishAndTheSystems)
{
    std::wstring const system = SystemLocale();
    ASSERT_FALSE(system.empty());
    struct Case {
        char const* name;
        std::optional<std::wstring> user;
        std::optional<std::wstring> machine;
        DWORD result;
        std::wstring list; // names joined by NUL, with the closing NUL
    } const cases[] = {
        {"both", std::wstring(L"ru-RU\0", 6), std::wstring(L"es-ES\0", 6), 0,
         std::wstring(L"ru-RU\0es-ES\0en-US\0", 18) + system + std::wstring(2, L'\0')},
        {"machine only", std::nullopt, std::wstring(L"ru-RU\0", 6), 0,
         std::wstring(L"ru-RU\0en-US\0", 12) + system + std::wstring(2, L'\0')},
        {"none: the program's own", std::nullopt, std::nullopt, 0,
         std::wstring(L"de-DE\0en-US\0", 12) + system + std::wstring(2, L'\0')},
        {"user's no locale name", std::wstring(L"russian\0", 8), std::wstring(L"ru-RU\0", 6), ERROR_INVALID_DATA, L""},
        {"machine's no locale name", std::nullopt, std::wstring(L"ru\0", 3), ERROR_INVALID_DATA, L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedMachineRoot root;
        if (c.user)
            StoreLocale(HKEY_CURRENT_USER, *c.user);
        if (c.machine)
            StoreLocale(HKEY_LOCAL_MACHINE, *c.machine);
        DWORD size = 0;
        DWORD const first = VtBase::GetProductUILanguages(nullptr, &size);
        if (c.result != 0) {
            EXPECT_EQ(first, c.result);
            continue;
        }
        EXPECT_EQ(first, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        ASSERT_EQ(size, c.list.size());
        // One character short is still too small, and says the size again.
        std::vector<wchar_t> buffer(size, L'#');
        DWORD small = size - 1;
        EXPECT_EQ(VtBase::GetProductUILanguages(buffer.data(), &small), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(small, size);
        EXPECT_EQ(VtBase::GetProductUILanguages(buffer.data(), &size), 0u);
        EXPECT_EQ(std::wstring(buffer.data(), buffer.size()), c.list);
    }
    EXPECT_EQ(VtBase::GetProductUILanguages(nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
