#pragma once
// What an anchor does with libpq's text cells to hold the same C++ values as
// our records: numbers by strtol, times by strptime and timegm into _time_t,
// texts from UTF-8 into wide strings by the C library's own conversion.

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <string>

#include <locale.h>

#include "ko/time.h"

namespace dorvel_bench {

inline long AnchorNumber(char const* text) { return std::strtol(text, nullptr, 10); }

// "2026-01-01 00:00:01" and the like; an empty cell (NULL) is no time.
inline _time_t AnchorTime(char const* text)
{
    if (!*text)
        return _time_t();
    std::tm tm{};
    if (!strptime(text, "%Y-%m-%d %H:%M:%S", &tm))
        return _time_t();
    return _time_t(static_cast<long long>(timegm(&tm)));
}

inline std::wstring AnchorWide(char const* text)
{
    // The conversion follows the thread's locale: UTF-8 for the anchor alone.
    static locale_t const utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    locale_t const previous = uselocale(utf8);
    std::mbstate_t state{};
    char const* from = text;
    std::size_t const length = std::mbsrtowcs(nullptr, &from, 0, &state);
    std::wstring wide;
    if (length != static_cast<std::size_t>(-1)) {
        wide.resize(length);
        from = text;
        state = std::mbstate_t{};
        std::mbsrtowcs(wide.data(), &from, length, &state);
    }
    uselocale(previous);
    return wide;
}

} // namespace dorvel_bench
