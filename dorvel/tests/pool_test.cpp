// The pool and its pooled connections over the recording provider (the Oracle
// type): hand-out order, blocking, hand-back, reconnecting the pool, failures
// on cue, the lost-connection rule, ReConnect, transactions and the traces.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection_mgr.h"
#include "dbc/exceptions.h"
#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "dorvel_test_support.h"
#include "platform/library_folder.h"
#include "qe/guard.h"
#include "tarvish.h"

namespace {

using dorvel_test::TraceSink;
using dorvel_test::ValueText;
using Dorvel::CScopedDBConnection;

constexpr wchar_t kPassword[] = L"s3cret-Pw";

// Each test builds its pools through Pool or by hand and reads two records: tarvish for what the
// provider was asked to do, sink for what the pool traced. The provider's state is shared by the
// process and reset in SetUp; the sink is new for each test.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tarvish::Reset();
        tarvish::ExpectPassword(kPassword);
    }

    // Returns a pool that is not connected yet; no provider connection is created before Connect.
    // The password goes through a local copy because the SecureBuf wipes its source.
    SmartPtr<Dorvel::IDBConnectionManagerService> Pool(unsigned long size, std::wstring const& location = L"APP")
    {
        std::wstring password = kPassword;
        auto pool = Dorvel::GetConnectionManager(dorvel_test::LocatorWith(sink), size, dbc::ServerTypeOracle,
                                                 L"scott", qe::SecureBuf<wchar_t>(password), L"orcl", location);
        // Every wait on the semaphore is traced, so a test can see a caller block.
        Manager(pool)->SetLongWaitMilliseconds(0);
        return pool;
    }
    static Dorvel::CDBConnectionMgr* Manager(SmartPtr<Dorvel::IDBConnectionManagerService> const& pool)
    {
        return dynamic_cast<Dorvel::CDBConnectionMgr*>(pool.get());
    }
    static ULONG Id(CScopedDBConnection const& c) { return Pooled(c)->GetId(); }
    static Dorvel::CDBConnection* Pooled(CScopedDBConnection const& c)
    {
        return dynamic_cast<Dorvel::CDBConnection*>(c.Get());
    }

    SmartPtr<TraceSink> sink{new TraceSink};
};

// Copying takes the connection over from the holder, as with an auto_ptr, and the local's
// destructor hands it back. The holder is left empty, so its own end does not hand the connection
// back a second time.
void HandBack(CScopedDBConnection& holder) { CScopedDBConnection gone(holder); }

// A code of 0 means that the error carries no code, not the code zero: Native(1) has hasCode
// false, while Native(0, 4060) is class 0 with code 4060.
tarvish::NativeError Native(int dbError, unsigned long code = 0, std::wstring description = L"",
                            std::wstring text = L"")
{
    tarvish::NativeError e;
    e.dbError = dbError;
    e.hasCode = code != 0;
    e.code = code;
    e.description = std::move(description);
    e.text = std::move(text);
    return e;
}

TEST_F(PoolTest, TracesConnectGrabHandBackAndDisconnectLineByLine)
{
    auto pool = Pool(2);
    pool->Connect();
    {
        CScopedDBConnection c = pool->GrabFreeConnection();
    }
    pool->Disconnect();
    // Compared as a whole, so an extra, missing or reordered line fails. No waiting line appears
    // although the limit is 0 ms, because a connection was free at the grab and both were back at
    // Disconnect.
    std::vector<std::pair<int, std::wstring>> const expected = {
        {0, L"[Dorvel::CDBConnection::Connect] Connected to orcl (location: APP) as scott/****** ID - 1\n"},
        {0, L"[Dorvel::CDBConnection::Connect] Connected to orcl (location: APP) as scott/****** ID - 2\n"},
        {0, L"[Dorvel::CDBConnectionMgr::ReserveIdleConnect] Begin \n"},
        {0, L"[Dorvel::CDBConnectionMgr::ReserveIdleConnect] Captured connect with ID 1\n"},
        {0, L"[Dorvel::CDBConnectionMgr::ReserveIdleConnect] End\n"},
        {0, L"[Dorvel::CDBConnectionMgr::SetFreeConnect] Connection with ID 1 released\n"},
        {0, L"[Dorvel::CDBConnection::Disconnect] Disconnected from orcl as scott/****** ID - 1\n"},
        {0, L"[Dorvel::CDBConnection::Disconnect] Disconnected from orcl as scott/****** ID - 2\n"},
    };
    EXPECT_EQ(sink->Lines(), expected);
    EXPECT_TRUE(sink->Containing(L"s3cret").empty()) << "the password is never traced";
    // The provider got the password protected and intact, each connection once.
    EXPECT_EQ(tarvish::LogOf(L"connect"),
              (std::vector<std::wstring>{L"connect 1 orcl|scott|APP|password match",
                                         L"connect 2 orcl|scott|APP|password match"}));
}

