// Any statement text through the dialect. What comes out is a refusal, an
// action, or a text that keeps every literal (N'...' as its plain form) and
// every quoted or bracketed identifier (as its quoted form) in value and
// order, with only date parts added as literals, and as many distinct $n as
// the input had markers (or $n of its own).
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <set>
#include <string>
#include <vector>

#include "pg_dialect.h"
#include "pg_dialect_tokens.h"
#include "pg_text.h"

namespace {

bool IsLiteral(oledb::TokenKind k)
{
    return k == oledb::TokenKind::String || k == oledb::TokenKind::NString || k == oledb::TokenKind::EString ||
           k == oledb::TokenKind::DollarString;
}

struct Pieces {
    std::vector<std::wstring> literals;
    std::vector<std::wstring> identifiers;
    int markers = 0;
    std::set<unsigned long> parameters; // by number: $01 is $1
};

Pieces Read(std::wstring const& text)
{
    Pieces p;
    for (oledb::Token const& t : oledb::Tokenize(text)) {
        std::wstring const raw = text.substr(t.begin, t.end - t.begin);
        if (IsLiteral(t.kind))
            p.literals.push_back(t.kind == oledb::TokenKind::NString ? raw.substr(1) : raw);
        else if (t.kind == oledb::TokenKind::QuotedIdent)
            p.identifiers.push_back(raw);
        else if (t.kind == oledb::TokenKind::BracketIdent)
            p.identifiers.push_back(oledb::QuoteIdentifier(oledb::IdentifierName(text, t)));
        else if (t.kind == oledb::TokenKind::Marker)
            ++p.markers;
        else if (t.kind == oledb::TokenKind::Parameter)
            p.parameters.insert(std::wcstoul(raw.c_str() + 1, nullptr, 10));
    }
    return p;
}

bool IsDatePartLiteral(std::wstring const& literal)
{
    if (literal.size() < 3 || literal.front() != L'\'' || literal.back() != L'\'')
        return false;
    for (std::size_t i = 1; i + 1 < literal.size(); ++i)
        if (!std::iswalpha(static_cast<wint_t>(literal[i])))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::wstring const text = oledb::WideFromUtf8(std::string_view(reinterpret_cast<char const*>(data), size));
    oledb::DialectResult const r = oledb::RewriteStatement(text);
    if (!r.ok) {
        if (r.refusal.empty() || r.markers != 0)
            __builtin_trap();
        return 0;
    }
    if (r.action != oledb::DialectAction::None)
        return 0;
    Pieces const in = Read(text);
    Pieces const out = Read(oledb::WideFromUtf8(r.text));
    std::size_t next = 0;
    for (std::wstring const& literal : out.literals) {
        if (next < in.literals.size() && literal == in.literals[next])
            ++next;
        else if (!IsDatePartLiteral(literal))
            __builtin_trap();
    }
    if (next != in.literals.size())
        __builtin_trap();
    if (out.identifiers != in.identifiers)
        __builtin_trap();
    // PostgreSQL's own $n stand in for the markers of a text with none.
    int const expected = in.markers > 0 ? in.markers : static_cast<int>(in.parameters.size());
    if (r.markers != expected || static_cast<int>(out.parameters.size()) != expected)
        __builtin_trap();
    return 0;
}
