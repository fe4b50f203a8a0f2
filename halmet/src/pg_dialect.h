#pragma once
// The statement text the system writes (SQL Server's dialect) as PostgreSQL
// text, for the forms this layer knows so far: " ?" markers become $1, $2 ...
// (not inside literals, quoted identifiers or comments) and the ODBC call
// escape "{ call p( ?, ... ) }" becomes "call p($1, ...)". Other SQL Server
// forms are refused with a message saying which. Results are kept per text.

#include <memory>
#include <string>

namespace oledb {

struct DialectResult {
    bool ok = false;
    std::string text;      // UTF-8 PostgreSQL text when ok
    std::string refusal;   // what was refused, when not ok
    int markers = 0;       // parameter markers found
    bool procedureCall = false; // from the call escape: OUT values come back as a row
};

// Never throws for any input text.
DialectResult RewriteStatement(std::wstring const& text);

// As RewriteStatement, through a process-wide cache keyed by the text
// (thread-safe; the result is shared and immutable).
std::shared_ptr<DialectResult const> RewriteStatementCached(std::wstring const& text);

} // namespace oledb
