#pragma once
// The agent's Windows service: one object per process that owns the named
// objects local clients announce tasks through, the task queue, the status
// of the service towards the service manager, the current task and job, and
// that answers the service manager's controls. It is the jobs' message sink
// through the relay it derives from.
//
// Threads: the dispatcher runs HandlerEx, the queue thread TaskQueue, each
// task its runner Task, the delayed-stop reporter its own body; the main
// routine drives the rest. The current job is published under a lock of its
// own so the control handler never sees a job half torn down.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/services.h"
#include "platform/types.h"
#include "tovrin/relay.h"
#include "vtbase/win32_event.h"
#include "vtbase/win32_handle.h"

class CCommonInstallTask;
class CFuncTraceContext;
class CInstallContext;

namespace Tovrin {

class CInstallerJob;
class CRebootOptions;

inline constexpr wchar_t kServiceName[] = L"Tovrin";
inline constexpr wchar_t kStatusPipeName[] = L"\\\\.\\pipe\\Tovrin";
inline constexpr wchar_t kInstallErrorFileName[] = L"VtInstallError.xml";
// The agent's own key; "RebootWaitLimit" (DWORD, seconds) bounds a job's
// wait for its restart when no logoff time is set.
inline constexpr wchar_t kAgentKeyPath[] = L"SYSTEM\\CurrentControlSet\\services\\Tovrin";
inline constexpr wchar_t kRebootWaitLimitValue[] = L"RebootWaitLimit";

// The status record the service reports and the handle it reports it with.
class CServiceStatus {
public:
    CServiceStatus();

    // Stores the state as the current one and reports the record; a failure
    // is only traced. Check point and wait hint stay as they are.
    void ReportToScm(DWORD state);

    void SetHandle(SERVICE_STATUS_HANDLE handle);
    SERVICE_STATUS_HANDLE Handle() const;
    void SetCheckPoint(DWORD checkPoint);
    void SetWaitHint(DWORD waitHint);
    DWORD CurrentState() const;
    // A copy of the record.
    SERVICE_STATUS Record() const;
    // Every record given to SetServiceStatus, oldest first (the latest
    // kMaxReports), whether or not the call succeeded.
    std::vector<SERVICE_STATUS> Reports() const;
    static constexpr std::size_t kMaxReports = 256;

private:
    mutable std::mutex m_lock;
    SERVICE_STATUS m_status{};
    SERVICE_STATUS_HANDLE m_handle = nullptr;
    std::deque<SERVICE_STATUS> m_reports;
};

// One announcement as read from the 120-byte new-task slot.
struct SlotAnnouncement {
    std::wstring id;
    int type = 0;
};
// The longest id read from the slot, without its zero character.
inline constexpr std::size_t kSlotMaxIdUnits = 57;
// Reads the type at offset 2 and at most kSlotMaxIdUnits + 1 units of id
// from offset 4, never past size bytes; an id without its zero character is
// cut at kSlotMaxIdUnits units.
SlotAnnouncement ParseAnnouncementSlot(unsigned char const* slot, std::size_t size);

// The task id of a status-pipe request: UTF-16LE units up to the first zero
// unit or the end; a request longer than kPipeRequestUnits units names no
// task and reads as empty.
inline constexpr std::size_t kPipeRequestUnits = 40;
std::wstring ParsePipeRequest(unsigned char const* message, std::size_t size);

// One completed task's result as the status pipe serves it.
struct TaskResultEntry {
    std::wstring id;
    std::wstring xml;
};

class CService : public CServiceRelay {
public:
    using JobCreator = std::function<std::shared_ptr<CInstallerJob>(std::shared_ptr<CInstallContext>,
                                                                    CCommonInstallTask&, IMsgWriter*)>;

    // Records the object as the process's service instance.
    CService();
    ~CService() override;

    virtual DWORD SignalEvent(VtBase::CWin32Event& event);
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnStop();
    virtual void OnShutdown();
    virtual std::wstring GetServiceName() const;
    void SetServiceName(std::wstring name);

