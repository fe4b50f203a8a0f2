// The log stores on the cluster with the system's schema: records written
// through the writers and read back through the record sets field by field,
// the event-log list, the failures the database reports, and a client's
// records archived and deleted while another's stay.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "dbc/exceptions.h"
#include "dorvel/archive.h"
#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "dorvel/log_rec_set.h"
#include "dorvel/object_creator.h"
#include "dorvel/request.h"
#include "dorvel_test_support.h"
#include "log_record_helpers.h"
#include "log_schema.h"
#include "qe/guard.h"
#include "request_test_support.h"
#include "tiberan/log_values.h"
#include "wide_text.h"

namespace {

using dorvel_test::LogRecord;
using dorvel_test::Params;
using dorvel_test::StopAt;
using dorvel_test::TraceSink;
using dorvel_test::ValueText;
using dorvel_test::Wide;
using Dorvel::CRecord;
using Dorvel::TMetaData;

// Every field the writers know, in the writers' index order.
TMetaData const kEventLogFields = {
    {2, L"TimeGenerated"}, {2, L"TimeWritten"}, {1, L"EventID"},    {0, L"EventMessage"}, {1, L"EventType"},
    {0, L"EventTypeDescription"}, {1, L"Category"}, {0, L"CategoryMessage"}, {0, L"SourceName"},
    {0, L"ComputerName"},  {0, L"UserSID"},     {0, L"UserName"},   {0, L"DomainName"},   {3, L"Data"},
    {1, L"TypeOS"},        {1, L"Order"},       {6, L"Parameters"}, {1, L"ThreatLevel"},
};
// These positions, the 15 in ExpectSame and the order of FullValues all follow kEventLogFields.
// Moving or inserting an entry there means changing them together.
constexpr std::size_t kParameters = 16;
constexpr std::size_t kData = 13;

// The values of record i: all fields set, markup and non-ASCII included.
std::vector<_value_t> FullValues(int i)
{
    // The number i runs through the whole record, so a test can tell from a value which record it
    // holds. Record 3 has event id 4003, event type 3, category 3, order 3 and threat level 3;
    // record 6 has 4006, 1, 6, 6 and 2. The binary value is built with an explicit length of 3,
    // because its first byte is NUL and would otherwise end the text at once.
    std::wstring const n = std::to_wstring(i);
    return {_value_t(_time_t(1767225600LL + i)),
            _value_t(_time_t(1767225600LL + i + 1)),
            _value_t(4000 + i),
            _value_t(L"message <" + n + L"> & \"quoted\""),
            _value_t(i % 5),
            _value_t(L"Type é" + n),
            _value_t(i % 7),
            _value_t(L"category " + n),
            _value_t(L"source " + n),
            _value_t(L"host" + n),
            _value_t(L"S-1-5-21-" + n),
            _value_t(L"user" + n),
            _value_t(L"DOMAIN"),
            _value_t(std::string("\x00\xff\x01", 3) + std::to_string(i)),
            _value_t(i % 3),
            _value_t(i),
            _value_t(L"<ps><p o=\"1\" t=\"path\" v=\"C:\\a&amp;b\"/><p o=\"2\" t=\"\" v=\"&#10;" + n + L"&lt;\"/></ps>"),
            _value_t(i % 4)};
}

// Compares one read-back record (elements in kEventLogFields order) with what was sent.
void ExpectSame(CRecord const& record, std::vector<_value_t> const& sent, std::size_t first = 0)
{
    // The loop runs over what was sent, so elements past those are not looked at and the caller
    // checks them itself. When other fields were read ahead of the writers' ones, first skips
    // them.
    for (std::size_t k = 0; k < sent.size(); ++k) {
        SCOPED_TRACE(k);
        _value_t const& got = record.elements.at(first + k)->value;
        // Parameters go in as an XML document but come back in a parsed form, so they are compared
        // through the text that Params makes of them, with the entities resolved.
        if (k == kParameters) {
            // A record sent without a document is expected to read back as the single text "null",
            // which differs from an empty list.
            if (!sent[k].has_value()) {
                EXPECT_EQ(Params(got), std::vector<std::wstring>{L"null"});
                continue;
            }
            // Element 15 is the order, which FullValues sets to i, so the number inside the
            // document can be rebuilt from it. For i = 3 the second parameter is expected as 2, an
            // empty type, a line break and "3<".
            std::wstring const n = std::to_wstring(static_cast<int>(sent[15]));
            EXPECT_EQ(Params(got), (std::vector<std::wstring>{L"1|path|C:\\a&b", L"2||\n" + n + L"<"}));
            continue;
        }
        // A fatal assertion leaves only this helper, not the test that called it. It also keeps
        // the conversions below away from a value missing on one side only.
        ASSERT_EQ(got.has_value(), sent[k].has_value());
        if (!got.has_value())
            continue;
        // The binary field is compared as bytes, since it holds NUL and 0xff. The others are
        // compared as wide text, so numbers and times need no case of their own.
        if (k == kData)
            EXPECT_EQ(static_cast<std::string>(got), static_cast<std::string>(sent[k]));
        else
            EXPECT_EQ(got.as_wstring(), sent[k].as_wstring());
    }
}

// Each test gets its own fixture object and with it its own m_db, while the cluster comes from a
// shared Get(). The tests count rows over whole tables and rely on starting without records of
// another test. One connection is held from SetUp to TearDown, and the writers and readers made by
// m_creator come from it.
class RecordWritersPgTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::wstring password = dorvel_test::StorePassword();
        m_pool = Dorvel::GetConnectionManager(dorvel_test::LocatorWith(m_sink), 1, dbc::ServerTypeMSSQL,
                                              dorvel_test::StoreUser(), qe::SecureBuf<wchar_t>(password),
                                              Wide(m_cluster.SocketFolder()), Wide(m_db.Name()));
        m_pool->Connect();
        // The connection is kept for the length of the test because the creator is taken from it,
        // and because a transaction started on it has to cover the writers made later.
        m_held.reset(new Dorvel::CScopedDBConnection(m_pool->GrabFreeConnection()));
        m_creator = (*m_held)->GetDBObjectCreator();
    }
    void TearDown() override
    {
        // Given up in the reverse order of SetUp: the creator, then the connection it came from,
        // then the pool.
        m_creator.Release();
        m_held.reset();
        m_pool->Disconnect();
    }

    // Runs a statement through psql, in a session apart from the pool's. It therefore sees what
    // the code under test has committed, and still works when the pool's session has been ended. A
    // failing statement marks the test as failed but does not stop it.
    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = m_cluster.Psql(m_db.Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        // Only line breaks at the end go, so a single value compares equal to plain text, while
        // breaks inside a value stay.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // GetCurrent both hands out a record and moves on, and returns false past the last one. The
    // set has to be opened before the loop and is closed after it, so callers pass one that is not
    // yet open.
    std::vector<CRecord> ReadAll(SmartPtr<Dorvel::ILogRecSet> const& set)
    {
        set->Open();
        std::vector<CRecord> records;
        for (CRecord r; set->GetCurrent(r);)
            records.push_back(r);
        set->Close();
        return records;
    }
    // A request without rules or a row limit selects each record.
    SmartPtr<Dorvel::TRequest> Everything() { return dorvel_test::Request({}); }

    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    // Handed to the pool in SetUp and kept here, so that tests can look up what was traced,
    // including the SQL text.
    SmartPtr<TraceSink> m_sink{new TraceSink};
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    std::unique_ptr<Dorvel::CScopedDBConnection> m_held;
    SmartPtr<Dorvel::IDBObjectCreator> m_creator;
};

