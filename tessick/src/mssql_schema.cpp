// The SQL Server schema: its database, role, users and scripts, through the
// SQL Server provider over one administrator connection.

#include "mssql_schema.h"

#include <string>
#include <vector>

#include "dbc/exceptions.h"
#include "dbc/fields.h"
#include "ko/strings.h"
#include "messages.h"
#include "provider_loader.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace dbinstaller {

using VtBase::TraceInformation;

namespace {

std::wstring Upper(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(towupper(static_cast<wint_t>(c)));
    return text;
}

std::wstring Text(_bstr_t const& value) { return value.length() ? std::wstring(static_cast<wchar_t const*>(value)) : std::wstring(); }

} // namespace

std::wstring QuotedName(std::wstring const& name)
{
    std::wstring out = L"\"";
    for (wchar_t c : name) {
        if (c == L'"')
            out += L'"';
        out += c;
    }
    return out + L"\"";
}

CMSSQLSchema::CMSSQLSchema(VtBase::CVtTrace& trace, CInstallTable const& installTable,
                           CUpdateTable const& updateTable, std::wstring const& dataSource,
                           std::wstring const& schemaName, std::wstring const& roleName,
                           std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword)
    : CBasicSchema(trace, installTable, updateTable), m_dataSource(dataSource), m_schemaName(schemaName),
      m_roleName(roleName), m_adminLogin(adminLogin)
{
    char const* const place = "dbinstaller::CMSSQLSchema::CMSSQLSchema";
    m_trace.Trace(TraceInformation, "Initialize MSSQL Installer...\n");
    m_creator = SmartPtr<dbc::CDbConnectionCreator>(Dorvel::LoadMSSQLConnectionCreator());
    if (!m_creator)
        qe::Guard::ThrowNullPointerException(L"spConnectionCreator", QE_THROW_PLACE(place));
    m_connection = SmartPtr<dbc::CDbConnection>(m_creator->CreateConnection());
    if (!m_connection)
        qe::Guard::ThrowNullPointerException(L"spConnection", QE_THROW_PLACE(place));
    m_connection->Connect(m_dataSource, m_adminLogin, adminPassword, std::wstring());
    SmartPtr<dbc::CDbTools> tools(m_creator->CreateTools(m_connection.get()));
    m_tools = smart_cast<dbc::CDbToolsMSSQLVirtual>(tools);
    if (!m_tools)
        qe::Guard::ThrowNullPointerException(L"m_spDbTools", QE_THROW_PLACE(place));
    std::wstring const version = m_tools->GetServerVersion();
    if (LeadingNumber(version) < 10)
        qe::Guard::ThrowInvalidOperationException(L"Check server version",
                                                  FormatResourceMessage(msg::ServerVersionTooOld, version),
                                                  QE_THROW_PLACE(place));
    if (m_schemaName.empty())
        qe::Guard::ThrowArgumentException(L"schemaName", QE_THROW_PLACE(place));
    if (m_roleName.empty())
        qe::Guard::ThrowArgumentException(L"roleName", QE_THROW_PLACE(place));
    m_trace.Trace(TraceInformation, "MSSQL Installer initialize successfully\n");
}

CMSSQLSchema::~CMSSQLSchema()
{
    // The tools work on the connection, so they go first.
    m_tools = SmartPtr<dbc::CDbToolsMSSQLVirtual>();
    m_connection = SmartPtr<dbc::CDbConnection>();
}

void CMSSQLSchema::Run(std::wstring const& text)
{
    SmartPtr<dbc::CDbCommand> command(m_connection->CreateCommand(_bstr_t(text.c_str())));
    command->Execute();
    command->Close();
}

bool CMSSQLSchema::HasRow(std::wstring const& text, std::wstring const& parameter)
{
    SmartPtr<dbc::CDbCommand> command(m_connection->CreateCommand(_bstr_t(text.c_str())));
    dbc::CDbFieldString<0> value{_bstr_t(parameter.c_str())};
    command->BindParameter(value, 1);
    command->Execute();
    bool const found = command->Fetch();
    command->Close();
    return found;
}

