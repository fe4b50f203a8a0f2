// The request builder, composite rules and the rule operators.

#include "dorvel/request.h"

#include "ko/type_name.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Dorvel {
namespace {

// Gives the rule the link, and on down through the first rules of nested
// bracket groups: the translation takes a group's joining word from its
// first inner rule.
void SetFirstLink(SmartPtr<CRule> const& rule, std::int32_t link)
{
    // The walk ends at the first rule that is not a bracket group, or at a group with no inner
    // rules. If the first rule of a group is itself a group of two conditions, the outer group,
    // the inner group and the first condition get the link, while the second condition keeps its
    // own.
    CRule* current = rule.get();
    while (current) {
        current->link = link;
        if (current->kind != CRule::KindBrackets || !current->expression)
            break;
        SmartPtr<CRule::TBracketsExpression> list(current->expression);
        if (list->rules.empty())
            break;
        current = list->rules.front().get();
    }
}

// The seven rule operations, once for both kinds of container.
class RuleBase : public virtual IReqRule {
public:
    // Operation 6 is written as "between" with both ends bound, so a time equal to either end
    // matches.
    void tg(_time_t from, _time_t to) override
    {
        SmartPtr<CRule::TDateTimeExpression> e(new CRule::TDateTimeExpression);
        e->op = 6;
        e->from = from.systemtime();
        e->to = to.systemtime();
        AddRule(MakeRule(L"tg", CRule::KindDateTime, e), CRule::LinkAnd);
    }

    // The upper end counts only when it is greater than the lower one: tl(3, 7) becomes the range
    // 3 to 7 with both ends included, while tl(3, 0) becomes operation 4, which the translation
    // writes as ">=" with the value 3.
    void tl(int low, int high) override
    {
        SmartPtr<CRule::TNumberExpression> e(new CRule::TNumberExpression);
        if (low < high) {
            e->ranges.emplace_back(low, high);
        } else {
            e->op = 4;
            e->values.push_back(low);
        }
        AddRule(MakeRule(L"tl", CRule::KindNumber, e), CRule::LinkAnd);
    }

    // Operation 0 is "=", and several values are joined by "or", so {4, 9} matches either number.
    // For an empty list the translation writes no condition and leaves the rule out.
    void eid(std::vector<int> const& values) override
    {
        SmartPtr<CRule::TNumberExpression> e(new CRule::TNumberExpression);
        e->op = 0;
        e->values.assign(values.begin(), values.end());
        AddRule(MakeRule(L"eid", CRule::KindNumber, e), CRule::LinkAnd);
    }

    // Comparison 0 selects "=" rather than LIKE; the names are alternatives, of which a row has to
    // equal one.
    void sn(std::vector<std::wstring> const& names) override
    {
        SmartPtr<CRule::TStringExpression> e(new CRule::TStringExpression(true, 0));
        e->comparison = 0;
        e->values = names;
        AddRule(MakeRule(L"sn", CRule::KindString, e), CRule::LinkAnd);
    }

    void op(int value) override
    {
        SmartPtr<CRule::TNumberExpression> e(new CRule::TNumberExpression);
        e->op = 0;
        e->values.push_back(value);
        AddRule(MakeRule(L"op", CRule::KindNumber, e), CRule::LinkAnd);
    }

    void And(SmartPtr<IReqRule> composite) override;
    void Or(SmartPtr<IReqRule> composite) override;

    // Wraps the list in a group without copying it. AddRule is the container's own step: a
    // composite keeps the link given here, while the builder replaces it with LinkNone when the
    // group opens the request.
    virtual void AddBrackets(SmartPtr<CRule::TBracketsExpression> list, std::int32_t link)
    {
        SmartPtr<CRule> group(new CRule);
        group->kind = CRule::KindBrackets;
        group->link = link;
        // The translator looks up a rule's name in the column map before anything else, so the
        // group borrows the name of its first rule. An empty list has no front rule to read; its
        // group stays nameless and translates to nothing.
        if (!list->rules.empty()) {
            SetFirstLink(list->rules.front(), link);
            group->name = list->rules.front()->name;
        }
        group->expression = SmartPtr<SmartPtrObj>(list);
        AddRule(group, link);
    }

    virtual void AddRule(SmartPtr<CRule> rule, std::int32_t link) = 0;

protected:
    static SmartPtr<CRule> MakeRule(wchar_t const* name, std::int32_t kind, SmartPtr<SmartPtrObj> expression)
    {
        SmartPtr<CRule> rule(new CRule);
        rule->name = name;
        rule->kind = kind;
        rule->expression = std::move(expression);
        return rule;
    }

