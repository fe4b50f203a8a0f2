#pragma once
// Waits on what has no event to wait on: polls, capped only so that a broken
// build fails instead of hanging.

#include <chrono>
#include <thread>

namespace halcyra_test {

// Yields between looks, for 30 seconds at most.
template <class Condition>
bool WaitUntil(Condition condition)
{
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Looks every 10 ms, for a minute at most: start-up on a sanitised build is
// slow.
template <class Condition>
bool PollUntil(Condition condition)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace halcyra_test
