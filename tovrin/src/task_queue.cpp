// Task intake: the named objects clients announce tasks through, the queue
// thread that reads each announcement and admits the task, and the queue the
// main routine takes the tasks from.
#include <algorithm>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/access_rights.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/file_mapping.h"
#include "platform/handles.h"
#include "platform/file.h"
#include "platform/last_error.h"
#include "platform/named_pipe.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "platform/waitable_timer.h"
#include "tovrin/service.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/security_attributes.h"
#include "vtbase/seh_catcher.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/marker_events.h"
#include "vtinstalllib/task_handoff.h"

namespace Tovrin {

namespace {

constexpr DWORD kProgressMapBytes = 32768;
constexpr wchar_t kProgressEvent[] = L"Global\\VtInstBaseProv_Progress_Event";
constexpr wchar_t kProgressEvent2[] = L"Global\\VtInstBaseProv_Progress_Event2";
constexpr DWORD kTimerAllAccess = 0x001F0003;
constexpr DWORD kPipeInstances = 10;
constexpr DWORD kPipeBufferBytes = 2048;
constexpr DWORD kPipeDefaultTimeout = 100;

// The local system account and the Administrators group get everything; the
// world only what clients and the installer main library need, and never
// the right to change the access list or the owner.
VtBase::CSecurityAttributes ObjectAttributes(DWORD fullAccess, DWORD worldAccess)
{
    std::vector<std::vector<unsigned char>> sids{MakeSid(5, {18}), MakeSid(5, {32, 544})};
    std::vector<DWORD> masks{fullAccess, fullAccess};
    if (worldAccess != 0) {
        sids.push_back(MakeSid(1, {0}));
        masks.push_back(worldAccess);
    }
    VtBase::CSecurityAttributes attributes;
    attributes.Set(BuildSecurityDescriptor(sids, masks), true);
    return attributes;
}

[[noreturn]] void RaiseCreateFailure(DWORD code, int line)
{
    VtBase::ThrowError(code != 0 ? code : ERROR_GEN_FAILURE, L"" __FILE__, line, L"CService::CreateObjetcs");
}

bool SameTaskId(std::wstring const& id, std::shared_ptr<CCommonInstallTask> const& other)
{
    if (!other || other->GetId().size() != id.size())
        return false;
    return std::equal(id.begin(), id.end(), other->GetId().begin(), [](wchar_t x, wchar_t y) {
        return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
    });
}

void CreateEventOrRaise(VtBase::CWin32Event& event, wchar_t const* name, SECURITY_ATTRIBUTES* attributes, int line)
{
    DWORD const result = event.Create(false, name, attributes);
    if (result != 0 || !event.IsValid())
        RaiseCreateFailure(result != 0 ? result : GetLastError(), line);
}

} // namespace

SlotAnnouncement ParseAnnouncementSlot(unsigned char const* slot, std::size_t size)
{
    SlotAnnouncement announcement;
    if (!slot || size < 4)
        return announcement;
    std::uint16_t type = 0;
    std::memcpy(&type, slot + 2, 2);
    announcement.type = type;
    // A writer that leaves out the terminator, or writes past it, gets its
    // id cut at what the slot is meant to hold.
    std::size_t const available = (size - 4) / 2;
    std::size_t const limit = std::min(available, kSlotMaxIdUnits + 1);
    std::size_t units = 0;
    while (units < limit && (slot[4 + 2 * units] != 0 || slot[4 + 2 * units + 1] != 0))
        ++units;
    units = std::min(units, kSlotMaxIdUnits);
    announcement.id = platform::FromUtf16LeBytes(slot + 4, 2 * units);
    return announcement;
}

void CService::CreateObjetcs()
{
    CFuncTraceContext trace(L"CService::CreateObjetcs", L"" __FILE__, __LINE__);
    VtBase::CSecurityAttributes events =
        ObjectAttributes(EVENT_ALL_ACCESS, SYNCHRONIZE | EVENT_QUERY_STATE | EVENT_MODIFY_STATE);
    VtBase::CSecurityAttributes mappings = ObjectAttributes(FILE_MAP_ALL_ACCESS, FILE_MAP_READ | FILE_MAP_WRITE);
    VtBase::CSecurityAttributes timer = ObjectAttributes(kTimerAllAccess, 0);
    // Only the local system account and administrators may announce a task:
    // the world may wait on the new-task event and read the slot, never set
    // the one or write the other, whatever the task's type.
    VtBase::CSecurityAttributes announceEvent = ObjectAttributes(EVENT_ALL_ACCESS, SYNCHRONIZE | EVENT_QUERY_STATE);
    VtBase::CSecurityAttributes announceSlot = ObjectAttributes(FILE_MAP_ALL_ACCESS, FILE_MAP_READ);

    CreateEventOrRaise(m_newTaskEvent, kNewInstallTaskEventName, announceEvent.Record(), __LINE__);
    CreateEventOrRaise(m_installerReadyEvent, kInstallerReadyEventName, events.Record(), __LINE__);

    HANDLE const mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, announceSlot.Record(), PAGE_READWRITE, 0,
                                              static_cast<DWORD>(kAnnouncementSlotSize), kNewInstallTaskMapName);
    if (!mapping)
        RaiseCreateFailure(GetLastError(), __LINE__);
    m_newTaskMapping.Attach(mapping);

