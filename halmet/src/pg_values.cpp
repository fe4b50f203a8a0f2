/*
 * Turns PostgreSQL's text form of integers, booleans, timestamps and bytea into native values, and
 * writes timestamps and bytea back as text. The decoders tell malformed text (CantConvert) from a
 * well-formed value that does not fit (Overflow). Timestamps with an offset are moved to UTC by
 * way of a day count, for which the two calendar helpers are each other's inverse.
 */
#include "pg_values.h"

#include <cstdio>
#include <ctime>

namespace oledb {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `count` digits at `at`, as a number.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int& value)
{
    // Running past the end fails before value is touched, while a bad digit leaves it partly
    // built, so value counts only when the result is true.
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!Digit(text[i]))
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Days from 1970-01-01 of a proleptic Gregorian date (any year).
long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    // Years start in March here, which puts the leap day last. Dividing by 400 rounds down for
    // negative years too, so yoe stays within 0 to 399. For 1970-01-01, y is 1969, era 4, yoe 369,
    // doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    long long const era = (y >= 0 ? y : y - 399) / 400;
    unsigned const yoe = static_cast<unsigned>(y - era * 400);
    unsigned const doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d)
{
    // The same steps backwards: day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence d
    // 1 and m 1, and the last line lifts y from 1969 to 1970.
    z += 719468;
    long long const era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned const doe = static_cast<unsigned>(z - era * 146097);
    unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned const mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// The month indexes the table, so callers must have checked that it is 1 to 12. Year 0 counts as a
// leap year.
unsigned DaysInMonth(long long year, unsigned month)
{
    static unsigned const days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool const leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

} // namespace

// Cuts a fraction off toward zero: "-12.9" gives -12. Malformed text is reported as such even if
// its digits also overflow, since the whole text is read first. value is written only on Ok.
DecodeStatus DecodeInteger(std::string_view text, std::int64_t minimum, std::int64_t maximum, std::int64_t& value)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    if (i >= text.size() || !Digit(text[i]))
        return DecodeStatus::CantConvert;
    // Accumulated as a negative number, which has room for the minimum.
    std::int64_t acc = 0;
    bool overflow = false;
    for (; i < text.size() && Digit(text[i]); ++i) {
        int const d = text[i] - '0';
        // Tests before multiplying, as signed overflow is undefined. With acc at
        // -922337203685477580, a digit 8 still fits and gives exactly INT64_MIN, while a 9 makes
        // the bound -922337203685477579 and counts as overflow.
        if (acc < (INT64_MIN + d) / 10)
            overflow = true;
        else
            acc = acc * 10 - d;
    }
    if (i < text.size()) {
        // A numeric value's fraction: digits only, dropped.
        if (text[i] != '.')
            return DecodeStatus::CantConvert;
        for (++i; i < text.size(); ++i)
            if (!Digit(text[i]))
                return DecodeStatus::CantConvert;
    }
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus must stop
    // here, before the negation.
    if (overflow || (!negative && acc == INT64_MIN))
        return DecodeStatus::Overflow;
    std::int64_t const result = negative ? acc : -acc;
    if (result < minimum || result > maximum)
        return DecodeStatus::Overflow;
    value = result;
    return DecodeStatus::Ok;
}

// The match is exact and minds case: "T" or an empty text is CantConvert.
DecodeStatus DecodeBoolean(std::string_view text, bool& value)
{
    if (text == "t" || text == "true" || text == "1") {
        value = true;
        return DecodeStatus::Ok;
    }
    if (text == "f" || text == "false" || text == "0") {
        value = false;
        return DecodeStatus::Ok;
    }
    return DecodeStatus::CantConvert;
}

