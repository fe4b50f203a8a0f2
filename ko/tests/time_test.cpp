/*
 * Checks how _time_t converts between seconds since 1970 and text, SYSTEMTIME, calendar fields and
 * OLE dates. Local readings depend on the process-wide TZ variable, so the fixture sets UTC before
 * each test and removes the variable afterwards, and tests about local time switch to New York
 * first. Expected results are absolute seconds, often one UTC instant plus a zone offset, with -1
 * standing for an invalid time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ko/exceptions.h"
#include "ko/time.h"
#include "platform/variant.h"

namespace {

class Time : public ::testing::Test {
protected:
    void SetUp() override { Zone("UTC"); }
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
    }
    // The final 1 lets setenv replace a value that is already there; without it a test could not
    // move from the fixture's UTC to another zone. tzset then makes the C library take up the
    // change.
    static void Zone(char const* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
};

SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms = 0)
{
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    t.wMilliseconds = ms;
    // None of the dates passed in this file is a Saturday, so the expected results hold only if
    // the conversions ignore the weekday.
    t.wDayOfWeek = 6;
    return t;
}

constexpr long long k20240102 = 1704164645; // 2024-01-02 03:04:05 UTC

TEST_F(Time, FromTextAndSystemTime)
{
    EXPECT_EQ(static_cast<long long>(_time_t::mktime(std::string("2024-01-02T03:04:05.000"))), k20240102);
    EXPECT_EQ(static_cast<long long>(_time_t::mktime(std::string("2024-01-02T03:04:05"))), k20240102);
    EXPECT_FALSE(_time_t::mktime(std::string("2024-01-02")).valid());
    EXPECT_FALSE(_time_t::mktime(std::string("garbage")).valid());
    // The 678 milliseconds are cut off, not rounded up to the next second.
    EXPECT_EQ(static_cast<long long>(_time_t::mktime(St(2024, 1, 2, 3, 4, 5, 678), true)), k20240102);
    // Out-of-range fields are normalised: month 13 is January of the next year.
    EXPECT_EQ(static_cast<long long>(_time_t::mktime(std::string("2023-13-02T03:04:05"))), k20240102);
    // -1 is the one marker for "no time" here, while 0, the epoch itself, must stay usable.
    EXPECT_FALSE(_time_t(-1).valid());
    EXPECT_TRUE(_time_t(0LL).valid());
}

// The text form is written in the local time of its writer and read back the
// same way; what follows the seconds (a fraction, a zone letter) is not read.
TEST_F(Time, TextIsLocalTime)
{
    Zone("America/New_York");
    // New York is behind UTC, so the offset is added: 5 hours in January, 4 in July. 19:00:00 on
    // the last day of 1969 is therefore midnight UTC, second 0, and one second earlier lands on
    // -1, the same number as an invalid time.
    struct Case {
        char const* text;
        long long expected;
    } const cases[] = {
        {"2024-01-02T03:04:05.000", k20240102 + 5 * 3600}, // EST
        {"2024-01-02T03:04:05", k20240102 + 5 * 3600},
        {"2024-01-02T03:04:05.789Z", k20240102 + 5 * 3600},
        {"2024-07-02T03:04:05.000", 1719889445LL + 4 * 3600}, // EDT
        {"2024-01-02", -1},
        {"2024-01-02 03:04:05", -1},
        {"1969-12-31T18:59:59.000", -1}, // one second before the epoch
        {"1969-12-31T19:00:00.000", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<long long>(_time_t::mktime(std::string(c.text))), c.expected);
    }
    // With false the SYSTEMTIME fields are read as local time, so they must agree with the text,
    // in summer as well.
    EXPECT_EQ(static_cast<long long>(_time_t::mktime(std::string("2024-07-02T03:04:05.000"))),
              static_cast<long long>(_time_t::mktime(St(2024, 7, 2, 3, 4, 5), false)));
}

// The UTC reading of the same form, whatever the zone; fields out of their
// calendar range are refused rather than carried.
TEST_F(Time, TextAsUtc)
{
    // A reading that wrongly applied this zone would come out 18000 seconds too high in the first
    // two cases.
    Zone("America/New_York");
    struct Case {
        char const* text;
        long long expected;
    } const cases[] = {
        {"2024-01-02T03:04:05", k20240102},
        {"2024-01-02T03:04:05.789Z", k20240102},
        {"2024-01-02", -1},
        {"2023-13-02T03:04:05", -1},
        {"2024-01-32T03:04:05", -1},
        {"2024-01-02T24:00:00", -1},
        {"1600-12-31T23:59:59", -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<long long>(_time_t::mkgmtime(std::string(c.text))), c.expected);
    }
}

TEST_F(Time, LocalTimeAcrossDaylightSaving)
{
    Zone("America/New_York");
    // 2024-03-10 02:30 does not exist there; 01:30 is EST, 03:30 is EDT.
    EXPECT_EQ(static_cast<long long>(_time_t::mktime(St(2024, 3, 10, 1, 30, 0), false)), 1710052200LL);
    // Two hours later on the clock but only 3600 seconds later in fact, because the hour from
    // 02:00 is skipped.
    EXPECT_EQ(static_cast<long long>(_time_t::mktime(St(2024, 3, 10, 3, 30, 0), false)), 1710055800LL);
    EXPECT_EQ(_time_t(1710052200LL).ctime(), "Sun Mar 10 01:30:00 2024");
    EXPECT_EQ(_time_t(1710055800LL).ctime(), "Sun Mar 10 03:30:00 2024");
    SYSTEMTIME const local = _time_t(1710055800LL).localsystemtime();
    EXPECT_EQ(local.wHour, 3);
    // The day is padded with a zero and no newline follows, unlike the text of the C library's
    // ctime. The same instant reads as Jan 02 02:03:55 in UTC, five hours on.
    EXPECT_EQ(_time_t(315626635LL).ctime(), "Tue Jan 01 21:03:55 1980");
}

TEST_F(Time, CalendarReads)
{
    SYSTEMTIME const epoch = _time_t(0LL).systemtime();
    EXPECT_EQ(epoch.wYear, 1970);
    EXPECT_EQ(epoch.wMonth, 1);
    EXPECT_EQ(epoch.wDay, 1);
    EXPECT_EQ(epoch.wHour, 0);
    EXPECT_EQ(epoch.wDayOfWeek, 0);
    EXPECT_EQ(epoch.wMilliseconds, 0);
    std::tm const tm = _time_t(k20240102).gmtime();
    // tm_year counts from 1900, so 2024 is 124, whereas wYear holds the full year.
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_hour, 3);
    EXPECT_EQ(_time_t(315626635LL).ctime(), "Wed Jan 02 02:03:55 1980");
    EXPECT_EQ(_time_t().ctime(), "<invalid time>");
}

TEST_F(Time, VariantDates)
{
    double const date = _time_t(k20240102).varianttime();
    // An OLE date counts days from 1899-12-30 with the time of day as a fraction: 45293 days, and
    // 11045 of 86400 seconds.
    EXPECT_NEAR(date, 45293.0 + (3 * 3600 + 4 * 60 + 5) / 86400.0, 1e-9);
    // That fraction has no exact binary form, yet the way back must land on the same whole second.
    EXPECT_EQ(static_cast<long long>(_time_t::from_variant_date(date, true)), k20240102);
    EXPECT_EQ(static_cast<long long>(_time_t(_variant_t(date, VT_DATE), true)), k20240102);
    // A date of 0.0 reads as no time, and an invalid time is written as 0.0, so the two directions
    // match.
    EXPECT_FALSE(_time_t(_variant_t(0.0, VT_DATE), true).valid());
    EXPECT_FALSE(_time_t::from_variant_date(-1e9, true).valid());
    EXPECT_EQ(_time_t().varianttime(), 0.0);
    // Past 9999 there is no OLE date.
    try {
        (void)_time_t(253402300800LL).varianttime();
        // 253402300800 is the first second of the year 10000, so the call above has to throw.
        FAIL();
    } catch (EGeneric const& e) {
        EXPECT_EQ(static_cast<std::string>(e.get_value("Text")), "Condition not meet");
        EXPECT_EQ(static_cast<std::string>(e.get_value("SourceFunction")), "_time_t::varianttime");
        EXPECT_EQ(e.values()[1].first, "Condition");
        EXPECT_EQ(e.get_value("SourceLine").vartype(), 22);
    }
}

} // namespace
