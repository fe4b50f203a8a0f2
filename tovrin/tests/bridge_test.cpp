// The computer's agent bridge: the server's install commands as local tasks,
// refused where they name no command, no task id or a folder outside the
// server's share; the result's exception XML; the event-log record and the
// alert it ships, read back with the log files' own reader.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/codepage.h"
#include "platform/host_path.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "quornel/messaging_factories.h"
#include "tiberan/event_log_reader.h"
#include "tovrin/service.h"
#include "velix_bridge/agent_link.h"
#include "velix_bridge/bridge_wire.h"
#include "velix_bridge/command_book.h"
#include "velix_bridge/install_command.h"
#include "velix_bridge/pending_journal.h"
#include "velix_bridge/task_wait.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/task_handoff.h"

namespace {

using VelixBridge::InstallOrder;

// The braces are part of the id: the table of command bodies refuses the same digits without them.
// BridgeId(1) yields this very text, so the tests that build their ids by number share its form of
// 38 characters.
std::wstring const kBridgeTaskId = L"{E2E00000-0000-4000-8000-000000000001}";
// Ends in a backslash, so the tests append folder names to it directly. The sources and patch
// folders of the accepted commands lie below it, and the climbing cases start from it and leave it
// again by two dots.
std::wstring const kBridgeShare = L"\\\\srv.alpha.test\\ZemRepository\\";

// A command as the server writes it.
std::wstring BridgeCommand(std::wstring const& command, std::wstring const& inner, std::wstring const& id = kBridgeTaskId)
{
    // Nothing is escaped here: inner goes in as markup and must already be well formed, and
    // command and id must suit a quoted attribute. The task id travels in the context attribute,
    // which is how the rows with a bad id spoil it.
    return L"<InstallCommand xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" command=\"" + command +
           L"\" context=\"" + id + L"\">" + inner + L"</InstallCommand>";
}

// The order number is an element of its own, so the place of a patch in the list and its place in
// the installation can differ. The first row of the table relies on that.
std::wstring BridgePatch(int order, std::wstring const& dir)
{
    return L"<Patch><Order dt:dt=\"int\">" + std::to_wstring(order) + L"</Order><SourceDir dt:dt=\"string\">" + dir +
           L"</SourceDir></Patch>";
}

// One command body and the order expected from it. In a row with type 0 the source, patches and
// timeout are fillers that the loop does not look at.
struct BridgeOrderCase {
    char const* name;
    std::wstring body;
    int type; // 0: refused
    std::wstring source;
    // The folders in the order of their Order numbers, not in the order of the body. The first row
    // lists patch 2 before patch 1 and expects p1, then p2.
    std::list<std::wstring> patches;
    // An int, which sets the upper bound of a time-out: 4294967295 is above 2147483647 and is
    // refused, as is -1. A command without the element gives 0, as the update without patches
    // shows.
    int timeout;
};

// Each body is read twice over: first into an InstallOrder, whose fields are compared with the
// row, then into the installer library's task made from that order. A field lost in the second
// step therefore shows up even when the reading was right.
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
    // SCOPED_TRACE adds the row's name to a failure message. The ASSERT checks in the loop leave
    // the whole test, so the rows after such a failure do not run, while a failed EXPECT lets the
    // loop go on.
    for (BridgeOrderCase const& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring refusal;
        std::optional<InstallOrder> const order = VelixBridge::ReadInstallCommand(c.body, refusal);
        // A refusal has two signs that must agree: no order comes back, and the text says why. The
        // text matters because the caller has nothing else to tell the server.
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
        // The folders are reachable only through the concrete class, so the cast checks two
        // things: that type 4 made a CUpgradeTask, and that source and patches arrived in it. A
        // failed cast gives null and is caught before the use.
        if (c.type == 4) {
            auto const* upgrade = dynamic_cast<CUpgradeTask const*>(task.get());
            ASSERT_TRUE(upgrade);
            EXPECT_EQ(c.source, upgrade->GetSource());
            EXPECT_EQ(c.patches, upgrade->GetPatchFolders());
        }
        // Applying patches and removing them all share one task class and differ by type. For type
        // 100 the list holds the row's p1; for type 6 it has to be empty.
        if (c.type == 100 || c.type == 6) {
            auto const* patches = dynamic_cast<CApplyRemovePatchesTask const*>(task.get());
            ASSERT_TRUE(patches);
            EXPECT_EQ(c.patches, patches->GetPatches());
        }
    }
}

TEST(BridgeInstallCommand, ServerFolders)
{
    // The shortest accepted form is a server and a share. A trailing backslash, dots within the
    // server's name and blanks in a folder are allowed.
    for (wchar_t const* good : {L"\\\\srv\\share", L"\\\\srv\\share\\", L"\\\\srv.alpha.test\\ZemRepository\\a b\\"})
        EXPECT_TRUE(VelixBridge::IsServerFolder(good)) << as_string(good);
    // The refused forms fall into groups: no server or no share, device paths, dots, and
    // characters that have no place in such a folder. Two dots are refused even inside a name, as
    // in a..b, although that would not climb. The star is refused since it separates the folders
    // of a patch list.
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
    // Only the id is set at first, and that outcome is written as a success. Setting a code other
    // than zero below turns the same object into a failure, and the body gains its Exception
    // element.
    VelixBridge::TaskOutcome outcome;
    outcome.id = kBridgeTaskId;
    EXPECT_EQ(L"<InstallCommandResult context=\"" + kBridgeTaskId + L"\" result=\"true\"/>",
              VelixBridge::InstallCommandResultBody(outcome));

    outcome.code = 1603;
    // The angle brackets and the ampersand are there for the escaping: written raw they would
    // break the document, and the text read back at the end would not equal this one.
    outcome.text = L"Fatal error <during> installation & rollback";
    std::wstring const body = VelixBridge::InstallCommandResultBody(outcome);
    std::wstring const head = L"<InstallCommandResult context=\"" + kBridgeTaskId + L"\" result=\"false\"><Exception";
    // The head is compared as a prefix, since what follows inside the Exception element is left to
    // the messaging library. The test then checks that part by reading it, not by its spelling.
    ASSERT_EQ(head, body.substr(0, head.size())) << as_string(body);
    // Cuts the Exception element out of its wrapper, because the parser takes that element alone.
    // The piece runs from its opening bracket up to the last closing tag of the result, which is
    // searched from the back.
    std::size_t const start = body.find(L"<Exception");
    std::size_t const end = body.rfind(L"</InstallCommandResult>");
    ASSERT_NE(std::wstring::npos, end);
    EGeneric const read = velix::messaging::ParseMessageExceptionFromXml(body.substr(start, end - start));
    EXPECT_EQ(L"1603", read.get_value("Code").as_wstring());
    EXPECT_EQ(outcome.text, read.get_value("Text").as_wstring());

    EXPECT_EQ(L"<InstallCommand.Response result=\"postponed\"/>", std::wstring(VelixBridge::kPostponed));
}

// Writes one outcome as an event log and as an alert, then reads both through the ordinary log
// reader. That shows the files are valid for the reader and that their columns carry the outcome's
// values.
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

    // Both files hold the same single record and differ in one header attribute, so one loop
    // serves them. The two tuples must have the same type to form a list, which is why the first
    // one spells out std::wstring for its value: the second holds kBridgeTaskId, a std::wstring
    // already.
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
        // The enumerator stands before the first record, so MoveNext comes before Current. The
        // second MoveNext at the end of the loop must fail, which agrees with the record count of
        // 1 checked above.
        auto const records = reader.GetRecordEnumerator(schema);
        ASSERT_TRUE(records->MoveNext());
        SmartPtr<Tiberan::TRecord> const record = records->Current();
        // Columns are found by name through the schema, so the test does not depend on their
        // order. This one holds the outcome's time, and the next one its code, 5.
        EXPECT_EQ(1767225600LL, static_cast<long long>(record->GetValue(schema->GetIndex(L"tg")).as_time()));
        EXPECT_EQ(5, record->GetValue(schema->GetIndex(L"eid")).as_int());
        EXPECT_EQ(L"Tovrin", record->GetValue(schema->GetIndex(L"sn")).as_wstring());
        EXPECT_EQ(4, record->GetValue(schema->GetIndex(L"tl")).as_int());
        EXPECT_FALSE(records->MoveNext());
    }
    // The body names its file by a reference only; the records themselves are not in it. Its type
    // is the same Application that the log file has as its logType.
    EXPECT_EQ(L"<PutEventLog><EventLogs><EventLog type=\"Application\"><Reference>e</Reference></EventLog>"
              L"</EventLogs></PutEventLog>",
              VelixBridge::PutEventLogBody(L"e"));
    EXPECT_EQ(L"<PutUALog uaID=\"" + kBridgeTaskId + L"\"><Reference>a</Reference></PutUALog>",
              VelixBridge::PutUaLogBody(kBridgeTaskId, L"a"));
}

struct BridgeRun {
    // Stays -1 when the program could not be started or did not end by itself. The tests expect 0,
    // 1 or 2, so such a run cannot pass for a proper answer.
    int exit = -1;
    std::string out;
};

