// BER values of the controls the directory layer sends and reads, against
// the bytes a domain controller takes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/winldap.h"

namespace {

std::vector<unsigned char> Flatten(BerElement* ber)
{
    berval* flat = nullptr;
    EXPECT_EQ(ber_flatten(ber, &flat), 0);
    std::vector<unsigned char> out;
    if (flat)
        out.assign(flat->bv_val, flat->bv_val + flat->bv_len);
    ber_bvfree(flat);
    return out;
}

TEST(WldapBer, ControlValuesHaveTheExpectedBytes)
{
    BerElement* sd = ber_alloc_t(LBER_USE_DER);
    ASSERT_NE(sd, nullptr);
    ASSERT_EQ(ber_printf(sd, "{i}", 7), 0);
    EXPECT_EQ(Flatten(sd), (std::vector<unsigned char>{0x30, 0x03, 0x02, 0x01, 0x07}));
    ber_free(sd, 1);

    BerElement* dirsync = ber_alloc_t(LBER_USE_DER);
    ULONG const empty = 0;
    ASSERT_EQ(ber_printf(dirsync, "{iio}", 0, 1048576, "", empty), 0);
    EXPECT_EQ(Flatten(dirsync), (std::vector<unsigned char>{0x30, 0x0A, 0x02, 0x01, 0x00, 0x02, 0x03, 0x10, 0x00,
                                                            0x00, 0x04, 0x00}));
    ber_free(dirsync, 1);

    // A cookie of two bytes; 'O' from a berval gives the same.
    std::string const cookie("\x01\xff", 2);
    BerElement* withCookie = ber_alloc_t(LBER_USE_DER);
    ASSERT_EQ(ber_printf(withCookie, "{iio}", 0, 1048576, cookie.data(), static_cast<ULONG>(cookie.size())), 0);
    std::vector<unsigned char> const expected{0x30, 0x0C, 0x02, 0x01, 0x00, 0x02, 0x03, 0x10,
                                              0x00, 0x00, 0x04, 0x02, 0x01, 0xff};
    EXPECT_EQ(Flatten(withCookie), expected);
    ber_free(withCookie, 1);
    BerElement* viaBerval = ber_alloc_t(LBER_USE_DER);
    berval bv{2, const_cast<char*>(cookie.data())};
    ASSERT_EQ(ber_printf(viaBerval, "{iiO}", 0, 1048576, &bv), 0);
    EXPECT_EQ(Flatten(viaBerval), expected);
    ber_free(viaBerval, 1);

    BerElement* bad = ber_alloc_t(LBER_USE_DER);
    EXPECT_EQ(ber_printf(bad, "{q}"), -1);
    ber_free(bad, 1);
}

TEST(WldapBer, ScanReadsADirSyncResponseAndRefusesOtherBytes)
{
    struct ScanCase {
        std::vector<unsigned char> bytes;
        bool ok;
        INT more;
        INT unused;
        std::string cookie;
    };
    ScanCase const cases[] = {
        {{0x30, 0x0A, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x04, 0x02, 0x41, 0x42}, true, 1, 0, "AB"},
        {{0x30, 0x08, 0x02, 0x01, 0x00, 0x02, 0x01, 0x05, 0x04, 0x00}, true, 0, 5, ""},
        // A cookie longer than the bytes, a missing element, no sequence.
        {{0x30, 0x0A, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x04, 0x7F, 0x41, 0x42}, false, 0, 0, ""},
        {{0x30, 0x03, 0x02, 0x01, 0x01}, false, 0, 0, ""},
        {{0x04, 0x00}, false, 0, 0, ""},
        {{}, false, 0, 0, ""},
    };
    for (ScanCase const& c : cases) {
        berval in{static_cast<ULONG>(c.bytes.size()),
                  const_cast<char*>(reinterpret_cast<char const*>(c.bytes.data()))};
        BerElement* ber = ber_init(&in);
        ASSERT_NE(ber, nullptr);
        INT more = -1;
        INT unused = -1;
        berval* cookie = nullptr;
        ULONG const rc = ber_scanf(ber, "{iiO}", &more, &unused, &cookie);
        if (c.ok) {
            ASSERT_NE(rc, LBER_ERROR);
            EXPECT_EQ(more, c.more);
            EXPECT_EQ(unused, c.unused);
            ASSERT_NE(cookie, nullptr);
            EXPECT_EQ(std::string(cookie->bv_val, cookie->bv_len), c.cookie);
        } else {
            EXPECT_EQ(rc, LBER_ERROR);
            // Nothing half written on a failure.
            EXPECT_EQ(more, -1);
            EXPECT_EQ(cookie, nullptr);
        }
        ber_bvfree(cookie);
        ber_free(ber, 1);
    }
}

} // namespace
