#pragma once
// Holding, reading and ending another thread of this process, and the stack
// a thread keeps for handling its own faults.
//
// SuspendThread holds a running thread with a signal: the thread's handler
// records the registers it interrupted and blocks (with async-signal-safe
// calls only) until its suspend count is back at 0. SuspendThread returns once
// the thread is held. A thread inside one of the kernel's own locks is held
// right after it leaves the lock, so a held thread never blocks a wait or a
// handle call of another thread. Locks of other libraries (the heap's
// among them) may be held by a held thread, as on Windows: the caller of
// SuspendThread should do little more than read the thread's registers and
// walk its stack before it resumes it.
//
// TerminateThread cannot stop a thread at an arbitrary point here. It marks
// the thread and wakes it when it waits; the thread's current or next wait
// (WaitForSingleObject and the other waits, SleepEx, Sleep) then throws
// platform::ThreadTermination, which the entry of CreateThread and
// _beginthreadex catches to end the thread with the given exit code. A thread
// that does not end within the grace period (SetThreadTerminationGrace) ends
// the process with a diagnostic naming it.

#include "platform/thread_termination.h"
#include "platform/threads.h"
#include "platform/types.h"

struct CONTEXT;

inline constexpr DWORD MAXIMUM_SUSPEND_COUNT = 127;
// The suspend count would pass MAXIMUM_SUSPEND_COUNT, or the thread did not
// take the suspension (it blocks the signal).
inline constexpr DWORD ERROR_SIGNAL_REFUSED = 156;

// Returns the previous suspend count, or 0xFFFFFFFF on failure. A thread that
// has ended fails with ERROR_ACCESS_DENIED. The calling thread may suspend
// itself: the call returns when another thread resumes it.
DWORD SuspendThread(HANDLE thread);

// Asks the thread to end with the exit code (see above). TRUE also when the
// thread has ended already or was asked before (the first code stays). A held
// thread is let go so that it can reach its wait. The calling thread itself
// ends at once, unwinding its stack.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);

// The registers a suspended thread was held with (control, integer, segment
// and floating-point registers, as far as context->ContextFlags asks for them).
// A thread that is not held fails with ERROR_GEN_FAILURE; the calling thread
// gets its own registers at the call. Defined by the thread-control module,
// which knows the processor context (platform/context.h).
BOOL GetThreadContext(HANDLE thread, CONTEXT* context);

// The room the calling thread keeps for handling a fault of its own, a stack
// overflow among them: its alternate signal stack is that much larger than the
// base room a handler needs. *stackSizeInBytes receives the previous guarantee;
// 0 only asks. The guarantee only grows, as on Windows; more than 1 MiB fails
// with ERROR_INVALID_PARAMETER.
BOOL SetThreadStackGuarantee(ULONG* stackSizeInBytes);

namespace platform {

// How long a thread may take to end after TerminateThread; 10 000 ms unless
// changed. Returns the previous value.
DWORD SetThreadTerminationGrace(DWORD milliseconds);

// Makes sure the calling thread has an alternate signal stack of the base room
// plus its stack guarantee. One of another owner that is large enough is kept.
// False when none could be made.
bool EnsureAlternateSignalStack();

// The calling thread's stack guarantee in bytes (0 until set).
ULONG ThreadStackGuarantee();

// While a thread reports a fault of its own, its alertable waits run no queued
// calls and its waits do not unwind for a termination: nothing may be thrown
// through a signal handler. Nests.
class ThreadAlertsDeferred {
public:
    ThreadAlertsDeferred() noexcept;
    ~ThreadAlertsDeferred();
    ThreadAlertsDeferred(ThreadAlertsDeferred const&) = delete;
    ThreadAlertsDeferred& operator=(ThreadAlertsDeferred const&) = delete;
};

// For the thread-control module: copies the registers (a ucontext_t) a
// suspended thread was held with. False with ERROR_GEN_FAILURE when it is not held.
bool CopyHeldThreadRegisters(HANDLE thread, void* ucontext);

} // namespace platform
