// What the exports write to the library's trace: their begin and end lines,
// and the lines of failures and of a user still to be made.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "module_trace.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "tessick_test_support.h"

namespace tessick_test {
namespace {

// Turns the library's trace on through registry settings, calls the exports in this process and
// reads the resulting log file back as text. The settings are read on Reload, so the fixture
// writes them first and reloads, then deletes them and reloads again when the test ends. One test
// checks the order of the lines over a chain of succeeding and failing calls, the other what a
// removal does to a session that is still connected.
class Traced : public OnCluster {
protected:
    // The base class has already made the machine root, so these settings land in the test's own
    // registry.
    Traced()
    {
        DWORD const mask = 0xFF, params = 1;
        std::wstring const key = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
        std::vector<unsigned char> path = platform::ToUtf16LeBytes(L"C:\\traces");
        // Adds the two zero bytes of the UTF-16 terminator, which a REG_SZ value carries in its
        // data and its size.
        path.insert(path.end(), {0, 0});
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TracePath", REG_SZ, path.data(),
                        static_cast<DWORD>(path.size()));
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, (key + L"\\Tessick").c_str(), L"EnableMask", REG_DWORD, &mask, 4);
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, (key + L"\\Tessick").c_str(), L"ParamsMask", REG_DWORD, &params, 4);
        dbinstaller::ModuleTrace().Reload();
    }
    // Runs before the base class is torn down, so the settings are deleted while this test's
    // machine root is still in place.
    ~Traced() override
    {
        // The next test's machine root has no such settings.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\VtTrace");
        dbinstaller::ModuleTrace().Reload();
    }
    // Gives an empty string when the log doesn't exist, so a trace that was never written shows up
    // as lines not found.
    static std::string Text()
    {
        std::string const path = platform::HostPathFromWindows(L"C:\\traces\\Tessick.log");
        std::string text;
        if (FILE* file = std::fopen(path.c_str(), "rb")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
                text.append(buffer, n);
            std::fclose(file);
        }
        return text;
    }
};

TEST_F(Traced, ExportsWriteTheirLinesInOrder)
{
    std::wstring error;
    ASSERT_TRUE(InstallSchema(error)) << Narrow(error);
    // A user that doesn't exist yet is a successful check: the call returns true and the trace
    // says the user is still to be made.
    ASSERT_TRUE(CheckZemUser(1, server, Wide(schema), admin, adminPassword, L"nobody_yet", Secret(L"pw"), error));
    // Sets the recorded version back to one that Update fails on. GetSchemaInfo still succeeds
    // with it and only traces that an update isn't possible.
    Psql("update dbo.config_value set value = '29' where name = 'SCHEMA_VERSION'");
    EXPECT_FALSE(Update(1, server, Wide(schema), admin, adminPassword, scripts, L"", error));
    dbinstaller::SchemaInfo info{};
    EXPECT_TRUE(GetSchemaInfo(1, server, Wide(schema), admin, adminPassword, &info, error));
    // Reinstall removes the database before it fails, as the expected lines show, so this call has
    // to come last.
    EXPECT_FALSE(Reinstall(1, server, Wide(schema), admin, adminPassword, 33, scripts, L"", error));
    std::string const text = Text();
    char const* const expected[] = {
        "Begin install",
        "Initialize MSSQL Installer...",
        "MSSQL Installer initialize successfully",
        "Schema not exist. Create new schema",
        "[dbinstaller::CMSSQLSchema::ExecuteScript] Execute script: ",
        "End install",
        "Begin CheckZemUser",
        "[dbinstaller::CheckZemUser] User [nobody_yet] doesn't exist - create it at the next step.",
        "End CheckZemUser",
        "Begin Update",
        "Current schema version: 29",
        "[dbinstaller::Update] Exception: ",
        "Begin GetSchemaInfo",
        "CanUpdate error:  ",
        "End GetSchemaInfo",
        "Begin Reinstall schema version: 33",
        "Set Schema in SINGLE USER mode successful",
        "Delete Schema successful",
        "[dbinstaller::Reinstall] Exception: ",
    };
    // Each search starts one character after the start of the last match, so a line counts only if
    // it follows the one before it. A missing line leaves the offset where it was, and the rest
    // are still checked.
    std::size_t at = 0;
    for (char const* line : expected) {
        std::size_t const found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n--- after offset " << at << " of:\n" << text;
        if (found != std::string::npos)
            at = found + 1;
    }
    // A call that ends in an exception writes its Begin line but no End line.
    EXPECT_EQ(text.find("End Reinstall"), std::string::npos);
    EXPECT_EQ(text.find("End Update"), std::string::npos);
}

// Nothing is kept: the trace names each session the removal ends.
TEST_F(Traced, UnInstallEndsOtherSessionsAndRemovesTheDatabase)
{
    std::wstring error;
    ASSERT_TRUE(InstallSchema(error)) << Narrow(error);
    // Another session holds the database open while the uninstall runs: far
    // longer than the test takes on a loaded machine, and the uninstall ends
    // it.
    std::string const holder = "psql -X -q -h '" + cluster.SocketFolder() + "' -p " + cluster.Port() + " -U '" +
                               cluster.Superuser() + "' -d '" + schema +
                               "' -c 'select pg_sleep(600)' >/dev/null 2>&1 &";
    // The & lets the shell return at once, and the redirection keeps psql off the pipe. Otherwise
    // Shell, which reads until the pipe closes, would wait out the whole sleep.
    Shell(holder);
    // Until the other session is there (the deadline only keeps a broken
    // test from hanging).
    for (auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        // Waits for the sleep itself to show as the session's query, so a connection still being
        // set up doesn't count.
        if (cluster.Psql("postgres", "select count(*) from pg_stat_activity where datname = '" + schema +
                                         "' and query like '%pg_sleep%' and pid <> pg_backend_pid()") == "1\n")
            break;
    }
    std::string const pid = cluster.Psql("postgres", "select pid from pg_stat_activity where datname = '" + schema +
                                                         "' and query like '%pg_sleep%' and pid <> pg_backend_pid()");
    ASSERT_TRUE(UnInstall(1, server, Wide(schema), admin, adminPassword, error)) << Narrow(error);
    EXPECT_EQ(cluster.Psql("postgres", "select count(*) from pg_database where datname = '" + schema + "'"), "0\n");
    std::string const text = Text();
    // psql ends its output with a newline, so "4711\n" is cut to "4711" before it goes into the
    // expected line.
    std::string const ended = "Ending session " + pid.substr(0, pid.find('\n')) + " of the login [" +
                              cluster.Superuser() + "] in the schema '" + schema + "'";
    EXPECT_NE(text.find(ended), std::string::npos) << ended << "\n" << text;
    // The other session has to be ended before the database is put into single user mode.
    EXPECT_LT(text.find(ended), text.find("Set Schema in SINGLE USER mode successful")) << text;
    // Nothing left to remove: still success.
    EXPECT_TRUE(UnInstall(1, server, Wide(schema), admin, adminPassword, error)) << Narrow(error);
}

} // namespace
} // namespace tessick_test
