// Alert confirmations, the client-session journal and the server-log archive
// against libpq doing the same work on the same tables, one connection each.
//
// - Confirming a list of alert records: ours, one confirmation through the
//   store, then the list in its 100-record chunks, a transaction each; the
//   anchor, libpq's prepared insert of the confirmation and the same
//   100-marker update prepared once, a transaction per chunk.
// - Writing the journal: ours, each session opened, given its actions and
//   closed through the session and action stores (autocommit); the anchor,
//   the same procedure calls prepared once and run through PQexecPrepared.
// - Archiving the server log: ours, the archive reader's windows over the
//   sessions ended by the archive time, each record handed on as it comes
//   (as the archive service writes it), then its deletes in the archive
//   service's batches of 1,000;
//   the anchor, COPY of the same select TO STDOUT, then one delete of the
//   same sessions.
// - Restoring: ours, the sessions, their actions and the alert records'
//   confirmations (in runs of 50 equal ones) put back through the stores in
//   1,000-call transactions; the anchor, COPY FROM STDIN of the same session,
//   action and confirmation rows and of the record-to-confirmation links,
//   applied with one update, in one transaction.
//
// Each figure is the median of five runs after a warm-up, the tables reset
// before each; the archive's and the restore's runs take turns with their
// anchors', whose own pace swings with the server's state. The ratio (our
// rate / the anchor's) is the figure to watch; the goal is at least 0.5.
//
//   dorvel_journal_bench [sessions, 2000 unless given]
//
// Every session has 12 actions; a tenth as many again have none; alert
// records are five per session.

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "dorvel/object_creator.h"
#include "dorvel/stores.h"
#include "dorvel/ua_confirm_restore.h"
#include "ko/smart_ptr.h"
#include "median_runs.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "testsupport/pg_cluster.h"
#include "tiberan/log_values.h"

