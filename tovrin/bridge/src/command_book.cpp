#include "velix_bridge/command_book.h"

#include <chrono>
#include <cwctype>
#include <exception>
#include <optional>
#include <utility>

#include "ko/strings.h"
#include "platform/catch_all.h"
#include "qe/trace_service.h"
#include "quornel_shell/shell_trace.h"

namespace VelixBridge {

namespace {

bool SameId(std::wstring const& a, std::wstring const& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (towupper(a[i]) != towupper(b[i]))
            return false;
    }
    return true;
}

void Trace(std::wstring const& text)
{
    qe::CTraceObject(qox::ShellTraceService())
        .WriteTrace(qe::ITraceService::Warning, L"[VelixBridge::CCommandBook] %s", text.c_str());
}

} // namespace

LocalTasks AgentTasks()
{
    auto const hooks = [](Pause const& pause) {
        TaskWaitHooks hooks;
        hooks.pause = pause;
        return hooks;
    };
    return {[hooks](InstallOrder const& order, Pause const& pause) {
                return HandTask(order, hooks(pause), WaitPolicyFor(order));
            },
            [hooks](InstallOrder const& order, Pause const& pause) {
                return WaitForTaskEnd(order, hooks(pause), WaitPolicyFor(order));
            }};
}

CCommandBook::CCommandBook(std::wstring const& stateFolder, LocalTasks tasks, CommandReports reports,
                           std::uint32_t resendPauseMs)
    : m_journal(stateFolder), m_tasks(std::move(tasks)), m_reports(std::move(reports)), m_resendPauseMs(resendPauseMs)
{
}

CCommandBook::~CCommandBook() { Stop(); }

std::string CCommandBook::Start()
{
    std::string note;
    {
        std::lock_guard lock(m_lock);
        m_stopping = false;
        m_entries.clear();
        LoadLocked(note);
    }
    m_worker = std::thread([this] { Work(); });
    return note;
}

void CCommandBook::LoadLocked(std::string& note)
{
    std::optional<std::vector<PendingCommand>> loaded = m_journal.Load(note);
    if (!loaded) {
        // Replaced by an empty journal, its commands would be lost for good.
        m_unreadable = note + "; no command is taken until it can be read";
        note = m_unreadable;
        return;
    }
    m_unreadable.clear();
    for (PendingCommand& command : *loaded)
        m_entries.push_back(Entry{std::move(command), false});
}

bool CCommandBook::Accept(InstallOrder const& order, std::wstring& refusal)
{
    refusal.clear();
    {
        std::lock_guard lock(m_lock);
        if (!m_unreadable.empty()) {
            // Mended or moved away by hand since: taken up from here.
            std::string note;
            LoadLocked(note);
            if (!m_unreadable.empty()) {
                refusal = as_wstring(m_unreadable);
                return false;
            }
            m_changed.notify_all();
        }
        if (FindLocked(order.id))
            return true;
        m_entries.push_back(Entry{PendingCommand{order, PendingStage::Accepted, {}, 0}, false});
        try {
            // Within the reader's bounds, with room for every outcome to
            // come: a journal past them would lose every command it holds.
            SaveLocked(true);
        } catch (std::exception const& e) {
            // Not kept, not promised: the server may send it again.
            m_entries.pop_back();
            refusal = as_wstring(e.what());
            return false;
        }
    }
    m_changed.notify_all();
    return true;
}

void CCommandBook::Stop()
{
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

std::vector<PendingCommand> CCommandBook::Entries() const
{
    std::lock_guard lock(m_lock);
    std::vector<PendingCommand> entries;
    for (Entry const& entry : m_entries)
        entries.push_back(entry.command);
    return entries;
}

bool CCommandBook::PauseFor(std::uint32_t milliseconds)
{
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return m_stopping; });
}

void CCommandBook::SaveLocked(bool keepRoom) const
{
    std::vector<PendingCommand> entries;
    entries.reserve(m_entries.size());
    for (Entry const& entry : m_entries)
        entries.push_back(entry.command);
    m_journal.Save(entries, keepRoom);
}

CCommandBook::Entry* CCommandBook::FindLocked(std::wstring const& id)
{
    for (Entry& entry : m_entries) {
        if (SameId(entry.command.order.id, id))
            return &entry;
    }
    return nullptr;
}

