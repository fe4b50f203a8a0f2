#include "qe/iso8601_time.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "python_run.h"

namespace {

SYSTEMTIME Time(unsigned year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                unsigned second = 0, unsigned milliseconds = 0, unsigned dayOfWeek = 0)
{
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(year);
    t.wMonth = static_cast<WORD>(month);
    t.wDay = static_cast<WORD>(day);
    t.wHour = static_cast<WORD>(hour);
    t.wMinute = static_cast<WORD>(minute);
    t.wSecond = static_cast<WORD>(second);
    t.wMilliseconds = static_cast<WORD>(milliseconds);
    t.wDayOfWeek = static_cast<WORD>(dayOfWeek);
    return t;
}

// The seven fields, blank-separated.
std::string Fields(SYSTEMTIME const& t)
{
    std::ostringstream text;
    text << t.wYear << ' ' << t.wMonth << ' ' << t.wDay << ' ' << t.wHour << ' ' << t.wMinute << ' ' << t.wSecond
         << ' ' << t.wMilliseconds;
    return text.str();
}

std::string AllFields(SYSTEMTIME const& t) { return Fields(t) + " (day of week " + std::to_string(t.wDayOfWeek) + ")"; }

std::string Narrow(std::wstring const& text) { return std::string(text.begin(), text.end()); }

std::wstring Wide(std::string const& text) { return std::wstring(text.begin(), text.end()); }

wchar_t const kFallback[] = L"1970-01-02T00:00:00.000Z";

// Python's datetime decides for each calendar time whether it lies in the
// range the utility library's time accepts and writes the text for it; it
// reads our text back, and we read its text.
TEST(Iso8601Time, AgreesWithPythonsDatetime)
{
    std::vector<SYSTEMTIME> const times = {
        Time(2021, 3, 4, 5, 6, 7, 89),
        Time(2024, 2, 29, 23, 59, 59, 999), // leap day
        Time(2000, 2, 29, 12, 0, 0, 0),
        Time(1970, 1, 1, 0, 0, 0, 0), // the first second
        Time(1970, 1, 1, 0, 0, 0, 999),
        Time(1970, 1, 2),
        Time(1969, 12, 31, 23, 59, 59, 999), // before 1970
        Time(1900, 2, 28, 1, 2, 3, 4),
        Time(1601, 1, 1),
        Time(1, 1, 1),
        Time(2038, 1, 19, 3, 14, 8, 0), // past 32-bit seconds
        Time(2100, 3, 1, 0, 0, 0, 1),
        Time(3000, 12, 31, 23, 59, 59, 999), // the last second
        Time(3001, 1, 1),
        Time(9999, 12, 31, 23, 59, 59, 999),
    };
    std::string input;
    for (SYSTEMTIME const& t : times)
        input += Fields(t) + " " + Narrow(qe::SystemTime2Iso8601Time(t)) + "\n";
    std::string const output = qe_test::RunPython(R"PY(
from datetime import datetime, timezone
first = datetime(1970, 1, 1, tzinfo=timezone.utc)
last = datetime(3000, 12, 31, 23, 59, 59, tzinfo=timezone.utc)
for line in open("input"):
    *fields, ours = line.split()
    y, mo, d, h, mi, s, ms = map(int, fields)
    t = datetime(y, mo, d, h, mi, s, ms * 1000, tzinfo=timezone.utc)
    if first <= t.replace(microsecond=0) <= last:
        expected = t.isoformat(timespec="milliseconds")
    else:
        expected = "1970-01-02T00:00:00.000+00:00"
    back = datetime.strptime(ours, "%Y-%m-%dT%H:%M:%S.%f%z")
    print(expected.replace("+00:00", "Z"), back.isoformat(timespec="milliseconds").replace("+00:00", "Z"))
)PY",
                                                  input);
    std::istringstream lines(output);
    std::size_t checked = 0;
    for (std::string expected, back; lines >> expected >> back; ++checked) {
        ASSERT_LT(checked, times.size());
        SYSTEMTIME const& t = times[checked];
        std::wstring const ours = qe::SystemTime2Iso8601Time(t);
        EXPECT_EQ(Narrow(ours), expected) << Fields(t);
        EXPECT_EQ(back, expected) << Fields(t) << ": Python reads our text otherwise";
        if (ours != kFallback) {
            EXPECT_EQ(AllFields(qe::Iso8601Time2SystemTime(Wide(expected))), AllFields(t)) << expected;
        }
    }
    EXPECT_EQ(checked, times.size());
}

