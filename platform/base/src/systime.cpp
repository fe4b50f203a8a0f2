#include "platform/systime.h"

#include <cerrno>
#include <cmath>
#include <ctime>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/test_clock.h"

namespace {

constexpr long long kTicksPerSecond = 10'000'000;
constexpr long long kSecondsTo1970 = 11'644'473'600LL; // 1601-01-01 to 1970-01-01
constexpr long long kOleEpochDays = -25'569;           // 1899-12-30 from 1970-01-01
constexpr long long kMaxCrtTime = 32'535'215'999LL;    // 3000-12-31 23:59:59

// Days from 1970-01-01 of a proleptic Gregorian date.
long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    long long const era = (y >= 0 ? y : y - 399) / 400;
    auto const yoe = static_cast<unsigned>(y - era * 400);
    unsigned const doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d)
{
    z += 719468;
    long long const era = (z >= 0 ? z : z - 146096) / 146097;
    auto const doe = static_cast<unsigned>(z - era * 146097);
    unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned const mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(long long y, unsigned m)
{
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

WORD DayOfWeek(long long days) // 1970-01-01 was a Thursday
{
    long long const w = (days % 7 + 7 + 4) % 7;
    return static_cast<WORD>(w);
}

bool ValidClock(SYSTEMTIME const& t)
{
    return t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60;
}

bool ValidDate(SYSTEMTIME const& t)
{
    return t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 && t.wDay <= DaysInMonth(t.wYear, t.wMonth);
}

// Seconds since 1970 of a SYSTEMTIME read as UTC (no range check).
long long SecondsOf(SYSTEMTIME const& t)
{
    return DaysFromCivil(t.wYear, t.wMonth, t.wDay) * 86400 + t.wHour * 3600LL + t.wMinute * 60LL + t.wSecond;
}

void FillSystemTime(long long seconds, WORD milliseconds, SYSTEMTIME& out)
{
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    long long y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    out.wYear = static_cast<WORD>(y);
    out.wMonth = static_cast<WORD>(m);
    out.wDay = static_cast<WORD>(d);
    out.wDayOfWeek = DayOfWeek(days);
    out.wHour = static_cast<WORD>(rest / 3600);
    out.wMinute = static_cast<WORD>(rest / 60 % 60);
    out.wSecond = static_cast<WORD>(rest % 60);
    out.wMilliseconds = milliseconds;
}

using platform::FailWith;

long long Ticks(FILETIME const& f)
{
    return static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
}

void SetTicks(long long ticks, FILETIME& f)
{
    auto const u = static_cast<unsigned long long>(ticks);
    f.dwLowDateTime = static_cast<DWORD>(u & 0xFFFFFFFFu);
    f.dwHighDateTime = static_cast<DWORD>(u >> 32);
}

// Offset of local time from UTC, in seconds, at a UTC instant.
bool LocalOffset(long long utcSeconds, long long& offset)
{
    std::time_t const t = static_cast<std::time_t>(utcSeconds);
    std::tm local{};
    if (!localtime_r(&t, &local))
        return false;
    offset = local.tm_gmtoff;
    return true;
}

// The UTC instant of a local wall-clock time, as the time zone rules give it.
bool UtcOfLocal(long long localSeconds, long long& utc)
{
    long long days = localSeconds / 86400;
    long long rest = localSeconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    long long y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    std::tm tm{};
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = static_cast<int>(m) - 1;
    tm.tm_mday = static_cast<int>(d);
    tm.tm_hour = static_cast<int>(rest / 3600);
    tm.tm_min = static_cast<int>(rest / 60 % 60);
    tm.tm_sec = static_cast<int>(rest % 60);
    tm.tm_isdst = -1;
    errno = 0;
    std::time_t const r = std::mktime(&tm);
    if (r == static_cast<std::time_t>(-1) && errno != 0)
        return false;
    utc = r;
    return true;
}

// The wall clock as seconds and nanoseconds, the nanoseconds never negative.
timespec WallNow()
{
    std::int64_t const ns = platform::WallClockNow();
    std::int64_t seconds = ns / 1'000'000'000;
    std::int64_t rest = ns % 1'000'000'000;
    if (rest < 0) {
        rest += 1'000'000'000;
        --seconds;
    }
    return timespec{static_cast<time_t>(seconds), static_cast<long>(rest)};
}

} // namespace

void GetSystemTime(SYSTEMTIME* time)
{
    timespec const ts = WallNow();
    FillSystemTime(ts.tv_sec, static_cast<WORD>(ts.tv_nsec / 1'000'000), *time);
}

void GetLocalTime(SYSTEMTIME* time)
{
    timespec const ts = WallNow();
    long long offset = 0;
    LocalOffset(ts.tv_sec, offset);
    FillSystemTime(ts.tv_sec + offset, static_cast<WORD>(ts.tv_nsec / 1'000'000), *time);
}

void GetSystemTimeAsFileTime(FILETIME* time)
{
    timespec const ts = WallNow();
    SetTicks((ts.tv_sec + kSecondsTo1970) * kTicksPerSecond + ts.tv_nsec / 100, *time);
}

BOOL SystemTimeToFileTime(SYSTEMTIME const* system, FILETIME* file)
{
    if (!system || !file)
        return FailWith(ERROR_INVALID_PARAMETER);
    SYSTEMTIME const& t = *system;
    if (t.wYear < 1601 || t.wYear > 30827 || !ValidDate(t) || !ValidClock(t) || t.wMilliseconds > 999)
        return FailWith(ERROR_INVALID_PARAMETER);
    SetTicks((SecondsOf(t) + kSecondsTo1970) * kTicksPerSecond + t.wMilliseconds * 10'000LL, *file);
    return TRUE;
}

BOOL FileTimeToSystemTime(FILETIME const* file, SYSTEMTIME* system)
{
    if (!file || !system)
        return FailWith(ERROR_INVALID_PARAMETER);
    long long const ticks = Ticks(*file);
    if (ticks < 0)
        return FailWith(ERROR_INVALID_PARAMETER);
    FillSystemTime(ticks / kTicksPerSecond - kSecondsTo1970,
                   static_cast<WORD>(ticks % kTicksPerSecond / 10'000), *system);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(FILETIME const* file, FILETIME* local)
{
    if (!file || !local)
        return FailWith(ERROR_INVALID_PARAMETER);
    long long const ticks = Ticks(*file);
    long long offset = 0;
    if (!LocalOffset(ticks / kTicksPerSecond - kSecondsTo1970, offset))
        return FailWith(ERROR_INVALID_PARAMETER);
    SetTicks(ticks + offset * kTicksPerSecond, *local);
    return TRUE;
}

namespace {

// A local wall-clock time to UTC by the zone's rule at that instant, as the
// conversions that name a time zone do.
BOOL LocalFileTimeToFileTimeAtInstant(FILETIME const* local, FILETIME* file)
{
    if (!local || !file)
        return FailWith(ERROR_INVALID_PARAMETER);
    long long const ticks = Ticks(*local);
    long long utc = 0;
    if (!UtcOfLocal(ticks / kTicksPerSecond - kSecondsTo1970, utc))
        return FailWith(ERROR_INVALID_PARAMETER);
    SetTicks((utc + kSecondsTo1970) * kTicksPerSecond + ticks % kTicksPerSecond, *file);
    return TRUE;
}

} // namespace

// Windows subtracts the bias in force now, whatever instant the value names:
// a summer time converted in winter comes out an hour off the zone's rule.
BOOL LocalFileTimeToFileTime(FILETIME const* local, FILETIME* file)
{
    if (!local || !file)
        return FailWith(ERROR_INVALID_PARAMETER);
    long long offset = 0;
    if (!LocalOffset(WallNow().tv_sec, offset))
        return FailWith(ERROR_INVALID_PARAMETER);
    SetTicks(Ticks(*local) - offset * kTicksPerSecond, *file);
    return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(TIME_ZONE_INFORMATION const* zone, SYSTEMTIME const* universal,
                                     SYSTEMTIME* local)
{
    FILETIME f{}, l{};
    if (zone)
        return FailWith(ERROR_NOT_SUPPORTED);
    if (!SystemTimeToFileTime(universal, &f) || !FileTimeToLocalFileTime(&f, &l))
        return FALSE;
    return FileTimeToSystemTime(&l, local);
}

BOOL TzSpecificLocalTimeToSystemTime(TIME_ZONE_INFORMATION const* zone, SYSTEMTIME const* local,
                                     SYSTEMTIME* universal)
{
    FILETIME l{}, f{};
    if (zone)
        return FailWith(ERROR_NOT_SUPPORTED);
    if (!SystemTimeToFileTime(local, &l) || !LocalFileTimeToFileTimeAtInstant(&l, &f))
        return FALSE;
    return FileTimeToSystemTime(&f, universal);
}

INT SystemTimeToVariantTime(SYSTEMTIME const* system, double* date)
{
    if (!system || !date)
        return FALSE;
    SYSTEMTIME const& t = *system;
    if (t.wYear < 100 || t.wYear > 9999 || !ValidDate(t) || !ValidClock(t))
        return FALSE;
    long long const day = DaysFromCivil(t.wYear, t.wMonth, t.wDay) - kOleEpochDays;
    double const fraction = (t.wHour * 3600.0 + t.wMinute * 60.0 + t.wSecond) / 86400.0;
    *date = day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
    return TRUE;
}

INT VariantTimeToSystemTime(double date, SYSTEMTIME* system)
{
    // 0100-01-01 is day -657434, 9999-12-31 is day 2958465.
    if (!system || std::isnan(date) || date <= -657435.0 || date >= 2958466.0)
        return FALSE;
    double const whole = std::trunc(date);
    auto day = static_cast<long long>(whole);
    auto seconds = static_cast<long long>(std::floor(std::fabs(date - whole) * 86400.0 + 0.5));
    if (seconds >= 86400) {
        seconds -= 86400;
        ++day;
    }
    long long const days1970 = day + kOleEpochDays;
    long long y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days1970, y, m, d);
    if (y < 100 || y > 9999)
        return FALSE;
    FillSystemTime(days1970 * 86400 + seconds, 0, *system);
    return TRUE;
}

namespace {

// The runtime's make functions with Windows' range; -1 outside it, the
// structure normalised only on success.
__time64_t Make(std::tm* time, std::time_t (*convert)(std::tm*))
{
    if (!time)
        return -1;
    std::tm copy = *time;
    errno = 0;
    std::time_t const r = convert(&copy);
    if ((r == static_cast<std::time_t>(-1) && errno != 0) || r < 0 || r > kMaxCrtTime)
        return -1;
    *time = copy;
    return r;
}

} // namespace

__time64_t _mkgmtime64(std::tm* time) { return Make(time, timegm); }

__time64_t _mktime64(std::tm* time) { return Make(time, std::mktime); }

namespace {

// The runtime's break-down with Windows' range: outside it every field is -1.
int BreakDown(std::tm* result, __time64_t const* time, std::tm* (*convert)(std::time_t const*, std::tm*))
{
    if (!result || !time)
        return EINVAL;
    if (*time < 0 || *time > kMaxCrtTime) {
        *result = std::tm{};
        result->tm_mday = result->tm_mon = result->tm_year = result->tm_hour = result->tm_min = result->tm_sec = -1;
        result->tm_wday = result->tm_yday = result->tm_isdst = -1;
        return EINVAL;
    }
    std::time_t const t = static_cast<std::time_t>(*time);
    return convert(&t, result) ? 0 : EINVAL;
}

} // namespace

int _gmtime64_s(std::tm* result, __time64_t const* time) { return BreakDown(result, time, gmtime_r); }

int _localtime64_s(std::tm* result, __time64_t const* time) { return BreakDown(result, time, localtime_r); }

__time64_t _time64(__time64_t* time)
{
    __time64_t const now = static_cast<__time64_t>(WallNow().tv_sec);
    if (time)
        *time = now;
    return now;
}
