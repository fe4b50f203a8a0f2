#pragma once
// Waits on what has no event to wait on: polls, capped only so that a broken
// build fails instead of hanging.

#include <chrono>
#include <thread>

namespace halcyra_test {

// The pause between two looks: a yield for the first hundred, so that a
// quick change is seen at once, then a millisecond's sleep, so that a long
// wait does not keep a processor busy that the server under test needs (a
// sanitised server may take seconds).
class PollPause {
public:
    void operator()()
    {
        if (m_looks < 100) {
            ++m_looks;
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    int m_looks = 0;
};

// Looks until the condition holds, for 30 seconds at most.
template <class Condition>
bool WaitUntil(Condition condition)
{
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    PollPause pause;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        pause();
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
