// Archiving on the cluster with the system's schema: the reader walks a
// client's records window by window, the deleter it hands out removes
// exactly what was read, and a stop asked for between windows or ranges
// ends the work there.

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dorvel/archive.h"
#include "dorvel/connection_manager.h"
#include "dorvel/database_info.h"
#include "dorvel/db_connection.h"
#include "dorvel/log_rec_set.h"
#include "dorvel/log_record_sequence.h"
#include "dorvel/object_creator.h"
#include "dorvel/replacement_string.h"
#include "dorvel/request.h"
#include "log_record_helpers.h"
#include "object_creators.h"
#include "dorvel/ua_confirm_restore.h"
#include "dorvel_test_support.h"
#include "ko/exceptions.h"
#include "log_schema.h"
#include "qe/guard.h"
#include "tiberan/log_values.h"
#include "wide_text.h"

namespace {

using dorvel_test::StopAt;
using dorvel_test::TraceSink;
using dorvel_test::ValueText;
using dorvel_test::Wide;

// 2026-01-01: records of 2020 lie within the bound, records of 2030 after it.
_time_t const kTimeBound(1767225600LL);

class ArchivePgTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::wstring password = dorvel_test::StorePassword();
        m_pool = Dorvel::GetConnectionManager(dorvel_test::LocatorWith(m_sink), 1, dbc::ServerTypeMSSQL,
                                              dorvel_test::StoreUser(), qe::SecureBuf<wchar_t>(password),
                                              Wide(m_cluster.SocketFolder()), Wide(m_db.Name()));
        Grab();
    }
    void TearDown() override
    {
        Free();
        m_pool->Disconnect();
    }
    // Connects the pool and holds its connection.
    void Grab()
    {
        m_pool->Connect();
        m_held.reset(new Dorvel::CScopedDBConnection(m_pool->GrabFreeConnection()));
        m_creator = (*m_held)->GetDBObjectCreator();
    }
    void Free()
    {
        m_creator.Release();
        m_held.reset();
    }

    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = m_cluster.Psql(m_db.Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // Event records first..last of the client in the year.
    void Events(int first, int last, int client, int year)
    {
        Sql("insert into eventlogrec (eventlogrecid, clientid, eventlogtype, timegenerated, eventid) "
            "select k, " + std::to_string(client) + ", 1, timestamp '" + std::to_string(year) +
            "-06-01' + k * interval '1 second', k % 1000 from generate_series(" + std::to_string(first) + ", " +
            std::to_string(last) + ") k");
    }
    std::vector<std::wstring> DeleterLines() const
    {
        return m_sink->Containing(L"[Dorvel::CArchiveLogDeleterCore::Delete] ");
    }

    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<TraceSink> m_sink{new TraceSink};
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    std::unique_ptr<Dorvel::CScopedDBConnection> m_held;
    SmartPtr<Dorvel::IDBObjectCreator> m_creator;
};

Dorvel::TMetaData const kEventFields = {{2, L"TimeGenerated"}, {6, L"Parameters"}, {1, L"EventID"}};

