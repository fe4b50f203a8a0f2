#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ko/debug_stream.h"
#include "ko/exceptions.h"
#include "ko/symbols.h"
#include "ko/sync.h"
#include "ko/thread.h"
#include "ko/thread_pool.h"
#include "platform/debug_output.h"
#include "platform/handles.h"
#include "platform/module.h"
#include "platform/thread_control.h"
#include "platform/threads.h"
#include "platform/wait.h"

namespace {

// Collects what reaches the debugger during one test.
class DebugCapture {
public:
    DebugCapture()
    {
        m_previous = platform::SetDebugOutputSink([this](std::string_view t) {
            std::lock_guard lock(m_mutex);
            m_text += t;
        });
    }
    ~DebugCapture() { platform::SetDebugOutputSink(m_previous); }
    std::string text()
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    std::mutex m_mutex;
    std::string m_text;
    platform::DebugOutputSink m_previous;
};

// The longest a test waits for what another thread does, in milliseconds;
// each wait ends as soon as it has happened.
constexpr DWORD kThreadWaitMs = 30000;

class Body : public TThreadClass {
public:
    explicit Body(std::function<void()> f) : m_f(std::move(f)) {}
    ~Body() override { StopThread(kThreadWaitMs); }
    void Execute() override { m_f(); }
    void OnException() override { ++exceptions; }
    std::atomic<int> exceptions{0};

private:
    std::function<void()> m_f;
};

DWORD Wait(TThreadClass& t, DWORD ms = kThreadWaitMs) { return t.WaitForSingleObject(ms, 0); }

TEST(Thread, RunsTheBodyAndEnds)
{
    std::atomic<bool> ran{false};
    Body body([&] { ran = true; });
    body.StartThread();
    EXPECT_EQ(Wait(body), WAIT_OBJECT_0);
    EXPECT_TRUE(ran);
    EXPECT_EQ(body.GetState(), TThreadClass::NotRunning);
    body.InterruptThread(0, 100); // already ended: nothing more
}

TEST(Thread, InterruptInsideAnAlertableWait)
{
    DebugCapture capture;
    TEvent never(true, false);
    std::atomic<bool> waiting{false}, unwound{false};
    Body body([&] {
        struct Mark {
            std::atomic<bool>& flag;
            ~Mark() { flag = true; }
        } mark{unwound};
        waiting = true;
        never.WaitForSingleObject(INFINITE, 1);
    });
    body.StartThread();
    while (!waiting)
        std::this_thread::yield();
    body.InterruptThread(20, kThreadWaitMs);
    EXPECT_EQ(Wait(body, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(unwound);
    EXPECT_EQ(body.exceptions, 0);
    EXPECT_EQ(capture.text(), ""); // an interrupt is the normal end: no record
}

TEST(Thread, InterruptBeforeTheBodyKeepsItFromRunning)
{
    std::atomic<bool> ran{false};
    struct Late : TThreadClass {
        std::atomic<bool>* ran;
        void Execute() override { *ran = true; }
        void Go() { DynamicThreadEntry(); }
        void Mark() { RequestInterrupt(); }
    } late;
    late.ran = &ran;
    late.Mark(); // not running: marked
    EXPECT_EQ(late.GetState(), TThreadClass::Interrupted);
    late.Go();
    EXPECT_FALSE(ran);
}

TEST(Thread, EscapingExceptionsAreReported)
{
    {
        DebugCapture capture;
        Body body([] { throw EGeneric({"Text", "broken"}); });
        body.StartThread();
        Wait(body);
        EXPECT_EQ(capture.text(), "(!) Thread runaway with exception class EGeneric:broken\n");
        EXPECT_EQ(body.exceptions, 1);
    }
    {
        DebugCapture capture;
        Body body([] { throw EGeneric({"Text", "a"}, {"Code", 5}); });
        body.StartThread();
        Wait(body);
        EXPECT_EQ(capture.text(), "(!) Thread runaway with exception class EGeneric:\nText: a\nCode: 5 (0x5)\n");
    }
    {
        DebugCapture capture;
        Body body([] { throw 42; });
        body.StartThread();
        Wait(body);
        EXPECT_EQ(capture.text(), "(!) Thread runaway with unknown exception\n");
        EXPECT_EQ(body.exceptions, 1);
    }
}

TEST(Thread, MemberThreadAndLanguages)
{
    struct Owner {
        std::atomic<int> calls{0};
        void Work() { ++calls; }
    } owner;
    {
        TThread_0<Owner> thread(&owner, &Owner::Work);
        EXPECT_EQ(thread.WaitForSingleObject(kThreadWaitMs, 0), WAIT_OBJECT_0);
    }
    EXPECT_EQ(owner.calls, 1);
    std::vector<wchar_t> const list{L'd', L'e', L'-', L'D', L'E', 0, 0};
    InitThreadLanguages(list);
    EXPECT_EQ(GetThreadLanguages(), list);
}

// kernel32 has the stack-guarantee function here, so every thread of ours
// starts with 16 KiB kept for handling its own stack overflow.
TEST(Thread, ThreadsStartWithTheStackGuarantee)
{
    ASSERT_EQ(StackGuaranteeEntry(), &SetThreadStackGuarantee);
    std::atomic<ULONG> guarantee{0};
    Body body([&] {
        ULONG query = 0;
        if (SetThreadStackGuarantee(&query))
            guarantee = query;
    });
    body.StartThread();
    ASSERT_EQ(Wait(body), WAIT_OBJECT_0);
    EXPECT_GE(guarantee.load(), 16384u);
}

TEST(Thread, StackOfABusyThread)
{
    std::atomic<bool> stop{false}, running{false};
    Body body([&] {
        running = true;
        while (!stop)
            std::this_thread::yield();
    });
    body.StartThread();
    while (!running)
        std::this_thread::yield();
    std::string const stack = body.GetCurrentStack();
    EXPECT_NE(stack.find("\n-> "), std::string::npos) << stack;
    EXPECT_NE(stack.find("Execute"), std::string::npos) << stack;
    body.SuspendThread();
    EXPECT_EQ(body.GetCurrentStack(), ""); // already suspended: nothing, count unchanged
    body.ResumeThread();
    stop = true;
    Wait(body);
}

// A body that TerminateThread ends inside a wait ends with that exit code: it
// is no escaping exception, so nothing is reported and OnException does not run.
TEST(Thread, TerminatedBodyKeepsItsExitCodeAndReportsNothing)
{
    DebugCapture capture;
    TEvent waiting(true, false);
    Body body([&] {
        TEvent never(true, false);
        waiting.SetEvent();
        never.WaitForSingleObject(INFINITE, 1);
    });
    body.StartThread();
    ASSERT_EQ(waiting.WaitForSingleObject(kThreadWaitMs, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(::TerminateThread(body.GetHandle(), 23));
    ASSERT_EQ(Wait(body), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(body.GetHandle(), &code));
    EXPECT_EQ(code, 23u);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(body.exceptions, 0);
    EXPECT_EQ(body.GetState(), TThreadClass::NotRunning);
}

// Runs call on a thread of its own that TerminateThread (exit code 42) has
// already asked to end when the call begins; gives the thread's exit code,
// which is 7 when the call returned. With holdSymbols the thread holds a
// symbol library reference from before the termination.
DWORD ExitCodeOfEndedCall(std::function<void()> call, bool holdSymbols = false)
{
    struct Run {
        std::function<void()> call;
        bool holdSymbols;
        std::latch started{1};
        std::latch go{1};
    } run{std::move(call), holdSymbols};
    HANDLE const thread = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto& r = *static_cast<Run*>(p);
            std::optional<ko::TSymLibraryReference> held;
            if (r.holdSymbols)
                held.emplace();
            r.started.count_down();
            r.go.wait(); // no wait of the kernel's: the termination waits for the call
            r.call();
            return 7;
        },
        &run, 0, nullptr);
    if (!thread)
        return 0;
    run.started.wait();
    ::TerminateThread(thread, 42);
    run.go.count_down();
    DWORD code = 0;
    if (WaitForSingleObject(thread, kThreadWaitMs) != WAIT_OBJECT_0 || !GetExitCodeThread(thread, &code))
        code = 0;
    CloseHandle(thread);
    return code;
}

__attribute__((noinline)) int SomeFunction(int x) { return x + 1; }

// The symbol lookups wait for the library's lock and give empty texts on
// failure; a thread ended in that wait must still end, not go on with an empty
// answer. The references it held are dropped on its way out: the library is
// unloaded again afterwards.
TEST(ThreadEnding, InsideSymbolLookups)
{
    auto const address = reinterpret_cast<DWORD64>(&SomeFunction);
    struct Case {
        char const* name;
        std::function<void()> call;
        bool waitsUnreferenced; // without a reference some give the raw form at once
    };
    Case const cases[] = {
        {"SymLibraryAddRef", [] { SymLibraryAddRef(); }, true},
        {"SymEnsureModule", [=] { SymEnsureModule(address); }, false},
        {"SymGetModuleFromAddress", [=] { SymGetModuleFromAddress(address); }, true},
        {"SymGetNameFromAddress", [=] { SymGetNameFromAddress(address); }, true},
        {"SymGetLineFromAddress", [=] { SymGetLineFromAddress(address); }, true},
        {"SymCaptureStack",
         [] {
             DWORD64 frames[8];
             SymCaptureStack(frames, nullptr, nullptr, 0, 8);
         },
         true},
        {"SymFormatStack", [=] { SymFormatStack(&address, 1); }, true},
        {"SymFindFirstForeignFrame", [=] { SymFindFirstForeignFrame(&address, 1); }, true},
    };
    ASSERT_EQ(GetModuleHandleW(L"dbghelp.dll"), nullptr);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.waitsUnreferenced) {
            EXPECT_EQ(ExitCodeOfEndedCall(c.call), 42u);
        }
        EXPECT_EQ(ExitCodeOfEndedCall(c.call, true), 42u);
        EXPECT_EQ(GetModuleHandleW(L"dbghelp.dll"), nullptr);
    }
}

// A thread that reads another's stack holds it while it reads; when the
// reader is ended meanwhile, the other thread is let go all the same.
TEST(ThreadEnding, WhileReadingAnotherThreadsStack)
{
    std::atomic<bool> stop{false}, running{false};
    Body busy([&] {
        running = true;
        while (!stop)
            std::this_thread::yield();
    });
    busy.StartThread();
    while (!running)
        std::this_thread::yield();
    EXPECT_EQ(ExitCodeOfEndedCall([&] { busy.GetCurrentStack(); }), 42u);
    EXPECT_EQ(::SuspendThread(busy.GetHandle()), 0u); // not held any more
    ::ResumeThread(busy.GetHandle());
    stop = true;
    EXPECT_EQ(Wait(busy), WAIT_OBJECT_0);
}

struct Job : IThreadJob {
    std::function<void()> f;
    explicit Job(std::function<void()> g) : f(std::move(g)) {}
    void Run(SmartPtr<IThreadContext> const&) override { f(); }
};

SmartPtr<IThreadJob> MakeJob(std::function<void()> f) { return SmartPtr<IThreadJob>(new Job(std::move(f))); }

TEST(ThreadPool, NewPoolStatusAndWait)
{
    SmartPtr<IThreadPool> pool = CreateNewThreadPool(100, 1);
    std::string const status = pool->ToString();
    EXPECT_EQ(status.rfind("Thread Pool 0x", 0), 0u);
    EXPECT_NE(status.find(" RunningJobs=0 Threads=0 Queue=0 Idle=0 MaxTotalThreads=100 MinIdleThreads=1"),
              std::string::npos)
        << status;
    EXPECT_TRUE(pool->WaitForJobsFinish(0));
}

TEST(ThreadPool, OneWorkerRunsJobsInOrder)
{
    SmartPtr<IThreadPool> pool = CreateNewThreadPool(1, 0);
    std::vector<int> order;
    std::mutex m;
    for (int i = 0; i < 20; ++i) {
        pool->RunAnyJob(MakeJob([&, i] {
            std::lock_guard lock(m);
            order.push_back(i);
        }));
    }
    ASSERT_TRUE(pool->WaitForJobsFinish(kThreadWaitMs));
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(order[i], i);
    pool->KillAllThreads();
    EXPECT_FALSE(pool->RunAnyJob(MakeJob([] {}))); // limits 0: queued, nobody runs it
    EXPECT_NE(pool->ToString().find("Threads=0 Queue=1"), std::string::npos) << pool->ToString();
    pool->Configure(2, 0, 0); // raising the limits starts a worker for it
    EXPECT_TRUE(pool->WaitForJobsFinish(kThreadWaitMs));
}

TEST(ThreadPool, BurstGrowsThenIdleWorkersShrink)
{
    SmartPtr<IThreadPool> pool = CreateNewThreadPool(8, 1, 0, 50);
    TEvent release(true, false);
    std::atomic<int> running{0};
    for (int i = 0; i < 8; ++i) {
        pool->RunAnyJob(MakeJob([&] {
            ++running;
            release.WaitForSingleObject(INFINITE, 1);
        }));
    }
    while (running < 8)
        std::this_thread::yield();
    EXPECT_NE(pool->ToString().find("Threads=8"), std::string::npos) << pool->ToString();
    release.Set();
    ASSERT_TRUE(pool->WaitForJobsFinish(kThreadWaitMs));
    // Idle workers above the minimum end after the idle time; one stays.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kThreadWaitMs);
    while (pool->ToString().find("Threads=1 ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_NE(pool->ToString().find("Threads=1 "), std::string::npos) << pool->ToString();
}

TEST(ThreadPool, CancelDropsWaitingJobsAndKillStopsRunningOnes)
{
    SmartPtr<IThreadPool> pool = CreateNewThreadPool(2, 0);
    TEvent release(true, false);
    std::atomic<int> running{0}, ran{0};
    for (int i = 0; i < 7; ++i) {
        pool->RunAnyJob(MakeJob([&] {
            ++running;
            release.WaitForSingleObject(INFINITE, 1);
            ++ran;
        }));
    }
    while (running < 2)
        std::this_thread::yield();
    pool->CancelPendingJobs();
    EXPECT_FALSE(pool->WaitForJobsFinish(20)); // two still run
    release.Set();
    EXPECT_TRUE(pool->WaitForJobsFinish(kThreadWaitMs));
    EXPECT_EQ(ran, 2);

    release.Reset();
    running = 0;
    pool->RunAnyJob(MakeJob([&] {
        ++running;
        release.WaitForSingleObject(INFINITE, 1); // interrupted here
        ++ran;
    }));
    while (running < 1)
        std::this_thread::yield();
    pool->KillAllThreads();
    EXPECT_EQ(ran, 2);
    EXPECT_NE(pool->ToString().find("Threads=0"), std::string::npos);
}

TEST(ThreadPool, ManyProducers)
{
    SmartPtr<IThreadPool> pool = CreateNewThreadPool(4, 2);
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < 250; ++i)
                pool->RunAnyJob(MakeJob([&] { ++done; }));
        });
    }
    for (auto& t : producers)
        t.join();
    ASSERT_TRUE(pool->WaitForJobsFinish(kThreadWaitMs));
    EXPECT_EQ(done, 1000);
}

