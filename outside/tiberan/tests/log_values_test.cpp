// The value types cross library borders inside _value_t vectors of
// SmartPtr<SmartPtrObj const>; the readers get them back by checked cast.

#include <gtest/gtest.h>

#include <vector>

#include "ko/exceptions.h"
#include "ko/value.h"
#include "tiberan/log_values.h"

namespace {

TEST(TiberanValues, ComeBackFromAValueVectorByCheckedCast)
{
    std::vector<SmartPtr<SmartPtrObj const>> items;
    items.emplace_back(new Tiberan::CParameter(2, L"v", L"t"));
    items.emplace_back(new Tiberan::CConfirmedEvent(L"user", L"note", _time_t(1234)));
    _value_t const value(items);

    std::vector<SmartPtr<SmartPtrObj const>> const back = value;
    ASSERT_EQ(back.size(), 2u);
    SmartPtr<Tiberan::CParameter const> p(back[0]);
    EXPECT_EQ(p->m_order, 2);
    EXPECT_EQ(p->m_value, L"v");
    EXPECT_EQ(p->m_semanticType, L"t");
    SmartPtr<Tiberan::CConfirmedEvent const> e(back[1]);
    EXPECT_EQ(e->m_userName, L"user");
    EXPECT_EQ(e->m_note, L"note");
    EXPECT_EQ(static_cast<long long>(e->m_time), 1234);
    EXPECT_THROW(SmartPtr<Tiberan::CParameter const>{back[1]}, EBadCastException);
}

TEST(TiberanValues, EmptyOnesAreZero)
{
    EXPECT_EQ(Tiberan::CParameter().m_order, 0);
    EXPECT_TRUE(Tiberan::CParameter().m_value.empty());
    EXPECT_EQ(static_cast<long long>(Tiberan::CConfirmedEvent().m_time), 0);
}

} // namespace
