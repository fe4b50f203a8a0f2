// Decorated configuration ids both ways, generated passwords and their
// character classes, and the preparation of a password into bytes.

#include <cwchar>
#include <set>
#include <string>

#include "corbisk_fixture.h"
#include "platform/errors.h"

namespace {

TEST(ConfigIds, DecoratedFormAndBack)
{
    struct Case {
        std::uint64_t id;
        wchar_t const* text;
    } const cases[] = {
        {0, L"000-00000-00000"},
        {~0ull, L"FVV-VVVVV-VVVVV"},
        {0x1F, L"000-00000-0000V"},
        {0x0123456789ABCDEFull, L"028-Q5CU4-QNJFF"},
    };
    for (Case const& c : cases) {
        wchar_t out[17];
        std::wmemset(out, L'#', 17);
        std::uint32_t size = 16;
        ASSERT_EQ(0u, VtftDecoratedCfgId(&c.id, out, &size));
        EXPECT_EQ(16u, size);
        EXPECT_STREQ(c.text, out);
        EXPECT_EQ(L'#', out[16]);
        std::uint64_t back = 1;
        ASSERT_EQ(0u, VtftCfgIdFromString(c.text, &back));
        EXPECT_EQ(c.id, back);
    }
    std::uint64_t const id = 1;
    wchar_t out[16];
    std::uint32_t size = 15;
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, VtftDecoratedCfgId(&id, out, &size));
    EXPECT_EQ(16u, size);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftDecoratedCfgId(nullptr, out, &size));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftDecoratedCfgId(&id, nullptr, &size));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftDecoratedCfgId(&id, out, nullptr));
}

TEST(ConfigIds, ReadingIsLenientAboutCaseAndDashesOnly)
{
    struct Case {
        wchar_t const* text;
        std::uint32_t result;
        std::uint64_t id;
    } const cases[] = {
        {L"028-q5cu4-qnjff", 0, 0x0123456789ABCDEFull},
        {L"028Q5CU4QNJFF", 0, 0x0123456789ABCDEFull},
        {L"-0-2-8Q5CU4QNJFF-", 0, 0x0123456789ABCDEFull},
        {L"", 0, 0},
        {L"V", 0, 31},
        {L"10", 0, 32},
        {L"1000000000000V", 0, 31}, // a fourteenth digit pushes the top out
        {L"028-Q5CU4-QNJFW", ERROR_INVALID_DATA, 7},
        {L"Z", ERROR_INVALID_DATA, 7},
        {L"028 Q5CP9", ERROR_INVALID_DATA, 7},
        {L"\u00C0", ERROR_INVALID_DATA, 7},
    };
    for (Case const& c : cases) {
        std::uint64_t id = 7;
        EXPECT_EQ(c.result, VtftCfgIdFromString(c.text, &id)) << c.text;
        EXPECT_EQ(c.id, id) << c.text;
    }
    std::uint64_t id = 0;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftCfgIdFromString(nullptr, &id));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftCfgIdFromString(L"0", nullptr));
}

TEST(ConfigIds, RecoveryNameSizes)
{
    corbisk_test::Bytes image = corbisk_test::FromHex(corbisk_test::Reference("configs 3 1")[0][0]);
    VtftBlob const blob = corbisk_test::BlobOf(image);
    struct Case {
        std::uint8_t kind;
        std::uint64_t size;
        std::uint32_t result;
        std::uint64_t sizeAfter;
    } const cases[] = {
        {1, 32, ERROR_INSUFFICIENT_BUFFER, 33}, {1, 33, 0, 33},
        {0, 33, ERROR_INSUFFICIENT_BUFFER, 34}, {0, 34, 0, 34}, {7, 33, 0, 33},
    };
    for (Case const& c : cases) {
        wchar_t out[40] = {};
        std::uint64_t size = c.size;
        EXPECT_EQ(c.result, VtftRecoveryFileName(&blob, c.kind, out, &size));
        EXPECT_EQ(c.sizeAfter, size);
    }
    corbisk_test::Bytes bad(600, 0);
    VtftBlob const badBlob = corbisk_test::BlobOf(bad);
    wchar_t out[40];
    std::uint64_t size = 40;
    EXPECT_EQ(VTFT_E_CFG_SIGNATURE, VtftRecoveryFileName(&badBlob, 1, out, &size));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftRecoveryFileName(nullptr, 1, out, &size));
}