TEST_F(RecordWritersPgTest, EventRecordsRoundTripEveryField)
{
    SmartPtr<Dorvel::IEventLogRec> writer = m_creator->GetEventLogRec(kEventLogFields);
    // Before the first record the writer has no id to give and answers 0.
    EXPECT_EQ(writer->GetEventLogRecId(), 0);
    std::vector<_value_t> const full = FullValues(3);
    std::vector<_value_t> const empty(kEventLogFields.size());
    writer->AddEventLogRec(9, 2, LogRecord(full));
    std::int64_t const first = writer->GetEventLogRecId();
    // The second record has a value slot for each field but nothing in them. It must still be
    // stored and take the next id.
    writer->AddEventLogRec(9, 2, LogRecord(empty));
    EXPECT_GT(first, 0);
    EXPECT_EQ(writer->GetEventLogRecId(), first + 1);
    // Empty values are NULL columns, not empty texts.
    EXPECT_EQ(Sql("select count(*) from eventlogrec where eventmessage is null and data is null and "
                  "timegenerated is null and threatlevel is null"),
              "1");
    // Looks at the table itself, not through the reader: the document must have been split into
    // one row per parameter, with entities resolved. The empty type shows as nothing between the
    // colons; a NULL would show as a dash.
    EXPECT_EQ(Sql("select string_agg(orderparam || ':' || coalesce(semantictype, '-') || ':' || value, ',' "
                  "order by orderparam) from replacementstring"),
              "1:path:C:\\a&b,2::\n3<");

    // The reader knows fields that the writer does not take. They are appended, so the writers'
    // fields keep positions 0 to 17 and the two extra ones land at 18 and 19.
    TMetaData read = kEventLogFields;
    read.push_back({0, L"EventLogType"});
    read.push_back({0, L"AgentName"});
    SmartPtr<Dorvel::ILogRecSet> set(m_creator->GetEventLogRecSet(Everything(), read));
    std::vector<CRecord> const records = ReadAll(set);
    ASSERT_EQ(records.size(), 2u);
    for (CRecord const& r : records) {
        // The request asks for no order, so the event id tells the two records apart: 4003 in the
        // full one, no value in the other.
        bool const isFull = r.elements[2]->value.has_value();
        ExpectSame(r, isFull ? full : empty);
        EXPECT_EQ(r.elements[18]->value.as_wstring(), L"2");
        EXPECT_EQ(r.elements[19]->value.as_wstring(), L"Vantorel");
    }
}

