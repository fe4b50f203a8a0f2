// velix-agent: the computer's agent bridge between the management server and
// the installer agent of the machine root VELIX_ROOT.
//
//   velix-agent serve --server NAME [--connect HOST:PORT] --out DIR [--state DIR] [--sid SID]
//   velix-agent command FILE --out DIR [--sid SID]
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
// "postponed" goes out, until the server has taken its result: started
// again, serve takes up each kept command where it stopped (handing it to
// the agent, waiting for its end, or sending its reports). A journal that
// cannot be read is moved to "velix-agent.pending.bad" and said so on the
// standard error. The wait for a task's end goes on while the agent is away
// (it restarts itself to finish an upgrade) for the command's time-out, and
// at least 5 minutes.
//
// command takes one command's body from FILE (UTF-8) and runs it the same
// way without a server, printing a line each: "reply: " with the answer,
// "result: ", "PutEventLog: " and "PutUALog: " with the bodies that would be
// sent. Exit status 0 when the task succeeded, 1 refused or failed, 2 a bad
// command line or no result could be had.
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

namespace {

constexpr int kExitUsage = 2;
constexpr int kReopenPauseSeconds = 5;
char const kUsage[] =
    "usage: velix-agent serve --server NAME [--connect HOST:PORT] --out DIR [--state DIR] [--sid SID]\n"
    "       velix-agent command FILE --out DIR [--sid SID]\n";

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
