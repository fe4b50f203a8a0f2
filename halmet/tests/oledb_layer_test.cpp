// The OLE DB layer on a real PostgreSQL cluster of the test program's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "oledb_consumer.h"
#include "pg_native_error.h"
#include "platform/module.h"

namespace halmet_test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Reads the whole log again on every call, so a caller sees what the server had written by then. A
// file that can't be opened yields an empty string.
std::string ServerLog(testsupport::PgCluster const& cluster)
{
    std::ifstream in(cluster.SocketFolder() + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds nothing to LayerTest but a suite name. Several tests run a plain CREATE TABLE t, so a test
// has to start in a database that has no such table.
class OleDbLayer : public LayerTest {};

TEST_F(OleDbLayer, LoginsAreAcceptedOrRefusedWithTheNativeNumbers)
{
    // The apostrophe has to survive quoting twice: here when the role is made, and later when the
    // same text goes through the connection properties.
    cluster.CreateLogin("alice", "Right-pass'1");
    Psql("GRANT ALL ON DATABASE " + database.Name() + " TO alice");
    // For a row with S_OK the native number is not compared; the loop opens a session instead.
    struct Case {
        char const* what;
        Props props;
        HRESULT hr;
        DWORD native;
    } const cases[] = {
        {"right password", {Folder(), Db(), L"alice", L"Right-pass'1"}, S_OK, 0},
        {"wrong password", {Folder(), Db(), L"alice", L"wrong-pass"}, DB_SEC_E_AUTH_FAILED, 18456},
        {"no such role", {Folder(), Db(), L"nobody_here", L"x"}, DB_SEC_E_AUTH_FAILED, 18456},
        {"no such database", {Folder(), L"no_such_db", L"postgres", L""}, E_FAIL, 4060},
        {"no server in that folder", {L"/tmp/vpg.none", Db(), L"postgres", L""}, E_FAIL, 17},
        {"unreadable data source", {L"host,99999", Db(), L"postgres", L""}, E_FAIL, 17},
        {"empty catalog opens the maintenance database", {Folder(), L"", L"postgres", L""}, S_OK, 0},
    };
    // Each round first clears the thread's error object, so that the one record expected of a
    // refusal can't be left over from the round before.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ::SetErrorInfo(0, nullptr);
        Ref<IDBInitialize> source;
        EXPECT_EQ(OpenDataSource(c.props, source), c.hr);
        std::vector<Record> const records = TakeRecords();
        if (c.hr == S_OK) {
            Ref<IOpenRowset> session;
            EXPECT_EQ(OpenSession(source.p, session), S_OK);
        } else {
            // A refusal leaves exactly one record. The ASSERT ends the whole test, as the lines
            // below index records[0].
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].native, c.native) << records[0].message;
            // Both searches must stop at the same place. A message that starts with "password
            // authentication" gives 0 and 0, and one without "pass" gives npos twice. A message
            // that quoted "wrong-pass" ahead of that phrase, or without it, would give two
            // different positions.
            EXPECT_EQ(records[0].message.find("pass"), records[0].message.find("password authentication"));
        }
    }
    // Neither password reached the server's log.
    std::string const log = ServerLog(cluster);
    EXPECT_EQ(log.find("Right-pass"), std::string::npos);
    EXPECT_EQ(log.find("wrong-pass"), std::string::npos);
}

TEST_F(OleDbLayer, LocalNamesUseTheDefaultSocketFolder)
{
    // "(local)" and "." leave the folder to libpq, which reads PGHOST.
    ::setenv("PGHOST", cluster.SocketFolder().c_str(), 1);
    // The third name differs in case and carries an instance part, and must still count as local.
    // PGHOST is set before the first open and removed after the loop, so that later tests in this
    // process don't inherit it.
    for (wchar_t const* name : {L"(local)", L".", L"(LOCAL)\\SQLEXPRESS"}) {
        Ref<IDBInitialize> source;
        // The streamed part is evaluated only when the check fails, so TakeRecords does not run on
        // a pass.
        EXPECT_EQ(OpenDataSource({name, Db(), L"postgres", L""}, source), S_OK) << TakeRecords().size();
    }
    ::unsetenv("PGHOST");
}

