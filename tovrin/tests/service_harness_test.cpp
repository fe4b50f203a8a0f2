// The service object under the real service manager: velix-scm in a machine
// root of the test's own, the harness program registered as the service
// "Tovrin", users logged on with wtsctl, and clients announcing tasks through
// the installer library as local programs do (client threads of this
// process). The test installer library answers each task as the test wrote
// it below the machine root. What the service leaves is read back from the
// service manager, the clients' results, the install-errors file, the trace,
// the tray program's log, the logon desktop's log and the restart log.

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plindle/desktop_log.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/service_manager.h"
#include "platform/services.h"
#include "platform/utf16.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/task_handoff.h"
#include "support/agent_service.h"
#include "support/test_text.h"

namespace service_harness_test {

// What clients get back: the runner's outcomes, a suspended task, the
// refusal of a second task beside one that may not have company, a task that
// restarts the agent and runs again in the relaunched service, and the
// failed installation that ends the service with its install-errors file.
TEST_F(AgentService, TasksFromClients)
{
    StartAgent();
    DWORD const firstProcess = Status().dwProcessId;

    struct Outcome {
        char const* what;
        int type;
        char const* answer;
        std::uint32_t code;
    };
    Outcome const outcomes[] = {
        {"repair", kTaskTypeRepair, "0", 0},
        {"repair failing with 5", kTaskTypeRepair, "5", 5},
        {"uninstall", kTaskTypeUninstall, "0", 0},
        {"is-installed answering 1", kTaskTypeIsInstalled, "1", 1},
        {"list of patches", kTaskTypeGetListPatches, "0", 0},
    };
    int number = 1;
    for (Outcome const& o : outcomes) {
        SCOPED_TRACE(o.what);
        Client client = Announce(o.type, TaskId(number++), o.answer);
        ASSERT_TRUE(client.Done());
        EXPECT_EQ(client.Code(), o.code) << client.Raised();
        std::wstring const xml = client.Xml();
        EXPECT_NE(xml.find(L"code=\"" + std::to_wstring(o.code) + L"\""), std::wstring::npos) << Narrow(xml);
        EXPECT_NE(xml.find(L"op=\"" + std::to_wstring(o.type) + L"\""), std::wstring::npos) << Narrow(xml);
        EXPECT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << "only a failed install stops it";
    }
    // The unexpected result became a critical error.
    EXPECT_NE(Traced().find("Level: 3"), std::string::npos) << Traced();
    // A task left suspended: no result, and it stays stored.
    std::wstring const suspendedId = TaskId(number++);
    Answer(suspendedId, "1604");
    Client suspended{MakeTask(kTaskTypeRepair, suspendedId), {}};
    suspended.Announce(0);
    ASSERT_TRUE(Eventually([&] { return TracedLine("Task " + Narrow(suspendedId) + " result 1604"); })) << Traced();
    EXPECT_FALSE(suspended.Code());

    // An install runs: a repair and a second install are refused, an
    // uninstall and a list of patches wait for it and then run in order.
    std::wstring const install = TaskId(100);
    Client held = Announce(kTaskTypeInstall, install, "0 hold");
    ASSERT_TRUE(Eventually([&] { return Marked(install, ".running"); })) << Traced();
    struct Beside {
        char const* what;
        int type;
        std::optional<std::uint32_t> code; // none: queued
    };
    Beside const besides[] = {
        {"repair", kTaskTypeRepair, 1618},
        {"uninstall", kTaskTypeUninstall, std::nullopt},
        {"list of patches", kTaskTypeGetListPatches, std::nullopt},
        {"second install", kTaskTypeInstall, 1618},
    };
    std::vector<Client> queued;
    for (Beside const& b : besides) {
        SCOPED_TRACE(b.what);
        std::wstring const id = TaskId(number++);
        Client client = Announce(b.type, id, "0");
        if (b.code) {
            ASSERT_TRUE(client.Done());
            EXPECT_EQ(client.Code(), b.code) << client.Raised();
            EXPECT_EQ(client.Xml(), L"");
        } else {
            ASSERT_TRUE(Eventually([&] { return TracedLine("Task " + Narrow(id) + " added to queue"); })) << Traced();
            EXPECT_FALSE(client.Code());
            queued.push_back(std::move(client));
        }
    }
    EXPECT_FALSE(held.Code()) << "still running";
    ASSERT_TRUE(TrayShows(L" /install"));
    Release(install);
    ASSERT_TRUE(held.Done());
    EXPECT_EQ(held.Code(), 0u) << held.Raised();
    EXPECT_NE(held.Xml().find(L"op=\"1\""), std::wstring::npos) << Narrow(held.Xml());
    EXPECT_TRUE(TrayShows(L" /postinstall"));
    for (Client& client : queued) {
        ASSERT_TRUE(client.Done());
        EXPECT_EQ(client.Code(), 0u) << client.Raised();
    }
    std::string const trace = Traced();
    std::size_t const uninstallStart = trace.find("Task " + Narrow(queued[0].task->GetId()) + " start");
    std::size_t const listStart = trace.find("Task " + Narrow(queued[1].task->GetId()) + " start");
    ASSERT_NE(uninstallStart, std::string::npos) << trace;
    EXPECT_LT(uninstallStart, listStart) << "in the order of the queue";

    // An upgrade that restarts the agent: no result at first, then the
    // relaunched service runs it again from the stored tasks.
    std::wstring const upgrade = TaskId(200);
    std::filesystem::remove(platform::HostPathFromWindows(std::wstring(kAgentFolder) + L"\\VtInstallError.xml"));
    Client restarting = Announce(kTaskTypeUpgrade, upgrade, "753 hold");
    ASSERT_TRUE(Eventually([&] { return Marked(upgrade, ".running"); })) << Traced();
    Answer(upgrade, "0 hold");
    std::filesystem::remove(Root() + "/pendrel-test/" + Narrow(upgrade) + ".running");
    Release(upgrade);
    ASSERT_TRUE(Eventually([&] { return Marked(upgrade, ".running"); })) << "run again";
    SERVICE_STATUS_PROCESS const relaunched = Status();
    EXPECT_EQ(relaunched.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(relaunched.dwProcessId, firstProcess) << "by the relaunched service";
    EXPECT_FALSE(restarting.Code()) << "753 is no result";
    EXPECT_EQ(suspended.Code(), kTaskAbandoned) << "the suspended task ran once: given up at the next start";
    EXPECT_EQ(restarting.waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still waiting";
    Release(upgrade);
    ASSERT_TRUE(restarting.Done());
    EXPECT_EQ(restarting.Code(), 0u) << "answered by the second run" << restarting.Raised();
    EXPECT_TRUE(ErrorFile().empty()) << "a relaunch writes no install-errors file";

    // A failed installation: its result, then the service stops and leaves
    // the errors the task reported.
    Client failing = Announce(kTaskTypeInstall, TaskId(300), "1603");
    ASSERT_TRUE(failing.Done());
    EXPECT_EQ(failing.Code(), 1603u) << failing.Raised();
    EXPECT_NE(failing.Xml().find(L"code=\"1603\""), std::wstring::npos) << Narrow(failing.Xml());
    ASSERT_TRUE(Reaches(SERVICE_STOPPED));
    EXPECT_TRUE(TrayShows(L" /quit"));

    std::string const errors = ErrorFile();
    std::regex const time(" time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.000Z\"");
    EXPECT_TRUE(std::regex_search(errors, time)) << errors;
    EXPECT_EQ(std::regex_replace(errors, time, " time=\"TIME\""),
              HostFile(std::string(TOVRIN_TEST_DATA) + "/install_errors_1603.xml"));
    std::string const file = platform::HostPathFromWindows(std::wstring(kAgentFolder) + L"\\VtInstallError.xml");
    EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0);
    EXPECT_TRUE(RestartLog().empty()) << "no job asked for a restart";
}

// A job's restart deferred while a user is logged on: the service waits on
// its reboot timer, and a stop request meanwhile restarts the computer at once.
TEST_F(AgentService, ADeferredRestartWaitsForTheTimerAndAStopRequestEndsTheWait)
{
    StartAgent();
    Client client = Announce(kTaskTypeInstall, TaskId(1), "0 reboot=2", 30);
    ASSERT_TRUE(client.Done());
    EXPECT_EQ(client.Code(), 0u) << client.Raised();
    EXPECT_TRUE(TrayShows(L" /install /timeout:30"));
    EXPECT_TRUE(TrayShows(L" /postinstall /timeout:30"));
    ASSERT_TRUE(Eventually([] { return TracedLine("Waiting for reboot..."); })) << Traced();
    EXPECT_TRUE(RestartLog().empty()) << RestartLog();
    EXPECT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(m_service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(Reaches(SERVICE_STOPPED));
    EXPECT_TRUE(TracedLine("Waiting for reboot done: 0")) << Traced();
    EXPECT_NE(RestartLog().find("\trestart\t"), std::string::npos) << RestartLog();
}

// Pre-shutdown from the service manager's shutdown.
TEST_F(AgentService, PreshutdownWhileIdleStopsAtOnce)
{
    StartAgent();
    auto const begin = std::chrono::steady_clock::now();
    Shutdown shutdown = StartShutdown();
    EXPECT_EQ(shutdown.done.get(), 0);
    // Not kept for the 600 s of pre-shutdown the service was given; the
    // bound leaves a slow machine its time.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
    std::vector<SERVICE_STATUS_PROCESS> const seen = shutdown.seen.get();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [](auto const& s) { return s.dwCurrentState == SERVICE_STOP_PENDING; }));
    EXPECT_TRUE(TracedLine("CService::HandlerEx:SERVICE_CONTROL_PRESHUTDOWN")) << Traced();
    EXPECT_FALSE(TracedLine("Shutdown will be delayed")) << Traced();
    EXPECT_TRUE(plindle::ReadDesktopLog().empty());
}

TEST_F(AgentService, PreshutdownDuringAnInstallWaitsForItWithRisingCheckPoints)
{
    StartAgent();
    std::wstring const id = TaskId(1);
    Client client = Announce(kTaskTypeInstall, id, "0 hold");
    ASSERT_TRUE(Eventually([&] { return Marked(id, ".running"); })) << Traced();
    Shutdown shutdown = StartShutdown();
    ASSERT_TRUE(Eventually([&] { return TracedLine("Shutdown will be delayed"); })) << Traced();
    // Reports go on while the task runs: check points 1, 2, 3 ...
    ASSERT_TRUE(Eventually([&] { return Status().dwCheckPoint >= 3; })) << Status().dwCheckPoint;
    EXPECT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_FALSE(Marked(id, ".cancel")) << "an install is not cancelled";
    ASSERT_TRUE(Eventually([] { return !plindle::ReadDesktopLog().empty(); })) << Traced();
    std::vector<std::wstring> const desktop = plindle::ReadDesktopLog();
    EXPECT_EQ(desktop.size(), 1u);
    // The heading alone, in the task's language.
    EXPECT_EQ(desktop[0].rfind(L"Installation of Vantorel in progress, please do not turn off the computer.", 0), 0u)
        << Narrow(desktop[0]);

    Release(id);
    EXPECT_EQ(shutdown.done.get(), 0);
    std::vector<SERVICE_STATUS_PROCESS> const seen = shutdown.seen.get();
    std::vector<DWORD> points;
    for (SERVICE_STATUS_PROCESS const& s : seen)
        if (s.dwCurrentState == SERVICE_STOP_PENDING && s.dwCheckPoint > 0)
            points.push_back(s.dwCheckPoint);
    ASSERT_GE(points.size(), 3u);
    EXPECT_TRUE(std::is_sorted(points.begin(), points.end())) << "rising";
    EXPECT_EQ(points[0], 1u);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](auto const& s) {
        return s.dwCurrentState != SERVICE_STOP_PENDING || s.dwCheckPoint == 0 || s.dwWaitHint == 2100;
    }));
    ASSERT_TRUE(client.Done());
    EXPECT_EQ(client.Code(), 0u) << "the task ended as it would have" << client.Raised();
}