    // The number the next rule gets, counted from 0 within this container. The builder also takes
    // 0 to mean that the request has no rule yet, so it must grow with each added rule.
    std::int32_t m_counter = 0;
};

// Collects rules that reach a request only when And or Or of another container wraps the list in a
// group. The link stored on the first rule is provisional: AddBrackets overwrites it with the link
// of the group.
class ReqRule : public RuleBase {
public:
    ReqRule() : m_rules(new CRule::TBracketsExpression) {}

    void AddRule(SmartPtr<CRule> rule, std::int32_t link) override
    {
        rule->link = link;
        rule->number = m_counter++;
        m_rules->rules.push_back(std::move(rule));
    }

    // The list object itself, which every group made from it shares.
    virtual SmartPtr<CRule::TBracketsExpression> GetRules() { return m_rules; }

private:
    SmartPtr<CRule::TBracketsExpression> m_rules;
};

class DbRequestBuilder : public IRequestBuilder, public RuleBase {
public:
    DbRequestBuilder(std::uint32_t rowLimit, TRequest::EConfirm filter) : m_request(new TRequest)
    {
        m_request->rowLimit = rowLimit;
        m_request->confirm = filter;
    }

    // Hands out the request being built, not a snapshot, so rules added afterwards show up in it
    // too.
    SmartPtr<TRequest> GetRequest() override { return m_request; }

    // The first rule of a request is joined to nothing, so that the
    // condition never begins with "and" or "or".
    void AddRule(SmartPtr<CRule> rule, std::int32_t link) override
    {
        // For Or(c) on an empty builder, AddBrackets has already put LinkOr on the group and its
        // first inner rules. Setting only the group's own link here would leave "or" inside it,
        // and the translation reads the inner one.
        if (m_counter == 0)
            SetFirstLink(rule, CRule::LinkNone);
        else
            rule->link = link;
        rule->number = m_counter++;
        m_request->rules.push_back(std::move(rule));
    }

private:
    SmartPtr<TRequest> m_request;
};

ko::type_name_registration<IReqRule> const reqRuleName("class Dorvel::IReqRule");
ko::type_name_registration<ReqRule> const compositeName("class Dorvel::`anonymous namespace'::ReqRule");
ko::type_name_registration<DbRequestBuilder> const builderName(
    "class Dorvel::`anonymous namespace'::DbRequestBuilder");

// A missing composite is a caller's error, reported as such rather than as a
// failed conversion.
SmartPtr<ReqRule> AsComposite(SmartPtr<IReqRule> const& composite, char const* function)
{
    if (!composite)
        qe::Guard::ThrowNullArgumentException(L"composite", QE_THROW_PLACE(function));
    // IReqRule is a virtual base, so getting from it down to ReqRule takes a run-time cast;
    // static_cast cannot do it.
    return SmartPtr<ReqRule>(composite);
}

void RuleBase::And(SmartPtr<IReqRule> composite)
{
    SmartPtr<ReqRule> rule = AsComposite(composite, "Dorvel::`anonymous-namespace'::RuleBase::And");
    AddBrackets(rule->GetRules(), CRule::LinkAnd);
}

void RuleBase::Or(SmartPtr<IReqRule> composite)
{
    SmartPtr<ReqRule> rule = AsComposite(composite, "Dorvel::`anonymous-namespace'::RuleBase::Or");
    AddBrackets(rule->GetRules(), CRule::LinkOr);
}

} // namespace

SmartPtr<IRequestBuilder> CreateRequestBuilder(std::uint32_t rowLimit, TRequest::EConfirm filter)
{
    return SmartPtr<IRequestBuilder>(new DbRequestBuilder(rowLimit, filter));
}

SmartPtr<IReqRule> CreateCompositeRule() { return SmartPtr<IReqRule>(new ReqRule); }

// Each operand becomes a bracket group of its own inside a new composite, so the grouping of the
// C++ expression survives: (a | b) & d keeps the "or" inside its own brackets. A null operand
// raises the argument exception of And.
SmartPtr<IReqRule> operator&(SmartPtr<IReqRule> a, SmartPtr<IReqRule> b)
{
    SmartPtr<IReqRule> c = CreateCompositeRule();
    c->And(std::move(a));
    c->And(std::move(b));
    return c;
}

SmartPtr<IReqRule> operator|(SmartPtr<IReqRule> a, SmartPtr<IReqRule> b)
{
    SmartPtr<IReqRule> c = CreateCompositeRule();
    c->Or(std::move(a));
    c->Or(std::move(b));
    return c;
}

} // namespace Dorvel
