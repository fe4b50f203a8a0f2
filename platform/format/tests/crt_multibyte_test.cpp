// The runtime's multibyte conversions in the "C" locale: one byte per
// character from U+0001 to U+00FF both ways, nothing above.

#include <gtest/gtest.h>

#include <string>

#include "platform/crt_multibyte.h"

namespace {

TEST(CrtMultibyte, CLocaleIsOneBytePerCharacterUpToU00FF)
{
    struct Case {
        std::wstring wide;
        std::string narrow;
        bool converts;
    } const cases[] = {
        {L"abc", "abc", true},
        {L"\u0001\u007F\u0080\u00E9\u00FF", "\x01\x7F\x80\xE9\xFF", true},
        {L"", "", true},
        {L"a\u0100", "", false},
        {L"\u20AC", "", false},
    };
    for (Case const& c : cases) {
        std::size_t const measured = platform::CrtWcsToMbs(nullptr, c.wide.c_str(), 0);
        if (!c.converts) {
            EXPECT_EQ(platform::kCrtConversionFailed, measured);
            continue;
        }
        ASSERT_EQ(c.narrow.size(), measured);
        std::string out(measured + 1, '#');
        EXPECT_EQ(measured, platform::CrtWcsToMbs(out.data(), c.wide.c_str(), out.size()));
        EXPECT_EQ(c.narrow, out.c_str());
        std::wstring back(c.narrow.size() + 1, L'#');
        EXPECT_EQ(c.narrow.size(), platform::CrtMbsToWcs(back.data(), c.narrow.c_str(), back.size()));
        EXPECT_EQ(c.wide, back.c_str());
    }
    // A buffer too small gets what fits and no zero.
    char small[2] = {'#', '#'};
    EXPECT_EQ(2u, platform::CrtWcsToMbs(small, L"xyz", 2));
    EXPECT_EQ('y', small[1]);
    EXPECT_EQ(platform::kCrtConversionFailed, platform::CrtMbsToWcs(nullptr, nullptr, 0));
}

} // namespace
