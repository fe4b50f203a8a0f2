#pragma once
// Waitable timers (unnamed). A negative due time is relative, in 100 ns units,
// on the monotonic clock; a positive one is an absolute FILETIME (UTC), turned
// into a monotonic due time when the timer is set. Completion routines are not
// supported: passing one fails with ERROR_NOT_SUPPORTED.

#include <cstddef>

#include "platform/large_integer.h"
#include "platform/security_attributes.h"
#include "platform/types.h"

inline constexpr DWORD TIMER_QUERY_STATE = 0x0001;
inline constexpr DWORD TIMER_MODIFY_STATE = 0x0002;
inline constexpr DWORD TIMER_ALL_ACCESS = 0x001F0003;

using PTIMERAPCROUTINE = void (*)(void* argument, DWORD timerLowValue, DWORD timerHighValue);

// A name is refused with ERROR_NOT_SUPPORTED.
HANDLE CreateWaitableTimerW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, wchar_t const* name);
// period in milliseconds, 0 for once. The resume flag is accepted and ignored.
BOOL SetWaitableTimer(HANDLE timer, LARGE_INTEGER const* dueTime, LONG period,
                      PTIMERAPCROUTINE completionRoutine, void* completionArgument, BOOL resume);
// Stops the timer; a signalled timer stays signalled.
BOOL CancelWaitableTimer(HANDLE timer);

namespace platform {

// For tests on the test clock (platform/test_clock.h): true once at least
// count threads are blocked in waits on armed timers of the test clock, so
// that a move of the clock reaches them; false when that takes longer than the
// time-out (real milliseconds). A thread blocked in a wait is one that every
// later move wakes.
bool WaitForTestClockWaiters(std::size_t count, DWORD milliseconds);

} // namespace platform