TEST_F(ArchivePgTest, ThreeWindowsReadThenTheDeleterRemovesExactlyWhatWasRead)
{
    Events(1, 20000, 1, 2020);
    Events(20001, 20100, 2, 2020); // another client's
    Events(20101, 20110, 1, 2030); // newer than the bound
    Sql("call pi_replacementstring(5, 2, null, 'a\"b<c&d''e')");
    Sql("call pi_replacementstring(5, 1, 'path', E'\\U0001F600 x')");

    SmartPtr<Dorvel::ILogRecSetArch> reader = m_creator->GetEventLogRecSetArch(kEventFields);
    ASSERT_TRUE(reader->Open(1, 1, 1000000, kTimeBound));
    // Written while the reading runs: never read, so never deleted.
    Sql("insert into eventlogrec (eventlogrecid, clientid, eventlogtype, timegenerated) values "
        "(20111, 1, 1, '2020-01-01')");

    Dorvel::CRecord record;
    int count = 0;
    while (reader->GetCurrent(record, nullptr)) {
        ++count;
        ASSERT_EQ(record.elements.size(), 3u);
        int const eventId = static_cast<int>(record.elements[2]->value);
        if (count == 5) {
            EXPECT_EQ(eventId, 5);
            auto const parameters = static_cast<Dorvel::TObjectList>(record.elements[1]->value);
            ASSERT_EQ(parameters.size(), 2u);
            SmartPtr<Tiberan::CParameter const> first(parameters[0]);
            SmartPtr<Tiberan::CParameter const> second(parameters[1]);
            EXPECT_EQ(first->m_order, 1);
            EXPECT_EQ(first->m_semanticType, L"path");
            EXPECT_EQ(first->m_value, L"\U0001F600 x");
            EXPECT_EQ(second->m_order, 2);
            EXPECT_EQ(second->m_semanticType, L"");
            EXPECT_EQ(second->m_value, L"a\"b<c&d'e");
        } else if (count == 6) {
            // A "ps" without "p" is an empty list, not a null value.
            EXPECT_TRUE(static_cast<Dorvel::TObjectList>(record.elements[1]->value).empty());
        }
    }
    EXPECT_EQ(count, 20000);

    SmartPtr<Dorvel::IArchiveLogDeleter> deleter = reader->Close();
    EXPECT_FALSE(reader->GetCurrent(record, nullptr));
    EXPECT_EQ(Sql("select count(*) from eventlogrec"), "20111");
    deleter->Delete(0, nullptr);
    EXPECT_EQ(DeleterLines(), (std::vector<std::wstring>{
                                  L"[Dorvel::CArchiveLogDeleterCore::Delete] min: 1, max: 7000\n",
                                  L"[Dorvel::CArchiveLogDeleterCore::Delete] min: 7001, max: 14000\n",
                                  L"[Dorvel::CArchiveLogDeleterCore::Delete] min: 14001, max: 20000\n"}));
    EXPECT_EQ(Sql("select count(*) from eventlogrec where eventlogrecid <= 20000"), "0");
    EXPECT_EQ(Sql("select count(*) || ' ' || min(eventlogrecid) || ' ' || max(eventlogrecid) from eventlogrec"),
              "111 20001 20111");
    EXPECT_EQ(Sql("select count(*) from replacementstring"), "0");
}

TEST_F(ArchivePgTest, AStopIsHonouredOnlyBetweenWindows)
{
    Events(1, 9000, 1, 2020);
    SmartPtr<Dorvel::ILogRecSetArch> reader = m_creator->GetEventLogRecSetArch(kEventFields);
    ASSERT_TRUE(reader->Open(1, 1, 1000000, kTimeBound));
    StopAt probe(1);
    Dorvel::CRecord record;
    int count = 0;
    try {
        while (reader->GetCurrent(record, &probe))
            ++count;
        ADD_FAILURE() << "no stop";
    } catch (qe::Guard::CAbortOperationException const& e) {
        EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CLogRecSetArchCore::CheckForAbort");
    }
    EXPECT_EQ(count, 7000);
    EXPECT_EQ(probe.asked(), 1);

    // A window's range is kept once the window is finished; the stopped
    // reading finished none, so its deleter leaves every record in place.
    reader->Close()->Delete(0, nullptr);
    EXPECT_TRUE(DeleterLines().empty());
    EXPECT_EQ(Sql("select count(*) from eventlogrec"), "9000");
}

TEST_F(ArchivePgTest, NothingBelowTheBoundsOpensNothingAndDeletesNothing)
{
    Events(1, 10, 1, 2030);
    Events(11, 20, 1, 2020);
    struct Case {
        ULONG client;
        std::int64_t keyBound;
    } const cases[] = {{1, 10}, {3, 100}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.client);
        m_sink->Clear();
        SmartPtr<Dorvel::ILogRecSetArch> reader = m_creator->GetEventLogRecSetArch(kEventFields);
        EXPECT_FALSE(reader->Open(c.client, 1, c.keyBound, kTimeBound));
        EXPECT_EQ(m_sink->Containing(L"[Dorvel::CLogRecSetArchCore::OpenRecordSet] Do not process this record set\n")
                      .size(),
                  1u);
        Dorvel::CRecord record;
        record.elements.emplace_back(new Dorvel::CRecord::CElement(_value_t(7)));
        EXPECT_FALSE(reader->GetCurrent(record, nullptr));
        EXPECT_EQ(record.elements.size(), 1u);
        EXPECT_FALSE(static_cast<bool>(reader->Close()));
        EXPECT_TRUE(DeleterLines().empty());
    }
    EXPECT_EQ(Sql("select count(*) from eventlogrec"), "20");
}

