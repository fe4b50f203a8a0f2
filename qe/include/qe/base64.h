#pragma once
// Base64 text of byte blocks: the standard alphabet of RFC 4648 with "="
// padding. The encoder writes no line breaks; the decoder is lenient and
// never fails: it skips every character outside the alphabet, stops at the
// first "=" and decodes a trailing partial group as far as it goes.

#include <cstdint>
#include <string>
#include <vector>

namespace qe::base64 {

// The 64 characters in the standard's order, built when the library loads.
std::string const& Alphabet();

// 4 x ceil(length / 3) characters. Refuses 536,870,912 bytes or more (see
// EncodeGetRequiredLength) before it allocates anything. A null pointer gives
// the empty text.
std::string Encode(unsigned char const* data, std::uint64_t length);
std::string Encode(std::vector<unsigned char> const& data);

// The bytes of the alphabet characters before the first "=": every four give
// three bytes; a trailing group of two or three gives one or two, a single
// one nothing. Texts of any length decode whole.
std::vector<unsigned char> Decode(std::string const& text);

// The characters of the line-broken form of sourceLength bytes (lines of 76
// characters, each with CR LF, and a final CR LF): never less than the length
// of Encode's text. Raises the argument-out-of-range error ("sourceLength4")
// when four times the length exceeds the largest 32-bit int.
std::uint64_t EncodeGetRequiredLength(std::uint64_t sourceLength);

// An upper bound of the bytes a text of sourceLength characters decodes to:
// the length itself.
std::uint64_t DecodeGetRequiredLength(std::uint64_t sourceLength);

} // namespace qe::base64
