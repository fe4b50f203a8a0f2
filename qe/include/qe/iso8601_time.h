#pragma once
// Times as ISO-8601 text in UTC, "2021-03-04T05:06:07.089Z", the form in
// which they travel in messages and stored XML. Neither direction raises.

#include <string>

#include "platform/systime.h"

namespace qe {

// The fields as they stand, unnormalised, when the utility library's time
// accepts them as UTC (1970 to 3000); any other time gives the fixed text
// "1970-01-02T00:00:00.000Z".
std::wstring SystemTime2Iso8601Time(SYSTEMTIME const& time);

// Reads "%u-%u-%uT%u:%u:%u.%uZ": the numbers read before the first character
// that does not fit stand, the rest are 0, each cut to 16 bits; nothing is
// validated (".5" is 5 milliseconds) and the day of the week is 0.
SYSTEMTIME Iso8601Time2SystemTime(std::wstring const& text);

} // namespace qe
