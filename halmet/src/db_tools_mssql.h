#pragma once
// The provider's administration objects. Each operation is a short
// conversation on the tools' connection, one command per statement; names and
// passwords go to the server as parameters, or as quoted identifiers where a
// statement cannot take a parameter. Errors of the statements pass through
// unchanged; the tools start and end no transaction.

#include <string>
#include <vector>

#include "dbc/dbc.h"

namespace halmet {

// The batches of a script: the text before each line that is GO alone
// (blanks, tabs and a carriage return allowed around it, any letter case),
// then the tail after the last such line. A batch of nothing but blanks and
// line ends is left out. The line feed before a GO line stays out of the
// batch it ends; the GO line's own line end begins the next one.
std::vector<std::string> SplitScript(std::string const& script);

} // namespace halmet

class CDbToolsMSSQL : public dbc::CDbToolsMSSQLVirtual {
public:
    // Probes the server version for the catalogue prefix; its errors leave
    // no object.
    explicit CDbToolsMSSQL(dbc::CDbConnection* connection);
    ~CDbToolsMSSQL() override;

    void AddServerRoleMember(std::wstring const& login, std::wstring const& serverRole) override;
    void AddRoleMember(std::wstring const& member, std::wstring const& role) override;
    void BackupToFile(std::wstring const& path, std::wstring const& tracePath, std::string const& info,
                      void* reserved) override;
    void BackupToDisk(std::wstring const& path) override;
    bool DatabaseExists(std::wstring const& name) override;
    dbc::EnumObjectState GetLoginState(std::wstring const& login) override;
    void CreateDatabase(std::wstring const& name, std::wstring const& dataLogicalName,
                        std::wstring const& dataFileName, int dataSize, int dataGrowth, int dataMaxSize,
                        std::wstring const& logLogicalName, std::wstring const& logFileName, int logSize,
                        int logGrowth, int logMaxSize) override;
    dbc::EnumObjectState CreateSqlLogin(std::wstring const& login, std::wstring const& password) override;
    dbc::EnumObjectState GrantWindowsLogin(std::wstring const& account) override;
    dbc::EnumObjectState CreateRole(std::wstring const& role) override;
    dbc::EnumObjectState CreateUser(std::wstring const& login, std::wstring const& user) override;
    void DropDatabase(std::wstring const& name) override;
    bool DropSqlLogin(std::wstring const& login) override;
    bool RevokeWindowsLogin(std::wstring const& account) override;
    void DropRole(std::wstring const& role) override;
    void DropUser(std::wstring const& user) override;
    void ExecuteScriptFile(std::wstring const& path, void* context, DbProgressCallback progress) override;
    std::string GetBackupInfo(std::wstring const& path) override;
    _bstr_t GetCurrentUser() override;
    std::wstring GetDatabaseFolder(std::wstring const& name) override;
    std::wstring GetServerVersion() override;
    bool IsSysAdmin() override;
    bool HasOtherSessions(std::wstring const& name) override;
    void DropRoleMember(std::wstring const& member, std::wstring const& role) override;
    void RestoreFromFile(std::wstring const& path, std::wstring const& tracePath, void* reserved) override;
    void EnableLogin(std::wstring const& login) override;
    void UseDatabase(std::wstring const& name) override;

    // Any login of the name, SQL Server's or Windows'.
    bool LoginExists(std::wstring const& login);
    // 0 is "UNLIMITED", any other size its decimal text and "MB".
    static std::wstring FormatSizeLimit(int size);

    // "sys" above version 8, "dbo" otherwise, empty when the probe gave no row.
    _bstr_t const& GetCatalogPrefix() const noexcept { return m_catalogPrefix; }

    // Runs the script's batches on a connection (shared with the Compact tools).
    static void ExecuteScript(dbc::CDbConnection& connection, std::wstring const& path, DbProgressCallback progress);

private:
    // The backup works on the tools' connection.
    friend class CSqlBackupRestore;

    _bstr_t m_catalogPrefix;
};

// The database that BackupToDisk backs up.
inline constexpr wchar_t kBackupDatabaseName[] = L"Velix";

class CDbToolsMSSQLCE : public dbc::CDbToolsMSSQLCEVirtual {
public:
    explicit CDbToolsMSSQLCE(dbc::CDbConnection* connection);
    ~CDbToolsMSSQLCE() override;

    // No Compact provider is installed here: CSqlException of
    // REGDB_E_CLASSNOTREG, as on a machine without it.
    void CreateDatabase(std::wstring const& path) override;
    // Library error 15, whatever it is given.
    void Unsupported(void* argument) override;
    void ExecuteScriptFile(std::wstring const& path, void* context, DbProgressCallback progress) override;
};
