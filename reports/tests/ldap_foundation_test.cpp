// The directory layer's trace sink, exception handler and exceptions.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ldaphelper/exceptions.h"
#include "ldaphelper/trace.h"
#include "platform/debug_output.h"

namespace {

// Collects what reaches the debugger output while it lives.
class LdapDebugCapture {
public:
    // The sink captures this object's address, so the capture must stay in place until its
    // destructor puts the previous sink back.
    LdapDebugCapture()
    {
        m_previous = platform::SetDebugOutputSink([this](std::string_view text) {
            std::lock_guard<std::mutex> hold(m_mutex);
            // The view is copied into a string, because its characters need not outlive the call.
            m_lines.emplace_back(text);
        });
    }
    ~LdapDebugCapture() { platform::SetDebugOutputSink(m_previous); }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_lines;
    }

private:
    platform::DebugOutputSink m_previous;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

TEST(LdapTrace, DefaultSinkWritesTheLineAndDropsTextsOf2048CharactersOrMore)
{
    LdapDebugCapture capture;
    // The limit applies to the formatted text alone: 2047 characters still get out although the
    // prefix and line break make the finished line longer.
    std::wstring const fits(2047, L'a');
    std::wstring const too_long(2048, L'b');
    LDAP_TRACE(false, L"%s", fits.c_str());
    LDAP_TRACE(true, L"%s", too_long.c_str());
    // In a wide format %S takes a narrow string, and 49 printed as eight hexadecimal digits is
    // 00000031.
    LDAP_TRACE(true, L"ldap_bind_s: %08X %S", 49u, "Invalid Credentials");
    auto const lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[LdapHelper] " + std::string(2047, 'a') + "\r\n");
    EXPECT_EQ(lines[1], "[LdapHelper] ldap_bind_s: 00000031 Invalid Credentials\r\n");
}

// A sink that keeps the finished lines, as the plug-ins' sink hands them on.
class LdapRecordingSink : public LdapHelper::ITraceHandler {
public:
    void trace(bool error, wchar_t const* format, ...) override
    {
        va_list args;
        va_start(args, format);
        auto line = LdapHelper::trace_line(format, args);
        va_end(args);
        // Taken after formatting, so threads wait for each other only while a line is stored.
        std::lock_guard<std::mutex> hold(mutex);
        if (line)
            lines.emplace_back(error, *line);
    }
    // Public like the lines it guards. The tests read the lines without it, but only when no other
    // thread is tracing any more.
    std::mutex mutex;
    std::vector<std::pair<bool, std::wstring>> lines;
};

TEST(LdapTrace, ReplacedSinkGetsPercentSignsOfValuesLiterally)
{
    LdapRecordingSink sink;
    LdapHelper::ITraceHandler* const before = LdapHelper::trace_handler.load();
    LdapHelper::set_trace_handler(&sink);
    // The value holds a %s of its own. A sink that used the finished line as a format again would
    // look for an argument that was never passed.
    LDAP_TRACE(false, L"Open object: %s", L"CN=100%s off,DC=x");
    LdapHelper::set_trace_handler(before);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_FALSE(sink.lines[0].first);
    EXPECT_EQ(sink.lines[0].second, L"[LdapHelper] Open object: CN=100%s off,DC=x\r\n");
}

TEST(LdapTrace, SinkReplacedWhileManyThreadsTrace)
{
    LdapRecordingSink first;
    LdapRecordingSink second;
    LdapHelper::ITraceHandler* const before = LdapHelper::trace_handler.load();
    LdapHelper::set_trace_handler(&first);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&go, t] {
            // The threads spin until all have been created, so that their traces overlap the
            // change of sink below.
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 50; ++i)
                LDAP_TRACE(false, L"thread %d line %d", t, i);
        });
    go = true;
    LdapHelper::set_trace_handler(&second);
    // Both sinks are local objects, so the threads must be done with them before the function
    // ends.
    for (auto& thread : threads)
        thread.join();
    LdapHelper::set_trace_handler(before);
    // How the lines split between the sinks depends on timing, but none may be lost or doubled: 4
    // threads times 50 lines is 200.
    EXPECT_EQ(first.lines.size() + second.lines.size(), 200u);
}

struct LdapRaiseCase {
    ULONG code;
    char const* detail;
    char const* expected; // what() of the thrown object
    int kind;             // 0 handler, 1 access denied, 2 invalid credentials
};

