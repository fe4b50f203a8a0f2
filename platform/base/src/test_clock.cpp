#include "platform/test_clock.h"

#include <atomic>
#include <ctime>
#include <mutex>

namespace platform {

namespace {

std::int64_t Read(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct TestClock {
    std::mutex lock;
    // Read without the lock on every clock call, so the system path costs
    // one load.
    std::atomic<bool> active{false};
    std::int64_t wall = 0;
    std::int64_t monotonic = 0;
    std::atomic<void (*)()> listener{nullptr};
};

TestClock& State()
{
    // Never destroyed: clock reads may come from threads that outlive statics.
    static auto* state = new TestClock;
    return *state;
}

void Notify()
{
    if (auto* listener = State().listener.load(std::memory_order_acquire))
        listener();
}

} // namespace

void UseTestClock(std::int64_t wallUnixNs)
{
    TestClock& s = State();
    {
        std::lock_guard guard(s.lock);
        s.wall = wallUnixNs;
        s.monotonic = Read(CLOCK_MONOTONIC);
        s.active.store(true, std::memory_order_release);
    }
    Notify();
}

void UseSystemClocks()
{
    TestClock& s = State();
    {
        std::lock_guard guard(s.lock);
        s.active.store(false, std::memory_order_release);
    }
    Notify();
}

bool IsTestClock() { return State().active.load(std::memory_order_acquire); }

bool AdvanceTestClock(std::int64_t nanoseconds)
{
    TestClock& s = State();
    if (nanoseconds < 0)
        return false;
    {
        std::lock_guard guard(s.lock);
        if (!s.active.load(std::memory_order_relaxed))
            return false;
        s.wall += nanoseconds;
        s.monotonic += nanoseconds;
    }
    Notify();
    return true;
}

bool SetTestWallClock(std::int64_t wallUnixNs)
{
    TestClock& s = State();
    {
        std::lock_guard guard(s.lock);
        if (!s.active.load(std::memory_order_relaxed))
            return false;
        s.wall = wallUnixNs;
    }
    // Nothing counts on the wall clock's steps, but a listener may look.
    Notify();
    return true;
}

std::int64_t WallClockNow()
{
    TestClock& s = State();
    if (s.active.load(std::memory_order_acquire)) {
        std::lock_guard guard(s.lock);
        if (s.active.load(std::memory_order_relaxed))
            return s.wall;
    }
    return Read(CLOCK_REALTIME);
}

std::int64_t TimerClockNow()
{
    TestClock& s = State();
    if (s.active.load(std::memory_order_acquire)) {
        std::lock_guard guard(s.lock);
        if (s.active.load(std::memory_order_relaxed))
            return s.monotonic;
    }
    return Read(CLOCK_MONOTONIC);
}

void SetTestClockListener(void (*listener)()) { State().listener.store(listener, std::memory_order_release); }

} // namespace platform
