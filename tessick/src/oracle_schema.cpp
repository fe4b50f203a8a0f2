// The Oracle schema: its owner, role, server user and scripts, through the
// Oracle provider over one administrator connection; ordinary scripts run as
// the owner over a connection of their own.

#include "oracle_schema.h"

#include <cwctype>
#include <string>

#include "dbc/exceptions.h"
#include "dbc/fields.h"
#include "messages.h"
#include "mssql_schema.h"
#include "platform/catch_all.h"
#include "provider_loader.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace dbinstaller {

using VtBase::TraceInformation;

namespace {

std::wstring UpperName(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return text;
}

std::wstring TextOfField(_bstr_t const& value)
{
    return value.length() ? std::wstring(static_cast<wchar_t const*>(value)) : std::wstring();
}

} // namespace

void COracleSchema::CheckServerAddress(std::wstring const& serverAddress)
{
    if (serverAddress.find(L'\\') != std::wstring::npos)
        qe::Guard::ThrowArgumentException(L"Server Address",
                                          FormatResourceMessage(msg::AddressHasBackslash, std::wstring(L"\\")),
                                          QE_THROW_PLACE("dbinstaller::COracleSchema::CheckServerAddress"));
}

COracleSchema::COracleSchema(VtBase::CVtTrace& trace, CInstallTable const& installTable,
                             std::wstring const& dbaPrepScript, CUpdateTable const& updateTable,
                             std::wstring const& serverAddress, std::wstring const& schemaName,
                             qe::SecureBuf<wchar_t> const& ownerPassword, std::wstring const& roleName,
                             std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword)
    : CBasicSchema(trace, installTable, updateTable), m_serverAddress(serverAddress), m_schemaName(schemaName),
      m_ownerPassword(ownerPassword), m_roleName(roleName), m_dbaPrepScript(dbaPrepScript)
{
    char const* const place = "dbinstaller::COracleSchema::COracleSchema";
    m_trace.Trace(TraceInformation, "Initialize Oracle Installer...\n");
    CheckServerAddress(m_serverAddress);
    m_creator = SmartPtr<dbc::CDbConnectionCreator>(Dorvel::LoadOracleConnectionCreator());
    if (!m_creator)
        qe::Guard::ThrowNullPointerException(L"spConnectionCreator", QE_THROW_PLACE(place));
    m_connection = SmartPtr<dbc::CDbConnection>(m_creator->CreateConnection());
    if (!m_connection)
        qe::Guard::ThrowNullPointerException(L"spConnection", QE_THROW_PLACE(place));
    m_connection->ConnectForInstall(m_serverAddress, adminLogin, adminPassword, std::wstring());
    SmartPtr<dbc::CDbTools> tools(m_creator->CreateTools(m_connection.get()));
    m_tools = smart_cast<dbc::CDbToolsOracleVirtual>(tools);
    if (!m_tools)
        qe::Guard::ThrowNullPointerException(L"m_spDbTools", QE_THROW_PLACE(place));
    if (m_schemaName.empty())
        qe::Guard::ThrowArgumentException(L"schemaName", QE_THROW_PLACE(place));
    if (m_roleName.empty())
        qe::Guard::ThrowArgumentException(L"roleName", QE_THROW_PLACE(place));
    // An installer that died while it ran scripts left the owner open; nothing
    // but the installer logs in as the owner, so close it again.
    if (m_tools->GetUserState(m_schemaName) == dbc::ObjectExists) {
        m_tools->LockUser(m_schemaName);
        m_trace.Trace(TraceInformation, L"The schema owner %s was left open for logins; it is closed again.\n",
                      m_schemaName.c_str());
    }
    m_trace.Trace(TraceInformation, "Oracle Installer initialize successfully\n");
}

COracleSchema::~COracleSchema()
{
    if (m_ownerOpened && m_tools) {
        try {
            m_tools->LockUser(m_schemaName);
        } VELIX_CATCH_EVERYTHING {
            // A destructor throws nothing: the account stays open, and the
            // next schema object closes it.
        }
    }
    // The tools work on the connection, so they go first.
    m_tools = SmartPtr<dbc::CDbToolsOracleVirtual>();
    m_connection = SmartPtr<dbc::CDbConnection>();
}

void COracleSchema::RequireOwnerPassword() const
{
    if (m_ownerPassword.GetPlainText().Length() == 0)
        qe::Guard::ThrowInvalidOperationException(L"Schema owner password",
                                                  FormatResourceMessage(msg::OwnerPasswordMissing, m_schemaName),
                                                  QE_THROW_PLACE("dbinstaller::COracleSchema::RequireOwnerPassword"));
}

void COracleSchema::CreateOracleUser(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password)
{
    qe::SecurePlainText<wchar_t> const plain = password.GetPlainText();
    std::wstring text(plain.Data(), plain.Length());
    try {
        m_tools->CreateUser(userName, text, L"USERS", L"TEMP", std::wstring());
    } catch (...) {
        SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
        throw;
    }
    SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
}

