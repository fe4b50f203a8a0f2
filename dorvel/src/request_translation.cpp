// The translation of requests into condition, order and row-limit texts with
// bound parameter values, for SQL Server and for Oracle.

#include "dorvel/request_translation.h"

#include <typeinfo>

#include "dorvel/message_ids.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "request_rule_translation.h"

namespace Dorvel::sql_genarate_helper {
namespace {

// The expression structure a rule's kind requires; a missing one is no more
// that structure than one of another class.
template <class T>
SmartPtr<T> ExpressionOf(SmartPtr<CRule> const& rule)
{
    if (!rule->expression)
        throw EBadCastException(typeid(SmartPtrObj), typeid(T));
    return SmartPtr<T>(rule->expression);
}

using StringParam = CParamValue<dbc::CDbFieldString<0>, _bstr_t>;
using IntegerParam = CParamValue<dbc::CDbFieldInteger<0>, int>;
using TimeParam = CParamValue<dbc::CDbFieldDateTime<0>, _time_t>;

// The marker brings its own leading space, which the number and date texts rely on: ">=" followed
// by marker 3 gives ">= :3". SQL Server markers carry no number and are matched to the values by
// position alone.
std::wstring OracleMarker(std::int32_t number) { return L" :" + ::itow(number, 10); }
std::wstring MSSQLMarker(std::int32_t) { return L" ?"; }

// The intermediate records a rule's expression is read into.
struct CReqExpression {
    virtual ~CReqExpression() = default;
    // Must hold the values in the order in which their markers are written, since a "?" has
    // nothing but its position to tie it to a value.
    std::vector<SmartPtr<IParamValue>> params;
    bool nullMatches = false;
};

// The parts around each marker. The open and close texts wrap both the column and the compared
// value, so that both sides get the same upper() treatment; prefix and suffix add the wildcards
// inside that wrapping.
struct CReqStringExpression : CReqExpression {
    std::wstring prefix;
    std::wstring suffix;
    std::wstring op = L"=";
    std::wstring open;
    std::wstring close;
    std::int32_t valueCount = 0;
};

// With ranges alone the operator stays empty, so BuildCondition does not take the rule for "!="
// and adds no NULL test.
struct CReqNumberExpression : virtual CReqExpression {
    std::wstring op;
    std::wstring between;
    std::int32_t valueCount = 0;
    std::int32_t rangeCount = 0;
};

struct CReqDateTimeExpression : virtual CReqExpression {
    bool twoMarkers = false;
    bool hasMarker = false;
    std::wstring text;
};

// Groups of rules in brackets; the group takes its first inner rule's key.
class CBracketsRule : public CReqRule2SQL {
public:
    CBracketsRule(IColumnNameMap const& map, std::wstring const& name, std::int32_t* counter_)
        : CReqRule2SQL(map, name, counter_), m_map(map)
    {
    }

    // Differs from the base version in the spacing, since the bracket separates the joining word
    // from the condition: "and(...)". The column is never written for a group; it only shows
    // whether the map knows the group's key.
    void Translate(SmartPtr<CRule> rule) override
    {
        if (column.empty())
            return;
        linkText = LinkText(rule->link);
        BuildCondition(rule);
        // TextAsFirst cuts the joining word off by its length, so the text has to begin with
        // exactly the final linkText. It is therefore put together after BuildCondition, which may
        // have replaced that word.
        if (Contributes())
            text = linkText + condition;
    }

protected:
    // Inner rules that add nothing (unknown keys, no values) are left out
    // whole, so that no joining word is left without a condition on both
    // sides; a group none of whose rules adds anything is left out itself.
    void BuildCondition(SmartPtr<CRule> rule) override
    {
        SmartPtr<CRule::TBracketsExpression> list = ExpressionOf<CRule::TBracketsExpression>(rule);
        if (list->rules.empty())
            return;
        // The first inner rule carries the group's joining word (the
        // builder keeps the two the same).
        linkText = LinkText(list->rules.front()->link);
        std::wstring inner;
        for (SmartPtr<CRule> const& innerRule : list->rules) {
            // Inner rules draw from the same counter as the rest of the statement, so Oracle
            // numbers run on through nested groups. If two markers came before the group, its
            // first one is :3.
            SmartPtr<CReqRule2SQL> t = CreateRule(m_map, innerRule, counter);
            if (!t->Contributes())
                continue;
            // The joining word is written only once something stands before it. With rules on
            // columns A and B and an unknown key between them, all linked by "and", the group
            // becomes "(A = ? and B = ? )".
            if (!inner.empty())
                inner += t->linkText + L" ";
            inner += t->condition + L" ";
            params.insert(params.end(), t->params.begin(), t->params.end());
        }
        if (!inner.empty())
            condition = L"(" + inner + L")";
    }

