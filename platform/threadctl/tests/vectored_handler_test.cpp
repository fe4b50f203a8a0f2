#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "platform/se_translator.h"
#include "platform/vectored_handler.h"

namespace {

// What the handlers saw, written from inside the fault's signal handler.
std::atomic<int> g_calls{0};
std::atomic<DWORD> g_code{0};
std::atomic<void*> g_address{nullptr};
std::atomic<int> g_order[4];

LONG Passes(EXCEPTION_POINTERS*)
{
    g_order[g_calls.fetch_add(1) % 4].store(1);
    return EXCEPTION_CONTINUE_SEARCH;
}

// Steps over the two bytes of ud2 and hands back 42 in eax.
LONG StepsOverUd2(EXCEPTION_POINTERS* p)
{
    g_order[g_calls.fetch_add(1) % 4].store(2);
    g_code = p->ExceptionRecord->ExceptionCode;
    g_address = p->ExceptionRecord->ExceptionAddress;
    if (p->ContextRecord->Rip != reinterpret_cast<std::uintptr_t>(p->ExceptionRecord->ExceptionAddress))
        return EXCEPTION_CONTINUE_SEARCH;
    p->ContextRecord->Rip += 2;
    p->ContextRecord->Rax = 42;
    return EXCEPTION_CONTINUE_EXECUTION;
}

LONG NeverAsked(EXCEPTION_POINTERS*)
{
    g_order[g_calls.fetch_add(1) % 4].store(3);
    return EXCEPTION_CONTINUE_EXECUTION;
}

int Ud2ReturningEax()
{
    int eax;
    asm volatile("xorl %%eax, %%eax\n\tud2" : "=a"(eax));
    return eax;
}

void Reset()
{
    g_calls = 0;
    g_code = 0;
    g_address = nullptr;
    for (auto& o : g_order)
        o = 0;
}

TEST(VectoredHandlers, AListInOrderThatKernel32Exports)
{
    void* const last = AddVectoredExceptionHandler(0, &NeverAsked);
    void* const front = AddVectoredExceptionHandler(1, &Passes);
    ASSERT_NE(last, nullptr);
    ASSERT_NE(front, nullptr);
    EXPECT_NE(last, front);
    EXPECT_EQ(platform::VectoredExceptionHandlers(), (std::vector<PVECTORED_EXCEPTION_HANDLER>{&Passes, &NeverAsked}));
    EXPECT_EQ(AddVectoredExceptionHandler(1, nullptr), nullptr);

    EXPECT_EQ(RemoveVectoredExceptionHandler(front), 1u);
    EXPECT_EQ(RemoveVectoredExceptionHandler(front), 0u) << "gone already";
    EXPECT_EQ(RemoveVectoredExceptionHandler(nullptr), 0u);
    EXPECT_EQ(platform::VectoredExceptionHandlers(), std::vector<PVECTORED_EXCEPTION_HANDLER>{&NeverAsked});
    EXPECT_EQ(RemoveVectoredExceptionHandler(last), 1u);
    EXPECT_TRUE(platform::VectoredExceptionHandlers().empty());

    HMODULE const kernel32 = GetModuleHandleW(L"kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    EXPECT_EQ(GetProcAddress(kernel32, "AddVectoredExceptionHandler"),
              reinterpret_cast<FARPROC>(&AddVectoredExceptionHandler));
    EXPECT_EQ(GetProcAddress(kernel32, "RemoveVectoredExceptionHandler"),
              reinterpret_cast<FARPROC>(&RemoveVectoredExceptionHandler));
}

TEST(VectoredHandlers, AFaultAsksThemInOrderAndOneMayResumeTheThread)
{
    Reset();
    void* const first = AddVectoredExceptionHandler(0, &Passes);
    void* const second = AddVectoredExceptionHandler(0, &StepsOverUd2);
    void* const third = AddVectoredExceptionHandler(0, &NeverAsked);
    // On a thread with a translator and on one without: the handlers come first.
    int withTranslator = 0;
    std::thread([&] {
        _set_se_translator([](unsigned, EXCEPTION_POINTERS*) {});
        withTranslator = Ud2ReturningEax();
    }).join();
    int const without = Ud2ReturningEax();
    EXPECT_EQ(withTranslator, 42);
    EXPECT_EQ(without, 42);
    EXPECT_EQ(g_calls.load(), 4);
    EXPECT_EQ(g_order[0].load(), 1);
    EXPECT_EQ(g_order[1].load(), 2);
    EXPECT_EQ(g_order[2].load(), 1);
    EXPECT_EQ(g_order[3].load(), 2);
    EXPECT_EQ(g_code.load(), EXCEPTION_ILLEGAL_INSTRUCTION);
    EXPECT_NE(g_address.load(), nullptr);
    for (void* handle : {first, second, third})
        EXPECT_EQ(RemoveVectoredExceptionHandler(handle), 1u);
}

TEST(VectoredHandlers, ChangingTheListWhileFaultsAreHandledOnOtherThreads)
{
    void* const resumer = AddVectoredExceptionHandler(1, &StepsOverUd2);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> faulting;
    for (int t = 0; t < 4; ++t) {
        faulting.emplace_back([&] {
            while (!stop.load()) {
                if (Ud2ReturningEax() != 42)
                    ++wrong;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        void* const other = AddVectoredExceptionHandler(i % 2, &Passes);
        EXPECT_EQ(RemoveVectoredExceptionHandler(other), 1u);
    }
    stop = true;
    for (auto& t : faulting)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(RemoveVectoredExceptionHandler(resumer), 1u);
}

void TranslatorPrintingHandlerCalls(unsigned int code, EXCEPTION_POINTERS*)
{
    char text[64];
    int const n = std::snprintf(text, sizeof text, "translated %08X after %d\n", code, g_calls.load());
    [[maybe_unused]] auto const written = ::write(2, text, static_cast<std::size_t>(n));
}

TEST(VectoredHandlersDeathTest, WhenNoneResumesTheFaultTakesItsCourse)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Reset();
            AddVectoredExceptionHandler(0, &Passes);
            std::thread([] {
                _set_se_translator(&TranslatorPrintingHandlerCalls);
                Ud2ReturningEax();
            }).join();
        },
        testing::KilledBySignal(SIGILL), "translated C000001D after 1");
}

} // namespace
