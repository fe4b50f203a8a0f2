// Intake that loses nothing: eight threads, each on its own pooled
// connection, write event and alert records in transactions of 1,000 while
// the server is killed and started again twice. A writer whose batch ends in
// DBConnectionLostException waits for the pool to be restored, asks the
// database by the batch's key whether the batch was committed, and writes it
// again if not. Afterwards every record is stored exactly once, with what
// was sent.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "dorvel/object_creator.h"
#include "dorvel_test_support.h"
#include "log_record_helpers.h"
#include "log_schema.h"
#include "qe/guard.h"
#include "wide_text.h"

namespace {

using dorvel_test::ValueRecord;
using dorvel_test::Wide;
using Dorvel::TMetaData;

// Writer threads, a host thread and the test's own thread share counters and flags under one mutex
// and one condition variable. A writer that loses its connection asks for a restore and waits
// until generation changes; the host reconnects the pool and raises generation; the test's thread
// stops and starts the server and holds the host back through serverUp meanwhile. Intake builds a
// record from client and key, and Expected builds the database's printout from the same two
// numbers, so stored rows can be checked without keeping what was sent.
constexpr int kThreads = 8;
constexpr int kBatchesPerLog = 1; // per thread: 8,000 records of each log in all
constexpr int kBatch = 1000;

// The order here must match the order of the values in Intake, since a record's values are told
// apart by position alone. The o field carries the key and ends up in orderrecord, which the
// checks search by.
TMetaData const kIntakeFields = {
    {2, L"tg"}, {2, L"tw"}, {1, L"eid"}, {0, L"em"}, {1, L"et"}, {0, L"etd"}, {1, L"c"},  {0, L"cm"}, {0, L"sn"},
    {0, L"cn"}, {0, L"us"}, {0, L"un"},  {0, L"dn"}, {3, L"d"},  {1, L"os"},  {1, L"o"},  {6, L"ps"}, {1, L"tl"},
};

// Record "key" of a client: every field set, three parameters.
SmartPtr<Dorvel::ILogRecord> Intake(int client, int key)
{
    std::wstring const k = std::to_wstring(key), c = std::to_wstring(client);
    // A zero byte, a byte above 0x7f and the key's low byte show that the column keeps raw bytes:
    // key 999 gives 00ffe7 in hex. The length 3 passed with it below is needed, since a string
    // made from the bare pointer would end at the first byte.
    char const data[] = {'\0', '\xff', static_cast<char>(key & 0xff)};
    return SmartPtr<Dorvel::ILogRecord>(new ValueRecord({
        _value_t(_time_t(1767225600LL + key)), _value_t(_time_t(1767225601LL + key)), _value_t(key % 65536),
        _value_t(L"m<" + k + L">&"), _value_t(key % 5), _value_t(L"t" + k), _value_t(key % 7), _value_t(L"cm"),
        _value_t(L"src" + c), _value_t(L"host" + c), _value_t(L"S-" + c), _value_t(L"u"), _value_t(L"D"),
        _value_t(std::string(data, 3)), _value_t(1), _value_t(key),
        _value_t(L"<ps><p o=\"1\" t=\"a\" v=\"" + k + L"\"/><p o=\"2\" t=\"\" v=\"x&amp;\"/><p o=\"3\" t=\"b\" v=\"" +
                 c + L"\"/></ps>"),
        _value_t(key % 4)}));
}

// The same record as the sampling select below prints it.
std::string Expected(int client, int key)
{
    // The parameters are expected decoded: &amp; in the second value comes back as &, and its
    // empty type prints as nothing between two colons. Client 3, key 1015 ends in
    // 3|1:a:1015,2::x&,3:b:3.
    std::string const k = std::to_string(key), c = std::to_string(client);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", key & 0xff);
    return c + "|" + k + "|" + std::to_string(1767225600LL + key) + "|" + std::to_string(1767225601LL + key) + "|" +
           std::to_string(key % 65536) + "|m<" + k + ">&|" + std::to_string(key % 5) + "|t" + k + "|" +
           std::to_string(key % 7) + "|cm|src" + c + "|host" + c + "|S-" + c + "|u|D|00ff" + hex + "|1|" +
           std::to_string(key % 4) + "|1:a:" + k + ",2::x&,3:b:" + c;
}

// The columns of a stored record, from its table and its parameters' table.
std::string SampleSelect(std::string const& table, std::string const& key, std::string const& parameters)
{
    // The coalesce keeps a parameter whose type is stored as NULL: joining NULL with || gives
    // NULL, and string_agg leaves NULL out, so the parameter would vanish from the text.
    return "select clientid, orderrecord, extract(epoch from timegenerated)::bigint, "
           "extract(epoch from timewritten)::bigint, eventid, eventmessage, eventtype, typedescription, "
           "eventcategory, categorymessage, sourcename, computername, usersid, username, userdomainname, "
           "encode(data, 'hex'), ostype, threatlevel, (select string_agg(orderparam || ':' || "
           "coalesce(semantictype, '') || ':' || value, ',' order by orderparam) from " +
           parameters + " p where p." + key + " = r." + key + ") from " + table + " r";
}

class IntakePgTest : public testing::Test {
protected:
    // With ok given, a failed statement is left to the caller and does not fail the test by
    // itself. Trailing line ends are cut so that a single value can be compared as it stands.
    std::string Sql(std::string const& sql, bool* ok = nullptr)
    {
        bool fine = false;
        std::string out = m_cluster.Psql(m_db.Name(), sql, &fine);
        if (ok)
            *ok = fine;
        else
            EXPECT_TRUE(fine) << sql;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
};

TEST_F(IntakePgTest, EightWritersLoseNothingWhileTheServerIsKilledTwice)
{
    std::wstring password = dorvel_test::StorePassword();
    SmartPtr<Dorvel::IDBConnectionManagerService> pool = Dorvel::GetConnectionManager(
        dorvel_test::LocatorWith(m_sink), kThreads, dbc::ServerTypeMSSQL, dorvel_test::StoreUser(),
        qe::SecureBuf<wchar_t>(password), Wide(m_cluster.SocketFolder()), Wide(m_db.Name()));
    pool->Connect();

    std::mutex m;
    std::condition_variable cv;
    // Counts the successful restores. A writer compares it with the value it saw before its batch
    // and so tells a restore that has already come from one it must still wait for.
    unsigned generation = 0;
    bool needRestore = false, serverUp = true, done = false;
    int committed = 0, lostBatches = 0, rewritten = 0, foundCommitted = 0, failures = 0;
    std::atomic<int> written{0}; // records sent, lost ones included
    auto wrote = [&] {
        // One wake-up per 100 records spares the waiting threads, at the price of noticing a
        // threshold such as 7,230 at 7,300. The lock is taken first so that the notify can't fall
        // between a waiter's check and its going to sleep.
        if (++written % 100 == 0) {
            std::lock_guard lock(m);
            cv.notify_all();
        }
    };

    // Restores the pool when a writer reports it lost; while the server is
    // down it waits for the test to start it again.
    std::thread host([&] {
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [&] { return (needRestore && serverUp) || done; });
            if (done)
                return;
            // Reconnecting takes time and the writers need the mutex to report losses, so it runs
            // unlocked. needRestore stays set until it succeeds; after a failed Connect the loop
            // tries again as long as serverUp holds.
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
                needRestore = false;
            }
            cv.notify_all();
        }
    });

    // Whether a batch was committed, asked by its key: 1 yes, 0 no, -1 a
    // partial batch (which a transaction must never leave).
    auto committedAlready = [&](bool alerts, int client, int batch) {
        // An alert batch is found by the key stored in uataskid, such as 3-1 for client 3 and
        // batch 1; an event batch by its range of orderrecord, 0 to 999 for batch 0. A failed
        // query also gives -1.
        std::string const sql =
            alerts ? "select count(*) from ua where uataskid = '" + std::to_string(client) + "-" +
                         std::to_string(batch) + "'"
                   : "select count(*) from eventlogrec where clientid = " + std::to_string(client) +
                         " and orderrecord between " + std::to_string(batch * kBatch) + " and " +
                         std::to_string(batch * kBatch + kBatch - 1);
        bool ok = false;
        std::string const n = Sql(sql, &ok);
        if (!ok)
            return -1;
        return n == "0" ? 0 : n == std::to_string(kBatch) ? 1 : -1;
    };

    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; ++w) {
        writers.emplace_back([&, w] {
            int const client = w + 1;
            for (int b = 0; b < 2 * kBatchesPerLog; ++b) {
                bool const alerts = b % 2 == 1;
                for (;;) {
                    unsigned seen;
                    {
                        std::lock_guard lock(m);
                        // Read before the connection is taken, so that a restore coming later
                        // counts as newer. The writer then doesn't ask for another one, which
                        // would disconnect the pool under the other writers.
                        seen = generation;
                    }
                    bool lost = false;
                    try {
                        Dorvel::CScopedDBConnection held = pool->GrabFreeConnection();
                        SmartPtr<Dorvel::IDBObjectCreator> creator = held->GetDBObjectCreator();
                        held->StartTransaction();
                        std::wstring const batchKey = std::to_wstring(client) + L"-" + std::to_wstring(b);
                        if (alerts) {
                            SmartPtr<Dorvel::IUaLogRec> writer = creator->GetUaLogRec(kIntakeFields);
                            for (int j = 0; j < kBatch; ++j) {
                                writer->AddUaLogRec(client, 2, batchKey, Intake(client, b * kBatch + j));
                                wrote();
                            }
                        } else {
                            SmartPtr<Dorvel::IEventLogRec> writer = creator->GetEventLogRec(kIntakeFields);
                            for (int j = 0; j < kBatch; ++j) {
                                writer->AddEventLogRec(client, 1, Intake(client, b * kBatch + j));
                                wrote();
                            }
                        }
                        // The connection can break after the server has committed but before its
                        // answer arrives, so an exception here doesn't tell whether the batch is
                        // stored. That is why committedAlready is asked before the same keys are
                        // written again.
                        held->Commit();
                        creator.Release();
                        std::lock_guard lock(m);
                        ++committed;
                        cv.notify_all();
                        break;
                    } catch (qe::Guard::CDBConnectionLostException const&) {
                        lost = true;
                    } catch (qe::Guard::CInvalidOperationException const&) {
                        lost = true; // the pool is empty after a failed restore
                    } catch (std::exception const&) {
                        std::lock_guard lock(m);
                        ++failures;
                        return;
                    }
                    if (!lost)
                        continue;
                    {
                        std::unique_lock lock(m);
                        ++lostBatches;
                        // Writers that lose batches at the same generation share one restore. One
                        // that reports late finds generation already moved, asks for nothing and
                        // passes the wait below at once.
                        if (generation == seen)
                            needRestore = true;
                        cv.notify_all();
                        if (!cv.wait_for(lock, std::chrono::seconds(180), [&] { return generation != seen; })) {
                            ++failures;
                            return;
                        }
                    }
                    int const state = committedAlready(alerts, client, b);
                    std::lock_guard lock(m);
                    if (state < 0) {
                        ++failures;
                        return;
                    }
                    // The commit went through although Commit threw, so the batch is counted here.
                    // Leaving the loop keeps it from being stored twice.
                    if (state == 1) {
                        ++foundCommitted;
                        ++committed;
                        cv.notify_all();
                        break;
                    }
                    ++rewritten;
                }
            }
        });
    }

    // Each step waits for what the threads report; one that never comes
    // fails the test instead of hanging it.
    bool inTime = true;
    auto waitFor = [&](auto ready) {
        std::unique_lock lock(m);
        // After a first timeout the && skips the later waits, so a stuck run uses up one
        // 180-second bound here and not one per step.
        inTime = inTime && cv.wait_for(lock, std::chrono::seconds(180), ready);
    };
    int const total = kThreads * 2 * kBatchesPerLog;
    // Each kill comes 2,000 records after the last start, in the middle of
    // the writers' transactions.
    for (int kill = 1; kill <= 2; ++kill) {
        int const at = written;
        waitFor([&] { return written >= at + 2000 || committed == total; });
        {
            std::lock_guard lock(m);
            // Cleared before the stop so that the host doesn't begin a restore against a server
            // that is going down. It is set again after Start has returned.
            serverUp = false;
        }
        m_cluster.StopImmediate();
        waitFor([&] { return lostBatches >= kill; });
        m_cluster.Start();
        {
            std::lock_guard lock(m);
            serverUp = true;
        }
        cv.notify_all();
    }
    waitFor([&] { return committed == total || failures > 0; });
    for (std::thread& t : writers)
        t.join();
    {
        std::lock_guard lock(m);
        // The host may end only after the writers have been joined, because a writer may still be
        // waiting for a restore. The pool is disconnected last, as the host uses it too.
        done = true;
    }
    cv.notify_all();
    host.join();
    pool->Disconnect();

    EXPECT_TRUE(inTime);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(committed, total);
    EXPECT_GE(lostBatches, 2) << "the server went away under the writers";
    // Recorded and not checked, because it depends on timing whether a kill comes before or after
    // a commit.
    RecordProperty("rewritten", rewritten);
    RecordProperty("found_committed", foundCommitted);

    // Exactly once: as many rows as were sent, each key once.
    int const perLog = kThreads * kBatchesPerLog * kBatch;
    EXPECT_EQ(Sql("select count(*) || ' ' || count(distinct (clientid, orderrecord)) from eventlogrec"),
              std::to_string(perLog) + " " + std::to_string(perLog));
    EXPECT_EQ(Sql("select count(*) || ' ' || count(distinct (clientid, orderrecord)) from ua"),
              std::to_string(perLog) + " " + std::to_string(perLog));
    EXPECT_EQ(Sql("select count(*) from replacementstring"), std::to_string(3 * perLog));
    EXPECT_EQ(Sql("select count(*) from uareplacementstring"), std::to_string(3 * perLog));

    // 1,000 sampled rows field by field: 500 of each log.
    struct Sample {
        std::string table, key, parameters;
    } const samples[] = {{"eventlogrec", "eventlogrecid", "replacementstring"}, {"ua", "uaid", "uareplacementstring"}};
    for (Sample const& s : samples) {
        SCOPED_TRACE(s.table);
        // The remainder 7 picks 63 event keys per client (7 to 999) and 62 alert keys (1,015 to
        // 1,991): 504 and 496 rows for eight clients, hence the lower bound below. The ordering
        // matches the loops that build expected.
        std::string const out =
            Sql(SampleSelect(s.table, s.key, s.parameters) + " where orderrecord % 16 = 7 order by clientid, orderrecord");
        std::string expected;
        int rows = 0;
        for (int client = 1; client <= kThreads; ++client) {
            for (int key = 0; key < 2 * kBatchesPerLog * kBatch; ++key) {
                bool const alerts = (key / kBatch) % 2 == 1;
                if (key % 16 != 7 || alerts != (s.table == "ua"))
                    continue;
                expected += (rows++ ? "\n" : "") + Expected(client, key);
            }
        }
        EXPECT_GE(rows, 496);
        EXPECT_EQ(out, expected);
    }
}

} // namespace
