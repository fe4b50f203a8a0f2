// The identifier vocabulary both plug-ins carry: media descriptions, type
// names, display classes, the product's languages and the lock's
// synchronisation block.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "platform/locale_name.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/string_resource.h"
#include "platform/ui_language.h"
#include "reports/common/elid_types.h"
#include "reports/common/product_languages.h"
#include "reports/common/quister_sync.h"

namespace {

constexpr BYTE kCommonId8[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr BYTE kCommonIdLow[16] = {0x01, 0x23, 0x45, 0x67};

std::wstring CommonDescribe(DWORD flags, DWORD type, BYTE const* id, DWORD* result = nullptr)
{
    wchar_t text[512] = {};
    DWORD size = 512;
    DWORD const r = VtHwGetMediaDescriptionEx(flags, type, id, text, &size);
    if (result)
        *result = r;
    return r == 0 ? std::wstring(text, size) : L"<" + std::to_wstring(r) + L">";
}

std::wstring CommonThreadLanguages()
{
    wchar_t buffer[64] = {};
    ULONG count = 0;
    ULONG size = 64;
    if (!GetThreadPreferredUILanguages(MUI_LANGUAGE_NAME | MUI_THREAD_LANGUAGES, &count, buffer, &size))
        return L"<failed>";
    std::wstring text(buffer, size);
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return text;
}

void CommonSetThreadLanguages(wchar_t const* list)
{
    ULONG set = 0;
    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, list, &set));
}

