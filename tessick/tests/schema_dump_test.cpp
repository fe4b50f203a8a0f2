// The install script against the way the system's schema is loaded by hand
// (the provider's compatibility schema, then every file of the system's
// schema through psql): the same schema, by pg_dump, apart from what the
// installer adds (its version table, the role and its grants).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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
}

} // namespace
} // namespace tessick_test
