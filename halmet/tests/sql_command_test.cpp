// The OLE DB command on the program's own cluster: execution counts, the
// caller's fields bound once and sent anew, columns by name, every field kind
// through the server and back (checked with psql), procedure outputs, several
// results, native errors, transactions and the statement trace.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dbc/dbc.h"
#include "dbc/exceptions.h"
#include "dbc/fields.h"
#include "ko/debug_stream.h"
#include "ko/smart_ptr.h"
#include "ms_adapters.h"
#include "oledb_consumer.h"
#include "provider_test_helpers.h"
#include "provider_trace.h"
#include "qe/secure_buf.h"
#include "sql_command.h"
#include "sql_connection.h"
#include "sql_exception.h"

namespace {

using namespace dbc;
using halmet_test::LayerTest;
using halmet_test::LibraryError;

// What the provider's trace stream receives while a test runs.
class TraceCapture : public TStreamWriter {
public:
    void Write(char const* text, std::size_t length) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.append(text, length);
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    std::mutex m_mutex;
    std::string m_text;
};

// Up to the first NUL.
std::wstring UpToNul(_bstr_t const& text)
{
    return !text ? std::wstring() : std::wstring(static_cast<wchar_t const*>(text));
}

class SqlCommandTest : public LayerTest {
protected:
    std::unique_ptr<CMsSqlConnection> Connection()
    {
        auto c = std::make_unique<CMsSqlConnection>();
        c->InitProvider();
        std::wstring password;
        c->Connect(Folder(), Db(), L"postgres", qe::SecureBuf<wchar_t>(password));
        return c;
    }
    std::unique_ptr<CMsSqlCommand> Command(CSqlConnection& connection, wchar_t const* text)
    {
        auto c = std::make_unique<CMsSqlCommand>();
        c->Create(&connection, _bstr_t(text));
        return c;
    }
    void TearDown() override
    {
        ProviderTraceStream().ClearWriters();
        LayerTest::TearDown();
    }

