// The repeat queue on arbitrary gate answers: which it takes as packets, what
// it keeps for the re-send and when it re-sends, driven by a script of
// answers, clock moves, lookups and removals read from the input.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "packet.h"
#include "platform/task_memory.h"
#include "repeat_queue.h"

namespace {

struct Reader {
    std::uint8_t const* data;
    std::size_t size;
    std::size_t pos = 0;
    bool More() const { return pos < size; }
    std::uint8_t Byte() { return pos < size ? data[pos++] : 0; }
    std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
};

EXTENSION_CONTROL_BLOCK* Request(std::uint8_t n) { return reinterpret_cast<EXTENSION_CONTROL_BLOCK*>((n % 8 + 1) * 64); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    ULONGLONG now = 1000;
    bool accept = true;
    std::size_t resends = 0;
    peltro::RepeatQueue queue([&](EXTENSION_CONTROL_BLOCK*) { return ++resends, accept; },
                              [](EXTENSION_CONTROL_BLOCK*) {}, [&] { return now; }, peltro::RepeatQueue::kPassesOnCall);
    Reader in{data, size};
    while (in.More()) {
        std::uint8_t const op = in.Byte();
        EXTENSION_CONTROL_BLOCK* const ecb = Request(in.Byte());
        switch (op % 5) {
        case 0: { // a gate answer for the request
            std::size_t length = in.Word() % 512;
            if (length > size - in.pos)
                length = size - in.pos;
            auto* bytes = static_cast<BYTE*>(CoTaskMemAlloc(length ? length : 1));
            if (length)
                std::memcpy(bytes, data + in.pos, length);
            in.pos += length;
            peltro::PacketBuffer answer(bytes, static_cast<DWORD>(length));
            bool const needTime = answer.IsPacket() && answer.Type() == peltro::kPacketNeedTime;
            bool const taken = queue.Postpone(ecb, answer);
            if (taken && (!needTime || answer.pData != nullptr))
                __builtin_trap();
            if (!taken && answer.pData != bytes)
                __builtin_trap(); // the caller's answer is left as it was
            break;
        }
        case 1: // time passes, and a pass runs
            now += static_cast<ULONGLONG>(in.Word()) * 64;
            queue.Pass();
            break;
        case 2: { // a re-send job looks for its packet
            std::vector<BYTE> packet;
            if (queue.GetPacket(ecb, packet) &&
                (packet.size() < peltro::kPacketHeaderSize || packet[peltro::kPacketTypeOffset] != peltro::kPacketIsReady ||
                 packet[peltro::kPacketTypeOffset + 1] != 0))
                __builtin_trap();
            break;
        }
        case 3:
            queue.Remove(ecb);
            break;
        default:
            accept = !accept;
            break;
        }
    }
    return 0;
}
