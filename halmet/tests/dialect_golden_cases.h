/*
 * Pairs statement texts with the outcome expected of the dialect, in three compile-time tables: a
 * rewritten text, an action for the provider, or a refusal. A row's `in` is the wide text as
 * handed over, and its other fields are narrow strings, counts and flags to compare with what
 * comes back. The tables hold data and run nothing, so a change in the dialect's output shows up
 * as a row that no longer matches. Spacing and letter case are part of the expected texts. A new
 * form belongs in the table that fits its outcome.
 */
#pragma once
// The system's statement texts as it writes them, and the PostgreSQL text the
// dialect turns each into (or the action the provider takes in its place).
// Shared by the dialect's own tests, its fuzz seeds and the tests that run
// the texts on the cluster with the compatibility schema installed.

#include "pg_dialect.h"

namespace dialect_golden {

// One rewrite with its exact expected text. Parameter numbers follow the order of the markers in
// the input, not their place in the output. In `select top(?) a from t where b = ?` the limit is
// $1 and the condition $2, and as the limit moves to the end the result reads `where b = $2 limit
// $1`. Values bound in the old order still fit; numbering by output position would swap them.
struct TextCase {
    // Runs of blanks inside these literals matter, because the rewrite keeps most spacing. In the
    // call escapes the blanks just inside the parentheses go but the uneven ones between arguments
    // stay: `( ?, ? , ? , ? , ? )` gives `($1, $2 , $3 , $4 , $5)`. Reflowing a long literal must
    // not add or drop a space.
    wchar_t const* in;
    // Several rules show up here together. An `execute` becomes a `select * from` call, with empty
    // parentheses when there are no arguments. The `master.` prefix goes but the schema stays, so
    // `master.dbo.sp_addlogin` is called as `dbo.sp_addlogin`. Bracketed names become quoted ones,
    // with `]]` undone and inner quotes doubled: `[odd]]name"x]` gives `"odd]name""x"`. A row
    // limit lands at the end of its own select, so one in a subquery stays inside the closing
    // parenthesis.
    char const* out;
    // The number of parameter markers in `in`, not of `$n` in `out`. A declared variable repeats
    // its number at each use: the text with @sd and @di has 2 markers, while $1 and $2 each appear
    // three times in the result. A question mark inside a literal does not count, nor does a `$1`
    // inside a dollar-quoted body, so those rows have 0.
    int markers;
};

// Rewritten into text that is sent as it stands.
inline constexpr TextCase kTextCases[] = {
    // Call escapes of the log stores, with and without arguments.
    {L"{ call GetXEUtilization( ?, ? ) }", "call GetXEUtilization($1, $2)", 2},
    {L"{ call pd_uselessConfirmation }", "call pd_uselessConfirmation()", 0},
    {L"{ call pi_eventlogrec2( ?,?,?, ?, ?) }", "call pi_eventlogrec2($1,$2,$3, $4, $5)", 5},
    {L"{ call pi_sw_passport( ?, ? , ? , ? , ? ) }", "call pi_sw_passport($1, $2 , $3 , $4 , $5)", 5},
    {L"{ call pu_task_status(?, ?, ?, ?, ?) }", "call pu_task_status($1, $2, $3, $4, $5)", 5},
    // The administration tools' procedures, with the catalogue prefixes.
    {L"execute sp_addsrvrolemember ?, ?", "select * from sp_addsrvrolemember($1, $2)", 2},
    {L"execute sp_addrolemember ?, ?", "select * from sp_addrolemember($1, $2)", 2},
    {L"execute master.dbo.sp_addlogin ?, ?", "select * from dbo.sp_addlogin($1, $2)", 2},
    {L"execute master.dbo.sp_grantlogin ?", "select * from dbo.sp_grantlogin($1)", 1},
    {L"execute sys.sp_addrole ?", "select * from sys.sp_addrole($1)", 1},
    {L"execute dbo.sp_adduser ?, ?", "select * from dbo.sp_adduser($1, $2)", 2},
    {L"execute sp_dropuser ?", "select * from sp_dropuser($1)", 1},
    {L"execute sp_droprolemember ?, ?", "select * from sp_droprolemember($1, $2)", 2},
    {L"execute sp_droplogin ?", "select * from sp_droplogin($1)", 1},
    {L"execute sp_revokelogin ?", "select * from sp_revokelogin($1)", 1},
    {L"execute sp_helpsrvrolemember 'sysadmin'", "select * from sp_helpsrvrolemember('sysadmin')", 0},
    {L"execute sp_who", "select * from sp_who()", 0},
    {L"execute xp_logininfo ?, 'members'", "select * from xp_logininfo($1, 'members')", 1},
    {L"exec sp_who", "select * from sp_who()", 0},
    // Catalogue reads.
    {L"select sid from sys.syslogins where name = ? and isntname = 0",
     "select sid from sys.syslogins where name = $1 and isntname = 0", 1},
    {L"select su.name from sys.sysusers su inner join master.sys.syslogins sl on sl.sid = su.sid where sl.name = ?",
     "select su.name from sys.sysusers su inner join sys.syslogins sl on sl.sid = su.sid where sl.name = $1", 1},
    {L"select [sysadmin] from syslogins where loginname = ?", "select \"sysadmin\" from syslogins where loginname = $1",
     1},
    {L"select [odd]]name\"x] from t", "select \"odd]name\"\"x\" from t", 0},
    {L"select @@SPID, suser_sname()", "select pg_backend_pid(), suser_sname()", 0},
    {L"select serverproperty( 'ProductVersion' )", "select serverproperty( 'ProductVersion' )", 0},
    {L"select filename from sys.sysdatabases where name = ?", "select filename from sys.sysdatabases where name = $1",
     1},
    {L"select count( * ) from sysmembers sm inner join sysusers su1 on sm.memberuid = su1.uid inner join sysusers su2 "
     L"on sm.groupuid = su2.uid where su2.name = ? and su1.name = ?",
     "select count( * ) from sysmembers sm inner join sysusers su1 on sm.memberuid = su1.uid inner join sysusers su2 "
     "on sm.groupuid = su2.uid where su2.name = $1 and su1.name = $2",
     2},
    {L"select sl.name, su.name from dbo.sysusers su inner join master.dbo.syslogins sl on sl.sid = su.sid where "
     L"upper(sl.name) collate Cyrillic_General_CI_AS <> upper(su.name) and (sl.name = ? or su.name = ?)",
     "select sl.name, su.name from dbo.sysusers su inner join dbo.syslogins sl on sl.sid = su.sid where "
     "upper(sl.name) collate dbo.cyrillic_general_ci_as <> upper(su.name) and (sl.name = $1 or su.name = $2)",
     2},
    {L"DROP ROLE [app]]role]", "DROP ROLE \"app]role\"", 0},
    {L"ALTER LOGIN [o'neil] ENABLE", "ALTER ROLE \"o'neil\" LOGIN", 0},
    {L"ALTER LOGIN [o'neil] DISABLE", "ALTER ROLE \"o'neil\" NOLOGIN", 0},
    // Unicode literals are plain literals (N'...' would be a blank-padded char).
    {L"select N'it''s' , ?", "select 'it''s' , $1", 1},
    // Date parts.
    {L"select count(*) from ua where timegenerated between dateadd( hour, -1, sysutcdatetime() ) and sysutcdatetime()",
     "select count(*) from ua where timegenerated between dateadd( 'hour', -1, sysutcdatetime() ) and sysutcdatetime()",
     0},
    {L"select DATEDIFF(second, ?, ?)", "select DATEDIFF('second', $1, $2)", 2},
    // Row limits.
    {L"select top( 50 ) a from t order by a", "select a from t order by a limit 50", 0},
    {L"select top 0 a from t", "select a from t limit 0", 0},
    {L"select top(?) a from t where b = ?", "select a from t where b = $2 limit $1", 2},
    {L"select * from (select top( 5 ) a from t order by a desc) x order by a",
     "select * from (select a from t order by a desc limit 5) x order by a", 0},
    {L"select a from t where a in (select top 1 b from u order by b)",
     "select a from t where a in (select b from u order by b limit 1)", 0},
    {L"select distinct top(3) a from t", "select distinct a from t limit 3", 0},
    // Statistics statements: declared parameters become casts in marker order.
    {L"declare @top int = ?                                      select top(@top) USERNAME, USERDOMAINNAME, "
     L"count(uaid) as uacount                                      from ua  where USERNAME = ? group by USERNAME, "
     L"USERDOMAINNAME order by uacount desc",
     "select USERNAME, USERDOMAINNAME, count(uaid) as uacount                                      from ua  where "
     "USERNAME = $2 group by USERNAME, USERDOMAINNAME order by uacount desc limit ($1::integer)",
     2},
    {L"declare @sd datetime = ?                                      declare @di int = ?                          "
     L"            select dateadd( second, @di*(datediff( second, @sd, timegenerated ) / @di), @sd ) as TIMESTART, "
     L"count( uaid ) as UACOUNT                                      from UA  group by datediff( second, @sd, "
     L"timegenerated ) / @di",
     "select dateadd( 'second', ($2::integer)*(datediff( 'second', ($1::timestamp), timegenerated ) / ($2::integer)), "
     "($1::timestamp) ) as TIMESTART, count( uaid ) as UACOUNT                                      from UA  group by "
     "datediff( 'second', ($1::timestamp), timegenerated ) / ($2::integer)",
     2},
    {L"declare @top int = ?                                     select C.MSID, C.MNAME, T.UACOUNT from CLIENT C "
     L"inner join ( select top( @top ) clientid, count( uaid ) as uacount from ua  group by clientid order by "
     L"uacount desc ) T ON C.CLIENTID = T.CLIENTID",
     "select C.MSID, C.MNAME, T.UACOUNT from CLIENT C inner join ( select clientid, count( uaid ) as uacount from ua  "
     "group by clientid order by uacount desc limit ($1::integer) ) T ON C.CLIENTID = T.CLIENTID",
     1},
    // The whole statistics text with its condition place filled once.
    {
     L"declare @sd datetime = ?;                                      declare @di int = ?;                 "
     L"                     declare @top int = ?;                                      with uap( UAID, TIME"
     L"GENERATED, VALUE )                                      as( select u.UAID, TIMEGENERATED, VALUE from"
     L" ua u inner join UAREPLACEMENTSTRING s on u.UAID = s.UAID  where u.CLIENTID = ? ) select VALUE, date"
     L"add( second, @di*(datediff( second, @sd, timegenerated ) / @di), @sd ) as TIMESTART, count( uaid ) a"
     L"s UACOUNT                             from uap                             where VALUE in( select to"
     L"p( @top ) VALUE from uap group by VALUE order by count( uaid ) desc )                             gr"
     L"oup by VALUE, datediff( second, @sd, timegenerated ) / @di",
     "with uap( UAID, TIMEGENERATED, VALUE )                                      as( select u.UAID, TIMEG"
     "ENERATED, VALUE from ua u inner join UAREPLACEMENTSTRING s on u.UAID = s.UAID  where u.CLIENTID = $4"
     " ) select VALUE, dateadd( 'second', ($2::integer)*(datediff( 'second', ($1::timestamp), timegenerate"
     "d ) / ($2::integer)), ($1::timestamp) ) as TIMESTART, count( uaid ) as UACOUNT                      "
     "       from uap                             where VALUE in( select VALUE from uap group by VALUE ord"
     "er by count( uaid ) desc limit ($3::integer) )                             group by VALUE, datediff("
     " 'second', ($1::timestamp), timegenerated ) / ($2::integer)",
     4},
    // PostgreSQL text passes unchanged: casts, arrays, dollar quotes, escapes.
    {L"create or replace function dbo.f(a int[]) returns int language sql as $$ select a[1] + $1[2] $$",
     "create or replace function dbo.f(a int[]) returns int language sql as $$ select a[1] + $1[2] $$", 0},
    {L"select E'it\\'s [x] ?', ARRAY[1, 2], '{1}'::int[] , (x)[1] from t",
     "select E'it\\'s [x] ?', ARRAY[1, 2], '{1}'::int[] , (x)[1] from t", 0},
    {L"do $body$ begin perform 1; end $body$", "do $body$ begin perform 1; end $body$", 0},
};

// One statement recognised as an action, with the parts taken out of it. Fields that do not apply
// hold an empty string or false, not a null pointer, so a comparison can read each field without a
// check.
struct ActionCase {
    wchar_t const* in;
    // On and off forms share one action and differ in `on`: `nocheck constraint` and `check
    // constraint` are both ConstraintCheck, and disabling or enabling a trigger is TriggerSwitch
    // both times.
    oledb::DialectAction action;
    // Filled for creating and dropping a database and for snapshot isolation. The create text is
    // cut down to the name, so the file, size and growth clauses vanish. Snapshot becomes
    // REPEATABLE READ, the PostgreSQL level at which a transaction keeps reading from one
    // snapshot.
    char const* text; // what is sent, when anything
    // The bare name, with its quotes removed and doubled ones undone: `"velix""db"` gives
    // `velix"db` and `[v]]x]` gives `v]x`. When the name goes back into a text it is quoted anew,
    // as in `DROP DATABASE "v]x"`.
    char const* database;
    char const* table;
    // Also holds the collation for DatabaseCollation. Option names are expected in lower case, so
    // `READ_COMMITTED_SNAPSHOT` gives `read_committed_snapshot`, while the collation keeps its
    // spelling. Empty for `constraint all`, which is how a row tells the whole table from one
    // constraint.
    char const* name; // the constraint, trigger or option
    // True for `on`, `check` and `enable`. False is also the filler for actions that have no
    // switch, so it means "off" just for the switching ones.
    bool on;
};

// Keywords come in both cases and names in both quote styles, so that neither decides the action.
// The trigger rows start with a semicolon, which must not hide the statement behind it.
inline constexpr ActionCase kActionCases[] = {
    {L"USE \"velix\"\"db\"", oledb::DialectAction::UseDatabase, "", "velix\"db", "", "", false},
    {L"use [master]", oledb::DialectAction::UseDatabase, "", "master", "", "", false},
    {L"CREATE DATABASE \"vx\"", oledb::DialectAction::CreateDatabase, "CREATE DATABASE \"vx\"", "vx", "", "", false},
    {L"CREATE DATABASE \"vx\" ON PRIMARY ( NAME = N'vx_data', FILENAME = N'C:\\Data\\vx.mdf', SIZE = 10MB, MAXSIZE = "
     L"UNLIMITED, FILEGROWTH = 5MB ) LOG ON ( NAME = N'vx_log', FILENAME = N'C:\\Data\\vx.ldf', SIZE = 1MB, MAXSIZE = "
     L"100MB, FILEGROWTH = 1MB )",
     oledb::DialectAction::CreateDatabase, "CREATE DATABASE \"vx\"", "vx", "", "", false},
    {L"DROP DATABASE [v]]x]", oledb::DialectAction::DropDatabase, "DROP DATABASE \"v]x\"", "v]x", "", "", false},
    {L"BACKUP DATABASE [vx] TO DISK = N'C:\\Backup\\it''s.bak' WITH NOFORMAT, NOINIT, SKIP, NOREWIND, NOUNLOAD, "
     L"STATS = 1",
     oledb::DialectAction::BackupDatabase, "", "vx", "", "", false},
    {L"alter database \"vx\" set allow_snapshot_isolation on", oledb::DialectAction::DatabaseOption, "", "vx", "",
     "allow_snapshot_isolation", true},
    {L"ALTER DATABASE \"vx\" SET READ_COMMITTED_SNAPSHOT ON", oledb::DialectAction::DatabaseOption, "", "vx", "",
     "read_committed_snapshot", true},
    {L"alter database \"vx\" collate Cyrillic_General_CI_AS", oledb::DialectAction::DatabaseCollation, "", "vx", "",
     "Cyrillic_General_CI_AS", false},
    {L"alter database \"v\"\"x\" set single_user with rollback immediate", oledb::DialectAction::SingleUser, "", "v\"x",
     "", "", false},
    {L"set transaction isolation level snapshot", oledb::DialectAction::SnapshotIsolation,
     "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", "", "", "", false},
    {L"set identity_insert [eventlogrec] on", oledb::DialectAction::IdentityInsert, "", "", "eventlogrec", "", true},
    {L"set identity_insert [eventlogrec] off", oledb::DialectAction::IdentityInsert, "", "", "eventlogrec", "", false},
    {L"alter table [ua] nocheck constraint [fk_ua_client]", oledb::DialectAction::ConstraintCheck, "", "", "ua",
     "fk_ua_client", false},
    {L"alter table [ua] check constraint [fk_ua_client]", oledb::DialectAction::ConstraintCheck, "", "", "ua",
     "fk_ua_client", true},
    {L"alter table [ua] nocheck constraint all", oledb::DialectAction::ConstraintCheck, "", "", "ua", "", false},
    {L";disable trigger [tr_ua] on [ua]", oledb::DialectAction::TriggerSwitch, "", "", "ua", "tr_ua", false},
    {L";enable trigger [tr_ua] on [ua]", oledb::DialectAction::TriggerSwitch, "", "", "ua", "tr_ua", true},
};

// One statement that must end in a refusal. Several rows sit close to an accepted form and mark
// the border: `BACKUP LOG` against `BACKUP DATABASE`, or a COLLATE clause on `CREATE DATABASE`
// against the file clauses that are dropped.
struct RefusalCase {
    // Position and use count too. `use` on its own is an action, but after `select 1;` it is
    // refused. A declared variable is replaced where it is used, so `declare @v int = ? select 1`
    // would leave its marker with no place in the result.
    wchar_t const* in;
    // A label for the kind of form, not a quote of the input: `print`, `raiserror` and `go` share
    // one label.
    char const* form;
};

// SQL Server forms with no meaning here: refused, never sent.
inline constexpr RefusalCase kRefusalCases[] = {
    {L"select @x", "@variable"},
    {L"declare @v int = ? select 1", "declare of an unused variable"},
    {L"select * from t with (nolock)", "nolock"},
    {L"print 'x'", "T-SQL statement"},
    {L"raiserror('x', 16, 1)", "T-SQL statement"},
    {L"go", "T-SQL statement"},
    {L"execute ('select 1')", "execute of a text"},
    {L"{ ? = call f( ? ) }", "{ ? = call } (a procedure's return value)"},
    {L"{ fn now() }", "{ escape }"},
    {L"select {ts '2001-01-01 00:00:00'}", "{ escape }"},
    {L"select 1; use other", "T-SQL statement"},
    {L"alter database \"vx\" set recovery simple", "alter database"},
    {L"BACKUP LOG [vx] TO DISK = N'x'", "BACKUP"},
    {L"CREATE DATABASE \"vx\" COLLATE Latin1_General_CI_AS", "CREATE DATABASE clause"},
};

} // namespace dialect_golden
