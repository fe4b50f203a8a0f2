// Alert confirmations and the session journal on the cluster with the
// system's schema: what each way of confirming marks, compared with the
// database's own count, confirmations restored from archived records, and
// sessions with their actions read back through the server-log view.

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "dorvel/object_creator.h"
#include "dorvel/ua_confirm_restore.h"
#include "dorvel_test_support.h"
#include "log_schema.h"
#include "request_test_support.h"
#include "tiberan/log_values.h"
#include "wide_text.h"

namespace {

using dorvel_test::TraceSink;
using dorvel_test::ValueText;
using dorvel_test::Wide;

class ConfirmJournalPgTest : public testing::Test {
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
    long long Number(std::string const& sql) { return std::stoll(Sql(sql)); }

    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<TraceSink> m_sink{new TraceSink};
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    std::unique_ptr<Dorvel::CScopedDBConnection> m_held;
    SmartPtr<Dorvel::IDBObjectCreator> m_creator;
};

std::string SqlList(std::list<std::int64_t> const& ids)
{
    std::string out;
    for (auto id : ids)
        out += (out.empty() ? "" : ",") + std::to_string(id);
    return out.empty() ? "null" : out;
}

// Lists of every chunking, ids given twice and ids of no record: exactly the
// listed unconfirmed records take the id; confirmed ones keep theirs.
TEST_F(ConfirmJournalPgTest, ListsConfirmExactlyTheListedUnconfirmedRecords)
{
    Sql("insert into ua (uaid, clientid, eventlogtype) select k, 1, 1 from generate_series(1, 400) k");
    SmartPtr<Dorvel::IUaConfirm> store = m_creator->GetUaConfirm();
    std::int64_t const early = store->AddConfirmation(_bstr_t(L"first"), _bstr_t(L"n"), _time_t(1000LL));
    Sql("update ua set uaconfirmationid = " + std::to_string(early) + " where uaid % 7 = 0");
    auto range = [](std::int64_t first, std::int64_t last) {
        std::list<std::int64_t> ids;
        for (std::int64_t i = first; i <= last; ++i)
            ids.push_back(i);
        return ids;
    };
    struct Case {
        char const* name;
        std::list<std::int64_t> ids;
    };
    std::list<std::int64_t> twice = range(390, 395);
    twice.splice(twice.end(), range(390, 395));
    Case const cases[] = {
        {"none", {}},      {"100", range(1, 100)}, {"101", range(101, 201)}, {"250", range(150, 399)},
        {"twice", twice}, {"no such records", {100000, -1, 0}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const listed = "uaid in (" + SqlList(c.ids) + ")";
        // Before: the listed unconfirmed records, and the confirmed ones.
        std::string const confirmed = "select count(*) || '/' || coalesce(sum(uaconfirmationid), 0) from ua where "
                                      "uaconfirmationid is not null";
        std::string const before =
            Sql("select (select count(*) from ua where " + listed + " and uaconfirmationid is null) || ' ' || (" +
                confirmed + ")");
        std::int64_t const id = store->AddConfirmation(_bstr_t(L"op"), _bstr_t(), _time_t(2000LL));
        store->ConfirmUa(id, c.ids);
        std::string const others = " and uaconfirmationid <> " + std::to_string(id);
        // After: the new id on exactly those; the others keep theirs; no
        // listed record is left unconfirmed.
        EXPECT_EQ(Sql("select (select count(*) from ua where uaconfirmationid = " + std::to_string(id) + ") || ' ' || (" +
                      confirmed + others + ") || ' ' || (select count(*) from ua where " + listed +
                      " and uaconfirmationid is null)"),
                  before + " 0");
    }
    EXPECT_FALSE(dynamic_cast<Dorvel::CDBConnection*>((*m_held).Get())->InTransaction());
}

// All and by client, with and without a level, each against the count the
// database gives for the same condition beforehand.
TEST_F(ConfirmJournalPgTest, AllAndByClientWithAndWithoutALevel)
{
    Sql("insert into client (clientid, clientclass, clienttype, msid) values "
        "(1, 3, 4, 'S-1-5-21-AB'), (2, 3, 4, 'S-1-5-21-CD'), (3, 5, 4, 'S-1-5-21-AB')");
    Sql("insert into ua (clientid, eventlogtype, threatlevel) "
        "select 1 + k % 3, 1, k % 4 from generate_series(1, 600) k");
    SmartPtr<Dorvel::IUaConfirm> store = m_creator->GetUaConfirm();
    struct Case {
        char const* name;
        bool byClient;
        wchar_t const* sid;
        bool hasLevel;
        int level;
        std::string condition; // the records the call must mark, as SQL
    } const cases[] = {
        // The SID is matched in upper case; class 5 is another client.
        {"client at level 2", true, L"s-1-5-21-ab", true, 2, "clientid = 1 and threatlevel = 2"},
        {"client, any level", true, L"S-1-5-21-AB", false, 0, "clientid = 1"},
        {"unknown client", true, L"S-1-5-21-EF", false, 0, "false"},
        {"all at level 1", false, L"", true, 1, "threatlevel = 1"},
        {"all", false, L"", false, 0, "true"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        long long const expected =
            Number("select count(*) from ua where uaconfirmationid is null and (" + c.condition + ")");
        std::int64_t const id = store->AddConfirmation(_bstr_t(L"op"), _bstr_t(L""), _time_t(5000LL));
        if (c.byClient)
            store->ConfirmUa(id, _bstr_t(L"3"), _bstr_t(L"4"), _bstr_t(c.sid), c.hasLevel, c.level);
        else
            store->ConfirmUa(id, c.hasLevel, c.level);
        EXPECT_EQ(Number("select count(*) from ua where uaconfirmationid = " + std::to_string(id)), expected);
    }
    EXPECT_EQ(Number("select count(*) from ua where uaconfirmationid is null"), 0);
}

// The note's null and empty forms are kept apart; an id past the 32-bit
// result is refused, never wrapped onto other records.
TEST_F(ConfirmJournalPgTest, ConfirmationRowsAndTheirIds)
{
    SmartPtr<Dorvel::IUaConfirm> store = m_creator->GetUaConfirm();
    std::int64_t const a = store->AddConfirmation(_bstr_t(L"admin é"), _bstr_t(), _time_t(1767225600LL));
    std::int64_t const b = store->AddConfirmation(_bstr_t(L"admin é"), _bstr_t(L""), _time_t(1767225601LL));
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(Sql("select string_agg(confirmationusername || ' ' || coalesce('''' || note || '''', 'NULL') || ' ' || "
                  "time, ', ' order by uaconfirmationid) from uaconfirmation"),
              "admin é NULL 2026-01-01 00:00:00, admin é '' 2026-01-01 00:00:01");

    Sql("select setval(pg_get_serial_sequence('dbo.uaconfirmation', 'uaconfirmationid'), 2147483647)");
    EXPECT_THROW(store->AddConfirmation(_bstr_t(L"x"), _bstr_t(), _time_t(0LL)), EGeneric);
    EXPECT_EQ(Number("select count(*) from uaconfirmation"), 2) << "the failed row is not kept";
    EXPECT_FALSE(dynamic_cast<Dorvel::CDBConnection*>((*m_held).Get())->InTransaction());
}

// A confirmation stored but not yet applied survives the tidy-up another
// connection runs within the grace period; once that is over it goes.
TEST_F(ConfirmJournalPgTest, AnUnappliedConfirmationOutlivesTheTidyUpWithinTheGracePeriod)
{
    Sql("insert into ua (uaid, clientid, eventlogtype) values (1, 1, 1)");
    SmartPtr<Dorvel::IUaConfirm> store = m_creator->GetUaConfirm();
    std::int64_t const id = store->AddConfirmation(_bstr_t(L"op"), _bstr_t(), _time_t(0LL));
    Sql("call pd_uselessConfirmation()");
    store->ConfirmUa(id, std::list<std::int64_t>{1});
    EXPECT_EQ(Number("select count(*) from ua where uaconfirmationid = " + std::to_string(id)), 1);

    std::int64_t const unused = store->AddConfirmation(_bstr_t(L"op"), _bstr_t(), _time_t(0LL));
    Sql("set velix.confirmation_grace = '0 seconds'; call pd_uselessConfirmation()");
    EXPECT_EQ(Sql("select string_agg(uaconfirmationid::text, ',') from uaconfirmation"), std::to_string(id))
        << unused << " goes, the applied one stays";
}

// 1,000 archived records in three runs of equal confirmations: three rows,
// each record linked to its own; restoring again reuses the rows.
TEST_F(ConfirmJournalPgTest, RestoringRunsOfConfirmationsMakesOneRowPerRun)
{
    Sql("insert into ua (uaid, clientid, eventlogtype) select k, 1, 1 from generate_series(1, 1000) k");
    class Record final : public Dorvel::ILogRecord {
    public:
        explicit Record(_value_t value) : m_value(std::move(value)) {}
        _value_t const& GetValue(std::int32_t) const override { return m_value; }

    private:
        _value_t m_value;
    };
    auto confirmed = [](int run) {
        Dorvel::TObjectList events{SmartPtr<SmartPtrObj const>(
            new Tiberan::CConfirmedEvent(L"op" + std::to_wstring(run), run == 2 ? L"" : L"note", _time_t(run)))};
        return SmartPtr<Dorvel::ILogRecord>(new Record(_value_t(events)));
    };
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        SmartPtr<Dorvel::IUaConfirmRestore> restore = m_creator->GetUaConfirmRestore({{7, L"ce"}});
        ASSERT_TRUE(restore);
        for (int uaId = 1; uaId <= 1000; ++uaId) {
            int const run = uaId <= 400 ? 1 : uaId <= 700 ? 2 : 3;
            long long const id = restore->RestoreConfirmation(confirmed(run));
            if (pass == 0)
                restore->RestoreUa(id, uaId);
        }
        EXPECT_EQ(Sql("select string_agg(n::text, ',' order by n) from (select count(*) n from ua group by "
                      "uaconfirmationid) g"),
                  "300,300,400");
        EXPECT_EQ(Sql("select string_agg(confirmationusername || ':' || note, ',' order by uaconfirmationid) "
                      "from uaconfirmation"),
                  "op1:note,op2:,op3:note");
    }
}

// A session opened, acted in and closed, one without actions, read back
// through the view; the close-all ends only the open ones.
TEST_F(ConfirmJournalPgTest, TheJournalReadsBackThroughTheServerLog)
{
    Sql("insert into client (clientid, clientclass, clienttype, msid) values (7, 3, 4, 'S-1-5-21-7')");
    SmartPtr<Dorvel::ISession> sessions = m_creator->GetSession();
    SmartPtr<Dorvel::ISessionAction> actions = m_creator->GetSessionAction();
    sessions->AddSession(7, L"user é", L"S-U", _time_t(1767225600LL), L"{g1}");
    actions->AddSessionAction(11, 12, _time_t(1767225601LL), L"<p a='1'/>", 13, L"{g1}");
    actions->AddSessionAction(21, 22, _time_t(1767225602LL), L"", 23, L"{g1}");
    sessions->CloseSession(L"{g1}", _time_t(1767225610LL), 5);
    sessions->AddSession(7, L"", L"", _time_t(1767225700LL), L"{g2}");
    sessions->RestoreSession(7, L"old", L"S-O", L"{g0}", _time_t(1600000000LL), _time_t(1600000100LL), -1);

    std::string const rows =
        "select string_agg(concat_ws('|', clientclass, clienttype, mname, msid, coalesce(uname, 'NULL'), usid, "
        "datestart, coalesce(dateend::text, 'NULL'), coalesce(exitcode::text, 'NULL'), sessionguid, actioncode, "
        "templatecode, actiontime, actionparameters, resultcode), E'\\n' order by clientsessionid, "
        "sessionactionid) from serverlog";
    EXPECT_EQ(Sql(rows),
              "3|4||S-1-5-21-7|user é|S-U|2026-01-01 00:00:00|2026-01-01 00:00:10|5|{g1}|11|12|"
              "2026-01-01 00:00:01|<p a='1'/>|13\n"
              "3|4||S-1-5-21-7|user é|S-U|2026-01-01 00:00:00|2026-01-01 00:00:10|5|{g1}|21|22|"
              "2026-01-01 00:00:02||23\n"
              "3|4||S-1-5-21-7|||2026-01-01 00:01:40|NULL|NULL|{g2}\n"
              "3|4||S-1-5-21-7|old|S-O|2020-09-13 12:26:40|2020-09-13 12:28:20|-1|{g0}");
    // Empty strings are stored as such, not as NULL.
    EXPECT_EQ(Sql("select count(*) from clientsession where uname = '' and usid = ''"), "1");
    EXPECT_EQ(Sql("select count(*) from sessionaction where actionparameters = ''"), "1");

    sessions->CloseAbortedSessions(_time_t(1767229200LL), 99);
    EXPECT_EQ(Sql("select string_agg(sessionguid || ' ' || dateend || ' ' || exitcode, ', ' order by "
                  "clientsessionid) from clientsession"),
              "{g1} 2026-01-01 00:00:10 5, {g2} 2026-01-01 01:00:00 99, {g0} 2020-09-13 12:28:20 -1");

    // An action for a GUID that names no session is refused, not dropped.
    EXPECT_THROW(actions->AddSessionAction(1, 1, _time_t(0LL), L"", 0, L"{none}"), EGeneric);
    // Deleting a session takes its actions with it.
    Sql("delete from clientsession where sessionguid = '{g1}'");
    EXPECT_EQ(Sql("select count(*) from sessionaction"), "0");
}

// A client id above the signed range: AddSession binds it signed and
// RestoreSession unsigned; both land on the one client.
TEST_F(ConfirmJournalPgTest, AClientIdAboveTheSignedRangeThroughBothCalls)
{
    Sql("insert into client (clientid, clientclass, clienttype, msid) values (-16, 1, 1, 'S-HIGH')");
    SmartPtr<Dorvel::ISession> sessions = m_creator->GetSession();
    sessions->AddSession(-16, L"a", L"s", _time_t(1LL), L"{a}");
    sessions->RestoreSession(4294967280u, L"b", L"s", L"{b}", _time_t(1LL), _time_t(2LL), 0);
    EXPECT_EQ(Sql("select string_agg(sessionguid || ' ' || msid, ', ' order by sessionguid) from serverlog"),
              "{a} S-HIGH, {b} S-HIGH");
}

// The server-log record set on the view: a request on the GUID and the start
// time, a whole read, and the null columns of an open session without
// actions.
TEST_F(ConfirmJournalPgTest, TheServerLogRecordSetReadsTheView)
{
    using namespace dorvel_test;
    Sql("insert into client (clientid, clientclass, clienttype, msid, mname) values (7, 3, 4, 'S-7', 'HOST7')");
    SmartPtr<Dorvel::ISession> sessions = m_creator->GetSession();
    SmartPtr<Dorvel::ISessionAction> actions = m_creator->GetSessionAction();
    sessions->AddSession(7, L"u", L"S-U", _time_t(1767225600LL), L"{g1}");
    // Beyond the BMP too; the record read into again keeps no rest of a longer value.
    actions->AddSessionAction(11, 12, _time_t(1767225601LL), L"p ü \U0001F600 and more", 13, L"{g1}");
    actions->AddSessionAction(21, 22, _time_t(1767225602LL), L"", 23, L"{g1}");
    sessions->CloseSession(L"{g1}", _time_t(1767225610LL), 5);
    sessions->RestoreSession(7, L"x", L"S-X", L"{g0}", _time_t(1600000000LL), _time_t(1600000100LL), -1);
    Sql("insert into clientsession (clientid, usid, datestart, sessionguid) values (7, 'S-N', '2026-02-01', '{open}')");

    auto read = [&](SmartPtr<Dorvel::TRequest> request) {
        SmartPtr<Dorvel::IServerLogRecSet> set = m_creator->GetServerLogRecSet(std::move(request));
        set->Open();
        std::vector<Dorvel::CServerLogRecord> rows;
        Dorvel::CServerLogRecord record;
        while (set->GetCurrent(record))
            rows.push_back(record);
        set->Close();
        return rows;
    };
    auto rows = read(Request({StringRule(L"sg", {L"{g1}"}, 0, 0)}));
    ASSERT_EQ(rows.size(), 2u);
    std::sort(rows.begin(), rows.end(), [](auto const& a, auto const& b) { return a.actioncode < b.actioncode; });
    Dorvel::CServerLogRecord const& a = rows[0];
    EXPECT_EQ(a.clientclass + L"|" + a.clienttype + L"|" + a.mname + L"|" + a.msid + L"|" + a.uname + L"|" + a.usid +
                  L"|" + a.sessionguid + L"|" + a.actionparameters,
              L"3|4|HOST7|S-7|u|S-U|{g1}|p ü \U0001F600 and more");
    EXPECT_EQ(static_cast<long long>(a.datestart), 1767225600LL);
    EXPECT_EQ(static_cast<long long>(a.dateend), 1767225610LL);
    EXPECT_EQ(static_cast<long long>(a.actiontime), 1767225601LL);
    EXPECT_EQ(a.exitcode, 5);
    EXPECT_EQ(a.templatecode, 12);
    EXPECT_EQ(a.resultcode, 13);
    EXPECT_EQ(rows[1].actioncode, 21);
    EXPECT_EQ(rows[1].actionparameters, L"");

    // Sessions started before 2026 only, whatever the row limit says.
    rows = read(Request({TimeRule(L"sd", 8, 0, 1735689600LL)}, false, 1, Dorvel::TRequest::ConfirmNotConfirmed));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].sessionguid, L"{g0}");
    EXPECT_EQ(rows[0].exitcode, -1);

