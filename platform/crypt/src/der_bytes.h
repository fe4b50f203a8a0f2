#pragma once
// What an OpenSSL i2d_ function encodes, as bytes: the first call measures,
// the second writes. Nothing when the encoding fails.

#include <cstddef>
#include <vector>

#include "platform/types.h"

namespace platform::detail {

template <class F>
std::vector<BYTE> Der(F encode)
{
    int const n = encode(nullptr);
    if (n <= 0)
        return {};
    std::vector<BYTE> out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    encode(&p);
    return out;
}

} // namespace platform::detail
