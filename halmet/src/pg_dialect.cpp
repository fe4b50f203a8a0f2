#include "pg_dialect.h"

#include <cwctype>
#include <mutex>
#include <unordered_map>

#include "pg_text.h"

namespace oledb {
namespace {

bool IsWordStart(wchar_t c) { return std::iswalpha(static_cast<wint_t>(c)) || c == L'_' || c == L'#'; }
bool IsWordPart(wchar_t c) { return std::iswalnum(static_cast<wint_t>(c)) || c == L'_' || c == L'#' || c == L'$'; }

std::wstring Lower(std::wstring_view word)
{
    std::wstring out(word);
    for (wchar_t& c : out)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
}

// Rewrites markers and watches for forms of SQL Server's dialect. Works on
// the part of the text between `begin` and `end`.
class Rewriter {
public:
    Rewriter(std::wstring_view text, int& markers) : m_text(text), m_markers(markers) {}

    bool Run(std::wstring& out, std::string& refusal)
    {
        std::size_t i = 0;
        bool statementStart = true;
        std::wstring previous, beforePrevious;
        while (i < m_text.size()) {
            wchar_t const c = m_text[i];
            wchar_t const next = i + 1 < m_text.size() ? m_text[i + 1] : L'\0';
            if (c == L'\'') {
                std::size_t const end = SkipQuoted(i, L'\'');
                out.append(m_text.substr(i, end - i));
                i = end;
                statementStart = false;
                previous.clear();
                continue;
            }
            if (c == L'"') {
                std::size_t const end = SkipQuoted(i, L'"');
                out.append(m_text.substr(i, end - i));
                i = end;
                statementStart = false;
                previous = L"\"";
                continue;
            }
            if (c == L'-' && next == L'-') {
                std::size_t end = m_text.find(L'\n', i);
                end = end == std::wstring_view::npos ? m_text.size() : end;
                out.append(m_text.substr(i, end - i));
                i = end;
                continue;
            }
            if (c == L'/' && next == L'*') {
                std::size_t const end = SkipBlockComment(i);
                out.append(m_text.substr(i, end - i));
                i = end;
                continue;
            }
            if (c == L'?') {
                out += L'$';
                out += std::to_wstring(++m_markers);
                ++i;
                statementStart = false;
                previous.clear();
                continue;
            }
            if (c == L'[')
                return Refuse(refusal, "[identifier]");
            if (c == L'@')
                return Refuse(refusal, "@variable");
            if (c == L'{' || c == L'}')
                return Refuse(refusal, "{ escape }");
            if (c == L';') {
                statementStart = true;
                previous.clear();
                beforePrevious.clear();
                out += c;
                ++i;
                continue;
            }
            if (IsWordStart(c)) {
                std::size_t end = i + 1;
                while (end < m_text.size() && IsWordPart(m_text[end]))
                    ++end;
                std::wstring const word = Lower(m_text.substr(i, end - i));
                std::size_t after = end;
                while (after < m_text.size() && std::iswspace(static_cast<wint_t>(m_text[after])))
                    ++after;
                wchar_t const following = after < m_text.size() ? m_text[after] : L'\0';
                if (char const* form = SqlServerForm(word, previous, beforePrevious, following, statementStart))
                    return Refuse(refusal, form);
                out.append(m_text.substr(i, end - i));
                i = end;
                statementStart = false;
                beforePrevious = previous;
                previous = word;
                continue;
            }
            if (!std::iswspace(static_cast<wint_t>(c))) {
                statementStart = false;
                if (c != L'(')
                    previous.clear();
            }
            out += c;
            ++i;
        }
        return true;
    }

private:
    static bool Refuse(std::string& refusal, char const* form)
    {
        refusal = form;
        return false;
    }

    // Recognises what only SQL Server's dialect writes; null when the word is
    // plain SQL.
    static char const* SqlServerForm(std::wstring const& word, std::wstring const& previous,
                                     std::wstring const& beforePrevious, wchar_t following, bool statementStart)
    {
        if (word == L"top" && (previous == L"select" || previous == L"distinct"))
            return "top";
        if ((word == L"dateadd" || word == L"datediff") && following == L'(')
            return "dateadd/datediff";
        if (word == L"master" && following == L'.')
            return "master.";
        if (word == L"identity_insert")
            return "set identity_insert";
        if (word == L"nocheck")
            return "nocheck constraint";
        if (word == L"snapshot" && previous == L"level" && beforePrevious == L"isolation")
            return "isolation level snapshot";
        if (word == L"nolock")
            return "nolock";
        if (word == L"filename")
            return "database file clause";
        if (statementStart &&
            (word == L"declare" || word == L"exec" || word == L"execute" || word == L"use" || word == L"go" ||
             word == L"enable" || word == L"disable" || word == L"print" || word == L"raiserror"))
            return "T-SQL statement";
        return nullptr;
    }

