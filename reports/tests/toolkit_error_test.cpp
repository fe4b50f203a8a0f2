// Error texts and the event-log reports of failures.

#include <string>

#include <gtest/gtest.h>

#include "platform/builtin_module.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/library_folder.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "reports/error_report.h"
#include "toolkit_fixture.h"
#include "vtbase/vt_error.h"

namespace {

using toolkit_test::RootEvent;

// Checks what text a failure code gets and whether a failure becomes an entry in the event-log
// journal. Text lookups call GetErrorText with a caller's buffer, while reports are judged by the
// lines JournalLines reads back from the machine root. The fixture creates the shutdown event and
// drops the kept event-log switch before each test, so an entry is expected unless a test changes
// one of these conditions. Tests outside the fixture set up a machine root of their own.
class ToolkitErrorTest : public toolkit_test::ToolkitTest {
protected:
    static void Report(std::uint32_t code)
    {
        // The raw-data bytes expected in the journal spell out this file, line and function, so a
        // change here has to be made there too.
        ReportErrorToEventLog(VtBase::CVtError(code, L"c:\\src\\unit.cpp", 7, L"Unit::Run"));
    }
};

TEST(ToolkitErrorText, EachCodeTakesItsTextFromTheLibraryThatOwnsIt)
{
    // A result of 0 means a text was found. With 317 no text exists for the code, and the buffer
    // holds the code itself in angle brackets.
    struct Case {
        std::uint32_t code;
        DWORD result;
        wchar_t const* text;
    } const cases[] = {
        {0xE6210002u, 0, L"The report algorithm could not be created."},   // the product's library
        {0xE6000007u, 0, L"..: error ..: .."},                             // markers made harmless
        {0x80005000u, 0, L"An invalid directory pathname was passed"},     // the directory interfaces
        {0xC0020001u, 0, L"The string binding is invalid."},               // native status texts
        {0x80070057u, 0, L"The parameter is incorrect."},                  // the system
        {0xFFFFFFFFu, 0, L"Catastrophic failure"},                         // read as 0x8000FFFF
        {0xE6219999u, 317, L"<0xE6219999>"},                               // nobody has it
        {0xC002FFFFu, 317, L"<0xC002FFFF>"},
    };
    platform::ScopedMachineRoot root;
    vtbase_test::ScopedProductLocale const english(L"en-US");
    for (Case const& c : cases) {
        wchar_t buffer[1024];
        EXPECT_EQ(GetErrorText(c.code, buffer, 1024), c.result) << std::hex << c.code;
        EXPECT_STREQ(buffer, c.text) << std::hex << c.code;
    }
    // Room for five characters and the terminator: the bracketed fallback for 0x80070057 is cut
    // after "0x80", and the result is not 0.
    wchar_t small[6];
    EXPECT_NE(GetErrorText(0x80070057u, small, 6), 0u);
    EXPECT_STREQ(small, L"<0x80");
    // A null buffer or a zero size is refused with 87, the system's invalid-parameter error.
    EXPECT_EQ(GetErrorText(5, nullptr, 10), 87u);
    EXPECT_EQ(GetErrorText(5, small, 0), 87u);

    // A library folder without "VtError.dll" in it.
    platform::SetLibraryFolder(root.Path());
    wchar_t buffer[64];
    // This code had its own text in the table above; without the library only the bracketed number
    // is left.
    DWORD const result = GetErrorText(0xE6210002u, buffer, 64);
    platform::SetLibraryFolder("");
    EXPECT_NE(result, 0u);
    EXPECT_STREQ(buffer, L"<0xE6210002>");
}

TEST_F(ToolkitErrorTest, KernelEventsOfTheRootAreOpenedForWaiting)
{
    EXPECT_EQ(OpenKernelEvent(nullptr), nullptr);
    EXPECT_EQ(OpenKernelEvent(L"\\VtSetupIsRunning_Event"), nullptr);
    // A Win32 name lives in the session's namespace, not in the root, so this event must not be
    // found under the native name.
    HANDLE const win32 = CreateEventW(nullptr, TRUE, FALSE, L"VtSetupIsRunning_Event");
    EXPECT_EQ(OpenKernelEvent(L"\\VtSetupIsRunning_Event"), nullptr); // another namespace
    RootEvent const setup(L"\\VtSetupIsRunning_Event");
    HANDLE const opened = OpenKernelEvent(L"\\VtSetupIsRunning_Event");
    ASSERT_NE(opened, nullptr);
    // Setting an event needs modify access, so the failure shows that the handle can only be
    // waited on.
    EXPECT_FALSE(SetEvent(opened)); // synchronize access only
    CloseHandle(opened);
    CloseHandle(win32);
}

// Which failures reach the event log, and as what.
TEST_F(ToolkitErrorTest, ReportsFollowTheCodeTablesAndTheServersState)
{
    struct Case {
        std::uint32_t code;
        bool setupRunning;
        char const* entry; // type and event id, or null for no entry
    } const cases[] = {
        {0x80070005u, false, "Error\t0\t0xE6000007"},
        {0xE6090004u, false, "Warning\t0\t0xA6000008"},
        {0x000004C7u, false, nullptr},                  // never reported
        {0xE6010007u, false, "Error\t0\t0xE6000007"},
        {0xE6010007u, true, nullptr},                   // not while a setup runs
        {0xE6010006u, false, "Warning\t0\t0xA6000008"},
        {0x80070005u, true, "Error\t0\t0xE6000007"},
    };
    // The journal is not cleared between cases, so the count runs on: 1, 2, still 2 for the null
    // entry, 3, still 3, 4, 5.
    std::size_t expected = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " " << c.setupRunning);
        // The event lives for one pass only; otherwise a setup would seem to run in the cases that
        // follow.
        std::unique_ptr<RootEvent> const setup =
            c.setupRunning ? std::make_unique<RootEvent>(L"\\VtSetupIsRunning_Event") : nullptr;
        Report(c.code);
        std::vector<std::string> const lines = toolkit_test::JournalLines();
        if (!c.entry) {
            EXPECT_EQ(lines.size(), expected);
            continue;
        }
        // Stops the test on a wrong count, since the last line is read next and the list could be
        // empty.
        ASSERT_EQ(lines.size(), ++expected);
        std::string const& line = lines.back();
        EXPECT_NE(line.find(std::string("\tVantorel\t") + c.entry + "\tS-1-5-"), std::string::npos) << line;
        wchar_t hex[16];
        // The bars on both sides keep the code from matching a part of a longer number.
        swprintf(hex, 16, L"|%x|", c.code);
        EXPECT_NE(line.find(toolkit_test::Utf8Of(hex)), std::string::npos) << line;
    }
    // The program's path, the code, the description, and the source
    // position as raw data ("File\0c:\src\unit.cpp\0Line\07\0Function\0Unit::Run").
    std::string const line = toolkit_test::JournalLines().front();
    EXPECT_NE(line.find("\t3|"), std::string::npos) << line;
    EXPECT_NE(line.find("|80070005|Access is denied.\t"), std::string::npos) << line;
    // The line number is stored as text: 7 is the byte 37 followed by a null. The function name at
    // the end has no null.
    EXPECT_NE(line.find("\t46696c6500633a5c7372635c756e69742e637070004c696e65003700"
                        "46756e6374696f6e00556e69743a3a52756e"),
              std::string::npos)
        << line;
}

