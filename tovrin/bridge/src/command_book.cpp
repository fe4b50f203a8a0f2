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

CCommandBook::CCommandBook(std::wstring const& stateFolder, LocalTasks tasks, CommandReports reports)
    : m_journal(stateFolder), m_tasks(std::move(tasks)), m_reports(std::move(reports))
{
}

CCommandBook::~CCommandBook() { Stop(); }

std::string CCommandBook::Start()
{
    std::string note;
    std::vector<PendingCommand> loaded = m_journal.Load(note);
    {
        std::lock_guard lock(m_lock);
        m_stopping = false;
        m_entries.clear();
        for (PendingCommand& command : loaded)
            m_entries.push_back(Entry{std::move(command), false});
        if (!note.empty()) {
            // What was set aside is gone: the journal starts again empty.
            try {
                SaveLocked();
            } catch (std::exception const& e) {
                note += std::string("; ") + e.what();
            }
        }
    }
    m_worker = std::thread([this] { Work(); });
    return note;
}

bool CCommandBook::Accept(InstallOrder const& order, std::wstring& refusal)
{
    refusal.clear();
    {
        std::lock_guard lock(m_lock);
        if (FindLocked(order.id))
            return true;
        m_entries.push_back(Entry{PendingCommand{order, PendingStage::Accepted, {}}, false});
        try {
            SaveLocked();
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

void CCommandBook::SaveLocked() const
{
    std::vector<PendingCommand> entries;
    entries.reserve(m_entries.size());
    for (Entry const& entry : m_entries)
        entries.push_back(entry.command);
    m_journal.Save(entries);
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
            m_changed.wait(lock, [&] {
                next = nullptr;
                for (Entry const& entry : m_entries) {
                    if (!entry.deferred) {
                        next = &entry;
                        break;
                    }
                }
                return m_stopping || next;
            });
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
                case Delivery::Lost: Defer(command.order.id); break;
                }
                break;
            case PendingStage::Reported:
                // A record the server refuses would be refused again.
                if (m_reports.logs(command.outcome) == Delivery::Lost)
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
