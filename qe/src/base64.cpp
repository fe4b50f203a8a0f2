#include "qe/base64.h"

namespace qe::base64 {

namespace {

// The encoder reads this array, so it works during other libraries' start-up too.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string const g_alphabet(kAlphabet, 64);

} // namespace

std::string const& Alphabet() { return g_alphabet; }

std::string Encode(unsigned char const* data, std::uint64_t length)
{
    std::string text;
    if (!data || length == 0)
        return text;
    text.reserve(static_cast<std::size_t>((length + 2) / 3 * 4));
    std::uint64_t i = 0;
    for (; i + 3 <= length; i += 3) {
        std::uint32_t const bits = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        text += kAlphabet[bits >> 18];
        text += kAlphabet[(bits >> 12) & 63];
        text += kAlphabet[(bits >> 6) & 63];
        text += kAlphabet[bits & 63];
    }
    std::uint64_t const rest = length - i;
    if (rest != 0) {
        std::uint32_t bits = std::uint32_t{data[i]} << 16;
        if (rest == 2)
            bits |= std::uint32_t{data[i + 1]} << 8;
        text += kAlphabet[bits >> 18];
        text += kAlphabet[(bits >> 12) & 63];
        text += rest == 2 ? kAlphabet[(bits >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

std::string Encode(std::vector<unsigned char> const& data) { return Encode(data.data(), data.size()); }

} // namespace qe::base64
