#pragma once
// The pieces of a statement text as both dialects read them: literals
// ('...', N'...', E'...', $tag$...$tag$), quoted and bracketed identifiers
// (with their doubled closers), comments (nested block comments), markers,
// variables, words, numbers and single punctuation characters.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace oledb {

enum class TokenKind {
    Space,
    Comment,
    Word,           // identifier or keyword
    QuotedIdent,    // "..."
    BracketIdent,   // [...]
    String,         // '...'
    NString,        // N'...'
    EString,        // E'...' (backslash escapes)
    DollarString,   // $tag$...$tag$
    Marker,         // ?
    Variable,       // @name
    SystemVariable, // @@name
    Parameter,      // $1 (PostgreSQL's positional parameter)
    Number,
    Punct,          // any other single character
};

struct Token {
    TokenKind kind;
    std::size_t begin;
    std::size_t end;
    bool terminated = true; // false for a literal, identifier or comment the text ends inside
};

// Never fails: every character of the text belongs to exactly one token.
std::vector<Token> Tokenize(std::wstring_view text);

// The name an identifier token stands for: a word as written, a quoted or
// bracketed one without its delimiters and with the doubling undone.
std::wstring IdentifierName(std::wstring_view text, Token const& token);

// The value of a '...' or N'...' literal (doubling undone).
std::wstring StringValue(std::wstring_view text, Token const& token);

// A name as a PostgreSQL quoted identifier ("" doubled).
std::wstring QuoteIdentifier(std::wstring_view name);

bool IsSignificant(TokenKind kind);

std::wstring Lowered(std::wstring_view word);

} // namespace oledb
