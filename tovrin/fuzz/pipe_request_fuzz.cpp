// What a local program writes into the status pipe: the id read never holds
// a zero unit, never exceeds what a request may hold, is the message's own
// text, and a message longer than a request names nothing.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/utf16.h"
#include "tovrin/service.h"

namespace {

[[noreturn]] void PipeRequestFinding(char const* what)
{
    std::fputs("pipe request: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // A copy of exactly the input's size, so a read past it is caught.
    std::vector<unsigned char> const message(data, data + size);
    std::wstring const id = Tovrin::ParsePipeRequest(message.data(), message.size());
    if (size > 2 * Tovrin::kPipeRequestUnits) {
        if (!id.empty())
            PipeRequestFinding("a request longer than an id named one");
        return 0;
    }
    std::u16string const units = platform::ToUtf16(id);
    if (units.size() > Tovrin::kPipeRequestUnits)
        PipeRequestFinding("id longer than a request holds");
    for (char16_t unit : units) {
        if (unit == 0)
            PipeRequestFinding("a zero unit inside the id");
    }
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(id);
    if (bytes.size() > size || (!bytes.empty() && std::memcmp(bytes.data(), message.data(), bytes.size()) != 0))
        PipeRequestFinding("id is not the message's text");
    return 0;
}