// The built program with the arguments, in this process's machine root.
BridgeRun RunBridge(std::string const& arguments)
{
    // The line goes through a shell: the program's path is quoted here, but the arguments are
    // taken as they are, so callers quote what needs it. Error output is dropped, which leaves the
    // program's standard output alone in out.
    std::string const command = "\"" + std::string(VELIX_AGENT_PROGRAM) + "\" " + arguments + " 2>/dev/null";
    BridgeRun run;
    FILE* const out = ::popen(command.c_str(), "r");
    if (!out)
        return run;
    char buffer[4096];
    // Reads until the program closes its output, and only then is pclose called. Closing earlier
    // could cut off a program that still writes, and its exit code would no longer be its own.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        run.out.append(buffer, n);
    int const status = ::pclose(out);
    // pclose returns a wait status and not an exit code. WEXITSTATUS has a meaning only if the
    // program exited normally, so an end by a signal is turned into -1.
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
    // The out folder is in single quotes because a shell would take the backslash of an unquoted
    // C:\out as an escape and pass on C:out.
    std::string const args = "command \"" + body + "\" --out 'C:\\out' --sid S-1-5-21-1-2-3-1201";

    // The stream is a temporary, closed at the end of this statement. The command is thus
    // completely on disk before the program starts and reads it.
    std::ofstream(body) << as_string(BridgeCommand(L"repair", L"", L"task-1"));
    BridgeRun run = RunBridge(args);
    // A refused command and a task that failed both end with 1; the calls at the end of the test
    // show 2 for arguments that make no sense. The output tells the first two apart: a refusal
    // prints no result line.
    EXPECT_EQ(1, run.exit);
    // A position of 0 means the output starts with this text, so nothing is printed before the
    // reply.
    EXPECT_EQ(0u, run.out.find("reply: <Exception")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("GUID")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("result: ")) << run.out;

    std::ofstream(body, std::ios::trunc) << as_string(BridgeCommand(L"repair", L""));
    run = RunBridge(args);
    EXPECT_EQ(1, run.exit);
    std::string const id = as_string(kBridgeTaskId);
    // The command is well formed this time, so the reply is the same postponed answer that
    // kPostponed holds. The failure comes afterwards, as the separate result that the next check
    // looks for.
    EXPECT_NE(std::string::npos, run.out.find("reply: <InstallCommand.Response result=\"postponed\"/>\n")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("result: <InstallCommandResult context=\"" + id + "\" result=\"false\">"))
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find("1460")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("PutEventLog: <PutEventLog>")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("PutUALog: <PutUALog uaID=\"" + id + "\">")) << run.out;
    // In this mode the record files remain in the out folder after the run, named by the task id
    // with its braces. CTaskReports, tested at the end, removes its files once the request went.
    EXPECT_TRUE(std::filesystem::exists(platform::HostPathFromWindows(L"C:\\out\\" + kBridgeTaskId + L".events.xml")));
    EXPECT_TRUE(std::filesystem::exists(platform::HostPathFromWindows(L"C:\\out\\" + kBridgeTaskId + L".alert.xml")));

    // Four calls that stop at their arguments: command without a body, a server name with a slash,
    // --state without its value, and a status asked for something that is no task id.
    EXPECT_EQ(2, RunBridge("command").exit);
    EXPECT_EQ(2, RunBridge("serve --out 'C:\\out' --server bad/name").exit);
    EXPECT_EQ(2, RunBridge("serve --out 'C:\\out' --server srv --state").exit);
    EXPECT_EQ(2, RunBridge("status task-1").exit);
}

} // namespace

// ----- the pending journal, the wait for a task's end and the command book

namespace {

using VelixBridge::AgentAnswer;
using VelixBridge::AgentStatus;
using VelixBridge::PendingCommand;
using VelixBridge::PendingStage;
using VelixBridge::TaskStep;

// Makes a distinct, valid task id for each number. The number is padded to twelve digits, so 7
// gives {E2E00000-0000-4000-8000-000000000007}: 38 characters, which with the terminator fit the
// buffer of 40. The letters in the first group let tests write the same id in another case.
std::wstring BridgeId(int n)
{
    wchar_t text[40];
    std::swprintf(text, 40, L"{E2E00000-0000-4000-8000-%012d}", n);
    return text;
}

// Builds an order that the journal's reader accepts, with the folders its command calls for: an
// update has a source and patches, installPatch has patches only, and the others have none. Tests
// that need something else change the result.
InstallOrder BridgeOrder(std::wstring const& id, std::wstring const& command = L"repair")
{
    InstallOrder order;
    order.id = id;
    order.command = command;
    // The lookup returns an optional that is dereferenced unchecked, so the command must be one of
    // the known names. The journal's reader demands that type and command agree, hence the type is
    // derived and not passed.
    order.type = *VelixBridge::TaskTypeOfCommand(command);
    if (order.type == VelixBridge::kTaskUpgrade)
        order.source = kBridgeShare + L"install\\327681.655460\\";
    // Two folders, the second with a blank in its name, so that a round trip shows both the
    // splitting of the list and that blanks survive it.
    if (order.type == VelixBridge::kTaskUpgrade || order.type == VelixBridge::kTaskApplyPatches)
        order.patches = {kBridgeShare + L"patch\\1\\", kBridgeShare + L"patch\\2 two\\"};
    order.timeout = 90;
    return order;
}

// Gives an entry at a chosen stage without running a book. The outcome is filled in for Ended and
// Reported, from code and text; for an entry at an earlier stage the two have no use.
PendingCommand BridgeEntry(InstallOrder order, PendingStage stage, std::uint32_t code = 0, std::wstring text = {})
{
    PendingCommand entry{std::move(order), stage, {}};
    if (stage == PendingStage::Ended || stage == PendingStage::Reported) {
        // Reads the id, command and type from entry.order and not from order, which was moved away
        // two statements earlier and may be empty by now.
        entry.outcome = {entry.order.id, entry.order.command, entry.order.type, code, std::move(text), 1767225600};
    }
    return entry;
}

// Compares field by field, so a failure names the field and, through the trace, the entry's index.
// Of the outcome it compares code, text and time; its id, command and type are not looked at.
void BridgeExpectSameEntries(std::vector<PendingCommand> const& want, std::vector<PendingCommand> const& got)
{
    // Stops before the loop when the sizes differ, since got is indexed by the positions of want.
    // ASSERT leaves only this function: the calling test goes on after the failure.
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].order.id, got[i].order.id);
        EXPECT_EQ(want[i].order.command, got[i].order.command);
        EXPECT_EQ(want[i].order.type, got[i].order.type);
        EXPECT_EQ(want[i].order.source, got[i].order.source);
        EXPECT_EQ(want[i].order.patches, got[i].order.patches);
        EXPECT_EQ(want[i].order.timeout, got[i].order.timeout);
        EXPECT_EQ(want[i].stage, got[i].stage);
        EXPECT_EQ(want[i].outcome.code, got[i].outcome.code);
        EXPECT_EQ(want[i].outcome.text, got[i].outcome.text);
        EXPECT_EQ(want[i].outcome.time, got[i].outcome.time);
        EXPECT_EQ(want[i].refusals, got[i].refusals);
    }
}

// The journal's entries; a journal that cannot be read fails the test.
std::vector<PendingCommand> BridgeLoad(VelixBridge::CPendingJournal const& journal)
{
    std::string note;
    // Load has two results: nothing at all when the journal cannot be read, and an empty list when
    // there are no commands. The helper fails the test on the first and then returns an empty
    // list, so the caller can still go on.
    std::optional<std::vector<PendingCommand>> entries = journal.Load(note);
    EXPECT_TRUE(entries) << note;
    EXPECT_TRUE(note.empty()) << note;
    return entries ? std::move(*entries) : std::vector<PendingCommand>();
}

