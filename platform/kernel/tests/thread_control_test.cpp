/*
 * Drives suspension, resumption and termination of threads from the outside and from the thread
 * itself, and checks the stack guarantee. The targets either spin on a polled event while counting
 * rounds, or block in a wait that no test ever signals. The tests judge what happened from atomics
 * in a struct on their own stack, from the counts that the calls return, and from the exit code.
 * Because the target holds a pointer into that stack, a test must see the thread end before its
 * scope closes.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "handle_guard.h"
#include "patience.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/thread_control.h"
#include "platform/threads.h"
#include "platform/wait.h"

namespace {

// A thread that keeps working and calling into the kernel until told to stop.
struct Busy {
    // Manual-reset, so polling does not consume the signal and one SetEvent ends the loop for
    // good.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<std::uint64_t> rounds{0};
    ~Busy() { CloseHandle(stop); }
};

// The zero time-out makes each round a kernel call without blocking, so a suspension can land
// inside the kernel or between calls. Relaxed order is enough because the counter publishes no
// other data.
DWORD BusyLoop(void* p)
{
    auto& b = *static_cast<Busy*>(p);
    while (WaitForSingleObject(b.stop, 0) == WAIT_TIMEOUT)
        b.rounds.fetch_add(1, std::memory_order_relaxed);
    return 7;
}

// Counts from the value at the call, so it also proves progress after a hold: with 5000 rounds
// done and a count of 100 it returns at 5100 or later. It has no time-out and hangs if the thread
// stays held.
void WaitForRounds(Busy& b, std::uint64_t count)
{
    std::uint64_t const start = b.rounds.load();
    while (b.rounds.load() < start + count)
        std::this_thread::yield();
}

// Set kind before creating the thread, which reads it without synchronisation of its own. The
// event stays unsignalled, so only a termination ends the waits.
struct Blocked {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> swallowed{0};
    // Tells that the thread runs its own routine, not that it is already asleep.
    std::atomic<bool> entered{false};
    int kind = 0;
    ~Blocked() { CloseHandle(event); }
};

// Kinds 0 to 3 are a wait on one object, a wait on several, an alertable sleep, and a wait entered
// after the termination was caught once. The final return 1 is reached only if a wait returns
// normally, and the tests expect other codes.
DWORD BlockInWait(void* p)
{
    auto& b = *static_cast<Blocked*>(p);
    b.entered = true;
    switch (b.kind) {
    case 0:
        WaitForSingleObject(b.event, INFINITE);
        break;
    case 1: {
        HANDLE const both[] = {b.event, b.event};
        WaitForMultipleObjects(2, both, FALSE, INFINITE);
        break;
    }
    case 2:
        SleepEx(INFINITE, TRUE);
        break;
    case 3:
        // A swallowed termination comes back at the next wait.
        try {
            Sleep(INFINITE);
        } catch (...) {
            // Termination arrives as an exception, so a catch-all handler sees it; the flag proves
            // that this path was taken.
            b.swallowed = 1;
        }
        WaitForSingleObjectEx(b.event, INFINITE, TRUE);
        break;
    }
    return 1;
}

TEST(ThreadControl, SuspendHoldsABusyThreadAndCountsAsWindows)
{
    Busy b;
    HandleGuard t(CreateThread(nullptr, 0, BusyLoop, &b, 0, nullptr));
    ASSERT_NE(t.get(), nullptr);
    WaitForRounds(b, 100);

    // Both calls return the count before the change: two suspensions give 0 and 1 and leave it at
    // 2, so the resumes below return 2 and 1.
    EXPECT_EQ(SuspendThread(t), 0u);
    EXPECT_EQ(SuspendThread(t), 1u);
    std::uint64_t const held = b.rounds.load();
    // Held means held: a while passes without a round.
    Sleep(20);
    EXPECT_EQ(b.rounds.load(), held);
    // The held thread keeps no kernel lock: other threads' calls go on.
    HandleGuard other(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    EXPECT_TRUE(SetEvent(other));
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);

    EXPECT_EQ(ResumeThread(t), 2u);
    Sleep(5);
    // One suspension is still outstanding, so the first resume must not let the thread run.
    EXPECT_EQ(b.rounds.load(), held);
    EXPECT_EQ(ResumeThread(t), 1u);
    // Resuming a running thread returns 0 and does not push the count below zero.
    EXPECT_EQ(ResumeThread(t), 0u);
    WaitForRounds(b, 100);

    SetEvent(b.stop);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(SuspendThread(t), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// The target is nearly always in or near a kernel call, so 100 holds stop it at many different
// points. If one left a kernel lock taken, creating or waiting on the event here would hang.
TEST(ThreadControl, RepeatedHoldsNeverBlockTheKernel)
{
    Busy b;
    HandleGuard t(CreateThread(nullptr, 0, BusyLoop, &b, 0, nullptr));
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(SuspendThread(t), 0u);
        HandleGuard e(CreateEventW(nullptr, TRUE, TRUE, nullptr));
        ASSERT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        ASSERT_EQ(ResumeThread(t), 1u);
    }
    SetEvent(b.stop);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
}

TEST(ThreadControl, SuspendCountHasItsMaximum)
{
    Busy b;
    HandleGuard t(CreateThread(nullptr, 0, BusyLoop, &b, 0, nullptr));
    for (DWORD i = 0; i < MAXIMUM_SUSPEND_COUNT; ++i)
        ASSERT_EQ(SuspendThread(t), i);
    // With a maximum of 127 the loop saw 0 to 126 and left the count at 127. The refused call must
    // not change it, as the first resume below still returns the maximum.
    EXPECT_EQ(SuspendThread(t), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), ERROR_SIGNAL_REFUSED);
    for (DWORD i = MAXIMUM_SUSPEND_COUNT; i > 0; --i)
        ASSERT_EQ(ResumeThread(t), i);
    SetEvent(b.stop);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
}

TEST(ThreadControl, SuspendedAtCreationCountsOnTop)
{
    Busy b;
    // CREATE_SUSPENDED is itself a count of 1, so the extra suspension makes 2 and the routine
    // starts only after two resumes.
    HandleGuard t(CreateThread(nullptr, 0, BusyLoop, &b, CREATE_SUSPENDED, nullptr));
    EXPECT_EQ(SuspendThread(t), 1u);
    EXPECT_EQ(ResumeThread(t), 2u);
    EXPECT_EQ(b.rounds.load(), 0u);
    EXPECT_EQ(ResumeThread(t), 1u);
    WaitForRounds(b, 10);
    SetEvent(b.stop);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
}

TEST(ThreadControl, ThreadSuspendsItselfUntilResumed)
{
    std::atomic<DWORD> id{0};
    std::atomic<bool> back{false};
    std::thread self([&] {
        // Published before the suspension, since the other thread needs the id to open a handle
        // and resume this one.
        id = GetCurrentThreadId();
        EXPECT_EQ(SuspendThread(GetCurrentThread()), 0u);
        back = true;
    });
    while (id.load() == 0)
        std::this_thread::yield();
    HandleGuard t(OpenThread(THREAD_SUSPEND_RESUME, FALSE, id.load()));
    ASSERT_NE(t.get(), nullptr);
    // Spins until the suspension has counted, then lets the thread go.
    while (ResumeThread(t) == 0)
        std::this_thread::yield();
    self.join();
    EXPECT_TRUE(back.load());
}

// Each kind gets its own exit code, 1234 to 1237, so a code left by the routine's own return
// cannot pass for it.
TEST(ThreadControl, TerminateUnwindsTheWaitWithTheExitCode)
{
    for (int kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE(kind);
        Blocked b;
        b.kind = kind;
        HandleGuard t(CreateThread(nullptr, 0, BlockInWait, &b, 0, nullptr));
        ASSERT_NE(t.get(), nullptr);
        while (!b.entered.load())
            std::this_thread::yield();
        // Whether it is already asleep or not: the current or next wait ends.
        ASSERT_TRUE(TerminateThread(t, 1234 + kind));
        ASSERT_EQ(WaitForSingleObject(t, kPatienceMs), WAIT_OBJECT_0);
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, static_cast<DWORD>(1234 + kind));
        EXPECT_EQ(b.swallowed.load(), kind == 3 ? 1 : 0);
        // Later requests change nothing.
        EXPECT_TRUE(TerminateThread(t, 1));
        ASSERT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, static_cast<DWORD>(1234 + kind));
    }
}

// Neither thread is resumed: termination alone must end a held thread, and must end an unstarted
// one without running its routine.
TEST(ThreadControl, TerminateReachesHeldAndUnstartedThreads)
{
    Blocked b;
    HandleGuard waiting(CreateThread(nullptr, 0, BlockInWait, &b, 0, nullptr));
    // Held once it runs its own code: a thread still starting may not take the
    // hold signal in time under a sanitizer that delivers signals late.
    while (!b.entered.load())
        std::this_thread::yield();
    ASSERT_EQ(SuspendThread(waiting), 0u);
    ASSERT_TRUE(TerminateThread(waiting, 5));

    std::atomic<bool> ran{false};
    HandleGuard unstarted(CreateThread(
        nullptr, 0, [](void* p) -> DWORD {
            static_cast<std::atomic<bool>*>(p)->store(true);
            return 0;
        },
        &ran, CREATE_SUSPENDED, nullptr));
    ASSERT_TRUE(TerminateThread(unstarted, 6));

    HANDLE const both[] = {waiting, unstarted};
    ASSERT_EQ(WaitForMultipleObjects(2, both, TRUE, kPatienceMs), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(waiting, &code);
    EXPECT_EQ(code, 5u);
    GetExitCodeThread(unstarted, &code);
    EXPECT_EQ(code, 6u);
    EXPECT_FALSE(ran.load());
}

TEST(ThreadControl, TerminatingItselfEndsAtOnce)
{
    std::atomic<bool> after{false};
    HandleGuard t(CreateThread(
        nullptr, 0, [](void* p) -> DWORD {
            TerminateThread(GetCurrentThread(), 77);
            // Runs only if TerminateThread returns to its caller, which the test rules out.
            static_cast<std::atomic<bool>*>(p)->store(true);
            return 0;
        },
        &after, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(t, kPatienceMs), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 77u);
    EXPECT_FALSE(after.load());

    // A thread that is not ours to catch the unwinding ends as ExitThread does.
    std::thread plain([] {
        TerminateThread(GetCurrentThread(), 3);
        ADD_FAILURE() << "the thread went on";
    });
    plain.join();
}

TEST(ThreadControlDeathTest, ThreadThatNeverWaitsEndsTheProcess)
{
    // The threadsafe style runs the child by executing the test binary again instead of continuing
    // after a bare fork, which matters as the statement creates threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            platform::SetThreadTerminationGrace(50);
            std::atomic<bool> entered{false};
            HANDLE t = CreateThread(
                nullptr, 0, [](void* p) -> DWORD {
                    auto& in = *static_cast<std::atomic<bool>*>(p);
                    in = true;
                    // Termination takes effect at a wait, so this loop outlasts the 50 ms grace
                    // and the process has to end instead.
                    for (;;) {
                        // Never a wait.
                        in.store(true);
                    }
                },
                &entered, 0, nullptr);
            while (!entered.load())
                std::this_thread::yield();
            TerminateThread(t, 9);
            WaitForSingleObject(t, INFINITE);
        },
        "TerminateThread: thread [0-9]+ did not end within 50 ms of its termination \\(exit code 9\\)");
}

TEST(ThreadControl, StackGuaranteeSizesTheAlternateStack)
{
    // A fresh thread starts with no guarantee, and its settings end with it.
    std::thread([] {
        // The argument works both ways: it passes the wanted size and receives the previous one.
        // Zero only queries, so 16384 reads back 0, and 4096 reads back 16384 and leaves that in
        // force.
        ULONG size = 0;
        ASSERT_TRUE(SetThreadStackGuarantee(&size));
        EXPECT_EQ(size, 0u);
        size = 16384;
        ASSERT_TRUE(SetThreadStackGuarantee(&size));
        EXPECT_EQ(size, 0u);
        size = 4096; // a guarantee never shrinks
        ASSERT_TRUE(SetThreadStackGuarantee(&size));
        EXPECT_EQ(size, 16384u);
        EXPECT_EQ(platform::ThreadStackGuarantee(), 16384u);
        stack_t current{};
        ASSERT_EQ(sigaltstack(nullptr, &current), 0);
        EXPECT_FALSE(current.ss_flags & SS_DISABLE);
        // The alternate signal stack must hold the guarantee on top of a 256 KiB base, here 262144
        // + 16384 = 278528 bytes.
        EXPECT_GE(current.ss_size, (256u << 10) + 16384u);

        // One byte above 1 MiB is refused.
        size = (1u << 20) + 1;
        EXPECT_FALSE(SetThreadStackGuarantee(&size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(SetThreadStackGuarantee(nullptr));
    }).join();
}

} // namespace
