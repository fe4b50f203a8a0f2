/*
 * Blocks and wakes threads through raw futex system calls, with absolute deadlines on the
 * monotonic clock. A wait reports no reason for its return, so a caller has to look at its words
 * and the time again and wait anew if nothing has changed.
 */
#include "futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace platform::kernel {

namespace {

timespec ToTimespec(std::int64_t ns)
{
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The kernel compares the word with the expected value as it goes to sleep, so a change made just
// before the call ends the wait at once and no wake is lost.
long WaitOne(FutexWatch const& w, std::int64_t deadline)
{
    int op = FUTEX_WAIT_BITSET | (w.shared ? 0 : FUTEX_PRIVATE_FLAG);
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline != INT64_MAX) {
        ts = ToTimespec(deadline);
        tsp = &ts;
    }
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time.
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(w.word), op, w.expected, tsp, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

// Set once the kernel has refused the vectored wait, so later waits skip the failing call. Relaxed
// order is enough: a thread that reads the old value merely tries once more.
std::atomic<bool> g_noWaitv{false};

} // namespace

std::int64_t MonotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t DeadlineAfter(std::uint32_t milliseconds)
{
    if (milliseconds == 0xFFFFFFFFu)
        return INT64_MAX;
    // Widening before the multiplication keeps long waits exact: 5000 ms is 5000000000 ns, more
    // than 32 bits hold.
    return MonotonicNow() + static_cast<std::int64_t>(milliseconds) * 1000000;
}

void FutexWait(FutexWatch const* watches, std::size_t count, std::int64_t deadline)
{
    if (count == 1) {
        WaitOne(watches[0], deadline);
        return;
    }
    if (!g_noWaitv.load(std::memory_order_relaxed)) {
        futex_waitv vec[FUTEX_WAITV_MAX] = {};
        std::size_t const n = count < FUTEX_WAITV_MAX ? count : FUTEX_WAITV_MAX;
        for (std::size_t i = 0; i < n; ++i) {
            vec[i].val = watches[i].expected;
            vec[i].uaddr = reinterpret_cast<std::uintptr_t>(watches[i].word);
            vec[i].flags = FUTEX_32 | (watches[i].shared ? 0 : FUTEX_PRIVATE_FLAG);
        }
        timespec ts{};
        timespec* tsp = nullptr;
        if (deadline != INT64_MAX) {
            ts = ToTimespec(deadline);
            tsp = &ts;
        }
        long const r = syscall(SYS_futex_waitv, vec, static_cast<unsigned>(n), 0u, tsp, CLOCK_MONOTONIC);
        // A wake, a passed deadline, a changed word and a signal all return here. Only ENOSYS goes
        // on to the fallback.
        if (r >= 0 || errno != ENOSYS)
            return;
        g_noWaitv.store(true, std::memory_order_relaxed);
    }
    // Kernels before 5.16 have no vectored wait: watch the first word (the
    // waiter's own) and look at the others again every 2 ms.
    std::int64_t const slice = MonotonicNow() + 2000000;
    // The earlier time wins: with 0.5 ms left the sleep ends at the deadline, with 10 ms left
    // after 2 ms.
    WaitOne(watches[0], deadline < slice ? deadline : slice);
}

void FutexWakeAll(std::atomic<std::uint32_t>& word, bool shared)
{
    int const op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, INT_MAX, nullptr, nullptr, 0);
}

} // namespace platform::kernel
