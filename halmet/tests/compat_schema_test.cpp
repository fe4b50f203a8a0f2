// The compatibility schema on the real cluster: every test database is a
// copy of the template that carries it; the installer is tried on a database
// made without it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "compat_pg.h"
#include "compat_schema.h"

namespace halmet_test {
namespace {

// The members are made in this order because the session needs the database's name. They go in
// reverse, so the session closes before the database object does. The session su is the
// superuser's and prepares what the narrower logins of each test then try.
class CompatSchema : public ::testing::Test {
protected:
    testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
    testsupport::PgDatabaseTest database;
    PgSession su{database.Name()};

    // A role name of this test's own (roles belong to the whole cluster).
    std::string Name(std::string const& suffix) const
    {
        // "cs", eight hex digits and "_" make 11 characters, which fit the 16 with the closing
        // zero; the mask holds the hash to eight digits on a 64-bit machine. The same suffix gives
        // the same name throughout a test. The prefix counts towards PostgreSQL's limit of 63
        // bytes for a name: a suffix of 60 letters makes 71.
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "cs%08zx_", std::hash<std::string>{}(database.Name()) & 0xffffffffu);
        return prefix + suffix;
    }
    static std::string Ident(std::string const& name)
    {
        // Doubles each quote inside, so a"b becomes "a""b". Statements such as CREATE ROLE and
        // GRANT take no parameters for names, so those written here must carry the name in their
        // text.
        std::string out = "\"";
        for (char c : name)
            out += c == '"' ? std::string("\"\"") : std::string(1, c);
        return out + "\"";
    }
};

// Each expression runs alone behind a select, so a failing case does not disturb the next. Date
// differences count the boundaries crossed and not the time elapsed: 11:59:30 to 12:00:00 is one
// hour, 12:00:00 to 12:59:59 none, and 13:00:00 to 11:59:59 is 11 - 13 = -2. Weeks turn from
// Saturday to Sunday. Adding a month to January 31 stops at the last day of February.
TEST_F(CompatSchema, ExpressionsAsSqlServerHasThem)
{
    ASSERT_TRUE(su.Ok());
    struct Case {
        char const* expression;
        // The text PostgreSQL prints, so booleans are t and f. NULL appears as "<null>", which
        // keeps it apart from an empty string. Where the type matters, the expression asks
        // pg_typeof itself, since 1 as an integer and 1 as a bigint print alike.
        char const* expected;
    } const cases[] = {
        // '+' joins text; NULL on either side gives NULL; numbers still add.
        {"'ab' + 'cd'", "abcd"},
        {"'ab' + null", "<null>"},
        {"null + 'ab'", "<null>"},
        {"'x' + 'y' + 'z'", "xyz"},
        {"'ab'::varchar(10) + 'cd'", "abcd"},
        {"1 + 2", "3"},
        {"'1' + 2", "3"},
        {"1.5 + 1", "2.5"},
        {"(select 1::bigint) + null", "<null>"},
        // datediff counts boundaries.
        {"datediff('hour', '2020-01-01 11:59:30', '2020-01-01 12:00:00')", "1"},
        {"datediff('hour', '2020-01-01 12:00:00', '2020-01-01 12:59:59')", "0"},
        {"datediff('hh', '2020-01-01 12:59:59'::timestamp, '2020-01-01 12:00:00'::timestamp)", "0"},
        {"datediff('hour', '2020-01-01 13:00:00', '2020-01-01 11:59:59')", "-2"},
        {"datediff('second', '2020-01-01 00:00:00.999', '2020-01-01 00:00:01.000')", "1"},
        {"datediff(' second ', '2020-01-01 00:00:00', '2020-01-02 00:00:00')", "86400"},
        {"datediff('minute', '2020-01-01 10:00:59', '2020-01-01 10:01:00')", "1"},
        {"datediff('day', '2020-01-01 23:59:59', '2020-01-02 00:00:00')", "1"},
        {"datediff('month', '2020-01-31', '2020-02-01')", "1"},
        {"datediff('year', '2020-12-31 23:59:59', '2021-01-01')", "1"},
        {"datediff('quarter', '2020-03-31', '2020-04-01')", "1"},
        {"datediff('week', '2024-01-06', '2024-01-07')", "1"}, // Saturday to Sunday
        {"datediff('week', '2024-01-07', '2024-01-13')", "0"},
        {"datediff('ms', '2020-01-01 00:00:00.0009', '2020-01-01 00:00:00.0011')", "1"},
        {"datediff('second', null, '2020-01-01')", "<null>"},
        // The statistics statements divide datediff by an int: it is an int.
        {"pg_typeof(datediff('second', '2020-01-01', '2020-01-01 00:01:10') / 60)::text", "integer"},
        {"datediff('second', '2020-01-01', '2020-01-01 00:01:10') / 60", "1"},
        {"dateadd('hour', -1, '2020-01-01 00:30:00'::timestamp)", "2019-12-31 23:30:00"},
        {"dateadd('day', 30, '2020-01-01'::timestamp)", "2020-01-31 00:00:00"},
        {"dateadd('month', 1, '2020-01-31'::timestamp)", "2020-02-29 00:00:00"},
        {"dateadd('second', 60 * (130 / 60), '2020-01-01'::timestamp)", "2020-01-01 00:02:00"},
        {"dateadd('second', 5, null::timestamp)", "<null>"},
        {"sysutcdatetime() between dateadd('hour', -1, sysutcdatetime()) and sysutcdatetime()", "t"},
        {"abs(datediff('second', sysutcdatetime(), (now() at time zone 'utc'))) < 5", "t"},
        // isnull takes the common type.
        {"isnull((select min(x) from (select 7::bigint as x where false) s), 0)", "0"},
        {"pg_typeof(isnull((select min(x) from (select 7::bigint as x where false) s), 0))::text", "bigint"},
        {"isnull((select max(x) from (values (7::bigint), (9::bigint)) s(x)), 0)", "9"},
        {"isnull(null, 'b')", "b"},
        {"serverproperty('ProductVersion')", "15.0.2000.5"},
        {"serverproperty('NoSuchProperty')", "<null>"},
        {"suser_sname()", "postgres"},
        {"suser_sname(sys.role_sid((select oid from pg_roles where rolname = 'postgres')))", "postgres"},
        {"USER", "postgres"},
        // The case-insensitive collation, as the dialect names it.
        {"'ДОМ' = 'дом' collate dbo.cyrillic_general_ci_as", "t"},
        {"'Admin' = 'ADMIN' collate dbo.cyrillic_general_ci_as", "t"},
        {"'admin' = 'admins' collate dbo.cyrillic_general_ci_as", "f"},
        {"upper('abc') collate dbo.cyrillic_general_ci_as <> upper('ABC')", "f"},
    };
    // One passes a failed statement on as a test failure and returns "<0 rows>", so the loop runs
    // through all cases and each broken one is named.
    for (Case const& c : cases)
        EXPECT_EQ(su.One(std::string("select ") + c.expression), c.expected) << c.expression;
    // An unknown datepart is refused, not guessed.
    EXPECT_EQ(su.Fails("select datediff('fortnight', now(), now())"), "22023");
}

TEST_F(CompatSchema, IdentCurrentFollowsTheIdentity)
{
    ASSERT_TRUE(su.Ok());
    // The seed of 5 makes the seed and the last value distinguishable. The table is made in dbo
    // but read below without a prefix, so the lookup by bare name has to find it there. The other
    // table uses serial, PostgreSQL's older form of a counted column, which must be treated like
    // an identity.
    su.Query("create table dbo.eventlogrec (id bigint generated by default as identity (start with 5), v text)");
    su.Query("create table ua (uaid serial primary key, v text)");
    su.Query("create table plain (v text)");
    // Before the first row SQL Server gives the seed.
    EXPECT_EQ(su.One("select IDENT_CURRENT('eventlogrec')"), "5");
    // For a seed of 1 the answer is the same before and after the first insert, because the first
    // row takes the seed itself.
    EXPECT_EQ(su.One("select IDENT_CURRENT('ua')"), "1");
    su.Query("insert into eventlogrec (v) values ('a'), ('b'), ('c')");
    su.Query("insert into ua (v) values ('a')");
    // Three rows from a seed of 5 take 5, 6 and 7; the answer is the last value used, not the next
    // one to be given.
    EXPECT_EQ(su.One("select IDENT_CURRENT('eventlogrec')"), "7");
    EXPECT_EQ(su.One("select IDENT_CURRENT('ua')"), "1");
    // A table without an identity and a table that does not exist both give NULL and no error.
    EXPECT_EQ(su.One("select IDENT_CURRENT('plain')"), "<null>");
    EXPECT_EQ(su.One("select IDENT_CURRENT('missing')"), "<null>");
    // The backup's identity read.
    Rows const rows = su.Query("select t.NAME, isnull( ic.LAST_VALUE, 0 ) from sys.IDENTITY_COLUMNS ic inner join "
                               "sys.TABLES t on t.OBJECT_ID = ic.OBJECT_ID order by t.NAME");
    // The table without an identity column has no row here at all, so it does not show up with the
    // 0 that isnull would supply.
    EXPECT_EQ(rows, (Rows{{"eventlogrec", "7"}, {"ua", "1"}}));
}

TEST_F(CompatSchema, ProductVersionSettingOfTheRole)
{
    std::string const login = Name("old");
    cluster.CreateLogin(login, "pw");
    su.Query("grant connect on database " + Ident(database.Name()) + " to " + Ident(login));
    // A setting stored with a role is applied when that role starts a session, so this has to come
    // before the connection is opened.
    su.Query("alter role " + Ident(login) + " set velix.product_version = '9.00.1399.06'");
    PgSession old(database.Name(), login, "pw");
    ASSERT_TRUE(old.Ok()) << PQerrorMessage(old.Conn());
    EXPECT_EQ(old.One("select serverproperty( 'ProductVersion' )"), "9.00.1399.06");
    // The major version follows the role's setting too: it is the part of 9.00.1399.06 before the
    // first dot, without leading or trailing zeros.
    EXPECT_EQ(old.One("select serverproperty( 'ProductMajorVersion' )"), "9");
    EXPECT_EQ(old.One("select suser_sname()"), login);
    EXPECT_EQ(old.One("select USER"), login);
    // A plain login reads the catalogue views, as the tools' checks need.
    EXPECT_EQ(old.One("select count(*) from syslogins where loginname = ( select suser_sname() )"), "1");
    EXPECT_EQ(old.One("select count(*) from dbo.sysusers where name = 'dbo'"), "1");
    EXPECT_EQ(old.One("select count(*) from sys.databases where name = $1", {database.Name()}), "1");
    // The setting belongs to the one role, so the superuser's session still sees the default
    // version.
    EXPECT_EQ(su.One("select serverproperty( 'ProductVersion' )"), "15.0.2000.5");
}

// The columns the administration tools read, for each kind of login.
TEST_F(CompatSchema, LoginViewsTellTheKindsApart)
{
    // Covers the three ways a login comes about: a SQL login by sp_addlogin, a Windows user by
    // sp_grantlogin, and a Windows group as a NOLOGIN role whose comment marks it. The backslash
    // is part of the role's name.
    std::string const sql = Name("sql"), windows = Name("DOM\\user"), group = Name("DOM\\admins");
    su.Query("select sp_addlogin($1, 'secret')", {sql});
    su.Query("select * from sp_grantlogin($1)", {windows});
    su.Query("create role " + Ident(group) + " nologin");
    su.Query("comment on role " + Ident(group) + " is 'velix.login=windows_group'");
    struct Case {
        std::string name;
        // The group was made with NOLOGIN and still counts as enabled, with 0 in the last place;
        // for a SQL login the same attribute means disabled, as the check further down shows.
        char const* row; // isntname, isntgroup, isntuser, sysadmin, type, is_disabled
    } const cases[] = {
        {sql, "0 0 0 0 S 0"},
        {windows, "1 0 1 0 U 0"},
        {group, "1 1 0 0 G 0"},
        {"postgres", "0 0 0 1 S 0"},
    };
    // The same view has to answer under all three spellings. The join to server_principals by
    // name, with the sids compared, makes sure that both views describe a login alike.
    for (char const* view : {"syslogins", "sys.syslogins", "dbo.syslogins"}) {
        for (Case const& c : cases) {
            Rows const rows = su.Query(std::string("select l.isntname || ' ' || l.isntgroup || ' ' || l.isntuser || ' ' || "
                                                   "l.sysadmin || ' ' || p.type || ' ' || p.is_disabled, l.loginname, "
                                                   "l.sid = p.sid from ") +
                                           view + " l join sys.server_principals p on p.name = l.name where l.name = $1",
                                       {c.name});
            // The ASSERT guards rows[0] below. More than one row would mean that a login is listed
            // twice.
            ASSERT_EQ(rows.size(), 1u) << view << " " << c.name;
            EXPECT_EQ(rows[0], (std::vector<std::string>{c.row, c.name, "t"})) << view << " " << c.name;
        }
    }
    // The tools' own checks: SQL logins only, Windows logins only.
    EXPECT_EQ(su.Query("select sid from sys.syslogins where name = $1 and isntname = 0", {sql}).size(), 1u);
    // The flag is compared with a number, as the tools do, so the column has to be numeric and not
    // boolean.
    EXPECT_EQ(su.Query("select sid from sys.syslogins where name = $1 and isntname = 0", {windows}).size(), 0u);
    EXPECT_EQ(su.Query("select sid from dbo.syslogins where name = $1 and isntname = 1", {windows}).size(), 1u);
    // GetLoginState: disabled is NOLOGIN; a Windows login has no 'S' row.
    std::string const state = "select is_disabled from sys.server_principals where name = $1 and type = 'S'";
    EXPECT_EQ(su.One(state, {sql}), "0");
    su.Query("alter role " + Ident(sql) + " nologin");
    // The login keeps its row after NOLOGIN, with only is_disabled changed. Were it to vanish, the
    // tools would take a disabled login for a missing one.
    EXPECT_EQ(su.One(state, {sql}), "1");
    EXPECT_EQ(su.Query(state, {windows}).size(), 0u);
    // Roles that are no logins are not listed.
    su.Query("create role " + Ident(Name("plainrole")) + " nologin");
    // A bare NOLOGIN role is left out, while the SQL login switched to NOLOGIN above still has its
    // row. The views therefore cannot go by the LOGIN attribute alone.
    EXPECT_EQ(su.One("select count(*) from syslogins where name = $1", {Name("plainrole")}), "0");
    // The backslash makes the underscore literal in LIKE, so the pattern means PostgreSQL's
    // predefined pg_ roles and not every name with pg and one more character.
    EXPECT_EQ(su.One("select count(*) from syslogins where name like 'pg\\_%'"), "0");
}

TEST_F(CompatSchema, SysadminIsASuperuserOrAMemberOfSysadmin)
{
    // One login is put into the role and one is not, and postgres is a superuser without having
    // been added here. Both ways of being a sysadmin must set the flag, and the plain login shows
    // that it is not set for everyone.
    std::string const admin = Name("admin"), plain = Name("plain");
    su.Query("select sp_addlogin($1, 'pw')", {admin});
    su.Query("select sp_addlogin($1, 'pw')", {plain});
    su.Query("select * from sp_addsrvrolemember($1, 'sysadmin')", {admin});
    std::string const flag = "select sysadmin from syslogins where loginname = $1";
    EXPECT_EQ(su.One(flag, {admin}), "1");
    EXPECT_EQ(su.One(flag, {plain}), "0");
    EXPECT_EQ(su.One(flag, {"postgres"}), "1");
    // The column AddServerRoleMember reads, named by the role.
    EXPECT_EQ(su.One("select \"sysadmin\" from syslogins where loginname = $1", {plain}), "0");
    // Each fixed role has a column of its own; membership in sysadmin does not turn on dbcreator.
    EXPECT_EQ(su.One("select \"dbcreator\" from syslogins where loginname = $1", {admin}), "0");
    Rows const members = su.Query("select * from sp_helpsrvrolemember('sysadmin')");
    std::vector<std::string> names;
    // The rows come in no promised order, so the names are collected and searched. Column 0 is the
    // server role and column 1 the member.
    for (auto const& row : members) {
        EXPECT_EQ(row[0], "sysadmin");
        names.push_back(row[1]);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), admin), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "postgres"), names.end());
    // Without this check, a procedure that listed every login would pass as well.
    EXPECT_EQ(std::find(names.begin(), names.end(), plain), names.end());
    // Not a fixed server role, or no such login: refused.
    EXPECT_EQ(su.Fails("select sp_addsrvrolemember($1, 'nosuchrole')", {plain}), "42704");
    // 42704 is PostgreSQL's code for an undefined object: here the login is missing, in the call
    // before it the role.
    EXPECT_EQ(su.Fails("select sp_addsrvrolemember($1, 'sysadmin')", {Name("nobody")}), "42704");
}

