#include "qe/atl_sid.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(AtlSid, HoldsACopyOfValidSidBytesAndGivesItsText)
{
    // S-1-5-21-1-2-3-1000, as a lookup writes it.
    std::vector<std::uint8_t> bytes = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0,
                                       2, 0, 0, 0, 3, 0, 0, 0, 0xE8, 3, 0, 0};
    ATL::CSid const sid(bytes.data());
    bytes.assign(bytes.size(), 0);
    EXPECT_TRUE(sid.IsValid());
    EXPECT_EQ(sid.Sid(), L"S-1-5-21-1-2-3-1000");
    EXPECT_EQ(sid.GetLength(), 28u);

    struct Case {
        std::vector<std::uint8_t> bytes;
        wchar_t const* text;
    };
    Case const cases[] = {
        {{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, L"S-1-5-18"},
        {{2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, L""}, // revision 2
        {{1, 16, 0, 0, 0, 0, 0, 5}, L""},             // more sub-authorities than the limit
    };
    for (Case const& c : cases) {
        ATL::CSid const other(c.bytes.data());
        EXPECT_EQ(other.IsValid(), *c.text != L'\0');
        EXPECT_EQ(other.Sid(), c.text);
    }
    EXPECT_FALSE(ATL::CSid().IsValid());
    EXPECT_FALSE(ATL::CSid(static_cast<void const*>(nullptr)).IsValid());
    EXPECT_EQ(ATL::CSid().Sid(), L"");
}

} // namespace
