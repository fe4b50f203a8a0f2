#pragma once
// The data source text of the system's connection settings (SQL Server's
// forms) as libpq connection values.

#include <optional>
#include <string>

namespace oledb {

struct PgAddress {
    std::string host; // a host name, an address or a socket folder; "" for the local default
    std::string port; // decimal, "" for the default
    std::string instance; // the SQL Server instance name, kept for messages only
};

// "host", "host\instance", "host,port", "host\instance,port", "(local)", "."
// (with an instance or a port too), "tcp:" before any of them, and an
// absolute socket folder ("/tmp/x"). "(local)", "." and "" mean the local
// server, whose socket folder libpq takes from PGHOST or its default.
// Blanks around the parts are dropped. nullopt for a text no form fits
// (an empty host before a port, a port that is not 1 to 65535, control
// characters, more than one comma or backslash).
std::optional<PgAddress> ParseDataSource(std::wstring const& text);

// The database a connection opens: the catalog, or for an empty one the
// server's maintenance database.
std::string DatabaseForCatalog(std::wstring const& catalog);

} // namespace oledb
