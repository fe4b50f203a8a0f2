// Builds a frame from arbitrary received bytes, as the HTTP transport does
// with every body it receives: a frame is either refused or holds exactly the
// bytes it was given, with a frame size equal to its body and a body pointer
// that stays inside them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ko/exceptions.h"
#include "quornel/zemp_frame.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::vector<std::uint8_t> const image(data, data + size);
    SmartPtr<IZempFrame> frame;
    try {
        frame = SmartPtr<IZempFrame>(new CZempFrame(image, 2));
    } catch (EGeneric const&) {
        return 0;
    }
    if (size < ZEMP_HEADER_SIZE || frame->GetBuffer().size() != size)
        __builtin_trap();
    if (frame->GetBodySize() != size - ZEMP_HEADER_SIZE || frame->GetBodyFrameSize() != frame->GetBodySize())
        __builtin_trap();
    if ((frame->GetBody() == nullptr) != (frame->GetBodySize() == 0))
        __builtin_trap();
    if (frame->GetBodySize() > 0 && std::memcmp(frame->GetBody(), data + ZEMP_HEADER_SIZE, size - ZEMP_HEADER_SIZE))
        __builtin_trap();
    (void)frame->IsLastFrame();
    (void)frame->GetTypeName();
    // The image follows the setters; the body stays as it came.
    frame->SetType(static_cast<std::uint16_t>(size));
    frame->SetBodyFullSize(size);
    frame->SetErrorTask();
    std::vector<std::uint8_t> header;
    frame->CopyHeaderToBuffer(header, 0);
    if (std::memcmp(frame->GetBuffer().data() + 48, header.data() + 48, 18) != 0)
        __builtin_trap();
    if (size > ZEMP_HEADER_SIZE &&
        std::memcmp(frame->GetBuffer().data() + ZEMP_HEADER_SIZE, data + ZEMP_HEADER_SIZE, size - ZEMP_HEADER_SIZE))
        __builtin_trap();
    return 0;
}
