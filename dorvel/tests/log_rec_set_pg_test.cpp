// Log record sets, sequences and replacement strings through the SQL Server
// provider on the cluster with the system's log schema.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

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

// Rows are put into the tables with plain SQL or through the replacement string writer, then read
// back through the record sets and sequences over a held connection, so what the classes return is
// compared with known table contents. ReadAll shows the order a set needs: Open, GetCurrent until
// it gives false, Close. ParameterList turns plain parameters into the object list a record
// carries, with a new object for each of them.
Dorvel::TObjectList ParameterList(std::vector<Tiberan::CParameter> const& parameters)
{
    Dorvel::TObjectList list;
    for (auto const& p : parameters)
        list.emplace_back(new Tiberan::CParameter(p.m_order, p.m_value, p.m_semanticType));
    return list;
}

class LogRecSetPgTest : public testing::Test {
protected:
    // A failed statement marks the test as failed but doesn't stop it, and whatever was printed is
    // still returned.
    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = testsupport::PgCluster::Get().Psql(db.Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    std::vector<CRecord> ReadAll(SmartPtr<Dorvel::ILogRecSet> const& set)
    {
        set->Open();
        std::vector<CRecord> records;
        // GetCurrent both fetches a row and moves on, so the loop has no step of its own; false
        // ends it.
        for (CRecord r; set->GetCurrent(r);)
            records.push_back(r);
        set->Close();
        return records;
    }

    // Members are made in this order and destroyed in reverse. The connection needs the database's
    // name and the sink, so it must stay last; it is then also gone before the database object is.
    LogSchemaDatabase db;
    SmartPtr<TraceSink> sink{new TraceSink};
    HeldConnection held{sink, db.Name()};
};

TEST_F(LogRecSetPgTest, LimitedRequestPagesNewestFirstWithParameters)
{
    // 30 records one minute apart, newest last; record 25 of client 8.
    Sql("insert into eventlogrec (eventlogrecid, clientid, eventlogtype, timegenerated, eventid) "
        "select i, case when i = 25 then 8 else 7 end, 1, timestamp '2026-01-01' + i * interval '1 minute', 4000 + i "
        "from generate_series(1, 30) i");
    // Stored in the wrong order on purpose of the check below: the set must give parameter 1
    // first, and the NULL type must read as an empty text.
    Sql("insert into replacementstring values (29, 2, 'b', 'second'), (29, 1, null, 'first')");
    TMetaData const metaData{{1, L"eid"}, {6, L"ps"}, {2, L"tg"}};
    SmartPtr<Dorvel::ILogRecSet> set(new Dorvel::CEventLogRecSetMSSQL(
        held.Get(), held.Trace(), Request({NumberRule(L"eid", {4010}, 2)}, false, 6), metaData));
    // The limit of 6 keeps the newest six of the 30. Record 25 is among them although it belongs
    // to client 8, since the request has no rule on the client.
    std::vector<CRecord> const records = ReadAll(set);
    std::vector<int> ids;
    for (CRecord const& r : records) {
        // The elements follow metaData and not the table: event id, parameters, time.
        ASSERT_EQ(r.elements.size(), 3u);
        ids.push_back(r.elements[0]->value.as_int());
    }
    EXPECT_EQ(ids, (std::vector<int>{4030, 4029, 4028, 4027, 4026, 4025}));
    EXPECT_EQ(Params(records[1].elements[1]->value), (std::vector<std::wstring>{L"1||first", L"2|b|second"}));
    // Midnight is 1767225600, and record 30 lies 30 minutes or 1,800 seconds later.
    EXPECT_EQ(Params(records[0].elements[1]->value), (std::vector<std::wstring>{L"null"})) << "<ps/> has no parameters";
    // 2026-01-01 00:30 UTC.
    EXPECT_EQ(static_cast<long long>(records[0].elements[2]->value.as_time()), 1767227400LL);

    // After Close the set reads nothing and leaves the record alone.
    CRecord kept = records[0];
    EXPECT_FALSE(set->GetCurrent(kept));
    EXPECT_EQ(kept.elements.size(), 3u);
    // Opened again, it reads again.
    EXPECT_EQ(ReadAll(set).size(), 6u);
}

TEST_F(LogRecSetPgTest, AlertRecordsCarryOneConfirmationElement)
{
    Sql("insert into uaconfirmation (uaconfirmationid, time, confirmationusername, note) values "
        "(1, '2026-02-03 04:05:06', 'admin', 'looked at it'), (2, '2026-02-04 00:00:00', null, null)");
    Sql("insert into ua (uaid, clientid, eventlogtype, timegenerated, threatlevel, uaconfirmationid) values "
        "(1, 7, 2, '2026-02-01', 3, 1), (2, 7, 2, '2026-02-02', 4, null), (3, 7, 2, '2026-02-03', 5, 2)");
    // The confirmation field stands for three columns in the select, so five columns are read and
    // three elements must come out, with the threat level still last.
    TMetaData const metaData{{1, L"id"}, {7, L"ConfirmUAEvents"}, {1, L"tl"}};
    struct Case {
        Dorvel::TRequest::EConfirm confirm;
        // Confirmation 2 has a time but neither user nor note. It must still count as a
        // confirmation and gives 3|||1770163200|5, whereas alert 2 has none and gives the dash.
        std::vector<std::wstring> rows; // "id|user|note|time|threat" or "id|-|threat"
    } const cases[] = {
        {Dorvel::TRequest::ConfirmAny,
         {L"3|||1770163200|5", L"2|-|4", L"1|admin|looked at it|1770091506|3"}},
        {Dorvel::TRequest::ConfirmConfirmed, {L"3|||1770163200|5", L"1|admin|looked at it|1770091506|3"}},
        {Dorvel::TRequest::ConfirmNotConfirmed, {L"2|-|4"}},
    };
    for (Case const& c : cases) {
        SmartPtr<Dorvel::ILogRecSet> set(
            new Dorvel::CUaLogRecSetMSSQL(held.Get(), held.Trace(), Request({}, false, 10, c.confirm), metaData));
        std::vector<std::wstring> rows;
        for (CRecord const& r : ReadAll(set)) {
            EXPECT_EQ(r.elements.size(), 3u) << "three columns joined into one";
            std::wstring row = std::to_wstring(r.elements[0]->value.as_int()) + L"|";
            if (r.elements[1]->value.has_value()) {
                Dorvel::TObjectList const list = r.elements[1]->value;
                EXPECT_EQ(list.size(), 1u);
                SmartPtr<Tiberan::CConfirmedEvent const> e(list.at(0));
                row += e->m_userName + L"|" + e->m_note + L"|" + std::to_wstring(static_cast<long long>(e->m_time));
            } else {
                row += L"-";
            }
            rows.push_back(row + L"|" + std::to_wstring(r.elements[2]->value.as_int()));
        }
        EXPECT_EQ(rows, c.rows) << c.confirm;
    }
}

TEST_F(LogRecSetPgTest, AlertRecordSetWithoutConfirmationColumnsIsRefusedWhenMade)
{
    // It could not read a single row: refused before it runs anything.
    struct Case {
        // The second case has the right name with field type 0, where the test above uses 7: the
        // name alone doesn't make a confirmation field.
        TMetaData fields;
    } const cases[] = {{{{1, L"id"}}}, {{{0, L"ce"}, {1, L"id"}}}, {{}}};
    for (Case const& c : cases) {
        try {
            SmartPtr<Dorvel::ILogRecSet> set(new Dorvel::CUaLogRecSetMSSQL(held.Get(), held.Trace(), Request({}), c.fields));
            ADD_FAILURE() << "made";
        } catch (qe::Guard::CArgumentException const& e) {
            EXPECT_EQ(ValueText(e, "ArgumentName"), L"metaData");
            EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CUaLogRecSetMSSQL::CUaLogRecSetMSSQL");
        }
    }
    EXPECT_THROW(Dorvel::CUaLogRecSetOracle(held.Get(), held.Trace(), Request({}), {{1, L"id"}}),
                 qe::Guard::CArgumentException);
}

TEST_F(LogRecSetPgTest, ParametersColumnThatIsNotADocumentReadsAsNull)
{
    Sql("create table odd (n integer, v text); insert into odd values (1, 'not xml'), (2, '<ps>'), (3, null), "
        "(4, '<x><ps/></x>'), (5, '<ps><p o=\"1\" t=\"\" v=\"ok\"/></ps>')");
    // LastRecordProperty supplies the order for a limited request, so the rows come back from 5
    // down to 1. Row 4 reads as null because ps is there but isn't the root element.
    ColumnMap const map{{L"n", L"n"}, {L"ps", L"v"}, {L"LastRecordProperty", L"n desc"}};
    Dorvel::CLogRecSet set(held.Get(), held.Trace(), false);
    set.CreateMSSQLText(Request({}, false, 10), {{1, L"n"}, {6, L"ps"}}, map, L"odd");
    set.Open();
    std::vector<std::wstring> got;
    for (CRecord r; set.GetCurrent(r);)
        got.push_back(std::to_wstring(r.elements[0]->value.as_int()) + L":" + Params(r.elements[1]->value).front());
    set.Close();
    EXPECT_EQ(got, (std::vector<std::wstring>{L"5:1||ok", L"4:null", L"3:null", L"2:null", L"1:null"}));
}

TEST_F(LogRecSetPgTest, ReplacementStringsWrittenOneCallEachAndReadBackThroughTheView)
{
    Sql("insert into eventlogrec (eventlogrecid, clientid, eventlogtype) values (1, 7, 1), (2, 7, 1)");
    Sql("insert into ua (uaid, clientid, eventlogtype) values (1, 7, 2)");
    TMetaData const metaData{{1, L"eid"}, {6, L"Parameters"}};
    // The texts try what could break on the way: quotes in the SQL statement, markup characters in
    // the document, characters beyond 16 bits, and a tab and line end, which XML turns into blanks
    // in an attribute unless they are written as references.
    std::vector<Tiberan::CParameter> const parameters{
        {1, L"a \"quoted\" 'text' with < and & and >", L"quote"},
        {2, L"\U0001F600 \U00010348 past U+FFFF, tab\tnew\nline", L""},
        {3, L"", L"empty"},
    };
    struct Case {
        bool alertLog;
        char const* table;
        char const* function;
    } const cases[] = {{false, "replacementstring", "get_ps"}, {true, "uareplacementstring", "get_uaps"}};
    for (Case const& c : cases) {
        Dorvel::CReplacementStringMSSQL writer(held.Get(), held.Trace(), metaData, c.alertLog);
        SmartPtr<Dorvel::ILogRecord> record(new ValueRecord({_value_t(1), _value_t(ParameterList(parameters))}));
        writer.AddString(1, record);
        // The bool counts as 1, so the key is 1 for the alert log, where one record exists, and 2
        // for the event log.
        writer.AddString(2 - c.alertLog,
                         SmartPtr<Dorvel::ILogRecord>(new ValueRecord({_value_t(1), _value_t(Dorvel::TObjectList())})));
        // count(semantictype) skips NULL, so 2 out of 3 shows that the empty type was not stored
        // as an empty text.
        EXPECT_EQ(Sql(std::string("select count(*), count(semantictype), min(orderparam) from ") + c.table +
                      " group by 1 = 1"),
                  "3|2|1")
            << "one row per parameter, an empty type stored as NULL, nothing for the empty list";

        Dorvel::CLogRecSet set(held.Get(), held.Trace(), c.alertLog);
        std::wstring const key = c.alertLog ? L"uaid" : L"eventlogrecid";
        std::wstring const function = c.alertLog ? L"dbo.get_uaps(" : L"dbo.get_ps(";
        ColumnMap const map{{L"ps", function + key + L")"}};
        // The request has no rules, so the text gets no condition of its own and the where clause
        // can be passed along with the view's name.
        set.CreateMSSQLText(Request({}), {{6, L"ps"}}, map,
                            std::wstring(c.alertLog ? L"ServiceUaLog" : L"ServiceEventLogs") + L" where " + key + L" = 1");
        set.Open();
        CRecord r;
        ASSERT_TRUE(set.GetCurrent(r));
        set.Close();
        EXPECT_EQ(Params(r.elements[0]->value),
                  (std::vector<std::wstring>{L"1|quote|" + parameters[0].m_value, L"2||" + parameters[1].m_value,
                                             L"3|empty|"}))
            << c.function;
    }
}

TEST_F(LogRecSetPgTest, SequencesReadTheLastIdentityWithoutUsingItUp)
{
    Dorvel::CLogRecordSequenceMSSQL events(held.Get(), held.Trace(), false);
    Dorvel::CLogRecordSequenceMSSQL alerts(held.Get(), held.Trace(), true);
    Sql("insert into eventlogrec (clientid, eventlogtype) select 7, 1 from generate_series(1, 5)");
    Sql("insert into ua (clientid, eventlogtype) select 7, 1 from generate_series(1, 2)");
    EXPECT_EQ(events.GetCurrentID(), 5);
    EXPECT_EQ(events.GetCurrentID(), 5);
    EXPECT_EQ(alerts.GetCurrentID(), 2);
    // If the earlier read had used up an identity value, this row would get 4 and not 3.
    Sql("insert into ua (clientid, eventlogtype) values (7, 1)");
    EXPECT_EQ(alerts.GetCurrentID(), 3);
}

// The base's query form, to see a query without rows.
class AnyQuerySequence : public Dorvel::CLogRecordSequenceMSSQL {
public:
    using CLogRecordSequenceMSSQL::CLogRecordSequenceMSSQL;
    // Makes the base's overload that takes a query text callable from the test.
    std::int64_t Query(std::wstring const& text) { return GetCurrentID(text); }
};

TEST_F(LogRecSetPgTest, SequenceQueryWithoutRowGivesZero)
{
    AnyQuerySequence sequence(held.Get(), held.Trace(), false);
    // The table is empty in this test, so the query gives no row. The next query returns the
    // largest 64-bit value, which a narrower or floating type on the way would change.
    EXPECT_EQ(sequence.Query(L"select eventlogrecid from eventlogrec"), 0);
    EXPECT_EQ(sequence.Query(L"select 9223372036854775807"), 9223372036854775807LL);
}

} // namespace
