// The server mode: the Oracle provider contract over PostgreSQL. One database
// stands for the instance; an Oracle user is a login role owning the schema
// of its name and listed in the instance's catalogue (tarvish.users); an
// Oracle role is a role without login that is no user. The administrative
// connect prepares that catalogue and the views dba_roles and dba_users.

#include <libpq-fe.h>

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dbc/dbc.h"
#include "dbc/exceptions.h"
#include "dbc/fields.h"
#include "ko/strings.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "qe/secure_buf.h"
#include "script_text.h"
#include "tarvish_modes.h"

namespace tarvish {
namespace {

std::string Utf8(std::wstring const& text) { return text.empty() ? std::string() : as_string(text, CP_UTF8); }

std::wstring WideOfUtf8(std::string const& text) { return text.empty() ? std::wstring() : as_wstring(text, CP_UTF8); }

void Wipe(std::string& text)
{
    if (!text.empty())
        ::SecureZeroMemory(text.data(), text.size());
    text.clear();
}

dbc::DbError ClassOfState(std::string const& state)
{
    if (state == "28P01" || state == "28000")
        return dbc::DbError::LoginFailed;
    if (state == "40P01")
        return dbc::DbError::DeadlockVictim;
    if (state == "23505")
        return dbc::DbError::DuplicateKey;
    if (state.compare(0, 2, "08") == 0 || state == "57P01")
        return dbc::DbError::ConnectionBroken;
    return dbc::DbError::Other;
}

[[noreturn]] void RaiseServerError(dbc::DbError kind, std::string const& message, std::string const& state,
                                   std::string const& statement)
{
    dbc::CDbNativeException error;
    error.put_value("DbError", _value_t(static_cast<int>(kind)));
    error.put_value("Description", _value_t(WideOfUtf8(message)));
    if (!state.empty())
        error.put_value("SQLSTATE", _value_t(state));
    if (!statement.empty())
        error.put_value("SQL", _value_t(WideOfUtf8(statement)));
    throw error;
}

// The server's message without its trailing line break.
std::string Trimmed(char const* text)
{
    std::string out = text ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

struct ResultDeleter {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The result when it succeeded; the server's error otherwise.
Result Checked(PGconn* link, PGresult* raw, std::string const& statement)
{
    Result result(raw);
    ExecStatusType const status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY)
        return result;
    if (!result) {
        bool const broken = PQstatus(link) != CONNECTION_OK;
        RaiseServerError(broken ? dbc::DbError::ConnectionBroken : dbc::DbError::Other,
                         Trimmed(PQerrorMessage(link)), "", statement);
    }
    char const* const state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    char const* const primary = PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
    std::string const message = primary ? std::string(primary) : Trimmed(PQresultErrorMessage(result.get()));
    std::string const code = state ? state : "";
    dbc::DbError const kind = PQstatus(link) != CONNECTION_OK ? dbc::DbError::ConnectionBroken : ClassOfState(code);
    RaiseServerError(kind, message, code, statement);
}

// An identifier as the server takes it unquoted: upper case; one in double
// quotes as it stands, doubled quotes inside it single.
std::string OracleName(std::wstring const& name)
{
    if (name.size() >= 2 && name.front() == L'"' && name.back() == L'"') {
        std::wstring inner;
        for (std::size_t i = 1; i + 1 < name.size(); ++i) {
            inner += name[i];
            if (name[i] == L'"' && i + 2 < name.size() && name[i + 1] == L'"')
                ++i;
        }
        return Utf8(inner);
    }
    std::wstring upper = name;
    for (wchar_t& c : upper)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return Utf8(upper);
}

// The instance's catalogue of users and the dictionary views over it.
char const kPrepareInstance[] =
    "create schema if not exists tarvish;"
    "create table if not exists tarvish.users (username text primary key, default_tablespace text not null, "
    "temporary_tablespace text not null, profile text not null);"
    "create or replace view public.dba_roles as select r.rolname::text as \"ROLE\" from pg_roles r "
    "where not r.rolcanlogin and r.rolname !~ '^pg_' "
    "and not exists (select 1 from tarvish.users u where u.username = r.rolname);"
    "create or replace view public.dba_users as select u.username::text as \"USERNAME\", "
    "case when r.rolcanlogin then 'OPEN' else 'LOCKED' end::text as \"ACCOUNT_STATUS\", "
    "u.default_tablespace::text as \"DEFAULT_TABLESPACE\", u.temporary_tablespace::text as \"TEMPORARY_TABLESPACE\", "
    "u.profile::text as \"PROFILE\" from tarvish.users u join pg_roles r on r.rolname = u.username;"
    "grant usage on schema tarvish to public;"
    "grant select on tarvish.users, public.dba_roles, public.dba_users to public;"
    "do $$ begin if not exists (select 1 from pg_roles where rolname = 'CONNECT') then "
    "create role \"CONNECT\"; end if; end $$;";

class CServerConnection : public dbc::CDbConnection {
public:
    ~CServerConnection() override { Close(); }

    void BeginTransaction() override { Run("begin"); }
    void CommitTransaction() override { Run("commit"); }
    void RollbackTransaction() override { Run("rollback"); }

    // An Oracle instance has no catalog: the location is not used.
    void Connect(std::wstring const& dataSource, std::wstring const& user, qe::SecureBuf<wchar_t> const& password,
                 std::wstring const&) override
    {
        Open(dataSource, user, password);
    }
    void Connect(std::wstring const&, std::wstring const&) override
    {
        throw dbc::CDbLibraryException(dbc::LibError::NotSupported);
    }
    void ConnectForInstall(std::wstring const& dataSource, std::wstring const& user,
                           qe::SecureBuf<wchar_t> const& password, std::wstring const&) override
    {
        Open(dataSource, user, password);
        // Once per instance: an administrator without the right to make it
        // still connects to an instance that has it.
        Result const prepared = Run("select to_regclass('tarvish.users') is not null and to_regclass('public.dba_roles') "
                                    "is not null and to_regclass('public.dba_users') is not null");
        if (PQgetvalue(prepared.get(), 0, 0)[0] != 't')
            Run(kPrepareInstance);
    }
    dbc::CDbCommand* CreateCommand(_bstr_t const& text) override;
    void Disconnect() override { Close(); }
    dbc::EnumServerType GetServerType() override { return dbc::ServerTypeOracle; }
    void Reconnect() override
    {
        if (m_dataSource.empty())
            RaiseServerError(dbc::DbError::ConnectionBroken, "The connection was never opened.", "", "");
        qe::SecureBuf<wchar_t> const password = m_password;
        std::wstring const dataSource = m_dataSource;
        std::wstring const user = m_user;
        Open(dataSource, user, password);
    }
    void SetRestoreConnection(bool on) override { m_restore = on; }
    bool RestoreConnection(EGeneric const& error) override
    {
        if (!m_restore)
            return false;
        _value_t const kind = error.get_value("DbError");
        if (!kind.has_value() || kind.as_wstring() != std::to_wstring(static_cast<int>(dbc::DbError::ConnectionBroken)))
            return false;
        Reconnect();
        return true;
    }

    PGconn* Link() const
    {
        if (!m_link || PQstatus(m_link) != CONNECTION_OK)
            RaiseServerError(dbc::DbError::ConnectionBroken, "The connection to the server is not open.", "", "");
        return m_link;
    }

    Result Run(std::string const& statement) { return Checked(Link(), PQexec(Link(), statement.c_str()), statement); }

    Result Run(std::string const& statement, std::vector<std::string> const& parameters)
    {
        std::vector<char const*> values;
        for (std::string const& p : parameters)
            values.push_back(p.c_str());
        PGconn* const link = Link();
        return Checked(link,
                       PQexecParams(link, statement.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                    nullptr, nullptr, 0),
                       statement);
    }

    std::string Identifier(std::string const& name) const
    {
        char* const quoted = PQescapeIdentifier(Link(), name.c_str(), name.size());
        if (!quoted)
            RaiseServerError(dbc::DbError::Other, Trimmed(PQerrorMessage(Link())), "", "");
        std::string out = quoted;
        PQfreemem(quoted);
        return out;
    }

    std::string Literal(std::string const& text) const
    {
        char* const quoted = PQescapeLiteral(Link(), text.c_str(), text.size());
        if (!quoted)
            RaiseServerError(dbc::DbError::Other, Trimmed(PQerrorMessage(Link())), "", "");
        std::string out = quoted;
        PQfreemem(quoted);
        return out;
    }

private:
    void Close() noexcept
    {
        if (m_link)
            PQfinish(m_link);
        m_link = nullptr;
    }

    void Open(std::wstring const& dataSource, std::wstring const& user, qe::SecureBuf<wchar_t> const& password)
    {
        Close();
        std::optional<Address> const address = ParseAddress(dataSource);
        if (!address)
            RaiseServerError(dbc::DbError::ServerNotReachable,
                             "The address \"" + Utf8(dataSource) +
                                 "\" is not of the form host[:port]/service this provider reaches.",
                             "", "");
        std::string const login = OracleName(user);
        std::string secret;
        {
            qe::SecurePlainText<wchar_t> const plain = password.GetPlainText();
            secret = Utf8(std::wstring(plain.Data(), plain.Length()));
        }
        std::vector<char const*> keywords{"host", "dbname", "user", "client_encoding", "application_name",
                                          "connect_timeout", "options"};
        std::vector<char const*> values{address->host.c_str(), address->service.c_str(), login.c_str(), "UTF8",
                                        "Tarvish", "15", "-c TimeZone=UTC"};
        if (!address->port.empty()) {
            keywords.push_back("port");
            values.push_back(address->port.c_str());
        }
        if (!secret.empty()) {
            keywords.push_back("password");
            values.push_back(secret.c_str());
        }
        keywords.push_back(nullptr);
        values.push_back(nullptr);
        PGconn* const link = PQconnectdbParams(keywords.data(), values.data(), 0);
        Wipe(secret);
        if (!link || PQstatus(link) != CONNECTION_OK) {
            std::string const message = Trimmed(link ? PQerrorMessage(link) : "out of memory");
            if (link)
                PQfinish(link);
            bool const refused = message.find("authentication failed") != std::string::npos ||
                                 message.find("not permitted to log in") != std::string::npos;
            RaiseServerError(refused ? dbc::DbError::LoginFailed : dbc::DbError::ServerNotReachable, message, "",
                             "");
        }
        m_link = link;
        m_dataSource = dataSource;
        m_user = user;
        m_password = password;
    }

    PGconn* m_link = nullptr;
    std::wstring m_dataSource;
    std::wstring m_user;
    qe::SecureBuf<wchar_t> m_password;
    bool m_restore = false;
};

// One bound field: how to give its value as a parameter and how to take a
// column's text into it.
struct BoundField {
    void* field;
    std::optional<std::string> (*read)(void const* field);
    void (*write)(void* field, char const* text); // text null for NULL
};

template <class V>
V ParsedNumber(char const* text)
{
    char* end = nullptr;
    errno = 0;
    long long const value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        throw dbc::CDbLibraryException(dbc::LibError::UnsupportedValueKind);
    return static_cast<V>(value);
}

template <class V>
std::string TextOfValue(V const& value)
{
    if constexpr (std::is_same_v<V, bool>)
        return value ? "true" : "false";
    else if constexpr (std::is_same_v<V, _bstr_t>)
        return Utf8(value.wstr());
    else
        return std::to_string(value);
}

template <class V>
V ValueOfText(char const* text)
{
    if constexpr (std::is_same_v<V, bool>)
        return text[0] == 't' || text[0] == 'T' || text[0] == '1';
    else if constexpr (std::is_same_v<V, _bstr_t>)
        return _bstr_t(std::wstring_view(WideOfUtf8(text)));
    else
        return ParsedNumber<V>(text);
}

template <class Field>
std::optional<std::string> ReadField(void const* field)
{
    auto const* f = static_cast<Field const*>(field);
    if (f->IsNull())
        return std::nullopt;
    return TextOfValue(f->GetValue());
}

template <class Field, int N>
void WriteField(void* field, char const* text)
{
    auto* f = static_cast<Field*>(field);
    if (!text) {
        if constexpr (N == 0)
            throw dbc::CDbLibraryException(dbc::LibError::NullInNonNullField);
        else
            f->SetNull();
        return;
    }
    f->SetValue(ValueOfText<typename Field::value_type>(text));
}

class CServerCommand : public dbc::CDbCommand {
public:
    CServerCommand(CServerConnection& connection, _bstr_t const& text)
        : dbc::CDbCommand(text), m_connection(connection), m_statement(ServerMarkers(Utf8(text.wstr())))
    {
    }

    void Close() override
    {
        m_result.reset();
        m_row = -1;
    }
    void Unsupported(void*, void*, void*) override { throw dbc::CDbLibraryException(dbc::LibError::NotSupported); }
    unsigned long long Execute() override
    {
        m_result.reset();
        m_row = -1;
        std::vector<std::optional<std::string>> texts;
        for (BoundField const& p : m_parameters)
            texts.push_back(p.read(p.field));
        std::vector<char const*> values;
        for (auto const& t : texts)
            values.push_back(t ? t->c_str() : nullptr);
        PGconn* const link = m_connection.Link();
        m_result = Checked(link,
                           PQexecParams(link, m_statement.c_str(), static_cast<int>(values.size()), nullptr,
                                        values.data(), nullptr, nullptr, 0),
                           m_statement);
        char const* const count = PQcmdTuples(m_result.get());
        return count && *count ? std::strtoull(count, nullptr, 10) : 0;
    }
    void GetResultMessage(std::wstring& message) override { message.clear(); }
    bool Fetch() override
    {
        if (!m_result || m_row + 1 >= PQntuples(m_result.get()))
            return false;
        ++m_row;
        int const columns = PQnfields(m_result.get());
        for (std::size_t i = 0; i < m_columns.size(); ++i) {
            int const c = static_cast<int>(i);
            if (c >= columns)
                throw dbc::CDbLibraryException(dbc::LibError::ColumnOutOfRange);
            m_columns[i].write(m_columns[i].field,
                               PQgetisnull(m_result.get(), m_row, c) ? nullptr : PQgetvalue(m_result.get(), m_row, c));
        }
        return true;
    }
    bool NextResult() override { return false; }

#define TARVISH_SERVER_FIELD(Kind)                                                                               \
    void BindColumn(dbc::Kind<0>& field, _bstr_t const&) override                                             \
    {                                                                                                           \
        m_columns.push_back({&field, &ReadField<dbc::Kind<0>>, &WriteField<dbc::Kind<0>, 0>});                \
    }                                                                                                           \
    void BindColumn(dbc::Kind<1>& field, _bstr_t const&) override                                             \
    {                                                                                                           \
        m_columns.push_back({&field, &ReadField<dbc::Kind<1>>, &WriteField<dbc::Kind<1>, 1>});                \
    }                                                                                                           \
    void BindParameter(dbc::Kind<0>& field, ULONG direction) override                                         \
    {                                                                                                           \
        Input(direction);                                                                                       \
        m_parameters.push_back({&field, &ReadField<dbc::Kind<0>>, &WriteField<dbc::Kind<0>, 0>});             \
    }                                                                                                           \
    void BindParameter(dbc::Kind<1>& field, ULONG direction) override                                         \
    {                                                                                                           \
        Input(direction);                                                                                       \
        m_parameters.push_back({&field, &ReadField<dbc::Kind<1>>, &WriteField<dbc::Kind<1>, 1>});             \
    }
    TARVISH_SERVER_FIELD(CDbFieldUnsignedInteger)
    TARVISH_SERVER_FIELD(CDbFieldText)
    TARVISH_SERVER_FIELD(CDbFieldString)
    TARVISH_SERVER_FIELD(CDbFieldLongInteger)
    TARVISH_SERVER_FIELD(CDbFieldInteger)
    TARVISH_SERVER_FIELD(CDbFieldBoolean)
#undef TARVISH_SERVER_FIELD

    // Times, streams, blobs and binary values this provider does not carry.
#define TARVISH_SERVER_REFUSED(Kind)                                                                             \
    void BindColumn(dbc::Kind<0>&, _bstr_t const&) override { Refuse(); }                                     \
    void BindColumn(dbc::Kind<1>&, _bstr_t const&) override { Refuse(); }                                     \
    void BindParameter(dbc::Kind<0>&, ULONG) override { Refuse(); }                                           \
    void BindParameter(dbc::Kind<1>&, ULONG) override { Refuse(); }
    TARVISH_SERVER_REFUSED(CDbFieldDateTime)
    TARVISH_SERVER_REFUSED(CDbFieldBlobStream)
    TARVISH_SERVER_REFUSED(CDbFieldBlob)
    TARVISH_SERVER_REFUSED(CDbFieldBinary)
#undef TARVISH_SERVER_REFUSED

    int GetColumnAsInteger(ULONG position) override
    {
        char const* const text = Cell(position);
        return text ? ParsedNumber<int>(text) : 0;
    }
    _bstr_t GetColumnText(ULONG position) override
    {
        char const* const text = Cell(position);
        return text ? _bstr_t(std::wstring_view(WideOfUtf8(text))) : _bstr_t();
    }

private:
    [[noreturn]] static void Refuse() { throw dbc::CDbLibraryException(dbc::LibError::NotSupported); }
    static void Input(ULONG direction)
    {
        if (direction & 2)
            throw dbc::CDbLibraryException(dbc::LibError::OutputNotAllowed);
    }
    // The current row's value at the 1-based position; null for NULL.
    char const* Cell(ULONG position) const
    {
        if (!m_result || m_row < 0 || position < 1 || static_cast<int>(position) > PQnfields(m_result.get()))
            throw dbc::CDbLibraryException(dbc::LibError::ColumnOutOfRange);
        int const c = static_cast<int>(position) - 1;
        return PQgetisnull(m_result.get(), m_row, c) ? nullptr : PQgetvalue(m_result.get(), m_row, c);
    }

    CServerConnection& m_connection;
    std::string m_statement;
    std::vector<BoundField> m_parameters;
    std::vector<BoundField> m_columns;
    Result m_result;
    int m_row = -1;
};

dbc::CDbCommand* CServerConnection::CreateCommand(_bstr_t const& text) { return new CServerCommand(*this, text); }

std::string ReadScriptFile(std::wstring const& path)
{
    // Not shared: nobody changes the script while it runs.
    HANDLE const file =
        ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw dbc::CDbLibraryException(dbc::LibError::ScriptNotReadable);
    DWORD high = 0;
    DWORD const size = ::GetFileSize(file, &high);
    std::string bytes;
    bool ok = !(size == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) && high == 0;
    if (ok) {
        bytes.resize(size);
        DWORD read = 0;
        ok = (size == 0 || ::ReadFile(file, bytes.data(), size, &read, nullptr)) && read == size;
    }
    ::CloseHandle(file);
    if (!ok)
        throw dbc::CDbLibraryException(dbc::LibError::ScriptNotReadable);
    return bytes;
}

class CServerTools : public dbc::CDbToolsOracleVirtual {
public:
    explicit CServerTools(CServerConnection* connection)
        : dbc::CDbToolsOracleVirtual(connection), m_server(*connection)
    {
    }

    dbc::EnumObjectState GetUserState(std::wstring const& user) override { return StateOf(OracleName(user)); }

    void LockUser(std::wstring const& user) override { SetLogin(user, false); }
    void UnlockUser(std::wstring const& user) override { SetLogin(user, true); }

    void CreateUser(std::wstring const& user, std::wstring const& password, std::wstring const& defaultTablespace,
                    std::wstring const& temporaryTablespace, std::wstring const& profile) override
    {
        std::string const name = OracleName(user);
        std::string secret = Utf8(password);
        // Only the verifier crosses to the server, never the password itself.
        char* const verifier = PQencryptPasswordConn(m_server.Link(), secret.c_str(), name.c_str(), "scram-sha-256");
        Wipe(secret);
        if (!verifier)
            RaiseServerError(dbc::DbError::Other, Trimmed(PQerrorMessage(m_server.Link())), "", "");
        std::string const literal = m_server.Literal(verifier);
        PQfreemem(verifier);
        std::string const id = m_server.Identifier(name);
        InTransaction([&] {
            m_server.Run("create role " + id + " login password " + literal);
            m_server.Run("create schema " + id + " authorization " + id);
            m_server.Run("insert into tarvish.users (username, default_tablespace, temporary_tablespace, profile) "
                         "values ($1, $2, $3, $4)",
                         {name, OracleName(defaultTablespace), OracleName(temporaryTablespace),
                          profile.empty() ? std::string("DEFAULT") : OracleName(profile)});
        });
    }

    void GrantPrivileges(std::wstring const& user, ULONG privileges) override
    {
        if (privileges & ~ULONG{dbc::OracleSession | dbc::OracleOwnObjects | dbc::OracleCreateSchemas})
            throw dbc::CDbLibraryException(dbc::LibError::NotSupported);
        std::string const name = OracleName(user);
        RequireUser(name);
        std::string const id = m_server.Identifier(name);
        std::string const database = m_server.Identifier(PQdb(m_server.Link()));
        if (privileges & dbc::OracleSession)
            m_server.Run("grant connect, temporary on database " + database + " to " + id);
        if (privileges & dbc::OracleOwnObjects)
            m_server.Run("grant usage, create on schema " + id + " to " + id);
        if (privileges & dbc::OracleCreateSchemas)
            m_server.Run("grant create on database " + database + " to " + id);
    }

    void GrantRole(std::wstring const& user, std::wstring const& role, bool asDefault) override
    {
        // Every granted role is active at login here; none can be held back.
        if (!asDefault)
            throw dbc::CDbLibraryException(dbc::LibError::NotSupported);
        std::string const name = OracleName(user);
        RequireUser(name);
        m_server.Run("grant " + m_server.Identifier(OracleName(role)) + " to " + m_server.Identifier(name));
    }

    void DropUser(std::wstring const& user, bool cascade) override
    {
        std::string const name = OracleName(user);
        RequireUser(name);
        std::string const id = m_server.Identifier(name);
        InTransaction([&] {
            if (cascade)
                m_server.Run("drop owned by " + id + " cascade");
            else
                m_server.Run("drop schema " + id);
            m_server.Run("delete from tarvish.users where username = $1", {name});
            m_server.Run("drop role " + id);
        });
    }

    void CreateRole(std::wstring const& role, int identification, std::wstring const&) override
    {
        if (identification != 0)
            throw dbc::CDbLibraryException(dbc::LibError::NotSupported);
        std::string const name = OracleName(role);
        if (RoleNamed(name))
            return;
        if (StateOf(name) != dbc::ObjectNotFound || LoginNamed(name))
            RaiseServerError(dbc::DbError::Other, "The role name \"" + name + "\" conflicts with a user name.",
                             "42710", "");
        m_server.Run("create role " + m_server.Identifier(name));
    }

    void DropRole(std::wstring const& role) override
    {
        std::string const name = OracleName(role);
        if (!RoleNamed(name))
            RaiseServerError(dbc::DbError::Other, "The role \"" + name + "\" does not exist.", "42704", "");
        std::string const id = m_server.Identifier(name);
        InTransaction([&] {
            // What was granted to it in the instance goes with it.
            m_server.Run("drop owned by " + id);
            m_server.Run("drop role " + id);
        });
    }

    bool RoleExists(std::wstring const& role) override { return RoleNamed(OracleName(role)); }

    bool HaveAdminRights() override
    {
        Result const r = m_server.Run("select rolsuper or rolcreaterole from pg_roles where rolname = current_user");
        return PQntuples(r.get()) == 1 && PQgetvalue(r.get(), 0, 0)[0] == 't';
    }

    void ExecuteScriptFile(std::wstring const& path, void*, DbProgressCallback progress) override
    {
        std::vector<std::string> const blocks = SplitScript(Utf8(as_wstring(ReadScriptFile(path), CP_ACP)));
        int const total = static_cast<int>(blocks.size());
        int done = 0;
        for (std::string const& block : blocks) {
            m_server.Run(block);
            ++done;
            if (progress && !progress(done * 100 / total, 100))
                return;
        }
    }

private:
    template <class Steps>
    void InTransaction(Steps&& steps)
    {
        m_server.Run("begin");
        try {
            steps();
            m_server.Run("commit");
        } catch (...) {
            try {
                m_server.Run("rollback");
            } catch (EGeneric const&) {
                // The first failure is the one to report.
            }
            throw;
        }
    }

    dbc::EnumObjectState StateOf(std::string const& name)
    {
        Result const r = m_server.Run("select r.rolcanlogin from pg_roles r join tarvish.users u on u.username = "
                                      "r.rolname where r.rolname = $1",
                                      {name});
        if (PQntuples(r.get()) == 0)
            return dbc::ObjectNotFound;
        return PQgetvalue(r.get(), 0, 0)[0] == 't' ? dbc::ObjectExists : dbc::ObjectDisabled;
    }

    void RequireUser(std::string const& name)
    {
        if (StateOf(name) == dbc::ObjectNotFound)
            RaiseServerError(dbc::DbError::Other, "The user \"" + name + "\" does not exist.", "42704", "");
    }

    void SetLogin(std::wstring const& user, bool open)
    {
        std::string const name = OracleName(user);
        RequireUser(name);
        m_server.Run("alter role " + m_server.Identifier(name) + (open ? " login" : " nologin"));
    }

    // The dictionary's own question, through a command of the connection.
    bool RoleNamed(std::string const& name)
    {
        SmartPtr<dbc::CDbCommand> command(
            m_server.CreateCommand(_bstr_t(L"select count( * ) from dba_roles where \"ROLE\" = :1")));
        dbc::CDbFieldString<0> parameter{_bstr_t(std::wstring_view(WideOfUtf8(name)))};
        dbc::CDbFieldInteger<1> count;
        command->BindParameter(parameter, 1);
        command->BindColumn(count, _bstr_t());
        command->Execute();
        bool const found = command->Fetch() && !count.IsNull() && count.GetValue() >= 1;
        command->Close();
        return found;
    }

    bool LoginNamed(std::string const& name)
    {
        Result const r = m_server.Run("select 1 from pg_roles where rolname = $1", {name});
        return PQntuples(r.get()) > 0;
    }

    CServerConnection& m_server;
};

class CServerCreator : public dbc::CDbConnectionCreator {
public:
    dbc::CDbConnection* CreateConnection() override { return new CServerConnection; }
    dbc::CDbTools* CreateTools(dbc::CDbConnection* connection) override
    {
        auto* const server = dynamic_cast<CServerConnection*>(connection);
        if (!server)
            throw dbc::CDbLibraryException(dbc::LibError::NotSupported);
        return new CServerTools(server);
    }
    void ClearWriters() override {}
    void SetTraceFile(char const*) override {}
};

} // namespace

dbc::CDbConnectionCreator* NewServerCreator() { return new CServerCreator; }

} // namespace tarvish
