// velix-agent: the computer's agent bridge between the management server and
// the installer agent of the machine root VELIX_ROOT.
//
//   velix-agent serve --server NAME [--connect HOST:PORT] --out DIR [--state DIR] [--sid SID]
//   velix-agent command FILE --out DIR [--sid SID]
//   velix-agent status ID
//
// serve holds an agent session with the server NAME (its HTTPS port 443, or
// HOST:PORT dialled for it) under the computer's own credentials, with the
// long poll held, until it is stopped (SIGTERM, SIGINT; exit 0); a session
// that cannot be opened or breaks is opened again after 5 s. Each "InstallCommand" is answered "postponed" and run as a
// local task whose id is the command's context; its end is reported with
// "InstallCommandResult", one event-log record ("PutEventLog") and, for a
// failed task, one alert ("PutUALog"), their files written into DIR (a
// Windows folder of the root) first. SID is the computer's SID the records
// carry (default: the computer's domain account).
//
// A command is kept in the journal "velix-agent.pending" of the --state
// folder (a Windows folder of the root; default: the --out folder) before
// "postponed" goes out, until the server has taken its reports: started
// again, serve takes up each kept command where it stopped (handing it to
// the agent, waiting for its end, or sending the reports not yet sent); a
// report the server did not receive goes again after a minute, and so does
// a refused result, up to ten times. A command the journal has no room for
// (1024 commands, 4 MiB) is refused. A journal that cannot be read is left
// as it is and said so on the standard error, and every command is refused
// until it can be read again (mended, or moved away by hand). Each report's
// file in DIR is removed once its request went. The wait for a task's end goes on while the agent is away
// (it restarts itself to finish an upgrade) for the command's time-out, and
// at least 5 minutes.
//
// command takes one command's body from FILE (UTF-8) and runs it the same
// way without a server, printing a line each: "reply: " with the answer,
// "result: ", "PutEventLog: " and "PutUALog: " with the bodies that would be
// sent. Exit status 0 when the task succeeded, 1 refused or failed, 2 a bad
// command line or no result could be had.
//
// status asks the agent's status pipe once what it holds for the task ID and
// prints "absent" (no agent answered), "no result" or "result: " with the
// agent's result document; exit status 0, 2 for an ID that is no task id.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ko/strings.h"
#include "platform/catch_all.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/utf8_encode.h"
#include "platform/winhttp_connect_map.h"
#include "velix_bridge/agent_link.h"
#include "velix_bridge/bridge_wire.h"
#include "velix_bridge/install_command.h"
#include "velix_bridge/task_wait.h"
#include "vtinstalllib/install_task.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kReopenPauseSeconds = 5;
char const kUsage[] =
    "usage: velix-agent serve --server NAME [--connect HOST:PORT] --out DIR [--state DIR] [--sid SID]\n"
    "       velix-agent command FILE --out DIR [--sid SID]\n"
    "       velix-agent status ID\n";

std::string Utf8(std::wstring const& text) { return platform::Utf8Of(text); }
std::wstring Wide(std::string const& text) { return as_wstring(text, CP_UTF8); }

int Fail(std::string const& why)
{
    std::fprintf(stderr, "velix-agent: %s\n", why.c_str());
    return kExitUsage;
}

int RunCommand(std::string const& file, std::wstring const& out, std::wstring const& sid)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Fail("cannot read " + file);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::wstring refusal;
    std::optional<VelixBridge::InstallOrder> const order = VelixBridge::ReadInstallCommand(Wide(bytes), refusal);
    if (!order) {
        std::printf("reply: %s\n", Utf8(VelixBridge::ExceptionXml(ERROR_INVALID_PARAMETER, refusal)).c_str());
        return 1;
    }
    std::printf("reply: %s\n", Utf8(VelixBridge::kPostponed).c_str());
    std::fflush(stdout);
    VelixBridge::TaskOutcome const outcome = VelixBridge::RunLocalTask(*order);
    std::printf("result: %s\n", Utf8(VelixBridge::InstallCommandResultBody(outcome)).c_str());
    VelixBridge::WriteTaskEventLog(out + L"\\" + order->id + L".events.xml", sid, outcome);
    std::printf("PutEventLog: %s\n", Utf8(VelixBridge::PutEventLogBody(L"events")).c_str());
    if (outcome.code != 0) {
        VelixBridge::WriteTaskAlert(out + L"\\" + order->id + L".alert.xml", sid, order->id, outcome);
        std::printf("PutUALog: %s\n", Utf8(VelixBridge::PutUaLogBody(order->id, L"alert")).c_str());
    }
    return outcome.code == 0 ? 0 : 1;
}

