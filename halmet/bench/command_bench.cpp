// The provider's commands against libpq's own calls, on one private cluster
// and the same tables, in the same run:
//   inserts: 20,000 single-row inserts (integer, text, time stamp), each its
//            own transaction; ours through the contract's CreateCommand once
//            and Execute per row, the anchor PQprepare once and
//            PQexecPrepared per row with text parameters;
//   fetch:   100,000 rows of the same three columns; ours Execute and Fetch
//            into bound fields, the anchor PQexec and PQgetvalue of every
//            value (integers parsed, texts copied).
// Each figure is the best of a few runs; the ratios (ours / anchor) are the
// figures to watch, one per line, with goals of at most 1.5 for the inserts
// and 3 for the fetch (ours converts every value to the caller's types).

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbc/dbc.h"
#include "ko/smart_ptr.h"
#include "qe/secure_buf.h"
#include "testsupport/pg_cluster.h"

// Measures what the provider adds to single-row inserts and to reading a large result, compared
// with direct libpq calls. Both sides work on one database over a connection of their own; the
// inserts go to two separate tables, while the fetches read the same filled one. The inserts are
// timed first, then the fetches, whose sums are checked before anything is reported. Times go to
// stderr and ratios to stdout, and the goals are only printed, so missing one does not change the
// exit code.
extern "C" dbc::CDbConnectionCreator* GetConnectionCreator();

namespace {

constexpr int kRuns = 3;
constexpr int kInserts = 20000;
constexpr int kRows = 100000;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Returns the fastest of kRuns calls, which damps noise from other work on the machine. Since f is
// repeated, it has to reset its own tables, statements and sums, and that reset counts in the
// time.
template <class F>
double Best(F&& f)
{
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        auto const start = Clock::now();
        f();
        best = std::min(best, Seconds(start));
    }
    return best;
}

// Prints libpq's message only when a connection is given, and ends the process without returning
// to main.
[[noreturn]] void Fail(char const* what, PGconn* connection = nullptr)
{
    std::fprintf(stderr, "%s failed%s%s\n", what, connection ? ": " : "",
                 connection ? PQerrorMessage(connection) : "");
    std::exit(2);
}

// Logs in as the same user as the provider's connection below. A failed attempt still yields a
// connection object, so the status has to be checked, and that object supplies the error text.
PGconn* Anchor(testsupport::PgCluster const& cluster, char const* database)
{
    char const* const keys[] = {"host", "port", "dbname", "user", nullptr};
    char const* const values[] = {cluster.SocketFolder().c_str(), cluster.Port().c_str(), database, "postgres",
                                  nullptr};
    PGconn* const connection = PQconnectdbParams(keys, values, 0);
    if (PQstatus(connection) != CONNECTION_OK)
        Fail("libpq connect", connection);
    return connection;
}

} // namespace