// Names and passwords reach the statements only quoted: a hostile one makes
// exactly the login it names, with exactly that password, and nothing else.
TEST_F(CompatSchema, AddLoginWithHostileNamesAndPasswords)
{
    // The table two of the cases try to drop. It stays empty, so the count of 0 at the end proves
    // that it still exists; after a drop the query itself would fail.
    su.Query("create table canary (v int)");
    // The cases aim at each way a statement might be put together: single quotes, semicolons and
    // comments, dollar quoting, double quotes and brackets, letters beyond ASCII, and the
    // placeholders of PostgreSQL's format function.
    struct Case {
        std::string name, password;
    } const cases[] = {
        {Name("q'uote"), "pa'ss"},
        {Name("semi;drop table canary;--"), "x'; drop table canary; --"},
        {Name("dollar$$body$$"), "$$; select 1; $$"},
        {Name("dq\"bracket]]"), "\"]'"},
        {Name("Иван Пётр"), "пароль'ё"},
        {Name("pct%I%L%s"), "%L%s%%"},
    };
    // The list of all roles is taken before the first login is made. It is compared twice: after
    // the additions with the cases left out, and after the drops in full.
    std::string const before = su.One("select string_agg(rolname, ',' order by rolname) from pg_roles");
    for (Case const& c : cases) {
        // The parameters arrive unharmed whatever they hold. What is tried is the statement the
        // procedure has to build from them, since CREATE ROLE itself takes no parameters.
        su.Query("select * from sp_addlogin( $1, $2 )", {c.name, c.password});
        EXPECT_EQ(su.One("select count(*) from sys.syslogins where name = $1 and isntname = 0", {c.name}), "1") << c.name;
        // The password is the one given: the login connects with it.
        su.Query("grant connect on database " + Ident(database.Name()) + " to " + Ident(c.name));
        PgSession as(database.Name(), c.name, c.password);
        EXPECT_TRUE(as.Ok()) << c.name << ": " << PQerrorMessage(as.Conn());
        if (as.Ok()) {
            EXPECT_EQ(as.One("select suser_sname()"), c.name);
        }
        // The counterpart of the login above: if the cluster let anyone in without checking, the
        // right password would prove nothing.
        PgSession wrong(database.Name(), c.name, c.password + "x");
        EXPECT_FALSE(wrong.Ok()) << c.name;
        // PostgreSQL refuses to drop a role that still holds a privilege on a database, so the
        // right is taken back here for the sp_droplogin calls below.
        su.Query("revoke connect on database " + Ident(database.Name()) + " from " + Ident(c.name));
    }
    EXPECT_EQ(su.One("select count(*) from canary"), "0");
    // Leaves out exactly the names of the cases, so any further role that one of the statements
    // created, or any role it removed, makes the lists differ.
    std::string const after = su.One("select string_agg(rolname, ',' order by rolname) from pg_roles where "
                                     "rolname <> all($1::text[])",
                                     {[&] {
                                         // Writes the names as a PostgreSQL array literal. Each is
                                         // put in double quotes, so commas, braces and spaces are
                                         // plain text, and a quote or backslash inside gets a
                                         // backslash: dq"bracket]] becomes "dq\"bracket]]", with
                                         // the prefix in front.
                                         std::string list = "{";
                                         for (Case const& c : cases) {
                                             // The opening brace alone has length 1, so the comma
                                             // is added from the second name on.
                                             list += list.size() > 1 ? "," : "";
                                             list += "\"";
                                             for (char ch : c.name)
                                                 list += ch == '"' || ch == '\\' ? std::string("\\") + ch
                                                                                 : std::string(1, ch);
                                             list += "\"";
                                         }
                                         return list + "}";
                                     }()});
    EXPECT_EQ(after, before);
    // A refusal by the server does not quote the statement with the password.
    std::string const weak = Name("weak");
    cluster.CreateLogin(weak, "pw");
    su.Query("grant connect on database " + Ident(database.Name()) + " to " + Ident(weak));
    {
        PgSession as(database.Name(), weak, "pw");
        ASSERT_TRUE(as.Ok());
        // 42501 is insufficient privilege: the login may connect but not create roles. The
        // password holds a quote, so it would need escaping in any statement built from it.
        EXPECT_EQ(as.Fails("select sp_addlogin($1, $2)", {Name("new"), "top'secret"}), "42501");
        // Looks for the part after the quote, which reads the same whether or not the quote was
        // doubled. Error still holds the text of the failed call just before.
        EXPECT_EQ(as.Error().find("secret"), std::string::npos) << as.Error();
    }
    su.Query("revoke connect on database " + Ident(database.Name()) + " from " + Ident(weak));
    // This role is not among the cases, so it must be gone before the full list of roles is
    // compared with the first one.
    su.Query("drop role " + Ident(weak));
    // A name the server would cut is refused, not made under another name.
    EXPECT_EQ(su.Fails("select sp_addlogin($1, 'x')", {Name(std::string(60, 'a'))}), "42622");
    // The same name again is refused; dropping takes exactly the one login.
    EXPECT_EQ(su.Fails("select sp_addlogin($1, 'x')", {cases[0].name}), "42710");
    for (Case const& c : cases)
        su.Query("select sp_droplogin($1)", {c.name});
    // Names compared in full this time: nothing is left over and nothing else was dropped.
    EXPECT_EQ(su.One("select string_agg(rolname, ',' order by rolname) from pg_roles"), before);
    EXPECT_EQ(su.Fails("select sp_droplogin($1)", {cases[0].name}), "42704");
}

