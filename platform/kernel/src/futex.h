#pragma once
// Futex words: the one blocking primitive under every wait. A word in a shared
// mapping is woken across processes; a private one only inside this process.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform::kernel {

struct FutexWatch {
    std::atomic<std::uint32_t>* word;
    std::uint32_t expected;
    bool shared;
};

// Blocks while every watched word still holds its expected value, until a wake
// or the monotonic deadline in nanoseconds (INT64_MAX: none). May return early.
void FutexWait(FutexWatch const* watches, std::size_t count, std::int64_t deadline);

void FutexWakeAll(std::atomic<std::uint32_t>& word, bool shared);

// Nanoseconds on CLOCK_MONOTONIC.
std::int64_t MonotonicNow();

// now + milliseconds, INT64_MAX for INFINITE.
std::int64_t DeadlineAfter(std::uint32_t milliseconds);

} // namespace platform::kernel
