#pragma once
// The service control manager, as far as the host and its modules ask it:
// opening services by name, reading their state and asking for a start.
//
// Where it differs from Windows':
// - The services are this process's own: a service exists once the process
//   defines it (platform::DefineService) and nobody else sees it. Every access
//   asked for is granted; only this machine can be named.
// - Nothing runs a service. A start request moves a stopped service to start
//   pending; whoever runs it (the host, or a test) reports the later states
//   with platform::SetServiceState.
// Names compare without regard to case. Failures set the last error.

#include <string>

#include "platform/types.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;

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

namespace platform {

// Makes the service known in the stopped state; an existing one is left as it is.
void DefineService(std::wstring const& name);
// Reports the state of a defined service (the states above); false when the
// name is unknown or the state is not one of the four.
bool SetServiceState(std::wstring const& name, DWORD state);
// Forgets every service (between tests).
void ResetServices();

} // namespace platform
