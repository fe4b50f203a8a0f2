// Requests translated for SQL Server and run through the SQL Server provider
// on the program's PostgreSQL cluster: rows at known times, and which of them
// each request brings back.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "connection_mgr.h"
#include "dbc/dbc.h"
#include "dorvel/request_translation.h"
#include "qe/secure_buf.h"
#include "request_test_support.h"
#include "testsupport/pg_cluster.h"
#include "wide_text.h"

namespace {

using namespace dorvel_test;
using Dorvel::CRule;
using Dorvel::IRequestBuilder;
using Dorvel::TRequest;

// The fixture builds a fresh seven-row table in its own database for the test. Rows go in through
// psql and come back through the SQL Server provider, so what is checked is the set of rows a
// translated text selects, not its wording.
class RequestSqlTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_creator = SmartPtr<dbc::CDbConnectionCreator>(Dorvel::LoadMSSQLConnectionCreator());
        m_connection = SmartPtr<dbc::CDbConnection>(m_creator->CreateConnection());
        std::wstring password; // the test superuser needs none
        m_connection->Connect(Wide(m_cluster.SocketFolder()), Wide(m_cluster.Superuser()),
                              qe::SecureBuf<wchar_t>(password), Wide(m_database.Name()));
        // Times are UTC, as the server's own sysutcdatetime() is; row 7 lies
        // in the future, row 6 has no time.
        Psql("create table events (id integer, timegenerated timestamp, threatlevel integer, eventid integer, "
             "sourcename text, message text, orderparam integer, uaconfirmationid integer)");
        // The ages fall on different sides of the windows asked for: 30 minutes, 3 hours, 2 days,
        // 10 days and 40 days against 1 hour, 12 hours, 1, 7 and 30 days. Rows 1 and 2 tell a
        // literal % from a wildcard, rows 4 and 5 do so for _, and rows 1 and 3 differ in the case
        // of the source name. Changing a value here can change the expected ids of several cases.
        Psql("insert into events values "
             "(1, sysutcdatetime() - interval '30 minutes', 1, 4624, 'Security', 'disk 50% full', 1, 10),"
             "(2, sysutcdatetime() - interval '3 hours', 3, 4625, 'System', 'disk 500 full', 2, null),"
             "(3, sysutcdatetime() - interval '2 days', 5, 4624, 'security', 'path c:\\temp\\x', null, 11),"
             "(4, sysutcdatetime() - interval '10 days', null, 1000, null, 'a_b', 3, null),"
             "(5, sysutcdatetime() - interval '40 days', 2, 1001, 'App', 'axb', 4, null),"
             "(6, null, 4, 7, 'Sys', null, 5, null),"
             "(7, sysutcdatetime() + interval '1 hour', 1, 7, 'Sys', 'future', 6, null)");
    }
    void TearDown() override
    {
        m_connection->Disconnect();
    }

    // ASSERT_TRUE leaves just this function, but gtest skips the test body after a fatal failure
    // in SetUp, so no request runs on a half-filled table.
    void Psql(std::string const& sql)
    {
        bool ok = false;
        m_cluster.Psql(m_database.Name(), sql, &ok);
        ASSERT_TRUE(ok) << sql;
    }

    // The ids of the rows the request selects, in the order the server gives them.
    std::vector<int> Select(SmartPtr<TRequest> const& request)
    {
        // Translate leaves its result in the translator's condition, order, limit and params,
        // which are put together here into one statement.
        Dorvel::sql_genarate_helper::CReq2MSSQL t;
        t.Translate(request, UaMap());
        // The limit goes straight after select, where SQL Server expects it: a row limit of 2
        // gives "select top(2) id from events".
        std::wstring text = L"select " + t.limit + L" id from events";
        if (!t.condition.empty())
            text += L" where " + t.condition;
        // Without an order of the request's own the rows are sorted by id, since the expected
        // lists are compared in sequence and a server promises no order by itself.
        text += L" order by " + (t.order.empty() ? std::wstring(L"id") : t.order);
        SCOPED_TRACE(testing::Message() << std::string(text.begin(), text.end()));

        SmartPtr<dbc::CDbCommand> command(m_connection->CreateCommand(_bstr_t(text.c_str())));
        // The id is result column 1. It is bound, like the parameters, before Execute, and read
        // again after each successful Fetch.
        SmartPtr<Dorvel::sql_genarate_helper::IColumnValue> id = Dorvel::sql_genarate_helper::GetColumnValue(1);
        id->Bind(command);
        // The order of params is the order of the markers in the condition, so the loop must keep
        // it.
        for (auto const& p : t.params)
            p->Bind(command);
        command->Execute();
        std::vector<int> ids;
        while (command->Fetch())
            ids.push_back(static_cast<int>(id->GetValue()));
        command->Close();
        return ids;
    }

    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    testsupport::PgDatabaseTest m_database;
    SmartPtr<dbc::CDbConnectionCreator> m_creator;
    // Declared after m_creator and m_database, so it is destroyed before both of them.
    SmartPtr<dbc::CDbConnection> m_connection;
};

// For operations that take their bounds from the server's clock or need none; the two zero times
// do not reach the SQL text.
SmartPtr<TRequest> Time(int op) { return Request({TimeRule(L"tg", op, 0, 0, false, CRule::LinkNone)}); }