TEST_F(RecordWritersPgTest, AlertRecordsRoundTripWithTheirTextIdAndConfirmation)
{
    SmartPtr<Dorvel::IUaLogRec> writer = m_creator->GetUaLogRec(kEventLogFields);
    std::vector<_value_t> const full = FullValues(5);
    // Unlike the event writer, which is asked for the id afterwards, the alert writer returns it
    // from the call. The client id is negative to show that the sign survives.
    std::int64_t const a = writer->AddUaLogRec(-3, 4, L"batch 11", LogRecord(full));
    std::int64_t const b = writer->AddUaLogRec(-3, 4, L"", LogRecord(std::vector<_value_t>(kEventLogFields.size())));
    EXPECT_GT(a, 0);
    EXPECT_EQ(b, a + 1);
    // The text argument is kept as sent; an empty one is empty, not NULL.
    EXPECT_EQ(Sql("select string_agg(uaid || '=' || coalesce(uataskid, 'NULL'), ',' order by uaid) from ua"),
              std::to_string(a) + "=batch 11," + std::to_string(b) + "=");
    EXPECT_EQ(Sql("select count(*) from ua where logtype = 4 and clientid = -3"), "2");
    // The confirmation is put in by hand and then tied to the first alert only, so the second
    // shows what an unconfirmed alert reads as.
    Sql("insert into uaconfirmation (uaconfirmationid, time, confirmationusername, note) values "
        "(1, '2026-02-01 10:00:00.250', 'alice', null)");
    Sql("update ua set uaconfirmationid = 1 where uaid = " + std::to_string(a));

    // The field ID reads the uaid column, while the field UAID reads the text kept in uataskid.
    // With these two in front, the writers' fields start at element 2, hence the 2 passed to
    // ExpectSame.
    TMetaData read = {{4, L"ID"}, {0, L"UAID"}};
    read.insert(read.end(), kEventLogFields.begin(), kEventLogFields.end());
    read.push_back({7, L"ConfirmUAEvents"});
    SmartPtr<Dorvel::ILogRecSet> set(m_creator->GetUaLogRecSet(Everything(), read));
    std::vector<CRecord> const records = ReadAll(set);
    ASSERT_EQ(records.size(), 2u);
    for (CRecord const& r : records) {
        ASSERT_EQ(r.elements.size(), read.size());
        long long const id = static_cast<long long>(r.elements[0]->value);
        _value_t const& confirmation = r.elements.back()->value;
        if (id == a) {
            EXPECT_EQ(r.elements[1]->value.as_wstring(), L"batch 11");
            ExpectSame(r, full, 2);
            auto const events = static_cast<Dorvel::TObjectList>(confirmation);
            ASSERT_EQ(events.size(), 1u);
            SmartPtr<Tiberan::CConfirmedEvent const> event(events[0]);
            EXPECT_EQ(event->m_userName, L"alice");
            // The note was stored as NULL and reads as an empty text.
            EXPECT_EQ(event->m_note, L"");
            // The stored time is 2026-02-01 10:00:00.250, taken as UTC. The quarter second is
            // dropped, which leaves 1769940000 whole seconds.
            EXPECT_EQ(static_cast<long long>(event->m_time), 1769940000LL);
        } else {
            EXPECT_EQ(id, b);
            // An alert without a confirmation has no value at all here, not an empty list.
            EXPECT_FALSE(confirmation.has_value());
            ExpectSame(r, std::vector<_value_t>(kEventLogFields.size()), 2);
        }
    }
}

TEST_F(RecordWritersPgTest, TheEventLogListKeepsTheFirstNameOfEachType)
{
    SmartPtr<Dorvel::IEventLog> logs = m_creator->GetEventLog();
    EXPECT_TRUE(logs->GetLogs().empty());
    logs->AddEventLog(2, L"Application");
    // The largest unsigned 32-bit type comes back as -1, the signed number with the same bits, and
    // so stands first in the expected list.
    logs->AddEventLog(4294967295u, L"Top");
    logs->AddEventLog(2, L"Renamed"); // known already: no error, no change
    // Two names for one type are inserted directly, past AddEventLog, which ignores a type it
    // already knows. The list must then settle for one of them itself.
    Sql("insert into eventlog values (7, 'first'), (7, 'second')");
    EXPECT_EQ(logs->GetLogs(), (Dorvel::TEventLogs{{-1, L"Top"}, {2, L"Application"}, {7, L"first"}}));
    // The writers file the log's name with each record.
    m_creator->GetEventLogRec({{2, L"tg"}})->AddEventLogRec(1, 2, LogRecord({_value_t()}));
    // The record was given only log type 2, so the name was looked up. It is the first one added,
    // not "Renamed".
    EXPECT_EQ(Sql("select logname from serviceeventlogs"), "Application");
}

