// The alert-confirmation service on a real database: every count it gives
// and every confirmation it makes is checked against what psql reads from
// the same tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "ko/exceptions.h"
#include "log_schema.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "saffen/ua_confirm_service.h"
#include "text_helpers.h"

namespace {

using VelixServer::IUaConfirmService;
using CAgentKey = IUaConfirmService::CAgentKey;
using saffen_test::Narrow;
using saffen_test::Wide;

// The agents of the data set by client id; client 5 is a console, which
// shares agent 1's SID; agent 4 has no alerts at all.
struct Agent {
    int clientId;
    CAgentKey key;
};
Agent const kAgents[] = {
    {1, {L"Service", L"Vantorel", L"S-1-5-21-100-200-300-1001"}},
    {2, {L"Service", L"Vantorel", L"S-1-5-21-100-200-300-1002"}},
    {3, {L"Service", L"Vantorel", L"S-1-5-21-100-200-300-1003"}},
    {4, {L"Service", L"Vantorel", L"S-1-5-21-100-200-300-1004"}},
};

CAgentKey Lower(CAgentKey key)
{
    for (wchar_t& c : key.instanceId)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return key;
}

class UaConfirmServicePgTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Unnamed, so that the pool and the service both trace into the sink.
        m_locator = dorvel_test::LocatorWith(m_sink, nullptr);
        std::wstring password;
        m_pool = Dorvel::GetConnectionManager(m_locator, 4, dbc::ServerTypeMSSQL, Wide(m_cluster.Superuser()),
                                              qe::SecureBuf<wchar_t>(password), Wide(m_cluster.SocketFolder()),
                                              Wide(m_db.Name()));
        m_pool->Connect();
        m_locator->Add(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(m_pool.get()));
        m_service = SmartPtr<IUaConfirmService>(new VelixServer::CUaConfirmService(m_locator));

        Sql("insert into client (clientid, clientclass, clienttype, msid) values "
            "(1, 'Service', 'Vantorel', 'S-1-5-21-100-200-300-1001'), "
            "(2, 'Service', 'Vantorel', 'S-1-5-21-100-200-300-1002'), "
            "(3, 'Service', 'Vantorel', 'S-1-5-21-100-200-300-1003'), "
            "(4, 'Service', 'Vantorel', 'S-1-5-21-100-200-300-1004'), "
            "(5, 'Console', 'Vantorel', 'S-1-5-21-100-200-300-1001')");
        // 900 alerts over clients 1, 2, 3 and 5, threat levels 0 to 4 with
        // the odd large level a raised criticality gives; every ninth one
        // confirmed before the test.
        Sql("insert into ua (uaid, clientid, eventlogtype, threatlevel) "
            "select k, (array[1, 2, 3, 5])[1 + k % 4], 1, "
            "case when k % 97 = 0 then -2 else (k / 4) % 5 end from generate_series(1, 900) k;"
            "select setval(pg_get_serial_sequence('dbo.ua', 'uaid'), 100000);"
            "insert into uaconfirmation (uaconfirmationid, time, confirmationusername, note) "
            "values (1, '2026-01-01', 'earlier', 'n');"
            "select setval(pg_get_serial_sequence('dbo.uaconfirmation', 'uaconfirmationid'), 1);"
            "update ua set uaconfirmationid = 1 where uaid % 9 = 0");
    }
    void TearDown() override
    {
        m_service.Release();
        m_locator->Remove(typeid(Dorvel::IDBConnectionManagerService));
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
    long long Number(std::string const& sql) { return std::stoll(Sql(sql)); }

    // "level=count,..." of one client's unconfirmed alerts, as the database
    // counts them; the level as the model keeps it, 32 bits unsigned.
    std::string DatabaseCounts(int clientId)
    {
        return Sql("select coalesce(string_agg(level || '=' || n, ',' order by level), '') from ("
                   "select (threatlevel::bigint & 4294967295) as level, count(*) as n from ua "
                   "where uaconfirmationid is null and clientid = " +
                   std::to_string(clientId) + " group by 1) t");
    }
    static std::string Text(IUaConfirmService::CUnconfirmedCounts const& counts)
    {
        std::string out;
        for (auto const& [level, n] : counts)
            out += (out.empty() ? "" : ",") + std::to_string(level) + "=" + std::to_string(n);
        return out;
    }
    // Every agent's counts through both operations, against the database.
    void ExpectCountsOfTheDatabase()
    {
        IUaConfirmService::CAgentsUnconfirmedCounts const all = m_service->GetUnconfirmedCounts();
        std::vector<std::string> got;
        for (auto const& [key, counts] : all)
            got.push_back(Narrow(key.clientClass) + "|" + Narrow(key.clientType) + "|" + Narrow(key.instanceId) +
                          "|" + Text(counts));
        std::vector<std::string> expected;
        for (int clientId = 1; clientId <= 5; ++clientId) {
            std::string const counts = DatabaseCounts(clientId);
            if (!counts.empty())
                expected.push_back(Sql("select clientclass || '|' || clienttype || '|' || msid from client where "
                                       "clientid = " +
                                       std::to_string(clientId)) +
                                   "|" + counts);
        }
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
        for (Agent const& agent : kAgents) {
            SCOPED_TRACE(agent.clientId);
            EXPECT_EQ(Text(m_service->GetUnconfirmedCounts(agent.key)), DatabaseCounts(agent.clientId));
        }
    }

    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
    SmartPtr<qe::IServiceLocator> m_locator;
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    SmartPtr<IUaConfirmService> m_service;
};

