#pragma once
// Shutting the machine down or restarting it. This machine never goes down:
// each request that Windows would carry out is checked as Windows checks it
// and then recorded, in this process and as a line in the file
// "system/shutdown.log" below the machine root.
//
// A local request needs SeShutdownPrivilege enabled in the token in force for
// the caller (ERROR_PRIVILEGE_NOT_HELD otherwise); only this machine can be
// named (null, empty, its NetBIOS or DNS name, with or without "\\"), another
// gives ERROR_BAD_NETPATH. A request with a time-out is pending until the
// time-out passes; while one is pending another fails with
// ERROR_SHUTDOWN_IN_PROGRESS.

#include <chrono>
#include <string>
#include <vector>

#include "platform/types.h"

inline constexpr UINT EWX_LOGOFF = 0x00000000;
inline constexpr UINT EWX_SHUTDOWN = 0x00000001;
inline constexpr UINT EWX_REBOOT = 0x00000002;
inline constexpr UINT EWX_FORCE = 0x00000004;
inline constexpr UINT EWX_POWEROFF = 0x00000008;
inline constexpr UINT EWX_FORCEIFHUNG = 0x00000010;

inline constexpr DWORD SHTDN_REASON_FLAG_PLANNED = 0x80000000;
inline constexpr DWORD SHTDN_REASON_MAJOR_OTHER = 0x00000000;
inline constexpr DWORD SHTDN_REASON_MAJOR_APPLICATION = 0x00040000;
inline constexpr DWORD SHTDN_REASON_MAJOR_OPERATINGSYSTEM = 0x00020000;
inline constexpr DWORD SHTDN_REASON_MINOR_OTHER = 0x00000000;
inline constexpr DWORD SHTDN_REASON_MINOR_INSTALLATION = 0x00000002;
inline constexpr DWORD SHTDN_REASON_MINOR_UPGRADE = 0x00000003;

inline constexpr DWORD ERROR_SHUTDOWN_IN_PROGRESS = 1115;

BOOL InitiateSystemShutdownExW(wchar_t const* machineName, wchar_t const* message, DWORD timeout,
                               BOOL forceAppsClosed, BOOL rebootAfterShutdown, DWORD reason);
BOOL InitiateSystemShutdownW(wchar_t const* machineName, wchar_t const* message, DWORD timeout,
                             BOOL forceAppsClosed, BOOL rebootAfterShutdown);
// EWX_LOGOFF needs no privilege; the others need SeShutdownPrivilege.
BOOL ExitWindowsEx(UINT flags, DWORD reason);

// The native call of "ntdll.dll" (export "ZwShutdownSystem", also
// "NtShutdownSystem"): action 0 shuts down, 1 restarts, 2 powers off, at once.
// STATUS_PRIVILEGE_NOT_HELD without SeShutdownPrivilege, STATUS_INVALID_PARAMETER
// for another action.
inline constexpr LONG kShutdownNoReboot = 0;
inline constexpr LONG kShutdownReboot = 1;
inline constexpr LONG kShutdownPowerOff = 2;
LONG ZwShutdownSystem(LONG action);

namespace platform {

struct ShutdownRequest {
    enum class Kind { Shutdown, ExitWindows, Native } kind = Kind::Shutdown;
    std::wstring machine;
    std::wstring message;
    DWORD timeout = 0; // seconds
    bool force = false;
    bool reboot = false;
    UINT exitFlags = 0; // ExitWindowsEx only; the action of the native call
    DWORD reason = 0;
};

// The requests this process made, oldest first.
std::vector<ShutdownRequest> RecordedShutdowns();
// Forgets them, and any pending shutdown.
void ClearRecordedShutdowns();

} // namespace platform
