#pragma once

#include "platform/com.h"

namespace platform::detail {

// The 36 characters of the GUID's 8-4-4-4-12 form with the given sixteen
// digits, written at out (no terminator).
void FormatGuid(GUID const& guid, wchar_t const* digits, wchar_t* out);

} // namespace platform::detail