TEST_F(OleDbLayer, PreparedStatementsSendNewTextValuesOnEachExecute)
{
    // Only id is sent as an integer. The other three columns get their values as text, so the
    // timestamp and bytea columns show that the text is converted to the column's type.
    Psql("CREATE TABLE t (id integer PRIMARY KEY, name text, at timestamp, data bytea)");
    Ref<IDBInitialize> source;
    Ref<IOpenRowset> session;
    Open(source, session);
    Statement insert(session.p, L"insert into t (id, name, at, data) values ( ?, ?, ?, ? )");
    DBROWCOUNT affected = 0;
    // The text mixes a character outside ASCII with quotes. The last value is the hex form of
    // bytea: \x00ff stands for the two bytes 00 and ff, so a zero byte is stored too.
    ASSERT_EQ(insert.Execute({Param::I(1), Param::T(L"caf\u00e9 'x'"), Param::T(L"1969-07-20 20:17:40"),
                              Param::T(L"\\x00ff")},
                             &affected),
              S_OK);
    EXPECT_EQ(affected, 1);
    // The same Statement runs again with nulls in the three columns that had values before, so
    // anything kept from the first run would show in row 2.
    ASSERT_EQ(insert.Execute({Param::I(2), Param::N(), Param::N(), Param::N()}, &affected), S_OK);
    // coalesce tells a null from an empty string, which would otherwise print alike. The expected
    // text holds the accented letter as its two UTF-8 bytes, c3 a9.
    EXPECT_EQ(Psql("SELECT id, coalesce(name, '<null>'), coalesce(at::text, '<null>'), coalesce(encode(data, "
                   "'hex'), '<null>') FROM t ORDER BY id"),
              "1|caf\xc3\xa9 'x'|1969-07-20 20:17:40|00ff\n2|<null>|<null>|<null>\n");

    // Markers inside literals, quoted names and comments stay as they are.
    Statement select(session.p, L"select '?' as \"a?\", id -- ?\n from t where id = ? /* ? */");
    // Five question marks stand in the text, but only the one after "id =" is a parameter, so a
    // single value is enough. The literal comes back as "?" and the row found is id 2.
    ASSERT_EQ(select.Execute({Param::I(2)}), S_OK);
    EXPECT_EQ(select.NextRows(), (Rows{{"?", "2"}}));
}

TEST_F(OleDbLayer, ResultsAreBufferedSoAnotherCommandRunsWhileRowsAreRead)
{
    Psql("CREATE TABLE t (id integer)");
    Ref<IDBInitialize> source;
    Ref<IOpenRowset> session;
    Open(source, session);
    // One command text gives three results in order: a rowset of one row, a count of two inserted
    // rows and a rowset of 500 rows.
    Statement both(session.p, L"select 1 as a; insert into t values (5), (6); select x from generate_series(1, 500) x");
    DBROWCOUNT affected = 0;
    ASSERT_EQ(both.Execute({}, &affected), S_OK);
    EXPECT_EQ(affected, -1); // a row-returning first result
    EXPECT_EQ(both.NextRows(), (Rows{{"1"}}));
    HRESULT hr = S_OK;
    // This call moves on to the insert's result, which has no rows but still succeeds and reports
    // its count.
    EXPECT_TRUE(both.NextRows(&hr, &affected).empty());
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(affected, 2);

    // The third result is fetched by hand rather than through NextRows, because the rowset has to
    // stay open, half read, while another statement runs.
    Ref<IRowset> rowset;
    ASSERT_EQ(both.results->GetResult(nullptr, DBRESULTFLAG_ROWSET, IID_IRowset, nullptr, rowset.unknown()), S_OK);
    EXPECT_EQ(Statement::ReadAll(rowset.p, 10).size(), 10u);
    // The session is free while the rest is still to be read.
    Statement other(session.p, L"insert into t values ( ? )");
    ASSERT_EQ(other.Execute({Param::I(7)}), S_OK);
    // Reading goes on where the first ten rows ended: 500 - 10 = 490 rows, the last of them 500.
    Rows const rest = Statement::ReadAll(rowset.p);
    ASSERT_EQ(rest.size(), 490u);
    EXPECT_EQ(rest.back(), (std::vector<std::string>{"500"}));
    // The rowset is let go before its holder is filled again. The batch had three results, so a
    // fourth request finds none.
    rowset.reset();
    EXPECT_EQ(both.results->GetResult(nullptr, DBRESULTFLAG_ROWSET, IID_IRowset, nullptr, rowset.unknown()),
              DB_S_NORESULT);
    // 5 and 6 come from the batch and 7 from the statement run between the two reads.
    EXPECT_EQ(Psql("SELECT string_agg(id::text, ',' ORDER BY id) FROM t"), "5,6,7\n");
}