namespace {

using dorvel_bench::Clock;
using dorvel_bench::Median;
using dorvel_bench::MedianRun;
using dorvel_bench::MedianRuns;

// The fill, the journal check and the row counts in the report all use this number, so it can be
// changed here alone.
constexpr int kActions = 12;
constexpr int kChunk = 100;
// Fifty records in a row share one confirmation: records 1 to 50 belong to run 0 and record 51
// starts run 1.
constexpr int kConfirmationRun = 50;
constexpr std::uint64_t kSessionBatch = 1000; // the archive service's
constexpr long long kBase = 1767225600LL;   // 2026-01-01
// Lies between the two groups of end times in the fill: finished sessions end in 2026, the later
// ones in 2028, so only the first group is archived.
constexpr long long kArchive = 1798761600LL; // 2027-01-01

// Leaves with status 2 and doesn't return, so callers need no error path of their own. Destructors
// of locals, such as the one of Libpq, are not run.
[[noreturn]] void Fail(char const* what, PGconn* connection = nullptr)
{
    std::fprintf(stderr, "%s failed%s%s\n", what, connection ? ": " : "", connection ? PQerrorMessage(connection) : "");
    std::exit(2);
}

// Turns Unix seconds into timestamp text in UTC, so the result doesn't depend on the machine's
// time zone: kBase gives 2026-01-01 00:00:00. The 19 characters fit the buffer.
std::string Time(long long seconds)
{
    std::time_t const t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Guid(1) is {100000001}. The large offset keeps the text at nine digits, so sorting by text is
// also sorting by session number. The SQL fill builds the same text with its own expression, and
// the two have to stay alike.
std::string Guid(int session) { return "{" + std::to_string(100000000 + session) + "}"; }
std::wstring WGuid(int session)
{
    // Only digits and braces occur, so widening char by char is exact.
    std::string const g = Guid(session);
    return std::wstring(g.begin(), g.end());
}

// The record layout the confirmation restore reads: its confirmations only.
class Confirmed final : public Dorvel::ILogRecord {
public:
    explicit Confirmed(_value_t value) : m_value(std::move(value)) {}
    // The layout given to the restore has a single field, so the position is ignored. The
    // reference stays valid as long as this record lives.
    _value_t const& GetValue(std::int32_t) const override { return m_value; }

private:
    _value_t m_value;
};

// The anchor's side: owns one libpq connection and ends the process on any unexpected status, so a
// timed run can't go on after a failed statement. Copying is deleted because two owners would both
// finish the same connection.
class Libpq {
public:
    explicit Libpq(testsupport::PgCluster& cluster, std::string const& db)
    {
        char const* const keys[] = {"host", "port", "dbname", "user", nullptr};
        char const* const values[] = {cluster.SocketFolder().c_str(), cluster.Port().c_str(), db.c_str(),
                                      cluster.Superuser().c_str(), nullptr};
        m_c = PQconnectdbParams(keys, values, 0);
        if (PQstatus(m_c) != CONNECTION_OK)
            Fail("libpq connect", m_c);
    }
    ~Libpq() { PQfinish(m_c); }
    Libpq(Libpq const&) = delete;
    Libpq& operator=(Libpq const&) = delete;

    // Runs one statement and demands the expected status. With a COPY status the connection stays
    // in copy mode afterwards, so such calls are made only by CopyOut and CopyIn, which see the
    // copy through to its end.
    void Exec(std::string const& sql, ExecStatusType expected = PGRES_COMMAND_OK)
    {
        PGresult* const r = PQexec(m_c, sql.c_str());
        if (PQresultStatus(r) != expected)
            Fail(sql.c_str(), m_c);
        PQclear(r);
    }
    // markers has to match the $n in the text. The types are left to the server, and the name
    // stays usable as long as this connection is open.
    void Prepare(char const* name, std::string const& sql, int markers)
    {
        PGresult* const r = PQprepare(m_c, name, sql.c_str(), markers, nullptr);
        if (PQresultStatus(r) != PGRES_COMMAND_OK)
            Fail("PQprepare", m_c);
        PQclear(r);
    }
    // The first column of the first row when asked for; an empty argument
    // goes as NULL.
    std::string Run(char const* name, std::vector<std::string> const& args, bool tuples = false)
    {
        // The pointers lead into the strings of args, which outlive the call, so nothing is
        // copied. An empty text can't be sent as such, because it becomes NULL.
        std::vector<char const*> values;
        for (auto const& a : args)
            values.push_back(a.empty() ? nullptr : a.c_str());
        PGresult* const r =
            PQexecPrepared(m_c, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
        // A statement that returns rows answers with another status than one that doesn't, so the
        // caller has to say through tuples which one it expects.
        if (PQresultStatus(r) != (tuples ? PGRES_TUPLES_OK : PGRES_COMMAND_OK))
            Fail(name, m_c);
        // The cell is copied before PQclear frees the result it points into. No row, a null cell
        // or tuples being false all give an empty string.
        std::string first = tuples && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        return first;
    }
    // Collects the whole output in memory, so the anchor's time includes receiving all rows.
    std::string CopyOut(std::string const& sql)
    {
        Exec(sql, PGRES_COPY_OUT);
        std::string copied;
        char* line = nullptr;
        // Every positive length comes with a buffer that has to be freed with PQfreemem, done in
        // the loop's step. The end of the data and an error both end the loop.
        for (int len; (len = PQgetCopyData(m_c, &line, 0)) > 0; PQfreemem(line))
            copied.append(line, static_cast<std::size_t>(len));
        // This final status tells a complete copy from a broken one.
        PGresult* const r = PQgetResult(m_c);
        if (PQresultStatus(r) != PGRES_COMMAND_OK)
            Fail("COPY TO STDOUT", m_c);
        PQclear(r);
        return copied;
    }
    // Sends the text in one call with an int length, so it has to stay below 2 GB. A row the
    // server rejects shows up only in the result fetched after the end mark.
    void CopyIn(std::string const& sql, std::string const& data)
    {
        Exec(sql, PGRES_COPY_IN);
        if (PQputCopyData(m_c, data.data(), static_cast<int>(data.size())) != 1 || PQputCopyEnd(m_c, nullptr) != 1)
            Fail("COPY FROM STDIN", m_c);
        PGresult* const r = PQgetResult(m_c);
        if (PQresultStatus(r) != PGRES_COMMAND_OK)
            Fail("COPY FROM STDIN", m_c);
        PQclear(r);
    }

private:
    PGconn* m_c = nullptr;
};

// Builds the marker list of an IN clause: Markers(3, 2) gives $2,$3,$4. Callers start at 2 because
// $1 is the confirmation's id.
std::string Markers(int count, int first)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += (i ? ",$" : "$") + std::to_string(first + i);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
        std::string const db = "dorvel_journal_bench";
        // At least one session, also when the argument isn't a number, for which atoi gives 0. The
        // restore's last commit counts on there being a session.
        int const sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
        // A tenth of the sessions, but at least one: 2000 gives 200 and 5 gives 1, so the case of
        // a session without actions is present at any size.
        int const empty = std::max(1, sessions / 10);
        int const records = 5 * sessions;
        cluster.CreateDatabase(db);
        for (char const* file : {"10_tables.sql", "20_log_stores.sql", "30_confirmations_journal.sql",
                                 "50_archive.sql"}) {
            std::FILE* f = std::fopen((std::string(VELIX_DORVEL_SCHEMA_DIR) + "/" + file).c_str(), "rb");
            if (!f)
                Fail(file);
            std::string text;
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
                text.append(buffer, n);
            std::fclose(f);
            bool ok = false;
            cluster.Psql(db, text, &ok);
            if (!ok)
                Fail(file);
        }
        // For setup work outside the timing: a failure ends the bench, named by what.
        auto psql = [&](std::string const& sql, char const* what) {
            bool ok = false;
            cluster.Psql(db, sql, &ok);
            if (!ok)
                Fail(what);
        };
        std::string const n = std::to_string(records);
        // The alert records get the ids 1 to records, which the id list, the anchor's chunks and
        // the restore's links all count through. They are filled once and stay; later resets clear
        // only their confirmations.
        psql("insert into client (clientid, clientclass, clienttype, msid) select k, 3, 4, 'S-1-5-21-' || k "
             "from generate_series(1, 10) k;"
             "insert into ua (uaid, clientid, eventlogtype, threatlevel) select k, 1 + k % 10, 1, k % 4 "
             "from generate_series(1, " + n + ") k",
             "filling the alert records");

        std::wstring const folder(cluster.SocketFolder().begin(), cluster.SocketFolder().end());
        std::wstring const user(cluster.Superuser().begin(), cluster.Superuser().end());
        std::wstring const database(db.begin(), db.end());
        std::wstring password;
        auto pool = Dorvel::GetConnectionManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator), 1,
                                                 dbc::ServerTypeMSSQL, user, qe::SecureBuf<wchar_t>(password),
                                                 folder, database);
        pool->Connect();
        Dorvel::CScopedDBConnection held = pool->GrabFreeConnection();
        SmartPtr<Dorvel::IDBObjectCreator> creator = held->GetDBObjectCreator();
        // The anchor works on a connection of its own, next to the one held from the pool.
        Libpq pq(cluster, db);

