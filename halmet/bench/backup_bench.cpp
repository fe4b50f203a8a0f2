// Backup and restore of the provider's own backup file against PostgreSQL's
// COPY through libpq's copy calls, on one private cluster and the same table
// of 100,000 rows (integer, text, time stamp), in the same run:
//   backup:  ours CSqlBackupRestore::Backup into a file, the anchor
//            "COPY ... TO STDOUT" with PQgetCopyData into a file;
//   restore: ours CSqlBackupRestore::Restore of that file (each table in
//            one bulk load, COPY FROM STDIN, in one transaction), the anchor
//            "COPY ... FROM STDIN" with PQputCopyData of the copied text, in
//            one transaction.
// Each figure is the best of two runs; the ratios (ours / anchor) are the
// figures to watch: what reading our format and the provider's layers add.

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db_tools_mssql.h"
#include "dbc/dbc.h"
#include "ko/smart_ptr.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/secure_buf.h"
#include "sql_backup_restore.h"
#include "testsupport/pg_cluster.h"

// Times the provider's backup and restore against raw libpq COPY and prints both times and their
// ratio for each direction. One database is filled with rows, and a second starts with the same
// empty table. The steps must run in order: each backup leaves what the matching restore reads, a
// file for the provider and an in-memory copy of the COPY text for libpq. Provider and anchor use
// separate connections to the same two databases. A failing libpq call ends the process with code
// 2, an exception with code 1.
extern "C" dbc::CDbConnectionCreator* GetConnectionCreator();

namespace {

constexpr int kRuns = 2;
constexpr int kRows = 100000;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Runs f kRuns times and keeps the shortest time, so f must leave things fit for another run.
// Everything inside f is timed, including objects it builds and destroys.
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

// Leaves through std::exit, so the locals of main are not destroyed. Without a connection the last
// two format arguments are empty strings, and only the name of the step is printed.
[[noreturn]] void Fail(char const* what, PGconn* connection = nullptr)
{
    std::fprintf(stderr, "%s failed%s%s\n", what, connection ? ": " : "",
                 connection ? PQerrorMessage(connection) : "");
    std::exit(2);
}

// The two arrays run in parallel and both end with a null pointer, which is how libpq finds their
// length. The final 0 makes it take dbname literally, not as a connection string. The caller owns
// the result and must pass it to PQfinish.
PGconn* Anchor(testsupport::PgCluster const& cluster, char const* database)
{
    char const* const keys[] = {"host", "port", "dbname", "user", nullptr};
    char const* const values[] = {cluster.SocketFolder().c_str(), cluster.Port().c_str(), database,
                                  cluster.Superuser().c_str(), nullptr};
    PGconn* const connection = PQconnectdbParams(keys, values, 0);
    if (PQstatus(connection) != CONNECTION_OK)
        Fail("libpq connect", connection);
    return connection;
}

// The caller names the exact status it expects because success differs by statement:
// PGRES_COMMAND_OK for begin, PGRES_COPY_OUT or PGRES_COPY_IN for a COPY. After a COPY the
// connection stays in copy mode, and the caller has to move the data and collect the final result.
void Exec(PGconn* connection, char const* sql, ExecStatusType expected)
{
    PGresult* const r = PQexec(connection, sql);
    if (PQresultStatus(r) != expected)
        Fail(sql, connection);
    PQclear(r);
}

} // namespace