// After an error PostgreSQL refuses further statements in a transaction until something is rolled
// back. The insert of 2 can only work if the layer undoes the failed statement alone and keeps the
// insert of 1.
TEST_F(OleDbLayer, AFailedStatementInsideATransactionLeavesItUsable)
{
    Psql("CREATE TABLE t (id integer PRIMARY KEY)");
    Ref<IDBInitialize> source;
    Ref<IOpenRowset> session;
    Open(source, session);
    Ref<ITransactionLocal> transaction;
    ASSERT_EQ(session->QueryInterface(IID_ITransactionLocal, transaction.out()), S_OK);
    ASSERT_EQ(transaction->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr), S_OK);
    Statement insert(session.p, L"insert into t values ( ? )");
    ASSERT_EQ(insert.Execute({Param::I(1)}), S_OK);
    ::SetErrorInfo(0, nullptr);
    // The same key a second time breaks the primary key. The error object was cleared just before,
    // so the records read next belong to this failure.
    EXPECT_EQ(insert.Execute({Param::I(1)}), DB_E_ERRORSINCOMMAND);
    std::vector<Record> const records = TakeRecords();
    EXPECT_EQ(LastNative(records), 2627u);
    // The primary message only: the detail would quote the key's value.
    EXPECT_EQ(records.back().message, "duplicate key value violates unique constraint \"t_pkey\"");
    // A bad statement too, refused by the server before it runs.
    Statement bad(session.p, L"insert into no_such_table values ( ? )");
    EXPECT_EQ(bad.Execute({Param::I(3)}), DB_E_ERRORSINCOMMAND);
    // The Statement that failed above is run again, now with a free key and after a second failure
    // of another kind.
    ASSERT_EQ(insert.Execute({Param::I(2)}), S_OK);
    // Psql doesn't share the session's transaction, so it can't see row 1 or 2 before the commit.
    EXPECT_EQ(Psql("SELECT count(*) FROM t"), "0\n"); // not committed yet
    ASSERT_EQ(transaction->Commit(FALSE, XACTTC_SYNC, 0), S_OK);
    EXPECT_EQ(Psql("SELECT string_agg(id::text, ',' ORDER BY id) FROM t"), "1,2\n");
    // The commit ended the transaction and started no other, so both a second commit and an abort
    // are refused.
    EXPECT_EQ(transaction->Commit(FALSE, XACTTC_SYNC, 0), XACT_E_NOTRANSACTION);
    EXPECT_EQ(transaction->Abort(nullptr, FALSE, FALSE), XACT_E_NOTRANSACTION);
}

TEST_F(OleDbLayer, ASecondBeginIsRefusedAndTheFirstTransactionStays)
{
    Psql("CREATE TABLE t (id integer)");
    Ref<IDBInitialize> source;
    Ref<IOpenRowset> session;
    Open(source, session);
    Ref<ITransactionLocal> transaction;
    session->QueryInterface(IID_ITransactionLocal, transaction.out());
    ASSERT_EQ(transaction->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr), S_OK);
    Statement insert(session.p, L"insert into t values (1)");
    ASSERT_EQ(insert.Execute(), S_OK);
    // The refusal must leave the open transaction alone. The Abort below shows it: it succeeds,
    // and it takes the inserted row with it.
    EXPECT_EQ(transaction->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr), XACT_E_XTIONEXISTS);
    EXPECT_EQ(TakeRecords().size(), 1u);
    ASSERT_EQ(transaction->Abort(nullptr, FALSE, FALSE), S_OK);
    EXPECT_EQ(Psql("SELECT count(*) FROM t"), "0\n");
}

