// Log record sets without a database: the select texts per server type, the
// column join, the reading of the parameters document, the statements the
// Oracle forms send, and the stores' name maps.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "column_name_maps.h"
#include "dbc/exceptions.h"
#include "dorvel/log_record_sequence.h"
#include "dorvel/replacement_string.h"
#include "log_rec_sets.h"
#include "log_record_helpers.h"
#include "log_test_support.h"
#include "qe/guard.h"
#include "request_test_support.h"
#include "tiberan/log_values.h"

namespace {

using namespace dorvel_test;
using Dorvel::CRecord;
using Dorvel::TMetaData;

// The classes run against a provider that logs commands and executions, returns no rows and can be
// told to fail, so the tests compare the exact texts sent. Make builds one of the four record
// sets, and TextOf reads its select text without opening it. Traces go to the fixture's sink,
// which the tests search for the statement or the failing operation. The column join, the
// parameters document and the name maps are checked directly, with tables of input and expected
// result.
class LogRecSetTextTest : public testing::Test {
protected:
    SmartPtr<TraceSink> sink{new TraceSink};
    // Made after sink, which it takes; the two must stay in this order.
    HeldConnection held{sink};
};

enum class Leaf { EventMSSQL, EventOracle, UaMSSQL, UaOracle };

SmartPtr<Dorvel::ILogRecSet> Make(Leaf leaf, HeldConnection const& held, SmartPtr<Dorvel::TRequest> request,
                                  TMetaData const& metaData)
{
    switch (leaf) {
    case Leaf::EventMSSQL:
        return SmartPtr<Dorvel::ILogRecSet>(new Dorvel::CEventLogRecSetMSSQL(held.Get(), held.Trace(), request, metaData));
    case Leaf::EventOracle:
        return SmartPtr<Dorvel::ILogRecSet>(new Dorvel::CEventLogRecSetOracle(held.Get(), held.Trace(), request, metaData));
    case Leaf::UaMSSQL:
        return SmartPtr<Dorvel::ILogRecSet>(new Dorvel::CUaLogRecSetMSSQL(held.Get(), held.Trace(), request, metaData));
    case Leaf::UaOracle:
        return SmartPtr<Dorvel::ILogRecSet>(new Dorvel::CUaLogRecSetOracle(held.Get(), held.Trace(), request, metaData));
    }
    // Reached only by a value outside the enum; the empty pointer also gives the function a return
    // on every path.
    return SmartPtr<Dorvel::ILogRecSet>();
}

std::wstring TextOf(SmartPtr<Dorvel::ILogRecSet> const& set)
{
    // Text is asked of the class and not of the interface. Casting to a reference throws for a set
    // of another class, where a pointer cast would give null.
    return dynamic_cast<Dorvel::CLogRecSet const&>(*set).Text();
}

TEST_F(LogRecSetTextTest, SelectTextsPerServerTypeAndLog)
{
    // NoSuchField has no entry in the column map. It must drop out of the select silently, so four
    // fields give three columns in the event texts below.
    TMetaData const eventColumns{{2, L"tg"}, {1, L"EventID"}, {6, L"ps"}, {0, L"NoSuchField"}};
    TMetaData const uaColumns{{1, L"id"}, {6, L"Parameters"}, {7, L"ce"}, {1, L"tl"}};
    auto const eid = [] { return std::vector{NumberRule(L"eid", {4624}, 0)}; };
    // An order by appears only with a limit. SQL Server takes the limit as top(n), and without one
    // its place stays as a second blank after select. Oracle numbers rows before it sorts them, so
    // the sorted select has to be wrapped and rownum tested outside it; tested inside, it would
    // keep some 100 rows and not the newest.
    struct Case {
        Leaf leaf;
        SmartPtr<Dorvel::TRequest> request;
        TMetaData metaData;
        std::wstring text;
        wchar_t const* trace;
    } const cases[] = {
        {Leaf::EventMSSQL, Request({}), eventColumns,
         L"select  timegenerated,eventid,dbo.get_ps(eventlogrecid) from ServiceEventLogs",
         L"[Dorvel::CLogRecSet::CreateMSSQLText] "},
        {Leaf::EventMSSQL, Request(eid(), false, 100), eventColumns,
         L"select top(100) timegenerated,eventid,dbo.get_ps(eventlogrecid) from ServiceEventLogs where  eventid = ?  "
         L"order by timegenerated desc",
         L"[Dorvel::CLogRecSet::CreateMSSQLText] "},
        {Leaf::EventOracle, Request({}), eventColumns,
         L"select timegenerated,eventid,get_ps(eventlogrecid) from ServiceEventLogs",
         L"[Dorvel::CLogRecSet::CreateOracleText] "},
        {Leaf::EventOracle, Request(eid(), false, 100), eventColumns,
         L"select timegenerated,eventid,get_ps(eventlogrecid) from (select * from ServiceEventLogs where  eventid = :1  "
         L"order by timegenerated desc) where rownum <= 100",
         L"[Dorvel::CLogRecSet::CreateOracleText] "},
        {Leaf::UaMSSQL, Request({}, false, 0, Dorvel::TRequest::ConfirmConfirmed), uaColumns,
         L"select  uaid,dbo.get_uaps(uaid),time, confirmationusername, note,threatlevel from ServiceUaLog "
         L"where uaconfirmationid is not null",
         L"[Dorvel::CLogRecSet::CreateMSSQLText] "},
        {Leaf::UaOracle, Request({}, false, 5, Dorvel::TRequest::ConfirmNotConfirmed), uaColumns,
         L"select uaid,get_uaps(uaid),time, confirmationusername, note,threatlevel from (select * from ServiceUaLog "
         L"where uaconfirmationid is null order by timegenerated desc) where rownum <= 5",
         L"[Dorvel::CLogRecSet::CreateOracleText] "},
    };
    for (Case const& c : cases) {
        // Drops the lines of the earlier cases, so that the check below can demand exactly one
        // trace line for this set.
        sink->Clear();
        auto const set = Make(c.leaf, held, c.request, c.metaData);
        EXPECT_EQ(TextOf(set), c.text);
        EXPECT_EQ(sink->Containing(c.trace), (std::vector<std::wstring>{c.trace + c.text + L"\n"}));
    }
    auto const uaSet = Make(Leaf::UaMSSQL, held, Request({}), uaColumns);
    auto const& ua = dynamic_cast<Dorvel::CLogRecSet const&>(*uaSet);
    // Positions count from 0 in the field list: id is 0, the parameters are 1, and the
    // confirmation is 2, which is the first of its three columns in the select.
    EXPECT_EQ(ua.ParametersPosition(), 1);
    EXPECT_EQ(ua.ConfirmationPosition(), 2);
    EXPECT_TRUE(ua.IsAlertLog());
}

TEST_F(LogRecSetTextTest, ANullRequestIsRefusedByEveryLeaf)
{
    struct Case {
        Leaf leaf;
        wchar_t const* function;
    } const cases[] = {
        {Leaf::EventMSSQL, L"Dorvel::CEventLogRecSetMSSQL::CEventLogRecSetMSSQL"},
        {Leaf::EventOracle, L"Dorvel::CEventLogRecSetOracle::CEventLogRecSetOracle"},
        {Leaf::UaMSSQL, L"Dorvel::CUaLogRecSetMSSQL::CUaLogRecSetMSSQL"},
        {Leaf::UaOracle, L"Dorvel::CUaLogRecSetOracle::CUaLogRecSetOracle"},
    };
    for (Case const& c : cases) {
        try {
            // The field list has no confirmation field, which the alert sets refuse as well.
            // Getting spRequest for them shows that the request is checked before the fields.
            Make(c.leaf, held, SmartPtr<Dorvel::TRequest>(), {{2, L"tg"}});
            ADD_FAILURE() << "no exception";
        } catch (qe::Guard::CNullArgumentException const& e) {
            EXPECT_EQ(ValueText(e, "ArgumentName"), L"spRequest");
            EXPECT_EQ(ValueText(e, "SourceFunction"), c.function);
        }
    }
}

TEST_F(LogRecSetTextTest, OracleReadSendsItsTextWithTheMarkerValuesAndReadsNothingBeforeOpen)
{
    auto const set = Make(Leaf::EventOracle, held, Request({NumberRule(L"eid", {7}, 0)}), {{1, L"eid"}});
    CRecord record;
    // An element put in beforehand shows that a GetCurrent that gives false doesn't touch the
    // record, whether the set is not yet open, open without rows, or closed.
    record.elements.emplace_back(new CRecord::CElement(_value_t(1)));
    EXPECT_FALSE(set->GetCurrent(record));
    ASSERT_EQ(record.elements.size(), 1u) << "the record stays as it was";
    set->Open();
    // One command and one execution in all, so the GetCurrent before Open sent nothing. The value
    // 7 isn't part of the text; the marker :1 stands in its place.
    EXPECT_EQ(tarvish::LogOf(L"command"),
              (std::vector<std::wstring>{L"command 1: select eventid from ServiceEventLogs where  eventid = :1 "}));
    EXPECT_EQ(tarvish::LogOf(L"execute").size(), 1u);
    EXPECT_FALSE(set->GetCurrent(record));
    set->Close();
    EXPECT_FALSE(set->GetCurrent(record));
    EXPECT_EQ(record.elements.size(), 1u);
}

TEST_F(LogRecSetTextTest, OracleSequenceTextsAndNoRowGivesZero)
{
    Dorvel::CLogRecordSequenceOracle events(held.Get(), held.Trace(), false);
    Dorvel::CLogRecordSequenceOracle alerts(held.Get(), held.Trace(), true);
    // Unlike the SQL Server form, this one asks for nextval, so on a real server each call takes a
    // number from the sequence. The provider here returns no row, and that must read as 0.
    EXPECT_EQ(events.GetCurrentID(), 0);
    EXPECT_EQ(alerts.GetCurrentID(), 0);
    EXPECT_EQ(tarvish::LogOf(L"command"), (std::vector<std::wstring>{L"command 1: select eventlogrec_seq.nextval from dual",
                                                                      L"command 1: select ua_seq.nextval from dual"}));
}

TEST_F(LogRecSetTextTest, OracleReplacementStringReaderSelectsByKey)
{
    TMetaData const metaData{{6, L"ps"}};
    // The key column and the table go into the text as they are, while the key's value is bound to
    // :1. Both reads therefore send the same text and differ only in the value.
    Dorvel::CReplacementStringSetOracle reader(held.Get(), held.Trace(), metaData, L"uaid", L"uareplacementstring");
    EXPECT_TRUE(reader.ReadItems(42).empty());
    EXPECT_TRUE(reader.ReadItems(43).empty());
    EXPECT_EQ(tarvish::LogOf(L"command"),
              std::vector<std::wstring>(2, L"command 1: select orderparam, semantictype, value from uareplacementstring "
                                           L"where uaid = :1"))
        << "every read makes a new command";
    auto const executes = tarvish::LogOf(L"execute");
    // Stops the test here if the count is wrong, since the next line indexes the second entry.
    ASSERT_EQ(executes.size(), 2u);
    EXPECT_NE(executes[1].find(L"43"), std::wstring::npos) << executes[1];
}

TEST_F(LogRecSetTextTest, ReplacementStringClassesNeedAParametersColumn)
{
    // A field counts only if name and type 6 both fit. In the second case ps has type 0 and is
    // passed over, and the search goes on to Parameters. PS is refused because names are compared
    // with their case.
    struct Case {
        TMetaData metaData;
        bool accepted;
    } const cases[] = {
        {{{6, L"ps"}}, true},
        {{{0, L"ps"}, {6, L"Parameters"}}, true},
        {{{0, L"ps"}, {5, L"Parameters"}}, false},
        {{{6, L"PS"}}, false},
        {{}, false},
    };
    for (Case const& c : cases) {
        bool accepted = true;
        try {
            Dorvel::CReplacementStringSetOracle reader(held.Get(), held.Trace(), c.metaData, L"uaid", L"t");
        } catch (qe::Guard::CArgumentException const& e) {
            accepted = false;
            EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CReplacementStringSetBase::CReplacementStringSetBase");
        }
        EXPECT_EQ(accepted, c.accepted) << c.metaData.size();
    }
    // The field list is valid here, so the exceptions can come only from the null table name and
    // the null key column.
    TMetaData const ok{{6, L"ps"}};
    EXPECT_THROW(Dorvel::CReplacementStringSetOracle(held.Get(), held.Trace(), ok, L"uaid", nullptr),
                 qe::Guard::CNullArgumentException);
    EXPECT_THROW(Dorvel::CReplacementStringSetOracle(held.Get(), held.Trace(), ok, nullptr, L"t"),
                 qe::Guard::CNullArgumentException);
}

// A lost connection's error with the provider's own words.
tarvish::NativeError LostWithWords(int dbError)
{
    tarvish::NativeError e;
    // This is the one part that changes between the runs. Code and description stay equal, so a
    // different outcome can't be due to them.
    e.dbError = dbError;
    e.hasCode = true;
    e.code = 10054;
    e.description = L"The provider's own words.";
    return e;
}

TEST_F(LogRecSetTextTest, ProviderErrorsFollowTheLostConnectionRule)
{
    TMetaData const metaData{{1, L"eid"}, {6, L"ps"}};
    struct Case {
        wchar_t const* operation;
        std::function<void()> run;
    };
    SmartPtr<Dorvel::ILogRecSet> const set = Make(Leaf::EventOracle, held, Request({}), metaData);
    Dorvel::CLogRecordSequenceOracle sequence(held.Get(), held.Trace(), false);
    Dorvel::CReplacementStringMSSQL writer(held.Get(), held.Trace(), metaData, false);
    Dorvel::TObjectList parameters;
    parameters.emplace_back(new Tiberan::CParameter(4, L"the value", L"kind"));
    // A record with the two values that metaData describes, the event id at 0 and the parameters
    // at 1. The at call throws for a position outside them.
    class Values final : public Dorvel::ILogRecord {
    public:
        explicit Values(Dorvel::TObjectList p) : m_values{_value_t(1), _value_t(p)} {}
        _value_t const& GetValue(std::int32_t position) const override { return m_values.at(position); }

    private:
        std::vector<_value_t> m_values;
    };
    SmartPtr<Dorvel::ILogRecord> const record(new Values(parameters));
    // The name serves twice: as the SourceFunction of the exception and, in brackets, as the start
    // of the trace line. For the sequence and the writer it names the base class, where the shared
    // code runs.
    Case const cases[] = {
        {L"Dorvel::CLogRecSet::Open", [&] { set->Open(); }},
        {L"Dorvel::CLogRecordSequenceBase::GetCurrentID", [&] { sequence.GetCurrentID(); }},
        {L"Dorvel::CReplacementStringBase::AddString", [&] { writer.AddString(5, record); }},
    };
    for (Case const& c : cases) {
        // 3 must become CDBConnectionLostException with the provider's text kept, while 9 must
        // arrive as the provider's own exception. Each object runs with both, so it must also be
        // usable again after a failure: the second Open has to reach the provider to get its
        // error.
        for (int const dbError : {3, 9}) {
            sink->Clear();
            // Set directly before the run, because the failure is meant for the next execution,
            // whoever sends it.
            tarvish::FailNext(L"execute", LostWithWords(dbError));
            try {
                c.run();
                ADD_FAILURE() << "no exception";
            } catch (qe::Guard::CDBConnectionLostException const& e) {
                EXPECT_EQ(dbError, 3);
                EXPECT_EQ(ValueText(e, "SourceFunction"), c.operation);
                EXPECT_EQ(ValueText(e, "DbErrorText"), L"The provider's own words.");
            } catch (dbc::CDbNativeException const&) {
                EXPECT_EQ(dbError, 9) << "passed on unchanged";
            }
            // Checked after both kinds of exception: the operation is traced whether the error is
            // translated or passed on.
            EXPECT_FALSE(sink->Containing(L"[" + std::wstring(c.operation) + L"] ", 2).empty()) << c.operation;
        }
    }
    // The failing parameter is named (the last run: a duplicate key).
    EXPECT_EQ(sink->Containing(L"[Dorvel::CReplacementStringBase::AddString::CFuncForEach::operator ()] "),
              (std::vector<std::wstring>{L"[Dorvel::CReplacementStringBase::AddString::CFuncForEach::operator ()] "
                                         L"order 4, semantic kind, value the value\n"}));
}

// The record's elements as their int values; -1 for the joined element.
std::vector<int> Ints(CRecord const& record)
{
    std::vector<int> out;
    for (auto const& e : record.elements)
        out.push_back(e->value.has_value() ? e->value.as_int() : -1);
    return out;
}

TEST(LogRecSetColumns, ReplaceColumnsJoinsARangeOrRefusesIt)
{
    // The range is replaced by a single element: first 5 and count 3 drop 5, 6 and 7 and leave
    // seven elements. A range may end exactly at the end, as 6 + 3 = 9 does, but 7 + 3 = 10 is
    // refused. The last two cases guard against overflow: the largest size_t plus 3 wraps round to
    // 2, and 1 plus the largest wraps to 0, so a plain test of first + count would let them
    // through.
    struct Case {
        std::size_t first;
        std::size_t count;
        std::vector<int> after; // empty: ArgumentException
    } const cases[] = {
        {5, 3, {0, 1, 2, 3, 4, -1, 8}},
        {0, 1, {-1, 1, 2, 3, 4, 5, 6, 7, 8}},
        {6, 3, {0, 1, 2, 3, 4, 5, -1}},
        {8, 1, {0, 1, 2, 3, 4, 5, 6, 7, -1}},
        {9, 0, {}},
        {9, 1, {}},
        {7, 3, {}},
        {static_cast<std::size_t>(-1), 3, {}},
        {1, static_cast<std::size_t>(-1), {}},
    };
    for (Case const& c : cases) {
        CRecord record;
        for (int i = 0; i < 9; ++i)
            record.elements.emplace_back(new CRecord::CElement(_value_t(i)));
        // Made without a value, so Ints shows it as -1, which can't be mistaken for one of the
        // values 0 to 8.
        SmartPtr<CRecord::CElement> joined(new CRecord::CElement);
        if (c.after.empty()) {
            try {
                Dorvel::CLogRecSet::ReplaceColumns(record, joined, c.first, c.count);
                ADD_FAILURE() << c.first << "/" << c.count;
            } catch (qe::Guard::CArgumentException const& e) {
                EXPECT_EQ(ValueText(e, "ArgumentName"), L"currentRecord");
                EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CLogRecSet::ReplaceColumns");
            }
            // A refused range must leave the record whole, with nothing removed before the check.
            EXPECT_EQ(record.elements.size(), 9u);
        } else {
            Dorvel::CLogRecSet::ReplaceColumns(record, joined, c.first, c.count);
            EXPECT_EQ(Ints(record), c.after) << c.first << "/" << c.count;
        }
    }
}

TEST_F(LogRecSetTextTest, ParametersDocumentGivesParametersInDocumentOrderOrNull)
{
    Dorvel::CLogRecSet set(held.Get(), held.Trace(), false);
    // Expected parameters are written as order|type|value, and null stands for a column without a
    // value. Parameters keep the document's order, so 3, 1, 2 isn't sorted, and two with the same
    // order both stay. A missing type reads as empty. An error anywhere costs the whole document:
    // the valid parameter before trailing text isn't returned alone.
    struct Case {
        _value_t column;
        std::vector<std::wstring> parameters;
    } const cases[] = {
        {_value_t(), {L"null"}},
        {_value_t(L"not xml at all"), {L"null"}},
        {_value_t(L"<ps><p o=\"1\""), {L"null"}},
        {_value_t(L""), {L"null"}},
        {_value_t(L"<x><p o=\"1\" t=\"a\" v=\"b\"/></x>"), {L"null"}},
        {_value_t(L"<ps/>"), {L"null"}},
        {_value_t(L"<ps><q o=\"1\"/></ps>"), {L"null"}},
        {_value_t(L"<ps><p o=\"3\" t=\"path\" v=\"c:\\x\"/><p o=\"1\" t=\"\" v=\"a&quot;b&lt;c&amp;d\"/>"
                  L"<p o=\"2\" t=\"u\" v=\"\U0001F600&#x10348;\"/></ps>"),
         {L"3|path|c:\\x", L"1||a\"b<c&d", L"2|u|\U0001F600\U00010348"}},
        {_value_t(L"<?xml version=\"1.0\"?><ps><p o=\"7\" v=\"only\"/></ps>"), {L"7||only"}},
        // The server's own form, read without the XML layer: the same texts.
        {_value_t(L"<ps><p o=\"02\" t=\"a&amp;&lt;&gt;&quot;&apos;\" v=\"x&#9;y&#10;z&#13;>\"/><p o=\"02\" t=\"\" "
                  L"v=\"\"/></ps>"),
         {L"2|a&<>\"'|x\ty\nz\r>", L"2||"}},
        {_value_t(L"<ps></ps>"), {L"null"}},
        // Near it, read by the XML layer: a tab as such is a blank there, and
        // other references, attribute orders and trailing text are its own.
        {_value_t(L"<ps><p o=\"1\" t=\"t\" v=\"a\tb\"/></ps>"), {L"1|t|a b"}},
        {_value_t(L"<ps><p o=\"1\" t=\"t\" v=\"&#65;\"/><p v=\"w\" t=\"u\" o=\"4\"/></ps>"), {L"1|t|A", L"4|u|w"}},
        {_value_t(L"<ps><p o=\"1\" t=\"t\" v=\"v\"/></ps>trailing"), {L"null"}},
        {_value_t(L"<ps><p o=\"1\" t=\"t\" v=\"&bogus;\"/></ps>"), {L"null"}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(Params(set.Value2Params(c.column)), c.parameters);
}

TEST(LogColumnMaps, EntriesPerLogAndUse)
{
    using Dorvel::EServerDialect;
    // A nullptr means that the map must not know the name. UAID and id are easy to confuse: the
    // first is the task's column uataskid, the second the alert's own key uaid. TG shows that
    // names are matched with their case. The order and the confirmation conditions are entries of
    // the set maps and are absent from the archive maps.
    struct Case {
        wchar_t const* name;
        wchar_t const* eventSet;
        wchar_t const* eventArchiveOracle;
        wchar_t const* uaSetMSSQL;
        wchar_t const* uaArchive;
    } const cases[] = {
        {L"tg", L"timegenerated", L"timegenerated", L"timegenerated", L"timegenerated"},
        {L"ThreatLevel", L"threatlevel", L"threatlevel", L"threatlevel", L"threatlevel"},
        {L"eid", L"eventid", L"eventid", L"eventid", L"eventid"},
        {L"SourceName", L"sourcename", L"sourcename", L"sourcename", L"sourcename"},
        {L"an", L"N'Vantorel'", L"N'Vantorel'", L"N'Vantorel'", L"N'Vantorel'"},
        {L"LastRecordProperty", L"timegenerated desc", nullptr, L"timegenerated desc", nullptr},
        {L"ps", L"get_ps(eventlogrecid)", L"dummy", L"dbo.get_uaps(uaid)", L"dbo.get_uaps(uaid)"},
        {L"ce", nullptr, nullptr, L"time, confirmationusername, note", L"time, confirmationusername, note"},
        {L"ConfirmedUaEvents", nullptr, nullptr, L"uaconfirmationid is not null", nullptr},
        {L"NotConfirmedUaEvents", nullptr, nullptr, L"uaconfirmationid is null", nullptr},
        {L"UAID", nullptr, nullptr, L"uataskid", L"uataskid"},
        {L"id", nullptr, nullptr, L"uaid", L"uaid"},
        {L"TG", nullptr, nullptr, nullptr, nullptr},
    };
    auto const eventSet = Dorvel::EventLogColumnMap(EServerDialect::Oracle, false);
    auto const eventArchive = Dorvel::EventLogColumnMap(EServerDialect::Oracle, true);
    auto const uaSet = Dorvel::UaLogColumnMap(EServerDialect::MSSQL, false);
    auto const uaArchive = Dorvel::UaLogColumnMap(EServerDialect::MSSQL, true);
    // A wanted null asks for a null result. Otherwise the result is tested for null before a
    // string is made from it, since a std::wstring must not be made from a null pointer.
    auto const same = [](wchar_t const* got, wchar_t const* want) {
        return want ? got && std::wstring(got) == want : got == nullptr;
    };
    for (Case const& c : cases) {
        EXPECT_TRUE(same(eventSet.Find(c.name), c.eventSet)) << c.name;
        EXPECT_TRUE(same(eventArchive.Find(c.name), c.eventArchiveOracle)) << c.name;
        EXPECT_TRUE(same(uaSet.Find(c.name), c.uaSetMSSQL)) << c.name;
        EXPECT_TRUE(same(uaArchive.Find(c.name), c.uaArchive)) << c.name;
    }
    // The sizes catch an entry added or dropped that the table above doesn't name. The archive map
    // is one shorter, which fits the missing LastRecordProperty.
    EXPECT_EQ(eventSet.Size(), 45u);
    EXPECT_EQ(eventArchive.Size(), 44u);
    auto const statistics = Dorvel::StatisticsColumnMap();
    EXPECT_TRUE(same(statistics.Find(L"op"), L"orderparam"));
    // The statistics map writes this column in capitals, unlike the alert log's map, and the
    // comparison here is exact.
    EXPECT_TRUE(same(statistics.Find(L"ConfirmedUaEvents"), L"UACONFIRMATIONID is not null"));
    EXPECT_TRUE(same(statistics.Find(L"NotConfirmedUaEvents"), L"UACONFIRMATIONID is null"));
}

TEST(LogColumnMaps, ParamNameMapPlacesEachFieldByBothNames)
{
    // The index is the field's position in a full record, in the same order as kIntakeFields in
    // intake_pg_test.cpp: tg 0, o 15, ps 16, tl 17. The long and the short name give the same
    // index. The match is exact, so another case or a trailing blank gives -1, and so does ce,
    // which has no position.
    Dorvel::CParamNameMap const map;
    struct Case {
        wchar_t const* name;
        std::int32_t index;
    } const cases[] = {
        {L"TimeGenerated", 0}, {L"tg", 0},  {L"tw", 1},           {L"EventID", 2}, {L"etd", 5},
        {L"SourceName", 8},    {L"sn", 8},  {L"Data", 13},        {L"o", 15},      {L"Parameters", 16},
        {L"ps", 16},           {L"tl", 17}, {L"ThreatLevel", 17}, {L"TG", -1},     {L"tg ", -1},
        {L"", -1},             {L"ce", -1},
    };
    for (Case const& c : cases)
        EXPECT_EQ(map.Find(c.name), c.index) << c.name;
}

} // namespace
