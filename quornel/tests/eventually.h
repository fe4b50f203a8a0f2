#pragma once
// Waiting for what another thread or process brings about, until a deadline
// far beyond what it takes on a loaded machine; never to let a fixed time
// pass.

#include <chrono>
#include <functional>
#include <thread>

namespace quornel_test {

// The bound of a wait on an event that another thread sets, in milliseconds.
inline constexpr unsigned kPatienceMs = 60'000;

// True once the condition holds, polled every millisecond or so; false when
// it still does not after kPatienceMs.
inline bool Eventually(std::function<bool()> const& condition)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace quornel_test
