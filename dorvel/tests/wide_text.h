#pragma once
// ASCII text widened, as the tests build names and statements for the
// system's wide interfaces.

#include <string>

namespace dorvel_test {

inline std::wstring Wide(std::string const& s) { return std::wstring(s.begin(), s.end()); }

} // namespace dorvel_test