void CMSSQLSchema::InstallDatabase(std::wstring const& scriptFolder, std::wstring const& scriptArgument,
                                   std::uint32_t version)
{
    if (!IsSchemaExist()) {
        m_trace.Trace(TraceInformation, "Schema not exist. Create new schema\n");
        m_tools->CreateDatabase(m_schemaName, L"", L"", 0, 0, 0, L"", L"", 0, 0, 0);
        std::wstring const name = QuotedName(m_schemaName);
        Run(L"alter database " + name + L" set allow_snapshot_isolation on");
        Run(L"alter database " + name + L" set read_committed_snapshot on");
        Run(L"alter database " + name + L" collate Cyrillic_General_CI_AS");
    } else {
        m_trace.Trace(TraceInformation, "Schema already exist. Update existing schema\n");
    }
    CreateServerRole();
    ExecuteScript(GetInstallScriptPath(scriptFolder, version), scriptArgument);
}

void CMSSQLSchema::UninstallDatabase()
{
    if (!IsSchemaExist()) {
        m_trace.Trace(TraceInformation, L"Schema '%s' NOT exist. Uninstall not needed.\n", m_schemaName.c_str());
        return;
    }
    // Single-user mode ends every other session at once; say whose work is lost.
    {
        SmartPtr<dbc::CDbCommand> sessions(m_connection->CreateCommand(
            _bstr_t(L"select spid, loginame from sysprocesses where dbname = ? and spid <> @@SPID")));
        dbc::CDbFieldString<0> name{_bstr_t(m_schemaName.c_str())};
        dbc::CDbFieldInteger<1> spid;
        dbc::CDbFieldString<1> login;
        sessions->BindParameter(name, 1);
        sessions->BindColumn(spid, _bstr_t());
        sessions->BindColumn(login, _bstr_t());
        sessions->Execute();
        while (sessions->Fetch())
            m_trace.Trace(TraceInformation, L"Ending session %d of the login [%s] in the schema '%s'\n",
                          spid.GetValue(), Text(login.GetValue()).c_str(), m_schemaName.c_str());
        sessions->Close();
    }
    Run(L"alter database " + QuotedName(m_schemaName) + L" set single_user with rollback immediate");
    m_trace.Trace(TraceInformation, "Set Schema in SINGLE USER mode successful\n");
    m_tools->DropDatabase(m_schemaName);
    m_trace.Trace(TraceInformation, "Delete Schema successful\n");
}

void CMSSQLSchema::CreateUser(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password)
{
    {
        qe::SecurePlainText<wchar_t> const plain = password.GetPlainText();
        std::wstring text(plain.Data(), plain.Length());
        try {
            m_tools->CreateSqlLogin(userName, text);
        } catch (...) {
            SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
            throw;
        }
        SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    }
    m_tools->UseDatabase(m_schemaName);
    m_tools->CreateRole(m_roleName);
    m_tools->CreateUser(userName, userName);
    m_tools->AddRoleMember(userName, m_roleName);
    CheckConnection(userName, password);
    m_trace.Trace(TraceInformation, L"Create MSSQL User: %s successfull\n", userName.c_str());
}

void CMSSQLSchema::DropUser(std::wstring const& userName)
{
    m_tools->UseDatabase(m_schemaName);
    m_tools->DropUser(userName);
    m_tools->DropSqlLogin(userName);
    m_trace.Trace(TraceInformation, L"Delete MSSQL User: %s successful\n", userName.c_str());
}

void CMSSQLSchema::CheckConnection(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password)
{
    SmartPtr<dbc::CDbConnection> connection(m_creator->CreateConnection());
    if (!connection)
        qe::Guard::ThrowNullPointerException(L"spConnection", QE_THROW_PLACE("dbinstaller::CMSSQLSchema::CheckConnection"));
    connection->Connect(m_dataSource, userName, password, std::wstring());
    connection->Disconnect();
    m_trace.Trace(TraceInformation, L"Test connection for MSSQL User: %s successfull\n", userName.c_str());
}

