#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "handle_guard.h"
#include "patience.h"
#include "platform/sync.h"
#include "platform/systime.h"
#include "platform/test_clock.h"
#include "platform/wait.h"
#include "platform/waitable_timer.h"

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// 2030-01-01T00:00:00Z
constexpr std::int64_t kWallStart = 1'893'456'000;
// Far above what a wake-up takes on a loaded machine.
constexpr auto kPrompt = std::chrono::milliseconds(kPatienceMs);
// The waits' own time-outs, far above kPrompt: a waiter that its time-out
// woke instead of a move of the clock is told apart.
constexpr DWORD kWaitTimeoutMs = 5 * kPatienceMs;

LARGE_INTEGER RelativeSeconds(LONGLONG seconds)
{
    LARGE_INTEGER due{};
    due.QuadPart = -seconds * 10'000'000;
    return due;
}

class TestClock : public ::testing::Test {
protected:
    void SetUp() override { platform::UseTestClock(kWallStart * kSecond + 250'000'000); }
    void TearDown() override { platform::UseSystemClocks(); }
};

TEST_F(TestClock, WallClockReadersFollowItAndTheSystemClockComesBack)
{
    SYSTEMTIME st{};
    GetSystemTime(&st);
    EXPECT_EQ(st.wYear, 2030);
    EXPECT_EQ(st.wHour, 0);
    EXPECT_EQ(st.wSecond, 0);
    EXPECT_EQ(st.wMilliseconds, 250);
    EXPECT_EQ(_time64(nullptr), kWallStart);
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    long long const ticks = static_cast<long long>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) |
                                                   ft.dwLowDateTime);
    EXPECT_EQ(ticks, (kWallStart + 11'644'473'600LL) * 10'000'000 + 2'500'000);

    // A step of 150 s, then the wall clock set back an hour and forward a day.
    ASSERT_TRUE(platform::AdvanceTestClock(150 * kSecond));
    EXPECT_EQ(_time64(nullptr), kWallStart + 150);
    std::int64_t const mono = platform::TimerClockNow();
    ASSERT_TRUE(platform::SetTestWallClock((kWallStart - 3600) * kSecond));
    EXPECT_EQ(_time64(nullptr), kWallStart - 3600);
    ASSERT_TRUE(platform::SetTestWallClock((kWallStart + 86400) * kSecond));
    EXPECT_EQ(_time64(nullptr), kWallStart + 86400);
    EXPECT_EQ(platform::TimerClockNow(), mono); // setting the wall clock moves no timer
    EXPECT_FALSE(platform::AdvanceTestClock(-1));

    platform::UseSystemClocks();
    EXPECT_FALSE(platform::IsTestClock());
    EXPECT_FALSE(platform::AdvanceTestClock(kSecond));
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    long long const read = _time64(nullptr);
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(read, static_cast<long long>(before.tv_sec));
    EXPECT_LE(read, static_cast<long long>(after.tv_sec));
}

TEST_F(TestClock, WaitersOnATimerWakeWhenTheClockPassesItsDueTime)
{
    HandleGuard timer(CreateWaitableTimerW(nullptr, TRUE, nullptr));
    HandleGuard never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    LARGE_INTEGER const due = RelativeSeconds(60);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, TRUE));

    // Both wait forms: on the timer alone and on an event and the timer.
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    std::vector<DWORD> results(4, 0);
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            HANDLE const handles[] = {never, timer};
            results[i] = i % 2 ? WaitForSingleObject(timer, kWaitTimeoutMs)
                               : WaitForMultipleObjectsEx(2, handles, FALSE, kWaitTimeoutMs, FALSE) - 1;
            ++woken;
        });
    }
    ASSERT_TRUE(platform::WaitForTestClockWaiters(4, kPatienceMs));
    ASSERT_TRUE(platform::AdvanceTestClock(59 * kSecond));
    EXPECT_EQ(WaitForSingleObject(timer, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(platform::WaitForTestClockWaiters(4, kPatienceMs));
    EXPECT_EQ(woken.load(), 0);
    ASSERT_TRUE(platform::AdvanceTestClock(kSecond));
    // Woken by the move, not by their own time-out, which would find the
    // timer due as well.
    auto const giveUp = std::chrono::steady_clock::now() + kPrompt;
    while (woken.load() < 4 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    EXPECT_EQ(woken.load(), 4);
    for (auto& w : waiters)
        w.join();
    for (DWORD r : results)
        EXPECT_EQ(r, WAIT_OBJECT_0);
}

TEST_F(TestClock, PeriodicTimerMissedPeriodsSignalOnceAndTheWallClockMovesNoTimer)
{
    HandleGuard timer(CreateWaitableTimerW(nullptr, FALSE, nullptr));
    LARGE_INTEGER const due = RelativeSeconds(10);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 10'000, nullptr, nullptr, FALSE));
    ASSERT_TRUE(platform::SetTestWallClock((kWallStart + 3600) * kSecond));
    EXPECT_EQ(WaitForSingleObject(timer, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(platform::AdvanceTestClock(35 * kSecond)); // due at 10, 20, 30
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(timer, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(platform::AdvanceTestClock(5 * kSecond)); // the next one at 40
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
}

// Waiters re-arm their own timers while one thread moves the clock and others
// read it; every wait must end by a move, none may be missed (a lost wake-up
// hangs the test) and the wall clock never runs backwards.
TEST_F(TestClock, ManyThreadsWaitReadAndMoveTheClockAtOnce)
{
    constexpr int kWaiters = 4;
    constexpr int kRounds = 50;
    std::atomic<int> finished{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&] {
            HandleGuard timer(CreateWaitableTimerW(nullptr, FALSE, nullptr));
            for (int r = 0; r < kRounds; ++r) {
                LARGE_INTEGER const due = RelativeSeconds(1);
                auto const begun = std::chrono::steady_clock::now();
                if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) ||
                    WaitForSingleObject(timer, kWaitTimeoutMs) != WAIT_OBJECT_0 ||
                    std::chrono::steady_clock::now() - begun > kPrompt) {
                    failed = true;
                    break;
                }
            }
            ++finished;
        });
    }
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            long long last = 0;
            while (finished.load() < kWaiters) {
                long long const now = _time64(nullptr);
                if (now < last)
                    failed = true;
                last = now;
            }
        });
    }
    while (finished.load() < kWaiters) {
        platform::AdvanceTestClock(kSecond / 4);
        std::this_thread::yield();
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(failed.load());
}

} // namespace
