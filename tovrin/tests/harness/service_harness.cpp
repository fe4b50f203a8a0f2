// A test harness, not the agent program: the agent's service object run as a
// service under the service manager by the agent's own service main routine,
// with test jobs whose work is the test installer library. The end-to-end
// tests register and start it, linked into the machine root as "Tovrin.exe",
// the name the main routine relaunches.
//
//   tovrin_service_harness [--stop-pending-ms=N]   run as the service
//                                                  "Tovrin" (N: the
//                                                  delayed-stop report interval)
//   tovrin_service_harness -restart                wait until the service has
//                                                  stopped, then start it again

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/library_folder.h"
#include "platform/services.h"
#include "test_jobs.h"
#include "tovrin/agent_trace.h"
#include "tovrin/service.h"
#include "vtbase/func_trace_context.h"
#include "vtinstalllib/service_control.h"
#include "vtinstalllib/system_utils.h"

namespace {

// The relaunch gives up on a service that never stops.
constexpr auto kRestartWaitLimit = std::chrono::minutes(2);

DWORD g_stopPendingMs = Tovrin::CService::kStopPendingInterval;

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
    service.SetStopPendingInterval(g_stopPendingMs);
    // The main routine knows the agent's job classes only through their
    // registration: the test jobs take their place.
    Tovrin::TestJobs::RegisterTestJobs(service, TOVRIN_TEST_PENDREL);
    wchar_t name[] = L"";
    SERVICE_TABLE_ENTRYW const table[] = {{name, &Tovrin::CService::ServiceMainEntry}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table))
        return static_cast<int>(GetLastError());
    return 0;
}