TEST_F(PoolTest, TheNamedTraceServiceElseTheUnnamedOne)
{
    SmartPtr<TraceSink> unnamed(new TraceSink), other(new TraceSink);
    SmartPtr<qe::IServiceLocator> locator(new qe::CServiceLocator);
    qe::TypeInfo const type(typeid(qe::ITraceService));
    locator->Add(type, SmartPtr<qe::IService>(unnamed.get()));
    // A service registered under this other name does not count, so the pool has to fall back to
    // the unnamed one, and this sink gets no line at all.
    locator->Add(type, L"Other", SmartPtr<qe::IService>(other.get()));
    std::wstring password = kPassword;
    auto pool = Dorvel::GetConnectionManager(locator, 1, dbc::ServerTypeOracle, L"u",
                                             qe::SecureBuf<wchar_t>(password), L"d", L"l");
    pool->Connect();
    EXPECT_EQ(unnamed->Containing(L"Connected to d").size(), 1u);
    EXPECT_TRUE(other->Lines().empty());
    EXPECT_TRUE(password.empty()) << "the caller's copy of the secret is wiped";
}

// With 1 and 2 out and 1 handed back, the idle ones are 1 and 3. The next grab takes 1 again,
// although 3 was never used, and the one after it takes 3.
TEST_F(PoolTest, IdleConnectionsGoLowestIdFirst)
{
    auto pool = Pool(3);
    pool->Connect();
    CScopedDBConnection a = pool->GrabFreeConnection();
    CScopedDBConnection b = pool->GrabFreeConnection();
    EXPECT_EQ(Id(a), 1u);
    EXPECT_EQ(Id(b), 2u);
    {
        CScopedDBConnection gone(a);
    }
    CScopedDBConnection c = pool->GrabFreeConnection();
    CScopedDBConnection d = pool->GrabFreeConnection();
    EXPECT_EQ(Id(c), 1u);
    EXPECT_EQ(Id(d), 3u);
}

TEST_F(PoolTest, TheGrabAfterAllBlocksUntilOneIsHandedBackAndGetsThatOne)
{
    auto pool = Pool(2);
    pool->Connect();
    CScopedDBConnection a = pool->GrabFreeConnection();
    auto b = std::make_unique<CScopedDBConnection>(pool->GrabFreeConnection());
    std::atomic<ULONG> got{0};
    std::thread waiter([&] {
        CScopedDBConnection c = pool->GrabFreeConnection();
        got = Id(c);
    });
    // The trace line proves that the waiter has reached the semaphore; without it, the zero
    // checked next could just mean that the thread has not started.
    ASSERT_TRUE(sink->WaitFor(L"[Dorvel::CDBConnectionMgr::ReserveIdleConnect] Waiting longer than 0 ms for 1 of 1"));
    EXPECT_EQ(got.load(), 0u);
    b.reset();
    waiter.join();
    EXPECT_EQ(got.load(), 2u);
}