    // The recorded instance, or null.
    static CService* Instance();
    // The entry registered with RegisterServiceCtrlHandlerExW: forwards to
    // the recorded instance, 0 when there is none.
    static DWORD HandlerExEntry(DWORD control, DWORD eventType, void* eventData, void* context);
    DWORD HandlerEx(DWORD control, DWORD eventType, void* eventData, void* context);
    // The delayed-stop reporter's body: 0 once the stopped event is set, 1
    // once no task is current.
    DWORD DelayedStopReporter();
    // The service procedure: brings the service up, runs the queued tasks one
    // after the other until a stop, a pre-shutdown or a task result that ends
    // the service, then stops it (relaunching the agent after 753). With two
    // or more arguments (name, task id) it installs the product from the
    // program's folder once and deletes its own registration when it stops.
    void ServiceMain(DWORD argc, wchar_t** argv);
    // The dispatcher's entry: ServiceMain of the recorded instance; nothing
    // when there is none.
    static void ServiceMainEntry(DWORD argc, wchar_t** argv);
    // Deletes the service registration; 0 or the Win32 code of the failed step.
    DWORD Remove();
    CServiceStatus& Status() { return m_status; }

    // Task intake.
    void CreateObjetcs();
    void TaskQueue();
    // The queued tasks' count, and the first one taken out (empty when none).
    std::size_t QueuedTaskCount();
    std::shared_ptr<CCommonInstallTask> TakeFirstTask();
    // The stored tasks still to run, appended under the service lock; the
    // queue event is set when the queue is not empty afterwards.
    void LoadStoredTasks();
    // Whether the task of this id waits in the queue or runs; under the
    // service lock.
    bool IsQueuedOrCurrent(std::wstring const& id);

    // The status pipe's thread: one client at a time, each asking for the
    // result of one task; ends on a client of this process or on the stop
    // flag. Only the local system account and administrators get answers:
    // a stored task does not record who stored it.
    void PipeMain();
    HANDLE StatusPipe() const { return m_pipe.GetHandle(); }
    // How long the pipe waits for a client's request, or retries a failing
    // read: passes of a pass's length; tests shorten them.
    void SetPipeReadWait(DWORD passMilliseconds, unsigned passes)
    {
        m_pipeReadPass = passMilliseconds;
        m_pipeReadPasses = passes;
    }
    static constexpr DWORD kPipeReadPass = 10;
    static constexpr unsigned kPipeReadPasses = 100;
    // The pipe's answer to a request: the unit count n (text, count and
    // terminator), the text, a zero unit; a single zero unit for no text.
    static std::vector<std::uint8_t> PipeAnswer(std::wstring const* text);

    // The task runner.
    void Task(std::promise<std::uint32_t> result, std::shared_ptr<CCommonInstallTask> task,
              CRebootOptions& rebootOptions);
    std::shared_ptr<CInstallContext> GetContext(std::shared_ptr<CCommonInstallTask> task);
    std::shared_ptr<CInstallerJob> GetInstallJob(std::shared_ptr<CInstallContext> context,
                                                 std::shared_ptr<CCommonInstallTask> task);
    void SaveErrorFile();
    // The job class of a task type; a later registration replaces one.
    void RegisterJob(int type, JobCreator creator);

    // The results the runner recorded, oldest first: at most kMaxResults,
    // one per task id (ids compared without regard to case, a re-run
    // replaces the earlier entry), each text under kMaxResultUnits units.
    std::vector<TaskResultEntry> Results() const;
    // The text recorded for the id; false when there is none.
    bool FindResult(std::wstring const& id, std::wstring& xml) const;
    void AddResult(std::wstring const& id, std::wstring xml);
    static constexpr std::size_t kMaxResults = 256;
    static constexpr std::size_t kMaxResultUnits = 65534;

    // Flags: set once, never cleared.
    bool IsStopRequested() const { return m_stop.load(); }
    void SetStopFlag() { m_stop.exchange(true); }
    bool IsPreshutdown() const { return m_preshutdown.load(); }

    VtBase::CWin32Event& NewTaskEvent() { return m_newTaskEvent; }
    VtBase::CWin32Event& InstallerReadyEvent() { return m_installerReadyEvent; }
    VtBase::CWin32Event& QueueEvent() { return m_queueEvent; }
    VtBase::CWin32Event& StoppedEvent() { return m_stoppedEvent; }
    HANDLE RebootTimer() const { return m_rebootTimer.GetHandle(); }
    HANDLE NewTaskMapping() const { return m_newTaskMapping.GetHandle(); }
    // The duplicate of the delayed-stop reporter's handle, or INVALID_HANDLE_VALUE.
    HANDLE DelayedStopThread() const { return m_delayedStopThread.GetHandle(); }

