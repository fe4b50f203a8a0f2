#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "handle_guard.h"
#include "patience.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/wait.h"
#include "platform/waitable_timer.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

LARGE_INTEGER Relative(LONGLONG ms)
{
    LARGE_INTEGER due{};
    due.QuadPart = -ms * 10000;
    return due;
}

TEST(Timers, RelativeDueTimeFiresNoEarlier)
{
    for (BOOL manual : {TRUE, FALSE}) {
        HandleGuard t(CreateWaitableTimerW(nullptr, manual, nullptr));
        ASSERT_NE(t.get(), nullptr);
        EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT); // not set yet
        LARGE_INTEGER const due = Relative(30);
        auto const start = Clock::now();
        ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
        EXPECT_EQ(WaitForSingleObject(t, kPatienceMs), WAIT_OBJECT_0);
        EXPECT_GE(Clock::now() - start, milliseconds(30));
        // A notification timer stays signalled; a synchronization timer was taken.
        EXPECT_EQ(WaitForSingleObject(t, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    }
}

TEST(Timers, PeriodicSynchronizationTimerFiresAgain)
{
    HandleGuard t(CreateWaitableTimerW(nullptr, FALSE, nullptr));
    LARGE_INTEGER const due = Relative(20);
    auto const start = Clock::now();
    ASSERT_TRUE(SetWaitableTimer(t, &due, 20, nullptr, nullptr, FALSE));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(WaitForSingleObject(t, kPatienceMs), WAIT_OBJECT_0);
        EXPECT_GE(Clock::now() - start, milliseconds(20 * i));
    }
    ASSERT_TRUE(CancelWaitableTimer(t));
    // A period that came due before the cancel keeps its signal; none comes
    // after it.
    WaitForSingleObject(t, 0);
    EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
}

TEST(Timers, CancelStopsAnArmedTimerAndResettingClearsTheSignal)
{
    HandleGuard t(CreateWaitableTimerW(nullptr, TRUE, nullptr));
    // Cancelled before its due time, it never fires, however long the wait
    // runs past that time. A machine too slow to cancel within the due time
    // tries a longer one (setting again clears a signal that came).
    for (LONGLONG ms = 20;; ms *= 4) {
        LARGE_INTEGER const soon = Relative(ms);
        auto const set = Clock::now();
        ASSERT_TRUE(SetWaitableTimer(t, &soon, 0, nullptr, nullptr, FALSE));
        ASSERT_TRUE(CancelWaitableTimer(t));
        if (Clock::now() - set < milliseconds(ms)) {
            EXPECT_EQ(WaitForSingleObject(t, static_cast<DWORD>(2 * ms)), WAIT_TIMEOUT);
            break;
        }
        ASSERT_LT(ms, kPatienceMs) << "no cancel came within its due time";
    }

    LARGE_INTEGER const now = Relative(0);
    ASSERT_TRUE(SetWaitableTimer(t, &now, 0, nullptr, nullptr, TRUE));
    EXPECT_EQ(WaitForSingleObject(t, kPatienceMs), WAIT_OBJECT_0);
    ASSERT_TRUE(CancelWaitableTimer(t));
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0); // cancelling keeps the signal
    LARGE_INTEGER const later = Relative(60000);
    ASSERT_TRUE(SetWaitableTimer(t, &later, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT); // setting clears it
}

TEST(Timers, RearmingWakesAWaiterForTheNewDueTime)
{
    HandleGuard t(CreateWaitableTimerW(nullptr, FALSE, nullptr));
    // Due long after the waiter would give up: only the new due time wakes it.
    LARGE_INTEGER const far = Relative(10 * kPatienceMs);
    ASSERT_TRUE(SetWaitableTimer(t, &far, 0, nullptr, nullptr, FALSE));
    DWORD result = 0;
    std::thread waiter([&] { result = WaitForSingleObject(t, kPatienceMs); });
    LARGE_INTEGER const soon = Relative(10);
    ASSERT_TRUE(SetWaitableTimer(t, &soon, 0, nullptr, nullptr, FALSE));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
}

TEST(Timers, AbsoluteDueTimeInFileTimeUnits)
{
    HandleGuard t(CreateWaitableTimerW(nullptr, TRUE, nullptr));
    // Started before the wall clock is read: the due time lies 30 ms past it.
    auto const start = Clock::now();
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    LARGE_INTEGER due{};
    due.QuadPart = (static_cast<LONGLONG>(real.tv_sec) * 10000000 + real.tv_nsec / 100) + 116444736000000000LL +
                   30 * 10000;
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, kPatienceMs), WAIT_OBJECT_0);
    EXPECT_GE(Clock::now() - start, milliseconds(25)); // the wall clock is coarser
    // A time in the past fires at once.
    due.QuadPart = 0;
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, kPatienceMs), WAIT_OBJECT_0);
}

TEST(Timers, UnsupportedFormsFailClearly)
{
    SetLastError(0);
    EXPECT_EQ(CreateWaitableTimerW(nullptr, TRUE, L"Named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    HandleGuard t(CreateWaitableTimerW(nullptr, TRUE, nullptr));
    LARGE_INTEGER const due = Relative(10);
    EXPECT_FALSE(SetWaitableTimer(t, &due, 0, [](void*, DWORD, DWORD) {}, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(SetWaitableTimer(t, &due, -1, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

} // namespace
