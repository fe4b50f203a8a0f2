// The dashboard's widgets on a real database: each widget's numbers, as it
// writes them, against the same statistic computed by a plain query.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "ko/exceptions.h"
#include "log_schema.h"
#include "qe/locator.h"
#include "rix/object_key.h"
#include "saffen/dashboard_service.h"
#include "text_helpers.h"

namespace {

using namespace VelixServer;
using saffen_test::Narrow;
using saffen_test::Wide;

// Writes what a widget says as lines.
class Recorder : public IWidgetSerialize {
public:
    // Each call the service makes becomes one line of text, so a whole widget compares as a list
    // of strings: its calls, their order and their nesting are all checked at once.
    void BeginWidget(CWidgetQuery const& q) override { lines.push_back("widget " + Narrow(q.type)); }
    void EndWidget() override { lines.push_back("end"); }
    void BeginMainRow() override { lines.push_back("main"); }
    void EndMainRow() override { lines.push_back("end main"); }
    void BeginRow(std::int32_t i) override { lines.push_back("row " + std::to_string(i)); }
    void EndRow() override { lines.push_back("end row"); }
    void WriteValue(std::int32_t v) override { lines.push_back("value " + std::to_string(v)); }
    // Index and count share a line, so hour 1 with three alerts reads "col 1 3". An hour without
    // alerts must still arrive, as "col 2 0", because Columns expects all four.
    void WriteColumn(std::int32_t i, std::int32_t v) override
    {
        lines.push_back("col " + std::to_string(i) + " " + std::to_string(v));
    }
    void WriteObjectSource(CWidgetObjectSource const& s) override
    {
        lines.push_back("object " + Narrow(s.id) + " " + Narrow(s.objectClass) + " " + Narrow(s.objectType) + " " +
                        Narrow(s.hostName));
    }
    void WriteUserSource(CWidgetUserSource const& s) override
    {
        lines.push_back("user " + Narrow(s.domain) + "\\" + Narrow(s.name));
    }
    void WriteTextSource(std::wstring const& t) override { lines.push_back("text " + Narrow(t)); }

