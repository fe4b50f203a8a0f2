// Archiving and restoring one client's event records against COPY.
// Archive, ours: the archive reader's windows over the client's records
// (18 fields, three parameters each) and the deleter it hands out; the
// anchor: COPY of the same select TO STDOUT, then the same delete. Restore,
// ours: the event writer in 1,000-record transactions; the anchor: COPY of
// the same rows and parameter rows FROM STDIN. One connection each, the
// median of five runs after a warm-up, ours and the anchor's by turns. The
// ratio (our rate / the anchor's) is the figure to watch; the goal is at
// least 0.5.
//
//   dorvel_archive_bench [records, 100000 unless given]

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dorvel/archive.h"
#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "dorvel/object_creator.h"
#include "ko/smart_ptr.h"
#include "median_runs.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "testsupport/pg_cluster.h"

namespace {

using dorvel_bench::MedianRuns;

// Reader and writer are both made with this layout, so a value keeps its position from reading to
// restoring. Positions count from 0: tg is 0, d is 13, ps is 16 and tl is 17. The restore replaces
// position 16 by number, so a field added or removed before ps moves that index too.
Dorvel::TMetaData const kFields = {
    {2, L"tg"}, {2, L"tw"}, {1, L"eid"}, {0, L"em"}, {1, L"et"}, {0, L"etd"}, {1, L"c"},  {0, L"cm"}, {0, L"sn"},
    {0, L"cn"}, {0, L"us"}, {0, L"un"},  {0, L"dn"}, {3, L"d"},  {1, L"os"},  {1, L"o"},  {6, L"ps"}, {1, L"tl"},
};

// These are the 17 stored columns in the order of kFields, with ps left out because the parameters
// live in replacementstring. The fill's select list, the anchor's COPY and the hand-built COPY
// text all follow this order, so a change here has to be made in those places as well.
char const* const kColumns =
    "timegenerated, timewritten, eventid, eventmessage, eventtype, typedescription, eventcategory, categorymessage, "
    "sourcename, computername, usersid, username, userdomainname, data, ostype, orderrecord, threatlevel";

// Lends one row of values to the writer through the record interface. The row is owned here, and
// GetValue returns a reference into it, valid as long as this object lives.
class Values final : public Dorvel::ILogRecord {
public:
    explicit Values(std::vector<_value_t> values) : m_values(std::move(values)) {}
    _value_t const& GetValue(std::int32_t position) const override
    {
        // A negative position becomes a huge size_t in the cast, so at() throws for it just as it
        // does for one past the end.
        return m_values.at(static_cast<std::size_t>(position));
    }

private:
    std::vector<_value_t> m_values;
};

// Ends the process with status 2 without unwinding, so the destructors of main's locals don't run.
// Exceptions end in the handler at the bottom of main with status 1 instead.
[[noreturn]] void Fail(char const* what, PGconn* connection = nullptr)
{
    std::fprintf(stderr, "%s failed%s%s\n", what, connection ? ": " : "", connection ? PQerrorMessage(connection) : "");
    std::exit(2);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
        std::string const db = "dorvel_archive_bench";
        int const records = argc > 1 ? std::atoi(argv[1]) : 100000;
        cluster.CreateDatabase(db);
        // The scripts go in one by one in this order, and the first one that can't be opened or
        // run ends the bench under its own file name.
        for (char const* file : {"10_tables.sql", "20_log_stores.sql", "50_archive.sql"}) {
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
        // The client's records (client 1) and another client's, the same rows
        // every run; the restore's source as COPY text.
        std::string const n = std::to_string(records);
        // Twice as many rows as asked for go in, and 1 + k % 2 shares them out: even k belong to
        // client 1, odd k to client 2. With 100000 records, k runs to 200000 and client 1 owns
        // 100000. The second of a record's three parameters has a null type. The ids are written
        // explicitly, so setval moves the sequence past them.
        std::string const fill =
            "truncate eventlogrec, replacementstring restart identity cascade;"
            "insert into eventlogrec (eventlogrecid, clientid, eventlogtype, " + std::string(kColumns) + ") "
            "select k, 1 + k % 2, 1, timestamp '2026-01-01' + k * interval '1 second', "
            "timestamp '2026-01-01' + k * interval '1 second', k % 65536, 'message ' || k, k % 5, 'type ' || k, "
            "k % 7, 'cm', 'source', 'host', 'S-1-5-21', 'user', 'DOMAIN', '\\x00ff01'::bytea, 1, k, k % 4 "
            "from generate_series(1, " + std::to_string(2 * records) + ") k;"
            "insert into replacementstring select k, o, case o when 2 then null else 't' end, 'v' || k "
            "from generate_series(1, " + std::to_string(2 * records) + ") k, generate_series(1, 3) o;"
            "select setval(pg_get_serial_sequence('eventlogrec', 'eventlogrecid'), " + std::to_string(2 * records) + ")";
        // Both archive runs delete the rows they read, so the tables have to be filled again
        // before the next run.
        auto const setup = [&] {
            bool ok = false;
            cluster.Psql(db, fill, &ok);
            if (!ok)
                Fail("filling the tables");
        };
        // This filter is for the serviceeventlogs select, where the column is logtype. The delete
        // on eventlogrec spells out its own condition because the column there is eventlogtype.
        std::string const where = " where clientid = 1 and logtype = 1 and timegenerated <= '2030-01-01'";

        // The two iterators have to belong to one string, so this relies on the cluster's
        // accessors returning a reference and not a fresh copy. Widening char by char is exact for
        // ASCII only.
        std::wstring const folder(cluster.SocketFolder().begin(), cluster.SocketFolder().end());
        std::wstring const user(cluster.Superuser().begin(), cluster.Superuser().end());
        std::wstring const database(db.begin(), db.end());
        std::wstring password;
        auto pool = Dorvel::GetConnectionManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator), 1,
                                                 dbc::ServerTypeMSSQL, user, qe::SecureBuf<wchar_t>(password),
                                                 folder, database);
        pool->Connect();
        // One connection is held for the whole bench. The creator comes from it, which is why the
        // transactions started on held later cover the writer's calls.
        Dorvel::CScopedDBConnection held = pool->GrabFreeConnection();
        SmartPtr<Dorvel::IDBObjectCreator> creator = held->GetDBObjectCreator();

