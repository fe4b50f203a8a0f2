#pragma once
// The lenient decoder over any run of characters, for texts held elsewhere
// than in a std::string.

#include <cstddef>
#include <vector>

namespace qe::base64::detail {

std::vector<unsigned char> Decode(char const* text, std::size_t length);

} // namespace qe::base64::detail