// The first round meets a pool that was never connected, the second one that was disconnected
// again, and the grab fails the same way on both. A failed grab has to give back the count it
// took.
TEST_F(PoolTest, AGrabOutsideTheConnectedStateFailsWithMessage103AndKeepsTheCount)
{
    auto pool = Pool(2);
    for (int round = 0; round < 2; ++round) {
        try {
            pool->GrabFreeConnection();
            FAIL() << "grabbed from an empty pool";
        } catch (qe::Guard::CInvalidOperationException const& e) {
            EXPECT_EQ(ValueText(e, "InvalidOperationName"), L"No free database connection was found.");
            EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CDBConnectionMgr::ReserveIdleConnect");
        }
        // Connect takes every count: it would wait forever for one the failed grab kept.
        pool->Connect();
        CScopedDBConnection a = pool->GrabFreeConnection();
        CScopedDBConnection b = pool->GrabFreeConnection();
        EXPECT_EQ(Id(b), 2u);
        HandBack(a);
        HandBack(b);
        pool->Disconnect();
    }
    EXPECT_TRUE(sink->Containing(L"Waiting longer").empty()) << "no grab or reconnect had to wait";
}

TEST_F(PoolTest, ASecondHandBackIsTracedAndReleasesTheCountOnce)
{
    auto pool = Pool(1);
    pool->Connect();
    // Release takes the connection out of the temporary holder, so nothing hands it back on its
    // own and SetFree can be called twice by hand.
    Dorvel::IDBConnection* raw = pool->GrabFreeConnection().Release();
    raw->SetFree();
    raw->SetFree(); // swallowed and traced
    EXPECT_EQ(sink->Containing(L"[Dorvel::CDBConnectionMgr::SetFreeConnect] Connection with ID - 1, already released\n",
                               3)
                  .size(),
              1u);
    // The refusal raised under SetFree does not reach the caller: SetFree catches it and traces
    // its text.
    auto const handler = sink->Containing(L"[Dorvel::CDBConnection::SetFree] CDBConnection::SetFree()->SetFreeConnect");
    ASSERT_EQ(handler.size(), 1u);
    EXPECT_NE(handler[0].find(L"The database connection with the ID 1 was already released."), std::wstring::npos);
    // One count came back: the next grab gets the connection, the one after it waits.
    CScopedDBConnection first = pool->GrabFreeConnection();
    std::atomic<ULONG> got{0};
    std::thread waiter([&] { got = Id(pool->GrabFreeConnection()); });
    ASSERT_TRUE(sink->WaitFor(L"Waiting longer than 0 ms for 1 of 1"));
    HandBack(first);
    waiter.join();
    EXPECT_EQ(got.load(), 1u) << "a second count would have made the waiter fail with message 103";
}

TEST_F(PoolTest, ConnectOnAConnectedPoolWaitsForTheGrabbedOnesThenRebuilds)
{
    auto pool = Pool(2);
    pool->Connect();
    auto held = std::make_unique<CScopedDBConnection>(pool->GrabFreeConnection());
    // Another thread has to call Connect, because a thread that holds a connection itself is
    // refused instead of made to wait.
    std::thread host([&] { pool->Connect(); });
    ASSERT_TRUE(sink->WaitFor(L"[Dorvel::CDBConnectionMgr::Disconnect] Waiting longer than 0 ms for 1 of 2"));
    EXPECT_TRUE(tarvish::LogOf(L"disconnect").empty()) << "nothing is closed while a connection is out";
    held.reset();
    host.join();
    // The old connections are closed before the new ones are created, and both new ones exist
    // before the first of them connects. The provider's numbers run on to 3 and 4, while the
    // pool's own IDs start again at 1.
    EXPECT_EQ(tarvish::Log(), (std::vector<std::wstring>{
                                  L"create 1", L"create 2", L"connect 1 orcl|scott|APP|password match",
                                  L"connect 2 orcl|scott|APP|password match", L"disconnect 1", L"disconnect 2",
                                  L"create 3", L"create 4", L"connect 3 orcl|scott|APP|password match",
                                  L"connect 4 orcl|scott|APP|password match"}));
    CScopedDBConnection again = pool->GrabFreeConnection();
    EXPECT_EQ(Id(again), 1u);
}