int PasswordClassOf(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return 0x1;
    if (c >= L'A' && c <= L'Z')
        return 0x2;
    if (c >= L'a' && c <= L'z')
        return 0x4;
    if (c > 0x20 && c < 0x7F)
        return 0x8;
    return 0;
}

TEST(Passwords, GeneratedPasswordsHoldEveryClassAsked)
{
    struct Case {
        std::uint32_t length, flags, result;
    } const cases[] = {
        {0, 0, ERROR_INVALID_PARAMETER}, {3, 0xF, ERROR_INVALID_PARAMETER}, {1, 0x3, ERROR_INVALID_PARAMETER},
        {4, 0xF, 0}, {1, 0x1, 0}, {1, 0, 0}, {5, 0xF0, 0}, {2, 0x6, 0}, {16, 0x8, 0},
    };
    for (Case const& c : cases) {
        // A mark outside the alphabet, so that no drawn character looks like it.
        wchar_t const mark = L'\u2603';
        wchar_t out[20];
        std::wmemset(out, mark, 20);
        ASSERT_EQ(c.result, VtftGeneratePassword(c.length, c.flags, out)) << c.length << " " << c.flags;
        std::uint32_t const written = c.result == 0 ? c.length : 0;
        for (std::uint32_t i = 0; i < 20; ++i)
            EXPECT_EQ(i >= written, out[i] == mark) << i;
    }
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftGeneratePassword(4, 0, nullptr));

    // 10,000 passwords, each of the length of its classes at most twice over.
    std::set<std::wstring> seen;
    int allChars = 0;
    for (int n = 0; n < 10000; ++n) {
        std::uint32_t const flags = static_cast<std::uint32_t>(n % 16);
        int const classes = __builtin_popcount(flags);
        std::uint32_t const length = static_cast<std::uint32_t>(std::max(1, classes + n % 3));
        wchar_t out[8] = {};
        ASSERT_EQ(0u, VtftGeneratePassword(length, flags, out));
        int found = 0;
        for (std::uint32_t i = 0; i < length; ++i) {
            ASSERT_NE(0, PasswordClassOf(out[i])) << static_cast<int>(out[i]);
            found |= PasswordClassOf(out[i]);
        }
        ASSERT_EQ(static_cast<int>(flags), found & static_cast<int>(flags)) << n;
        allChars |= found;
        if (length >= 6) {
            EXPECT_TRUE(seen.insert(out).second);
        }
    }
    EXPECT_EQ(0xF, allChars);
}

TEST(Passwords, PreparationInTheDefaultLocale)
{
    struct Case {
        wchar_t const* password;
        std::uint32_t result;
        corbisk_test::Bytes bytes;
    } const cases[] = {
        {L"abc", 0, {0x61, 0x62, 0x63}},
        {L"\u00FF\u0080\u0001", 0, {0xFF, 0x80, 0x01}},
        {L"", ERROR_INVALID_PARAMETER, {0xEE}},
        {L"a\u0100", ERROR_INVALID_PARAMETER, {0xEE}},
        {L"\u20AC", ERROR_INVALID_PARAMETER, {0xEE}},
        {nullptr, ERROR_INVALID_PARAMETER, {0xEE}},
    };
    for (Case const& c : cases) {
        corbisk::SecretBytes out;
        out.Bytes() = {0xEE};
        EXPECT_EQ(c.result, corbisk::PreparePassword(c.password, out));
        EXPECT_EQ(c.bytes, out.Bytes());
    }
}

} // namespace
