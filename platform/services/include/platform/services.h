#pragma once
// The service control manager.
//
// Two kinds of service live side by side:
// - The in-process services of the service host: a service exists once the
//   process defines it (platform::DefineService) and nobody else sees it.
//   Nothing runs it: a start request moves it from stopped to start pending,
//   and whoever runs it (the host, or a test) reports the later states with
//   platform::SetServiceState. A defined name hides a registered one.
// - Registered services, kept in the registry under
//   SYSTEM\CurrentControlSet\Services\<name> (ImagePath, Start, Type,
//   ErrorControl, DisplayName, Description, Group, PreshutdownTimeout ...)
//   and so seen by every process of the machine root. The daemon velix-scm
//   (platform/service_manager.h) runs them: a start runs the ImagePath as a
//   process, which talks back through StartServiceCtrlDispatcherW; controls
//   and status queries go to the daemon. Without a daemon a registered service
//   reads as stopped and cannot be started or controlled
//   (RPC_S_SERVER_UNAVAILABLE). Kernel and file-system drivers are recorded:
//   a start marks them running and a stop stopped, nothing is loaded.
//
// Where it differs from Windows' otherwise: every access asked for is
// granted; only this machine can be named; an account's password is not
// kept; DeleteService removes the registry key at once (a running service
// runs on until it stops). Names compare without regard to case. Failures
// set the last error.

#include <string>

#include "platform/types.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Service types.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x2;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;

// Start types and error controls.
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;
inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// Controls and the controls a service accepts.
inline constexpr DWORD SERVICE_CONTROL_STOP = 0x1;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x5;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 0xF;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// ChangeServiceConfig2W levels.
inline constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr DWORD SERVICE_CONFIG_PRESHUTDOWN_INFO = 7;

struct SERVICE_DESCRIPTIONW {
    wchar_t* lpDescription;
};

struct SERVICE_PRESHUTDOWN_INFO {
    DWORD dwPreshutdownTimeout; // milliseconds
};

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

// Fixed to int as the system's own is: a caller may pass any level, which is refused.
enum SC_STATUS_TYPE : int { SC_STATUS_PROCESS_INFO = 0 };

struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};

// machine: null, empty or this machine (else ERROR_INVALID_NAME); database:
// null or "ServicesActive".
SC_HANDLE OpenSCManagerW(wchar_t const* machine, wchar_t const* database, DWORD access);
// ERROR_SERVICE_DOES_NOT_EXIST for a name the process has not defined.
SC_HANDLE OpenServiceW(SC_HANDLE manager, wchar_t const* name, DWORD access);
// ERROR_INSUFFICIENT_BUFFER (with the size needed) for a short buffer.
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded);
// Stopped to start pending; any other state gives ERROR_SERVICE_ALREADY_RUNNING.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, wchar_t const** argv);
BOOL CloseServiceHandle(SC_HANDLE handle);

// Registered services. CreateServiceW needs a manager handle; the name may
// hold no slash or backslash (ERROR_INVALID_NAME); a name already there gives
// ERROR_SERVICE_EXISTS. The tag is not assigned (0 when asked for).
SC_HANDLE CreateServiceW(SC_HANDLE manager, wchar_t const* name, wchar_t const* displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl, wchar_t const* binaryPath,
                         wchar_t const* loadOrderGroup, DWORD* tagId, wchar_t const* dependencies,
                         wchar_t const* account, wchar_t const* password);
// SERVICE_NO_CHANGE and null pointers keep what is there.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          wchar_t const* binaryPath, wchar_t const* loadOrderGroup, DWORD* tagId,
                          wchar_t const* dependencies, wchar_t const* account, wchar_t const* password,
                          wchar_t const* displayName);
// SERVICE_CONFIG_DESCRIPTION (an empty text removes the description, a null
// one keeps it) and SERVICE_CONFIG_PRESHUTDOWN_INFO; other levels give
// ERROR_INVALID_LEVEL.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, void* info);
// A second delete gives ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE service);
// Sends the control to the running service and gives its status after the
// handler returned: ERROR_SERVICE_NOT_ACTIVE when it does not run,
// ERROR_INVALID_SERVICE_CONTROL when it does not accept the control (and for
// SHUTDOWN and PRESHUTDOWN, which only the manager's shutdown sends),
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it starts or stops.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

// The service process's side: the dispatcher connects to the daemon that
// started this process, runs the table's first service's main function on a
// thread of its own with the start arguments (the service name first) and
// hands the controls to the handler until the service reports
// SERVICE_STOPPED. A process the daemon did not start gets
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;
using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, wchar_t** argv);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, void* eventData, void* context);
struct SERVICE_TABLE_ENTRYW {
    wchar_t* lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
BOOL StartServiceCtrlDispatcherW(SERVICE_TABLE_ENTRYW const* table);
// From the service's main function; null (ERROR_SERVICE_NOT_IN_EXE) outside
// a dispatcher.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(wchar_t const* name, LPHANDLER_FUNCTION_EX handler,
                                                    void* context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

namespace platform {

// Makes the service known in the stopped state; an existing one is left as it is.
void DefineService(std::wstring const& name);
// Reports the state of a defined service (the states above); false when the
// name is unknown or the state is not one of the four.
bool SetServiceState(std::wstring const& name, DWORD state);
// Forgets every service (between tests).
void ResetServices();

} // namespace platform
