#pragma once
// The installer's exports against the program's private PostgreSQL cluster:
// the administrator is the cluster's superuser, each test's schema its own
// database, made and removed by the installer itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include "platform/host_path.h"
#include "platform/module.h"
#include "platform/scoped_machine_root.h"
#include "qe/secure_buf.h"
#include "tessick/exports.h"
#include "testsupport/pg_cluster.h"

namespace tessick_test {

inline std::wstring Wide(std::string const& s) { return std::wstring(s.begin(), s.end()); }
inline std::string Narrow(std::wstring const& s)
{
    std::string out;
    for (wchar_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

inline qe::SecureBuf<wchar_t> Secret(std::wstring text) { return qe::SecureBuf<wchar_t>(text); }

// The scripts of a host folder in a folder below the machine root, as the
// provider opens them (a Windows path, ending in a separator).
inline std::wstring ScriptsBelowRoot(std::string const& host, std::wstring const& windowsFolder)
{
    std::filesystem::path const target = platform::HostPathFromWindows(windowsFolder);
    std::filesystem::create_directories(target);
    for (auto const& entry : std::filesystem::directory_iterator(host))
        std::filesystem::copy_file(entry.path(), target / entry.path().filename(),
                                   std::filesystem::copy_options::overwrite_existing);
    return windowsFolder + L"\\";
}

// The output of a shell command and its exit status.
inline std::string Shell(std::string const& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status)
            *status = -1;
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int const rc = pclose(pipe);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

class OnCluster : public ::testing::Test {
protected:
    testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
    platform::ScopedMachineRoot root;
    std::wstring const server = Wide(cluster.SocketFolder());
    std::wstring const admin = Wide(cluster.Superuser());
    qe::SecureBuf<wchar_t> const adminPassword{};
    std::wstring const scripts = ScriptsBelowRoot(TESSICK_SQL_DIR, L"C:\\Scripts");
    // The test's schema: a database name of its own.
    std::string const schema = SchemaName();

    ~OnCluster() override { cluster.Psql("postgres", "DROP DATABASE IF EXISTS \"" + Escaped(schema) + "\" WITH (FORCE)"); }

    static std::string Escaped(std::string const& name)
    {
        std::string out;
        for (char c : name) {
            if (c == '"')
                out += '"';
            out += c;
        }
        return out;
    }
    static std::string SchemaName()
    {
        std::string name = "s";
        if (auto const* info = ::testing::UnitTest::GetInstance()->current_test_info())
            name += std::string("_") + info->name();
        for (char& c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
        return name.substr(0, 60);
    }

    bool InstallSchema(std::wstring& error) { return Install(1, server, Wide(schema), admin, adminPassword, scripts, L"", error); }

    dbinstaller::SchemaInfo Info(std::wstring const& name, bool* ok = nullptr)
    {
        dbinstaller::SchemaInfo info{true, 77, 77, true, true};
        std::wstring error;
        bool const done = GetSchemaInfo(1, server, name, admin, adminPassword, &info, error);
        if (ok)
            *ok = done;
        else
            EXPECT_TRUE(done) << Narrow(error);
        return info;
    }

    std::string Psql(std::string const& sql) const { return cluster.Psql(schema, sql); }

    // psql as another login, with its password; the output and the status.
    std::string PsqlAs(std::string const& login, std::string const& password, std::string const& sql,
                       int* status) const
    {
        return Shell("PGPASSWORD='" + password + "' psql -X -q -A -t -v ON_ERROR_STOP=1 -h '" + cluster.SocketFolder() +
                         "' -p " + cluster.Port() + " -U '" + login + "' -d '" + schema + "' -c \"" + sql + "\" 2>&1",
                     status);
    }
};

} // namespace tessick_test