        // ---- confirming a list
        std::string const unconfirm = "update ua set uaconfirmationid = null; delete from uaconfirmation";
        auto const unconfirmed = [&] { psql(unconfirm, "clearing the confirmations"); };
        std::list<std::int64_t> ids;
        for (int k = 1; k <= records; ++k)
            ids.push_back(k);
        // Any character besides a zero, a blank or a line break means records were left over: a
        // count of 0 passes, while 10 fails on its 1.
        auto const allConfirmed = [&] {
            bool ok = false;
            std::string const left = cluster.Psql(db, "select count(*) from ua where uaconfirmationid is null", &ok);
            if (!ok || left.find_first_not_of("0 \n") != std::string::npos)
                Fail("confirming every listed record");
        };
        // Adding the one confirmation and linking the whole list to it are timed together, as the
        // anchor also does both.
        double const oursConfirm = MedianRun(unconfirmed, [&] {
            SmartPtr<Dorvel::IUaConfirm> store = creator->GetUaConfirm();
            std::int64_t const id = store->AddConfirmation(_bstr_t(L"operator"), _bstr_t(L"seen"), _time_t(kBase));
            store->ConfirmUa(id, ids);
        });
        // The reset comes before a run and not after it, so the last run's result is still in the
        // tables to be checked.
        allConfirmed();
        pq.Prepare("confirmation",
                   "insert into uaconfirmation (time, confirmationusername, note) values ($1, $2, $3) "
                   "returning uaconfirmationid",
                   3);
        std::string const update = "update ua set uaconfirmationid = $1 where uaconfirmationid is null and uaid in (";
        // 100 record markers and the confirmation's id make 101 parameters.
        pq.Prepare("chunk", update + Markers(kChunk, 2) + ")", kChunk + 1);
        // Needed only when the records don't divide by 100: 30 sessions make 150 records, so the
        // tail has 50 markers. With 2000 sessions there are 10000 records and no tail.
        if (records % kChunk)
            pq.Prepare("tail", update + Markers(records % kChunk, 2) + ")", records % kChunk + 1);
        double const anchorConfirm = MedianRun(unconfirmed, [&] {
            // The id returned by the insert becomes the first argument of all the updates that
            // follow.
            std::string const id = pq.Run("confirmation", {Time(kBase), "operator", "seen"}, true);
            std::vector<std::string> args{id};
            for (int k = 1; k <= records; ++k) {
                args.push_back(std::to_string(k));
                // Sends at every full hundred and at the last record. With 150 records that is the
                // chunk at k = 100 and the tail at k = 150.
                if (k % kChunk == 0 || k == records) {
                    pq.Exec("begin");
                    pq.Run(k % kChunk == 0 ? "chunk" : "tail", args);
                    pq.Exec("commit");
                    // Drops the record ids but keeps the confirmation's id in front for the next
                    // chunk.
                    args.resize(1);
                }
            }
        });
        allConfirmed();

