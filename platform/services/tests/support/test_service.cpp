// A service for the service manager's tests, run by the daemon:
//
//   velix_test_service [LOG [stepped|held]]
//
// (LOG is services.log in the machine root when not given; "stepped" and
// "held" may come as start arguments instead.)
// It appends one line per event to LOG ("<name> start <args...>", "<name>
// stop", "<name> preshutdown" ...), runs accepting STOP, SHUTDOWN and
// PRESHUTDOWN, and stops on STOP and PRESHUTDOWN reporting STOP_PENDING with
// check points 1, 2, 3 before SERVICE_STOPPED. "stepped" makes it wait,
// after check points 1 and 2, for the named event "<name>.step" to be set;
// "held" makes it stay start pending until that event is set; "stubborn"
// logs PRESHUTDOWN and SHUTDOWN and goes on running; "legacy" does not take
// PRESHUTDOWN and stops on SHUTDOWN instead.
// Run by anybody but the daemon it exits with 63.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"
#include "platform/services.h"
#include "platform/sync.h"
#include "platform/wait.h"

namespace {

std::string g_log;
bool g_stepped = false;
bool g_held = false;
bool g_stubborn = false;
bool g_legacy = false;
std::wstring g_name;
SERVICE_STATUS_HANDLE g_handle = nullptr;
std::mutex g_lock;
std::condition_variable g_asked;
bool g_stop = false;

std::string Narrow(std::wstring const& text)
{
    return std::string(text.begin(), text.end());
}

void Log(std::string const& line)
{
    std::lock_guard held(g_lock);
    if (FILE* const file = std::fopen(g_log.c_str(), "a")) {
        std::fprintf(file, "%s %s\n", Narrow(g_name).c_str(), line.c_str());
        std::fclose(file);
    }
}

void Report(DWORD state, DWORD checkPoint)
{
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state != SERVICE_RUNNING ? 0
        : g_legacy               ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN
                                 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
    status.dwCheckPoint = checkPoint;
    status.dwWaitHint = state == SERVICE_STOP_PENDING ? 5000 : 0;
    SetServiceStatus(g_handle, &status);
}

DWORD Handler(DWORD control, DWORD, void*, void*)
{
    if (g_stubborn && (control == SERVICE_CONTROL_PRESHUTDOWN || control == SERVICE_CONTROL_SHUTDOWN)) {
        Log(control == SERVICE_CONTROL_SHUTDOWN ? "shutdown" : "preshutdown");
        return NO_ERROR;
    }
    if (g_legacy && control == SERVICE_CONTROL_SHUTDOWN) {
        control = SERVICE_CONTROL_STOP;
        Log("shutdown");
    }
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
        Log(control == SERVICE_CONTROL_STOP ? "stop" : "preshutdown");
        // Pending before the handler returns, so the caller sees it.
        Report(SERVICE_STOP_PENDING, 1);
        {
            std::lock_guard held(g_lock);
            g_stop = true;
        }
        g_asked.notify_all();
        return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
        Log("shutdown");
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        Log("interrogate");
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void Step(HANDLE step)
{
    if (g_stepped) {
        WaitForSingleObject(step, 60000);
    }
}

void WINAPI_Main(DWORD argc, wchar_t** argv)
{
    g_name = argc > 0 ? argv[0] : L"";
    std::string line = "start";
    for (DWORD i = 1; i < argc; ++i) {
        line += " " + Narrow(argv[i]);
        g_stepped = g_stepped || std::wstring(argv[i]) == L"stepped";
        g_held = g_held || std::wstring(argv[i]) == L"held";
    }
    g_handle = RegisterServiceCtrlHandlerExW(g_name.c_str(), Handler, nullptr);
    HANDLE const step = CreateEventW(nullptr, FALSE, FALSE, (g_name + L".step").c_str());
    Log(line);
    if (g_held) {
        Report(SERVICE_START_PENDING, 1);
        WaitForSingleObject(step, 60000);
    }
    Report(SERVICE_RUNNING, 0);
    {
        std::unique_lock held(g_lock);
        g_asked.wait(held, [] { return g_stop; });
    }
    Step(step);
    Report(SERVICE_STOP_PENDING, 2);
    Step(step);
    Report(SERVICE_STOP_PENDING, 3);
    Log("stopped");
    CloseHandle(step);
    Report(SERVICE_STOPPED, 0);
}

} // namespace

int main(int argc, char** argv)
{
    g_log = argc > 1 ? std::string(argv[1]) : platform::MachineRoot() + "/services.log";
    g_stepped = argc > 2 && std::string(argv[2]) == "stepped";
    g_held = argc > 2 && std::string(argv[2]) == "held";
    g_stubborn = argc > 2 && std::string(argv[2]) == "stubborn";
    g_legacy = argc > 2 && std::string(argv[2]) == "legacy";
    wchar_t name[] = L"";
    SERVICE_TABLE_ENTRYW const table[] = {{name, WINAPI_Main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        return GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT ? 63 : 1;
    }
    return 0;
}
