// Single-row inserts from 8 threads: ours each grab a connection from a pool
// of 8, create the command, bind the row's values and execute it (as the
// layer's entities do); the anchor is 8 threads each on its own libpq
// connection with PQprepare once and PQexecPrepared per row. Same cluster,
// same table, same run. Each figure is the best of a few runs; the ratio
// (ours / anchor) is the figure to watch, with a goal of at most 2 (ours
// creates and binds a command per row and passes the pool's semaphore twice).

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dbc/dbc.h"
#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "testsupport/pg_cluster.h"

namespace {

// Loads the same rows into one table twice, first through the pool and then over plain libpq
// connections, and prints both times with their ratio. Both sides go through Best, which times a
// whole run, and OnThreads, which hands each thread its number; that number picks the thread's row
// keys and, for the anchor, its connection. The truncate sits inside the timed body, so both
// figures include it, while connecting and preparing stay outside. Failed pool inserts are counted
// and looked at after the runs, whereas a failed anchor call ends the program at once.
constexpr int kRuns = 3;
constexpr int kThreads = 8;
constexpr int kInsertsPerThread = 2500;

using Clock = std::chrono::steady_clock;

// Keeps the fastest run, the one least disturbed by other load: runs of 0.52, 0.48 and 0.50 s give
// 0.48.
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

// Ends the process with status 2, while an exception that reaches main gives 1. With a connection,
// libpq's own message is added.
[[noreturn]] void Fail(char const* what, PGconn* connection = nullptr)
{
    std::fprintf(stderr, "%s failed%s%s\n", what, connection ? ": " : "",
                 connection ? PQerrorMessage(connection) : "");
    std::exit(2);
}

template <class Body>
void OnThreads(Body const& body)
{
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop changes it while threads start; the
    // body can go by reference since all threads are joined before this returns.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&body, t] { body(t); });
    for (std::thread& t : threads)
        t.join();
}

} // namespace

int main()
{
    try {
        testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
        char const* const db = "dorvel_bench";
        cluster.CreateDatabase(db);
        cluster.Psql(db, "create table rows (i integer, t text)");
        std::wstring const folder(cluster.SocketFolder().begin(), cluster.SocketFolder().end());
        std::wstring password;
        auto pool = Dorvel::GetConnectionManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator), kThreads,
                                                 dbc::ServerTypeMSSQL, L"postgres", qe::SecureBuf<wchar_t>(password),
                                                 folder, L"dorvel_bench");
        pool->Connect();

        // Atomic, as all the threads may add to it at once.
        std::atomic<int> failures{0};
        double const ours = Best([&] {
            cluster.Psql(db, "truncate rows");
            OnThreads([&](int t) {
                for (int n = 0; n < kInsertsPerThread; ++n) {
                    try {
                        // Taken anew for each row, so the cost of grabbing a connection is part of
                        // every insert.
                        Dorvel::CScopedDBConnection held = pool->GrabFreeConnection();
                        auto* pooled = dynamic_cast<Dorvel::CDBConnection*>(held.Get());
                        SmartPtr<dbc::CDbCommand> insert(pooled->GetDbConnection()->CreateCommand(
                            _bstr_t(L"insert into rows ( i, t ) values ( ?, ? )")));
                        // Gives each thread its own key range: thread 3, row 10 is 3 * 2500 + 10 =
                        // 7510, and the keys run from 0 to 19999.
                        insert->AddParameter(t * kInsertsPerThread + n);
                        insert->AddParameter(_bstr_t(("text " + std::to_string(n)).c_str()));
                        insert->Execute();
                    } catch (std::exception const&) {
                        // An exception leaving a thread's function would terminate the process, so
                        // it is counted here and reported after the runs.
                        ++failures;
                    }
                }
            });
        });
        if (failures.load() != 0)
            Fail("an insert through the pool");

        std::vector<PGconn*> anchors;
        for (int t = 0; t < kThreads; ++t) {
            // libpq reads the two arrays in step and stops at the null keyword.
            char const* const keys[] = {"host", "port", "dbname", "user", nullptr};
            char const* const values[] = {cluster.SocketFolder().c_str(), cluster.Port().c_str(), db, "postgres",
                                          nullptr};
            PGconn* const c = PQconnectdbParams(keys, values, 0);
            if (PQstatus(c) != CONNECTION_OK)
                Fail("libpq connect", c);
            // No parameter types are given, so the server infers them from the columns.
            PGresult* const prepared = PQprepare(c, "ins", "insert into rows ( i, t ) values ( $1, $2 )", 2, nullptr);
            if (PQresultStatus(prepared) != PGRES_COMMAND_OK)
                Fail("PQprepare", c);
            PQclear(prepared);
            anchors.push_back(c);
        }
        double const anchor = Best([&] {
            cluster.Psql(db, "truncate rows");
            OnThreads([&](int t) {
                for (int n = 0; n < kInsertsPerThread; ++n) {
                    // Both strings must outlive the call below, which gets only pointers to their
                    // characters.
                    std::string const i = std::to_string(t * kInsertsPerThread + n);
                    std::string const text = "text " + std::to_string(n);
                    char const* const values[] = {i.c_str(), text.c_str()};
                    // One connection per thread, since a PGconn must not be used by two threads at
                    // the same time.
                    PGresult* const r = PQexecPrepared(anchors[t], "ins", 2, values, nullptr, nullptr, 0);
                    if (PQresultStatus(r) != PGRES_COMMAND_OK)
                        Fail("PQexecPrepared", anchors[t]);
                    PQclear(r);
                }
            });
        });
        for (PGconn* c : anchors)
            PQfinish(c);
        pool->Disconnect();

        // Rows of a single run, 8 * 2500 = 20000, to match the times, which are also of one run.
        int const total = kThreads * kInsertsPerThread;
        std::printf("pool inserts: %d rows from %d threads, ours %.3f s, anchor %.3f s, ratio %.2f\n", total,
                    kThreads, ours, anchor, ours / anchor);
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
}