    void SetCurrentJob(std::shared_ptr<CInstallerJob> job);
    std::shared_ptr<CInstallerJob> CurrentJob() const;

    std::wstring GetLocale() const;
    void SetLocale(std::wstring locale);
    std::wstring const& ErrorFilePath() const { return m_errorFilePath; }

    // How often the delayed-stop reporter reports, and the pre-shutdown wait
    // for a cancelled job (passes of a pass's length); tests shorten them.
    void SetStopPendingInterval(DWORD milliseconds) { m_stopPendingInterval = milliseconds; }
    void SetCancelWait(DWORD passMilliseconds, unsigned passes)
    {
        m_cancelWaitPass = passMilliseconds;
        m_cancelWaitPasses = passes;
    }
    static constexpr DWORD kStopPendingInterval = 2000;
    static constexpr DWORD kStopPendingWaitHint = 2100;
    static constexpr DWORD kCancelWaitPass = 100;
    static constexpr unsigned kCancelWaitPasses = 22;

    // What jobs get as their bound on the wait for a restart: the agent key's
    // "RebootWaitLimit" in seconds, 24 hours without it; in milliseconds.
    static std::uint64_t ReadRebootWaitLimit();

private:
    // Opens the status pipe as a client and closes it again: the pipe thread
    // sees its own process and ends.
    static void WakeStatusPipe();
    // Sets the stop flag and joins the queue and pipe threads (each only when
    // started); the pipe thread is woken first.
    void StopWorkers(CFuncTraceContext& trace, std::thread& queue, std::thread& pipe, std::future<void>& pipeEnded);
    // Serves one connected client of the status pipe.
    void ServePipeClient(CFuncTraceContext& trace);
    bool PipeClientMayRead(CFuncTraceContext& trace);
    // Inside the control handler's trace context.
    void Preshutdown(CFuncTraceContext& trace);
    // Whether the first task may run beside the second: one of them is a
    // type that runs beside any other.
    static bool MayRunBeside(CCommonInstallTask const& queued, CCommonInstallTask const& task);

    std::wstring m_locale;
    std::wstring m_errorFilePath;
    CServiceStatus m_status;
    std::wstring m_serviceName;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_preshutdown{false};
    VtBase::CWin32Event m_newTaskEvent{false};
    VtBase::CWin32Event m_installerReadyEvent{false};
    VtBase::CWin32Event m_queueEvent{false};
    VtBase::CWin32Handle m_newTaskMapping;
    VtBase::CWin32Event m_stoppedEvent{false};
    VtBase::CWin32Handle m_delayedStopThread;
    std::deque<std::shared_ptr<CCommonInstallTask>> m_taskQueue;
    VtBase::CWin32Handle m_rebootTimer;
    mutable std::mutex m_resultsLock;
    std::deque<TaskResultEntry> m_results;
    VtBase::CWin32Handle m_pipe;
    mutable std::mutex m_jobLock;
    std::shared_ptr<CInstallerJob> m_currentJob;
    mutable std::mutex m_fieldsLock;
    std::map<int, JobCreator> m_jobCreators;
    DWORD m_stopPendingInterval = kStopPendingInterval;
    DWORD m_cancelWaitPass = kCancelWaitPass;
    unsigned m_cancelWaitPasses = kCancelWaitPasses;
    DWORD m_pipeReadPass = kPipeReadPass;
    unsigned m_pipeReadPasses = kPipeReadPasses;
};

// Puts the service at the head of the system's pre-shutdown order. Raises
// VtBase::CVtError when the key cannot be opened or the value written.
class CFirstPreshutdownOrder {
public:
    explicit CFirstPreshutdownOrder(std::wstring const& serviceName);
};

// Resets the event while it lives and sets it again when it goes.
class CScopedEvent {
public:
    explicit CScopedEvent(VtBase::CWin32Event& event);
    ~CScopedEvent();
    CScopedEvent(CScopedEvent const&) = delete;
    CScopedEvent& operator=(CScopedEvent const&) = delete;

private:
    VtBase::CWin32Event& m_event;
};

// The process's terminate handler: a crash dump of the caller, then abort.
[[noreturn]] void TerminateHandler();

} // namespace Tovrin
