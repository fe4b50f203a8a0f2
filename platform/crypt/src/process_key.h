#pragma once
// The key material of same-process memory protection and the filter of the
// blocks this process protected. Both live in one private mapping: the first
// page holds the keys and is locked in memory, the rest is the filter; the
// whole mapping stays out of core dumps and reads as zeros in a forked child,
// which then makes keys of its own.

#include <cstddef>
#include <cstdint>

namespace platform::detail {

struct ProcessKeys {
    std::uint8_t cipher[32]; // AES-256
    std::uint8_t iv[16];     // the fixed initial vector of CBC
    std::uint8_t digest[32]; // HMAC-SHA-256 of protected blocks
};

// This process's keys, made on first use; null when the mapping or random
// bytes cannot be had.
ProcessKeys const* CurrentProcessKeys();

// The filter: one bit array of FilterBits bits, written and read atomically.
inline constexpr std::size_t kFilterBits = std::size_t{1} << 23;
std::uint64_t* FilterWords();

// For tests: where the keys live and whether the page is locked in memory.
void const* ProcessKeyPage();
bool ProcessKeyPageLocked();

} // namespace platform::detail
