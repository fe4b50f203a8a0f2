#pragma once
// The schema on Oracle: a user, the schema owner, whose objects are the
// server's tables and procedures; the server's own user gets the server role
// and CONNECT. The owner's account stays closed except while the installer
// runs scripts as the owner.

#include <cstdint>
#include <string>

#include "basic_schema.h"
#include "dbc/dbc.h"

namespace dbinstaller {

class COracleSchema : public CBasicSchema {
public:
    COracleSchema(VtBase::CVtTrace& trace, CInstallTable const& installTable, std::wstring const& dbaPrepScript,
                  CUpdateTable const& updateTable, std::wstring const& serverAddress, std::wstring const& schemaName,
                  qe::SecureBuf<wchar_t> const& ownerPassword, std::wstring const& roleName,
                  std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword);
    ~COracleSchema() override;

    // An address of the SQL Server form host\instance is refused.
    static void CheckServerAddress(std::wstring const& serverAddress);

    void InstallDatabase(std::wstring const& scriptFolder, std::wstring const& scriptArgument,
                         std::uint32_t version) override;
    void UninstallDatabase() override;
    void CreateUser(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password) override;
    void DropUser(std::wstring const& userName) override;
    void CheckConnection(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password) override;
    void CheckZemUser(std::wstring const&) override {}
    bool HaveAdminRights() override;
    bool IsSchemaExist() override;
    bool IsServerRoleExist() override;
    bool IsUserExist(std::wstring const& userName) override;
    bool IsLoginExist(std::wstring const& userName) override { return IsUserExist(userName); }
    std::uint32_t GetSchemaVersion() override;

    void PrepareForUpdate() override;
    void CreateServerRole() override;
    void ExecuteScript(std::wstring const& scriptPath, std::wstring const& scriptArgument) override;
    void ExecuteDbaScript(std::wstring const& scriptPath, std::wstring const& scriptArgument) override;

private:
    // The owner's password setting must be there before the owner is made or logs in.
    void RequireOwnerPassword() const;
    // A user with the password, the tablespaces USERS and TEMP.
    void CreateOracleUser(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password);

    SmartPtr<dbc::CDbConnectionCreator> m_creator;
    SmartPtr<dbc::CDbConnection> m_connection;
    SmartPtr<dbc::CDbToolsOracleVirtual> m_tools;
    std::wstring m_serverAddress;
    std::wstring m_schemaName;
    qe::SecureBuf<wchar_t> m_ownerPassword;
    std::wstring m_roleName;
    std::wstring m_dbaPrepScript;
    bool m_ownerOpened = false;
};

} // namespace dbinstaller
