#include "qe/iso8601_time.h"

#include "ko/time.h"
#include "platform/format.h"

namespace qe {

std::wstring SystemTime2Iso8601Time(SYSTEMTIME const& time)
{
    static wchar_t const kFormat[] = L"%04u-%02u-%02uT%02u:%02u:%02u.%03uZ";
    if (!_time_t::mktime(time, true).valid())
        return platform::FormatW(kFormat, 1970u, 1u, 2u, 0u, 0u, 0u, 0u);
    // Fields that the conversion normalises (a month of 14, 90 seconds) may
    // have five digits each; the text is never cut to a fixed size.
    return platform::FormatW(kFormat, unsigned{time.wYear}, unsigned{time.wMonth}, unsigned{time.wDay},
                             unsigned{time.wHour}, unsigned{time.wMinute}, unsigned{time.wSecond},
                             unsigned{time.wMilliseconds});
}

} // namespace qe
