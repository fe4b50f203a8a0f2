#include "pg_dialect_statements.h"

#include <cwctype>

#include "pg_dialect_rewrite.h"
#include "pg_text.h"

namespace oledb {
namespace {

class StatementReader {
public:
    StatementReader(std::wstring_view text, std::vector<Token> const& tokens, DialectResult& result)
        : m_text(text), m_tokens(tokens), m_result(result)
    {
        for (std::size_t i = 0; i < tokens.size(); ++i)
            if (IsSignificant(tokens[i].kind))
                m_significant.push_back(i);
        // A statement the system writes after a ";" of its own.
        while (m_first < m_significant.size() && IsPunct(m_first, L';'))
            ++m_first;
    }

    bool Read()
    {
        std::wstring const w0 = Word(0), w1 = Word(1);
        if (w0 == L"use")
            return Use();
        if (w0 == L"create" && w1 == L"database")
            return CreateDatabase();
        if (w0 == L"drop" && w1 == L"database")
            return DropDatabase();
        if (w0 == L"backup")
            return Backup();
        if (w0 == L"alter" && w1 == L"database")
            return AlterDatabase();
        if (w0 == L"alter" && w1 == L"login")
            return AlterLogin();
        if (w0 == L"alter" && w1 == L"table")
            return AlterTable();
        if (w0 == L"set")
            return Set();
        if (w0 == L"enable" || w0 == L"disable")
            return Trigger(w0 == L"enable");
        if (w0 == L"execute" || w0 == L"exec")
            return Execute();
        return false;
    }

private:
    std::size_t Count() const { return m_significant.size() - m_first; }
    Token const& At(std::size_t k) const { return m_tokens[m_significant[m_first + k]]; }
    std::wstring_view Raw(Token const& t) const { return m_text.substr(t.begin, t.end - t.begin); }
    bool IsPunct(std::size_t absolute, wchar_t c) const
    {
        Token const& t = m_tokens[m_significant[absolute]];
        return t.kind == TokenKind::Punct && m_text[t.begin] == c;
    }
    bool Punct(std::size_t k, wchar_t c) const { return k < Count() && IsPunct(m_first + k, c); }
    std::wstring Word(std::size_t k) const
    {
        return k < Count() && At(k).kind == TokenKind::Word ? Lowered(Raw(At(k))) : std::wstring();
    }
    bool IsName(std::size_t k) const
    {
        if (k >= Count())
            return false;
        TokenKind const kind = At(k).kind;
        return kind == TokenKind::Word || kind == TokenKind::QuotedIdent ||
               (kind == TokenKind::BracketIdent && At(k).terminated);
    }
    std::string Name(std::size_t k) const { return Utf8(IdentifierName(m_text, At(k))); }
    // Significant tokens up to k, with a ";" at the end allowed.
    bool EndsAt(std::size_t k) const { return Count() == k || (Count() == k + 1 && Punct(k, L';')); }

    bool Refuse(char const* form)
    {
        m_result.refusal = form;
        return true;
    }
    bool Action(DialectAction action, std::string text = {})
    {
        m_result.action = action;
        m_result.text = std::move(text);
        m_result.ok = true;
        return true;
    }

    // USE "db": the provider reconnects the session.
    bool Use()
    {
        if (!IsName(1) || !EndsAt(2))
            return Refuse("USE");
        m_result.database = Name(1);
        return Action(DialectAction::UseDatabase);
    }

    bool CreateDatabase()
    {
        if (!IsName(2))
            return Refuse("CREATE DATABASE");
        m_result.database = Name(2);
        std::string text = "CREATE DATABASE " + Utf8(QuoteIdentifier(IdentifierName(m_text, At(2))));
        std::wstring const next = Word(3);
        // The file clauses name SQL Server's files: PostgreSQL places its own.
        if (!EndsAt(3) && next != L"on" && next != L"log")
            return Refuse("CREATE DATABASE clause");
        return Action(DialectAction::CreateDatabase, text);
    }

    bool DropDatabase()
    {
        if (!IsName(2) || !EndsAt(3))
            return Refuse("DROP DATABASE");
        m_result.database = Name(2);
        return Action(DialectAction::DropDatabase,
                      "DROP DATABASE " + Utf8(QuoteIdentifier(IdentifierName(m_text, At(2)))));
    }

    // BACKUP DATABASE [x] TO DISK = N'file' [WITH ...]: its options speak of
    // tapes and media sets; the dump is always a new whole file.
    bool Backup()
    {
        if (Word(1) != L"database" || !IsName(2) || Word(3) != L"to" || Word(4) != L"disk" || !Punct(5, L'=') ||
            Count() < 7 || (At(6).kind != TokenKind::NString && At(6).kind != TokenKind::String) ||
            !At(6).terminated || !(EndsAt(7) || Word(7) == L"with"))
            return Refuse("BACKUP");
        m_result.database = Name(2);
        m_result.file = StringValue(m_text, At(6));
        return Action(DialectAction::BackupDatabase);
    }

