/*
 * Tests waiting on one object, on any or all of several, with timeouts, and signalling one object
 * while waiting on another. Most tests put events, semaphores or mutexes into a known state, wait,
 * and then probe with zero-timeout waits to see what was consumed. Such a probe itself takes a
 * semaphore count, an auto-reset signal or a mutex, so the order of the checks matters. Where a
 * second thread takes part, its result is read only after the join.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "handle_guard.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(WaitAny, ReportsTheLowestSignalledIndex)
{
    HandleGuard a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Manual-reset events keep their signal through a wait, so b is still set for the second call
    // and only a's lower index can change the answer from 1 to 0.
    HandleGuard b(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HandleGuard c(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE const handles[] = {a, b, c};
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    SetEvent(a);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0);
}

TEST(WaitAny, TakesOnlyTheObjectItReports)
{
    HandleGuard s1(CreateSemaphoreW(nullptr, 1, 1, nullptr));
    HandleGuard s2(CreateSemaphoreW(nullptr, 1, 1, nullptr));
    HANDLE const handles[] = {s1, s2};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s2, 0), WAIT_OBJECT_0);
}

TEST(WaitAny, WakesOnTheObjectThatIsSignalledLater)
{
    HandleGuard a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HandleGuard b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    DWORD result = 0;
    std::thread waiter([&] {
        HANDLE const handles[] = {a, b};
        result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    });
    // This may run before or after the waiter blocks. The event stays set until a wait takes it,
    // so both orders give index 1.
    SetEvent(b);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
}

TEST(WaitAny, SixtyFourHandlesAreTheLimit)
{
    std::vector<HandleGuard> events;
    std::vector<HANDLE> handles;
    for (int i = 0; i < 65; ++i) {
        events.emplace_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        handles.push_back(events.back());
    }
    // Index 63 is the last slot of a full set, so this shows that 64 handles are really examined
    // and not merely accepted.
    SetEvent(handles[63]);
    EXPECT_EQ(WaitForMultipleObjects(64, handles.data(), FALSE, 0), WAIT_OBJECT_0 + 63);
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(65, handles.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(0, handles.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WaitAll, TakesNothingUnlessItCanTakeEverything)
{
    HandleGuard s1(CreateSemaphoreW(nullptr, 1, 1, nullptr));
    HandleGuard s2(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    HANDLE const handles[] = {s1, s2};
    // s1 has a count and s2 has none, so the wait must time out without keeping s1's count.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 20), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(s1, 0), WAIT_OBJECT_0); // still there
    ReleaseSemaphore(s1, 1, nullptr);
    ReleaseSemaphore(s2, 1, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s1, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(s2, 0), WAIT_TIMEOUT);
}

TEST(WaitAll, BlockedWaiterDoesNotHoldPartOfItsSet)
{
    HandleGuard s1(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    HandleGuard s2(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    HandleGuard done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD result = 0;
    std::thread waiter([&] {
        HANDLE const handles[] = {s1, s2};
        result = WaitForMultipleObjects(2, handles, TRUE, INFINITE);
        SetEvent(done);
    });
    ReleaseSemaphore(s1, 1, nullptr);
    // s1 alone does not satisfy the waiter, so it is still ours to take.
    EXPECT_EQ(WaitForSingleObject(done, 20), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(s1, 0), WAIT_OBJECT_0);
    // Now the other half arrives alone, since s1's count was just taken back. The waiter may
    // return only after the next release of s1, when both counts are there together.
    ReleaseSemaphore(s2, 1, nullptr);
    EXPECT_EQ(WaitForSingleObject(done, 20), WAIT_TIMEOUT);
    ReleaseSemaphore(s1, 1, nullptr);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s1, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(s2, 0), WAIT_TIMEOUT);
}

// Pairs taken by wait-all race singles taken one by one: neither resource is
// ever held twice, and every count comes back.
TEST(WaitAll, AtomicUnderContention)
{
    HandleGuard a(CreateSemaphoreW(nullptr, 1, 1, nullptr));
    HandleGuard b(CreateSemaphoreW(nullptr, 1, 1, nullptr));
    std::atomic<int> holdA{0};
    std::atomic<int> holdB{0};
    std::atomic<bool> broken{false};
    constexpr int kRounds = 200;
    // Three threads start per unit: 8 hardware threads give 4 units and 12 threads. A reported 0
    // is raised to 2 units, and 32 is cut to 6.
    unsigned const perKind = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 6u);
    auto take = [&](std::atomic<int>& hold) {
        // The counter holds the number of current owners, so any value but 1 after the increment
        // means two threads got the same semaphore.
        if (++hold != 1)
            broken = true;
    };
    auto give = [&](std::atomic<int>& hold, HANDLE s) {
        // The counter must drop before the release. The other way round, the next owner could
        // count itself in while this one still shows and report a false double hold.
        --hold;
        ReleaseSemaphore(s, 1, nullptr);
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < perKind; ++t) {
        threads.emplace_back([&] {
            HANDLE const both[] = {a, b};
            for (int i = 0; i < kRounds; ++i) {
                // A failed ASSERT inside the lambda leaves only this thread's function; the other
                // threads run on and are still joined.
                ASSERT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
                take(holdA);
                take(holdB);
                give(holdB, b);
                give(holdA, a);
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_EQ(WaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
                take(holdA);
                give(holdA, a);
            }
        });
        threads.emplace_back([&] {
            // The order is the reverse of the wait-all array, so index 0 means b here, and the
            // counter and handle are chosen to match.
            HANDLE const mixed[] = {b, a};
            for (int i = 0; i < kRounds; ++i) {
                DWORD const r = WaitForMultipleObjects(2, mixed, FALSE, INFINITE);
                ASSERT_LE(r, WAIT_OBJECT_0 + 1);
                auto& hold = r == WAIT_OBJECT_0 ? holdB : holdA;
                take(hold);
                give(hold, r == WAIT_OBJECT_0 ? b.get() : a.get());
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(broken.load());
    // Both semaphores must be back at 1. A count lost during the race would make this zero-timeout
    // wait fail.
    HANDLE const both[] = {a, b};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
}

TEST(WaitAll, SameObjectTwiceIsRefused)
{
    HandleGuard e(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE copy = nullptr;
    // The copy is a different handle value for the same event, so refusing the pair takes a
    // comparison of objects, not of handles.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    HandleGuard guard(copy);
    HANDLE const handles[] = {e, copy};
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Wait-any accepts it and reports the first.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0);
}

TEST(WaitAll, OwnedMutexCountsAsSignalledAndReportsAbandonment)
{
    HandleGuard m(CreateMutexW(nullptr, FALSE, nullptr));
    HandleGuard e(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    // The thread ends while owning the mutex, which abandons it. The join makes sure this has
    // happened before the wait below.
    std::thread([&] { WaitForSingleObject(m, 0); }).join();
    HANDLE const handles[] = {e, m};
    // The result carries the index of the abandoned mutex, 1 in this array. Abandonment is
    // reported once; the next wait only deepens the ownership, hence the two releases at the end.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_ABANDONED_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_OBJECT_0); // recursion
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
}

TEST(TimedWaits, TimeOutNoEarlierThanAsked)
{
    HandleGuard e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HandleGuard e2(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE const both[] = {e, e2};
    for (DWORD ms : {20u, 45u}) {
        // The start is read before the call, so the measured span covers the whole wait and can
        // only be longer than it. Only the lower bound is checked, as a busy machine may wake the
        // thread late.
        auto const start = Clock::now();
        EXPECT_EQ(WaitForSingleObject(e, ms), WAIT_TIMEOUT);
        EXPECT_GE(Clock::now() - start, milliseconds(ms));
        auto const start2 = Clock::now();
        EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, ms), WAIT_TIMEOUT);
        EXPECT_GE(Clock::now() - start2, milliseconds(ms));
        auto const start3 = Clock::now();
        Sleep(ms);
        EXPECT_GE(Clock::now() - start3, milliseconds(ms));
        auto const start4 = Clock::now();
        EXPECT_EQ(SleepEx(ms, TRUE), 0u);
        EXPECT_GE(Clock::now() - start4, milliseconds(ms));
    }
}

TEST(TimedWaits, InfiniteWaitEndsWhenSignalled)
{
    HandleGuard e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread setter([&] { SetEvent(e); });
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    setter.join();
}

TEST(SignalAndWait, SignalsThenWaits)
{
    // Owned by this thread from creation, so the other thread cannot get past its wait until the
    // combined call releases the mutex.
    HandleGuard m(CreateMutexW(nullptr, TRUE, nullptr));
    HandleGuard e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HandleGuard done(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    DWORD got = 0;
    std::thread other([&] {
        got = WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
        SetEvent(done);
    });
    EXPECT_EQ(SignalObjectAndWait(m, done, INFINITE, FALSE), WAIT_OBJECT_0);
    other.join();
    EXPECT_EQ(got, WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_EQ(SignalObjectAndWait(m, e, 0, FALSE), WAIT_FAILED); // no longer ours
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // The call sets the auto-reset event and then consumes that same signal, so a zero timeout is
    // enough.
    EXPECT_EQ(SignalObjectAndWait(e, e, 0, FALSE), WAIT_OBJECT_0);
}

} // namespace
