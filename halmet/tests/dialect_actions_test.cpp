// The statements PostgreSQL cannot run as text, done by the provider on the
// test program's cluster.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "oledb_consumer.h"
#include "platform/scoped_machine_root.h"

namespace halmet_test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class DialectActions : public LayerTest {
protected:
    void SetUp() override { Open(source, session); }

    // Runs a statement; its HRESULT, with the first result's rows.
    HRESULT Run(std::wstring const& text, Rows* rows = nullptr, std::vector<Param> const& params = {})
    {
        Statement s(session.p, text);
        HRESULT const hr = s.Execute(params);
        if (SUCCEEDED(hr) && rows)
            *rows = s.NextRows();
        return hr;
    }
    std::string One(std::wstring const& text)
    {
        Rows rows;
        EXPECT_EQ(Run(text, &rows), S_OK) << LastMessage();
        return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
    }
    static std::string LastMessage()
    {
        bool had = false;
        auto const records = TakeRecords(&had);
        return records.empty() ? std::string(had ? "<no records>" : "<no error object>") : records.back().message;
    }
    ITransactionLocal* Transaction()
    {
        if (!transaction.p)
            session->QueryInterface(IID_ITransactionLocal, transaction.out());
        return transaction.p;
    }
    static std::wstring W(std::string const& s) { return std::wstring(s.begin(), s.end()); }
    // A new empty database of that name (the test database's name is too
    // long to take a suffix).
    std::string Fresh(std::string const& name) const
    {
        cluster.DropDatabase(name);
        cluster.CreateDatabase(name);
        return name;
    }

    Ref<IDBInitialize> source;
    Ref<IOpenRowset> session;
    Ref<ITransactionLocal> transaction;
};

TEST_F(DialectActions, UseMovesTheSessionButNeverOutOfAnOpenTransaction)
{
    std::string const other = Fresh("dxa_other");
    cluster.Psql(other, "CREATE TABLE only_there (v int); INSERT INTO only_there VALUES (7)");

    ASSERT_EQ(Transaction()->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(Run(L"create table kept (v int)"), S_OK);
    EXPECT_EQ(Run(L"USE \"" + W(other) + L"\""), DB_E_ERRORSINCOMMAND);
    auto const records = TakeRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().native, 226u) << records.back().message;
    // Still the same transaction on the same database.
    EXPECT_EQ(One(L"select current_database()"), database.Name());
    EXPECT_EQ(Transaction()->Commit(FALSE, 0, 0), S_OK);
    EXPECT_EQ(Psql("SELECT count(*) FROM pg_tables WHERE tablename = 'kept'"), "1\n");

    ASSERT_EQ(Run(L"USE \"" + W(other) + L"\""), S_OK) << LastMessage();
    EXPECT_EQ(One(L"select current_database()"), other);
    Rows rows;
    ASSERT_EQ(Run(L"select v from only_there where v = ?", &rows, {Param::I(7)}), S_OK);
    EXPECT_EQ(rows, (Rows{{"7"}}));
    EXPECT_EQ(Run(L"use [no_such_database_here]"), E_FAIL);
    EXPECT_EQ(One(L"select current_database()"), other); // a failed USE keeps the session where it was
}

