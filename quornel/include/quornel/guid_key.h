#pragma once
// A GUID as the key of a hash table: its 16 bytes held in the entry itself,
// so a look-up compares two words instead of two texts on the heap. A GUID's
// text is made from its bytes, so equal keys are equal GUIDs.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "qe/guid.h"

namespace velix::network {

struct CGuidKey {
    explicit CGuidKey(qe::CGuid const& guid)
    {
        GUID const g = guid.GetGuid();
        low = (std::uint64_t{g.Data1} << 32) | (std::uint64_t{g.Data2} << 16) | g.Data3;
        for (std::uint8_t const byte : g.Data4)
            high = (high << 8) | byte;
    }
    bool operator==(CGuidKey const& other) const { return low == other.low && high == other.high; }

    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

struct CGuidKeyHash {
    std::size_t operator()(CGuidKey const& key) const noexcept
    {
        return std::hash<std::uint64_t>{}(key.low ^ (key.high * 0x9E3779B97F4A7C15ull));
    }
};

} // namespace velix::network
