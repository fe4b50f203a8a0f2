#include "testsupport/pg_cluster.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {
namespace {

// Runs the program with its arguments (no shell in between); the standard
// output, and the exit status in *status. Spawned, not forked: a fork of a
// sanitised test process copies the page tables of its whole shadow memory,
// which cost more than the psql it starts.
std::string RunProgram(std::vector<std::string> const& args, int* status)
{
    std::vector<char*> argv;
    for (auto const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Every path it is given is absolute; the test's own folder may be gone
    // by now (the server module moves the process into its temporary
    // folder, which a test removes), and the PostgreSQL tools refuse to
    // start in a folder that no longer exists.
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    pid_t child = 0;
    int const spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        *status = 127;
        return {};
    }
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int result = 0;
    while (::waitpid(child, &result, 0) < 0 && errno == EINTR) {
    }
    *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

std::string Field(std::string const& line, std::string const& key)
{
    std::size_t const at = line.find(key + "=");
    if (at == std::string::npos)
        return {};
    std::size_t const start = at + key.size() + 1;
    std::size_t const end = line.find_first_of(" \n", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string g_bindir;

// A quoted identifier or literal with its quote character doubled.
std::string Quote(std::string const& text, char quote)
{
    std::string out(1, quote);
    for (char c : text) {
        out += c;
        if (c == quote)
            out += quote;
    }
    return out + quote;
}

// Tears the cluster down when the test program ends, failed tests included;
// the script's owner watch covers a program that dies.
class ClusterEnvironment : public ::testing::Environment {
public:
    void TearDown() override { PgCluster::Get().Remove(); }
};

} // namespace

PgCluster& PgCluster::Get()
{
    static PgCluster* cluster = [] {
        auto* c = new PgCluster;
        if (c->Create())
            ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);
        return c;
    }();
    if (!cluster->m_started)
        throw std::runtime_error("the test cluster could not be started");
    return *cluster;
}

bool PgCluster::Create()
{
    char folder[] = "/tmp/vpg.XXXXXX";
    if (!::mkdtemp(folder))
        return false;
    m_folder = folder;
    std::vector<std::string> args{VELIX_PG_CLUSTER_SCRIPT, "start", m_folder, "--owner", std::to_string(::getpid())};
#ifdef VELIX_PG_TEMPLATE
    args.insert(args.end(), {"--template", VELIX_PG_TEMPLATE});
#ifdef VELIX_PG_SCHEMA_FILES
    for (std::string files = VELIX_PG_SCHEMA_FILES; !files.empty();) {
        std::size_t const bar = files.find('|');
        args.insert(args.end(), {"--schema", files.substr(0, bar)});
        files = bar == std::string::npos ? std::string() : files.substr(bar + 1);
    }
#endif
#endif
    int status = 0;
    std::string const line = RunProgram(args, &status);
    if (status != 0) {
        std::fprintf(stderr, "pg-cluster start failed (%d)\n", status);
        return false;
    }
    m_port = Field(line, "port");
    m_superuser = Field(line, "superuser");
    g_bindir = Field(line, "bindir");
    m_started = true;
    return true;
}

void PgCluster::Remove()
{
    if (m_folder.empty())
        return;
    int status = 0;
    RunProgram({VELIX_PG_CLUSTER_SCRIPT, "remove", m_folder}, &status);
    m_folder.clear();
    m_started = false;
}

PgCluster::~PgCluster() { Remove(); }

std::string PgCluster::Psql(std::string const& database, std::string const& sql, bool* ok) const
{
    int status = 0;
    std::string const output =
        RunProgram({g_bindir + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", m_folder, "-p", m_port,
                    "-U", m_superuser, "-d", database, "-c", sql},
                   &status);
    if (ok)
        *ok = status == 0;
    else if (status != 0)
        ADD_FAILURE() << "psql failed on: " << sql;
    return status == 0 ? output : std::string();
}

void PgCluster::CreateDatabase(std::string const& name) const
{
    // A repeated run (--gtest_repeat) makes the same test's databases again:
    // the one the earlier round left goes first, so each round starts fresh.
    static std::mutex lock;
    static std::set<std::string> made;
    bool again = false;
    {
        std::lock_guard<std::mutex> const hold(lock);
        again = !made.insert(name).second;
    }
    if (again)
        DropDatabase(name);
    Psql("postgres", "CREATE DATABASE " + Quote(name, '"'));
    // A database's settings stay behind when it is copied from the template:
    // the schema's names resolve unqualified as in a database the provider
    // installed it into.
    Psql(name, "ALTER DATABASE " + Quote(name, '"') + " SET search_path = dbo, sys, public");
}

void PgCluster::DropDatabase(std::string const& name) const
{
    Psql("postgres", "DROP DATABASE IF EXISTS " + Quote(name, '"') + " WITH (FORCE)");
}

void PgCluster::CreateLogin(std::string const& role, std::string const& password) const
{
    bool existed = false;
    Psql("postgres", "DROP ROLE IF EXISTS " + Quote(role, '"'), &existed);
    Psql("postgres", "CREATE ROLE " + Quote(role, '"') + " LOGIN PASSWORD " + Quote(password, '\''));
}

void PgCluster::StopImmediate() const
{
    int status = 0;
    RunProgram({VELIX_PG_CLUSTER_SCRIPT, "stop", m_folder, "immediate"}, &status);
}

void PgCluster::Start() const
{
    int status = 0;
    RunProgram({VELIX_PG_CLUSTER_SCRIPT, "start", m_folder}, &status);
    if (status != 0)
        ADD_FAILURE() << "the test cluster did not start again";
}

PgDatabaseTest::PgDatabaseTest() : PgDatabaseTest(std::string()) {}

PgDatabaseTest::PgDatabaseTest(std::string const& suffix)
{
    std::string name = "t";
    if (auto const* info = ::testing::UnitTest::GetInstance()->current_test_info())
        name += std::string("_") + info->test_suite_name() + "_" + info->name();
    std::string end = suffix.substr(0, 32);
    for (std::string* part : {&name, &end})
        for (char& c : *part)
            c = std::isalnum(static_cast<unsigned char>(c))
                    ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                    : '_';
    // PostgreSQL keeps 63 bytes of a name: the suffix must survive the cut.
    m_name = name.substr(0, 63 - end.size()) + end;
    PgCluster::Get().CreateDatabase(m_name);
}

// The database goes with the cluster when the program ends; dropping it here
// would only cost each test a checkpoint's time.
PgDatabaseTest::~PgDatabaseTest() = default;

} // namespace testsupport