TEST_F(DialectActions, DatabasesAreMadeWithoutTheirFileClausesAndDroppedFromWhereverTheSessionIs)
{
    std::string const made = Fresh("dxa_made");
    cluster.DropDatabase(made);
    ASSERT_EQ(Run(L"CREATE DATABASE \"" + W(made) +
                  L"\" ON PRIMARY ( NAME = N'vx_data', FILENAME = N'C:\\Data\\vx.mdf', SIZE = 10MB, MAXSIZE = "
                  L"UNLIMITED, FILEGROWTH = 5MB ) LOG ON ( NAME = N'vx_log', FILENAME = N'C:\\Data\\vx.ldf', SIZE "
                  L"= 1MB, MAXSIZE = 100MB, FILEGROWTH = 1MB )"),
              S_OK)
        << LastMessage();
    EXPECT_EQ(Psql("SELECT has_database_privilege('public', '" + made + "', 'CONNECT')"), "f\n");
    // With the compatibility schema in it.
    EXPECT_EQ(cluster.Psql(made, "SELECT count(*) > 0 FROM pg_proc WHERE proname = 'sp_addlogin'"), "t\n");

    ASSERT_EQ(Transaction()->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(Run(L"DROP DATABASE [" + W(made) + L"]"), DB_E_ERRORSINCOMMAND);
    EXPECT_EQ(TakeRecords().back().native, 226u);
    EXPECT_EQ(Transaction()->Commit(FALSE, 0, 0), S_OK);

    ASSERT_EQ(Run(L"USE \"" + W(made) + L"\""), S_OK) << LastMessage();
    ASSERT_EQ(Run(L"DROP DATABASE [" + W(made) + L"]"), S_OK) << LastMessage();
    EXPECT_EQ(Psql("SELECT count(*) FROM pg_database WHERE datname = '" + made + "'"), "0\n");
    EXPECT_EQ(One(L"select current_database()"), "postgres");
    EXPECT_EQ(Run(L"DROP DATABASE [" + W(made) + L"]"), DB_E_ERRORSINCOMMAND); // no such database any more
}

TEST_F(DialectActions, SingleUserEndsEveryOtherSessionAndRefusesNewOnes)
{
    std::string const shared = Fresh("dxa_single");
    Props props = Superuser();
    props.catalog = W(shared);
    Ref<IDBInitialize> otherSource;
    Ref<IOpenRowset> other;
    ASSERT_EQ(OpenDataSource(props, otherSource), S_OK);
    ASSERT_EQ(OpenSession(otherSource.p, other), S_OK);

    ASSERT_EQ(Run(L"USE \"" + W(shared) + L"\""), S_OK) << LastMessage();
    ASSERT_EQ(Run(L"alter database \"" + W(shared) + L"\" set single_user with rollback immediate"), S_OK)
        << LastMessage();
    EXPECT_EQ(One(L"select current_database()"), shared); // the single user
    Statement probe(other.p, L"select 1");
    EXPECT_EQ(probe.Execute(), E_FAIL);
    EXPECT_EQ(LastNative(TakeRecords()), 10054u);
    Ref<IDBInitialize> refused;
    EXPECT_EQ(OpenDataSource(props, refused), E_FAIL);
    TakeRecords();
    ASSERT_EQ(Run(L"DROP DATABASE [" + W(shared) + L"]"), S_OK) << LastMessage();
}

TEST_F(DialectActions, IdentityInsertTakesExplicitKeysAndThePlainInsertAfterGetsTheNextOne)
{
    Psql("CREATE TABLE eventlogrec (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, v text);"
         "CREATE TABLE plain (v int)");
    ASSERT_EQ(Run(L"insert into eventlogrec (v) values ('first')"), S_OK);
    ASSERT_EQ(Run(L"set identity_insert [eventlogrec] on"), S_OK) << LastMessage();
    ASSERT_EQ(Run(L"insert into eventlogrec (id, v) values (?, 'explicit')", nullptr, {Param::I(40)}), S_OK);
    ASSERT_EQ(Run(L"insert into eventlogrec (id, v) values (?, 'explicit')", nullptr, {Param::I(20)}), S_OK);
    ASSERT_EQ(Run(L"set identity_insert [eventlogrec] off"), S_OK) << LastMessage();
    ASSERT_EQ(Run(L"insert into eventlogrec (v) values ('next')"), S_OK);
    EXPECT_EQ(One(L"select id from eventlogrec where v = 'next'"), "41");
    // Off again with smaller keys moves nothing back.
    ASSERT_EQ(Run(L"delete from eventlogrec where id > 20"), S_OK);
    ASSERT_EQ(Run(L"set identity_insert [eventlogrec] off"), S_OK);
    ASSERT_EQ(Run(L"insert into eventlogrec (v) values ('after')"), S_OK);
    EXPECT_EQ(One(L"select id from eventlogrec where v = 'after'"), "42");

    EXPECT_EQ(Run(L"set identity_insert [plain] on"), DB_E_ERRORSINCOMMAND);
    EXPECT_EQ(TakeRecords().back().native, 8106u);
    // A failed switch inside a transaction leaves the transaction usable.
    ASSERT_EQ(Transaction()->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(Run(L"insert into plain values (1)"), S_OK);
    EXPECT_EQ(Run(L"set identity_insert [no_such_table] on"), DB_E_ERRORSINCOMMAND);
    EXPECT_EQ(Run(L";disable trigger [no_such_trigger] on [plain]"), DB_E_ERRORSINCOMMAND);
    TakeRecords();
    ASSERT_EQ(Run(L"insert into plain values (2)"), S_OK) << LastMessage();
    ASSERT_EQ(Transaction()->Commit(FALSE, 0, 0), S_OK);
    EXPECT_EQ(One(L"select count(*) from plain"), "2");
}

TEST_F(DialectActions, AForeignKeySwitchedOffTakesAViolatingRowAndComesBackUnchecked)
{
    Psql("CREATE TABLE client (id int PRIMARY KEY);"
         "CREATE TABLE ua (id int, clientid int CONSTRAINT fk_ua_client REFERENCES client (id) ON DELETE CASCADE);"
         "INSERT INTO client VALUES (1)");
    EXPECT_EQ(Run(L"insert into ua values (1, 99)"), DB_E_ERRORSINCOMMAND);
    TakeRecords();
    ASSERT_EQ(Run(L"alter table [ua] nocheck constraint [fk_ua_client]"), S_OK) << LastMessage();
    ASSERT_EQ(Run(L"alter table [ua] nocheck constraint [fk_ua_client]"), S_OK) << LastMessage(); // already off
    ASSERT_EQ(Run(L"insert into ua values (2, 99)"), S_OK) << LastMessage();
    ASSERT_EQ(Run(L"alter table [ua] check constraint [fk_ua_client]"), S_OK) << LastMessage();
    // Back with its whole definition, the old row kept, new ones checked.
    EXPECT_EQ(Psql("SELECT pg_get_constraintdef(oid), convalidated FROM pg_constraint WHERE conname = "
                   "'fk_ua_client'"),
              "FOREIGN KEY (clientid) REFERENCES client(id) ON DELETE CASCADE NOT VALID|f\n");
    EXPECT_EQ(Run(L"insert into ua values (3, 98)"), DB_E_ERRORSINCOMMAND);
    TakeRecords();
    EXPECT_EQ(One(L"select count(*) from ua"), "1");
    EXPECT_EQ(Psql("SELECT count(*) FROM dbo.disabled_constraints"), "0\n");

    // "all" and a name the table does not have.
    ASSERT_EQ(Run(L"alter table [ua] nocheck constraint all"), S_OK) << LastMessage();
    EXPECT_EQ(Psql("SELECT count(*) FROM pg_constraint WHERE conname = 'fk_ua_client'"), "0\n");
    ASSERT_EQ(Run(L"alter table [ua] check constraint all"), S_OK) << LastMessage();
    EXPECT_EQ(Psql("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conname = 'fk_ua_client'"),
              "FOREIGN KEY (clientid) REFERENCES client(id) ON DELETE CASCADE NOT VALID\n");
    EXPECT_EQ(Run(L"alter table [ua] nocheck constraint [no_such_key]"), DB_E_ERRORSINCOMMAND);
    EXPECT_EQ(TakeRecords().back().native, 4917u);
}

TEST_F(DialectActions, TriggersAreSwitchedAndSnapshotIsolationIsTheTransactionsFirstStatement)
{
    Psql("CREATE TABLE ua (v int);"
         "CREATE FUNCTION bump() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.v := NEW.v + 1; RETURN NEW; END $$;"
         "CREATE TRIGGER tr_ua BEFORE INSERT ON ua FOR EACH ROW EXECUTE FUNCTION bump()");
    ASSERT_EQ(Run(L";disable trigger [tr_ua] on [ua]"), S_OK) << LastMessage();
    ASSERT_EQ(Run(L"insert into ua values (1)"), S_OK);
    ASSERT_EQ(Run(L";enable trigger [tr_ua] on [ua]"), S_OK) << LastMessage();
    ASSERT_EQ(Run(L"insert into ua values (10)"), S_OK);
    EXPECT_EQ(One(L"select string_agg(v::text, ',' order by v) from ua"), "1,11");

    ASSERT_EQ(Transaction()->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(Run(L"set transaction isolation level snapshot"), S_OK) << LastMessage();
    EXPECT_EQ(One(L"show transaction_isolation"), "repeatable read");
    EXPECT_EQ(Run(L"set transaction isolation level snapshot"), DB_E_ERRORSINCOMMAND);
    TakeRecords();
    ASSERT_EQ(Transaction()->Commit(TRUE, 0, 0), S_OK);
    EXPECT_EQ(One(L"show transaction_isolation"), "repeatable read"); // kept by the retaining commit
    ASSERT_EQ(Transaction()->Commit(FALSE, 0, 0), S_OK);
}

TEST_F(DialectActions, DatabaseOptionsAreRecordedInTheirDatabase)
{
    std::string const target = Fresh("dxa_opts");
    for (wchar_t const* text : {L"alter database \"%\" set allow_snapshot_isolation on",
                                L"alter database \"%\" set read_committed_snapshot off",
                                L"alter database \"%\" set read_committed_snapshot on",
                                L"alter database \"%\" collate Cyrillic_General_CI_AS"}) {
        std::wstring statement = text;
        statement.replace(statement.find(L'%'), 1, W(target));
        ASSERT_EQ(Run(statement), S_OK) << LastMessage();
    }
    EXPECT_EQ(cluster.Psql(target, "SELECT option_name, value FROM dbo.database_options ORDER BY 1"),
              "allow_snapshot_isolation|on\ncollation|Cyrillic_General_CI_AS\nread_committed_snapshot|on\n");
}

TEST_F(DialectActions, BackupWritesADumpPgRestoreReadsWithThePasswordNeverOnTheCommandLine)
{
    platform::ScopedMachineRoot root;
    std::filesystem::create_directories(root.Path() + "/c/backup");
    // The password file goes in the temporary folder: one of the test's own,
    // where no other process's backup can be taken for this one's.
    std::string const temp = root.Path() + "/tmp";
    std::filesystem::create_directories(temp);
    struct TempFolder {
        explicit TempFolder(std::string const& folder)
        {
            if (char const* value = std::getenv("TMPDIR"))
                previous = value;
            ::setenv("TMPDIR", folder.c_str(), 1);
        }
        ~TempFolder()
        {
            if (previous)
                ::setenv("TMPDIR", previous->c_str(), 1);
            else
                ::unsetenv("TMPDIR");
        }
        std::optional<std::string> previous;
    } const tempFolder(temp);
    std::string const password = "pa:ss\\w'd $x";
    cluster.CreateLogin("backup_owner", password);
    Psql("CREATE TABLE backed_up (v int); INSERT INTO backed_up VALUES (1); ALTER TABLE backed_up OWNER TO "
         "backup_owner; GRANT pg_read_all_data TO backup_owner; GRANT CONNECT ON DATABASE " +
         database.Name() + " TO backup_owner");
    Ref<IDBInitialize> ownerSource;
    Ref<IOpenRowset> owner;
    ASSERT_EQ(OpenDataSource({Folder(), Db(), L"backup_owner", W(password)}, ownerSource), S_OK);
    ASSERT_EQ(OpenSession(ownerSource.p, owner), S_OK);
    Statement backup(owner.p, L"BACKUP DATABASE [" + Db() +
                                  L"] TO DISK = N'C:\\backup\\it''s.bak' WITH NOFORMAT, NOINIT, SKIP, NOREWIND, "
                                  L"NOUNLOAD, STATS = 1");
    // What the backup makes in the temporary folder.
    int const watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, temp.c_str(), IN_CREATE), 0);
    ASSERT_EQ(backup.Execute(), S_OK) << LastMessage();
    std::vector<std::string> made;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
        for (char const* at = events; at < events + n;) {
            auto const* const event = reinterpret_cast<inotify_event const*>(at);
            made.emplace_back(event->len ? event->name : "");
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].rfind("halmet-pgpass-", 0), 0u) << made[0];
    std::string const file = root.Path() + "/c/backup/it's.bak";
    ASSERT_TRUE(std::filesystem::exists(file));

    std::string const restore = "/usr/lib/postgresql/" + Psql("SELECT current_setting('server_version_num')::int / "
                                                              "10000").substr(0, 2) + "/bin/pg_restore";
    FILE* list = ::popen(("'" + restore + "' --list \"" + file + "\"").c_str(), "r");
    ASSERT_NE(list, nullptr);
    std::string listing;
    char buffer[512];
    while (std::size_t const n = std::fread(buffer, 1, sizeof buffer, list))
        listing.append(buffer, n);
    EXPECT_EQ(::pclose(list), 0);
    EXPECT_NE(listing.find("TABLE dbo backed_up backup_owner"), std::string::npos) << listing;
    EXPECT_NE(listing.find("TABLE DATA dbo backed_up"), std::string::npos) << listing;
    // The password file is gone.
    EXPECT_TRUE(std::filesystem::is_empty(temp));

    // A name that reads as a connection string is only a database name.
    Statement elsewhere(owner.p, L"BACKUP DATABASE [host=192.0.2.1 dbname=x] TO DISK = N'C:\\backup\\x.bak'");
    EXPECT_EQ(elsewhere.Execute(), DB_E_ERRORSINCOMMAND);
    auto const failed = TakeRecords();
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back().native, 3013u);
    EXPECT_NE(failed.back().message.find("does not exist"), std::string::npos) << failed.back().message;

    // A path with no place on this machine.
    Statement nowhere(owner.p, L"BACKUP DATABASE [" + Db() + L"] TO DISK = N'\\\\server\\share\\x.bak'");
    EXPECT_EQ(nowhere.Execute(), DB_E_ERRORSINCOMMAND);
    EXPECT_EQ(LastNative(TakeRecords()), 3201u);
}