TEST_F(ToolkitErrorTest, NoEntryWhileTheServerStopsOrTheSwitchSaysSo)
{
    SetEvent(m_shutdown.get());
    Report(0x80070005u);
    // Without the reset, the signalled event would go on suppressing entries and hide what the
    // switch does.
    ResetEvent(m_shutdown.get());
    EXPECT_TRUE(toolkit_test::JournalLines().empty());

    DWORD const on = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\VtCC0", L"NoReportError",
                              REG_DWORD, &on, sizeof on),
              ERROR_SUCCESS);
    Report(0x80070005u);
    EXPECT_TRUE(toolkit_test::JournalLines().empty());
    // Read once per process: switching it back takes a new process.
    DWORD const off = 0;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\VtCC0", L"NoReportError",
                              REG_DWORD, &off, sizeof off),
              ERROR_SUCCESS);
    // The value 1 read earlier still counts, although the registry now holds 0.
    Report(0x80070005u);
    EXPECT_TRUE(toolkit_test::JournalLines().empty());
    // Drops the kept value, so the next report reads 0 and writes the first entry of this test.
    reports::ForgetEventLogSwitch();
    Report(0x80070005u);
    EXPECT_EQ(toolkit_test::JournalLines().size(), 1u);
}

TEST(ToolkitErrorReport, NoEntryWithoutTheServersShutdownEvent)
{
    platform::ScopedMachineRoot root;
    // A switch value kept from an earlier test could suppress the entry as well; dropping it
    // leaves the missing event as the cause.
    reports::ForgetEventLogSwitch();
    ReportErrorToEventLog(VtBase::CVtError(0x80070005u, L"f", 1, L"g"));
    EXPECT_TRUE(toolkit_test::JournalLines().empty());
}

} // namespace
