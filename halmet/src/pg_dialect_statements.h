#pragma once
// The statements of SQL Server that PostgreSQL cannot run as text, read as
// the provider action that does their work (USE, the database DDL, BACKUP,
// database options, identity insert, constraint and trigger switches,
// snapshot isolation), and those rewritten whole (execute, ALTER LOGIN).

#include <string_view>
#include <vector>

#include "pg_dialect.h"
#include "pg_dialect_tokens.h"

namespace oledb {

// True when the text is one of these statements; `result` then holds the
// action, the text or the refusal. False leaves the text to the expression
// rewrite.
bool ReadStatementForm(std::wstring_view text, std::vector<Token> const& tokens, DialectResult& result);

} // namespace oledb