TEST_F(DialectActions, RefusedFormsAreNeverSentAndOurSchemaTextRunsUnchanged)
{
    EXPECT_EQ(Run(L"select * from pg_class with (nolock)"), DB_E_ERRORSINCOMMAND);
    auto const records = TakeRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].native, 102u);
    EXPECT_NE(records[0].message.find("nolock"), std::string::npos);

    ASSERT_EQ(Run(L"create function first_of(a int[]) returns int language sql as $$ select a[1] + 0 $$"), S_OK)
        << LastMessage();
    EXPECT_EQ(One(L"select first_of(ARRAY[5, 6]), E'it\\'s', '{1,2}'::int[] , (ARRAY[3])[1]"), "5");
}

TEST_F(DialectActions, SessionsStartWithTheSchemasNamesFirstAndKnowTheMachineRoot)
{
    platform::ScopedMachineRoot root;
    Ref<IDBInitialize> rootedSource;
    Ref<IOpenRowset> rooted;
    ASSERT_EQ(OpenDataSource(Superuser(), rootedSource), S_OK);
    ASSERT_EQ(OpenSession(rootedSource.p, rooted), S_OK);
    Statement s(rooted.p, L"select current_setting('velix.machine_root'), current_setting('search_path')");
    ASSERT_EQ(s.Execute(), S_OK);
    EXPECT_EQ(s.NextRows(), (Rows{{root.Path(), "dbo,sys,public"}}));
}