    CreateEventOrRaise(m_queueEvent, nullptr, nullptr, __LINE__);

    HANDLE const rebootTimer = CreateWaitableTimerW(timer.Record(), TRUE, nullptr);
    if (!rebootTimer)
        RaiseCreateFailure(GetLastError(), __LINE__);
    m_rebootTimer.Attach(rebootTimer);

    // The world may ask for results but never put an instance of its own in
    // front of the agent's.
    VtBase::CSecurityAttributes pipe =
        ObjectAttributes(FILE_ALL_ACCESS, FILE_GENERIC_READ | (FILE_GENERIC_WRITE & ~FILE_CREATE_PIPE_INSTANCE));
    HANDLE const statusPipe = CreateNamedPipeW(
        kStatusPipeName, PIPE_ACCESS_DUPLEX,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, kPipeInstances,
        kPipeBufferBytes, kPipeBufferBytes, kPipeDefaultTimeout, pipe.Record());
    if (statusPipe == INVALID_HANDLE_VALUE)
        RaiseCreateFailure(GetLastError(), __LINE__);
    m_pipe.Attach(statusPipe);

    // The server-queue and desktop-queue events are the relay's, made with it.

    CreateEventOrRaise(m_stoppedEvent, nullptr, nullptr, __LINE__);

    // The progress objects with the descriptor of their kind each; the relay
    // then opens them under their names and keeps its own handles.
    VtBase::CWin32Event progressEvent(false);
    VtBase::CWin32Event progressEvent2(false);
    CreateEventOrRaise(progressEvent, kProgressEvent, events.Record(), __LINE__);
    CreateEventOrRaise(progressEvent2, kProgressEvent2, events.Record(), __LINE__);
    VtBase::CWin32Handle progressMap(CreateFileMappingW(INVALID_HANDLE_VALUE, mappings.Record(), PAGE_READWRITE, 0,
                                                        kProgressMapBytes, L"Global\\VtInstBaseProv_Progress_Map"));
    if (!progressMap.GetHandle() || progressMap.GetHandle() == INVALID_HANDLE_VALUE) {
        progressMap.Detach();
        RaiseCreateFailure(GetLastError(), __LINE__);
    }
    if (DWORD const result = CreateProgressObjects(mappings.Record()); result != 0)
        RaiseCreateFailure(result, __LINE__);
}

bool CService::MayRunBeside(CCommonInstallTask const& queued, CCommonInstallTask const& task)
{
    return queued.CanRunConcurrently() || task.CanRunConcurrently();
}