// Reads the file's bytes unchanged, which the checks for an untouched journal need. A missing file
// gives an empty string.
std::string BridgeFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// Every stage, every command, texts with the characters the format escapes,
// through the text and through the file.
TEST(BridgeJournal, RoundTrip)
{
    platform::ScopedMachineRoot const root;
    // The texts hold what the line format uses for itself: tab, line ends and the percent sign.
    // The fifth entry guards the percent sign: written without escaping, %41 would come back as
    // the letter A. The code 4294967295 is the largest that fits 32 bits.
    std::vector<PendingCommand> entries = {
        BridgeEntry(BridgeOrder(BridgeId(1), L"update"), PendingStage::Accepted),
        BridgeEntry(BridgeOrder(BridgeId(2), L"installPatch"), PendingStage::Handed),
        BridgeEntry(BridgeOrder(BridgeId(3), L"uninstallAllPatches"), PendingStage::Ended, 1603,
                    L"Fatal error\tduring 100% of\r\nthe install \u00e9\u4e2d"),
        BridgeEntry(BridgeOrder(BridgeId(4), L"uninstall"), PendingStage::Reported, 4294967295u, L""),
        BridgeEntry(BridgeOrder(BridgeId(5), L"repair"), PendingStage::Ended, 0, L"%41 stays as written"),
        BridgeEntry(BridgeOrder(BridgeId(6), L"update"), PendingStage::Logged, 1603, L"the alert is still to go"),
        BridgeEntry(BridgeOrder(BridgeId(7), L"repair"), PendingStage::Ended, 1605, L"refused"),
    };
    // One below the bound, which the reader accepts on a command that has ended. The table of
    // damaged journals has the other side: one above the bound is refused.
    entries[6].refusals = VelixBridge::kMaxResultRefusals - 1;
    std::string reason;
    std::optional<std::vector<PendingCommand>> const read =
        VelixBridge::ReadJournalText(VelixBridge::JournalText(entries), reason);
    ASSERT_TRUE(read) << reason;
    BridgeExpectSameEntries(entries, *read);
    // A journal without commands still has its first line and reads as an empty list. A text of no
    // length is something else: the next test has it refused.
    std::optional<std::vector<PendingCommand>> const none = VelixBridge::ReadJournalText(VelixBridge::JournalText({}), reason);
    ASSERT_TRUE(none) << reason;
    EXPECT_TRUE(none->empty());

    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\state"));
    VelixBridge::CPendingJournal const journal(L"C:\\state");
    // No file exists yet, and this counts as a journal without commands: the load succeeds and
    // leaves no note.
    EXPECT_TRUE(BridgeLoad(journal).empty());
    journal.Save(entries);
    BridgeExpectSameEntries(entries, BridgeLoad(journal));
    // Once Save has returned, no file with the .new ending is left beside the journal.
    EXPECT_FALSE(std::filesystem::exists(journal.HostPath() + ".new"));
    EXPECT_EQ(platform::HostPathFromWindows(L"C:\\state\\velix-agent.pending"), journal.HostPath());

    // A journal of the first form, as bridges wrote it before the records
    // were kept apart, still reads, and is written in the new form.
    std::string const firstForm = std::string(VelixBridge::kJournalFirstLineV1) + "\n" + as_string(BridgeId(8)) +
                                  "\tended\trepair\t2\t0\t\t\t1603\t1767225600\tFatal%09error\n" +
                                  as_string(BridgeId(9)) + "\treported\tuninstall\t3\t0\t\t\t0\t1767225601\t\n";
    // Lines of the first form have ten fields; the second form adds an eleventh, the count of
    // refusals. The old lines load without it, and the escape %09 in the first one must come back
    // as a tab.
    std::optional<std::vector<PendingCommand>> const old = VelixBridge::ReadJournalText(firstForm, reason);
    ASSERT_TRUE(old) << reason;
    std::vector<PendingCommand> wanted = {
        BridgeEntry(BridgeOrder(BridgeId(8)), PendingStage::Ended, 1603, L"Fatal\terror"),
        BridgeEntry(BridgeOrder(BridgeId(9), L"uninstall"), PendingStage::Reported, 0, L""),
    };
    // BridgeOrder sets a time-out of 90, while the two old lines carry 0, so the expected entries
    // are adjusted to the text.
    for (PendingCommand& entry : wanted)
        entry.order.timeout = 0;
    wanted[1].outcome.time = 1767225601;
    BridgeExpectSameEntries(wanted, *old);
    EXPECT_EQ(0u, VelixBridge::JournalText(*old).find(std::string(VelixBridge::kJournalFirstLine) + "\n"));
}

