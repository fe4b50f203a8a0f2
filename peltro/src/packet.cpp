#include "packet.h"

#include "platform/task_memory.h"

namespace peltro {

PacketBuffer& PacketBuffer::operator=(PacketBuffer&& other) noexcept
{
    if (this != &other) {
        Free();
        pData = other.pData;
        uSize = other.uSize;
        other.pData = nullptr;
        other.uSize = 0;
    }
    return *this;
}

std::uint16_t PacketBuffer::Type() const
{
    return static_cast<std::uint16_t>(pData[kPacketTypeOffset] | (pData[kPacketTypeOffset + 1] << 8));
}

void PacketBuffer::SetType(std::uint16_t type)
{
    pData[kPacketTypeOffset] = static_cast<BYTE>(type & 0xFF);
    pData[kPacketTypeOffset + 1] = static_cast<BYTE>(type >> 8);
}

void PacketBuffer::Free()
{
    if (pData != nullptr) {
        CoTaskMemFree(pData);
    }
    pData = nullptr;
    uSize = 0;
}

BYTE* PacketBuffer::Release()
{
    BYTE* data = pData;
    pData = nullptr;
    uSize = 0;
    return data;
}

} // namespace peltro
