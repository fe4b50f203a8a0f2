// The client tool tovrin-task: its command line and the status pipe's answer
// as it reads them, then the built program against the agent run under the
// service manager (the fixture of the end-to-end tests), and against a
// machine root where no agent runs.

#include <sys/wait.h>

#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "tovrin/task_tool.h"
#include "vtinstalllib/task_handoff.h"
#include "support/agent_service.h"

namespace task_tool_test {

using Tovrin::ParseTaskToolCommand;
using Tovrin::TaskToolWord;

constexpr char kId[] = "{5E0A11CE-0000-4000-8000-000000000007}";

TEST(TaskToolCommand, TheUsageAndWhatItRefuses)
{
    std::string error;
    std::optional<Tovrin::TaskToolCommand> const full = ParseTaskToolCommand(
        {"install", "--source", "C:\\Dist", "--id", kId, "--timeout", "30", "--locale", "en-US", "--interactive"},
        error);
    ASSERT_TRUE(full) << error;
    EXPECT_EQ(full->word, TaskToolWord::Install);
    EXPECT_EQ(full->source, L"C:\\Dist");
    EXPECT_EQ(full->id, L"{5E0A11CE-0000-4000-8000-000000000007}");
    EXPECT_EQ(full->timeout, 30);
    EXPECT_EQ(full->locale, L"en-US");
    EXPECT_TRUE(full->interactive);

    std::optional<Tovrin::TaskToolCommand> const bare = ParseTaskToolCommand({"uninstall"}, error);
    ASSERT_TRUE(bare) << error;
    EXPECT_EQ(bare->word, TaskToolWord::Uninstall);
    EXPECT_TRUE(bare->id.empty()) << "the tool makes one";
    EXPECT_EQ(bare->timeout, 0);
    EXPECT_FALSE(bare->interactive);

    // An upgrade from a share with its patch folders in their order.
    std::optional<Tovrin::TaskToolCommand> const upgrade =
        ParseTaskToolCommand({"upgrade", "--source", "\\\\srv\\dist\\Vantorel", "--patch", "\\\\srv\\dist\\P2",
                              "--patch", "C:\\Patches\\1\\", "--timeout", "60"},
                             error);
    ASSERT_TRUE(upgrade) << error;
    EXPECT_EQ(upgrade->word, TaskToolWord::Upgrade);
    EXPECT_EQ(upgrade->source, L"\\\\srv\\dist\\Vantorel");
    EXPECT_EQ(upgrade->patches, (std::vector<std::wstring>{L"\\\\srv\\dist\\P2", L"C:\\Patches\\1\\"}));
    EXPECT_EQ(upgrade->timeout, 60);
    std::optional<Tovrin::TaskToolCommand> const local =
        ParseTaskToolCommand({"upgrade", "--source", "C:\\Dist", "--interactive"}, error);
    ASSERT_TRUE(local) << error;
    EXPECT_TRUE(local->patches.empty());
    EXPECT_TRUE(local->interactive);
    std::vector<std::string> many = {"upgrade", "--source", "C:\\Dist"};
    for (std::size_t i = 0; i <= Tovrin::kTaskToolMaxPatches; ++i)
        many.insert(many.end(), {"--patch", "C:\\P" + std::to_string(i)});
    EXPECT_FALSE(ParseTaskToolCommand(many, error));
    EXPECT_NE(error.find("patch folders"), std::string::npos) << error;

    std::optional<Tovrin::TaskToolCommand> const status = ParseTaskToolCommand({"status", kId}, error);
    ASSERT_TRUE(status) << error;
    EXPECT_EQ(status->word, TaskToolWord::Status);

    struct Refused {
        std::vector<std::string> arguments;
        char const* why;
    };
    Refused const refused[] = {
        {{}, "no command"},
        {{"reinstall"}, "unknown command"},
        {{"upgrade"}, "upgrade needs --source"},
        {{"upgrade", "--patch", "C:\\P1"}, "upgrade needs --source"},
        {{"install", "--patch", "C:\\P1"}, "--patch goes with upgrade"},
        // Folders the agent would read as the local system account: a
        // share's only in its plain form, no step up, no device or long-path
        // form, nothing the patch list uses to part its folders.
        {{"upgrade", "--source", "\\\\srv"}, "share's folder"},
        {{"upgrade", "--source", "\\\\srv\\"}, "share's folder"},
        {{"upgrade", "--source", "\\\\srv\\dist\\..\\..\\x"}, "share's folder"},
        {{"upgrade", "--source", "\\\\.\\pipe\\x"}, "share's folder"},
        {{"upgrade", "--source", "\\\\?\\UNC\\srv\\dist"}, "share's folder"},
        {{"upgrade", "--source", "\\\\srv\\dist/x"}, "share's folder"},
        {{"upgrade", "--source", "\\\\srv\\\\dist"}, "share's folder"},
        {{"upgrade", "--source", "C:\\Dist", "--patch", "C:\\P*C:\\Q"}, "--patch takes"},
        {{"upgrade", "--source", "C:\\Dist", "--patch", "\\\\srv\\p\\.."}, "--patch takes"},
        {{"upgrade", "--source", "C:\\Dist", "--patch"}, "needs a value"},
        {{"upgrade", "--source", "C:\\Dist", "--source", "C:\\Dist"}, "given twice"},
        {{"install", "--force"}, "unknown option"},
        {{"install", "--id"}, "needs a value"},
        {{"install", "--id", "{5E0A11CE-0000-4000-8000-00000000000}"}, "GUID in braces"},
        {{"install", "--id", "..\\x"}, "GUID in braces"},
        {{"install", "--timeout", "30", "--timeout", "40"}, "given twice"},
        {{"install", "--timeout", "-1"}, "whole seconds"},
        {{"install", "--timeout", "86401"}, "whole seconds"},
        {{"install", "--source", "\\\\server\\share"}, "Windows folder"},
        {{"install", "--source", "C:\\Dist\\..\\Windows"}, "Windows folder"},
        {{"install", "--source", "Dist"}, "Windows folder"},
        {{"repair", "--source", "C:\\Dist"}, "goes with install"},
        // The locale reaches the tray program's command line.
        {{"install", "--locale", "en-US /quit"}, "locale name"},
        {{"install", "--locale", "en\"US"}, "locale name"},
        {{"status"}, "one task id"},
        {{"status", kId, "more"}, "one task id"},
        {{"status", "\xff"}, "GUID in braces"},
    };
    for (Refused const& r : refused) {
        std::string joined;
        for (std::string const& a : r.arguments)
            joined += a + " ";
        SCOPED_TRACE(joined);
        error.clear();
        EXPECT_FALSE(ParseTaskToolCommand(r.arguments, error));
        EXPECT_NE(error.find(r.why), std::string::npos) << error;
    }
}

TEST(TaskToolStatusAnswer, CountTextAndTerminator)
{
    struct Case {
        char const* what;
        std::vector<unsigned char> bytes;
        Tovrin::StatusAnswer answer;
        std::wstring text;
    };
    Case const cases[] = {
        {"a result", {4, 0, 'o', 0, 'k', 0, 0, 0}, Tovrin::StatusAnswer::Result, L"ok"},
        {"an empty text", {2, 0, 0, 0}, Tovrin::StatusAnswer::Result, L""},
        {"none", {0, 0}, Tovrin::StatusAnswer::NoResult, L""},
        {"nothing", {}, Tovrin::StatusAnswer::Malformed, L""},
        {"one byte", {4}, Tovrin::StatusAnswer::Malformed, L""},
        {"a count past the bytes", {5, 0, 'o', 0, 'k', 0, 0, 0}, Tovrin::StatusAnswer::Malformed, L""},
        {"bytes past the count", {3, 0, 'o', 0, 'k', 0, 0, 0}, Tovrin::StatusAnswer::Malformed, L""},
        {"no terminator", {4, 0, 'o', 0, 'k', 0, 'x', 0}, Tovrin::StatusAnswer::Malformed, L""},
        {"a count below its own", {1, 0}, Tovrin::StatusAnswer::Malformed, L""},
        {"none with bytes after", {0, 0, 0, 0}, Tovrin::StatusAnswer::Malformed, L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring text = L"left over";
        EXPECT_EQ(Tovrin::ParseStatusAnswer(c.bytes.data(), c.bytes.size(), text), c.answer);
        EXPECT_EQ(text, c.text);
    }
}

struct ToolRun {
    int exit = -1;
    std::string out;
    std::string err;
};

// The built tool, in this process's machine root.
ToolRun RunTool(std::string const& arguments)
{
    std::string const errFile = std::string(std::getenv("VELIX_ROOT")) + "/tool-stderr";
    std::string const command = "\"" + std::string(TOVRIN_TASK_PROGRAM) + "\" " + arguments + " 2>\"" + errFile + "\"";
    ToolRun run;
    FILE* const out = ::popen(command.c_str(), "r");
    if (!out)
        return run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        run.out.append(buffer, n);
    int const status = ::pclose(out);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = tovrin_test::HostFile(errFile);
    return run;
}

// The lines of the tool's output: "code N", the description, the XML.
std::vector<std::string> Lines(std::string const& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t const end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

TEST(TaskToolWithoutAgent, RefusesWithoutStoringAndExplainsBadWords)
{
    platform::ScopedMachineRoot const root;
    struct Case {
        char const* arguments;
        char const* message;
        bool usage;
    };
    Case const cases[] = {
        {"install --id '{5E0A11CE-0000-4000-8000-000000000007}'", "the agent is not running", false},
        {"status '{5E0A11CE-0000-4000-8000-000000000007}'", "the agent is not running", false},
        {"reinstall", "unknown command 'reinstall'", true},
        {"install --source 'C:\\Missing'", "the source folder C:\\Missing does not exist", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.arguments);
        ToolRun const run = RunTool(c.arguments);
        EXPECT_EQ(run.exit, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("usage: tovrin-task") != std::string::npos, c.usage) << run.err;
    }
    // An install nobody took is not left to run at the agent's next start.
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kTaskKeyPath) + L"{5E0A11CE-0000-4000-8000-000000000007}").c_str(),
                            0, KEY_READ, &key),
              ERROR_SUCCESS);
}