TEST_F(OleDbLayer, NoticesAreTheRecordsOfTheirResult)
{
    // The function raises one notice per call with its argument in the text, so the records show
    // which calls ran and in what order.
    Psql("CREATE FUNCTION noisy(n integer) RETURNS integer LANGUAGE plpgsql AS $$ BEGIN RAISE NOTICE 'row %', n; "
         "RETURN n; END $$");
    Ref<IDBInitialize> source;
    Ref<IOpenRowset> session;
    Open(source, session);
    // The first result makes one call and the second makes two, so notices booked to the wrong
    // result would change the counts of 1 and 2.
    Statement two(session.p, L"select noisy(1); select noisy(2), noisy(3)");
    ASSERT_EQ(two.Execute(), S_OK);
    EXPECT_EQ(two.NextRows(), (Rows{{"1"}}));
    // The records are taken after NextRows has reached a result, since they belong to that result
    // and not to the command as a whole.
    std::vector<Record> first = TakeRecords();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].message, "row 1");
    EXPECT_EQ(first[0].native, 0u);
    EXPECT_EQ(two.NextRows(), (Rows{{"2", "3"}}));
    std::vector<Record> second = TakeRecords();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1].message, "row 3");
    // A result without notices leaves an object without records.
    Statement quiet(session.p, L"select 1");
    ASSERT_EQ(quiet.Execute(), S_OK);
    quiet.NextRows();
    // Starts false, so that true can only come from TakeRecords. It tells an error object holding
    // no records from no error object at all.
    bool had = false;
    EXPECT_TRUE(TakeRecords(&had).empty());
    EXPECT_TRUE(had);
    // A failure comes after the notices of its statement.
    Statement failing(session.p, L"select noisy(4) / 0");
    // noisy(4) is evaluated before the division, so its notice is raised first and the error is
    // the last record.
    EXPECT_EQ(failing.Execute(), DB_E_ERRORSINCOMMAND);
    std::vector<Record> const failed = TakeRecords();
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].message, "row 4");
    EXPECT_EQ(failed[1].message, "division by zero");
}

TEST_F(OleDbLayer, ATerminatedBackendIsABrokenConnectionAndANewSessionWorks)
{
    Ref<IDBInitialize> source;
    Ref<IOpenRowset> session;
    Open(source, session);
    // The process id is asked for over the session itself, so it names the very backend that
    // serves this session.
    Statement pid(session.p, L"select pg_backend_pid()");
    ASSERT_EQ(pid.Execute(), S_OK);
    std::string const backend = pid.NextRows().at(0).at(0);
    // The second argument makes the server wait up to 5000 ms for the backend to end. Without it
    // the next Execute could run before the connection is gone.
    Psql("SELECT pg_terminate_backend(" + backend + ", 5000)");
    Statement after(session.p, L"select 1");
    EXPECT_EQ(after.Execute(), E_FAIL);
    EXPECT_EQ(LastNative(TakeRecords()), 10054u);
    EXPECT_EQ(after.Execute(), E_FAIL); // and stays broken
    EXPECT_EQ(LastNative(TakeRecords()), 10054u);

    Ref<IOpenRowset> again;
    // The loss is the session's, not the data source's: a new session from the same source works
    // without initialising it again.
    ASSERT_EQ(OpenSession(source.p, again), S_OK);
    Statement works(again.p, L"select 2");
    ASSERT_EQ(works.Execute(), S_OK);
    EXPECT_EQ(works.NextRows(), (Rows{{"2"}}));
}

TEST_F(OleDbLayer, ABackendLostUnderARepeatedStatementInATransactionIsABrokenConnection)
{
    // A statement run again inside a transaction goes out with its savepoint
    // and release at once; losing the server there must still read as lost.
    Psql("CREATE TABLE t (id integer PRIMARY KEY)");
    Ref<IDBInitialize> source;
    Ref<IOpenRowset> session;
    Open(source, session);
    Statement pid(session.p, L"select pg_backend_pid()");
    ASSERT_EQ(pid.Execute(), S_OK);
    std::string const backend = pid.NextRows().at(0).at(0);
    Ref<ITransactionLocal> transaction;
    ASSERT_EQ(session->QueryInterface(IID_ITransactionLocal, transaction.out()), S_OK);
    ASSERT_EQ(transaction->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr), S_OK);
    Statement insert(session.p, L"insert into t values ( ? )");
    // The keys differ, so no run fails, and the many runs bring the statement into its repeated
    // form before the server is lost.
    for (int id = 1; id <= 50; ++id)
        ASSERT_EQ(insert.Execute({Param::I(id)}), S_OK) << id;
    Psql("SELECT pg_terminate_backend(" + backend + ", 5000)");
    EXPECT_EQ(insert.Execute({Param::I(51)}), E_FAIL);
    EXPECT_EQ(LastNative(TakeRecords()), 10054u);
    // The server rolled the open transaction back when its backend ended, so none of the 50 rows
    // remains.
    EXPECT_EQ(Psql("SELECT count(*) FROM t"), "0\n");
    EXPECT_EQ(insert.Execute({Param::I(52)}), E_FAIL);
    EXPECT_EQ(LastNative(TakeRecords()), 10054u);
}