int AskStatus(std::wstring const& id)
{
    if (!IsValidTaskId(id))
        return Fail("status needs a task id\n" + std::string(kUsage));
    VelixBridge::AgentStatus const status = VelixBridge::AskAgentStatus(id);
    switch (status.answer) {
    case VelixBridge::AgentAnswer::Absent: std::printf("absent\n"); break;
    case VelixBridge::AgentAnswer::NoResult: std::printf("no result\n"); break;
    case VelixBridge::AgentAnswer::Result: std::printf("result: %s\n", Utf8(status.xml).c_str()); break;
    }
    return 0;
}

// The signals that stop serve are taken by a thread of their own, which
// stops the link; the link's threads never see them. A session that cannot
// be opened or that breaks is opened again after a pause: the server may be
// starting or restarting.
int Serve(VelixBridge::AgentLinkSettings const& settings)
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::mutex lock;
    std::condition_variable changed;
    bool stopped = false;
    VelixBridge::CAgentLink* current = nullptr;
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stops, &signal);
        std::lock_guard guard(lock);
        stopped = true;
        if (current)
            current->Stop();
        changed.notify_all();
    });
    for (;;) {
        std::unique_ptr<VelixBridge::CAgentLink> link;
        try {
            link = std::make_unique<VelixBridge::CAgentLink>(settings, VelixBridge::AgentTasks());
            std::string const note = link->Open();
            if (!note.empty())
                std::fprintf(stderr, "velix-agent: %s\n", note.c_str());
            std::fprintf(stderr, "velix-agent: session open\n");
        } catch (std::exception const& e) {
            std::fprintf(stderr, "velix-agent: the session could not be opened: %s\n", e.what());
            link.reset();
        }
        if (link) {
            {
                std::lock_guard guard(lock);
                if (!stopped)
                    current = link.get();
            }
            if (current)
                link->Wait();
            std::lock_guard guard(lock);
            current = nullptr;
        }
        link.reset();
        std::unique_lock guard(lock);
        if (changed.wait_for(guard, std::chrono::seconds(kReopenPauseSeconds), [&] { return stopped; }))
            break;
        std::fprintf(stderr, "velix-agent: opening the session again\n");
    }
    waiter.join();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> const args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "status")
        return AskStatus(Wide(args[1]));
    if (args.empty() || (args[0] != "serve" && args[0] != "command"))
        return Fail(std::string("bad command line\n") + kUsage);
    bool const serve = args[0] == "serve";
    if (!serve && args.size() < 2)
        return Fail(std::string("command needs a FILE\n") + kUsage);
    std::string out;
    std::string sid;
    std::string server;
    std::string connect;
    std::string state;
    for (std::size_t i = serve ? 1 : 2; i < args.size(); ++i) {
        if (i + 1 >= args.size())
            return Fail("missing value of " + args[i] + "\n" + kUsage);
        if (args[i] == "--out")
            out = args[++i];
        else if (args[i] == "--sid")
            sid = args[++i];
        else if (serve && args[i] == "--server")
            server = args[++i];
        else if (serve && args[i] == "--connect")
            connect = args[++i];
        else if (serve && args[i] == "--state")
            state = args[++i];
        else
            return Fail("unknown option " + args[i] + "\n" + kUsage);
    }
    if (out.empty())
        return Fail(std::string("--out is needed\n") + kUsage);
    if (serve && (server.empty() || server.find_first_of(" \t:/\\") != std::string::npos))
        return Fail(std::string("--server needs a host name\n") + kUsage);
    try {
        if (!serve)
            return RunCommand(args[1], Wide(out), Wide(sid));
        if (!connect.empty())
            platform::WinHttpMapConnect(Wide(server) + L":443", Wide(connect));
        return Serve({Wide(server), Wide(sid), Wide(out), Wide(state)});
    } catch (std::exception const& e) {
        std::fprintf(stderr, "velix-agent: %s\n", e.what());
        return 1;
    } VELIX_CATCH_ALL {
        return Fail("unknown failure");
    }
}
