// tovrin-task: hands the installer agent of the machine root named by
// VELIX_ROOT one install, repair, uninstall or upgrade task, as local
// programs do through the installer library, waits for it and prints its
// result; or asks the agent's status pipe for the result of a task by its id.
//
//   tovrin-task install|repair|uninstall [--source DIR] [--id ID] [--timeout SECONDS]
//                                        [--locale NAME] [--interactive]
//   tovrin-task upgrade --source DIR [--patch DIR]... [--id ID] [--timeout SECONDS]
//                       [--locale NAME] [--interactive]
//   tovrin-task status ID
//
// An upgrade that replaces the agent's program restarts the agent, which
// runs the stored task again; the tool waits through that restart.
//
// Output: "code N", the result's description, then its XML. Exit status 0 for
// code 0, 1 for any other code; 2, with the reason on standard error, for a
// bad command line or when no result could be had (the agent not running or
// gone before the task ended, no result known for the id).

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/catch_all.h"
#include "platform/com.h"
#include "platform/com_guid.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/named_pipe.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/utf8_encode.h"
#include "platform/wait.h"
#include "tovrin/service.h"
#include "tovrin/task_tool.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/task_handoff.h"

namespace {

using Tovrin::TaskToolCommand;
using Tovrin::TaskToolWord;

constexpr int kExitUsage = 2;
// A client's wait is cut into slices so that an agent that went away is
// noticed instead of waited for.
constexpr std::uint32_t kWaitSliceMs = 500;
// How long a busy status pipe is tried again.
constexpr int kBusyTries = 100;
constexpr DWORD kBusyPauseMs = 50;
// How long the status pipe's answer is waited for.
constexpr DWORD kAnswerWaitMs = 30000;
// How long an upgrade's agent may be away: the old process stops, the new
// one waits for its service to stop and starts it again.
constexpr DWORD kRelaunchWaitMs = 120000;
constexpr DWORD kRelaunchPollMs = 100;

int Fail(std::string const& why)
{
    std::fprintf(stderr, "tovrin-task: %s\n", why.c_str());
    return kExitUsage;
}

std::string Utf8(std::wstring const& text) { return platform::Utf8Of(text); }

// The task classes keep the locale for their own loading; the tool sets it
// the way a client that names one would.
template <typename Task>
class ToolTask : public Task {
public:
    using Task::Task;
    void SetLocale(std::wstring locale) { this->m_locale = std::move(locale); }
};

template <typename Task, typename... Args>
InstallTaskPtr MakeTask(std::wstring const& locale, Args&&... args)
{
    auto task = std::make_shared<ToolTask<Task>>(std::forward<Args>(args)...);
    if (!locale.empty())
        task->SetLocale(locale);
    return task;
}

std::wstring NewTaskId()
{
    GUID guid{};
    if (FAILED(CoCreateGuid(&guid)))
        return {};
    wchar_t text[64];
    return StringFromGUID2(guid, text, 64) > 0 ? std::wstring(text) : std::wstring();
}

bool AgentReady()
{
    HANDLE const ready = OpenEventW(SYNCHRONIZE, FALSE, kInstallerReadyEventName);
    if (!ready)
        return false;
    CloseHandle(ready);
    return true;
}

std::wstring StoredKey(std::wstring const& id) { return std::wstring(kTaskKeyPath) + id; }

bool IsStored(std::wstring const& id)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, StoredKey(id).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The stored task's "Result", once the agent has written it.
std::optional<std::uint32_t> StoredResult(std::wstring const& id)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, StoredKey(id).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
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

// An upgrade's agent went away: back within the relaunch's time, or done
// with the task meanwhile (true), or gone (false).
bool AgentBack(std::wstring const& id)
{
    std::fprintf(stderr, "tovrin-task: the agent stopped; waiting for it to start again (an upgrade restarts it)\n");
    for (DWORD waited = 0; waited < kRelaunchWaitMs; waited += kRelaunchPollMs) {
        if (AgentReady() || StoredResult(id))
            return true;
        Sleep(kRelaunchPollMs);
    }
    return false;
}

// Prints the result; the code decides the exit status.
int Print(std::uint32_t code, std::wstring const& xml)
{
    std::wstring description;
    if (!xml.empty()) {
        try {
            description = CInstallTaskResult(xml).description;
        } catch (_com_error const&) {
            return Fail("the agent's result is no result document: " + Utf8(xml));
        }
    }
    std::printf("code %u\n%s\n%s\n", static_cast<unsigned>(code), Utf8(description).c_str(), Utf8(xml).c_str());
    return code == 0 ? 0 : 1;
}

int RunTask(TaskToolCommand const& command)
{
    std::wstring const id = command.id.empty() ? NewTaskId() : command.id;
    if (id.empty())
        return Fail("no new task id could be made");
    // A share's folder is the agent's to reach: its copy waits while the
    // network is down.
    if (!command.source.empty() && command.source.compare(0, 2, L"\\\\") != 0) {
        struct stat status{};
        if (::stat(platform::HostPathFromWindows(command.source).c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            return Fail("the source folder " + Utf8(command.source) + " does not exist");
    }
    // Checked before anything is stored: a stored install the agent never
    // took would otherwise run at its next start.
    if (!AgentReady())
        return Fail("the agent is not running: the installer-ready event " + Utf8(kInstallerReadyEventName) +
                    " cannot be opened (error " + std::to_string(GetLastError()) + ")");
    // The agent drops an announced id that has a stored result already: the
    // wait would never end.
    if (IsStored(id))
        return Fail("task " + Utf8(id) + " is stored already; ask for it with: tovrin-task status " + Utf8(id));

    InstallTaskPtr task;
    switch (command.word) {
    case TaskToolWord::Install: task = MakeTask<CInstallTask>(command.locale, id, command.source, command.timeout); break;
    case TaskToolWord::Repair: task = MakeTask<CRepairTask>(command.locale, id, command.timeout); break;
    case TaskToolWord::Upgrade:
        task = MakeTask<CUpgradeTask>(command.locale, id, command.source, command.timeout,
                                      std::list<std::wstring>(command.patches.begin(), command.patches.end()), 0);
        break;
    default: task = MakeTask<CUninstallTask>(command.locale, id, command.timeout); break;
    }
    task->SetInteractive(command.interactive);
    try {
        task->Store();
        task->Run();
    } catch (VtBase::CVtError const& error) {
        if (task->IsPersistent())
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, StoredKey(id).c_str());
        return Fail("the task could not be handed to the agent: " + Utf8(error.GetDump()));
    }
    std::fprintf(stderr, "tovrin-task: task %s handed to the agent\n", Utf8(id).c_str());

    for (;;) {
        if (task->IsPersistent()) {
            auto const sliceStart = std::chrono::steady_clock::now();
            task->Wait(kWaitSliceMs);
            if (std::optional<std::uint32_t> const code = StoredResult(id))
                return Print(*code, task->GetRegString(L"error"));
            // A running event already set, with no result stored yet, would
            // make this a busy loop.
            if (std::chrono::steady_clock::now() - sliceStart < std::chrono::milliseconds(kWaitSliceMs / 2))
                Sleep(kWaitSliceMs);
        } else {
            try {
                task->Wait(kWaitSliceMs);
                return Print(task->GetResultCode(), task->GetResultText());
            } catch (VtBase::CVtError const& error) {
                if (error.GetCode() != WAIT_TIMEOUT)
                    return Fail("waiting for task " + Utf8(id) + " failed: " + Utf8(error.GetDump()));
            }
        }
        if (!AgentReady() && !(command.word == TaskToolWord::Upgrade && AgentBack(id)))
            return Fail("the agent stopped before task " + Utf8(id) + " ended" +
                        (task->IsPersistent() ? "; it stays stored and runs at the agent's next start" : ""));
    }
}

int AskStatus(std::wstring const& id)
{
    Tovrin::StatusAsk const ask = Tovrin::AskStatusPipe(id, kBusyTries, kBusyPauseMs, kAnswerWaitMs);
    std::string const error = std::to_string(ask.error);
    switch (ask.failed) {
    case Tovrin::StatusAsk::Step::Open:
        if (ask.error == ERROR_FILE_NOT_FOUND)
            return Fail("the agent is not running: its status pipe " + Utf8(Tovrin::kStatusPipeName) +
                        " cannot be opened");
        return Fail("the agent's status pipe cannot be opened (error " + error + ")");
    case Tovrin::StatusAsk::Step::Write:
        return Fail("the request could not be written to the status pipe (error " + error + ")");
    case Tovrin::StatusAsk::Step::Wait:
        return Fail("the agent did not answer on its status pipe within " + std::to_string(kAnswerWaitMs / 1000) +
                    " s");
    case Tovrin::StatusAsk::Step::Read:
        return Fail("the status pipe gave no answer (error " + error + ")");
    case Tovrin::StatusAsk::Step::None: break;
    }
    std::wstring const& xml = ask.text;
    switch (ask.answer) {
    case Tovrin::StatusAnswer::NoResult: return Fail("the agent holds no result for task " + Utf8(id));
    case Tovrin::StatusAnswer::Malformed: return Fail("the status pipe's answer is malformed");
    default: break;
    }
    std::uint32_t code = 0;
    try {
        code = CInstallTaskResult(xml).code;
    } catch (_com_error const&) {
        return Fail("the agent's result is no result document: " + Utf8(xml));
    }
    return Print(code, xml);
}

} // namespace

int main(int argc, char** argv)
{
    std::string error;
    std::optional<TaskToolCommand> const command =
        Tovrin::ParseTaskToolCommand(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!command) {
        std::fprintf(stderr, "tovrin-task: %s\n%s", error.c_str(), Tovrin::kTaskToolUsage);
        return kExitUsage;
    }
    try {
        return command->word == TaskToolWord::Status ? AskStatus(command->id) : RunTask(*command);
    } catch (VtBase::CVtError const& failure) {
        return Fail(Utf8(failure.GetDump()));
    } catch (_com_error const& failure) {
        return Fail("COM error " + std::to_string(static_cast<long>(failure.Error())));
    } VELIX_CATCH_ALL {
        return Fail("unexpected error");
    }
}