TEST_F(OleDbLayer, ADeadlockVictimGets1205AndItsTransactionIsRolledBack)
{
    Psql("CREATE TABLE t (id integer PRIMARY KEY, v integer); INSERT INTO t VALUES (1, 0), (2, 0)");
    Ref<IDBInitialize> source;
    Ref<IOpenRowset> a, b;
    // Two sessions from one data source are needed, since a deadlock takes two transactions on
    // separate connections.
    Open(source, a);
    ASSERT_EQ(OpenSession(source.p, b), S_OK);
    Ref<ITransactionLocal> ta, tb;
    a->QueryInterface(IID_ITransactionLocal, ta.out());
    b->QueryInterface(IID_ITransactionLocal, tb.out());
    ASSERT_EQ(ta->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(tb->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr), S_OK);
    // The statements are run crosswise. a1 locks row 1 and b1 locks row 2; then a2 wants row 2
    // while b2 wants row 1, and neither can go on.
    Statement a1(a.p, L"update t set v = 1 where id = ?"), a2(a.p, L"update t set v = 1 where id = ?");
    Statement b1(b.p, L"update t set v = 2 where id = ?"), b2(b.p, L"update t set v = 2 where id = ?");
    ASSERT_EQ(a1.Execute({Param::I(1)}), S_OK);
    ASSERT_EQ(b1.Execute({Param::I(2)}), S_OK);
    HRESULT fromA = S_OK;
    DWORD nativeA = 0;
    // a2 blocks until the deadlock is broken, so it needs a thread of its own. Its records are
    // taken in that thread as well, because the error object is kept per thread.
    std::thread waiting([&] {
        fromA = a2.Execute({Param::I(2)});
        nativeA = LastNative(TakeRecords());
    });
    // The server picks the victim once both wait (deadlock_timeout is short).
    HRESULT const fromB = b2.Execute({Param::I(1)});
    DWORD const nativeB = LastNative(TakeRecords());
    // fromA and nativeA are written by the other thread and may be read only after this join.
    waiting.join();
    // Exactly one of the two must succeed. Which one is up to the server, so the checks below work
    // for either outcome.
    ASSERT_NE(SUCCEEDED(fromA), SUCCEEDED(fromB));
    ITransactionLocal* const victim = SUCCEEDED(fromA) ? tb.p : ta.p;
    ITransactionLocal* const winner = SUCCEEDED(fromA) ? ta.p : tb.p;
    EXPECT_EQ(SUCCEEDED(fromA) ? nativeB : nativeA, 1205u);
    // The victim's transaction is already over on the server, and the layer has to know it: a
    // commit reported as done would hide the lost update.
    EXPECT_EQ(victim->Commit(FALSE, XACTTC_SYNC, 0), XACT_E_NOTRANSACTION);
    ASSERT_EQ(winner->Commit(FALSE, XACTTC_SYNC, 0), S_OK);
    // The winner has updated both rows and the victim's change is undone. If a wins the rows read
    // "1,1", if b wins "2,2".
    std::string const v = SUCCEEDED(fromA) ? "1" : "2";
    EXPECT_EQ(Psql("SELECT string_agg(v::text, ',' ORDER BY id) FROM t"), v + "," + v + "\n");
}

TEST_F(OleDbLayer, ProcedureCallsReadBackInOutAndOutValues)
{
    // With a = 5 and b = 10, b becomes 15 and c is built from the new b, giving "sum 15".
    Psql("CREATE PROCEDURE bump(IN a integer, INOUT b integer, OUT c text) LANGUAGE plpgsql AS $$ BEGIN "
         "b := b + a; c := 'sum ' || b; END $$");
    Ref<IDBInitialize> source;
    Ref<IOpenRowset> session;
    Open(source, session);
    Statement call(session.p, L"{ call bump( ?, ?, ? ) }");
    ASSERT_EQ(call.Execute({Param::I(5), Param::I(10, DBPARAMIO_INPUT | DBPARAMIO_OUTPUT),
                            Param::T(L"", DBPARAMIO_OUTPUT)}),
              S_OK)
        << TakeRecords().size();
    // Output counts parameters from 0, so 1 is the INOUT value and 2 the OUT value.
    EXPECT_EQ(call.Output(1), "15");
    EXPECT_EQ(call.Output(2), "sum 15");
    // The OUT row is no rowset of the call's.
    HRESULT hr = S_OK;
    // The call itself is one result without rows, so the first step succeeds and only the second
    // reports that no result is left.
    EXPECT_TRUE(call.NextRows(&hr).empty());
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(call.NextRows(&hr).size(), 0u);
    EXPECT_EQ(hr, DB_S_NORESULT);
}

