#pragma once
// The rewrite of SQL Server's expression forms inside a statement (markers,
// literals, bracketed identifiers, prefixes, @@SPID, declared parameters,
// top, date parts, the case-insensitive collation) into PostgreSQL text.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pg_dialect_tokens.h"

namespace oledb {

struct RewriteState {
    int markers = 0;
    struct Declared {
        std::wstring cast; // "($n::type)"
        bool used = false;
    };
    std::map<std::wstring, Declared> variables; // by lower-case name, "@" included
    std::set<unsigned> positional;               // PostgreSQL's own $n, in a text without markers
};

// Rewrites tokens [from, to) of the text onto `out`. A "declare @v type = ?"
// preamble is read when `preamble` is set. PostgreSQL's $1..$n stand for
// the markers of a text that has none of its own. False, with the refused form
// named in `refusal`, for a SQL Server form that has no rewrite.
bool RewriteTokens(std::wstring_view text, std::vector<Token> const& tokens, std::size_t from, std::size_t to,
                   bool preamble, RewriteState& state, std::wstring& out, std::string& refusal);

} // namespace oledb