// Users and roles of the database, and the tools' statements over them.
TEST_F(CompatSchema, UsersRolesAndMemberships)
{
    // Follows one login through a database's life: not a user, user, role member, dropped, and
    // replaced under the same user name. The statements called checks are those the tools send
    // before they call the procedure, so the views and the procedures are tried together.
    std::string const login = Name("srv"), role = Name("VT7SERVER");
    su.Query("select sp_addlogin($1, 'pw')", {login});
    // Not yet a user: the login cannot reach a database made for the system.
    std::string const made = Name("made");
    // template0 is used because the cluster's own test databases come with the schema; here the
    // installer has to provide it.
    cluster.Psql("postgres", "create database " + Ident(made) + " template template0");
    {
        PgSession admin(made);
        ASSERT_TRUE(admin.Ok());
        oledb::InstallCompatibilitySchema(admin.Conn());
        // The session object lives only for this expression. The login exists and its password is
        // right, so the refusal comes from the database.
        EXPECT_FALSE(PgSession(made, login, "pw").Ok());
        // CreateRole's check, then the procedure.
        std::string const roleCheck = "select sid from sys.sysusers where name = $1 and issqlrole = 1";
        EXPECT_EQ(admin.Query(roleCheck, {role}).size(), 0u);
        admin.Query("select * from sys.sp_addrole($1)", {role});
        // One row whose sid is NULL, which is not the same as no row: a role has no login behind
        // it, but the tools count rows to see whether it exists.
        EXPECT_EQ(admin.Query(roleCheck, {role}), (Rows{{"<null>"}}));
        // CreateUser's check, then the procedure.
        std::string const userCheck = "select su.name from sys.sysusers su inner join sys.syslogins sl on "
                                      "sl.sid = su.sid where sl.name = $1";
        EXPECT_EQ(admin.Query(userCheck, {login}).size(), 0u);
        admin.Query("select * from sys.sp_adduser($1, $2)", {login, login});
        // The join goes over the sid, so this holds only if the user carries the sid of its login
        // and not one of its own.
        EXPECT_EQ(admin.Query(userCheck, {login}), (Rows{{login}}));
        EXPECT_EQ(admin.One("select 1 from sys.sysusers where name = $1 and issqlrole = 0", {login}), "1");
        // The owner is dbo.
        EXPECT_EQ(admin.Query(userCheck, {"postgres"}), (Rows{{"dbo"}}));
        // AddRoleMember's count, then the procedure.
        std::string const count = "select count( * ) from sysmembers sm inner join sysusers su1 on sm.memberuid = "
                                  "su1.uid inner join sysusers su2 on sm.groupuid = su2.uid where su2.name = $1 and "
                                  "su1.name = $2";
        EXPECT_EQ(admin.One(count, {role, login}), "0");
        admin.Query("select * from sp_addrolemember($1, $2)", {role, login});
        EXPECT_EQ(admin.One(count, {role, login}), "1");
        PgSession user(made, login, "pw");
        // The same login and password that were refused above now get in, so sp_adduser also has
        // to give the right to connect.
        EXPECT_TRUE(user.Ok()) << PQerrorMessage(user.Conn());
        if (user.Ok()) {
            EXPECT_EQ(user.One("select pg_has_role(current_user, $1, 'member')", {role}), "t");
        }
        // CheckZemUser's statement: nothing for a login whose user has its name.
        EXPECT_EQ(admin.Query("select sl.name, su.name from dbo.sysusers su inner join dbo.syslogins sl on sl.sid = "
                              "su.sid where upper(sl.name) collate dbo.cyrillic_general_ci_as <> upper(su.name) and "
                              "(sl.name = $1 or su.name = $1)",
                              {login})
                      .size(),
                  0u);
        // A member that is no user, a role that is none: refused.
        EXPECT_EQ(admin.Fails("select sp_addrolemember($1, 'nobody')", {role}), "42704");
        EXPECT_EQ(admin.Fails("select sp_addrolemember('norole', $1)", {login}), "42704");
        // 42710 is a duplicate object: the login already is a user of this database.
        EXPECT_EQ(admin.Fails("select sp_adduser($1)", {login}), "42710");
        admin.Query("select sp_droprolemember($1, $2)", {role, login});
        EXPECT_EQ(admin.One(count, {role, login}), "0");
        // Dropping the user takes its memberships with it.
        admin.Query("select sp_addrolemember($1, $2)", {role, login});
        admin.Query("select sp_dropuser($1)", {login});
        EXPECT_EQ(admin.One("select count( * ) from sys.sysusers su where su.name = $1", {login}), "0");
        // pg_has_role raises an error for a role that does not exist, so the plain f also shows
        // that login and role both outlived the dropped user.
        EXPECT_EQ(admin.One("select pg_has_role($1, $2, 'member')", {login, role}), "f");
        // DropRole's plain DROP ROLE, then the role made again.
        admin.Query("drop role " + Ident(role));
        EXPECT_EQ(admin.Query(roleCheck, {role}).size(), 0u);
        admin.Query("select sys.sp_addrole($1)", {role});
        EXPECT_EQ(admin.Query(roleCheck, {role}).size(), 1u);
        // A user whose login was dropped is gone; the name can be used again.
        std::string const second = Name("srv2");
        admin.Query("select sp_addlogin($1, 'pw')", {second});
        // The user gets a name different from its login's, so the checks below tell apart what
        // belongs to the user and what to the login.
        admin.Query("select sp_adduser($1, 'shared')", {second});
        // The connect right would keep PostgreSQL from dropping the login's role, so it is
        // withdrawn first.
        admin.Query("revoke connect on database " + Ident(made) + " from " + Ident(second));
        admin.Query("select sp_droplogin($1)", {second});
        EXPECT_EQ(admin.One("select count(*) from sysusers where name = 'shared'"), "0");
        admin.Query("select sp_adduser($1, 'shared')", {login});
        // The freed name now leads to the other login; a row left behind for the dropped one would
        // have blocked or confused this.
        EXPECT_EQ(admin.Query(userCheck, {login}), (Rows{{"shared"}}));
        admin.Query("select sp_dropuser('shared')");
    }
    // Dropping the user closed the database to the login again, while the login itself remains.
    EXPECT_FALSE(PgSession(made, login, "pw").Ok());
    // The maintenance database stays open to every login, as master is.
    EXPECT_TRUE(PgSession("postgres", login, "pw").Ok());
    cluster.DropDatabase(made);
}

