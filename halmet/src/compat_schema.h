#pragma once
// The compatibility schema: what SQL Server has built in (functions, the
// text `+`, the case-insensitive collation, logins and catalogue views, the
// sp_* procedures), as PostgreSQL text. The scripts are embedded in the
// provider when it is built; no file is read at run time.

#include <libpq-fe.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace oledb {

// The scripts in install order (halmet/schema/compat.sql, then
// compat_admin.sql when the tree has it), joined into one text.
std::string_view CompatibilitySchemaText();

// The server's refusal of the schema: its SQLSTATE and primary message.
class CompatSchemaError : public std::runtime_error {
public:
    CompatSchemaError(std::string sqlState, std::string const& message)
        : std::runtime_error(message), m_sqlState(std::move(sqlState))
    {
    }
    std::string const& SqlState() const { return m_sqlState; }

private:
    std::string m_sqlState;
};

// Installs the schema into the database `conn` is connected to, all or
// nothing (one implicit transaction, so `conn` must not be inside one), as a
// role that owns the database or is a superuser. Installing again is
// harmless. Concurrent installs into one database wait for each other.
// It sets the database's search_path (dbo, sys, public), for later sessions,
// and the installing session's. The first install into a database (a new
// one, or a copy of a template that carries the schema) counts as making it
// for the system and revokes CONNECT from PUBLIC, which sp_adduser grants
// back per login; the maintenance database "postgres" and templates stay
// open to every login.
// On failure throws CompatSchemaError; the caller turns it into its error
// record as for a failed statement:
//   ClassifyFailure(FailureStage::Statement, e.SqlState(), e.what(),
//                   PQstatus(conn) != CONNECTION_OK)
void InstallCompatibilitySchema(PGconn* conn);

} // namespace oledb