TEST_F(RecordWritersPgTest, WhatTheDatabaseReportsLeavesAsTheRuleSays)
{
    // The fields can also be given by short names. These sixteen stop before the parameters and
    // the threat level.
    TMetaData const fields = {{2, L"tg"}, {2, L"tw"}, {1, L"eid"}, {0, L"em"}, {1, L"et"}, {0, L"etd"},
                              {1, L"c"},  {0, L"cm"}, {0, L"sn"},  {0, L"cn"}, {0, L"us"}, {0, L"un"},
                              {0, L"dn"}, {3, L"d"},  {1, L"os"},  {1, L"o"}};
    std::vector<_value_t> values = FullValues(1);
    // A record must bring as many values as the writer has fields, so the last two of the eighteen
    // are cut off.
    values.resize(fields.size());
    SmartPtr<Dorvel::IEventLogRec> events = m_creator->GetEventLogRec(fields);

    // A constraint the schema enforces: the provider's error, unchanged.
    Sql("create unique index eventlogrec_order on eventlogrec (clientid, orderrecord)");
    // The first record satisfies the new index. The second has the same client and order and must
    // be refused.
    events->AddEventLogRec(1, 1, LogRecord(values));
    try {
        events->AddEventLogRec(1, 1, LogRecord(values));
        ADD_FAILURE() << "stored twice";
    } catch (dbc::CDbNativeException const& e) {
        EXPECT_EQ(ValueText(e, "ERROR"), L"2627");
        EXPECT_EQ(ValueText(e, "DbError"), L"9");
    }

    // A procedure that raises: an unclassified error, so a lost connection.
    // The alert ids are 32 bits wide; past that the procedure refuses.
    SmartPtr<Dorvel::IUaLogRec> alerts = m_creator->GetUaLogRec({{2, L"tg"}});
    // The sequence is moved so that the next id is 2147483647, the largest signed 32-bit number.
    // That alert is still stored, and the one after it would need 2147483648.
    Sql("select setval(pg_get_serial_sequence('ua', 'uaid'), 2147483646)");
    EXPECT_EQ(alerts->AddUaLogRec(1, 1, L"x", LogRecord({_value_t()})), 2147483647);
    try {
        alerts->AddUaLogRec(1, 1, L"x", LogRecord({_value_t()}));
        ADD_FAILURE() << "an id past 32 bits";
    } catch (qe::Guard::CDBConnectionLostException const& e) {
        EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CUaLogRecBase::AddUaLogRec");
        EXPECT_NE(ValueText(e, "DbErrorText").find(L"does not fit"), std::wstring::npos);
    }
    // One row remains, so the refused alert left nothing behind.
    EXPECT_EQ(Sql("select count(*) || ' ' || max(uaid) from ua"), "1 2147483647");

    // The server ends the session: a lost connection too; nothing reconnects.
    Sql("select pg_terminate_backend(pid) from pg_stat_activity where datname = '" + m_db.Name() +
        "' and pid <> pg_backend_pid()");
    // The same writer is used on its dead connection. It has to report the loss rather than
    // connect again by itself.
    EXPECT_THROW(events->AddEventLogRec(2, 1, LogRecord(values)), qe::Guard::CDBConnectionLostException);
    // The two traces are those of the event writer: the duplicate record and the ended session.
    // The refused alert is traced under its own function's name.
    EXPECT_EQ(m_sink->Containing(L"[Dorvel::CEventLogRecBase::AddEventLogRec]  Exception\n", 2).size(), 2u);
}