// Reads a date, then optionally a time, a fraction and an offset. With an offset the result is in
// UTC; without one the fields are kept as written. value is set only on Ok.
DecodeStatus DecodeTimestamp(std::string_view text, DBTIMESTAMP& value)
{
    bool bc = false;
    // Looked at by hand: every fetched time passes here, and a compare's
    // call to memcmp took most of its reading.
    if (std::size_t const size = text.size();
        size >= 3 && text[size - 3] == ' ' && text[size - 2] == 'B' && text[size - 1] == 'C') {
        bc = true;
        text.remove_suffix(3);
    }
    // The year has four or more digits.
    std::size_t yearDigits = 0;
    while (yearDigits < text.size() && Digit(text[yearDigits]))
        ++yearDigits;
    // Seven digits keep the year well within an int. Text such as "infinity" has no leading digits
    // and ends here.
    if (yearDigits < 4 || yearDigits > 7)
        return DecodeStatus::CantConvert;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(text, 0, yearDigits, year))
        return DecodeStatus::CantConvert;
    std::size_t i = yearDigits;
    if (i >= text.size() || text[i] != '-' || !Digits(text, i + 1, 2, month) || i + 3 >= text.size() ||
        text[i + 3] != '-' || !Digits(text, i + 4, 2, day))
        return DecodeStatus::CantConvert;
    i += 6;
    unsigned long fraction = 0;
    long long offsetSeconds = 0;
    if (i < text.size()) {
        if (text[i] != ' ' && text[i] != 'T')
            return DecodeStatus::CantConvert;
        if (!Digits(text, i + 1, 2, hour) || i + 3 >= text.size() || text[i + 3] != ':' ||
            !Digits(text, i + 4, 2, minute) || i + 6 >= text.size() || text[i + 6] != ':' ||
            !Digits(text, i + 7, 2, second))
            return DecodeStatus::CantConvert;
        i += 9;
        if (i < text.size() && text[i] == '.') {
            std::size_t n = 0;
            for (++i; i < text.size() && Digit(text[i]); ++i, ++n)
                if (n < 9)
                    fraction = fraction * 10 + static_cast<unsigned long>(text[i] - '0');
            if (n == 0)
                return DecodeStatus::CantConvert;
            for (; n < 9; ++n)
                fraction *= 10;
        }
        if (i < text.size()) {
            if (text[i] != '+' && text[i] != '-')
                return DecodeStatus::CantConvert;
            int const sign = text[i] == '-' ? -1 : 1;
            int zh = 0, zm = 0, zs = 0;
            if (!Digits(text, i + 1, 2, zh))
                return DecodeStatus::CantConvert;
            i += 3;
            if (i < text.size()) {
                if (text[i] != ':' || !Digits(text, i + 1, 2, zm))
                    return DecodeStatus::CantConvert;
                i += 3;
            }
            if (i < text.size()) {
                if (text[i] != ':' || !Digits(text, i + 1, 2, zs))
                    return DecodeStatus::CantConvert;
                i += 3;
            }
            if (i != text.size())
                return DecodeStatus::CantConvert;
            // The sign covers the whole offset: "-03:30" is -12600 seconds, not minus three hours
            // plus thirty minutes.
            offsetSeconds = sign * (zh * 3600LL + zm * 60LL + zs);
        }
    }
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59)
        return DecodeStatus::CantConvert;
    // There is no year 0 in the text form: 1 BC becomes 0 and 44 BC becomes -43, which is how the
    // calendar helpers count.
    long long y = bc ? 1 - static_cast<long long>(year) : year;
    if (day < 1 || static_cast<unsigned>(day) > DaysInMonth(y, static_cast<unsigned>(month)))
        return DecodeStatus::CantConvert;
    if (offsetSeconds != 0) {
        // Back to UTC.
        long long seconds = DaysFromCivil(y, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            hour * 3600LL + minute * 60LL + second - offsetSeconds;
        // Rounds down, so that the rest is never negative: -1 second gives day -1 and rest 86399,
        // which is 23:59:59 of the day before.
        long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
        long long rest = seconds - days * 86400;
        unsigned m = 0, d = 0;
        CivilFromDays(days, y, m, d);
        month = static_cast<int>(m);
        day = static_cast<int>(d);
        hour = static_cast<int>(rest / 3600);
        minute = static_cast<int>(rest / 60 % 60);
        second = static_cast<int>(rest % 60);
    }
    // Tested after the shift, because the offset can cross the limit: 9999-12-31 23:00:00-05 falls
    // in the year 10000 and overflows.
    if (y < 1 || y > 9999)
        return DecodeStatus::Overflow;
    value = DBTIMESTAMP{static_cast<SHORT>(y),
                        static_cast<USHORT>(month),
                        static_cast<USHORT>(day),
                        static_cast<USHORT>(hour),
                        static_cast<USHORT>(minute),
                        static_cast<USHORT>(second),
                        static_cast<ULONG>(fraction)};
    return DecodeStatus::Ok;
}

// Text that starts with \x is read as hex pairs, anything else as the escape form. bytes is
// emptied first, but may hold a part of the value when the result is CantConvert.
DecodeStatus DecodeBytea(std::string_view text, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
        if (text.size() % 2 != 0)
            return DecodeStatus::CantConvert;
        bytes.reserve((text.size() - 2) / 2);
        for (std::size_t i = 2; i < text.size(); i += 2) {
            int const hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
            if (hi < 0 || lo < 0)
                return DecodeStatus::CantConvert;
            bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
        return DecodeStatus::Ok;
    }
    // The escape form: "\\" for a backslash, "\ooo" in octal, else the byte.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            bytes.push_back(static_cast<std::uint8_t>(text[i++]));
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            bytes.push_back('\\');
            i += 2;
            continue;
        }
        // Three octal digits, the first at most 3 so that the value fits a byte: \101 gives 64 + 0
        // + 1 = 65, and \377 gives 255.
        if (i + 3 < text.size() + 0 && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' &&
            text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            bytes.push_back(static_cast<std::uint8_t>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                                      (text[i + 3] - '0')));
            i += 4;
            continue;
        }
        return DecodeStatus::CantConvert;
    }
    return DecodeStatus::Ok;
}

// Gives nothing for a field out of range. The month is tested before DaysInMonth uses it as an
// index. No offset is written, and a fraction keeps its leading zeros: 5 becomes ".000000005".
std::optional<std::string> EncodeTimestamp(DBTIMESTAMP const& v)
{
    if (v.year < 1 || v.month < 1 || v.month > 12 || v.day < 1 ||
        v.day > DaysInMonth(v.year, v.month) || v.hour > 23 || v.minute > 59 || v.second > 59 ||
        v.fraction > 999999999)
        return std::nullopt;
    char text[48];
    if (v.fraction)
        std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%09lu", v.year, v.month, v.day, v.hour,
                      v.minute, v.second, static_cast<unsigned long>(v.fraction));
    else
        std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", v.year, v.month, v.day, v.hour, v.minute,
                      v.second);
    return std::string(text);
}

std::string EncodeBytea(std::uint8_t const* bytes, std::size_t count)
{
    static char const hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 + count * 2);
    out += "\\x";
    for (std::size_t i = 0; i < count; ++i) {
        // High half first, so the byte 10 becomes "0a". With no bytes the text is just \x, which
        // DecodeBytea reads back as empty.
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

} // namespace oledb
