#pragma once

#include <string>

#include "platform/types.h"

namespace LdapHelper {

// The prefix, ": " and the system's message for the Win32 code, without its
// trailing line breaks; the prefix and ": " alone when the system has none.
// Never throws.
std::string win32_error_text(DWORD code, char const* prefix);

} // namespace LdapHelper
