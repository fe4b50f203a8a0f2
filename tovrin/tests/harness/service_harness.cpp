// A test harness, not the agent program: the agent's service object run as a
// service under the service manager, driven by a short form of the agent's
// service main routine, with test jobs whose work is the test installer
// library. The end-to-end tests register and start it.
//
//   tovrin_service_harness [--stop-pending-ms=N]   run as the service "Tovrin"
//                                                  (N: the delayed-stop report
//                                                  interval)
//   tovrin_service_harness -restart                wait until the service has
//                                                  stopped, then start it again
//
// The short form: start pending, first in the pre-shutdown order, the named
// objects, the test jobs, the queue thread, the stored tasks, running; then
// one task at a time until a stop, a pre-shutdown or a task result that ends
// the service; then the stop sequence (relaunch after 753, or the
// install-errors file and a restart the last job asked for) and stopped.
// The status pipe is not run.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/library_folder.h"
#include "platform/module.h"
#include "platform/services.h"
#include "platform/wait.h"
#include "test_jobs.h"
#include "tovrin/agent_trace.h"
#include "tovrin/installer_job.h"
#include "tovrin/service.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/vt_error.h"
#include "vtbase/win32_process.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/msg_writer.h"
#include "vtinstalllib/service_control.h"
#include "vtinstalllib/system_utils.h"
#include "vtinstalllib/versions.h"

