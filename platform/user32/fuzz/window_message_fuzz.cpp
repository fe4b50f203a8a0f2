// Feeds arbitrary bytes to the reader of messages posted from other processes.

#include <cstddef>
#include <cstdint>

#include "../src/window_wire.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    platform::user32::WireMessage message{};
    if (platform::user32::DecodeWire(data, size, message)) {
        // What it accepts encodes back to the same bytes.
        unsigned char again[platform::user32::kWireSize];
        platform::user32::EncodeWire(message, again);
        for (std::size_t k = 0; k < size; ++k)
            if (again[k] != data[k])
                __builtin_trap();
    }
    return 0;
}
