// The pool over the SQL Server provider on the program's own PostgreSQL
// cluster: many threads sharing it, a backend ended under a pooled connection,
// and the server killed and started again while threads insert.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbc/dbc.h"
#include "dbc/exceptions.h"
#include "dbc/fields.h"
#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "dorvel_test_support.h"
#include "lost_connection.h"
#include "qe/guard.h"
#include "testsupport/pg_cluster.h"
#include "wide_text.h"

namespace {

using dorvel_test::TraceSink;
using dorvel_test::ValueText;
using dorvel_test::Wide;
using Dorvel::CScopedDBConnection;

// An entity of the layer as the stores write them: each statement on the
// pooled connection's provider connection, under the lost-connection rule.
class CRowWriter : public Dorvel::CDBObject {
public:
    // The writer gets the connection by plain pointer and does not hand it back, so the holder has
    // to outlive it. The tests declare the holder first, and locals are destroyed in reverse
    // order.
    CRowWriter(CScopedDBConnection const& held, SmartPtr<qe::ITraceService> trace)
        : Dorvel::CDBObject(dynamic_cast<Dorvel::CDBConnection*>(held.Get()), std::move(trace))
    {
    }

    // Joins the caller's transaction if one is open; otherwise the row stands at once. A key
    // already in the table violates the primary key and raises.
    void Insert(int key)
    {
        try {
            SmartPtr<dbc::CDbCommand> command(
                Connection()->GetDbConnection()->CreateCommand(_bstr_t(L"insert into t ( k ) values ( ? )")));
            command->AddParameter(key);
            command->Execute();
        }
        DORVEL_LOST_CONNECTION_RULE("[Dorvel::CRowWriter::Insert] ", "Dorvel::CRowWriter::Insert")
    }

    int BackendPid()
    {
        try {
            SmartPtr<dbc::CDbCommand> command(
                Connection()->GetDbConnection()->CreateCommand(_bstr_t(L"select pg_backend_pid() as pid")));
            dbc::CDbFieldInteger<0> pid;
            command->BindColumn(pid, _bstr_t(L"pid"));
            command->Execute();
            return command->Fetch() ? pid.GetValue() : 0;
        }
        DORVEL_LOST_CONNECTION_RULE("[Dorvel::CRowWriter::BackendPid] ", "Dorvel::CRowWriter::BackendPid")
    }
};

// Gives each test a database object of its own on a cluster shared by the process. Psql works
// beside the pool, so Keys shows what is committed, not what a pooled connection still holds in an
// open transaction.
class PgPoolTest : public ::testing::Test {
protected:
    // The table and a login of the test's own, with a password, in one go.
    void SetUp() override
    {
        // Roles belong to the whole cluster, not to one database, so a role left over from an
        // earlier run is dropped first. The double quotes keep the name exactly as written.
        Psql("create table t (k integer primary key); drop role if exists \"" + Role() + "\"; create role \"" +
             Role() + "\" login password '" + Password() + "'; grant all on table t to \"" + Role() + "\"");
    }
    // At most 50 + 2 = 52 characters, which stays under PostgreSQL's usual limit of 63 bytes for a
    // name; the server would cut a longer one.
    std::string Role() const { return database.Name().substr(0, 50) + "_u"; }
    std::string Password() const { return "Pw-" + Role(); }

    std::string Psql(std::string const& sql) const { return cluster.Psql(database.Name(), sql); }

    // A pool on the test's database as the test's login.
    SmartPtr<Dorvel::IDBConnectionManagerService> Pool(unsigned long size)
    {
        std::wstring password = Wide(Password());
        return Dorvel::GetConnectionManager(dorvel_test::LocatorWith(sink), size, dbc::ServerTypeMSSQL, Wide(Role()),
                                            qe::SecureBuf<wchar_t>(password), Wide(cluster.SocketFolder()),
                                            Wide(database.Name()));
    }
    std::set<int> Keys() const
    {
        std::set<int> keys;
        std::istringstream rows(Psql("select k from t"));
        for (int k; rows >> k;)
            keys.insert(k);
        return keys;
    }

    testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
    testsupport::PgDatabaseTest database;
    SmartPtr<TraceSink> sink{new TraceSink};
};

TEST_F(PgPoolTest, SixteenThreadsShareFourConnections)
{
    auto pool = Pool(4);
    pool->Connect();
    constexpr int kThreads = 16, kRounds = 20;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                try {
                    CScopedDBConnection held = pool->GrabFreeConnection();
                    CRowWriter writer(held, SmartPtr<qe::ITraceService>(sink.get()));
                    // Odd rounds insert inside a transaction, even rounds without one, where
                    // Commit finds nothing to do. Both ways must leave the row in the table.
                    if (i % 2)
                        held->StartTransaction();
                    // i stays below 1000, so no two threads share a key: thread 3 inserts 3007 in
                    // round 7.
                    writer.Insert(t * 1000 + i);
                    held->Commit();
                } catch (std::exception const&) {
                    // An exception leaving a thread function would end the process, so failures
                    // are counted here and checked after the join.
                    ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Keys().size(), static_cast<std::size_t>(kThreads * kRounds));
    EXPECT_EQ(sink->Containing(L"Captured connect with ID").size(), static_cast<std::size_t>(kThreads * kRounds));
    // Has to be checked before Disconnect, whose trace line for connection 4 ends in the same text
    // and would make it two.
    EXPECT_EQ(sink->Containing(L"/****** ID - 4\n").size(), 1u);
    pool->Disconnect();
    EXPECT_EQ(sink->Containing(L"[Dorvel::CDBConnection::Disconnect] Disconnected from ").size(), 4u);
}

TEST_F(PgPoolTest, AnEndedBackendIsALostConnectionThatReConnectRestores)
{
    auto pool = Pool(1);
    pool->Connect();
    CScopedDBConnection held = pool->GrabFreeConnection();
    CRowWriter writer(held, SmartPtr<qe::ITraceService>(sink.get()));
    int const before = writer.BackendPid();
    ASSERT_NE(before, 0);
    cluster.Psql("postgres", "select pg_terminate_backend(" + std::to_string(before) + ")");
    try {
        writer.Insert(1);
        FAIL() << "the statement ran on an ended backend";
    } catch (qe::Guard::CDBConnectionLostException const& e) {
        EXPECT_EQ(ValueText(e, "DbError"), L"10054");
        EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CRowWriter::Insert");
    }
    // Holder and writer stay in use: each CRowWriter call asks for the provider connection anew,
    // so it picks up the restored one.
    held->ReConnect(3);
    EXPECT_NE(writer.BackendPid(), before);
    writer.Insert(2);
    EXPECT_EQ(Keys(), std::set<int>{2});
}

// Workers insert while the server is killed and started again; the host
// thread reconnects the pool after each lost database. Every insert whose
// call returned must be in the table. A row whose commit went through while
// its reply was lost may be there though its call raised: that is allowed.
TEST_F(PgPoolTest, NothingThatReturnedIsLostWhenTheServerIsKilledAndRestarted)
{
    auto pool = Pool(4);
    pool->Connect();
    std::mutex m;
    std::condition_variable cv;
    // Counts the successful rebuilds of the pool. While the threads run, this and the flags and
    // counters below are used under m.
    unsigned generation = 0;
    bool needReconnect = false, started = false, done = false;
    int returnedCount = 0, failedConnects = 0, lostCalls = 0, otherFailures = 0;
    std::set<int> returned;

    std::thread host([&] {
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [&] { return needReconnect || done; });
            if (done)
                return;
            // m must be free during the rebuild: Disconnect waits until every connection is handed
            // back, and a worker takes m while it still holds one. With m held here both would
            // wait forever.
            lock.unlock();
            bool ok = true;
            try {
                pool->Disconnect();
                pool->Connect();
            } catch (qe::Guard::CDBConnectionLostException const&) {
                ok = false;
            }
            lock.lock();
            if (ok) {
                ++generation;
                needReconnect = false;
            } else {
                ++failedConnects;
            }
            cv.notify_all();
            // needReconnect stays true after a failed connect, so the host tries again without a
            // new request. Waiting for started keeps it from looping against a stopped server;
            // once started is set, a further failure is retried at once.
            if (!ok)
                cv.wait(lock, [&] { return started || done; });
        }
    });

    bool stop = false;
    constexpr int kWorkers = 8;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0;; ++i) {
                // i advances after a failed call too, so a key whose commit may have gone through
                // unseen is not sent again and cannot fail as a duplicate. Worker 3 uses 300005
                // when i is 5.
                int const key = w * 100000 + i;
                unsigned seen;
                {
                    std::lock_guard lock(m);
                    if (stop)
                        return;
                    // Read before the grab: if the pool is rebuilt between here and a failure,
                    // generation differs from seen, and the worker neither asks for another
                    // rebuild nor waits for one.
                    seen = generation;
                }
                bool lost = false;
                try {
                    CScopedDBConnection held = pool->GrabFreeConnection();
                    CRowWriter writer(held, SmartPtr<qe::ITraceService>(sink.get()));
                    held->StartTransaction();
                    writer.Insert(key);
                    held->Commit();
                    // The key is recorded only after Commit came back. This lock is declared after
                    // the holder, so m is released before the connection returns to the pool.
                    std::lock_guard lock(m);
                    returned.insert(key);
                    ++returnedCount;
                    cv.notify_all();
                } catch (qe::Guard::CDBConnectionLostException const&) {
                    lost = true;
                } catch (qe::Guard::CInvalidOperationException const&) {
                    lost = true; // the pool is empty after a failed reconnect
                } catch (std::exception const&) {
                    std::lock_guard lock(m);
                    ++otherFailures;
                }
                if (lost) {
                    // Stands outside the try block, so the connection is already handed back; a
                    // worker waiting here with one in hand would block the host's Disconnect.
                    std::unique_lock lock(m);
                    ++lostCalls;
                    if (generation == seen)
                        needReconnect = true;
                    cv.notify_all();
                    cv.wait(lock, [&] { return generation != seen || stop; });
                }
            }
        });
    }

    // Each step waits for what the threads report; a step that never comes
    // fails the test instead of hanging it.
    bool inTime = true;
    // A timeout makes inTime false and the && then skips the later waits, so the test still gets
    // to its joins. Here done is the predicate passed in, not the flag.
    auto waitFor = [&](auto done) {
        std::unique_lock lock(m);
        inTime = inTime && cv.wait_for(lock, std::chrono::seconds(120), done);
    };
    waitFor([&] { return returnedCount >= 40; });
    cluster.StopImmediate();
    waitFor([&] { return failedConnects >= 1; });
    cluster.Start();
    int atRestart;
    {
        std::lock_guard lock(m);
        started = true;
        atRestart = returnedCount;
    }
    cv.notify_all();
    waitFor([&] { return returnedCount >= atRestart + 40; });
    {
        std::lock_guard lock(m);
        stop = true;
    }
    cv.notify_all();
    for (std::thread& t : workers)
        t.join();
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    host.join();

    EXPECT_TRUE(inTime);
    EXPECT_GT(lostCalls, 0) << "the server went away in the middle";
    EXPECT_EQ(otherFailures, 0);
    // Read after all threads are joined, so no insert is under way. The comparison goes one way:
    // the table may hold keys that returned does not.
    std::set<int> const keys = Keys();
    for (int key : returned)
        EXPECT_EQ(keys.count(key), 1u) << "insert " << key << " returned but is not in the table";
    EXPECT_GE(returned.size(), static_cast<std::size_t>(atRestart + 40)) << "the workers went on after the restart";
}

} // namespace
