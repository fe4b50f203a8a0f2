#pragma once
// The system's log schema in a test database: every file of
// dorvel/schema/postgresql in name order, run as the cluster's superuser on
// top of the provider's compatibility schema the database already carries.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

// Loads the schema into the database; std::runtime_error naming the file
// that failed.
inline void LoadLogSchema(std::string const& database)
{
    testsupport::PgCluster const& cluster = testsupport::PgCluster::Get();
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