TEST_F(UaConfirmServicePgTest, CountsPerAgentAndLevelAreTheDatabasesCounts)
{
    ExpectCountsOfTheDatabase();
    // The large level came back as the model's unsigned level.
    EXPECT_EQ(m_service->GetUnconfirmedCounts(kAgents[0].key).count(4294967294u), 1u);

    // An agent without alerts and one the registry does not know: no entry,
    // neither among all agents nor on its own.
    IUaConfirmService::CAgentsUnconfirmedCounts const all = m_service->GetUnconfirmedCounts();
    EXPECT_EQ(all.count(kAgents[3].key), 0u);
    EXPECT_TRUE(m_service->GetUnconfirmedCounts(kAgents[3].key).empty());
    EXPECT_TRUE(m_service->GetUnconfirmedCounts({L"Service", L"Vantorel", L"S-1-5-21-9"}).empty());
    // The console with agent 1's SID is another client.
    EXPECT_EQ(Text(m_service->GetUnconfirmedCounts({L"Console", L"Vantorel", kAgents[0].key.instanceId})),
              DatabaseCounts(5));

    // A SID in lower case finds its agent, also in the map of all agents.
    CAgentKey const lower = Lower(kAgents[1].key);
    EXPECT_EQ(Text(m_service->GetUnconfirmedCounts(lower)), DatabaseCounts(2));
    ASSERT_EQ(all.count(lower), 1u);
    EXPECT_EQ(Text(all.at(lower)), DatabaseCounts(2));
}