TEST_F(OleDbLayer, ValuesConvertToTheBoundTypes)
{
    Ref<IDBInitialize> source;
    Ref<IOpenRowset> session;
    Open(source, session);
    Statement select(session.p, L"select 42, 4294967301::bigint, true, timestamp '1901-12-13 20:45:52.75', "
                                L"'\\x0001ff'::bytea, null::integer, 'w\u00f6rd'::text, timestamptz '2001-01-01 02:00:05+02'");
    ASSERT_EQ(select.Execute(), S_OK);
    Ref<IRowset> rowset;
    ASSERT_EQ(select.results->GetResult(nullptr, DBRESULTFLAG_ROWSET, IID_IRowset, nullptr, rowset.unknown()), S_OK);
    // One slot holds the three parts of one binding. The value is aligned to 8 so that it can hold
    // a 64-bit number or a pointer.
    struct Slot {
        alignas(8) BYTE value[16];
        DBLENGTH length;
        DBSTATUS status;
    };
    // Eleven bindings cover eight columns: 2, 5 and 7 are bound twice with different types, since
    // one column may be read in several forms by one GetData call. The position in this list is
    // the index used for bindings and data below.
    struct Want {
        DBORDINAL column;
        DBTYPE type;
        DBSTATUS status;
    } const wants[] = {
        {1, DBTYPE_I4, DBSTATUS_S_OK},        {2, DBTYPE_I8, DBSTATUS_S_OK},
        {2, DBTYPE_I4, DBSTATUS_E_DATAOVERFLOW}, {3, DBTYPE_I4, DBSTATUS_S_OK},
        {4, DBTYPE_DBTIMESTAMP, DBSTATUS_S_OK}, {5, DBTYPE_BYTES | DBTYPE_BYREF, DBSTATUS_S_OK},
        {6, DBTYPE_I4, DBSTATUS_S_ISNULL},    {7, DBTYPE_BSTR, DBSTATUS_S_OK},
        {7, DBTYPE_I4, DBSTATUS_E_CANTCONVERTVALUE}, {8, DBTYPE_DBTIMESTAMP, DBSTATUS_S_OK},
        {5, DBTYPE_IUNKNOWN, DBSTATUS_S_OK},
    };
    constexpr std::size_t n = std::size(wants);
    std::vector<DBBINDING> bindings(n);
    for (std::size_t i = 0; i < n; ++i) {
        DBBINDING& b = bindings[i];
        std::memset(&b, 0, sizeof b);
        b.iOrdinal = wants[i].column;
        // Offsets count from the start of the whole buffer, so binding i writes its parts into
        // data[i].
        b.obValue = i * sizeof(Slot) + offsetof(Slot, value);
        b.obLength = i * sizeof(Slot) + offsetof(Slot, length);
        b.obStatus = i * sizeof(Slot) + offsetof(Slot, status);
        b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
        b.wType = wants[i].type;
        // The size of Slot::value, which is just enough for a DBTIMESTAMP.
        b.cbMaxLen = 16;
    }
    Ref<IAccessor> accessor;
    rowset->QueryInterface(IID_IAccessor, accessor.out());
    HACCESSOR handle = 0;
    ASSERT_EQ(accessor->CreateAccessor(DBACCESSOR_ROWDATA, n, bindings.data(), n * sizeof(Slot), &handle, nullptr),
              S_OK);
    HROW row = 0;
    // GetNextRows gets a pointer to the caller's own handle. With a null pointer the provider
    // would allocate the array instead.
    HROW* rows = &row;
    DBCOUNTITEM obtained = 0;
    ASSERT_EQ(rowset->GetNextRows(0, 0, 1, &obtained, &rows), S_OK);
    std::vector<Slot> data(n);
    // Two bindings fail: 4294967301 is 2^32 + 5 and doesn't fit 32 bits, and the word in column 7
    // is no number. The call still counts as a success, the other slots are filled, and the
    // statuses tell which failed. A null is no failure.
    EXPECT_EQ(rowset->GetData(row, handle, data.data()), DB_S_ERRORSOCCURRED);
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(data[i].status, wants[i].status) << "binding " << i;
    // Copies as many bytes as the target has, so the target's type must match the type bound at
    // that index.
    auto get = [&](std::size_t i, auto& out) { std::memcpy(&out, data[i].value, sizeof out); };
    std::int32_t i4 = 0;
    std::int64_t i8 = 0;
    get(0, i4);
    EXPECT_EQ(i4, 42);
    get(1, i8);
    EXPECT_EQ(i8, 4294967301LL);
    get(3, i4);
    EXPECT_EQ(i4, 1);
    DBTIMESTAMP ts{};
    get(4, ts);
    EXPECT_EQ((std::vector<int>{ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second}),
              (std::vector<int>{1901, 12, 13, 20, 45, 52}));
    // The fraction is in nanoseconds, so .75 seconds is 750000000.
    EXPECT_EQ(ts.fraction, 750000000u);
    // Bound by reference, the slot holds a pointer to memory that the caller must free with
    // CoTaskMemFree. The length is that of the data, 3, not of the pointer.
    BYTE* bytes = nullptr;
    get(5, bytes);
    ASSERT_EQ(data[5].length, 3u);
    EXPECT_EQ(std::vector<int>(bytes, bytes + 3), (std::vector<int>{0, 1, 255}));
    ::CoTaskMemFree(bytes);
    // The slot holds the BSTR itself, which now belongs to the caller and is freed with
    // SysFreeString.
    BSTR text = nullptr;
    get(7, text);
    EXPECT_EQ(std::u16string(text), u"w\u00f6rd");
    ::SysFreeString(text);
    get(9, ts); // the zone is applied: the session runs in UTC
    // 02:00:05 at offset +02 is 00:00:05 in UTC.
    EXPECT_EQ((std::vector<int>{ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second}),
              (std::vector<int>{2001, 1, 1, 0, 0, 5}));
    // The slot holds a counted reference, and QueryInterface adds another, so both pointers are
    // released below.
    IUnknown* object = nullptr;
    get(10, object);
    ISequentialStream* stream = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream)), S_OK);
    BYTE read[8] = {};
    ULONG count = 0;
    // Eight bytes are asked for but the value has three, so count gives the true end.
    stream->Read(read, sizeof read, &count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(read[2], 255);
    stream->Release();
    object->Release();
    EXPECT_EQ(rowset->GetNextRows(0, 0, 1, &obtained, &rows), DB_S_ENDOFROWSET);
    EXPECT_EQ(obtained, 0u);
    accessor->ReleaseAccessor(handle, nullptr);
}

