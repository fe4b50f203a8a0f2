/*
 * Reports two events to one source, then matches the whole journal text against a single
 * expression, so a missing, extra or reordered field fails the test. Afterwards it checks which
 * error each refused call leaves.
 */
#include "platform/event_log.h"

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/scoped_machine_root.h"
#include "platform/sid_string.h"
#include "platform/local_memory.h"

namespace {

std::string JournalText()
{
    // A journal that cannot be opened reads as an empty string, which the match then rejects.
    std::ifstream in(platform::HostPathFromWindows(platform::EventLogJournalPath()), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EventLog, EachReportIsOneLineOfTheJournal)
{
    platform::ScopedMachineRoot root;
    HANDLE const source = RegisterEventSourceW(nullptr, L"Vantorel");
    ASSERT_NE(source, nullptr);
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-18", &sid));
    // Backslash, CR, LF, pipe and tab would clash with the journal's own separators, so each must
    // come out escaped.
    wchar_t const* strings[] = {L"C:\\Program Files\\x.exe", L"e6210002", L"two\r\nlines|\tand a tab"};
    // The zero byte in the middle shows that the data goes by its length: 4100ff.
    unsigned char data[] = {0x41, 0x00, 0xFF};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0xE6000007u, sid, 3, 3, strings, data));
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 2, 0xA6000008u, nullptr, 0, 0, nullptr, nullptr));
    LocalFree(sid);

    std::string const text = JournalText();
    // Eight backslashes here are four in the expression and two in the journal, for one in the
    // path.
    std::regex const form(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\tVantorel\tError\t0\t0xE6000007\tS-1-5-18\t"
        "3\\|C:\\\\\\\\Program Files\\\\\\\\x\\.exe\\|e6210002\\|two\\\\r\\\\nlines\\\\\\|\\\\tand a tab\t4100ff\n"
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\tVantorel\tWarning\t2\t0xA6000008\t-\t0\t-\n");
    EXPECT_TRUE(std::regex_match(text, form)) << text;

    EXPECT_FALSE(ReportEventW(source, 0x20, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(DeregisterEventSource(source));
    // The type is valid here, so only the closed handle can be refused.
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegisterEventSourceW(L"\\\\other", L"Vantorel"), nullptr);
    EXPECT_EQ(GetLastError(), 1722u);
}

} // namespace
