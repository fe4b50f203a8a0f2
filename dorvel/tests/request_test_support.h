/*
 * Supplies requests to translate and turns the translator's parameters back into comparable text.
 * A request comes about in one of two ways: Built drives the real builder through a callback,
 * while Request takes rules made by StringRule, NumberRule or TimeRule, which all end in MakeRule.
 * The translator looks up column names in one of two fixed maps, and what a map lacks decides what
 * is left out of the SQL. Describe then gives the bound values as tagged strings in marker order.
 */
#pragma once
// What the request tests share: a column-name map as the record sets fill
// theirs and a parameter-name map as the statements read theirs, rules made
// by hand for the expressions the builder does not make, requests the builder
// makes, and a readable form of the bound parameter values.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dorvel/column_name_map.h"
#include "dorvel/request.h"
#include "dorvel/sql_values.h"
#include "ko/strings.h"

namespace dorvel_test {

// Entries are fixed at construction. The translator uses them for columns and also for whole
// pieces of SQL, such as an order or a confirmation condition.
class ColumnMap final : public Dorvel::sql_genarate_helper::IColumnNameMap {
public:
    ColumnMap(std::initializer_list<std::pair<std::wstring const, std::wstring>> entries) : m_entries(entries) {}
    // The pointer leads into the map's own string and is valid as long as the map lives. Null
    // means an unknown key, upon which the translator leaves the rule out.
    wchar_t const* GetColumnName(std::wstring const& name) const override
    {
        auto it = m_entries.find(name);
        return it == m_entries.end() ? nullptr : it->second.c_str();
    }

private:
    std::map<std::wstring, std::wstring> m_entries;
};

class ParamMap final : public Dorvel::sql_genarate_helper::IParamNameMap {
public:
    ParamMap(std::initializer_list<std::pair<std::wstring const, std::int32_t>> entries) : m_entries(entries) {}
    // An unknown name gives -1, which callers must tell apart from an index.
    std::int32_t GetParamIndex(std::wstring const& name) const override
    {
        auto it = m_entries.find(name);
        return it == m_entries.end() ? -1 : it->second;
    }

private:
    std::map<std::wstring, std::int32_t> m_entries;
};

// The alert-log record set's map (with the keys the tests use besides).
inline ColumnMap const& UaMap()
{
    // Built on first use and kept until the program ends, so test tables may hold its address. The
    // last three entries are not columns: they go into the order and the condition as they stand.
    static ColumnMap const map{
        {L"tg", L"timegenerated"},
        {L"tl", L"threatlevel"},
        {L"eid", L"eventid"},
        {L"sn", L"sourcename"},
        {L"op", L"orderparam"},
        {L"msg", L"message"},
        {L"txt", L"description"},
        {L"LastRecordProperty", L"timegenerated desc"},
        {L"ConfirmedUaEvents", L"uaconfirmationid is not null"},
        {L"NotConfirmedUaEvents", L"uaconfirmationid is null"},
    };
    return map;
}

// An event-log map: no confirmation keys, no row limit, no threat level.
inline ColumnMap const& EventMap()
{
    // The keys op and msg are missing as well, so a rule on them vanishes from the translated text
    // together with its joining word.
    static ColumnMap const map{
        {L"tg", L"timegenerated"},
        {L"eid", L"eventid"},
        {L"sn", L"sourcename"},
    };
    return map;
}

// Nothing checks that the kind suits the expression, or that there is an expression at all; the
// bad-cast test depends on that. The link joins the rule to the one before it, so a first rule is
// given LinkNone.
inline SmartPtr<Dorvel::CRule> MakeRule(std::wstring name, int kind, SmartPtr<SmartPtrObj> expression,
                                        int link = Dorvel::CRule::LinkAnd)
{
    SmartPtr<Dorvel::CRule> rule(new Dorvel::CRule);
    rule->name = std::move(name);
    rule->kind = kind;
    rule->link = link;
    rule->expression = std::move(expression);
    return rule;
}

// Comparison 0 gives "=", 1 "not like" and 2 "like"; the pattern says on which sides a % is added.
// The kind can be set apart from the expression, which lets a test pass a kind the translator
// refuses.
inline SmartPtr<Dorvel::CRule> StringRule(std::wstring name, std::vector<std::wstring> values, int comparison,
                                          int pattern, bool caseSensitive = true, bool nullMatches = false,
                                          int link = Dorvel::CRule::LinkAnd, int kind = Dorvel::CRule::KindString)
{
    SmartPtr<Dorvel::CRule::TStringExpression> e(new Dorvel::CRule::TStringExpression(caseSensitive, pattern));
    e->values = std::move(values);
    e->comparison = comparison;
    e->nullMatches = nullMatches;
    return MakeRule(std::move(name), kind, SmartPtr<SmartPtrObj>(e), link);
}

// Op 0 gives "=", 1 "!=" and 2 ">"; each range becomes a "between" of its own. With op 1
// nullMatches works in reverse: true adds "is not null", false adds "or ... is null", because the
// whole match is negated.
inline SmartPtr<Dorvel::CRule> NumberRule(std::wstring name, std::vector<int> values, int op,
                                          std::vector<std::pair<int, int>> ranges = {}, bool nullMatches = false,
                                          int link = Dorvel::CRule::LinkAnd)
{
    SmartPtr<Dorvel::CRule::TNumberExpression> e(new Dorvel::CRule::TNumberExpression);
    e->values = std::move(values);
    e->ranges = std::move(ranges);
    e->op = op;
    e->nullMatches = nullMatches;
    return MakeRule(std::move(name), Dorvel::CRule::KindNumber, SmartPtr<SmartPtrObj>(e), link);
}

// Times are in seconds and stored as system times. Op 7 uses from, op 8 uses to, and isNull takes
// precedence over the op: op 6 with isNull gives "is NULL" and binds nothing.
inline SmartPtr<Dorvel::CRule> TimeRule(std::wstring name, int op, long long from = 0, long long to = 0,
                                        bool isNull = false, int link = Dorvel::CRule::LinkAnd)
{
    SmartPtr<Dorvel::CRule::TDateTimeExpression> e(new Dorvel::CRule::TDateTimeExpression);
    e->op = op;
    e->isNull = isNull;
    e->from = _time_t(from).systemtime();
    e->to = _time_t(to).systemtime();
    return MakeRule(std::move(name), Dorvel::CRule::KindDateTime, SmartPtr<SmartPtrObj>(e), link);
}

// The request the builder makes once `fill` has added its rules.
inline SmartPtr<Dorvel::TRequest> Built(std::uint32_t limit, Dorvel::TRequest::EConfirm confirm,
                                        std::function<void(Dorvel::IRequestBuilder&)> const& fill)
{
    // Limit and confirmation filter are fixed when the builder is created. The callback runs to
    // its end before GetRequest, so it may capture the caller's locals by reference.
    SmartPtr<Dorvel::IRequestBuilder> builder = Dorvel::CreateRequestBuilder(limit, confirm);
    fill(*builder);
    return builder->GetRequest();
}

// The order of the rules is their order in the SQL text. Negation, which puts "not(" and ")"
// around the whole condition, is set here directly.
inline SmartPtr<Dorvel::TRequest> Request(std::vector<SmartPtr<Dorvel::CRule>> rules, bool negated = false,
                                          std::uint32_t rowLimit = 0,
                                          Dorvel::TRequest::EConfirm confirm = Dorvel::TRequest::ConfirmAny)
{
    SmartPtr<Dorvel::TRequest> request(new Dorvel::TRequest);
    request->rules = std::move(rules);
    request->negated = negated;
    request->rowLimit = rowLimit;
    request->confirm = confirm;
    return request;
}

// "s:text", "i:42" or "t:<seconds>" for a fixed parameter value.
inline std::wstring Describe(SmartPtr<Dorvel::sql_genarate_helper::IParamValue> const& param)
{
    using namespace Dorvel::sql_genarate_helper;
    if (auto* s = dynamic_cast<CParamValue<dbc::CDbFieldString<0>, _bstr_t>*>(param.get())) {
        // A null text is shown like an empty one, as "s:".
        wchar_t const* text = s->field().GetValue();
        return L"s:" + std::wstring(text ? text : L"");
    }
    if (auto* i = dynamic_cast<CParamValue<dbc::CDbFieldInteger<0>, int>*>(param.get()))
        return L"i:" + ::itow(i->field().GetValue(), 10);
    if (auto* t = dynamic_cast<CParamValue<dbc::CDbFieldDateTime<0>, _time_t>*>(param.get()))
        return L"t:" + ::i64tow(static_cast<long long>(t->field().GetValue()), 10);
    // A value of another type, or a null pointer, gives a mark that makes the comparison fail
    // visibly instead of crashing.
    return L"?";
}

// Keeps the order, so entry 0 belongs to the first marker (Oracle's :1).
inline std::vector<std::wstring> Describe(std::vector<SmartPtr<Dorvel::sql_genarate_helper::IParamValue>> const& params)
{
    std::vector<std::wstring> out;
    for (auto const& p : params)
        out.push_back(Describe(p));
    return out;
}

} // namespace dorvel_test