        std::vector<std::vector<_value_t>> kept; // what ours read, for the restore
        char const* const keys[] = {"host", "port", "dbname", "user", nullptr};
        char const* const values[] = {cluster.SocketFolder().c_str(), cluster.Port().c_str(), db.c_str(),
                                      cluster.Superuser().c_str(), nullptr};
        PGconn* const c = PQconnectdbParams(keys, values, 0);
        if (PQstatus(c) != CONNECTION_OK)
            Fail("libpq connect", c);
        // The expected status is passed in because a COPY answers with PGRES_COPY_OUT or
        // PGRES_COPY_IN and not PGRES_COMMAND_OK.
        auto exec = [&](std::string const& sql, ExecStatusType expected) {
            PGresult* const r = PQexec(c, sql.c_str());
            if (PQresultStatus(r) != expected)
                Fail(sql.c_str(), c);
            PQclear(r);
        };
        std::string copied;
        // kept is emptied first, so after the timed runs it holds the rows of the last run alone.
        auto const oursArchiveRun = [&] {
            kept.clear();
            SmartPtr<Dorvel::ILogRecSetArch> reader = creator->GetEventLogRecSetArch(kFields);
            // 1893456000 is 2030-01-01 00:00:00 UTC, the same bound the anchor uses. The filled
            // times start at 2026-01-01 and grow by a second per row, so 200000 rows span less
            // than three days and all of client 1's fall inside it.
            if (!reader->Open(1, 1, INT64_MAX, _time_t(1893456000LL)))
                Fail("the archive reader's open");
            // GetCurrent also moves on, since the loop has no other step, and r is reused. The
            // values are therefore copied out before the next call.
            for (Dorvel::CRecord r; reader->GetCurrent(r, nullptr);) {
                std::vector<_value_t> values;
                for (auto const& e : r.elements)
                    values.push_back(e->value);
                kept.push_back(std::move(values));
            }
            // The delete counts in our time, as the anchor's delete counts in its own.
            reader->Close()->Delete(0, nullptr);
        };
        auto const anchorArchiveRun = [&] {
            copied.clear();
            exec("copy (select eventlogrecid, " + std::string(kColumns) + ", dbo.get_ps(eventlogrecid) from "
                 "serviceeventlogs" + where + ") to stdout", PGRES_COPY_OUT);
            char* line = nullptr;
            // A positive length is one row in a buffer that libpq allocated, freed in the loop's
            // step after it has been appended. Zero or less ends the loop.
            for (int len; (len = PQgetCopyData(c, &line, 0)) > 0; PQfreemem(line))
                copied.append(line, static_cast<std::size_t>(len));
            PGresult* const r = PQgetResult(c);
            PQclear(r);
            exec("delete from eventlogrec where clientid = 1 and eventlogtype = 1 and timegenerated <= '2030-01-01'",
                 PGRES_COMMAND_OK);
        };
        // The results are seconds per run, which is why the report divides the record count by
        // them.
        auto const [oursArchive, anchorArchive] = MedianRuns(setup, oursArchiveRun, anchorArchiveRun, [] {});
        if (static_cast<int>(kept.size()) != records)
            Fail("the archive reading");

