#include "platform/waitable_timer.h"

#include <ctime>
#include <mutex>

#include "dispatcher.h"
#include "futex.h"
#include "objects.h"
#include "platform/errors.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"

using namespace platform::kernel;

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;

std::int64_t AddClamped(std::int64_t base, std::int64_t intervals100ns)
{
    // Far due times are "never" for any practical wait.
    constexpr std::int64_t kFar = INT64_MAX / 4;
    if (intervals100ns > kFar / 100)
        return kFar;
    if (intervals100ns < -kFar / 100)
        return base - kFar / 100;
    return base + intervals100ns * 100;
}

std::int64_t MonotonicDue(LONGLONG due)
{
    std::int64_t const now = MonotonicNow();
    if (due < 0)
        return AddClamped(now, due == INT64_MIN ? INT64_MAX : -due);
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    std::int64_t const realNow =
        static_cast<std::int64_t>(real.tv_sec) * 10000000 + real.tv_nsec / 100 + kUnixEpochAsFileTime;
    return AddClamped(now, due - realNow);
}

} // namespace

HANDLE CreateWaitableTimerW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, wchar_t const* name)
{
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
    std::int64_t const due = MonotonicDue(dueTime->QuadPart);
    std::lock_guard lock(DispatcherLock());
    t->SetLocked(due, static_cast<std::int64_t>(period) * 1000000);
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
