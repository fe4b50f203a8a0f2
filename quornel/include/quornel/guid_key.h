#pragma once
// GUIDs as hash keys, for the tables a server keeps per open session (tens of
// thousands of entries, looked up on every request). A key holds the GUID's
// 16 bytes, so a look-up compares two words instead of two texts on the heap;
// a GUID's text is made from its bytes, so equal keys are equal GUIDs.
// CGuidMap keeps each entry in its slot (open addressing, linear probing), so
// a look-up in a table far larger than the processor's caches reads one or
// two cache lines where a table of linked nodes follows three or four
// pointers to cold memory.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "qe/guid.h"

namespace velix::network {

struct CGuidKey {
    CGuidKey() = default;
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

// Every bit of the GUID reaches the low bits a table of a power of two
// slots uses: made-up GUIDs differ in a few bytes only.
struct CGuidKeyHash {
    std::size_t operator()(CGuidKey const& key) const noexcept
    {
        std::uint64_t x = key.low * 0x9E3779B97F4A7C15ull ^ key.high;
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDull;
        x ^= x >> 33;
        x *= 0xC4CEB9FE1A85EC53ull;
        x ^= x >> 33;
        return static_cast<std::size_t>(x);
    }
};

// A map from GUID keys to values. A pointer to a value holds until the next
// Insert or Erase, which may move entries. At most half the slots are used;
// the table grows and never shrinks.
template <class V>
class CGuidMap {
public:
    V* Find(CGuidKey const& key) { return const_cast<V*>(static_cast<CGuidMap const*>(this)->Find(key)); }
    V const* Find(CGuidKey const& key) const
    {
        if (m_slots.empty())
            return nullptr;
        for (std::size_t i = Home(key);; i = Next(i)) {
            Slot const& slot = m_slots[i];
            if (!slot.used)
                return nullptr;
            if (slot.key == key)
                return &slot.value;
        }
    }

    // The value under the key, and whether it was added: a key already there
    // keeps its value.
    std::pair<V*, bool> Insert(CGuidKey const& key, V value)
    {
        if ((m_size + 1) * 2 > m_slots.size())
            Grow();
        std::size_t i = Home(key);
        for (; m_slots[i].used; i = Next(i)) {
            if (m_slots[i].key == key)
                return {&m_slots[i].value, false};
        }
        Slot& slot = m_slots[i];
        slot.key = key;
        slot.value = std::move(value);
        slot.used = true;
        ++m_size;
        return {&slot.value, true};
    }

    // Whether the key was there.
    bool Erase(CGuidKey const& key)
    {
        if (m_slots.empty())
            return false;
        std::size_t hole = Home(key);
        for (;; hole = Next(hole)) {
            if (!m_slots[hole].used)
                return false;
            if (m_slots[hole].key == key)
                break;
        }
        // Later entries of the run that may live in the hole move back into
        // it, so that no look-up meets a free slot before its entry.
        for (std::size_t j = Next(hole); m_slots[j].used; j = Next(j)) {
            std::size_t const home = Home(m_slots[j].key);
            bool const staysPut = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
            if (staysPut)
                continue;
            m_slots[hole].key = m_slots[j].key;
            m_slots[hole].value = std::move(m_slots[j].value);
            hole = j;
        }
        m_slots[hole].used = false;
        m_slots[hole].value = V();
        --m_size;
        return true;
    }

    std::size_t Size() const { return m_size; }

private:
    struct Slot {
        CGuidKey key;
        V value{};
        bool used = false;
    };

    std::size_t Home(CGuidKey const& key) const { return CGuidKeyHash{}(key) & (m_slots.size() - 1); }
    std::size_t Next(std::size_t i) const { return (i + 1) & (m_slots.size() - 1); }

    void Grow()
    {
        std::vector<Slot> old(m_slots.empty() ? 16 : m_slots.size() * 2);
        old.swap(m_slots);
        for (Slot& slot : old) {
            if (!slot.used)
                continue;
            std::size_t i = Home(slot.key);
            while (m_slots[i].used)
                i = Next(i);
            m_slots[i].key = slot.key;
            m_slots[i].value = std::move(slot.value);
            m_slots[i].used = true;
        }
    }

    std::vector<Slot> m_slots;
    std::size_t m_size = 0;
};

} // namespace velix::network
