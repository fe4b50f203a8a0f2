// The console's query made into the store's request.

#include "log_unload_query.h"

#include <vector>

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace VelixServer::detail {

namespace {

using Tiberan::TRequest;
using TRule = Tiberan::TRequest::TRule;
using TExpression = TRule::TExpression;

char const kPlace[] = "VelixServer::detail::ToStoreRequest";

[[noreturn]] void LogUnloadQueryRefuse(std::wstring const& why)
{
    qe::Guard::ThrowArgumentException(L"request", why, QE_THROW_PLACE(kPlace));
}

bool IsValidTime(SYSTEMTIME const& t)
{
    return t.wYear >= 1601 && t.wYear <= 9999 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 && t.wDay <= 31 &&
           t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
}

// Whether a rule of this kind may compare a field of this type.
bool KindFitsField(std::int32_t kind, std::int32_t type)
{
    switch (kind) {
    case TRule::KindString:
    case TRule::KindLongText:
        return type == Tiberan::FieldString || type == Tiberan::FieldText;
    case TRule::KindNumber:
        return type == Tiberan::FieldInt32 || type == Tiberan::FieldInt64;
    case TRule::KindDateTime:
        return type == Tiberan::FieldDateTime;
    default:
        return false;
    }
}

class CConverter {
public:
    CConverter(Tiberan::IDataSchema const& schema, EUnloadLog log) : m_schema(schema), m_log(log) {}

    SmartPtr<SmartPtrObj> Expression(TRule const& rule)
    {
        std::int32_t const index = m_schema.GetIndex(rule.path);
        if (index < 0)
            LogUnloadQueryRefuse(L"the log has no field \"" + rule.path + L"\"");
        // The server log's store keeps the action parameters but cannot
        // search them.
        if (m_log == EUnloadLog::Server && rule.path == L"ap")
            LogUnloadQueryRefuse(L"the field \"ap\" cannot be searched");
        if (!KindFitsField(rule.kind, m_schema.GetField(index).type))
            LogUnloadQueryRefuse(L"a rule of kind " + std::to_wstring(rule.kind) + L" cannot compare the field \"" + rule.path +
                   L"\"");
        TExpression const* const expression = rule.expression.get();
        if (expression == nullptr)
            LogUnloadQueryRefuse(L"the rule on \"" + rule.path + L"\" has no expression");
        switch (rule.kind) {
        case TRule::KindNumber:
            if (auto const* number = dynamic_cast<TRule::TNumberExpression const*>(expression))
                return Number(rule, *number);
            break;
        case TRule::KindDateTime:
            if (auto const* time = dynamic_cast<TRule::TDateTimeExpression const*>(expression))
                return DateTime(rule, *time);
            break;
        default:
            if (auto const* text = dynamic_cast<TRule::TStringExpression const*>(expression))
                return String(rule, *text);
            break;
        }
        LogUnloadQueryRefuse(L"the rule on \"" + rule.path + L"\" has an expression of another kind");
    }

private:
    void CountValues(std::size_t n)
    {
        m_values += n;
        if (m_values > kMaxQueryValues)
            LogUnloadQueryRefuse(L"the query has more than " + std::to_wstring(kMaxQueryValues) + L" values");
    }

    SmartPtr<SmartPtrObj> String(TRule const& rule, TRule::TStringExpression const& from)
    {
        if (from.values.empty() && !from.nullMatches)
            LogUnloadQueryRefuse(L"the rule on \"" + rule.path + L"\" has no value");
        std::int32_t comparison = 0;
        std::int32_t pattern = TRule::TStringExpression::Whole;
        switch (from.op) {
        case TExpression::Equal:
            break;
        case TExpression::NotEqual:
            comparison = 1; // "not like" without a pattern
            break;
        case TExpression::Like:
        case TExpression::NotLike:
            if (from.pattern < TRule::TStringExpression::Whole || from.pattern > TRule::TStringExpression::Contains)
                LogUnloadQueryRefuse(L"the rule on \"" + rule.path + L"\" has an unknown pattern");
            comparison = from.op == TExpression::Like ? 2 : 1;
            pattern = from.pattern;
            break;
        default:
            LogUnloadQueryRefuse(L"a text cannot be compared by order (rule on \"" + rule.path + L"\")");
        }
        CountValues(from.values.size());
        SmartPtr<Dorvel::CRule::TStringExpression> to(
            new Dorvel::CRule::TStringExpression(from.caseSensitive, pattern));
        to->nullMatches = from.nullMatches;
        to->values = from.values;
        to->comparison = comparison;
        return SmartPtr<SmartPtrObj>(to.get());
    }

    SmartPtr<SmartPtrObj> Number(TRule const& rule, TRule::TNumberExpression const& from)
    {
        if (from.values.empty() && from.ranges.empty() && !from.nullMatches)
            LogUnloadQueryRefuse(L"the rule on \"" + rule.path + L"\" has no value");
        if (from.op < TExpression::Equal || from.op > TExpression::LessOrEqual)
            LogUnloadQueryRefuse(L"a number cannot be compared by pattern (rule on \"" + rule.path + L"\")");
        CountValues(from.values.size() + 2 * from.ranges.size());
        SmartPtr<Dorvel::CRule::TNumberExpression> to(new Dorvel::CRule::TNumberExpression);
        to->nullMatches = from.nullMatches;
        to->values = from.values;
        to->ranges = from.ranges;
        to->op = from.op;
        return SmartPtr<SmartPtrObj>(to.get());
    }

    SmartPtr<SmartPtrObj> DateTime(TRule const& rule, TRule::TDateTimeExpression const& from)
    {
        if (from.period < 0 || from.period > 8)
            LogUnloadQueryRefuse(L"the rule on \"" + rule.path + L"\" has an unknown period");
        if (!from.nullMatches && ((from.period == 6 || from.period == 7) && !IsValidTime(from.from)))
            LogUnloadQueryRefuse(L"the rule on \"" + rule.path + L"\" has no valid start time");
        if (!from.nullMatches && ((from.period == 6 || from.period == 8) && !IsValidTime(from.to)))
            LogUnloadQueryRefuse(L"the rule on \"" + rule.path + L"\" has no valid end time");
        CountValues(2);
        SmartPtr<Dorvel::CRule::TDateTimeExpression> to(new Dorvel::CRule::TDateTimeExpression);
        to->isNull = from.nullMatches;
        to->op = from.period;
        to->from = from.from;
        to->to = from.to;
        return SmartPtr<SmartPtrObj>(to.get());
    }

    Tiberan::IDataSchema const& m_schema;
    EUnloadLog const m_log;
    std::size_t m_values = 0;
};

void LogUnloadQueryAppend(Dorvel::CCompositeRule& list, SmartPtr<Dorvel::CRule> const& rule)
{
    rule->number = static_cast<std::int32_t>(list.rules.size());
    list.rules.push_back(rule);
}

} // namespace

SmartPtr<Dorvel::TRequest> ToStoreRequest(TRequest const& query, Tiberan::IDataSchema const& schema, EUnloadLog log)
{
    if (query.rules.size() > kMaxQueryRules)
        LogUnloadQueryRefuse(L"the query has more than " + std::to_wstring(kMaxQueryRules) + L" rules");
    SmartPtr<Dorvel::TRequest> request(new Dorvel::TRequest);
    request->negated = query.negated;
    request->rowLimit = query.count;
    request->confirm = Dorvel::TRequest::ConfirmAny;

    CConverter converter(schema, log);
    // The open groups, innermost last; the request itself at the bottom.
    std::vector<Dorvel::CCompositeRule*> open{request.get()};
    bool first = true;
    for (SmartPtr<TRule> const& source : query.rules) {
        if (!source)
            LogUnloadQueryRefuse(L"the query has an empty rule");
        TRule const& rule = *source;
        std::int32_t link = Dorvel::CRule::LinkNone;
        if (!first) {
            if (rule.connector != Dorvel::CRule::LinkAnd && rule.connector != Dorvel::CRule::LinkOr)
                LogUnloadQueryRefuse(L"the rule on \"" + rule.path + L"\" is joined by neither \"and\" nor \"or\"");
            link = rule.connector;
        }
        first = false;
        if (rule.openBrackets < 0 || rule.closeBrackets < 0)
            LogUnloadQueryRefuse(L"the rule on \"" + rule.path + L"\" has a negative bracket count");
        if (rule.openBrackets > kMaxQueryDepth ||
            static_cast<std::int64_t>(open.size()) - 1 + rule.openBrackets > kMaxQueryDepth)
            LogUnloadQueryRefuse(L"the query nests brackets deeper than " + std::to_wstring(kMaxQueryDepth));
        SmartPtr<SmartPtrObj> const expression = converter.Expression(rule);
        // A group takes its joining word and its name from its first rule,
        // as the store's translation reads them there.
        for (std::int32_t i = 0; i < rule.openBrackets; ++i) {
            SmartPtr<Dorvel::CRule::TBracketsExpression> const list(new Dorvel::CRule::TBracketsExpression);
            SmartPtr<Dorvel::CRule> const group(new Dorvel::CRule);
            group->kind = Dorvel::CRule::KindBrackets;
            group->name = rule.path;
            group->link = link;
            group->expression = SmartPtr<SmartPtrObj>(list.get());
            LogUnloadQueryAppend(*open.back(), group);
            open.push_back(list.get());
        }
        SmartPtr<Dorvel::CRule> const target(new Dorvel::CRule);
        target->name = rule.path;
        target->kind = rule.kind;
        target->link = link;
        target->expression = expression;
        LogUnloadQueryAppend(*open.back(), target);
        for (std::int32_t i = 0; i < rule.closeBrackets; ++i) {
            if (open.size() == 1)
                LogUnloadQueryRefuse(L"the rule on \"" + rule.path + L"\" closes a bracket that was not opened");
            open.pop_back();
        }
    }
    if (open.size() != 1)
        LogUnloadQueryRefuse(L"the query leaves a bracket open");
    return request;
}

} // namespace VelixServer::detail
