#pragma once
// Base64 text of byte blocks: the standard alphabet of RFC 4648 with "="
// padding and no line breaks.

#include <cstdint>
#include <string>
#include <vector>

namespace qe::base64 {

// The 64 characters in the standard's order, built when the library loads.
std::string const& Alphabet();

std::string Encode(unsigned char const* data, std::uint64_t length);
std::string Encode(std::vector<unsigned char> const& data);

} // namespace qe::base64