        // ---- writing the journal
        std::string const noJournal = "truncate clientsession, sessionaction restart identity cascade";
        auto const emptied = [&] { psql(noJournal, "emptying the journal"); };
        // A session is opened before its actions and closed after them, and the guid ties the
        // three calls together. The client numbers 1 + s % 10 stay within the ten clients filled
        // above.
        double const oursJournal = MedianRun(emptied, [&] {
            SmartPtr<Dorvel::ISession> store = creator->GetSession();
            SmartPtr<Dorvel::ISessionAction> actions = creator->GetSessionAction();
            for (int s = 1; s <= sessions; ++s) {
                std::wstring const guid = WGuid(s);
                store->AddSession(1 + s % 10, L"user", L"S-1-5-21-500", _time_t(kBase + s), guid);
                for (int a = 0; a < kActions; ++a)
                    actions->AddSessionAction(a, 2 * a, _time_t(kBase + s + a), L"<p a='1'/>", 0, guid);
                // The actions lie 0 to 11 seconds after the start, so closing at kActions seconds
                // puts the end after the last one.
                store->CloseSession(guid, _time_t(kBase + s + kActions), 0);
            }
        });
        // Counts only sessions with an end time, so it also shows that they were closed. With 2000
        // sessions the text looked for is 2000 24000.
        auto const journalWritten = [&] {
            bool ok = false;
            std::string const got = cluster.Psql(
                db, "select (select count(*) from clientsession where dateend is not null) || ' ' || "
                    "(select count(*) from sessionaction)", &ok);
            if (!ok || got.find(std::to_string(sessions) + " " + std::to_string(sessions * kActions)) ==
                           std::string::npos)
                Fail("writing the journal");
        };
        journalWritten();
        // The session call passes two empty arguments ahead of the guid, which Run sends as NULL.
        // Unlike the other two procedures, the closing one is run without expecting a row back.
        pq.Prepare("session", "call pi_clientsession($1, $2, $3, $4, $5, $6, $7, $8)", 8);
        pq.Prepare("action", "call pi_sessionaction($1, $2, $3, $4, $5, $6, $7)", 7);
        pq.Prepare("close", "call pu_clientsession($1, $2, $3)", 3);
        double const anchorJournal = MedianRun(emptied, [&] {
            for (int s = 1; s <= sessions; ++s) {
                std::string const guid = Guid(s);
                // A procedure's INOUT result comes back as a row.
                pq.Run("session", {"0", std::to_string(1 + s % 10), "user", "S-1-5-21-500", Time(kBase + s), {}, {},
                                   guid},
                       true);
                for (int a = 0; a < kActions; ++a)
                    pq.Run("action", {"0", std::to_string(a), std::to_string(2 * a), Time(kBase + s + a),
                                      "<p a='1'/>", "0", guid},
                           true);
                pq.Run("close", {Time(kBase + s + kActions), "0", guid});
            }
        });