    virtual SmartPtr<CReqRule2SQL> CreateRule(IColumnNameMap const& map, SmartPtr<CRule> rule,
                                              std::int32_t* counter_) = 0;

private:
    // Held by reference for creating the inner translators, so the map has to outlive this object.
    IColumnNameMap const& m_map;
};

// Builds one comparison per value. On SQL Server, a case-insensitive "contains" on column C gives
// "upper(C) like upper(N'%'+ ?+N'%')": the wildcards are part of the statement text, and only the
// value itself is bound.
class CStringRule : public CReqRule2SQL {
public:
    using CReqRule2SQL::CReqRule2SQL;

protected:
    void BuildCondition(SmartPtr<CRule> rule) override
    {
        SmartPtr<CRule::TStringExpression> t = ExpressionOf<CRule::TStringExpression>(rule);
        CReqStringExpression e;
        FillExpression(rule, *t, e);

        // Values of a positive comparison are alternatives, so "or" joins them. A negative one has
        // to hold for every value, so "and" joins them; with "or", a row would pass by differing
        // from just one of two values.
        bool const notLike = e.op == L"not like";
        std::wstring const joiner = notLike ? L" and " : L" or ";
        std::int32_t terms = CountTerms(e);
        std::wstring nullPart;
        // The NULL flag follows the sense of the comparison: with "=" or "like" it lets NULL rows
        // in, with "not like" it shuts them out by "is not null".
        if (e.nullMatches) {
            nullPart = (e.valueCount ? joiner : std::wstring()) + column + (notLike ? L" is not null " : L" is null ");
        } else if (notLike) {
            // In SQL a comparison with NULL is never true, so "not like" alone would drop NULL
            // rows. This adds them back, and the extra term counts towards the brackets: one value
            // already gives two terms.
            nullPart = (e.valueCount ? std::wstring(L" or ") : std::wstring()) + column + L" is null ";
            ++terms;
        }
        // Without brackets, a neighbouring "and" would bind tighter than the "or" between the
        // terms. A single term needs none.
        if (terms >= 2)
            condition += L" (";
        for (std::int32_t i = 0; i < e.valueCount; ++i) {
            std::wstring const marker = GetMarker(NextMarker());
            condition += (i ? joiner : std::wstring()) + e.open + column + e.close + L" " + e.op + L" " + e.open +
                         e.prefix + marker + e.suffix + e.close;
        }
        // Comes after the values, because nullPart starts with its own joining word whenever there
        // are values. "and" binds tighter than "or", so after two "not like" terms the closing "or
        // C is null" is an alternative to both together.
        condition += nullPart;
        if (terms >= 2)
            condition += L") ";
        params = std::move(e.params);
    }

    virtual std::int32_t CountTerms(CReqStringExpression const& e) { return e.valueCount + (e.nullMatches ? 1 : 0); }