// A journal that is no journal is refused with its reason; as a file it is
// left as it is, since its commands may still await their results.
TEST(BridgeJournal, DamagedJournalsAreRefusedAndKept)
{
    // Every damaged text is tried on the reader directly. Then one of them is put on disk, to show
    // that Load reports it and leaves the file alone.
    platform::ScopedMachineRoot const root;
    std::string const good = VelixBridge::JournalText({BridgeEntry(BridgeOrder(BridgeId(1)), PendingStage::Handed)});
    std::string const head = std::string(VelixBridge::kJournalFirstLine) + "\n";
    std::string const headV1 = std::string(VelixBridge::kJournalFirstLineV1) + "\n";
    std::string const id = as_string(BridgeId(1));
    // Wraps the fields of one command into a whole journal of the second form. The eleven fields,
    // parted by tabs, are id, stage, command, type, time-out, source, patches, code, time, text
    // and refusals; those that do not apply are empty but still counted.
    auto const line = [&](std::string const& fields) { return head + fields + "\n"; };
    struct Case {
        char const* name;
        // The numbers lie just past their limits: 2147483648 is one more than an int holds,
        // 4294967296 one more than 32 bits hold. The escape %2A stands for the star, the separator
        // of patch folders, so folders have to be checked after the escapes are undone.
        std::string text;
    } const cases[] = {
        {"empty", ""},
        {"another first line", "velix-agent pending 3\n"},
        {"a last line that does not end", good.substr(0, good.size() - 1)},
        {"ten fields", line(id + "\thanded\trepair\t2\t90\t\t\t\t\t")},
        {"twelve fields", line(id + "\thanded\trepair\t2\t90\t\t\t\t\t\t\t")},
        {"eleven fields in the first form", headV1 + id + "\thanded\trepair\t2\t90\t\t\t\t\t\t\n"},
        {"an id that is no task id", line("task-1\thanded\trepair\t2\t90\t\t\t\t\t\t")},
        {"an unknown stage", line(id + "\trunning\trepair\t2\t90\t\t\t\t\t\t")},
        {"logged in the first form", headV1 + id + "\tlogged\trepair\t2\t90\t\t\t5\t1\t\n"},
        {"a type that is not the command's", line(id + "\thanded\trepair\t3\t90\t\t\t\t\t\t")},
        {"an unknown command", line(id + "\thanded\tinstall\t1\t90\t\t\t\t\t\t")},
        {"a time-out past an int", line(id + "\thanded\trepair\t2\t2147483648\t\t\t\t\t\t")},
        {"an update from a local folder", line(id + "\thanded\tupdate\t4\t0\tC:\\Dist\\\t\t\t\t\t")},
        {"a repair with a folder", line(id + "\thanded\trepair\t2\t0\t\\\\srv\\share\\\t\t\t\t\t")},
        {"a patch folder that climbs", line(id + "\thanded\tinstallPatch\t100\t0\t\t\\\\srv\\share\\..\\x\t\t\t\t")},
        {"a patch folder escaped into two",
         line(id + "\thanded\tinstallPatch\t100\t0\t\t\\\\srv\\s%2A\\\\srv\\t\t\t\t\t")},
        {"a patch installation without patches", line(id + "\thanded\tinstallPatch\t100\t0\t\t\t\t\t\t")},
        {"an outcome before the end", line(id + "\thanded\trepair\t2\t90\t\t\t0\t1\t\t")},
        {"an end without its code", line(id + "\tended\trepair\t2\t90\t\t\t\t1\t\t0")},
        {"a code past 32 bits", line(id + "\tended\trepair\t2\t90\t\t\t4294967296\t1\t\t0")},
        {"a bad escape", line(id + "\tended\trepair\t2\t90\t\t\t5\t1\tdone %G1\t0")},
        {"an escape cut short", line(id + "\tended\trepair\t2\t90\t\t\t5\t1\tdone %4\t0")},
        {"a raw control character", line(id + "\tended\trepair\t2\t90\t\t\t5\t1\tdone \x01\t0")},
        {"an end without its refusals", line(id + "\tended\trepair\t2\t90\t\t\t5\t1\t\t")},
        {"refusals past their bound",
         line(id + "\tended\trepair\t2\t90\t\t\t5\t1\t\t" + std::to_string(VelixBridge::kMaxResultRefusals + 1))},
        {"refusals on a reported result", line(id + "\treported\trepair\t2\t90\t\t\t5\t1\t\t0")},
        {"refusals before the end", line(id + "\thanded\trepair\t2\t90\t\t\t\t\t\t0")},
        {"an id twice", good + id + "\taccepted\trepair\t2\t90\t\t\t\t\t\t\n"},
        {"the same id in other letters",
         good + as_string(BridgeId(1)).replace(1, 3, "e2e") + "\taccepted\trepair\t2\t90\t\t\t\t\t\t\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        EXPECT_FALSE(VelixBridge::ReadJournalText(c.text, reason));
        EXPECT_FALSE(reason.empty());
    }
    std::string reason;
    std::string many = head;
    // Builds one command more than the bound. Each line is valid and each id is new, so the count
    // is the one reason left for refusing, and the message has to say so.
    for (int n = 1; n <= static_cast<int>(VelixBridge::kMaxJournalEntries) + 1; ++n)
        many += as_string(BridgeId(n)) + "\taccepted\trepair\t2\t0\t\t\t\t\t\t\n";
    EXPECT_FALSE(VelixBridge::ReadJournalText(many, reason));
    EXPECT_NE(std::string::npos, reason.find("too many")) << reason;

    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\state"));
    VelixBridge::CPendingJournal const journal(L"C:\\state");
    // Index 6 is the row with an id that is no task id, and the check for "task id" in the note
    // depends on it. A row inserted before it shifts the index and calls for a new number here.
    std::ofstream(journal.HostPath(), std::ios::binary) << cases[6].text;
    std::string note;
    EXPECT_FALSE(journal.Load(note));
    EXPECT_NE(std::string::npos, note.find("velix-agent.pending")) << note;
    EXPECT_NE(std::string::npos, note.find("task id")) << note;
    // The file must hold the same bytes after the failed load, and no copy with the ending .bad
    // may appear. A journal rewritten or moved aside here would lose commands that still wait for
    // their results.
    EXPECT_EQ(cases[6].text, BridgeFile(journal.HostPath()));
    EXPECT_FALSE(std::filesystem::exists(journal.HostPath() + ".bad"));
    // Neither is a journal that is there and cannot be read taken for none.
    std::filesystem::remove(journal.HostPath());
    // A folder at the journal's path is a simple way to have something that exists and cannot be
    // read as a file. It has to be told from a missing file, which would count as no commands.
    std::filesystem::create_directories(journal.HostPath());
    EXPECT_FALSE(journal.Load(note));
    EXPECT_NE(std::string::npos, note.find("cannot be read")) << note;
    // The folder has to go first, since it stands where the file is to be written. The save that
    // follows also shows that the journal object still works after its failed loads.
    std::filesystem::remove(journal.HostPath());
    journal.Save({BridgeEntry(BridgeOrder(BridgeId(2)), PendingStage::Accepted)});
    EXPECT_EQ(1u, BridgeLoad(journal).size());
    // The writer keeps to the reader's bounds.
    std::vector<PendingCommand> past;
    for (int n = 1; n <= static_cast<int>(VelixBridge::kMaxJournalEntries) + 1; ++n)
        past.push_back(BridgeEntry(BridgeOrder(BridgeId(n)), PendingStage::Accepted));
    // Save checks the count itself and throws instead of writing a journal that the reader would
    // refuse. The entry saved before is still there afterwards, so a failed save does not harm the
    // existing file.
    EXPECT_THROW(journal.Save(past), std::runtime_error);
    EXPECT_EQ(1u, BridgeLoad(journal).size());
}

namespace {

// A scripted agent: the status answers in turn (the last one for ever), the
// pauses asked for recorded; a pause after stopAfter pauses stops the wait.
struct BridgeScriptedAgent {
    // Must hold at least one answer: the probe takes the smaller of asked and the last index, and
    // an empty list has no last index.
    std::vector<AgentStatus> answers;
    // Keeps a wait that finds no end from running for ever. With 2, pauses one and two return
    // false and the third returns true, so three pauses are recorded.
    std::size_t stopAfter = 1000;
    std::vector<std::uint32_t> pauses;
    std::size_t asked = 0;

    VelixBridge::TaskWaitHooks Hooks()
    {
        VelixBridge::TaskWaitHooks hooks;
        // The hooks keep a pointer to this object, so it must outlive the wait that uses them. The
        // id asked for is ignored: the script plays one task.
        hooks.probe = [this](std::wstring const&) {
            AgentStatus const status = answers[std::min(asked, answers.size() - 1)];
            ++asked;
            return status;
        };
        hooks.ready = [] { return true; };
        hooks.pause = [this](std::uint32_t milliseconds) {
            pauses.push_back(milliseconds);
            return pauses.size() > stopAfter;
        };
        return hooks;
    }
};

AgentStatus BridgeAbsent() { return {AgentAnswer::Absent, {}}; }
AgentStatus BridgeNoResult() { return {AgentAnswer::NoResult, {}}; }
// Builds the document the agent would send for a finished task. The description goes into an
// attribute unescaped, so callers pass text without quotes or markup.
AgentStatus BridgeResult(int code, std::wstring const& description = L"")
{
    return {AgentAnswer::Result,
            L"<result code=\"" + std::to_wstring(code) + L"\" op=\"-1\" description=\"" + description + L"\"/>"};
}

// Small numbers that make the pauses easy to follow. While the agent is there, looks are 500 ms
// apart. While it is away the pause doubles from 250 up to 2000, and after 5000 in all the wait
// gives up: 250, 500, 1000 and 2000 make 3750, so the last pause is cut to the remaining 1250.
VelixBridge::WaitPolicy BridgeSmallPolicy()
{
    VelixBridge::WaitPolicy policy;
    policy.sliceMs = 500;
    policy.firstRetryMs = 250;
    policy.longestRetryMs = 2000;
    policy.absenceLimitMs = 5000;
    return policy;
}

} // namespace

// The wait outlasts the agent's absence up to its bound, with a growing
// pause; an upgrade's 753 is not its end; a present agent resets the bound.
TEST(BridgeTaskWait, AgentAbsentAndBack)
{
    platform::ScopedMachineRoot const root;
    struct Case {
        char const* name;
        std::wstring command;
        std::vector<AgentStatus> answers;
        TaskStep::Kind kind;
        std::uint32_t code;
        std::wstring text;
        // The exact pauses expected, which show the state the wait was in. In the row of the
        // upgrade's restart, no result and 753 cost 500 each, the two absences 250 and 500, and
        // the returned agent 500 again; the result then needs no pause.
        std::vector<std::uint32_t> pauses;
        std::size_t stopAfter = 1000;
    } const cases[] = {
        {"a result at once", L"repair", {BridgeResult(0)}, TaskStep::Ended, 0, L"", {}},
        {"running, then a failure", L"repair", {BridgeNoResult(), BridgeNoResult(), BridgeResult(1603, L"Fatal")}, TaskStep::Ended, 1603,
         L"Fatal", {500, 500}},
        {"the agent away a while", L"uninstall", {BridgeAbsent(), BridgeAbsent(), BridgeAbsent(), BridgeAbsent(), BridgeResult(0)}, TaskStep::Ended, 0,
         L"", {250, 500, 1000, 2000}},
        {"an upgrade's restart, then its end", L"update",
         {BridgeNoResult(), BridgeResult(753), BridgeAbsent(), BridgeAbsent(), BridgeNoResult(), BridgeResult(0, L"done")}, TaskStep::Ended, 0, L"done",
         {500, 500, 250, 500, 500}},
        {"753 of another task is its result", L"repair", {BridgeResult(753)}, TaskStep::Ended, 753, L"", {}},
        {"away past the bound", L"repair", {BridgeAbsent()}, TaskStep::Ended, VelixBridge::kAgentGone,
         L"the installer agent stopped before the task ended", {250, 500, 1000, 2000, 1250}},
        {"back within the bound each time", L"repair",
         {BridgeAbsent(), BridgeAbsent(), BridgeAbsent(), BridgeAbsent(), BridgeNoResult(), BridgeAbsent(), BridgeAbsent(), BridgeAbsent(), BridgeAbsent(), BridgeResult(5)},
         TaskStep::Ended, 5, L"", {250, 500, 1000, 2000, 500, 250, 500, 1000, 2000}},
        {"no result document", L"repair", {{AgentAnswer::Result, L"<result"}}, TaskStep::Ended,
         VelixBridge::kUnreadableResult, L"the agent's result is no result document: <result", {}},
        {"stopped while waiting", L"repair", {BridgeNoResult()}, TaskStep::Stopped, 0, L"", {500, 500, 500}, 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets an agent of its own, so the count of questions and the list of pauses
        // start empty. No real time passes, since the pause hook only records what was asked for.
        BridgeScriptedAgent agent{c.answers, c.stopAfter};
        TaskStep const step = VelixBridge::WaitForTaskEnd(BridgeOrder(BridgeId(7), c.command), agent.Hooks(), BridgeSmallPolicy());
        EXPECT_EQ(c.kind, step.kind);
        EXPECT_EQ(c.pauses, agent.pauses);
        // A stopped wait has no outcome: the task may still be running, and the command stays
        // open. Code, text and id are therefore compared for rows that ended.
        if (c.kind != TaskStep::Ended)
            continue;
        EXPECT_EQ(c.code, step.outcome.code);
        EXPECT_EQ(c.text, step.outcome.text);
        EXPECT_EQ(BridgeId(7), step.outcome.id);
    }

    // What the agent stored for the task comes first, whatever the pipe says.
    CRepairTask stored(BridgeId(8), 0);
    // Writes the code and the result document where the agent keeps them with the task. The
    // scripted agent below is absent throughout, so the expected 5 and its text can come from here
    // alone.
    stored.SetRegDword(L"Result", 5);
    stored.SetRegString(L"error", L"<result code=\"5\" description=\"Access is denied\"/>");
    BridgeScriptedAgent agent{{BridgeAbsent()}};
    TaskStep const step = VelixBridge::WaitForTaskEnd(BridgeOrder(BridgeId(8)), agent.Hooks(), BridgeSmallPolicy());
    EXPECT_EQ(TaskStep::Ended, step.kind);
    EXPECT_EQ(5u, step.outcome.code);
    EXPECT_EQ(L"Access is denied", step.outcome.text);

    // The agent's bound follows the command's time-out.
    InstallOrder order = BridgeOrder(BridgeId(9));
    // The time-out is in seconds and the limit in milliseconds: 3600 becomes 3600000. A command
    // without a time-out must not give up at once, so a least number of seconds takes the place of
    // 0.
    order.timeout = 3600;
    EXPECT_EQ(3600u * 1000u, VelixBridge::WaitPolicyFor(order).absenceLimitMs);
    order.timeout = 0;
    EXPECT_EQ(VelixBridge::kLeastAbsenceSeconds * 1000ull, VelixBridge::WaitPolicyFor(order).absenceLimitMs);
}

// An absent agent is waited for before the task is stored; a task stored
// while the agent went away is handed all the same (the agent takes stored
// tasks up at start); an agent there that cannot take it fails it.
TEST(BridgeTaskWait, HandingOver)
{
    platform::ScopedMachineRoot const root;
    // Looks for the registry key of the task. That key is what the agent finds at its next start,
    // so it tells a hand-off that left something behind from one that did not.
    auto const storedKey = [](std::wstring const& id) {
        HKEY key = nullptr;
        bool const found = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kTaskKeyPath) + id).c_str(), 0, KEY_READ,
                                         &key) == ERROR_SUCCESS;
        if (found)
            RegCloseKey(key);
        return found;
    };
    struct Case {
        char const* name;
        // What the agent's presence check answers in turn, the last value repeating. In the second
        // row the agent is away, then there, so the task is stored and announced; asked again
        // after that it is gone, and the task counts as handed because its next start takes it up.
        std::vector<bool> ready;
        TaskStep::Kind kind;
        bool stored;
    } const cases[] = {
        {"never there", {false}, TaskStep::Ended, false},
        {"there, gone while it was announced", {false, true, false}, TaskStep::Handed, true},
        {"there, and not taking it", {true}, TaskStep::Ended, true},
        {"stored already, by a hand-off cut short", {false}, TaskStep::Handed, true},
    };
    int n = 20;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each row, beginning with number 21, so that a key stored by one row cannot
        // be taken for that of the next.
        std::wstring const id = BridgeId(++n);
        // The name of the row decides the set-up here: the word "already" in it makes the test
        // store the task beforehand. Renaming that row changes what it tests.
        bool const storedBefore = std::string(c.name).find("already") != std::string::npos;
        if (storedBefore)
            CRepairTask(id, 0).Store();
        std::size_t asked = 0;
        VelixBridge::TaskWaitHooks hooks;
        // Counts the questions as well as answering them. A task that was stored beforehand must
        // cause neither a question nor a pause, which the last checks of the loop confirm.
        hooks.ready = [&] { return c.ready[std::min(asked++, c.ready.size() - 1)]; };
        std::vector<std::uint32_t> pauses;
        hooks.pause = [&](std::uint32_t milliseconds) {
            pauses.push_back(milliseconds);
            return false;
        };
        TaskStep const step = VelixBridge::HandTask(BridgeOrder(id), hooks, BridgeSmallPolicy());
        EXPECT_EQ(c.kind, step.kind);
        EXPECT_EQ(c.stored, storedKey(id));
        if (c.kind == TaskStep::Ended) {
            EXPECT_NE(0u, step.outcome.code);
        }
        // This is the row where the agent never comes. The pauses add up to the full 5000 ms of
        // the policy, and the task was not stored, so nothing remains for a later agent to run
        // after the failure was reported.
        if (!c.stored) {
            EXPECT_EQ((std::vector<std::uint32_t>{250, 500, 1000, 2000, 1250}), pauses);
        }
        if (storedBefore) {
            EXPECT_TRUE(pauses.empty());
            EXPECT_EQ(0u, asked);
        }
    }
}

