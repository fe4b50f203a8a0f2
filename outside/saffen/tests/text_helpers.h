#pragma once
// Texts between the services' wide strings and the tests' narrow ones, a
// character for a byte: the names and values the tests use are ASCII.

#include <string>

namespace saffen_test {

inline std::string Narrow(std::wstring const& s) { return std::string(s.begin(), s.end()); }

inline std::wstring Wide(std::string const& s) { return std::wstring(s.begin(), s.end()); }

} // namespace saffen_test
