/*
 * Reads a byte buffer made of a header and equal-sized entries, with 32-bit fields stored low byte
 * first.
 */
#include "reports/common/quister_sync.h"

#include <cstring>

namespace reports {

std::uint32_t QuisterSyncView::Read32(std::size_t offset) const noexcept
{
    if (!m_data || offset + 4 > m_size)
        return 0;
    return static_cast<std::uint32_t>(m_data[offset]) | (static_cast<std::uint32_t>(m_data[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(m_data[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(m_data[offset + 3]) << 24);
}

std::size_t QuisterSyncView::EntryCount() const noexcept
{
    if (!HasHeader())
        return 0;
    std::size_t const room = (m_size - kQuisterSyncHeader) / kQuisterSyncEntry;
    std::size_t const declared = DeclaredCount();
    // The header's count is capped by what fits: 10 declared with room for 3 gives 3.
    return declared < room ? declared : room;
}

// Does no range check of its own: index must be below EntryCount().
unsigned char const* QuisterSyncView::EntrySid(std::size_t index) const noexcept
{
    return m_data + kQuisterSyncHeader + index * kQuisterSyncEntry;
}

UserInfoElid QuisterSyncView::EntryElid(std::size_t index) const noexcept
{
    UserInfoElid elid{};
    // Copied by bytes because an entry may lie at an unaligned address.
    std::memcpy(&elid, EntrySid(index) + kQuisterSidField, sizeof(elid));
    return elid;
}

} // namespace reports