// Each way of confirming, against the records the database finds for the
// same condition beforehand: exactly those take the new confirmation, the
// ones confirmed earlier keep theirs, and the counts follow.
TEST_F(UaConfirmServicePgTest, ConfirmationsMarkExactlyTheirAlerts)
{
    std::list<std::int64_t> events;
    for (std::int64_t id = 1; id <= 260; id += 2) // beyond two chunks of a hundred, confirmed ones among them
        events.push_back(id);
    events.push_back(3);      // twice
    events.push_back(999999); // no such alert
    CAgentKey const lowerSecond = Lower(kAgents[1].key);
    struct Case {
        char const* name;
        std::function<void(IUaConfirmService&, std::wstring const&)> confirm;
        std::string condition; // the alerts the call must mark, as SQL
        bool makesRow;
    };
    _time_t const when(1767225600LL);
    Case const cases[] = {
        {"agents at two levels",
         [&](IUaConfirmService& s, std::wstring const& note) {
             s.ConfirmAgents({kAgents[0].key, lowerSecond}, L"op", note, when, {2, 3, 2});
         },
         "clientid in (1, 2) and threatlevel in (2, 3)", true},
        {"an agent at every level",
         [&](IUaConfirmService& s, std::wstring const& note) {
             s.ConfirmAgents({kAgents[2].key}, L"op", note, when, {});
         },
         "clientid = 3", true},
        {"an agent without alerts",
         [&](IUaConfirmService& s, std::wstring const& note) {
             s.ConfirmAgents({kAgents[3].key}, L"op", note, when, {1});
         },
         "false", true},
        {"no agents",
         [&](IUaConfirmService& s, std::wstring const& note) { s.ConfirmAgents({}, L"op", note, when, {1}); },
         "false", false},
        {"events", [&](IUaConfirmService& s, std::wstring const& note) { s.ConfirmEvents(events, L"op", note, when); },
         "uaid in (select generate_series(1, 260, 2))", true},
        {"no events", [&](IUaConfirmService& s, std::wstring const& note) { s.ConfirmEvents({}, L"op", note, when); },
         "false", false},
        {"all at one level",
         [&](IUaConfirmService& s, std::wstring const& note) { s.ConfirmAll(L"op", note, when, {4}); },
         "threatlevel = 4", true},
        {"all", [&](IUaConfirmService& s, std::wstring const& note) { s.ConfirmAll(L"op", note, when, {}); }, "true",
         true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        long long const expected =
            Number("select count(*) from ua where uaconfirmationid is null and (" + c.condition + ")");
        std::string const confirmedBefore = Sql("select count(*) || '/' || sum(uaconfirmationid) from ua where "
                                                "uaconfirmationid is not null");
        long long const rowsBefore = Number("select count(*) from uaconfirmation");
        std::wstring const note = Wide(c.name);
        c.confirm(*m_service, note);
        ASSERT_EQ(Number("select count(*) from uaconfirmation"), rowsBefore + (c.makesRow ? 1 : 0));
        ExpectCountsOfTheDatabase();
        if (!c.makesRow)
            continue;
        std::string const id = Sql("select max(uaconfirmationid) from uaconfirmation");
        EXPECT_EQ(Number("select count(*) from ua where uaconfirmationid = " + id), expected);
        EXPECT_EQ(Number("select count(*) from ua where uaconfirmationid is null and (" + c.condition + ")"), 0);
        EXPECT_EQ(Sql("select count(*) || '/' || sum(uaconfirmationid) from ua where uaconfirmationid is not null "
                      "and uaconfirmationid <> " +
                      id),
                  confirmedBefore);
        EXPECT_EQ(Sql("select confirmationusername || '|' || note || '|' || extract(epoch from time)::bigint from "
                      "uaconfirmation where uaconfirmationid = " +
                      id),
                  "op|" + std::string(c.name) + "|1767225600");
    }
    EXPECT_EQ(Number("select count(*) from ua where uaconfirmationid is null"), 0);
    EXPECT_TRUE(m_service->GetUnconfirmedCounts().empty());
}

TEST_F(UaConfirmServicePgTest, AnEmptyNoteIsStoredAsAnEmptyText)
{
    m_service->ConfirmAll(L"op", L"", _time_t(1767225600LL), {1});
    EXPECT_EQ(Sql("select coalesce(note, '<null>') || '|' || length(note) from uaconfirmation "
                  "where uaconfirmationid = (select max(uaconfirmationid) from uaconfirmation)"),
              "|0");
}

// A confirmation the database rolls back as a deadlock victim runs again
// and leaves one confirmation; one that keeps losing fails with nothing of
// it left behind.
TEST_F(UaConfirmServicePgTest, ADeadlockVictimRunsAgainFromTheStart)
{
    Sql("create sequence victims;"
        "create table victim_limit (n bigint);"
        "insert into victim_limit values (1);"
        "create function pg_temp_victim() returns trigger language plpgsql as $$ begin "
        "if nextval('victims') <= (select n from victim_limit) then "
        "raise exception 'chosen as victim' using errcode = '40P01'; end if; return new; end $$;"
        "create trigger victim before update on ua for each row execute function pg_temp_victim()");
    long long const unconfirmed = Number("select count(*) from ua where uaconfirmationid is null and clientid = 1");
    m_service->ConfirmAgents({kAgents[0].key}, L"op", L"once", _time_t(1767225600LL), {});
    EXPECT_EQ(Number("select count(*) from uaconfirmation where note = 'once'"), 1);
    EXPECT_EQ(Number("select count(*) from ua u join uaconfirmation c using (uaconfirmationid) where c.note = 'once'"),
              unconfirmed);
    EXPECT_EQ(m_sink->Containing(L"[VelixServer::CUaConfirmService::ConfirmAgents] Chosen as a deadlock victim")
                  .size(),
              1u);

    Sql("update victim_limit set n = 1000000");
    long long const before = Number("select count(*) from ua where uaconfirmationid is null");
    long long const runsBefore = Number("select last_value from victims");
    try {
        m_service->ConfirmAll(L"op", L"never", _time_t(1767225600LL), {1, 2});
        ADD_FAILURE() << "a confirmation that always loses succeeded";
    } catch (EGeneric const& e) {
        EXPECT_EQ(dorvel_test::ValueText(e, "DbError"), L"5");
    }
    EXPECT_EQ(Number("select last_value from victims") - runsBefore,
              VelixServer::CUaConfirmService::kDeadlockAttempts);
    EXPECT_EQ(Number("select count(*) from ua where uaconfirmationid is null"), before);
    EXPECT_EQ(Number("select count(*) from uaconfirmation where note = 'never'"), 0);

    // Any other failure is not run again.
    Sql("update victim_limit set n = 0;"
        "create function pg_temp_refuse() returns trigger language plpgsql as $$ begin "
        "raise exception 'refused' using errcode = '23514'; end $$;"
        "create trigger refuse before update on ua for each row execute function pg_temp_refuse()");
    EXPECT_THROW(m_service->ConfirmAll(L"op", L"refused", _time_t(1767225600LL), {}), EGeneric);
    EXPECT_EQ(Number("select count(*) from uaconfirmation where note = 'refused'"), 0);
}

TEST_F(UaConfirmServicePgTest, ALostDatabaseSurfacesAsALostConnection)
{
    ExpectCountsOfTheDatabase();
    Sql("select pg_terminate_backend(pid) from pg_stat_activity where datname = '" + m_db.Name() +
        "' and pid <> pg_backend_pid()");
    EXPECT_THROW(m_service->ConfirmAll(L"op", L"n", _time_t(1767225600LL), {}),
                 qe::Guard::CDBConnectionLostException);
    EXPECT_THROW(m_service->GetUnconfirmedCounts(), qe::Guard::CDBConnectionLostException);
    EXPECT_THROW(m_service->GetUnconfirmedCounts(kAgents[0].key), qe::Guard::CDBConnectionLostException);
    EXPECT_EQ(Number("select count(*) from uaconfirmation"), 1);
}

// Eight threads on one service object and a pool of four connections:
// overlapping confirmations of every kind while counts are read. Each
// confirmation marks only alerts within its own scope, none is replaced,
// and nothing in any scope is left unconfirmed.
TEST_F(UaConfirmServicePgTest, ConcurrentConfirmationsOnOneService)
{
    Sql("create function pg_temp_keep() returns trigger language plpgsql as $$ begin "
        "if old.uaconfirmationid is not null and new.uaconfirmationid is distinct from old.uaconfirmationid then "
        "raise exception 'confirmation of % replaced', old.uaid; end if; return new; end $$;"
        "create trigger keep_confirmation before update on ua for each row execute function pg_temp_keep()");
    constexpr int kThreads = 8, kRounds = 6;
    std::mutex lock;
    std::vector<std::string> failures;
    std::vector<std::pair<std::string, std::string>> scopes; // note, SQL condition
    auto worker = [&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            std::string const note = "t" + std::to_string(t) + "r" + std::to_string(round);
            std::string condition;
            try {
                switch ((t + round) % 4) {
                case 0: {
                    Agent const& a = kAgents[(t + round) % 3];
                    Agent const& b = kAgents[(t + round + 1) % 3];
                    int const level = round % 5;
                    // The same two agents in either order from different threads.
                    IUaConfirmService::CAgentKeys agents{a.key, b.key};
                    if (t % 2)
                        agents.reverse();
                    m_service->ConfirmAgents(agents, L"op", Wide(note), _time_t(1767225600LL),
                                             {level, (level + 1) % 5});
                    condition = "clientid in (" + std::to_string(a.clientId) + "," + std::to_string(b.clientId) +
                                ") and threatlevel in (" + std::to_string(level) + "," +
                                std::to_string((level + 1) % 5) + ")";
                    break;
                }
                case 1: {
                    IUaConfirmService::CEventIds ids;
                    int const first = 1 + 37 * ((t * kRounds + round) % 20);
                    for (int id = first; id < first + 150; ++id)
                        ids.push_front(id);
                    m_service->ConfirmEvents(ids, L"op", Wide(note), _time_t(1767225600LL));
                    condition = "uaid between " + std::to_string(first) + " and " + std::to_string(first + 149);
                    break;
                }
                case 2: {
                    int const level = (t + round) % 5;
                    m_service->ConfirmAll(L"op", Wide(note), _time_t(1767225600LL), {level});
                    condition = "threatlevel = " + std::to_string(level);
                    break;
                }
                default: {
                    // Reading only: the counts of an agent never exceed what
                    // it had at the start.
                    IUaConfirmService::CAgentsUnconfirmedCounts const all = m_service->GetUnconfirmedCounts();
                    IUaConfirmService::CUnconfirmedCounts const one = m_service->GetUnconfirmedCounts(kAgents[0].key);
                    if (all.size() > 4 || one.size() > 6)
                        throw std::runtime_error("more counts than alerts");
                    continue;
                }
                }
                std::lock_guard guard(lock);
                scopes.emplace_back(note, condition);
            } catch (EGeneric const& e) {
                std::lock_guard guard(lock);
                failures.push_back(note + ": " + e.what());
            } catch (std::exception const& e) {
                std::lock_guard guard(lock);
                failures.push_back(note + ": " + e.what());
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(worker, t);
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_FALSE(scopes.empty());
    for (auto const& [note, condition] : scopes) {
        SCOPED_TRACE(note);
        EXPECT_EQ(Number("select count(*) from uaconfirmation where note = '" + note + "'"), 1);
        EXPECT_EQ(Number("select count(*) from ua u join uaconfirmation c using (uaconfirmationid) where c.note = '" +
                         note + "' and not (" + condition + ")"),
                  0);
        EXPECT_EQ(Number("select count(*) from ua where uaconfirmationid is null and (" + condition + ")"), 0);
    }
    ExpectCountsOfTheDatabase();
}

} // namespace
