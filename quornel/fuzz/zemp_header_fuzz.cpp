// Reads arbitrary bytes as a ZEMP header, both ways a header is copied in,
// and checks that what is written back out is what came in and that every
// reading of it (type name, age, dump) holds up.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ko/exceptions.h"
#include "platform/format.h"
#include "qe/trace_service.h"
#include "quornel/zemp_header.h"

namespace {

// Formats the wide messages it is given, so that a dump's format strings really meet their
// arguments; a message that comes out empty traps. The narrow and binary overloads discard theirs.
class CFormattingTrace final : public qe::ITraceService {
public:
    void WriteTrace(_trc_category, wchar_t const* format, std::va_list args) override
    {
        if (platform::VFormatW(format, args).empty())
            __builtin_trap();
    }
    void WriteTrace(_trc_category category, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(category, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category, char const*, std::va_list) override {}
    void WriteTrace(_trc_category, char const*, ...) override {}
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::vector<std::uint8_t> const bytes(data, data + size);
    CZempAbstractPacket packet(2);
    try {
        packet.CopyBufferToHeader(bytes);
    } catch (EGeneric const&) {
        // Only input shorter than a header may be refused. Longer input must be accepted whatever
        // it holds, because a wrong signature is left for IsValid to report.
        if (size >= ZEMP_HEADER_SIZE)
            __builtin_trap();
        return 0;
    }
    if (size < ZEMP_HEADER_SIZE)
        __builtin_trap();
    std::vector<std::uint8_t> out;
    // Writing at offset 3 shows that the header lands where asked: the 77 bytes expected are 3 in
    // front and a header of 74.
    packet.CopyHeaderToBuffer(out, 3);
    if (out.size() != 77u || std::memcmp(out.data() + 3, data, ZEMP_HEADER_SIZE) != 0)
        __builtin_trap();
    CZempAbstractPacket second(2);
    // This overload gets no length, so it may be called only here, after the size check has shown
    // that a whole header is present.
    second.CopyBufferToHeader(data);
    std::vector<std::uint8_t> again;
    if (second.CopyHeaderToBuffer(again, 0) != std::vector<std::uint8_t>(data, data + ZEMP_HEADER_SIZE))
        __builtin_trap();
    // Holds in both directions: the first four bytes alone decide validity, whatever the other
    // fields contain.
    if (packet.IsValid() != (std::memcmp(data, "ZEMP", 4) == 0))
        __builtin_trap();
    if (packet.GetTypeName().empty())
        __builtin_trap();
    (void)packet.GetAge();
    packet.Dump(SmartPtr<qe::ITraceService>(new CFormattingTrace));
    return 0;
}