// A worker that asks for its next job watches for it before it sleeps, and
// the job queued meanwhile is handed to it. Callers that queue one job at a
// time, chains that queue their next job from their own worker, and
// cancellations at once: every job runs at most once, each one either runs or
// is dropped (nothing handed is lost), and those never cancelled all run.
TEST(ThreadPool, JobsInQuickSuccessionGoToTheWatchingWorker)
{
    SmartPtr<IThreadPool> pool = CreateNewThreadPool(4, 0);
    constexpr int kProducers = 6;
    constexpr int kJobs = 200;
    std::vector<std::atomic<int>> runs(kProducers * kJobs);
    std::vector<std::atomic<bool>> gone(kProducers * kJobs);
    // Marks its job gone when the job is destroyed, run or dropped.
    struct Mark {
        std::atomic<bool>& gone;
        ~Mark() { gone = true; }
    };
    std::atomic<int> chained{0};
    std::function<void()> chain = [&] {
        if (++chained < 500)
            pool->RunAnyJob(MakeJob(chain));
    };
    pool->RunAnyJob(MakeJob(chain));
    std::atomic<bool> stopped{false};
    std::thread canceller([&] {
        for (int i = 0; i < 3000; ++i) {
            pool->CancelPendingJobs();
            std::this_thread::yield();
        }
        stopped = true;
    });
    std::vector<char> mustRun(kProducers * kJobs, 0);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kJobs; ++i) {
                int const id = p * kJobs + i;
                mustRun[id] = stopped ? 1 : 0;
                auto const mark = std::make_shared<Mark>(Mark{gone[id]});
                pool->RunAnyJob(MakeJob([&runs, id, mark] { ++runs[id]; }));
                while (!gone[id])
                    std::this_thread::yield();
            }
        });
    }
    for (auto& t : producers)
        t.join();
    canceller.join();
    ASSERT_TRUE(pool->WaitForJobsFinish(kThreadWaitMs)) << pool->ToString();
    for (int id = 0; id < kProducers * kJobs; ++id) {
        EXPECT_LE(runs[id], 1) << id;
        if (mustRun[id]) {
            EXPECT_EQ(runs[id], 1) << id; // queued once the cancelling was over
        }
    }

    std::atomic<int> ran{0};
    for (int i = 0; i < 300; ++i) {
        int const before = ran;
        pool->RunAnyJob(MakeJob([&] { ++ran; }));
        while (ran == before)
            std::this_thread::yield();
    }
    EXPECT_TRUE(pool->WaitForJobsFinish(kThreadWaitMs));
    EXPECT_EQ(ran, 300);
}