    // Shared by both server types; the leaves give the concatenation and
    // what a value becomes before it is bound.
    virtual void FillExpression(SmartPtr<CRule> const&, CRule::TStringExpression const& t, CReqStringExpression& e)
    {
        // Case is ignored by passing both sides through upper() in the database; the bound value
        // itself is not changed here.
        if (!t.caseSensitive) {
            e.open = L"upper(";
            e.close = L")";
        }
        std::wstring const concat = Concatenation();
        // Pattern 1 adds a wildcard after the value (starts with), 2 before it (ends with) and 3
        // on both sides (contains). Other pattern numbers add none.
        if (t.pattern == 2 || t.pattern == 3)
            e.prefix = L"N'%'" + concat;
        if (t.pattern == 1 || t.pattern == 3)
            e.suffix = concat + L"N'%'";
        e.op = t.comparison == 0 ? L"=" : t.comparison == 1 ? L"not like" : L"like";
        // One parameter per value in list order, matching the order in which BuildCondition writes
        // the markers.
        for (std::wstring const& value : t.values) {
            std::wstring const bound = BoundValue(t, value);
            e.params.push_back(SmartPtr<IParamValue>(new StringParam(0, _bstr_t(std::wstring_view(bound)))));
        }
        e.valueCount = static_cast<std::int32_t>(t.values.size());
        e.nullMatches = t.nullMatches;
    }

    virtual std::wstring GetMarker(std::int32_t number) = 0;
    virtual std::wstring Concatenation() = 0;
    virtual std::wstring BoundValue(CRule::TStringExpression const&, std::wstring const& value) { return value; }
};

class CNumberRule : public CReqRule2SQL {
public:
    using CReqRule2SQL::CReqRule2SQL;

protected:
    // Works like the string version with numeric operators. On column N, "!=" with the value 4
    // gives " (N != ? or N is null ) "; with nullMatches set the second term becomes "and N is not
    // null".
    void BuildCondition(SmartPtr<CRule> rule) override
    {
        SmartPtr<CRule::TNumberExpression> t = ExpressionOf<CRule::TNumberExpression>(rule);
        CReqNumberExpression e;
        FillExpression(rule, *t, e);

        bool const notEqual = e.op == L"!=";
        std::wstring const joiner = notEqual ? L" and " : L" or ";
        std::int32_t terms = e.valueCount + (e.nullMatches ? 1 : 0);
        std::wstring nullPart;
        if (e.nullMatches) {
            nullPart = (e.valueCount ? joiner : std::wstring()) + column + (notEqual ? L" is not null " : L" is null ");
        } else if (notEqual) {
            nullPart = (e.valueCount ? std::wstring(L" or ") : std::wstring()) + column + L" is null ";
            ++terms;
        }
        if (terms >= 2)
            condition += L" (";
        // Values take their markers before the ranges do, the same order in which FillExpression
        // pushes the parameters. The value 4 with the range 10 to 20 binds 4, 10, 20.
        for (std::int32_t i = 0; i < e.valueCount; ++i)
            condition += (i ? joiner : std::wstring()) + column + L" " + e.op + GetMarker(NextMarker());
        condition += nullPart;
        if (terms >= 2)
            condition += L") ";
        for (std::int32_t j = 0; j < e.rangeCount; ++j) {
            // The two markers are drawn in separate statements because C++ does not fix the order
            // in which the operands of + are evaluated. Within one expression, Oracle could get
            // the higher number first and so swap the ends of the range.
            std::wstring const first = GetMarker(NextMarker());
            std::wstring const second = GetMarker(NextMarker());
            condition += (j || e.valueCount ? std::wstring(L" or ") : std::wstring()) + column + L" " + e.between +
                         first + L" and " + second;
        }
        params = std::move(e.params);
    }