int main()
{
    try {
        testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
        char const* const db = "halmet_bench";
        cluster.CreateDatabase(db);
        // The two insert tables have the same columns, so neither side writes a different row
        // shape or adds to the other's table.
        cluster.Psql(db, "create table ours (i integer, t text, ts timestamp); "
                         "create table anchor (i integer, t text, ts timestamp); "
                         "create table rows (i integer, t text, ts timestamp); "
                         "insert into rows select n, 'row text ' || n, timestamp '2001-01-01' + n * interval '1 s' "
                         "from generate_series(1, " +
                             std::to_string(kRows) + ") n");

        SmartPtr<dbc::CDbConnectionCreator> creator(GetConnectionCreator());
        SmartPtr<dbc::CDbConnection> connection(creator->CreateConnection());
        std::wstring const folder(cluster.SocketFolder().begin(), cluster.SocketFolder().end());
        std::wstring password;
        connection->Connect(folder, L"postgres", qe::SecureBuf<wchar_t>(password), L"halmet_bench");
        PGconn* const anchor = Anchor(cluster, db);

        double const oursInsert = Best([&] {
            // Each run starts from an empty table. The libpq side does the same through the same
            // helper, so this cost falls on both.
            cluster.Psql(db, "truncate ours");
            SmartPtr<dbc::CDbCommand> insert(
                connection->CreateCommand(_bstr_t(L"insert into ours ( i, t, ts ) values ( ?, ?, ? )")));
            dbc::CDbFieldInteger<0> i;
            dbc::CDbFieldString<0> t;
            dbc::CDbFieldDateTime<0> ts;
            // The fields are bound once, before the loop; each pass then only changes their values
            // and executes again, so they must stay alive until the last Execute.
            insert->BindParameter(i, 1);
            insert->BindParameter(t, 1);
            insert->BindParameter(ts, 1);
            for (int n = 0; n < kInserts; ++n) {
                i.SetValue(n);
                t.SetValue(_bstr_t(("text " + std::to_string(n)).c_str()));
                // 978307200 is 2001-01-01 00:00:00 UTC in Unix time, so row n gets the same moment
                // that the libpq loop writes as text.
                ts.SetValue(_time_t(978307200LL + n));
                insert->Execute();
            }
        });
        double const anchorInsert = Best([&] {
            cluster.Psql(db, "truncate anchor");
            // Passing no parameter types lets the server take them from the table's columns, so
            // plain text values can be sent for all three.
            PGresult* prepared =
                PQprepare(anchor, "ins", "insert into anchor ( i, t, ts ) values ( $1, $2, $3 )", 3, nullptr);
            if (PQresultStatus(prepared) != PGRES_COMMAND_OK)
                Fail("PQprepare", anchor);
            PQclear(prepared);
            for (int n = 0; n < kInserts; ++n) {
                std::string const i = std::to_string(n);
                std::string const t = "text " + std::to_string(n);
                char ts[32];
                long long const s = n;
                // Splits n seconds into a time of day: the last row, 19999, becomes 05:33:19. The
                // values stay below one day, so the fixed date is right for every row.
                std::snprintf(ts, sizeof ts, "2001-01-01 %02lld:%02lld:%02lld", s / 3600 % 24, s / 60 % 60, s % 60);
                char const* const values[] = {i.c_str(), t.c_str(), ts};
                // No lengths or formats are given, so the values go as null-terminated text. With
                // no begin around the loop, each call commits by itself.
                PGresult* const r = PQexecPrepared(anchor, "ins", 3, values, nullptr, nullptr, 0);
                if (PQresultStatus(r) != PGRES_COMMAND_OK)
                    Fail("PQexecPrepared", anchor);
                PQclear(r);
            }
            // The name must be free again, or PQprepare would fail in the next run on this
            // connection.
            PQclear(PQexec(anchor, "deallocate ins"));
        });

        // The sums make both loops use the values they read. They are built differently, so they
        // are not meant to be equal; only zero is treated as an error.
        long long oursSum = 0, anchorSum = 0;
        double const oursFetch = Best([&] {
            SmartPtr<dbc::CDbCommand> select(connection->CreateCommand(_bstr_t(L"select i, t, ts from rows")));
            dbc::CDbFieldInteger<0> i;
            dbc::CDbFieldString<0> t;
            dbc::CDbFieldDateTime<0> ts;
            select->BindColumn(i, _bstr_t());
            select->BindColumn(t, _bstr_t());
            select->BindColumn(ts, _bstr_t());
            // Runs after the binding, and each Fetch then fills the three fields with the next row
            // until it returns false.
            select->Execute();
            oursSum = 0;
            while (select->Fetch())
                oursSum += i.GetValue() + static_cast<long long>(ts.GetValue()) % 7;
        });
        double const anchorFetch = Best([&] {
            // PQexec returns only when the whole result is in memory, so the loop below measures
            // reading values, not waiting for rows.
            PGresult* const r = PQexec(anchor, "select i, t, ts from rows");
            if (PQresultStatus(r) != PGRES_TUPLES_OK)
                Fail("PQexec", anchor);
            anchorSum = 0;
            std::string text;
            int const rows = PQntuples(r);
            for (int row = 0; row < rows; ++row) {
                anchorSum += std::atoi(PQgetvalue(r, row, 0));
                text.assign(PQgetvalue(r, row, 1), static_cast<std::size_t>(PQgetlength(r, row, 1)));
                // Character 18 is the last digit of the seconds in a text like 2001-01-01
                // 00:00:01. For that row the sum grows by 1 for the integer and 1 for this digit.
                anchorSum += PQgetvalue(r, row, 2)[18] - '0';
            }
            PQclear(r);
        });
        PQfinish(anchor);
        // A zero sum would mean that a fetch loop saw no rows, and its time would say nothing.
        if (oursSum == 0 || anchorSum == 0)
            Fail("reading the rows");

        std::fprintf(stderr, "inserts: ours %.3f s, libpq %.3f s; fetch: ours %.3f s, libpq %.3f s\n", oursInsert,
                     anchorInsert, oursFetch, anchorFetch);
        std::printf("ratio inserts ours / PQexecPrepared: %.2f (goal: at most 1.5)\n", oursInsert / anchorInsert);
        std::printf("ratio fetch ours / PQexec: %.2f (goal: at most 3)\n", oursFetch / anchorFetch);
        cluster.Remove();
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 2;
    }
}