void CMSSQLSchema::CheckZemUser(std::wstring const& userName)
{
    char const* const place = "dbinstaller::CMSSQLSchema::CheckZemUser";
    if (Upper(userName) == Upper(m_adminLogin))
        qe::Guard::ThrowArgumentException(L"Zem User", FormatResourceMessage(msg::UserIsAdministrator, userName),
                                          QE_THROW_PLACE(place));
    if (userName.find(L'\\') != std::wstring::npos)
        qe::Guard::ThrowArgumentException(L"Zem User", FormatResourceMessage(msg::UserIsWindowsAccount, userName),
                                          QE_THROW_PLACE(place));
    if (!IsSchemaExist())
        return;
    m_tools->UseDatabase(m_schemaName);
    SmartPtr<dbc::CDbCommand> command(m_connection->CreateCommand(
        _bstr_t(L"select sl.name, su.name from dbo.sysusers su inner join master.dbo.syslogins sl on sl.sid = su.sid "
                L"where upper(sl.name) collate Cyrillic_General_CI_AS <> upper(su.name) and (sl.name = ? or su.name = "
                L"?)")));
    dbc::CDbFieldString<0> first{_bstr_t(userName.c_str())};
    dbc::CDbFieldString<0> second{_bstr_t(userName.c_str())};
    dbc::CDbFieldString<1> login;
    dbc::CDbFieldString<1> user;
    command->BindParameter(first, 1);
    command->BindParameter(second, 1);
    command->BindColumn(login, _bstr_t());
    command->BindColumn(user, _bstr_t());
    command->Execute();
    if (command->Fetch()) {
        std::wstring const loginName = Text(login.GetValue());
        std::wstring const userNameFound = Text(user.GetValue());
        command->Close();
        qe::Guard::ThrowArgumentException(
            L"Zem User", FormatResourceMessage(msg::UserMappedElsewhere, loginName, userNameFound), QE_THROW_PLACE(place));
    }
    command->Close();
}

bool CMSSQLSchema::HaveAdminRights() { return m_tools->IsSysAdmin(); }

bool CMSSQLSchema::IsSchemaExist() { return m_tools->DatabaseExists(m_schemaName); }

bool CMSSQLSchema::IsServerRoleExist()
{
    m_tools->UseDatabase(m_schemaName);
    return HasRow(L"select 1 from sys.sysusers where name = ? and issqlrole = 1", m_roleName);
}

bool CMSSQLSchema::IsUserExist(std::wstring const& userName)
{
    if (m_tools->GetLoginState(userName) != dbc::ObjectExists || !IsSchemaExist())
        return false;
    m_tools->UseDatabase(m_schemaName);
    return HasRow(L"select 1 from sys.sysusers where name = ? and issqlrole = 0", userName);
}

bool CMSSQLSchema::IsLoginExist(std::wstring const& userName)
{
    return m_tools->GetLoginState(userName) == dbc::ObjectExists;
}

std::uint32_t CMSSQLSchema::GetSchemaVersion()
{
    try {
        m_tools->UseDatabase(m_schemaName);
        SmartPtr<dbc::CDbCommand> command(m_connection->CreateCommand(
            _bstr_t((L"select value from " + QuotedName(m_schemaName) +
                     L".dbo.config_value where name = 'SCHEMA_VERSION'")
                        .c_str())));
        dbc::CDbFieldString<1> value;
        command->BindColumn(value, _bstr_t());
        command->Execute();
        std::uint32_t version = 0;
        if (command->Fetch())
            version = LeadingNumber(Text(value.GetValue()));
        command->Close();
        return version;
    } catch (dbc::CDbNativeException const& e) {
        m_trace.Trace(TraceInformation, "GetSchemaVersion execution error: %s", e.what());
        return 0;
    }
}

void CMSSQLSchema::CreateServerRole()
{
    m_tools->UseDatabase(m_schemaName);
    m_tools->CreateRole(m_roleName);
}

void CMSSQLSchema::ExecuteScript(std::wstring const& scriptPath, std::wstring const&)
{
    m_trace.Trace(TraceInformation, L"[dbinstaller::CMSSQLSchema::ExecuteScript] Execute script: %s",
                  scriptPath.c_str());
    m_tools->UseDatabase(m_schemaName);
    m_tools->ExecuteScriptFile(scriptPath, nullptr, nullptr);
}

} // namespace dbinstaller
