// Both report plug-ins loaded by path and driven against the seeded slapd:
// every report equals what the seeder computed from the same data.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ldap_directory_env.h"
#include "platform/host_path.h"
#include "platform/registry.h"
#include "plugin_env.h"

namespace {

using plugin_test::PluginEnv;

struct PluginCase {
    char const* name;
    bool ferovin;
};

constexpr PluginCase kPluginCases[] = {
    {"ferovin_all", true},         {"ferovin_ibutton_password", true},   {"ferovin_floppy_keys", true},
    {"ferovin_quister_named", true}, {"ferovin_none", true},             {"ferovin_mixed", true},
    {"ferovin_doctype", true},     {"ferovin_lower_all", true},          {"ferovin_many", true},
    {"ferovin_no_server", true},   {"lusmere_no_server", false},
    {"lusmere_all", false},        {"lusmere_only_registration", false}, {"lusmere_own_server", false},
};

std::string PluginResultHost(std::wstring const& windowsPath) { return platform::HostPathFromWindows(windowsPath); }

std::size_t PluginCountEntries(char const* folder)
{
    std::size_t count = 0;
    if (DIR* const dir = ::opendir(folder)) {
        while (dirent* const entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
    }
    return count;
}

// What the server's report activity does with a plug-in: the export, one
// BuildAsync with its own completion, and the end of the object.
std::int32_t PluginBuildAsServer(HMODULE plugin, std::string const& name, std::wstring const& result)
{
    IVtReportDataSourceAsync* const source = plugin_test::NewAsync(plugin);
    if (!source)
        return -1;
    plugin_test::PluginCompletions complete;
    std::int32_t outcome = -2;
    if (source->BuildAsync(PluginEnv::Get().Request(name).c_str(), result.c_str(), &complete) == 0 &&
        complete.WaitFor(1)) {
        std::vector<std::int32_t> const results = complete.Results();
        outcome = results.size() == 1 ? results[0] : -3;
    }
    source->Release();
    return outcome;
}

TEST(ReportPluginsAsServer, EveryCaseEqualsTheSeedersReport)
{
    PluginEnv& env = PluginEnv::Get();
    for (PluginCase const& c : kPluginCases) {
        std::wstring const result = env.ResultPath(c.name);
        EXPECT_EQ(PluginBuildAsServer(c.ferovin ? env.Ferovin() : env.Lusmere(), c.name, result), 0) << c.name;
        EXPECT_EQ(plugin_test::CanonicalReport(PluginResultHost(result)),
                  plugin_test::CanonicalReport(env.ExpectedHostPath(c.name)))
            << c.name;
    }
    // Canonical forms sort attributes; the file itself lists them in
    // ordinal order of their names too.
    std::string const raw = plugin_test::ReadHost(PluginResultHost(env.ResultPath("ferovin_all")));
    EXPECT_NE(raw.find("<Flags adminQuisterKey=\"false\" globalQuisterKey=\"false\" integrationQuister=\"false\" "
                       "keyPresent=\"false\" password=\"true\" previousKeyPresent=\"false\""),
              std::string::npos);
    std::string const lock = plugin_test::ReadHost(PluginResultHost(env.ResultPath("lusmere_all")));
    EXPECT_NE(lock.find("<Flags adminQuisterKey=\"true\" password=\"true\""), std::string::npos);
}

// Each plug-in's trace holds its load line, its builds' lines and the
// directory layer's lines.
TEST(ReportPluginsAsServer, TracesGoToThePluginsTrace)
{
    PluginEnv& env = PluginEnv::Get();
    ASSERT_EQ(PluginBuildAsServer(env.Ferovin(), "ferovin_floppy_keys", env.ResultPath("traced_ferovin")), 0);
    ASSERT_EQ(PluginBuildAsServer(env.Lusmere(), "lusmere_all", env.ResultPath("traced_lusmere")), 0);
    struct Case {
        wchar_t const* source;
        char const* line;
    } const cases[] = {
        {L"Ferovin", "DllMain: Ferovin.dll load"},
        {L"Ferovin", "CUsersElidDataSource::Build hrReasult == S_OK"},
        {L"Ferovin", "CAdUserElidInfo::Build heResult == S_OK"},
        {L"Ferovin", "GetElidTypesFromRequest elidType = Bogus not found"},
        {L"Ferovin", "CLdapUsersElidInfo::GetElids elidId.size() != elidSize"},
        {L"Ferovin", "CAdUserElidInfo::GetDomainName DomainName = dom.example"},
        {L"Ferovin", "[LdapHelper] "},
        {L"Lusmere", "DllMain: Lusmere.dll load"},
        {L"Lusmere", "CQuisterUAReportDataSource::Build hrReasult == S_OK"},
        {L"Lusmere", "CADQuisterInfo::Build heResult == S_OK"},
        {L"Lusmere", "CADQuisterInfo::Build WS = abcdefghijklmno"},
        {L"Lusmere", "CADQuisterInfo::Build Quister Sync Data NOT Present"},
        {L"Lusmere", "LookupAccountSid return code 1332"},
        {L"Lusmere", "[LdapHelper] "},
    };
    for (Case const& c : cases)
        EXPECT_NE(env.TraceText(c.source).find(c.line), std::string::npos) << c.line;
}

TEST(ReportPluginsAsServer, AbortOfABlockedBuildCompletesOnceWithOne)
{
    PluginEnv& env = PluginEnv::Get();
    pid_t const server = ldap_test::Env().Server().Pid();
    ASSERT_GT(server, 0);
    struct Case {
        bool ferovin;
        // Abort only once the build waits for the directory, so that the
        // wrapper has to stop it; else at once.
        bool blocked;
    } const cases[] = {{true, true}, {true, false}, {false, false}};
    std::size_t const tasks = PluginCountEntries("/proc/self/task");
    for (Case const& c : cases) {
        wchar_t const* const source = c.ferovin ? L"Ferovin" : L"Lusmere";
        std::wstring const result = env.ResultPath(c.ferovin ? "ferovin_aborted" : "lusmere_aborted");
        IVtReportDataSourceAsync* const async = plugin_test::NewAsync(c.ferovin ? env.Ferovin() : env.Lusmere());
        ASSERT_NE(async, nullptr);
        plugin_test::PluginCompletions complete;
        std::size_t const traced = env.TraceText(source).size();
        // The directory answers nothing until the build was aborted.
        ::kill(server, SIGSTOP);
        ASSERT_EQ(async->BuildAsync(env.Request(c.ferovin ? "ferovin_all" : "lusmere_all").c_str(), result.c_str(),
                                    &complete),
                  0);
        bool waiting = !c.blocked;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!waiting && std::chrono::steady_clock::now() < deadline) {
            waiting = env.TraceText(source).find("Try open session to", traced) != std::string::npos;
            std::this_thread::yield();
        }
        EXPECT_TRUE(waiting);
        EXPECT_EQ(async->Abort(), 0);
        bool const completed = complete.WaitFor(1);
        ::kill(server, SIGCONT);
        ASSERT_TRUE(completed);
        async->Release();
        EXPECT_EQ(complete.Results(), std::vector<std::int32_t>{1}) << c.ferovin << c.blocked;
        std::string const written = plugin_test::ReadHost(PluginResultHost(result));
        EXPECT_EQ(written.find("</Report>"), std::string::npos) << c.ferovin << c.blocked << "\n" << written;
    }
    // A stopped worker runs out once the directory answers again; the tests
    // after this one count the process's tasks.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (PluginCountEntries("/proc/self/task") > tasks && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(PluginCountEntries("/proc/self/task"), tasks);
}

void PluginSetDomainFlatName(wchar_t const* name)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\Domain", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::vector<std::uint8_t> data;
    for (wchar_t const* c = name; *c; ++c)
        data.insert(data.end(), {static_cast<std::uint8_t>(*c & 0xFF), static_cast<std::uint8_t>(*c >> 8)});
    data.insert(data.end(), {0, 0});
    EXPECT_EQ(RegSetValueExW(key, L"Name", 0, REG_SZ, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
    RegCloseKey(key);
}

// A domain whose name does not fit the classic 16 characters still names
// the lock's users.
TEST(ReportPlugins, LongDomainNameNamesTheLockUsers)
{
    PluginEnv& env = PluginEnv::Get();
    PluginSetDomainFlatName(L"AVERYLONGDOMAIN17");
    std::wstring const result = env.ResultPath("lusmere_long_domain");
    std::int32_t const built = PluginBuildAsServer(env.Lusmere(), "lusmere_all", result);
    PluginSetDomainFlatName(L"DOM");
    EXPECT_EQ(built, 0);
    std::string const text = plugin_test::ReadHost(PluginResultHost(result));
    EXPECT_NE(text.find("<Name>AVERYLONGDOMAIN17\\alice</Name>"), std::string::npos);
    EXPECT_NE(text.find("<Name>AVERYLONGDOMAIN17\\bob</Name>"), std::string::npos);
}

TEST(ReportPlugins, ExportsGiveIndependentObjects)
{
    PluginEnv& env = PluginEnv::Get();
    for (HMODULE plugin : {env.Ferovin(), env.Lusmere()}) {
        IVtReportDataSourceAsync* const first = plugin_test::NewAsync(plugin);
        IVtReportDataSourceAsync* const second = plugin_test::NewAsync(plugin);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(first, second);
        plugin_test::PluginCompletions complete;
        EXPECT_EQ(first->BuildAsync(nullptr, L"C:\\x", &complete), static_cast<std::int32_t>(0x80070057u));
        first->Release();
        second->Release();
    }
}

TEST(ReportPlugins, TwentyBuildsLeaveNoTaskAndNoDescriptor)
{
    PluginEnv& env = PluginEnv::Get();
    std::wstring const result = env.ResultPath("ferovin_repeated");
    auto build = [&](IVtReportDataSourceAsync* source) {
        plugin_test::PluginCompletions complete;
        // The worker calls back before it has ended; until then the wrapper
        // says a build runs.
        std::int32_t started = 0;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            started = source->BuildAsync(env.Request("ferovin_none").c_str(), result.c_str(), &complete);
            if (started != static_cast<std::int32_t>(0xE6210001u))
                break;
            std::this_thread::yield();
        } while (std::chrono::steady_clock::now() < deadline);
        ASSERT_EQ(started, 0);
        ASSERT_TRUE(complete.WaitFor(1));
        EXPECT_EQ(complete.Results(), std::vector<std::int32_t>{0});
    };
    // A first build on a wrapper of its own makes what stays for the process
    // (the client's own state); its Release waits for its worker to end.
    IVtReportDataSourceAsync* const first = plugin_test::NewAsync(env.Ferovin());
    ASSERT_NE(first, nullptr);
    build(first);
    first->Release();
    std::size_t const tasks = PluginCountEntries("/proc/self/task");
    std::size_t const descriptors = PluginCountEntries("/proc/self/fd");
    IVtReportDataSourceAsync* const source = plugin_test::NewAsync(env.Ferovin());
    ASSERT_NE(source, nullptr);
    for (int i = 0; i < 20; ++i)
        build(source);
    source->Release();
    // A worker whose handle says it ended may take a moment to leave the
    // process, and what other tests' stopped workers held may go meanwhile:
    // the counts must come down to at most what they were, and stay there.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto const settled = [&] {
        return PluginCountEntries("/proc/self/task") <= tasks && PluginCountEntries("/proc/self/fd") <= descriptors;
    };
    while (!settled() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_LE(PluginCountEntries("/proc/self/task"), tasks);
    EXPECT_LE(PluginCountEntries("/proc/self/fd"), descriptors);
}

// The abort probe answering yes at each of its questions in turn: wherever
// the build sees it, before the settings, while the directory is read,
// between the users or workstations or after the last one, it ends with 1
// and an unfinished report, as the server's activity takes 1 for an aborted
// build; after the last question the report is complete.
TEST(ReportPlugins, AbortAtEachPoint)
{
    PluginEnv& env = PluginEnv::Get();
    enum Outcome { Unfinished, Complete };
    struct AbortCase {
        bool ferovin;
        int at;
        Outcome outcome;
    } const cases[] = {
        // Ferovin: 1 start, 2 before and 3 after the session, 4-17 the 14
        // identifiers, 18-22 the five users, 23 after the last.
        {true, 1, Unfinished},
        {true, 2, Unfinished},
        {true, 3, Unfinished},
        {true, 17, Unfinished},
        {true, 18, Unfinished},
        {true, 22, Unfinished},
        {true, 23, Unfinished},
        {true, 24, Complete},
        // Lusmere: 1 start, 2-4 around the sessions, 5-12 the eight computers
        // with the agent, 13-20 those listed, 21 after the last.
        {false, 1, Unfinished},
        {false, 2, Unfinished},
        {false, 4, Unfinished},
        {false, 12, Unfinished},
        {false, 13, Unfinished},
        {false, 21, Unfinished},
        {false, 22, Complete},
    };
    for (AbortCase const& c : cases) {
        IVtReportDataSource* const source = plugin_test::NewSync(c.ferovin ? env.Ferovin() : env.Lusmere());
        ASSERT_NE(source, nullptr);
        std::wstring const result = env.ResultPath("abort_at");
        plugin_test::CountingAbort abort(c.at);
        std::int32_t const built =
            source->Build(env.Request(c.ferovin ? "ferovin_all" : "lusmere_all").c_str(), result.c_str(), &abort);
        source->Release();
        std::string const text = plugin_test::ReadHost(PluginResultHost(result));
        bool const finished = text.find("</Report>") != std::string::npos;
        bool const abortError = text.find("<Code>80004004</Code>") != std::string::npos;
        SCOPED_TRACE(std::string(c.ferovin ? "Ferovin " : "Lusmere ") + std::to_string(c.at));
        switch (c.outcome) {
        case Unfinished:
            EXPECT_EQ(built, 1);
            EXPECT_FALSE(finished);
            EXPECT_FALSE(abortError);
            break;
        case Complete:
            EXPECT_EQ(built, 0);
            EXPECT_EQ(plugin_test::CanonicalReport(PluginResultHost(result)),
                      plugin_test::CanonicalReport(
                          env.ExpectedHostPath(c.ferovin ? "ferovin_all" : "lusmere_all")));
            break;
        }
    }
}

} // namespace
