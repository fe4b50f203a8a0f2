// The reader of ISO-8601 text stands apart from the writer: it needs nothing
// but the C library, so the fuzz target builds it on its own.

#include <cwchar>

#include "qe/iso8601_time.h"

namespace qe {

SYSTEMTIME Iso8601Time2SystemTime(std::wstring const& text)
{
    unsigned int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
    // How many numbers were read does not matter: the ones that were not stay 0.
    static_cast<void>(std::swscanf(text.c_str(), L"%u-%u-%uT%u:%u:%u.%uZ", &year, &month, &day, &hour, &minute,
                                   &second, &milliseconds));
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    time.wHour = static_cast<WORD>(hour);
    time.wMinute = static_cast<WORD>(minute);
    time.wSecond = static_cast<WORD>(second);
    time.wMilliseconds = static_cast<WORD>(milliseconds);
    time.wDayOfWeek = 0;
    return time;
}

} // namespace qe
