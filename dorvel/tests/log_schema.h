#pragma once
// The system's log schema in a test database: every file of
// dorvel/schema/postgresql in name order, run as the cluster's superuser on
// top of the provider's compatibility schema the database already carries,
// or the schema installer's script of the same schema (InstallerTool).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "testsupport/pg_cluster.h"

namespace dorvel_test {

inline std::vector<std::filesystem::path> LogSchemaFiles()
{
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(VELIX_DORVEL_SCHEMA_DIR)) {
        if (entry.is_regular_file() && entry.path().extension() == ".sql")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The schema installer's tool when the tests run over installed schemas
// (VELIX_TESSICK_TOOL names it): each database then gets the schema from the
// installer and the stores are used through the server's own login, which it
// makes, instead of the cluster's superuser.
inline char const* InstallerTool()
{
    char const* tool = std::getenv("VELIX_TESSICK_TOOL");
    return tool && *tool ? tool : nullptr;
}

inline char const kStoreLogin[] = "dorvel_store";
inline char const kStorePassword[] = "dorvel-store-pw";

// The login the store tests connect with, and its password.
inline std::wstring StoreUser()
{
    std::string const name = InstallerTool() ? std::string(kStoreLogin) : testsupport::PgCluster::Get().Superuser();
    return std::wstring(name.begin(), name.end());
}
inline std::wstring StorePassword()
{
    return InstallerTool() ? std::wstring(kStorePassword, kStorePassword + sizeof kStorePassword - 1) : std::wstring();
}

// The installer's install and create-user on the database; std::runtime_error
// with the tool's output on a failure.
inline void InstallLogSchema(std::string const& database)
{
    testsupport::PgCluster const& cluster = testsupport::PgCluster::Get();
    std::filesystem::path const work = std::filesystem::temp_directory_path() /
                                       ("dorvel-tessick-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work / "root");
    std::ofstream(work / "pw") << kStorePassword << "\n";
    std::string const common = std::string(" --server '") + cluster.SocketFolder() + "' --schema '" + database +
                               "' --admin '" + cluster.Superuser() + "'";
    for (std::string const& step :
         {std::string("install"), "create-user --user " + std::string(kStoreLogin) + " --password-file '" +
                                      (work / "pw").string() + "'"}) {
        std::string const command = "VELIX_ROOT='" + (work / "root").string() + "' '" + InstallerTool() + "' " + step +
                                    common + " 2>&1";
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[512];
        std::size_t n = 0;
        while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        int const status = pipe ? ::pclose(pipe) : -1;
        if (status != 0) {
            std::filesystem::remove_all(work);
            throw std::runtime_error("the schema installer failed (" + step + "): " + output);
        }
    }
    std::filesystem::remove_all(work);
}

// Loads the schema into the database; std::runtime_error naming the file
// that failed.
inline void LoadLogSchema(std::string const& database)
{
    testsupport::PgCluster const& cluster = testsupport::PgCluster::Get();
    if (InstallerTool())
        return InstallLogSchema(database);
    for (auto const& file : LogSchemaFiles()) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        bool ok = false;
        cluster.Psql(database, text.str(), &ok);
        if (!ok)
            throw std::runtime_error("the schema file " + file.string() + " did not load");
    }
}

// Per test: a fresh database with the log schema.
class LogSchemaDatabase : public testsupport::PgDatabaseTest {
public:
    LogSchemaDatabase() { LoadLogSchema(Name()); }
};

} // namespace dorvel_test
