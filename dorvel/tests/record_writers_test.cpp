// The event-log list and the record writers over the recording provider:
// statement texts of both server types byte for byte, the order, kinds and
// directions of the bindings, what a write sends, metadata refused at
// construction, and what the writers' catch sites make of each failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbc/exceptions.h"
#include "dorvel/object_creator.h"
#include "log_record_helpers.h"
#include "log_test_support.h"
#include "qe/guard.h"
#include "record_deleters.h"
#include "batch_json.h"
#include "record_writers.h"

namespace {

using namespace dorvel_test;
using Dorvel::TMetaData;

// A record whose value at a position is given, or which fails on reading it.
class HookedValues final : public Dorvel::ILogRecord {
public:
    explicit HookedValues(std::vector<_value_t> values, std::function<void()> fail = {})
        : m_values(std::move(values)), m_fail(std::move(fail))
    {
    }
    _value_t const& GetValue(std::int32_t position) const override
    {
        if (m_fail)
            m_fail();
        return m_values.at(static_cast<std::size_t>(position));
    }

private:
    std::vector<_value_t> m_values;
    std::function<void()> m_fail;
};

SmartPtr<Dorvel::ILogRecord> HookedRecord(std::vector<_value_t> values, std::function<void()> fail = {})
{
    return SmartPtr<Dorvel::ILogRecord>(new HookedValues(std::move(values), std::move(fail)));
}

class RecordWritersTest : public testing::Test {
protected:
    RecordWritersTest() { tarvish::Reset(); }
    ~RecordWritersTest() override = default;

    Dorvel::CDBConnection* Connection() { return held.Get(); }
    SmartPtr<qe::ITraceService> Trace() { return held.Trace(); }
    std::vector<std::wstring> Commands() { return tarvish::LogOf(L"command 1: "); }