        // The anchor's rows have to pass the same check as ours, so both figures stand for the
        // same journal.
        journalWritten();

        // ---- archiving the server log: sessions ended by the archive time
        // with their actions, empty ones, and later and open ones that stay.
        std::string const s = std::to_string(sessions);
        std::string const e = std::to_string(empty);
        // With 2000 sessions and 200 empty ones, k = 1 to 2000 are finished with 12 actions, 2001
        // to 2200 finished without any, 2201 to 2210 end in 2028 and 2211 to 2220 have no end. The
        // last twenty get one action each and must survive the archive. Ends lie 20 seconds after
        // the start, later than the last action. setval moves the sequence past the explicit ids.
        std::string const fill =
            noJournal + ";"
            "insert into clientsession (clientsessionid, clientid, uname, usid, datestart, dateend, exitcode, "
            "sessionguid) select k, 1 + k % 10, 'user', 'S-1-5-21-500', timestamp '2026-01-01' + k * interval "
            "'1 second', case when k > " + s + " + " + e + " + 10 then null when k > " + s + " + " + e +
            " then timestamp '2028-01-01' else timestamp '2026-01-01' + (k + 20) * interval '1 second' end, 0, "
            "'{' || (100000000 + k) || '}' from generate_series(1, " + s + " + " + e + " + 20) k;"
            "insert into sessionaction (clientsessionid, actioncode, templatecode, actiontime, actionparameters, "
            "resultcode) select k, a, 2 * a, timestamp '2026-01-01' + (k + a) * interval '1 second', "
            "'<p a=''1''/>', 0 from generate_series(1, " + s + ") k, generate_series(0, " +
            std::to_string(kActions - 1) + ") a order by k, a;"
            "insert into sessionaction (clientsessionid, actioncode) select k, 1 from generate_series(" + s +
            " + " + e + " + 1, " + s + " + " + e + " + 20) k;"
            "select setval(pg_get_serial_sequence('clientsession', 'clientsessionid'), " + s + " + " + e + " + 20)";
        auto const filled = [&] { psql(fill, "filling the journal"); };
        // An empty session still gives one row, so 2000 sessions of 12 actions and 200 empty ones
        // make 24200.
        long long const rows = static_cast<long long>(sessions) * kActions + empty;
        // What the reader gives, kept for the restore from a reading of its
        // own: the timed runs hand each record on, as the archive service
        // does, into one record read again.
        std::vector<Dorvel::CServerLogRecord> kept;
        filled();
        {
            SmartPtr<Dorvel::IServerLogRecSetArch> reader = creator->GetServerLogRecSetArch(_time_t(kArchive));
            reader->Open();
            // r is reused from call to call, so kept takes a copy of it.
            for (Dorvel::CServerLogRecord r; reader->GetCurrent(r, nullptr);)
                kept.push_back(r);
            reader->Close();
        }
        long long read = 0;
        std::uint64_t deleted = 0;
        std::vector<double> readShare; // of each run's time, the reading's part
        std::string const bound = "'" + Time(kArchive) + "'";
        // Reads, closes, then deletes, and notes when the reading ended so that the report can
        // split the time. Looking at the guid makes the loop use each record and gives a count to
        // compare with rows.
        auto const oursArchiveRun = [&] {
            auto const begun = Clock::now();
            read = 0;
            SmartPtr<Dorvel::IServerLogRecSetArch> reader = creator->GetServerLogRecSetArch(_time_t(kArchive));
            reader->Open();
            for (Dorvel::CServerLogRecord r; reader->GetCurrent(r, nullptr);)
                read += r.sessionguid.empty() ? 0 : 1;
            reader->Close();
            auto const readAt = Clock::now();
            // With 2200 archived sessions, batches of 1000 mean three rounds. The returned number
            // is checked against the sessions the fill put before the archive time.
            deleted = reader->DeleteArchivedSessions(kSessionBatch, nullptr);
            readShare.push_back(std::chrono::duration<double>(readAt - begun).count() /
                                std::chrono::duration<double>(Clock::now() - begun).count());
        };
        // The select and the delete use the same bound. An open session has a null end, for which
        // the comparison isn't true, so neither of them touches it.
        auto const anchorArchiveRun = [&] {
            std::string const copied = pq.CopyOut(
                "copy (select clientclass, clienttype, mname, msid, uname, usid, datestart, dateend, exitcode, "
                "sessionguid, actioncode, templatecode, actiontime, actionparameters, resultcode, clientsessionid "
                "from serverlog where dateend <= " + bound + ") to stdout");
            if (copied.empty())
                Fail("COPY of the server log");
            pq.Exec("delete from clientsession where dateend <= " + bound);
        };
        // Every run deletes the archived sessions, so filled has to rebuild the journal before the
        // next one, whichever side's turn it is.
        auto const [oursArchive, anchorArchive] = MedianRuns(filled, oursArchiveRun, anchorArchiveRun, [] {});
        // For the default size these are 24200 rows kept, 24200 read and 2200 sessions deleted;
        // read and deleted come from our last run.
        if (static_cast<long long>(kept.size()) != rows || read != rows ||
            deleted != static_cast<std::uint64_t>(sessions + empty))
            Fail("the archive reading");
        // A session's rows together, whatever order the windows gave them in.
        std::stable_sort(kept.begin(), kept.end(), [](auto const& a, auto const& b) {
            // The restore loops start a session whenever the guid changes, so a session with
            // scattered rows would be restored twice. The stable sort leaves its rows in the order
            // they were read.
            return a.sessionguid < b.sessionguid;
        });

