// The provider's own work for the statements of SQL Server that PostgreSQL
// cannot run as text: the dialect names the action, the session does it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "compat_schema.h"
#include "pg_dialect_tokens.h"
#include "pg_native_error.h"
#include "pg_objects.h"
#include "pg_text.h"
#include "platform/host_path.h"
#include "platform/secure_zero.h"

extern char** environ;

namespace oledb {
namespace {

// SQL Server's number for statements a multi-statement transaction cannot hold.
inline constexpr DWORD kNativeNotInTransaction = 226;
inline constexpr char kMaintenanceDatabase[] = "postgres";

std::string Quoted(std::string const& name) { return Utf8(QuoteIdentifier(WideFromUtf8(name))); }

ErrorRecord Failure(std::string const& message, DWORD native = 0)
{
    return {DB_E_ERRORSINCOMMAND, native, WideFromUtf8(message), ""};
}

// A line of a password file: ":" and "\" escaped.
std::string PassFileField(char const* value)
{
    std::string out;
    for (char const* p = value ? value : ""; *p; ++p) {
        if (*p == ':' || *p == '\\')
            out += '\\';
        out += *p;
    }
    return out;
}

// The pg_dump of the server's own major version, else the one on PATH.
std::string DumpProgram(int serverVersion)
{
    std::string const own = "/usr/lib/postgresql/" + std::to_string(serverVersion / 10000) + "/bin/pg_dump";
    return ::access(own.c_str(), X_OK) == 0 ? own : "pg_dump";
}

} // namespace

HRESULT Session::Exec(std::string const& sql, std::vector<std::string> const& parameters,
                      std::vector<ErrorRecord>& records, PgResultPtr* out)
{
    if (Broken())
        return BrokenFailure(records);
    std::vector<char const*> values;
    for (auto const& p : parameters)
        values.push_back(p.c_str());
    m_notices.clear();
    PgResultPtr const result(PQexecParams(m_connection, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                          values.data(), nullptr, nullptr, 0),
                             PQclear);
    ExecStatusType const status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        if (out)
            *out = result;
        return S_OK;
    }
    for (auto& notice : m_notices)
        records.push_back(std::move(notice));
    m_notices.clear();
    ErrorRecord record = FailureRecord(result.get(), DB_E_ERRORSINCOMMAND);
    HRESULT const hr = record.hr;
    records.push_back(std::move(record));
    return hr;
}

HRESULT Session::OutsideTransaction(char const* what, std::vector<ErrorRecord>& records)
{
    if (!m_inTransaction)
        return S_OK;
    records.push_back(Failure(std::string(what) + " is not allowed inside a transaction; the transaction is kept "
                                                  "and the statement was not run.",
                              kNativeNotInTransaction));
    return DB_E_ERRORSINCOMMAND;
}

template <class Steps>
HRESULT Session::Atomically(std::vector<ErrorRecord>& records, Steps steps)
{
    bool const own = !m_inTransaction;
    HRESULT hr = Simple(own ? "BEGIN" : "SAVEPOINT halmet_action", records);
    if (FAILED(hr))
        return hr;
    hr = steps();
    std::vector<ErrorRecord> ignored;
    if (SUCCEEDED(hr))
        hr = Simple(own ? "COMMIT" : "RELEASE SAVEPOINT halmet_action", records);
    else if (!m_broken)
        Simple(own ? "ROLLBACK" : "ROLLBACK TO SAVEPOINT halmet_action; RELEASE SAVEPOINT halmet_action", ignored);
    return hr;
}

HRESULT Session::Reconnect(std::string const& database, std::vector<ErrorRecord>& records)
{
    HRESULT hr = S_OK;
    PGconn* const connection = m_source->Connect(records, hr, &database);
    if (!connection)
        return hr;
    PQfinish(m_connection);
    m_connection = connection;
    PQsetNoticeReceiver(m_connection, [](void* self, PGresult const* n) { static_cast<Session*>(self)->OnNotice(n); },
                        this);
    m_prepared.clear(); // they belonged to the old connection
    m_broken = false;
    return S_OK;
}