namespace {

// The program's own look at the status pipe: the agent takes a connection
// from its own process for its stop.
AgentStatus BridgeAskStatus(std::wstring const& id)
{
    BridgeRun const run = RunBridge("status '" + as_string(id) + "'");
    EXPECT_EQ(0, run.exit) << run.out;
    // The answer stands between the eight characters of "result: " and the line end, so nine
    // characters in all are taken off the length. The program prints UTF-8, hence the code page.
    if (run.out.rfind("result: ", 0) == 0)
        return {AgentAnswer::Result, as_wstring(run.out.substr(8, run.out.size() - 9), CP_UTF8)};
    if (run.out == "no result\n")
        return {AgentAnswer::NoResult, {}};
    // Anything that is neither a result nor the text for none must be this line. Other output
    // fails the test here and is then treated as an absent agent.
    EXPECT_EQ("absent\n", run.out);
    return {AgentAnswer::Absent, {}};
}

// The agent's status pipe, served by the agent's own service object.
class BridgeRealAgent {
public:
    explicit BridgeRealAgent(std::vector<std::pair<std::wstring, std::wstring>> const& results)
    {
        // The results and the service's objects are in place before the pipe thread starts, so the
        // thread finds them ready and a client cannot ask too early.
        for (auto const& [id, xml] : results)
            m_service.AddResult(id, xml);
        m_service.CreateObjetcs();
        // Every client here asks at once: a request slow to come on a busy
        // machine is still read.
        m_service.SetPipeReadWait(10, 3000);
        m_pipe = std::thread([this] { m_service.PipeMain(); });
        // Served once its thread listens: until then a client finds no
        // instance to connect to.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Asks for an id no test uses: while the pipe is missing the answer is absent, and with
        // the pipe served it becomes no result. After 30 seconds the loop ends anyway, and the
        // test then fails on its own checks instead of hanging here.
        while (BridgeAskStatus(L"{00000000-0000-4000-8000-000000000000}").answer == AgentAnswer::Absent &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~BridgeRealAgent()
    {
        // The stop has to come before the join, because PipeMain runs until the service is told to
        // stop and the join would otherwise wait for good. Joining here also ends the thread while
        // m_service still exists.
        m_service.OnStop();
        m_pipe.join();
    }
    // The pipe thread holds a pointer to this object, so a copy would have a thread that serves
    // another object's service.
    BridgeRealAgent(BridgeRealAgent const&) = delete;
    BridgeRealAgent& operator=(BridgeRealAgent const&) = delete;

private:
    Tovrin::CService m_service;
    std::thread m_pipe;
};

} // namespace

// Through the agent's real status pipe, asked by the program: an upgrade's
// agent answers 753 and goes; while none runs the pipe is gone; the next
// agent answers the end.
TEST(BridgeTaskWait, RealStatusPipeAcrossTheAgentsRestart)
{
    platform::ScopedMachineRoot const root;
    std::wstring const id = BridgeId(30);
    std::unique_ptr<BridgeRealAgent> agent;
    int pauses = 0;
    int absentLooks = 0;
    VelixBridge::TaskWaitHooks hooks;
    // Asks through the real program and counts the looks that found no agent. The single look
    // before the wait goes past this hook and is not in the count.
    hooks.probe = [&](std::wstring const& asked) {
        AgentStatus const status = BridgeAskStatus(asked);
        if (status.answer == AgentAnswer::Absent)
            ++absentLooks;
        return status;
    };
    // The wait's own pauses drive the play, so no timing is involved: the agent changes only while
    // the wait is not asking. The run is absent, 753, absent, absent, result, with a pause between
    // each two, which gives the four pauses and three absent looks checked at the end.
    hooks.pause = [&](std::uint32_t) {
        // Each pause moves the agent on: away, back with 753 and another
        // task's result, away again, back with the end.
        switch (++pauses) {
        // Holds a finished result for another task as well. If the pipe answered without regard to
        // the id, the wait could end here with that task's 0.
        case 1: agent = std::make_unique<BridgeRealAgent>(std::vector<std::pair<std::wstring, std::wstring>>{
                    {BridgeId(31), BridgeResult(0).xml}, {id, BridgeResult(753, L"restart").xml}});
            break;
        // Destroying the agent stops its service and joins its thread, so the pipe is really gone
        // when the next look comes.
        case 2: agent.reset(); break;
        case 4: agent = std::make_unique<BridgeRealAgent>(std::vector<std::pair<std::wstring, std::wstring>>{
                    {id, BridgeResult(1638, L"Another version of this product is already installed").xml}});
            break;
        default: break;
        }
        // A limit for the case that the result is missed: after the tenth pause the wait is told
        // to stop, and the check of the step's kind fails.
        return pauses > 10;
    };
    EXPECT_EQ(AgentAnswer::Absent, BridgeAskStatus(id).answer);
    TaskStep const step = VelixBridge::WaitForTaskEnd(BridgeOrder(id, L"update"), hooks, BridgeSmallPolicy());
    agent.reset();
    ASSERT_EQ(TaskStep::Ended, step.kind);
    EXPECT_EQ(1638u, step.outcome.code);
    EXPECT_EQ(L"Another version of this product is already installed", step.outcome.text);
    EXPECT_EQ(4, pauses);
    EXPECT_EQ(3, absentLooks);
}

namespace {

// The local half and the reports of a book, scripted: a hand-off or a wait
// either ends at once with the code the test set for the id, or stays until
// the book stops; every call is counted, and a test waits for a count.
class BridgeScript {
public:
    using Deliveries = std::map<std::wstring, std::vector<VelixBridge::Delivery>>;
    // An id without an entry here gives a wait that lasts until the book stops, which is how a
    // test keeps a task running. Tests fill this and the answers before they start the book, whose
    // calls read them.
    std::map<std::wstring, std::uint32_t> ends; // waits that end, with their code
    // The answers to each report in turn; then Accepted.
    Deliveries results, events, alerts;
    // The calls in their order, one list for each kind. The book appends to them while it works,
    // so tests look at them through Calls and AwaitCalls, which take the lock.
    std::vector<std::wstring> handed, waited, reported, logged, alerted;

