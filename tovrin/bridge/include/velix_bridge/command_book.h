#pragma once
// The commands of one session of the bridge, from the "postponed" answer to
// the server's acceptance of their result, kept in the pending journal at
// every step. One worker thread takes them in the order they came (the
// agent runs one task at a time): it hands each to the agent, waits for its
// end and reports it. A bridge started again takes up the journal's entries
// where they stopped.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velix_bridge/pending_journal.h"
#include "velix_bridge/task_wait.h"

namespace VelixBridge {

// Waits up to the time given; true when the book stops.
using Pause = std::function<bool(std::uint32_t milliseconds)>;

// The local half, replaced where no agent runs.
struct LocalTasks {
    std::function<TaskStep(InstallOrder const&, Pause const&)> hand;
    std::function<TaskStep(InstallOrder const&, Pause const&)> wait;
};
// The agent of this machine root (HandTask and WaitForTaskEnd).
LocalTasks AgentTasks();

enum class Delivery {
    Accepted, // the server took it
    Refused,  // the server answered with an exception of its own
    Lost,     // no answer: the connection is gone
};

// The reports of an ended command: its result, then its event-log record
// and, for a failure, its alert. Each is sent until the server answers it,
// and the journal keeps which went, so none goes twice.
struct CommandReports {
    std::function<Delivery(TaskOutcome const&)> result;
    std::function<Delivery(TaskOutcome const&)> events;
    std::function<Delivery(TaskOutcome const&)> alert;
};

class CCommandBook {
public:
    // A report that failed is sent again after resendPause, and in any case
    // when the next session starts. A result the server refused
    // kMaxResultRefusals times is given up (traced), and its records go on.
    CCommandBook(std::wstring const& stateFolder, LocalTasks tasks, CommandReports reports,
                 std::uint32_t resendPauseMs = kResendPauseMs);
    static constexpr std::uint32_t kResendPauseMs = 60000;
    // Stops the worker.
    ~CCommandBook();
    CCommandBook(CCommandBook const&) = delete;
    CCommandBook& operator=(CCommandBook const&) = delete;

    // Reads the journal and starts the worker; what the journal's reader
    // had to report, else empty. A journal that cannot be read is kept as
    // it is, and no command is taken (the server is told why) until it reads
    // again: its own commands may still await their results.
    std::string Start();
    // Takes a command: true when it is kept (written to the journal) or is
    // already pending under the same id, which is not run twice; false with
    // the reason when it cannot be kept (the journal cannot be written or
    // read, or has no room left within the reader's bounds), and nothing
    // was promised.
    bool Accept(InstallOrder const& order, std::wstring& refusal);
    // Ends the worker's wait and joins it; the journal keeps what is left.
    void Stop();

    std::vector<PendingCommand> Entries() const;

private:
    struct Entry {
        PendingCommand command;
        // Its report failed: sent again after the pause.
        bool deferred = false;
    };
    void Work();
    bool PauseFor(std::uint32_t milliseconds);
    // Under m_lock.
    void SaveLocked(bool keepRoom = false) const;
    // The journal's entries taken up; m_unreadable (and note) says why not.
    void LoadLocked(std::string& note);
    Entry* FindLocked(std::wstring const& id);
    // The entry's new stage (or its removal) kept in the journal; a journal
    // that cannot be written is traced, and the entry goes on in memory.
    void Update(PendingCommand const& command);
    void Remove(std::wstring const& id);
    void Defer(std::wstring const& id);

    CPendingJournal m_journal;
    LocalTasks m_tasks;
    CommandReports m_reports;
    std::uint32_t m_resendPauseMs;

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries;
    // Why the journal could not be read; empty when it was.
    std::string m_unreadable;
    bool m_stopping = false;
    std::thread m_worker;
};

} // namespace VelixBridge