TEST_F(CompatSchema, LoginInfoAnswersFromGroupMemberships)
{
    // alice is put into the group and bob is not, so a result holding both would mean that the
    // membership is ignored.
    std::string const group = Name("DOM\\Admins"), alice = Name("DOM\\alice"), bob = Name("DOM\\bob");
    su.Query("create role " + Ident(group) + " nologin");
    su.Query("comment on role " + Ident(group) + " is 'velix.login=windows_group'");
    su.Query("select sp_grantlogin($1)", {alice});
    su.Query("select sp_grantlogin($1)", {bob});
    su.Query("grant " + Ident(group) + " to " + Ident(alice));
    // A group can be a member of sysadmin itself. The tools find such a group first and then ask
    // for its members, which is the walk checked below.
    su.Query("select sp_addsrvrolemember($1, 'sysadmin')", {group});
    Rows const members = su.Query("select * from xp_logininfo( $1, 'members' )", {group});
    ASSERT_EQ(members.size(), 1u);
    // The columns are the account, its type, its privilege, the mapped login and the group through
    // which it has access.
    EXPECT_EQ(members[0], (std::vector<std::string>{alice, "user", "user", alice, group}));
    // IsSysAdmin's walk: the group is a sysadmin member and a group login.
    EXPECT_EQ(su.One("select count(*) from sp_helpsrvrolemember('sysadmin') where membername = $1", {group}), "1");
    EXPECT_EQ(su.One("select count(*) from syslogins where isntgroup = 1 and loginname = $1", {group}), "1");
    // An account alone; anything not a Windows login is refused.
    EXPECT_EQ(su.Query("select \"account name\", type from xp_logininfo($1)", {bob}), (Rows{{bob, "user"}}));
    EXPECT_EQ(su.Fails("select * from xp_logininfo($1, 'members')", {bob}), "42704");
    // Both refusals give 42704: bob is a Windows account but no group whose members could be
    // listed, and postgres is no Windows login at all.
    EXPECT_EQ(su.Fails("select * from xp_logininfo('postgres', 'members')"), "42704");
    su.Query("select sp_revokelogin($1)", {bob});
    EXPECT_EQ(su.One("select count(*) from syslogins where name = $1", {bob}), "0");
}

