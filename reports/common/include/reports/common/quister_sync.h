#pragma once
// The lock's synchronisation data as the directory holds them, read with
// its length checked: checksum (4 bytes), 4 unused, the FILETIME of the last
// synchronisation (8), the entry count n (4), then n entries of 136 bytes:
// a SID in 68 zero-padded bytes and a 68-byte identifier record.

#include <cstddef>
#include <cstdint>

#include "reports/common/plugin_support.h"

namespace reports {

inline constexpr std::size_t kQuisterSyncHeader = 20;
inline constexpr std::size_t kQuisterSyncEntry = 136;
inline constexpr std::size_t kQuisterSidField = 68;

class QuisterSyncView {
public:
    QuisterSyncView(unsigned char const* data, std::size_t size) noexcept : m_data(data), m_size(size) {}

    // False when the header itself is short; nothing can be read then.
    bool HasHeader() const noexcept { return m_data && m_size >= kQuisterSyncHeader; }
    std::uint32_t Checksum() const noexcept { return Read32(0); }
    std::uint64_t SyncTime() const noexcept { return Read32(8) | (static_cast<std::uint64_t>(Read32(12)) << 32); }
    // The count the block claims.
    std::uint32_t DeclaredCount() const noexcept { return Read32(16); }
    // The entries the block really holds, never more than it claims.
    std::size_t EntryCount() const noexcept;
    bool IsShort() const noexcept { return !HasHeader() || EntryCount() < DeclaredCount(); }
    unsigned char const* EntrySid(std::size_t index) const noexcept;
    UserInfoElid EntryElid(std::size_t index) const noexcept;

private:
    std::uint32_t Read32(std::size_t offset) const noexcept;

    unsigned char const* m_data;
    std::size_t m_size;
};

} // namespace reports
