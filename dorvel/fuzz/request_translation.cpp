// Requests decoded from the input (rule kinds, keys, links, nested bracket
// groups, values, patterns, operators, limits, filters) and translated for
// both server types. Whatever the request, no string value reaches a
// statement text (values are drawn from Greek letters, which no column text
// or fixed fragment holds), SQL Server has one " ?" per parameter value, and
// the Oracle markers are :1 to :n in order with n the parameter count. Only a
// kind the server type does not have, or an expression of the wrong class,
// may stop a translation.
//
// The map is a small one of its own or, chosen by the first byte, one of the
// log stores' maps (record set or archive reader, event or alert log, the
// server log); rule keys are then drawn from those maps' names.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "column_name_maps.h"
#include "dorvel/request_translation.h"
#include "ko/exceptions.h"
#include "qe/guard.h"
#include "request_fuzz.h"

namespace {

using dorvel_fuzz::CountQuestionMarks;
using dorvel_fuzz::HasValueText;
using dorvel_fuzz::Input;
using Dorvel::CRule;
using Dorvel::TRequest;

class Map final : public Dorvel::sql_genarate_helper::IColumnNameMap {
public:
    Map(bool ua)
    {
        m_entries = {{L"tg", L"timegenerated"}, {L"tl", L"threatlevel"}, {L"eid", L"eventid"},
                     {L"sn", L"sourcename"},    {L"op", L"orderparam"},  {L"msg", L"upper(message)"}};
        if (ua) {
            m_entries[L"LastRecordProperty"] = L"timegenerated desc";
            m_entries[L"ConfirmedUaEvents"] = L"uaconfirmationid is not null";
            m_entries[L"NotConfirmedUaEvents"] = L"uaconfirmationid is null";
        }
    }
    wchar_t const* GetColumnName(std::wstring const& name) const override
    {
        auto it = m_entries.find(name);
        return it == m_entries.end() ? nullptr : it->second.c_str();
    }

private:
    std::map<std::wstring, std::wstring> m_entries;
};

// The names of the stores' maps, a neighbour in case and one they lack.
wchar_t const* const kStoreKeys[] = {
    L"AgentName", L"an", L"AgentSID", L"as", L"Category", L"c", L"CategoryMessage", L"cm", L"ComputerName", L"cn",
    L"DomainName", L"dn", L"EventID", L"eid", L"EventLogName", L"eln", L"EventLogType", L"elt", L"EventMessage",
    L"em", L"EventType", L"et", L"EventTypeDescription", L"etd", L"SourceName", L"sn", L"TimeGenerated", L"tg",
    L"TimeWritten", L"tw", L"UserName", L"un", L"UserSID", L"us", L"Data", L"d", L"TypeOS", L"os", L"Order", L"o",
    L"Parameters", L"ps", L"ThreatLevel", L"tl", L"UAID", L"ID", L"id", L"ConfirmUAEvents", L"ce",
    L"LastRecordProperty", L"ConfirmedUaEvents", L"NotConfirmedUaEvents", L"op", L"eventid",
    // The server log's.
    L"cc", L"ct", L"cs", L"sd", L"ed", L"ec", L"sg", L"ac", L"tc", L"at", L"rc", L"actionparameters"};

struct TranslationDecoder {
    Input& in;
    bool storeMap = false;
    bool refusedEverywhere = false; // a kind neither server type has
    bool longText = false;          // kind 5, which Oracle refuses
    bool wrongExpression = false;
    int rules = 0;

    static constexpr int kMaxRules = 64;
    static constexpr int kMaxDepth = 6;

    std::wstring Value()
    {
        std::wstring v;
        for (int n = in.Byte() % 6; n > 0; --n)
            v += static_cast<wchar_t>(0x03B1 + in.Byte() % 24);
        return v;
    }

    SmartPtr<SmartPtrObj> Strings()
    {
        std::uint8_t const flags = in.Byte();
        SmartPtr<CRule::TStringExpression> e(new CRule::TStringExpression((flags & 1) != 0, (flags >> 1) % 5));
        e->nullMatches = (flags & 0x10) != 0;
        e->comparison = (flags >> 5) % 3;
        for (int n = in.Byte() % 4; n > 0; --n)
            e->values.push_back(Value());
        return SmartPtr<SmartPtrObj>(e);
    }

    SmartPtr<SmartPtrObj> Numbers()
    {
        std::uint8_t const flags = in.Byte();
        SmartPtr<CRule::TNumberExpression> e(new CRule::TNumberExpression);
        e->op = flags % 9;
        e->nullMatches = (flags & 0x80) != 0;
        for (int n = in.Byte() % 4; n > 0; --n)
            e->values.push_back(in.Int());
        for (int n = in.Byte() % 3; n > 0; --n) {
            std::int32_t const low = in.Int();
            e->ranges.emplace_back(low, in.Int());
        }
        return SmartPtr<SmartPtrObj>(e);
    }

    SmartPtr<SmartPtrObj> Times()
    {
        std::uint8_t const flags = in.Byte();
        SmartPtr<CRule::TDateTimeExpression> e(new CRule::TDateTimeExpression);
        e->isNull = (flags & 0x80) != 0;
        e->op = flags % 11;
        e->from = _time_t(static_cast<long long>(static_cast<std::uint32_t>(in.Int()))).systemtime();
        e->to = _time_t(static_cast<long long>(static_cast<std::uint32_t>(in.Int()))).systemtime();
        return SmartPtr<SmartPtrObj>(e);
    }

