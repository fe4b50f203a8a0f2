#pragma once
// An answer buffer from the gate and the one thing the extension reads in it:
// the type of a packet of the server's packet protocol.

#include <cstdint>

#include "platform/types.h"

namespace peltro {

// A packet starts with a header of this many bytes; its type is the
// little-endian 16-bit field at kPacketTypeOffset.
inline constexpr DWORD kPacketHeaderSize = 74;
inline constexpr DWORD kPacketTypeOffset = 48;
inline constexpr std::uint16_t kPacketNeedTime = 7;
inline constexpr std::uint16_t kPacketIsReady = 2;

// Owns a buffer in task memory (CoTaskMemFree).
class PacketBuffer {
public:
    PacketBuffer() = default;
    PacketBuffer(BYTE* data, DWORD size) : pData(data), uSize(size) {}
    PacketBuffer(PacketBuffer&& other) noexcept : pData(other.pData), uSize(other.uSize)
    {
        other.pData = nullptr;
        other.uSize = 0;
    }
    PacketBuffer& operator=(PacketBuffer&& other) noexcept;
    PacketBuffer(PacketBuffer const&) = delete;
    PacketBuffer& operator=(PacketBuffer const&) = delete;
    ~PacketBuffer() { Free(); }

    // At least a whole header: anything shorter is no packet.
    bool IsPacket() const { return pData != nullptr && uSize >= kPacketHeaderSize; }
    // Only for a packet.
    std::uint16_t Type() const;
    void SetType(std::uint16_t type);
    void Free();
    // Gives the buffer up without freeing it.
    BYTE* Release();

    BYTE* pData = nullptr;
    DWORD uSize = 0;
};

} // namespace peltro
