#pragma once
// Waiting on kernel objects, sleeping, and the results these calls return.
// WAIT_TIMEOUT (258) is in platform/errors.h.

#include "platform/errors.h"
#include "platform/types.h"

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
inline constexpr DWORD WAIT_IO_COMPLETION = 0x000000C0;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable);

// Wait-all takes every object in one step, or none. The same object twice in a
// wait-all fails with ERROR_INVALID_PARAMETER.
DWORD WaitForMultipleObjects(DWORD count, HANDLE const* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, HANDLE const* handles, BOOL waitAll, DWORD milliseconds,
                               BOOL alertable);

// Signals the first object (event, mutex or semaphore) and waits on the second.
// The two steps are one atomic step only when both objects are unnamed.
DWORD SignalObjectAndWait(HANDLE toSignal, HANDLE toWaitOn, DWORD milliseconds, BOOL alertable);

void Sleep(DWORD milliseconds);
// 0 when the time passed; WAIT_IO_COMPLETION when queued calls ran (alertable only).
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
