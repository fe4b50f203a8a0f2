// The request builder, composite rules and the rule operators: which rules,
// links, numbers and bracket groups a request ends up holding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorvel/request.h"
#include "ko/exceptions.h"

namespace {

using Dorvel::CRule;

SmartPtr<CRule::TBracketsExpression> GroupList(SmartPtr<CRule> const& rule)
{
    EXPECT_EQ(CRule::KindBrackets, rule->kind);
    return SmartPtr<CRule::TBracketsExpression>(rule->expression);
}

TEST(RequestBuilder, RulesTakeTheirKeysLinksAndNumbersInOrder)
{
    SmartPtr<Dorvel::IRequestBuilder> builder = Dorvel::CreateRequestBuilder(100, Dorvel::TRequest::ConfirmConfirmed);
    builder->tg(_time_t(1767225600LL), _time_t(1767229200LL)); // 2026-01-01 00:00 and 01:00 UTC
    builder->eid({4624});
    builder->sn({L"Security", L"System"});
    builder->op(9);

    SmartPtr<Dorvel::TRequest> request = builder->GetRequest();
    EXPECT_EQ(request.get(), builder->GetRequest().get());
    EXPECT_EQ(100u, request->rowLimit);
    EXPECT_EQ(Dorvel::TRequest::ConfirmConfirmed, request->confirm);
    EXPECT_FALSE(request->negated);
    ASSERT_EQ(4u, request->rules.size());

    struct Expected {
        wchar_t const* name;
        int kind;
        int link;
    };
    Expected const expected[] = {
        {L"tg", CRule::KindDateTime, CRule::LinkNone},
        {L"eid", CRule::KindNumber, CRule::LinkAnd},
        {L"sn", CRule::KindString, CRule::LinkAnd},
        {L"op", CRule::KindNumber, CRule::LinkAnd},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].name, request->rules[i]->name);
        EXPECT_EQ(expected[i].kind, request->rules[i]->kind);
        EXPECT_EQ(expected[i].link, request->rules[i]->link);
        EXPECT_EQ(static_cast<int>(i), request->rules[i]->number);
    }

    SmartPtr<CRule::TDateTimeExpression> tg(request->rules[0]->expression);
    EXPECT_EQ(6, tg->op);
    EXPECT_FALSE(tg->isNull);
    EXPECT_EQ(2026, tg->from.wYear);
    EXPECT_EQ(0, tg->from.wHour);
    EXPECT_EQ(1, tg->to.wHour);
    EXPECT_EQ(1767225600LL, static_cast<long long>(_time_t::mktime(tg->from, true)));

    SmartPtr<CRule::TNumberExpression> eid(request->rules[1]->expression);
    EXPECT_EQ(0, eid->op);
    EXPECT_EQ(std::vector<int>{4624}, eid->values);

    SmartPtr<CRule::TStringExpression> sn(request->rules[2]->expression);
    EXPECT_TRUE(sn->caseSensitive);
    EXPECT_EQ(0, sn->pattern);
    EXPECT_EQ(0, sn->comparison);
    EXPECT_FALSE(sn->nullMatches);
    EXPECT_EQ((std::vector<std::wstring>{L"Security", L"System"}), sn->values);

    SmartPtr<CRule::TNumberExpression> op(request->rules[3]->expression);
    EXPECT_EQ(0, op->op);
    EXPECT_EQ(std::vector<int>{9}, op->values);
}

TEST(RequestBuilder, ThreatLevelIsARangeOnlyWhenLowIsBelowHigh)
{
    struct Case {
        int low, high;
        bool range;
        int op;
        int value;
    };
    Case const cases[] = {
        {1, 4, true, 7, 0},
        {5, 5, false, 4, 5},
        {7, 3, false, 4, 7},
        {-2, -1, true, 7, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.low << ", " << c.high);
        SmartPtr<Dorvel::IRequestBuilder> builder = Dorvel::CreateRequestBuilder(0, Dorvel::TRequest::ConfirmAny);
        builder->tl(c.low, c.high);
        SmartPtr<CRule::TNumberExpression> e(builder->GetRequest()->rules.at(0)->expression);
        EXPECT_EQ(c.op, e->op);
        if (c.range) {
            ASSERT_EQ(1u, e->ranges.size());
            EXPECT_EQ(std::make_pair(c.low, c.high), e->ranges[0]);
            EXPECT_TRUE(e->values.empty());
        } else {
            EXPECT_TRUE(e->ranges.empty());
            EXPECT_EQ(std::vector<int>{c.value}, e->values);
        }
    }
}