    std::size_t SkipQuoted(std::size_t start, wchar_t quote) const
    {
        std::size_t i = start + 1;
        while (i < m_text.size()) {
            if (m_text[i] == quote) {
                if (i + 1 < m_text.size() && m_text[i + 1] == quote) {
                    i += 2;
                    continue;
                }
                return i + 1;
            }
            ++i;
        }
        return m_text.size();
    }

    // Block comments nest, on both servers.
    std::size_t SkipBlockComment(std::size_t start) const
    {
        int depth = 0;
        std::size_t i = start;
        while (i < m_text.size()) {
            if (m_text[i] == L'/' && i + 1 < m_text.size() && m_text[i + 1] == L'*') {
                ++depth;
                i += 2;
            } else if (m_text[i] == L'*' && i + 1 < m_text.size() && m_text[i + 1] == L'/') {
                i += 2;
                if (--depth == 0)
                    return i;
            } else
                ++i;
        }
        return m_text.size();
    }

    std::wstring_view m_text;
    int& m_markers;
};

std::wstring_view Trim(std::wstring_view text)
{
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.back())))
        text.remove_suffix(1);
    return text;
}

// "{ call name [( args )] }" as "call name(args)".
bool RewriteCallEscape(std::wstring_view text, DialectResult& result)
{
    std::wstring_view body = Trim(text.substr(1, text.size() - 2));
    if (!body.empty() && body.front() == L'?') {
        result.refusal = "{ ? = call } (a procedure's return value)";
        return false;
    }
    if (body.size() < 5 || Lower(body.substr(0, 4)) != L"call" || !std::iswspace(static_cast<wint_t>(body[4]))) {
        result.refusal = "{ escape }";
        return false;
    }
    body = Trim(body.substr(4));
    std::size_t nameEnd = 0;
    while (nameEnd < body.size() && (IsWordPart(body[nameEnd]) || body[nameEnd] == L'.' || body[nameEnd] == L'"'))
        ++nameEnd;
    std::wstring_view const name = body.substr(0, nameEnd);
    if (name.empty() || (!IsWordStart(name.front()) && name.front() != L'"')) {
        result.refusal = "{ call } without a procedure name";
        return false;
    }
    std::wstring_view args = Trim(body.substr(nameEnd));
    if (!args.empty()) {
        if (args.front() != L'(' || args.back() != L')') {
            result.refusal = "{ call } with a malformed argument list";
            return false;
        }
        args = args.substr(1, args.size() - 2);
    }
    std::wstring out = L"call " + std::wstring(name) + L"(";
    std::wstring rewritten;
    if (!Rewriter(args, result.markers).Run(rewritten, result.refusal))
        return false;
    out += std::wstring(Trim(rewritten));
    out += L")";
    result.text = Utf8(out);
    result.procedureCall = true;
    result.ok = true;
    return true;
}

} // namespace

DialectResult RewriteStatement(std::wstring const& text)
{
    DialectResult result;
    std::wstring_view const trimmed = Trim(text);
    if (!trimmed.empty() && trimmed.front() == L'{' && trimmed.back() == L'}' && trimmed.size() >= 2) {
        RewriteCallEscape(trimmed, result);
        if (!result.ok)
            result.markers = 0;
        return result;
    }
    std::wstring out;
    if (!Rewriter(text, result.markers).Run(out, result.refusal)) {
        result.markers = 0;
        return result;
    }
    result.text = Utf8(out);
    result.ok = true;
    return result;
}

std::shared_ptr<DialectResult const> RewriteStatementCached(std::wstring const& text)
{
    // The system's statement texts are a fixed set (values never enter them);
    // the bound only keeps a runaway caller from growing the cache forever.
    constexpr std::size_t kMaxEntries = 20000;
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
    if (cache.size() >= kMaxEntries)
        cache.clear();
    cache.emplace(text, result);
    return result;
}

} // namespace oledb