TEST_F(PoolTest, AFailureAtConnectionKLeavesThePoolEmptyWithAllCounts)
{
    auto pool = Pool(3);
    tarvish::FailConnect(2, Native(3, 10054, L"The connection is broken."));
    try {
        pool->Connect();
        FAIL();
    } catch (qe::Guard::CDBConnectionLostException const& e) {
        // In the lost-connection exception DbError holds the error's code, here 10054, not its
        // class 3.
        EXPECT_EQ(ValueText(e, "DbError"), L"10054");
        EXPECT_EQ(ValueText(e, "DbErrorText"), L"The connection is broken.");
        EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CDBConnection::Connect");
    }
    // All three are created first and then connected in ID order. Connect stops at 2, so 3 is not
    // tried, and only 1, which was connected, is closed again.
    EXPECT_EQ(tarvish::Log(), (std::vector<std::wstring>{
                                  L"create 1", L"create 2", L"create 3", L"connect 1 orcl|scott|APP|password match",
                                  L"connect 2 orcl|scott|APP|password match", L"disconnect 1"}));
    EXPECT_THROW(pool->GrabFreeConnection(), qe::Guard::CInvalidOperationException);
    pool->Connect(); // needs all three counts
    CScopedDBConnection a = pool->GrabFreeConnection(), b = pool->GrabFreeConnection(),
                        c = pool->GrabFreeConnection();
    EXPECT_EQ(Id(c), 3u);
}

TEST_F(PoolTest, ALoginFailureComesBackAsTheNativeException)
{
    auto pool = Pool(2);
    tarvish::FailConnect(1, Native(2, 18456, L"Login failed."));
    try {
        pool->Connect();
        FAIL();
    } catch (qe::Guard::CDBConnectionLostException const&) {
        FAIL() << "a refused login is no lost database";
    } catch (dbc::CDbNativeException const& e) {
        // Here DbError is the class 2, not the code 18456: the native exception and the
        // lost-connection exception use the same value name for different numbers.
        EXPECT_EQ(ValueText(e, "DbError"), L"2");
    }
    EXPECT_EQ(sink->Containing(L"[Dorvel::CDBConnection::Connect]  Exception\n", 2).size(), 1u);
}

// The lost-connection rule, at a provider transaction that fails.
TEST_F(PoolTest, NativeErrorsOfClasses013BecomeALostConnection)
{
    struct Case {
        tarvish::NativeError error;
        bool lost;
        std::wstring dbError, dbErrorText; // "<none>" when absent
    };
    // An error without a class, only with a code. It must not be taken for class 0, so it stays a
    // native exception.
    tarvish::NativeError noClass;
    noClass.hasDbError = false;
    noClass.hasCode = true;
    noClass.code = 50000;
    // For a lost connection the text is the description, or the error's own text when the
    // description is empty: the first case gives "Cannot open database.", the second "Only the
    // text.". Without a code, as in Native(1), neither value is set.
    Case const cases[] = {
        {Native(0, 4060, L"Cannot open database.", L"text"), true, L"4060", L"Cannot open database."},
        {Native(3, 10054, L"", L"Only the text."), true, L"10054", L"Only the text."},
        {Native(1, 17, L"", L""), true, L"17", L""},
        {Native(1), true, L"<none>", L"<none>"},
        {Native(2, 18456, L"Login failed."), false, L"2", L""},
        {Native(5, 1205, L"Deadlock."), false, L"5", L""},
        {Native(9, 2627, L"Duplicate."), false, L"9", L""},
        {noClass, false, L"<none>", L""},
    };
    auto pool = Pool(1);
    pool->Connect();
    for (Case const& c : cases) {
        CScopedDBConnection held = pool->GrabFreeConnection();
        tarvish::FailNext(L"begin", c.error);
        try {
            held->StartTransaction();
            ADD_FAILURE() << "no failure";
        } catch (qe::Guard::CDBConnectionLostException const& e) {
            EXPECT_TRUE(c.lost) << "DbError " << c.error.dbError;
            EXPECT_EQ(ValueText(e, "DbError"), c.dbError);
            EXPECT_EQ(ValueText(e, "DbErrorText"), c.dbErrorText);
            EXPECT_EQ(ValueText(e, "TypeName"), L"DBConnectionLostException");
            EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CDBConnection::StartTransaction");
        } catch (dbc::CDbNativeException const& e) {
            EXPECT_FALSE(c.lost) << "DbError " << c.error.dbError;
            EXPECT_EQ(ValueText(e, "DbError"), c.dbError);
        }
    }
}

