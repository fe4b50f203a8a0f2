// Structured exceptions under the catcher: software ones thrown on as the
// product's errors with a crash dump, processor faults (real SIGSEGV and
// SIGFPE in a child process) traced with their dump before the process ends.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/builtin_module.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/host_path.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/se_translator.h"
#include "platform/utf16.h"
#include "product_language.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/mini_dump.h"
#include "vtbase/seh_catcher.h"
#include "vtbase/vt_error.h"

namespace {

using VtBase::CVtError;

// Reads in binary mode, so that the "\r\n" in dumps and trace files is seen as stored. A file that
// can't be opened gives an empty string rather than an exception, and the comparisons made on the
// result then fail.
std::string ReadDumpBytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A dump file in the platform's format, the account's alone.
void ExpectDump(std::wstring const& path)
{
    SCOPED_TRACE(platform::HostPathFromWindows(path));
    std::string const host = platform::HostPathFromWindows(path);
    // The explicit length of 8 takes in the line end as part of the signature. A missing or
    // shorter file gives fewer bytes from substr and fails the comparison without throwing.
    EXPECT_EQ(ReadDumpBytes(host).substr(0, 8), std::string("VXDUMP\r\n", 8));
    struct stat info{};
    // A failed assertion here leaves this helper but not the test that called it, so callers go on
    // with their own checks.
    ASSERT_EQ(::stat(host.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // With no backslash in the path, find_last_of gives npos, and npos + 1 wraps to 0, so the
    // whole path is taken as the name.
    std::wstring const name = path.substr(path.find_last_of(L"\\") + 1);
    EXPECT_EQ(name.rfind(L"vtbase_tests-", 0), 0u) << std::string(name.begin(), name.end());
    // The tick count in a name differs from run to run, so only the length is compared: 13
    // characters of prefix, eight hexadecimal digits and ".dmp" make 25.
    EXPECT_EQ(name.size(), std::wstring(L"vtbase_tests-0012A4F0.dmp").size());
}

// Raises one software exception under a catcher of its own and hands back a copy of the error it
// became. The catcher lives just as long as this call, so the calling test keeps its own
// translator. An exception of another type is not caught here and fails the test that called.
CVtError RaisedBy(DWORD code, std::vector<ULONG_PTR> const& parameters)
{
    VtBase::CSehCatcher const catcher;
    try {
        RaiseException(code, 0, static_cast<DWORD>(parameters.size()), parameters.data());
    } catch (CVtError const& error) {
        return error;
    }
    // Reached if RaiseException returns normally. The failure is recorded and a blank error with
    // code 0 goes back, so that the caller's comparisons can still run.
    ADD_FAILURE() << "nothing was raised";
    return CVtError(0, L"", 0, L"");
}

TEST(SehCatcher, SoftwareExceptionsBecomeTheProductsErrorsWithADump)
{
    platform::ScopedMachineRoot root;
    vtbase_test::ScopedProductLocale const english(L"en-US");
    // An access violation carries two parameters, the kind of access (0 for a read, 1 for a write)
    // and the address; the other exceptions here have none. Two different exceptions may share one
    // product code, as 0xC0000093 and 0xC000001D do, and an exception without a product code of
    // its own, 0x12345678, ends up as 1064.
    struct Case {
        DWORD exception;
        std::vector<ULONG_PTR> parameters;
        DWORD code;
        wchar_t const* description; // its start
    } const cases[] = {
        {0xC0000094u, {}, 0xE6060012u, L"An integer division by zero occurred at "},
        {0xC0000093u, {}, 0xE6060010u, L"An illegal instruction or a floating-point underflow occurred at "},
        {0xC000001Du, {}, 0xE6060010u, L"An illegal instruction or a floating-point underflow occurred at "},
        {0x12345678u, {}, 1064u, L"0x00000428 (1064)"},
        {0xC0000005u, {1, 0}, 0xE6060005u, L"The instruction at "},
        {0xC0000005u, {0, 0xABCDEF}, 0xE6060005u, L"The instruction at "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.exception);
        CVtError const error = RaisedBy(c.exception, c.parameters);
        EXPECT_EQ(error.GetCode(), c.code);
        EXPECT_EQ(error.Value(L"Code"), platform::FormatW(L"0x%08X", c.code));
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test. The rest of the description holds an address that changes from run to run.
        EXPECT_EQ(error.Description().rfind(c.description, 0), 0u);
        // The error comes out of the translator and not from a throwing source line, so it has no
        // file or function to name.
        EXPECT_EQ(error.Value(L"File"), L"");
        EXPECT_EQ(error.Value(L"Function"), L"");
        ExpectDump(error.Value(L"MiniDumpFile"));
    }
    // The table compares just the start of the text. These two errors check its end, where the
    // first parameter picks the verb and the second is printed as sixteen digits, so 0xABCDEF
    // becomes 0000000000ABCDEF.
    CVtError const write = RaisedBy(0xC0000005u, {1, 0});
    EXPECT_NE(write.Description().find(L" tried to write the memory at 0000000000000000."), std::wstring::npos);
    CVtError const read = RaisedBy(0xC0000005u, {0, 0xABCDEF});
    EXPECT_NE(read.Description().find(L" tried to read the memory at 0000000000ABCDEF."), std::wstring::npos);
}

// A translator of the test's own, to see which one is in force.
void TestTranslator(unsigned int code, EXCEPTION_POINTERS*) { throw static_cast<int>(code); }

// The two translators throw different types, CVtError and int, so the type that arrives tells
// which one was in force. An int after the inner scope shows that the catcher's destructor put
// back the translator it found, not merely the default one.
TEST(SehCatcher, TheThreadsPreviousTranslatorIsBackAfterTheScope)
{
    platform::ScopedMachineRoot root;
    // The call returns the translator it replaces. It is kept so that the last line can restore
    // it; otherwise later tests in this process would run with TestTranslator.
    auto const before = _set_se_translator(&TestTranslator);
    {
        VtBase::CSehCatcher const catcher;
        EXPECT_THROW(RaiseException(0xC0000094u, 0, 0, nullptr), CVtError);
    }
    EXPECT_THROW(RaiseException(0xC0000094u, 0, 0, nullptr), int);
    _set_se_translator(before);
}

// Points TMP at another folder for one scope and puts the old value back at its end. The
// environment belongs to the whole process, so scopes must end in the reverse of their order of
// creation.
class ScopedTemp {
public:
    explicit ScopedTemp(char const* folder)
    {
        // The old value is copied before setenv runs, because setenv may invalidate the pointer
        // that getenv returned.
        if (char const* old = std::getenv("TMP"))
            m_old = old;
        ::setenv("TMP", folder, 1);
    }
    ~ScopedTemp()
    {
        if (m_old.empty())
            ::unsetenv("TMP");
        else
            ::setenv("TMP", m_old.c_str(), 1);
    }

private:
    // The value of TMP before this scope; empty stands for a variable that was not set, and the
    // destructor then removes it.
    std::string m_old;
};

TEST(MiniDump, FailuresEndInTheirTextAndExistingNamesAreNeverOpened)
{
    platform::ScopedMachineRoot root;
    {
        // A temporary folder that is a file.
        std::ofstream(platform::HostPathFromWindows(L"C:\\plain")) << "file";
        // The folder named here exists as a plain file, so no file can be created below it.
        ScopedTemp const temp("C:\\plain\\");
        EXPECT_EQ(VtBase::WriteMiniDump(), L"Can't create file in temp folder!");
    }
    {
        // Without the debugging library the file stays empty.
        ScopedTemp const temp("C:\\nodbghelp\\");
        std::string const folder = platform::HostPathFromWindows(L"C:\\nodbghelp");
        ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
        // The absence is process-wide and is lifted right after the call, before the checks, so
        // that the dumps written further down find the library again.
        platform::SetBuiltinModuleAbsent(L"dbghelp.dll", true);
        std::wstring const failed = VtBase::WriteMiniDump();
        platform::SetBuiltinModuleAbsent(L"dbghelp.dll", false);
        // 126, or 0x7E, is the system's code for a module that could not be found. The failure
        // text takes the place of the path in the return value.
        EXPECT_EQ(failed, L"0x0000007E (126)");
        EXPECT_EQ(std::system(("test -z \"$(cat '" + folder + "'/vtbase_tests-*.dmp)\"").c_str()), 0);
    }
    ScopedTemp const temp("C:\\dumps\\");
    std::string const folder = platform::HostPathFromWindows(L"C:\\dumps");
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);

    // The names of the next ticks are taken already, one by a link to a file
    // that must stay as it is.
    std::ofstream(folder + "/victim") << "victim";
    // Read once, so that the occupied names form an unbroken run of 32 ticks. From 0x0012A4F0 they
    // go from vtbase_tests-0012A4F0.dmp to vtbase_tests-0012A50F.dmp.
    DWORD const now = static_cast<DWORD>(GetTickCount64());
    std::vector<std::string> taken;
    for (DWORD k = 0; k < 32; ++k)
        taken.push_back(folder + "/vtbase_tests-" + platform::FormatA("%08X", now + k) + ".dmp");
    ASSERT_EQ(::symlink((folder + "/victim").c_str(), taken[0].c_str()), 0);
    ASSERT_EQ(::symlink((folder + "/victim").c_str(), taken[1].c_str()), 0);
    // Starts at 2 because the first two names are links: opening one of them for writing here
    // would go through it and overwrite "victim".
    for (std::size_t k = 2; k < taken.size(); ++k)
        std::ofstream(taken[k]) << "kept";
    std::wstring const path = VtBase::WriteMiniDump();
    ExpectDump(path);
    std::string const host = platform::HostPathFromWindows(path);
    for (std::size_t k = 0; k < taken.size(); ++k)
        EXPECT_NE(host, taken[k]);
    // A dump written through either link would have replaced this content, even though the
    // returned path looked new.
    EXPECT_EQ(ReadDumpBytes(folder + "/victim"), "victim");
    for (std::size_t k = 2; k < taken.size(); ++k)
        EXPECT_EQ(ReadDumpBytes(taken[k]), "kept");
}

// Turns the trace of one source on, into a file.
void FaultTraceToFile(wchar_t const* source)
{
    std::wstring const key = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
    auto set = [](std::wstring const& k, wchar_t const* name, DWORD type, std::vector<std::uint8_t> const& data) {
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, k.c_str(), name, type, data.data(), static_cast<DWORD>(data.size()));
    };
    // A REG_SZ value is stored as UTF-16 with its terminator, which is one wide character and
    // therefore two zero bytes.
    std::vector<std::uint8_t> path = platform::ToUtf16LeBytes(L"C:\\traces");
    path.insert(path.end(), {0, 0});
    set(key, L"TracePath", REG_SZ, path);
    set(key + L"\\" + source, L"EnableMask", REG_DWORD, {6, 0, 0, 0});
    set(key + L"\\" + source, L"ParamsMask", REG_DWORD, {1, 0, 0, 0});
}

// Volatile, so that the compiler can't work out the quotient or the null store beforehand and drop
// the instruction that has to fault. For the pointer below, it is the pointer itself that is
// volatile, not the int it points to.
volatile int g_zero = 0;
int* volatile g_null = nullptr;

// Real faults: the sanitizer's own checks would report them first.
__attribute__((no_sanitize("undefined"))) void StoreToNull() { *g_null = 1; }
// Relies on a processor that traps an integer division by zero, as x86 does. Where the division
// simply yields a result, the child would go on to its normal exit.
__attribute__((no_sanitize("undefined"))) void DivideByZero() { g_zero = 7 / g_zero; }

TEST(SehCatcher, AProcessorFaultIsTracedWithItsDumpAndEndsTheProcess)
{
    struct Case {
        int signal;
        void (*fault)();
        char const* code;
    } const cases[] = {
        {SIGSEGV, &StoreToNull, "Code: 0xE6060005"},
        {SIGFPE, &DivideByZero, "Code: 0xE6060012"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.code);
        // A new root for each case keeps the first fault's log and dump from satisfying the checks
        // of the second.
        platform::ScopedMachineRoot root;
        vtbase_test::ScopedProductLocale const english(L"en-US");
        FaultTraceToFile(L"FaultTest");
        // Output still buffered at the fork would be copied into the child and could be written
        // twice.
        std::fflush(nullptr);
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The trace has to be in place before the fault, as the log file is how the child
            // tells the parent what happened. A C++ error could not cross the process boundary.
            VtBase::CVtTrace trace(L"FaultTest");
            VtBase::SetModuleTrace(&trace);
            VtBase::CSehCatcher const catcher;
            // If the fault does not end the process, _exit(3) does, without running exit handlers
            // or the rest of the test in the child. The parent then sees a normal exit and not a
            // signal.
            c.fault();
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // WTERMSIG has a meaning only for a child that a signal ended, so this must hold before
        // the signal is compared.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        // The host's name for C:\traces under this root, with the drive as folder "c" and the
        // source's name as the file's.
        std::string const lines = ReadDumpBytes(root.Path() + "/c/traces/FaultTest.log");
        EXPECT_NE(lines.find(c.code), std::string::npos) << lines;
        std::size_t const at = lines.find("MiniDumpFile: ");
        ASSERT_NE(at, std::string::npos) << lines;
        std::size_t const begin = at + std::strlen("MiniDumpFile: ");
        // The value runs from behind its label up to the carriage return that ends the line. The
        // path is then widened character by character, which is enough for ASCII.
        std::string const dump = lines.substr(begin, lines.find('\r', begin) - begin);
        ExpectDump(std::wstring(dump.begin(), dump.end()));
        if (c.signal == SIGSEGV) {
            EXPECT_NE(lines.find("the memory at 0000000000000000."), std::string::npos) << lines;
        }
    }
}

} // namespace
