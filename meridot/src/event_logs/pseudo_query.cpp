// An event-log query as the sentence its journal records show: each rule as
// "field operator values" between its connectors and brackets, then the
// result options. Field names are the display names of the query's own
// data schema; the words are the library's texts.

#include <cwctype>
#include <set>
#include <string>

#include "ko/time.h"
#include "meridot/event_log_query_activities.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "tiberan/event_log_reader.h"
#include "tiberan/event_log_request.h"
#include "tiberan/event_log_schema.h"

namespace VelixServer {

namespace {

using TRule = Tiberan::TRequest::TRule;

std::wstring GetSourcePathText(std::wstring const& path, Tiberan::IDataSchema const& schema)
{
    std::int32_t const index = schema.GetIndex(path);
    if (index < 0)
        qe::Guard::ThrowArgumentException(path, LoadResourceString(msg::DataSchemaFieldMissing),
                                          QE_THROW_PLACE("VelixServer::CGetEventLogBeginActivity::GetSourcePathText"));
    return schema.GetField(index).displayName;
}

std::wstring GetCompareOperText(std::int32_t op)
{
    switch (op) {
    case 0: return L" = ";
    case 1: return L" != ";
    case 2: return L" > ";
    case 3: return L" < ";
    case 4: return L" >= ";
    case 5: return L" <= ";
    default: return {};
    }
}

std::wstring GetComparePatternText(std::int32_t pattern)
{
    switch (pattern) {
    case 0: return L" = ";
    case 1: return LoadResourceString(msg::QueryStartsWith);
    case 2: return LoadResourceString(msg::QueryEndsWith);
    case 3: return LoadResourceString(msg::QueryContains);
    default: return {};
    }
}

// The rule's expression as the class of its kind; any other class (or none)
// is the bad-cast error.
template <class T>
T const& ExpressionOf(TRule const& rule)
{
    if (!rule.expression)
        qe::Guard::ThrowBadCastException(typeid(TRule::TExpression), typeid(T));
    return *SmartPtr<T>(rule.expression);
}

void DropSeparator(std::wstring& text) { text.resize(text.size() - 2); }

std::wstring FormStringRule(TRule const& rule, Tiberan::IDataSchema const& schema)
{
    auto const& expression = ExpressionOf<TRule::TStringExpression>(rule);
    std::wstring text = GetSourcePathText(rule.path, schema) + GetCompareOperText(expression.op);
    if (expression.op == TRule::TExpression::Like)
        text += GetComparePatternText(expression.pattern);
    for (std::wstring const& value : expression.values) {
        std::wstring upper = value;
        for (wchar_t& c : upper)
            c = static_cast<wchar_t>(std::towupper(c));
        text += (upper == L"#NAN#" ? LoadResourceString(msg::QueryEmptyValue) : value) + L", ";
    }
    if (!expression.values.empty())
        DropSeparator(text);
    return text;
}

std::wstring FormNumberRule(TRule const& rule, Tiberan::IDataSchema const& schema)
{
    auto const& expression = ExpressionOf<TRule::TNumberExpression>(rule);
    std::wstring text = GetSourcePathText(rule.path, schema);
    if (!expression.values.empty()) {
        text += GetCompareOperText(expression.op);
        std::wstring (*name)(std::int32_t) = nullptr;
        if (rule.path == L"tl")
            name = &CGetEventLogBeginActivity::GetThreatLevelNumberName;
        else if (rule.path == L"et")
            name = &CGetEventLogBeginActivity::GetEventTypeNumberName;
        else if (rule.path == L"elt")
            name = &CGetEventLogBeginActivity::GetLogTypeNumberName;
        if (name) {
            std::set<std::wstring> names;
            for (std::int32_t value : expression.values)
                names.insert(name(value));
            for (std::wstring const& word : names)
                text += word + L", ";
        } else {
            for (std::int32_t value : expression.values)
                text += std::to_wstring(value) + L", ";
        }
        DropSeparator(text);
        if (!expression.ranges.empty())
            text += LoadResourceString(msg::QueryRangesFollow);
    }
    if (!expression.ranges.empty()) {
        for (auto const& [low, high] : expression.ranges)
            text += L"(" + std::to_wstring(low) + L"-" + std::to_wstring(high) + L"), ";
        DropSeparator(text);
    }
    return text;
}

std::wstring FormDateTimeRule(TRule const& rule, Tiberan::IDataSchema const& schema)
{
    auto const& expression = ExpressionOf<TRule::TDateTimeExpression>(rule);
    std::wstring text = GetSourcePathText(rule.path, schema);
    std::int32_t const period = expression.period;
    if (period >= 0 && period <= 5)
        text += LoadResourceString(msg::QuerySpanFirst + static_cast<unsigned>(period));
    else if (period == 6)
        text += LoadResourceString(msg::QueryBetween) +
                CGetEventLogBeginActivity::Time2DisplayTimeWithUTC(expression.from) +
                LoadResourceString(msg::QueryBetweenAnd) +
                CGetEventLogBeginActivity::Time2DisplayTimeWithUTC(expression.to);
    else if (period == 7)
        text += LoadResourceString(msg::QueryFrom) + CGetEventLogBeginActivity::Time2DisplayTimeWithUTC(expression.from);
    else if (period == 8)
        text += LoadResourceString(msg::QueryUpTo) + CGetEventLogBeginActivity::Time2DisplayTimeWithUTC(expression.to);
    return text;
}

} // namespace

std::wstring CGetEventLogBeginActivity::Time2DisplayTimeWithUTC(SYSTEMTIME const& time)
{
    _time_t const value = _time_t::mktime(time, true);
    if (!value.valid())
        qe::Guard::ThrowArgumentException(L"systemTime",
                                          QE_THROW_PLACE("VelixServer::CGetEventLogBeginActivity::Time2DisplayTimeWithUTC"));
    return Time2DisplayTime(value) + L" (UTC)";
}

std::wstring CGetEventLogBeginActivity::GetPseudoReq(std::wstring const& requestFile)
{
    Tiberan::CXmlEventLogReader const reader(requestFile);
    SmartPtr<Tiberan::IDataSchema> const schema = reader.GetDataSchema();
    SmartPtr<Tiberan::TRequest> const request = reader.GetRequest(SmartPtr<Tiberan::IDataSchema const>(schema.get()));
    return GetPseudoReq(*request, *schema);
}

std::wstring CGetEventLogBeginActivity::GetPseudoReq(Tiberan::TRequest const& request,
                                                     Tiberan::IDataSchema const& schema)
{
    std::wstring text;
    for (SmartPtr<TRule> const& rule : request.rules) {
        if (rule->connector == 0)
            text += LoadResourceString(msg::QueryAnd);
        else if (rule->connector == 1)
            text += LoadResourceString(msg::QueryOr);
        for (std::int32_t i = 0; i < rule->openBrackets; ++i)
            text += L"(";
        switch (rule->kind) {
        case TRule::KindString:
        case TRule::KindLongText: text += FormStringRule(*rule, schema); break;
        case TRule::KindNumber: text += FormNumberRule(*rule, schema); break;
        case TRule::KindDateTime: text += FormDateTimeRule(*rule, schema); break;
        default: break;
        }
        for (std::int32_t i = 0; i < rule->closeBrackets; ++i)
            text += L")";
    }
    if (!request.rules.empty())
        text += L". ";
    text += LoadResourceString(msg::QueryRecords);
    text += request.count == 0 ? LoadResourceString(msg::QueryAllRecords) : std::to_wstring(request.count);
    if (request.negated)
        text += L". " + LoadResourceString(msg::QueryNegated);
    if (request.order == 1)
        text += LoadResourceString(msg::QueryOrder) + LoadResourceString(msg::QueryOldestFirst);
    else if (request.order == 2)
        text += LoadResourceString(msg::QueryOrder) + LoadResourceString(msg::QueryNewestFirst);
    return text;
}

} // namespace VelixServer
