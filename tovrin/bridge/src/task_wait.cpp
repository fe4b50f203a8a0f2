#include "velix_bridge/task_wait.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/named_pipe.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "tovrin/service.h"
#include "tovrin/task_tool.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/task_handoff.h"

namespace VelixBridge {

namespace {

// The pipe's one instance serves one client at a time; an agent that does
// not answer within this counts as absent for this look.
constexpr int kBusyTries = 20;
constexpr DWORD kBusyPauseMs = 50;
constexpr DWORD kAnswerWaitMs = 5000;
constexpr std::uint32_t kAgentRestarts = 753;

struct StoredEnd {
    std::uint32_t code = 0;
    std::wstring error;
};

// The result the agent stored for a persistent task, with its error text.
std::optional<StoredEnd> StoredResult(std::wstring const& id)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kTaskKeyPath) + id).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return std::nullopt;
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    LSTATUS const status = RegQueryValueExW(key, L"Result", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    std::optional<StoredEnd> end;
    if (status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value) {
        end = StoredEnd{value, {}};
        DWORD bytes = 0;
        // The registry keeps text as UTF-16LE bytes, as Windows does; a
        // wchar_t here is four bytes.
        if (RegQueryValueExW(key, L"error", nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS && type == REG_SZ &&
            bytes >= 2) {
            std::vector<std::uint8_t> text(bytes);
            if (RegQueryValueExW(key, L"error", nullptr, &type, text.data(), &bytes) == ERROR_SUCCESS) {
                std::wstring value = platform::FromUtf16LeBytes(text.data(), std::min<std::size_t>(bytes, text.size()));
                if (std::size_t const nul = value.find(L'\0'); nul != std::wstring::npos)
                    value.resize(nul);
                end->error = std::move(value);
            }
        }
    }
    RegCloseKey(key);
    return end;
}

bool IsStored(std::wstring const& id)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kTaskKeyPath) + id).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The description of a result document; the text itself when it is none.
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

TaskStep Ended(InstallOrder const& order, std::uint32_t code, std::wstring text)
{
    TaskStep step;
    step.kind = TaskStep::Ended;
    step.outcome.id = order.id;
    step.outcome.command = order.command;
    step.outcome.type = order.type;
    step.outcome.code = code;
    step.outcome.text = std::move(text);
    step.outcome.time = OutcomeTime();
    return step;
}

TaskStep Stopped() { return TaskStep{}; }

// The pauses while the agent is absent: doubled from the first up to the
// longest, their sum bounded by the policy.
class CAbsence {
public:
    explicit CAbsence(WaitPolicy const& policy) : m_policy(policy), m_retry(policy.firstRetryMs) {}
    void Present()
    {
        m_absent = 0;
        m_retry = m_policy.firstRetryMs;
    }
    // The next pause; nothing when the agent has been away too long.
    std::optional<std::uint32_t> Next()
    {
        if (m_absent >= m_policy.absenceLimitMs)
            return std::nullopt;
        std::uint32_t const pause =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(m_retry, m_policy.absenceLimitMs - m_absent));
        m_absent += pause;
        m_retry = std::min(m_retry * 2, m_policy.longestRetryMs);
        return pause;
    }

private:
    WaitPolicy m_policy;
    std::uint64_t m_absent = 0;
    std::uint32_t m_retry;
};

} // namespace

bool AgentReady()
{
    HANDLE const ready = OpenEventW(SYNCHRONIZE, FALSE, kInstallerReadyEventName);
    if (!ready)
        return false;
    CloseHandle(ready);
    return true;
}

AgentStatus AskAgentStatus(std::wstring const& id)
{
    AgentStatus status;
    Tovrin::StatusAsk const ask = Tovrin::AskStatusPipe(id, kBusyTries, kBusyPauseMs, kAnswerWaitMs);
    if (ask.failed != Tovrin::StatusAsk::Step::None)
        return status;
    switch (ask.answer) {
    case Tovrin::StatusAnswer::Result: status.answer = AgentAnswer::Result; status.xml = ask.text; break;
    case Tovrin::StatusAnswer::NoResult: status.answer = AgentAnswer::NoResult; break;
    case Tovrin::StatusAnswer::Malformed: break;
    }
    return status;
}