TEST_F(RecordWritersPgTest, RequestsOnLogNameAndThreatLevelAndTheNewestFirst)
{
    Sql("insert into eventlog values (1, 'Security'), (2, 'System')");
    SmartPtr<Dorvel::IEventLogRec> writer = m_creator->GetEventLogRec(kEventLogFields);
    // Even records go to log 1, Security, and odd ones to log 2, System. Threat level 3 falls on
    // 3, 7, 11 up to 27, all odd, which gives the seven ids of the first case. The newest three of
    // Security are 28, 26 and 24.
    for (int i = 0; i < 30; ++i)
        writer->AddEventLogRec(1, 1 + i % 2, LogRecord(FullValues(i)));
    TMetaData const read = {{1, L"eid"}, {2, L"tg"}};
    using dorvel_test::NumberRule;
    using dorvel_test::Request;
    using dorvel_test::StringRule;
    struct Case {
        char const* name;
        SmartPtr<Dorvel::TRequest> request;
        std::vector<int> eventIds;
    } const cases[] = {
        {"log name System, threat level 3",
         Request({StringRule(L"eln", {L"System"}, 0, 0, true, false, Dorvel::CRule::LinkNone),
                  NumberRule(L"tl", {3}, 0)}),
         {4003, 4007, 4011, 4015, 4019, 4023, 4027}},
        {"the ten newest", Request({}, false, 10), {4029, 4028, 4027, 4026, 4025, 4024, 4023, 4022, 4021, 4020}},
        {"the newest three of the long name's log",
         Request({StringRule(L"EventLogName", {L"Security"}, 0, 0, true, false, Dorvel::CRule::LinkNone)}, false, 3),
         {4028, 4026, 4024}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> ids;
        for (CRecord const& r : ReadAll(m_creator->GetEventLogRecSet(c.request, read)))
            ids.push_back(r.elements[0]->value.as_int());
        // Without a row limit no order is promised, so the ids are sorted before comparing. With a
        // limit the order is part of what is tested and stays as it came.
        if (c.request->rowLimit == 0)
            std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.eventIds);
    }
    EXPECT_EQ(ReadAll(m_creator->GetEventLogRecSet(Request({}), read)).size(), 30u) << "no limit: all";
    // The limit and the order must reach the server inside the statement, rather than being
    // applied to rows already fetched. Only the case of the ten newest has no condition, so this
    // exact text appears once.
    EXPECT_EQ(m_sink->Containing(L"select top(10) eventid,timegenerated from ServiceEventLogs order by "
                                 L"timegenerated desc")
                  .size(),
              1u);
}

// A console pages newest first: each request asks for the 1,000 newest at
// or before the oldest time it has seen, and drops the records of that
// time it already has. Pairs of records share a time, so page ends fall on
// ties too.
TEST_F(RecordWritersPgTest, PagingNewestFirstLosesAndRepeatsNothing)
{
    constexpr int kRecords = 10000;
    // The integer division gives records 2k and 2k+1 the same second. They are inserted in random
    // order, so a reader that merely returned rows as stored would fail.
    Sql("insert into eventlogrec (clientid, eventlogtype, timegenerated, orderrecord) "
        "select 1, 1, timestamp '2026-01-01' + (i / 2) * interval '1 second', i "
        "from (select i from generate_series(0, " + std::to_string(kRecords - 1) + ") i order by random()) s");
    TMetaData const read = {{2, L"tg"}, {1, L"o"}};
    std::vector<int> seen(kRecords, 0);
    std::vector<int> order;
    long long oldest = 0;
    std::vector<int> atOldest; // the records of the oldest time seen
    int pages = 0;
    // The bound of 100 pages ends the test if paging stops making progress.
    for (bool more = true; more && pages < 100; ++pages) {
        auto request = pages == 0 ? dorvel_test::Request({}, false, 1000)
                                  : dorvel_test::Request({dorvel_test::TimeRule(L"tg", 8, 0, oldest, false,
                                                                                Dorvel::CRule::LinkNone)},
                                                         false, 1000);
        std::vector<CRecord> const page = ReadAll(m_creator->GetEventLogRecSet(request, read));
        // A page that is not full is the last one.
        more = page.size() == 1000;
        for (CRecord const& r : page) {
            long long const t = static_cast<long long>(r.elements[0]->value.as_time());
            int const o = r.elements[1]->value.as_int();
            // The next page starts at the oldest time again, so records of that time come back.
            // Time alone cannot decide, since a tied record might not have been seen yet; the
            // order number tells.
            if (t == oldest && std::find(atOldest.begin(), atOldest.end(), o) != atOldest.end())
                continue;
            // A new, older time starts a new list. Only the ties at the very end of a page matter
            // to the next request.
            if (t != oldest)
                atOldest.clear();
            oldest = t;
            atOldest.push_back(o);
            ++seen.at(static_cast<std::size_t>(o));
            order.push_back(o);
        }
    }
    // Counts the records seen exactly once, so both a lost and a repeated record lower the number.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kRecords) << "each record exactly once";
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kRecords));
    // Half the order number is the record's second. Equal neighbours are allowed, because the two
    // records of a pair may come in either order.
    for (std::size_t i = 1; i < order.size(); ++i)
        ASSERT_LE(order[i] / 2, order[i - 1] / 2) << "newest first";
    // The first page brings 1000 new records and each later full one 998, as two are repeats. Ten
    // pages give 9982, and the eleventh holds the last 18 and two repeats, which is short of 1000
    // and ends the loop.
    EXPECT_EQ(pages, 11);
}

