#include "qe/base64.h"

#include <cstdint>
#include <limits>

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace qe::base64 {

namespace {

// The encoder reads this array, so it works during other libraries' start-up too.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::int32_t kLineCharacters = 76;

std::string const g_alphabet(kAlphabet, 64);

inline char* PutGroup(char* out, std::uint32_t bits)
{
    out[0] = kAlphabet[bits >> 18];
    out[1] = kAlphabet[(bits >> 12) & 63];
    out[2] = kAlphabet[(bits >> 6) & 63];
    out[3] = kAlphabet[bits & 63];
    return out + 4;
}

} // namespace

std::string const& Alphabet() { return g_alphabet; }

std::uint64_t EncodeGetRequiredLength(std::uint64_t sourceLength)
{
    // Four times the length must fit a 32-bit int. Compared before the
    // multiplication, so that no length wraps round into the allowed range.
    constexpr std::uint64_t kLargest = std::numeric_limits<std::int32_t>::max() / 4;
    if (sourceLength > kLargest)
        Guard::ThrowArgumentOutOfRangeException(L"sourceLength4", L"std::numeric_limits<int>::max()",
                                                QE_THROW_PLACE("qe::base64::EncodeGetRequiredLength"));
    auto const n = static_cast<std::int32_t>(sourceLength);
    std::int32_t length = n * 4 / 3 + n % 3;
    std::int32_t const lines = length / kLineCharacters + 1;
    if (length % kLineCharacters != 0 && length % 4 != 0)
        length += 4 - length % 4;
    return static_cast<std::uint64_t>(length) + 2u * static_cast<std::uint64_t>(lines);
}

std::string Encode(unsigned char const* data, std::uint64_t length)
{
    std::string text;
    text.reserve(static_cast<std::size_t>(EncodeGetRequiredLength(length)));
    if (!data || length == 0)
        return text;
    // Within the reserved room: no reallocation.
    text.resize(static_cast<std::size_t>((length + 2) / 3 * 4));
    char* out = text.data();
    unsigned char const* in = data;
    unsigned char const* const wholeEnd = data + length / 3 * 3;
    for (; in != wholeEnd; in += 3)
        out = PutGroup(out, (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2]);
    std::uint64_t const rest = length % 3;
    if (rest != 0) {
        std::uint32_t bits = std::uint32_t{in[0]} << 16;
        if (rest == 2)
            bits |= std::uint32_t{in[1]} << 8;
        PutGroup(out, bits);
        out[3] = '=';
        if (rest == 1)
            out[2] = '=';
    }
    return text;
}

std::string Encode(std::vector<unsigned char> const& data) { return Encode(data.data(), data.size()); }

} // namespace qe::base64
