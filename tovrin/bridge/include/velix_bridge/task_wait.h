#pragma once
// The local half of a command: the task handed to the installer agent of
// this machine root and the wait for its end. The agent may be gone for a
// while in the middle (it restarts itself to finish an upgrade, or is
// restarted): its tasks are stored, so it takes them up again at its start,
// and the wait goes on with a growing pause between the looks, up to a bound.
#include <cstdint>
#include <functional>
#include <string>

#include "velix_bridge/bridge_wire.h"
#include "velix_bridge/install_command.h"

namespace VelixBridge {

enum class AgentAnswer {
    Absent,   // the status pipe cannot be reached or gave no answer
    NoResult, // the agent is there and holds no result for the task
    Result,   // xml is the agent's result document
};

struct AgentStatus {
    AgentAnswer answer = AgentAnswer::Absent;
    std::wstring xml;
};

// What the agent's status pipe says of the task.
AgentStatus AskAgentStatus(std::wstring const& id);
// Whether the agent's ready event exists.
bool AgentReady();

struct TaskWaitHooks {
    std::function<AgentStatus(std::wstring const& id)> probe = AskAgentStatus;
    std::function<bool()> ready = AgentReady;
    // Waits up to the time given; true when the bridge stops. The waits
    // count the agent's absence, so the bound holds however long a look
    // took.
    std::function<bool(std::uint32_t milliseconds)> pause;
};

struct WaitPolicy {
    std::uint32_t sliceMs = 500;       // between looks while the agent is there
    std::uint32_t firstRetryMs = 250;  // the first pause while it is absent,
    std::uint32_t longestRetryMs = 8000; // doubled up to this
    std::uint64_t absenceLimitMs = 0;  // absent longer than this: the task failed
};

// The agent is allowed to be absent for the command's time-out, and never
// less than this: an upgrade's restart takes the service's stop and start.
inline constexpr std::uint32_t kLeastAbsenceSeconds = 300;
WaitPolicy WaitPolicyFor(InstallOrder const& order);

// The code of a task the agent did not end because it was gone too long.
inline constexpr std::uint32_t kAgentGone = 1460; // ERROR_TIMEOUT
// The code of a result the agent gave that is no result document.
inline constexpr std::uint32_t kUnreadableResult = 13; // ERROR_INVALID_DATA

struct TaskStep {
    enum Kind { Handed, Ended, Stopped } kind = Stopped;
    TaskOutcome outcome; // Ended
};

// Stores the order's task and announces it to the agent, waiting for an
// absent agent within the policy's bound. A task stored while the agent
// went away is handed all the same: the agent runs stored tasks at start.
// Ended when the task cannot be stored or announced, or the agent stayed
// away.
TaskStep HandTask(InstallOrder const& order, TaskWaitHooks const& hooks, WaitPolicy const& policy);
// Waits for the end of a handed task: the result the agent stored for it,
// else the one its status pipe gives. Code 753 of an upgrade is not its
// end: the agent restarts from its new program and runs the task again.
TaskStep WaitForTaskEnd(InstallOrder const& order, TaskWaitHooks const& hooks, WaitPolicy const& policy);

// One command run to its end in this thread, its pauses slept (the
// one-command mode): an agent that is not running fails it at once; one that
// goes away in the middle is waited for as the command's policy allows.
TaskOutcome RunLocalTask(InstallOrder const& order);

// The current time as the outcomes carry it.
long long OutcomeTime();

} // namespace VelixBridge