HRESULT Session::RunAction(DialectResult const& statement, std::vector<StatementResult>&,
                           std::vector<ErrorRecord>& records)
{
    if (Broken())
        return BrokenFailure(records);
    if (m_copying)
        return CopyInProgress(records);
    // As a statement does, a failed action leaves the caller's transaction
    // as it was.
    auto guarded = [&](auto steps) -> HRESULT {
        if (!m_inTransaction)
            return steps();
        HRESULT hr = Simple("SAVEPOINT halmet_statement", records);
        if (FAILED(hr))
            return hr;
        hr = steps();
        m_transactionUsed = true;
        std::vector<ErrorRecord> ignored;
        if (SUCCEEDED(hr))
            hr = Simple("RELEASE SAVEPOINT halmet_statement", records);
        else if (!m_broken)
            Simple("ROLLBACK TO SAVEPOINT halmet_statement; RELEASE SAVEPOINT halmet_statement", ignored);
        return hr;
    };
    switch (statement.action) {
    case DialectAction::UseDatabase: {
        // A reconnect would lose the open transaction without a word.
        HRESULT const hr = OutsideTransaction("USE", records);
        return FAILED(hr) ? hr : Reconnect(statement.database, records);
    }
    case DialectAction::CreateDatabase:
        return CreateDatabase(statement, records);
    case DialectAction::DropDatabase:
        return DropDatabase(statement, records);
    case DialectAction::BackupDatabase:
        return Backup(statement, records);
    case DialectAction::SingleUser:
        return guarded([&] { return SingleUser(statement, records); });
    case DialectAction::DatabaseOption:
        return guarded(
            [&] { return RecordDatabaseOption(statement.database, statement.option, statement.value, records); });
    case DialectAction::DatabaseCollation:
        // PostgreSQL fixes a database's collation when it is made; the
        // columns that compare without case use the schema's collation.
        return guarded([&] { return RecordDatabaseOption(statement.database, "collation", statement.value, records); });
    case DialectAction::SnapshotIsolation:
        return SnapshotIsolation(statement, records);
    case DialectAction::IdentityInsert:
        return guarded([&] { return IdentityInsert(statement, records); });
    case DialectAction::ConstraintCheck:
        return ConstraintCheck(statement, records);
    case DialectAction::TriggerSwitch: {
        std::string const trigger = statement.trigger.empty() ? "USER" : Quoted(statement.trigger);
        return guarded([&] {
            return Exec("ALTER TABLE " + Quoted(statement.table) + (statement.on ? " ENABLE" : " DISABLE") +
                            " TRIGGER " + trigger,
                        {}, records);
        });
    }
    case DialectAction::None:
        break;
    }
    records.push_back(Failure("The statement asks for an action this provider does not know.", kNativeSyntaxError));
    return DB_E_ERRORSINCOMMAND;
}

HRESULT Session::CreateDatabase(DialectResult const& statement, std::vector<ErrorRecord>& records)
{
    HRESULT hr = OutsideTransaction("CREATE DATABASE", records);
    if (SUCCEEDED(hr))
        hr = Exec(statement.text, {}, records);
    if (FAILED(hr))
        return hr;
    // Only the roles the tools make users of the database may connect.
    hr = Exec("REVOKE CONNECT ON DATABASE " + Quoted(statement.database) + " FROM PUBLIC", {}, records);
    // What SQL Server has built in, before anything else runs there.
    PGconn* const made = SUCCEEDED(hr) ? m_source->Connect(records, hr, &statement.database) : nullptr;
    if (made) {
        hr = S_OK;
        try {
            InstallCompatibilitySchema(made);
        } catch (CompatSchemaError const& e) {
            bool const lost = PQstatus(made) != CONNECTION_OK;
            records.push_back({DB_E_ERRORSINCOMMAND,
                               ClassifyFailure(FailureStage::Statement, e.SqlState(), e.what(), lost),
                               WideFromUtf8(e.what()), e.SqlState()});
            hr = DB_E_ERRORSINCOMMAND;
        }
        PQfinish(made);
    }
    if (FAILED(hr)) {
        // A database without its schema would pass the tools' existence
        // check next time and never get one.
        std::vector<ErrorRecord> ignored;
        Exec("DROP DATABASE " + Quoted(statement.database), {}, ignored);
    }
    return hr;
}