    rows = read(Request({}, false, 1));
    ASSERT_EQ(rows.size(), 4u);
    auto const open = std::find_if(rows.begin(), rows.end(), [](auto const& r) { return r.sessionguid == L"{open}"; });
    ASSERT_NE(open, rows.end());
    EXPECT_EQ(open->uname, L"");
    EXPECT_EQ(static_cast<long long>(open->dateend), 0);
    EXPECT_EQ(open->exitcode, 0);
    EXPECT_EQ(open->actioncode + open->templatecode + open->resultcode, 0);
    EXPECT_EQ(static_cast<long long>(open->actiontime), 0);
    EXPECT_EQ(open->actionparameters, L"");
}

} // namespace

// Restoring in one transaction: every value the journal's rows carry, a
// GUID given to two sessions (an action in between names the first), and
// alert records linked to runs of confirmations. Done one by one outside a
// transaction and held inside one, the rows stored are the same; a fault
// anywhere leaves everything as it was.
TEST_F(ConfirmJournalPgTest, InATransactionARestoreStoresWhatOneByOneWouldOrNothing)
{
    Sql("insert into client (clientid, clientclass, clienttype, msid) values (7, 3, 4, 'S-1-5-21-7'), "
        "(-16, 1, 1, 'S-HIGH')");
    Sql("insert into ua (uaid, clientid, eventlogtype) select k, 7, 1 from generate_series(1, 36000) k");
    class Confirmed final : public Dorvel::ILogRecord {
    public:
        explicit Confirmed(_value_t value) : m_value(std::move(value)) {}
        _value_t const& GetValue(std::int32_t) const override { return m_value; }

    private:
        _value_t m_value;
    };
    std::wstring const texts[] = {L"", L"plain", L"\"quote\" back\\slash\ttab\nline", std::wstring(L"a\0b", 3),
                                  L"\u00e9\U0001F600\u0001", L"<p a='1'/>"};
    enum class Fault { None, BadAction, BadLink, Ended };
    struct Case {
        char const* what;
        int sessions;
        Fault fault;
        int at; // the session before which the fault comes; sessions: at the commit
    } const cases[] = {
        {"one session", 1, Fault::None, 0},
        {"past a full batch of sessions, actions and links", 1010, Fault::None, 0},
        {"an action of no session in the second batch", 700, Fault::BadAction, 690},
        {"a link to no confirmation among the last held", 300, Fault::BadLink, 290},
        {"the server process ended after the first batch", 700, Fault::Ended, 690},
        {"ended as the transaction commits", 300, Fault::Ended, 300},
    };
    std::string const everything =
        "select md5(string_agg(x, E'\\n' order by x)) from (select row_to_json(s)::text x from clientsession s "
        "union all select row_to_json(a)::text from sessionaction a union all select row_to_json(c)::text from "
        "uaconfirmation c union all select uaid || ' ' || coalesce(uaconfirmationid, 0) from ua) t";
    // Each stored row of a restore, without the ids and the restore's prefix.
    auto stored = [&](std::string const& prefix, int firstUa, int sessions) {
        return Sql("select string_agg(concat_ws('|', clientid, uname, usid, datestart, dateend, exitcode, "
                   "substr(sessionguid, " + std::to_string(prefix.size() + 1) + "), actioncode, templatecode, "
                   "actiontime, actionparameters, resultcode), E'\\n' order by s.clientsessionid, sessionactionid) "
                   "from clientsession s left join sessionaction a on a.clientsessionid = s.clientsessionid "
                   "where sessionguid like '" + prefix + "%'") + "\n" +
               Sql("select string_agg((uaid - " + std::to_string(firstUa) + ") || ' ' || coalesce(c.time::text || "
                   "c.confirmationusername || c.note, '-'), E'\\n' order by uaid) from ua u left join uaconfirmation c "
                   "on c.uaconfirmationid = u.uaconfirmationid where uaid >= " + std::to_string(firstUa) +
                   " and uaid <= " + std::to_string(firstUa + 2 * sessions));
    };
    int restore = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A restore under a prefix of its own GUIDs, on alert records of its own.
        auto run = [&](std::string const& prefix, int firstUa, Fault fault, int at, std::string const& pid) {
            SmartPtr<Dorvel::ISession> sessions = m_creator->GetSession();
            SmartPtr<Dorvel::ISessionAction> actions = m_creator->GetSessionAction();
            SmartPtr<Dorvel::IUaConfirmRestore> links = m_creator->GetUaConfirmRestore({{7, L"ce"}});
            std::wstring const p = Wide(prefix);
            auto guid = [&](int s) { return p + L"{" + std::to_wstring(s % 9 == 4 ? s - 1 : s) + L"}"; };
            int ua = firstUa;
            for (int s = 0; s <= c.sessions; ++s) {
                if (s == at && fault == Fault::Ended) {
                    EXPECT_EQ(Sql("select pg_terminate_backend(" + pid + ", 10000)"), "t");
                }
                if (s == at && fault == Fault::BadAction)
                    actions->AddSessionAction(1, 1, _time_t(0LL), L"", 0, p + L"{none}");
                if (s == at && fault == Fault::BadLink)
                    links->RestoreUa(999999, ua);
                if (s == c.sessions)
                    break;
                std::wstring const& text = texts[s % 6];
                if (s % 9 == 4) // an action of the session given before, whose GUID this one takes
                    actions->AddSessionAction(5, 5, _time_t(5LL), text, 5, guid(s));
                sessions->RestoreSession(s % 5 == 0 ? 4294967280u : 7u, text, texts[(s + 1) % 6], guid(s),
                                         _time_t(s % 4 == 1 ? -3155760000LL + s : 1767225600LL + s),
                                         _time_t(s % 3 == 0 ? 0LL : 1767229200LL + s), s % 2 ? -s : s);
                for (int a = 0; a < s % 4; ++a)
                    actions->AddSessionAction(a, -a, _time_t(1767225600LL + s + a), texts[(s + a) % 6], s - a,
                                              guid(s));
                for (int k = 0; k < 2; ++k, ++ua) {
                    int const run = (ua - firstUa) / 7; // runs of seven alike
                    Dorvel::TObjectList events{SmartPtr<SmartPtrObj const>(new Tiberan::CConfirmedEvent(
                        L"op" + std::to_wstring(run), texts[run % 6], _time_t(1000LL + run)))};
                    long long const id =
                        links->RestoreConfirmation(SmartPtr<Dorvel::ILogRecord>(new Confirmed(_value_t(events))));
                    links->RestoreUa(id, ua);
                }
            }
        };
        std::string const oneByOne = "a" + std::to_string(++restore) + ":";
        std::string const held = "b" + std::to_string(restore) + ":";
        int const firstUa = 1 + 6000 * (restore - 1);
        if (c.fault == Fault::None)
            run(oneByOne, firstUa, Fault::None, -1, "");
        std::string const before = Sql(everything);
        std::string const pid = Sql("select pid from pg_stat_activity where application_name = 'Halmet' and "
                                    "datname = current_database()");
        bool failed = false;
        (*m_held)->StartTransaction();
        try {
            run(held, firstUa + 3000, c.fault, c.at, pid);
            (*m_held)->Commit();
        } catch (std::exception const&) {
            failed = true;
            // Whoever goes on after the failure cannot commit what is left.
            if (c.fault == Fault::BadAction || c.fault == Fault::BadLink) {
                EXPECT_THROW((*m_held)->Commit(), std::exception);
            }
            try {
                (*m_held)->Rollback();
            } catch (std::exception const&) {
            }
        }
        EXPECT_EQ(failed, c.fault != Fault::None);
        if (c.fault == Fault::Ended) {
            // A new connection for the cases after.
            m_creator.Release();
            m_held.reset();
            m_pool->Disconnect();
            m_pool->Connect();
            m_held.reset(new Dorvel::CScopedDBConnection(m_pool->GrabFreeConnection()));
            m_creator = (*m_held)->GetDBObjectCreator();
        }
        if (failed) {
            EXPECT_EQ(Sql(everything), before);
            continue;
        }
        // Row by row, the first difference only.
        std::istringstream expected(stored(oneByOne, firstUa, c.sessions));
        std::istringstream got(stored(held, firstUa + 3000, c.sessions));
        int rows = 0;
        for (std::string want, line; std::getline(expected, want); ++rows) {
            ASSERT_TRUE(std::getline(got, line)) << "row " << rows;
            ASSERT_EQ(line, want) << "row " << rows;
        }
        std::string more;
        EXPECT_FALSE(std::getline(got, more)) << more;
        // Every session with its actions (a quarter have none) and the links.
        EXPECT_GT(rows, c.sessions * 2 + c.sessions * 3 / 2);
    }
}