        // ---- restoring: the sessions and actions read, the alert records'
        // confirmations in runs.
        std::string const reset = noJournal + ";" + unconfirm;
        // The alert records themselves stay; only their links are cleared, so the same ids can be
        // confirmed again.
        auto const cleared = [&] { psql(reset, "emptying the journal and the confirmations"); };
        // The run number alone decides operator and time, so records of one run carry equal
        // confirmations.
        auto const events = [](int run) {
            Dorvel::TObjectList list{SmartPtr<SmartPtrObj const>(new Tiberan::CConfirmedEvent(
                L"operator " + std::to_wstring(run), L"note", _time_t(kBase + run)))};
            return SmartPtr<Dorvel::ILogRecord>(new Confirmed(_value_t(list)));
        };
        // Each record gets an object of its own, so two confirmations of a run are equal in
        // content but not the same pointer. Building them here keeps that work out of the timing.
        std::vector<SmartPtr<Dorvel::ILogRecord>> confirmed;
        for (int k = 1; k <= records; ++k)
            confirmed.push_back(events((k - 1) / kConfirmationRun));
        std::vector<double> journalShare; // of each run's time, the sessions' and actions' part
        // The same rows as COPY text; the ids are the anchor's own.
        std::string sessionsCopy, actionsCopy, confirmationsCopy, linksCopy;
        {
            std::wstring last;
            long long id = 0;
            auto narrow = [](std::wstring const& w) { return std::string(w.begin(), w.end()); };
            for (auto const& r : kept) {
                // A new guid starts a new session row and takes the next id, which the action rows
                // below then share. last starts empty and so differs from the first guid.
                if (r.sessionguid != last) {
                    ++id;
                    sessionsCopy += std::to_string(id) + "\t1\t" + narrow(r.uname) + "\t" + narrow(r.usid) + "\t" +
                                    Time(static_cast<long long>(r.datestart)) + "\t" +
                                    Time(static_cast<long long>(r.dateend)) + "\t" + std::to_string(r.exitcode) +
                                    "\t" + narrow(r.sessionguid) + "\n";
                    last = r.sessionguid;
                }
                // A row without parameters and with code 0 comes from a session that has no
                // actions. Testing the code alone would lose action 0, which is real and has
                // parameters.
                if (!r.actionparameters.empty() || r.actioncode)
                    actionsCopy += std::to_string(id) + "\t" + std::to_string(r.actioncode) + "\t" +
                                   std::to_string(r.templatecode) + "\t" +
                                   Time(static_cast<long long>(r.actiontime)) + "\t" + narrow(r.actionparameters) +
                                   "\t" + std::to_string(r.resultcode) + "\n";
            }
            // Rounds up: 10000 records make 200 runs, and 5 records still make one.
            int const runs = (records + kConfirmationRun - 1) / kConfirmationRun;
            for (int run = 0; run < runs; ++run)
                confirmationsCopy += std::to_string(run + 1) + "\t" + Time(kBase + run) + "\toperator " +
                                     std::to_string(run) + "\tnote\n";
            // Ids start at 1 here: record 50 links to confirmation 1 and record 51 to confirmation
            // 2, matching the run + 1 written above.
            for (int k = 1; k <= records; ++k)
                linksCopy += std::to_string(k) + "\t" + std::to_string((k - 1) / kConfirmationRun + 1) + "\n";
        }
        // A temporary table belongs to this connection, so it is made once before the runs and
        // only emptied inside them.
        pq.Exec("create temporary table restored (uaid bigint, uaconfirmationid bigint)");
        auto const oursRestoreRun = [&] {
            auto const begun = Clock::now();
            SmartPtr<Dorvel::ISession> store = creator->GetSession();
            SmartPtr<Dorvel::ISessionAction> actions = creator->GetSessionAction();
            // One field only, which is why Confirmed can answer for any position.
            SmartPtr<Dorvel::IUaConfirmRestore> restore = creator->GetUaConfirmRestore({{7, L"ce"}});
            int calls = 0;
            // Called ahead of the store calls to keep a transaction open. The first call only
            // starts one; the calls numbered 1001, 2001 and so on commit the one before and start
            // the next. The last transaction is left open for the commit after the loops.
            auto const step = [&] {
                if (calls % 1000 == 0) {
                    if (calls)
                        held->Commit();
                    held->StartTransaction();
                }
                ++calls;
            };
            std::wstring last;
            for (auto const& r : kept) {
                // The session has to be restored before its actions, because they find it by its
                // guid.
                if (r.sessionguid != last) {
                    step();
                    store->RestoreSession(1, r.uname, r.usid, r.sessionguid, r.datestart, r.dateend, r.exitcode);
                    last = r.sessionguid;
                }
                if (!r.actionparameters.empty() || r.actioncode) {
                    step();
                    actions->AddSessionAction(r.actioncode, r.templatecode, r.actiontime, r.actionparameters,
                                              r.resultcode, r.sessionguid);
                }
            }
            // A transaction that is still open here is committed later, so its commit counts
            // towards the confirmations' share.
            auto const middle = Clock::now();
            for (int k = 1; k <= records; ++k) {
                // One step covers both calls for a record, so a confirmation and its link never
                // fall into different transactions.
                step();
                long long const id = restore->RestoreConfirmation(confirmed[static_cast<std::size_t>(k - 1)]);
                restore->RestoreUa(id, k);
            }
            // Commits what the last step left open. There is one, as at least one session has been
            // restored.
            held->Commit();
            journalShare.push_back(std::chrono::duration<double>(middle - begun).count() /
                                   std::chrono::duration<double>(Clock::now() - begun).count());
        };
        // Everything goes in one transaction. The confirmations are copied before the update that
        // makes the records refer to them.
        auto const anchorRestoreRun = [&] {
            pq.Exec("begin");
            pq.CopyIn("copy clientsession (clientsessionid, clientid, uname, usid, datestart, dateend, exitcode, "
                      "sessionguid) from stdin",
                      sessionsCopy);
            pq.CopyIn("copy sessionaction (clientsessionid, actioncode, templatecode, actiontime, actionparameters, "
                      "resultcode) from stdin",
                      actionsCopy);
            pq.CopyIn("copy uaconfirmation (uaconfirmationid, time, confirmationusername, note) from stdin",
                      confirmationsCopy);
            // Removes the links of the run before, which would otherwise be joined again.
            pq.Exec("truncate restored");
            pq.CopyIn("copy restored from stdin", linksCopy);
            pq.Exec("update ua set uaconfirmationid = r.uaconfirmationid from restored r "
                    "where ua.uaid = r.uaid and ua.uaconfirmationid is null");
            pq.Exec("commit");
        };
        // Unlike the archive, this one passes a check, allConfirmed, so a restore that leaves
        // records unconfirmed ends the bench.
        auto const [oursRestore, anchorRestore] = MedianRuns(cleared, oursRestoreRun, anchorRestoreRun, allConfirmed);

