/*
 * Checks unnamed events, mutexes and semaphores, first step by step on one thread, then with
 * blocked waiters, and last under contention. A timeout of 0 serves as a probe that returns at
 * once, but a successful probe also takes the signal, the ownership or the count, so the order of
 * the checks matters. The contention tests share a pattern: each thread enters, raises a
 * high-water mark through RaiseTo, counts and leaves. Results written by other threads are read
 * only after a join.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "handle_guard.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/wait.h"

namespace {

// Twice the processors, kept within 4 to 16: 4 give 8, 32 give 16, and the 0 that stands for an
// unknown number gives 4.
unsigned ThreadCount() { return std::clamp(std::thread::hardware_concurrency() * 2, 4u, 16u); }

// Keeps the largest value that any thread has reported. A failed exchange loads the current value
// into seen, so the loop ends either with now stored or with a value at least as large already
// there.
void RaiseTo(std::atomic<int>& worst, int now)
{
    int seen = worst.load();
    while (now > seen && !worst.compare_exchange_weak(seen, now)) {
    }
}

TEST(Events, ManualResetReleasesEveryWaitAndStaysSet)
{
    HandleGuard e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(e.get(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(Events, AutoResetReleasesOneWait)
{
    // Starts set, so the first wait passes and resets it for the second.
    HandleGuard e(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(SetEvent(e)); // setting twice is still one signal
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(Events, PulseWithoutWaitersLeavesTheEventReset)
{
    for (BOOL manual : {TRUE, FALSE}) {
        // Starts set in both rounds, so the timeout shows that the pulse cleared it, manual reset
        // or not.
        HandleGuard e(CreateEventW(nullptr, manual, TRUE, nullptr));
        ASSERT_TRUE(PulseEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    }
}

TEST(Events, SetWakesABlockedWaiter)
{
    HandleGuard e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    DWORD result = 0;
    std::thread waiter([&] { result = WaitForSingleObject(e, INFINITE); });
    // May run before the waiter blocks. The event then stays set and the wait passes at once, with
    // the same result.
    ASSERT_TRUE(SetEvent(e));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT); // consumed by the waiter
}

TEST(Events, ManualResetWakesEveryBlockedWaiter)
{
    HandleGuard e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (unsigned t = 0; t < ThreadCount(); ++t) {
        waiters.emplace_back([&] {
            if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0)
                ++woken;
        });
    }
    // Threads that come to the wait later pass as well, because the event is never reset; the
    // count does not depend on timing.
    ASSERT_TRUE(SetEvent(e));
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), static_cast<int>(ThreadCount()));
}

// An auto-reset event used as a lock by many threads: one inside at a time,
// and no release is lost.
TEST(Events, AutoResetUnderContentionAdmitsOneAtATime)
{
    // Set means free: a wait takes the lock and resets the event, SetEvent gives it back.
    HandleGuard e(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    std::atomic<int> inside{0};
    std::atomic<int> worst{0};
    int total = 0;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < ThreadCount(); ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // A failed ASSERT only leaves this thread's function. The others go on, and the
                // total at the end comes out short.
                ASSERT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
                RaiseTo(worst, ++inside);
                ++total; // guarded by the event alone
                --inside;
                ASSERT_TRUE(SetEvent(e));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(worst.load(), 1);
    // With 8 threads this is 2400; two threads inside together could lose an increment of the
    // plain int.
    EXPECT_EQ(total, static_cast<int>(ThreadCount()) * kRounds);
}

TEST(Mutexes, OwnerMayTakeItAgainAndMustReleaseEachTime)
{
    HandleGuard m(CreateMutexW(nullptr, TRUE, nullptr));
    // The creation already made this thread the owner, so this is the second hold, and the third
    // release has nothing left to give back.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST(Mutexes, OtherThreadCannotTakeOrRelease)
{
    HandleGuard m(CreateMutexW(nullptr, TRUE, nullptr));
    DWORD waited = 0;
    BOOL released = TRUE;
    DWORD error = 0;
    std::thread other([&] {
        waited = WaitForSingleObject(m, 20);
        released = ReleaseMutex(m);
        // The last error belongs to the thread, so it has to be read in here and carried out.
        error = GetLastError();
    });
    other.join();
    EXPECT_EQ(waited, WAIT_TIMEOUT);
    EXPECT_FALSE(released);
    EXPECT_EQ(error, ERROR_NOT_OWNER);
    EXPECT_TRUE(ReleaseMutex(m));
}

TEST(Mutexes, ThreadThatEndsHoldingItAbandonsIt)
{
    HandleGuard m(CreateMutexW(nullptr, FALSE, nullptr));
    std::thread owner([&] {
        ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); // held twice, released never
    });
    owner.join();
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
    // The abandoned mutex now belongs to us, once, and is no longer abandoned.
    EXPECT_TRUE(ReleaseMutex(m));
    // Both holds of the dead thread are gone; the wait that took the mutex over counts as one.
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
}

TEST(Mutexes, BlockedWaiterGetsItAbandonedWhenTheOwnerEnds)
{
    HandleGuard m(CreateMutexW(nullptr, FALSE, nullptr));
    HandleGuard owned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HandleGuard leave(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Takes the mutex, reports it, and stays alive until told to leave, so its end comes after the
    // waiter thread has been started.
    std::thread owner([&] {
        ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        SetEvent(owned);
        WaitForSingleObject(leave, INFINITE);
    });
    // The waiter must not start earlier: it could take the free mutex and get WAIT_OBJECT_0.
    ASSERT_EQ(WaitForSingleObject(owned, INFINITE), WAIT_OBJECT_0);
    DWORD result = 0;
    std::thread waiter([&] {
        result = WaitForSingleObject(m, INFINITE);
        // Gives the mutex back, so that this thread does not abandon it in turn.
        ReleaseMutex(m);
    });
    SetEvent(leave);
    owner.join();
    waiter.join();
    EXPECT_EQ(result, WAIT_ABANDONED_0);
}

TEST(Mutexes, UnderContentionOneOwnerAtATime)
{
    HandleGuard m(CreateMutexW(nullptr, FALSE, nullptr));
    std::atomic<int> inside{0};
    std::atomic<int> worst{0};
    int total = 0;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < ThreadCount(); ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
                // Taken twice in each round, so the first release below must keep the other
                // threads out and only the second lets one in.
                ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
                RaiseTo(worst, ++inside);
                ++total;
                --inside;
                ASSERT_TRUE(ReleaseMutex(m));
                ASSERT_TRUE(ReleaseMutex(m));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(worst.load(), 1);
    EXPECT_EQ(total, static_cast<int>(ThreadCount()) * kRounds);
}

TEST(Semaphores, CountsAndTheMaximum)
{
    // One of three: releasing 2 reports 1 and fills it, one more would make 4 and is refused
    // without changing the count, so exactly three waits pass.
    HandleGuard s(CreateSemaphoreW(nullptr, 1, 3, nullptr));
    LONG previous = -1;
    ASSERT_TRUE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(previous, 1);
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
    // Reports 1, the count left by the release just above, after the waits had brought it to 0.
    ASSERT_TRUE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(previous, 1);
}

TEST(Semaphores, InvalidArgumentsAreRefused)
{
    struct Case {
        LONG initial, maximum;
    };
    // A negative start, a start above the maximum, a maximum of zero and a negative one.
    for (Case c : {Case{-1, 5}, Case{6, 5}, Case{0, 0}, Case{0, -3}}) {
        SetLastError(0);
        EXPECT_EQ(CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr), nullptr) << c.initial << "/" << c.maximum;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The high maximum leaves plenty of room, so the refusals below are due to the number
    // released.
    HandleGuard s(CreateSemaphoreW(nullptr, 0, 1000000, nullptr));
    for (LONG bad : {0, -1}) {
        SetLastError(0);
        EXPECT_FALSE(ReleaseSemaphore(s, bad, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(Semaphores, UnderContentionTheCountIsNeverExceeded)
{
    constexpr LONG kSlots = 3;
    HandleGuard s(CreateSemaphoreW(nullptr, kSlots, kSlots, nullptr));
    std::atomic<int> inside{0};
    std::atomic<int> worst{0};
    // Atomic, unlike in the mutex test, since up to three threads may be inside at once.
    std::atomic<int> total{0};
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < ThreadCount(); ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_EQ(WaitForSingleObject(s, INFINITE), WAIT_OBJECT_0);
                RaiseTo(worst, ++inside);
                ++total;
                --inside;
                LONG previous = -1;
                ASSERT_TRUE(ReleaseSemaphore(s, 1, &previous));
                // The thread's own count is still out when it releases, so the count before can
                // only be 0, 1 or 2.
                ASSERT_GE(previous, 0);
                ASSERT_LT(previous, kSlots);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_LE(worst.load(), kSlots);
    EXPECT_EQ(total.load(), static_cast<int>(ThreadCount()) * kRounds);
    // Every count came back.
    for (LONG i = 0; i < kSlots; ++i)
        EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    // A fourth success would mean that a count had been made up along the way.
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
}

// Waiters that time out as they are released, and threads that end right
// after a wait a releaser is still waking: no count is lost or taken twice,
// and a release of more waiters than one wake-up round holds reaches them all.
TEST(Semaphores, ReleasesReachWaitersThatTimeOutAndEnd)
{
    // The maximum is far out of reach: at most 40 rounds of 8 releasers with 12 each, or 3840, so
    // no release is refused for being too many.
    HandleGuard s(CreateSemaphoreW(nullptr, 0, 1 << 30, nullptr));
    constexpr int kRounds = 40;
    constexpr LONG kBatches[] = {1, 3, 8, 9, 12};
    std::atomic<long> released{0};
    std::atomic<long> taken{0};
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < ThreadCount() + 4; ++t) {
            threads.emplace_back([&, t] {
                for (DWORD timeout = 0; timeout < 3; ++timeout) {
                    // Each thread goes through the timeouts 0, 1 and 2 ms from a different start,
                    // for example 1, 2, 0 for t = 1, so that some waits run out just as a release
                    // arrives.
                    DWORD const r = WaitForSingleObject(s, (timeout + t) % 3);
                    ASSERT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_TIMEOUT) << r;
                    if (r == WAIT_OBJECT_0)
                        ++taken;
                }
            });
        }
        for (unsigned t = 0; t < ThreadCount() / 2; ++t) {
            threads.emplace_back([&, t] {
                // Moves through the batch sizes by thread and round: t = 3 in round 4 gives 7 % 5
                // = 2, a batch of 8.
                LONG const n = kBatches[(t + static_cast<unsigned>(round)) % std::size(kBatches)];
                ASSERT_TRUE(ReleaseSemaphore(s, n, nullptr));
                // Added after the release, so it can lag behind taken for a moment; the two are
                // compared only after every join.
                released += n;
            });
        }
        for (auto& t : threads)
            t.join();
    }
    // Drains what no waiter took. Each released count must then appear once, as taken or as left:
    // a lost one makes the sum too small, one taken twice too large.
    long left = 0;
    while (WaitForSingleObject(s, 0) == WAIT_OBJECT_0)
        ++left;
    EXPECT_EQ(taken.load() + left, released.load());
}

} // namespace