void CommonSetProductLocale(wchar_t const* locale)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brelmont\\Vantorel", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    std::vector<BYTE> data;
    for (wchar_t const* c = locale; *c; ++c) {
        data.push_back(static_cast<BYTE>(*c & 0xFF));
        data.push_back(static_cast<BYTE>(*c >> 8));
    }
    data.insert(data.end(), {0, 0});
    ASSERT_EQ(RegSetValueExW(key, L"ProductLocale", 0, REG_SZ, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(ElidMediaDescription, TextsByFamilyModelAndForm)
{
    struct Case {
        DWORD flags;
        DWORD type;
        BYTE const* id;
        wchar_t const* text;
    } const cases[] = {
        {7, 0x00010001, kCommonId8, L"iButton DS1990 EF-CDAB89674523-01"},
        {4, 0x00000004, kCommonId8, L"EF-CDAB89674523-01"},
        {4, 0x00000002, kCommonId8, L"AB 89 67 45 23 01"},
        {4, 0x00000007, kCommonId8, L"AB 89 67 45 23 01"},
        {4, 0x00000006, kCommonIdLow, L"67452301"},
        {4, 0x00000009, kCommonIdLow, L"000067452301"},
        // The width is a minimum.
        {4, 0x00000006, kCommonId8, L"EFCDAB8967452301"},
        {4, 0x0000000D, kCommonIdLow, L"00000067452301"},
        {4, 0x0000000A, kCommonIdLow, L"0000000067452301"},
        {3, 0x00080004, nullptr, L"Removable disk"},
        {3, 0x00010004, nullptr, L"Removable disk 3.5\""},
        {2, 0x00040004, nullptr, L"8\""},
        {5, 0x00000005, kCommonId8, L"Unknown EFCDAB8967452301"},
        {7, 0x00040006, kCommonIdLow, L"ruToken 67452301"},
        {4, 0x00010001, nullptr, L""},
        {2, 0x00000001, nullptr, L""},
        {1, 0x00000005, nullptr, L"Unknown"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(CommonDescribe(c.flags, c.type, c.id), c.text) << std::hex << c.type << " flags " << c.flags;
}

TEST(ElidMediaDescription, BufferAndArguments)
{
    std::wstring const full = CommonDescribe(7, 0x00010001, kCommonId8);
    DWORD const n = static_cast<DWORD>(full.size());
    std::vector<wchar_t> text(n + 1, L'x');
    DWORD size = n;
    EXPECT_EQ(VtHwGetMediaDescriptionEx(7, 0x00010001, kCommonId8, text.data(), &size), 0xE60A000Du);
    EXPECT_EQ(size, n + 1);
    EXPECT_EQ(text[0], L'x');
    size = n + 1;
    EXPECT_EQ(VtHwGetMediaDescriptionEx(7, 0x00010001, kCommonId8, text.data(), &size), 0u);
    EXPECT_EQ(size, n);
    EXPECT_EQ(std::wstring(text.data()), full);
    EXPECT_EQ(VtHwGetMediaDescriptionEx(7, 1, kCommonId8, nullptr, &size), 0xE60A0001u);
    EXPECT_EQ(VtHwGetMediaDescriptionEx(7, 1, kCommonId8, text.data(), nullptr), 0xE60A0001u);
    size = 4;
    EXPECT_EQ(VtHwGetMediaDescriptionEx(4, 1, nullptr, text.data(), &size), 0u);
    EXPECT_EQ(size, 0u);
}

TEST(ElidMediaDescription, HardwareLibraryTextsWhenItIsLoaded)
{
    EXPECT_EQ(CommonDescribe(1, 0x00000001, nullptr), L"iButton");
    HMODULE const hardware = LoadLibraryW(L"vthwapi.dll");
    ASSERT_NE(hardware, nullptr);
    EXPECT_EQ(CommonDescribe(1, 0x00000001, nullptr), L"Touch Memory");
    // A text the hardware library lacks is left out.
    EXPECT_EQ(CommonDescribe(5, 0x00000002, kCommonId8), L"AB 89 67 45 23 01");
    FreeLibrary(hardware);
    EXPECT_EQ(CommonDescribe(1, 0x00000001, nullptr), L"iButton");
}

// Many threads describing at once: the product list is made once for all
// of them, and each thread's own languages come back to it.
TEST(ElidMediaDescription, ManyThreadsAtOnce)
{
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &wrong] {
            if (t % 2 == 0)
                CommonSetThreadLanguages(L"en-US\0\0");
            std::wstring const before = CommonThreadLanguages();
            for (int i = 0; i < 40; ++i) {
                if (CommonDescribe(7, 0x00010001, kCommonId8) != L"iButton DS1990 EF-CDAB89674523-01" ||
                    CommonThreadLanguages() != before)
                    ++wrong[static_cast<std::size_t>(t)];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

TEST(ElidTypes, NamesAndDisplayClasses)
{
    EXPECT_EQ(reports::ElidTypesByName().size(), 28u);
    EXPECT_EQ(reports::ElidNamesByCode().size(), 28u);
    EXPECT_EQ(reports::ElidTypesByName().count(L"ibutton"), 0u);
    EXPECT_EQ(reports::ElidTypeName(0x00080004), L"FloppyGenericRemovable");
    EXPECT_EQ(reports::ElidTypeName(0x00000005), L"");
    struct Case {
        std::uint32_t code;
        wchar_t const* text;
    } const cases[] = {{0x00000003, L"ibutton"}, {0x00080004, L"flash"}, {0x00010004, L"floppy"},
                       {0x00000004, L"floppy"},  {0x0000000D, L"etoken"}, {0x00020006, L"etoken"},
                       {0x00000008, L"etoken"},  {0x0000000B, L"ibutton"}, {0x00000042, L"ibutton"}};
    for (Case const& c : cases)
        EXPECT_EQ(reports::ElidDisplayText(reports::ElidDisplayClass(c.code)), std::wstring(c.text)) << c.code;
}

TEST(ProductLanguages, ListAndGuards)
{
    platform::ScopedMachineRoot root;
    wchar_t list[i18n::details::kProductLanguagesSize];
    // No product locale: an empty list, and the read's error as the last one.
    SetLastError(0);
    i18n::details::BuildProductLanguages(list);
    EXPECT_EQ(list[0], L'\0');
    EXPECT_EQ(GetLastError(), 2u);

    CommonSetThreadLanguages(L"ru-RU\0\0");
    {
        i18n::CPrefferedProductLanguages<i18n::tlm_error_handler> const cleared(list);
        EXPECT_EQ(CommonThreadLanguages(), L"");
    }
    EXPECT_EQ(CommonThreadLanguages(), L"ru-RU");

    CommonSetProductLocale(L"ru-RU");
    ASSERT_EQ(platform::SetSystemDefaultLocaleName(L"en-US"), 0);
    i18n::details::BuildProductLanguages(list);
    EXPECT_EQ(std::wstring(list, 19), std::wstring(L"ru-RU\0en-US\0en-US\0\0", 19));

    // Nested guards each give back what they found (the thread keeps a
    // language once); within the product's list the texts come in its
    // first language.
    CommonSetThreadLanguages(L"en-US\0\0");
    {
        i18n::CPrefferedProductLanguages<i18n::tlm_error_handler> const outer(list);
        EXPECT_EQ(CommonThreadLanguages(), std::wstring(L"ru-RU\0en-US", 11));
        wchar_t text[64] = {};
        EXPECT_GT(LoadStringW(GetModuleHandleW(nullptr), 3503, text, 64), 0);
        EXPECT_EQ(std::wstring(text), L"Съёмный диск");
        {
            i18n::CPrefferedProductLanguages<i18n::tlm_error_handler> const inner(L"en-US\0\0");
            EXPECT_EQ(CommonThreadLanguages(), L"en-US");
        }
        EXPECT_EQ(CommonThreadLanguages(), std::wstring(L"ru-RU\0en-US", 11));
    }
    EXPECT_EQ(CommonThreadLanguages(), L"en-US");
    CommonSetThreadLanguages(nullptr);
}

std::vector<unsigned char> CommonSyncBlock(std::uint32_t declared, std::size_t entries, std::size_t cut)
{
    std::vector<unsigned char> block(20 + 136 * entries, 0);
    block[0] = 0xCD;
    block[1] = 0xAB;
    std::memcpy(&block[16], &declared, 4);
    for (std::size_t i = 0; i < entries; ++i)
        block[20 + 136 * i + 68] = static_cast<unsigned char>(i + 1); // the type code
    block.resize(block.size() - cut);
    return block;
}

// The block is read only as far as it goes: a count beyond its length
// ends the list at the last whole entry.
TEST(QuisterSyncBlock, LengthBoundsTheEntries)
{
    struct Case {
        std::uint32_t declared;
        std::size_t entries;
        std::size_t cut;
        bool header;
        std::size_t count;
        bool isShort;
    } const cases[] = {
        {0, 0, 0, true, 0, false},          {1, 1, 0, true, 1, false},   {3, 3, 0, true, 3, false},
        {3, 3, 1, true, 2, true},           {2, 1, 0, true, 1, true},    {0xFFFFFFFFu, 1, 0, true, 1, true},
        {1, 0, 1, false, 0, true},          {1, 3, 0, true, 1, false},
    };
    for (Case const& c : cases) {
        std::vector<unsigned char> const block = CommonSyncBlock(c.declared, c.entries, c.cut);
        reports::QuisterSyncView const view(block.data(), block.size());
        SCOPED_TRACE(std::to_string(c.declared) + "/" + std::to_string(c.entries) + "/" + std::to_string(c.cut));
        EXPECT_EQ(view.HasHeader(), c.header);
        EXPECT_EQ(view.EntryCount(), c.count);
        EXPECT_EQ(view.IsShort(), c.isShort);
        if (c.header) {
            EXPECT_EQ(view.Checksum(), 0xABCDu);
        }
        for (std::size_t i = 0; i < view.EntryCount(); ++i)
            EXPECT_EQ(view.EntryElid(i).type, i + 1);
    }
}

} // namespace
