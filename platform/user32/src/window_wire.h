#pragma once
// The datagram that carries a message posted to a window of another process:
// a fixed 32-byte record in the host's byte order (both ends are processes of
// this machine), "VWM1", the message, the window, wParam and lParam.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::user32 {

inline constexpr std::uint32_t kWireMagic = 0x314D5756; // "VWM1"
inline constexpr std::size_t kWireSize = 32;

struct WireMessage {
    std::uint32_t message;
    std::uint64_t window;
    std::uint64_t wParam;
    std::uint64_t lParam;
};

inline void EncodeWire(WireMessage const& in, unsigned char (&out)[kWireSize])
{
    std::memcpy(out, &kWireMagic, 4);
    std::memcpy(out + 4, &in.message, 4);
    std::memcpy(out + 8, &in.window, 8);
    std::memcpy(out + 16, &in.wParam, 8);
    std::memcpy(out + 24, &in.lParam, 8);
}

// False for anything but a whole record with the magic.
inline bool DecodeWire(unsigned char const* data, std::size_t size, WireMessage& out)
{
    std::uint32_t magic = 0;
    if (size != kWireSize)
        return false;
    std::memcpy(&magic, data, 4);
    if (magic != kWireMagic)
        return false;
    std::memcpy(&out.message, data + 4, 4);
    std::memcpy(&out.window, data + 8, 8);
    std::memcpy(&out.wParam, data + 16, 8);
    std::memcpy(&out.lParam, data + 24, 8);
    return true;
}

} // namespace platform::user32
