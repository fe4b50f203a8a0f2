#pragma once
// The made-up ids of the transport tests: a GUID of its own for each number.

#include <cstdint>

#include "platform/com.h"

namespace quornel_test {

inline GUID Guid(std::uint32_t n, std::uint16_t kind = 0x1111)
{
    return GUID{n, kind, 0x2222, {1, 2, 3, 4, 5, 6, 7, static_cast<unsigned char>(n)}};
}

} // namespace quornel_test
