// Key headers that Python sealed with the published labels: the user's
// password checked against them, and the header key exported through the
// user's password and through a container's private key.

#include <string>

#include "corbisk_fixture.h"
#include "platform/errors.h"

namespace {

using corbisk_test::BlobOf;
using corbisk_test::Bytes;
using corbisk_test::FromHex;
using corbisk_test::Hex;

struct KeyHeaderCase {
    Bytes image;
    Bytes sealedContainerKey;
    Bytes kh;
    Bytes exported;
};

std::string KhAsciiHex(std::string const& text)
{
    return Hex(reinterpret_cast<unsigned char const*>(text.data()), text.size());
}

// A header whose user password is set, the container key's password and
// the export password.
KeyHeaderCase KhBuild(int seed, std::string const& set, std::string const& container, std::string const& exported)
{
    auto const rows = corbisk_test::Reference("keyheader " + std::to_string(seed) + " " + KhAsciiHex(set) + " " +
                                              KhAsciiHex(container) + " " + KhAsciiHex(exported));
    EXPECT_EQ(1u, rows.size());
    if (rows.size() != 1 || rows[0].size() != 4)
        return {};
    return {FromHex(rows[0][0]), FromHex(rows[0][1]), FromHex(rows[0][2]), FromHex(rows[0][3])};
}

std::wstring KhWide(std::string const& text)
{
    return std::wstring(text.begin(), text.end());
}

TEST(KeyHeaders, PasswordsAndBothExportsAgreeWithPython)
{
    std::string const p63(63, 'p');
    std::string const long70 = p63 + "tail-70";
    std::string const long64 = p63 + "x";
    std::string const exp70 = std::string(63, 'e') + "EEEEEEE";
    struct Case {
        char const* what;
        std::string set;      // the password the header was made with
        std::string user;     // the one the caller gives
        std::string exported; // the export password the caller gives
        std::string pythonExport; // the one Python masks with
    } const cases[] = {
        {"short", "user pass", "user pass", "export!", "export!"},
        {"63 bytes", p63, p63, "x", "x"},
        {"64 bytes cut to 63", p63, long64, "x", "x"},
        {"70 bytes cut to 63, the export password too", p63, long70, exp70, exp70.substr(0, 63)},
    };
    int seed = 11;
    for (Case const& c : cases) {
        KeyHeaderCase kh = KhBuild(seed++, c.set, "container \xe9", c.pythonExport);
        VtftBlob const config = BlobOf(kh.image);
        std::wstring const user = KhWide(c.user);
        std::wstring const exported = KhWide(c.exported);
        std::uint8_t matches = 7;
        ASSERT_EQ(0u, VtftVerifyPassword(&config, user.c_str(), &matches)) << c.what;
        EXPECT_EQ(1, matches) << c.what;
        ASSERT_EQ(0u, VtftVerifyPassword(&config, L"wrong", &matches)) << c.what;
        EXPECT_EQ(0, matches) << c.what;

        unsigned char out[32] = {};
        std::uint32_t size = 32;
        ASSERT_EQ(0u, VtftExportKhWithPassword(&config, user.c_str(), 0, exported.c_str(), out, &size)) << c.what;
        EXPECT_EQ(32u, size);
        EXPECT_EQ(Hex(kh.exported), Hex(out, 32)) << c.what;

        VtftBlob const key = BlobOf(kh.sealedContainerKey);
        unsigned char viaContainer[32] = {};
        size = 40;
        // The container key's password is taken as it is (U+00E9 as one byte).
        ASSERT_EQ(0u, VtftExportKh(&config, 0, &key, L"container \u00e9", 0, exported.c_str(), viaContainer, &size))
            << c.what;
        EXPECT_EQ(32u, size);
        EXPECT_EQ(Hex(kh.exported), Hex(viaContainer, 32)) << c.what;
    }
}

TEST(KeyHeaders, FailuresOfTheExports)
{
    KeyHeaderCase kh = KhBuild(21, "pw", "cpw", "ep");
    VtftBlob const config = BlobOf(kh.image);
    VtftBlob const key = BlobOf(kh.sealedContainerKey);
    VtftBlob const noKey{nullptr, 56};
    unsigned char out[32];
    struct Case {
        char const* what;
        std::uint32_t result;
        std::uint32_t sizeAfter;
        std::uint32_t (*call)(VtftBlob const*, VtftBlob const*, unsigned char*, std::uint32_t*);
    } const cases[] = {
        {"right", 0, 32,
         [](VtftBlob const* c, VtftBlob const* k, unsigned char* o, std::uint32_t* s) {
             return VtftExportKh(c, 0, k, L"cpw", 0, L"ep", o, s);
         }},
        {"key id 1", ERROR_INVALID_PARAMETER, 32,
         [](VtftBlob const* c, VtftBlob const* k, unsigned char* o, std::uint32_t* s) {
             return VtftExportKh(c, 1, k, L"cpw", 0, L"ep", o, s);
         }},
        {"scheme 1", ERROR_NOT_SUPPORTED, 32,
         [](VtftBlob const*, VtftBlob const* k, unsigned char* o, std::uint32_t* s) {
             VtftBlob const notAnImage{reinterpret_cast<unsigned char*>(s), 4};
             return VtftExportKh(&notAnImage, 0, k, L"cpw", 1, L"ep", o, s);
         }},
        {"scheme 2", ERROR_INVALID_PARAMETER, 32,
         [](VtftBlob const* c, VtftBlob const* k, unsigned char* o, std::uint32_t* s) {
             return VtftExportKhWithPassword(c, L"pw", 2, L"ep", o, s) == ERROR_INVALID_PARAMETER
                        ? VtftExportKh(c, 0, k, L"cpw", 2, L"ep", o, s)
                        : 0u;
         }},
        {"wrong container password", ERROR_INTERNAL_ERROR, 32,
         [](VtftBlob const* c, VtftBlob const* k, unsigned char* o, std::uint32_t* s) {
             return VtftExportKh(c, 0, k, L"cpW", 0, L"ep", o, s);
         }},
        {"wrong user password", ERROR_INTERNAL_ERROR, 32,
         [](VtftBlob const* c, VtftBlob const*, unsigned char* o, std::uint32_t* s) {
             return VtftExportKhWithPassword(c, L"pW", 0, L"ep", o, s);
         }},
        {"small buffer", ERROR_INSUFFICIENT_BUFFER, 32,
         [](VtftBlob const* c, VtftBlob const*, unsigned char* o, std::uint32_t* s) {
             *s = 31;
             return VtftExportKhWithPassword(c, L"pw", 0, L"ep", o, s);
         }},
        {"no buffer", ERROR_INVALID_PARAMETER, 32,
         [](VtftBlob const* c, VtftBlob const*, unsigned char*, std::uint32_t* s) {
             return VtftExportKhWithPassword(c, L"pw", 0, L"ep", nullptr, s);
         }},
        {"empty export password", ERROR_INVALID_PARAMETER, 32,
         [](VtftBlob const* c, VtftBlob const*, unsigned char* o, std::uint32_t* s) {
             return VtftExportKhWithPassword(c, L"pw", 0, L"", o, s);
         }},
        {"password above U+00FF", ERROR_INVALID_PARAMETER, 32,
         [](VtftBlob const* c, VtftBlob const*, unsigned char* o, std::uint32_t* s) {
             return VtftExportKhWithPassword(c, L"p\u0100", 0, L"ep", o, s);
         }},
    };
    for (Case const& c : cases) {
        std::uint32_t size = 32;
        EXPECT_EQ(c.result, c.call(&config, &key, out, &size)) << c.what;
        EXPECT_EQ(c.sizeAfter, size) << c.what;
    }
    std::uint32_t size = 32;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftExportKh(&config, 0, &noKey, L"cpw", 0, L"ep", out, &size));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftExportKh(&config, 0, nullptr, L"cpw", 0, L"ep", out, &size));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftExportKh(&config, 0, &key, nullptr, 0, L"ep", out, &size));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftExportKhWithPassword(nullptr, L"pw", 0, L"ep", out, &size));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftExportKhWithPassword(&config, L"pw", 0, L"ep", out, nullptr));
    std::uint8_t matches = 0;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftVerifyPassword(&config, nullptr, &matches));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftVerifyPassword(&config, L"pw", nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftVerifyPassword(nullptr, L"pw", &matches));

    // Only inactive records, or records of kind 3, leave no key header to use.
    Bytes image = kh.image;
    image[588 + 2 * 902 + 73] = 0;
    VtftBlob const none = BlobOf(image);
    EXPECT_EQ(ERROR_NOT_FOUND, VtftVerifyPassword(&none, L"pw", &matches));
    EXPECT_EQ(ERROR_NOT_FOUND, VtftExportKhWithPassword(&none, L"pw", 0, L"ep", out, &size));
    EXPECT_EQ(ERROR_NOT_FOUND, VtftExportKh(&none, 0, &key, L"cpw", 0, L"ep", out, &size));
    // A damaged header is an answer for the check and a failure for the export.
    Bytes damaged = kh.image;
    damaged[588 + 2 * 902 + 82 + 708 + 20] ^= 1;
    VtftBlob const broken = BlobOf(damaged);
    matches = 1;
    EXPECT_EQ(0u, VtftVerifyPassword(&broken, L"pw", &matches));
    EXPECT_EQ(0, matches);
    EXPECT_EQ(ERROR_INTERNAL_ERROR, VtftExportKhWithPassword(&broken, L"pw", 0, L"ep", out, &size));
}

} // namespace
