#pragma once
// The agent's side of the hand-off of install tasks: the objects it offers
// clients, the announcements it reads, the stored tasks it finds at start and
// the completion of tasks that will not run.
//
// Objects (global namespace, SYSTEM and Administrators only, handles not
// inherited):
//   "Global\InstallerReadyEvent"   auto reset; its existence says the agent is there
//   "Global\NewInstallTaskEvent"   auto reset; set by a client after announcing
//   "Global\NewInstallTaskMap"     120 bytes: the slot's state, the type's low
//                                  16 bits, the id and a zero character (UTF-16LE)
//   "Global\NewInstallTaskLock"    mutex, made by the first client that announces;
//                                  held by one announcing client at a time
//
// The slot holds one announcement at a time and the new-task event wakes the
// agent once however often it was set, so a client writes only into a free
// slot, under the lock, and marks it announced once it is whole; the agent
// marks it free once it has read it.
// Persistent tasks live under HKLM "SYSTEM\CurrentControlSet\services\Tovrin\Task\<id>".

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "vtbase/win32_event.h"
#include "vtbase/win32_handle.h"
#include "vtinstalllib/install_task.h"

inline constexpr wchar_t kInstallerReadyEventName[] = L"Global\\InstallerReadyEvent";
inline constexpr wchar_t kNewInstallTaskEventName[] = L"Global\\NewInstallTaskEvent";
inline constexpr wchar_t kNewInstallTaskMapName[] = L"Global\\NewInstallTaskMap";
inline constexpr wchar_t kNewInstallTaskLockName[] = L"Global\\NewInstallTaskLock";
inline constexpr std::size_t kAnnouncementSlotSize = 120;
// The slot's state, the u16 at offset 0 of a mapped (aligned) slot.
inline constexpr std::uint16_t kSlotFree = 0;
inline constexpr std::uint16_t kSlotAnnounced = 1;
// How long a client waits for the lock and for the agent to take the
// announcement before its own.
inline constexpr std::uint32_t kAnnouncementWaitMs = 60000;
// The longest id the slot holds with its zero character.
inline constexpr std::size_t kAnnouncementMaxId = (kAnnouncementSlotSize - 4) / 2 - 1;
inline constexpr wchar_t kTaskKeyPath[] = L"SYSTEM\\CurrentControlSet\\services\\Tovrin\\Task\\";
inline constexpr wchar_t kCopyJobKeyPath[] = L"SYSTEM\\CurrentControlSet\\services\\Tovrin\\CopyJob\\";

// The result codes of the hand-off.
inline constexpr std::uint32_t kTaskRefused = 1618;
inline constexpr std::uint32_t kTaskAbandoned = 1067;
inline constexpr std::uint32_t kTaskAbandonedCopyJob = 1292;
inline constexpr std::uint32_t kTaskAgentRestarts = 753;

struct TaskAnnouncement {
    std::wstring id;
    int type = 0;
};

// Writes an announcement into a slot of kAnnouncementSlotSize bytes; false
// (nothing written) for an id the slot cannot hold.
bool WriteAnnouncement(unsigned char* slot, std::size_t size, std::wstring const& id, int type);
// Reads an announcement, never past size bytes: an id without its zero
// character inside the slot reads as empty (type 0).
TaskAnnouncement ReadAnnouncement(unsigned char const* slot, std::size_t size);
// The state of a mapped slot, read and written as one atomic word: what a
// client wrote before marking it announced is seen by the agent that finds
// it so, and the agent's read is done before a client finds the slot free.
std::uint16_t SlotState(unsigned char const* slot);
void SetSlotState(unsigned char* slot, std::uint16_t state);

// The objects the agent makes at start and holds while it serves clients.
class CTaskAnnouncementObjects {
public:
    // Raises CVtError with the system's code when an object cannot be made.
    CTaskAnnouncementObjects();
    ~CTaskAnnouncementObjects();
    CTaskAnnouncementObjects(CTaskAnnouncementObjects const&) = delete;
    CTaskAnnouncementObjects& operator=(CTaskAnnouncementObjects const&) = delete;

    // Waits for the new-task event; true with the announcement read (and the
    // slot freed) when one came within the time.
    bool WaitAnnouncement(DWORD milliseconds, TaskAnnouncement& announcement);
    HANDLE NewTaskEvent() const { return m_newTaskEvent.GetHandle(); }

private:
    VtBase::CWin32Event m_readyEvent{false};
    VtBase::CWin32Event m_newTaskEvent{false};
    VtBase::CWin32Handle m_slot;
};

using InstallTaskQueue = std::deque<InstallTaskPtr>;

// The task for an announcement; the no-task object (type 0) when there is
// nothing to run (a done or over-tried stored task, an id that is no task id).
InstallTaskPtr GetCurrentTask(std::wstring const& id, int type);
// Appends every stored task still to run, under the queue's lock; tasks
// over their allowed loads are completed with 1067 or 1292.
void GetStoredTasks(InstallTaskQueue& queue, std::mutex& queueLock);
// Completes a task that will not run with a result document of the code.
void CompleteTask(std::wstring const& id, int type, std::uint32_t code);
void DeleteStoredTasks();
bool IsTaskPending(std::wstring const& id);

// The queue's admission rule: a new task may join the queued and running
// tasks unless one of them and the new one both may not run beside others.
bool MayQueueBeside(InstallTaskQueue const& present, CCommonInstallTask const& task);