    virtual void FillExpression(SmartPtr<CRule> const&, CRule::TNumberExpression const& t, CReqNumberExpression& e)
    {
        // The operator is set only when something will use it. An operation outside 0 to 5 falls
        // back to "=", which also keeps the index within the table.
        if (!t.values.empty() || t.nullMatches) {
            static wchar_t const* const operators[] = {L"=", L"!=", L">", L"<", L">=", L"<="};
            e.op = t.op >= 0 && t.op <= 5 ? operators[t.op] : L"=";
        }
        if (!t.ranges.empty())
            e.between = L"between";
        for (std::int32_t value : t.values)
            e.params.push_back(SmartPtr<IParamValue>(new IntegerParam(0, value)));
        // Each range takes two parameters, low before high, to fit "between low and high".
        for (auto const& [low, high] : t.ranges) {
            e.params.push_back(SmartPtr<IParamValue>(new IntegerParam(0, low)));
            e.params.push_back(SmartPtr<IParamValue>(new IntegerParam(0, high)));
        }
        e.valueCount = static_cast<std::int32_t>(t.values.size());
        e.rangeCount = static_cast<std::int32_t>(t.ranges.size());
        e.nullMatches = t.nullMatches;
    }

    virtual std::wstring GetMarker(std::int32_t number) = 0;
};

// Writes at most one test per rule: a NULL test, a period relative to the server's clock, or a
// comparison with one or two bound times. Only the last kind uses markers and parameters.
class CDateTimeRule : public CReqRule2SQL {
public:
    using CReqRule2SQL::CReqRule2SQL;

protected:
    void BuildCondition(SmartPtr<CRule> rule) override
    {
        SmartPtr<CRule::TDateTimeExpression> t = ExpressionOf<CRule::TDateTimeExpression>(rule);
        CReqDateTimeExpression e;
        FillExpression(rule, *t, e);
        // An operation that FillExpression does not know leaves the text empty; the rule then has
        // no condition, takes no marker and is left out.
        if (e.text.empty())
            return;
        condition = column + L" " + e.text;
        // A NULL test has no markers, whatever the operation says.
        if (e.hasMarker) {
            // The second marker is added in a statement of its own, so the start of the period
            // always gets the lower number, in line with the parameters: from first, then to.
            condition += GetMarker(NextMarker());
            if (e.twoMarkers)
                condition += L" and " + GetMarker(NextMarker());
        }
        params = std::move(e.params);
    }

    virtual void FillExpression(SmartPtr<CRule> const&, CRule::TDateTimeExpression const& t,
                                CReqDateTimeExpression& e)
    {
        e.nullMatches = t.isNull;
        e.twoMarkers = t.op == 6;
        e.hasMarker = !t.isNull && (t.op == 6 || t.op == 7 || t.op == 8);
        // The NULL test takes precedence over the operation. Returning here keeps the parameters
        // empty, as no marker will be written for them.
        if (t.isNull) {
            e.text = L"is NULL";
            return;
        }
        if (t.op >= 0 && t.op <= 5) {
            e.text = RelativeText(t.op);
            return;
        }
        // 6 is a closed period, 7 has only a start and 8 only an end. The count of parameters
        // pushed in each case must agree with hasMarker and twoMarkers above, or values and
        // markers no longer match.
        switch (t.op) {
        case 6:
            e.text = L"between";
            e.params.push_back(Time(t.from));
            e.params.push_back(Time(t.to));
            break;
        case 7:
            e.text = L">=";
            e.params.push_back(Time(t.from));
            break;
        case 8:
            e.text = L"<=";
            e.params.push_back(Time(t.to));
            break;
        default:
            break;
        }
    }

