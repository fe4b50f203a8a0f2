#pragma once
// What the tests that seed a private slapd share: the port under which the
// endpoint map sends the directory store to the slapd's socket, and the ids
// the store gives the seeded objects.

#include <cstdint>
#include <string>

namespace meridot_test {

inline constexpr std::uint32_t kLocalPort = 389;

// Guid(3): the organisational unit Sales.
inline std::wstring const kSales = L"{00000003-0000-0000-0000-00000000005a}";

} // namespace meridot_test
