// 100,000 alert records paged through an alert-log record set (newest first,
// each row's parameters from get_uaps turned into parameter objects, the
// confirmation joined into one element) against libpq's own PQexec of the
// same PostgreSQL text with a loop over PQgetvalue of every cell. Same
// cluster, same rows, same run; each figure the best of a few runs. The
// ratio (ours / anchor) is the figure to watch (about 2 when written): ours binds typed fields,
// converts each value and parses every parameters document.

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "dorvel/request.h"
#include "ko/smart_ptr.h"
#include "log_rec_sets.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "testsupport/pg_cluster.h"
#include "../tests/log_schema.h"

namespace {

constexpr int kRuns = 3;
constexpr int kRecords = 100000;

using Clock = std::chrono::steady_clock;

template <class F>
double Best(F&& f)
{
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        auto const start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

[[noreturn]] void Fail(char const* what, PGconn* connection = nullptr)
{
    std::fprintf(stderr, "%s failed%s%s\n", what, connection ? ": " : "", connection ? PQerrorMessage(connection) : "");
    std::exit(2);
}

} // namespace

int main()
{
    try {
        testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
        char const* const db = "dorvel_record_set_bench";
        cluster.CreateDatabase(db);
        dorvel_test::LoadLogSchema(db);
        cluster.Psql(db, "insert into uaconfirmation (uaconfirmationid, time, confirmationusername, note) "
                         "values (1, '2026-01-01', 'admin', 'seen')");
        cluster.Psql(db, "insert into ua (uaid, clientid, eventlogtype, timegenerated, threatlevel, uaconfirmationid) "
                         "select i, 7, 2, timestamp '2026-01-01' + i * interval '1 second', i % 5, "
                         "case when i % 10 = 0 then 1 end from generate_series(1, " +
                             std::to_string(kRecords) + ") i");
        cluster.Psql(db, "insert into uareplacementstring select i, o, 'type', 'value ' || i || ' & <' || o || '>' "
                         "from generate_series(1, " + std::to_string(kRecords) + ") i, generate_series(1, 3) o");
        cluster.Psql(db, "analyze");

        std::wstring const folder(cluster.SocketFolder().begin(), cluster.SocketFolder().end());
        std::wstring const user(cluster.Superuser().begin(), cluster.Superuser().end());
        std::wstring password;
        auto pool = Dorvel::GetConnectionManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator), 1,
                                                 dbc::ServerTypeMSSQL, user, qe::SecureBuf<wchar_t>(password), folder,
                                                 L"dorvel_record_set_bench");
        pool->Connect();
        Dorvel::TMetaData const metaData{{1, L"id"}, {2, L"tg"}, {1, L"tl"}, {6, L"ps"}, {7, L"ce"}};

        long long ourCells = 0;
        double const ours = Best([&] {
            Dorvel::CScopedDBConnection held = pool->GrabFreeConnection();
            SmartPtr<Dorvel::TRequest> request(new Dorvel::TRequest);
            request->rowLimit = kRecords;
            Dorvel::CUaLogRecSetMSSQL set(dynamic_cast<Dorvel::CDBConnection*>(held.Get()),
                                          SmartPtr<qe::ITraceService>(), request, metaData);
            set.Open();
            ourCells = 0;
            for (Dorvel::CRecord r; set.GetCurrent(r);)
                ourCells += static_cast<long long>(r.elements.size());
            set.Close();
        });
        pool->Disconnect();

        char const* const keys[] = {"host", "port", "dbname", "user", nullptr};
        char const* const values[] = {cluster.SocketFolder().c_str(), cluster.Port().c_str(), db,
                                      cluster.Superuser().c_str(), nullptr};
        PGconn* const c = PQconnectdbParams(keys, values, 0);
        if (PQstatus(c) != CONNECTION_OK)
            Fail("libpq connect", c);
        std::string const text = "select uaid,timegenerated,threatlevel,dbo.get_uaps(uaid),time, confirmationusername, "
                                 "note from ServiceUaLog order by timegenerated desc limit " +
                                 std::to_string(kRecords);
        long long anchorBytes = 0;
        double const anchor = Best([&] {
            PGresult* const r = PQexec(c, text.c_str());
            if (PQresultStatus(r) != PGRES_TUPLES_OK)
                Fail("PQexec", c);
            anchorBytes = 0;
            int const rows = PQntuples(r), columns = PQnfields(r);
            for (int row = 0; row < rows; ++row) {
                for (int column = 0; column < columns; ++column)
                    anchorBytes += static_cast<long long>(std::char_traits<char>::length(PQgetvalue(r, row, column)));
            }
            PQclear(r);
        });
        PQfinish(c);
        if (ourCells != 5LL * kRecords || anchorBytes == 0)
            Fail("reading the records");

        std::printf("alert record set: %d records, ours %.3f s, anchor %.3f s, ratio %.2f\n", kRecords, ours, anchor,
                    ours / anchor);
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
}
