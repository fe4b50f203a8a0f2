// The provider's connection and its adapters, on the program's own cluster:
// logins, lost and restored connections, transactions, the trace file and
// the entry points the library is loaded by.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <string>

#include "dbc/dbc.h"
#include "ko/exceptions.h"
#include "ms_adapters.h"
#include "oledb_consumer.h"
#include "platform/module.h"
#include "platform/scoped_machine_root.h"
#include "platform/host_path.h"
#include "provider_test_helpers.h"
#include "provider_trace.h"
#include "sql_connection.h"
#include "sql_exception.h"

namespace {

using namespace halmet_test;

// Connect takes the password as a SecureBuf, so the literals of the login tests go through here.
qe::SecureBuf<wchar_t> Secret(std::wstring text) { return qe::SecureBuf<wchar_t>(text); }

// Binary mode keeps the carriage returns, which the trace comparisons below check. A file that
// cannot be opened reads as an empty string, not as an error.
std::string ReadFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The library's own errors carry their number under "DbLibError": in these tests 3 for ending a
// transaction that was never begun and 15 for an unsupported command slot.
int LibError(EGeneric const& e) { return static_cast<int>(e.get_value("DbLibError")); }
// The class of a database error, as the tests below meet it: 1 for no connection, 2 for a refused
// login, 3 for a connection lost in use, 9 for a duplicate key.
int DbErrorOf(EGeneric const& e) { return static_cast<int>(e.get_value("DbError")); }

// The single value of a one-row, one-column statement on the connection's session.
std::string Scalar(CSqlConnection const& connection, std::wstring const& sql)
{
    Statement s(connection.GetSession(), sql);
    // EXPECT records a failed statement but does not stop the helper, so the caller goes on to
    // compare whatever rows came back. No row or no column gives an empty string.
    EXPECT_EQ(s.Execute(), S_OK) << LastNative(TakeRecords());
    std::vector<std::vector<std::string>> const rows = s.NextRows();
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

// ---- Without a server ----

TEST(SqlConnection, TracePrefixFollowsTheIdAndTheTraceName)
{
    CMsSqlConnection first;
    CMsSqlCeConnection second;
    EXPECT_EQ(second.GetId(), first.GetId() + 1); // one counter for both kinds
    std::string const id = std::to_string(first.GetId());
    // Without a name both the name and the # are left out. With id 7 the prefix is "[7] ", then
    // "[pool#7] ", and an empty name brings "[7] " back.
    EXPECT_EQ(first.GetTraceName(), "[" + id + "] ");
    first.SetTraceName("pool");
    EXPECT_EQ(first.GetTraceName(), "[pool#" + id + "] ");
    first.SetTraceName("");
    EXPECT_EQ(first.GetTraceName(), "[" + id + "] ");
}

TEST(SqlConnection, PropertySetsInTheirOrder)
{
    // LoginProperties takes the password as a byte pointer, but the length passed with it counts
    // UTF-16 units: 2 for "pw", although it occupies 4 bytes.
    std::u16string const password = u"pw";
    struct Case {
        char const* what;
        bool login;
        // Kind 0 is the server and kind 1 is Compact. For Compact the database, user and password
        // are passed in like the others and must not turn up in the set.
        int kind;
        // Property ids with their values, compared position by position, so the right properties
        // in another order fail too.
        std::vector<std::pair<DBPROPID, std::wstring>> expected;
    } const cases[] = {
        {"integrated", false, 0, {{59, L"srv"}, {233, L"db"}, {7, L"SSPI"}}},
        {"login", true, 0, {{59, L"srv"}, {233, L"db"}, {12, L"sa"}, {9, L"pw"}}},
        {"Compact login takes the data source only", true, 1, {{59, L"srv"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        CSqlConnectionProperties p;
        if (c.login)
            CSqlConnection::LoginProperties(p, c.kind, L"srv", L"db", L"sa",
                                            reinterpret_cast<unsigned char const*>(password.data()), password.size());
        else
            CSqlConnection::IntegratedProperties(p, L"srv", L"db");
        ASSERT_EQ(p.SetCount(), 1u);
        DBPROPSET const& set = p.Sets()[0];
        EXPECT_EQ(set.guidPropertySet, DBPROPSET_DBINIT);
        // The count has to be asserted before the loop, because the loop indexes rgProperties by
        // the expected size and would otherwise read past a shorter set.
        ASSERT_EQ(set.cProperties, c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            DBPROP const& prop = set.rgProperties[i];
            EXPECT_EQ(prop.dwPropertyID, c.expected[i].first);
            EXPECT_EQ(prop.dwOptions, 0u);
            EXPECT_EQ(prop.dwStatus, 0u);
            ASSERT_EQ(prop.vValue.vt, VT_BSTR);
            // The second argument makes _bstr_t copy the string. Attaching it instead would free a
            // BSTR that still belongs to the property set.
            EXPECT_EQ(_bstr_t(prop.vValue.bstrVal, true).wstr(), c.expected[i].second);
        }
    }
}

TEST(SqlConnection, CommitOrRollbackWithoutBeginIsLibraryError3)
{
    // This connection has no session either, yet the expected error is library error 3 and not a
    // lost connection: the missing transaction is noticed before the session matters.
    CMsSqlConnection connection;
    for (auto end : {&CSqlConnection::CommitTransaction, &CSqlConnection::RollbackTransaction}) {
        try {
            (connection.*end)();
            ADD_FAILURE() << "no transaction, yet no error";
        } catch (dbc::CDbLibraryException const& e) {
            EXPECT_EQ(LibError(e), 3);
        }
    }
}

TEST(SqlConnection, BeginWithoutASessionIsALostConnection)
{
    CMsSqlConnection connection;
    try {
        // Unlike ending a transaction, beginning one needs the session, so the same unconnected
        // object reports DbError 1 through CSqlException.
        connection.BeginTransaction();
        ADD_FAILURE();
    } catch (CSqlException const& e) {
        EXPECT_EQ(DbErrorOf(e), 1);
    }
}

TEST(SqlConnection, AReleasedConnectionDoesNotConnectAgain)
{
    CMsSqlConnection connection;
    connection.InitProvider();
    // Disconnect gives up what InitProvider set up, and Connect does not set it up again. A login
    // that merely failed is different: that connection can be tried again, as a cluster test below
    // shows.
    connection.Disconnect();
    for (bool login : {true, false}) {
        SCOPED_TRACE(login ? "login" : "integrated");
        try {
            // The conditional only picks the overload, with user and password or with integrated
            // login. Both have to end in the same DbError 1.
            login ? connection.Connect(L"/tmp/vpg.none", L"db", L"user", Secret(L"pw"))
                  : connection.Connect(L"/tmp/vpg.none", L"db");
            ADD_FAILURE();
        } catch (CSqlException const& e) {
            EXPECT_EQ(DbErrorOf(e), 1);
        }
    }
    // At this level Reconnect returns the native error number instead of throwing it. The
    // adapter's Reconnect, used in the cluster tests, throws.
    EXPECT_EQ(connection.Reconnect(), 17u);
}

TEST(SqlConnection, RestoreOnlyWhenSwitchedOnAndForConnectionClasses)
{
    CMsSqlConnection connection;
    connection.InitProvider();
    // Every attempt here is bound to fail, so a small bound with no wait keeps the test short.
    connection.SetRestoreBound(2, std::chrono::milliseconds(0));
    // The braces with ULONG choose the constructor for a native error number. The cluster tests
    // build the same exception from an HRESULT, which is a signed type.
    CSqlException const broken(ULONG{10054}), duplicate(ULONG{2627}), unreachable(ULONG{17});
    EXPECT_FALSE(connection.RestoreConnection(broken)); // off
    connection.SetRestoreConnection(true);
    // A duplicate key says nothing about the connection, so no restore is attempted and the caller
    // keeps its error.
    EXPECT_FALSE(connection.RestoreConnection(duplicate));
    // Tried (and failed: never connected), within the bound.
    EXPECT_TRUE(connection.RestoreConnection(broken));
    EXPECT_TRUE(connection.RestoreConnection(unreachable));
    // True from RestoreConnection means that a restore was attempted, not that it worked. The
    // session is still null after two such answers, so a caller has to look at the session or at
    // its next statement.
    EXPECT_EQ(connection.GetSession(), nullptr);
    // No native number at all: the caller gets its own error back, not a failed conversion.
    EXPECT_FALSE(connection.RestoreConnection(CSqlException(dbc::DbError::ConnectionBroken)));
}

TEST(SqlConnection, APasswordOfMoreThan1044StoredBytesIsRefusedBeforeTheProvider)
{
    // 520 characters take 1056 protected bytes; nothing reaches the provider,
    // whose missing server would give a native exception instead.
    CMsSqlConnection connection;
    connection.InitProvider();
    // The order of the handlers matters: a CSqlException would mean that the provider had been
    // reached, while the size check reports itself as a plain system error 122.
    try {
        connection.Connect(L"/tmp/vpg.none", L"db", L"user", Secret(std::wstring(520, L'x')));
        ADD_FAILURE();
    } catch (CSqlException const&) {
        ADD_FAILURE() << "the provider was called";
    } catch (std::exception const& e) {
        EXPECT_STREQ(e.what(), "system error 122");
    }
    // One character fewer passes the size check and goes on to the provider, which fails on the
    // missing server. The limit therefore lies exactly between 519 and 520 characters.
    EXPECT_THROW(connection.Connect(L"/tmp/vpg.none", L"db", L"user", Secret(std::wstring(519, L'x'))),
                 CSqlException);
}

TEST(ConnectionCreators, CompactIsNotRegisteredAndServerTypeIs2)
{
    SmartPtr<dbc::CDbConnectionCreator> sql(GetConnectionCreator());
    SmartPtr<dbc::CDbConnection> connection(sql->CreateConnection());
    EXPECT_EQ(connection->GetServerType(), dbc::ServerTypeMSSQL);

    // The Compact creator itself can be made without its provider; the failure comes only when it
    // is asked for a connection.
    SmartPtr<dbc::CDbConnectionCreator> compact(GetCEConnectionCreator());
    try {
        SmartPtr<dbc::CDbConnection> ce(compact->CreateConnection());
        ADD_FAILURE();
    } catch (CSqlException const& e) {
        // 0x80040154 is the COM code for a class that is not registered. It does not fit a
        // positive int, so both sides are cast to int and compared as the same negative number.
        EXPECT_EQ(static_cast<int>(e.get_value("HRESULT")), static_cast<int>(0x80040154u));
    }
    // A Compact adapter itself answers 2 too; it only lacks its provider here.
    EXPECT_THROW(CMSSQLCEConnection(), CSqlException);
}

TEST(ConnectionCreators, TheLibraryLoadsByNameAndHandsOutCreators)
{
    HMODULE const module = ::LoadLibraryW(L"Halmet.dll");
    ASSERT_NE(module, nullptr);
    using Entry = dbc::CDbConnectionCreator* (*)();
    for (char const* name : {"GetConnectionCreator", "GetCEConnectionCreator"}) {
        SCOPED_TRACE(name);
        // The lookup uses the plain function name, so the library has to export both entry points
        // undecorated.
        auto const entry = reinterpret_cast<Entry>(::GetProcAddress(module, name));
        ASSERT_NE(entry, nullptr);
        // The creator is released at the end of each pass, before FreeLibrary, because the code
        // that destroys it lives in the library.
        SmartPtr<dbc::CDbConnectionCreator> creator(entry());
        EXPECT_EQ(creator->RefCount(), 1u);
    }
    EXPECT_TRUE(::FreeLibrary(module));
}

// ---- On the cluster ----

class ConnectionOnTheCluster : public LayerTest {
protected:
    // The tests of this fixture make their connections through this creator and also set and close
    // the trace file through it.
    SmartPtr<dbc::CDbConnectionCreator> creator{GetConnectionCreator()};

    SmartPtr<CMSConnection> NewConnection()
    {
        // The creator hands out the general interface. The conversion to CMSConnection is needed
        // for GetSqlConnection, through which the tests reach the session.
        SmartPtr<dbc::CDbConnection> c(creator->CreateConnection());
        return SmartPtr<CMSConnection>(c);
    }
    SmartPtr<CMSConnection> Superuser()
    {
        SmartPtr<CMSConnection> c = NewConnection();
        c->Connect(Folder(), Wide(cluster.Superuser()), Secret(L""), Db());
        return c;
    }
};

TEST_F(ConnectionOnTheCluster, LoginsAcceptedRefusedAndServerMissing)
{
    cluster.CreateLogin("velix_conn", "Conn-pass'1");
    Psql("GRANT ALL ON DATABASE " + database.Name() + " TO velix_conn");
    struct Case {
        char const* what;
        std::wstring dataSource, user, password;
        // The expected DbError, with -1 standing for success. A case that connects although an
        // error was expected fails at the check right after Connect, and one that throws although
        // it should connect fails in the handler, since no DbError there equals -1.
        int dbError; // -1: accepted
    } const cases[] = {
        {"right password", Folder(), L"velix_conn", L"Conn-pass'1", -1},
        {"wrong password", Folder(), L"velix_conn", L"Conn-wrong'2", 2},
        {"no server", L"/tmp/vpg.none", L"velix_conn", L"Conn-pass'1", 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SmartPtr<CMSConnection> connection = NewConnection();
        try {
            connection->Connect(c.dataSource, c.user, Secret(c.password), Db());
            EXPECT_EQ(c.dbError, -1);
            EXPECT_EQ(Scalar(connection->GetSqlConnection(), L"select current_user"), "velix_conn");
        } catch (CSqlException const& e) {
            EXPECT_EQ(DbErrorOf(e), c.dbError) << e.what();
            // The error text must not carry the password. The piece searched for is part of the
            // password used in the first and the last case.
            EXPECT_EQ(std::string(e.what()).find("-pass'"), std::string::npos) << e.what();
        }
    }
}

TEST_F(ConnectionOnTheCluster, AFailedLoginCanBeTriedAgainOnTheSameConnection)
{
    cluster.CreateLogin("velix_again", "Again-pass'1");
    Psql("GRANT ALL ON DATABASE " + database.Name() + " TO velix_again");
    SmartPtr<CMSConnection> connection = NewConnection();
    EXPECT_THROW(connection->Connect(Folder(), L"velix_again", Secret(L"Again-wrong'1"), Db()), CSqlException);
    // The failed login left no session behind, so a transaction cannot start, but the provider is
    // still there and the next Connect succeeds.
    EXPECT_THROW(connection->BeginTransaction(), CSqlException);
    connection->Connect(Folder(), L"velix_again", Secret(L"Again-pass'1"), Db());
    EXPECT_EQ(Scalar(connection->GetSqlConnection(), L"select current_user"), "velix_again");
}

TEST_F(ConnectionOnTheCluster, TheLongestPasswordTheConnectOpensLogsIn)
{
    // 519 characters is the longest password that passes the size check tested above. Here it also
    // has to reach a real server whole, or the login would be refused.
    std::string const password(519, 'p');
    cluster.CreateLogin("velix_long", password);
    Psql("GRANT ALL ON DATABASE " + database.Name() + " TO velix_long");
    SmartPtr<CMSConnection> connection = NewConnection();
    connection->Connect(Folder(), L"velix_long", Secret(Wide(password)), Db());
    EXPECT_EQ(Scalar(connection->GetSqlConnection(), L"select current_user"), "velix_long");
}

TEST_F(ConnectionOnTheCluster, ATerminatedBackendIsBrokenThenReconnectWorks)
{
    SmartPtr<CMSConnection> connection = Superuser();
    CSqlConnection& sql = connection->GetSqlConnection();
    std::string const backend = Scalar(sql, L"select pg_backend_pid()");
    // The second argument makes the server wait up to 5000 ms for the backend to end. Without it
    // the next statement could still reach the old backend and succeed.
    Psql("SELECT pg_terminate_backend(" + backend + ", 5000)");
    {
        Statement s(sql.GetSession(), L"select 1");
        HRESULT const hr = s.Execute();
        ASSERT_LT(hr, 0);
        CSqlException const e(hr);
        EXPECT_EQ(DbErrorOf(e), 3);
    }
    connection->Reconnect();
    // A different process id proves that a new session was opened. The reference sql stays valid
    // across the reconnect, but the session has to be fetched anew through GetSession, as Scalar
    // does.
    EXPECT_NE(Scalar(sql, L"select pg_backend_pid()"), backend);
    EXPECT_EQ(Scalar(sql, L"select 1"), "1");
}

TEST_F(ConnectionOnTheCluster, RestoreReconnectsABrokenConnectionWhenSwitchedOn)
{
    SmartPtr<CMSConnection> connection = Superuser();
    CSqlConnection& sql = connection->GetSqlConnection();
    std::string const backend = Scalar(sql, L"select pg_backend_pid()");
    Psql("SELECT pg_terminate_backend(" + backend + ", 5000)");
    Statement s(sql.GetSession(), L"select 1");
    HRESULT const hr = s.Execute();
    ASSERT_LT(hr, 0);
    CSqlException const e(hr);
    EXPECT_FALSE(connection->RestoreConnection(e)); // off: reported at once
    connection->SetRestoreConnection(true);
    // The same exception that was turned down a moment ago is now acted on, so the switch alone
    // decides. The statement after it shows that this time the restore also succeeded.
    EXPECT_TRUE(connection->RestoreConnection(e));
    EXPECT_EQ(Scalar(sql, L"select 1"), "1");
}

TEST_F(ConnectionOnTheCluster, AStoppedServerFailsReconnectUntilItIsBack)
{
    Psql("CREATE TABLE t (id integer PRIMARY KEY)");
    SmartPtr<CMSConnection> connection = Superuser();
    CSqlConnection& sql = connection->GetSqlConnection();
    connection->BeginTransaction();
    Statement(sql.GetSession(), L"insert into t values (1), (2)").Execute();
    connection->CommitTransaction();
    // No transaction is open here, so this row commits by itself. Together with the two rows
    // committed above it makes the count of 3 expected after the restart.
    Statement(sql.GetSession(), L"insert into t values (3)").Execute();

    cluster.StopImmediate();
    try {
        connection->Reconnect();
        ADD_FAILURE() << "reconnected to a stopped server";
    } catch (CSqlException const& e) {
        EXPECT_EQ(DbErrorOf(e), 1) << e.what();
        // The adapter turns the native number 17 into an exception of class 1, the same class as a
        // login to a server that does not exist.
        EXPECT_EQ(static_cast<ULONG>(e.get_value("ERROR")), 17u);
    }
    // Restore gives up after its bound while the server is down.
    sql.SetRestoreBound(3, std::chrono::milliseconds(1));
    connection->SetRestoreConnection(true);
    EXPECT_TRUE(connection->RestoreConnection(CSqlException(ULONG{10054})));
    // The attempts are used up and no session is left. The login data survives them, since the
    // plain Reconnect below works once the server is back.
    EXPECT_EQ(sql.GetSession(), nullptr);

    cluster.Start();
    connection->Reconnect();
    EXPECT_EQ(Scalar(sql, L"select count(*) from t"), "3");
}

TEST_F(ConnectionOnTheCluster, CommitKeepsRollbackDiscardsAndEndingNothingKeepsTheConnection)
{
    Psql("CREATE TABLE t (id integer PRIMARY KEY)");
    SmartPtr<CMSConnection> connection = Superuser();
    CSqlConnection& sql = connection->GetSqlConnection();
    // Both calls throw before anything was begun, and the connection must remain usable: the
    // transactions that follow run on it without a reconnect.
    EXPECT_THROW(connection->CommitTransaction(), dbc::CDbLibraryException);
    EXPECT_THROW(connection->RollbackTransaction(), dbc::CDbLibraryException);
    connection->BeginTransaction();
    Statement(sql.GetSession(), L"insert into t values (1)").Execute();
    connection->CommitTransaction();
    connection->BeginTransaction();
    Statement(sql.GetSession(), L"insert into t values (2)").Execute();
    connection->RollbackTransaction();
    EXPECT_FALSE(sql.InTransaction());
    // Psql looks from a session of its own, so it sees committed rows only: 1 was committed and 2
    // rolled back.
    EXPECT_EQ(Psql("select string_agg(id::text, ',' order by id) from t"), "1\n");
}

TEST_F(ConnectionOnTheCluster, ASecondBeginFailsAndRollsTheOpenTransactionBack)
{
    Psql("CREATE TABLE t (id integer PRIMARY KEY)");
    SmartPtr<CMSConnection> connection = Superuser();
    CSqlConnection& sql = connection->GetSqlConnection();
    connection->BeginTransaction();
    Statement(sql.GetSession(), L"insert into t values (1)").Execute();
    EXPECT_THROW(connection->BeginTransaction(), CSqlException);
    EXPECT_FALSE(sql.InTransaction());
    // Nothing is left open on the server: the row is gone and its lock with
    // it, and the session is idle.
    std::string const backend = Scalar(sql, L"select pg_backend_pid()");
    // A transaction left open would show as "idle in transaction" instead.
    EXPECT_EQ(Psql("select state from pg_stat_activity where pid = " + backend), "idle\n");
    // The same key goes in from another session. An open transaction holding row 1 would make this
    // insert wait, and a committed row 1 would make it fail, so the returned 1 shows that neither
    // is there.
    EXPECT_EQ(Psql("insert into t values (1) returning id"), "1\n");
    connection->BeginTransaction(); // a new one starts
    connection->RollbackTransaction();
}

TEST_F(ConnectionOnTheCluster, EndingATransactionOnALostConnectionReportsItAndForgetsTheTransaction)
{
    platform::ScopedMachineRoot root;
    creator->SetTraceFile("C:\\halmet-lost\\trace.log");
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        SmartPtr<CMSConnection> connection = Superuser();
        CSqlConnection& sql = connection->GetSqlConnection();
        connection->BeginTransaction();
        // The process id is read over the connection inside its open transaction, and the backend
        // is then ended from another session. The transaction is thus lost without the connection
        // having noticed yet.
        Psql("SELECT pg_terminate_backend(" + Scalar(sql, L"select pg_backend_pid()") + ", 5000)");
        try {
            commit ? connection->CommitTransaction() : connection->RollbackTransaction();
            ADD_FAILURE();
        } catch (CSqlException const& e) {
            EXPECT_EQ(DbErrorOf(e), 3) << e.what();
        }
        // If the flag stayed set, the BeginTransaction after the reconnect would be taken for a
        // second one and fail.
        EXPECT_FALSE(sql.InTransaction());
        connection->Reconnect();
        connection->BeginTransaction(); // a new one starts after the reconnect
        connection->RollbackTransaction();
    }
    // The writers are closed before the file is read, so that all lines are in it.
    creator->ClearWriters();
    // A failed rollback writes its error as a line of its own, without the prefix.
    std::string const trace = ReadFile(platform::HostPathFromWindows(L"C:\\halmet-lost\\trace.log"));
    std::vector<std::string> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    bool written = false;
    // Successful rollbacks write the same "started" line, so one fitting pair anywhere is enough.
    // getline cuts at the line feed, which leaves the carriage return at the end of each line. The
    // bound is written as i + 1 because size() - 1 would wrap round on an empty trace.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        written = written || (lines[i].ends_with("CSqlConnection::RollbackTransaction started\r") &&
                              lines[i + 1].find("10054") != std::string::npos && !lines[i + 1].starts_with("["));
    EXPECT_TRUE(written) << trace;
}

TEST_F(ConnectionOnTheCluster, ACommandKeepsItsConnectionAliveAndCountsZeroExtended)
{
    Psql("CREATE TABLE t (id integer)");
    SmartPtr<dbc::CDbConnection> connection(Superuser());
    SmartPtr<dbc::CDbCommand> insert(connection->CreateCommand(L"insert into t select generate_series( 1, 3 )"));
    SmartPtr<dbc::CDbCommand> select(connection->CreateCommand(L"select count(*)::integer as n from t"));
    dbc::CDbFieldInteger<0> n;
    select->BindColumn(n, L"n");
    connection = SmartPtr<dbc::CDbConnection>(); // the commands keep it
    EXPECT_EQ(insert->Execute(), 3u);
    // The 32-bit -1 is FFFFFFFF and is widened without its sign, which gives 4294967295 and not
    // the 64-bit -1. A caller that compares the result with -1 would miss it.
    EXPECT_EQ(select->Execute(), 4294967295ull); // -1, rows returned
    ASSERT_TRUE(select->Fetch());
    EXPECT_EQ(n.GetValue(), 3);
}

TEST_F(ConnectionOnTheCluster, CommandSlot1IsLibraryError15AndTheCommandStillWorks)
{
    SmartPtr<dbc::CDbConnection> connection(Superuser());
    SmartPtr<dbc::CDbCommand> command(connection->CreateCommand(L"select 7 as v"));
    int a = 0;
    try {
        // The call has to fail with an error of the library and leave the command untouched, so
        // the same object is bound, executed and fetched afterwards.
        command->Unsupported(&a, nullptr, &a);
        ADD_FAILURE();
    } catch (dbc::CDbLibraryException const& e) {
        EXPECT_EQ(LibError(e), 15);
    }
    dbc::CDbFieldInteger<1> v;
    command->BindColumn(v, L"v");
    command->Execute();
    ASSERT_TRUE(command->Fetch());
    EXPECT_EQ(v.GetValue(), 7);
}

TEST_F(ConnectionOnTheCluster, ACommandOnAConnectionNotConnectedIsNotMade)
{
    SmartPtr<CMSConnection> connection = NewConnection();
    try {
        SmartPtr<dbc::CDbCommand> command(connection->CreateCommand(L"select 1"));
        ADD_FAILURE();
    } catch (CSqlException const& e) {
        EXPECT_EQ(DbErrorOf(e), 1);
    }
    EXPECT_EQ(connection->RefCount(), 1u); // the half-made command let go of it
}

TEST_F(ConnectionOnTheCluster, AProgramLoadsTheLibraryAndRunsStatementsCallsAndTransactions)
{
    // The procedure returns its result through the INOUT parameter b, so b = 2 * a comes back into
    // the bound field: 21 gives 42.
    Psql("CREATE TABLE t (id integer PRIMARY KEY, name text); "
         "CREATE PROCEDURE twice(IN a integer, INOUT b integer) LANGUAGE plpgsql AS $$ BEGIN b := 2 * a; END $$");
    cluster.CreateLogin("velix_app", "App-pass'1");
    Psql("GRANT ALL ON TABLE t TO velix_app; GRANT ALL ON PROCEDURE twice TO velix_app");
    HMODULE const module = ::LoadLibraryW(L"Halmet.dll");
    ASSERT_NE(module, nullptr);
    {
        auto const entry
            = reinterpret_cast<dbc::CDbConnectionCreator* (*)()>(::GetProcAddress(module, "GetConnectionCreator"));
        ASSERT_NE(entry, nullptr);
        // Everything obtained from the library lives in this inner block, so that it is released
        // before FreeLibrary unloads the code behind it.
        SmartPtr<dbc::CDbConnectionCreator> loaded(entry());
        SmartPtr<dbc::CDbConnection> connection(loaded->CreateConnection());
        connection->Connect(Folder(), L"velix_app", Secret(L"App-pass'1"), Db());

        connection->BeginTransaction();
        SmartPtr<dbc::CDbCommand> insert(connection->CreateCommand(L"insert into t ( id, name ) values ( ?, ? )"));
        // The values fill the question marks in the order in which they are added, id first and
        // then name.
        insert->AddParameter(1);
        insert->AddParameter(_bstr_t(L"kept"));
        EXPECT_EQ(insert->Execute(), 1u);
        connection->CommitTransaction();

        connection->BeginTransaction();
        SmartPtr<dbc::CDbCommand> undone(
            connection->CreateCommand(L"insert into t ( id, name ) values ( 2, 'undone' )"));
        undone->Execute();
        connection->RollbackTransaction();

        SmartPtr<dbc::CDbCommand> duplicate(connection->CreateCommand(L"insert into t ( id ) values ( 1 )"));
        try {
            duplicate->Execute();
            ADD_FAILURE();
        } catch (CSqlException const& e) {
            // Row 1 was committed above, so the key exists. The caller sees the server's native
            // number 2627 and, next to it, the library's class 9.
            EXPECT_EQ(static_cast<ULONG>(e.get_value("ERROR")), 2627u);
            EXPECT_EQ(DbErrorOf(e), 9);
        }

        SmartPtr<dbc::CDbCommand> call(connection->CreateCommand(L"{ call twice( ?, ? ) }"));
        dbc::CDbFieldInteger<0> a(21), b(0);
        call->BindParameter(a, 1);
        // b is bound with 3 where a is bound with 1: the procedure declares b as INOUT, and its
        // result is read back from this field after Execute.
        call->BindParameter(b, 3);
        call->Execute();
        EXPECT_EQ(b.GetValue(), 42);
    }
    EXPECT_TRUE(::FreeLibrary(module));
    // Row 2 was rolled back and the duplicate was refused, which leaves the one committed row.
    EXPECT_EQ(Psql("select id || ':' || name from t"), "1:kept\n");
}

TEST_F(ConnectionOnTheCluster, TheTraceFileHoldsEveryConnectionsLinesAndNoPassword)
{
    platform::ScopedMachineRoot root;
    cluster.CreateLogin("velix_traced", "Traced-pass'1");
    Psql("GRANT ALL ON DATABASE " + database.Name() + " TO velix_traced");
    std::string const first = platform::HostPathFromWindows(L"C:\\halmet-trace\\first.log");
    std::string const second = platform::HostPathFromWindows(L"C:\\halmet-trace\\second.log");
    // The folder must be missing at first, so that the trace file can only appear if SetTraceFile
    // or the first line written creates the folder.
    ASSERT_FALSE(std::filesystem::exists(std::filesystem::path(first).parent_path()));
    creator->SetTraceFile("C:\\halmet-trace\\first.log");
    std::string id;
    {
        SmartPtr<CMSConnection> connection = NewConnection();
        id = std::to_string(connection->GetSqlConnection().GetId());
        // The name is set after construction, so the first two expected lines carry the plain
        // prefix and the later ones carry "pool#".
        connection->SetTraceName("pool");
        connection->Connect(Folder(), L"velix_traced", Secret(L"Traced-pass'1"), Db());
        connection->BeginTransaction();
        connection->CommitTransaction();
    }
    // The connection above has left its block, so its Disconnect and destructor lines went to the
    // first file. Changing the file inside the block would have moved them to the second.
    creator->SetTraceFile("C:\\halmet-trace\\second.log");
    // The temporary connection is destroyed at the end of this statement, and its lines go to the
    // second file alone.
    NewConnection();
    creator->ClearWriters();

    std::string const p = "[" + id + "] ", pool = "[pool#" + id + "] ";
    std::string golden;
    for (std::string const& line : {p + "CSqlConnection::CSqlConnection", p + "CSqlConnection::InitProvider",
                                    pool + "CSqlConnection::Connect", pool + "CSqlConnection::BeginTransaction",
                                    pool + "CSqlConnection::CommitTransaction started",
                                    pool + "CSqlConnection::CommitTransaction ended",
                                    pool + "CSqlConnection::Disconnect", pool + "CSqlConnection::~CSqlConnection"})
        golden += line + "\r\n";
    // The whole file is compared, so an extra line, a missing one or a wrong line ending fails as
    // well.
    EXPECT_EQ(ReadFile(first), golden);
    EXPECT_EQ(ReadFile(first).find("Traced-pass"), std::string::npos);
    EXPECT_EQ(ReadFile(cluster.SocketFolder() + "/server.log").find("Traced-pass"), std::string::npos);
    std::string const later = ReadFile(second);
    EXPECT_NE(later.find("CSqlConnection::InitProvider"), std::string::npos);
    EXPECT_EQ(later.find("[" + id + "]"), std::string::npos);
}

TEST(ConnectionCreators, ATracePathWithoutABackslashMakesNoFolder)
{
    platform::ScopedMachineRoot root;
    SmartPtr<dbc::CDbConnectionCreator> creator(GetConnectionCreator());
    creator->SetTraceFile("C:/halmet-nofolder/trace.log");
    { CMsSqlConnection traced; }
    creator->ClearWriters();
    EXPECT_FALSE(std::filesystem::exists(platform::HostPathFromWindows(L"C:\\halmet-nofolder")));
}

} // namespace

namespace {

// The trace lines of connections made on many threads at once, as a table of
// (id, operation) in file order; fails on any line that is not whole.
std::vector<std::pair<std::string, std::string>> TracedOperations(std::string const& text)
{
    // The first group is the id without the optional "pool#", the second the operation: "[pool#12]
    // CSqlConnection::Disconnect" gives 12 and Disconnect. The pattern has no "ended", because no
    // commit in these threads succeeds.
    std::regex const line(R"(\[(?:pool#)?(\d+)\] CSqlConnection::(~?\w+(?: started)?)\r)");
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    for (std::string one; std::getline(in, one);) {
        std::smatch m;
        // regex_match has to cover the entire line, so two records mixed into one line, or a
        // record cut short, fail here.
        EXPECT_TRUE(std::regex_match(one, m, line)) << one;
        // The matches point into the string one, which the next pass overwrites, so they are
        // copied into strings here.
        out.emplace_back(m[1], m[2]);
    }
    return out;
}

void MakeConnectionsOnThreads(dbc::CDbConnectionCreator& creator, int threads, int each,
                              std::function<void()> const& meanwhile)
{
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&creator, each] {
            for (int i = 0; i < each; ++i) {
                SmartPtr<dbc::CDbConnection> connection(creator.CreateConnection());
                // Named and unnamed connections alternate, which puts both forms of the prefix
                // into the same file.
                connection->SetTraceName(i % 2 ? "pool" : "");
                // The failing commit is there for its trace line: it writes "started" and, with no
                // transaction open, nothing after it.
                EXPECT_THROW(connection->CommitTransaction(), dbc::CDbLibraryException);
            }
        });
    // Runs on the calling thread while the others may still be making connections. The joins come
    // before the return, so the creator captured by reference outlives its users.
    meanwhile();
    for (std::thread& t : running)
        t.join();
}

TEST(ConnectionCreators, ConnectionsOnManyThreadsTraceWholeLinesWithTheirOwnIds)
{
    platform::ScopedMachineRoot root;
    SmartPtr<dbc::CDbConnectionCreator> creator(GetConnectionCreator());
    constexpr int kThreads = 8, kEach = 25;
    creator->SetTraceFile("C:\\halmet-threads\\one.log");
    // This round is 8 times 25, that is 200 connections, and its threads have been joined before
    // the next round starts. Since ids count upwards, its ids are all lower than those of the
    // second round.
    MakeConnectionsOnThreads(*creator, kThreads, kEach, [] {});
    // Meanwhile the file is replaced: each record goes whole to one of them.
    MakeConnectionsOnThreads(
        *creator, kThreads, kEach, [&creator] { creator->SetTraceFile("C:\\halmet-threads\\two.log"); });
    creator->ClearWriters();

    std::string const one = ReadFile(platform::HostPathFromWindows(L"C:\\halmet-threads\\one.log"));
    std::string const two = ReadFile(platform::HostPathFromWindows(L"C:\\halmet-threads\\two.log"));
    // Keyed by number, not by text: as strings "10" would sort before "9" and the rounds could not
    // be told apart by position.
    std::map<unsigned long, std::vector<std::string>> byId;
    // The first file goes in front of the second, so a connection whose lines are split between
    // the two still has them in the order of writing.
    for (auto const& [id, operation] : TracedOperations(one + two))
        byId[std::stoul(id)].push_back(operation);
    std::vector<std::string> const lines{"CSqlConnection", "InitProvider", "CommitTransaction started", "Disconnect",
                                         "~CSqlConnection"};
    // The first round (the lower ids) wrote every line, in order, under ids of
    // their own. In the second a record may find the stream between its
    // writers and be left out, but none comes twice or out of order.
    ASSERT_GE(byId.size(), std::size_t{kThreads * kEach});
    int n = 0;
    for (auto const& [id, operations] : byId) {
        if (n++ < kThreads * kEach) {
            EXPECT_EQ(operations, lines) << "connection " << id;
            continue;
        }
        // Each search starts behind the previous hit, so gaps are accepted but a step back is not:
        // CSqlConnection followed by Disconnect passes, while Disconnect followed by InitProvider
        // runs to the end and fails.
        auto next = lines.begin();
        for (std::string const& op : operations) {
            next = std::find(next, lines.end(), op);
            ASSERT_NE(next, lines.end()) << "connection " << id << ": " << op << " out of order or twice";
            ++next;
        }
    }
}

} // namespace