void CService::TaskQueue()
{
    CFuncTraceContext trace(L"CService::TaskQueue", L"" __FILE__, __LINE__);
    VtBase::CSehCatcher const seh;
    while (!m_stop.load()) {
        if (m_newTaskEvent.Wait(10) != WAIT_OBJECT_0)
            continue;
        try {
            SlotAnnouncement announcement;
            {
                // Read and write: the agent frees the slot once it has read it,
                // and only then may the next client write its announcement.
                VtBase::CWin32Handle mapping(
                    OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kNewInstallTaskMapName));
                if (!mapping.GetHandle()) {
                    mapping.Detach();
                    trace.Trace(VtBase::TraceWarning, L"OpenFileMapping %d", static_cast<int>(GetLastError()));
                    continue;
                }
                void* const view = MapViewOfFile(mapping.GetHandle(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
                if (!view) {
                    trace.Trace(VtBase::TraceWarning, L"MapViewOfFile %d", static_cast<int>(GetLastError()));
                    continue;
                }
                MEMORY_BASIC_INFORMATION info{};
                std::size_t size = kAnnouncementSlotSize;
                if (VirtualQuery(view, &info, sizeof info) == sizeof info)
                    size = std::min<std::size_t>(size, info.RegionSize);
                auto* const slot = static_cast<unsigned char*>(view);
                // A signal that finds the slot free repeats one already read.
                bool const announced = size >= 4 && SlotState(slot) == kSlotAnnounced;
                if (announced) {
                    announcement = ParseAnnouncementSlot(slot, size);
                    SetSlotState(slot, kSlotFree);
                }
                UnmapViewOfFile(view);
                if (!announced)
                    continue;
            }
            trace.Trace(VtBase::TraceInformation, L"New task: %s, type: %d", announcement.id.c_str(),
                        announcement.type);
            std::shared_ptr<CCommonInstallTask> const task = GetCurrentTask(announcement.id, announcement.type);
            if (!task || task->GetType() == kTaskTypeNone)
                continue;
            bool accept = true;
            bool known = false;
            {
                std::lock_guard const guard(Lock());
                std::shared_ptr<CCommonInstallTask> const current = CurrentTask();
                // A task announced again while it waits or runs is the same
                // task: refusing it would write 1618 into the record its
                // client waits on, and queueing it would run it twice.
                known = IsQueuedOrCurrent(task->GetId());
                if (known)
                    accept = false;
                for (auto const& queued : m_taskQueue) {
                    if (known)
                        break;
                    if (!MayRunBeside(*queued, *task)) {
                        accept = false;
                        break;
                    }
                }
                if (accept && !known && current && !MayRunBeside(*current, *task))
                    accept = false;
                if (accept) {
                    m_taskQueue.push_back(task);
                    trace.Trace(VtBase::TraceInformation, L"Task %s added to queue", task->GetId().c_str());
                }
            }
            if (known) {
                trace.Trace(VtBase::TraceInformation, L"Task %s is queued or running already", task->GetId().c_str());
            } else if (accept) {
                m_queueEvent.Set();
            } else {
                // Completing waits for the client's acknowledgement: never
                // under the service lock.
                task->Complete(kTaskRefused, std::wstring());
            }
        } catch (VtBase::CVtError const& error) {
            trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        } VELIX_CATCH_ALL {
            trace.Trace(VtBase::TraceError, L"%s", L"Unknown error");
        }
    }
    trace.Trace(VtBase::TraceInformation, L"%s", L"TaskQueue shutdown");
}

std::size_t CService::QueuedTaskCount()
{
    std::lock_guard const guard(Lock());
    return m_taskQueue.size();
}

std::shared_ptr<CCommonInstallTask> CService::TakeFirstTask()
{
    std::lock_guard const guard(Lock());
    if (m_taskQueue.empty())
        return nullptr;
    std::shared_ptr<CCommonInstallTask> task = std::move(m_taskQueue.front());
    m_taskQueue.pop_front();
    return task;
}

void CService::LoadStoredTasks()
{
    CFuncTraceContext trace(L"CService::LoadStoredTasks", L"" __FILE__, __LINE__);
    InstallTaskQueue stored;
    std::mutex storedLock;
    GetStoredTasks(stored, storedLock);
    bool any = false;
    int queued = 0;
    {
        std::lock_guard const guard(Lock());
        for (auto& task : stored) {
            // A client may store and announce its task while the service
            // starts: the announcement may have queued it already.
            if (IsQueuedOrCurrent(task->GetId())) {
                trace.Trace(VtBase::TraceInformation, L"Task %s is queued or running already", task->GetId().c_str());
                continue;
            }
            m_taskQueue.push_back(std::move(task));
            ++queued;
        }
        any = !m_taskQueue.empty();
    }
    trace.Trace(VtBase::TraceInformation, L"%d stored tasks queued", queued);
    if (any)
        m_queueEvent.Set();
}

bool CService::IsQueuedOrCurrent(std::wstring const& id)
{
    auto const same = [&id](std::shared_ptr<CCommonInstallTask> const& other) { return SameTaskId(id, other); };
    return same(CurrentTask()) || std::any_of(m_taskQueue.begin(), m_taskQueue.end(), same);
}

} // namespace Tovrin
