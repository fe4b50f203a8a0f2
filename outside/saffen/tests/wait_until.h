#pragma once
// Waiting for what a service's own threads, or the database, bring about:
// polled in short steps until a deadline far beyond what it takes on a
// loaded machine, never for a fixed time.

#include <chrono>
#include <thread>

namespace saffen_test {

// True once ready() holds; false when it still does not at the deadline.
template <class Ready>
bool WaitUntil(Ready ready, std::chrono::seconds limit = std::chrono::seconds(120))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return ready();
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // between polls
    }
    return true;
}

} // namespace saffen_test