    std::vector<std::string> lines;
};

// The SQL below spells this same instant as '2026-01-01'. Change both together, or the widgets and
// the plain queries will count different periods.
long long const kBegin = 1767225600; // 2026-01-01 00:00:00 UTC

class DashboardServicePgTest : public testing::Test {
protected:
    // Runs before each test on that test's own m_db, so the uaid values and counts below hold
    // whatever other tests stored.
    void SetUp() override
    {
        std::wstring password;
        m_pool = Dorvel::GetConnectionManager(dorvel_test::LocatorWith(m_sink), 1, dbc::ServerTypeMSSQL,
                                              Wide(m_cluster.Superuser()), qe::SecureBuf<wchar_t>(password),
                                              Wide(m_cluster.SocketFolder()), Wide(m_db.Name()));
        m_pool->Connect();
        m_service = SmartPtr<IDashboardService>(
            new CDashboardService(nullptr, m_pool, Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-9")));
        // Three agents; ten alerts in the four hours from kBegin, two outside.
        // Offsets in minutes, users, threat levels and confirmations differ
        // so that no two sources tie.
        Sql("insert into client (clientid, clientclass, clienttype, msid, mname) values "
            "(1, 'Service', 'Vantorel', 'S-1-5-21-1', 'pc1'), (2, 'Service', 'Vantorel', 'S-1-5-21-2', 'pc2'), "
            "(3, 'Service', 'Vantorel', 'S-1-5-21-3', 'pc3');"
            "insert into uaconfirmation (uaconfirmationid, time) values (1, '2026-01-01');"
            "insert into ua (uaid, clientid, eventlogtype, timegenerated, username, userdomainname, threatlevel, "
            "eventid, uaconfirmationid) select id, c, 1, '2026-01-01'::timestamp + m * interval '1 minute', u, d, "
            "tl, 1, conf from (values "
            "(1, 1, 10, 'u1', 'D', 3, 1), (2, 1, 20, 'u1', 'D', 3, 1), (3, 1, 70, 'u2', 'D', 1, null), "
            "(4, 1, 130, 'u1', 'D', 0, null), (5, 1, 190, 'u2', 'D', 3, null), (6, 1, 200, 'u1', 'D', 2, null), "
            "(7, 2, 15, 'u3', 'E', 0, null), (8, 2, 75, 'u3', 'E', 3, null), (9, 2, 80, 'u3', 'E', 1, null), "
            "(10, 3, 230, 'u1', 'D', 3, null), (11, 1, -30, 'u1', 'D', 3, null), (12, 1, 250, 'u1', 'D', 3, null)"
            ") as t(id, c, m, u, d, tl, conf);"
            "insert into uareplacementstring (uaid, orderparam, semantictype, value) "
            "select uaid, 1, '', case when clientid = 1 then 'p-a' when clientid = 2 then 'p-b' else 'p-c' end "
            "from ua;");
    }
    // Runs before the members are destroyed, so the pool is disconnected by the time m_db goes.
    void TearDown() override { m_pool->Disconnect(); }
    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = m_cluster.Psql(m_db.Name(), sql, &ok);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. A failed statement fails the test, which still runs on.
        EXPECT_TRUE(ok) << sql;
        // psql ends its output with a newline; it has to go because callers paste the number
        // straight into an expected line such as "value 6".
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // The three flags choose the parts asked for, and sources caps the number of rows. The period
    // is always the same: 4 steps of 3600 seconds from kBegin, which Count and Columns repeat in
    // SQL.
    std::vector<std::string> Widget(std::wstring const& type, bool value, bool sequence, bool list,
                                    std::int32_t sources = 2)
    {
        CWidgetQuery query;
        query.type = type;
        query.begin = _time_t(kBegin);
        query.count = 4;
        query.step = 3600;
        query.sourceCount = sources;
        query.value = value;
        query.sequence = sequence;
        query.list = list;
        // This pointer keeps the recorder alive after Serialize returns, so its lines can still be
        // read.
        SmartPtr<Recorder> const recorder(new Recorder);
        m_service->GetWidget(query)->Serialize(SmartPtr<IWidgetSerialize>(recorder.get()));
        return recorder->lines;
    }
    // The same numbers by a plain query over the period.
    std::string Count(std::string const& where)
    {
        // The end is exclusive, as in Columns, so the four hourly counts add up to this one and no
        // alert on a border is counted twice.
        return Sql("select count(*) from ua where timegenerated >= '2026-01-01' and "
                   "timegenerated < '2026-01-01 04:00' and " + where);
    }
    // Gives one line per hour, zeros included. For hour 1 and "true" it counts from 01:00 up to
    // but not including 02:00, finds alerts 3, 8 and 9 (minutes 70, 75 and 80) and gives "col 1
    // 3".
    std::vector<std::string> Columns(std::string const& where)
    {
        std::vector<std::string> out;
        for (int h = 0; h < 4; ++h)
            out.push_back("col " + std::to_string(h) + " " +
                          Sql("select count(*) from ua where timegenerated >= '2026-01-01'::timestamp + " +
                              std::to_string(h) + " * interval '1 hour' and timegenerated < '2026-01-01'::timestamp + " +
                              std::to_string(h + 1) + " * interval '1 hour' and " + where));
        return out;
    }

    // Members are destroyed in reverse order, so the service and the pool go before the trace sink
    // and the database they work with.
    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    SmartPtr<IDashboardService> m_service;
};

// Flattens groups of lines into one list, so that the computed Columns can stand between literal
// lines in an expected value.
std::vector<std::string> Join(std::vector<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST_F(DashboardServicePgTest, CountingWidgetsAnswerTheirPeriod)
{
    // The odd spelling of the second type shows that names are matched without regard to case, and
    // that the widget reports the name as it was asked for.
    struct Case {
        wchar_t const* type;
        char const* where;
    } const cases[] = {{L"Alerts", "true"},
                       {L"criticalALERTS", "threatlevel >= 3"},
                       {L"UnconfirmedAlerts", "uaconfirmationid is null"}};
    for (auto const& c : cases) {
        // For "Alerts" this is value 10 with columns 3, 3, 1, 3; for the critical ones value 5
        // with columns 2, 1, 0, 2; for the unconfirmed value 8 with columns 1, 3, 1, 3.
        std::vector<std::string> const main =
            Join({{"widget " + Narrow(c.type), "main", "value " + Count(c.where)}, Columns(c.where), {"end main"}});
        EXPECT_EQ(Widget(c.type, true, true, false), Join({main, {"end"}})) << Narrow(c.type);
    }
    // The list names the agents with the most alerts, most first.
    EXPECT_EQ(Widget(L"Alerts", false, false, true),
              (std::vector<std::string>{"widget Alerts", "row 0", "object S-1-5-21-1 Service Vantorel pc1",
                                        "value " + Count("clientid = 1"), "end row", "row 1",
                                        "object S-1-5-21-2 Service Vantorel pc2", "value " + Count("clientid = 2"),
                                        "end row", "end"}));
}

TEST_F(DashboardServicePgTest, SourceWidgetsAnswerPerSource)
{
    // The main value counts distinct agents, 3, although only two rows fit: the row limit must not
    // reach it. With the sequence flag on, the columns go into the rows and the main part has
    // none.
    EXPECT_EQ(Widget(L"AlertAgents", true, true, true),
              Join({{"widget AlertAgents", "main",
                     "value " + Sql("select count(distinct clientid) from ua where timegenerated >= '2026-01-01' "
                                    "and timegenerated < '2026-01-01 04:00'"),
                     "end main", "row 0", "object S-1-5-21-1 Service Vantorel pc1", "value " + Count("clientid = 1")},
                    Columns("clientid = 1"),
                    {"end row", "row 1", "object S-1-5-21-2 Service Vantorel pc2", "value " + Count("clientid = 2")},
                    Columns("clientid = 2"), {"end row", "end"}}));
    // Three sources take in every user, ranked 5, 3, 2. Counting by name alone is enough because
    // each name occurs in one domain only.
    EXPECT_EQ(Widget(L"AlertUsers", false, false, true, 3),
              (std::vector<std::string>{"widget AlertUsers", "row 0", "user D\\u1", "value " + Count("username = 'u1'"),
                                        "end row", "row 1", "user E\\u3", "value " + Count("username = 'u3'"),
                                        "end row", "row 2", "user D\\u2", "value " + Count("username = 'u2'"),
                                        "end row", "end"}));
    // The sequence flag alone still produces rows, holding columns but no value. The single row is
    // p-a with 2, 1, 1, 2.
    EXPECT_EQ(Widget(L"AlertParameters", false, true, false, 1),
              Join({{"widget AlertParameters", "row 0", "text p-a"}, Columns("clientid = 1"), {"end row", "end"}}));
}

TEST_F(DashboardServicePgTest, BadQueriesAreRefused)
{
    // Serialize is not called, so a refusal has to come from GetWidget itself. An exception of a
    // type other than EGeneric is not caught here and fails the test.
    auto const refused = [&](std::wstring const& type, std::int32_t count, std::int32_t step) {
        CWidgetQuery query;
        query.type = type;
        query.begin = _time_t(kBegin);
        query.count = count;
        query.step = step;
        query.value = true;
        try {
            m_service->GetWidget(query);
        } catch (EGeneric const&) {
            return true;
        }
        return false;
    };
    EXPECT_TRUE(refused(L"Weather", 1, 1));
    EXPECT_TRUE(refused(L"Alerts", 0, 1));
    EXPECT_TRUE(refused(L"Alerts", 1, 0));
    // The control case: the smallest count and step are accepted, so the refusals above are due to
    // the zeros and the unknown type, not to the rest of the query.
    EXPECT_FALSE(refused(L"Alerts", 1, 1));
}

} // namespace
