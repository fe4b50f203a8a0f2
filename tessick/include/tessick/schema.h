#pragma once
// The schema installer's model: a schema object over one database server,
// the tables of install and update scripts, and the schema-information record
// the exports fill.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ko/smart_ptr.h"
#include "qe/secure_buf.h"

namespace dbinstaller {

// The version Install, Update and GetSchemaInfo work towards.
inline constexpr std::uint32_t kTargetSchemaVersion = 39;

struct SchemaInfo {
    bool isExist;
    std::uint32_t currentVersion;
    std::uint32_t targetVersion;
    bool canUpdate;
    bool canReUse;
};

class IDbSchema : public virtual SmartPtrObj {
public:
    virtual void InstallDatabase(std::wstring const& scriptFolder, std::wstring const& scriptArgument,
                                 std::uint32_t version) = 0;
    virtual void UninstallDatabase() = 0;
    virtual void UpdateDatabase(std::uint32_t targetVersion, std::wstring const& scriptFolder,
                                std::wstring const& scriptArgument) = 0;
    virtual void CreateUser(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password) = 0;
    virtual void DropUser(std::wstring const& userName) = 0;
    // Throws when the user cannot connect.
    virtual void CheckConnection(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password) = 0;
    // Throws when the name is unfit for the server's database user.
    virtual void CheckZemUser(std::wstring const& userName) = 0;
    virtual bool HaveAdminRights() = 0;
    virtual bool CanInstall() = 0;
    virtual bool CanUpdate(std::uint32_t targetVersion) = 0;
    virtual bool CanUninstall() = 0;
    virtual bool CanReUse(std::uint32_t targetVersion) = 0;
    virtual bool IsSchemaExist() = 0;
    virtual bool IsServerRoleExist() = 0;
    virtual bool IsUserExist(std::wstring const& userName) = 0;
    virtual bool IsLoginExist(std::wstring const& userName) = 0;
    virtual std::uint32_t GetSchemaVersion() = 0;
};

struct ScriptInfo {
    std::uint32_t order = 0;
    bool isDba = false;
    std::wstring fileName;
    std::wstring description;
};

class CInstallTable {
public:
    void AddScript(std::uint32_t version, std::wstring const& fileName) { m_scripts[version] = fileName; }
    // "ScriptNotFound" for a version without a row.
    std::wstring const& GetScriptName(std::uint32_t version) const;
    std::map<std::uint32_t, std::wstring> const& Rows() const noexcept { return m_scripts; }

private:
    std::map<std::uint32_t, std::wstring> m_scripts;
};

using UpdateStep = std::pair<std::uint32_t, std::uint32_t>;
using ScriptChain = std::vector<std::pair<UpdateStep, std::vector<ScriptInfo>>>;

class CUpdateTable {
public:
    void AddScript(std::uint32_t fromVersion, std::uint32_t toVersion, std::uint32_t order,
                   std::wstring const& fileName, std::wstring const& description, bool isDba);
    // The steps from one version to the other along the shortest path; empty
    // for equal versions.
    ScriptChain GetScriptChain(std::uint32_t fromVersion, std::uint32_t toVersion) const;
    std::map<UpdateStep, std::vector<ScriptInfo>> const& Steps() const noexcept { return m_steps; }

private:
    std::map<UpdateStep, std::vector<ScriptInfo>> m_steps;
};

// The folder, a backslash unless it is empty or ends in a separator, the file.
std::wstring CombinePath(std::wstring const& folder, std::wstring const& fileName);

// The rows of the SQL Server tables.
void FillMSSQLTables(CInstallTable& install, CUpdateTable& update);
// The rows of the Oracle tables: one install script (version 32) and the
// steps from 29 up to it, the first with a script of the administrator's.
void FillOracleTables(CInstallTable& install, CUpdateTable& update);

} // namespace dbinstaller
