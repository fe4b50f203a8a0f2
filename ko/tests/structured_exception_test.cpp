/*
 * Checks how faults and thrown exceptions become named values, reports and crash dump files.
 * Hand-made exception records test the texts and file names without a real fault; the death tests
 * let a child process fault and match its report. A machine root made for the test receives the
 * dump folder, so it must exist before anything that may write a dump. The later tests cover the
 * first-chance handler, which depends on process-wide switches and a mark for each thread; they
 * put these back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "ko/structured_exception.h"
#include "ko/symbols.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/loader_lock.h"
#include "platform/module.h"
#include "platform/scoped_machine_root.h"
#include "platform/thread_control.h"
#include "platform/tls.h"

// g++ says ThreadSanitizer with __SANITIZE_THREAD__, clang with __has_feature.
#if defined(__SANITIZE_THREAD__)
#define VELIX_KO_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The conditions are nested because a preprocessor without __has_feature could not parse its use
// in the same line as the test for it.
#define VELIX_KO_TEST_TSAN 1
#endif
#endif
#if defined(VELIX_KO_TEST_TSAN)
// A fault report allocates and takes locks inside the signal handler on
// purpose: the process ends right after it. Its warnings would only slow the
// report down past its time limit.
extern "C" char const* __tsan_default_options() { return "report_signal_unsafe=0"; }
#endif

namespace crash_probe {
// Its full name, crash_probe::Holder<int>, contains the colons and angle brackets that a dump's
// file name must leave out.
template <class T>
struct Holder {
    T value;
};
} // namespace crash_probe

namespace {

// The names in the order they were added, each followed by a semicolon, so one comparison checks
// presence, order and absence of others.
std::string ValueNames(EGeneric const& e)
{
    std::string names;
    for (auto const& v : e.values())
        names += v.first + ";";
    return names;
}

TEST(StructuredException, AccessViolationNamedValues)
{
    // Building the exception also names a dump, so the folder has to lie below a root of the test.
    platform::ScopedMachineRoot const root;
    EXCEPTION_RECORD record{};
    record.ExceptionCode = 0xC0000005;
    record.ExceptionAddress = reinterpret_cast<void*>(0x401000);
    record.NumberParameters = 2;
    // The first parameter tells the kind of access, 1 for a write and 0 for a read as used further
    // down; the second is the address touched.
    record.ExceptionInformation[0] = 1;
    record.ExceptionInformation[1] = 0x10;
    EXCEPTION_POINTERS pointers{&record, nullptr};
    EStructuredException const e(0xC0000005, &pointers, GetCurrentThreadId());
    EXPECT_EQ(static_cast<std::string>(e.get_value("Text")), "Access Violation (write to 0x10)");
    // The code is kept as a signed int: 0xC0000005 is 3221225477, less 2 to the power of 32 gives
    // -1073741819.
    EXPECT_EQ(static_cast<int>(e.get_value("Code")), -1073741819);
    EXPECT_EQ(static_cast<long long>(e.get_value("Address")), 0x401000);
    EXPECT_EQ(static_cast<int>(e.get_value("Parameter0")), 1);
    EXPECT_EQ(static_cast<int>(e.get_value("Parameter1")), 16);
    EXPECT_EQ(ValueNames(e), "Text;Code;Address;Parameter0;Parameter1;MiniDump;");
    // Without a context the module part is the program's name.
    std::string const dump = static_cast<std::string>(e.get_value("MiniDump"));
    EXPECT_EQ(dump.rfind("C:\\ProgramData\\Velix\\Dumps\\ko_tests_C0000005_", 0), 0u) << dump;

    record.ExceptionInformation[0] = 0;
    // An address above 32 bits shows that the text prints it whole, though the named parameters
    // keep only the low half.
    record.ExceptionInformation[1] = 0xdeadbeef00;
    EXPECT_EQ(structured_exception_text(0xC0000005, &record), "Access Violation (read from 0xdeadbeef00)");
}

TEST(StructuredException, CodesAndParameterNames)
{
    platform::ScopedMachineRoot const root;
    struct {
        unsigned code;
        char const* text;
    } const texts[] = {
        {0x80000002, "Datatype Misalignment"}, {0x80000003, "Breakpoint"},
        {0x80000004, "Debugger Exception"},    {0xC0000006, "Page Fault"},
        {0xC0000017, "No Memory"},             {0xC000001D, "Illegal Instruction"},
        {0xC0000025, "Noncontinuable Exception"}, {0xC0000026, "Invalid Disposition"},
        {0xC000008C, "Array Bounds Exceeded"}, {0xC000008D, "FPU Error"},
        {0xC0000093, "FPU Error"},             {0xC00002B4, "FPU Error"},
        {0xC00002B5, "FPU Error"},             {0xC0000094, "Divide by Zero"},
        {0xC0000095, "Integer Overflow"},      {0xC0000096, "Privileged Instruction"},
        {0xC00000FD, "Stack Overflow"},        {0xE0000001, ""},
        {0xC00002B6, ""},
    };
    // Codes without a text give an empty string. The record is null here, so the text must come
    // from the code alone.
    for (auto const& t : texts)
        EXPECT_EQ(structured_exception_text(t.code, nullptr), t.text) << std::hex << t.code;

    // A code without a text; twelve parameters, the tenth on named by the
    // characters after the digits.
    EXCEPTION_RECORD record{};
    record.ExceptionCode = 0xE0000001;
    record.NumberParameters = 12;
    // The bit above the low 32 makes a cut visible: parameter 11 is 0x10000000B and has to read as
    // 11.
    for (int i = 0; i < 12; ++i)
        record.ExceptionInformation[i] = (ULONG_PTR{1} << 32) + static_cast<ULONG_PTR>(i);
    EXCEPTION_POINTERS pointers{&record, nullptr};
    EStructuredException const e(0xE0000001, &pointers, GetCurrentThreadId());
    // The name is made by adding the index to the character 0, so 10 gives a colon and 11 a
    // semicolon. The double semicolon is that last name followed by the separator of the list.
    // There is no Text, as this code has none.
    EXPECT_EQ(ValueNames(e), "Code;Address;Parameter0;Parameter1;Parameter2;Parameter3;Parameter4;Parameter5;Parameter6;"
                     "Parameter7;Parameter8;Parameter9;Parameter:;Parameter;;MiniDump;");
    EXPECT_EQ(static_cast<int>(e.get_value("Parameter;")), 11); // the low 32 bits
    EXPECT_EQ(static_cast<int>(e.get_value("Code")), static_cast<int>(0xE0000001));
}

// Makes a pure virtual call on purpose. While the constructor of Base runs, the object is not yet
// a Derived, so Pure has no body to reach.
struct Base {
    Base() { Touch(); }
    virtual ~Base() = default;
    virtual int Pure() = 0;
    // Kept out of line so that the call goes through the virtual table; seen inside the
    // constructor, the compiler could resolve it at once.
    __attribute__((noinline)) void Touch() { Pure(); }
};
struct Derived : Base {
    int Pure() override { return 1; }
};

TEST(StructuredException, PureCallRaisesPurecall)
{
    std::thread([] {
        TStructuredExceptionTranslatorScope const scope;
        try {
            // The constructor must raise, so the next line is reached only when the pure call went
            // unnoticed.
            Derived d;
            ADD_FAILURE() << "no pure call";
        } catch (EPurecallException const& e) {
            EXPECT_STREQ(e.what(), "Purecall");
        }
    }).join();
}

// The bad address reaches the instruction at run time: written as a plain
// dereference of a constant, the compiler sees the fault and warns about it.
void WriteTo0x10() { asm volatile("movl $1, (%0)" : : "r"(std::uintptr_t{0x10}) : "memory"); }

// Read anew at each call because it is volatile, so the compiler can neither see that the
// recursion has no end nor turn it into a loop.
int (*volatile g_recurse)(int);
[[maybe_unused]] __attribute__((noinline)) int Recurse(int depth)
{
    // Each call uses at least 512 bytes of stack, and reading the array after the inner call
    // returns keeps the frame alive until then.
    char volatile room[512];
    room[0] = static_cast<char>(depth);
    return g_recurse(depth + 1) + room[0];
}

// The machine root of a death test whose child a signal ends, and so
// removes nothing: the test's process makes it, and the child, which runs the
// test again from its start with the environment it was given, takes that one
// instead of making another. Gone when the test's process leaves it.
class SignalledChildRoot {
public:
    SignalledChildRoot()
    {
        // The variable is not set in the test's own process, which makes the root and publishes
        // its path. The child inherits the variable, so it makes no root and m_root stays empty.
        if (std::getenv(kName) == nullptr) {
            m_root.emplace();
            ::setenv(kName, m_root->Path().c_str(), 1);
        }
    }
    // Only the process that made the root removes the variable, so the next death test starts
    // without it and makes a root of its own.
    ~SignalledChildRoot()
    {
        if (m_root)
            ::unsetenv(kName);
    }
    SignalledChildRoot(SignalledChildRoot const&) = delete;
    SignalledChildRoot& operator=(SignalledChildRoot const&) = delete;

private:
    static constexpr char kName[] = "VELIX_KO_TEST_CHILD_ROOT";
    // Empty in the child. In the test's process its destructor runs after the variable is unset.
    std::optional<platform::ScopedMachineRoot> m_root;
};

TEST(StructuredExceptionDeathTest, AccessViolationIsReportedAndEndsTheProcess)
{
    // The threadsafe style runs the program again for the child instead of going on from a fork,
    // which suits a statement that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SignalledChildRoot const root;
    // The report has to be written first and the process still has to end by the signal, so both
    // are checked. The pattern fixes the order of the values and shows numbers in decimal and
    // hexadecimal, except the address, which differs from run to run.
    EXPECT_EXIT(
        {
            std::thread([] {
                TStructuredExceptionTranslatorScope const scope;
                WriteTo0x10();
            }).join();
        },
        testing::KilledBySignal(SIGSEGV),
        "Unhandled structured exception on thread [0-9]+:\nText: Access Violation \\(write to 0x10\\)\n"
        "Code: -1073741819 \\(0xc0000005\\)\nAddress: [0-9]+\nParameter0: 1 \\(0x1\\)\nParameter1: 16 \\(0x10\\)\n"
        "MiniDump: C:\\\\ProgramData\\\\Velix\\\\Dumps\\\\ko_tests_C0000005_[0-9_]+\\.dmp");
}

TEST(StructuredExceptionDeathTest, StackOverflowIsReported)
{
#if defined(__SANITIZE_ADDRESS__)
    // With that sanitizer Recurse has no caller, which is why it is marked as possibly unused.
    GTEST_SKIP() << "AddressSanitizer owns stack overflows";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SignalledChildRoot const root;
    EXPECT_EXIT(
        {
            std::thread([] {
                TStructuredExceptionTranslatorScope const scope;
                // The handler needs stack to write its report after the thread has used up its
                // own, so 16384 bytes are set aside before the recursion starts.
                ULONG guarantee = 16384;
                SetThreadStackGuarantee(&guarantee);
                g_recurse = &Recurse;
                // Never returns: it recurses until the stack is used up. The code expected below
                // is 0xC00000FD as a signed int.
                Recurse(0);
            }).join();
        },
        testing::KilledBySignal(SIGSEGV), "Text: Stack Overflow\nCode: -1073741571");
#endif
}

TEST(CrashDump, FileNameAndFolder)
{
    platform::ScopedMachineRoot const root;
    // The end of a dump's name: groups of 4, 2, 2, 2, 2, 2 and 3 digits, then the extension. The
    // digits change with each call, so only their shape is compared.
    std::regex const stamp(R"(_[0-9]{4}_[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]{3}\.dmp)");
    std::string const folder = "C:\\ProgramData\\Velix\\Dumps\\";
    // Checks the fixed start exactly and the rest by its shape. The assertion on the start leaves
    // the lambda when it fails, so the second substr is not reached with a position past the end.
    auto check = [&](std::string const& path, std::string const& start) {
        ASSERT_EQ(path.substr(0, folder.size() + start.size()), folder + start) << path;
        EXPECT_TRUE(std::regex_match(path.substr(folder.size() + start.size()), stamp)) << path;
    };

    // No exception: the program's name and "Dump".
    check(ko::crash_dump_path(nullptr), "ko_tests_Dump");
    // A fault without context: the code in hexadecimal.
    EXCEPTION_RECORD record{};
    record.ExceptionCode = 0xC0000005;
    EXCEPTION_POINTERS pointers{&record, nullptr};
    check(ko::crash_dump_path(&pointers), "ko_tests_C0000005");
    // With a context: the module of the first frame outside ours.
    CONTEXT context{};
    // The context is taken in this test, so the first frame outside the dump code lies in the test
    // program, and the name comes out the same as without a context.
    RtlCaptureContext(&context);
    pointers.ContextRecord = &context;
    check(ko::crash_dump_path(&pointers), "ko_tests_C0000005");

    // Thrown exceptions: the module named by the exception, the type's name
    // without "class ", "std::", ":", "<" and ">".
    EGeneric named({"ModuleName", std::string("Agent")});
    // The record is built from an exception pointer, so nothing has to be thrown to test the
    // naming.
    ko::TThrownExceptionRecord thrownNamed(std::make_exception_ptr(named));
    check(ko::crash_dump_path(thrownNamed.pointers()), "Agent_EGeneric");
    ko::TThrownExceptionRecord thrownTemplate(std::make_exception_ptr(crash_probe::Holder<int>{1}));
    check(ko::crash_dump_path(thrownTemplate.pointers()), "ko_tests_crash_probeHolderint");
    ko::TThrownExceptionRecord thrownStd(std::make_exception_ptr(std::runtime_error("x")));
    check(ko::crash_dump_path(thrownStd.pointers()), "ko_tests_runtime_error");

    // The folder is below the machine root and private.
    struct stat status{};
    // The drive letter of a path becomes a folder below the root: C: is /c.
    std::string const host = root.Path() + "/c/ProgramData/Velix/Dumps";
    ASSERT_EQ(::stat(host.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // Owner only, as a dump holds contents of the process's memory.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // A folder made wider by someone is narrowed again.
    ::chmod(host.c_str(), 0755);
    // Called for its effect on the folder alone: asking for a path sets the mode again, even when
    // the folder exists.
    ko::crash_dump_path(nullptr);
    ASSERT_EQ(::stat(host.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(CrashDump, WrittenDumpsHoldNoSecrets)
{
    platform::ScopedMachineRoot const root;
    // An array on the stack, volatile so that the compiler really keeps the characters in memory
    // while the dump is written.
    char volatile secret[] = "secret-3fd1c0a2-on-the-stack";
    std::string const path = WriteCrashDump(nullptr, GetCurrentThreadId());
    ASSERT_FALSE(path.empty());
    // Turns the Windows path into the host's: the two characters of "C:" are cut off, /c is put in
    // their place, and the loop changes the backslashes.
    std::string host = root.Path() + "/c" + path.substr(2);
    for (char& c : host) {
        if (c == '\\')
            c = '/';
    }
    ASSERT_TRUE(std::filesystem::exists(host));
    std::string bytes(std::filesystem::file_size(host), '\0');
    std::FILE* f = std::fopen(host.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    // The file is compared as raw bytes, so the text would be found wherever in the dump it stood.
    EXPECT_EQ(bytes.find(std::string(const_cast<char*>(secret))), std::string::npos);
}

TEST(CrashDump, NoDumpWhileAnotherThreadHoldsTheLoaderLock)
{
    platform::ScopedMachineRoot const root;
    // Made while the lock is free, so that the calls below do nothing but write.
    std::string const path = ko::crash_dump_path(nullptr);
    // Loaded before, as loading takes the loader lock.
    ASSERT_TRUE(SymLibraryAddRef());
    // The steps of the two threads: 1 once the holder has the lock, 2 when it may let go. Waiting
    // for 1 makes sure that the lock is taken before the dump is tried.
    std::atomic<int> stage{0};
    std::thread holder([&] {
        void* cookie = nullptr;
        LdrLockLoaderLock(0, nullptr, &cookie);
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::yield();
        LdrUnlockLoaderLock(0, cookie);
    });
    while (stage.load() != 1)
        std::this_thread::yield();
    // The call has to give up and return false. If it waited for the lock, the test would hang,
    // since the holder lets go only after the next line.
    EXPECT_FALSE(SymWriteMiniDump(path, nullptr, 0, GetCurrentThreadId()));
    stage = 2;
    holder.join();
    // The same call with the same path works now, so the lock alone was the reason for the
    // refusal.
    EXPECT_TRUE(SymWriteMiniDump(path, nullptr, 0, GetCurrentThreadId()));
    SymLibraryRelease();
}

// Not inlined, so that it has a frame and a name of its own to look for in the location and the
// stack. The null context leaves the exception to find the place of the call itself.
__attribute__((noinline)) void ThrowSite(EGeneric& e) { e.add_stack_info(nullptr); }

TEST(CrashDump, StackSwitchAddsLocationAndStack)
{
    platform::ScopedMachineRoot const root;
    EGeneric plain({"Text", "x"});
    ThrowSite(plain);
    EXPECT_EQ(ValueNames(plain), "Text;"); // switches off: nothing

    // The setter returns the former value, which is put back before the checks so that other tests
    // see the switch as it was.
    bool const previous = ko::set_stack_switch(true);
    EGeneric e({"Text", "x"});
    ThrowSite(e);
    ko::set_stack_switch(previous);
    EXPECT_EQ(ValueNames(e), "Text;ModuleName;AddressName;Stack;");
    EXPECT_EQ(static_cast<std::string>(e.get_value("ModuleName")), "ko_tests");
    std::string const where = static_cast<std::string>(e.get_value("AddressName"));
    EXPECT_NE(where.find("ThrowSite"), std::string::npos) << where;
    std::string const stack = static_cast<std::string>(e.get_value("Stack"));
    EXPECT_EQ(stack.rfind("\n-> ", 0), 0u);
    // The innermost frame is the last line.
    EXPECT_NE(stack.substr(stack.rfind("\n-> ")).find("ThrowSite"), std::string::npos) << stack;
}

// With a first-chance handler registered the handler does the dump and the
// stack; a throw site adds the stack only from a context it is given.
TEST(CrashDump, ARegisteredHandlerLeavesThrowSitesTheirContextOnly)
{
    platform::ScopedMachineRoot const root;
    bool const dumps = ko::set_dump_switch(true);
    bool const stacks = ko::set_stack_switch(true);
    ko::set_first_chance_handler_registered(true);
    // Without a context the throw site adds nothing while a handler is registered, although both
    // switches are on.
    EGeneric bare({"Text", "x"});
    ThrowSite(bare);
    CONTEXT context{};
    RtlCaptureContext(&context);
    EGeneric given({"Text", "x"});
    // A given context brings location and stack, but still no dump, which is left to the handler.
    given.add_stack_info(&context);
    ko::set_first_chance_handler_registered(false);
    EGeneric unhandled({"Text", "x"});
    // With the handler gone the throw site does both itself, and the dump comes before the
    // location and the stack.
    ThrowSite(unhandled);
    ko::set_stack_switch(stacks);
    ko::set_dump_switch(dumps);

    EXPECT_EQ(ValueNames(bare), "Text;");
    EXPECT_EQ(ValueNames(given), "Text;ModuleName;AddressName;Stack;");
    EXPECT_EQ(ValueNames(unhandled), "Text;MiniDump;ModuleName;AddressName;Stack;");
}

TEST(CrashDump, FirstChanceHandlerLogic)
{
    platform::ScopedMachineRoot const root;
    EXPECT_TRUE(ko::is_dump_excluded("EThreadInterrupt"));
    EXPECT_TRUE(ko::is_dump_excluded("EStructuredException"));
    EXPECT_TRUE(ko::is_dump_excluded("C++"));
    EXPECT_FALSE(ko::is_dump_excluded("EGeneric"));

    bool const previous = ko::set_stack_switch(true);
    CONTEXT context{};
    RtlCaptureContext(&context);
    EGeneric thrown({"Text", "x"});
    ko::TThrownExceptionRecord record(std::make_exception_ptr(thrown), &context);
    EXPECT_EQ(ko::thrown_type_name(record.pointers()->ExceptionRecord), "EGeneric");
    // Points to the exception held by the record, a copy of thrown. What the handler adds has to
    // be looked for there, as the local object does not change.
    EGeneric* part = ko::thrown_egeneric(record.pointers()->ExceptionRecord);
    ASSERT_NE(part, nullptr);
    // Zero lets the search for a handler go on: this one only adds information and never takes the
    // exception.
    EXPECT_EQ(ko::first_chance_handler(record.pointers()), 0);
    EXPECT_EQ(static_cast<std::string>(part->get_value("ModuleName")), "ko_tests");
    EXPECT_FALSE(static_cast<std::string>(part->get_value("Stack")).empty());

    // Interrupts and other records are left alone.
    ko::TThrownExceptionRecord interrupt(std::make_exception_ptr(EThreadInterrupt()), &context);
    EXPECT_EQ(ko::first_chance_handler(interrupt.pointers()), 0);
    // An interrupt has no EGeneric part, so there is nothing to add values to.
    EXPECT_EQ(ko::thrown_egeneric(interrupt.pointers()->ExceptionRecord), nullptr);
    EXCEPTION_RECORD fault{};
    fault.ExceptionCode = 0xC0000005;
    EXCEPTION_POINTERS pointers{&fault, &context};
    EXPECT_EQ(ko::first_chance_handler(&pointers), 0);
    // A record of a fault carries no C++ type, which gives an empty name and not an error.
    EXPECT_EQ(ko::thrown_type_name(&fault), "");
    ko::set_stack_switch(previous);
}

TEST(CrashDump, TheFirstChanceHandlerIgnoresWhatItsOwnThreadRaisesWhileItRuns)
{
    platform::ScopedMachineRoot const root;
    bool const previous = ko::set_stack_switch(true);
    CONTEXT context{};
    RtlCaptureContext(&context);
    // The slot is one for the process, but its value belongs to each thread, so a handler at work
    // on one thread does not silence another.
    DWORD const slot = ko::first_chance_busy_slot();
    EXPECT_EQ(ko::first_chance_busy_slot(), slot) << "one slot for the process";

    // The busy mark of this thread is set: the handler does nothing here...
    ASSERT_TRUE(TlsSetValue(slot, &context));
    EGeneric inner({"Text", "x"});
    ko::TThrownExceptionRecord busy(std::make_exception_ptr(inner), &context);
    // Set to a known code just before the call, since TLS access can itself change the thread's
    // last error and the handler has to restore it.
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ko::first_chance_handler(busy.pointers()), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "the thread's last error is kept";
    EXPECT_EQ(ValueNames(*ko::thrown_egeneric(busy.pointers()->ExceptionRecord)), "Text;");
    // ...while another thread's handler works.
    std::thread([&] {
        EGeneric other({"Text", "y"});
        ko::TThrownExceptionRecord record(std::make_exception_ptr(other), &context);
        EXPECT_EQ(ko::first_chance_handler(record.pointers()), 0);
        EXPECT_EQ(ValueNames(*ko::thrown_egeneric(record.pointers()->ExceptionRecord)), "Text;ModuleName;AddressName;Stack;");
        // A mark left behind would make the handler ignore whatever this thread raised later.
        EXPECT_EQ(TlsGetValue(slot), nullptr) << "the mark is cleared when it ends";
    }).join();
    // The handler did not set this mark and so does not clear it. Left in place, it would silence
    // the handler for later tests on this thread.
    ASSERT_TRUE(TlsSetValue(slot, nullptr));
    ko::set_stack_switch(previous);
}

TEST(CrashDump, TheSystemLocksOfADumpAreLookedUpInNtdll)
{
    SystemLockEntries const& entries = SymSystemLockEntries();
    // Comparing the addresses shows that both calls return the same object and not two equal ones.
    EXPECT_EQ(&entries, &SymSystemLockEntries()) << "looked up once";
    EXPECT_EQ(entries.lockLoaderLock, &LdrLockLoaderLock);
    EXPECT_EQ(entries.unlockLoaderLock, &LdrUnlockLoaderLock);
    // Not offered here: dumps do without them.
    EXPECT_EQ(entries.acquirePebLock, nullptr);
    EXPECT_EQ(entries.tryAcquirePebLock, nullptr);
    EXPECT_EQ(entries.releasePebLock, nullptr);
    EXPECT_EQ(entries.lockHeap, nullptr);
    EXPECT_EQ(entries.unlockHeap, nullptr);
}

} // namespace
