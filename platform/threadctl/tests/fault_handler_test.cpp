#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <thread>

#include "platform/se_translator.h"
#include "platform/thread_control.h"

namespace {

// Writes what the translator was given where the death test reads it.
void PrintingTranslator(unsigned int code, EXCEPTION_POINTERS* p)
{
    EXCEPTION_RECORD const& r = *p->ExceptionRecord;
    char text[256];
    int const n = std::snprintf(text, sizeof text, "translated code=%08X parameters=%u p0=%llx p1=%llx rip-ok=%d\n",
                                code, static_cast<unsigned>(r.NumberParameters),
                                static_cast<unsigned long long>(r.ExceptionInformation[0]),
                                static_cast<unsigned long long>(r.ExceptionInformation[1]),
                                p->ContextRecord->Rip == reinterpret_cast<std::uintptr_t>(r.ExceptionAddress));
    [[maybe_unused]] auto const written = ::write(2, text, static_cast<std::size_t>(n));
}

// The bad address reaches the instruction at run time: written as a plain
// dereference of a constant, the compiler sees the fault and warns about it.
void WriteTo0x10() { asm volatile("movl $1, (%0)" : : "r"(std::uintptr_t{0x10}) : "memory"); }
void ReadFrom0x10()
{
    [[maybe_unused]] int v = 0;
    asm volatile("movl (%1), %0" : "=r"(v) : "r"(std::uintptr_t{0x10}) : "memory");
}
void IllegalInstruction() { asm volatile("ud2"); }
void DivideByZero()
{
    unsigned zero = 0;
    asm volatile("xorl %%edx, %%edx\n\tmovl $1, %%eax\n\tdivl %0" : : "r"(zero) : "eax", "edx");
}
void Halt() { asm volatile("hlt"); }

int (*volatile g_recurse)(int);
__attribute__((noinline)) int Recurse(int depth)
{
    char volatile room[512];
    room[0] = static_cast<char>(depth);
    return g_recurse(depth + 1) + room[0];
}
[[maybe_unused]] void OverflowTheStack()
{
    g_recurse = &Recurse;
    [[maybe_unused]] int const r = Recurse(0);
}

void Translated(void (*fault)())
{
    // On a thread of its own with a small stack, as the fault may be its stack.
    std::thread([fault] {
        ULONG guarantee = 16384;
        SetThreadStackGuarantee(&guarantee);
        _set_se_translator(&PrintingTranslator);
        fault();
    }).join();
}

struct FaultCase {
    char const* name;
    void (*fault)();
    int signal;
    char const* expected;
};

TEST(FaultHandlerDeathTest, FaultsReachTheTranslatorAndEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FaultCase const cases[] = {
        {"write", WriteTo0x10, SIGSEGV, "translated code=C0000005 parameters=2 p0=1 p1=10 rip-ok=1"},
        {"read", ReadFrom0x10, SIGSEGV, "translated code=C0000005 parameters=2 p0=0 p1=10 rip-ok=1"},
        {"ud2", IllegalInstruction, SIGILL, "translated code=C000001D parameters=0"},
        {"div", DivideByZero, SIGFPE, "translated code=C0000094 parameters=0"},
        {"hlt", Halt, SIGSEGV, "translated code=C0000096 parameters=0"},
    };
    for (FaultCase const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(Translated(c.fault), testing::KilledBySignal(c.signal), c.expected);
    }
}

TEST(FaultHandlerDeathTest, StackOverflowIsRecognised)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer owns stack overflows";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Translated(OverflowTheStack), testing::KilledBySignal(SIGSEGV),
                "translated code=C00000FD parameters=2 p0=1");
#endif
}

TEST(FaultHandlerDeathTest, ThreadWithoutTranslatorGetsWhatWasThere)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Another thread's translator changes nothing for this one.
    EXPECT_DEATH(
        {
            std::thread([] { _set_se_translator(&PrintingTranslator); }).join();
            WriteTo0x10();
        },
        "");
}

struct Base {
    Base() { Touch(); }
    virtual ~Base() = default;
    virtual int Pure() = 0;
    __attribute__((noinline)) void Touch() { Pure(); }
};
struct Derived : Base {
    int Pure() override { return 1; }
};

struct PureCalled {};

TEST(PureCall, HandlerMayThrow)
{
    _purecall_handler const previous = _set_purecall_handler([] { throw PureCalled(); });
    EXPECT_THROW(Derived d, PureCalled);
    _purecall_handler const installed = _get_purecall_handler();
    EXPECT_NE(installed, nullptr);
    EXPECT_EQ(_set_purecall_handler(previous), installed);
}

TEST(PureCallDeathTest, WithoutHandlerTheProcessAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            _set_purecall_handler(nullptr);
            Derived d;
        },
        "pure virtual method called");
}

} // namespace
