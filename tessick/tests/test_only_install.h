#pragma once
// The schema at a version the installer has no install script for (the
// updates from it start there): the installer's own SQL Server schema
// object with the tests' scripts added to its install table, over the
// folder that holds the shipped scripts and the tests' own.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ko/exceptions.h"
#include "module_trace.h"
#include "mssql_schema.h"
#include "tessick_test_support.h"

namespace tessick_test {

// The shipped scripts with the tests' install scripts beside them.
inline std::wstring ScriptsWithTestOnes()
{
    ScriptsBelowRoot(TESSICK_SQL_DIR, L"C:\\TestScripts");
    return ScriptsBelowRoot(TESSICK_TEST_SQL_DIR, L"C:\\TestScripts");
}

// A schema object for the database name, whose install table also knows the
// tests' versions 30 and 31.
inline SmartPtr<dbinstaller::CMSSQLSchema> TestOnlySchema(testsupport::PgCluster& cluster, std::wstring const& name)
{
    dbinstaller::CInstallTable install;
    dbinstaller::CUpdateTable update;
    dbinstaller::FillMSSQLTables(install, update);
    install.AddScript(30, L"crebas_ms_30.sql");
    install.AddScript(31, L"crebas_ms_31.sql");
    return SmartPtr<dbinstaller::CMSSQLSchema>(new dbinstaller::CMSSQLSchema(
        dbinstaller::ModuleTrace(), install, update, Wide(cluster.SocketFolder()), name, L"VT7SERVER",
        Wide(cluster.Superuser()), qe::SecureBuf<wchar_t>()));
}

// Installs the database at the version; false with the failure's text.
inline bool InstallTestOnly(testsupport::PgCluster& cluster, std::wstring const& name, std::uint32_t version,
                            std::string& error)
{
    try {
        TestOnlySchema(cluster, name)->InstallDatabase(ScriptsWithTestOnes(), L"", version);
        return true;
    } catch (EGeneric const& e) {
        error = e.what();
    }
    return false;
}

} // namespace tessick_test
