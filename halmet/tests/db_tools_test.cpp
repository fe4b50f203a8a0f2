// The administration tools: what each operation sends and how it reads the
// answers (over a connection that records statements and answers from a
// table), and the script runner and the Compact tools on the program's own
// cluster.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "db_tools_mssql.h"
#include "dbc/dbc.h"
#include "ms_adapters.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "provider_test_helpers.h"
#include "sql_exception.h"
#include "testsupport/pg_cluster.h"

#include "ko/strings.h"
#include "platform/codepage.h"

namespace {

using halmet_test::LibraryError;
using halmet_test::SlotOf;

// A null _bstr_t has no characters to point at, and a std::wstring must not be built from a null
// pointer, so null reads as empty. A comparison through W therefore does not tell null from an
// empty text.
std::wstring W(_bstr_t const& text) { return !text ? std::wstring() : text.wstr(); }

TEST(DbToolsSlots, TheAdministrationInterfacesInTheirOrder)
{
    using V = dbc::CDbToolsMSSQLVirtual;
    // The order of this array is the expected order of the virtual methods. Inserting, removing or
    // moving one in the interface shifts the slots behind it, so both must change together.
    std::ptrdiff_t const server[] = {
        SlotOf(&V::BeginTransaction),   SlotOf(&V::CommitTransaction), SlotOf(&V::RollbackTransaction),
        SlotOf(&V::AddServerRoleMember), SlotOf(&V::AddRoleMember),    SlotOf(&V::BackupToFile),
        SlotOf(&V::BackupToDisk),       SlotOf(&V::DatabaseExists),    SlotOf(&V::GetLoginState),
        SlotOf(&V::CreateDatabase),     SlotOf(&V::CreateSqlLogin),    SlotOf(&V::GrantWindowsLogin),
        SlotOf(&V::CreateRole),         SlotOf(&V::CreateUser),        SlotOf(&V::DropDatabase),
        SlotOf(&V::DropSqlLogin),       SlotOf(&V::RevokeWindowsLogin), SlotOf(&V::DropRole),
        SlotOf(&V::DropUser),           SlotOf(&V::ExecuteScriptFile), SlotOf(&V::GetBackupInfo),
        SlotOf(&V::GetCurrentUser),     SlotOf(&V::GetDatabaseFolder), SlotOf(&V::GetServerVersion),
        SlotOf(&V::IsSysAdmin),         SlotOf(&V::HasOtherSessions),  SlotOf(&V::DropRoleMember),
        SlotOf(&V::RestoreFromFile),    SlotOf(&V::EnableLogin),       SlotOf(&V::UseDatabase),
    };
    // The base's three first; this ABI puts the destructor's two entries
    // (an override of the virtual base's) behind them, then the interface's
    // own in their order.
    std::ptrdiff_t const own = SlotOf(&dbc::CDbTools::RollbackTransaction) + 3;
    // With RollbackTransaction in slot 2, own is 5: AddServerRoleMember (i = 3) is expected in
    // slot 5 and UseDatabase (i = 29) in slot 31.
    for (std::ptrdiff_t i = 0; i < std::ptrdiff_t(std::size(server)); ++i)
        EXPECT_EQ(server[i], i < 3 ? i : own + i - 3) << "slot " << i;
    using CE = dbc::CDbToolsMSSQLCEVirtual;
    // The Compact interface stands on the same base, so its own methods begin at the same slot.
    EXPECT_EQ(SlotOf(&CE::CreateDatabase), own);
    EXPECT_EQ(SlotOf(&CE::Unsupported), own + 1);
    EXPECT_EQ(SlotOf(&CE::ExecuteScriptFile), own + 2);
}

// ---------------------------------------------------------------------------
// A connection that records every executed statement with its string
// parameters and answers fetches from rows given per statement.

using Value = std::variant<std::monostate, std::wstring, int>; // monostate: NULL
using Row = std::vector<Value>;

// One executed statement. Equality covers the text and the parameters in order, so comparing two
// vectors of these also catches a statement that is extra, absent or out of turn.
struct Sent {
    std::wstring text;
    std::vector<std::wstring> parameters;
    bool operator==(Sent const&) const = default;
};

std::ostream& operator<<(std::ostream& out, Sent const& s)
{
    out << std::string(s.text.begin(), s.text.end()) << " (";
    for (std::wstring const& p : s.parameters)
        out << '"' << std::string(p.begin(), p.end()) << "\" ";
    return out << ')';
}

// The state a test shares with the code under test: the test fills answers beforehand, the
// commands append to sent and count fetches, and the test reads both afterwards. Connection and
// commands hold references to it, so it has to outlive them.
struct Server {
    // Rows by text, or by text, "|" and the parameters joined with "|".
    std::map<std::wstring, std::vector<Row>> answers;
    std::vector<Sent> sent;
    // Counts the calls of Fetch, including the one that finds no more rows.
    int fetches = 0;

    // Tries the key with the parameters first and then the bare text, so one statement can answer
    // differently per parameter. With the parameter D\admins the first key is the text followed by
    // |D\admins. Null means that no answer was given; the pointer leads into the map and is good
    // only until that entry changes.
    std::vector<Row> const* Answer(Sent const& s) const
    {
        std::wstring key = s.text;
        for (std::wstring const& p : s.parameters)
            key += L"|" + p;
        auto found = answers.find(key);
        if (found == answers.end())
            found = answers.find(s.text);
        return found == answers.end() ? nullptr : &found->second;
    }
};

// Puts one scripted value into a bound field, converting by the type the field's GetValue returns.
// The alternative in the row must fit the field: a number given for a text field makes std::get
// throw std::bad_variant_access.
template <class Field>
void Store(Field& field, Value const& v)
{
    // Null is handled before the type is looked at, since it can be stored in a field of whatever
    // kind.
    if (std::holds_alternative<std::monostate>(v)) {
        field.SetNull();
        return;
    }
    using T = std::decay_t<decltype(field.GetValue())>;
    if constexpr (std::is_same_v<T, _bstr_t>)
        field.SetValue(_bstr_t(std::get<std::wstring>(v).c_str()));
    else if constexpr (std::is_same_v<T, std::string>) {
        // Each wide character becomes one byte, so L"\x01\x05" arrives as the two bytes 01 05.
        // Characters above 0xFF would lose their upper part.
        std::wstring const& w = std::get<std::wstring>(v);
        field.SetValue(std::string(w.begin(), w.end()));
    } else
        field.SetValue(static_cast<T>(std::get<int>(v)));
}

// A command that never reaches a server. Binding collects the parameter fields and one setter per
// column, Execute records the statement and picks its rows, and Fetch hands the rows to the
// setters one at a time. The bound fields are kept by address, so they must live as long as the
// command is executed and fetched from.
class ScriptedCommand : public dbc::CDbCommand {
public:
    ScriptedCommand(Server& server, _bstr_t const& text) : dbc::CDbCommand(text), m_server(server) {}

