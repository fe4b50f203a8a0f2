// Binary SIDs from the directory and SID texts from clients: the bytes give
// a text only when they are a SID, and that text parses back to the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "names.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string const bytes(reinterpret_cast<char const*>(data), size);
    std::wstring const text = Yarrick2::detail::SidToText(bytes);
    if (!text.empty()) {
        std::vector<std::uint8_t> const back = Yarrick2::detail::SidFromText(text);
        if (std::string(back.begin(), back.end()) != bytes)
            __builtin_trap();
    }
    std::wstring const asText(bytes.begin(), bytes.end());
    std::vector<std::uint8_t> const parsed = Yarrick2::detail::SidFromText(asText);
    if (!parsed.empty() && Yarrick2::detail::SidToText(std::string(parsed.begin(), parsed.end())).empty())
        __builtin_trap();
    return 0;
}
