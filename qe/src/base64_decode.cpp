// The lenient decoder stands apart from the encoder: it needs nothing but the
// standard library, so the fuzz target builds it on its own.

#include "base64_decode.h"

#include <array>
#include <cstdint>

#include "qe/base64.h"

namespace qe::base64 {

namespace {

constexpr std::uint8_t kSkip = 0x80; // outside the alphabet
constexpr std::uint8_t kEnd = 0xC0;  // "="

// Alphabet index of every byte; the two marks have a high bit set, so four
// indices ORed together stay below 64 only when all four are in the alphabet.
constexpr std::array<std::uint8_t, 256> kValues = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(kSkip);
    std::uint8_t next = 0;
    for (int c = 'A'; c <= 'Z'; ++c)
        values[static_cast<std::size_t>(c)] = next++;
    for (int c = 'a'; c <= 'z'; ++c)
        values[static_cast<std::size_t>(c)] = next++;
    for (int c = '0'; c <= '9'; ++c)
        values[static_cast<std::size_t>(c)] = next++;
    values['+'] = next++;
    values['/'] = next++;
    values['='] = kEnd;
    return values;
}();

} // namespace

namespace detail {

std::vector<unsigned char> Decode(char const* text, std::size_t length)
{
    std::vector<unsigned char> bytes;
    if (!text || length == 0)
        return bytes;
    // The most the text can give, made room for once. The bytes go through a
    // small buffer, so the result's memory is touched only as far as it is
    // filled. Positions are pointers: texts beyond 2^31 characters decode whole.
    bytes.reserve(length / 4 * 3 + 2);
    unsigned char chunk[3 * 1024];
    unsigned char* const chunkEnd = chunk + sizeof chunk;
    unsigned char* out = chunk;
    auto const* in = reinterpret_cast<unsigned char const*>(text);
    auto const* const end = in + length;
    std::uint32_t group = 0;
    int collected = 0;
    // Whole groups of four alphabet characters are the common case. After a
    // character outside the alphabet the walk goes one character at a time
    // until it has made a group again, so runs of such characters cost one
    // look-up each.
    bool wholeGroups = true;
    while (in != end) {
        if (wholeGroups) {
            while (end - in >= 4) {
                std::uint32_t const a = kValues[in[0]], b = kValues[in[1]], c = kValues[in[2]], d = kValues[in[3]];
                if ((a | b | c | d) >= 64)
                    break;
                std::uint32_t const whole = (a << 18) | (b << 12) | (c << 6) | d;
                out[0] = static_cast<unsigned char>(whole >> 16);
                out[1] = static_cast<unsigned char>(whole >> 8);
                out[2] = static_cast<unsigned char>(whole);
                out += 3;
                in += 4;
                if (out == chunkEnd) {
                    bytes.insert(bytes.end(), chunk, out); // within the reserved room
                    out = chunk;
                }
            }
            if (in == end)
                break;
            wholeGroups = false;
        }
        std::uint32_t const value = kValues[*in++];
        if (value == kEnd)
            break;
        if (value == kSkip)
            continue;
        group = (group << 6) | value;
        if (++collected == 4) {
            out[0] = static_cast<unsigned char>(group >> 16);
            out[1] = static_cast<unsigned char>(group >> 8);
            out[2] = static_cast<unsigned char>(group);
            out += 3;
            if (out == chunkEnd) {
                bytes.insert(bytes.end(), chunk, out);
                out = chunk;
            }
            group = 0;
            collected = 0;
            wholeGroups = true;
        }
    }
    bytes.insert(bytes.end(), chunk, out);
    // A trailing group gives the bytes its characters complete.
    if (collected == 2) {
        bytes.push_back(static_cast<unsigned char>(group >> 4));
    } else if (collected == 3) {
        bytes.push_back(static_cast<unsigned char>(group >> 10));
        bytes.push_back(static_cast<unsigned char>(group >> 2));
    }
    return bytes;
}

} // namespace detail

std::vector<unsigned char> Decode(std::string const& text) { return detail::Decode(text.data(), text.size()); }

std::uint64_t DecodeGetRequiredLength(std::uint64_t sourceLength) { return sourceLength; }

} // namespace qe::base64