// Only a Close that ends an open reading hands out a deleter, each with the
// ranges of its own reading; any other Close hands out none.
TEST_F(ArchivePgTest, EachReadingClosesIntoADeleterOfItsOwnAndNoOtherCloseDoes)
{
    Events(1, 10, 1, 2020);
    Events(11, 20, 2, 2020);
    Sql("insert into ua (uaid, clientid, eventlogtype, timegenerated, eventid) "
        "select k, 1 + (k > 10)::int, 1, timestamp '2020-06-01' + k * interval '1 second', k "
        "from generate_series(1, 20) k");
    Dorvel::TMetaData const alertFields = {{1, L"EventID"}, {7, L"ce"}};
    struct Case {
        char const* log;
        SmartPtr<Dorvel::ILogRecSetArch> reader;
        std::string table;
    } const cases[] = {
        {"events", m_creator->GetEventLogRecSetArch(kEventFields), "eventlogrec"},
        {"alerts", m_creator->GetUaLogRecSetArch(alertFields), "ua"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.log);
        m_sink->Clear();
        Dorvel::CRecord record;
        EXPECT_FALSE(static_cast<bool>(c.reader->Close()));
        EXPECT_FALSE(c.reader->Open(3, 1, 100, kTimeBound));
        EXPECT_FALSE(static_cast<bool>(c.reader->Close()));

        SmartPtr<Dorvel::IArchiveLogDeleter> deleters[2];
        for (ULONG client : {1u, 2u}) {
            ASSERT_TRUE(c.reader->Open(client, 1, 100, kTimeBound));
            while (c.reader->GetCurrent(record, nullptr)) {
            }
            deleters[client - 1] = c.reader->Close();
            ASSERT_TRUE(static_cast<bool>(deleters[client - 1]));
            EXPECT_FALSE(static_cast<bool>(c.reader->Close()));
        }
        EXPECT_EQ(Sql("select count(*) from " + c.table), "20");
        deleters[1]->Delete(0, nullptr);
        EXPECT_EQ(Sql("select string_agg(distinct clientid::text, ',') from " + c.table), "1");
        deleters[0]->Delete(0, nullptr);
        EXPECT_EQ(Sql("select count(*) from " + c.table), "0");
        EXPECT_EQ(DeleterLines(), (std::vector<std::wstring>{
                                      L"[Dorvel::CArchiveLogDeleterCore::Delete] min: 11, max: 20\n",
                                      L"[Dorvel::CArchiveLogDeleterCore::Delete] min: 1, max: 10\n"}));
    }
}

TEST_F(ArchivePgTest, AStopBeforeTheSecondRangeKeepsTheFirstDeleted)
{
    Events(1, 8000, 1, 2020);
    SmartPtr<Dorvel::ILogRecSetArch> reader = m_creator->GetEventLogRecSetArch(kEventFields);
    ASSERT_TRUE(reader->Open(1, 1, 1000000, kTimeBound));
    Dorvel::CRecord record;
    while (reader->GetCurrent(record, nullptr)) {
    }
    SmartPtr<Dorvel::IArchiveLogDeleter> deleter = reader->Close();
    StopAt probe(2);
    EXPECT_THROW(deleter->Delete(0, &probe), qe::Guard::CAbortOperationException);
    EXPECT_EQ(DeleterLines().size(), 2u);
    EXPECT_EQ(Sql("select count(*) || ' ' || min(eventlogrecid) from eventlogrec"), "1000 7001");
    // No transaction was left open by the stop: the connection writes on.
    (*m_held)->Commit();
    deleter->Delete(0, nullptr);
    EXPECT_EQ(Sql("select count(*) from eventlogrec"), "0");
}