    // The two functions the book uses for local work: the first hands a task over and always
    // succeeds, the second waits for its end. Both note the call first, so a test can wait for the
    // moment the book has reached that step.
    VelixBridge::LocalTasks Tasks()
    {
        return {[this](InstallOrder const& order, VelixBridge::Pause const&) {
                    Note(handed, order.id);
                    return TaskStep{TaskStep::Handed, {}};
                },
                [this](InstallOrder const& order, VelixBridge::Pause const& pause) {
                    Note(waited, order.id);
                    std::optional<std::uint32_t> code;
                    {
                        // The lock covers the lookup alone. Held during the long pause below it
                        // would block each test thread that calls AwaitCalls or Calls.
                        std::lock_guard lock(m_lock);
                        if (auto const end = ends.find(order.id); end != ends.end())
                            code = end->second;
                    }
                    if (!code) {
                        // The pause returns true when the book stops, so this loop lasts as long
                        // as the session. The step returned then has no outcome, and the command
                        // keeps the stage it had.
                        while (!pause(60000)) {
                        }
                        return TaskStep{};
                    }
                    TaskStep ended;
                    ended.kind = TaskStep::Ended;
                    ended.outcome = {order.id, order.command, order.type, *code, L"", 1767225600};
                    return ended;
                }};
    }
    // Three reports in the order result, event log, alert, each with its own call list and its own
    // scripted answers. A test can thus let one of them fail and watch that the others are not
    // repeated.
    VelixBridge::CommandReports Reports()
    {
        return {[this](VelixBridge::TaskOutcome const& outcome) { return Answer(reported, results, outcome.id); },
                [this](VelixBridge::TaskOutcome const& outcome) { return Answer(logged, events, outcome.id); },
                [this](VelixBridge::TaskOutcome const& outcome) { return Answer(alerted, alerts, outcome.id); }};
    }
    // Waits until the list has n calls (a generous deadline: a test fails
    // instead of hanging).
    void AwaitCalls(std::vector<std::wstring> const& list, std::size_t n)
    {
        std::unique_lock lock(m_lock);
        // The list must be one of this object's own, since its lock is the one held while the size
        // is read. On a time-out ASSERT leaves this method only, and the test goes on with the
        // failure recorded.
        ASSERT_TRUE(m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return list.size() >= n; }))
            << list.size() << " calls of " << n;
    }
    std::vector<std::wstring> Calls(std::vector<std::wstring> const& list)
    {
        std::lock_guard lock(m_lock);
        return list;
    }

private:
    void Note(std::vector<std::wstring>& list, std::wstring const& id)
    {
        std::lock_guard lock(m_lock);
        list.push_back(id);
        m_changed.notify_all();
    }
    VelixBridge::Delivery Answer(std::vector<std::wstring>& list, Deliveries& answers, std::wstring const& id)
    {
        // The call is noted before its answer is chosen, so AwaitCalls can return while the book
        // has yet to act on the answer. Tests that check what came of it stop the book first.
        Note(list, id);
        std::lock_guard lock(m_lock);
        auto const scripted = answers.find(id);
        if (scripted == answers.end() || scripted->second.empty())
            return VelixBridge::Delivery::Accepted;
        VelixBridge::Delivery const delivery = scripted->second.front();
        // Each scripted answer is used once. With {Refused} for an id, its first report is refused
        // and the second finds the list empty and is accepted.
        scripted->second.erase(scripted->second.begin());
        return delivery;
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
};

std::vector<PendingStage> BridgeStages(std::vector<PendingCommand> const& entries)
{
    std::vector<PendingStage> stages;
    for (PendingCommand const& entry : entries)
        stages.push_back(entry.stage);
    return stages;
}

} // namespace

// A bridge stopped while its agent runs a task keeps the command; started
// again it waits for the task's end (it does not hand it over twice),
// reports it, and drops it only once the server took the result: a result
// the server did not receive is sent again in the next session. A duplicate
// of a pending command is taken and not run twice.
TEST(BridgeCommandBook, RestartTakesUpPendingCommands)
{
    platform::ScopedMachineRoot const root;
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\state"));
    std::wstring const first = BridgeId(41);
    std::wstring const second = BridgeId(42);
    VelixBridge::CPendingJournal const journal(L"C:\\state");
    std::wstring refusal;
    {
        BridgeScript script;
        VelixBridge::CCommandBook book(L"C:\\state", script.Tasks(), script.Reports());
        EXPECT_EQ("", book.Start());
        ASSERT_TRUE(book.Accept(BridgeOrder(first, L"update"), refusal)) << as_string(refusal);
        // From here on the book is busy with the first command, whose wait has no end in this
        // script. That is why the second one, taken below, stays at Accepted.
        script.AwaitCalls(script.waited, 1);
        // The same id in small letters must count as the same command. Accept says yes to it, so
        // the server does not send it again, but the journal still shows two entries and not
        // three.
        std::wstring lower = first;
        for (wchar_t& c : lower)
            c = static_cast<wchar_t>(towlower(c));
        EXPECT_TRUE(book.Accept(BridgeOrder(lower, L"update"), refusal));
        EXPECT_TRUE(book.Accept(BridgeOrder(second, L"installPatch"), refusal));
        EXPECT_EQ((std::vector<PendingStage>{PendingStage::Handed, PendingStage::Accepted}), BridgeStages(BridgeLoad(journal)));
        book.Stop();
        EXPECT_EQ(std::vector<std::wstring>{first}, script.Calls(script.handed));
    }
    // Stopping changes no stage: the first command is still Handed and the second still Accepted.
    // These two stages decide what the next session does with each.
    EXPECT_EQ((std::vector<PendingStage>{PendingStage::Handed, PendingStage::Accepted}), BridgeStages(BridgeLoad(journal)));
    {
        // The first ends, its result is lost; the second fails and is reported.
        BridgeScript script;
        script.ends = {{first, 0}, {second, 1603}};
        // The first command's result gets lost once. This book is made without the last argument,
        // and within its session the result is not sent again: the list of reports below has the
        // first id once.
        script.results = {{first, {VelixBridge::Delivery::Lost}}};
        VelixBridge::CCommandBook book(L"C:\\state", script.Tasks(), script.Reports());
        book.Start();
        // The second command's alert is the last call of this session. The first command comes
        // before it in the book, so by then its result has been tried too.
        script.AwaitCalls(script.alerted, 1);
        book.Stop();
        // Only the second is handed over: the first was Handed in the journal, so the agent has it
        // already and the book goes straight to waiting for its end.
        EXPECT_EQ(std::vector<std::wstring>{second}, script.Calls(script.handed));
        EXPECT_EQ((std::vector<std::wstring>{first, second}), script.Calls(script.waited));
        EXPECT_EQ((std::vector<std::wstring>{first, second}), script.Calls(script.reported));
        // The records wait for the result: the server did not take that of the first command, so
        // its event log was not sent either, and the command stays at Ended.
        EXPECT_EQ(std::vector<std::wstring>{second}, script.Calls(script.logged));
    }
    std::vector<PendingCommand> const kept = BridgeLoad(journal);
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(first, kept[0].order.id);
    EXPECT_EQ(PendingStage::Ended, kept[0].stage);
    {
        // The result and the records go; nothing is run again.
        BridgeScript script;
        VelixBridge::CCommandBook book(L"C:\\state", script.Tasks(), script.Reports());
        book.Start();
        script.AwaitCalls(script.logged, 1);
        book.Stop();
        // An entry at Ended carries its outcome in the journal. Neither a hand-off nor a wait is
        // needed, and this script has no end for it that a wait could find.
        EXPECT_TRUE(script.Calls(script.handed).empty());
        EXPECT_TRUE(script.Calls(script.waited).empty());
        EXPECT_EQ(std::vector<std::wstring>{first}, script.Calls(script.reported));
        EXPECT_TRUE(book.Entries().empty());
    }
    EXPECT_TRUE(BridgeLoad(journal).empty());
}

// A result the server refused goes again after the pause, within the same
// session, and the command is dropped once it was taken.
TEST(BridgeCommandBook, ARefusedResultIsSentAgain)
{
    platform::ScopedMachineRoot const root;
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\state"));
    std::wstring const id = BridgeId(50);
    BridgeScript script;
    script.ends = {{id, 1603}};
    script.results = {{id, {VelixBridge::Delivery::Refused}}};
    // The 0 as last argument makes the repeat follow at once, within this session. The books made
    // without it keep their default pause, and the tests with those look for the repeat after a
    // restart.
    VelixBridge::CCommandBook book(L"C:\\state", script.Tasks(), script.Reports(), 0);
    book.Start();
    std::wstring refusal;
    ASSERT_TRUE(book.Accept(BridgeOrder(id, L"installPatch"), refusal));
    script.AwaitCalls(script.alerted, 1);
    book.Stop();
    // Two reports but one wait: the outcome is kept and sent again, and the task itself is not run
    // a second time.
    EXPECT_EQ((std::vector<std::wstring>{id, id}), script.Calls(script.reported));
    EXPECT_EQ(std::vector<std::wstring>{id}, script.Calls(script.waited));
    EXPECT_TRUE(BridgeLoad(VelixBridge::CPendingJournal(L"C:\\state")).empty());
}

// Many commands at once, each sent twice: every one kept once, in the
// journal as in the book. A journal that cannot be written refuses the
// command instead of promising it.
TEST(BridgeCommandBook, ManyCommandsAtOnce)
{
    platform::ScopedMachineRoot const root;
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\state"));
    BridgeScript script;
    VelixBridge::CCommandBook book(L"C:\\state", script.Tasks(), script.Reports());
    book.Start();
    // Four threads with twelve ids each, from 100 to 147, each sent in two rounds: 96 calls of
    // Accept that have to leave 48 commands.
    constexpr int kSenders = 4;
    constexpr int kEach = 12;
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int s = 0; s < kSenders; ++s) {
        // s is captured by value because the loop changes it while the threads run; a reference
        // could give two threads the same ids. The counter of refusals is shared and therefore
        // atomic.
        senders.emplace_back([&, s] {
            for (int round = 0; round < 2; ++round) {
                for (int k = 0; k < kEach; ++k) {
                    std::wstring why;
                    if (!book.Accept(BridgeOrder(BridgeId(100 + s * kEach + k)), why))
                        ++refused;
                }
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_EQ(0, refused.load());
    std::vector<PendingCommand> const kept = BridgeLoad(VelixBridge::CPendingJournal(L"C:\\state"));
    EXPECT_EQ(static_cast<std::size_t>(kSenders * kEach), kept.size());
    EXPECT_EQ(kept.size(), book.Entries().size());
    script.AwaitCalls(script.waited, 1);
    book.Stop();
    // The script has no ends, so the first wait lasts until the stop. One task at a time is run:
    // the other 47 commands were never handed over.
    EXPECT_EQ(1u, script.Calls(script.handed).size());

    // The state folder is gone: nothing can be kept, nothing is promised.
    VelixBridge::CCommandBook lost(L"C:\\no such folder", script.Tasks(), script.Reports());
    lost.Start();
    std::wstring why;
    EXPECT_FALSE(lost.Accept(BridgeOrder(BridgeId(99)), why));
    EXPECT_NE(std::wstring::npos, why.find(L"cannot be kept")) << as_string(why);
    EXPECT_TRUE(lost.Entries().empty());
}

// A result the server refuses over and over is given up after its bound,
// counted across restarts, and its records still go; the book is then empty.
TEST(BridgeCommandBook, AResultRefusedForGoodIsGivenUp)
{
    platform::ScopedMachineRoot const root;
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\state"));
    VelixBridge::CPendingJournal const journal(L"C:\\state");
    std::wstring const fresh = BridgeId(60);
    std::wstring const kept = BridgeId(61);
    // Five answers more than the bound, so the script cannot run out and accept the result. The
    // end of the repeats has to come from the book's own count.
    std::vector<VelixBridge::Delivery> const always(VelixBridge::kMaxResultRefusals + 5,
                                                    VelixBridge::Delivery::Refused);
    {
        BridgeScript script;
        script.ends = {{fresh, 1603}};
        script.results = {{fresh, always}};
        VelixBridge::CCommandBook book(L"C:\\state", script.Tasks(), script.Reports(), 0);
        book.Start();
        std::wstring refusal;
        ASSERT_TRUE(book.Accept(BridgeOrder(fresh), refusal));
        script.AwaitCalls(script.alerted, 1);
        book.Stop();
        EXPECT_EQ(VelixBridge::kMaxResultRefusals, script.Calls(script.reported).size());
        EXPECT_EQ(std::vector<std::wstring>{fresh}, script.Calls(script.logged));
        EXPECT_TRUE(book.Entries().empty());
        EXPECT_TRUE(BridgeLoad(journal).empty());
    }
    // The refusals before the restart count.
    PendingCommand refused = BridgeEntry(BridgeOrder(kept), PendingStage::Ended, 1603, L"failed");
    // One refusal short of the bound, as if an earlier session had collected them. The first
    // refusal in this session reaches the bound, so exactly one report is expected below; a count
    // that began anew would give many.
    refused.refusals = VelixBridge::kMaxResultRefusals - 1;
    journal.Save({refused});
    BridgeScript script;
    script.results = {{kept, always}};
    VelixBridge::CCommandBook book(L"C:\\state", script.Tasks(), script.Reports(), 0);
    book.Start();
    script.AwaitCalls(script.alerted, 1);
    book.Stop();
    EXPECT_EQ(std::vector<std::wstring>{kept}, script.Calls(script.reported));
    EXPECT_TRUE(BridgeLoad(journal).empty());
}

// The event-log record goes once: an alert that is lost is sent again
// alone, within the session and after a restart, and the journal says so.
TEST(BridgeCommandBook, ALostAlertGoesAgainAlone)
{
    platform::ScopedMachineRoot const root;
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\state"));
    VelixBridge::CPendingJournal const journal(L"C:\\state");
    std::wstring const id = BridgeId(70);
    {
        BridgeScript script;
        script.ends = {{id, 1603}};
        // One lost alert, then accepted. Two alerts and a single event log show that the repeat
        // takes up after the part that went through.
        script.alerts = {{id, {VelixBridge::Delivery::Lost}}};
        VelixBridge::CCommandBook book(L"C:\\state", script.Tasks(), script.Reports(), 0);
        book.Start();
        std::wstring refusal;
        ASSERT_TRUE(book.Accept(BridgeOrder(id), refusal));
        script.AwaitCalls(script.alerted, 2);
        book.Stop();
        EXPECT_EQ(std::vector<std::wstring>{id}, script.Calls(script.logged));
        EXPECT_TRUE(BridgeLoad(journal).empty());
    }
    // Stopped after the events went and the alert was lost.
    {
        BridgeScript script;
        // The same id can be used again: its first command is finished and gone from the journal,
        // so this is a new command and not a duplicate.
        script.ends = {{id, 1603}};
        script.alerts = {{id, {VelixBridge::Delivery::Lost}}};
        VelixBridge::CCommandBook book(L"C:\\state", script.Tasks(), script.Reports());
        book.Start();
        std::wstring refusal;
        ASSERT_TRUE(book.Accept(BridgeOrder(id), refusal));
        script.AwaitCalls(script.alerted, 1);
        book.Stop();
        EXPECT_EQ(std::vector<std::wstring>{id}, script.Calls(script.logged));
    }
    std::vector<PendingCommand> const left = BridgeLoad(journal);
    ASSERT_EQ(1u, left.size());
    // The stage between Reported and the removal: result and event log are with the server, and
    // the alert is still to go. The last session reads this stage and sends the alert alone.
    EXPECT_EQ(PendingStage::Logged, left[0].stage);
    BridgeScript script;
    VelixBridge::CCommandBook book(L"C:\\state", script.Tasks(), script.Reports());
    book.Start();
    script.AwaitCalls(script.alerted, 1);
    book.Stop();
    EXPECT_TRUE(script.Calls(script.reported).empty());
    EXPECT_TRUE(script.Calls(script.logged).empty());
    EXPECT_TRUE(BridgeLoad(journal).empty());
}

// The book never writes a journal its reader refuses: past the count or the
// bytes, a command is refused (the server is told, nothing is promised) and
// every command kept before is read again at the next start.
TEST(BridgeCommandBook, TheJournalsBoundsRefuseACommand)
{
    platform::ScopedMachineRoot const root;
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\state"));
    VelixBridge::CPendingJournal const journal(L"C:\\state");
    std::size_t const most = VelixBridge::kMaxJournalEntries;
    // Filled to one below the count at once: a save per command would
    // flush the disk a thousand times.
    std::vector<PendingCommand> full;
    // Runs from 1 to one below the bound, so exactly one place is left. The first Accept below
    // takes it, and the next is refused for the count.
    for (std::size_t n = 1; n < most; ++n)
        full.push_back(BridgeEntry(BridgeOrder(BridgeId(static_cast<int>(n))), PendingStage::Accepted));
    journal.Save(full);
    {
        // No ends are set, so the first command's wait holds the book and none of the commands
        // leaves it. The count stays at the bound while the test looks at it.
        BridgeScript script;
        VelixBridge::CCommandBook book(L"C:\\state", script.Tasks(), script.Reports());
        EXPECT_EQ("", book.Start());
        std::wstring refusal;
        EXPECT_TRUE(book.Accept(BridgeOrder(BridgeId(static_cast<int>(most))), refusal)) << as_string(refusal);
        EXPECT_FALSE(book.Accept(BridgeOrder(BridgeId(static_cast<int>(most) + 1)), refusal));
        EXPECT_NE(std::wstring::npos, refusal.find(L"most commands")) << as_string(refusal);
        EXPECT_EQ(most, book.Entries().size());
        book.Stop();
    }
    EXPECT_EQ(most, BridgeLoad(journal).size());

    // Few commands, each with the most patches a command names: the bytes
    // run out first. The journal starts some commands short of them.
    InstallOrder big = BridgeOrder(BridgeId(1), L"installPatch");
    big.patches.clear();
    // The number makes the folder names distinct, and the 900 letters make each entry large, so
    // that far fewer commands than the count allows use up the bytes.
    for (std::size_t p = 0; p < VelixBridge::kMaxPatchFolders; ++p)
        big.patches.push_back(kBridgeShare + L"patch\\" + std::wstring(900, L'p') + std::to_wstring(p) + L"\\");
    // Measured on a journal with one command, so the first line is included and the value is
    // slightly above what a further command adds. The ids have the same length, so the size holds
    // for each of them.
    std::size_t const line = VelixBridge::JournalText({BridgeEntry(big, PendingStage::Accepted)}).size();
    std::vector<PendingCommand> nearlyFull;
    // Leaves the journal four commands short of the quotient: if it were 20, n would run from 1 to
    // 16. The 3 is added on the left because both sides are unsigned, and a subtraction on the
    // right could wrap around for a small quotient.
    for (std::size_t n = 1; n + 3 < VelixBridge::kMaxJournalBytes / line; ++n) {
        big.id = BridgeId(static_cast<int>(n));
        nearlyFull.push_back(BridgeEntry(big, PendingStage::Accepted));
    }
    journal.Save(nearlyFull);
    BridgeScript script;
    VelixBridge::CCommandBook book(L"C:\\state", script.Tasks(), script.Reports());
    EXPECT_EQ("", book.Start());
    std::wstring refusal;
    std::size_t taken = nearlyFull.size();
    // Goes on until the first refusal. The limit of 100 ends the loop if none comes, and the check
    // for the refusal's text then fails.
    for (int n = static_cast<int>(taken) + 1; n <= 100 && refusal.empty(); ++n) {
        big.id = BridgeId(n);
        if (book.Accept(big, refusal))
            ++taken;
    }
    book.Stop();
    EXPECT_NE(std::wstring::npos, refusal.find(L"no room")) << as_string(refusal);
    EXPECT_GT(taken, nearlyFull.size());
    // At least one command and at most four were still taken, which puts the refusal near the real
    // end of the room and not far before it.
    EXPECT_LT(taken, nearlyFull.size() + 5);
    std::vector<PendingCommand> const kept = BridgeLoad(journal);
    EXPECT_EQ(taken, kept.size());
    EXPECT_LE(VelixBridge::JournalText(kept).size(), VelixBridge::kMaxJournalBytes);
    // Each kept its room for the outcome: the longest text still fits.
    std::vector<PendingCommand> ended = kept;
    // Gives each command the largest ending it can have: a text far too long, cut by
    // JournalOutcomeText, and the highest count of refusals. Saving this must work, so Accept has
    // to reckon with the room an outcome will need and not only with the size of the command as it
    // comes in.
    for (PendingCommand& entry : ended) {
        entry = BridgeEntry(entry.order, PendingStage::Ended, 1603,
                            VelixBridge::JournalOutcomeText(std::wstring(100000, L'\u4e2d')));
        entry.refusals = VelixBridge::kMaxResultRefusals;
    }
    EXPECT_NO_THROW(journal.Save(ended));
    EXPECT_EQ(ended.size(), BridgeLoad(journal).size());
}

// An outcome's text is cut to the room the journal keeps for it, at whole
// characters, escaped or not.
TEST(BridgeJournal, OutcomeTextsAreCutToTheirRoom)
{
    std::size_t const room = VelixBridge::kMaxJournalOutcomeText;
    struct Case {
        char const* name;
        std::wstring text;
        // The room is counted in the bytes of the journal, so fewer characters fit when each takes
        // more. A percent sign is escaped into three characters, the Chinese one takes three bytes
        // in UTF-8 and the last one four: a room of 100 would keep 33, 33 and 25.
        std::size_t kept; // characters
    } const cases[] = {
        {"short", L"failed", 6},
        {"plain, one too long", std::wstring(room + 1, L'a'), room},
        {"escaped", std::wstring(room, L'%'), room / 3},
        {"three bytes each", std::wstring(room, L'\u4e2d'), room / 3},
        {"four bytes each", std::wstring(room, L'\U0001F600'), room / 4},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring const cut = VelixBridge::JournalOutcomeText(c.text);
        EXPECT_EQ(c.kept, cut.size());
        // What is kept is the beginning of the text, unchanged: no mark is added where it was cut,
        // and no character is split.
        EXPECT_EQ(c.text.substr(0, cut.size()), cut);
    }
}

// A journal that cannot be read is kept as it is: the book takes no command
// (the server is told why) until the file reads again, then takes up the
// commands it held.
TEST(BridgeCommandBook, AnUnreadableJournalIsKept)
{
    platform::ScopedMachineRoot const root;
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\state"));
    VelixBridge::CPendingJournal const journal(L"C:\\state");
    std::wstring const pending = BridgeId(80);
    std::string const good = VelixBridge::JournalText({BridgeEntry(BridgeOrder(pending), PendingStage::Handed)});
    // Without its last line end the text counts as damaged, since a write cut short could look
    // like this. The command in it is still there, which is why the file must not be replaced.
    std::string const damaged = good.substr(0, good.size() - 1);
    std::ofstream(journal.HostPath(), std::ios::binary) << damaged;
    BridgeScript script;
    script.ends = {{pending, 0}};
    VelixBridge::CCommandBook book(L"C:\\state", script.Tasks(), script.Reports());
    // Start does not fail on the unreadable file but returns a note about it. The book is then
    // running without commands and refuses new ones with a text that names the journal.
    std::string const note = book.Start();
    EXPECT_NE(std::string::npos, note.find("cannot be read")) << note;
    std::wstring refusal;
    EXPECT_FALSE(book.Accept(BridgeOrder(BridgeId(81)), refusal));
    EXPECT_NE(std::wstring::npos, refusal.find(L"velix-agent.pending")) << as_string(refusal);
    EXPECT_TRUE(book.Entries().empty());
    EXPECT_EQ(damaged, BridgeFile(journal.HostPath()));
    EXPECT_TRUE(script.Calls(script.waited).empty());

    // Mended by hand: the next command finds the journal again.
    std::ofstream(journal.HostPath(), std::ios::binary | std::ios::trunc) << good;
    // This Accept reads the journal again, so one call both takes the new command and brings back
    // the pending one. The book then works on the older command first.
    EXPECT_TRUE(book.Accept(BridgeOrder(BridgeId(81)), refusal)) << as_string(refusal);
    script.AwaitCalls(script.logged, 1);
    EXPECT_EQ(pending, script.Calls(script.waited).at(0));
    book.Stop();
    // The pending command was at Handed before the trouble and must not be handed over again. The
    // new one may appear in this list, depending on how far the book came before the stop.
    for (std::wstring const& handed : script.Calls(script.handed))
        EXPECT_NE(pending, handed);
}

// Each record's file is written for its request and gone once the request
// went, whatever its answer; a record sent again is written again.
TEST(BridgeReports, RecordFilesGoOnceSent)
{
    platform::ScopedMachineRoot const root;
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    std::string const events = platform::HostPathFromWindows(L"C:\\out\\" + kBridgeTaskId + L".events.xml");
    std::string const alert = platform::HostPathFromWindows(L"C:\\out\\" + kBridgeTaskId + L".alert.xml");
    enum class Answer { Reply, Exception, None };
    Answer answer = Answer::Reply;
    std::vector<std::wstring> sent;
    std::vector<std::string> present; // the record files there while a request went
    // The sender is a function that refers to the locals above, so each row steers it through
    // answer and reads what it saw from sent and present. The reports object itself is the same
    // for all rows.
    VelixBridge::CTaskReports const reports(
        L"C:\\out", L"S-1-5-21-1-2-3-1201",
        [&](SmartPtr<velix::messaging::IMessage> const& request) -> SmartPtr<velix::messaging::IMessage> {
            std::wstring const action = request->GetHeaders()->GetWellKnownHeaders().GetAction();
            sent.push_back(action);
            std::string there;
            // Looks at the disk in the middle of the request, the one moment when a record file
            // has to exist. The id is cut from the front of the name, which leaves .events.xml or
            // .alert.xml, followed by a blank.
            for (std::string const& file : {events, alert}) {
                if (std::filesystem::exists(file))
                    there += std::filesystem::path(file).filename().string().substr(kBridgeTaskId.size()) + " ";
            }
            present.push_back(there);
            // The three ways a request can go: an ordinary reply counts as accepted, an exception
            // message as refused, and a throw, with no reply at all, as lost.
            switch (answer) {
            case Answer::Reply: break;
            case Answer::Exception:
                return velix::messaging::CreateExceptionMessage(
                    0, EGeneric(named_value("Code", _value_t(5LL)), named_value("Text", _value_t(L"refused"))));
            case Answer::None: throw std::runtime_error("no reply");
            }
            return velix::messaging::CreateMessage(0, action + L".Response", std::wstring());
        });
    VelixBridge::TaskOutcome const outcome{kBridgeTaskId, L"repair", VelixBridge::kTaskRepair, 1603, L"failed",
                                           1767225600};
    struct Case {
        char const* name;
        Answer answer;
        bool alert;
        VelixBridge::Delivery delivery;
    } const cases[] = {
        {"events taken", Answer::Reply, false, VelixBridge::Delivery::Accepted},
        {"alert taken", Answer::Reply, true, VelixBridge::Delivery::Accepted},
        {"events refused", Answer::Exception, false, VelixBridge::Delivery::Refused},
        {"alert refused", Answer::Exception, true, VelixBridge::Delivery::Refused},
        {"events lost", Answer::None, false, VelixBridge::Delivery::Lost},
        {"alert lost", Answer::None, true, VelixBridge::Delivery::Lost},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.answer;
        sent.clear();
        present.clear();
        EXPECT_EQ(c.delivery, c.alert ? reports.Alert(outcome) : reports.Events(outcome));
        EXPECT_EQ(std::vector<std::wstring>{c.alert ? L"PutUALog" : L"PutEventLog"}, sent);
        // Exactly one file is there during each request, so the file of the row before is gone and
        // the other kind is not written along with it.
        EXPECT_EQ(std::vector<std::string>{c.alert ? ".alert.xml " : ".events.xml "}, present);
        EXPECT_FALSE(std::filesystem::exists(events));
        EXPECT_FALSE(std::filesystem::exists(alert));
    }
    answer = Answer::Reply;
    // The result travels in the request's body and takes the same sender as the records. Clearing
    // the list first leaves its action as the single entry to compare.
    sent.clear();
    EXPECT_EQ(VelixBridge::Delivery::Accepted, reports.Result(outcome));
    EXPECT_EQ(std::vector<std::wstring>{L"InstallCommandResult"}, sent);
}