HRESULT Session::DropDatabase(DialectResult const& statement, std::vector<ErrorRecord>& records)
{
    HRESULT hr = OutsideTransaction("DROP DATABASE", records);
    if (FAILED(hr))
        return hr;
    // A database cannot be dropped from a connection to it.
    char const* const current = PQdb(m_connection);
    if (current && statement.database == current) {
        hr = Reconnect(kMaintenanceDatabase, records);
        if (FAILED(hr))
            return hr;
    }
    return Exec(statement.text, {}, records);
}

HRESULT Session::SingleUser(DialectResult const& statement, std::vector<ErrorRecord>& records)
{
    // No new connections, and every other one ended with its open work
    // rolled back; this session is the single user. PostgreSQL takes the
    // switch only from outside the database.
    std::string const alter = "ALTER DATABASE " + Quoted(statement.database) + " WITH ALLOW_CONNECTIONS false";
    char const* const current = PQdb(m_connection);
    HRESULT hr = S_OK;
    if (current && statement.database == current) {
        std::string const maintenance = kMaintenanceDatabase;
        PGconn* const other = m_source->Connect(records, hr, &maintenance);
        if (!other)
            return hr;
        hr = S_OK;
        PgResultPtr const result(PQexec(other, alter.c_str()), PQclear);
        if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
            char const* primary = result ? PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
            records.push_back(Failure(primary ? primary : PQerrorMessage(other)));
            hr = DB_E_ERRORSINCOMMAND;
        }
        PQfinish(other);
    } else
        hr = Exec(alter, {}, records);
    if (FAILED(hr))
        return hr;
    return Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> "
                "pg_backend_pid()",
                {statement.database}, records);
}

HRESULT Session::RecordDatabaseOption(std::string const& database, std::string const& option,
                                      std::string const& value, std::vector<ErrorRecord>& records)
{
    // PostgreSQL's read committed never blocks readers and its repeatable
    // read is a snapshot, so the options only need to be remembered, in the
    // database they belong to.
    static char const* const upsert =
        "INSERT INTO dbo.database_options (database_name, option_name, value) VALUES ($1, $2, $3) "
        "ON CONFLICT (database_name, option_name) DO UPDATE SET value = excluded.value";
    char const* const current = PQdb(m_connection);
    if (current && database == current)
        return Exec(upsert, {database, option, value}, records);
    HRESULT hr = S_OK;
    PGconn* const other = m_source->Connect(records, hr, &database);
    if (!other)
        return hr;
    hr = S_OK;
    char const* values[] = {database.c_str(), option.c_str(), value.c_str()};
    PgResultPtr const result(PQexecParams(other, upsert, 3, nullptr, values, nullptr, nullptr, 0), PQclear);
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        char const* primary = result ? PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        records.push_back(Failure(primary ? primary : PQerrorMessage(other)));
        hr = DB_E_ERRORSINCOMMAND;
    }
    PQfinish(other);
    return hr;
}

HRESULT Session::SnapshotIsolation(DialectResult const& statement, std::vector<ErrorRecord>& records)
{
    if (!m_inTransaction)
        return Exec("SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL REPEATABLE READ", {}, records);
    // It must be the transaction's first statement: no savepoint before it.
    if (m_transactionUsed) {
        records.push_back(Failure("The isolation level snapshot must be set before the transaction's first "
                                  "statement; the statement was not run.",
                                  kNativeNotInTransaction));
        return DB_E_ERRORSINCOMMAND;
    }
    HRESULT const hr = Exec(statement.text, {}, records);
    if (SUCCEEDED(hr)) {
        m_transactionUsed = true;
        m_level = ISOLATIONLEVEL_SNAPSHOT; // kept by a retaining commit
    }
    return hr;
}

