// The updates that put a column in the middle of a table rebuild it: what
// was stored before the update is there after it, with its keys, its
// identity numbers and the views and procedures over it.

#include <gtest/gtest.h>

#include <string>

#include "ko/exceptions.h"
#include "test_only_install.h"
#include "tessick_test_support.h"

namespace tessick_test {
namespace {

TEST_F(OnCluster, RowsStoredAtThirtySurviveTheUpdatesToTheCurrentVersion)
{
    std::string failure;
    ASSERT_TRUE(InstallTestOnly(cluster, Wide(schema), 30, failure)) << failure;
    ASSERT_EQ(Info(Wide(schema)).currentVersion, 30u);
    Psql("insert into dbo.uaconfirmation (time, confirmationusername, note)"
         " values ('2026-01-02 03:04:05', 'admin', 'seen');"
         "insert into dbo.ua (clientid, eventlogtype, eventid, eventmessage, uataskid, uaconfirmationid)"
         " values (7, 3, 100, 'first', 'batch-1', (select max(uaconfirmationid) from dbo.uaconfirmation)),"
         "        (7, 3, 101, 'second', 'batch-1', null);"
         "insert into dbo.uareplacementstring (uaid, orderparam, semantictype, value)"
         " select uaid, 1, 'user', 'alice' from dbo.ua where eventid = 100;"
         "insert into dbo.taskitems (task_id, object_id, name, status, ending_sid, command_result)"
         " values ('T1', 'O1', 'machine', 2, 'S-1', 'done');");

    // Through the first two steps by the schema object, then a second run of
    // the second step over the version it made: it keeps the rebuilt table
    // as it is, a threat level stored meanwhile included.
    std::wstring const folder = ScriptsWithTestOnes();
    try {
        TestOnlySchema(cluster, Wide(schema))->UpdateDatabase(32, folder, L"");
    } catch (EGeneric const& e) {
        FAIL() << e.what();
    }
    ASSERT_EQ(Info(Wide(schema)).currentVersion, 32u);
    Psql("update dbo.ua set threatlevel = 5 where eventid = 101");
    try {
        TestOnlySchema(cluster, Wide(schema))->ExecuteScript(folder + L"update_ms_31_32.sql", L"");
    } catch (EGeneric const& e) {
        FAIL() << e.what();
    }
    EXPECT_EQ(Psql("select count(*) from pg_class where relname in ('ua_31', 'taskitems_30')"), "0\n");

    std::wstring error;
    ASSERT_TRUE(Update(1, server, Wide(schema), admin, adminPassword, scripts, L"", error)) << Narrow(error);
    EXPECT_EQ(Info(Wide(schema)).currentVersion, 39u);

    // The server's role may use the rebuilt tables as the fresh ones.
    EXPECT_EQ(Psql("select has_table_privilege('VT7SERVER', 'dbo.ua', 'INSERT') || '|'"
                   " || has_sequence_privilege('VT7SERVER', pg_get_serial_sequence('dbo.ua', 'uaid'), 'USAGE') || '|'"
                   " || has_table_privilege('VT7SERVER', 'dbo.taskitems', 'UPDATE')"),
              "true|true|true\n");

    // The alert records with their numbers, confirmation and parameters.
    EXPECT_EQ(Psql("select uaid || '|' || eventid || '|' || eventmessage || '|' || uataskid || '|' || logtype || '|'"
                   " || coalesce(threatlevel::text, '-') || '|' || coalesce(note, '-')"
                   " from dbo.serviceualog order by uaid"),
              "1|100|first|batch-1|3|-|seen\n2|101|second|batch-1|3|5|-\n");
    EXPECT_EQ(Psql("select dbo.get_uaps(uaid) from dbo.ua where eventid = 100"),
              "<ps><p o=\"1\" t=\"user\" v=\"alice\"/></ps>\n");
    // New records go on from the old numbers, and the level counts.
    EXPECT_EQ(Psql("call dbo.pi_ua2(null, 7, 3, 'batch-2', p_tl => 4)"), "3\n");
    // The parameters still go with their record.
    Psql("delete from dbo.ua where eventid = 100");
    EXPECT_EQ(Psql("select count(*) from dbo.uareplacementstring"), "0\n");
    // A confirmation by level takes only that level.
    Psql("call dbo.pu_confirmAllUa(1, 4)");
    EXPECT_EQ(Psql("select uaid || '|' || coalesce(uaconfirmationid::text, '-') from dbo.ua order by uaid"),
              "2|-\n3|1\n");

    // The task item, and its context written by the procedure that came with it.
    EXPECT_EQ(Psql("select task_id || '|' || object_id || '|' || name || '|' || status || '|' || ending_sid || '|'"
                   " || command_result || '|' || coalesce(item_context, '-') from dbo.taskitems"),
              "T1|O1|machine|2|S-1|done|-\n");
    Psql("call dbo.pu_task_item_context('t1', 'o1', 'ctx')");
    EXPECT_EQ(Psql("select item_context from dbo.taskitems"), "ctx\n");
}

} // namespace
} // namespace tessick_test