        // Let go before the connection it came from is handed back.
        creator.Release();
        Dorvel::CScopedDBConnection none;
        held = none; // handed back before the pool goes
        pool->Disconnect();

        std::printf("confirmation of %d listed records: ours %.0f records/s, prepared libpq %.0f records/s, "
                    "ratio %.2f\n",
                    records, records / oursConfirm, records / anchorConfirm, anchorConfirm / oursConfirm);
        // Opening and closing add two calls to the 12 actions, so 2000 sessions make 28000 calls.
        long long const journal = static_cast<long long>(sessions) * (kActions + 2);
        std::printf("journal of %d sessions with %d actions each (%lld calls): ours %.0f calls/s, prepared libpq "
                    "%.0f calls/s, ratio %.2f\n",
                    sessions, kActions, journal, journal / oursJournal, journal / anchorJournal,
                    anchorJournal / oursJournal);
        std::printf("server-log archive of %d sessions (%lld rows): ours %.0f rows/s, COPY TO and delete %.0f "
                    "rows/s, ratio %.2f\n",
                    sessions + empty, rows, rows / oursArchive, rows / anchorArchive, anchorArchive / oursArchive);
        // The deletes are shown as the rest up to 100, so the two parts always add up.
        std::printf("  of our archive, reading %.0f%%, the batched deletes %.0f%%\n", 100 * Median(readShare),
                    100 - 100 * Median(readShare));
        // rows counts an empty session once but a full one only through its actions, so adding
        // sessions gives all session and action rows: 24200 + 2000 = 26200. The 10000 records
        // bring it to 36200.
        long long const restored = rows + sessions + records;
        std::printf("restore of %d sessions, %d actions and %d records' confirmations: ours %.0f rows/s, "
                    "COPY FROM %.0f rows/s, ratio %.2f\n",
                    sessions + empty, sessions * kActions, records, restored / oursRestore, restored / anchorRestore,
                    anchorRestore / oursRestore);
        std::printf("  of our restore, sessions and actions %.0f%%, confirmations %.0f%%\n",
                    100 * Median(journalShare), 100 - 100 * Median(journalShare));
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
}