TEST(LdapExceptions, RaiseThrowsByCode)
{
    // Codes 49 and 50 replace the detail with a fixed text and leave out the code. For the others
    // an empty detail still leaves the comma in front, and 0x80004005 is printed as an unsigned
    // decimal.
    LdapRaiseCase const cases[] = {
        {81, "X", "X, Code: 81, File: f.cpp, Line: 7", 0},
        {0x80004005, "Fatal error SD", "Fatal error SD, Code: 2147500037, File: f.cpp, Line: 7", 0},
        {32, "", ", Code: 32, File: f.cpp, Line: 7", 0},
        {50, "ignored", "Access denied! File: f.cpp, Line: 7", 1},
        {49, "ignored", "Access denied! File: f.cpp, Line: 7", 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        // Stays -1 when nothing is thrown, which matches no case.
        int kind = -1;
        std::string what;
        try {
            // The general handler type is caught last, so that it cannot take an object that one
            // of the two specific types describes.
            LdapHelper::raise_error(c.code, c.detail, "f.cpp", 7);
        } catch (LdapHelper::invalid_credentials_exception const& e) {
            kind = 2;
            what = e.what();
        } catch (LdapHelper::access_denied_exception const& e) {
            kind = 1;
            what = e.what();
        } catch (LdapHelper::CExceptionHandler const& e) {
            kind = 0;
            what = e.what();
        }
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(what, c.expected);
    }
    // The handler itself keeps nothing of a raise.
    EXPECT_STREQ(LdapHelper::default_exception_handler.what(), "");
}

TEST(LdapExceptions, SizeLimitTextAndSearchErrorCodes)
{
    EXPECT_STREQ(LdapHelper::size_limit_exception("s.cpp", 12).what(), "Size Limit Exeeded! File: s.cpp, Line: 12");
    // These codes do not count as search errors, whereas 0 in the list below does, although it is
    // the LDAP code for success.
    for (ULONG code : {1u, 10u, 32u, 94u})
        EXPECT_FALSE(LdapHelper::is_search_error(code)) << code;
    for (ULONG code : {0u, 4u, 49u, 50u, 81u})
        EXPECT_TRUE(LdapHelper::is_search_error(code)) << code;
}

} // namespace

#include "ldaphelper/win32_error_text.h"

namespace {

TEST(LdapWin32ErrorText, PrefixAndSystemTextWithoutLineBreaks)
{
    std::string const known = LdapHelper::win32_error_text(2, "DsGetDcName error");
    EXPECT_EQ(known, "DsGetDcName error: The system cannot find the file specified.");
    // A code without a system text still yields the prefix, colon and space.
    EXPECT_EQ(LdapHelper::win32_error_text(0xFFFF, "DsGetDcName error"), "DsGetDcName error: ");
}

} // namespace

#include "ldaphelper/ldap_object.h"

namespace {

// All objects share one lock: many threads on one object and on another
// see whole values only.
TEST(LdapObjectLock, ManyThreadsOnTheSameObjects)
{
    LdapHelper::LdapObject first(nullptr, L"CN=first");
    LdapHelper::LdapObject second(nullptr, L"CN=second");
    std::vector<std::thread> threads;
    std::atomic<int> torn{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Threads 1 and 3 share the first object, 0 and 2 the second, so each object has two
            // competing writers.
            LdapHelper::LdapObject& mine = t % 2 ? first : second;
            // Each thread writes 16 copies of its own letter, "aaaa..." for thread 0 and "bbbb..."
            // for thread 1. A value mixed from two writes would show a second letter or another
            // length.
            std::wstring const text(16, static_cast<wchar_t>(L'a' + t));
            for (int i = 0; i < 200; ++i) {
                mine.put(L"description", text.c_str());
                // Every thread stores cn on the first object, whichever one it writes to, which is
                // why only the second still lacks it at the end.
                first.store_read_value(L"cn", L"read");
                std::wstring const seen = mine.get(L"description").as_text();
                if (seen.size() != 16 || seen.find_first_not_of(seen[0]) != std::wstring::npos)
                    ++torn;
                (void)mine.is_modified();
                (void)second.is_absent(L"cn");
                mine.commit(); // no connection: nothing is sent
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(torn.load(), 0);
    // The commits sent nothing, so the change is still pending.
    EXPECT_TRUE(first.is_modified());
    EXPECT_FALSE(first.is_absent(L"cn"));
    EXPECT_TRUE(second.is_absent(L"cn"));
}

} // namespace
