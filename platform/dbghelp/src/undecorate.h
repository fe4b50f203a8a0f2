#pragma once
// Symbol names as Windows' symbol library gives them with undecorated names:
// the qualified name of a function without its parameters, return type and
// qualifiers.

#include <string>

namespace platform::dbghelp {

// A mangled C++ name is demangled first; any other name comes back unchanged.
std::string UndecorateSymbolName(char const* name);

// The same for a name already demangled ("void ns::f<int>(int) const" gives
// "ns::f<int>"). Text without a parameter list is returned as it is.
std::string StripSignature(std::string const& demangled);

} // namespace platform::dbghelp