TEST_F(CompatSchema, WhoSeesTheOtherSessions)
{
    // The session's own process id, left out of the counts below so that 0 means nobody else is in
    // the database.
    std::string const own = su.One("select pg_backend_pid()");
    std::string const walk = "select count(*) from sp_who() where dbname = $1 and spid <> $2::int";
    EXPECT_EQ(su.One(walk, {database.Name(), own}), "0");
    {
        // Stays connected until the end of the block, so every check in it runs with two sessions
        // in the database.
        PgSession second(database.Name());
        ASSERT_TRUE(second.Ok());
        EXPECT_EQ(su.One(walk, {database.Name(), own}), "1");
        // A name in another letter case is another database.
        std::string upper = database.Name();
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        // The comparison is exact, as PostgreSQL's database names are; a case-insensitive one
        // would count the second session here.
        EXPECT_EQ(su.One(walk, {upper, own}), "0");
        Rows const row = su.Query("select * from sp_who() where spid = $1::int", {own});
        ASSERT_EQ(row.size(), 1u);
        // Guards the fixed column positions below: the login is at index 3 and the database at
        // index 6.
        ASSERT_EQ(row[0].size(), 7u);
        EXPECT_EQ(row[0][3], "postgres");
        EXPECT_EQ(row[0][6], database.Name());
    }
}