    SmartPtr<TraceSink> sink{new TraceSink};
    HeldConnection held{sink};
};

// All eighteen fields, long and short names mixed, not in index order.
TMetaData const kAllFields = {
    {4, L"ThreatLevel"}, {2, L"tg"},         {1, L"EventID"},  {0, L"AgentName"}, {2, L"TimeWritten"},
    {0, L"em"},          {1, L"et"},         {0, L"etd"},      {1, L"Category"},  {0, L"cm"},
    {0, L"SourceName"},  {0, L"cn"},         {0, L"us"},       {0, L"UserName"},  {0, L"dn"},
    {3, L"Data"},        {1, L"os"},         {1, L"Order"},    {6, L"ps"},
};

std::wstring Markers(int count, int firstNumber, bool oracle)
{
    std::wstring out;
    for (int i = 0; i < count; ++i) {
        out += i ? L"," : L"";
        out += oracle ? L" :" + std::to_wstring(firstNumber + i) : L" ?";
    }
    return out;
}

TEST_F(RecordWritersTest, StatementTextsOfBothWritersAndServerTypes)
{
    struct Case {
        char const* name;
        TMetaData fields;
        std::wstring eventMSSQL, eventOracle, uaMSSQL, uaOracle;
    } const cases[] = {
        {"two known, one unknown in between",
         {{2, L"tw"}, {0, L"Host"}, {2, L"tg"}},
         L"{ call pi_eventlogrec2( ?,?,?, ?, ?) }",
         L"begin pi_eventlogrec (:1,:2, :3, :4, :5); end;",
         L"{ call pi_ua2( ?,?,?,?, ?, ?) }",
         L"begin pi_ua2 (:1,:2,:3,:4, :5, :6); end;"},
        {"none known",
         {{0, L"AgentName"}, {0, L"timegenerated"}, {77, L"Host"}},
         L"{ call pi_eventlogrec2( ?,?,?) }",
         L"begin pi_eventlogrec (:1,:2, :3); end;",
         L"{ call pi_ua2( ?,?,?,?) }",
         L"begin pi_ua2 (:1,:2,:3,:4); end;"},
        {"all eighteen",
         kAllFields,
         L"{ call pi_eventlogrec2( ?,?,?," + Markers(18, 4, false) + L") }",
         L"begin pi_eventlogrec (:1,:2, :3," + Markers(18, 4, true) + L"); end;",
         L"{ call pi_ua2( ?,?,?,?," + Markers(18, 5, false) + L") }",
         L"begin pi_ua2 (:1,:2,:3,:4," + Markers(18, 5, true) + L"); end;"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        tarvish::Reset();
        sink->Clear();
        Dorvel::CEventLogRecMSSQL const a(Connection(), Trace(), c.fields);
        Dorvel::CEventLogRecOracle const b(Connection(), Trace(), c.fields);
        Dorvel::CUaLogRecMSSQL const u(Connection(), Trace(), c.fields);
        Dorvel::CUaLogRecOracle const v(Connection(), Trace(), c.fields);
        std::vector<std::wstring> const texts = {c.eventMSSQL, c.eventOracle, c.uaMSSQL, c.uaOracle};
        std::vector<std::wstring> commands, traces;
        for (std::wstring const& t : texts) {
            commands.push_back(L"command 1: " + t);
            traces.push_back(t + L"\n");
        }
        EXPECT_EQ(Commands(), commands);
        // Each text traced once, whole, in category 0.
        std::vector<std::wstring> traced;
        for (auto const& [category, line] : sink->Lines()) {
            EXPECT_EQ(category, 0);
            traced.push_back(line);
        }
        EXPECT_EQ(traced, traces);
    }
}

TEST_F(RecordWritersTest, BindingsFollowTheIndexOrderAndEachWriteSendsTheRecord)
{
    TMetaData const fields = {{2, L"tw"}, {0, L"Host"}, {2, L"tg"}, {1, L"eid"}};
    Dorvel::CEventLogRecOracle events(Connection(), Trace(), fields);
    // Record id in and out, client and log type, then tg (position 2), tw
    // (position 0), eid (position 3): nullable fields of their types.
    EXPECT_EQ(tarvish::LogOf(L"bind 1: "),
              (std::vector<std::wstring>{L"bind 1: 6<0> 3", L"bind 1: 1<0> 1", L"bind 1: 1<0> 1", L"bind 1: 2<1> 1",
                                         L"bind 1: 2<1> 1", L"bind 1: 1<1> 1"}));
    EXPECT_EQ(events.GetEventLogRecId(), 0);
    events.AddEventLogRec(
        -7, 3, HookedRecord({_value_t(_time_t(100LL)), _value_t(L"never read"), _value_t(_time_t(200LL)), _value_t()}));
    events.AddEventLogRec(8, 1, HookedRecord({_value_t(), _value_t(), _value_t(_time_t(5LL)), _value_t(42)}));
    EXPECT_EQ(tarvish::LogOf(L"execute 1: "),
              (std::vector<std::wstring>{
                  L"execute 1: begin pi_eventlogrec (:1,:2, :3, :4, :5, :6); end; (0, -7, 3, time 200, time 100, NULL)",
                  L"execute 1: begin pi_eventlogrec (:1,:2, :3, :4, :5, :6); end; (0, 8, 1, time 5, NULL, 42)"}));
    EXPECT_EQ(tarvish::LogOf(L"command 1: ").size(), 1u) << "prepared once";

    tarvish::Reset();
    Dorvel::CUaLogRecOracle alerts(Connection(), Trace(), {{2, L"tw"}, {2, L"tg"}, {1, L"EventID"}, {0, L"Host"}});
    EXPECT_EQ(tarvish::LogOf(L"bind 1: "),
              (std::vector<std::wstring>{L"bind 1: 1<0> 3", L"bind 1: 1<0> 1", L"bind 1: 1<0> 1", L"bind 1: 7<0> 1",
                                         L"bind 1: 2<1> 1", L"bind 1: 2<1> 1", L"bind 1: 1<1> 1"}));
    // The empty text goes out empty, an empty field as NULL.
    EXPECT_EQ(alerts.AddUaLogRec(5, 2, L"", HookedRecord({_value_t(_time_t(9LL)), _value_t(_time_t(8LL)), _value_t(4),
                                                          _value_t(L"x")})),
              0);
    alerts.AddUaLogRec(5, 2, L"batch 17", HookedRecord({_value_t(), _value_t(), _value_t(), _value_t(L"x")}));
    EXPECT_EQ(tarvish::LogOf(L"execute 1: "),
              (std::vector<std::wstring>{
                  L"execute 1: begin pi_ua2 (:1,:2,:3,:4, :5, :6, :7); end; (0, 5, 2, '', time 8, time 9, 4)",
                  L"execute 1: begin pi_ua2 (:1,:2,:3,:4, :5, :6, :7); end; (0, 5, 2, 'batch 17', NULL, NULL, NULL)"}));
}

TEST_F(RecordWritersTest, MetadataThatCannotBeBoundIsRefusedAtConstruction)
{
    struct Case {
        char const* name;
        TMetaData fields;
        char const* typeName;
    } const cases[] = {
        {"a gap: ThreatLevel without the fields before it", {{2, L"tg"}, {1, L"tl"}}, "InvalidOperationException"},
        {"ThreatLevel alone", {{1, L"ThreatLevel"}}, "InvalidOperationException"},
        {"one field by both names", {{2, L"tg"}, {2, L"TimeGenerated"}}, "InvalidOperationException"},
        {"one field twice by one name", {{2, L"tg"}, {2, L"tw"}, {2, L"tg"}}, "InvalidOperationException"},
        {"a known field of an unknown type", {{9, L"tg"}}, "ArgumentException"},
    };
    using Make = std::function<void()>;
    for (Case const& c : cases) {
        struct Leaf {
            char const* prefix;
            Make make;
        } const leaves[] = {
            {"[Dorvel::CEventLogRecMSSQL::CEventLogRecMSSQL] ",
             [&] { Dorvel::CEventLogRecMSSQL(Connection(), Trace(), c.fields); }},
            {"[Dorvel::CEventLogRecOracle::CEventLogRecOracle] ",
             [&] { Dorvel::CEventLogRecOracle(Connection(), Trace(), c.fields); }},
            {"[Dorvel::CUaLogRecMSSQL::CUaLogRecMSSQL] ", [&] { Dorvel::CUaLogRecMSSQL(Connection(), Trace(), c.fields); }},
            {"[Dorvel::CUaLogRecOracle::CUaLogRecOracle] ",
             [&] { Dorvel::CUaLogRecOracle(Connection(), Trace(), c.fields); }},
        };
        for (Leaf const& leaf : leaves) {
            SCOPED_TRACE(std::string(c.name) + " / " + leaf.prefix);
            tarvish::Reset();
            sink->Clear();
            try {
                leaf.make();
                ADD_FAILURE() << "constructed";
            } catch (EGeneric const& e) {
                EXPECT_EQ(ValueText(e, "TypeName"), Widen(c.typeName));
            }
            EXPECT_TRUE(Commands().empty());
            EXPECT_EQ(sink->Containing(Widen(leaf.prefix) + L" Exception\n", 2).size(), 1u);
        }
    }
    // A type code the writer does not bind is not looked at when the name is unknown.
    Dorvel::CUaLogRecMSSQL const fine(Connection(), Trace(), {{2, L"tg"}, {99, L"Host"}});
    EXPECT_EQ(fine.Text(), L"{ call pi_ua2( ?,?,?,?, ?) }");
}

// The rule every catch site applies, shown on the event writer's write.
TEST_F(RecordWritersTest, EachFailureOfAWriteLeavesAsTheRuleSays)
{
    Dorvel::CEventLogRecMSSQL writer(Connection(), Trace(), {{2, L"tg"}});
    auto record = HookedRecord({_value_t(_time_t(1LL))});
    std::wstring const prefix = L"[Dorvel::CEventLogRecBase::AddEventLogRec] ";
    struct Case {
        char const* name;
        tarvish::NativeError error;
        bool lost;
        std::wstring code, text; // of the lost connection; "<none>" when absent
    } const cases[] = {
        {"class 2", {true, 2, true, 18456, L"login", L""}, false, L"", L""},
        {"class 5", {true, 5, true, 1205, L"deadlock", L""}, false, L"", L""},
        {"class 9", {true, 9, true, 2627, L"duplicate", L""}, false, L"", L""},
        {"no class", {false, 0, true, 77, L"d", L""}, false, L"", L""},
        {"class 3 with code and description", {true, 3, true, 10054, L"reset by peer", L"other"}, true, L"10054",
         L"reset by peer"},
        {"class 1, empty description, text", {true, 1, true, 17, L"", L"no server"}, true, L"17", L"no server"},
        {"class 0 with a code and no texts", {true, 0, true, 50000, L"", L""}, true, L"50000", L""},
        {"class 0 with a description but no code", {true, 0, false, 0, L"raised", L""}, true, L"<none>", L"<none>"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        sink->Clear();
        tarvish::FailNext(L"execute", c.error);
        try {
            writer.AddEventLogRec(1, 1, record);
            ADD_FAILURE() << "no exception";
        } catch (qe::Guard::CDBConnectionLostException const& e) {
            EXPECT_TRUE(c.lost);
            EXPECT_EQ(ValueText(e, "TypeName"), L"DBConnectionLostException");
            EXPECT_EQ(ValueText(e, "DbError"), c.code);
            EXPECT_EQ(ValueText(e, "DbErrorText"), c.text);
            EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CEventLogRecBase::AddEventLogRec");
        } catch (dbc::CDbNativeException const& e) {
            EXPECT_FALSE(c.lost);
            // Unchanged: its own number and class, where it had one.
            EXPECT_EQ(ValueText(e, "ERROR"), std::to_wstring(c.error.code));
            EXPECT_EQ(ValueText(e, "DbError"), c.error.hasDbError ? std::to_wstring(c.error.dbError) : L"<none>");
        }
        EXPECT_EQ(sink->Containing(prefix + L" Exception\n", 2).size(), 1u);
    }

    // Failures that are not the provider's go on as they were, traced.
    sink->Clear();
    auto failing = HookedRecord({_value_t(_time_t(1LL))}, [] { throw std::runtime_error("record gone"); });
    EXPECT_THROW(writer.AddEventLogRec(1, 1, failing), std::runtime_error);
    EXPECT_EQ(sink->Containing(prefix + L" Exception\nrecord gone", 2).size(), 1u);
    sink->Clear();
    auto odd = HookedRecord({_value_t(_time_t(1LL))}, [] { throw 42; });
    EXPECT_THROW(writer.AddEventLogRec(1, 1, odd), int);
    EXPECT_EQ(sink->Containing(prefix + L"unknown exception\n", 3), (std::vector<std::wstring>{prefix + L"unknown exception\n"}));
    // Nothing was retried, and the writer still works.
    tarvish::Reset();
    writer.AddEventLogRec(2, 2, record);
    EXPECT_EQ(tarvish::LogOf(L"execute 1: ").size(), 1u);
    EXPECT_TRUE(tarvish::LogOf(L"reconnect").empty());
    EXPECT_TRUE(tarvish::LogOf(L"rollback").empty());
}

TEST_F(RecordWritersTest, EventLogListTextsAndTheTraceOfAnAdd)
{
    struct Case {
        std::function<SmartPtr<Dorvel::IEventLog>()> make;
        std::wstring text;
    } const cases[] = {
        {[&] { return SmartPtr<Dorvel::IEventLog>(new Dorvel::CEventLogMSSQL(Connection(), Trace())); },
         L"{ call pi_eventlog( ?, ?) }"},
        {[&] { return SmartPtr<Dorvel::IEventLog>(new Dorvel::CEventLogOracle(Connection(), Trace())); },
         L"begin pi_eventlog (:1,:2); end;"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        tarvish::Reset();
        sink->Clear();
        SmartPtr<Dorvel::IEventLog> const logs = c.make();
        EXPECT_TRUE(logs->GetLogs().empty());
        EXPECT_EQ(Commands(), (std::vector<std::wstring>{L"command 1: select LOGTYPE, LOGNAME from EVENTLOG"}));
        EXPECT_EQ(tarvish::LogOf(L"bind 1: "), (std::vector<std::wstring>{}));
        // The add is traced before the command exists, so also when it fails.
        tarvish::FailNext(L"execute", {true, 9, true, 2627, L"duplicate", L""});
        EXPECT_THROW(logs->AddEventLog(4294967295u, L"Security"), dbc::CDbNativeException);
        EXPECT_EQ(sink->Containing(L"[Dorvel::CEventLogBase::AddEventLog]  ", 0),
                  (std::vector<std::wstring>{L"[Dorvel::CEventLogBase::AddEventLog]  " + c.text +
                                             L" with parameters: ('-1', 'Security')"}));
        EXPECT_EQ(tarvish::LogOf(L"execute 1: " + c.text),
                  (std::vector<std::wstring>{L"execute 1: " + c.text + L" (4294967295, 'Security')"}));
        EXPECT_EQ(sink->Containing(L"[Dorvel::CEventLogBase::AddEventLog]  Exception\n", 2).size(), 1u);
    }
}

TEST_F(RecordWritersTest, AlertDeleterAsksBeforeEachOfItsTwoTransactions)
{
    Dorvel::CUaLogRecordDeleterOracle deleter(Connection(), Trace());
    Dorvel::TKeyRange const range{5, 9};
    struct Case {
        int stopAt; // 0: never asked to stop
        std::wstring operation;
        std::vector<std::wstring> executed;
        std::size_t commits;
    } const cases[] = {
        {1, L"Removal of archived alert records", {}, 0},
        {2, L"Removal of unused alert confirmations",
         {L"execute 1: begin pd_archivedUaLogRecord( :1, :2, :3, :4, :5 ); end; (3, 2, time 86400, 5, 9)"}, 1},
        {0, L"",
         {L"execute 1: begin pd_archivedUaLogRecord( :1, :2, :3, :4, :5 ); end; (3, 2, time 86400, 5, 9)",
          L"execute 1: begin pd_uselessConfirmation; end; ()"},
         2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.stopAt);
        tarvish::Reset();
        StopAt probe(c.stopAt);
        try {
            deleter.Delete(3, 2, _time_t(86400LL), range, 12345, c.stopAt ? &probe : nullptr);
            EXPECT_EQ(c.stopAt, 0);
        } catch (qe::Guard::CAbortOperationException const& e) {
            EXPECT_EQ(ValueText(e, "AbortOperationName"), c.operation);
            EXPECT_EQ(ValueText(e, "Description"), L"The caller asked the work to stop.");
            EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CUaLogRecordDeleterBase::CheckForAbort");
        }
        EXPECT_EQ(tarvish::LogOf(L"execute 1: "), c.executed);
        EXPECT_EQ(tarvish::LogOf(L"begin 1").size(), c.commits);
        EXPECT_EQ(tarvish::LogOf(L"commit 1").size(), c.commits);
    }

    // A transaction the caller left open is committed with the first unit: said so.
    tarvish::Reset();
    sink->Clear();
    Connection()->StartTransaction();
    deleter.Delete(3, 2, _time_t(86400LL), range, 0, nullptr);
    EXPECT_EQ(tarvish::LogOf(L"begin 1").size(), 2u);
    EXPECT_EQ(sink->Containing(L"[Dorvel::CUaLogRecordDeleterBase::Delete] the caller's open transaction", 1).size(),
              1u);
}

TEST_F(RecordWritersTest, TheCreatorsHandOutTheWritersOfTheirServerType)
{
    SmartPtr<Dorvel::IDBObjectCreator> const creator = Connection()->GetDBObjectCreator();
    creator->GetEventLog()->AddEventLog(1, L"x");
    creator->GetEventLogRec({{2, L"tg"}});
    creator->GetUaLogRec({});
    EXPECT_EQ(Commands(), (std::vector<std::wstring>{L"command 1: begin pi_eventlog (:1,:2); end;",
                                                     L"command 1: begin pi_eventlogrec (:1,:2, :3, :4); end;",
                                                     L"command 1: begin pi_ua2 (:1,:2,:3,:4); end;"}));
}

} // namespace

TEST(BatchJson, NumbersAndTimesAsTheServerReadsThem)
{
    struct Number {
        long long value;
        wchar_t const* text;
    } const numbers[] = {
        {0, L"0"}, {7, L"7"}, {-1, L"-1"}, {1234567890, L"1234567890"},
        {INT64_MAX, L"9223372036854775807"}, {INT64_MIN, L"-9223372036854775808"},
    };
    for (Number const& n : numbers) {
        std::wstring out = L"[";
        Dorvel::detail::BatchJsonNumber(out, n.value);
        EXPECT_EQ(out, std::wstring(L"[") + n.text);
    }
    struct Time {
        long long seconds;
        wchar_t const* text; // null: no faithful form
    } const times[] = {
        {0, L"\"1970-01-01 00:00:00\""},
        {-1, L"\"1969-12-31 23:59:59\""},
        {951782400, L"\"2000-02-29 00:00:00\""},
        {1798761599, L"\"2026-12-31 23:59:59\""},
        {-62135596800LL, L"\"0001-01-01 00:00:00\""},
        {253402300799LL, L"\"9999-12-31 23:59:59\""},
        {-62135596801LL, nullptr},
        {253402300800LL, nullptr},
    };
    for (Time const& t : times) {
        std::wstring out;
        bool const ok = Dorvel::detail::BatchJsonTime(out, t.seconds);
        EXPECT_EQ(ok, t.text != nullptr) << t.seconds;
        if (t.text) {
            EXPECT_EQ(out, t.text) << t.seconds;
        }
    }
}