int main()
{
    try {
        platform::ScopedMachineRoot root;
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\Bench"));
        std::wstring const file = L"C:\\Bench\\rows.bak";
        std::string const copyFile = platform::HostPathFromWindows(L"C:\\Bench\\rows.copy");

        testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
        char const* const table = "create table rows (i integer, t varchar(40), ts timestamp)";
        cluster.CreateDatabase("backup_from");
        cluster.CreateDatabase("backup_to");
        // Row n holds n, its text and a time n seconds after the start of 2001: row 1 gets
        // 00:00:01, row 100000 gets 2001-01-02 03:46:40.
        cluster.Psql("backup_from", std::string(table) + "; insert into rows select n, 'row text ' || n, "
                                                         "timestamp '2001-01-01' + n * interval '1 s' "
                                                         "from generate_series(1, " + std::to_string(kRows) + ") n");
        cluster.Psql("backup_to", table);

        SmartPtr<dbc::CDbConnectionCreator> creator(GetConnectionCreator());
        // Widens char by char, which is right for ASCII text but does not decode UTF-8.
        std::wstring const folder(cluster.SocketFolder().begin(), cluster.SocketFolder().end());
        std::wstring const user(cluster.Superuser().begin(), cluster.Superuser().end());
        auto open = [&](wchar_t const* database) {
            SmartPtr<dbc::CDbConnection> connection(creator->CreateConnection());
            std::wstring password;
            connection->Connect(folder, user, qe::SecureBuf<wchar_t>(password), database);
            return connection;
        };
        SmartPtr<dbc::CDbConnection> from = open(L"backup_from");
        SmartPtr<dbc::CDbConnection> to = open(L"backup_to");
        SmartPtr<CDbToolsMSSQL> fromTools(SmartPtr<dbc::CDbTools>(creator->CreateTools(from.get())));
        SmartPtr<CDbToolsMSSQL> toTools(SmartPtr<dbc::CDbTools>(creator->CreateTools(to.get())));
        PGconn* const anchorFrom = Anchor(cluster, "backup_from");
        PGconn* const anchorTo = Anchor(cluster, "backup_to");

        // The file left by the last run is the input of the provider's restore below.
        double const oursBackup = Best([&] {
            std::string info = "bench";
            CSqlBackupRestore(file, L"C:\\Bench\\backup.log", nullptr).Backup(fromTools.get(), info);
        });
        // Declared outside the timed code because the libpq restore sends this text back. It is
        // cleared at the start of each run, so it ends up holding the table once, not twice.
        std::string copied;
        double const anchorBackup = Best([&] {
            copied.clear();
            std::FILE* out = std::fopen(copyFile.c_str(), "wb");
            if (!out)
                Fail("fopen");
            Exec(anchorFrom, "copy rows to stdout", PGRES_COPY_OUT);
            char* buffer = nullptr;
            int length = 0;
            // With 0 as the last argument the call waits for data. A positive result is the length
            // of one row in a buffer that must be freed with PQfreemem, -1 means the copy is done
            // and -2 that it failed.
            while ((length = PQgetCopyData(anchorFrom, &buffer, 0)) > 0) {
                std::fwrite(buffer, 1, static_cast<std::size_t>(length), out);
                copied.append(buffer, static_cast<std::size_t>(length));
                PQfreemem(buffer);
            }
            if (length != -1)
                Fail("PQgetCopyData", anchorFrom);
            // The end of the data does not prove success; the server's verdict on the COPY comes
            // as a separate result.
            PGresult* const end = PQgetResult(anchorFrom);
            if (PQresultStatus(end) != PGRES_COMMAND_OK)
                Fail("copy to stdout", anchorFrom);
            PQclear(end);
            std::fclose(out);
        });

        double const oursRestore = Best([&] {
            CSqlBackupRestore(file, L"C:\\Bench\\restore.log", nullptr).Restore(toTools.get());
        });
        double const anchorRestore = Best([&] {
            Exec(anchorTo, "begin", PGRES_COMMAND_OK);
            // Clears what the provider's restore or the previous run left, inside the same
            // transaction as the load, so the table ends with one set of rows.
            Exec(anchorTo, "delete from rows", PGRES_COMMAND_OK);
            Exec(anchorTo, "copy rows from stdin", PGRES_COPY_IN);
            std::size_t const chunk = 64 * 1024;
            // Pieces need not end at a row boundary, as the server joins the stream again. A text
            // of 150,000 bytes would go out as 65,536, 65,536 and 18,928 bytes.
            for (std::size_t at = 0; at < copied.size(); at += chunk) {
                int const n = static_cast<int>(std::min(chunk, copied.size() - at));
                if (PQputCopyData(anchorTo, copied.data() + at, n) != 1)
                    Fail("PQputCopyData", anchorTo);
            }
            // The null pointer ends the copy normally; an error text here would make the server
            // fail it.
            if (PQputCopyEnd(anchorTo, nullptr) != 1)
                Fail("PQputCopyEnd", anchorTo);
            // Rows the server rejects show up here, since PQputCopyData only reports that the data
            // was queued.
            PGresult* const end = PQgetResult(anchorTo);
            if (PQresultStatus(end) != PGRES_COMMAND_OK)
                Fail("copy from stdin", anchorTo);
            PQclear(end);
            Exec(anchorTo, "commit", PGRES_COMMAND_OK);
        });
        // Counted after the last libpq restore has committed, so the figure shows that load's rows
        // and not those of the provider's restore. The line end is cut to keep the report on one
        // line.
        std::string count = cluster.Psql("backup_to", "select count(*) from rows");
        if (!count.empty() && count.back() == '\n')
            count.pop_back();

        // A ratio above 1 means the provider is slower: 0.300 s against 0.200 s prints 1.50.
        std::printf("backup of %d rows: ours %.3f s, COPY TO STDOUT %.3f s, ratio %.2f\n", kRows, oursBackup,
                    anchorBackup, oursBackup / anchorBackup);
        std::printf("restore of %d rows: ours %.3f s, COPY FROM STDIN %.3f s, ratio %.2f (rows now: %s)\n", kRows,
                    oursRestore, anchorRestore, oursRestore / anchorRestore, count.c_str());
        PQfinish(anchorFrom);
        PQfinish(anchorTo);
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
