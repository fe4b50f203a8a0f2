#pragma once
// Text between the tests' wide and narrow strings. Wide and Narrow go
// character by character, for texts the tests know to be ASCII; Ansi converts
// through the system's default code page as the activities do.

#include <string>

#include "ko/strings.h"

namespace meridot_test {

inline std::wstring Wide(std::string const& s) { return std::wstring(s.begin(), s.end()); }
inline std::string Narrow(std::wstring const& s) { return std::string(s.begin(), s.end()); }
inline std::string Ansi(std::wstring const& text) { return as_string(text); }

} // namespace meridot_test
