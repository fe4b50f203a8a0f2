/*
 * Turns Win32-style timer calls into changes on a Timer object behind a handle. A due time arrives
 * in 100 ns units, relative or as a wall-clock date, and is converted to nanoseconds on the
 * monotonic clock or the test clock before the dispatcher lock is taken. The timer is then set or
 * cancelled under that lock, which waits also hold while they look at it.
 */
#include "platform/waitable_timer.h"

#include <sched.h>

#include <mutex>

#include "dispatcher.h"
#include "futex.h"
#include "objects.h"
#include "platform/errors.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"
#include "platform/test_clock.h"

using namespace platform::kernel;

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;

// Base and result are in nanoseconds, the distance in 100 ns units. The bounds are tested before
// multiplying, so the product cannot overflow.
std::int64_t AddClamped(std::int64_t base, std::int64_t intervals100ns)
{
    // Far due times are "never" for any practical wait.
    constexpr std::int64_t kFar = INT64_MAX / 4;
    if (intervals100ns > kFar / 100)
        return kFar;
    // With a present-day wall clock, an absolute due time of 0 lands here: the result lies before
    // base, so the timer is due at once.
    if (intervals100ns < -kFar / 100)
        return base - kFar / 100;
    return base + intervals100ns * 100;
}

// The due time on the timer clock: the test clock's or the system's monotonic one.
std::int64_t MonotonicDue(LONGLONG due, bool testClock)
{
    std::int64_t const now = testClock ? platform::TimerClockNow() : MonotonicNow();
    // Negative means relative: -10000000 becomes now plus 1000000000 ns, one second. INT64_MIN has
    // no positive counterpart, so it is replaced before negating.
    if (due < 0)
        return AddClamped(now, due == INT64_MIN ? INT64_MAX : -due);
    std::int64_t const wallNow = platform::WallClockNow();
    // Rounds down before 1970 too: -150 ns gives -2 intervals, where plain division would give -1.
    std::int64_t const realNow =
        (wallNow >= 0 ? wallNow / 100 : -((-wallNow + 99) / 100)) + kUnixEpochAsFileTime;
    return AddClamped(now, due - realNow);
}

void ListenToTestClock()
{
    static std::once_flag once;
    std::call_once(once, [] { platform::SetTestClockListener(&Timer::TestClockMoved); });
}

} // namespace

HANDLE CreateWaitableTimerW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, wchar_t const* name)
{
    ListenToTestClock();
    if (name && *name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE const handle = InsertHandle(std::make_shared<Timer>(manualReset != FALSE), TIMER_ALL_ACCESS,
                                       attributes && attributes->bInheritHandle);
    if (handle)
        SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL SetWaitableTimer(HANDLE timer, LARGE_INTEGER const* dueTime, LONG period, PTIMERAPCROUTINE completionRoutine,
                      void* /*completionArgument*/, BOOL /*resume*/)
{
    auto t = ReferenceHandleAs<Timer>(timer, TIMER_MODIFY_STATE);
    if (!t)
        return FALSE;
    if (!dueTime || period < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (completionRoutine) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // Read once, so that the due time and the timer agree on which clock they mean.
    bool const testClock = platform::IsTestClock();
    std::int64_t const due = MonotonicDue(dueTime->QuadPart, testClock);
    std::lock_guard lock(DispatcherLock());
    t->SetLocked(due, static_cast<std::int64_t>(period) * 1000000, testClock);
    return TRUE;
}

BOOL CancelWaitableTimer(HANDLE timer)
{
    auto t = ReferenceHandleAs<Timer>(timer, TIMER_MODIFY_STATE);
    if (!t)
        return FALSE;
    std::lock_guard lock(DispatcherLock());
    t->CancelLocked();
    return TRUE;
}

bool platform::WaitForTestClockWaiters(std::size_t count, DWORD milliseconds)
{
    // The limit runs on the real monotonic clock, since the test clock may stand still meanwhile.
    std::int64_t const deadline = DeadlineAfter(milliseconds);
    while (Timer::TestClockWaiters() < count) {
        if (MonotonicNow() >= deadline)
            return false;
        sched_yield();
    }
    return true;
}