// Class 1 ends the attempts as a lost connection and class 2 as the native error. With 3 attempts
// and 2 failures the third succeeds, so 3 reconnects are logged; with 2 attempts both fail; with 0
// attempts the provider is not called.
TEST_F(PoolTest, ReConnectRetriesClasses0And3Only)
{
    struct Case {
        ULONG attempts;
        unsigned failures;
        tarvish::NativeError error;
        char const* outcome; // "ok", "lost", "lost with code", "native"
        std::size_t reconnects;
    };
    Case const cases[] = {
        {3, 2, Native(3), "ok", 3},
        {2, 2, Native(3), "lost", 2},
        {3, 2, Native(0, 4060), "ok", 3},
        {0, 0, Native(3), "lost", 0},
        {5, 1, Native(1, 17, L"Not reachable."), "lost with code", 1},
        {5, 1, Native(2, 18456), "native", 1},
    };
    for (Case const& c : cases) {
        tarvish::Reset();
        tarvish::ExpectPassword(kPassword);
        // The quote inside the name exercises the quoting: sch"ema has to reach the server as
        // "sch""ema", with the inner quote doubled.
        auto pool = Pool(1, L"sch\"ema");
        pool->Connect();
        CScopedDBConnection held = pool->GrabFreeConnection();
        tarvish::FailReconnects(c.failures, c.error);
        std::string outcome = "ok";
        try {
            held->ReConnect(c.attempts);
        } catch (qe::Guard::CDBConnectionLostException const& e) {
            // When the attempts run out, the exception carries no code; when a class 1 error ends
            // them, it carries that error's code and text. This tells the two lost outcomes apart.
            outcome = ValueText(e, "DbError") == L"<none>" ? "lost" : "lost with code";
            if (outcome == "lost with code") {
                EXPECT_EQ(ValueText(e, "DbErrorText"), L"Not reachable.");
            }
        } catch (dbc::CDbNativeException const&) {
            outcome = "native";
        }
        SCOPED_TRACE(std::to_string(c.attempts) + " attempts, " + std::to_string(c.failures) + " failures");
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(tarvish::LogOf(L"reconnect").size(), c.reconnects);
        // After a successful reconnect the session's schema is set again, as one quoted identifier.
        std::vector<std::wstring> const schema =
            outcome == "ok" ? std::vector<std::wstring>{L"command 1: alter session set current_schema = \"sch\"\"ema\""}
                            : std::vector<std::wstring>{};
        // Compared for every outcome: a failed ReConnect sends no command, and the pool's first
        // Connect sends none either.
        EXPECT_EQ(tarvish::LogOf(L"command"), schema);
        EXPECT_EQ(tarvish::LogOf(L"execute").size(), schema.size());
    }
}