TEST_F(OleDbLayer, AccessorsRefuseOrdinalsAndTypesTheyCannotServe)
{
    Ref<IDBInitialize> source;
    Ref<IOpenRowset> session;
    Open(source, session);
    Statement select(session.p, L"select 1 as a");
    ASSERT_EQ(select.Execute(), S_OK);
    Ref<IRowset> rowset;
    select.results->GetResult(nullptr, DBRESULTFLAG_ROWSET, IID_IRowset, nullptr, rowset.unknown());
    Ref<IAccessor> accessor;
    rowset->QueryInterface(IID_IAccessor, accessor.out());
    DBBINDING b{};
    b.dwPart = DBPART_VALUE;
    b.wType = DBTYPE_I4;
    // The result has one column, so 0 and 2 are the ordinals just outside the range on either
    // side.
    for (DBORDINAL ordinal : {DBORDINAL(0), DBORDINAL(2)}) {
        b.iOrdinal = ordinal;
        // Starts at 1, so that the 0 checked below shows the refused call reset the handle.
        HACCESSOR handle = 1;
        DBBINDSTATUS status = 0;
        EXPECT_EQ(accessor->CreateAccessor(DBACCESSOR_ROWDATA, 1, &b, 8, &handle, &status), DB_E_ERRORSOCCURRED);
        EXPECT_EQ(status, DBBINDSTATUS_BADORDINAL);
        EXPECT_EQ(handle, 0u);
    }
    // The ordinal is now valid, which leaves the type as the only ground for refusal.
    b.iOrdinal = 1;
    b.wType = 6; // DBTYPE_CY
    DBBINDSTATUS status = 0;
    HACCESSOR handle = 0;
    EXPECT_EQ(accessor->CreateAccessor(DBACCESSOR_ROWDATA, 1, &b, 8, &handle, &status), DB_E_ERRORSOCCURRED);
    EXPECT_EQ(status, DBBINDSTATUS_UNSUPPORTEDCONVERSION);
    // Both kinds of CreateAccessor call above were refused, so no handle has been given out and
    // this one can't be known.
    EXPECT_EQ(accessor->ReleaseAccessor(12345, nullptr), DB_E_BADACCESSORHANDLE);
}

TEST_F(OleDbLayer, SqlServerFormsNotYetKnownAreRefusedBeforeTheServerSeesThem)
{
    Ref<IDBInitialize> source;
    Ref<IOpenRowset> session;
    Open(source, session);
    Statement hint(session.p, L"select * from pg_class with (nolock)");
    EXPECT_EQ(hint.Execute(), DB_E_ERRORSINCOMMAND);
    std::vector<Record> const records = TakeRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].native, 102u);
    // The message has to name the form that was refused, so that it can be found in the statement.
    EXPECT_NE(records[0].message.find("nolock"), std::string::npos);
}