    void Close() override {}
    void Unsupported(void*, void*, void*) override {}
    // The parameters are read here and not when they are bound, so a value set between binding and
    // executing is the one recorded.
    unsigned long long Execute() override
    {
        Sent s{W(GetText()), {}};
        for (auto const* p : m_parameters)
            s.parameters.push_back(W(p->GetValue()));
        // Recorded before the answer is looked up, so a statement without a scripted answer still
        // shows in sent. Such a statement succeeds and yields no rows.
        m_server.sent.push_back(s);
        std::vector<Row> const* rows = m_server.Answer(s);
        m_rows = rows ? *rows : std::vector<Row>();
        // Executing again starts at the first row; the rows are a copy, so later changes to
        // answers do not touch a command already executed.
        m_next = 0;
        return 0;
    }
    void GetResultMessage(std::wstring& message) override { message.clear(); }
    bool Fetch() override
    {
        // Counted before the end is tested: three rows read to the end make four fetches.
        ++m_server.fetches;
        if (m_next >= m_rows.size())
            return false;
        Row const& row = m_rows[m_next++];
        // Stops at the shorter of the two lists. A field without a value in the row keeps what it
        // held, and an empty Row counts as a fetched row that sets nothing.
        for (std::size_t i = 0; i < m_columns.size() && i < row.size(); ++i)
            m_columns[i](row[i]);
        return true;
    }
    bool NextResult() override { return false; }

// Writes the four overrides for one field template, with the arguments 0 and 1. A column's setter
// captures the field by reference, and the second argument is ignored: values are matched to
// columns by the order of the BindColumn calls. Parameters of these kinds go to BindOther, which
// fails the test.
#define RECORDING_BINDERS(Field)                                                                               \
    void BindColumn(dbc::Field<0>& f, _bstr_t const&) override                                                 \
    {                                                                                                          \
        m_columns.push_back([&f](Value const& v) { Store(f, v); });                                            \
    }                                                                                                          \
    void BindColumn(dbc::Field<1>& f, _bstr_t const&) override                                                 \
    {                                                                                                          \
        m_columns.push_back([&f](Value const& v) { Store(f, v); });                                            \
    }                                                                                                          \
    void BindParameter(dbc::Field<0>& f, ULONG) override { BindOther(f); }                                     \
    void BindParameter(dbc::Field<1>& f, ULONG) override { BindOther(f); }
    RECORDING_BINDERS(CDbFieldUnsignedInteger)
    RECORDING_BINDERS(CDbFieldText)
    RECORDING_BINDERS(CDbFieldLongInteger)
    RECORDING_BINDERS(CDbFieldInteger)
    RECORDING_BINDERS(CDbFieldBoolean)
    RECORDING_BINDERS(CDbFieldBlob)
    RECORDING_BINDERS(CDbFieldBinary)
#undef RECORDING_BINDERS
    void BindColumn(dbc::CDbFieldString<0>& f, _bstr_t const&) override
    {
        // CDbFieldString is written out instead of using the macro because its <0> form is the one
        // kind accepted as a parameter.
        m_columns.push_back([&f](Value const& v) { Store(f, v); });
    }
    void BindColumn(dbc::CDbFieldString<1>& f, _bstr_t const&) override
    {
        m_columns.push_back([&f](Value const& v) { Store(f, v); });
    }
    // Value has no alternative for a date or a stream, so binding such a column fails the test at
    // once instead of leaving the field silently unset.
    void BindColumn(dbc::CDbFieldDateTime<0>&, _bstr_t const&) override { ADD_FAILURE(); }
    void BindColumn(dbc::CDbFieldDateTime<1>&, _bstr_t const&) override { ADD_FAILURE(); }
    void BindColumn(dbc::CDbFieldBlobStream<0>&, _bstr_t const&) override { ADD_FAILURE(); }
    void BindColumn(dbc::CDbFieldBlobStream<1>&, _bstr_t const&) override { ADD_FAILURE(); }
    // Keeps the address, since the value is read in Execute. The order of these calls becomes the
    // order of the parameters in Sent.
    void BindParameter(dbc::CDbFieldString<0>& f, ULONG direction) override
    {
        EXPECT_EQ(direction, 1u);
        m_parameters.push_back(&f);
    }
    void BindParameter(dbc::CDbFieldString<1>& f, ULONG) override { BindOther(f); }
    void BindParameter(dbc::CDbFieldDateTime<0>& f, ULONG) override { BindOther(f); }
    void BindParameter(dbc::CDbFieldDateTime<1>& f, ULONG) override { BindOther(f); }
    void BindParameter(dbc::CDbFieldBlobStream<0>& f, ULONG) override { BindOther(f); }
    void BindParameter(dbc::CDbFieldBlobStream<1>& f, ULONG) override { BindOther(f); }

    // Scripted rows reach the caller through bound fields alone; code that read columns by number
    // would get 0 or a null text here whatever the row holds.
    int GetColumnAsInteger(ULONG) override { return 0; }
    _bstr_t GetColumnText(ULONG) override { return _bstr_t(); }

private:
    // The tools bind every parameter as a non-null string.
    template <class F>
    void BindOther(F&)
    {
        // Without this the parameter would just be absent from the recorded list, and the later
        // mismatch would not tell why.
        ADD_FAILURE() << "a parameter of another kind than CDbFieldString<0>";
    }

    // A reference to the test's Server, shared with the connection and its other commands.
    Server& m_server;
    std::vector<dbc::CDbFieldString<0>*> m_parameters;
    // One setter per bound column, in binding order; the index is the position of the value in a
    // Row.
    std::vector<std::function<void(Value const&)>> m_columns;
    std::vector<Row> m_rows;
    std::size_t m_next = 0;
};

// A connection whose one real task is to make ScriptedCommand objects on the shared Server.
// Connecting, transactions and reconnecting do nothing and leave no trace in sent, so a test over
// it says nothing about transactions.
class RecordingConnection : public dbc::CDbConnection {
public:
    explicit RecordingConnection(Server& server) : m_server(server) {}
    void BeginTransaction() override {}
    void CommitTransaction() override {}
    void Connect(std::wstring const&, std::wstring const&, qe::SecureBuf<wchar_t> const&,
                 std::wstring const&) override
    {
    }
    void Connect(std::wstring const&, std::wstring const&) override {}
    void ConnectForInstall(std::wstring const&, std::wstring const&, qe::SecureBuf<wchar_t> const&,
                           std::wstring const&) override
    {
    }
    // The command is allocated with new and handed over; the caller has to release it.
    dbc::CDbCommand* CreateCommand(_bstr_t const& text) override { return new ScriptedCommand(m_server, text); }
    void Disconnect() override {}
    // Claims to be SQL Server, the kind of server the tools under test are written for.
    dbc::EnumServerType GetServerType() override { return dbc::ServerTypeMSSQL; }
    void Reconnect() override {}
    void RollbackTransaction() override {}
    void SetRestoreConnection(bool) override {}
    bool RestoreConnection(EGeneric const&) override { return false; }

private:
    Server& m_server;
};

// Has to match the statement the tools send at construction character for character. With another
// spelling the lookup finds no row, and the catalog prefix comes out empty.
constexpr wchar_t kProbe[] = L"select serverproperty( 'ProductVersion' )";

// Tools over a recording connection whose server answers the probe with a
// version (or no row), with the probe itself taken off the record.
struct Recorded {
    // Declared first so that it is built before the connection that refers to it and destroyed
    // after the connection and the tools.
    Server server;
    SmartPtr<RecordingConnection> connection;
    SmartPtr<CDbToolsMSSQL> tools;

