#pragma once
// Texts between the server's wide strings and the tests' narrow ones. Narrow
// and Wide convert through the ANSI code page, as the server does; the Ascii
// pair takes a character for a byte, enough for names and values that are
// ASCII.

#include <string>

#include "ko/strings.h"

namespace halcyra_test {

inline std::string Narrow(std::wstring const& text) { return as_string(text); }

inline std::wstring Wide(std::string const& text) { return as_wstring(text); }

inline std::string NarrowAscii(std::wstring const& text) { return std::string(text.begin(), text.end()); }

inline std::wstring WideAscii(std::string const& text) { return std::wstring(text.begin(), text.end()); }

} // namespace halcyra_test