void COracleSchema::InstallDatabase(std::wstring const& scriptFolder, std::wstring const& scriptArgument,
                                    std::uint32_t version)
{
    dbc::EnumObjectState const state = m_tools->GetUserState(m_schemaName);
    if (state == dbc::ObjectDisabled) {
        m_trace.Trace(TraceInformation, "Schema already exist. Update existing schema\n");
        m_tools->UnlockUser(m_schemaName);
    } else if (state == dbc::ObjectNotFound) {
        m_trace.Trace(TraceInformation, "Schema not exist. Create new schema\n");
        RequireOwnerPassword();
        CreateOracleUser(m_schemaName, m_ownerPassword);
        m_tools->GrantPrivileges(m_schemaName, dbc::OracleSession | dbc::OracleOwnObjects | dbc::OracleCreateSchemas);
    }
    m_ownerOpened = true;
    CreateServerRole();
    if (!m_dbaPrepScript.empty())
        ExecuteDbaScript(CombinePath(scriptFolder, m_dbaPrepScript), scriptArgument);
    ExecuteScript(GetInstallScriptPath(scriptFolder, version), scriptArgument);
}

void COracleSchema::UninstallDatabase()
{
    m_tools->DropUser(m_schemaName, true);
    m_ownerOpened = false; // nothing is left to close
    m_tools->DropRole(m_roleName);
    m_trace.Trace(TraceInformation, "Delete Schema successful\n");
}

void COracleSchema::CreateUser(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password)
{
    if (m_tools->GetUserState(userName) == dbc::ObjectNotFound)
        CreateOracleUser(userName, password);
    m_tools->GrantPrivileges(userName, dbc::OracleSession);
    m_tools->GrantRole(userName, L"CONNECT", true);
    m_tools->GrantRole(userName, m_roleName, true);
    CheckConnection(userName, password);
    m_trace.Trace(TraceInformation, L"Create Oracle User: %s successful\n", userName.c_str());
}

void COracleSchema::DropUser(std::wstring const& userName)
{
    m_tools->DropUser(userName, true);
    m_trace.Trace(TraceInformation, L"Delete Oracle User: %s successful\n", userName.c_str());
}

void COracleSchema::CheckConnection(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password)
{
    SmartPtr<dbc::CDbConnection> connection(m_creator->CreateConnection());
    if (!connection)
        qe::Guard::ThrowNullPointerException(L"spConnection",
                                             QE_THROW_PLACE("dbinstaller::COracleSchema::CheckConnection"));
    connection->Connect(m_serverAddress, userName, password, std::wstring());
    connection->Disconnect();
    m_trace.Trace(TraceInformation, L"Test connection for Oracle User: %s successful\n", userName.c_str());
}

bool COracleSchema::HaveAdminRights() { return m_tools->HaveAdminRights(); }

bool COracleSchema::IsSchemaExist()
{
    dbc::EnumObjectState const state = m_tools->GetUserState(m_schemaName);
    return state == dbc::ObjectExists || state == dbc::ObjectDisabled;
}

bool COracleSchema::IsServerRoleExist() { return m_tools->RoleExists(m_roleName); }

bool COracleSchema::IsUserExist(std::wstring const& userName)
{
    return m_tools->GetUserState(userName) == dbc::ObjectExists;
}

std::uint32_t COracleSchema::GetSchemaVersion()
{
    try {
        SmartPtr<dbc::CDbCommand> command(m_connection->CreateCommand(
            _bstr_t((L"select value from " + QuotedName(UpperName(m_schemaName)) +
                     L".config_value where name = 'SCHEMA_VERSION'")
                        .c_str())));
        dbc::CDbFieldString<1> value;
        command->BindColumn(value, _bstr_t());
        command->Execute();
        std::uint32_t version = 0;
        if (command->Fetch())
            version = LeadingNumber(TextOfField(value.GetValue()));
        command->Close();
        return version;
    } catch (dbc::CDbNativeException const& e) {
        m_trace.Trace(TraceInformation, "GetSchemaVersion execution error: %s", e.what());
        return 0;
    }
}

void COracleSchema::PrepareForUpdate()
{
    m_tools->UnlockUser(m_schemaName);
    m_ownerOpened = true;
}

void COracleSchema::CreateServerRole() { m_tools->CreateRole(m_roleName, 0, std::wstring()); }

void COracleSchema::ExecuteScript(std::wstring const& scriptPath, std::wstring const&)
{
    m_trace.Trace(TraceInformation, L"[dbinstaller::COracleSchema::ExecuteScript] Execute script: %s",
                  scriptPath.c_str());
    RequireOwnerPassword();
    SmartPtr<dbc::CDbConnection> owner(m_creator->CreateConnection());
    if (!owner)
        qe::Guard::ThrowNullPointerException(L"spConnection",
                                             QE_THROW_PLACE("dbinstaller::COracleSchema::ExecuteScript"));
    owner->Connect(m_serverAddress, m_schemaName, m_ownerPassword, std::wstring());
    {
        SmartPtr<dbc::CDbTools> tools(m_creator->CreateTools(owner.get()));
        SmartPtr<dbc::CDbToolsOracleVirtual> const ownerTools = smart_cast<dbc::CDbToolsOracleVirtual>(tools);
        if (!ownerTools)
            qe::Guard::ThrowNullPointerException(L"m_spDbTools",
                                                 QE_THROW_PLACE("dbinstaller::COracleSchema::ExecuteScript"));
        ownerTools->ExecuteScriptFile(scriptPath, nullptr, nullptr);
    }
    owner->Disconnect();
}

void COracleSchema::ExecuteDbaScript(std::wstring const& scriptPath, std::wstring const&)
{
    m_trace.Trace(TraceInformation, L"[dbinstaller::COracleSchema::ExecuteDbaScript] Execute script: %s",
                  scriptPath.c_str());
    m_tools->ExecuteScriptFile(scriptPath, nullptr, nullptr);
}

} // namespace dbinstaller