    // The default version 15.0.2000.5 leads to the prefix sys, which most expected texts below
    // contain.
    explicit Recorded(std::vector<Row> probe = {Row{std::wstring(L"15.0.2000.5")}})
        : connection(new RecordingConnection(server))
    {
        // Must be in place before the tools are made, because their constructor already asks for
        // the version.
        server.answers[kProbe] = probe;
        tools = SmartPtr<CDbToolsMSSQL>(new CDbToolsMSSQL(connection.get()));
        // From here on sent[0] is the first statement of the operation under test. The probe's
        // answer stays in the map, so the version can be asked for again.
        server.sent.clear();
        server.fetches = 0;
    }
};

// A name that would break any statement it were written into unquoted.
std::wstring const kHostile = L"a]b'c\"d; drop table x; --$$\u00e9\u4e2d";

TEST(DbToolsText, TheVersionProbeChoosesThePrefix)
{
    struct Case {
        // The number before the first dot decides: 9 and 15 give sys, 8 gives dbo, and a text that
        // does not begin with a number gives dbo too. No row at all is a case of its own with an
        // empty prefix, unlike a row whose version is null.
        std::vector<Row> probe;
        wchar_t const* prefix;
    } const cases[] = {
        {{Row{std::wstring(L"15.0.2000.5")}}, L"sys"},
        {{Row{std::wstring(L"9.00.1399.06")}}, L"sys"},
        {{Row{std::wstring(L"8.00.2039")}}, L"dbo"},
        {{Row{std::wstring(L"")}}, L"dbo"},
        {{Row{std::wstring(L"x15")}}, L"dbo"},
        {{Row{Value()}}, L"dbo"}, // a null version reads as empty
        {{}, L""},
    };
    for (Case const& c : cases) {
        Recorded r(c.probe);
        SCOPED_TRACE(std::string(c.prefix, c.prefix + std::wcslen(c.prefix)));
        EXPECT_EQ(W(r.tools->GetCatalogPrefix()), c.prefix);
        // Any operation that names a catalog table would show the prefix in use. With the empty
        // prefix the text reads "from .syslogins".
        r.tools->CreateSqlLogin(L"l", L"p");
        // An assertion and not an expectation, because the next line reads the first element.
        ASSERT_FALSE(r.server.sent.empty());
        EXPECT_EQ(r.server.sent[0].text,
                  std::wstring(L"select sid from ") + c.prefix + L".syslogins where name = ? and isntname = 0");
    }
}

// Each check-then-act operation, with its check answered both ways: what is
// sent, with which parameters, and what it returns.
TEST(DbToolsText, CheckThenActOperations)
{
    std::wstring const h = kHostile;
    using Op = std::function<int(CDbToolsMSSQL&)>;
    // Operations with different return types share one table by returning int: enums and bools are
    // cast, and void ones use the comma operator to give 0. As numbers, a created object is 1, an
    // existing one or an enabled login 2, a disabled login 3 and an unknown login 4.
    struct Case {
        char const* what;
        Op op;
        // The rows for whichever check the operation sends. Empty means that the check finds
        // nothing, which is not the same as a count of 0.
        std::vector<Row> checkAnswer;
        std::vector<Sent> expected;
        int result;
    };
    // The isntname condition keeps SQL logins and Windows logins apart; the two texts differ in
    // nothing else.
    std::wstring const sqlLogin = L"select sid from sys.syslogins where name = ? and isntname = 0";
    std::wstring const winLogin = L"select sid from sys.syslogins where name = ? and isntname = 1";
    std::wstring const role = L"select sid from sys.sysusers where name = ? and issqlrole = 1";
    std::wstring const loginCount = L"select count(*) from sys.syslogins where name = ?";
    std::wstring const userCount = L"select count( * ) from sys.sysusers su where su.name = ?";
    // The role's name is the first parameter and the member's the second, the reverse of
    // AddRoleMember's arguments, hence {r], h} in the cases below. This text and the drop
    // statements carry no catalog prefix.
    std::wstring const members = L"select count( * ) from sysmembers sm inner join sysusers su1 on sm.memberuid = "
                                 L"su1.uid inner join sysusers su2 on sm.groupuid = su2.uid where su2.name = ? and "
                                 L"su1.name = ?";
    std::wstring const pass = L"p'w]\"d;$$\u00fc";
    // That a row exists is what counts for these checks, not its content: the role case with a
    // null sid is also reported as existing.
    Row const sid{std::wstring(L"\x01\x05")};
    // Serves as a count of 0 and, for the login state, as is_disabled = 0, so the same row means
    // "no such login" in one check and "enabled" in another.
    Row const none{0};
    Row const one{1};
    // The argument order differs per procedure: sp_addrolemember and sp_droprolemember take the
    // role first, sp_addsrvrolemember the login first. A server role is a column name in its check
    // and so is quoted there, with sys]admin becoming [sys]]admin], while the procedure gets it as
    // a plain parameter. DropRoleMember sends its statement without a check.
    Case const cases[] = {
        {"new SQL login", [&](auto& t) { return int(t.CreateSqlLogin(h, pass)); }, {},
         {{sqlLogin, {h}}, {L"execute master.dbo.sp_addlogin ?, ?", {h, pass}}}, 1},
        {"existing SQL login", [&](auto& t) { return int(t.CreateSqlLogin(h, pass)); }, {sid},
         {{sqlLogin, {h}}}, 2},
        {"new Windows login", [&](auto& t) { return int(t.GrantWindowsLogin(h)); }, {},
         {{winLogin, {h}}, {L"execute master.dbo.sp_grantlogin ?", {h}}}, 1},
        {"existing Windows login", [&](auto& t) { return int(t.GrantWindowsLogin(h)); }, {sid}, {{winLogin, {h}}}, 2},
        {"new role", [&](auto& t) { return int(t.CreateRole(h)); }, {},
         {{role, {h}}, {L"execute sys.sp_addrole ?", {h}}}, 1},
        {"existing role, its sid null", [&](auto& t) { return int(t.CreateRole(h)); }, {Row{Value()}},
         {{role, {h}}}, 2},
        {"drop a login", [&](auto& t) { return int(t.DropSqlLogin(h)); }, {one},
         {{loginCount, {h}}, {L"execute sp_droplogin ?", {h}}}, 1},
        {"drop no login", [&](auto& t) { return int(t.DropSqlLogin(h)); }, {none}, {{loginCount, {h}}}, 0},
        {"drop no login, no row", [&](auto& t) { return int(t.DropSqlLogin(h)); }, {}, {{loginCount, {h}}}, 0},
        {"revoke a login", [&](auto& t) { return int(t.RevokeWindowsLogin(h)); }, {one},
         {{loginCount, {h}}, {L"execute sp_revokelogin ?", {h}}}, 1},
        {"revoke no login", [&](auto& t) { return int(t.RevokeWindowsLogin(h)); }, {none}, {{loginCount, {h}}}, 0},
        {"drop a user", [&](auto& t) { return t.DropUser(h), 0; }, {one},
         {{userCount, {h}}, {L"execute sp_dropuser ?", {h}}}, 0},
        {"drop no user", [&](auto& t) { return t.DropUser(h), 0; }, {none}, {{userCount, {h}}}, 0},
        {"add a role member", [&](auto& t) { return t.AddRoleMember(h, L"r]"), 0; }, {none},
         {{members, {L"r]", h}}, {L"execute sp_addrolemember ?, ?", {L"r]", h}}}, 0},
        {"a member already", [&](auto& t) { return t.AddRoleMember(h, L"r]"), 0; }, {one},
         {{members, {L"r]", h}}}, 0},
        {"add a server role member", [&](auto& t) { return t.AddServerRoleMember(h, L"sys]admin"), 0; }, {none},
         {{L"select [sys]]admin] from syslogins where loginname = ?", {h}},
          {L"execute sp_addsrvrolemember ?, ?", {h, L"sys]admin"}}},
         0},
        {"a server role member already, or no such login",
         [&](auto& t) { return t.AddServerRoleMember(h, L"sysadmin"), 0; }, {one},
         {{L"select [sysadmin] from syslogins where loginname = ?", {h}}}, 0},
        {"drop a role member", [&](auto& t) { return t.DropRoleMember(h, L"r"), 0; }, {},
         {{L"execute sp_droprolemember ?, ?", {L"r", h}}}, 0},
        {"login state: none", [&](auto& t) { return int(t.GetLoginState(h)); }, {},
         {{L"select is_disabled from sys.server_principals where name = ? and type = 'S'", {h}}}, 4},
        {"login state: disabled", [&](auto& t) { return int(t.GetLoginState(h)); }, {one},
         {{L"select is_disabled from sys.server_principals where name = ? and type = 'S'", {h}}}, 3},
        {"login state: enabled", [&](auto& t) { return int(t.GetLoginState(h)); }, {none},
         {{L"select is_disabled from sys.server_principals where name = ? and type = 'S'", {h}}}, 2},
        {"database exists", [&](auto& t) { return int(t.DatabaseExists(h)); }, {Row{3}},
         {{L"select count(*) from sys.databases where name = ?", {h}}}, 1},
        {"no database", [&](auto& t) { return int(t.DatabaseExists(h)); }, {},
         {{L"select count(*) from sys.databases where name = ?", {h}}}, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server and new tools per case, so nothing recorded or answered in one case reaches
        // the next.
        Recorded r;
        // Every check statement of the table gets the case's answer.
        for (std::wstring const& check : {sqlLogin, winLogin, role, loginCount, userCount, members,
                                          std::wstring(L"select [sys]]admin] from syslogins where loginname = ?"),
                                          std::wstring(L"select [sysadmin] from syslogins where loginname = ?"),
                                          std::wstring(L"select is_disabled from sys.server_principals where name = "
                                                       L"? and type = 'S'"),
                                          std::wstring(L"select count(*) from sys.databases where name = ?")})
            r.server.answers[check] = c.checkAnswer;
        // The answers are keyed by text alone, so Answer falls back to them whatever the
        // parameters are. A wrong parameter then shows as a difference in sent and not as a
        // missing row.
        EXPECT_EQ(c.op(*r.tools), c.result);
        EXPECT_EQ(r.server.sent, c.expected);
    }
}

// Statements that cannot take a parameter quote the name as one identifier
// or literal, whatever it holds.
TEST(DbToolsText, NamesInStatementTextsStayOneToken)
{
    // Inside brackets a closing bracket is doubled, inside double quotes a double quote, inside a
    // literal an apostrophe. For example r]] becomes [r]]]]]: two brackets doubled to four, and
    // one that closes the name. USE takes the double-quoted form, where the bracket stays single.
    struct Case {
        char const* what;
        std::function<void(CDbToolsMSSQL&)> op;
        std::wstring text;
    } const cases[] = {
        {"drop database", [](auto& t) { t.DropDatabase(L"x]\"y'"); }, L"DROP DATABASE [x]]\"y']"},
        {"use", [](auto& t) { t.UseDatabase(L"x]\"y'"); }, L"USE \"x]\"\"y'\""},
        {"drop role", [](auto& t) { t.DropRole(L"r]]"); }, L"DROP ROLE [r]]]]]"},
        {"enable login", [](auto& t) { t.EnableLogin(L"l];x"); }, L"ALTER LOGIN [l]];x] ENABLE"},
        {"backup to disk", [](auto& t) { t.BackupToDisk(L"C:\\it's\\v.bak"); },
         L"BACKUP DATABASE [Velix] TO DISK = N'C:\\it''s\\v.bak' WITH NOFORMAT, NOINIT, SKIP, NOREWIND, NOUNLOAD, "
         L"STATS = 1"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Recorded r;
        c.op(*r.tools);
        // Exactly one statement: these operations act without asking first whether the object
        // exists.
        ASSERT_EQ(r.server.sent.size(), 1u);
        // The parentheses around Sent{...} are needed because the preprocessor would take the
        // comma between the braces as a separator of macro arguments.
        EXPECT_EQ(r.server.sent[0], (Sent{c.text, {}}));
    }
}

TEST(DbToolsText, BackupToDiskReadsEveryProgressMessage)
{
    Recorded r;
    // Three rows without values stand for three progress messages; they can be fetched but set no
    // field.
    r.server.answers[L"BACKUP DATABASE [Velix] TO DISK = N'C:\\b.bak' WITH NOFORMAT, NOINIT, SKIP, NOREWIND, "
                     L"NOUNLOAD, STATS = 1"] = {Row{}, Row{}, Row{}};
    r.tools->BackupToDisk(L"C:\\b.bak");
    // Three rows and the fetch that finds the end. Fewer would mean that the operation stopped
    // before the backup had delivered all its messages.
    EXPECT_EQ(r.server.fetches, 4);
}

TEST(DbToolsText, CreateDatabaseWritesOnlyTheClausesAsked)
{
    std::wstring const check = L"select count( * ) from sys.sysdatabases where name = ?";
    struct Case {
        char const* what;
        // The names switch the clauses: without a data name there is no ON PRIMARY part, without a
        // log name no LOG ON part, even though file paths and sizes are passed in each case.
        std::wstring dataName, logName;
        // A limit of 0 is written as UNLIMITED and other numbers as megabytes, even -1. The limit
        // of a clause left out has no effect, as the 7 for the log in the second case shows.
        int dataMax, logMax;
        std::wstring created; // empty: nothing after the check
    } const cases[] = {
        {"bare", L"", L"", 0, 0, L"CREATE DATABASE \"d\"\"b\""},
        {"data only, no limit", L"v'd", L"", 0, 7,
         L"CREATE DATABASE \"d\"\"b\" ON PRIMARY ( NAME = N'v''d', FILENAME = N'E:\\D''b\\v.mdf', SIZE = 10MB, "
         L"MAXSIZE = UNLIMITED, FILEGROWTH = 5MB )"},
        {"both", L"v", L"v_log", 100, -1,
         L"CREATE DATABASE \"d\"\"b\" ON PRIMARY ( NAME = N'v', FILENAME = N'E:\\D''b\\v.mdf', SIZE = 10MB, MAXSIZE = "
         L"100MB, FILEGROWTH = 5MB ) LOG ON ( NAME = N'v_log', FILENAME = N'E:\\D''b\\v.ldf', SIZE = 3MB, MAXSIZE = "
         L"-1MB, FILEGROWTH = 1MB )"},
        {"log only", L"", L"l", 0, 250,
         L"CREATE DATABASE \"d\"\"b\" LOG ON ( NAME = N'l', FILENAME = N'E:\\D''b\\v.ldf', SIZE = 3MB, MAXSIZE = "
         L"250MB, FILEGROWTH = 1MB )"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Recorded r;
        // After the database name come name, file, size, growth and limit of the data file, then
        // the same five for the log. Size and growth are fixed at 10 and 5 for the data and 3 and
        // 1 for the log.
        r.tools->CreateDatabase(L"d\"b", c.dataName, L"E:\\D'b\\v.mdf", 10, 5, c.dataMax, c.logName,
                                L"E:\\D'b\\v.ldf", 3, 1, c.logMax);
        // No answer is scripted for the check, and no row counts as "not there", so the create
        // statement follows. The name is a parameter in the check but a quoted identifier in the
        // statement, where d"b becomes "d""b".
        EXPECT_EQ(r.server.sent, (std::vector<Sent>{{check, {L"d\"b"}}, {c.created, {}}}));
    }
    Recorded existing;
    // A count of 1 ends the operation after the check, without an error and whatever files were
    // asked for.
    existing.server.answers[check] = {Row{1}};
    existing.tools->CreateDatabase(L"d", L"v", L"f", 1, 1, 0, L"", L"", 0, 0, 0);
    EXPECT_EQ(existing.server.sent, (std::vector<Sent>{{check, {L"d"}}}));
}

TEST(DbToolsText, FormatSizeLimit)
{
    // Only 0 means no limit; a negative number is written as it is.
    EXPECT_EQ(CDbToolsMSSQL::FormatSizeLimit(0), L"UNLIMITED");
    EXPECT_EQ(CDbToolsMSSQL::FormatSizeLimit(250), L"250MB");
    EXPECT_EQ(CDbToolsMSSQL::FormatSizeLimit(-5), L"-5MB");
}

TEST(DbToolsText, CreateUserComparesTheExistingNameInUpperCase)
{
    // The expected text says dbo because the case below is run with an 8.00 version. The query
    // looks for the user that already belongs to the login, not for the user's name.
    std::wstring const check = L"select su.name from dbo.sysusers su inner join master.dbo.syslogins sl on sl.sid = "
                               L"su.sid where sl.name = ?";
    struct Case {
        std::vector<Row> existing;
        int result; // 0: library error 14
        bool created;
    } const cases[] = {
        {{}, 1, true},
        {{Row{std::wstring(L"Velix\u00e9User")}}, 2, false},
        {{Row{std::wstring(L"other")}}, 0, false},
    };
    for (Case const& c : cases) {
        Recorded r({Row{std::wstring(L"8.00.2039")}});
        r.server.answers[check] = c.existing;
        // Stays 0 when CreateUser throws, because the assignment is then not reached; that matches
        // the 0 in the table.
        int result = 0;
        // LibraryError runs the call and gives the number of the library error it ends with, or 0
        // when there is none.
        int const error = LibraryError([&] { result = r.tools->CreateUser(L"l'x", L"VELIX\u00c9USER"); });
        EXPECT_EQ(c.result == 0 ? 14 : 0, error);
        EXPECT_EQ(result, c.result);
        std::vector<Sent> expected{{check, {L"l'x"}}};
        // The create statement is expected just for the login without a user; in the other two
        // cases the check is all that is sent.
        if (c.created)
            expected.push_back({L"execute dbo.sp_adduser ?, ?", {L"l'x", L"VELIX\u00c9USER"}});
        EXPECT_EQ(r.server.sent, expected);
    }
}

TEST(DbToolsText, IsSysAdminDirectlyOrThroughAWindowsGroup)
{
    // The statements in the order IsSysAdmin sends them: the login itself, the members of the
    // role, the logins that are Windows groups, and then the members of a group, once per group
    // that is in both lists.
    std::wstring const self = L"select loginname, isntuser from sys.syslogins where loginname = ( select suser_sname() )";
    std::wstring const helpRole = L"execute sp_helpsrvrolemember 'sysadmin'";
    std::wstring const groups = L"select loginname from sys.syslogins where isntgroup = 1";
    std::wstring const info = L"execute xp_logininfo ?, 'members'";
    // A login row: the name and whether it is a Windows user. For a user flagged 1 the search can
    // go on through the groups, for 0 it ends with the role's member list.
    auto row2 = [](wchar_t const* a, int b) { return Row{std::wstring(a), b}; };
    // The member's name stands in the second column, behind the role's.
    auto member = [](wchar_t const* m) { return Row{std::wstring(L"sysadmin"), std::wstring(m)}; };
    struct Case {
        char const* what;
        // The entries with |D\admins use the key form of Server::Answer and apply to that group
        // alone. The case "group without the user" uses the bare text instead, so both of its
        // groups get the same members.
        std::map<std::wstring, std::vector<Row>> answers;
        bool result;
        std::vector<std::wstring> sentTexts;
    } const cases[] = {
        {"listed directly", {{self, {row2(L"adm", 0)}}, {helpRole, {member(L"x"), member(L"adm")}}}, true,
         {self, helpRole}},
        {"listed in another case is not listed", {{self, {row2(L"adm", 0)}}, {helpRole, {member(L"ADM")}}}, false,
         {self, helpRole}},
        {"SQL login not listed", {{self, {row2(L"adm", 0)}}, {helpRole, {member(L"x")}}}, false, {self, helpRole}},
        {"Windows user, no members", {{self, {row2(L"D\\u", 1)}}}, false, {self, helpRole}},
        {"Windows user through a group",
         {{self, {row2(L"D\\u", 1)}},
          {helpRole, {member(L"D\\other"), member(L"D\\admins")}},
          {groups, {Row{std::wstring(L"D\\admins")}}},
          {info + L"|D\\admins",
           {Row{std::wstring(L"D\\x"), std::wstring(L"user"), std::wstring(L"admin"), std::wstring(L"D\\X")},
            Row{std::wstring(L"d\\u"), std::wstring(L"user"), std::wstring(L"admin"), std::wstring(L"d\\U")}}}},
         true,
         {self, helpRole, groups, info}},
        {"known only through a group",
         {{L"select suser_sname()", {Row{std::wstring(L"D\\u")}}},
          {helpRole, {member(L"D\\admins")}},
          {groups, {Row{std::wstring(L"D\\admins")}}},
          {info + L"|D\\admins",
           {Row{std::wstring(L"D\\u"), std::wstring(L"user"), std::wstring(L"admin"), std::wstring(L"D\\U")}}}},
         true,
         {self, L"select suser_sname()", helpRole, groups, info}},
        {"group without the user",
         {{self, {row2(L"D\\u", 1)}},
          {helpRole, {member(L"D\\admins"), member(L"D\\ops")}},
          {groups, {Row{std::wstring(L"D\\admins")}, Row{std::wstring(L"D\\ops")}}},
          {info, {Row{std::wstring(L"D\\x"), std::wstring(L"user"), std::wstring(L"admin"), std::wstring(L"D\\x")}}}},
         false,
         {self, helpRole, groups, info, info}},
        {"no groups with logins",
         {{self, {row2(L"D\\u", 1)}}, {helpRole, {member(L"D\\admins")}}}, false, {self, helpRole, groups}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Recorded r;
        // The case's answers join the map after construction, so the version probe has already
        // been answered and the prefix is sys.
        r.server.answers.insert(c.answers.begin(), c.answers.end());
        EXPECT_EQ(r.tools->IsSysAdmin(), c.result);
        std::vector<std::wstring> texts;
        // Just the texts are compared here. The group name passed to xp_logininfo is checked
        // indirectly, through the keys that contain it.
        for (Sent const& s : r.server.sent)
            texts.push_back(s.text);
        EXPECT_EQ(texts, c.sentTexts);
    }
}

TEST(DbToolsText, HasOtherSessionsSkipsTheOwnSessionAndComparesWithCase)
{
    // A row in the column order of sp_who: the session's number comes first and its database
    // seventh. The null before it is a column that may be empty.
    auto session = [](int spid, Value db) {
        return Row{spid, 0, std::wstring(L"runnable"), std::wstring(L"l"), std::wstring(L"h"), Value(), db};
    };
    struct Case {
        char const* what;
        // The answer about the caller's own session. When it is missing or null the own number
        // reads as 0, so session 5 then counts as another one, while a session with the number 0
        // counts as the caller's.
        std::vector<Row> own;
        // A session counts when its number differs from the own one and its database equals Db
        // exactly; DB and a null database do not match.
        std::vector<Row> sessions;
        bool result;
    } const cases[] = {
        {"own only", {Row{5, std::wstring(L"l")}}, {session(5, std::wstring(L"Db"))}, false},
        {"another, other case", {Row{5, std::wstring(L"l")}}, {session(6, std::wstring(L"DB")), session(7, Value())},
         false},
        {"another", {Row{5, std::wstring(L"l")}}, {session(5, std::wstring(L"Db")), session(9, std::wstring(L"Db"))},
         true},
        {"own id unknown reads 0", {}, {session(5, std::wstring(L"Db"))}, true},
        {"own id null reads 0", {Row{Value(), Value()}}, {session(0, std::wstring(L"Db"))}, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Recorded r;
        // The own number and the session list come from two separate statements, so both need an
        // answer.
        r.server.answers[L"select @@SPID, suser_sname()"] = c.own;
        r.server.answers[L"execute sp_who"] = c.sessions;
        EXPECT_EQ(r.tools->HasOtherSessions(L"Db"), c.result);
    }
}

TEST(DbToolsText, GetDatabaseFolderIsTheTextBeforeTheLastBackslash)
{
    std::wstring const query = L"select filename from sys.sysdatabases where name = ?";
    struct Case {
        // The folder has no closing backslash, so E:\x.mdf gives E: and not E:\. A file name
        // without a backslash, a null one and an unknown database all end in library error 6.
        std::vector<Row> answer;
        std::wstring folder;
        int error;
    } const cases[] = {
        {{Row{std::wstring(L"E:\\Db\\x.mdf")}}, L"E:\\Db", 0},
        {{Row{std::wstring(L"E:\\x.mdf")}}, L"E:", 0},
        {{Row{std::wstring(L"x.mdf")}}, L"", 6},
        {{Row{Value()}}, L"", 6},
        {{}, L"", 6},
    };
    for (Case const& c : cases) {
        Recorded r;
        r.server.answers[query] = c.answer;
        // Remains empty when the call throws, which is what the error cases expect.
        std::wstring folder;
        EXPECT_EQ(LibraryError([&] { folder = r.tools->GetDatabaseFolder(L"d"); }), c.error);
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(r.server.sent, (std::vector<Sent>{{query, {L"d"}}}));
    }
}

TEST(DbToolsText, VersionAndCurrentUser)
{
    Recorded r;
    r.server.answers[L"select USER"] = {Row{std::wstring(L"dbo")}};
    EXPECT_EQ(W(r.tools->GetCurrentUser()), L"dbo");
    EXPECT_EQ(r.tools->GetServerVersion(), L"15.0.2000.5");
    // With the answers gone both methods return an empty text. The version is thus asked for at
    // each call and not remembered from the construction, and a missing row is no error.
    r.server.answers.clear();
    EXPECT_EQ(W(r.tools->GetCurrentUser()), L"");
    EXPECT_EQ(r.tools->GetServerVersion(), L"");
}

// ---------------------------------------------------------------------------
// The script splitter

TEST(ScriptSplitter, BatchesEndAtLinesThatAreGoAlone)
{
    using Batches = std::vector<std::string>;
    struct Case {
        char const* what;
        // A batch ends before the line feed in front of its GO line, and the next one starts right
        // behind the word GO. So "A\r\nGO\r\nB" gives "A\r" and "\r\nB": the carriage return stays
        // with the first batch and the rest of the GO line goes to the second. Blanks before GO
        // belong to neither.
        std::string script;
        // Batches made of nothing but blanks and line ends are left out, so the list can be empty.
        // A script without a GO line comes back whole, with its last line feed.
        Batches batches;
    } const cases[] = {
        {"two batches", "A\nGO\nB\nGO\n", {"A", "\nB"}},
        {"carriage returns stay", "A\r\nGO\r\nB\r\ngo\r\n", {"A\r", "\r\nB\r"}},
        {"blanks around GO", "A\n  Go \t\r\nB\n\tgO\n", {"A", " \t\r\nB"}},
        {"no GO line is a whole batch", "create table t (i int)\n", {"create table t (i int)\n"}},
        {"a tail is run", "A\nGO\nB", {"A", "\nB"}},
        {"a blank tail is not", "A\nGO\n \r\n\t\n", {"A"}},
        {"GOTO, go_x and GO 2 are text", "A\nGOTO x\ngo_x\nGO 2\nGO\n", {"A\nGOTO x\ngo_x\nGO 2"}},
        {"GO inside a line is text", "select 'GO'\nAGO\nGO\n", {"select 'GO'\nAGO"}},
        {"blank batches are left out", "A\nGO\nGO\nB\nGO", {"A", "\nB"}},
        {"blank batches with CRLF", "A\r\nGO\r\n \t\r\nGO\r\n", {"A\r"}},
        {"GO on the first line", "GO\nA\nGO\n", {"\nA"}},
        {"empty", "", {}},
        {"only GO", "GO", {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(halmet::SplitScript(c.script), c.batches);
    }
}

// ---------------------------------------------------------------------------
// On the cluster

class DbToolsOnServer : public ::testing::Test {
protected:
    // gtest makes a new fixture object per test, so the members below are built anew each time,
    // while the cluster is a reference to what Get returns.
    testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
    testsupport::PgDatabaseTest database;
    platform::ScopedMachineRoot root;
    SmartPtr<dbc::CDbConnectionCreator> creator{GetConnectionCreator()};
    SmartPtr<dbc::CDbConnectionCreator> compactCreator{GetCEConnectionCreator()};

    // Widens char by char, which is right for ASCII only. It is meant for the socket folder and
    // the generated database names; other names in these tests are wide literals.
    std::wstring Wide(std::string const& s) const { return std::wstring(s.begin(), s.end()); }
    // Asks through the cluster and not through the connection under test, so a check does not
    // depend on the tools it checks. Each row of the output ends with a line feed, as in "1\n".
    std::string Psql(std::string const& sql) const { return cluster.Psql(database.Name(), sql); }

    // Connects as the superuser postgres with an empty password to the test's own database. The
    // order of the arguments is server, login, password, database.
    SmartPtr<dbc::CDbConnection> Connect()
    {
        SmartPtr<dbc::CDbConnection> c(creator->CreateConnection());
        std::wstring password;
        c->Connect(Wide(cluster.SocketFolder()), L"postgres", qe::SecureBuf<wchar_t>(password), Wide(database.Name()));
        return c;
    }
    // A script file under the machine root, by its Windows path.
    std::wstring Script(std::string const& text)
    {
        // The counter gives each script of a test its own path, so an earlier script stays usable
        // next to a later one.
        std::wstring const path = L"C:\\scripts\\s" + std::to_wstring(++m_scripts) + L".sql";
        std::string const host = platform::HostPathFromWindows(path);
        // Creating a folder that already exists is no error, so this can run for each script.
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        // Binary mode keeps carriage returns and single bytes such as \xe9 as given. The stream is
        // a temporary and closes at the end of the statement; the runner does not open a file that
        // is still held open elsewhere.
        std::ofstream(host, std::ios::binary) << text;
        return path;
    }

private:
    int m_scripts = 0;
};

// The callback is a plain function without a context argument, so its record and its stop
// condition are globals. A test sets both before it runs a script, or it would see those of the
// test before.
std::vector<int> g_progress;
int g_stopAfter = 0;
// Returning false stops the script. With g_stopAfter = 2 the first call compares 1 < 2 and goes
// on, the second compares 2 < 2 and stops; 0 lets the script run to its end.
bool Progress(int percent, int total)
{
    EXPECT_EQ(total, 100);
    g_progress.push_back(percent);
    return g_stopAfter == 0 || static_cast<int>(g_progress.size()) < g_stopAfter;
}

// The Compact tools send nothing at construction, and run scripts as the SQL
// Server ones do: both are run on the same files.
TEST_F(DbToolsOnServer, ScriptsRunBatchByBatchWithProgressAndAnEarlyStop)
{
    SmartPtr<dbc::CDbConnection> connection = Connect();
    SmartPtr<dbc::CDbToolsMSSQLCEVirtual> tools(SmartPtr<dbc::CDbTools>(compactCreator->CreateTools(connection.get())));
    // Three batches: the second ends at a lower-case, indented go, and the last one has no GO line
    // behind it.
    std::wstring const three = Script("create table a (i int)\r\nGO\r\ninsert into a values (1)\r\n  go\r\n"
                                      "insert into a values (2)\r\n");
    struct Case {
        char const* what;
        int stopAfter;
        // The share of batches done in whole percent: 100 / 3 is 33 and 200 / 3 is 66.
        std::vector<int> progress;
        // Shows that a batch runs before its report: a stop at the second report leaves the first
        // insert in the table, and a stop at the first leaves the table created but empty.
        std::string rows;
    } const cases[] = {
        {"all, the tail included", 0, {33, 66, 100}, "1\n2\n"},
        {"stopped at the first report", 1, {33}, ""},
        {"stopped at the second", 2, {33, 66}, "1\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case creates the table again, so the one from the case before has to go; the first
        // case finds none, hence "if exists".
        Psql("drop table if exists a");
        g_progress.clear();
        g_stopAfter = c.stopAfter;
        tools->ExecuteScriptFile(three, nullptr, &Progress);
        EXPECT_EQ(g_progress, c.progress);
        EXPECT_EQ(Psql("select i from a order by i"), c.rows);
    }
    // Without a callback.
    Psql("drop table a");
    tools->ExecuteScriptFile(three, nullptr, nullptr);
    EXPECT_EQ(Psql("select count(*) from a"), "2\n");
}

// Empty batches and a comment are sent like any other; the bytes are text of
// the ANSI code page.
TEST_F(DbToolsOnServer, ScriptTextIsAnsiAndEmptyBatchesRun)
{
    SmartPtr<dbc::CDbConnection> connection = Connect();
    // The bytes E9 and 80 are e with an acute accent and the euro sign in the ANSI code page. They
    // are not valid UTF-8, so reading the file as UTF-8 could not give the expected text.
    std::string const script = "create table c (t text)\nGO\nGO\r\ninsert into c values ('caf\xe9 \x80')\r\nGO\n"
                               "-- the end\n";
    g_progress.clear();
    g_stopAfter = 0;
    CDbToolsMSSQL::ExecuteScript(*connection, Script(script), &Progress);
    // Three reports: for the create statement, for the insert and for the closing comment. The two
    // GO lines in a row add no fourth.
    EXPECT_EQ(g_progress, (std::vector<int>{33, 66, 100}));
    // The same two characters in UTF-8, the form in which psql prints them: two bytes for the
    // letter and three for the euro sign.
    EXPECT_EQ(Psql("select t from c"), "caf\xc3\xa9 \xe2\x82\xac\n");
}

TEST_F(DbToolsOnServer, AFailingBatchEndsTheScriptAndEarlierBatchesStay)
{
    SmartPtr<dbc::CDbConnection> connection = Connect();
    std::wstring const script = Script("create table b (i int)\nGO\ninsert into b values ('x')\nGO\n"
                                       "insert into b values (3)\nGO\n");
    g_progress.clear();
    g_stopAfter = 0;
    // The text 'x' is no integer, so the second batch fails on the server and its native exception
    // reaches the caller.
    EXPECT_THROW(CDbToolsMSSQL::ExecuteScript(*connection, script, &Progress), dbc::CDbNativeException);
    // The failed batch is not reported, and the third is not begun.
    EXPECT_EQ(g_progress, std::vector<int>{33});
    // The count works at all because the table of the first batch is still there: the batches are
    // not run as one transaction that a failure would undo.
    EXPECT_EQ(Psql("select count(*) from b"), "0\n");
}

TEST_F(DbToolsOnServer, AnUnreadableScriptIsLibraryError11)
{
    SmartPtr<dbc::CDbConnection> connection = Connect();
    std::wstring const folder = Script("x");
    std::filesystem::path const host = platform::HostPathFromWindows(folder);
    // Script has made a file of this name; it has to be removed before a folder can take its
    // place.
    std::filesystem::remove(host);
    std::filesystem::create_directories(host); // a folder is no script
    for (std::wstring const& path : {folder, std::wstring(L"C:\\scripts\\missing.sql")}) {
        EXPECT_EQ(LibraryError([&] { CDbToolsMSSQL::ExecuteScript(*connection, path, nullptr); }), 11);
    }
    // A file another holder keeps open is not shared with the runner.
    std::wstring const held = Script("select 1\nGO\n");
    // The holder allows others to read, so the failure that follows comes from the way the runner
    // itself opens the file.
    HANDLE const h = ::CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    // Without a valid handle nobody would hold the file, and the next check would test something
    // else.
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(LibraryError([&] { CDbToolsMSSQL::ExecuteScript(*connection, held, nullptr); }), 11);
    ::CloseHandle(h);
    // The same file runs once the handle is closed, which shows that the open handle was the cause
    // of the error and not the script.
    CDbToolsMSSQL::ExecuteScript(*connection, held, nullptr);
}

TEST_F(DbToolsOnServer, CompactDatabasesCannotBeCreatedHere)
{
    SmartPtr<dbc::CDbConnection> connection = Connect();
    SmartPtr<dbc::CDbToolsMSSQLCEVirtual> tools(SmartPtr<dbc::CDbTools>(compactCreator->CreateTools(connection.get())));
    try {
        tools->CreateDatabase(L"C:\\data\\v.sdf");
        ADD_FAILURE() << "a Compact database without the Compact provider";
    } catch (CSqlException const& e) {
        // 0x80040154 is too large for a signed int, so both sides are cast and compared as the
        // same negative number.
        EXPECT_EQ(static_cast<int>(e.get_value("HRESULT")), static_cast<int>(0x80040154u));
    }
    // The failed call must not leave a database file behind.
    EXPECT_FALSE(std::filesystem::exists(platform::HostPathFromWindows(L"C:\\data\\v.sdf")));
    // The argument makes no difference: null and a live object both lead to library error 15.
    for (void* argument : {static_cast<void*>(nullptr), static_cast<void*>(connection.get())})
        EXPECT_EQ(LibraryError([&] { tools->Unsupported(argument); }), 15);
}

// ---------------------------------------------------------------------------
// Logins, users, roles and sessions on the cluster, through the dialect and
// the compatibility schema.

// The test databases carry the compatibility schema from their template.
class AdminOnServer : public DbToolsOnServer {
protected:
    // Making the tools asks the server for its version over the given connection, so the prefix
    // they use belongs to that session. The connection must stay alive as long as the tools are
    // used.
    SmartPtr<CDbToolsMSSQL> Tools(dbc::CDbConnection& connection)
    {
        return SmartPtr<CDbToolsMSSQL>(SmartPtr<dbc::CDbTools>(creator->CreateTools(&connection)));
    }
    // The password is taken by value, so SecureBuf is built from this function's own string, as in
    // Connect, and not from the caller's.
    SmartPtr<dbc::CDbConnection> ConnectAs(std::wstring const& login, std::wstring password)
    {
        SmartPtr<dbc::CDbConnection> c(creator->CreateConnection());
        c->Connect(Wide(cluster.SocketFolder()), login, qe::SecureBuf<wchar_t>(password), Wide(database.Name()));
        return c;
    }
    // A text as a psql literal, whatever it holds.
    static std::string Literal(std::wstring const& text) { return "$q7$" + as_string(text, CP_UTF8) + "$q7$"; }
    // Roles belong to the whole cluster and not to one database. Sorting them makes two lists
    // comparable as plain texts.
    std::string Roles() const { return Psql("select rolname from pg_roles order by 1"); }
};

TEST_F(AdminOnServer, LoginsUsersAndRolesWithHostileNames)
{
    SmartPtr<dbc::CDbConnection> admin = Connect();
    SmartPtr<CDbToolsMSSQL> tools = Tools(*admin);
    EXPECT_EQ(W(tools->GetCatalogPrefix()), L"sys");
    struct Case {
        // Between them the names hold the characters that end a literal, a bracketed name, a
        // quoted name, a statement or a dollar-quoted text, and letters outside ASCII. They also
        // keep their case, as O'Brien User does.
        wchar_t const* login;
        wchar_t const* password;
        wchar_t const* user;
        wchar_t const* role;
    } const cases[] = {
        {L"o'brien", L"it's; --", L"O'Brien User", L"role'q"},
        {L"br]ack[et", L"p]w[d\"", L"u]s[er", L"r]ole["},
        {L"semi; drop table x; --", L"a\"b'c", L"u; --", L"r; --"},
        {L"dollar$$x", L"$$p$$", L"user$$", L"$$role"},
        {L"n\u00fcn-\u4e2d\u6587", L"p\u00e4ss\u20ac", L"\u00fcser", L"r\u00f4le"},
    };
    // Taken before the first login is made, to be compared with the list at the end.
    std::string const before = Roles();
    for (Case const& c : cases) {
        SCOPED_TRACE(as_string(c.login, CP_UTF8));
        EXPECT_EQ(tools->CreateSqlLogin(c.login, c.password), dbc::ObjectCreated);
        // A second creation with another password reports the login as existing and does not
        // change it: the connection below still gets in with the first password.
        EXPECT_EQ(tools->CreateSqlLogin(c.login, L"other"), dbc::ObjectExists);
        EXPECT_EQ(tools->GetLoginState(c.login), dbc::ObjectExists);
        EXPECT_TRUE(tools->LoginExists(c.login));
        EXPECT_EQ(tools->CreateUser(c.login, c.user), dbc::ObjectCreated);
        EXPECT_EQ(tools->CreateUser(c.login, strupper(std::wstring(c.user))), dbc::ObjectExists);
        // A login has at most one user in the database; asking for a second one under another name
        // is library error 14.
        EXPECT_EQ(LibraryError([&] { tools->CreateUser(c.login, std::wstring(c.user) + L"2"); }), 14);
        EXPECT_EQ(tools->CreateRole(c.role), dbc::ObjectCreated);
        EXPECT_EQ(tools->CreateRole(c.role), dbc::ObjectExists);
        // Joins the member view with the users twice, once for the member and once for the role,
        // so the count is 1 or 0 for this pair.
        std::string const member = "select count(*) from sys.sysmembers sm join sys.sysusers u on u.uid = "
                                   "sm.memberuid join sys.sysusers r on r.uid = sm.groupuid where u.name = " +
                                   Literal(c.user) + " and r.name = " + Literal(c.role);
        tools->AddRoleMember(c.user, c.role);
        tools->AddRoleMember(c.user, c.role); // a member already: nothing sent
        EXPECT_EQ(Psql(member), "1\n");

        // The login works with its password, and only with it; it is no sysadmin.
        {
            // The inner block ends this connection before the login is dropped further down.
            SmartPtr<dbc::CDbConnection> own = ConnectAs(c.login, c.password);
            EXPECT_FALSE(Tools(*own)->IsSysAdmin());
            // A wrong password has to fail, or the successful connection above would prove nothing
            // about the stored one.
            EXPECT_THROW(ConnectAs(c.login, std::wstring(c.password) + L"x"), dbc::CDbNativeException);
        }

        // Taken apart in the reverse of the building order: the membership, then user and role,
        // and the login last.
        tools->DropRoleMember(c.user, c.role);
        EXPECT_EQ(Psql(member), "0\n");
        tools->DropUser(c.user);
        tools->DropUser(c.user); // no such user: nothing sent
        EXPECT_EQ(Psql("select count(*) from sys.sysusers where name = " + Literal(c.user)), "0\n");
        tools->DropRole(c.role);
        EXPECT_TRUE(tools->DropSqlLogin(c.login));
        // The login is gone, so the check counts 0 and the result is false instead of an error.
        // RevokeWindowsLogin uses the same count and gives the same result.
        EXPECT_FALSE(tools->DropSqlLogin(c.login));
        EXPECT_FALSE(tools->RevokeWindowsLogin(c.login));
        EXPECT_EQ(tools->GetLoginState(c.login), dbc::ObjectNotFound);
    }
    EXPECT_EQ(Roles(), before) << "every login and role made is gone, and nothing else went";
}

TEST_F(AdminOnServer, LoginStatesAndServerRoles)
{
    SmartPtr<dbc::CDbConnection> admin = Connect();
    SmartPtr<CDbToolsMSSQL> tools = Tools(*admin);
    EXPECT_TRUE(tools->IsSysAdmin()) << "the cluster's superuser";
    std::wstring const login = L"state]login";
    ASSERT_EQ(tools->CreateSqlLogin(login, L"pw"), dbc::ObjectCreated);
    ASSERT_EQ(tools->CreateUser(login, login), dbc::ObjectCreated);
    // The tools have no operation that disables a login, so the test does it in PostgreSQL's own
    // terms, by taking the right to log in from the role.
    Psql("alter role " + std::string("\"state]login\"") + " nologin");
    EXPECT_EQ(tools->GetLoginState(login), dbc::ObjectDisabled);
    tools->EnableLogin(login);
    EXPECT_EQ(tools->GetLoginState(login), dbc::ObjectExists);
    // Connection and tools are both temporaries, and they live until the end of the full
    // expression, so the connection is still open while IsSysAdmin asks.
    EXPECT_FALSE(Tools(*ConnectAs(login, L"pw"))->IsSysAdmin());
    // The login is asked about in a new session before and after this step, so the change in the
    // answer comes from the membership.
    tools->AddServerRoleMember(login, L"sysadmin");
    tools->AddServerRoleMember(login, L"sysadmin"); // a member already: nothing sent
    EXPECT_TRUE(Tools(*ConnectAs(login, L"pw"))->IsSysAdmin());
    // The role's name is used as a column in the check, and an unknown one is refused by the
    // server instead of being taken for "not a member".
    EXPECT_THROW(tools->AddServerRoleMember(login, L"no]role"), dbc::CDbNativeException);

    // A Windows login is no SQL login; it gets its rights through a group.
    std::wstring const account = L"DOM\\u'ser";
    std::wstring const group = L"DOM\\adm]ins";
    EXPECT_EQ(tools->GrantWindowsLogin(account), dbc::ObjectCreated);
    EXPECT_EQ(tools->GrantWindowsLogin(account), dbc::ObjectExists);
    // The state query asks for SQL logins (type 'S'), so a Windows login is not found there
    // although it exists.
    EXPECT_EQ(tools->GetLoginState(account), dbc::ObjectNotFound);
    EXPECT_EQ(tools->CreateUser(account, L"winuser"), dbc::ObjectCreated);
    // Sets up by hand what the tools do not: a group role, marked as a Windows group by its
    // comment, and a password for the account, which GrantWindowsLogin does not ask for but
    // ConnectAs needs.
    Psql("create role " + std::string("\"DOM\\adm]ins\"") + " nologin; comment on role \"DOM\\adm]ins\" is "
         "'velix.login=windows_group'; alter role \"DOM\\u'ser\" password 'w-pw'");
    // First without rights, so that the later success can only come from the two steps in between.
    EXPECT_FALSE(Tools(*ConnectAs(account, L"w-pw"))->IsSysAdmin());
    tools->AddServerRoleMember(group, L"sysadmin");
    // Gives the account its place in the group. The account itself is never added to sysadmin, so
    // IsSysAdmin has to find it by way of the group.
    Psql("grant \"DOM\\adm]ins\" to \"DOM\\u'ser\"");
    EXPECT_TRUE(Tools(*ConnectAs(account, L"w-pw"))->IsSysAdmin()) << "through the group";

    // The users go before the logins they belong to.
    tools->DropUser(L"winuser");
    tools->DropUser(login);
    EXPECT_TRUE(tools->RevokeWindowsLogin(account));
    EXPECT_TRUE(tools->RevokeWindowsLogin(group));
    EXPECT_TRUE(tools->DropSqlLogin(login));
    // A role outlives the test's database, so one left here would be seen by other tests on the
    // cluster.
    Psql("drop role if exists sysadmin");
}

TEST_F(AdminOnServer, AnOldServerVersionGivesTheDboPrefix)
{
    SmartPtr<dbc::CDbConnection> admin = Connect();
    SmartPtr<CDbToolsMSSQL> tools = Tools(*admin);
    std::wstring const login = L"old\"version";
    ASSERT_EQ(tools->CreateSqlLogin(login, L"pw"), dbc::ObjectCreated);
    ASSERT_EQ(tools->CreateUser(login, L"old"), dbc::ObjectCreated);
    // A role's setting is applied when a session starts, so it has to be made before the
    // connection below is opened. The administrator's session keeps its own version.
    Psql("alter role \"old\"\"version\" set velix.product_version = '8.00.2039'");
    {
        SmartPtr<dbc::CDbConnection> own = ConnectAs(login, L"pw");
        SmartPtr<CDbToolsMSSQL> old = Tools(*own);
        // The tools made over this session see version 8 and use dbo, while those in the outer
        // scope go on with sys on the same server.
        EXPECT_EQ(W(old->GetCatalogPrefix()), L"dbo");
        EXPECT_EQ(old->GetServerVersion(), L"8.00.2039");
        EXPECT_TRUE(old->LoginExists(login));
        EXPECT_EQ(old->CreateUser(login, L"OLD"), dbc::ObjectExists);
        // Where the data lives is not shown to a plain login: its file is null.
        EXPECT_EQ(LibraryError([&] { old->GetDatabaseFolder(Wide(database.Name())); }), 6);
        // The database itself is listed for this login; it is just the file name that is null, so
        // the two answers differ.
        EXPECT_TRUE(old->DatabaseExists(Wide(database.Name())));
    }
    tools->DropUser(L"old");
    EXPECT_TRUE(tools->DropSqlLogin(login));
}

TEST_F(AdminOnServer, DatabasesAndSessions)
{
    SmartPtr<dbc::CDbConnection> admin = Connect();
    SmartPtr<CDbToolsMSSQL> tools = Tools(*admin);
    std::wstring const db = Wide(database.Name());
    EXPECT_EQ(tools->GetServerVersion(), L"15.0.2000.5");
    EXPECT_TRUE(tools->DatabaseExists(db));
    // The name goes to the server as a parameter, so the apostrophe is part of a name that does
    // not exist and not the end of a literal.
    EXPECT_FALSE(tools->DatabaseExists(db + L"'x"));
    // The cluster's files lie outside the machine root: no Windows folder.
    EXPECT_EQ(LibraryError([&] { tools->GetDatabaseFolder(db); }), 6);
    EXPECT_EQ(LibraryError([&] { tools->GetDatabaseFolder(db + L"]x"); }), 6);

    EXPECT_FALSE(tools->HasOtherSessions(db)) << "only the caller's own session";
    // Held in a variable because the second session must still be open when the next two checks
    // run.
    SmartPtr<dbc::CDbConnection> other = Connect();
    EXPECT_TRUE(tools->HasOtherSessions(db));
    // Works because the database's name contains lower-case letters, so the upper-case text is a
    // different name.
    EXPECT_FALSE(tools->HasOtherSessions(strupper(db))) << "names compare with case";
}

// The current database of a connection, as the server sees it.
std::string CurrentDatabase(dbc::CDbConnection& connection)
{
    // Asked over the given connection itself, since UseDatabase changes the database of that one
    // connection and another would not show it.
    SmartPtr<dbc::CDbCommand> query(connection.CreateCommand(_bstr_t(L"select current_database()")));
    dbc::CDbFieldString<0> name;
    query->BindColumn(name, _bstr_t());
    query->Execute();
    query->Fetch();
    return as_string(W(name.GetValue()), CP_UTF8);
}

TEST_F(AdminOnServer, CreateUseAndDropDatabasesWithQuotesAndBrackets)
{
    SmartPtr<dbc::CDbConnection> admin = Connect();
    SmartPtr<CDbToolsMSSQL> tools = Tools(*admin);
    std::wstring const home = Wide(database.Name());
    struct Case {
        wchar_t const* name;
        // Chooses between a creation with data and log clauses and a bare one, so quoted names are
        // tried with both forms of the statement.
        bool files;
    } const cases[] = {
        {L"it's", false},
        {L"br]ack[et]]", true},
        {L"quo\"te\"\"", false},
        {L"semi; drop database x; --", true},
    };
    // One script serves all cases, because each case runs it in a database that does not have the
    // table yet.
    std::wstring const table = Script("create table made (i int)\nGO\ninsert into made values (7)\nGO\n");
    for (Case const& c : cases) {
        std::string const name = as_string(c.name, CP_UTF8);
        SCOPED_TRACE(name);
        EXPECT_FALSE(tools->DatabaseExists(c.name));
        if (c.files)
            tools->CreateDatabase(c.name, L"v_data", L"C:\\Data\\v'.mdf", 10, 5, 0, L"v_log", L"C:\\Data\\v'.ldf", 5,
                                  1, 100);
        else
            tools->CreateDatabase(c.name, L"", L"", 0, 0, 0, L"", L"", 0, 0, 0);
        EXPECT_TRUE(tools->DatabaseExists(c.name));
        // Must do nothing: creating a database that exists would be an error on the server.
        tools->CreateDatabase(c.name, L"", L"", 0, 0, 0, L"", L"", 0, 0, 0); // there already: nothing sent
        tools->UseDatabase(c.name);
        EXPECT_EQ(CurrentDatabase(*admin), name);
        tools->ExecuteScriptFile(table, nullptr, nullptr);
        // Read by a separate psql session that names the new database, so the rows are known to be
        // there and not just visible to the tools.
        EXPECT_EQ(cluster.Psql(name, "select i from made"), "7\n");
        EXPECT_FALSE(tools->HasOtherSessions(c.name)) << "the tools work in a database they made";
        // PostgreSQL does not drop the database a session is connected to, so the tools have to go
        // back before DropDatabase.
        tools->UseDatabase(home);
        EXPECT_EQ(CurrentDatabase(*admin), database.Name());
        EXPECT_TRUE(cluster.Psql(database.Name(), "select to_regclass('made') is null") == "t\n")
            << "the script ran in the new database only";
        tools->DropDatabase(c.name);
        EXPECT_FALSE(tools->DatabaseExists(c.name));
    }
    // DropDatabase does not check first, so an unknown name reaches the server and comes back as
    // its exception.
    EXPECT_THROW(tools->DropDatabase(L"no such]db"), dbc::CDbNativeException);
}

// The server's own backup is a pg_dump archive of the provider's database:
// pg_restore loads it into a fresh database with the same rows.
TEST_F(AdminOnServer, BackupToDiskRestoresWithPgRestore)
{
    SmartPtr<dbc::CDbConnection> admin = Connect();
    SmartPtr<CDbToolsMSSQL> tools = Tools(*admin);
    std::string const source = as_string(kBackupDatabaseName, CP_UTF8);
    // BackupToDisk takes no database name and saves this fixed one, so the test cannot use a name
    // of its own. One that already exists on the cluster is removed first, or CreateDatabase would
    // leave it as it is and the script would meet old tables.
    if (tools->DatabaseExists(kBackupDatabaseName))
        tools->DropDatabase(kBackupDatabaseName);
    tools->CreateDatabase(kBackupDatabaseName, L"", L"", 0, 0, 0, L"", L"", 0, 0, 0);
    // The script runs in the connection's current database, so this has to come before it.
    tools->UseDatabase(kBackupDatabaseName);
    tools->ExecuteScriptFile(
        Script("create table hosts (id int primary key, name text, seen timestamp, data bytea)\nGO\n"
               "create table events (id bigserial primary key, host int references hosts (id), what text)\nGO\n"
               "insert into hosts values (1, 'it''s', '2026-01-02 03:04:05', '\\x00ff'), (2, null, null, null)\nGO\n"
               "insert into events (host, what) values (1, 'a'), (2, 'b'), (1, 'c')\nGO\n"),
        nullptr, nullptr);
    // The apostrophe tests the quoting twice: in the literal of the backup statement and in the
    // shell command further down.
    std::wstring const file = L"C:\\backup\\it's.bak";
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\backup"));
    tools->BackupToDisk(file);
    // Leaves the saved database, which could not be dropped at the end while this connection is in
    // it.
    tools->UseDatabase(Wide(database.Name()));

    // Used without quotes in the SQL and in the command line, so the fixture's database name has
    // to be a plain lower-case identifier.
    std::string const target = database.Name() + "_restored";
    // Empty, without the schema the archive brings along.
    cluster.Psql("postgres", "create database " + target + " template template0");
    std::string archive = platform::HostPathFromWindows(file);
    // A single-quoted shell text cannot hold an apostrophe, so each one closes the text, adds an
    // escaped one and opens it again: it's.bak becomes it'\''s.bak. The replacement is four
    // characters long, and going on by 4 keeps the loop from finding its own apostrophes.
    for (std::size_t at = 0; (at = archive.find('\'', at)) != std::string::npos; at += 4)
        archive.replace(at, 1, "'\\''");
    // With --no-owner the restored objects belong to the superuser who connects. 2>&1 sends the
    // messages of pg_restore to the same place as its output.
    std::string const command = "pg_restore --no-owner -h '" + cluster.SocketFolder() + "' -p " + cluster.Port() +
                                " -U " + cluster.Superuser() + " -d " + target + " '" + archive + "' 2>&1";
    // Without a completed restore the comparisons below would be pointless, so the test ends here
    // and shows the command.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The tables went to dbo, first on the new database's search path.
    for (char const* query : {"select * from dbo.hosts order by id", "select * from dbo.events order by id",
                              "select last_value from dbo.events_id_seq"}) {
        SCOPED_TRACE(query);
        std::string const original = cluster.Psql(source, query);
        // Two empty outputs would be equal as well, so the source has to show something first.
        EXPECT_FALSE(original.empty());
        // The rows include a quote, nulls, a timestamp and binary data, and the last query
        // compares the position of the sequence, which a copy of the rows alone would not bring
        // along.
        EXPECT_EQ(cluster.Psql(target, query), original);
    }
    cluster.DropDatabase(target);
    tools->DropDatabase(kBackupDatabaseName);
}

} // namespace
