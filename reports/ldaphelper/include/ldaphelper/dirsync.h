#pragma once
// The value of a DirSync response control, as the server sends it.

#include <cstddef>

#include "ldaphelper/search.h"

namespace LdapHelper {

// Reads "{iiO}": the more-data flag, an integer not used, the cookie. False,
// with nothing written, when the bytes hold something else.
bool read_dirsync_value(unsigned char const* data, std::size_t size, bool& more, cookie& received);

} // namespace LdapHelper