void CCommandBook::Update(PendingCommand const& command)
{
    std::lock_guard lock(m_lock);
    Entry* const entry = FindLocked(command.order.id);
    if (!entry)
        return;
    entry->command = command;
    try {
        SaveLocked();
    } catch (std::exception const& e) {
        Trace(as_wstring(e.what()));
    }
}

void CCommandBook::Remove(std::wstring const& id)
{
    std::lock_guard lock(m_lock);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (SameId(it->command.order.id, id)) {
            m_entries.erase(it);
            break;
        }
    }
    try {
        SaveLocked();
    } catch (std::exception const& e) {
        Trace(as_wstring(e.what()));
    }
}

void CCommandBook::Defer(std::wstring const& id)
{
    std::lock_guard lock(m_lock);
    if (Entry* const entry = FindLocked(id))
        entry->deferred = true;
}

void CCommandBook::Work()
{
    Pause const pause = [this](std::uint32_t milliseconds) { return PauseFor(milliseconds); };
    for (;;) {
        PendingCommand command;
        {
            std::unique_lock lock(m_lock);
            Entry const* next = nullptr;
            auto const ready = [&] {
                next = nullptr;
                for (Entry const& entry : m_entries) {
                    if (!entry.deferred) {
                        next = &entry;
                        break;
                    }
                }
                return m_stopping || next;
            };
            // Only failed reports left: they go again after the pause.
            while (!ready()) {
                bool const deferred = !m_entries.empty();
                if (deferred) {
                    if (!m_changed.wait_for(lock, std::chrono::milliseconds(m_resendPauseMs), ready)) {
                        for (Entry& entry : m_entries)
                            entry.deferred = false;
                    }
                } else {
                    m_changed.wait(lock, ready);
                }
            }
            if (m_stopping)
                return;
            command = next->command;
        }
        try {
            switch (command.stage) {
            case PendingStage::Accepted:
            case PendingStage::Handed: {
                TaskStep step = command.stage == PendingStage::Accepted ? m_tasks.hand(command.order, pause)
                                                                        : TaskStep{TaskStep::Handed, {}};
                if (step.kind == TaskStep::Handed) {
                    if (command.stage != PendingStage::Handed) {
                        command.stage = PendingStage::Handed;
                        Update(command);
                    }
                    step = m_tasks.wait(command.order, pause);
                }
                if (step.kind == TaskStep::Stopped)
                    return;
                command.stage = PendingStage::Ended;
                command.outcome = std::move(step.outcome);
                // Within the room its acceptance kept free.
                command.outcome.text = JournalOutcomeText(command.outcome.text);
                command.refusals = 0;
                Update(command);
                break;
            }
            case PendingStage::Ended:
                switch (m_reports.result(command.outcome)) {
                case Delivery::Accepted:
                    command.stage = PendingStage::Reported;
                    Update(command);
                    break;
                case Delivery::Refused:
                    // Counted in the journal, so that a restart does not
                    // begin the count again.
                    if (++command.refusals < kMaxResultRefusals) {
                        Update(command);
                        Defer(command.order.id);
                        break;
                    }
                    Trace(L"command " + command.order.id + L": the server refused its result " +
                          std::to_wstring(command.refusals) + L" times; the result is given up, its records go on");
                    command.stage = PendingStage::Reported;
                    command.refusals = 0;
                    Update(command);
                    break;
                case Delivery::Lost: Defer(command.order.id); break;
                }
                break;
            // A record the server refuses would be refused again: it counts
            // as sent.
            case PendingStage::Reported:
                if (m_reports.events(command.outcome) == Delivery::Lost) {
                    Defer(command.order.id);
                } else if (command.outcome.code == 0) {
                    Remove(command.order.id);
                } else {
                    // The events went: a lost alert sends the alert alone.
                    command.stage = PendingStage::Logged;
                    Update(command);
                }
                break;
            case PendingStage::Logged:
                if (m_reports.alert(command.outcome) == Delivery::Lost)
                    Defer(command.order.id);
                else
                    Remove(command.order.id);
                break;
            }
        } catch (std::exception const& e) {
            Trace(L"command " + command.order.id + L": " + as_wstring(e.what()));
            Defer(command.order.id);
        } VELIX_CATCH_ALL {
            Trace(L"command " + command.order.id + L": an unknown failure");
            Defer(command.order.id);
        }
    }
}

} // namespace VelixBridge
