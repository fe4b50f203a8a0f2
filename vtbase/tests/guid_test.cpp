#include "vtbase/guid.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <string>

namespace {

TEST(Guid, ANewGuidHasTheRegistryForm)
{
    VtBase::CGuid const first;
    VtBase::CGuid const second;
    ASSERT_TRUE(first.IsValid());
    EXPECT_NE(first.Guid(), second.Guid());

    std::wstring const text = first.ToString();
    ASSERT_EQ(text.size(), 38u);
    EXPECT_EQ(text.front(), L'{');
    EXPECT_EQ(text.back(), L'}');
    for (std::size_t i = 1; i < 37; ++i) {
        if (i == 9 || i == 14 || i == 19 || i == 24)
            EXPECT_EQ(text[i], L'-') << i;
        else
            EXPECT_TRUE(std::iswxdigit(text[i]) && !std::iswlower(text[i])) << text;
    }
    // The first field, as its digits say.
    EXPECT_EQ(std::stoul(text.substr(1, 8), nullptr, 16), first.Guid().Data1);
    EXPECT_EQ(std::stoul(text.substr(10, 4), nullptr, 16), first.Guid().Data2);
    EXPECT_NE(text, second.ToString());
}

} // namespace
