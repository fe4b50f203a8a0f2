#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/dbghelp.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/thread_control.h"
#include "platform/threads.h"
#include "platform/wait.h"

namespace {

struct Busy {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<std::uint64_t> rounds{0};
    std::atomic<std::uintptr_t> stackLow{0};
    std::atomic<std::uintptr_t> stackHigh{0};
    ~Busy() { CloseHandle(stop); }
};

extern "C" __attribute__((noinline)) DWORD ThreadContextBusyLoop(void* p)
{
    auto& b = *static_cast<Busy*>(p);
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    void* low = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    b.stackLow = reinterpret_cast<std::uintptr_t>(low);
    b.stackHigh = reinterpret_cast<std::uintptr_t>(low) + size;
    // Some rounds of plain work between kernel calls, so that a suspension
    // meets it either way.
    while (WaitForSingleObject(b.stop, 0) == WAIT_TIMEOUT) {
        for (int i = 0; i < 1000; ++i)
            b.rounds.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

std::string SymbolAt(DWORD64 address)
{
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256] = {};
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 256;
    DWORD64 displacement = 0;
    return SymFromAddr(GetCurrentProcess(), address, &displacement, symbol) ? symbol->Name : "";
}

TEST(ThreadContext, HeldThreadGivesRegistersToWalkItsStack)
{
    ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
    Busy b;
    HANDLE const t = CreateThread(nullptr, 0, ThreadContextBusyLoop, &b, 0, nullptr);
    ASSERT_NE(t, nullptr);
    while (b.rounds.load() < 10000)
        std::this_thread::yield();

    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(SuspendThread(t), 0u);
        CONTEXT context{};
        context.ContextFlags = CONTEXT_FULL;
        ASSERT_TRUE(GetThreadContext(t, &context));
        EXPECT_GE(context.Rsp, b.stackLow.load());
        EXPECT_LT(context.Rsp, b.stackHigh.load());

        STACKFRAME64 frame{};
        bool found = false;
        for (int i = 0; i < 64 && !found; ++i) {
            if (!StackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), t, &frame, &context, nullptr, nullptr,
                             nullptr, nullptr))
                break;
            found = SymbolAt(frame.AddrPC.Offset) == "ThreadContextBusyLoop";
        }
        EXPECT_TRUE(found) << "the busy function is on the held thread's stack";
        ASSERT_EQ(ResumeThread(t), 1u);
    }

    // A running thread's registers are not to be had.
    CONTEXT running{};
    running.ContextFlags = CONTEXT_CONTROL;
    EXPECT_FALSE(GetThreadContext(t, &running));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));

    SetEvent(b.stop);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
    SymCleanup(GetCurrentProcess());
}

TEST(ThreadContext, OwnRegistersAndOnlyThePartsAskedFor)
{
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    context.Rax = 0x1234;
    int here = 0;
    ASSERT_TRUE(GetThreadContext(GetCurrentThread(), &context));
    auto const local = reinterpret_cast<std::uintptr_t>(&here);
    EXPECT_LT(context.Rsp, local + 4096);
    EXPECT_GT(context.Rsp + 65536, local);
    EXPECT_NE(context.Rip, 0u);
    EXPECT_EQ(context.Rax, 0x1234u); // integer registers were not asked for
    EXPECT_EQ(context.ContextFlags, CONTEXT_CONTROL);
}

} // namespace