// What no calendar library writes: fields the conversion only normalises
// stand in the text as they are; the day of the week plays no part.
TEST(Iso8601Time, FieldsAreWrittenAsTheyStand)
{
    struct Case {
        SYSTEMTIME time;
        wchar_t const* text;
    } const cases[] = {
        {Time(2021, 3, 4, 5, 6, 7, 89, 6), L"2021-03-04T05:06:07.089Z"}, // a Thursday called Saturday
        {Time(2020, 13, 1), L"2020-13-01T00:00:00.000Z"},
        {Time(2021, 0, 1), L"2021-00-01T00:00:00.000Z"},
        {Time(1970, 1, 1, 0, 0, 65535, 1000), L"1970-01-01T00:00:65535.1000Z"},
        {Time(1970, 1, 0), kFallback},                 // 1969-12-31
        {Time(1970, 1, 1, 0, 0, 0, 65535), L"1970-01-01T00:00:00.65535Z"}, // milliseconds do not count
        {Time(0, 0, 0), kFallback},
        {Time(65535, 65535, 65535, 65535, 65535, 65535, 65535), kFallback},
        // Every field at five digits: more than the 31 characters a fixed buffer would hold.
        {Time(0, 23700, 65535, 65535, 65535, 65535, 65535), L"0000-23700-65535T65535:65535:65535.65535Z"},
    };
    for (Case const& c : cases) {
        std::wstring const text = qe::SystemTime2Iso8601Time(c.time);
        EXPECT_EQ(text, c.text) << Fields(c.time);
        if (text != kFallback) {
            SYSTEMTIME expected = c.time;
            expected.wDayOfWeek = 0;
            EXPECT_EQ(AllFields(qe::Iso8601Time2SystemTime(text)), AllFields(expected)) << Narrow(text);
        }
    }
}

TEST(Iso8601Time, ReaderTakesWhatFitsAndValidatesNothing)
{
    struct Case {
        wchar_t const* text;
        SYSTEMTIME time;
    } const cases[] = {
        {L"2021-03-04T05:06:07.089Z", Time(2021, 3, 4, 5, 6, 7, 89)},
        {L"2021-03-04T05:06:07Z", Time(2021, 3, 4, 5, 6, 7, 0)},   // no milliseconds
        {L"2021-03-04", Time(2021, 3, 4)},                          // a date alone
        {L"2021-03-04 05:06:07.089Z", Time(2021, 3, 4)},            // a blank for the T
        {L"2021-03-04T05:06:07.5Z", Time(2021, 3, 4, 5, 6, 7, 5)},  // a whole number, not a fraction
        {L"2021-03-04T05:06:07.089+01:00", Time(2021, 3, 4, 5, 6, 7, 89)},
        {L"2021-13-00T25:61:61.1000Z", Time(2021, 13, 0, 25, 61, 61, 1000)},
        {L"70000-65536-65537T0:0:0.0Z", Time(4464, 0, 1)},          // cut to 16 bits
        {L"", Time(0, 0, 0)},
        {L"Z", Time(0, 0, 0)},
        {L"2021", Time(2021, 0, 0)},
        {L"2021-03", Time(2021, 3, 0)},
        {L"2021/03/04", Time(2021, 0, 0)},
        {L"T05:06:07", Time(0, 0, 0)},
        {L"2021-03-04T05:06:07.089Z trailing", Time(2021, 3, 4, 5, 6, 7, 89)},
    };
    for (Case const& c : cases)
        EXPECT_EQ(AllFields(qe::Iso8601Time2SystemTime(c.text)), AllFields(c.time)) << Narrow(c.text);
}

} // namespace