TEST_F(ArchivePgTest, AlertRecordsCarryTheirConfirmationAsOneElement)
{
    Sql("insert into uaconfirmation (uaconfirmationid, time, confirmationusername, note) values "
        "(1, '2020-02-01 10:00:00', 'alice', null), (2, null, 'bob', 'n')");
    Sql("insert into ua (uaid, clientid, eventlogtype, timegenerated, eventid, uaconfirmationid) values "
        "(1, 4, 2, '2020-01-01', 10, 1), (2, 4, 2, '2020-01-02', 11, null), (3, 4, 2, '2020-01-03', 12, 2), "
        "(4, 4, 3, '2020-01-03', 13, null)");
    Dorvel::TMetaData const fields = {{1, L"EventID"}, {7, L"ConfirmUAEvents"}, {2, L"TimeGenerated"}};
    SmartPtr<Dorvel::ILogRecSetArch> reader = m_creator->GetUaLogRecSetArch(fields);
    ASSERT_TRUE(reader->Open(4, 2, 100, kTimeBound));
    Dorvel::CRecord record;
    std::vector<std::wstring> seen;
    while (reader->GetCurrent(record, nullptr)) {
        ASSERT_EQ(record.elements.size(), 3u);
        std::wstring line = record.elements[0]->value.as_wstring() + L":";
        _value_t const& confirmation = record.elements[1]->value;
        if (confirmation.has_value()) {
            auto const events = static_cast<Dorvel::TObjectList>(confirmation);
            ASSERT_EQ(events.size(), 1u);
            SmartPtr<Tiberan::CConfirmedEvent const> event(events[0]);
            line += event->m_userName + L"|" + event->m_note + L"|" +
                    std::to_wstring(static_cast<long long>(event->m_time));
        } else {
            line += L"null";
        }
        seen.push_back(line);
    }
    // A confirmation without a time is a null element; its user and note are skipped.
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"10:alice||1580551200", L"11:null", L"12:null"}));
    reader->Close()->Delete(0, nullptr);
    EXPECT_EQ(Sql("select string_agg(uaid::text, ',') from ua"), "4");
}

TEST_F(ArchivePgTest, UtilisationAgainstAChosenCapWithBothFlags)
{
    std::string const size = Sql("select pg_database_size(current_database())");
    // 2.25 %, which reads as 2 whether the percentage is cut or rounded: the
    // database's size drifts by a few per cent on its own (autovacuum drops
    // the catalogue cache file a new connection writes back), which a cap
    // chosen to read exactly 42 would turn into 41.
    long long const cap = std::stoll(size) * 400 / 9;
    for (bool express : {false, true}) {
        SCOPED_TRACE(express);
        Free();
        m_pool->Disconnect();
        Sql("alter database \"" + m_db.Name() + "\" set velix.xe_size_cap = '" + std::to_string(cap) + "'");
        Sql("alter database \"" + m_db.Name() + "\" set velix.xe_express = '" + (express ? "on" : "off") + "'");
        Grab();
        m_sink->Clear();

        SmartPtr<Dorvel::IDatabaseInfo> info = m_creator->GetDatabaseInfo();
        for (int round = 0; round < 2; ++round) {
            Dorvel::TDatabaseUtilization const u = info->GetDatabaseUtilization();
            EXPECT_EQ(u.express, express);
            EXPECT_EQ(u.utilization, 2);
        }
        std::wstring const line =
            express ? L"Database utilization(express version): 2 percent \n" : L"Database utilization: 2 percent \n";
        EXPECT_EQ(m_sink->Containing(line).size(), 2u);
    }
}

} // namespace