class TaskTool : public service_harness_test::AgentService {};

// An install answered 0, its result asked again through the status pipe, a
// repair the agent refuses beside nothing, and a failed install, after which
// the agent stops and the tool finds none.
TEST_F(TaskTool, RunsTasksAndAsksForTheirResults)
{
    StartAgent();
    std::wstring const id = service_harness_test::TaskId(1);
    std::string const narrowId = tovrin_test::Narrow(id);
    Answer(id, "0");
    ToolRun const install =
        RunTool("install --source 'C:\\Distr\\Vantorel' --id '" + narrowId + "' --timeout 30 --locale en-US");
    EXPECT_EQ(install.exit, 0) << install.err;
    std::vector<std::string> const lines = Lines(install.out);
    ASSERT_GE(lines.size(), 3u) << install.out;
    EXPECT_EQ(lines[0], "code 0");
    std::string const xml = install.out.substr(lines[0].size() + lines[1].size() + 2);
    EXPECT_NE(xml.find("<install_result"), std::string::npos) << xml;
    EXPECT_NE(xml.find("op=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("code=\"0\""), std::string::npos) << xml;
    EXPECT_TRUE(TrayShows(L" /install /timeout:30 /locale:en-US"));

    ToolRun const status = RunTool("status '" + narrowId + "'");
    EXPECT_EQ(status.exit, 0) << status.err;
    EXPECT_EQ(status.out, install.out) << "the same result";

    // The default id is a new GUID in braces.
    ToolRun const made = RunTool("uninstall");
    EXPECT_EQ(made.exit, 1) << made.err;
    EXPECT_EQ(Lines(made.out)[0], "code 2") << "no answer written for it: the library's file-not-found";
    std::smatch handed;
    ASSERT_TRUE(std::regex_search(made.err, handed, std::regex("task (\\{[0-9A-F-]{36}\\}) handed"))) << made.err;

    std::wstring const failing = service_harness_test::TaskId(2);
    Answer(failing, "1603");
    ToolRun const failed = RunTool("install --source 'C:\\Distr\\Vantorel' --id '" + tovrin_test::Narrow(failing) + "'");
    EXPECT_EQ(failed.exit, 1) << failed.err;
    EXPECT_EQ(Lines(failed.out)[0], "code 1603");
    EXPECT_NE(failed.out.find("code=\"1603\""), std::string::npos) << failed.out;
    ASSERT_TRUE(Reaches(SERVICE_STOPPED));

    ToolRun const gone = RunTool("status '" + narrowId + "'");
    EXPECT_EQ(gone.exit, 2);
    EXPECT_NE(gone.err.find("the agent is not running"), std::string::npos) << gone.err;
}

} // namespace task_tool_test