        // Restore: the records read back in, ours through the writer.
        auto const emptied = [&] {
            bool ok = false;
            cluster.Psql(db, "truncate eventlogrec, replacementstring restart identity cascade", &ok);
        };
        std::string records_copy, parameters_copy;
        // Odd k from 1 to 2 * records - 1 give exactly records rows, all for client 1. The text is
        // built before the timing starts. In the data column the file text has two backslashes,
        // which COPY reads as one, leaving the bytea hex form of three bytes.
        for (int k = 1; k <= 2 * records; k += 2) {
            std::string const s = std::to_string(k);
            records_copy += s + "\t1\t1\t2026-01-01 00:00:00\t2026-01-01 00:00:00\t" + std::to_string(k % 65536) +
                            "\tmessage " + s + "\t" + std::to_string(k % 5) + "\ttype " + s + "\t" +
                            std::to_string(k % 7) + "\tcm\tsource\thost\tS-1-5-21\tuser\tDOMAIN\t\\\\x00ff01\t1\t" + s +
                            "\t" + std::to_string(k % 4) + "\n";
            // Orders 1 to 3 for each record; \N is COPY's null and gives the second parameter its
            // missing type.
            parameters_copy += s + "\t1\tt\tv\n" + s + "\t2\t\\N\tv\n" + s + "\t3\tt\tv\n";
        }
        auto const oursRestoreRun = [&] {
            SmartPtr<Dorvel::IEventLogRec> writer = creator->GetEventLogRec(kFields);
            for (std::size_t i = 0; i < kept.size(); ++i) {
                // With 2500 records, transactions start at i = 0, 1000 and 2000 and commit at 999,
                // 1999 and 2499, so a short last batch is committed too.
                if (i % 1000 == 0)
                    held->StartTransaction();
                // The parameters come back as a list; the writer takes the
                // document form the agents send.
                std::vector<_value_t> row = kept[i];
                row[16] = _value_t(L"<ps><p o=\"1\" t=\"t\" v=\"v\"/><p o=\"2\" t=\"\" v=\"v\"/><p o=\"3\" t=\"t\" "
                                   L"v=\"v\"/></ps>");
                writer->AddEventLogRec(1, 1, SmartPtr<Dorvel::ILogRecord>(new Values(std::move(row))));
                if (i % 1000 == 999 || i + 1 == kept.size())
                    held->Commit();
            }
        };
        auto const anchorRestoreRun = [&] {
            auto copyIn = [&](std::string const& sql, std::string const& data) {
                // After this the connection is in copy mode and takes no other statement until
                // PQputCopyEnd. The text goes in one call with an int length, so it has to stay
                // below 2 GB.
                exec(sql, PGRES_COPY_IN);
                if (PQputCopyData(c, data.data(), static_cast<int>(data.size())) != 1 || PQputCopyEnd(c, nullptr) != 1)
                    Fail("COPY FROM STDIN", c);
                // The server reports a rejected row only here, after the data has ended.
                PGresult* const r = PQgetResult(c);
                if (PQresultStatus(r) != PGRES_COMMAND_OK)
                    Fail("COPY FROM STDIN", c);
                PQclear(r);
            };
            // Both copies share one transaction, with the records ahead of the parameter rows that
            // refer to them by eventlogrecid.
            exec("begin", PGRES_COMMAND_OK);
            copyIn("copy eventlogrec (eventlogrecid, clientid, eventlogtype, " + std::string(kColumns) +
                       ") from stdin",
                   records_copy);
            copyIn("copy replacementstring (eventlogrecid, orderparam, semantictype, value) from stdin",
                   parameters_copy);
            exec("commit", PGRES_COMMAND_OK);
        };
        auto const [oursRestore, anchorRestore] = MedianRuns(emptied, oursRestoreRun, anchorRestoreRun, [] {});
        PQfinish(c);
        // The creator came from the held connection, so it is let go before that connection is
        // returned.
        creator.Release();
        Dorvel::CScopedDBConnection none;
        held = none; // handed back before the pool goes
        pool->Disconnect();

        // The ratio of rates equals the anchor's time over ours: 2 s against the anchor's 1 s
        // gives 0.50.
        std::printf("archive of %d records: ours %.0f records/s, COPY TO and delete %.0f records/s, ratio %.2f\n",
                    records, records / oursArchive, records / anchorArchive, anchorArchive / oursArchive);
        std::printf("restore of %d records: ours %.0f records/s, COPY FROM %.0f records/s, ratio %.2f\n", records,
                    records / oursRestore, records / anchorRestore, anchorRestore / oursRestore);
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
}
