// The key window over the recording provider: which windows the archive
// select is executed for, and which key ranges a walk keeps, up to the ends
// of the 64-bit range.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "archive_keys.h"
#include "connection_mgr.h"
#include "dbc/dbc.h"
#include "qe/secure_buf.h"
#include "tarvish.h"

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct WindowCase {
    char const* name;
    std::int64_t first;
    std::int64_t upper;
    std::uint32_t size;
    std::vector<std::pair<std::int64_t, std::int64_t>> windows; // [start, end)
};

class KeyWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        tarvish::Reset();
        m_creator = SmartPtr<dbc::CDbConnectionCreator>(Dorvel::LoadOracleConnectionCreator());
        m_connection = SmartPtr<dbc::CDbConnection>(m_creator->CreateConnection());
        std::wstring password;
        m_connection->Connect(L"orcl", L"velix", qe::SecureBuf<wchar_t>(password), L"VELIX");
        m_command = SmartPtr<dbc::CDbCommand>(m_connection->CreateCommand(_bstr_t(L"archive")));
    }

    // The windows the select was executed for, from the bound values.
    std::vector<std::pair<std::int64_t, std::int64_t>> Windows() const
    {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (std::wstring const& line : tarvish::LogOf(L"execute 1: archive (")) {
            // "(client, type, time t, start, end)"
            auto const last = line.rfind(L", ");
            auto const before = line.rfind(L", ", last - 1);
            out.emplace_back(std::stoll(line.substr(before + 2, last - before - 2)),
                             std::stoll(line.substr(last + 2, line.size() - last - 3)));
        }
        return out;
    }

    SmartPtr<dbc::CDbConnectionCreator> m_creator;
    SmartPtr<dbc::CDbConnection> m_connection;
    SmartPtr<dbc::CDbCommand> m_command;
};

TEST_F(KeyWindowTest, WindowsCoverEveryKeyOnceUpToTheEndsOfTheRange)
{
    WindowCase const cases[] = {
        {"three windows", 1, 20000, 7000, {{1, 7001}, {7001, 14001}, {14001, 20001}}},
        {"one exact window", 1, 7000, 7000, {{1, 7001}}},
        // A rest of one key joins the window before it.
        {"one key past a window", 1, 7001, 7000, {{1, 7002}}},
        {"single key", 5, 5, 7000, {{5, 6}}},
        // The last window stops at the largest key instead of one past it.
        {"largest key", kMax - 10000, kMax, 7000, {{kMax - 10000, kMax - 3000}, {kMax - 3000, kMax}}},
        {"largest key alone", kMax, kMax, 7000, {{kMax, kMax}}},
        {"smallest keys", kMin, kMin + 5, 7000, {{kMin, kMin + 6}}},
        {"whole range", kMin, kMax, 4294967295u, {}},
    };
    for (WindowCase const& c : cases) {
        SCOPED_TRACE(c.name);
        tarvish::Reset();
        m_connection = SmartPtr<dbc::CDbConnection>(m_creator->CreateConnection());
        std::wstring password;
        m_connection->Connect(L"orcl", L"velix", qe::SecureBuf<wchar_t>(password), L"VELIX");
        m_command = SmartPtr<dbc::CDbCommand>(m_connection->CreateCommand(_bstr_t(L"archive")));
        Dorvel::CLogRecArchWindow window(SmartPtr<qe::ITraceService>(), m_command);
        window.Start(7, 2, c.first, c.upper, _time_t(86400LL), c.size);
        std::size_t count = 1;
        while (window.NextWindow() && count < 10)
            ++count;
        if (c.windows.empty()) {
            // Too many windows to list: the walk is counted short, every
            // window but the last a full size after its start.
            EXPECT_EQ(count, 10u);
            for (auto const& [start, end] : Windows())
                EXPECT_EQ(static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start), 4294967295u);
            continue;
        }
        EXPECT_EQ(Windows(), c.windows);
        EXPECT_TRUE(window.GetRanges().empty());
        EXPECT_FALSE(window.NextWindow());
    }
}

TEST_F(KeyWindowTest, OnlyWindowsThatYieldedRecordsKeepTheirSmallestAndLargestKey)
{
    Dorvel::CLogRecArchWindow window(SmartPtr<qe::ITraceService>(), m_command);
    window.Start(7, 2, 1, 20000, _time_t(86400LL), 7000);
    EXPECT_EQ(window.GetClientId(), 7);
    EXPECT_EQ(window.GetLogType(), 2);
    EXPECT_EQ(window.GetTime(), 86400LL);
    for (std::int64_t key : {4000, 12, 6999})
        window.NoteKey(key);
    ASSERT_TRUE(window.NextWindow()); // nothing read in [7001, 14001)
    ASSERT_TRUE(window.NextWindow());
    window.NoteKey(20000);
    EXPECT_FALSE(window.NextWindow());
    EXPECT_EQ(window.GetRanges(), (Dorvel::TKeyRanges{{12, 6999}, {20000, 20000}}));
    EXPECT_EQ(tarvish::LogOf(L"execute 1: archive (7, 2, time 86400, 1, 7001)").size(), 1u);

    // A new run forgets the ranges of the last one.
    window.Start(8, 2, 1, 10, _time_t(0LL), 7000);
    EXPECT_TRUE(window.GetRanges().empty());
    window.NoteKey(kMax);
    window.NoteKey(kMin);
    EXPECT_FALSE(window.NextWindow());
    EXPECT_EQ(window.GetRanges(), (Dorvel::TKeyRanges{{kMin, kMax}}));
}

} // namespace
