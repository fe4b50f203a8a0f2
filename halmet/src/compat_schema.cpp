#include "compat_schema.h"

#include <memory>

namespace oledb {

// Generated at build time from halmet/schema/*.sql.
extern unsigned char const kCompatSchemaBytes[];
extern std::size_t const kCompatSchemaSize;

std::string_view CompatibilitySchemaText() { return {reinterpret_cast<char const*>(kCompatSchemaBytes), kCompatSchemaSize}; }

void InstallCompatibilitySchema(PGconn* conn)
{
    if (!conn || PQstatus(conn) != CONNECTION_OK)
        throw CompatSchemaError("08003", "no connection to install the compatibility schema through");
    // The simple protocol runs the whole text as one implicit transaction.
    std::string const text(CompatibilitySchemaText());
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn, text.c_str()), &PQclear);
    ExecStatusType const status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return;
    char const* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    // The primary message only, as for any statement.
    char const* primary = result ? PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string message = primary ? primary : PQerrorMessage(conn);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    throw CompatSchemaError(state ? state : "", message.empty() ? "the compatibility schema was refused" : message);
}

} // namespace oledb