// What the backup and restore read of our tables.
TEST_F(CompatSchema, CatalogueOfTablesColumnsTriggersAndKeys)
{
    su.Query("create extension if not exists citext");
    // One column for each type the backup has to translate, among them ones with and without a
    // length and with and without NULL. clientid is both the primary key and the target of the
    // foreign key from ua.
    su.Query("create table client (clientid int generated by default as identity primary key, name varchar(64) not "
             "null, code char(3), note text, blob bytea, seen timestamp, born date, big bigint, amount numeric(19, "
             "0), ci citext)");
    su.Query("create table ua (uaid bigint generated by default as identity, clientid int references client, v "
             "varchar)");
    su.Query("create view clientview as select clientid, name from client");
    su.Query("create function nothing() returns trigger language plpgsql as 'begin return new; end'");
    su.Query("create trigger on_client before insert on client for each row execute function nothing()");
    // Created like the other trigger and then disabled, so the trigger list below has one entry
    // that must be missing.
    su.Query("create trigger off_ua before insert on ua for each row execute function nothing()");
    su.Query("alter table ua disable trigger off_ua");
    su.Query("create trigger instead_view instead of insert on clientview for each row execute function nothing()");
    // The names are in upper case but unquoted, so PostgreSQL folds them to lower case and the
    // views need only lower-case columns.
    Rows const columns = su.Query(
        "select t.NAME, c.NAME, ty.name, c.MAX_LENGTH, c.IS_NULLABLE from sys.TABLES t inner join sys.COLUMNS c on "
        "t.OBJECT_ID = c.OBJECT_ID inner join sys.types ty on ty.user_type_id = c.user_type_id order by t.NAME, "
        "c.COLUMN_ID");
    // Lengths are in bytes with two per character: varchar(64) gives 128 and char(3) gives 6. A
    // varchar without a limit gives -1, and text and bytea give 16. bigint is reported as numeric.
    // The view clientview does not appear, because sys.TABLES holds tables only.
    EXPECT_EQ(columns, (Rows{{"client", "clientid", "int", "4", "0"},
                             {"client", "name", "nvarchar", "128", "0"},
                             {"client", "code", "nchar", "6", "1"},
                             {"client", "note", "ntext", "16", "1"},
                             {"client", "blob", "image", "16", "1"},
                             {"client", "seen", "datetime", "8", "1"},
                             {"client", "born", "date", "3", "1"},
                             {"client", "big", "numeric", "9", "1"},
                             {"client", "amount", "numeric", "17", "1"},
                             {"client", "ci", "nvarchar", "-1", "1"},
                             {"ua", "uaid", "numeric", "9", "0"},
                             {"ua", "clientid", "int", "4", "1"},
                             {"ua", "v", "nvarchar", "-1", "1"}}));
    // The restore's per-table read, with the upper-case names it writes.
    EXPECT_EQ(su.Query("select c.NAME, ty.NAME from sys.TABLES t inner join sys.COLUMNS c on t.OBJECT_ID = "
                       "c.OBJECT_ID inner join sys.TYPES ty on ty.USER_TYPE_ID = c.USER_TYPE_ID where t.NAME = $1 "
                       "order by t.NAME, c.COLUMN_ID",
                       {"ua"}),
              (Rows{{"uaid", "numeric"}, {"clientid", "int"}, {"v", "nvarchar"}}));
    // A trigger's parent may be a view or a table, so the two halves of the union are both needed:
    // instead_view is found through sys.VIEWS and on_client through sys.TABLES. off_ua is disabled
    // and falls out of both.
    EXPECT_EQ(su.Query("select tr.NAME, v.NAME from sys.TRIGGERS tr inner join sys.VIEWS v on tr.PARENT_ID = "
                       "v.OBJECT_ID where IS_DISABLED = 0 union select tr.NAME, t.NAME from sys.TRIGGERS tr inner "
                       "join sys.TABLES t on tr.PARENT_ID = t.OBJECT_ID where IS_DISABLED = 0 order by 1"),
              (Rows{{"instead_view", "clientview"}, {"on_client", "client"}}));
    EXPECT_EQ(su.Query("select t.NAME from sys.IDENTITY_COLUMNS ic inner join sys.TABLES t on t.OBJECT_ID = "
                       "ic.OBJECT_ID order by t.NAME"),
              (Rows{{"client"}, {"ua"}}));
    // The key was made without a name, so it has the one PostgreSQL forms from table and column.
    EXPECT_EQ(su.Query("select t.NAME, fk.NAME from sys.FOREIGN_KEYS fk inner join sys.TABLES t on "
                       "fk.PARENT_OBJECT_ID = t.OBJECT_ID order by t.NAME, fk.NAME"),
              (Rows{{"ua", "ua_clientid_fkey"}}));
    // A key switched off (kept aside by NOCHECK CONSTRAINT) is still listed,
    // disabled, so that a restore switches it on again.
    su.Query("alter table ua drop constraint ua_clientid_fkey");
    // The row holds table, key name and definition, which is all that is left of the key once
    // PostgreSQL has dropped it. The view therefore has to join these rows to the real
    // constraints.
    su.Query("insert into dbo.disabled_constraints values ('ua', 'ua_clientid_fkey', 'FOREIGN KEY (clientid) "
             "REFERENCES client(clientid)')");
    EXPECT_EQ(su.Query("select t.NAME, fk.NAME, fk.IS_DISABLED from sys.FOREIGN_KEYS fk inner join sys.TABLES t on "
                       "fk.PARENT_OBJECT_ID = t.OBJECT_ID order by t.NAME, fk.NAME"),
              (Rows{{"ua", "ua_clientid_fkey", "1"}}));
    // The schema's own tables and views are not among the database's.
    EXPECT_EQ(su.One("select count(*) from sys.tables where name in ('database_options', 'disabled_constraints', "
                     "'database_users', 'installed_in')"),
              "0");
    // Only the view made in this test is left, although the schema brings many views of its own.
    EXPECT_EQ(su.Query("select name from sys.views"), (Rows{{"clientview"}}));
}