TEST_F(RecordWritersPgTest, ArchivingOneClientLeavesTheOtherClientsInterleavedRecords)
{
    SmartPtr<Dorvel::IEventLogRec> events = m_creator->GetEventLogRec(kEventLogFields);
    SmartPtr<Dorvel::IUaLogRec> alerts = m_creator->GetUaLogRec(kEventLogFields);
    // Client ids are unsigned: the archived one lies above the signed range.
    constexpr ULONG kArchived = 3000000000u;
    for (int i = 0; i < 200; ++i) {
        // Odd records belong to the archived client and even ones to client 12, so their rows
        // alternate in both tables. The writers take a signed id: 3000000000 less 2^32 is
        // -1294967296.
        int const client = i % 2 ? static_cast<std::int32_t>(kArchived) : 12;
        events->AddEventLogRec(client, 1, LogRecord(FullValues(i)));
        alerts->AddUaLogRec(client, 1, L"b", LogRecord(FullValues(i)));
    }
    TMetaData const read = {{1, L"eid"}, {6, L"ps"}, {7, L"ce"}};
    _time_t const bound(1893456000LL); // 2030
    struct Log {
        char const* name;
        SmartPtr<Dorvel::ILogRecSetArch> reader;
        char const* table;
    } const logs[] = {
        {"events", m_creator->GetEventLogRecSetArch(read), "eventlogrec"},
        {"alerts", m_creator->GetUaLogRecSetArch(read), "ua"},
    };
    for (Log const& log : logs) {
        SCOPED_TRACE(log.name);
        ASSERT_TRUE(log.reader->Open(kArchived, 1, 1000000, bound));
        int count = 0;
        for (CRecord r; log.reader->GetCurrent(r, nullptr);) {
            // The event id is 4000 + i, so an even one would be a record of client 12.
            EXPECT_EQ(r.elements[0]->value.as_int() % 2, 1);
            ++count;
        }
        EXPECT_EQ(count, 100);
        // Close hands back the deleter for the archive just read, so the deletion comes only after
        // all records have been fetched.
        log.reader->Close()->Delete(0, nullptr);
        std::string const t = log.table;
        // Stored as the integer with the same 32 bits.
        EXPECT_EQ(Sql("select count(*) from " + t + " where clientid = -1294967296"), "0");
        EXPECT_EQ(Sql("select count(*) from " + t + " where clientid = 12"), "100");
    }
    // Each record has two parameters. The 100 alerts left account for 200 rows, so the parameters
    // of the archived ones went with them; the events below are the same.
    EXPECT_EQ(Sql("select count(*) from uareplacementstring"), "200");
    EXPECT_EQ(Sql("select count(*) from replacementstring"), "200");
}

TEST_F(RecordWritersPgTest, UnusedConfirmationsGoOnlyOnceTheyAreOlderThanTheGracePeriod)
{
    // What counts for the grace period is the created column, not the time of the confirmation,
    // which is the same for all three.
    Sql("insert into uaconfirmation (uaconfirmationid, time, confirmationusername, created) values "
        "(1, now(), 'old, unused', (now() at time zone 'utc') - interval '2 hours'), "
        "(2, now(), 'new, not yet applied', now() at time zone 'utc'), "
        "(3, now(), 'old, in use', (now() at time zone 'utc') - interval '2 hours')");
    // The first is archived; the second, after the time bound, stays.
    Sql("insert into ua (clientid, eventlogtype, timegenerated, uaconfirmationid) values "
        "(1, 1, '2020-01-01', null), (1, 1, '2031-01-01', 3)");
    SmartPtr<Dorvel::ILogRecordDeleter> deleter = m_creator->GetUaLogRecordDeleter();
    _time_t const bound(1767225600LL);

    // Stopped before anything: nothing changes.
    StopAt first(1);
    // StopAt counts the points at which the deleter asks whether to go on: 1 stops at the first, 2
    // at the second, and 0 does not stop it.
    EXPECT_THROW(deleter->Delete(1, 1, bound, {0, 1000}, 0, &first), qe::Guard::CAbortOperationException);
    EXPECT_EQ(Sql("select count(*) from ua"), "2");
    // Stopped between the two: the records go, the confirmations stay.
    StopAt second(2);
    EXPECT_THROW(deleter->Delete(1, 1, bound, {0, 1000}, 0, &second), qe::Guard::CAbortOperationException);
    EXPECT_EQ(Sql("select count(*) from ua"), "1");
    EXPECT_EQ(Sql("select count(*) from uaconfirmation"), "3");
    // Not stopped: of the unused ones only the old goes.
    StopAt never(0);
    // The record within the bound is gone already, so this run shows that unused confirmations are
    // cleared even when there is no record left to delete.
    deleter->Delete(1, 1, bound, {0, 1000}, 0, &never);
    // Confirmation 2 is unused but too new, and 3 is old but still held by the alert of 2031.
    EXPECT_EQ(Sql("select string_agg(uaconfirmationid::text, ',' order by 1) from uaconfirmation"), "2,3");
}