TEST_F(PoolTest, ReConnectOnAClosedConnectionLeavesTheProviderAlone)
{
    auto pool = Pool(1);
    SmartPtr<dbc::CDbConnectionCreator> creator(Dorvel::LoadOracleConnectionCreator());
    std::wstring password = kPassword;
    // Built by hand and not connected, so it is in the closed state. The pool stays unconnected
    // too and adds nothing to the provider's log.
    Dorvel::CDBConnectionOracle closed(SmartPtr<qe::ITraceService>(sink.get()), 9, Manager(pool), creator, L"u",
                                       qe::SecureBuf<wchar_t>(password), L"d", L"l");
    closed.ReConnect(3);
    EXPECT_EQ(tarvish::Log(), std::vector<std::wstring>{L"create 1"});
    try {
        // Zero attempts fail even on a closed connection, whereas ReConnect(3) returned without
        // doing anything: the attempt count decides before the closed state does.
        closed.ReConnect(0);
        FAIL();
    } catch (qe::Guard::CDBConnectionLostException const& e) {
        EXPECT_EQ(ValueText(e, "DbError"), L"<none>");
        EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CDBConnection::ReConnect");
    }
    EXPECT_THROW(closed.StartTransaction(), qe::Guard::CDBConnectionLostException);
    EXPECT_THROW(closed.GetDbConnection(), qe::Guard::CDBConnectionLostException);
    EXPECT_THROW(Dorvel::CDBConnectionOracle(SmartPtr<qe::ITraceService>(sink.get()), 9, nullptr, creator, L"u",
                                             qe::SecureBuf<wchar_t>(), L"d", L"l"),
                 qe::Guard::CNullArgumentException);
}

TEST_F(PoolTest, TransactionsDoNotNestAndAFailedCommitStillRollsBack)
{
    auto pool = Pool(1);
    pool->Connect();
    {
        CScopedDBConnection c = pool->GrabFreeConnection();
        c->Commit(); // none open: nothing
        c->StartTransaction();
        // No second begin is sent while a transaction is open, and no depth is counted either: a
        // single Rollback below ends it.
        c->StartTransaction();
        tarvish::FailNext(L"commit", Native(5, 1205, L"Deadlock."));
        EXPECT_THROW(c->Commit(), dbc::CDbNativeException);
        c->Rollback();
        c->Rollback(); // the flag is clear now
        c->StartTransaction();
        // Handed back with a transaction open: rolled back before it is free.
    }
    auto const log = tarvish::Log();
    // Skips "create 1" and "connect 1", which the pool's Connect logged.
    std::vector<std::wstring> const steps(log.begin() + 2, log.end());
    EXPECT_EQ(steps, (std::vector<std::wstring>{L"begin 1", L"commit 1", L"rollback 1", L"begin 1", L"rollback 1"}));
    auto const lines = sink->Lines();
    EXPECT_EQ(lines.back().second, L"[Dorvel::CDBConnectionMgr::SetFreeConnect] Connection with ID 1 released\n");
}

TEST_F(PoolTest, AFailingRollbackOnHandBackIsTracedAndTheConnectionIsFreeAnyway)
{
    auto pool = Pool(1);
    pool->Connect();
    {
        CScopedDBConnection c = pool->GrabFreeConnection();
        c->StartTransaction();
        // The cue goes off in the holder's destructor, where the rollback happens. SetFree has to
        // catch the exception, since one leaving a destructor would normally end the program.
        tarvish::FailNext(L"rollback", Native(5, 1205));
    }
    EXPECT_EQ(sink->Containing(L"[Dorvel::CDBConnection::SetFree] CDBConnection::SetFree()->Rollback() Exception\n", 2)
                  .size(),
              1u);
    CScopedDBConnection again = pool->GrabFreeConnection();
    again->StartTransaction(); // the flag was cleared: a new provider transaction
    // One begin is from before the hand-back and one from the line above. If the flag had stayed
    // set, StartTransaction would have sent nothing and the count would be 1.
    EXPECT_EQ(tarvish::LogOf(L"begin").size(), 2u);
}

TEST_F(PoolTest, RefusedConstruction)
{
    struct Case {
        unsigned long size;
        int serverType;
        wchar_t const* argument;
    };
    // The last case pairs size 0 with type 1, which leaves the size as the argument to refuse. The
    // types 3 and 0 are refused with a usable size of 2.
    Case const cases[] = {{2, 3, L"ServerType"}, {2, 0, L"ServerType"}, {0, 1, L"PoolSize"}};
    for (Case const& c : cases) {
        std::wstring password = kPassword;
        try {
            Dorvel::GetConnectionManager(dorvel_test::LocatorWith(sink), c.size,
                                         static_cast<dbc::EnumServerType>(c.serverType), L"u",
                                         qe::SecureBuf<wchar_t>(password), L"d", L"l");
            ADD_FAILURE() << c.serverType;
        } catch (qe::Guard::CArgumentException const& e) {
            EXPECT_EQ(ValueText(e, "ArgumentName"), c.argument);
            EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CDBConnectionMgr::CDBConnectionMgr");
        }
    }
}