TEST_F(CompatSchema, DatabasesAndTheirFiles)
{
    EXPECT_EQ(su.One("select count(*) from sys.databases where name = $1", {database.Name()}), "1");
    EXPECT_EQ(su.One("select count( * ) from dbo.sysdatabases where name = $1", {database.Name()}), "1");
    EXPECT_EQ(su.One("select count(*) from sys.databases where name = $1", {"nosuchdb"}), "0");
    // The file in Windows form through the machine root; this cluster lies
    // outside any, so it has none (GetDatabaseFolder's library error 6).
    EXPECT_EQ(su.One("select filename from sys.sysdatabases where name = $1", {database.Name()}), "<null>");
    // Applies to this session only. The database's file does not lie below /nowhere, so the answer
    // stays NULL even with a root set.
    su.Query("set velix.machine_root = '/nowhere'");
    EXPECT_EQ(su.One("select filename from sys.sysdatabases where name = $1", {database.Name()}), "<null>");
    // The first folder below the root is the drive, a single letter given back in upper case, and
    // the rest follows with backslashes: with the root /m/root/, the file /m/root/E/Db/x.mdf
    // becomes E:\Db\x.mdf. A slash at the end of the root changes nothing. The root has to match a
    // whole folder name, so /m/rootc is not below /m/root.
    struct Case {
        char const* host;
        char const* root;
        char const* windows;
    } const cases[] = {
        {"/m/root/c/pg/data/base/5/PG_VERSION", "/m/root", "C:\\pg\\data\\base\\5\\PG_VERSION"},
        {"/m/root/E/Db/x.mdf", "/m/root/", "E:\\Db\\x.mdf"},
        {"/m/root/c", "/m/root", "C:\\"},
        {"/m/rootc/pg", "/m/root", "<null>"},   // not below the root
        {"/m/root/cc/pg", "/m/root", "<null>"}, // no drive
        {"/m/root/c/pg", "", "<null>"},
        {"/m/root/c/pg", "<null>", "<null>"},
    };
    for (Case const& c : cases) {
        // The parameters of One are strings and cannot carry NULL, so the root is written into the
        // statement, either as the word null or in quotes. The roots in the table hold no quotes
        // of their own.
        std::string const root = std::string(c.root) == "<null>" ? "null" : "'" + std::string(c.root) + "'";
        EXPECT_EQ(su.One("select sys.windows_path($1, " + root + ")", {c.host}), c.windows) << c.host;
    }
    // Single-user mode (a database that takes no new connections) is online.
    std::string const access = "select state_desc || ' ' || user_access_desc from sys.databases where name = $1";
    EXPECT_EQ(su.One(access, {database.Name()}), "ONLINE MULTI_USER");
    su.Query("alter database " + Ident(database.Name()) + " allow_connections false");
    EXPECT_EQ(su.One(access, {database.Name()}), "ONLINE SINGLE_USER");
    su.Query("alter database " + Ident(database.Name()) + " allow_connections true");
    // The options ALTER DATABASE records show in sys.databases.
    su.Query("insert into dbo.database_options values ($1, 'read_committed_snapshot', 'on')", {database.Name()});
    // Both columns are read as one text. Only the first option was recorded, so the second has to
    // stay at 0.
    EXPECT_EQ(su.One("select is_read_committed_snapshot_on || ' ' || snapshot_isolation_state from sys.databases "
                     "where name = $1",
                     {database.Name()}),
              "1 0");
}

