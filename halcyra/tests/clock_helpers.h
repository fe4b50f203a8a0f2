#pragma once
// The test clock in seconds, and the system's clocks back when a test that
// switched to it ends.

#include <cstdint>

#include "platform/test_clock.h"

namespace halcyra_test {

// The test clock counts nanoseconds.
inline constexpr std::int64_t kSecond = 1000000000LL;

struct SystemClocksAtEnd {
    ~SystemClocksAtEnd() { platform::UseSystemClocks(); }
};

} // namespace halcyra_test
