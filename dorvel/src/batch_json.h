#pragma once
// Values as the many-record forms of the procedures take them: JSON text
// that the server reads as it would read the same value sent alone.

#include <string>

#include "platform/bstr.h"

namespace Dorvel::detail {

// UTF-16 text as a JSON string, as the provider hands it to the server: it
// ends at a U+0000. False for a lone surrogate, whose form the provider's
// own conversion decides.
bool BatchJsonUnits(std::wstring& out, _bstr_t const& text);
// A time as the provider gives a date-time parameter ("YYYY-MM-DD
// HH:MM:SS", UTC); false outside the years 1 to 9999.
bool BatchJsonTime(std::wstring& out, long long seconds);
// A whole number in decimal: std::to_wstring formats through swprintf,
// which costs more than the rest of a record's text.
void BatchJsonNumber(std::wstring& out, long long number);

} // namespace Dorvel::detail
