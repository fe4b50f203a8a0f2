// Reads arbitrary packets as the packet server does and joins the bodies of
// those that belong to the first one's task: the joined body never passes the
// full size of the first frame or the cap, and a multi-task body splits only
// into parts that lie inside it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "server/zemp_frame_joiner.h"
#include "zemp_fuzz_input.h"

using namespace velix::network::server;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    constexpr std::uint64_t kCap = 1u << 20;
    std::unique_ptr<CZempFrameJoiner> joiner;
    for (auto const& packet : zemp_fuzz::Frames(data, size)) {
        ZempPacketView view;
        if (ReadZempPacket(packet.data(), static_cast<DWORD>(packet.size()), 65535, kCap, view) != 0)
            continue;
        if (view.bodySize != 0 && view.body != packet.data() + ZEMP_HEADER_SIZE)
            __builtin_trap();
        if (!joiner)
            joiner = std::make_unique<CZempFrameJoiner>(std::uint64_t{view.header.m_qwBodyFullSize}, 4096);
        std::uint64_t const before = joiner->GetJoined();
        DWORD const rc = joiner->Append(view.body, view.bodySize);
        if (joiner->GetJoined() > joiner->GetFullSize() || joiner->GetFullSize() > kCap)
            __builtin_trap();
        if (rc != 0 && joiner->GetJoined() != before)
            __builtin_trap();
        if (joiner->IsComplete()) {
            std::vector<BYTE> const body = joiner->TakeBody();
            if (body.size() != joiner->GetFullSize())
                __builtin_trap();
            std::vector<ZempPart> parts;
            if (SplitZempMultiBody(body, parts)) {
                std::uint64_t total = 0;
                for (auto const& part : parts)
                    total += ZEMP_HEADER_SIZE + part.body.size();
                if (total != body.size())
                    __builtin_trap();
            }
            joiner.reset();
        }
    }
    return 0;
}