HRESULT Session::IdentityInsert(DialectResult const& statement, std::vector<ErrorRecord>& records)
{
    // The table's key columns take explicit values while "on" (they are
    // GENERATED BY DEFAULT or serial); at "off" each sequence moves past the
    // largest key, as SQL Server's identity does.
    std::string const table = Quoted(statement.table);
    PgResultPtr columns;
    HRESULT hr = Exec("SELECT a.attname, pg_get_serial_sequence($1, a.attname) FROM pg_attribute a WHERE a.attrelid "
                      "= $1::regclass AND a.attnum > 0 AND NOT a.attisdropped AND pg_get_serial_sequence($1, "
                      "a.attname) IS NOT NULL",
                      {table}, records, &columns);
    if (FAILED(hr))
        return hr;
    if (PQntuples(columns.get()) == 0) {
        records.push_back(Failure("Table '" + statement.table +
                                  "' does not have the identity property. Cannot perform SET operation.",
                                  8106));
        return DB_E_ERRORSINCOMMAND;
    }
    if (statement.on)
        return S_OK;
    for (int r = 0; r < PQntuples(columns.get()); ++r) {
        std::string const column = PQgetvalue(columns.get(), r, 0);
        std::string const sequence = PQgetvalue(columns.get(), r, 1);
        // setval only forward: keys handed out before stay used.
        hr = Exec("SELECT setval($1::regclass, m) FROM (SELECT max(" + Quoted(column) + ")::bigint AS m FROM " +
                      table + ") k WHERE m IS NOT NULL AND m >= coalesce(pg_sequence_last_value($1::regclass), 0)",
                  {sequence}, records);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT Session::ConstraintCheck(DialectResult const& statement, std::vector<ErrorRecord>& records)
{
    std::string const table = Quoted(statement.table);
    // The definitions of switched-off keys outlive the session (the
    // restore switches them on again from another connection): they are kept
    // in the schema's dbo.disabled_constraints.
    return Atomically(records, [&]() -> HRESULT {
        PgResultPtr keys;
        if (!statement.on) {
            HRESULT r = Exec("SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = "
                             "$1::regclass AND contype = 'f' AND ($2 = '' OR conname = $2) ORDER BY conname",
                             {table, statement.constraint}, records, &keys);
            if (FAILED(r))
                return r;
            if (PQntuples(keys.get()) == 0 && !statement.constraint.empty()) {
                PgResultPtr kept;
                r = Exec("SELECT 1 FROM dbo.disabled_constraints WHERE table_name = $1 AND constraint_name = $2",
                         {statement.table, statement.constraint}, records, &kept);
                if (FAILED(r))
                    return r;
                if (PQntuples(kept.get()) == 0) {
                    records.push_back(Failure("'" + statement.constraint + "' is not a constraint of table '" +
                                                  statement.table + "'.",
                                              4917));
                    return DB_E_ERRORSINCOMMAND;
                }
            }
            for (int i = 0; i < PQntuples(keys.get()); ++i) {
                std::string const name = PQgetvalue(keys.get(), i, 0);
                // Kept without the NOT VALID of an earlier round, which the
                // way back adds again.
                r = Exec("INSERT INTO dbo.disabled_constraints (table_name, constraint_name, definition) VALUES "
                         "($1, $2, regexp_replace($3, ' NOT VALID$', '')) ON CONFLICT (table_name, constraint_name) "
                         "DO UPDATE SET definition = "
                         "excluded.definition",
                         {statement.table, name, PQgetvalue(keys.get(), i, 1)}, records);
                if (SUCCEEDED(r))
                    r = Exec("ALTER TABLE " + table + " DROP CONSTRAINT " + Quoted(name), {}, records);
                if (FAILED(r))
                    return r;
            }
            return S_OK;
        }
        // Back without checking the rows written meanwhile, as SQL Server
        // re-enables a key.
        HRESULT r = Exec("DELETE FROM dbo.disabled_constraints WHERE table_name = $1 AND ($2 = '' OR "
                         "constraint_name = $2) RETURNING constraint_name, definition",
                         {statement.table, statement.constraint}, records, &keys);
        if (FAILED(r))
            return r;
        for (int i = 0; i < PQntuples(keys.get()); ++i) {
            // The definition is the server's own text of the key it dropped.
            r = Exec("ALTER TABLE " + table + " ADD CONSTRAINT " + Quoted(PQgetvalue(keys.get(), i, 0)) + " " +
                         PQgetvalue(keys.get(), i, 1) + " NOT VALID",
                     {}, records);
            if (FAILED(r))
                return r;
        }
        return S_OK;
    });
}

HRESULT Session::Backup(DialectResult const& statement, std::vector<ErrorRecord>& records)
{
    std::string const target = platform::HostPathFromWindows(statement.file);
    if (target.empty()) {
        records.push_back(Failure("Cannot open backup device '" + Utf8(statement.file) + "'.", 3201));
        return DB_E_ERRORSINCOMMAND;
    }
    // The password goes to pg_dump in a password file only it and we can
    // read; never in its arguments, where every process could see it.
    std::error_code tempError;
    std::filesystem::path temp = std::filesystem::temp_directory_path(tempError);
    if (tempError)
        temp = "/tmp";
    std::string passFileName = (temp / "halmet-pgpass-XXXXXX").string();
    char* const passFile = passFileName.data();
    bool const havePassword = PQpass(m_connection) && *PQpass(m_connection);
    if (havePassword) {
        int const fd = ::mkstemp(passFile);
        if (fd < 0) {
            records.push_back(Failure("The password file for the backup could not be made."));
            return DB_E_ERRORSINCOMMAND;
        }
        // Only for this server. libpq matches a socket folder by its path,
        // and its default one as "localhost".
        char const* const host = PQhost(m_connection);
        std::string rest = ":" + PassFileField(PQport(m_connection)) + ":*:" + PassFileField(PQuser(m_connection)) +
                                 ":" + PassFileField(PQpass(m_connection)) + "\n";
        std::string line = PassFileField(host && *host ? host : "localhost") + rest;
        if (host && *host == '/')
            line += "localhost" + rest;
        bool const written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::SecureZeroMemory(line.data(), line.size());
        ::SecureZeroMemory(rest.data(), rest.size());
        ::close(fd);
        if (!written) {
            ::unlink(passFile);
            records.push_back(Failure("The password file for the backup could not be written."));
            return DB_E_ERRORSINCOMMAND;
        }
    }
    std::string const program = DumpProgram(PQserverVersion(m_connection));
    std::string const host = PQhost(m_connection) ? PQhost(m_connection) : "";
    std::string const port = PQport(m_connection) ? PQport(m_connection) : "";
    std::string const user = PQuser(m_connection) ? PQuser(m_connection) : "";
    std::vector<std::string> args = {program, "--format=custom", "--no-password", "--file=" + target};
    if (!host.empty())
        args.push_back("--host=" + host);
    if (!port.empty())
        args.push_back("--port=" + port);
    if (!user.empty())
        args.push_back("--username=" + user);
    // As a connection string of one keyword, so that no name can make
    // pg_dump reach another server with the password.
    std::string database = "dbname='";
    for (char const c : statement.database) {
        if (c == '\'' || c == '\\')
            database += '\\';
        database += c;
    }
    args.push_back("--dbname=" + database + "'");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "PGPASSWORD=", 11) != 0 && std::strncmp(*e, "PGPASSFILE=", 11) != 0)
            environment.emplace_back(*e);
    environment.push_back(std::string("PGPASSFILE=") + (havePassword ? passFile : "/dev/null"));
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Its error text comes back through a pipe.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        if (havePassword)
            ::unlink(passFile);
        records.push_back(Failure("The backup program could not be started."));
        return DB_E_ERRORSINCOMMAND;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    pid_t child = 0;
    int const spawned = program.front() == '/'
                            ? ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data())
                            : ::posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    std::string errors;
    if (spawned == 0) {
        char buffer[4096];
        for (;;) {
            ssize_t const n = ::read(pipeEnds[0], buffer, sizeof buffer);
            if (n > 0)
                errors.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
    }
    ::close(pipeEnds[0]);
    int status = 0;
    if (spawned == 0)
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    if (havePassword)
        ::unlink(passFile);
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::size_t const end = errors.find('\n');
        std::string const first = errors.substr(0, end);
        records.push_back(Failure("BACKUP DATABASE is terminating abnormally: " +
                                      (spawned != 0 ? std::string("pg_dump could not be started")
                                                    : first.empty() ? std::string("pg_dump failed") : first),
                                  3013));
        return DB_E_ERRORSINCOMMAND;
    }
    return S_OK;
}

} // namespace oledb