namespace {

// Every slot of the SQL Server creator in order: a new working object per
// call.
TEST_F(ArchivePgTest, EverySqlServerSlotInOrder)
{
    Dorvel::TMetaData const ua = {{1, L"EventID"}, {6, L"ps"}, {7, L"ce"}};
    SmartPtr<Dorvel::TRequest> const request = Dorvel::CreateRequestBuilder(10, Dorvel::TRequest::ConfirmAny)->GetRequest();
    using C = Dorvel::IDBObjectCreator;
    struct Slot {
        char const* name;
        std::function<SmartPtr<SmartPtrObj>(C&)> call;
    };
    auto as = [](auto p) { return SmartPtr<SmartPtrObj>(p.get()); };
    Slot const slots[] = {
        {"GetClient", [&](C& c) { return as(c.GetClient()); }},
        {"GetSession", [&](C& c) { return as(c.GetSession()); }},
        {"GetSessionAction", [&](C& c) { return as(c.GetSessionAction()); }},
        {"GetEventLog", [&](C& c) { return as(c.GetEventLog()); }},
        {"GetEventLogRec", [&](C& c) { return as(c.GetEventLogRec({{2, L"tw"}, {2, L"tg"}})); }},
        {"GetEventLogRecSet", [&](C& c) { return as(c.GetEventLogRecSet(request, kEventFields)); }},
        {"GetServerLogRecSet", [&](C& c) { return as(c.GetServerLogRecSet(request)); }},
        {"GetUaLogRec", [&](C& c) { return as(c.GetUaLogRec({{2, L"tg"}})); }},
        {"GetUaLogRecSet", [&](C& c) { return as(c.GetUaLogRecSet(request, ua)); }},
        {"GetEventLogRecSetArch", [&](C& c) { return as(c.GetEventLogRecSetArch(kEventFields)); }},
        {"GetUaLogRecSetArch", [&](C& c) { return as(c.GetUaLogRecSetArch(ua)); }},
        {"GetEventLogRecordSequence", [&](C& c) { return as(c.GetEventLogRecordSequence()); }},
        {"GetUaLogRecordSequence", [&](C& c) { return as(c.GetUaLogRecordSequence()); }},
        {"GetEventLogRecordDeleter", [&](C& c) { return as(c.GetEventLogRecordDeleter()); }},
        {"GetUaLogRecordDeleter", [&](C& c) { return as(c.GetUaLogRecordDeleter()); }},
        {"GetServerLogRecSetArch", [&](C& c) { return as(c.GetServerLogRecSetArch(kTimeBound)); }},
        {"GetUaConfirm", [&](C& c) { return as(c.GetUaConfirm()); }},
        {"GetUaStatistics", [&](C& c) { return as(c.GetUaStatistics()); }},
        {"GetUaConfirmRestore", [&](C& c) { return as(c.GetUaConfirmRestore(ua)); }},
        {"GetDatabaseInfo", [&](C& c) { return as(c.GetDatabaseInfo()); }},
        {"GetTaskManager", [&](C& c) { return as(c.GetTaskManager()); }},
        {"GetSWPassport", [&](C& c) { return as(c.GetSWPassport()); }},
        {"GetStatistics", [&](C& c) { return as(c.GetStatistics()); }},
    };
    for (Slot const& slot : slots) {
        SCOPED_TRACE(slot.name);
        SmartPtr<SmartPtrObj> const a = slot.call(*m_creator), b = slot.call(*m_creator);
        EXPECT_TRUE(a && b);
        EXPECT_NE(a.get(), b.get());
    }

    // The objects work: a sequence, a record set and both writers of the
    // replacement strings, which exist only for records that have them.
    Sql("insert into eventlogrec (clientid, eventlogtype) values (1, 1), (1, 1), (1, 1)");
    EXPECT_EQ(m_creator->GetEventLogRecordSequence()->GetCurrentID(), 3);
    SmartPtr<Dorvel::IEventLogRecSet> set = m_creator->GetEventLogRecSet(request, kEventFields);
    set->Open();
    Dorvel::CRecord record;
    int rows = 0;
    while (set->GetCurrent(record))
        ++rows;
    EXPECT_EQ(rows, 3);
    set->Close();
    SmartPtr<Dorvel::CObjectCreatorMSSQL> const mssql(m_creator);
    EXPECT_TRUE(mssql->GetEventReplacementString(kEventFields));
    EXPECT_TRUE(mssql->GetUaReplacementString(ua));
    EXPECT_FALSE(mssql->GetUaReplacementString({{1, L"EventID"}, {0, L"ps"}}));
    EXPECT_FALSE(m_creator->GetUaConfirmRestore(kEventFields));
}

} // namespace