    // The texts of the operations 0 to 5, against the server's UTC clock.
    virtual std::wstring RelativeText(std::int32_t op) = 0;
    virtual std::wstring GetMarker(std::int32_t number) = 0;

private:
    static SmartPtr<IParamValue> Time(SYSTEMTIME const& time)
    {
        return SmartPtr<IParamValue>(new TimeParam(0, _time_t::mktime(time, true)));
    }
};

class CBracketsRuleMSSQL : public CBracketsRule {
public:
    using CBracketsRule::CBracketsRule;

protected:
    SmartPtr<CReqRule2SQL> CreateRule(IColumnNameMap const& map, SmartPtr<CRule> rule,
                                      std::int32_t* counter_) override
    {
        return CReqRule2SQL::CreateRuleMSSQL(map, std::move(rule), counter_);
    }
};

class CBracketsRuleOracle : public CBracketsRule {
public:
    using CBracketsRule::CBracketsRule;

protected:
    SmartPtr<CReqRule2SQL> CreateRule(IColumnNameMap const& map, SmartPtr<CRule> rule,
                                      std::int32_t* counter_) override
    {
        return CReqRule2SQL::CreateRuleOracle(map, std::move(rule), counter_);
    }
};

// On PostgreSQL a backslash in a LIKE value escapes the character after it,
// which SQL Server does not do, and the values of the patterns "starts with",
// "ends with" and "contains" are meant literally. So a backslash always
// stands for itself, and in those patterns "%" and "_" do too; a whole-value
// pattern is the caller's own and keeps its wildcards.
class CStringRuleMSSQL : public CStringRule {
public:
    using CStringRule::CStringRule;

protected:
    std::wstring GetMarker(std::int32_t number) override { return MSSQLMarker(number); }
    std::wstring Concatenation() override { return L"+"; }
    std::wstring BoundValue(CRule::TStringExpression const& t, std::wstring const& value) override
    {
        // "=" knows no wildcards or escapes, so an added backslash would become part of the
        // compared value.
        if (t.comparison == 0)
            return value;
        // With pattern 3, the value 50%_a is bound as 50\%\_a, and the wildcards that count are
        // those FillExpression puts around the marker. With pattern 0 it stays 50%_a and its own
        // wildcards work.
        bool const literal = t.pattern >= 1 && t.pattern <= 3;
        std::wstring out;
        out.reserve(value.size());
        for (wchar_t c : value) {
            if (c == L'\\' || (literal && (c == L'%' || c == L'_')))
                out += L'\\';
            out += c;
        }
        return out;
    }
};

class CStringRuleOracle : public CStringRule {
public:
    using CStringRule::CStringRule;

protected:
    std::wstring GetMarker(std::int32_t number) override { return OracleMarker(number); }
    std::wstring Concatenation() override { return L"||"; }
};

class CNumberRuleMSSQL : public CNumberRule {
public:
    using CNumberRule::CNumberRule;

protected:
    std::wstring GetMarker(std::int32_t number) override { return MSSQLMarker(number); }
};

class CNumberRuleOracle : public CNumberRule {
public:
    using CNumberRule::CNumberRule;

protected:
    std::wstring GetMarker(std::int32_t number) override { return OracleMarker(number); }
};

class CDateTimeRuleMSSQL : public CDateTimeRule {
public:
    using CDateTimeRule::CDateTimeRule;

protected:
    std::wstring GetMarker(std::int32_t number) override { return MSSQLMarker(number); }
    // The operation is used directly as an index into six texts, so it must lie in 0 to 5;
    // FillExpression checks this before the call. The order of the texts has to match the Oracle
    // table, or one operation would mean different periods on the two servers.
    std::wstring RelativeText(std::int32_t op) override
    {
        static wchar_t const* const texts[] = {
            L"<= sysutcdatetime()",
            L"between dateadd( hour, -1, sysutcdatetime() ) and sysutcdatetime()",
            L"between dateadd( hour, -12, sysutcdatetime() ) and sysutcdatetime()",
            L"between dateadd( day, -1, sysutcdatetime() ) and sysutcdatetime()",
            L"between dateadd( day, -7, sysutcdatetime() ) and sysutcdatetime()",
            L"between dateadd( day, -30, sysutcdatetime() ) and sysutcdatetime()",
        };
        return texts[op];
    }
};

class CDateTimeRuleOracle : public CDateTimeRule {
public:
    using CDateTimeRule::CDateTimeRule;

protected:
    std::wstring GetMarker(std::int32_t number) override { return OracleMarker(number); }
    std::wstring RelativeText(std::int32_t op) override
    {
        // Oracle counts in days when a number is subtracted from a time, so 1/24 is one hour and
        // 12/24 is twelve.
        static wchar_t const* const texts[] = {
            L"<= sys_extract_utc(current_timestamp)",
            L"between (sys_extract_utc(current_timestamp) - 1/24) and sys_extract_utc(current_timestamp)",
            L"between (sys_extract_utc(current_timestamp) - 12/24) and sys_extract_utc(current_timestamp)",
            L"between (sys_extract_utc(current_timestamp) - 1) and sys_extract_utc(current_timestamp)",
            L"between (sys_extract_utc(current_timestamp) - 7) and sys_extract_utc(current_timestamp)",
            L"between (sys_extract_utc(current_timestamp) - 30)  and  sys_extract_utc(current_timestamp)",
        };
        return texts[op];
    }
};

// Creates a translator and runs it as a second step. Translate cannot be called from the base
// constructor, because the leaf's overrides for markers and texts are not yet in effect there.
template <class Translator>
SmartPtr<CReqRule2SQL> Run(IColumnNameMap const& map, SmartPtr<CRule> const& rule, std::int32_t* counter)
{
    SmartPtr<CReqRule2SQL> t(new Translator(map, rule->name, counter));
    t->Translate(rule);
    return t;
}

// Never returns, which is why the default branches of the two factories below need no return
// statement.
[[noreturn]] void RefuseKind(std::int32_t kind, char const* function)
{
    qe::Guard::ThrowArgumentException(FormatResourceString(msg::UnsupportedTypeCode, kind), QE_THROW_PLACE(function));
}

} // namespace

// A key the map does not know leaves the column empty, which Translate takes as the sign to skip
// the rule. The counter belongs to the caller and is shared by all translators of one statement.
CReqRule2SQL::CReqRule2SQL(IColumnNameMap const& map, std::wstring const& name, std::int32_t* counter_)
    : counter(counter_)
{
    if (wchar_t const* c = map.Find(name))
        column = c;
}

// Any link other than "and" or "or" gives an empty text; the first rule of a request has such a
// link.
std::wstring CReqRule2SQL::LinkText(std::int32_t link)
{
    return link == CRule::LinkAnd ? L"and" : link == CRule::LinkOr ? L"or" : L"";
}

// A skipped rule returns before it draws a marker, so Oracle numbers have no gaps. The spaces at
// the end and after the joining word let the texts be strung together as they are.
void CReqRule2SQL::Translate(SmartPtr<CRule> rule)
{
    if (column.empty())
        return;
    linkText = LinkText(rule->link);
    BuildCondition(rule);
    if (Contributes())
        text = linkText + L" " + condition + L" ";
}

// Long text is handled just like an ordinary string here, whereas the Oracle version has no case
// for it and refuses it.
SmartPtr<CReqRule2SQL> CReqRule2SQL::CreateRuleMSSQL(IColumnNameMap const& map, SmartPtr<CRule> rule,
                                                     std::int32_t* counter)
{
    switch (rule->kind) {
    case CRule::KindString:
    case CRule::KindLongText:
        return Run<CStringRuleMSSQL>(map, rule, counter);
    case CRule::KindNumber:
        return Run<CNumberRuleMSSQL>(map, rule, counter);
    case CRule::KindDateTime:
        return Run<CDateTimeRuleMSSQL>(map, rule, counter);
    case CRule::KindBrackets:
        return Run<CBracketsRuleMSSQL>(map, rule, counter);
    default:
        RefuseKind(rule->kind, "Dorvel::sql_genarate_helper::CReqRule2SQL::CreateRuleMSSQL");
    }
}

SmartPtr<CReqRule2SQL> CReqRule2SQL::CreateRuleOracle(IColumnNameMap const& map, SmartPtr<CRule> rule,
                                                      std::int32_t* counter)
{
    switch (rule->kind) {
    case CRule::KindString:
        return Run<CStringRuleOracle>(map, rule, counter);
    case CRule::KindNumber:
        return Run<CNumberRuleOracle>(map, rule, counter);
    case CRule::KindDateTime:
        return Run<CDateTimeRuleOracle>(map, rule, counter);
    case CRule::KindBrackets:
        return Run<CBracketsRuleOracle>(map, rule, counter);
    default:
        RefuseKind(rule->kind, "Dorvel::sql_genarate_helper::CReqRule2SQL::CreateRuleOracle");
    }
}

CReq2SQL::~CReq2SQL() = default;

// Strings the rule texts together, then adds the confirmation filter and the row limit.
// Conditions, parameters and order are appended to the members, so one object serves one request.
void CReq2SQL::Translate(SmartPtr<TRequest> request, IColumnNameMap const& map)
{
    if (!request->rules.empty()) {
        if (request->negated)
            condition += L" not(";
        // One counter for the whole request; each translator gets its address, so marker numbers
        // stay unique across rules and groups.
        std::int32_t counter = 0;
        bool first = true;
        for (SmartPtr<CRule> const& rule : request->rules) {
            SmartPtr<CReqRule2SQL> t = CreateRule(map, rule, &counter);
            // The skip comes before the flag is cleared, so "first" means the first rule written,
            // not the first in the list. If the opening rule has an unknown key and the next one
            // gives "and B = ? ", only " B = ? " is written.
            if (!t->Contributes())
                continue;
            // A rule left out before this one leaves its joining word dangling.
            condition += first ? t->TextAsFirst() : t->text;
            first = false;
            params.insert(params.end(), t->params.begin(), t->params.end());
        }
        if (request->negated)
            condition += L")";
    }

    // Any other confirm setting leaves the key null and adds no filter. The map supplies the
    // filter as ready SQL text, so it brings no parameter and takes no marker.
    wchar_t const* filterKey = request->confirm == TRequest::ConfirmConfirmed      ? L"ConfirmedUaEvents"
                               : request->confirm == TRequest::ConfirmNotConfirmed ? L"NotConfirmedUaEvents"
                                                                                   : nullptr;
    if (filterKey) {
        if (wchar_t const* filter = map.Find(filterKey)) {
            if (condition.empty())
                condition = filter;
            else
                condition += std::wstring(L" and ") + filter;
        }
    }

    // 0 means no limit. The limit and the order are set together or not at all: a map without an
    // entry for the last record leaves the request unlimited, since the rows kept would otherwise
    // depend on no stated order.
    if (request->rowLimit != 0) {
        if (wchar_t const* last = map.Find(L"LastRecordProperty")) {
            limit = GetLimitText(request->rowLimit);
            order += last;
        }
    }
}

SmartPtr<CReqRule2SQL> CReq2MSSQL::CreateRule(IColumnNameMap const& map, SmartPtr<CRule> rule, std::int32_t* counter)
{
    return CReqRule2SQL::CreateRuleMSSQL(map, std::move(rule), counter);
}

// For 100 rows this is "top(100)", which belongs right after SELECT, while the Oracle version
// below gives "rownum <= 100", a condition for the WHERE clause. The caller has to place the two
// differently.
std::wstring CReq2MSSQL::GetLimitText(std::uint32_t rowLimit)
{
    return L"top(" + ::i64tow(rowLimit, 10) + L")";
}

SmartPtr<CReqRule2SQL> CReq2OracleSQL::CreateRule(IColumnNameMap const& map, SmartPtr<CRule> rule,
                                                  std::int32_t* counter)
{
    return CReqRule2SQL::CreateRuleOracle(map, std::move(rule), counter);
}

std::wstring CReq2OracleSQL::GetLimitText(std::uint32_t rowLimit)
{
    return L"rownum <= " + ::i64tow(rowLimit, 10);
}

} // namespace Dorvel::sql_genarate_helper
