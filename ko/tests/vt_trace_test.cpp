/*
 * Drives CVtTrace by writing registry values and environment variables, then checks what comes out
 * in log files, at the debugger and on standard output. The fixture gives a test its own machine
 * root, clears the folder variables and collects debugger text through a sink. A trace reads its
 * settings when constructed and again on Reload, so a test writes the registry first and then
 * builds or reloads the object. Host() turns a path below drive C into the real path where the
 * result is read back. The last two tests write from several threads and from two processes, and
 * check that lines stay whole.
 */
#include "ko/vt_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_text.h"
#include "platform/console.h"
#include "platform/debug_output.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/session.h"
#include "platform/threads.h"
#include "platform/utf16.h"

namespace {

using VtBase::CVtTrace;

// Values directly under this key are shared by the sources; a subkey named after a source holds
// that source's own values.
wchar_t const kTraceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
// What append mode writes at a load: 2 + 68 + 4 = 74 bytes, a figure one of the tests checks.
std::string const kSeparator = "\r\n" + std::string(68, '*') + "\r\n\r\n";

using ko_test::ReadFile;

// stat follows links, so a link whose target is gone counts as not existing.
bool Exists(std::string const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The lines of a trace file without their CR LF; separator lines are left out.
std::vector<std::string> Lines(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find("\r\n", begin);
        // A last line without CR LF still counts. begin then becomes size + 2, which ends the
        // loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        // Dropping separators here lets the thread test count messages without regard to how many
        // loads happened.
        if (!line.empty() && line != std::string(68, '*'))
            lines.push_back(std::move(line));
        begin = end + 2;
    }
    return lines;
}

// The environment variables the trace folder falls back on, kept and cleared.
class CleanEnvironment {
public:
    // The value is copied into a string before unsetenv, because the pointer from getenv need not
    // stay valid once the environment changes.
    CleanEnvironment()
    {
        for (char const* name : kNames) {
            char const* value = std::getenv(name);
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    ~CleanEnvironment()
    {
        // A variable that was unset is removed again rather than set to an empty text, which would
        // be a different state.
        for (auto const& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Environment names are case-sensitive on POSIX, so both spellings are cleared; a TEMP left
    // from the calling shell could otherwise decide the folder.
    static constexpr char const* kNames[] = {"Temp", "TEMP", "Tmp", "TMP", "windir", "WINDIR"};
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Fixture shared by the tests below. gtest builds a new object for each test, so registry helpers,
// collected debugger lines and environment start afresh.
class Trace : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sink captures this and may be called from whichever thread traces, hence the lock
        // around the vector.
        platform::SetDebugOutputSink([this](std::string_view text) {
            std::lock_guard lock(m_debugLock);
            m_debug.emplace_back(text);
        });
    }

    void TearDown() override
    {
        // The sink is process-wide and points into this object, so it has to go before the members
        // are destroyed.
        platform::SetDebugOutputSink({});
        // The session number is process-wide too; without the reset the 3 set by the prefix test
        // would reach later tests.
        platform::ResetProcessSessionId();
    }

    // A value of the Trace key (subKey null) or of a source's subkey.
    void SetNumber(wchar_t const* subKey, wchar_t const* name, DWORD value)
    {
        // ASSERT leaves just this helper when it fails; the calling test is marked as failed but
        // runs on.
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, Key(subKey).c_str(), name, REG_DWORD, &value, sizeof(value)),
                  ERROR_SUCCESS);
    }

    void SetText(wchar_t const* subKey, wchar_t const* name, std::wstring const& text)
    {
        // REG_SZ data is UTF-16LE and its size counts the terminating null, which is two bytes.
        // "C:\traces" has 9 characters, so 18 + 2 = 20 bytes are stored.
        std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(text);
        bytes.push_back(0);
        bytes.push_back(0);
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, Key(subKey).c_str(), name, REG_SZ, bytes.data(),
                                  static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    }

    // Switches for one source writing to C:\traces.
    void Configure(wchar_t const* source, DWORD enableMask, DWORD paramsMask)
    {
        // The folder goes to the shared key, the masks to the subkey of the source.
        SetText(nullptr, L"TracePath", L"C:\\traces");
        SetNumber(source, L"EnableMask", enableMask);
        SetNumber(source, L"ParamsMask", paramsMask);
    }

    // Drive C is the directory "c" below the root: Host("tmp/Tovrin.log") is the file that
    // C:\tmp\Tovrin.log stands for.
    std::string Host(std::string const& below) const { return m_root.Path() + "/c/" + below; }

    std::vector<std::string> Debug()
    {
        // Returns a copy made under the lock, so the caller can compare it while tracing goes on.
        std::lock_guard lock(m_debugLock);
        return m_debug;
    }

    platform::ScopedMachineRoot m_root;
    CleanEnvironment m_environment;

private:
    static std::wstring Key(wchar_t const* subKey)
    {
        return subKey ? std::wstring(kTraceKey) + L"\\" + subKey : std::wstring(kTraceKey);
    }

    std::mutex m_debugLock;
    std::vector<std::string> m_debug;
};

TEST_F(Trace, WithoutTheTraceKeyNothingIsEnabledOrWritten)
{
    ::setenv("Temp", "C:\\tmp", 1);
    // Temp names a folder, so a file written by mistake would have a known place to be looked for.
    CVtTrace trace(L"Tovrin");
    EXPECT_FALSE(trace.IsEnabled());
    EXPECT_FALSE(trace.IsLevelEnabled(2));
    // All ones is the context accepted elsewhere when no ContextMask is set; without the key even
    // that is refused.
    EXPECT_FALSE(trace.IsContext(0xFFFFFFFFu));
    EXPECT_FALSE(trace.Reload());
    trace.Trace(2, "hello");
    trace.Trace(16, L"hello");
    EXPECT_FALSE(Exists(Host("tmp/Tovrin.log")));
    EXPECT_TRUE(Debug().empty());
}

TEST_F(Trace, QueriesFollowTheMasks)
{
    // IsEnabled needs both a nonzero EnableMask and a bit in the low byte of ParamsMask, while
    // IsLevelEnabled looks at EnableMask alone. So the first row answers true for level 4 (0x0E &
    // 4) though the trace as a whole is off. The last two rows differ in 0x1000, which decides the
    // time, and share 0x0400, which decides the milliseconds.
    struct Case {
        DWORD enableMask, paramsMask;
        bool enabled, level4, time, milliseconds;
    } const cases[] = {
        {0x0E, 0x100, false, true, false, false}, // no switch in the low byte
        {0x0E, 0x101, true, true, false, false},
        {0x00, 0x0FF, false, false, false, false},
        {0x02, 0x008, true, false, false, false},
        {0x04, 0x1401, true, true, true, true},
        {0x04, 0x0401, true, true, false, true},
    };
    for (Case const& c : cases) {
        // The same two values are overwritten in each round, and the new object picks them up.
        Configure(L"Tovrin", c.enableMask, c.paramsMask);
        CVtTrace trace(L"Tovrin");
        SCOPED_TRACE(testing::Message() << std::hex << c.enableMask << " " << c.paramsMask);
        EXPECT_EQ(trace.IsEnabled(), c.enabled);
        EXPECT_EQ(trace.IsLevelEnabled(4), c.level4);
        EXPECT_EQ(trace.IsTimeEnabled(), c.time);
        EXPECT_EQ(trace.IsMillisecondsEnabled(), c.milliseconds);
        EXPECT_TRUE(trace.IsContext(0xFFFFFFFFu));
    }
}

TEST_F(Trace, ContextIsAnEqualityTestAndCanBeSwitchedOff)
{
    // With mask 5 a bit test would let 4 through (4 & 5 = 4) and 7 as well (7 & 5 = 5). Both are
    // refused, so the comparison is by equality.
    Configure(L"Tovrin", 2, 1);
    SetNumber(L"Tovrin", L"ContextMask", 5);
    CVtTrace trace(L"Tovrin");
    EXPECT_TRUE(trace.IsContext(5));
    EXPECT_FALSE(trace.IsContext(4));
    EXPECT_FALSE(trace.IsContext(7));
    // The flag takes effect at the Reload. Afterwards the context 5 no longer counts: all ones
    // matches, and 0 is still refused.
    SetNumber(nullptr, L"DisableContextFlag", 1);
    EXPECT_TRUE(trace.Reload());
    EXPECT_TRUE(trace.IsContext(0xFFFFFFFFu));
    EXPECT_FALSE(trace.IsContext(0));
}

TEST_F(Trace, SourceValuesOverrideSharedOnesAndForcedValuesOverrideBoth)
{
    SetText(nullptr, L"TracePath", L"C:\\traces");
    SetNumber(nullptr, L"EnableMask", 2);
    SetNumber(nullptr, L"ParamsMask", 1);
    {
        CVtTrace other(L"Other"); // no subkey: the shared values
        EXPECT_TRUE(other.IsEnabled());
        EXPECT_FALSE(other.IsLevelEnabled(4));
    }
    // The source's 4 replaces the shared 2 and is not combined with it, since level 2 is off
    // afterwards.
    SetNumber(L"Tovrin", L"EnableMask", 4);
    CVtTrace trace(L"Tovrin");
    EXPECT_TRUE(trace.IsLevelEnabled(4));
    EXPECT_FALSE(trace.IsLevelEnabled(2));
    // The forced 8 likewise replaces the 4. The time bit 0x1000 stands in no other ParamsMask
    // here, so IsTimeEnabled can be true only through the forced value.
    SetNumber(nullptr, L"ForceEnableMask", 8);
    SetNumber(nullptr, L"ForceParamsMask", 0x1001);
    EXPECT_TRUE(trace.Reload());
    EXPECT_TRUE(trace.IsLevelEnabled(8));
    EXPECT_FALSE(trace.IsLevelEnabled(4));
    EXPECT_TRUE(trace.IsTimeEnabled());
}

TEST_F(Trace, FileNamesFollowTheTraceName)
{
    // A three-letter extension is kept, as in a.txt. Endings of other lengths count as part of the
    // name, so a.text and v1.2 get ".log" added, and a trailing dot is completed to "x.log".
    struct Case {
        wchar_t const* name;
        char const* file;
    } const cases[] = {{L"Tovrin", "Tovrin.log"}, {L"x.", "x.log"}, {L"a.txt", "a.txt"}, {L"a.text", "a.text.log"},
                       {L"v1.2", "v1.2.log"}};
    for (Case const& c : cases) {
        Configure(c.name, 2, 1);
        CVtTrace trace(c.name);
        trace.Trace(2, "m");
        // Read while the trace object still lives, so a line must be in the file by the time Trace
        // returns.
        EXPECT_EQ(ReadFile(Host(std::string("traces/") + c.file)), "m\r\n") << c.file;
    }
}

TEST_F(Trace, WithoutTracePathTheFolderIsTempThenTmpThenWindirThenC)
{
    SetNumber(L"Tovrin", L"EnableMask", 2);
    // With 0x3001 the line opens with date and time, and the message follows directly, without a
    // space: the pattern has "hello" right after the seconds.
    SetNumber(L"Tovrin", L"ParamsMask", 0x3001);
    ASSERT_TRUE(std::filesystem::create_directories(Host("tmpdir")));
    ::setenv("Temp", "C:\\tmpdir", 1);
    ::setenv("TMP", "C:\\other", 1);
    {
        // Temp and TMP are both set here, so finding the file in tmpdir shows that Temp goes
        // first.
        CVtTrace trace(L"Tovrin");
        trace.Trace(2, "hello %d", 5);
    }
    std::regex const line(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\dhello 5\r\n)");
    EXPECT_TRUE(std::regex_match(ReadFile(Host("tmpdir/Tovrin.log")), line)) << ReadFile(Host("tmpdir/Tovrin.log"));

    ::unsetenv("Temp");
    {
        // A new object is built after each change of the environment, so that the folder is chosen
        // again. C:\other was not created by the test; the trace makes it.
        CVtTrace trace(L"Tovrin");
        trace.Trace(2, "second");
    }
    EXPECT_TRUE(Exists(Host("other/Tovrin.log")));
    ::unsetenv("TMP");
    ::setenv("windir", "C:\\Windows", 1);
    {
        CVtTrace trace(L"Tovrin");
        trace.Trace(2, "third");
    }
    EXPECT_TRUE(Exists(Host("Windows/Tovrin.log")));
    ::unsetenv("windir");
    {
        CVtTrace trace(L"Tovrin");
        trace.Trace(2, "fourth");
    }
    // With none of the variables left, the file lands in the root of drive C.
    EXPECT_TRUE(Exists(Host("Tovrin.log")));
}

TEST_F(Trace, CommonFileTakesEverySourceWithItsNamePrefix)
{
    // 6 is 2 + 4, which switches on both levels used below.
    SetNumber(nullptr, L"EnableMask", 6);
    SetNumber(nullptr, L"ParamsMask", 1);
    for (wchar_t const* source : {L"One", L"Two"}) {
        // Flag and name stand in the subkey of each source, and both name the same file.
        SetNumber(source, L"CommonFileFlag", 1);
        SetText(source, L"CommonFileName", L"C:\\common\\all.txt");
    }
    {
        CVtTrace one(L"One");
        CVtTrace two(L"Two");
        one.Trace(2, "first");
        two.Trace(2, L"second");
        // The common file is never emptied by a load and gets no separator.
        EXPECT_TRUE(one.Reload());
        one.Trace(4, "third");
    }
    // The two objects are open together, yet the lines stand in call order, so neither overwrites
    // what the other has written. The source name comes before the level mark "W> ".
    EXPECT_EQ(ReadFile(Host("common/all.txt")), "[One] first\r\n[Two] second\r\n[One] W> third\r\n");
}

TEST_F(Trace, ForcedCommonFlagWithoutSubkeyWritesVtTraceLogAndIgnoresTheCommonName)
{
    // The closing backslash must make no difference: the file is found at traces/VtTrace.log as
    // with a path that lacks it.
    SetText(nullptr, L"TracePath", L"C:\\traces\\");
    SetNumber(nullptr, L"EnableMask", 2);
    SetNumber(nullptr, L"ParamsMask", 1);
    // The flag comes from the shared key and the subkey has none, so the file takes the fixed name
    // VtTrace.log in the trace folder.
    SetNumber(nullptr, L"ForceCommonFileFlag", 1);
    // Read only together with a flag of the subkey itself.
    SetText(L"Tovrin", L"CommonFileName", L"C:\\common\\all.txt");
    {
        CVtTrace trace(L"Tovrin");
        trace.Trace(2, "m");
    }
    EXPECT_EQ(ReadFile(Host("traces/VtTrace.log")), "[Tovrin] m\r\n");
    EXPECT_FALSE(Exists(Host("common/all.txt")));
}

TEST_F(Trace, PrefixesAndMarksInTheirOrder)
{
    Configure(L"Tovrin", 0xFFFFFFFFu, 0xFC01);
    platform::SetProcessSessionId(3);
    // Taken on the thread that also calls Trace, since its number is expected in the lines.
    DWORD const thread = GetCurrentThreadId();
    {
        CVtTrace trace(L"Tovrin");
        trace.Trace(4, "warned");
        trace.Trace(8, L"failed %s", L"here");
        trace.Trace(2, "told");
        // Of the levels tried, 4 is marked "W> " and 8 "E> "; 2 and 32 carry no mark.
        trace.Trace(32, "other");
    }
    // The backslashes escape the brackets for the regular expression. Process and thread number
    // are expected in capital hexadecimal without leading zeros.
    std::string const ids = platform::FormatA("\\[%X:%X\\] ", GetCurrentProcessId(), thread);
    std::string const prefix = R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}\[Tovrin\] \[00000003\] )" + ids;
    std::regex const expected(prefix + R"(W> warned\r\n)" + prefix + R"(E> failed here\r\n)" + prefix +
                              R"(told\r\n)" + prefix + R"(other\r\n)");
    std::string const text = ReadFile(Host("traces/Tovrin.log"));
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(Trace, WideMessagesBecomeCyrillicPageBytes)
{
    Configure(L"Tovrin", 2, 1);
    {
        CVtTrace trace(L"Tovrin");
        // The Cyrillic letters become one byte each in code page 1251, for example U+041F becomes
        // CF. U+4E2D has no place in that page and turns into "?".
        trace.Trace(2, L"\u041F\u0440\u0438\u0432\u0435\u0442 %d \u4E2D", 5);
        trace.Trace(2, "%S", L"\u0416");
    }
    // A wide argument of a narrow message goes through the same page.
    EXPECT_EQ(ReadFile(Host("traces/Tovrin.log")), "\xCF\xF0\xE8\xE2\xE5\xF2 5 ?\r\n\xC6\r\n");
}

TEST_F(Trace, MessagesAreFormattedInTheRussianLocale)
{
    Configure(L"Tovrin", 2, 1);
    {
        CVtTrace trace(L"Tovrin");
        // The locale supplies the decimal comma, 2.5 giving "2,50", but 1000 must come out without
        // a thousands separator.
        trace.Trace(2, "%.2f s, %d files, %ls", 2.5, 1000, L"\u0444\u0430\u0439\u043B");
        // Narrow Cyrillic bytes in a wide message come back as they were.
        trace.Trace(2, L"%hs %g", "\xF4\xE0\xE9\xEB", 0.125);
    }
    EXPECT_EQ(ReadFile(Host("traces/Tovrin.log")), "2,50 s, 1000 files, \xF4\xE0\xE9\xEB\r\n"
                                                   "\xF4\xE0\xE9\xEB 0,125\r\n");
}

TEST_F(Trace, NothingIsWrittenForLevelsOffEmptyFormatsOrRefusedFormats)
{
    Configure(L"Tovrin", 2, 1);
    {
        CVtTrace trace(L"Tovrin");
        trace.Trace(4, "off");
        // The cast selects the narrow overload; a bare nullptr would fit the wide one just as
        // well.
        trace.Trace(2, static_cast<char const*>(nullptr));
        trace.Trace(2, L"");
        // A refused format drops the message whole: not even an empty line is written.
        trace.Trace(2, "%n");
        // With null data or a length of 0 the title "none" must not appear either.
        trace.Dump(2, L"none", nullptr, 4, 0x21);
        trace.Dump(2, L"none", "x", 0, 0x21);
        // Shows that the object still works after the refusals, and makes the exact file content
        // meaningful.
        trace.Trace(2, "kept");
    }
    EXPECT_EQ(ReadFile(Host("traces/Tovrin.log")), "kept\r\n");
}

TEST_F(Trace, AppendModeMarksEveryLoadOthersEmptyTheFile)
{
    // 0x100 is the append bit; the second half runs without it. Constructor and Reload are both
    // loads, so two separators are expected, one ahead of "a" and one ahead of "b".
    Configure(L"Tovrin", 2, 0x101);
    {
        CVtTrace trace(L"Tovrin");
        trace.Trace(2, "a");
        EXPECT_TRUE(trace.Reload());
        trace.Trace(2, "b");
    }
    EXPECT_EQ(ReadFile(Host("traces/Tovrin.log")), kSeparator + "a\r\n" + kSeparator + "b\r\n");
    EXPECT_EQ(kSeparator.size(), 74u);

    Configure(L"Tovrin", 2, 0x1);
    // Without the append bit construction alone empties the file, here of the text the first half
    // left in it.
    CVtTrace trace(L"Tovrin");
    EXPECT_EQ(ReadFile(Host("traces/Tovrin.log")), "");
    trace.Trace(2, "c");
    EXPECT_TRUE(trace.Reload());
    EXPECT_EQ(ReadFile(Host("traces/Tovrin.log")), "");
    trace.Trace(2, "d");
    EXPECT_EQ(ReadFile(Host("traces/Tovrin.log")), "d\r\n");
}

TEST_F(Trace, DebuggerLinesAndTheBreakNotice)
{
    // 0x12 enables levels 2 and 16; 0x9 sends lines to the file (1) and to the debugger (8).
    Configure(L"Tovrin", 0x12, 0x9);
    {
        CVtTrace trace(L"Tovrin");
        trace.Trace(2, "to both");
        trace.Trace(16, "stop");
    }
    // This program exports no VtOutputDebugString, so the debugger gets the lines.
    std::vector<std::string> const expected = {
        "to both\r\n", "stop\r\n", "stop\r\n", "W> A break is requested after last output, but ommitted in release.\n"};
    // "stop" arrives twice: once as an ordinary debugger line and once more with the break notice.
    // The file gets it a single time.
    EXPECT_EQ(Debug(), expected);
    EXPECT_EQ(ReadFile(Host("traces/Tovrin.log")), "to both\r\nstop\r\n");
}

TEST_F(Trace, BreakNoticeGoesToTheDebuggerWhateverTheSwitches)
{
    // Bit 8 is absent, so the ordinary debugger line is missing. The notice and its copy of the
    // line come all the same, which leaves one "stop" instead of two.
    Configure(L"Tovrin", 0x10, 0x1);
    {
        CVtTrace trace(L"Tovrin");
        trace.Trace(16, "stop");
    }
    EXPECT_EQ(ReadFile(Host("traces/Tovrin.log")), "stop\r\n");
    std::vector<std::string> const expected = {
        "stop\r\n", "W> A break is requested after last output, but ommitted in release.\n"};
    EXPECT_EQ(Debug(), expected);
}

TEST_F(Trace, ConsoleLinesGoToStandardOutputUnderTheTraceNameAsTitle)
{
    Configure(L"Tovrin", 2, 0x10);
    std::string const captured = m_root.Path() + "/stdout";
    // Text still buffered by the test program would otherwise be written into the captured file
    // later.
    std::fflush(stdout);
    int const saved = ::dup(1);
    int const file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Checked before descriptor 1 is replaced, so a failure here leaves standard output as it was.
    ASSERT_GE(file, 0);
    ::dup2(file, 1);
    ::close(file);
    {
        CVtTrace trace(L"Tovrin");
        trace.Trace(2, "on screen");
        trace.Trace(2, L"wide %d", 2);
    }
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(ReadFile(captured), "on screen\r\nwide 2\r\n");
    wchar_t title[32] = {};
    // Read after the trace object is gone, so the title must outlast it.
    GetConsoleTitleW(title, 32);
    EXPECT_STREQ(title, L"Tovrin");
    // 0x10 is set without bit 1, so the console is the sole output.
    EXPECT_FALSE(Exists(Host("traces/Tovrin.log")));
}

TEST_F(Trace, DumpLayout)
{
    Configure(L"Tovrin", 6, 1);
    {
        CVtTrace trace(L"Tovrin");
        unsigned char bytes[300];
        // The cast wraps at 256, so bytes[256] is 0 again and the 300-byte dump passes through all
        // byte values.
        for (int i = 0; i < 300; ++i)
            bytes[i] = static_cast<unsigned char>(i);
        unsigned char const five[] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
        // 0xFFFFFFFB has its top bit set, so signed and unsigned decimal output would differ: -5
        // or 4294967291.
        DWORD const numbers[] = {5, 0xFFFFFFFBu, 1234567890};
        unsigned char const binary[] = {5, 0xA0};
        trace.Dump(2, L"Five", five, 5, 0x21);
        // 22 bytes hold five items of 4 bytes.
        trace.Dump(2, L"Dwords", bytes, 22, 0x81); // the last 2 bytes fill no item
        trace.Dump(2, L"Bytes", bytes, 40, 0x21);
        trace.Dump(2, L"Words", bytes, 36, 0x41);
        trace.Dump(2, L"Full", bytes, 32, 0x21);
        trace.Dump(2, L"Decimal", numbers, sizeof numbers, 0x82);
        trace.Dump(2, L"Binary", binary, 2, 0x4);
        trace.Dump(4, L"Many", bytes, 300, 0x21);
        // Level 8 is not in mask 6, so this dump must leave nothing in the file.
        trace.Dump(8, L"Off", bytes, 4, 0x21);
    }
    std::string const golden =
        ReadFile((std::filesystem::path(KO_TEST_DATA) / "vt_trace_dumps.log").string());
    // Stops the test if the stored layout comes back empty, as comparing against an empty text
    // would prove nothing about the dumps.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(ReadFile(Host("traces/Tovrin.log")), golden);
}

TEST_F(Trace, TheCallersLastErrorSurvivesEveryCall)
{
    Configure(L"Tovrin", 2, 0x1009);
    // Set before the constructor, so loading the settings is covered as well as the calls that
    // write.
    SetLastError(1234);
    CVtTrace trace(L"Tovrin");
    EXPECT_EQ(GetLastError(), 1234u);
    trace.Trace(2, "a");
    trace.Trace(4, "disabled level");
    trace.Dump(2, L"t", "abcd", 4, 0x21);
    EXPECT_TRUE(trace.Reload());
    EXPECT_EQ(GetLastError(), 1234u);
    // A file that cannot be written fails inside and still leaves the code alone.
    SetText(nullptr, L"TracePath", L"\\\\server\\share");
    // Reload still answers true: its result does not tell whether the folder can be written to.
    EXPECT_TRUE(trace.Reload());
    trace.Trace(2, "b");
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(Trace, MissingFoldersAreCreatedWritableByTheOwnerOnly)
{
    SetText(nullptr, L"TracePath", L"C:\\new\\deeper");
    SetNumber(L"Tovrin", L"EnableMask", 2);
    SetNumber(L"Tovrin", L"ParamsMask", 1);
    // With the umask cleared, the modes seen are the ones the trace itself asked for. Under a
    // umask of 022 a folder requested as 0777 would also show 0755 and hide the difference.
    mode_t const previous = ::umask(0);
    {
        CVtTrace trace(L"Tovrin");
        trace.Trace(2, "m");
    }
    ::umask(previous);
    EXPECT_EQ(ReadFile(Host("new/deeper/Tovrin.log")), "m\r\n");
    auto mode = [](std::string const& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        // Keeps the permission and special bits and drops the file type.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(Host("new")), 0755u);
    EXPECT_EQ(mode(Host("new/deeper")), 0755u);
    EXPECT_EQ(mode(Host("new/deeper/Tovrin.log")), 0644u);
}

TEST_F(Trace, ALinkInPlaceOfTheTraceFileIsNotFollowed)
{
    // The append bit is not set, so the load would normally empty the file, and the message would
    // then be added: two ways to damage the target of the link.
    Configure(L"Tovrin", 2, 0x9);
    ASSERT_TRUE(std::filesystem::create_directories(Host("traces")));
    std::string const victim = m_root.Path() + "/victim";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the link is used.
    std::ofstream(victim) << "precious";
    ASSERT_EQ(::symlink(victim.c_str(), Host("traces/Tovrin.log").c_str()), 0);
    {
        CVtTrace trace(L"Tovrin"); // would empty the file
        trace.Trace(2, "m");
    }
    EXPECT_EQ(ReadFile(victim), "precious");
    // The other outputs still get the line.
    EXPECT_EQ(Debug(), std::vector<std::string>{"m\r\n"});
}

TEST_F(Trace, OverlongPathsReachNoFileAndLongNamesAreCutInThePrefix)
{
    std::wstring const longName(60, L'n');
    // 3 + 512 characters make a folder path of 515; with "\abc.log" it comes to 523.
    SetText(nullptr, L"TracePath", L"C:\\" + std::wstring(520 - 4 - 4, L'd'));
    SetNumber(nullptr, L"EnableMask", 2);
    SetNumber(nullptr, L"ParamsMask", 0x8009);
    {
        CVtTrace trace(L"abc");
        trace.Trace(2, "m");
        CVtTrace named(longName.c_str());
        named.Trace(2, "n");
    }
    // The debugger still receives both lines although no file can be reached. Of the 60 letters in
    // the long name, 41 remain between the brackets.
    EXPECT_EQ(Debug(), (std::vector<std::string>{"[abc] m\r\n", "[" + std::string(41, 'n') + "] n\r\n"}));
    EXPECT_FALSE(Exists(Host(std::string(520 - 8, 'd'))));
}

TEST_F(Trace, ReloadWhileOtherThreadsWriteGivesEachLineWholeToOneFile)
{
    // Append mode matters here: without 0x100 a reload would empty the file and lose lines already
    // written.
    Configure(L"Tovrin", 2, 0x101);
    SetText(nullptr, L"TracePath", L"C:\\first");
    CVtTrace trace(L"Tovrin");
    constexpr int kWriters = 4;
    constexpr int kLines = 150;
    std::atomic<int> running{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop goes on changing it; trace and running are
        // shared by all writers.
        writers.emplace_back([&trace, &running, w] {
            for (int i = 0; i < kLines; ++i)
                trace.Trace(2, L"writer %d line %d of a text long enough to matter", w, i);
            --running;
        });
    }
    // Switches between the two folders, beginning with "second", until the writers have finished
    // or 40 reloads are done.
    for (int reloads = 0; running > 0 && reloads < 40; ++reloads) {
        SetText(nullptr, L"TracePath", reloads % 2 ? L"C:\\first" : L"C:\\second");
        EXPECT_TRUE(trace.Reload());
    }
    // The files are read after the join, when no writer can add to them.
    for (std::thread& t : writers)
        t.join();

    std::regex const line(R"(writer (\d) line (\d+) of a text long enough to matter)");
    std::vector<int> seen(kWriters * kLines, 0);
    for (char const* file : {"first/Tovrin.log", "second/Tovrin.log"}) {
        for (std::string const& text : Lines(ReadFile(Host(file)))) {
            std::smatch match;
            // A line cut off or mixed with another one fails the match, as the whole text has to
            // fit.
            ASSERT_TRUE(std::regex_match(text, match, line)) << text;
            ++seen[std::stoi(match[1]) * kLines + std::stoi(match[2])];
        }
    }
    // A 0 would be a lost line, a 2 one written twice or to both files.
    for (int count : seen)
        EXPECT_EQ(count, 1);
}

TEST_F(Trace, TwoProcessesAppendingToOneFileInterleaveWholeLines)
{
    SetNumber(nullptr, L"EnableMask", 2);
    SetNumber(nullptr, L"ParamsMask", 0x1);
    SetNumber(nullptr, L"ForceCommonFileFlag", 1);
    SetText(nullptr, L"TracePath", L"C:\\traces");
    constexpr int kLines = 300;
    std::string const filler(300, 'x');
    // Built before the fork, so parent and child each carry on with their own copy of the same
    // object.
    CVtTrace trace(L"Tovrin");
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    char const* const who = child == 0 ? "child" : "parent";
    for (int i = 0; i < kLines; ++i)
        trace.Trace(2, "%s %d %s", who, i, filler.c_str());
    // _exit skips destructors, exit handlers and the rest of gtest, so the child neither reports
    // results nor tears down the fixture the parent still uses.
    if (child == 0)
        ::_exit(0);
    int status = 0;
    // Waiting comes before reading, so the child's lines are complete.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The filler of 300 letters is part of the pattern, so a line broken anywhere inside it does
    // not match.
    std::regex const line("\\[Tovrin\\] (child|parent) (\\d+) " + filler);
    int counts[2] = {0, 0};
    std::vector<std::string> const lines = Lines(ReadFile(Host("traces/VtTrace.log")));
    for (std::string const& text : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text.substr(0, 80);
        ++counts[match[1] == "child" ? 0 : 1];
    }
    EXPECT_EQ(counts[0], kLines);
    EXPECT_EQ(counts[1], kLines);
}

} // namespace
