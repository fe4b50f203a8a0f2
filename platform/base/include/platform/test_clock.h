#pragma once
// The clocks of this process: the wall clock (GetSystemTime, GetLocalTime,
// GetSystemTimeAsFileTime, _time64) and the monotonic clock that waitable
// timers count on. By default both are the system's. A test may switch to a
// test clock that moves only when told, so that minutes of timer behaviour
// take no real time; waits on timers wake when it is moved past their due
// time. Time-outs of waits and the tick counts stay on the system's clock.
//
// Switch clocks only while no waitable timer is armed: an armed timer keeps
// counting on the clock it was armed on.

#include <cstdint>

namespace platform {

// Starts the test clock: the wall clock reads wallUnixNs (nanoseconds since
// 1970-01-01 UTC), the timers' monotonic clock starts where the system's
// stands now.
void UseTestClock(std::int64_t wallUnixNs);
// Back to the system's clocks.
void UseSystemClocks();
bool IsTestClock();

// Moves both test clocks forward; waiters on timers due by then wake.
// Ignored (false) while the system's clocks are in use or for a negative step.
bool AdvanceTestClock(std::int64_t nanoseconds);
// Sets the test wall clock alone, back or forward, as an administrator
// setting the time would; the monotonic clock does not move. False while the
// system's clocks are in use.
bool SetTestWallClock(std::int64_t wallUnixNs);

// The wall clock in nanoseconds since 1970-01-01 UTC.
std::int64_t WallClockNow();
// The monotonic clock of waitable timers, in nanoseconds.
std::int64_t TimerClockNow();

// The kernel's hook, run after every move of the test clock (not under any
// lock of the clock); one listener per process.
void SetTestClockListener(void (*listener)());

} // namespace platform