TEST_F(AgentService, PreshutdownDuringAnUpgradeCancelsItWithoutADesktopNotice)
{
    StartAgent();
    std::wstring const id = TaskId(1);
    Client client = Announce(kTaskTypeUpgrade, id, "0 hold");
    ASSERT_TRUE(Eventually([&] { return Marked(id, ".running"); })) << Traced();
    Shutdown shutdown = StartShutdown();
    EXPECT_EQ(shutdown.done.get(), 0);
    shutdown.seen.get();
    EXPECT_TRUE(Marked(id, ".cancel"));
    ASSERT_TRUE(client.Done());
    EXPECT_EQ(client.Code(), 1602u) << "the cancelled call's code" << client.Raised();
    EXPECT_TRUE(plindle::ReadDesktopLog().empty());
}

// Stored before the service starts: the tasks run one after the other in the
// order of the queue, without any client's signal.
TEST_F(AgentService, StoredTasksRunInTheirOrderWithoutASignal)
{
    std::wstring const first = TaskId(1);
    std::wstring const second = TaskId(2);
    Answer(first, "0");
    Answer(second, "0");
    Client install{MakeTask(kTaskTypeInstall, first), {}};
    install.task->Store();
    Client upgrade{MakeTask(kTaskTypeUpgrade, second), {}};
    upgrade.task->Store();
    StartAgent();
    ASSERT_TRUE(Eventually([&] { return install.Code() && upgrade.Code(); })) << Traced();
    EXPECT_EQ(install.Code(), 0u);
    EXPECT_EQ(upgrade.Code(), 0u);
    std::string const trace = Traced();
    std::size_t const firstEnd = trace.find("Task " + Narrow(first) + " result 0");
    std::size_t const secondStart = trace.find("Task " + Narrow(second) + " start");
    ASSERT_NE(firstEnd, std::string::npos) << trace;
    ASSERT_NE(secondStart, std::string::npos) << trace;
    EXPECT_LT(firstEnd, secondStart) << "one after the other";
    EXPECT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
}

