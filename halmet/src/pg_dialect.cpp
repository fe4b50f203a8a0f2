#include "pg_dialect.h"

#include <cwctype>
#include <mutex>
#include <unordered_map>

#include "pg_dialect_rewrite.h"
#include "pg_dialect_statements.h"
#include "pg_dialect_tokens.h"
#include "pg_text.h"

namespace oledb {
namespace {

std::wstring_view PgDialectTrim(std::wstring_view text)
{
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.back())))
        text.remove_suffix(1);
    return text;
}

// "{ call name [( args )] }" as "call name(args)"; the text is trimmed and
// its tokens are those of the trimmed text.
void RewriteCallEscape(std::wstring_view text, std::vector<Token> const& tokens, DialectResult& result)
{
    std::vector<std::size_t> sig;
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (IsSignificant(tokens[i].kind))
            sig.push_back(i);
    auto raw = [&](std::size_t k) {
        Token const& t = tokens[sig[k]];
        return text.substr(t.begin, t.end - t.begin);
    };
    auto punct = [&](std::size_t k, wchar_t c) {
        return k < sig.size() && tokens[sig[k]].kind == TokenKind::Punct && text[tokens[sig[k]].begin] == c;
    };
    // The braces must be the escape's own, not inside a literal or name.
    if (sig.size() < 2 || !punct(0, L'{') || !punct(sig.size() - 1, L'}')) {
        result.refusal = "{ escape }";
        return;
    }
    if (tokens[sig[1]].kind == TokenKind::Marker) {
        result.refusal = "{ ? = call } (a procedure's return value)";
        return;
    }
    if (sig.size() < 3 || tokens[sig[1]].kind != TokenKind::Word || Lowered(raw(1)) != L"call") {
        result.refusal = "{ escape }";
        return;
    }
    // The procedure's name: words and quoted names joined by dots.
    std::size_t k = 2;
    std::wstring name;
    while (k + 1 < sig.size()) {
        TokenKind const kind = tokens[sig[k]].kind;
        if (kind == TokenKind::Word || kind == TokenKind::QuotedIdent)
            name += raw(k);
        else if (kind == TokenKind::BracketIdent && tokens[sig[k]].terminated)
            name += QuoteIdentifier(IdentifierName(text, tokens[sig[k]]));
        else
            break;
        ++k;
        if (!punct(k, L'.'))
            break;
        name += L'.';
        ++k;
    }
    if (name.empty() || name.back() == L'.') {
        result.refusal = "{ call } without a procedure name";
        return;
    }
    std::size_t const last = sig.size() - 1; // the closing brace
    std::wstring args;
    if (k < last) {
        if (!punct(k, L'(') || !punct(last - 1, L')')) {
            result.refusal = "{ call } with a malformed argument list";
            return;
        }
        RewriteState state;
        if (!RewriteTokens(text, tokens, sig[k] + 1, sig[last - 1], false, state, args, result.refusal))
            return;
        result.markers = state.markers;
    }
    result.text = Utf8(L"call " + name + L"(" + std::wstring(PgDialectTrim(args)) + L")");
    result.procedureCall = true;
    result.ok = true;
}

bool AllTerminated(std::vector<Token> const& tokens)
{
    for (Token const& t : tokens)
        if (!t.terminated)
            return false;
    return true;
}

} // namespace

DialectResult RewriteStatement(std::wstring const& text)
{
    DialectResult result;
    // libpq takes the text up to its first NUL: what follows would be lost.
    if (text.find(L'\0') != std::wstring::npos) {
        result.refusal = "NUL character";
        return result;
    }
    std::wstring_view const trimmed = PgDialectTrim(text);
    if (trimmed.size() >= 2 && trimmed.front() == L'{' && trimmed.back() == L'}') {
        std::vector<Token> const tokens = Tokenize(trimmed);
        if (!AllTerminated(tokens)) {
            result.refusal = "unterminated literal or identifier";
            return result;
        }
        RewriteCallEscape(trimmed, tokens, result);
        if (!result.ok)
            result.markers = 0;
        return result;
    }
    std::vector<Token> const tokens = Tokenize(text);
    // What the statement forms write after a name or literal must stay out
    // of it; the plain rewrite appends nothing after the text's end.
    if (!AllTerminated(tokens)) {
        DialectResult probe;
        if (ReadStatementForm(text, tokens, probe)) {
            result.refusal = "unterminated literal or identifier";
            return result;
        }
    } else if (ReadStatementForm(text, tokens, result)) {
        if (!result.ok) {
            result = DialectResult{false, {}, result.refusal};
        }
        return result;
    }
    std::wstring out;
    RewriteState state;
    if (!RewriteTokens(text, tokens, 0, tokens.size(), true, state, out, result.refusal)) {
        result.markers = 0;
        return result;
    }
    result.markers = state.markers;
    result.text = Utf8(out);
    // PostgreSQL's own CALL hands back its OUT and INOUT values as one row,
    // as the call escape does.
    for (Token const& t : tokens) {
        if (!IsSignificant(t.kind))
            continue;
        if (t.kind == TokenKind::Word && t.end - t.begin == 4) {
            std::wstring word(text.substr(t.begin, 4));
            for (wchar_t& c : word)
                c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
            result.procedureCall = word == L"call";
        }
        break;
    }
    result.ok = true;
    return result;
}

std::shared_ptr<DialectResult const> RewriteStatementCached(std::wstring const& text)
{
    // The system's statement texts are a fixed set (values never enter them);
    // the bound only keeps a caller that builds texts from values from
    // growing the cache forever.
    static std::mutex lock;
    static std::unordered_map<std::wstring, std::shared_ptr<DialectResult const>> cache;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto const found = cache.find(text);
        if (found != cache.end())
            return found->second;
    }
    auto result = std::make_shared<DialectResult const>(RewriteStatement(text));
    std::lock_guard<std::mutex> guard(lock);
    if (cache.size() >= kDialectCacheEntries)
        cache.clear();
    return cache.emplace(text, result).first->second;
}

} // namespace oledb
