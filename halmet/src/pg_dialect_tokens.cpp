/*
 * Cuts a statement text into contiguous tokens and turns single tokens back into names and values.
 * The scanner walks the text once from left to right; each step looks at one or two characters,
 * picks the token kind and takes everything that belongs to it. The tokens found so far serve as
 * context, since a bracket or a literal prefix means different things after different tokens.
 * Tokens hold offsets only, so the helpers that read a name or a value must get the same text that
 * was tokenized.
 */
#include "pg_dialect_tokens.h"

#include <cwctype>

namespace oledb {
namespace {

// A "$" may continue a word but not start one, so a$b is one Word while a leading "$" is left for
// $1 and $tag$.
bool IsWordStart(wchar_t c) { return std::iswalpha(static_cast<wint_t>(c)) || c == L'_' || c == L'#'; }
bool IsWordPart(wchar_t c) { return std::iswalnum(static_cast<wint_t>(c)) || c == L'_' || c == L'#' || c == L'$'; }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsSpace(wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

class Scanner {
public:
    explicit Scanner(std::wstring_view text) : m_text(text) {}

    std::vector<Token> Run()
    {
        std::vector<Token> tokens;
        std::size_t i = 0;
        // Next returns an end beyond i for whatever it meets, so the loop finishes and the tokens
        // join without gaps.
        while (i < m_text.size()) {
            Token token = Next(i, tokens);
            i = token.end;
            tokens.push_back(token);
        }
        return tokens;
    }

private:
    // Reads NUL past the end, which matches none of the characters tested for, so lookahead needs
    // no bounds check of its own.
    wchar_t At(std::size_t i) const { return i < m_text.size() ? m_text[i] : L'\0'; }

    // The order of the tests matters: comments and prefixed literals come before words and
    // punctuation, which would otherwise take their first character. What no test claims becomes a
    // one-character Punct.
    Token Next(std::size_t i, std::vector<Token> const& before) const
    {
        wchar_t const c = m_text[i];
        wchar_t const next = At(i + 1);
        if (IsSpace(c)) {
            std::size_t end = i + 1;
            while (end < m_text.size() && IsSpace(m_text[end]))
                ++end;
            return {TokenKind::Space, i, end};
        }
        // The newline stays outside the comment and starts the following Space token. A comment
        // that runs to the end of the text still counts as terminated.
        if (c == L'-' && next == L'-') {
            std::size_t const end = m_text.find(L'\n', i);
            return {TokenKind::Comment, i, end == std::wstring_view::npos ? m_text.size() : end};
        }
        if (c == L'/' && next == L'*')
            return BlockComment(i);
        if (c == L'\'')
            return Quoted(TokenKind::String, i, i, L'\'');
        // Must precede the word test, which would split N'a' into the word N and a plain string.
        // Directly after a number, as in 1N'a', the N is not a prefix and becomes a Word.
        if ((c == L'N' || c == L'n') && next == L'\'' && !AfterWord(before, i))
            return Quoted(TokenKind::NString, i, i + 1, L'\'');
        if ((c == L'E' || c == L'e') && next == L'\'' && !AfterWord(before, i))
            return EscapeString(i);
        if (c == L'"')
            return Quoted(TokenKind::QuotedIdent, i, i, L'"');
        if (c == L'[' && OpensIdentifier(before, i))
            return Quoted(TokenKind::BracketIdent, i, i, L']');
        if (c == L'$') {
            if (IsDigit(next)) {
                std::size_t end = i + 1;
                while (end < m_text.size() && IsDigit(m_text[end]))
                    ++end;
                return {TokenKind::Parameter, i, end};
            }
            // When no valid tag follows, DollarQuote leaves the token alone and the "$" ends up as
            // Punct.
            if (Token dollar{TokenKind::DollarString, i, i}; DollarQuote(i, dollar))
                return dollar;
        }
        if (c == L'?')
            return {TokenKind::Marker, i, i + 1};
        if (c == L'@') {
            // An "@" without a name after it, as in the operator @>, is punctuation; for "@@"
            // without a name, each "@" becomes its own Punct.
            bool const system = next == L'@';
            std::size_t const start = system ? i + 2 : i + 1;
            if (IsWordStart(At(start)) || (start < m_text.size() && IsDigit(m_text[start]))) {
                std::size_t end = start + 1;
                while (end < m_text.size() && IsWordPart(m_text[end]))
                    ++end;
                return {system ? TokenKind::SystemVariable : TokenKind::Variable, i, end};
            }
            return {TokenKind::Punct, i, i + 1};
        }
        if (IsWordStart(c)) {
            std::size_t end = i + 1;
            while (end < m_text.size() && IsWordPart(m_text[end]))
                ++end;
            return {TokenKind::Word, i, end};
        }
        if (IsDigit(c) || (c == L'.' && IsDigit(next))) {
            std::size_t end = i + 1;
            while (end < m_text.size() && (IsDigit(m_text[end]) || m_text[end] == L'.'))
                ++end;
            // The exponent is taken only when a digit really follows: 1e-5 is one Number, while
            // 2em gives the Number 2 and the Word em. The step of 2 covers the "e" and the sign or
            // first digit.
            if (end < m_text.size() && (m_text[end] == L'e' || m_text[end] == L'E') &&
                (IsDigit(At(end + 1)) || ((At(end + 1) == L'+' || At(end + 1) == L'-') && IsDigit(At(end + 2))))) {
                end += 2;
                while (end < m_text.size() && IsDigit(m_text[end]))
                    ++end;
            }
            return {TokenKind::Number, i, end};
        }
        return {TokenKind::Punct, i, i + 1};
    }

    // N'..' and E'..' only as literal prefixes, not as the end of a word.
    static bool AfterWord(std::vector<Token> const& before, std::size_t i)
    {
        return !before.empty() && before.back().end == i &&
               (before.back().kind == TokenKind::Word || before.back().kind == TokenKind::Number);
    }

    // "[" is PostgreSQL's subscript or array bracket right after an
    // expression or after ARRAY, and a type's "[]"; else SQL Server's
    // bracketed identifier.
    bool OpensIdentifier(std::vector<Token> const& before, std::size_t i) const
    {
        if (At(i + 1) == L']')
            return false;
        // Only a token that touches the bracket makes it a subscript: a[1] yields Punct, whereas
        // in "a [b]" the space lets [b] be an identifier.
        if (!before.empty() && before.back().end == i) {
            TokenKind const k = before.back().kind;
            if (k == TokenKind::Word || k == TokenKind::QuotedIdent || k == TokenKind::Parameter ||
                k == TokenKind::BracketIdent)
                return false;
            if (k == TokenKind::Punct && (m_text[before.back().begin] == L')' || m_text[before.back().begin] == L']'))
                return false;
        }
        // ARRAY keeps its meaning across spaces and comments, so the nearest significant token
        // decides: "ARRAY [1]" is an array, "SELECT [a]" a name.
        for (auto it = before.rbegin(); it != before.rend(); ++it) {
            if (!IsSignificant(it->kind))
                continue;
            return !(it->kind == TokenKind::Word &&
                     Lowered(m_text.substr(it->begin, it->end - it->begin)) == L"array");
        }
        return true;
    }

    // `begin` is where the token starts and `open` where its delimiter stands; they differ by one
    // for N'..'. A doubled closer is skipped as a pair, so 'it''s' is one token and [a]]b] ends at
    // the last bracket.
    Token Quoted(TokenKind kind, std::size_t begin, std::size_t open, wchar_t close) const
    {
        std::size_t i = open + 1;
        while (i < m_text.size()) {
            if (m_text[i] == close) {
                if (At(i + 1) == close) {
                    i += 2;
                    continue;
                }
                return {kind, begin, i + 1};
            }
            ++i;
        }
        return {kind, begin, m_text.size(), false};
    }

    // A backslash takes the next character with it, so E'a\'b' does not end at the middle quote.
    // If the backslash is the last character, i passes the end and the token is reported
    // unterminated, with its end kept at the text's size.
    Token EscapeString(std::size_t begin) const
    {
        std::size_t i = begin + 2;
        while (i < m_text.size()) {
            if (m_text[i] == L'\\') {
                i += 2;
                continue;
            }
            if (m_text[i] == L'\'') {
                if (At(i + 1) == L'\'') {
                    i += 2;
                    continue;
                }
                return {TokenKind::EString, begin, i + 1};
            }
            ++i;
        }
        return {TokenKind::EString, begin, m_text.size(), false};
    }

    // Changes the token only when it returns true. The tag includes both "$" signs, so $$ is valid
    // with an empty name, and in $a$ x $$ y $a$ the inner $$ does not match and the body runs on
    // to the second $a$.
    bool DollarQuote(std::size_t begin, Token& token) const
    {
        std::size_t i = begin + 1;
        if (i < m_text.size() && m_text[i] != L'$') {
            if (!(std::iswalpha(static_cast<wint_t>(m_text[i])) || m_text[i] == L'_'))
                return false;
            while (i < m_text.size() && (std::iswalnum(static_cast<wint_t>(m_text[i])) || m_text[i] == L'_'))
                ++i;
        }
        if (At(i) != L'$')
            return false;
        std::wstring_view const tag = m_text.substr(begin, i + 1 - begin);
        std::size_t const close = m_text.find(tag, i + 1);
        token.end = close == std::wstring_view::npos ? m_text.size() : close + tag.size();
        token.terminated = close != std::wstring_view::npos;
        return true;
    }

    // Block comments nest, on both servers.
    Token BlockComment(std::size_t begin) const
    {
        int depth = 0;
        std::size_t i = begin;
        while (i < m_text.size()) {
            if (m_text[i] == L'/' && At(i + 1) == L'*') {
                ++depth;
                i += 2;
            } else if (m_text[i] == L'*' && At(i + 1) == L'/') {
                i += 2;
                if (--depth == 0)
                    return {TokenKind::Comment, begin, i};
            } else
                ++i;
        }
        return {TokenKind::Comment, begin, m_text.size(), false};
    }

    // A view, not a copy: the caller's text must outlive the scan.
    std::wstring_view m_text;
};

// Keeps the first of each doubled closer and skips its twin: a]]b becomes a]b, and four closers in
// a row become two.
std::wstring Undoubled(std::wstring_view inner, wchar_t close)
{
    std::wstring out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        out += inner[i];
        if (inner[i] == close && i + 1 < inner.size() && inner[i + 1] == close)
            ++i;
    }
    return out;
}

} // namespace

std::vector<Token> Tokenize(std::wstring_view text) { return Scanner(text).Run(); }

bool IsSignificant(TokenKind kind) { return kind != TokenKind::Space && kind != TokenKind::Comment; }

std::wstring Lowered(std::wstring_view word)
{
    std::wstring out(word);
    for (wchar_t& c : out)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
}

// An unterminated token has no closer to strip, so just the opener goes and the rest of the text
// is kept.
std::wstring IdentifierName(std::wstring_view text, Token const& token)
{
    std::wstring_view const all = text.substr(token.begin, token.end - token.begin);
    if (token.kind != TokenKind::QuotedIdent && token.kind != TokenKind::BracketIdent)
        return std::wstring(all);
    wchar_t const close = token.kind == TokenKind::QuotedIdent ? L'"' : L']';
    std::wstring_view inner = all.substr(1);
    if (token.terminated && !inner.empty())
        inner.remove_suffix(1);
    return Undoubled(inner, close);
}

// Skips the N prefix when there is one. Backslashes are left as they stand, so E'..' tokens do not
// belong here.
std::wstring StringValue(std::wstring_view text, Token const& token)
{
    std::size_t const open = token.kind == TokenKind::NString ? token.begin + 1 : token.begin;
    std::wstring_view inner = text.substr(open + 1, token.end - open - 1);
    if (token.terminated && !inner.empty())
        inner.remove_suffix(1);
    return Undoubled(inner, L'\'');
}

// Turns a"b into "a""b". Quoting every name also keeps its case, which PostgreSQL would fold to
// lower case in a bare one.
std::wstring QuoteIdentifier(std::wstring_view name)
{
    std::wstring out = L"\"";
    for (wchar_t c : name) {
        out += c;
        if (c == L'"')
            out += c;
    }
    out += L'"';
    return out;
}

} // namespace oledb
