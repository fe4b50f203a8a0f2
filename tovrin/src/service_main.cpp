// The service main routine: the service brought up (status, named objects,
// locale, the queue and pipe threads, stored tasks), the tasks run one after
// the other, and the stop sequence that relaunches the agent or writes the
// install-errors file and restarts the computer when a job asked for it.
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/services.h"
#include "platform/systime.h"
#include "platform/wait.h"
#include "tovrin/agent_trace.h"
#include "tovrin/installer_job.h"
#include "tovrin/service.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/paths.h"
#include "vtbase/vt_error.h"
#include "vtbase/win32_process.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/install_trace.h"
#include "vtinstalllib/msg_writer.h"
#include "vtinstalllib/service_control.h"
#include "vtinstalllib/system_utils.h"
#include "vtinstalllib/task_handoff.h"
#include "vtinstalllib/versions.h"

namespace Tovrin {

namespace {

constexpr std::uint32_t kMainRestartCode = 753;
constexpr DWORD kMainShutdownSeconds = 3600;
constexpr wchar_t kMainDisplayName[] = L"Vantorel - Installer Service";
constexpr wchar_t kMainProgramFileName[] = L"Tovrin.exe";
constexpr auto kMainPipeThreadWait = std::chrono::milliseconds(60000);

// When the program file was written, as the compiler writes its date and
// time ("Dec 29 2026", "19:32:35"): the build's own moment without making
// every build compile this file anew.
struct ProgramBuildMoment {
    std::wstring date = L"unknown";
    std::wstring time = L"unknown";
};

ProgramBuildMoment ProgramFileMoment()
{
    ProgramBuildMoment moment;
    wchar_t path[1024] = {};
    DWORD const length = GetModuleFileNameW(nullptr, path, 1024);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    FILETIME local{};
    SYSTEMTIME at{};
    if (length == 0 || length >= 1024 || !GetFileAttributesExW(path, GetFileExInfoStandard, &data) ||
        !FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) || !FileTimeToSystemTime(&local, &at))
        return moment;
    static wchar_t const* const months[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                            L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
    if (at.wMonth < 1 || at.wMonth > 12)
        return moment;
    auto const padded = [](unsigned value, std::size_t width, wchar_t fill) {
        std::wstring text = std::to_wstring(value);
        if (text.size() < width)
            text.insert(0, width - text.size(), fill);
        return text;
    };
    moment.date = std::wstring(months[at.wMonth - 1]) + L" " + padded(at.wDay, 2, L' ') + L" " + padded(at.wYear, 4, L'0');
    moment.time = padded(at.wHour, 2, L'0') + L":" + padded(at.wMinute, 2, L'0') + L":" + padded(at.wSecond, 2, L'0');
    return moment;
}

} // namespace

void CService::ServiceMainEntry(DWORD argc, wchar_t** argv)
{
    if (CService* const service = Instance())
        service->ServiceMain(argc, argv);
}

void CService::WakeStatusPipe()
{
    // The pipe thread sees its own process and ends; no pipe, nothing to wake.
    HANDLE const pipe =
        CreateFileW(kStatusPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE)
        CloseHandle(pipe);
}

void CService::StopWorkers(CFuncTraceContext& trace, std::thread& queue, std::thread& pipe,
                           std::future<void>& pipeEnded)
{
    SetStopFlag();
    if (queue.joinable())
        queue.join();
    if (!pipe.joinable())
        return;
    WakeStatusPipe();
    // The pipe thread uses this object: it is never left running on its own.
    // One that has not ended in time is woken again and waited for further.
    while (pipeEnded.wait_for(kMainPipeThreadWait) != std::future_status::ready) {
        trace.Trace(VtBase::TraceWarning, L"%s", L"PipeMain has not ended; waiting for it");
        WakeStatusPipe();
    }
    pipe.join();
}

void CService::ServiceMain(DWORD argc, wchar_t** argv)
{
    CFuncTraceContext trace(L"CService::ServiceMain", L"" __FILE__, __LINE__);
    CRebootOptions reboot(1);
    // The one-shot install keeps tracing on while the service runs.
    std::unique_ptr<CInstallTrace> traceSwitch;
    if (argc > 1)
        traceSwitch = std::make_unique<CInstallTrace>(&Tovrin::Trace(), false);
    ModuleVersion const version = GetAgentVersion();
    ProgramBuildMoment const built = ProgramFileMoment();
    trace.Trace(VtBase::TraceInformation, L"Tovrin version %d.%d.%d.%d compiled at %s %s (%d)", version.major,
                version.minor, version.build, version.revision, built.time.c_str(), built.date.c_str(),
                static_cast<int>(argc));

    SERVICE_STATUS_HANDLE const handle =
        RegisterServiceCtrlHandlerExW(GetServiceName().c_str(), &CService::HandlerExEntry, nullptr);
    if (handle == nullptr) {
        trace.Trace(VtBase::TraceError, L"Handler not installed");
        return;
    }
    m_status.SetHandle(handle);
    bool restart = false;
    bool removeAtStop = false;
    std::wstring const moduleFolder = GetCurrentModuleFolder();
    std::thread queue;
    std::thread pipe;
    std::future<void> pipeEnded;

    try {
        m_status.ReportToScm(SERVICE_START_PENDING);
        CreateObjetcs();
        SetLocale(GetDefaultLocale());
        ::SetLocale(GetLocale().c_str());
        queue = std::thread([this] { TaskQueue(); });
        std::promise<void> pipeDone;
        pipeEnded = pipeDone.get_future();
        pipe = std::thread([this, done = std::move(pipeDone)]() mutable {
            VtBase::CScopeExit const ended([&done] { done.set_value(); });
            PipeMain();
        });
        m_status.ReportToScm(SERVICE_RUNNING);
        std::set_terminate(&TerminateHandler);

        if (argc < 2) {
            CFirstPreshutdownOrder const order(GetServiceName());
        } else {
            // Started with (name, task id): install the product from this
            // program's folder once, and leave no registration behind.
            SetServiceName(argv[0]);
            std::wstring const name = GetServiceName();
            SetServiceShutdownTime(name.c_str(), kMainShutdownSeconds);
            VtSetServiceDescriptionByName(name.c_str(), kMainDisplayName);
            for (DWORD i = 0; i < argc; ++i)
                trace.Trace(VtBase::TraceInformation, L"%s", argv[i] ? argv[i] : L"");
            DeleteStoredTasks();
            {
                CInstallTask task(argv[1] ? argv[1] : L"", moduleFolder, 0);
                task.Store();
            }
            // The stored tasks live below the service's own key, which the
            // service manager here deletes at once rather than once the
            // service has stopped: the registration goes at the end, before
            // the stopped report, so that the task stored now is there to run.
            removeAtStop = true;
        }
        LoadStoredTasks();
        m_installerReadyEvent.Set();
        trace.Trace(VtBase::TraceInformation, L"%s", moduleFolder.c_str());

        while (!IsStopRequested() && !IsPreshutdown()) {
            // Tasks left from an earlier signal run without a wait.
            if (QueuedTaskCount() == 0 && m_queueEvent.Wait(1000) != WAIT_OBJECT_0)
                continue;
            std::shared_ptr<CCommonInstallTask> const task = TakeFirstTask();
            if (!task)
                continue;
            std::wstring const id = task->GetId();
            trace.Trace(VtBase::TraceInformation, L"Task %s start", id.c_str());
            std::promise<std::uint32_t> channel;
            std::future<std::uint32_t> outcome = channel.get_future();
            std::thread runner([this, &reboot, task, channel = std::move(channel)]() mutable {
                Task(std::move(channel), task, reboot);
            });
            // Tasks run strictly one after the other.
            runner.join();
            std::uint32_t const result = outcome.get();
            trace.Trace(VtBase::TraceInformation, L"Task %s result %d. Reboot: %d", id.c_str(),
                        static_cast<int>(result), static_cast<int>(reboot.GetType()));
            restart = result == kMainRestartCode;
            if (task->GetType() == kTaskTypeInstall && result != 0)
                SetStopFlag();
            if (reboot.GetType() != 1 || restart)
                SetStopFlag();
        }

        trace.Trace(VtBase::TraceInformation, L"%s", L"Main shutdown");
        StopWorkers(trace, queue, pipe, pipeEnded);
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        restart = error.Code() == kMainRestartCode;
        if (!restart)
            Msg(CCriticalErrorMsg(error.Description(), error.Code(), 0));
    } VELIX_CATCH_ALL {
        trace.Trace(VtBase::TraceInformation, L"%s", L"ServiceMain unknown error");
    }
    // After an error the threads already started end as in a normal stop.
    try {
        StopWorkers(trace, queue, pipe, pipeEnded);
    } VELIX_CATCH_ALL {
        trace.Trace(VtBase::TraceInformation, L"%s", L"ServiceMain unknown error");
    }

    if (restart) {
        // Quoted: the folder holds spaces, and an unquoted path would let
        // "C:\Program.exe" be started instead.
        std::wstring const command =
            L"\"" + VtBase::JoinPath(moduleFolder.c_str(), kMainProgramFileName, L'\\') + L"\" -restart";
        trace.Trace(VtBase::TraceInformation, L"%s", command.c_str());
        try {
            VtBase::CWin32Process process;
            process.Create_Ex(nullptr, command.c_str(), false, 0, TRUE, nullptr);
        } catch (VtBase::CVtError const& error) {
            // The service ends all the same; it is started again by hand or at
            // the next start of the computer, and the task runs then.
            trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        } VELIX_CATCH_ALL {
            trace.Trace(VtBase::TraceWarning, L"%s", L"Relaunch failed");
        }
        if (removeAtStop)
            Remove();
        m_status.ReportToScm(SERVICE_STOPPED);
        return;
    }

    SaveErrorFile();
    m_stoppedEvent.Set();
    // The handle stays with the object: its destructor waits for a reporter
    // that has not ended by then, since the reporter reads the object.
    if (HANDLE const reporter = DelayedStopThread(); reporter != INVALID_HANDLE_VALUE && reporter != nullptr)
        WaitForSingleObject(reporter, 3000);
    trace.Trace(VtBase::TraceInformation, L"Disabling trace.TraceEnabled:%d", CInstallTrace::IsEnabled() ? 1 : 0);
    traceSwitch.reset();
    trace.Trace(VtBase::TraceInformation, L"After Disabling trace.TraceEnabled:%d",
                CInstallTrace::IsEnabled() ? 1 : 0);
    trace.Trace(VtBase::TraceInformation, L"TraceEnabled:%d", CInstallTrace::IsEnabled() ? 1 : 0);
    if (reboot.GetType() != 1 && RestartOs(static_cast<DWORD>(reboot.GetType())) == kRestartRefused &&
        reboot.IsTimeValid()) {
        trace.Trace(VtBase::TraceInformation, L"Waiting for reboot...");
        DWORD const waited = WaitForSingleObject(RebootTimer(), INFINITE);
        trace.Trace(VtBase::TraceInformation, L"Waiting for reboot done: %d", static_cast<int>(waited));
        RestartOs(0);
    }
    // A failure shows only in the removal's own trace line.
    if (removeAtStop)
        Remove();
    m_status.ReportToScm(SERVICE_STOPPED);
}

} // namespace Tovrin
