// The server-log archive on the cluster with the system's schema: the
// sessions ended by the archive time read window by window, exactly those
// deleted in batches, later and open sessions kept, and a stop between
// batches.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dorvel/archive.h"
#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "dorvel/object_creator.h"
#include "dorvel_test_support.h"
#include "log_record_helpers.h"
#include "log_schema.h"
#include "server_log_arch.h"
#include "wide_text.h"

namespace {

using dorvel_test::StopAt;
using dorvel_test::TraceSink;
using dorvel_test::ValueText;
using dorvel_test::Wide;

// 2026-01-01: sessions that ended in 2020 are archived, those of 2030 not.
_time_t const kArchiveTime(1767225600LL);

class ServerLogArchPgTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::wstring password = dorvel_test::StorePassword();
        m_pool = Dorvel::GetConnectionManager(dorvel_test::LocatorWith(m_sink), 1, dbc::ServerTypeMSSQL,
                                              dorvel_test::StoreUser(), qe::SecureBuf<wchar_t>(password),
                                              Wide(m_cluster.SocketFolder()), Wide(m_db.Name()));
        m_pool->Connect();
        m_held.reset(new Dorvel::CScopedDBConnection(m_pool->GrabFreeConnection()));
        m_creator = (*m_held)->GetDBObjectCreator();
        Sql("insert into client (clientid, clientclass, clienttype, msid) values (1, 1, 1, 'S-1')");
    }
    void TearDown() override
    {
        m_creator.Release();
        m_held.reset();
        m_pool->Disconnect();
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
    // Session `id` ending in `year` (open when year is 0) with actions
    // first..last (none when first is 0).
    std::string Session(int id, int year, long long first = 0, long long last = 0)
    {
        std::string const end = year ? "'" + std::to_string(year) + "-06-01'" : "null";
        std::string sql = "insert into clientsession (clientsessionid, clientid, datestart, dateend, sessionguid) "
                          "values (" + std::to_string(id) + ", 1, '2019-01-01', " + end + ", 'g" +
                          std::to_string(id) + "');";
        if (first)
            sql += "insert into sessionaction (sessionactionid, clientsessionid, actioncode) select k, " +
                   std::to_string(id) + ", 1 from generate_series(" + std::to_string(first) + ", " +
                   std::to_string(last) + ") k;";
        return sql;
    }
    // Reads the archive whole; the rows read.
    long long ReadAll(Dorvel::IServerLogRecSetArch& reader)
    {
        reader.Open();
        Dorvel::CServerLogRecord record;
        long long rows = 0;
        while (reader.GetCurrent(record, nullptr))
            ++rows;
        reader.Close();
        return rows;
    }
    std::vector<std::wstring> RangeLines() const
    {
        return m_sink->Containing(L"[`anonymous-namespace'::CQuerySessionsBase::BeforeOpen] ");
    }

    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<TraceSink> m_sink{new TraceSink};
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    std::unique_ptr<Dorvel::CScopedDBConnection> m_held;
    SmartPtr<Dorvel::IDBObjectCreator> m_creator;
};

// 2,000 sessions with 25,000 actions and 200 without, ended before the
// archive time: every row read, every session deleted in batches of 100;
// later and open sessions stay. A session whose actions span two windows is
// collected once.
TEST_F(ServerLogArchPgTest, ArchivedSessionsAreReadWhollyAndDeletedInBatches)
{
    // Sessions 1..2000 own actions 12.5 apiece on average: 1..25000.
    Sql("insert into clientsession (clientsessionid, clientid, datestart, dateend, sessionguid) "
        "select k, 1, '2019-01-01', '2020-06-01', 'g' || k from generate_series(1, 2200) k;"
        "insert into sessionaction (sessionactionid, clientsessionid, actioncode) "
        "select k, 1 + (k - 1) * 2000 / 25000, k from generate_series(1, 25000) k;" +
        Session(3001, 2030, 25001, 25010) + Session(3002, 0, 25011, 25020) + Session(3003, 0) +
        Session(3004, 2030));
    std::string const expected = Sql("select count(*) || ' ' || count(distinct clientsessionid) from serverlog "
                                     "where dateend <= '2026-01-01'");
    EXPECT_EQ(expected, "25200 2200");

    SmartPtr<Dorvel::IServerLogRecSetArch> reader = m_creator->GetServerLogRecSetArch(kArchiveTime);
    EXPECT_EQ(std::to_string(ReadAll(*reader)) + " 2200", expected);
    EXPECT_EQ(RangeLines(), (std::vector<std::wstring>{L"[`anonymous-namespace'::CQuerySessionsBase::BeforeOpen] "
                                                       L"min action ID: 1, max action ID: 25000\n"}));
    StopAt never(1000000);
    EXPECT_EQ(reader->DeleteArchivedSessions(100, &never), 2200u);
    EXPECT_EQ(never.asked(), 22);
    EXPECT_EQ(m_sink->Containing(L"Number of removing sessions: ").back(),
              L"[Dorvel::CServerLogRecSetArchBase::DeleteArchivedSessions] Number of removing sessions: 2200\n");
    EXPECT_EQ(Sql("select string_agg(clientsessionid::text, ',' order by clientsessionid) from clientsession"),
              "3001,3002,3003,3004");
    EXPECT_EQ(Sql("select count(*) from sessionaction"), "20");
    // Deleting again repeats the same ids: nothing more goes, same count.
    EXPECT_EQ(reader->DeleteArchivedSessions(1000, nullptr), 2200u);
    EXPECT_EQ(Sql("select count(*) from clientsession"), "4");
}

