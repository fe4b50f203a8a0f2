// The install script against the way the system's schema is loaded by hand
// (the provider's compatibility schema, then every file of the system's
// schema through psql): the same schema, by pg_dump, apart from what the
// installer adds (its version table, the role and its grants).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_only_install.h"
#include "tessick_test_support.h"

namespace tessick_test {
namespace {

// The schema-only dump without comments, settings, blank lines, grants and
// ownership, and without the installer's version table.
std::string NormalisedDump(testsupport::PgCluster const& cluster, std::string const& database)
{
    int status = -1;
    std::string const dump = Shell("pg_dump --schema-only --no-owner --no-privileges -h '" + cluster.SocketFolder() +
                                       "' -p " + cluster.Port() + " -U '" + cluster.Superuser() + "' -d '" + database +
                                       "' 2>&1",
                                   &status);
    EXPECT_EQ(status, 0) << dump;
    std::istringstream in(dump);
    std::string line, out, statement;
    bool inBody = false;
    while (std::getline(in, line)) {
        if (!inBody && (line.empty() || line.rfind("--", 0) == 0 || line.rfind("SET ", 0) == 0 ||
                        line[0] == '\\' || line.rfind("SELECT pg_catalog.set_config", 0) == 0))
            continue;
        statement += line + "\n";
        // A function body is quoted with $$ and may hold semicolons of its own.
        for (std::size_t at = line.find("$$"); at != std::string::npos; at = line.find("$$", at + 2))
            inBody = !inBody;
        if (inBody || line.back() != ';')
            continue;
        if (statement.find("config_value") == std::string::npos)
            out += statement;
        statement.clear();
    }
    return out + statement;
}

TEST_F(OnCluster, SchemaChainsMatchFresh)
{
    std::wstring error;
    ASSERT_TRUE(InstallSchema(error)) << Narrow(error);

    testsupport::PgDatabaseTest byHand("by_hand");
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(VELIX_DORVEL_SCHEMA_DIR))
        if (entry.path().extension() == ".sql")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (auto const& file : files) {
        std::stringstream text;
        text << std::ifstream(file).rdbuf();
        bool ok = false;
        cluster.Psql(byHand.Name(), text.str(), &ok);
        ASSERT_TRUE(ok) << file;
    }
    std::string const installed = NormalisedDump(cluster, schema);
    std::string const loaded = NormalisedDump(cluster, byHand.Name());
    EXPECT_NE(installed.find("CREATE PROCEDURE dbo.pi_ua2"), std::string::npos);
    EXPECT_EQ(installed, loaded);

    // Each older version as its install script makes it, what it lacks, and
    // the same schema once its updates have run. The installer installs
    // neither 31 nor 30; the tests' own scripts do.
    struct Version {
        std::uint32_t version;
        char const* has;     // an object of that version
        char const* lacks;   // one that came later
    } const versions[] = {
        {30, "    ending_sid text,\n    command_result text", "item_context"},
        {31, "    orderrecord integer,\n    uataskid text", "u.threatlevel"},
        {38, "CREATE FUNCTION dbo.get_ps(id bigint)", "CREATE PROCEDURE dbo.pi_ua2"},
        {37, "CREATE FUNCTION dbo.get_ps(id integer)", "CREATE FUNCTION dbo.get_ps(id bigint)"},
        {34, "CREATE TABLE dbo.swpassport", "CREATE TABLE dbo.taskhistory"},
        {32, "CREATE TABLE dbo.task ", "CREATE TABLE dbo.swpassport"},
    };
    for (Version const& v : versions) {
        SCOPED_TRACE(v.version);
        std::string const name = schema + "_" + std::to_string(v.version);
        if (v.version > 31) {
            ASSERT_TRUE(Reinstall(1, server, Wide(name), admin, adminPassword, v.version, scripts, L"", error))
                << Narrow(error);
        } else {
            std::string failure;
            ASSERT_TRUE(InstallTestOnly(cluster, Wide(name), v.version, failure)) << failure;
        }
        EXPECT_EQ(Info(Wide(name)).currentVersion, v.version);
        std::string const old = NormalisedDump(cluster, name);
        EXPECT_NE(old.find(v.has), std::string::npos);
        EXPECT_EQ(old.find(v.lacks), std::string::npos);
        dbinstaller::SchemaInfo const before = Info(Wide(name));
        EXPECT_TRUE(before.canUpdate);
        EXPECT_TRUE(before.canReUse);
        ASSERT_TRUE(Update(1, server, Wide(name), admin, adminPassword, scripts, L"", error)) << Narrow(error);
        EXPECT_EQ(Info(Wide(name)).currentVersion, 39u);
        EXPECT_EQ(NormalisedDump(cluster, name), installed);
        cluster.Psql("postgres", "DROP DATABASE \"" + name + "\" WITH (FORCE)");
    }
}

// An update script over a version it does not start from stops before it
// changes anything.
TEST_F(OnCluster, AnUpdateScriptRefusesAnotherVersion)
{
    std::wstring error;
    ASSERT_TRUE(Reinstall(1, server, Wide(schema), admin, adminPassword, 32, scripts, L"", error)) << Narrow(error);
    // A schema of 32's shape that says it is at 35: the update from 32 must
    // not take it for its own.
    Psql("update dbo.config_value set value = '35' where name = 'SCHEMA_VERSION'");
    std::ifstream in(std::string(TESSICK_SQL_DIR) + "/update_ms_32_33.sql");
    std::stringstream text;
    text << in.rdbuf();
    std::string const script = text.str();
    // The first batch is the guard.
    std::string const guard = script.substr(0, script.find("\nGO\n"));
    bool ok = true;
    cluster.Psql(schema, guard, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Psql("select count(*) from pg_class where relname = 'swpassport'"), "0\n");
}

} // namespace
} // namespace tessick_test