TEST_F(PoolTest, AMissingProviderLibraryIsLibraryError8)
{
    std::string const folder = ::testing::TempDir() + "dorvel_no_providers";
    std::string const own = platform::LibraryFolder();
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    // The library folder is a process-wide setting. The own one is kept above and put back before
    // the final check, or later tests would look for the provider in this empty folder.
    platform::SetLibraryFolder(folder);
    int code = 0;
    try {
        // The provider library is needed as soon as the pool is made, so no Connect is called. If
        // nothing is thrown, code stays 0 and the last check fails.
        Pool(1);
    } catch (dbc::CDbLibraryException const& e) {
        code = e.get_value("DbLibError").as_int();
        EXPECT_EQ(ValueText(e, "DbLibErrorDescription"),
                  L"The database provider library or its entry point cannot be loaded.");
    }
    platform::SetLibraryFolder(own);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    EXPECT_EQ(code, 8);
}

TEST_F(PoolTest, AThreadHoldingAConnectionMayNotWaitForThePool)
{
    auto pool = Pool(2);
    pool->Connect();
    {
        CScopedDBConnection mine = pool->GrabFreeConnection();
        CScopedDBConnection second = pool->GrabFreeConnection();
        // false tries Disconnect, true tries Connect. Waiting would never end, as the thread that
        // has to hand the connections back is the one that would wait. Two are held, and the
        // message names ID 1.
        for (bool connect : {false, true}) {
            try {
                connect ? pool->Connect() : pool->Disconnect();
                ADD_FAILURE() << "waited for itself";
            } catch (qe::Guard::CInvalidOperationException const& e) {
                EXPECT_EQ(ValueText(e, "InvalidOperationName"), connect ? L"Connect" : L"Disconnect");
                EXPECT_NE(ValueText(e, "Description").find(L"the ID 1;"), std::wstring::npos);
            }
        }
        EXPECT_EQ(Id(second), 2u) << "the pool is as it was";
    }
    pool->Disconnect();
    EXPECT_EQ(tarvish::LogOf(L"disconnect").size(), 2u);
}

TEST_F(PoolTest, AConnectionHandedToAnotherThreadKeepsTheWait)
{
    auto pool = Pool(1);
    pool->Connect();
    CScopedDBConnection grabbed = pool->GrabFreeConnection();
    std::mutex m;
    std::condition_variable cv;
    bool received = false;
    // The capture is evaluated in this thread, before the worker starts, and takes the connection
    // out of grabbed. It travels inside ref until the worker's own holder accepts it.
    std::thread worker([&, ref = Dorvel::dbconnection_ptr_ref(grabbed)] {
        CScopedDBConnection mine(ref);
        mine->StartTransaction();
        {
            std::lock_guard lock(m);
            received = true;
        }
        cv.notify_all();
        // Handed back once the grabbing thread waits for it.
        EXPECT_TRUE(sink->WaitFor(L"[Dorvel::CDBConnectionMgr::Disconnect] Waiting longer than 0 ms"));
    });
    {
        std::unique_lock lock(m);
        // Makes sure that the worker's holder has the connection before Disconnect is called, so
        // that Disconnect has to wait for the worker.
        cv.wait(lock, [&] { return received; });
    }
    pool->Disconnect(); // the grabbing thread, which no longer holds it
    worker.join();
    EXPECT_EQ(tarvish::LogOf(L"disconnect"), std::vector<std::wstring>{L"disconnect 1"});
    // The worker handed the connection back with its transaction open, so the hand-back rolled it
    // back before the pool closed the connection.
    EXPECT_EQ(tarvish::LogOf(L"rollback"), std::vector<std::wstring>{L"rollback 1"});
}

} // namespace
