#pragma once
// The schema on SQL Server: one database of the schema's name holding the
// server role; the server's login is a user of it and a member of the role.

#include <cstdint>
#include <string>

#include "basic_schema.h"
#include "dbc/dbc.h"

namespace dbinstaller {

class CMSSQLSchema : public CBasicSchema {
public:
    CMSSQLSchema(VtBase::CVtTrace& trace, CInstallTable const& installTable, CUpdateTable const& updateTable,
                 std::wstring const& dataSource, std::wstring const& schemaName, std::wstring const& roleName,
                 std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword);
    ~CMSSQLSchema() override;

    void InstallDatabase(std::wstring const& scriptFolder, std::wstring const& scriptArgument,
                         std::uint32_t version) override;
    void UninstallDatabase() override;
    void CreateUser(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password) override;
    void DropUser(std::wstring const& userName) override;
    void CheckConnection(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password) override;
    void CheckZemUser(std::wstring const& userName) override;
    bool HaveAdminRights() override;
    bool IsSchemaExist() override;
    bool IsServerRoleExist() override;
    bool IsUserExist(std::wstring const& userName) override;
    bool IsLoginExist(std::wstring const& userName) override;
    std::uint32_t GetSchemaVersion() override;

    void PrepareForUpdate() override {}
    void CreateServerRole() override;
    void ExecuteScript(std::wstring const& scriptPath, std::wstring const& scriptArgument) override;
    void ExecuteDbaScript(std::wstring const& scriptPath, std::wstring const& scriptArgument) override
    {
        ExecuteScript(scriptPath, scriptArgument);
    }

private:
    void Run(std::wstring const& text);
    // True when the statement with the texts as its parameters returns a row.
    bool HasRow(std::wstring const& text, std::wstring const& parameter);

    SmartPtr<dbc::CDbConnectionCreator> m_creator;
    SmartPtr<dbc::CDbConnection> m_connection;
    SmartPtr<dbc::CDbToolsMSSQLVirtual> m_tools;
    std::wstring m_dataSource;
    std::wstring m_schemaName;
    std::wstring m_roleName;
    std::wstring m_adminLogin;
};

// The name as a quoted identifier, inner double quotes doubled.
std::wstring QuotedName(std::wstring const& name);

} // namespace dbinstaller
