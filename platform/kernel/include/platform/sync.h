#pragma once
// Events, mutexes and semaphores. A name makes the object visible to other
// processes of this machine ("Global\", "Local\" and plain names share one
// namespace); creating a name that exists opens it and sets ERROR_ALREADY_EXISTS,
// and a name held by an object of another kind fails with ERROR_INVALID_HANDLE.

#include "platform/access_rights.h"
#include "platform/security_attributes.h"
#include "platform/types.h"

inline constexpr DWORD EVENT_QUERY_STATE = 0x0001;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;

inline constexpr DWORD MUTANT_QUERY_STATE = 0x0001;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

inline constexpr DWORD SEMAPHORE_QUERY_STATE = 0x0001;
inline constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
inline constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003;

HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState,
                    wchar_t const* name);
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, wchar_t const* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Releases the threads waiting right now (all of them for a manual-reset event,
// one for an auto-reset event) and leaves the event reset.
BOOL PulseEvent(HANDLE event);

HANDLE CreateMutexW(SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, wchar_t const* name);
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, wchar_t const* name);
// Fails with ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateSemaphoreW(SECURITY_ATTRIBUTES* attributes, LONG initialCount, LONG maximumCount,
                        wchar_t const* name);
HANDLE OpenSemaphoreW(DWORD desiredAccess, BOOL inheritHandle, wchar_t const* name);
// Fails with ERROR_TOO_MANY_POSTS, leaving the count alone, when the maximum
// would be exceeded.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);
