/*
 * Checks how version texts are parsed, packed and compared, and how the product's settings are
 * read from the registry. Parsing gives four numbers and a kept text; comparisons go by the packed
 * number, not the text. The settings test reads the defaults first and then writes the keys, so
 * its order matters.
 */
#include "vtinstalllib/versions.h"

#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/utf16.h"
#include "test_support.h"

using namespace vtinst_test;

namespace {

// Each row gives a text, its four parts, the text kept and whether it counts as set. Missing,
// empty or non-numeric parts become 0, a fifth part is ignored, and a number too large stops at
// 2147483647. One trailing dot is dropped from the kept text. IsVersionSet goes by the parts:
// "a.b" keeps its text but is not set, and neither is 0.0.0.0.
TEST(Versions, TextsParseAsTheInstallerReadsThem)
{
    struct Case {
        wchar_t const* text;
        std::int32_t parts[4];
        wchar_t const* kept;
        bool set;
    } const cases[] = {
        {L"8.8.15891.0", {8, 8, 15891, 0}, L"8.8.15891.0", true},
        {L"8.8", {8, 8, 0, 0}, L"8.8", true},
        {L"1.2.3.4.5", {1, 2, 3, 4}, L"1.2.3.4.5", true},
        {L"a.b", {0, 0, 0, 0}, L"a.b", false},
        {L"1.2.3.", {1, 2, 3, 0}, L"1.2.3", true},
        {L"", {0, 0, 0, 0}, L"", false},
        {L" 7x.-2..+3", {7, -2, 0, 3}, L" 7x.-2..+3", true},
        {L"99999999999.1", {2147483647, 1, 0, 0}, L"99999999999.1", true},
        {L"0.0.0.0", {0, 0, 0, 0}, L"0.0.0.0", false},
    };
    for (auto const& c : cases) {
        ModuleVersion const v(c.text);
        // Narrowed to char so that a failure message can show which row it came from.
        std::string const label(c.text, c.text + std::wstring_view(c.text).size());
        EXPECT_EQ(v.major, c.parts[0]) << label;
        EXPECT_EQ(v.minor, c.parts[1]) << label;
        EXPECT_EQ(v.build, c.parts[2]) << label;
        EXPECT_EQ(v.revision, c.parts[3]) << label;
        EXPECT_EQ(v.text, c.kept) << label;
        EXPECT_EQ(IsVersionSet(v), c.set) << label;
    }
}

// The parts sit at bits 48, 32, 16 and 0 of a signed 64-bit number.
TEST(Versions, ThePackedFormComparesSixteenBitsAPart)
{
    EXPECT_EQ(ModuleVersion(L"8.8.15891.0").Packed(),
              static_cast<std::int64_t>(8ull << 48 | 8ull << 32 | 15891ull << 16));
    // Only the low 16 bits of a part survive packing: 70000 - 65536 = 4464, so the two compare
    // equal although their texts differ.
    EXPECT_TRUE(ModuleVersion(L"1.2.70000.0") == ModuleVersion(L"1.2.4464.0")) << "70000 & 0xFFFF";
    // 32768 shifted by 48 sets the sign bit, which places this version below 1.0.0.0.
    EXPECT_TRUE(ModuleVersion(L"32768.0.0.0") < ModuleVersion(L"1.0.0.0")) << "a negative packed form";
    EXPECT_TRUE(ModuleVersion(L"1.0.0.1") >= ModuleVersion(L"1.0.0.0"));
    EXPECT_FALSE(ModuleVersion(L"1.0.0.0") < ModuleVersion(L"1.0.0.0"));
    // The missing parts of "2.0" are zeros, so the two differ only in the last part, 0 against 1.
    EXPECT_TRUE(ModuleVersion(L"2.0") < ModuleVersion(L"2.0.0.1"));
    EXPECT_EQ(ModuleVersion(1, 2, 3, 4).text, L"1.2.3.4");
    EXPECT_TRUE(GetAgentVersion() == ModuleVersion(L"8.8.15891.0"));
    // The argument's 32 bits are printed as a signed number.
    EXPECT_EQ(ToDecimalString(0xFFFFFFFFu), L"-1");
    EXPECT_EQ(ToDecimalString(42), L"42");
}

class ProductSettings : public WorkFolder {};

TEST_F(ProductSettings, AreReadFromTheProductKeys)
{
    // These checks must run before the first key is written, since they cover what is returned
    // when nothing is stored.
    EXPECT_FALSE(IsVersionSet(GetVtlVersion())) << "no product key";
    EXPECT_EQ(GetInstallDir(), L"");
    EXPECT_EQ(GetDefaultLocale(), L"ru-RU");

    // Stores a text as REG_SZ, adding the two zero bytes of the terminator that the conversion
    // leaves out. The key is created when it is missing.
    auto set = [](wchar_t const* key, wchar_t const* name, std::wstring const& text) {
        std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(text);
        bytes.insert(bytes.end(), {0, 0});
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, bytes.data(),
                                  static_cast<DWORD>(bytes.size())),
                  0);
    };
    set(L"SOFTWARE\\Dunmarrow\\VtInstall", L"version", L"8.8.15000.3");
    set(L"SOFTWARE\\Dunmarrow\\VtInstall", L"localcache", L"C:\\cache");
    set(L"SOFTWARE\\Dunmarrow\\VtInstall\\Core", L"installdir", L"C:\\Vantorel");
    set(L"SOFTWARE\\Brelmont\\Vantorel", L"ProductLocale", L"en-US");
    EXPECT_TRUE(GetVtlVersion() == ModuleVersion(8, 8, 15000, 3)) << "key names in any letter case";
    // The build decides: 15000 is below 15891, so the stored revision 3 does not matter.
    EXPECT_TRUE(GetVtlVersion() < GetAgentVersion());
    EXPECT_EQ(GetLocalCacheFolder(), L"C:\\cache");
    EXPECT_EQ(GetInstallDir(), L"C:\\Vantorel");
    EXPECT_EQ(GetProductLocale(), L"en-US");
}

} // namespace
