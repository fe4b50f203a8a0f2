/*
 * Checks the life of a thread as seen through its handle, from creation, exit codes and stack size
 * to access rights and priorities, and then the calls queued to a thread. Routines get a pointer
 * to a record on the test's stack, write what they saw into it and often return a result as the
 * exit code. The test reads both after waiting for the thread or joining it. Events order the
 * steps where a thread has to be alive, or a call has to be pending, at a given moment.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "handle_guard.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/wait.h"

namespace {

// Shared between a test and its thread. A null go lets the routine run straight through; otherwise
// it blocks until the event is set, which keeps the thread alive for inspection.
struct Start {
    HANDLE go = nullptr;
    std::atomic<DWORD> seenId{0};
    std::atomic<bool> ran{false};
};

DWORD WaitThenReturn42(void* p)
{
    auto& s = *static_cast<Start*>(p);
    s.seenId = GetCurrentThreadId();
    s.ran = true;
    if (s.go)
        WaitForSingleObject(s.go, INFINITE);
    return 42;
}

TEST(Threads, HandleSignalsAtTheEndWithTheExitCode)
{
    // Holds the thread in its routine, so the checks for STILL_ACTIVE and for a time-out cannot
    // race with its end.
    HandleGuard go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Start s;
    s.go = go;
    DWORD id = 0;
    HandleGuard t(CreateThread(nullptr, 0, WaitThenReturn42, &s, 0, &id));
    ASSERT_NE(t.get(), nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetThreadId(t), id);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(s.seenId.load(), id);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0); // stays signalled
}

// The 30 ms wait gives a thread that started too early time to show itself through ran. The resume
// then returns the old count of 1, and a resume after the end returns 0.
TEST(Threads, CreateSuspendedRunsOnlyAfterResume)
{
    Start s;
    HandleGuard t(CreateThread(nullptr, 0, WaitThenReturn42, &s, CREATE_SUSPENDED, nullptr));
    ASSERT_NE(t.get(), nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
    EXPECT_FALSE(s.ran.load());
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(s.ran.load());
    EXPECT_EQ(ResumeThread(t), 0u);
}

// Ends the thread from a few frames down, past an object that must unwind.
void Inner(std::atomic<int>* unwound)
{
    // Its destructor counts up, so the test can tell whether ExitThread ran the destructors of the
    // frames it left.
    struct Guard {
        std::atomic<int>* flag;
        ~Guard() { ++*flag; }
    } guard{unwound};
    ExitThread(7);
}

void Outer(std::atomic<int>* unwound) { Inner(unwound); }

TEST(Threads, ExitThreadEndsTheThreadWithItsCode)
{
    std::atomic<int> unwound{0};
    HandleGuard t(CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            Outer(static_cast<std::atomic<int>*>(p));
            // Reached only if ExitThread returned; the exit code would then be 1 instead of 7.
            return 1;
        },
        &unwound, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    // Exactly 1: the guard was destroyed, and not twice.
    EXPECT_EQ(unwound.load(), 1);
}

// The thread measures its own stack and returns the size in KiB as its exit code. For the 1 MiB
// asked, 1024 to 2047 passes, which leaves room for rounding up but not for the default size. A
// failed query leaves 0 and fails the lower bound.
TEST(Threads, StackSizeIsHonoured)
{
    constexpr SIZE_T kAsked = 1024 * 1024; // an eighth of the default
    HandleGuard t(CreateThread(
        nullptr, kAsked,
        [](void*) -> DWORD {
            pthread_attr_t attr;
            std::size_t size = 0;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
            }
            return static_cast<DWORD>(size / 1024);
        },
        nullptr, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD kib = 0;
    GetExitCodeThread(t, &kib);
    EXPECT_GE(kib, kAsked / 1024);
    EXPECT_LT(kib, 2 * kAsked / 1024);
}

// A thread that was not made by CreateThread must still have an id that can be opened, a handle
// that signals at its end, and an exit code of 0.
TEST(Threads, StdThreadsHaveKernelObjectsToo)
{
    HANDLE opened = nullptr;
    DWORD id = 0;
    HandleGuard leave(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HandleGuard ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread worker([&] {
        id = GetCurrentThreadId();
        // Set after id is written, so the test reads the id only once it is there.
        SetEvent(ready);
        // Keeps the worker alive until it has been opened by id and seen unsignalled.
        WaitForSingleObject(leave, INFINITE);
    });
    WaitForSingleObject(ready, INFINITE);
    EXPECT_NE(id, GetCurrentThreadId());
    // SYNCHRONIZE is for the waits; the query right is for reading the id and the exit code.
    opened = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, id);
    ASSERT_NE(opened, nullptr);
    HandleGuard guard(opened);
    EXPECT_EQ(GetThreadId(opened), id);
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_TIMEOUT);
    SetEvent(leave);
    EXPECT_EQ(WaitForSingleObject(opened, INFINITE), WAIT_OBJECT_0);
    worker.join();
    // Starts at a value other than the expected 0, so the check proves that the call wrote it.
    DWORD code = 99;
    ASSERT_TRUE(GetExitCodeThread(opened, &code));
    EXPECT_EQ(code, 0u);
}

TEST(Threads, OpenThreadOfUnknownIdFails)
{
    // Clears the error first, so a leftover value cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(OpenThread(SYNCHRONIZE, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Threads, OpenedHandleHasOnlyTheRightsAskedFor)
{
    // Asks for the right to wait and nothing more, so setting the priority and reading the exit
    // code must both be denied, even though the handle refers to the calling thread.
    HANDLE h = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    ASSERT_NE(h, nullptr);
    HandleGuard guard(h);
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(h, THREAD_PRIORITY_LOWEST));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(h, &code));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(Threads, PriorityIsRecorded)
{
    // Runs in a thread of its own, so the changed priorities do not stay with the thread that runs
    // the other tests.
    std::thread([] {
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
        for (int p : {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL,
                      THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL}) {
            EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), p)) << p;
            EXPECT_EQ(GetThreadPriority(GetCurrentThread()), p);
        }
        // Values next to the accepted ones: 3 and -3 lie just outside -2 to 2, while 14, 16 and
        // -16 lie beside 15 and -15.
        for (int bad : {3, -3, 14, 16, -16, 100}) {
            SetLastError(0);
            EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), bad)) << bad;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
        // The background modes are accepted by the setter although they are not priority levels.
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN));
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END));
        EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
    }).join();
}

TEST(Threads, BeginThreadExRunsTheRoutine)
{
    unsigned value = 41;
    unsigned id = 0;
    // The handle comes back as an integer, with 0 for failure, and has to be cast before the other
    // calls can use it. The routine adds 1 to 41, so the exit code is 42.
    std::uintptr_t const h = _beginthreadex(
        nullptr, 0, [](void* p) -> unsigned { return *static_cast<unsigned*>(p) + 1; }, &value, 0, &id);
    ASSERT_NE(h, 0u);
    HandleGuard guard(reinterpret_cast<HANDLE>(h));
    EXPECT_EQ(GetThreadId(guard), id);
    ASSERT_EQ(WaitForSingleObject(guard, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(guard, &code);
    EXPECT_EQ(code, 42u);
}

// ----- queued calls

struct ApcRecord {
    std::atomic<int> calls{0};
    std::atomic<DWORD> thread{0};
};

// The parameter carries the record's address as an integer. The record must outlive the call, so
// the tests keep it until the target has run it or ended.
void RecordApc(ULONG_PTR p)
{
    auto& r = *reinterpret_cast<ApcRecord*>(p);
    r.thread = GetCurrentThreadId();
    ++r.calls;
}

TEST(Apcs, RunOnlyInAnAlertableWaitOfTheTarget)
{
    HandleGuard ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HandleGuard first(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HandleGuard never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ApcRecord record;
    DWORD plainResult = 0, alertableResult = 0, id = 0;
    // Starts at -1, so a 0 later proves that the target read the counter after its plain wait.
    int callsAfterPlainWait = -1;
    std::thread target([&] {
        id = GetCurrentThreadId();
        SetEvent(ready);
        plainResult = WaitForSingleObject(first, INFINITE);
        callsAfterPlainWait = record.calls;
        // This event is not signalled, so only the queued call can end the wait.
        alertableResult = WaitForSingleObjectEx(never, INFINITE, TRUE);
    });
    WaitForSingleObject(ready, INFINITE);
    HANDLE h = OpenThread(THREAD_SET_CONTEXT, FALSE, id);
    ASSERT_NE(h, nullptr);
    HandleGuard guard(h);
    ASSERT_NE(QueueUserAPC(RecordApc, h, reinterpret_cast<ULONG_PTR>(&record)), 0u);
    // A plain wait ignores the call; our own alertable wait does not run it either.
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
    // Signalled only after the call is queued, so the call is already pending when the plain wait
    // ends.
    SetEvent(first);
    target.join();
    EXPECT_EQ(plainResult, WAIT_OBJECT_0);
    EXPECT_EQ(callsAfterPlainWait, 0);
    EXPECT_EQ(alertableResult, WAIT_IO_COMPLETION);
    EXPECT_EQ(record.calls.load(), 1);
    EXPECT_EQ(record.thread.load(), id);
}

// The event is unsignalled and the semaphore has a count of 0, so neither wait-any nor wait-all
// can be satisfied. The result must come from the call, whether it was queued before or after the
// target fell asleep.
TEST(Apcs, WakeABlockedAlertableWaitOnSeveralObjects)
{
    for (BOOL waitAll : {FALSE, TRUE}) {
        HandleGuard a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        HandleGuard b(CreateSemaphoreW(nullptr, 0, 1, nullptr));
        HandleGuard ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ApcRecord record;
        DWORD result = 0;
        DWORD id = 0;
        std::thread target([&] {
            id = GetCurrentThreadId();
            SetEvent(ready);
            HANDLE const handles[] = {a, b};
            result = WaitForMultipleObjectsEx(2, handles, waitAll, INFINITE, TRUE);
        });
        WaitForSingleObject(ready, INFINITE);
        HandleGuard h(OpenThread(THREAD_SET_CONTEXT, FALSE, id));
        ASSERT_NE(QueueUserAPC(RecordApc, h, reinterpret_cast<ULONG_PTR>(&record)), 0u);
        target.join();
        EXPECT_EQ(result, WAIT_IO_COMPLETION) << waitAll;
        EXPECT_EQ(record.calls.load(), 1);
        EXPECT_EQ(record.thread.load(), id);
    }
}

// Two calls are queued, and both must survive a plain sleep and a wait that a signalled object
// satisfies. The next alertable sleep runs them together, and a last one returns 0 because the
// queue is empty.
TEST(Apcs, QueuedToSelfRunInTheNextAlertableWaitOnly)
{
    ApcRecord record;
    HandleGuard signalled(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    ASSERT_NE(QueueUserAPC(RecordApc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&record)), 0u);
    ASSERT_NE(QueueUserAPC(RecordApc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&record)), 0u);
    EXPECT_EQ(SleepEx(10, FALSE), 0u);
    // A signalled object wins over pending calls.
    EXPECT_EQ(WaitForSingleObjectEx(signalled, 0, TRUE), WAIT_OBJECT_0);
    EXPECT_EQ(record.calls.load(), 0);
    // INFINITE is deliberate here: if the pending calls had been lost, the sleep would not return.
    EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(record.calls.load(), 2); // all pending calls run in one wait
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
}

// A type of its own, so the test cannot mistake another exception for the one thrown by the call.
struct Interrupt {};

// Queued calls run on the waiting thread inside the wait, so an exception passes out through the
// wait function to its caller.
TEST(Apcs, ExceptionThrownByACallLeavesTheWait)
{
    HandleGuard never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(QueueUserAPC([](ULONG_PTR) { throw Interrupt{}; }, GetCurrentThread(), 0), 0u);
    EXPECT_THROW(WaitForSingleObjectEx(never, INFINITE, TRUE), Interrupt);
    // The wait left cleanly: the event still works.
    SetEvent(never);
    EXPECT_EQ(WaitForSingleObjectEx(never, 0, TRUE), WAIT_OBJECT_0);
}

// The routine returns the number of calls it found, so exit code 1 means the call ran first and 0
// would mean it had not.
TEST(Apcs, QueuedBeforeStartRunBeforeTheStartRoutine)
{
    ApcRecord record;
    HandleGuard t(CreateThread(
        nullptr, 0, [](void* p) -> DWORD { return static_cast<DWORD>(static_cast<ApcRecord*>(p)->calls.load()); },
        &record, CREATE_SUSPENDED, nullptr));
    ASSERT_NE(QueueUserAPC(RecordApc, t, reinterpret_cast<ULONG_PTR>(&record)), 0u);
    ResumeThread(t);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(record.thread.load(), GetThreadId(t));
}

TEST(Apcs, QueueingToAnEndedThreadFails)
{
    HandleGuard t(CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    ApcRecord record;
    EXPECT_EQ(QueueUserAPC(RecordApc, t, reinterpret_cast<ULONG_PTR>(&record)), 0u);
    // A null routine is refused even for a live thread, with an invalid parameter error.
    EXPECT_EQ(QueueUserAPC(nullptr, GetCurrentThread(), 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

} // namespace