    SmartPtr<TraceCapture> Trace()
    {
        SmartPtr<TraceCapture> capture(new TraceCapture);
        ProviderTraceStream().AddWriter(SmartPtr<TStreamWriter>(capture));
        return capture;
    }
};

TEST_F(SqlCommandTest, ExecuteReturnsTheFirstResultsCount)
{
    Psql("create table t (id integer)");
    auto connection = Connection();
    struct Case {
        wchar_t const* text;
        int count;
    };
    Case const cases[] = {
        {L"insert into t values ( 1 )", 1},
        {L"insert into t select generate_series( 2, 4 )", 3},
        {L"update t set id = id + 10 where id > 1", 3},
        {L"delete from t where id = 99", 0},
        {L"select id from t", -1},
    };
    for (Case const& c : cases) {
        auto command = Command(*connection, c.text);
        EXPECT_EQ(command->Execute(), c.count) << UpToNul(_bstr_t(c.text));
    }
}

TEST_F(SqlCommandTest, BindingsMadeOnceSendTheFieldsValuesOnEachExecute)
{
    Psql("create table t (id integer, name text)");
    auto connection = Connection();
    auto insert = Command(*connection, L"insert into t ( id, name ) values ( ?, ? )");
    CDbFieldInteger<0> id;
    CDbFieldString<1> name;
    insert->BindParameter(id, 1);
    insert->BindParameter(name, 1);
    for (int i = 1; i <= 3; ++i) {
        id.SetValue(i);
        if (i == 2)
            name.SetNull();
        else
            name.SetValue(_bstr_t((L"n" + std::to_wstring(i)).c_str()));
        EXPECT_EQ(insert->Execute(), 1);
    }
    EXPECT_EQ(Psql("select id, coalesce(name, 'NULL') from t order by id"), "1|n1\n2|NULL\n3|n3\n");
}

TEST_F(SqlCommandTest, ColumnsByNameMatchCaseExactlyAndTheFirstOfANameWins)
{
    auto connection = Connection();
    auto select = Command(*connection, L"select 1 as \"Id\", 2 as id, 3 as id, 4 as other");
    CDbFieldInteger<0> lower, upper, byPosition;
    select->BindColumn(lower, _bstr_t(L"id"));
    select->BindColumn(upper, _bstr_t(L"Id"));
    select->BindColumn(byPosition, _bstr_t()); // the third binding: the third column
    EXPECT_EQ(select->Execute(), -1);
    ASSERT_TRUE(select->Fetch());
    EXPECT_EQ(lower.GetValue(), 2);
    EXPECT_EQ(upper.GetValue(), 1);
    EXPECT_EQ(byPosition.GetValue(), 3);
    EXPECT_FALSE(select->Fetch());
    EXPECT_FALSE(select->Fetch()) << "and stays at the end";

    // A name the result does not hold (other case, or the empty text) is
    // refused when the rows are read, naming no column in particular.
    for (wchar_t const* name : {L"ID", L""}) {
        auto unknown = Command(*connection, L"select 1 as id");
        CDbFieldInteger<0> field(77);
        unknown->BindColumn(field, _bstr_t(name));
        unknown->Execute();
        EXPECT_THROW(unknown->Fetch(), CSqlException) << UpToNul(_bstr_t(name));
        EXPECT_EQ(field.GetValue(), 77);
    }
}

TEST_F(SqlCommandTest, ColumnPositionsOutsideTheBoundOnesAndFetchBeforeExecute)
{
    auto connection = Connection();
    auto select = Command(*connection, L"select '42' as a, 5000000000 as b");
    CDbFieldText<0> a;
    CDbFieldLongInteger<0> b;
    select->BindColumn(a, _bstr_t());
    select->BindColumn(b, _bstr_t());
    EXPECT_FALSE(select->Fetch()) << "never executed";
    EXPECT_FALSE(select->NextResult());
    select->Execute();
    ASSERT_TRUE(select->Fetch());
    EXPECT_EQ(select->GetColumnAsInteger(1), 42);
    EXPECT_EQ(select->GetColumnAsInteger(2), static_cast<int>(5000000000LL - (1LL << 32)));
    EXPECT_EQ(UpToNul(select->GetColumnText(2)), L"");
    for (int position : {0, 3, -1}) {
        EXPECT_EQ(LibraryError([&] { select->GetColumnAsInteger(position); }), 9) << position;
        EXPECT_EQ(LibraryError([&] { select->GetColumnText(position); }), 9) << position;
    }
}

// Every kind in both forms, values and NULLs, written through parameters,
// read by psql and read back through columns.
TEST_F(SqlCommandTest, EveryFieldKindRoundTripsThroughTheServer)
{
    Psql("create table k (n integer, i integer, t timestamp, tx text, bl bytea, b boolean, l bigint, s varchar, "
         "bn bytea, u bigint)");
    auto connection = Connection();
    auto insert = Command(*connection, L"insert into k values ( ?, ?, ?, ?, ?, ?, ?, ?, ?, ? )");
    CDbFieldInteger<0> n;
    CDbFieldInteger<1> i;
    CDbFieldDateTime<1> t;
    CDbFieldText<1> tx;
    CDbFieldBlob<1> bl;
    CDbFieldBoolean<1> b;
    CDbFieldLongInteger<1> l;
    CDbFieldString<1> s;
    CDbFieldBinary<1> bn;
    CDbFieldUnsignedInteger<1> u;
    insert->BindParameter(n, 1);
    insert->BindParameter(i, 1);
    insert->BindParameter(t, 1);
    insert->BindParameter(tx, 1);
    insert->BindParameter(bl, 1);
    insert->BindParameter(b, 1);
    insert->BindParameter(l, 1);
    insert->BindParameter(s, 1);
    insert->BindParameter(bn, 1);
    insert->BindParameter(u, 1);

    n.SetValue(1);
    i.SetValue(-2147483647 - 1);
    t.SetValue(_time_t(-14182940LL)); // 1969-07-20 20:17:40 UTC
    tx.SetValue(_bstr_t(L"Gr\u00fc\u00dfe \u2713 'quoted'"));
    bl.SetValue(std::string("\x00\x01\xfe\xff", 4));
    b.SetValue(true);
    l.SetValue(-9000000000000000000LL);
    s.SetValue(_bstr_t(L""));
    bn.SetValue(std::string());
    u.SetValue(4294967295u);
    insert->Execute();

    n.SetValue(2);
    i.SetNull();
    t.SetNull();
    tx.SetNull();
    bl.SetNull();
    b.SetNull();
    l.SetNull();
    s.SetNull();
    bn.SetNull();
    u.SetNull();
    insert->Execute();

    EXPECT_EQ(Psql("select n, coalesce(i::text, 'NULL'), coalesce(t::text, 'NULL'), coalesce(tx, 'NULL'), "
                   "coalesce(encode(bl, 'hex'), 'NULL'), coalesce(b::text, 'NULL'), coalesce(l::text, 'NULL'), "
                   "coalesce('[' || s || ']', 'NULL'), coalesce('[' || encode(bn, 'hex') || ']', 'NULL'), "
                   "coalesce(u::text, 'NULL') from k order by n"),
              "1|-2147483648|1969-07-20 20:17:40|Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 'quoted'|0001feff|true|"
              "-9000000000000000000|[]|[]|4294967295\n"
              "2|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL\n");

    auto select = Command(*connection, L"select n, i, t, tx, bl, b, l, s, bn, u from k order by n");
    CDbFieldInteger<0> rn;
    CDbFieldInteger<1> ri(5);
    CDbFieldDateTime<1> rt;
    CDbFieldText<1> rtx;
    CDbFieldBlob<1> rbl;
    CDbFieldBoolean<1> rb;
    CDbFieldLongInteger<1> rl;
    CDbFieldString<1> rs;
    CDbFieldBinary<1> rbn;
    CDbFieldUnsignedInteger<1> ru;
    select->BindColumn(rn, _bstr_t(L"n"));
    select->BindColumn(ri, _bstr_t(L"i"));
    select->BindColumn(rt, _bstr_t(L"t"));
    select->BindColumn(rtx, _bstr_t(L"tx"));
    select->BindColumn(rbl, _bstr_t(L"bl"));
    select->BindColumn(rb, _bstr_t(L"b"));
    select->BindColumn(rl, _bstr_t(L"l"));
    select->BindColumn(rs, _bstr_t(L"s"));
    select->BindColumn(rbn, _bstr_t(L"bn"));
    select->BindColumn(ru, _bstr_t(L"u"));
    select->Execute();
    ASSERT_TRUE(select->Fetch());
    EXPECT_EQ(rn.GetValue(), 1);
    EXPECT_EQ(ri.GetValue(), -2147483647 - 1);
    EXPECT_EQ(static_cast<long long>(rt.GetValue()), -14182940LL);
    EXPECT_EQ(UpToNul(rtx.GetValue()), L"Gr\u00fc\u00dfe \u2713 'quoted'");
    EXPECT_EQ(rbl.GetValue(), std::string("\x00\x01\xfe\xff", 4));
    EXPECT_TRUE(rb.GetValue());
    EXPECT_EQ(rl.GetValue(), -9000000000000000000LL);
    EXPECT_FALSE(rs.IsNull());
    EXPECT_EQ(UpToNul(rs.GetValue()), L"");
    EXPECT_FALSE(rbn.IsNull());
    EXPECT_EQ(rbn.GetValue(), "");
    EXPECT_EQ(ru.GetValue(), 4294967295u);

    ASSERT_TRUE(select->Fetch());
    EXPECT_EQ(rn.GetValue(), 2);
    for (bool null : {ri.IsNull(), rt.IsNull(), rtx.IsNull(), rbl.IsNull(), rb.IsNull(), rl.IsNull(), rs.IsNull(),
                      rbn.IsNull(), ru.IsNull()})
        EXPECT_TRUE(null);
    EXPECT_EQ(*ri.ValueAddress(), -2147483647 - 1) << "a null keeps the field's old value";
    EXPECT_FALSE(select->Fetch());

    // A field that cannot be null refuses the NULL, and the next row still reads.
    auto strict = Command(*connection, L"select i, n from k order by n desc");
    CDbFieldInteger<0> si(123), sn;
    strict->BindColumn(si, _bstr_t());
    strict->BindColumn(sn, _bstr_t());
    strict->Execute();
    EXPECT_EQ(LibraryError([&] { strict->Fetch(); }), 13);
    EXPECT_EQ(si.GetValue(), 123);
    ASSERT_TRUE(strict->Fetch());
    EXPECT_EQ(si.GetValue(), -2147483647 - 1);
    EXPECT_EQ(sn.GetValue(), 1);
}

TEST_F(SqlCommandTest, AbsentTextsAreEmptyForStringsAndNullForTexts)
{
    Psql("create table t (n integer, a text, b text)");
    auto connection = Connection();
    auto insert = Command(*connection, L"insert into t values ( 1, ?, ? )");
    CDbFieldText<0> text;     // holds no text
    CDbFieldString<0> string; // holds no text
    insert->BindParameter(text, 1);
    insert->BindParameter(string, 1);
    insert->Execute();
    EXPECT_EQ(Psql("select coalesce(a, 'NULL'), coalesce('[' || b || ']', 'NULL') from t"), "NULL|[]\n");
}

TEST_F(SqlCommandTest, ProcedureOutputsComeBackIntoTheFields)
{
    Psql("create procedure p(in a integer, inout b integer, out c text, inout d bytea) language plpgsql as $$ "
         "begin b := a + b; c := 'sum ' || b; d := d || '\\x00ff'::bytea; end $$");
    auto connection = Connection();
    auto call = Command(*connection, L"{ call p( ?, ?, ?, ? ) }");
    CDbFieldInteger<0> a(40);
    CDbFieldInteger<0> b(2);
    CDbFieldString<1> c(_bstr_t(L"before"));
    CDbFieldBinary<0> d(std::string("ab"));
    call->BindParameter(a, 1);
    call->BindParameter(b, 3);
    call->BindParameter(c, 2);
    call->BindParameter(d, 3);
    call->Execute();
    EXPECT_EQ(a.GetValue(), 40) << "input only";
    EXPECT_EQ(b.GetValue(), 42);
    EXPECT_FALSE(c.IsNull());
    EXPECT_EQ(UpToNul(c.GetValue()), L"sum 42");
    EXPECT_EQ(d.GetValue(), std::string("ab\x00\xff", 4));
    // Again, from the values the first call returned.
    call->Execute();
    EXPECT_EQ(b.GetValue(), 82);
    EXPECT_EQ(d.GetValue(), std::string("ab\x00\xff\x00\xff", 6));
}

// Output bindings: PostgreSQL's own call text hands its INOUT values back as
// the call escape does; a statement without an output row (a plain insert)
// leaves them NULL, so the field keeps no pointer to the text it sent itself,
// which it would otherwise own twice.
TEST_F(SqlCommandTest, OutputsComeFromTheCallRowOrReadNull)
{
    Psql("create table o (s text); create procedure q(inout s text) language plpgsql as $$ begin s := s || '!'; end $$");
    auto connection = Connection();
    struct Case {
        wchar_t const* text;
        wchar_t const* out; // null: the output reads NULL
    };
    for (Case const c : {Case{L"call q($1)", L"text!"}, Case{L"{ call q( ? ) }", L"text!"},
                         Case{L"insert into o values ( ? )", nullptr}}) {
        SCOPED_TRACE(testing::Message() << c.text);
        auto command = Command(*connection, c.text);
        CDbFieldString<1> s;
        command->BindParameter(s, 3);
        for (int n = 0; n < 3; ++n) {
            s.SetValue(_bstr_t(L"text"));
            command->Execute();
            EXPECT_EQ(s.IsNull(), c.out == nullptr);
            if (c.out) {
                EXPECT_EQ(UpToNul(s.GetValue()), c.out);
            }
        }
    }
    EXPECT_EQ(Psql("select s from o"), "text\ntext\ntext\n");
}

TEST_F(SqlCommandTest, FurtherResultsAreReadWithTheSameColumns)
{
    Psql("create table m (v integer)");
    auto connection = Connection();
    auto both = Command(*connection, L"insert into m values ( 7 ); select v from m; select v + 1 from m");
    CDbFieldInteger<0> v;
    both->BindColumn(v, _bstr_t());
    EXPECT_EQ(both->Execute(), 1) << "the first result is the count";
    ASSERT_TRUE(both->Fetch()) << "moves on to the rows of the second result";
    EXPECT_EQ(v.GetValue(), 7);
    EXPECT_FALSE(both->Fetch());
    EXPECT_TRUE(both->NextResult());
    ASSERT_TRUE(both->Fetch());
    EXPECT_EQ(v.GetValue(), 8);
    EXPECT_FALSE(both->NextResult()) << "after the last result";
    EXPECT_FALSE(both->NextResult());
}

TEST_F(SqlCommandTest, ACommandRunsWhileAnothersRowsAreFetched)
{
    Psql("create table t (id integer); insert into t select generate_series(1, 3)");
    auto connection = Connection();
    auto select = Command(*connection, L"select id from t order by id");
    auto insert = Command(*connection, L"insert into t values ( ? )");
    CDbFieldInteger<0> id, added;
    select->BindColumn(id, _bstr_t());
    insert->BindParameter(added, 1);
    select->Execute();
    int seen = 0;
    while (select->Fetch()) {
        ++seen;
        EXPECT_EQ(id.GetValue(), seen);
        added.SetValue(100 + seen);
        EXPECT_EQ(insert->Execute(), 1);
    }
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(Psql("select count(*) from t"), "6\n");
}

TEST_F(SqlCommandTest, ResultMessagesAreTheLastResultsNotices)
{
    Psql("create function noisy(n integer) returns integer language plpgsql as $$ begin raise notice 'row %', n; "
         "return n; end $$");
    auto connection = Connection();
    auto two = Command(*connection, L"select noisy( 1 ); select noisy( 2 )");
    two->Execute();
    std::wstring message = L"unchanged";
    two->GetResultMessage(message);
    EXPECT_EQ(message, L"row 2");
    auto quiet = Command(*connection, L"select 1");
    std::wstring before = L"unchanged";
    quiet->GetResultMessage(before);
    EXPECT_EQ(before, L"unchanged") << "not executed: nothing to ask";
    quiet->Execute();
    quiet->GetResultMessage(before);
    EXPECT_EQ(before, L"") << "a result without messages";
}

TEST_F(SqlCommandTest, DuplicateKeyCarriesTheStatementAsWritten)
{
    Psql("create table t (id integer primary key)");
    auto connection = Connection();
    wchar_t const* const text = L"insert into t ( id ) values ( ? )";
    auto insert = Command(*connection, text);
    CDbFieldInteger<0> id(5);
    insert->BindParameter(id, 1);
    insert->Execute();
    try {
        insert->Execute();
        FAIL() << "a second row with the same key";
    } catch (CSqlException const& e) {
        EXPECT_EQ(static_cast<ULONG>(e.get_value("ERROR")), 2627u);
        EXPECT_EQ(static_cast<int>(e.get_value("DbError")), 9);
        EXPECT_EQ(e.get_value("SQL").as_wstring(), text);
    }
    id.SetValue(6);
    EXPECT_EQ(insert->Execute(), 1) << "the command still works";
}

TEST_F(SqlCommandTest, AFailedStatementInATransactionLeavesItUsable)
{
    Psql("create table t (id integer primary key)");
    auto connection = Connection();
    auto insert = Command(*connection, L"insert into t values ( ? )");
    CDbFieldInteger<0> id;
    insert->BindParameter(id, 1);
    connection->BeginTransaction();
    id.SetValue(1);
    insert->Execute();
    EXPECT_THROW(insert->Execute(), CSqlException);
    id.SetValue(2);
    insert->Execute();
    connection->CommitTransaction();
    EXPECT_EQ(Psql("select string_agg(id::text, ',' order by id) from t"), "1,2\n");
}

TEST_F(SqlCommandTest, ARealDeadlockMakesOneVictim)
{
    Psql("create table d (id integer primary key, v integer); insert into d values (1, 0), (2, 0); "
         "alter database \"" + database.Name() + "\" set deadlock_timeout = '50ms'");
    auto first = Connection();
    auto second = Connection();
    auto firstOne = Command(*first, L"update d set v = 1 where id = 1");
    auto firstTwo = Command(*first, L"update d set v = 1 where id = 2");
    auto secondTwo = Command(*second, L"update d set v = 2 where id = 2");
    auto secondOne = Command(*second, L"update d set v = 2 where id = 1");
    first->BeginTransaction();
    second->BeginTransaction();
    firstOne->Execute();
    secondTwo->Execute();

    std::atomic<int> victims{0};
    std::atomic<int> deadlockErrors{0};
    auto run = [&](CSqlCommand& command) {
        try {
            command.Execute();
        } catch (CSqlException const& e) {
            ++victims;
            if (static_cast<ULONG>(e.get_value("ERROR")) == 1205 && static_cast<int>(e.get_value("DbError")) == 5)
                ++deadlockErrors;
        }
    };
    std::thread waiting([&] { run(*secondOne); }); // waits for the first connection's row
    // Until the second connection waits for the lock (polled, no fixed pause;
    // the deadline only keeps a broken test from hanging).
    for (auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        if (Psql("select count(*) from pg_locks where not granted") != "0\n")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run(*firstTwo);
    waiting.join();
    EXPECT_EQ(victims.load(), 1);
    EXPECT_EQ(deadlockErrors.load(), 1);
    for (CSqlConnection* c : {first.get(), second.get()}) {
        try {
            c->CommitTransaction();
        } catch (EGeneric const&) {
            // The victim's transaction is gone with it.
        }
    }
    std::string const rows = Psql("select v from d order by id");
    EXPECT_TRUE(rows == "1\n1\n" || rows == "2\n2\n") << rows;
}

TEST_F(SqlCommandTest, ABrokenConnectionIsRestoredOnlyWhenSwitchedOn)
{
    auto connection = Connection();
    auto select = Command(*connection, L"select ?");
    CDbFieldInteger<0> in(9), out;
    select->BindParameter(in, 1);
    select->BindColumn(out, _bstr_t());
    auto terminate = [&] {
        Psql("select pg_terminate_backend(pid) from pg_stat_activity where datname = '" + database.Name() +
             "' and pid <> pg_backend_pid()");
    };
    terminate();
    try {
        select->Execute();
        FAIL() << "the backend is gone";
    } catch (CSqlException const& e) {
        EXPECT_EQ(static_cast<int>(e.get_value("DbError")), 3);
    }
    connection->SetRestoreConnection(true);
    EXPECT_EQ(select->Execute(), -1) << "reconnected and run again";
    ASSERT_TRUE(select->Fetch());
    EXPECT_EQ(out.GetValue(), 9);
    terminate();
    in.SetValue(10);
    select->Execute();
    ASSERT_TRUE(select->Fetch());
    EXPECT_EQ(out.GetValue(), 10);
}

TEST_F(SqlCommandTest, TheStatementTraceLine)
{
    Psql("create table g (i integer, tx text, l bigint, t timestamp, bl bytea, u bigint, b boolean)");
    auto connection = Connection();
    auto trace = Trace();
    std::string const prefix = connection->GetTraceName();
    auto insert = Command(*connection, L"insert into g values ( ?, ?, ?, ?, ?, ?, ? )");
    CDbFieldInteger<0> i(5);
    CDbFieldString<1> tx(_bstr_t(L"abc"));
    CDbFieldLongInteger<0> l(-7);
    _time_t const when(978307205LL);
    CDbFieldDateTime<0> t(when);
    CDbFieldBlob<0> bl(std::string("zz"));
    CDbFieldUnsignedInteger<0> u(19);
    CDbFieldBoolean<1> b(true);
    insert->BindParameter(i, 1);
    insert->BindParameter(tx, 1);
    insert->BindParameter(l, 1);
    insert->BindParameter(t, 1);
    insert->BindParameter(bl, 1);
    insert->BindParameter(u, 1);
    insert->BindParameter(b, 1);
    auto plain = Command(*connection, L"select 1");
    std::string const before = trace->Text();
    insert->Execute();
    plain->Execute();
    EXPECT_EQ(trace->Text().substr(before.size()),
              prefix + "insert into g values ( ?, ?, ?, ?, ?, ?, ? ) {'5','abc','-7','" + when.ctime() +
                  "',<long data>,<unknown type: 19>,'1'}\n" + prefix + "select 1 {}\n");

    // A failure writes the exception's text after the statement's line.
    auto failing = Command(*connection, L"select 1 / 0");
    std::string const atFailure = trace->Text();
    try {
        failing->Execute();
        FAIL();
    } catch (CSqlException const& e) {
        EXPECT_EQ(trace->Text().substr(atFailure.size()), prefix + "select 1 / 0 {}\n" + e.what() + "\n");
    }
}

TEST_F(SqlCommandTest, APasswordNeverReachesTheTraceOrTheError)
{
    auto connection = Connection();
    auto trace = Trace();
    std::string const password = "Pw-0f-the-login";
    auto add = Command(*connection, L"execute master.dbo.sp_addlogin ?, ?");
    CDbFieldString<0> login(_bstr_t(L"velix_user"));
    CDbFieldString<0> secret(_bstr_t(password.c_str()));
    add->BindParameter(login, 1);
    add->BindParameter(secret, 1);
    std::string what;
    try {
        add->Execute();
    } catch (EGeneric const& e) {
        what = e.what();
    }
    std::string const text = trace->Text();
    EXPECT_NE(text.find("execute master.dbo.sp_addlogin ?, ? {'velix_user','******'}\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    EXPECT_EQ(what.find(password), std::string::npos) << what;
}

TEST(SqlCommandSecrets, WhichParametersOfAStatementAreSecret)
{
    struct Case {
        wchar_t const* text;
        std::size_t count;
        std::vector<bool> secret;
    };
    Case const cases[] = {
        {L"execute master.dbo.sp_addlogin ?, ?", 2, {false, true}},
        {L"EXEC SP_ADDLOGIN ?, ?, ?", 3, {false, true, false}},
        {L"execute sp_password ?, ?, ?", 3, {true, true, false}},
        {L"alter login x with password = ?, check_policy = ?", 2, {true, false}},
        {L"select ? from t where name = 'password = ?' and password=?", 2, {false, true}},
        {L"select ? -- sp_addlogin ?", 1, {false}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(halmet::SecretParameters(_bstr_t(c.text), c.count), c.secret) << UpToNul(_bstr_t(c.text));
}

// The contract's command over this one: counts zero-extended, fields the
// command owns, a refused value kind binding nothing.
TEST_F(SqlCommandTest, TheContractsCommandOnTheServer)
{
    Psql("create table t (id integer, name text)");
    SmartPtr<dbc::CDbConnectionCreator> creator(GetConnectionCreator());
    SmartPtr<dbc::CDbConnection> connection(creator->CreateConnection());
    std::wstring password;
    connection->Connect(Folder(), L"postgres", qe::SecureBuf<wchar_t>(password), Db());
    SmartPtr<dbc::CDbCommand> insert(connection->CreateCommand(_bstr_t(L"insert into t values ( ?, ? )")));
    insert->AddParameter(7);
    _variant_t small;
    small.vt = VT_I2;
    small.iVal = 3;
    EXPECT_EQ(LibraryError([&] { insert->AddParameter(small); }), 5);
    insert->AddParameter(_bstr_t(L"seven"));
    EXPECT_EQ(insert->Execute(), 1ull);
    SmartPtr<dbc::CDbCommand> select(connection->CreateCommand(_bstr_t(L"select name from t where id = ?")));
    connection = SmartPtr<dbc::CDbConnection>(); // the command keeps it
    dbc::CDbFieldString<1> name;
    select->BindColumn(name, _bstr_t(L"name"));
    select->AddParameter(7);
    EXPECT_EQ(select->Execute(), 4294967295ull) << "the unknown count, zero-extended";
    ASSERT_TRUE(select->Fetch());
    EXPECT_EQ(UpToNul(name.GetValue()), L"seven");
    EXPECT_EQ(Psql("select id, name from t"), "7|seven\n");
}

} // namespace
