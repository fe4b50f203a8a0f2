#include "ko/time.h"

#include <cstdio>

#include "ko/exceptions.h"
#include "platform/variant.h"

long long const _time_t::invalid = -1;

namespace {

_time_t FromComponents(int year, int month, int day, int hour, int minute, int second, bool utc)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = utc ? 0 : -1;
    return _time_t(utc ? _mkgmtime64(&tm) : _mktime64(&tm));
}

SYSTEMTIME ToSystemTime(std::tm const& tm)
{
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(tm.tm_year + 1900);
    st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st.wDay = static_cast<WORD>(tm.tm_mday);
    st.wHour = static_cast<WORD>(tm.tm_hour);
    st.wMinute = static_cast<WORD>(tm.tm_min);
    st.wSecond = static_cast<WORD>(tm.tm_sec);
    return st;
}

} // namespace

_time_t::_time_t(_variant_t const& date, bool utc) : m_seconds(from_variant_date(date.date, utc)) {}

_time_t _time_t::time() { return _time_t(_time64(nullptr)); }

_time_t _time_t::mktime(SYSTEMTIME const& t, bool utc)
{
    return FromComponents(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, utc);
}

_time_t _time_t::mktime(FILETIME const& t, bool utc)
{
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&t, &st))
        return _time_t();
    return mktime(st, utc);
}

_time_t _time_t::mkgmtime(std::tm const& time)
{
    std::tm copy = time;
    return _time_t(_mkgmtime64(&copy));
}

// The texts read this way (archive limits, schedule starts, key and passport
// dates) are written in the local time of the machine that made them, and
// their readers take them as such; a fraction or zone letter after the
// seconds is not read.
_time_t _time_t::mktime(std::string const& text)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6)
        return _time_t();
    return FromComponents(y, mo, d, h, mi, s, false);
}

_time_t _time_t::mkgmtime(std::string const& text)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6)
        return _time_t();
    if (y < 1601 || y > 30827 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        s < 0 || s > 59)
        return _time_t();
    return FromComponents(y, mo, d, h, mi, s, true);
}

_time_t _time_t::from_variant_date(double date, bool utc)
{
    SYSTEMTIME st{};
    if (date == 0.0 || !VariantTimeToSystemTime(date, &st))
        return _time_t();
    return mktime(st, utc);
}

std::tm _time_t::gmtime() const
{
    std::tm tm{};
    __time64_t const t = m_seconds;
    _gmtime64_s(&tm, &t);
    return tm;
}

SYSTEMTIME _time_t::systemtime() const
{
    std::tm tm{};
    __time64_t const t = m_seconds;
    if (_gmtime64_s(&tm, &t) != 0)
        return SYSTEMTIME{};
    return ToSystemTime(tm);
}

SYSTEMTIME _time_t::localsystemtime() const
{
    std::tm tm{};
    __time64_t const t = m_seconds;
    if (_localtime64_s(&tm, &t) != 0)
        return SYSTEMTIME{};
    return ToSystemTime(tm);
}

double _time_t::varianttime() const
{
    if (!valid())
        return 0.0;
    SYSTEMTIME SystemTime = systemtime();
    double VariantTime = 0.0;
    if (SystemTimeToVariantTime(&SystemTime, &VariantTime) == 0) {
        throw EGeneric({"Text", "Condition not meet"},
                       {"Condition", "SystemTimeToVariantTime( &SystemTime, &VariantTime ) != 0"},
                       {"SourceFile", __FILE__}, {"SourceLine", __LINE__ - 3},
                       {"SourceFunction", "_time_t::varianttime"});
    }
    return VariantTime;
}

std::string _time_t::ctime() const
{
    static char const* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static char const* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    __time64_t const t = m_seconds;
    if (!valid() || _localtime64_s(&tm, &t) != 0)
        return "<invalid time>";
    char text[32];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d", kDays[tm.tm_wday], kMonths[tm.tm_mon],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return text;
}