// The installer on a database made without the schema: all of it, twice
// harmlessly, refused for a role that may not, with the layer's error.
TEST_F(CompatSchema, InstallerPutsTheSchemaIntoANewDatabase)
{
    // Checks the schema text itself before any database is involved, so an empty or wrong text is
    // told apart from a failed install.
    EXPECT_NE(oledb::CompatibilitySchemaText().find("create schema if not exists sys;"), std::string_view::npos);
    std::string const made = Name("inst");
    cluster.Psql("postgres", "create database " + Ident(made) + " template template0");
    {
        PgSession admin(made);
        ASSERT_TRUE(admin.Ok());
        // 42P01 is an undefined table. It proves that the database starts without the schema, so
        // what is found afterwards was put there by the installer.
        EXPECT_EQ(admin.Fails("select * from syslogins"), "42P01");
        oledb::InstallCompatibilitySchema(admin.Conn());
        oledb::InstallCompatibilitySchema(admin.Conn());
        // Exactly one function, so the second install neither failed nor left another overload
        // beside the first.
        EXPECT_EQ(admin.One("select count(*) from pg_proc p join pg_namespace n on n.oid = p.pronamespace where "
                            "n.nspname = 'sys' and p.proname = 'sp_addlogin'"),
                  "1");
    }
    // A new session resolves the names without a prefix.
    PgSession again(made);
    // Tries the text operator and isnull without a schema prefix, in a session that began after
    // the install: 'a' + 'b' gives ab, and the NULL is replaced by c.
    EXPECT_EQ(again.One("select 'a' + 'b' + isnull(null, 'c')"), "abc");
    // This walk does not leave out its own session, so the 1 is the session that asks.
    EXPECT_EQ(again.One("select count(*) from sp_who() where dbname = $1", {made}), "1");
    EXPECT_EQ(again.One("select count(*) from syslogins where name = 'postgres'"), "1");

    // Installs at once into one database wait for each other and all succeed.
    std::string const together = Name("together");
    cluster.Psql("postgres", "create database " + Ident(together) + " template template0");
    {
        std::vector<std::thread> installers;
        std::atomic<int> failures{0};
        for (int i = 0; i < 4; ++i)
            installers.emplace_back([&] {
                // Each thread opens its own session, since a libpq connection must not be used by
                // two threads at once. Four separate connections are also what makes the installs
                // compete.
                PgSession s(together);
                try {
                    oledb::InstallCompatibilitySchema(s.Conn());
                } catch (oledb::CompatSchemaError const&) {
                    // An exception that leaves a thread's function ends the whole program, so the
                    // installer's error is counted here and judged after the join.
                    ++failures;
                }
            });
        // All threads are joined before the counter is read, and before the vector goes out of
        // scope, as a thread object still joinable at that point would terminate the program.
        for (auto& t : installers)
            t.join();
        EXPECT_EQ(failures.load(), 0);
        // Four installs leave a single row, so a repeated install does not add to the record.
        EXPECT_EQ(PgSession(together).One("select count(*) from sys.installed_in"), "1");
    }
    cluster.DropDatabase(together);

    std::string const owner = Name("notowner");
    cluster.CreateLogin(owner, "pw");
    std::string const other = Name("inst2");
    cluster.Psql("postgres", "create database " + Ident(other) + " template template0");
    // Run by the cluster's helper inside the other database; the login gets the right to connect
    // and nothing more, so the refusal below is about creating the schema and not about getting
    // in.
    cluster.Psql(other, "grant connect on database " + Ident(other) + " to " + Ident(owner));
    PgSession weak(other, owner, "pw");
    ASSERT_TRUE(weak.Ok()) << PQerrorMessage(weak.Conn());
    try {
        oledb::InstallCompatibilitySchema(weak.Conn());
        ADD_FAILURE() << "installed without the rights";
    } catch (oledb::CompatSchemaError const& e) {
        // The installer's exception carries the server's SQLSTATE, here insufficient privilege, so
        // a caller can tell missing rights from other failures.
        EXPECT_EQ(e.SqlState(), "42501") << e.what();
    }
    // Nothing of it stayed behind, and the session is usable.
    EXPECT_EQ(weak.One("select count(*) from pg_namespace where nspname in ('sys', 'dbo')"), "0");
    // No connection at all is reported through the same exception type as a failed install, so
    // callers need only one handler.
    EXPECT_THROW(oledb::InstallCompatibilitySchema(nullptr), oledb::CompatSchemaError);
    cluster.DropDatabase(made);
    cluster.DropDatabase(other);
}

} // namespace
} // namespace halmet_test
