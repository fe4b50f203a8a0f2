// The computer's agent bridge: the server's install commands as local tasks,
// refused where they name no command, no task id or a folder outside the
// server's share; the result's exception XML; the event-log record and the
// alert it ships, read back with the log files' own reader.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "quornel/messaging_factories.h"
#include "tiberan/event_log_reader.h"
#include "velix_bridge/bridge_wire.h"
#include "velix_bridge/install_command.h"
#include "vtinstalllib/install_task.h"

namespace {

using VelixBridge::InstallOrder;

std::wstring const kBridgeTaskId = L"{E2E00000-0000-4000-8000-000000000001}";
std::wstring const kBridgeShare = L"\\\\srv.alpha.test\\ZemRepository\\";

// A command as the server writes it.
std::wstring BridgeCommand(std::wstring const& command, std::wstring const& inner, std::wstring const& id = kBridgeTaskId)
{
    return L"<InstallCommand xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" command=\"" + command +
           L"\" context=\"" + id + L"\">" + inner + L"</InstallCommand>";
}

std::wstring BridgePatch(int order, std::wstring const& dir)
{
    return L"<Patch><Order dt:dt=\"int\">" + std::to_wstring(order) + L"</Order><SourceDir dt:dt=\"string\">" + dir +
           L"</SourceDir></Patch>";
}

struct BridgeOrderCase {
    char const* name;
    std::wstring body;
    int type; // 0: refused
    std::wstring source;
    std::list<std::wstring> patches;
    int timeout;
};

TEST(BridgeInstallCommand, BodiesBecomeTasksOrRefusals)
{
    // The tasks read the product's locale from the registry.
    platform::ScopedMachineRoot const root;
    std::wstring const install = kBridgeShare + L"install\\327681.655460\\";
    std::wstring const p1 = kBridgeShare + L"patch\\327681.655461\\";
    std::wstring const p2 = kBridgeShare + L"patch\\327681.655462\\";
    BridgeOrderCase const cases[] = {
        {"update with patches, listed out of order",
         BridgeCommand(L"update", L"<Update><SourceDir dt:dt=\"string\">" + install + L"</SourceDir><PatchList>" +
                                BridgePatch(2, p2) + BridgePatch(1, p1) + L"</PatchList><RebootTimeout dt:dt=\"ui4\">90"
                                L"</RebootTimeout></Update>"),
         4, install, {p1, p2}, 90},
        {"update without patches", BridgeCommand(L"update", L"<Update><SourceDir>" + install + L"</SourceDir></Update>"), 4,
         install, {}, 0},
        {"installPatch applies", BridgeCommand(L"installPatch", L"<InstallPatch><PatchList>" + BridgePatch(1, p1) +
                                                              L"</PatchList></InstallPatch>"),
         100, L"", {p1}, 0},
        {"uninstallAllPatches removes all", BridgeCommand(L"uninstallAllPatches", L""), 6, L"", {}, 0},
        {"repair", BridgeCommand(L"repair", L"<Repair><RebootTimeout dt:dt=\"ui4\">30</RebootTimeout></Repair>"), 2, L"",
         {}, 30},
        {"uninstall", BridgeCommand(L"uninstall", L"<Uninstall><RebootTimeout dt:dt=\"ui4\">600</RebootTimeout></Uninstall>"),
         3, L"", {}, 600},
        // Refused.
        {"no XML", L"<InstallCommand", 0, L"", {}, 0},
        {"another document", L"<InstallCommandResult command=\"repair\" context=\"" + kBridgeTaskId + L"\"/>", 0, L"", {}, 0},
        {"unknown command", BridgeCommand(L"install", L""), 0, L"", {}, 0},
        {"command's case differs", BridgeCommand(L"Repair", L""), 0, L"", {}, 0},
        {"context no GUID", BridgeCommand(L"repair", L"", L"task-1"), 0, L"", {}, 0},
        {"context without braces", BridgeCommand(L"repair", L"", L"E2E00000-0000-4000-8000-000000000001"), 0, L"", {}, 0},
        {"time-out no number", BridgeCommand(L"repair", L"<Repair><RebootTimeout>-1</RebootTimeout></Repair>"), 0, L"", {},
         0},
        {"time-out past an int", BridgeCommand(L"repair", L"<Repair><RebootTimeout>4294967295</RebootTimeout></Repair>"), 0,
         L"", {}, 0},
        {"update without folder", BridgeCommand(L"update", L"<Update/>"), 0, L"", {}, 0},
        {"update from a local folder", BridgeCommand(L"update", L"<Update><SourceDir>C:\\Dist\\</SourceDir></Update>"), 0,
         L"", {}, 0},
        {"update climbing out of the share",
         BridgeCommand(L"update", L"<Update><SourceDir>" + kBridgeShare + L"install\\..\\..\\c$\\</SourceDir></Update>"), 0, L"",
         {}, 0},
        {"update from a device path",
         BridgeCommand(L"update", L"<Update><SourceDir>\\\\?\\C:\\Dist\\</SourceDir></Update>"), 0, L"", {}, 0},
        {"a patch folder with the list's separator",
         BridgeCommand(L"installPatch", L"<InstallPatch><PatchList>" + BridgePatch(1, p1 + L"*C:\\evil") +
                                      L"</PatchList></InstallPatch>"),
         0, L"", {}, 0},
        {"a patch folder that climbs",
         BridgeCommand(L"update", L"<Update><SourceDir>" + install + L"</SourceDir><PatchList>" +
                                BridgePatch(1, kBridgeShare + L"..\\other\\") + L"</PatchList></Update>"),
         0, L"", {}, 0},
        {"a patch without order",
         BridgeCommand(L"installPatch", L"<InstallPatch><PatchList><Patch><SourceDir>" + p1 +
                                      L"</SourceDir></Patch></PatchList></InstallPatch>"),
         0, L"", {}, 0},
        {"installPatch without patches", BridgeCommand(L"installPatch", L"<InstallPatch/>"), 0, L"", {}, 0},
    };
    for (BridgeOrderCase const& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring refusal;
        std::optional<InstallOrder> const order = VelixBridge::ReadInstallCommand(c.body, refusal);
        if (c.type == 0) {
            EXPECT_FALSE(order);
            EXPECT_FALSE(refusal.empty());
            continue;
        }
        ASSERT_TRUE(order) << as_string(refusal);
        EXPECT_EQ(c.type, order->type);
        EXPECT_EQ(kBridgeTaskId, order->id);
        EXPECT_EQ(c.source, order->source);
        EXPECT_EQ(c.patches, order->patches);
        EXPECT_EQ(c.timeout, order->timeout);

        // The installer library's task carries the same.
        InstallTaskPtr const task = VelixBridge::MakeOrderTask(*order);
        ASSERT_TRUE(task);
        EXPECT_EQ(c.type, task->GetType());
        EXPECT_EQ(kBridgeTaskId, task->GetId());
        EXPECT_EQ(c.timeout, task->GetTimeout());
        if (c.type == 4) {
            auto const* upgrade = dynamic_cast<CUpgradeTask const*>(task.get());
            ASSERT_TRUE(upgrade);
            EXPECT_EQ(c.source, upgrade->GetSource());
            EXPECT_EQ(c.patches, upgrade->GetPatchFolders());
        }
        if (c.type == 100 || c.type == 6) {
            auto const* patches = dynamic_cast<CApplyRemovePatchesTask const*>(task.get());
            ASSERT_TRUE(patches);
            EXPECT_EQ(c.patches, patches->GetPatches());
        }
    }
}

TEST(BridgeInstallCommand, ServerFolders)
{
    for (wchar_t const* good : {L"\\\\srv\\share", L"\\\\srv\\share\\", L"\\\\srv.alpha.test\\ZemRepository\\a b\\"})
        EXPECT_TRUE(VelixBridge::IsServerFolder(good)) << as_string(good);
    for (wchar_t const* bad : {L"", L"C:\\Dist", L"\\srv\\share", L"\\\\srv", L"\\\\srv\\", L"\\\\\\share",
                               L"\\\\.\\pipe\\x", L"\\\\?\\C:\\x", L"\\\\srv\\share\\..", L"\\\\srv\\share\\a..b",
                               L"\\\\srv\\share/x", L"\\\\srv\\share\\a\\\\b", L"\\\\srv\\share\\a*b",
                               L"\\\\srv\\share\\c:x", L"\\\\srv\\share\\a\nb"})
        EXPECT_FALSE(VelixBridge::IsServerFolder(bad)) << as_string(bad);
}

// The result: "true" alone, or "false" with an exception the server reads
// back with its code and text.
TEST(BridgeWire, ResultBodies)
{
    VelixBridge::TaskOutcome outcome;
    outcome.id = kBridgeTaskId;
    EXPECT_EQ(L"<InstallCommandResult context=\"" + kBridgeTaskId + L"\" result=\"true\"/>",
              VelixBridge::InstallCommandResultBody(outcome));

    outcome.code = 1603;
    outcome.text = L"Fatal error <during> installation & rollback";
    std::wstring const body = VelixBridge::InstallCommandResultBody(outcome);
    std::wstring const head = L"<InstallCommandResult context=\"" + kBridgeTaskId + L"\" result=\"false\"><Exception";
    ASSERT_EQ(head, body.substr(0, head.size())) << as_string(body);
    std::size_t const start = body.find(L"<Exception");
    std::size_t const end = body.rfind(L"</InstallCommandResult>");
    ASSERT_NE(std::wstring::npos, end);
    EGeneric const read = velix::messaging::ParseMessageExceptionFromXml(body.substr(start, end - start));
    EXPECT_EQ(L"1603", read.get_value("Code").as_wstring());
    EXPECT_EQ(outcome.text, read.get_value("Text").as_wstring());

    EXPECT_EQ(L"<InstallCommand.Response result=\"postponed\"/>", std::wstring(VelixBridge::kPostponed));
}

TEST(BridgeWire, EventLogAndAlert)
{
    platform::ScopedMachineRoot const root;
    VelixBridge::TaskOutcome outcome;
    outcome.id = kBridgeTaskId;
    outcome.type = 100;
    outcome.code = 5;
    outcome.time = 1767225600;
    std::wstring const sid = L"S-1-5-21-1-2-3-1201";
    VelixBridge::WriteTaskEventLog(L"C:\\events.xml", sid, outcome);
    VelixBridge::WriteTaskAlert(L"C:\\alert.xml", sid, kBridgeTaskId, outcome);

    for (auto const& [path, headerName, headerValue] :
         {std::tuple{L"C:\\events.xml", L"logType", std::wstring(L"Application")},
          std::tuple{L"C:\\alert.xml", L"uaID", kBridgeTaskId}}) {
        SCOPED_TRACE(as_string(path));
        Tiberan::CXmlEventLogReader const reader{std::wstring(path)};
        EXPECT_EQ(1u, reader.GetRecordsCount());
        std::vector<Tiberan::TRecordSetHeader> const sets = reader.GetRecordSets();
        ASSERT_EQ(1u, sets.size());
        EXPECT_EQ(sid, sets[0].GetAttribute(L"clientSid"));
        EXPECT_EQ(headerValue, sets[0].GetAttribute(headerName));
        SmartPtr<Tiberan::IDataSchema> const schema = reader.GetDataSchema();
        auto const records = reader.GetRecordEnumerator(schema);
        ASSERT_TRUE(records->MoveNext());
        SmartPtr<Tiberan::TRecord> const record = records->Current();
        EXPECT_EQ(1767225600LL, static_cast<long long>(record->GetValue(schema->GetIndex(L"tg")).as_time()));
        EXPECT_EQ(5, record->GetValue(schema->GetIndex(L"eid")).as_int());
        EXPECT_EQ(L"Tovrin", record->GetValue(schema->GetIndex(L"sn")).as_wstring());
        EXPECT_EQ(4, record->GetValue(schema->GetIndex(L"tl")).as_int());
        EXPECT_FALSE(records->MoveNext());
    }
    EXPECT_EQ(L"<PutEventLog><EventLogs><EventLog type=\"Application\"><Reference>e</Reference></EventLog>"
              L"</EventLogs></PutEventLog>",
              VelixBridge::PutEventLogBody(L"e"));
    EXPECT_EQ(L"<PutUALog uaID=\"" + kBridgeTaskId + L"\"><Reference>a</Reference></PutUALog>",
              VelixBridge::PutUaLogBody(kBridgeTaskId, L"a"));
}

struct BridgeRun {
    int exit = -1;
    std::string out;
};

// The built program with the arguments, in this process's machine root.
BridgeRun RunBridge(std::string const& arguments)
{
    std::string const command = "\"" + std::string(VELIX_AGENT_PROGRAM) + "\" " + arguments + " 2>/dev/null";
    BridgeRun run;
    FILE* const out = ::popen(command.c_str(), "r");
    if (!out)
        return run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        run.out.append(buffer, n);
    int const status = ::pclose(out);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The program's one-command mode: a refused command is answered with its
// exception and runs nothing; with no installer agent in the root the task
// fails, and its result, event log and alert say so.
TEST(BridgeProgram, OneCommand)
{
    platform::ScopedMachineRoot const root;
    std::string const body = platform::HostPathFromWindows(L"C:\\command.xml");
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    std::string const args = "command \"" + body + "\" --out 'C:\\out' --sid S-1-5-21-1-2-3-1201";

    std::ofstream(body) << as_string(BridgeCommand(L"repair", L"", L"task-1"));
    BridgeRun run = RunBridge(args);
    EXPECT_EQ(1, run.exit);
    EXPECT_EQ(0u, run.out.find("reply: <Exception")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("GUID")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("result: ")) << run.out;

    std::ofstream(body, std::ios::trunc) << as_string(BridgeCommand(L"repair", L""));
    run = RunBridge(args);
    EXPECT_EQ(1, run.exit);
    std::string const id = as_string(kBridgeTaskId);
    EXPECT_NE(std::string::npos, run.out.find("reply: <InstallCommand.Response result=\"postponed\"/>\n")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("result: <InstallCommandResult context=\"" + id + "\" result=\"false\">"))
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find("1460")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("PutEventLog: <PutEventLog>")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("PutUALog: <PutUALog uaID=\"" + id + "\">")) << run.out;
    EXPECT_TRUE(std::filesystem::exists(platform::HostPathFromWindows(L"C:\\out\\" + kBridgeTaskId + L".events.xml")));
    EXPECT_TRUE(std::filesystem::exists(platform::HostPathFromWindows(L"C:\\out\\" + kBridgeTaskId + L".alert.xml")));

    EXPECT_EQ(2, RunBridge("command").exit);
    EXPECT_EQ(2, RunBridge("serve --out 'C:\\out' --server bad/name").exit);
}

} // namespace