WaitPolicy WaitPolicyFor(InstallOrder const& order)
{
    WaitPolicy policy;
    std::uint64_t const seconds = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max(order.timeout, 0)),
                                                          kLeastAbsenceSeconds);
    policy.absenceLimitMs = seconds * 1000;
    return policy;
}

long long OutcomeTime()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TaskStep HandTask(InstallOrder const& order, TaskWaitHooks const& hooks, WaitPolicy const& policy)
{
    // Stored already: a bridge stopped between the hand-off and its note in
    // the journal. Announced again, the agent would refuse it as a second
    // task beside itself and store that refusal as its result.
    if (IsStored(order.id))
        return TaskStep{TaskStep::Handed, {}};
    CAbsence absence(policy);
    while (!hooks.ready()) {
        std::optional<std::uint32_t> const pause = absence.Next();
        if (!pause)
            return Ended(order, kAgentGone, L"the installer agent is not running");
        if (hooks.pause(*pause))
            return Stopped();
    }
    InstallTaskPtr const task = MakeOrderTask(order);
    if (!task)
        return Ended(order, ERROR_INVALID_PARAMETER, L"no task of type " + std::to_wstring(order.type));
    try {
        task->Store();
    } catch (VtBase::CVtError const& error) {
        return Ended(order, error.GetCode() != 0 ? error.GetCode() : kAgentGone, error.GetDump());
    }
    try {
        task->Run();
    } catch (VtBase::CVtError const& error) {
        // Stored, it is run at the agent's next start.
        if (task->IsPersistent() && !hooks.ready())
            return TaskStep{TaskStep::Handed, {}};
        return Ended(order, error.GetCode() != 0 ? error.GetCode() : kAgentGone, error.GetDump());
    }
    return TaskStep{TaskStep::Handed, {}};
}

TaskStep WaitForTaskEnd(InstallOrder const& order, TaskWaitHooks const& hooks, WaitPolicy const& policy)
{
    CAbsence absence(policy);
    for (;;) {
        if (std::optional<StoredEnd> const stored = StoredResult(order.id))
            return Ended(order, stored->code, Description(stored->error));
        AgentStatus const status = hooks.probe(order.id);
        if (status.answer == AgentAnswer::Result) {
            std::optional<CInstallTaskResult> result;
            try {
                result.emplace(status.xml);
            } catch (_com_error const&) {
                return Ended(order, kUnreadableResult, L"the agent's result is no result document: " + status.xml);
            }
            // The agent that put its new program in place keeps this answer
            // until it is gone; the next one runs the stored task again.
            if (!(order.type == kTaskUpgrade && static_cast<std::uint32_t>(result->code) == kAgentRestarts))
                return Ended(order, static_cast<std::uint32_t>(result->code), result->description);
        }
        std::uint32_t pause = policy.sliceMs;
        if (status.answer == AgentAnswer::Absent) {
            std::optional<std::uint32_t> const next = absence.Next();
            if (!next)
                return Ended(order, kAgentGone, L"the installer agent stopped before the task ended");
            pause = *next;
        } else {
            absence.Present();
        }
        if (hooks.pause(pause))
            return Stopped();
    }
}

TaskOutcome RunLocalTask(InstallOrder const& order)
{
    TaskWaitHooks hooks;
    hooks.pause = [](std::uint32_t milliseconds) {
        Sleep(milliseconds);
        return false;
    };
    WaitPolicy atOnce = WaitPolicyFor(order);
    atOnce.absenceLimitMs = 0;
    TaskStep step = HandTask(order, hooks, atOnce);
    if (step.kind == TaskStep::Handed)
        step = WaitForTaskEnd(order, hooks, WaitPolicyFor(order));
    return step.outcome;
}

} // namespace VelixBridge
