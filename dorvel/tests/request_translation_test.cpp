// Requests translated for both server types: the condition, order and limit
// texts and the parameter values behind the markers, case by case.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dorvel/request_translation.h"
#include "ko/exceptions.h"
#include "qe/guard.h"
#include "request_test_support.h"

namespace {

using namespace dorvel_test;
using Dorvel::CRule;
using Dorvel::TRequest;
using Dorvel::sql_genarate_helper::CReq2MSSQL;
using Dorvel::sql_genarate_helper::CReq2OracleSQL;
using Dorvel::sql_genarate_helper::CReq2SQL;
using Dorvel::sql_genarate_helper::IColumnNameMap;

// Describe prints times as seconds, so these numbers appear again in the expected parameters as
// "t:1767225600" and "t:1767229200". Change them together.
constexpr long long kFrom = 1767225600LL; // 2026-01-01 00:00:00 UTC
constexpr long long kTo = 1767229200LL;   // an hour later

// One row holds what both translators must make of the same request. Rows are filled by position,
// so a new member belongs at the end with a default; a row that sets mssqlParams has to spell out
// the three texts before it.
struct TranslationCase {
    char const* what;
    // A function instead of a finished request, so that each translation starts from objects no
    // other translation has touched.
    std::function<SmartPtr<TRequest>()> request;
    // Not owned. The maps are function statics and outlive the table.
    IColumnNameMap const* map;
    // Compared character by character, blanks included, so a change of spacing in the translator
    // shows up here even where the SQL means the same.
    std::wstring mssql;  // condition for SQL Server
    std::wstring oracle; // condition for Oracle
    // In Describe's form and in marker order. Both servers are held to this list unless
    // mssqlParams is filled.
    std::vector<std::wstring> params;
    std::wstring order = L"";
    // SQL Server's limit is written for the select list and Oracle's as a condition, so one row
    // limit of 50 gives "top(50)" and "rownum <= 50".
    std::wstring mssqlLimit = L"";
    std::wstring oracleLimit = L"";
    // SQL Server's bound values where they differ (the LIKE escapes).
    std::vector<std::wstring> mssqlParams = {};
};

// SQL Server's markers are plain question marks tied to their values by position alone, while
// Oracle's are numbered from :1 across the whole condition. A marker left out or counted twice
// therefore shows in the Oracle text as well as in the parameter list.
std::vector<TranslationCase> Cases()
{
    return {
        {"no rules, no filter", [] { return Built(0, TRequest::ConfirmAny, [](auto&) {}); }, &UaMap(), L"", L"", {}},
        {"time, event ids and a threat range",
         [] {
             // Two times, two event ids and a range with different ends make six markers. The ids
             // become a bracketed "or" list, without which the "and" on either side would bind
             // more tightly than the "or".
             return Built(0, TRequest::ConfirmAny, [](Dorvel::IRequestBuilder& b) {
                 b.tg(_time_t(kFrom), _time_t(kTo));
                 b.eid({4624, 4625});
                 b.tl(3, 5);
             });
         },
         &UaMap(),
         L" timegenerated between ? and  ? and  (eventid = ? or eventid = ?)  and threatlevel between ? and  ? ",
         L" timegenerated between :1 and  :2 and  (eventid = :3 or eventid = :4)  and threatlevel between :5 and  "
         L":6 ",
         {L"t:1767225600", L"t:1767229200", L"i:4624", L"i:4625", L"i:3", L"i:5"}},
        {"a source name after another rule: the operator's blank and the marker's",
         [] {
             // A pattern's leading N'%'+ goes between the two blanks: "like " and " ?" with
             // nothing added leave both side by side, hence "=  ?". A number rule has no such
             // place and shows one blank.
             return Built(0, TRequest::ConfirmAny, [](Dorvel::IRequestBuilder& b) {
                 b.op(2);
                 b.sn({L"Security"});
             });
         },
         &UaMap(), L" orderparam = ? and sourcename =  ? ", L" orderparam = :1 and sourcename =  :2 ",
         {L"i:2", L"s:Security"}},
        {"threat level at or above one value", [] { return Built(0, TRequest::ConfirmAny, [](auto& b) { b.tl(4, 4); }); },
         &UaMap(), L" threatlevel >= ? ", L" threatlevel >= :1 ", {L"i:4"}},
        {"unconfirmed only, alone", [] { return Built(0, TRequest::ConfirmNotConfirmed, [](auto&) {}); }, &UaMap(),
         L"uaconfirmationid is null", L"uaconfirmationid is null", {}},
        {"confirmed only, after a rule",
         [] { return Built(0, TRequest::ConfirmConfirmed, [](auto& b) { b.op(7); }); }, &UaMap(),
         L" orderparam = ?  and uaconfirmationid is not null", L" orderparam = :1  and uaconfirmationid is not null",
         {L"i:7"}},
        {"a filter the map does not know",
         [] { return Built(0, TRequest::ConfirmConfirmed, [](auto& b) { b.eid({1}); }); }, &EventMap(),
         L" eventid = ? ", L" eventid = :1 ", {L"i:1"}},
        {"the newest 50", [] { return Built(50, TRequest::ConfirmAny, [](auto&) {}); }, &UaMap(), L"", L"", {},
         L"timegenerated desc", L"top(50)", L"rownum <= 50"},
        {"a row limit the map has no order for", [] { return Built(50, TRequest::ConfirmAny, [](auto&) {}); },
         &EventMap(), L"", L"", {}},
        {"negated",
         [] {
             // The first rule has LinkNone and the second the default LinkAnd, which gives "a and
             // b" inside the brackets. The negation covers both rules, not just the first.
             return Request({NumberRule(L"op", {1}, 0, {}, false, CRule::LinkNone), NumberRule(L"eid", {2}, 0)},
                            true);
         },
         &UaMap(), L" not( orderparam = ? and eventid = ? )", L" not( orderparam = :1 and eventid = :2 )",
         {L"i:1", L"i:2"}},
        {"a string that matches NULL and has no values",
         [] { return Request({StringRule(L"msg", {}, 0, 0, true, true, CRule::LinkNone)}); }, &UaMap(),
         L" message is null  ", L" message is null  ", {}},
        {"not equal to two values, NULL not wanted",
         [] { return Request({NumberRule(L"tl", {1, 2}, 1, {}, false, CRule::LinkNone)}); }, &UaMap(),
         L"  (threatlevel != ? and threatlevel != ? or threatlevel is null )  ",
         L"  (threatlevel != :1 and threatlevel != :2 or threatlevel is null )  ", {L"i:1", L"i:2"}},
        {"not equal, NULL matching",
         [] { return Request({NumberRule(L"tl", {3}, 1, {}, true, CRule::LinkNone)}); }, &UaMap(),
         L"  (threatlevel != ? and threatlevel is not null )  ",
         L"  (threatlevel != :1 and threatlevel is not null )  ", {L"i:3"}},
        {"a value and a range",
         [] { return Request({NumberRule(L"tl", {1}, 2, {{5, 9}}, false, CRule::LinkNone)}); }, &UaMap(),
         L" threatlevel > ? or threatlevel between ? and  ? ", L" threatlevel > :1 or threatlevel between :2 and  :3 ",
         {L"i:1", L"i:5", L"i:9"}},
        {"the time column is NULL",
         [] { return Request({TimeRule(L"tg", 6, kFrom, kTo, true, CRule::LinkNone)}); }, &UaMap(),
         L" timegenerated is NULL ", L" timegenerated is NULL ", {}},
        {"at or before now", [] { return Request({TimeRule(L"tg", 0, 0, 0, false, CRule::LinkNone)}); }, &UaMap(),
         L" timegenerated <= sysutcdatetime() ", L" timegenerated <= sys_extract_utc(current_timestamp) ", {}},
        {"the last hour", [] { return Request({TimeRule(L"tg", 1, 0, 0, false, CRule::LinkNone)}); }, &UaMap(),
         L" timegenerated between dateadd( hour, -1, sysutcdatetime() ) and sysutcdatetime() ",
         L" timegenerated between (sys_extract_utc(current_timestamp) - 1/24) and sys_extract_utc(current_timestamp) ",
         {}},
        {"the last 12 hours", [] { return Request({TimeRule(L"tg", 2, 0, 0, false, CRule::LinkNone)}); }, &UaMap(),
         L" timegenerated between dateadd( hour, -12, sysutcdatetime() ) and sysutcdatetime() ",
         L" timegenerated between (sys_extract_utc(current_timestamp) - 12/24) and "
         L"sys_extract_utc(current_timestamp) ",
         {}},
        {"the last day", [] { return Request({TimeRule(L"tg", 3, 0, 0, false, CRule::LinkNone)}); }, &UaMap(),
         L" timegenerated between dateadd( day, -1, sysutcdatetime() ) and sysutcdatetime() ",
         L" timegenerated between (sys_extract_utc(current_timestamp) - 1) and sys_extract_utc(current_timestamp) ",
         {}},
        {"the last 7 days", [] { return Request({TimeRule(L"tg", 4, 0, 0, false, CRule::LinkNone)}); }, &UaMap(),
         L" timegenerated between dateadd( day, -7, sysutcdatetime() ) and sysutcdatetime() ",
         L" timegenerated between (sys_extract_utc(current_timestamp) - 7) and sys_extract_utc(current_timestamp) ",
         {}},
        {"the last 30 days", [] { return Request({TimeRule(L"tg", 5, 0, 0, false, CRule::LinkNone)}); }, &UaMap(),
         L" timegenerated between dateadd( day, -30, sysutcdatetime() ) and sysutcdatetime() ",
         L" timegenerated between (sys_extract_utc(current_timestamp) - 30)  and  sys_extract_utc(current_timestamp) ",
         {}},
        {"from and to alone",
         [] {
             // Both rules carry both times, yet op 7 binds the first and op 8 the second, so two
             // parameters are expected and not four.
             return Request({TimeRule(L"tg", 7, kFrom, kTo, false, CRule::LinkNone), TimeRule(L"tg", 8, kFrom, kTo)});
         },
         &UaMap(), L" timegenerated >= ? and timegenerated <= ? ", L" timegenerated >= :1 and timegenerated <= :2 ",
         {L"t:1767225600", L"t:1767229200"}},
        {"a time operation without meaning adds nothing",
         [] { return Request({NumberRule(L"op", {1}, 0, {}, false, CRule::LinkNone), TimeRule(L"tg", 9)}); },
         &UaMap(), L" orderparam = ? ", L" orderparam = :1 ", {L"i:1"}},
        {"contains, either case, with a percent sign",
         [] { return Request({StringRule(L"msg", {L"50%"}, 2, 3, false, false, CRule::LinkNone)}); }, &UaMap(),
         L" upper(message) like upper(N'%'+ ?+N'%') ", L" upper(message) like upper(N'%'|| :1||N'%') ", {L"s:50%"},
         L"", L"", L"", {L"s:50\\%"}},
        {"starts with, not like, two values",
         [] { return Request({StringRule(L"msg", {L"a_b", L"c\\d"}, 1, 1, true, false, CRule::LinkNone)}); },
         &UaMap(), L"  (message not like  ?+N'%' and message not like  ?+N'%' or message is null )  ",
         L"  (message not like  :1||N'%' and message not like  :2||N'%' or message is null )  ",
         {L"s:a_b", L"s:c\\d"}, L"", L"", L"", {L"s:a\\_b", L"s:c\\\\d"}},
        {"ends with, NULL matching",
         [] { return Request({StringRule(L"msg", {L"x"}, 2, 2, true, true, CRule::LinkNone)}); }, &UaMap(),
         L"  (message like N'%'+ ? or message is null )  ", L"  (message like N'%'|| :1 or message is null )  ",
         {L"s:x"}},
        {"the caller's own pattern keeps its wildcards",
         [] { return Request({StringRule(L"msg", {L"a%\\_"}, 2, 0, true, false, CRule::LinkNone)}); }, &UaMap(),
         L" message like  ? ", L" message like  :1 ", {L"s:a%\\_"}, L"", L"", L"", {L"s:a%\\\\_"}},
        {"equality binds the value as it is",
         [] { return Request({StringRule(L"msg", {L"5%\\"}, 0, 3, true, false, CRule::LinkNone)}); }, &UaMap(),
         L" message = N'%'+ ?+N'%' ", L" message = N'%'|| :1||N'%' ", {L"s:5%\\"}},
        {"a key the map does not know is left out, and so is its joining word",
         [] {
             // EventMap has neither tl nor op. The event id is the second rule added but the first
             // one written, so it must not bring its "and" along, and its Oracle marker is :1
             // because the skipped threat range uses up no numbers.
             return Built(0, TRequest::ConfirmAny, [](auto& b) {
                 b.tl(1, 4);
                 b.eid({3});
                 b.op(5);
             });
         },
         &EventMap(), L" eventid = ? ", L" eventid = :1 ", {L"i:3"}},
        {"a rule without values adds nothing",
         [] { return Request({NumberRule(L"eid", {}, 0, {}, false, CRule::LinkNone), NumberRule(L"op", {4}, 0)}); },
         &UaMap(), L" orderparam = ? ", L" orderparam = :1 ", {L"i:4"}},
        {"nested groups, then a rule: markers run on",
         [] {
             // Group a holds two rules and group b one. The union is the request's first rule, so
             // no joining word precedes it, and the numbering passes through the brackets: :1 and
             // :2 in a, :3 in b, then :4 and :5 for the range.
             SmartPtr<Dorvel::IReqRule> a = Dorvel::CreateCompositeRule();
             a->eid({1});
             a->op(2);
             SmartPtr<Dorvel::IReqRule> b = Dorvel::CreateCompositeRule();
             b->sn({L"x"});
             return Built(0, TRequest::ConfirmAny, [&](Dorvel::IRequestBuilder& r) {
                 r.And(a | b);
                 r.tl(3, 5);
             });
         },
         &UaMap(), L"((eventid = ? and orderparam = ? ) or (sourcename =  ? ) )and threatlevel between ? and  ? ",
         L"((eventid = :1 and orderparam = :2 ) or (sourcename =  :3 ) )and threatlevel between :4 and  :5 ",
         {L"i:1", L"i:2", L"s:x", L"i:3", L"i:5"}},
        {"a group after a rule",
         [] {
             // Equal ends turn the range into ">=" with a single parameter, here 7.
             SmartPtr<Dorvel::IReqRule> a = Dorvel::CreateCompositeRule();
             a->tl(7, 7);
             // A group without rules leaves no trace: neither an empty pair of brackets nor an
             // extra "or" appears in the expected text.
             a->Or(Dorvel::CreateCompositeRule());
             SmartPtr<Dorvel::IReqRule> c = Dorvel::CreateCompositeRule();
             c->eid({9});
             a->Or(c);
             // The confirmation filter comes after the closing bracket of the group. The limit of
             // 10 adds its order and limit texts without touching the condition or the markers.
             return Built(10, TRequest::ConfirmNotConfirmed, [&](Dorvel::IRequestBuilder& r) {
                 r.op(1);
                 r.Or(a);
             });
         },
         &UaMap(), L" orderparam = ? or(threatlevel >= ? or (eventid = ? ) ) and uaconfirmationid is null",
         L" orderparam = :1 or(threatlevel >= :2 or (eventid = :3 ) ) and uaconfirmationid is null",
         {L"i:1", L"i:7", L"i:9"}, L"timegenerated desc", L"top(10)", L"rownum <= 10"},
        {"a group whose first key the map does not know is left out whole",
         [] {
             // The group's second key, eid, is known, but it goes with the rest. Its value must go
             // too: a leftover i:5 would be a parameter without a marker.
             SmartPtr<Dorvel::IReqRule> a = Dorvel::CreateCompositeRule();
             a->tl(1, 2);
             a->eid({5});
             return Built(0, TRequest::ConfirmAny, [&](Dorvel::IRequestBuilder& r) {
                 r.eid({4});
                 r.And(a);
             });
         },
         &EventMap(), L" eventid = ? ", L" eventid = :1 ", {L"i:4"}},
    };
}

// Runs one case through one server's translator. The caller passes the texts and values that can
// differ between the servers; the order is the same for both and is read from the case.
template <class Translator>
void Check(TranslationCase const& c, std::wstring const& condition, std::wstring const& limit,
           std::vector<std::wstring> const& params)
{
    // A new translator for each call, so no text or parameter of an earlier case can mix with this
    // one.
    Translator t;
    t.Translate(c.request(), *c.map);
    // EXPECT and not ASSERT, so that one run reports every part that differs, which helps to tell
    // a wrong marker from a wrong value.
    EXPECT_EQ(condition, t.condition);
    EXPECT_EQ(c.order, t.order);
    EXPECT_EQ(limit, t.limit);
    EXPECT_EQ(params, Describe(t.params));
}

TEST(RequestTranslation, TableOfRequestsOnBothServerTypes)
{
    // The range-for keeps the returned vector alive for the whole loop, so the reference to each
    // case stays valid.
    for (TranslationCase const& c : Cases()) {
        SCOPED_TRACE(c.what);
        {
            SCOPED_TRACE("SQL Server");
            // An empty mssqlParams means "the same as params". For a like on 50%, SQL Server binds
            // 50\% while Oracle binds 50% unchanged; an equality binds the same value on both.
            Check<CReq2MSSQL>(c, c.mssql, c.mssqlLimit, c.mssqlParams.empty() ? c.params : c.mssqlParams);
        }
        {
            SCOPED_TRACE("Oracle");
            Check<CReq2OracleSQL>(c, c.oracle, c.oracleLimit, c.params);
        }
    }
}

// Reads one of the exception's named values as wide text, the form in which the expectations are
// written.
std::wstring WideValueOf(EGeneric const& e, char const* name) { return e.get_value(name).as_wstring(); }

// An unsupported kind must end in an argument exception that names the kind and the refusing
// function, not in a condition that silently lacks a rule.
TEST(RequestTranslation, KindsWithoutMeaningAreRefused)
{
    // A true flag means that this server's translator must refuse the kind.
    struct Refusal {
        int kind;
        bool mssql;
        bool oracle;
    };
    // Kind 5 is accepted for SQL Server and refused for Oracle; 3, 6 and -1 are refused by both.
    Refusal const cases[] = {{5, false, true}, {3, true, true}, {6, true, true}, {-1, true, true}};
    for (Refusal const& r : cases) {
        SCOPED_TRACE(r.kind);
        auto request = [&] {
            // The expression is a valid string expression for every kind, so the kind alone
            // decides between text and refusal.
            return Request({StringRule(L"txt", {L"v"}, 2, 3, true, false, CRule::LinkNone, r.kind)});
        };
        // Takes the common base class, so one check serves both translators; the function name
        // tells which of them refused.
        auto expectRefusal = [&](CReq2SQL& t, char const* function) {
            try {
                t.Translate(request(), UaMap());
                // Reached when nothing was thrown. An exception of another type is not caught
                // here, and gtest reports it as a failure of the test.
                ADD_FAILURE() << "kind " << r.kind << " translated";
            } catch (qe::Guard::CArgumentException const& e) {
                EXPECT_EQ(L"ArgumentException", WideValueOf(e, "TypeName"));
                // The exception's ArgumentName holds the whole sentence: for kind 3 it is "The
                // type 3 is not supported."
                EXPECT_EQ(L"The type " + std::to_wstring(r.kind) + L" is not supported.", WideValueOf(e, "ArgumentName"));
                // Widens the narrow name character by character, which is enough for a function
                // name in plain ASCII.
                EXPECT_EQ(std::wstring(function, function + std::char_traits<char>::length(function)),
                          WideValueOf(e, "SourceFunction"));
            }
        };
        CReq2MSSQL mssql;
        if (r.mssql)
            expectRefusal(mssql, "Dorvel::sql_genarate_helper::CReqRule2SQL::CreateRuleMSSQL");
        else {
            // Where the kind is accepted, the text is that of a case-sensitive "contains" on the
            // mapped column.
            mssql.Translate(request(), UaMap());
            EXPECT_EQ(L" description like N'%'+ ?+N'%' ", mssql.condition);
        }
        CReq2OracleSQL oracle;
        // No other branch is needed, since Oracle refuses all four kinds in the table.
        if (r.oracle)
            expectRefusal(oracle, "Dorvel::sql_genarate_helper::CReqRule2SQL::CreateRuleOracle");
    }
}

// The kind decides which expression type the translator casts to, so a rule whose two halves
// disagree has to throw and not be read as something else.
TEST(RequestTranslation, AnExpressionOfAnotherKindIsABadCast)
{
    SmartPtr<CRule> wrong = NumberRule(L"tg", {1}, 0, {}, false, CRule::LinkNone);
    // Set after the rule was made: a number expression now sits under the date and time kind.
    wrong->kind = CRule::KindDateTime;
    // The second way to fail: the kind is a supported one, but there is no expression to cast.
    SmartPtr<CRule> missing = MakeRule(L"eid", CRule::KindNumber, SmartPtr<SmartPtrObj>(), CRule::LinkNone);
    // Both column keys are in the map. An unknown key would have the rule left out, and the cast
    // might not be reached.
    for (SmartPtr<CRule> const& rule : {wrong, missing}) {
        CReq2MSSQL t;
        EXPECT_THROW(t.Translate(Request({rule}), UaMap()), EBadCastException);
    }
}

} // namespace
