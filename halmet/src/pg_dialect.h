#pragma once
// The statement text the system writes (SQL Server's dialect) as PostgreSQL
// text. Outside literals, N'...', quoted and bracketed identifiers, comments
// and dollar quotes: " ?" markers become $1, $2 ...; "{ call p( ?, ... ) }"
// becomes "call p($1, ...)"; "execute sp_x a, b" a call of the schema's
// function; "top(n)" a limit at the end of its own select; a "declare @v type
// = ?" preamble parameters cast in marker order; "[ident]" a quoted
// identifier; "master." prefixes are dropped; the datepart of
// dateadd/datediff is quoted. Statements PostgreSQL cannot run as text (USE,
// the database DDL, BACKUP, identity insert, constraint and trigger switches,
// snapshot isolation) come back as an action the provider performs. Any
// other SQL Server form is refused with its name. Text that is PostgreSQL
// already (our schema scripts) passes unchanged. Results are kept per text.

#include <memory>
#include <string>

namespace oledb {

// What the provider does with a statement besides, or instead of, sending it.
enum class DialectAction {
    None,              // send `text`
    UseDatabase,       // reconnect the session to `database` (refused inside a transaction)
    CreateDatabase,    // send `text` (file clauses dropped), then install the compatibility schema in `database`
    DropDatabase,      // send `text` outside a transaction, from the maintenance database when connected to `database`
    BackupDatabase,    // pg_dump of `database` into the file the Windows path `file` maps to
    SingleUser,        // ALLOW_CONNECTIONS false on `database`, every other backend on it ended
    DatabaseOption,    // record `option` = `value` ("on"/"off") for `database` in dbo.database_options
    DatabaseCollation, // record the collation `value` of `database` (nothing else changes)
    SnapshotIsolation, // REPEATABLE READ as the first statement of the session's transaction
    IdentityInsert,    // explicit keys for `table` (`on`); at off its sequences move past the largest key
    ConstraintCheck,   // `constraint` of `table` ("" for all) checked again (`on`) or not (dropped, kept)
    TriggerSwitch,     // trigger `trigger` of `table` enabled (`on`) or disabled
};

struct DialectResult {
    bool ok = false;
    std::string text;      // UTF-8 PostgreSQL text when ok (empty for actions that send nothing)
    std::string refusal;   // what was refused, when not ok
    int markers = 0;       // parameter markers found
    bool procedureCall = false; // from the call escape: OUT values come back as a row

    DialectAction action = DialectAction::None;
    // The names an action needs, as the server stores them (brackets and
    // quotes taken off, inner doubling undone), UTF-8.
    std::string database;
    std::string table;
    std::string constraint;
    std::string trigger;
    std::string option;
    std::string value;
    std::wstring file; // BACKUP's target, the Windows path as written
    bool on = false;
};

// Never throws for any input text.
DialectResult RewriteStatement(std::wstring const& text);

// As RewriteStatement, through a process-wide cache keyed by the text
// (thread-safe; the result is shared and immutable). The cache holds at most
// kDialectCacheEntries texts and is emptied whole when full.
inline constexpr std::size_t kDialectCacheEntries = 4096;
std::shared_ptr<DialectResult const> RewriteStatementCached(std::wstring const& text);

} // namespace oledb