// Action-id layouts: the windows step by 100,000 and the reading goes on to
// the highest id, across empty windows too.
TEST_F(ServerLogArchPgTest, WindowsCoverTheWholeRange)
{
    struct Case {
        char const* name;
        std::string sessions;
        long long rows;
        wchar_t const* range;
    } const cases[] = {
        {"none", Session(9, 2030, 1, 3) + Session(10, 2020), 1, L"min action ID: 0, max action ID: 0\n"},
        {"equal ids", Session(1, 2020, 7, 7), 1, L"min action ID: 7, max action ID: 7\n"},
        {"1-5 and 20001-20005", Session(1, 2020, 1, 5) + Session(2, 2020, 20001, 20005) + Session(3, 2030, 6, 20000),
         10, L"min action ID: 1, max action ID: 20005\n"},
        {"1-5 and 30001-30005, empty windows between",
         Session(1, 2020, 1, 5) + Session(2, 2020, 30001, 30005), 10, L"min action ID: 1, max action ID: 30005\n"},
        {"a session across two windows", Session(1, 2020, 9990, 10020), 31,
         L"min action ID: 9990, max action ID: 10020\n"},
        // Windows of 100,001 ids from 1: a session on both sides of the
        // first bound, one past an empty window, a later session whose ids
        // lie between them, which stays, and sessions without actions, read
        // once with the first window.
        {"1-5, 100001-100002 and 350001-350003, windows of 100,001 ids",
         Session(1, 2020, 1, 5) + Session(2, 2020, 100001, 100002) + Session(3, 2030, 6, 100000) +
             Session(4, 2020, 350001, 350003) + Session(5, 0, 350004, 350005) + Session(6, 2020) +
             Session(7, 2030) + Session(8, 0),
         11, L"min action ID: 1, max action ID: 350003\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Sql("delete from clientsession;" + c.sessions);
        m_sink->Clear();
        // Each later or open session with the number of its actions.
        std::string const kept =
            "select coalesce(string_agg(s.clientsessionid || ':' || (select count(*) from sessionaction a where "
            "a.clientsessionid = s.clientsessionid), ',' order by s.clientsessionid), '') from clientsession s "
            "where s.dateend is null or s.dateend > '2026-01-01'";
        std::string const keptBefore = Sql(kept);
        SmartPtr<Dorvel::IServerLogRecSetArch> reader = m_creator->GetServerLogRecSetArch(kArchiveTime);
        EXPECT_EQ(ReadAll(*reader), c.rows);
        EXPECT_EQ(RangeLines(), (std::vector<std::wstring>{
                                    std::wstring(L"[`anonymous-namespace'::CQuerySessionsBase::BeforeOpen] ") + c.range}));
        long long const sessions = std::stoll(Sql("select count(*) from clientsession where dateend <= '2026-01-01'"));
        EXPECT_EQ(reader->DeleteArchivedSessions(10, nullptr), static_cast<std::uint64_t>(sessions));
        EXPECT_EQ(Sql("select count(*) from clientsession where dateend <= '2026-01-01'"), "0");
        EXPECT_EQ(Sql(kept), keptBefore) << "later and open sessions stay, with their actions";
    }
}

// 25 sessions with batch 10: a stop at the second check keeps the first
// batch deleted; a later call starts again from the lowest id. A batch size
// of 0 is refused.
TEST_F(ServerLogArchPgTest, AStopBetweenBatchesAndABatchOfNothing)
{
    std::string sessions;
    for (int i = 1; i <= 25; ++i)
        sessions += Session(i, 2020, i % 2 ? i * 10 : 0, i * 10 + 1);
    Sql(sessions);
    SmartPtr<Dorvel::IServerLogRecSetArch> reader = m_creator->GetServerLogRecSetArch(kArchiveTime);
    EXPECT_EQ(reader->DeleteArchivedSessions(10, nullptr), 0u) << "nothing read yet";
    EXPECT_TRUE(m_sink->Containing(L"Number of removing sessions").empty());
    EXPECT_EQ(ReadAll(*reader), 13 * 2 + 12);

    try {
        reader->DeleteArchivedSessions(0, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (EGeneric const& e) {
        EXPECT_EQ(ValueText(e, "TypeName"), L"ArgumentException");
    }
    EXPECT_EQ(Sql("select count(*) from clientsession"), "25");

    StopAt second(2);
    try {
        reader->DeleteArchivedSessions(10, &second);
        ADD_FAILURE() << "no exception";
    } catch (EGeneric const& e) {
        EXPECT_EQ(ValueText(e, "TypeName"), L"AbortOperationException");
    }
    EXPECT_EQ(Sql("select min(clientsessionid) || ' ' || count(*) from clientsession"), "11 15");
    EXPECT_FALSE(dynamic_cast<Dorvel::CDBConnection*>((*m_held).Get())->InTransaction());

    StopAt never(1000000);
    EXPECT_EQ(reader->DeleteArchivedSessions(10, &never), 25u);
    EXPECT_EQ(never.asked(), 3);
    EXPECT_EQ(Sql("select count(*) from clientsession"), "0");
    // A batch larger than the set: one statement with a marker per id.
    EXPECT_EQ(reader->DeleteArchivedSessions(30, nullptr), 25u);
}

} // namespace