TEST(OleDbProviders, OnlyTheSqlServerProviderIsRegistered)
{
    // Starts as a non-null value, so that the null checked below shows the failing call cleared
    // it.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(oledb::CoCreateInstance(CLSID_SQLSERVERCE, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    // HRESULT is signed, so the value is cast before it is compared with the unsigned constant.
    EXPECT_EQ(static_cast<std::uint32_t>(REGDB_E_CLASSNOTREG), 0x80040154u);
    Ref<IDBInitialize> source;
    ASSERT_EQ(oledb::CoCreateInstance(CLSID_SQLOLEDB, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize, source.out()),
              S_OK);
    Ref<IDBCreateSession> factory;
    // The interface can be had before Initialize; it is only the creation of a session that is
    // refused.
    ASSERT_EQ(source->QueryInterface(IID_IDBCreateSession, factory.out()), S_OK);
    Ref<IUnknown> session;
    EXPECT_EQ(factory->CreateSession(nullptr, IID_IOpenRowset, session.out() ? reinterpret_cast<IUnknown**>(&session.p)
                                                                             : nullptr),
              E_UNEXPECTED); // not initialised
}

} // namespace
} // namespace halmet_test

namespace halmet_test {
namespace {

TEST_F(OleDbLayer, AServerStoppedAtOnceRefusesSessionsUntilItIsBackWithEveryCommittedRow)
{
    Psql("CREATE TABLE t (id integer)");
    Ref<IDBInitialize> source;
    Ref<IOpenRowset> session;
    Open(source, session);
    Statement insert(session.p, L"insert into t values ( ? )");
    // No transaction is started, so each insert commits on its own and must outlive the sudden
    // stop.
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(insert.Execute({Param::I(i)}), S_OK);
    cluster.StopImmediate();
    EXPECT_EQ(insert.Execute({Param::I(4)}), E_FAIL);
    EXPECT_EQ(LastNative(TakeRecords()), 10054u);
    Ref<IOpenRowset> down;
    // The number depends on the moment of the loss: a session that was open reports 10054, while a
    // new one that can't reach the server reports 17.
    EXPECT_EQ(OpenSession(source.p, down), E_FAIL);
    EXPECT_EQ(LastNative(TakeRecords()), 17u);
    cluster.Start();
    Ref<IOpenRowset> back;
    ASSERT_EQ(OpenSession(source.p, back), S_OK);
    Statement count(back.p, L"select count(*) from t");
    ASSERT_EQ(count.Execute(), S_OK);
    // The insert of 4 failed while the server was down and must not be sent again later, so the
    // count stays at 3.
    EXPECT_EQ(count.NextRows(), (Rows{{"3"}}));
}

TEST(OleDbProviders, TheProviderLoadsByItsWindowsName)
{
    // The load must work by file name alone, without a folder. FreeLibrary then gives back the
    // reference taken here.
    HMODULE const module = ::LoadLibraryW(L"Halmet.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(::FreeLibrary(module));
}

} // namespace
} // namespace halmet_test

namespace halmet_test {
namespace {

TEST_F(OleDbLayer, AFailedStatementsValuesReachNeitherItsRecordsNorTheServerLog)
{
    // The value is the primary key because PostgreSQL's detail for a duplicate key quotes the key,
    // which makes this failure the likeliest to leak it.
    Psql("CREATE TABLE secrets (p text PRIMARY KEY)");
    Ref<IDBInitialize> source;
    Ref<IOpenRowset> session;
    Open(source, session);
    Statement insert(session.p, L"insert into secrets values ( ? )");
    ASSERT_EQ(insert.Execute({Param::T(L"Hunter2-secret")}), S_OK);
    EXPECT_EQ(insert.Execute({Param::T(L"Hunter2-secret")}), DB_E_ERRORSINCOMMAND);
    for (Record const& r : TakeRecords())
        EXPECT_EQ(r.message.find("Hunter2"), std::string::npos) << r.message;
    std::string const log = ServerLog(cluster);
    // Finding this text also shows that the log was really read; an empty string would satisfy the
    // next check by itself.
    EXPECT_NE(log.find("duplicate key"), std::string::npos); // the failure is logged,
    EXPECT_EQ(log.find("Hunter2"), std::string::npos);       // its value is not
}

} // namespace
} // namespace halmet_test
