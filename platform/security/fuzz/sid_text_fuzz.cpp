// Feeds arbitrary bytes to the SID readers: as text (one character a byte) and
// as a binary SID. Whatever they accept must write out and read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sid_value.h"

using namespace platform::security;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::wstring const text(data, data + size);
    if (auto const value = ParseSidText(text)) {
        auto const again = ParseSidText(SidText(*value));
        if (!again || !(*again == *value))
            std::abort();
    }
    // A binary SID is only read as far as its count says; the reader trusts
    // the caller for that much, so the input must hold it.
    if (size >= 8 && size >= 8 + 4 * std::size_t{data[1]}) {
        if (auto const value = ReadSid(data)) {
            auto const bytes = SidBytes(*value);
            auto const back = ReadSid(bytes.data());
            if (!back || !(*back == *value))
                std::abort();
        }
    }
    return 0;
}