// Record i of the restore table: every kind of value a held record carries,
// and parameters documents of every form: the plain one (entities, leading
// zeros, non-ASCII, backslashes), other attribute orders, a declaration,
// character references, line breaks, not a document, none.
std::vector<_value_t> VariedValues(int i)
{
    std::vector<_value_t> v = FullValues(i);
    std::wstring const n = std::to_wstring(i);
    std::wstring const documents[] = {
        L"<ps><p o=\"1\" t=\"a\" v=\"" + n + L"\"/><p o=\"2\" t=\"\" v=\"x &amp; &lt;y&gt; &quot;q&quot; &apos;s&apos; &#9;&#10;&#13;\"/></ps>",
        L"<ps/>",
        L"<ps></ps>",
        L"<ps><p v=\"late\" o=\"3\" t=\"b\"/></ps>",
        L"<?xml version=\"1.0\"?><ps><p o=\"1\" t=\"a\" v=\"declared\"/></ps>",
        L"<ps><p o=\"1\" t=\"tab\tin\" v=\"line\nbreak\"/></ps>",
        L"<ps><p o=\"1\" t=\"a\" v=\"&#65;&#x42;\"/></ps>",
        L"not a document <ps>",
        L"",
        L"<ps><p o=\"0012\" t=\"\u00e9\U0001F600\" v=\"\\back\\slash\\\"/><p o=\"2\" t=\"a\" v=\"\"/></ps>",
    };
    // The document goes by i % 10 and the changes below by other divisors, so a long run of
    // records mixes the forms. The empty text at position 8 stands for no document and is sent as
    // a missing value.
    std::wstring const& document = documents[i % 10];
    v[kParameters] = document.empty() ? _value_t() : _value_t(document);
    // The NUL is added as a one-character string, since a literal would end at it. Tabs, quotes,
    // backslashes and line breaks are characters a bulk text format has to escape.
    if (i % 3 == 0)
        v[3] = _value_t(L"tab\t\"quote\" back\\slash\nline " + n + std::wstring(1, L'\0') + L"after a NUL");
    if (i % 4 == 1)
        v[0] = _value_t(_time_t(-3155760000LL + i)); // 1870
    if (i % 7 == 2)
        v[kData] = _value_t(std::string("\x5c\x00\x22", 3));
    // This comes last and wins over the steps above: record 23 first gets the special bytes, as 23
    // % 7 is 2, and then loses them, as 23 % 6 is 5.
    if (i % 6 == 5)
        for (std::size_t k : {1u, 2u, 5u, 9u, 13u, 17u})
            v[k] = _value_t();
    return v;
}

// Each stored row of a client, one line each in the records' order, every
// column but the ids and the client.
std::string StoredRows(int client)
{
    // Returns the query, not its result; the caller passes it to Sql. JSON escapes line breaks, so
    // each row stays on one line. The ids and the client are left out because they differ between
    // the two copies compared, and the parameters are sorted to make their order fixed.
    return "select row_to_json(x)::text from (select orderrecord, timegenerated, timewritten, eventid, eventmessage, "
           "eventtype, typedescription, eventcategory, categorymessage, sourcename, computername, usersid, username, "
           "userdomainname, encode(data, 'hex') as data, ostype, threatlevel, logname, (select json_agg(json_build_array("
           "orderparam, semantictype, value) order by orderparam, semantictype, value) from replacementstring p where "
           "p.eventlogrecid = r.eventlogrecid) as parameters from eventlogrec r where clientid = " +
           std::to_string(client) + ") x order by orderrecord";
}

