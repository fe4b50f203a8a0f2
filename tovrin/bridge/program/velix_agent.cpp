// velix-agent: the computer's agent bridge. It takes the management server's
// "InstallCommand" and carries it out as a local task of the installer agent
// of the machine root VELIX_ROOT, then gives what the server is sent about
// it: the command's answer, its result, one event-log record and, for a
// failed task, one alert.
//
//   velix-agent command FILE --out DIR [--sid SID]
//
// FILE holds the command's body (UTF-8). Standard output gets, a line each,
// "reply: " and the answer ("postponed", or the exception XML of a refused
// command), "result: " and the "InstallCommandResult" body, "PutEventLog: "
// and "PutUALog: " with their bodies; the files they attach are written into
// DIR (a Windows folder of the root) as "<task id>.events.xml" and
// "<task id>.alert.xml". SID is the computer's, as the records carry it.
// Exit status: 0 the task ran and succeeded, 1 it was refused or failed, 2 a
// bad command line or no result could be had.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ko/strings.h"
#include "platform/catch_all.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/host_path.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/utf8_encode.h"
#include "tovrin/service.h"
#include "velix_bridge/bridge_wire.h"
#include "velix_bridge/install_command.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/task_handoff.h"

namespace {

constexpr int kExitUsage = 2;
constexpr std::uint32_t kWaitSliceMs = 500;
char const kUsage[] = "usage: velix-agent command FILE --out DIR [--sid SID]\n";

std::string Utf8(std::wstring const& text) { return platform::Utf8Of(text); }

int Fail(std::string const& why)
{
    std::fprintf(stderr, "velix-agent: %s\n", why.c_str());
    return kExitUsage;
}

bool AgentReady()
{
    HANDLE const ready = OpenEventW(SYNCHRONIZE, FALSE, kInstallerReadyEventName);
    if (!ready)
        return false;
    CloseHandle(ready);
    return true;
}

std::optional<std::uint32_t> StoredResult(std::wstring const& id)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kTaskKeyPath) + id).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return std::nullopt;
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    LSTATUS const status = RegQueryValueExW(key, L"Result", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value)
        return std::nullopt;
    return value;
}

// Waits for the task's end in slices, so that an agent that went away is
// noticed; the code and result text, or nothing when the agent stopped.
std::optional<std::pair<std::uint32_t, std::wstring>> WaitForTask(InstallTaskPtr const& task)
{
    for (;;) {
        if (task->IsPersistent()) {
            task->Wait(kWaitSliceMs);
            if (std::optional<std::uint32_t> const code = StoredResult(task->GetId()))
                return std::make_pair(*code, task->GetRegString(L"error"));
        } else {
            try {
                task->Wait(kWaitSliceMs);
                return std::make_pair(task->GetResultCode(), task->GetResultText());
            } catch (VtBase::CVtError const& error) {
                if (error.GetCode() != WAIT_TIMEOUT)
                    throw;
            }
        }
        if (!AgentReady())
            return std::nullopt;
    }
}

std::wstring Description(std::wstring const& xml)
{
    if (xml.empty())
        return {};
    try {
        return CInstallTaskResult(xml).description;
    } catch (_com_error const&) {
        return xml;
    }
}

int RunCommand(std::string const& file, std::wstring const& out, std::wstring const& sid)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Fail("cannot read " + file);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::wstring const body = as_wstring(bytes, CP_UTF8);
    std::wstring refusal;
    std::optional<VelixBridge::InstallOrder> const order = VelixBridge::ReadInstallCommand(body, refusal);
    if (!order) {
        std::printf("reply: %s\n", Utf8(VelixBridge::ExceptionXml(ERROR_INVALID_PARAMETER, refusal)).c_str());
        return 1;
    }
    if (!AgentReady())
        return Fail("the agent is not running");
    InstallTaskPtr const task = VelixBridge::MakeOrderTask(*order);
    try {
        task->Store();
        task->Run();
    } catch (VtBase::CVtError const& error) {
        std::printf("reply: %s\n", Utf8(VelixBridge::ExceptionXml(error.GetCode(), error.GetDump())).c_str());
        return 1;
    }
    std::printf("reply: %s\n", Utf8(VelixBridge::kPostponed).c_str());
    std::fflush(stdout);
    std::optional<std::pair<std::uint32_t, std::wstring>> const ended = WaitForTask(task);
    if (!ended)
        return Fail("the agent stopped before task " + Utf8(order->id) + " ended");
    VelixBridge::TaskOutcome outcome;
    outcome.id = order->id;
    outcome.command = order->command;
    outcome.type = order->type;
    outcome.code = ended->first;
    outcome.text = Description(ended->second);
    outcome.time = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    std::printf("result: %s\n", Utf8(VelixBridge::InstallCommandResultBody(outcome)).c_str());
    std::wstring const events = out + L"\\" + order->id + L".events.xml";
    VelixBridge::WriteTaskEventLog(events, sid, outcome);
    std::printf("PutEventLog: %s\n", Utf8(VelixBridge::PutEventLogBody(L"events")).c_str());
    if (outcome.code != 0) {
        VelixBridge::WriteTaskAlert(out + L"\\" + order->id + L".alert.xml", sid, order->id, outcome);
        std::printf("PutUALog: %s\n", Utf8(VelixBridge::PutUaLogBody(order->id, L"alert")).c_str());
    }
    return outcome.code == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> const args(argv + 1, argv + argc);
    if (args.size() < 2 || args[0] != "command")
        return Fail(std::string("bad command line\n") + kUsage);
    std::string out;
    std::string sid;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (i + 1 >= args.size())
            return Fail("missing value of " + args[i] + "\n" + kUsage);
        if (args[i] == "--out")
            out = args[++i];
        else if (args[i] == "--sid")
            sid = args[++i];
        else
            return Fail("unknown option " + args[i] + "\n" + kUsage);
    }
    if (out.empty())
        return Fail(std::string("--out is needed\n") + kUsage);
    try {
        return RunCommand(args[1], as_wstring(out, CP_UTF8), as_wstring(sid, CP_UTF8));
    } catch (std::exception const& e) {
        return Fail(e.what());
    } VELIX_CATCH_ALL {
        return Fail("unknown failure");
    }
}