// Waits until the pool's status says that many workers are idle.
bool IdleWorkers(SmartPtr<IThreadPool> const& pool, int idle)
{
    std::string const text = " Idle=" + std::to_string(idle) + " ";
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kThreadWaitMs);
    while (pool->ToString().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Jobs that come one at a time, each after the one before is done and every
// worker sleeps, all go to the same worker, the one that fell asleep last;
// the others sleep on. Jobs queued while all workers are asleep still each
// run once.
TEST(ThreadPool, OneJobAtATimeWakesTheWorkerThatSleptLast)
{
    constexpr int kWorkers = 4;
    SmartPtr<IThreadPool> pool = CreateNewThreadPool(kWorkers, kWorkers);
    TEvent release(true, false);
    std::atomic<int> running{0};
    for (int i = 0; i < kWorkers; ++i) {
        pool->RunAnyJob(MakeJob([&] {
            ++running;
            release.WaitForSingleObject(INFINITE, 1);
        }));
    }
    while (running < kWorkers)
        std::this_thread::yield();
    release.Set();
    ASSERT_TRUE(pool->WaitForJobsFinish(kThreadWaitMs));
    ASSERT_TRUE(IdleWorkers(pool, kWorkers)) << pool->ToString();

    std::vector<DWORD> ran;
    std::mutex m;
    for (int i = 0; i < 20; ++i) {
        pool->RunAnyJob(MakeJob([&] {
            std::lock_guard lock(m);
            ran.push_back(GetCurrentThreadId());
        }));
        ASSERT_TRUE(pool->WaitForJobsFinish(kThreadWaitMs));
        ASSERT_TRUE(IdleWorkers(pool, kWorkers)) << pool->ToString();
    }
    ASSERT_EQ(ran.size(), 20u);
    for (DWORD const id : ran)
        EXPECT_EQ(id, ran[0]);

    std::atomic<int> burst{0};
    for (int i = 0; i < 50; ++i)
        pool->RunAnyJob(MakeJob([&] { ++burst; }));
    ASSERT_TRUE(pool->WaitForJobsFinish(kThreadWaitMs));
    EXPECT_EQ(burst, 50);
    EXPECT_NE(pool->ToString().find("Threads=4 "), std::string::npos) << pool->ToString();
}

// A pool of two whose workers, the first time a wait for a job runs out,
// stop before they look at the queue again, until the test has queued a job.
class LateWakePool : public TThreadPool {
public:
    LateWakePool() : TThreadPool(2, 0) { SetIdleMilliseconds(1); }
    void OnSleepEnded(bool woken) override
    {
        if (woken || stopped.exchange(true))
            return;
        timedOut.Set();
        queued.WaitForSingleObject(INFINITE, 0);
    }
    std::atomic<bool> stopped{false};
    TEvent timedOut{true, false}, queued{true, false};
};

// A job queued just as the sleeping worker it wakes gives up waiting runs at
// once: the worker chosen for it takes it, rather than leave the pool with the
// job queued and nobody woken while the other worker is busy.
TEST(ThreadPool, AJobQueuedAsItsWorkerStopsWaitingRunsAtOnce)
{
    SmartPtr<LateWakePool> pool(new LateWakePool);
    TEvent release(true, false), secondRan(true, false);
    std::atomic<bool> blocking{false};
    pool->RunAnyJob(MakeJob([&] {
        blocking = true;
        release.WaitForSingleObject(INFINITE, 0);
    }));
    while (!blocking)
        std::this_thread::yield();
    pool->RunAnyJob(MakeJob([] {})); // starts the second worker, which then sleeps
    ASSERT_EQ(pool->timedOut.WaitForSingleObject(kThreadWaitMs, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    pool->RunAnyJob(MakeJob([&] { secondRan.Set(); }));
    pool->queued.Set();
    EXPECT_EQ(secondRan.WaitForSingleObject(kThreadWaitMs, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << pool->ToString();
    release.Set();
    EXPECT_TRUE(pool->WaitForJobsFinish(kThreadWaitMs)) << pool->ToString();
    pool->KillAllThreads();
}

TEST(ThreadPool, FullQueueOverflows)
{
    SmartPtr<TThreadPool> pool(new TThreadPool(0, 0)); // no workers: jobs only wait
    pool->SetQueueLimit(3);
    for (int i = 0; i < 3; ++i)
        pool->RunAnyJob(MakeJob([] {}));
    try {
        pool->RunAnyJob(MakeJob([] {}));
        FAIL();
    } catch (EGeneric const& e) {
        EXPECT_EQ(static_cast<std::string>(e.get_value("Text")), "Thread pool overflowed");
        EXPECT_EQ(static_cast<int>(e.get_value("JobQueueSize")), 3);
        EXPECT_EQ(static_cast<int>(e.get_value("ThreadsSize")), 0);
        EXPECT_EQ(e.values()[1].first, "JobQueueSize");
    }
    pool->KillAllThreads();
}

TEST(ThreadPool, MemberCallJobs)
{
    struct Target {
        std::atomic<int> sum{0};
        void Add(int a, int b) { sum += a + b; }
    } target;
    SmartPtr<IThreadPool> pool = CreateNewThreadPool(1, 0);
    pool->RunAnyJob(SmartPtr<IThreadJob>(new TThreadJob_MemberCall2<Target, int, int>(&target, &Target::Add, 2, 3)));
    ASSERT_TRUE(pool->WaitForJobsFinish(kThreadWaitMs));
    EXPECT_EQ(target.sum, 5);
}

// A pool whose one worker, once it has left the pool (idle for a
// millisecond), waits alertably at the very end until the test lets it go.
class LingeringPool : public TThreadPool {
public:
    LingeringPool() : TThreadPool(1, 0) { SetIdleMilliseconds(1); }
    ~LingeringPool() override
    {
        if (m_thread)
            CloseHandle(m_thread);
    }
    void OnThreadExit(SmartPtr<IThreadContext> const& context) override
    {
        TThreadPool::OnThreadExit(context);
        m_thread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
        exited.Set();
        go.WaitForSingleObject(INFINITE, 1);
    }
    TEvent exited{true, false}, go{true, false};
    HANDLE m_thread = nullptr; // written before exited is set
};

// The worker that left last is still running on its context; KillAllThreads
// ends it before it lets the context go, so the thread never frees the
// context under itself.
TEST(ThreadPool, KillAllThreadsEndsTheWorkerThatLeftLast)
{
    SmartPtr<LingeringPool> pool(new LingeringPool);
    std::atomic<bool> ran{false};
    pool->RunAnyJob(MakeJob([&] { ran = true; }));
    ASSERT_EQ(pool->exited.WaitForSingleObject(kThreadWaitMs, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ran);
    ASSERT_NE(pool->m_thread, nullptr);
    EXPECT_NE(pool->ToString().find("Threads=0 "), std::string::npos) << pool->ToString();
    pool->KillAllThreads();
    EXPECT_EQ(WaitForSingleObject(pool->m_thread, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    pool->go.Set();
    EXPECT_EQ(WaitForSingleObject(pool->m_thread, kThreadWaitMs), static_cast<DWORD>(WAIT_OBJECT_0));
}

} // namespace

// The owner lets go of its worker while the worker's thread is on its way out
// (as a pool that kills its threads while one of them leaves on its own does):
// the worker's object must outlive everything its thread still does with it,
// and its thread must end without waiting for itself.
TEST(ThreadWorker, OwnerLettingGoWhileTheThreadLeaves)
{
    struct Owner : IThreadOwner {
        TEvent go{true, false};
        SmartPtr<IThreadContext> worker;
        SmartPtr<IThreadJob> GetJob() override
        {
            go.WaitForSingleObject(INFINITE, 0);
            return SmartPtr<IThreadJob>();
        }
        void OnThreadExit(SmartPtr<IThreadContext> const&) override { worker.Release(); }
        void OnJobDone(SmartPtr<IThreadJob> const&) override {}
    };
    for (int round = 0; round < 20; ++round) {
        SmartPtr<Owner> const owner(new Owner);
        auto* context = new TThreadContext(SmartPtr<IThreadOwner>(owner));
        owner->worker = SmartPtr<IThreadContext>(static_cast<IThreadContext*>(context));
        context->Start();
        HANDLE thread = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), context->GetHandle(), GetCurrentProcess(), &thread, 0,
                                    FALSE, DUPLICATE_SAME_ACCESS));
        owner->go.Set();
        EXPECT_EQ(WaitForSingleObject(thread, kThreadWaitMs), WAIT_OBJECT_0);
        CloseHandle(thread);
        EXPECT_FALSE(owner->worker);
    }
}