TEST_F(RecordWritersPgTest, InATransactionTheEventWriterStoresWhatOneByOneWouldOrNothing)
{
    // Ends just before the parameters, so the threat level behind them is left out too.
    TMetaData const withoutDocument(kEventLogFields.begin(), kEventLogFields.begin() + kParameters);
    enum class Fault { None, BadRecord, Ended };
    struct Case {
        char const* what;
        TMetaData const* fields;
        int records;
        Fault fault;
        int at;            // the record before which the fault comes; records: at the commit
        bool releaseFirst; // the writer goes before the commit, as the log intake's does
    } const cases[] = {
        {"one record", &kEventLogFields, 1, Fault::None, 0, false},
        {"a full batch and one more", &kEventLogFields, 1001, Fault::None, 0, true},
        {"three batches without the document", &withoutDocument, 2500, Fault::None, 0, false},
        {"a bad record in the second batch", &kEventLogFields, 1500, Fault::BadRecord, 1200, false},
        {"a bad record among the last held", &kEventLogFields, 1500, Fault::BadRecord, 1490, true},
        {"the server process ended after the first batch", &kEventLogFields, 1500, Fault::Ended, 1200, false},
        {"ended as the transaction commits", &kEventLogFields, 700, Fault::Ended, 700, true},
    };
    Sql("insert into eventlog values (1, 'Application')");
    int client = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto values = [&](int i) {
            std::vector<_value_t> v = VariedValues(i);
            // The parameter order "x" is not a number, which makes this one record impossible to
            // store.
            if (c.fault == Fault::BadRecord && i == c.at)
                v[kParameters] = _value_t(L"<ps><p o=\"x\" t=\"a\" v=\"b\"/></ps>");
            v.resize(c.fields->size());
            return LogRecord(v);
        };
        // Each case takes two fresh client ids, one for the records written singly and one for
        // those written in the transaction. Rows of earlier cases stay in the tables and do not
        // disturb it.
        int const oneByOne = ++client;
        int const held = ++client;
        if (c.fault == Fault::None) {
            // Outside a transaction each record is written at once.
            SmartPtr<Dorvel::IEventLogRec> writer = m_creator->GetEventLogRec(*c.fields);
            for (int i = 0; i < c.records; ++i)
                writer->AddEventLogRec(oneByOne, 1, values(i));
        }
        // Taken after the single writes and before the transaction, so a failed case must bring
        // the totals back to exactly this.
        std::string const before = Sql("select count(*) from eventlogrec") + " " +
                                   Sql("select count(*) from replacementstring");
        // Looked up anew in each case, because a case that ends the server process leaves the pool
        // with another session afterwards.
        std::string const pid = Sql("select pid from pg_stat_activity where application_name = 'Halmet' and "
                                    "datname = current_database()");
        auto fault = [&](int i) {
            if (c.fault == Fault::Ended && i == c.at) {
                // The second argument makes the server wait up to ten seconds for the process to
                // be gone. The next call of the writer then surely meets a dead connection and not
                // one about to die.
                EXPECT_EQ(Sql("select pg_terminate_backend(" + pid + ", 10000)"), "t");
            }
        };
        bool failed = false;
        std::int64_t last = 0;
        (*m_held)->StartTransaction();
        try {
            // The writer is declared inside the try block, so on an exception it is destroyed
            // before the handler runs and its held records are dealt with before the rollback.
            SmartPtr<Dorvel::IEventLogRec> writer = m_creator->GetEventLogRec(*c.fields);
            for (int i = 0; i < c.records; ++i) {
                fault(i);
                writer->AddEventLogRec(held, 1, values(i));
            }
            fault(c.records);
            // Letting the writer go has to send what it still holds, so a fault may surface here
            // instead of in AddEventLogRec or Commit.
            if (c.releaseFirst)
                writer = SmartPtr<Dorvel::IEventLogRec>();
            else
                last = writer->GetEventLogRecId();
            (*m_held)->Commit();
        } catch (std::exception const& e) {
            failed = true;
            // A lost database is told as one wherever the held records met
            // it, the writer's release too: its callers reconnect and send
            // again on that alone.
            if (c.fault == Fault::Ended) {
                EXPECT_NE(dynamic_cast<qe::Guard::CDBConnectionLostException const*>(&e), nullptr)
                    << typeid(e).name() << ": " << e.what();
            }
            // Whoever goes on after the failure cannot commit what is left.
            if (c.fault == Fault::BadRecord) {
                EXPECT_THROW((*m_held)->Commit(), std::exception);
            }
            // Rolling back on a dead connection may itself throw. That is expected here, and the
            // row counts below decide whether anything was left.
            try {
                (*m_held)->Rollback();
            } catch (std::exception const&) {
            }
        }
        EXPECT_EQ(failed, c.fault != Fault::None);
        if (c.fault == Fault::Ended) {
            // A new connection for the cases after.
            m_creator.Release();
            // The steps of TearDown and then those of SetUp, on the same pool object.
            m_held.reset();
            m_pool->Disconnect();
            m_pool->Connect();
            m_held.reset(new Dorvel::CScopedDBConnection(m_pool->GrabFreeConnection()));
            m_creator = (*m_held)->GetDBObjectCreator();
        }
        if (failed) {
            // Both tables are counted, so neither records of a batch already sent nor parameters
            // without their record may remain.
            EXPECT_EQ(Sql("select count(*) from eventlogrec") + " " + Sql("select count(*) from replacementstring"),
                      before);
            continue;
        }
        EXPECT_EQ(Sql("select count(*) from eventlogrec where clientid = " + std::to_string(held)),
                  std::to_string(c.records));
        // The records written one by one serve as the reference: both ways must give the same text
        // for each column and parameter.
        EXPECT_EQ(Sql(StoredRows(held)), Sql(StoredRows(oneByOne)));
        // The ids follow the records' order, and the last given is the last one's.
        EXPECT_EQ(Sql("select count(*) from (select eventlogrecid < lag(eventlogrecid) over (order by orderrecord) "
                      "as back from eventlogrec where clientid = " +
                      std::to_string(held) + ") x where back"),
                  "0");
        // Where the writer was released before the commit it could no longer be asked, so last was
        // not set.
        if (!c.releaseFirst) {
            EXPECT_EQ(std::to_string(last),
                      Sql("select max(eventlogrecid) from eventlogrec where clientid = " + std::to_string(held)));
        }
    }
}

} // namespace