TEST(RequestBuilder, FirstGroupOfARequestIsJoinedToNothingAllTheWayDown)
{
    SmartPtr<Dorvel::IReqRule> a = Dorvel::CreateCompositeRule();
    a->eid({1});
    a->op(2);
    SmartPtr<Dorvel::IReqRule> b = Dorvel::CreateCompositeRule();
    b->sn({L"x"});

    SmartPtr<Dorvel::IRequestBuilder> builder = Dorvel::CreateRequestBuilder(0, Dorvel::TRequest::ConfirmAny);
    builder->And(a | b);
    builder->tl(3, 5);

    SmartPtr<Dorvel::TRequest> request = builder->GetRequest();
    ASSERT_EQ(2u, request->rules.size());
    SmartPtr<CRule> group = request->rules[0];
    EXPECT_EQ(CRule::LinkNone, group->link);
    EXPECT_EQ(L"eid", group->name); // the first rule of the first inner group
    EXPECT_EQ(CRule::LinkAnd, request->rules[1]->link);

    SmartPtr<CRule::TBracketsExpression> outer = GroupList(group);
    ASSERT_EQ(2u, outer->rules.size());
    EXPECT_EQ(CRule::LinkNone, outer->rules[0]->link);
    EXPECT_EQ(CRule::LinkOr, outer->rules[1]->link);
    EXPECT_EQ(L"sn", outer->rules[1]->name);

    SmartPtr<CRule::TBracketsExpression> first = GroupList(outer->rules[0]);
    ASSERT_EQ(2u, first->rules.size());
    EXPECT_EQ(CRule::LinkNone, first->rules[0]->link);
    EXPECT_EQ(CRule::LinkAnd, first->rules[1]->link);
    EXPECT_EQ(0, first->rules[0]->number);
    EXPECT_EQ(1, first->rules[1]->number);

    SmartPtr<CRule::TBracketsExpression> second = GroupList(outer->rules[1]);
    ASSERT_EQ(1u, second->rules.size());
    EXPECT_EQ(CRule::LinkOr, second->rules[0]->link);
}

TEST(RequestBuilder, AndOfTwoCompositesMakesTwoAndGroupsNamedAfterTheirFirstRules)
{
    SmartPtr<Dorvel::IReqRule> a = Dorvel::CreateCompositeRule();
    a->tl(1, 4);
    SmartPtr<Dorvel::IReqRule> b = Dorvel::CreateCompositeRule();
    b->op(5);
    b->eid({2});

    SmartPtr<Dorvel::IRequestBuilder> builder = Dorvel::CreateRequestBuilder(0, Dorvel::TRequest::ConfirmAny);
    builder->op(1);
    builder->Or(a & b);

    SmartPtr<CRule> group = builder->GetRequest()->rules.at(1);
    EXPECT_EQ(CRule::LinkOr, group->link);
    SmartPtr<CRule::TBracketsExpression> inner = GroupList(group);
    ASSERT_EQ(2u, inner->rules.size());
    // Or gave the composite's first group its own link.
    EXPECT_EQ(CRule::LinkOr, inner->rules[0]->link);
    EXPECT_EQ(L"tl", inner->rules[0]->name);
    EXPECT_EQ(CRule::LinkAnd, inner->rules[1]->link);
    EXPECT_EQ(L"op", inner->rules[1]->name);
    EXPECT_EQ(1, inner->rules[1]->number);
}

TEST(RequestBuilder, GroupSharesItsCompositesListAndKeepsTheNameItWasMadeWith)
{
    SmartPtr<Dorvel::IReqRule> empty = Dorvel::CreateCompositeRule();
    SmartPtr<Dorvel::IRequestBuilder> builder = Dorvel::CreateRequestBuilder(0, Dorvel::TRequest::ConfirmAny);
    builder->And(empty);
    empty->eid({7}); // added after the group was made

    SmartPtr<CRule> group = builder->GetRequest()->rules.at(0);
    EXPECT_EQ(L"", group->name);
    SmartPtr<CRule::TBracketsExpression> list = GroupList(group);
    ASSERT_EQ(1u, list->rules.size());
    EXPECT_EQ(L"eid", list->rules[0]->name);

    // The same composite in a second group is the same list object.
    SmartPtr<Dorvel::IRequestBuilder> other = Dorvel::CreateRequestBuilder(0, Dorvel::TRequest::ConfirmAny);
    other->op(1);
    other->Or(empty);
    EXPECT_EQ(list.get(), GroupList(other->GetRequest()->rules.at(1)).get());
    // ... and its first rule carries the link of the last call.
    EXPECT_EQ(CRule::LinkOr, list->rules[0]->link);
}

TEST(RequestBuilder, GroupsOnlyOverCompositeRules)
{
    SmartPtr<Dorvel::IRequestBuilder> builder = Dorvel::CreateRequestBuilder(0, Dorvel::TRequest::ConfirmAny);
    SmartPtr<Dorvel::IRequestBuilder> another = Dorvel::CreateRequestBuilder(0, Dorvel::TRequest::ConfirmAny);
    try {
        builder->And(SmartPtr<Dorvel::IReqRule>(another));
        FAIL() << "a builder is not a composite rule";
    } catch (EBadCastException const& e) {
        EXPECT_EQ(std::string("Bad cast"), static_cast<std::string>(e.get_value("Text")));
        EXPECT_NE(std::string::npos, static_cast<std::string>(e.get_value("From")).find("IReqRule"));
        EXPECT_NE(std::string::npos, static_cast<std::string>(e.get_value("To")).find("ReqRule"));
        EXPECT_NE(std::string::npos, static_cast<std::string>(e.get_value("RealType")).find("DbRequestBuilder"));
    }
    EXPECT_THROW(builder->Or(SmartPtr<Dorvel::IReqRule>()), EGeneric);
    EXPECT_TRUE(builder->GetRequest()->rules.empty());
}

} // namespace
