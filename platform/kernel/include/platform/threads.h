#pragma once
// Threads as kernel objects. Every thread, also one started by std::thread,
// gets its kernel object on first use; its handle is signalled when it ends,
// and mutexes it still owns then are abandoned. Ids are the Linux thread ids.
// Queued calls (APCs) run only inside alertable waits of their target thread.

#include "platform/access_rights.h"
#include "platform/security_attributes.h"
#include "platform/types.h"
#include "platform/win_aliases.h"

inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_MODE_BACKGROUND_BEGIN = 0x00010000;
inline constexpr int THREAD_MODE_BACKGROUND_END = 0x00020000;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

inline constexpr DWORD THREAD_TERMINATE = 0x0001;
inline constexpr DWORD THREAD_SUSPEND_RESUME = 0x0002;
inline constexpr DWORD THREAD_GET_CONTEXT = 0x0008;
inline constexpr DWORD THREAD_SET_CONTEXT = 0x0010;
inline constexpr DWORD THREAD_SET_INFORMATION = 0x0020;
inline constexpr DWORD THREAD_QUERY_INFORMATION = 0x0040;
inline constexpr DWORD THREAD_SET_THREAD_TOKEN = 0x0080;
inline constexpr DWORD THREAD_IMPERSONATE = 0x0100;
inline constexpr DWORD THREAD_DIRECT_IMPERSONATION = 0x0200;
inline constexpr DWORD THREAD_SET_LIMITED_INFORMATION = 0x0400;
inline constexpr DWORD THREAD_QUERY_LIMITED_INFORMATION = 0x0800;
inline constexpr DWORD THREAD_ALL_ACCESS = 0x001FFFFF;

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;
using PAPCFUNC = void (*)(ULONG_PTR parameter);

DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
DWORD GetThreadId(HANDLE thread);

// The stack size is honoured when not 0. CREATE_SUSPENDED holds the thread
// before its start routine until ResumeThread.
HANDLE CreateThread(SECURITY_ATTRIBUTES* attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD creationFlags, DWORD* threadId);
// Only threads of this process that have shown themselves to the kernel (their
// id asked, a wait, any handle call) can be opened; an unknown id fails with
// ERROR_INVALID_PARAMETER.
HANDLE OpenThread(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId);
// Returns the previous suspend count, or 0xFFFFFFFF on failure.
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
// Ends the calling thread by unwinding its stack (pthread_exit): a catch (...)
// on the way must rethrow.
[[noreturn]] void ExitThread(DWORD exitCode);

// Priorities are recorded, not applied to the scheduler.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

// Queues a call to run on the target thread inside its next alertable wait.
DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR parameter);

// The run-time library's thread creation: CreateThread underneath; 0 on failure.
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* argument,
                              unsigned initFlags, unsigned* threadId);
[[noreturn]] void _endthreadex(unsigned exitCode);