TEST_F(DialectActions, TheSystemsTextsRunOnTheCompatibilitySchema)
{
    Psql("CREATE TABLE ua (uaid int, clientid int, username text, timegenerated timestamp);"
         "INSERT INTO ua SELECT n, n % 3, 'user' || (n % 2), timestamp '2020-01-01 12:00:00' + n * interval '1 min' "
         "FROM generate_series(1, 12) n;"
         "CREATE PROCEDURE pd_two(a int, INOUT b int) LANGUAGE plpgsql AS $$ BEGIN b := a * 2; END $$");
    struct Case {
        wchar_t const* text;
        std::vector<Param> params;
        Rows rows;
    };
    std::vector<Case> const cases = {
        {L"select top( 2 ) uaid from ua order by uaid desc", {}, {{"12"}, {"11"}}},
        {L"select top 0 uaid from ua", {}, {}},
        {L"select count(*) from (select top(?) uaid from ua order by uaid) x", {Param::I(5)}, {{"5"}}},
        {L"select uaid from ua where uaid in (select top 1 uaid from ua order by uaid desc)", {}, {{"12"}}},
        {L"declare @top int = ?                                      select top(@top) USERNAME, count(uaid) as "
         L"uacount                                      from ua  where clientid = ? group by USERNAME order by "
         L"uacount desc, USERNAME",
         {Param::I(1), Param::I(0)},
         {{"user0", "2"}}},
        {L"declare @sd datetime = ?                                      declare @di int = ?                  "
         L"                    select dateadd( second, @di*(datediff( second, @sd, timegenerated ) / @di), @sd ) as "
         L"TIMESTART, count( uaid ) as UACOUNT                                      from UA  where uaid <= 4 group "
         L"by datediff( second, @sd, timegenerated ) / @di order by 1",
         {Param::T(L"2020-01-01 12:00:00"), Param::I(180)},
         {{"2020-01-01 12:00:00", "2"}, {"2020-01-01 12:03:00", "2"}}},
        {L"select datediff(hour, '2020-01-01 11:59:30', '2020-01-01 12:00:00'), "
         L"datediff(hour, '2020-01-01 12:00:00', '2020-01-01 12:59:59')",
         {},
         {{"1", "0"}}},
        {L"select N'a' + NULL, N'a' + N'b', isnull(min(uaid), 0) from ua where uaid < 0", {}, {{"<null>", "ab", "0"}}},
        {L"select count(*) from ua where upper(username) collate Cyrillic_General_CI_AS = 'user1'", {}, {{"6"}}},
        {L"select [uaid] from [ua] where [uaid] = 1", {}, {{"1"}}},
        {L"select @@SPID - pg_backend_pid()", {}, {{"0"}}},
        {L"select count(*) from master.sys.syslogins where name = ?", {Param::T(L"postgres")}, {{"1"}}},
        {L"select [sysadmin] from syslogins where loginname = ?", {Param::T(L"postgres")}, {{"1"}}},
        {L"execute sp_helpsrvrolemember 'sysadmin'", {}, {}},
        {L"select count(*) from sys.databases where name = ?", {Param::T(W(database.Name()))}, {{"1"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        Rows rows;
        ASSERT_EQ(Run(c.text, &rows, c.params), S_OK) << LastMessage();
        if (std::wstring(c.text).find(L"sp_helpsrvrolemember") != std::wstring::npos) {
            bool found = false;
            for (auto const& row : rows)
                found = found || (row.size() >= 2 && row[1] == "postgres");
            EXPECT_TRUE(found);
            continue;
        }
        EXPECT_EQ(rows, c.rows);
    }
    // sp_who's seven columns, this session among them.
    Rows who;
    ASSERT_EQ(Run(L"execute sp_who", &who), S_OK) << LastMessage();
    ASSERT_FALSE(who.empty());
    EXPECT_EQ(who[0].size(), 7u);

    // A { call } whose output goes back into the next execution.
    Statement call(session.p, L"{ call pd_two( ?, ? ) }");
    ASSERT_EQ(call.Execute({Param::I(3), Param::I(0, DBPARAMIO_INPUT | DBPARAMIO_OUTPUT)}), S_OK) << LastMessage();
    EXPECT_EQ(call.Output(1), "6");
    ASSERT_EQ(call.Execute({Param::I(std::stoi(call.Output(1))), Param::I(0, DBPARAMIO_INPUT | DBPARAMIO_OUTPUT)}),
              S_OK);
    EXPECT_EQ(call.Output(1), "12");
}

} // namespace
} // namespace halmet_test