// Only a failed installation ends the service: a repair's 1603 does not.
TEST_F(AgentService, AFailedRepairGoesOnAndAFailedInstallStops)
{
    StartAgent();
    Client repair = Announce(kTaskTypeRepair, TaskId(1), "1603");
    ASSERT_TRUE(repair.Done());
    EXPECT_EQ(repair.Code(), 1603u) << repair.Raised();
    Client next = Announce(kTaskTypeGetListPatches, TaskId(2), "0");
    ASSERT_TRUE(next.Done());
    EXPECT_EQ(next.Code(), 0u) << "the service went on" << next.Raised();
    EXPECT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    Client install = Announce(kTaskTypeInstall, TaskId(3), "1603");
    ASSERT_TRUE(install.Done());
    EXPECT_EQ(install.Code(), 1603u) << install.Raised();
    ASSERT_TRUE(Reaches(SERVICE_STOPPED));
    std::string const trace = Traced();
    EXPECT_NE(trace.find("Main shutdown"), std::string::npos) << trace;
    EXPECT_NE(trace.find("PipeMain shutdown"), std::string::npos) << "the pipe thread ended" << trace;
    EXPECT_NE(trace.find("TaskQueue shutdown"), std::string::npos) << trace;
}

// Started with (name, task id): the product installed from the program's own
// folder, the tasks stored before deleted unrun, the pre-shutdown order
// untouched, and no registration left once the service has stopped.
TEST_F(AgentService, StartArgumentsInstallFromTheProgramFolderOnce)
{
    // The distributive is the program's folder: its response file names it.
    std::ofstream(platform::HostPathFromWindows(kAgentFolder) + "/VtInst.rsp", std::ios::binary)
        << "[Common]\r\nlocale=en-US\r\nSource=C:\\Program Files\\Vantorel\r\n";
    std::wstring const earlier = TaskId(9);
    Answer(earlier, "0");
    Client left{MakeTask(kTaskTypeUpgrade, earlier), {}};
    left.task->Store();
    std::wstring const id = TaskId(1);
    Answer(id, "0");
    wchar_t const* arguments[] = {id.c_str()};
    ASSERT_TRUE(StartServiceW(m_service, 1, arguments)) << GetLastError();
    ASSERT_TRUE(Eventually([&] { return TracedLine("Task " + Narrow(id) + " result 0"); })) << Traced();

    Client installed{std::make_shared<CInstallTask>(id, L"", 0), {}};
    EXPECT_EQ(installed.Code(), 0u);
    std::wstring const xml = installed.task->GetRegString(L"xml");
    EXPECT_NE(xml.find(L"source=\"" + std::wstring(kAgentFolder) + L"\""), std::wstring::npos) << Narrow(xml);
    EXPECT_NE(xml.find(L"type=\"1\""), std::wstring::npos) << Narrow(xml);
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kTaskKeyPath) + earlier).c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS)
        << "deleted";
    std::string const trace = Traced();
    EXPECT_EQ(trace.find("Task " + Narrow(earlier) + " start"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" (2)"), std::string::npos) << "the start trace counts the arguments" << trace;
    // It runs on until stopped; then it leaves no registration behind.
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(m_service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(Eventually([] { return TracedLine("CService::Remove { Tovrin}"); })) << Traced();
    ASSERT_TRUE(Eventually([&] {
        SC_HANDLE const gone = OpenServiceW(m_manager, L"Tovrin", SERVICE_ALL_ACCESS);
        if (gone)
            CloseServiceHandle(gone);
        return gone == nullptr;
    })) << "the registration is deleted";
    EXPECT_TRUE(TracedLine("Disabling trace.TraceEnabled:1")) << Traced();
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    std::vector<std::uint8_t> order(64);
    DWORD size = static_cast<DWORD>(order.size());
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"PreshutdownOrder", nullptr, &type, order.data(), &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

// A local program asks the running service for a task's result over the
// status pipe, as any program reaches it (Python's sockets): a task run twice
// (suspended, then announced again) answers its latest result, an unknown id
// nothing.
TEST_F(AgentService, TheStatusPipeAnswersTheLatestResultOfATask)
{
    StartAgent();
    // Left suspended first, so that it runs again when announced again.
    std::wstring const id = TaskId(1);
    Answer(id, "1604");
    Client first{MakeTask(kTaskTypeRepair, id), {}};
    first.Announce(0);
    ASSERT_TRUE(Eventually([&] { return TracedLine("Task " + Narrow(id) + " result 1604"); })) << Traced();
    Answer(id, "5");
    Client again{MakeTask(kTaskTypeRepair, id), {}};
    again.Announce();
    ASSERT_TRUE(again.Done()) << Traced();
    ASSERT_EQ(again.Code(), 5u) << again.Raised();

    std::string const script = Root() + "/ask_pipe.py";
    std::ofstream(script) << "import binascii, os, socket, sys, time\n"
                             "folder = sys.argv[1]\n"
                             "until = time.time() + 60\n"
                             "for request in sys.argv[2:]:\n"
                             "    while True:\n"
                             "        names = [n for n in sorted(os.listdir(folder)) if n.endswith('.sock')]\n"
                             "        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
                             "        try:\n"
                             "            s.connect(os.path.join(folder, names[0]))\n"
                             "            break\n"
                             "        except (OSError, IndexError):\n"
                             "            s.close()\n"
                             "            if time.time() > until:\n"
                             "                sys.exit('no instance')\n"
                             "            time.sleep(0.005)\n"
                             "    s.send(binascii.unhexlify(request))\n"
                             "    print(binascii.hexlify(s.recv(1 << 20)).decode())\n"
                             "    s.close()\n";
    auto const hex = [](std::vector<std::uint8_t> const& bytes) {
        static char const digits[] = "0123456789abcdef";
        std::string text;
        for (std::uint8_t b : bytes) {
            text.push_back(digits[b >> 4]);
            text.push_back(digits[b & 15]);
        }
        return text;
    };
    std::string const command = "python3 '" + script + "' '" + Root() + "/pipes/tovrin' " + hex(Utf16z(id)) + " " +
                                hex(Utf16z(TaskId(99)));
    FILE* const out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::vector<std::string> lines;
    char line[1 << 16];
    while (std::fgets(line, sizeof line, out)) {
        lines.emplace_back(line);
        if (!lines.back().empty() && lines.back().back() == '\n')
            lines.back().pop_back();
    }
    ASSERT_EQ(::pclose(out), 0);
    ASSERT_EQ(lines.size(), 2u);
    std::wstring const xml = again.Xml();
    ASSERT_NE(xml.find(L"code=\"5\""), std::wstring::npos) << Narrow(xml);
    std::vector<std::uint8_t> expected = platform::ToUtf16LeBytes(xml);
    std::uint16_t const units = static_cast<std::uint16_t>(expected.size() / 2 + 2);
    expected.insert(expected.begin(), {static_cast<std::uint8_t>(units & 0xFF), static_cast<std::uint8_t>(units >> 8)});
    expected.insert(expected.end(), {0, 0});
    EXPECT_EQ(lines[0], hex(expected));
    EXPECT_EQ(lines[1], "0000") << "no result for an unknown id";
}

// The relaunch after 753 starts the folder's "Tovrin.exe" with the restart
// word; a program that cannot be started leaves the service stopped all the
// same, with the failure in its trace and no install-errors file.
TEST_F(AgentService, ARelaunchThatCannotStartStillEndsStopped)
{
    StartAgent();
    // The running service keeps its program; the folder no longer has one.
    // (A job of no tray program: the tray program comes from the program file.)
    std::filesystem::remove(m_program);
    std::wstring const id = TaskId(1);
    Answer(id, "753");
    Client restarting{MakeTask(kTaskTypeGetListPatches, id), {}};
    restarting.Announce(0);
    ASSERT_TRUE(Reaches(SERVICE_STOPPED)) << Traced();
    std::string const trace = Traced();
    EXPECT_NE(trace.find("\"C:\\Program Files\\Vantorel\\Tovrin.exe\" -restart"), std::string::npos) << trace;
    EXPECT_NE(trace.find("VtBase::CWin32Process::Create_Ex"), std::string::npos) << trace;
    EXPECT_TRUE(ErrorFile().empty()) << "a relaunch writes no install-errors file";
    EXPECT_FALSE(restarting.Code()) << "753 is no result";
}

} // namespace service_harness_test