// Comparison 1 is "not like" and 2 is "like". Pattern 1 means starts with, 2 ends with, 3
// contains, and 0 leaves the wildcards to the caller.
SmartPtr<TRequest> Message(std::wstring value, int comparison, int pattern, bool caseSensitive = true)
{
    return Request({StringRule(L"msg", {std::move(value)}, comparison, pattern, caseSensitive, false, CRule::LinkNone)});
}

TEST_F(RequestSqlTest, RowsEachRequestBringsBack)
{
    // This comes from the test's clock while the rows use the server's. The bounds made from it
    // lie half an hour or more from any row, so a small difference between the clocks changes
    // nothing.
    long long const now = _time_t::time();
    struct Case {
        char const* what;
        SmartPtr<TRequest> request;
        std::vector<int> ids;
    };
    // A comparison with NULL is not true in SQL, so row 6 drops out of the time cases except "no
    // time". As an example of combined rules, tl(4, 4) asks for 4 or more, which rows 3 and 6
    // meet, and the confirmation filter then removes row 3 because it has the id 11.
    Case const cases[] = {
        {"nothing asked", Built(0, TRequest::ConfirmAny, [](auto&) {}), {1, 2, 3, 4, 5, 6, 7}},
        {"at or before now", Time(0), {1, 2, 3, 4, 5}},
        {"the last hour", Time(1), {1}},
        {"the last 12 hours", Time(2), {1, 2}},
        {"the last day", Time(3), {1, 2}},
        {"the last 7 days", Time(4), {1, 2, 3}},
        {"the last 30 days", Time(5), {1, 2, 3, 4}},
        {"between two times",
         Built(0, TRequest::ConfirmAny, [&](auto& b) { b.tg(_time_t(now - 4 * 3600), _time_t(now - 3600)); }), {2}},
        {"from", Request({TimeRule(L"tg", 7, now - 5 * 86400, 0, false, CRule::LinkNone)}), {1, 2, 3, 7}},
        {"to", Request({TimeRule(L"tg", 8, 0, now - 5 * 86400, false, CRule::LinkNone)}), {4, 5}},
        {"no time", Request({TimeRule(L"tg", 0, 0, 0, true, CRule::LinkNone)}), {6}},
        {"threat level other than 1 and 2, NULL counting as other",
         Request({NumberRule(L"tl", {1, 2}, 1, {}, false, CRule::LinkNone)}), {2, 3, 4, 6}},
        {"threat level 2 or NULL", Request({NumberRule(L"tl", {2}, 0, {}, true, CRule::LinkNone)}), {4, 5}},
        {"threat range", Built(0, TRequest::ConfirmAny, [](auto& b) { b.tl(2, 4); }), {2, 5, 6}},
        {"event ids", Built(0, TRequest::ConfirmAny, [](auto& b) { b.eid({4624, 4625}); }), {1, 2, 3}},
        {"source name, case kept", Built(0, TRequest::ConfirmAny, [](auto& b) { b.sn({L"Security"}); }), {1}},
        {"order parameter", Built(0, TRequest::ConfirmAny, [](auto& b) { b.op(3); }), {4}},
        {"contains 50%, meant literally", Message(L"50%", 2, 3), {1}},
        {"contains a_b, meant literally", Message(L"a_b", 2, 3), {4}},
        {"contains a backslash path", Message(L"c:\\temp\\", 2, 3), {3}},
        {"ends with full", Message(L"full", 2, 2), {1, 2}},
        {"the caller's own pattern keeps its wildcards", Message(L"disk 5_%", 2, 0), {1, 2}},
        {"contains, either case", Message(L"DISK", 2, 3, false), {1, 2}},
        {"does not start with disk, NULL counting as not",
         Message(L"disk", 1, 1), {3, 4, 5, 6, 7}},
        {"unconfirmed with threat level 4 or more",
         Built(0, TRequest::ConfirmNotConfirmed, [](auto& b) { b.tl(4, 4); }), {6}},
        {"confirmed only", Built(0, TRequest::ConfirmConfirmed, [](auto&) {}), {1, 3}},
        {"the newest two up to now", Built(2, TRequest::ConfirmAny, [](auto& b) {
             // The upper bound drops row 7, which lies in the future, and row 6 fails for its NULL
             // time; the newest two of the rest are 1 and 2.
             b.tg(_time_t(0LL), _time_t::time());
         }),
         {1, 2}},
        {"groups",
         Built(0, TRequest::ConfirmAny,
               [](auto& b) {
                   // The first group matches row 1 (event 4624 and order parameter 1), the second
                   // row 2 (source System). Their threat levels, 1 and 3, both lie within the
                   // range added last.
                   SmartPtr<Dorvel::IReqRule> a = Dorvel::CreateCompositeRule();
                   a->eid({4624});
                   a->op(1);
                   SmartPtr<Dorvel::IReqRule> c = Dorvel::CreateCompositeRule();
                   c->sn({L"System"});
                   b.And(a | c);
                   b.tl(1, 3);
               }),
         {1, 2}},
        {"negated",
         Request({NumberRule(L"eid", {4624, 4625}, 0, {}, false, CRule::LinkNone)}, true), {4, 5, 6, 7}},
    };
    // Select just reads, so the cases share one set of rows and their order does not matter.
    // EXPECT_EQ lets the later cases run after a mismatch.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.ids, Select(c.request));
    }
}

} // namespace
