#pragma once
// Kernel handles: closing, duplicating within this process, handle flags and the
// two pseudo handles. A handle that names no open object fails with
// ERROR_INVALID_HANDLE.

#include "platform/types.h"

inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

inline constexpr DWORD HANDLE_FLAG_INHERIT = 0x00000001;
inline constexpr DWORD HANDLE_FLAG_PROTECT_FROM_CLOSE = 0x00000002;

BOOL CloseHandle(HANDLE object);

// Only the current process may be source and target; other process handles
// fail with ERROR_NOT_SUPPORTED.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options);

BOOL GetHandleInformation(HANDLE object, DWORD* flags);
BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags);

// (HANDLE)-1 and (HANDLE)-2, valid only in the calling process or thread;
// closing them does nothing.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
