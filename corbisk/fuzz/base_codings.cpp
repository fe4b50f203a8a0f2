// The strict base64 decoder and the base32 id writer. A text the decoder
// takes encodes back from its bytes to a text it takes again with the same
// bytes; the writer fills only templates with 13 'X' and never writes past
// the room it is given.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/disk_crypto.h"

namespace {

[[noreturn]] void BaseCodingsFinding(char const* what)
{
    std::fputs("base_codings: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    unsigned char* bytes = nullptr;
    std::uint64_t length = 0;
    // A copy of exactly the input's size, so that any read past it is found.
    std::vector<char> text(data, data + size);
    if (VtDE_util_FromBase64(text.empty() ? nullptr : text.data(), text.size(), &bytes, &length) == DE_OK) {
        if (length > size / 4 * 3 || length + 2 < size / 4 * 3)
            BaseCodingsFinding("decoded length does not match the text");
        char* again = nullptr;
        std::uint64_t againLength = 0;
        if (length > 0) {
            if (VtDE_util_ToBase64(bytes, length, &again, &againLength) != DE_OK || againLength != size)
                BaseCodingsFinding("decoded bytes do not encode");
            unsigned char* round = nullptr;
            std::uint64_t roundLength = 0;
            if (VtDE_util_FromBase64(again, againLength, &round, &roundLength) != DE_OK || roundLength != length ||
                std::memcmp(round, bytes, length) != 0)
                BaseCodingsFinding("an encoding does not decode to its bytes");
            std::free(round);
            std::free(again);
        }
        std::free(bytes);
    }
    // The input as a template, its first 8 bytes (if any) as the value.
    std::string pattern(reinterpret_cast<char const*>(data), size);
    pattern = pattern.substr(0, pattern.find('\0'));
    std::uint64_t value = 0;
    std::memcpy(&value, data, size < 8 ? size : 8);
    std::vector<char> out(pattern.size() + 1);
    std::int32_t const result =
        VtDE_util_ULONGLONG_to_base32(&value, pattern.c_str(), out.data(), static_cast<std::uint32_t>(out.size()));
    std::size_t xs = 0;
    for (char c : pattern)
        xs += c == 'X' ? 1 : 0;
    if ((result == DE_OK) != (xs == 13))
        BaseCodingsFinding("a template taken or refused against its count of 'X'");
    return 0;
}