    bool AlterDatabase()
    {
        if (!IsName(2))
            return false;
        std::wstring const verb = Word(3);
        if (verb == L"collate") {
            if (!IsName(4) || !EndsAt(5))
                return Refuse("alter database");
            m_result.database = Name(2);
            m_result.value = Name(4);
            return Action(DialectAction::DatabaseCollation);
        }
        if (verb != L"set")
            return false; // PostgreSQL's own forms (RENAME, OWNER, ...)
        std::wstring const option = Word(4);
        if (Word(5) == L"to" || Punct(5, L'='))
            return false; // a setting of PostgreSQL
        m_result.database = Name(2);
        if (option == L"allow_snapshot_isolation" || option == L"read_committed_snapshot") {
            std::wstring const value = Word(5);
            if ((value != L"on" && value != L"off") || !EndsAt(6))
                return Refuse("alter database");
            m_result.option = Utf8(option);
            m_result.value = Utf8(value);
            m_result.on = value == L"on";
            return Action(DialectAction::DatabaseOption);
        }
        if (option == L"single_user" &&
            (EndsAt(5) || (Word(5) == L"with" && Word(6) == L"rollback" && Word(7) == L"immediate" && EndsAt(8))))
            return Action(DialectAction::SingleUser);
        return Refuse("alter database");
    }

    bool AlterLogin()
    {
        std::wstring const verb = Word(3);
        if (!IsName(2) || (verb != L"enable" && verb != L"disable") || !EndsAt(4))
            return Refuse("ALTER LOGIN");
        std::wstring const text = L"ALTER ROLE " + QuoteIdentifier(IdentifierName(m_text, At(2))) +
                                  (verb == L"enable" ? L" LOGIN" : L" NOLOGIN");
        return Action(DialectAction::None, Utf8(text));
    }

    // alter table t [with check|nocheck] nocheck|check constraint k|all
    bool AlterTable()
    {
        if (!IsName(2))
            return false;
        std::size_t k = 3;
        if (Word(k) == L"with" && (Word(k + 1) == L"check" || Word(k + 1) == L"nocheck"))
            k += 2;
        std::wstring const verb = Word(k);
        if ((verb != L"check" && verb != L"nocheck") || Word(k + 1) != L"constraint")
            return false;
        if (!IsName(k + 2) || !EndsAt(k + 3))
            return Refuse("check constraint");
        m_result.table = Name(2);
        m_result.constraint = At(k + 2).kind == TokenKind::Word && Word(k + 2) == L"all" ? "" : Name(k + 2);
        m_result.on = verb == L"check";
        return Action(DialectAction::ConstraintCheck);
    }

    bool Set()
    {
        std::wstring const w1 = Word(1);
        if (w1 == L"transaction" && Word(2) == L"isolation" && Word(3) == L"level" && Word(4) == L"snapshot") {
            if (!EndsAt(5))
                return Refuse("isolation level snapshot");
            return Action(DialectAction::SnapshotIsolation, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
        }
        if (w1 == L"identity_insert") {
            std::wstring const value = Word(3);
            if (!IsName(2) || (value != L"on" && value != L"off") || !EndsAt(4))
                return Refuse("set identity_insert");
            m_result.table = Name(2);
            m_result.on = value == L"on";
            return Action(DialectAction::IdentityInsert);
        }
        std::wstring const value = Word(2);
        if (!w1.empty() && (value == L"on" || value == L"off"))
            return Refuse("set option"); // SQL Server's session switches
        return false;
    }

    // [;]disable|enable trigger tr|all on t
    bool Trigger(bool enable)
    {
        if (Word(1) != L"trigger")
            return false;
        if (!IsName(2) || Word(3) != L"on" || !IsName(4) || !EndsAt(5))
            return Refuse("enable/disable trigger");
        m_result.trigger = At(2).kind == TokenKind::Word && Word(2) == L"all" ? "" : Name(2);
        m_result.table = Name(4);
        m_result.on = enable;
        return Action(DialectAction::TriggerSwitch);
    }

    // execute [master.]schema.proc a, b: a call of the schema's function,
    // whose rows (sp_who, ...) come back as the statement's rowset.
    bool Execute()
    {
        if (Punct(1, L'('))
            return Refuse("execute of a text");
        std::size_t k = 1;
        std::wstring name;
        if (Word(k) == L"master" && Punct(k + 1, L'.'))
            k += 2;
        while (true) {
            if (!IsName(k))
                return Refuse("execute");
            Token const& t = At(k);
            name += t.kind == TokenKind::BracketIdent ? QuoteIdentifier(IdentifierName(m_text, t))
                                                      : std::wstring(Raw(t));
            ++k;
            if (!Punct(k, L'.'))
                break;
            name += L'.';
            ++k;
        }
        std::size_t const argsFrom = k < Count() ? m_significant[m_first + k] : m_tokens.size();
        // The arguments stand apart from the name ("p[x]" is no argument list).
        if (k < Count() && At(k).begin == At(k - 1).end && !Punct(k, L';'))
            return Refuse("execute");
        std::size_t argsTo = m_tokens.size();
        if (Count() > k && Punct(Count() - 1, L';'))
            argsTo = m_significant.back();
        RewriteState state;
        std::wstring args;
        if (!RewriteTokens(m_text, m_tokens, argsFrom, argsTo, false, state, args, m_result.refusal))
            return true;
        while (!args.empty() && std::iswspace(static_cast<wint_t>(args.back())))
            args.pop_back();
        for (std::size_t c = argsFrom; c < argsTo; ++c)
            if (m_tokens[c].kind == TokenKind::Punct && m_text[m_tokens[c].begin] == L';')
                return Refuse("T-SQL statement");
        m_result.markers = state.markers;
        return Action(DialectAction::None, Utf8(L"select * from " + name + L"(" + args + L")"));
    }

    std::wstring_view m_text;
    std::vector<Token> const& m_tokens;
    DialectResult& m_result;
    std::vector<std::size_t> m_significant; // indices of the significant tokens
    std::size_t m_first = 0;                // into m_significant
};

} // namespace

bool ReadStatementForm(std::wstring_view text, std::vector<Token> const& tokens, DialectResult& result)
{
    return StatementReader(text, tokens, result).Read();
}

} // namespace oledb
