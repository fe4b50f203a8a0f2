#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/msi.h"
#include "platform/scoped_machine_root.h"

namespace {

constexpr wchar_t kFamily[] = L"{11111111-2222-3333-4444-555555555555}";
constexpr wchar_t kOther[] = L"{99999999-2222-3333-4444-555555555555}";
constexpr wchar_t kA[] = L"{A0000000-0000-0000-0000-00000000000A}";
constexpr wchar_t kB[] = L"{B0000000-0000-0000-0000-00000000000B}";
constexpr wchar_t kC[] = L"{C0000000-0000-0000-0000-00000000000C}";

platform::InstalledProduct Product(std::wstring code, std::wstring family, INSTALLSTATE state = INSTALLSTATE_DEFAULT)
{
    platform::InstalledProduct p;
    p.productCode = std::move(code);
    p.upgradeCode = std::move(family);
    p.version = L"8.8.15891.0";
    p.name = L"Product";
    p.installLocation = L"C:\\Program Files\\Product";
    p.state = state;
    return p;
}

std::vector<std::wstring> Related(wchar_t const* family)
{
    std::vector<std::wstring> codes;
    for (DWORD i = 0;; ++i) {
        wchar_t buffer[39];
        UINT const result = MsiEnumRelatedProductsW(family, 0, i, buffer);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        EXPECT_EQ(result, ERROR_SUCCESS);
        if (result != ERROR_SUCCESS || i > 10)
            break;
        codes.emplace_back(buffer);
    }
    return codes;
}

TEST(InstalledProducts, ProductStatesFollowTheRecords)
{
    platform::ScopedMachineRoot root;
    ASSERT_EQ(platform::RecordInstalledProduct(Product(kA, kFamily)), 0u);
    ASSERT_EQ(platform::RecordInstalledProduct(Product(kB, L"", INSTALLSTATE_ADVERTISED)), 0u);
    ASSERT_EQ(platform::RecordInstalledProduct(Product(kC, kFamily, INSTALLSTATE_ABSENT)), 0u);
    struct Case {
        wchar_t const* code;
        INSTALLSTATE state;
    };
    Case const cases[] = {
        {kA, INSTALLSTATE_DEFAULT},
        {L"{a0000000-0000-0000-0000-00000000000a}", INSTALLSTATE_DEFAULT},
        {kB, INSTALLSTATE_ADVERTISED},
        {kC, INSTALLSTATE_ABSENT},
        {L"{D0000000-0000-0000-0000-00000000000D}", INSTALLSTATE_UNKNOWN},
        {nullptr, INSTALLSTATE_INVALIDARG},
        {L"", INSTALLSTATE_INVALIDARG},
        {L"A0000000-0000-0000-0000-00000000000A", INSTALLSTATE_INVALIDARG},
        {L"{A0000000-0000-0000-0000-00000000000G}", INSTALLSTATE_INVALIDARG},
        {L"{A0000000-0000-0000-0000000000000000A}", INSTALLSTATE_INVALIDARG},
        {L"{A0000000-0000-0000-0000-00000000000A}x", INSTALLSTATE_INVALIDARG},
    };
    for (Case const& c : cases)
        EXPECT_EQ(MsiQueryProductStateW(c.code), c.state) << (c.code ? c.code : L"null");

    EXPECT_EQ(platform::RemoveInstalledProduct(kA), 0u);
    EXPECT_EQ(MsiQueryProductStateW(kA), INSTALLSTATE_UNKNOWN);
    EXPECT_EQ(platform::RemoveInstalledProduct(kA), ERROR_UNKNOWN_PRODUCT);
}

TEST(InstalledProducts, BadRecordsAreRefused)
{
    platform::ScopedMachineRoot root;
    EXPECT_EQ(platform::RecordInstalledProduct(Product(L"{A0000000}", kFamily)), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platform::RecordInstalledProduct(Product(kA, L"family")), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platform::RecordInstalledProduct(Product(kA, kFamily, INSTALLSTATE_UNKNOWN)), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platform::RecordInstalledProduct(Product(kA, kFamily, 3)), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MsiQueryProductStateW(kA), INSTALLSTATE_UNKNOWN) << "nothing recorded";
}

TEST(InstalledProducts, RelatedProductsAreEnumeratedByUpgradeCode)
{
    platform::ScopedMachineRoot root;
    EXPECT_TRUE(Related(kFamily).empty()) << "an empty store";
    ASSERT_EQ(platform::RecordInstalledProduct(Product(kC, kFamily)), 0u);
    ASSERT_EQ(platform::RecordInstalledProduct(Product(kB, kOther)), 0u);
    ASSERT_EQ(platform::RecordInstalledProduct(Product(kA, L"{11111111-2222-3333-4444-555555555555}")), 0u);
    EXPECT_EQ(Related(kFamily), (std::vector<std::wstring>{kA, kC}));
    EXPECT_EQ(Related(L"{11111111-2222-3333-4444-555555555555}"), Related(kFamily));
    EXPECT_EQ(Related(kOther), std::vector<std::wstring>{kB});
    EXPECT_TRUE(Related(L"{00000000-2222-3333-4444-555555555555}").empty());

    wchar_t buffer[39] = L"unchanged";
    EXPECT_EQ(MsiEnumRelatedProductsW(kFamily, 1, 0, buffer), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MsiEnumRelatedProductsW(kFamily, 0, 0, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MsiEnumRelatedProductsW(nullptr, 0, 0, buffer), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MsiEnumRelatedProductsW(L"{11111111}", 0, 0, buffer), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(std::wstring(buffer), L"unchanged");

    // A product that moves to another family leaves the first one.
    ASSERT_EQ(platform::RecordInstalledProduct(Product(kA, kOther)), 0u);
    EXPECT_EQ(Related(kFamily), std::vector<std::wstring>{kC});
    EXPECT_EQ(Related(kOther), (std::vector<std::wstring>{kA, kB}));
}

TEST(InstalledProducts, PatchesBelongToTheirProduct)
{
    platform::ScopedMachineRoot root;
    EXPECT_EQ(platform::RecordInstalledPatch(kA, L"1.0.0.7", L"1.0.0.7"), ERROR_UNKNOWN_PRODUCT);
    ASSERT_EQ(platform::RecordInstalledProduct(Product(kA, kFamily)), 0u);
    EXPECT_EQ(platform::RecordInstalledPatch(kA, L"1.0.0.7", L"1.0.0.7"), 0u);
    EXPECT_EQ(platform::RecordInstalledPatch(kA, L"1.0.0.2", L"1.0.0.2"), 0u);
    EXPECT_EQ(platform::RecordInstalledPatch(kA, L"..\\x", L"1"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platform::RecordInstalledPatch(kA, L"", L"1"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platform::InstalledPatches(kA), (std::vector<std::wstring>{L"1.0.0.2", L"1.0.0.7"}));

    // Recording the product again (a repair) keeps its patches.
    platform::InstalledProduct changed = Product(kA, kFamily);
    changed.version = L"8.8.15892.0";
    ASSERT_EQ(platform::RecordInstalledProduct(changed), 0u);
    EXPECT_EQ(platform::FindInstalledProduct(kA)->version, L"8.8.15892.0");
    EXPECT_EQ(platform::FindInstalledProduct(kA)->installLocation, L"C:\\Program Files\\Product");
    EXPECT_EQ(platform::InstalledPatches(kA).size(), 2u);

    EXPECT_EQ(platform::RemoveInstalledPatch(kA, L"1.0.0.2"), 0u);
    EXPECT_EQ(platform::RemoveInstalledPatch(kA, L"1.0.0.2"), ERROR_UNKNOWN_PRODUCT);
    EXPECT_EQ(platform::InstalledPatches(kA), std::vector<std::wstring>{L"1.0.0.7"});
    EXPECT_EQ(platform::RemoveInstalledProduct(kA), 0u);
    EXPECT_TRUE(platform::InstalledPatches(kA).empty()) << "patches go with their product";
}

TEST(InstalledProducts, CallersFindTheQueriesInMsiDll)
{
    platform::ScopedMachineRoot root;
    ASSERT_EQ(platform::RecordInstalledProduct(Product(kA, kFamily)), 0u);
    HMODULE const msi = LoadLibraryW(L"msi.dll");
    ASSERT_NE(msi, nullptr);
    using QueryState = INSTALLSTATE (*)(wchar_t const*);
    auto const byOrdinal = reinterpret_cast<QueryState>(
        GetProcAddress(msi, reinterpret_cast<char const*>(std::uintptr_t{113})));
    ASSERT_NE(byOrdinal, nullptr);
    EXPECT_EQ(byOrdinal(kA), INSTALLSTATE_DEFAULT);
    EXPECT_EQ(reinterpret_cast<void*>(byOrdinal),
              reinterpret_cast<void*>(GetProcAddress(msi, "MsiQueryProductStateW")));
    EXPECT_NE(GetProcAddress(msi, "MsiEnumRelatedProductsW"), nullptr);
    EXPECT_EQ(GetProcAddress(msi, reinterpret_cast<char const*>(std::uintptr_t{114})), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    FreeLibrary(msi);
}

} // namespace