namespace {

constexpr std::uint32_t kAgentRestart = 753;
constexpr DWORD kRestartDeferred = 1626;
// The relaunch gives up on a service that never stops.
constexpr auto kRestartWaitLimit = std::chrono::minutes(2);

DWORD g_stopPendingMs = Tovrin::CService::kStopPendingInterval;

std::wstring ProgramPath()
{
    wchar_t path[1024] = {};
    DWORD const length = GetModuleFileNameW(nullptr, path, 1024);
    return std::wstring(path, length);
}

// The agent's "restart" word: the service is started again once it is gone.
int RestartService()
{
    CFuncTraceContext trace(L"ServiceHarness::RestartService", L"" __FILE__, __LINE__);
    auto const until = std::chrono::steady_clock::now() + kRestartWaitLimit;
    while (IsServiceRunning(Tovrin::kServiceName) == 0) {
        if (std::chrono::steady_clock::now() > until)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::wstring> arguments;
    StartDriver(Tovrin::kServiceName, 0, arguments);
    return 0;
}

void Relaunch(CFuncTraceContext& trace)
{
    std::wstring const command = L"\"" + ProgramPath() + L"\" -restart";
    trace.Trace(2, L"%s", command.c_str());
    VtBase::CWin32Process process;
    process.Create_Ex(nullptr, command.c_str(), false, 0, TRUE, nullptr);
}

// One task on a thread of its own; the result and the reboot options come
// back through the promise and the reference.
std::uint32_t RunTask(Tovrin::CService& service, std::shared_ptr<CCommonInstallTask> task,
                      Tovrin::CRebootOptions& reboot)
{
    std::promise<std::uint32_t> channel;
    std::future<std::uint32_t> result = channel.get_future();
    std::thread runner([&service, &reboot, task, channel = std::move(channel)]() mutable {
        service.Task(std::move(channel), task, reboot);
    });
    runner.join();
    return result.get();
}

void ServiceMain(DWORD, wchar_t**)
{
    Tovrin::CService* const instance = Tovrin::CService::Instance();
    if (instance == nullptr)
        return;
    Tovrin::CService& service = *instance;
    CFuncTraceContext trace(L"ServiceHarness::ServiceMain", L"" __FILE__, __LINE__);
    SERVICE_STATUS_HANDLE const handle =
        RegisterServiceCtrlHandlerExW(service.GetServiceName().c_str(), &Tovrin::CService::HandlerExEntry, nullptr);
    if (handle == nullptr) {
        trace.Trace(8, L"Handler not installed");
        return;
    }
    service.Status().SetHandle(handle);
    service.SetStopPendingInterval(g_stopPendingMs);
    Tovrin::CRebootOptions reboot(1);
    bool restart = false;
    std::thread queue;
    std::thread pipe;
    try {
        service.Status().ReportToScm(SERVICE_START_PENDING);
        Tovrin::CFirstPreshutdownOrder const order(service.GetServiceName());
        service.CreateObjetcs();
        service.SetLocale(GetDefaultLocale());
        SetLocale(service.GetLocale().c_str());
        Tovrin::TestJobs::RegisterTestJobs(service, TOVRIN_TEST_PENDREL);
        queue = std::thread([&service] { service.TaskQueue(); });
        pipe = std::thread([&service] { service.PipeMain(); });
        service.LoadStoredTasks();
        service.InstallerReadyEvent().Set();
        service.Status().ReportToScm(SERVICE_RUNNING);
        std::set_terminate(&Tovrin::TerminateHandler);

        while (!service.IsStopRequested() && !service.IsPreshutdown()) {
            // Tasks left from an earlier signal run without a wait.
            if (service.QueuedTaskCount() == 0 && service.QueueEvent().Wait(1000) != WAIT_OBJECT_0)
                continue;
            std::shared_ptr<CCommonInstallTask> const task = service.TakeFirstTask();
            if (!task)
                continue;
            std::wstring const id = task->GetId();
            trace.Trace(2, L"Task %s start", id.c_str());
            std::uint32_t const result = RunTask(service, task, reboot);
            trace.Trace(2, L"Task %s result %d. Reboot: %d", id.c_str(), static_cast<int>(result),
                        static_cast<int>(reboot.GetType()));
            restart = result == kAgentRestart;
            if (task->GetType() == kTaskTypeInstall && result != 0)
                service.SetStopFlag();
            if (reboot.GetType() != 1 || restart)
                service.SetStopFlag();
        }
    } catch (VtBase::CVtError const& error) {
        trace.Trace(4, L"%s", error.GetDump());
        restart = error.Code() == kAgentRestart;
        if (!restart)
            service.Msg(CCriticalErrorMsg(error.Description(), error.Code(), 0));
    } VELIX_CATCH_ALL {
        trace.Trace(2, L"%s", L"ServiceMain unknown error");
    }

    trace.Trace(2, L"%s", L"Main shutdown");
    service.SetStopFlag();
    if (queue.joinable())
        queue.join();
    if (pipe.joinable()) {
        // The pipe thread ends on a client of its own process.
        HANDLE const wake =
            CreateFileW(Tovrin::kStatusPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (wake != INVALID_HANDLE_VALUE)
            CloseHandle(wake);
        pipe.join();
    }
    if (restart) {
        try {
            Relaunch(trace);
        } catch (VtBase::CVtError const& error) {
            // Reported stopped all the same: the service manager sees it end.
            trace.Trace(4, L"%s", error.GetDump());
        }
        service.Status().ReportToScm(SERVICE_STOPPED);
        return;
    }
    service.SaveErrorFile();
    service.StoppedEvent().Set();
    if (HANDLE const reporter = service.DelayedStopThread(); reporter != INVALID_HANDLE_VALUE && reporter != nullptr)
        WaitForSingleObject(reporter, 3000);
    if (reboot.GetType() != 1 && RestartOs(static_cast<DWORD>(reboot.GetType())) == kRestartDeferred &&
        reboot.IsTimeValid()) {
        trace.Trace(2, L"Waiting for reboot...");
        DWORD const waited = WaitForSingleObject(service.RebootTimer(), INFINITE);
        trace.Trace(2, L"Waiting for reboot done: %d", static_cast<int>(waited));
        RestartOs(0);
    }
    service.Status().ReportToScm(SERVICE_STOPPED);
}

} // namespace

int main(int argc, char** argv)
{
    Tovrin::Trace();
    // The outside libraries ("Plindle.dll", "Quellan.dll") stay in the build's
    // folder when the program is linked into a machine root.
    platform::SetLibraryFolder(TOVRIN_LIBRARY_DIR);
    std::string const libraries = TOVRIN_LIBRARY_DIR;
    SetAgentLibraryFolder(std::wstring(libraries.begin(), libraries.end()));
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-restart") == 0)
            return RestartService();
        if (std::strncmp(argv[i], "--stop-pending-ms=", 18) == 0)
            g_stopPendingMs = static_cast<DWORD>(std::strtoul(argv[i] + 18, nullptr, 10));
    }
    Tovrin::CService service;
    wchar_t name[] = L"";
    SERVICE_TABLE_ENTRYW const table[] = {{name, &ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table))
        return static_cast<int>(GetLastError());
    return 0;
}
