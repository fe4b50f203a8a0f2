/*
 * Reads the time for tick counts and the performance counter from one monotonic nanosecond clock,
 * so setting the system time moves neither.
 */
#include "platform/clock.h"

#include "futex.h"
#include "platform/errors.h"
#include "platform/last_error.h"

namespace {

constexpr LONGLONG kCounterFrequency = 10000000;

} // namespace

// The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(platform::kernel::MonotonicNow() / 1000000); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count)
{
    if (!count) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    // One count is 1000000000 / 10000000 = 100 ns, so 2550 ns reads as 25.
    count->QuadPart = platform::kernel::MonotonicNow() / (1000000000 / kCounterFrequency);
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency)
{
    if (!frequency) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    frequency->QuadPart = kCounterFrequency;
    return TRUE;
}
