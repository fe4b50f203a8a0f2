/*
 * Tests process start, exit codes, termination, lookup, command-line splitting and the environment
 * calls, mostly against real children. The test binary is also its own child: a static initializer
 * checks VELIX_PROCESS_CHILD and, when it is set, acts as the child and exits before a test can
 * run. Start wraps CreateProcessW; Finish waits, reads the exit code and closes both handles.
 * RunChild joins them, adding an environment block and reading the child's report back from a file
 * in the fixture's folder.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/net_share.h"
#include "platform/process.h"
#include "platform/scoped_machine_root.h"
#include "platform/wait.h"

namespace fs = std::filesystem;

namespace {

// How long a test waits for a child to start, run and end: far beyond what
// that takes on a loaded machine (a child is often this sanitised program);
// the wait ends as soon as the child has.
constexpr DWORD kPatienceMs = 60'000;

// This test program is also the child the tests start: with
// VELIX_PROCESS_CHILD set it writes what it was given to VELIX_PROCESS_OUT
// (its command line, its argument count, its host arguments each ended by
// "|", its folder and one variable, each ended by a null) and exits with VELIX_PROCESS_EXIT.
[[maybe_unused]] int const s_child = [] {
    // Evaluated during static initialization. Without the variable this is an ordinary test run,
    // and the initializer has no effect.
    char const* mode = std::getenv("VELIX_PROCESS_CHILD");
    if (mode == nullptr) {
        return 0;
    }
    if (std::string(mode) == "sleep") {
        ::sleep(30);
        std::_Exit(1);
    }
    if (std::string(mode) == "exit-process") {
        // Base 0 lets the code be decimal or hexadecimal, as in "3010" and "0x80070BC2".
        // ExitProcess does not return.
        ExitProcess(static_cast<UINT>(std::strtoul(std::getenv("VELIX_PROCESS_EXIT"), nullptr, 0)));
    }
    std::ofstream out(std::getenv("VELIX_PROCESS_OUT"), std::ios::binary);
    std::wstring const line = GetCommandLineW();
    // Each field ends with a zero unit, so an empty field is still counted when RunChild splits
    // the file.
    auto const put = [&](std::wstring const& text) {
        for (wchar_t c : text) {
            // UTF-32 units as four bytes each: the test reads them back exactly.
            out.write(reinterpret_cast<char const*>(&c), sizeof c);
        }
        wchar_t const end = 0;
        out.write(reinterpret_cast<char const*>(&end), sizeof end);
    };
    put(line);
    int count = 0;
    // Only the count is reported; the arguments themselves are checked through the host's own list
    // below.
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
    put(std::to_wstring(count));
    // The kernel lists the arguments here with a null after each one, which shows what really
    // reached the program.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string const raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each byte becomes one unit without decoding; the expected text in the round-trip test is
    // widened the same way.
    std::wstring hostArgs(raw.begin(), raw.end());
    // A zero would end the field early in the report, so "|" stands in for it.
    for (wchar_t& c : hostArgs) {
        c = c == 0 ? L'|' : c;
    }
    put(hostArgs);
    char folder[4096] = {};
    put(std::wstring(folder, folder + (::getcwd(folder, sizeof folder) ? std::strlen(folder) : 0)));
    wchar_t value[256] = {};
    // Asked for in lower case on purpose: the test sets the name in mixed case.
    DWORD const n = GetEnvironmentVariableW(L"velix_process_value", value, 256);
    put(n == 0 ? std::wstring(L"<unset>") : std::wstring(value));
    // _Exit runs no destructors, so without this close the buffered end of the report would be
    // lost.
    out.close();
    (void)argv;
    std::_Exit(std::atoi(std::getenv("VELIX_PROCESS_EXIT") ? std::getenv("VELIX_PROCESS_EXIT") : "0"));
}();

std::string Self()
{
    char path[4096];
    // Leaves the last byte unused and takes the returned length, as readlink adds no terminator.
    ssize_t const n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, static_cast<std::size_t>(n > 0 ? n : 0));
}

// Widens byte by byte, which is right for ASCII; UTF-8 sequences are not decoded.
std::wstring Wide(std::string const& text) { return std::wstring(text.begin(), text.end()); }

// A wide environment block: ours with the given entries added.
std::wstring Block(std::vector<std::wstring> const& extra)
{
    // Builds the form CreateProcessW expects: each entry with its own null, then one more null to
    // end the block.
    std::wstring block;
    for (std::wstring const& e : platform::EnvironmentEntries()) {
        block += e + L'\0';
    }
    for (std::wstring const& e : extra) {
        block += e + L'\0';
    }
    block += L'\0';
    return block;
}

// The handles in info are valid only when ok is true; Finish then closes them.
struct Started {
    BOOL ok = FALSE;
    DWORD error = 0;
    PROCESS_INFORMATION info{};
};

Started Start(wchar_t const* application, std::wstring line, std::wstring const* block = nullptr,
              wchar_t const* folder = nullptr)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    Started s;
    // The line is taken by value because the call wants a writable buffer. An empty line is passed
    // as a null pointer, the case in which the application name must serve.
    s.ok = CreateProcessW(application, line.empty() ? nullptr : line.data(), nullptr, nullptr, FALSE,
                          block ? CREATE_UNICODE_ENVIRONMENT : 0,
                          block ? const_cast<wchar_t*>(block->data()) : nullptr, folder, &startup, &s.info);
    // Read at once, before another call can change the last error.
    s.error = s.ok ? 0 : GetLastError();
    return s;
}

// Uses up both handles, so it may be called once for each started child.
DWORD Finish(Started const& s)
{
    EXPECT_EQ(WaitForSingleObject(s.info.hProcess, kPatienceMs), WAIT_OBJECT_0);
    // A time-out of 0 is enough, since the thread object is completed before the process object.
    EXPECT_EQ(WaitForSingleObject(s.info.hThread, 0), WAIT_OBJECT_0) << "the first thread ends with the process";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(s.info.hProcess, &code));
    CloseHandle(s.info.hThread);
    CloseHandle(s.info.hProcess);
    return code;
}

DWORD RunShell(std::string const& script)
{
    // The script sits between double quotes on the command line, so it must not contain plain
    // double quotes itself.
    Started const s = Start(nullptr, L"/bin/sh -c \"" + Wide(script) + L"\"");
    EXPECT_TRUE(s.ok) << s.error;
    // 0xDEAD is a value that the calling tests do not expect, so a failed start cannot pass for a
    // result.
    return s.ok ? Finish(s) : 0xDEAD;
}

class Processes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pid in the name keeps test programs that run at the same time out of each other's
        // folder.
        m_dir = fs::temp_directory_path() / ("process_test_" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // What a child of ours reported: command line, argument count, host
    // arguments (null-separated), folder, variable.
    std::vector<std::wstring> RunChild(std::wstring const& line, std::vector<std::wstring> extra = {},
                                       wchar_t const* folder = nullptr, DWORD* exitCode = nullptr)
    {
        std::string const out = (m_dir / "child.out").string();
        extra.push_back(L"VELIX_PROCESS_CHILD=report");
        extra.push_back(L"VELIX_PROCESS_OUT=" + Wide(out));
        std::wstring const block = Block(extra);
        // The program is named apart from the line, so the line may begin with any word, such as
        // "prog" or "child".
        std::wstring const application = Wide(Self());
        Started const s = Start(application.c_str(), line, &block, folder);
        EXPECT_TRUE(s.ok) << s.error;
        // Without a child there are no handles to finish and no report to read.
        if (!s.ok) {
            return {};
        }
        DWORD const code = Finish(s);
        if (exitCode != nullptr) {
            *exitCode = code;
        }
        std::ifstream in(out, std::ios::binary);
        // Each terminator opens a new field, so after the last one an empty extra field remains:
        // five values give six fields, and the final pop leaves five.
        std::vector<std::wstring> fields(1);
        wchar_t c = 0;
        while (in.read(reinterpret_cast<char*>(&c), sizeof c)) {
            if (c == 0) {
                fields.emplace_back();
            } else {
                fields.back() += c;
            }
        }
        fields.pop_back();
        return fields;
    }

    // Made fresh for each test and removed with all its contents afterwards.
    fs::path m_dir;
};

TEST_F(Processes, ExitCodesReachTheWaitingParent)
{
    struct Case {
        char const* script;
        DWORD code;
    };
    // The shell sends the signal to itself, so these cases take the path for deaths by signal,
    // with no TerminateProcess involved. The last one shows a signal without a Windows status of
    // its own.
    Case const cases[] = {
        {"exit 0", 0},
        {"exit 7", 7},
        {"exit 255", 255},
        {"kill -SEGV $$", STATUS_ACCESS_VIOLATION},
        {"kill -ABRT $$", 3},
        {"kill -TERM $$", STATUS_CONTROL_C_EXIT},
        {"kill -USR1 $$", 0xC0000000u | SIGUSR1},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(RunShell(c.script), c.code) << c.script;
    }
}

TEST_F(Processes, ExitProcessHandsTheParentAllThirtyTwoBits)
{
    // Installer results: reboot needed, its HRESULT form, a time-out, a
    // status code, and small codes that the host keeps anyway.
    for (char const* code : {"3010", "0x80070BC2", "1460", "0xC0000005", "0", "7", "256"}) {
        // 256 is the telling small value: its low byte is 0, so without the pipe it would arrive
        // as success.
        std::wstring const block =
            Block({L"VELIX_PROCESS_CHILD=exit-process", L"VELIX_PROCESS_EXIT=" + Wide(code)});
        // With no application name the program comes from the line, and quoting protects a path
        // with spaces.
        Started const s = Start(nullptr, platform::QuoteArgument(Wide(Self())), &block);
        ASSERT_TRUE(s.ok) << s.error;
        EXPECT_EQ(Finish(s), static_cast<DWORD>(std::strtoul(code, nullptr, 0))) << code;
    }
    // A child that names a pipe it was not given keeps to the host's byte.
    std::wstring const forged = Block({L"VELIX_PROCESS_CHILD=exit-process", L"VELIX_PROCESS_EXIT=3010",
                                       L"VELIX_EXIT_CODE_PIPE=1:1"});
    // ChildEnvironment removes the forged variable and adds the real one, so 3010 arrives whole
    // and not as its low byte, 194.
    Started const s = Start(nullptr, platform::QuoteArgument(Wide(Self())), &forged);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(Finish(s), 3010u) << "the parent's own pipe replaces a forged setting";
}

TEST_F(Processes, TimeoutWhileRunningThenTermination)
{
    Started const s = Start(nullptr, L"/bin/sh -c \"sleep 600\"");
    ASSERT_TRUE(s.ok) << s.error;
    // One pid serves as both ids.
    EXPECT_EQ(s.info.dwThreadId, s.info.dwProcessId);
    EXPECT_EQ(GetProcessId(s.info.hProcess), s.info.dwProcessId);
    auto const before = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(s.info.hProcess, 50), WAIT_TIMEOUT);
    // 45 instead of 50 leaves a little room for rounding between the two clocks.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(45));
    // The thread object must not be signalled while the process still runs.
    EXPECT_EQ(WaitForSingleObject(s.info.hThread, 0), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(s.info.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    // A second handle to the same child, without the right to terminate it.
    HANDLE const weak = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, s.info.dwProcessId);
    ASSERT_NE(weak, nullptr);
    // The refusal comes from the handle's rights, as the child is still running.
    EXPECT_FALSE(TerminateProcess(weak, 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    EXPECT_TRUE(TerminateProcess(s.info.hProcess, 42));
    // Waiting on the other handle shows that both lead to one object.
    EXPECT_EQ(WaitForSingleObject(weak, kPatienceMs), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(weak, &code));
    EXPECT_EQ(code, 42u);
    // The code given first has to stay: Finish below must still see 42, not 43.
    EXPECT_FALSE(TerminateProcess(s.info.hProcess, 43)) << "it has ended";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(weak);
    EXPECT_EQ(Finish(s), 42u);
}

// Whether the process with this id ends within the time given; an ended one
// counts even before whoever adopted it has reaped it.
bool EndsWithin(pid_t pid, int milliseconds)
{
    // A pidfd becomes readable when its process ends, zombie or not, whereas a kill with signal 0
    // would still find a zombie.
    int const fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        // No such process means that it has ended and been reaped already.
        return errno == ESRCH;
    }
    pollfd ready{fd, POLLIN, 0};
    int const n = ::poll(&ready, 1, milliseconds);
    ::close(fd);
    // poll gives 0 on a time-out, which means that the process is still running.
    return n == 1;
}

TEST_F(Processes, TerminationEndsWhatTheProcessStarted)
{
    // The shell starts a program of its own and says its id through a pipe.
    std::string const fifo = (m_dir / "grandchild").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The background sleep shares the shell's process group, as a shell without job control makes
    // no new ones. The final wait keeps the shell alive until it is terminated.
    Started const s = Start(nullptr, L"/bin/sh -c \"sleep 600 & echo $! > " + Wide(fifo) + L"; wait\"");
    ASSERT_TRUE(s.ok) << s.error;
    // Non-blocking, because opening a fifo for reading would otherwise wait for the shell to open
    // the other end.
    int const fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string text;
    // Reads until the writer closes its end, so that an id arriving in pieces is still complete.
    // The time-out bounds each wait for data.
    for (pollfd ready{fd, POLLIN, 0}; ::poll(&ready, 1, static_cast<int>(kPatienceMs)) == 1;) {
        char buffer[32];
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    pid_t const grandchild = static_cast<pid_t>(std::atoi(text.c_str()));
    // An empty or broken text becomes 0, which must not be used as a pid below.
    ASSERT_GT(grandchild, 0) << text;
    // A time-out of 0 only looks: the sleep must still be running before the termination, or its
    // end later would prove nothing.
    EXPECT_FALSE(EndsWithin(grandchild, 0)) << "it runs until its parent is terminated";

    EXPECT_TRUE(TerminateProcess(s.info.hProcess, 9));
    EXPECT_EQ(Finish(s), 9u);
    // The sleep was never signalled by name; it ends because the kill goes to the whole group.
    EXPECT_TRUE(EndsWithin(grandchild, static_cast<int>(kPatienceMs))) << "what the process started ends with it";
}

TEST_F(Processes, ManyChildrenFromManyThreads)
{
    // Several threads start and wait at once; the process handles are waited
    // on together as well.
    std::vector<std::thread> threads;
    // Preset to a value no child returns, so a start that failed shows up in the comparison.
    std::vector<DWORD> codes(4, 0xDEAD);
    std::vector<HANDLE> handles(4, nullptr);
    for (std::size_t k = 0; k < 4; ++k) {
        // k is copied because the loop goes on changing it. Each thread writes only its own
        // element, so no lock is needed.
        threads.emplace_back([&, k] {
            Started const s = Start(nullptr, L"/bin/sh -c \"exit " + std::to_wstring(10 + k) + L"\"");
            if (s.ok) {
                handles[k] = s.info.hProcess;
                // Only the thread handle is closed here; the process handles are needed after the
                // join.
                CloseHandle(s.info.hThread);
                WaitForSingleObject(s.info.hProcess, kPatienceMs);
                GetExitCodeProcess(s.info.hProcess, &codes[k]);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // TRUE asks for all four. The children have ended by now, so this also shows that an ended
    // process stays signalled for later waits.
    EXPECT_EQ(WaitForMultipleObjects(4, handles.data(), TRUE, kPatienceMs), WAIT_OBJECT_0);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(codes[k], 10 + k);
        CloseHandle(handles[k]);
    }
}

TEST_F(Processes, CommandLinesRoundTripThroughAChild)
{
    // Each argument tries one hazard of quoting: spaces, inner quotes, backslashes at the end or
    // before a quote, an empty argument, a tab and text beyond ASCII. The program's path comes
    // first, because the first argument is split by simpler rules.
    std::vector<std::wstring> const arguments = {
        Wide(Self()), L"plain", L"with space", L"quote\"inside", L"trailing\\", L"back\\\\slash\\\"q",
        L"", L"tab\there", L"\u00FCn\u00EF c\u00F6de", L"\"\"", L"\\\\server\\share\\"};
    std::wstring const line = platform::JoinCommandLine(arguments);
    // Checked in this process first, so a later difference must come from the way to the child.
    ASSERT_EQ(platform::SplitCommandLine(line), arguments);
    DWORD code = 0;
    std::vector<std::wstring> const report = RunChild(line, {L"VELIX_PROCESS_EXIT=9"}, nullptr, &code);
    // Command line, count, host arguments, folder and variable.
    ASSERT_EQ(report.size(), 5u);
    EXPECT_EQ(report[0], line) << "GetCommandLineW gives the exact text";
    EXPECT_EQ(report[1], std::to_wstring(arguments.size()));
    std::wstring expected;
    for (std::wstring const& a : arguments) {
        std::string const utf8 = [&] {
            std::string s;
            for (wchar_t c : a) {
                // Encodes one or two bytes, enough for the characters used here: U+00FC becomes
                // 0xC3 0xBC.
                if (c < 0x80) {
                    s += static_cast<char>(c);
                } else {
                    s += static_cast<char>(0xC0 | (c >> 6));
                    s += static_cast<char>(0x80 | (c & 0x3F));
                }
            }
            return s;
        }();
        // Each byte is widened as in the child, so bytes above 0x7F compare equal on both sides.
        expected += std::wstring(utf8.begin(), utf8.end()) + L'|';
    }
    EXPECT_EQ(report[2], expected) << "the host arguments are the split line, in UTF-8";
    EXPECT_EQ(code, 9u);

    // A line written by hand, not by JoinCommandLine.
    std::vector<std::wstring> const handWritten =
        RunChild(L"prog \"a b\" c\\\"d \"e\\\\\" f\"\"g \"h\"\"i\" \\\\j");
    ASSERT_EQ(handWritten.size(), 5u);
    EXPECT_EQ(handWritten[1], L"7");
    std::wstring const hostArgs = handWritten[2];
    EXPECT_EQ(hostArgs, L"prog|a b|c\"d|e\\|fg|h\"i|\\\\j|");
}

TEST(CommandLine, SplitsAsWindowsDoes)
{
    struct Case {
        std::wstring line;
        std::vector<std::wstring> arguments;
    };
    // Backslashes count only before a quote: three give one backslash and a literal quote, four
    // give two and a quote that opens or closes. The first argument knows no escapes, so "a\" ends
    // at its second quote, and a leading space makes it empty.
    Case const cases[] = {
        {L"\"C:\\Program Files\\a.exe\" x", {L"C:\\Program Files\\a.exe", L"x"}},
        {L"C:\\dir\\a.exe  x\ty ", {L"C:\\dir\\a.exe", L"x", L"y"}},
        {L"a \"ab\\\"c\" \"\\\\\" d", {L"a", L"ab\"c", L"\\", L"d"}},
        {L"a a\\\\\\b d\"e f\"g h", {L"a", L"a\\\\\\b", L"de fg", L"h"}},
        {L"a a\\\\\\\"b c d", {L"a", L"a\\\"b", L"c", L"d"}},
        {L"a a\\\\\\\\\"b c\" d e", {L"a", L"a\\\\b c", L"d", L"e"}},
        {L"a a\"b\"\" c d", {L"a", L"ab\" c d"}},
        {L"\"a\\\"b", {L"a\\", L"b"}},
        {L" x", {L"", L"x"}},
        {L"a \"\"", {L"a", L""}},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(platform::SplitCommandLine(c.line), c.arguments) << std::string(c.line.begin(), c.line.end());
    }
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(L"x \"y z\"", &count);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::wstring(argv[1]), L"y z");
    // The array ends with a null pointer, which the count does not include.
    EXPECT_EQ(argv[2], nullptr);
    // LocalFree gives null on success; one call releases the whole result.
    EXPECT_EQ(LocalFree(argv), nullptr);
    // An empty line does not give an empty list but one argument.
    argv = CommandLineToArgvW(L"", &count);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(std::wstring(argv[0]).empty()) << "the program's own path";
    LocalFree(argv);
}

TEST_F(Processes, ProgramsAreFoundBelowTheRootOrRefused)
{
    platform::ScopedMachineRoot root;
    fs::path const tools = platform::HostPathFromWindows(L"C:\\Tools");
    fs::create_directories(tools);
    // The temporary stream closes at the end of its statement. That matters for the scripts: Linux
    // refuses to run a file that is still open for writing.
    auto const write = [&](fs::path const& file, std::string const& text, fs::perms mode) {
        std::ofstream(file) << text;
        fs::permissions(file, mode);
    };
    write(tools / "run", "#!/bin/sh\nexit 5\n", fs::perms::owner_all);
    // Readable but not executable, so it is found and then refused.
    write(tools / "plain.txt", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write);
    // Executable but in no format the host knows, so the spawn itself has to fail.
    write(tools / "junk", "\x01\x02\x03 not a program\n", fs::perms::owner_all);

    // There is no file run.exe; the probe goes on to the name without the suffix.
    Started s = Start(nullptr, L"C:\\Tools\\run.exe arg");
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(Finish(s), 5u) << "run.exe is the host program run";
    // The application name decides what runs, whatever the line says. Its case and its ".." part
    // must be resolved on the way to the host path.
    s = Start(L"c:\\tools\\..\\Tools\\run", L"anything");
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(Finish(s), 5u);

    struct Case {
        wchar_t const* application;
        std::wstring line;
        DWORD error;
    };
    // Each row ends at a different point: file missing, folder missing, no permission to run, the
    // spawn's own refusal, a bare name found nowhere, and no program named at all.
    Case const cases[] = {
        {nullptr, L"C:\\Tools\\missing.exe", ERROR_FILE_NOT_FOUND},
        {nullptr, L"C:\\NoSuchFolder\\run.exe", ERROR_PATH_NOT_FOUND},
        {nullptr, L"C:\\Tools\\plain.txt", ERROR_ACCESS_DENIED},
        {nullptr, L"C:\\Tools\\junk", ERROR_BAD_EXE_FORMAT},
        {nullptr, L"velix-no-such-program-anywhere", ERROR_FILE_NOT_FOUND},
        {nullptr, L"", ERROR_INVALID_PARAMETER},
    };
    for (Case const& c : cases) {
        Started const failed = Start(c.application, c.line);
        EXPECT_FALSE(failed.ok) << std::string(c.line.begin(), c.line.end());
        EXPECT_EQ(failed.error, c.error) << std::string(c.line.begin(), c.line.end());
    }
    // A program on a share runs while the share's network is up.
    ASSERT_TRUE(platform::AddNetworkShare(L"\\\\srv\\tools", tools.string()));
    s = Start(nullptr, L"\\\\srv\\tools\\run.exe arg");
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(Finish(s), 5u);
    // The child learns the share's name it was started by, for its module name.
    write(tools / "name", "#!/bin/sh\nprintf '%s' \"$VELIX_IMAGE_NAME\" > \"$0.out\"\n", fs::perms::owner_all);
    // The script writes the variable to its own path plus ".out", so the result lies beside it in
    // the tools folder.
    s = Start(nullptr, L"\\\\srv\\tools\\name");
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(Finish(s), 0u);
    std::ifstream named(tools / "name.out");
    std::string const image((std::istreambuf_iterator<char>(named)), std::istreambuf_iterator<char>());
    // Resolved host path, a tab, then the share name as the caller wrote it.
    EXPECT_EQ(image, fs::canonical(tools / "name").string() + "\t\\\\srv\\tools\\name");
    ASSERT_TRUE(platform::SetShareNetwork(L"\\\\srv\\tools", false));
    // A share whose network is down and a server that was never added give the same error.
    for (wchar_t const* line : {L"\\\\srv\\tools\\run.exe", L"\\\\other\\tools\\run.exe"}) {
        Started const failed = Start(nullptr, line);
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.error, static_cast<DWORD>(ERROR_BAD_NETPATH));
    }
    // A bare name is looked for along PATH.
    s = Start(nullptr, L"sh -c \"exit 3\"");
    // A bare name with no backslash, slash or drive takes the folder search.
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(Finish(s), 3u);
}

TEST_F(Processes, FolderAndEnvironmentOfTheChild)
{
    platform::ScopedMachineRoot root;
    fs::create_directories(platform::HostPathFromWindows(L"C:\\Work Folder"));
    // The name is set in mixed case and read by the child in lower case; the folder has a space in
    // it and is passed on as one path.
    std::vector<std::wstring> const report =
        RunChild(L"child", {L"Velix_Process_Value=given \u00E9"}, L"C:\\Work Folder");
    ASSERT_EQ(report.size(), 5u);
    EXPECT_EQ(report[3], Wide(platform::HostPathFromWindows(L"C:\\Work Folder")));
    EXPECT_EQ(report[4], L"given \u00E9") << "names compare without regard to case";

    // The program exists, so the error can come only from the folder.
    Started const missing = Start(L"/bin/true", L"true", nullptr, L"C:\\Not There");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, ERROR_DIRECTORY);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // Being neither null nor invalid is enough to be refused; the value is not used as a handle.
    startup.hStdOutput = reinterpret_cast<HANDLE>(0x44);
    PROCESS_INFORMATION info{};
    std::wstring line = L"/bin/true";
    EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                                &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(OpenProcess, CurrentProcessChildrenAndOthers)
{
    // Opening our own id gives a real handle, which is closed below, unlike the pseudo handle.
    HANDLE const self = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(self, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(GetProcessId(self), GetCurrentProcessId());
    // A running process is not signalled, so a wait on ourselves can only time out.
    EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    CloseHandle(self);

    // Process 1 exists but is not a child of this program.
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "another live process";
    // Far above the largest pid Linux hands out, so no process can have it.
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0x3FFFFFF0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Id 0 must fail as invalid and not be taken for the caller's process group.
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A value that leads to neither a child nor this process.
    HANDLE event = reinterpret_cast<HANDLE>(0x7FF0);
    EXPECT_FALSE(GetExitCodeProcess(event, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Environment, VariablesWithoutRegardToCase)
{
    EXPECT_TRUE(SetEnvironmentVariableW(L"Velix_Env_Test", L"one"));
    wchar_t buffer[64];
    EXPECT_EQ(GetEnvironmentVariableW(L"VELIX_ENV_TEST", buffer, 64), 3u);
    EXPECT_EQ(std::wstring(buffer), L"one");
    // A buffer of 3 cannot hold "one" and its null, so the answer is the size needed, 4, instead
    // of the length, 3.
    EXPECT_EQ(GetEnvironmentVariableW(L"velix_env_test", buffer, 3), 4u) << "too small: size with terminator";
    EXPECT_STREQ(std::getenv("Velix_Env_Test"), "one") << "the host environment itself";

    EXPECT_TRUE(SetEnvironmentVariableW(L"VELIX_ENV_TEST", L"two"));
    // Setting a name in another case must not leave two variables that Windows callers could not
    // tell apart.
    EXPECT_EQ(std::getenv("Velix_Env_Test"), nullptr) << "the other spelling was replaced";
    EXPECT_EQ(GetEnvironmentVariableW(L"Velix_env_Test", buffer, 64), 3u);
    EXPECT_EQ(std::wstring(buffer), L"two");

    EXPECT_TRUE(SetEnvironmentVariableW(L"velix_env_test", nullptr));
    EXPECT_EQ(GetEnvironmentVariableW(L"VELIX_ENV_TEST", buffer, 64), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    EXPECT_TRUE(SetEnvironmentVariableW(L"velix_env_test", nullptr)) << "removing what is not there";
    // "=" separates name and value in an entry, so a name may not contain it, nor may it be empty.
    EXPECT_FALSE(SetEnvironmentVariableW(L"a=b", L"x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetEnvironmentVariableW(L"", L"x"));

    EXPECT_TRUE(SetEnvironmentVariableW(L"VELIX_ENV_EMPTY", L""));
    // An empty value and a missing variable both give 0. The odd starting value proves that the
    // call itself reset the last error, which is what tells them apart.
    SetLastError(99);
    EXPECT_EQ(GetEnvironmentVariableW(L"VELIX_ENV_EMPTY", buffer, 64), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetEnvironmentVariableW(L"VELIX_ENV_EMPTY", nullptr);
}

TEST(Environment, WindowsVariablesAndExpansion)
{
    wchar_t buffer[260];
    // Looked up in lower case, while the block checked at the end spells it SystemRoot.
    ASSERT_GT(GetEnvironmentVariableW(L"systemroot", buffer, 260), 0u);
    EXPECT_EQ(std::wstring(buffer), L"C:\\Windows");
    ASSERT_GT(GetEnvironmentVariableW(L"ProgramData", buffer, 260), 0u);
    EXPECT_EQ(std::wstring(buffer), L"C:\\ProgramData");

    SetEnvironmentVariableW(L"VELIX_EXPAND", L"v\u00E4l");
    struct Case {
        std::wstring text;
        std::wstring expanded;
    };
    // Unknown names and lone percent signs stay as written. In the fifth row the percent sign that
    // closes the unknown name does not open the next one, so the known name after it is not
    // expanded.
    Case const cases[] = {
        {L"%SystemRoot%\\system32", L"C:\\Windows\\system32"},
        {L"%programdata%\\Brelmont\\Vantorel\\Logs", L"C:\\ProgramData\\Brelmont\\Vantorel\\Logs"},
        {L"[%velix_expand%][%VELIX_EXPAND%]", L"[v\u00E4l][v\u00E4l]"},
        {L"%VELIX_UNDEFINED_X%\\a", L"%VELIX_UNDEFINED_X%\\a"},
        {L"%VELIX_UNDEFINED_X%VELIX_EXPAND%", L"%VELIX_UNDEFINED_X%VELIX_EXPAND%"},
        {L"100%", L"100%"},
        {L"%%", L"%%"},
        {L"a%VELIX_EXPAND%%VELIX_EXPAND%b", L"av\u00E4lv\u00E4lb"},
        {L"", L""},
    };
    for (Case const& c : cases) {
        DWORD const n = ExpandEnvironmentStringsW(c.text.c_str(), buffer, 260);
        // The result counts the terminator: 5 for "100%" and 1 for an empty text.
        EXPECT_EQ(n, c.expanded.size() + 1);
        EXPECT_EQ(std::wstring(buffer), c.expanded);
    }
    wchar_t small[4] = {L'x', 0, 0, 0};
    // Two values of three characters and the null need 7 units, and there are 4.
    EXPECT_EQ(ExpandEnvironmentStringsW(L"%VELIX_EXPAND%%VELIX_EXPAND%", small, 4), 7u);
    EXPECT_EQ(small[0], L'x') << "nothing written when it does not fit";
    // This variant returns success or failure instead of a size, so the short buffer shows in the
    // last error.
    EXPECT_FALSE(ExpandEnvironmentStringsForUserW(nullptr, L"%VELIX_EXPAND%%VELIX_EXPAND%", small, 4));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(ExpandEnvironmentStringsForUserW(nullptr, L"%windir%", buffer, 260));
    EXPECT_EQ(std::wstring(buffer), L"C:\\Windows");

    // A Windows variable can be set and removed like any other.
    EXPECT_TRUE(SetEnvironmentVariableW(L"windir", nullptr));
    EXPECT_EQ(GetEnvironmentVariableW(L"WINDIR", buffer, 260), 0u);
    // Once removed, the variable counts as unknown and its text stays as it is.
    EXPECT_EQ(platform::ExpandEnvironmentText(L"%windir%"), L"%windir%");
    EXPECT_TRUE(SetEnvironmentVariableW(L"WinDir", L"D:\\Win"));
    EXPECT_EQ(platform::ExpandEnvironmentText(L"%windir%"), L"D:\\Win");
    SetEnvironmentVariableW(L"WinDir", nullptr);
    SetEnvironmentVariableW(L"VELIX_EXPAND", nullptr);

    wchar_t* block = GetEnvironmentStringsW();
    bool sawSystemRoot = false;
    // Steps from string to string until the empty one that ends the block.
    for (wchar_t const* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
        sawSystemRoot = sawSystemRoot || std::wstring(p) == L"SystemRoot=C:\\Windows";
    }
    EXPECT_TRUE(sawSystemRoot);
    EXPECT_TRUE(FreeEnvironmentStringsW(block));
}

} // namespace
