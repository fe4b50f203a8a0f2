#pragma once
// How the ZEMP fuzz targets read their input: a sequence of frames, each a
// 16-bit little-endian length and that many bytes; what is left after the last
// whole record is one more frame.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zemp_fuzz {

inline std::vector<std::vector<std::uint8_t>> Frames(std::uint8_t const* data, std::size_t size)
{
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t pos = 0;
    while (size - pos >= 2) {
        std::size_t const length = data[pos] | (std::size_t{data[pos + 1]} << 8);
        if (size - pos - 2 < length)
            break;
        frames.emplace_back(data + pos + 2, data + pos + 2 + length);
        pos += 2 + length;
    }
    if (pos < size)
        frames.emplace_back(data + pos, data + size);
    return frames;
}

} // namespace zemp_fuzz
