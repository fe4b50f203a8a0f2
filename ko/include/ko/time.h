#pragma once
// A point in time: whole seconds since 1970-01-01 00:00:00 UTC; -1 is the
// invalid time, which every failed conversion gives.

#include <ctime>
#include <string>

#include "platform/systime.h"

class _variant_t;

class _time_t {
public:
    static long long const invalid; // -1

    _time_t(long long seconds = invalid) noexcept : m_seconds(seconds) {}
    _time_t(int seconds) noexcept : m_seconds(seconds) {}
    // The variant's date field read as an OLE date (0.0 gives the invalid time).
    _time_t(_variant_t const& date, bool utc);

    _time_t& operator=(long long seconds) noexcept
    {
        m_seconds = seconds;
        return *this;
    }
    operator long long() const noexcept { return m_seconds; }
    bool valid() const noexcept { return m_seconds != invalid; }

    static _time_t time();
    // Calendar components as UTC or local time; milliseconds and the day of week are ignored.
    static _time_t mktime(SYSTEMTIME const& time, bool utc);
    static _time_t mktime(FILETIME const& time, bool utc);
    static _time_t mkgmtime(std::tm const& time);
    // "%d-%d-%dT%d:%d:%d" as local time (what follows the seconds is not
    // read); a text without all six numbers gives the invalid time.
    static _time_t mktime(std::string const& text);
    // The same form as UTC (agents, installers and consoles write their
    // times so); a text without all six numbers, or with one out of its
    // calendar range, gives the invalid time.
    static _time_t mkgmtime(std::string const& text);
    // From an OLE date, components taken as UTC or local time.
    static _time_t from_variant_date(double date, bool utc);

    std::tm gmtime() const;
    SYSTEMTIME systemtime() const;      // UTC, day of week and milliseconds 0
    SYSTEMTIME localsystemtime() const; // local time, day of week and milliseconds 0
    double varianttime() const;         // 0.0 for the invalid time
    // "Wed Jan 02 02:03:55 1980" in local time, or "<invalid time>".
    std::string ctime() const;

private:
    long long m_seconds;
};