    SmartPtr<CRule> Rule(int depth)
    {
        static wchar_t const* const keys[] = {L"tg", L"tl", L"eid", L"sn", L"op", L"msg", L"zz", L""};
        ++rules;
        std::uint8_t const head = in.Byte();
        SmartPtr<CRule> rule(new CRule);
        rule->kind = head % 8;
        rule->link = (head >> 3) % 3;
        rule->name = storeMap ? kStoreKeys[in.Byte() % std::size(kStoreKeys)] : keys[(head >> 5) % 8];
        if (rule->kind == 3 || rule->kind > 5)
            refusedEverywhere = true;
        if (rule->kind == CRule::KindLongText)
            longText = true;
        std::uint8_t const shape = in.Byte();
        int const expressionKind = (shape % 16 == 0) ? (shape >> 4) % 5 : rule->kind;
        if (expressionKind != rule->kind && !(rule->kind == 5 && expressionKind == 0))
            wrongExpression = true;
        switch (expressionKind) {
        case 0:
        case 5:
            rule->expression = Strings();
            break;
        case 1:
            rule->expression = Numbers();
            break;
        case 2:
            rule->expression = Times();
            break;
        case 4:
            if (depth < kMaxDepth) {
                SmartPtr<CRule::TBracketsExpression> list(new CRule::TBracketsExpression);
                for (int n = in.Byte() % 5; n > 0 && rules < kMaxRules && !in.Empty(); --n)
                    list->rules.push_back(Rule(depth + 1));
                rule->expression = SmartPtr<SmartPtrObj>(list);
            } else {
                rule->expression = SmartPtr<SmartPtrObj>(new CRule::TBracketsExpression);
            }
            break;
        default: // no expression at all
            wrongExpression = true;
            break;
        }
        return rule;
    }
};

// The numbers after each " :" in order.
std::vector<long> OracleMarkers(std::wstring const& text)
{
    std::vector<long> out;
    for (std::size_t at = text.find(L" :"); at != std::wstring::npos; at = text.find(L" :", at + 2)) {
        std::size_t end = at + 2;
        while (end < text.size() && text[end] >= L'0' && text[end] <= L'9')
            ++end;
        if (end == at + 2)
            std::abort(); // a colon marker without its number
        out.push_back(std::wcstol(text.substr(at + 2, end - at - 2).c_str(), nullptr, 10));
    }
    return out;
}

void RequestTranslationCheck(bool condition)
{
    if (!condition)
        std::abort();
}

template <class Translator>
bool Translate(SmartPtr<TRequest> const& request, Dorvel::sql_genarate_helper::IColumnNameMap const& map,
               Translator& t)
{
    try {
        t.Translate(request, map);
        return true;
    } catch (qe::Guard::CArgumentException const&) {
        return false;
    } catch (EBadCastException const&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    Input in(data, size);
    std::uint8_t const head = in.Byte();
    SmartPtr<TRequest> request(new TRequest);
    request->negated = (head & 1) != 0;
    request->confirm = static_cast<TRequest::EConfirm>((head >> 1) % 4);
    request->rowLimit = (head & 0x08) ? static_cast<std::uint32_t>(in.Int()) : 0;
    Map const own((head & 0x10) != 0);
    int const choice = head >> 5; // 0: the map of its own, 1: the server log's
    Dorvel::EServerDialect const dialect = (head & 0x10) ? Dorvel::EServerDialect::Oracle : Dorvel::EServerDialect::MSSQL;
    Dorvel::sql_genarate_helper::CColumnNameMapCore store;
    if (choice == 1)
        store = Dorvel::ServerLogColumnMap();
    else if (choice >= 2 && choice < 4)
        store = Dorvel::EventLogColumnMap(dialect, choice == 3);
    else if (choice >= 4)
        store = Dorvel::UaLogColumnMap(dialect, choice >= 6);
    Dorvel::sql_genarate_helper::IColumnNameMap const& map =
        choice >= 1 ? static_cast<Dorvel::sql_genarate_helper::IColumnNameMap const&>(store) : own;

    TranslationDecoder decoder{in};
    decoder.storeMap = choice >= 1;
    while (!in.Empty() && decoder.rules < TranslationDecoder::kMaxRules)
        request->rules.push_back(decoder.Rule(0));

    Dorvel::sql_genarate_helper::CReq2MSSQL mssql;
    if (Translate(request, map, mssql)) {
        RequestTranslationCheck(!HasValueText(mssql.condition) && !HasValueText(mssql.order) && !HasValueText(mssql.limit));
        RequestTranslationCheck(CountQuestionMarks(mssql.condition) == mssql.params.size());
        RequestTranslationCheck(mssql.limit.empty() == mssql.order.empty());
    } else {
        RequestTranslationCheck(decoder.refusedEverywhere || decoder.wrongExpression);
    }

    Dorvel::sql_genarate_helper::CReq2OracleSQL oracle;
    if (Translate(request, map, oracle)) {
        RequestTranslationCheck(!HasValueText(oracle.condition));
        RequestTranslationCheck(CountQuestionMarks(oracle.condition) == 0);
        std::vector<long> const markers = OracleMarkers(oracle.condition);
        RequestTranslationCheck(markers.size() == oracle.params.size());
        for (std::size_t i = 0; i < markers.size(); ++i)
            RequestTranslationCheck(markers[i] == static_cast<long>(i + 1));
    } else {
        RequestTranslationCheck(decoder.refusedEverywhere || decoder.longText || decoder.wrongExpression);
    }
    return 0;
}
