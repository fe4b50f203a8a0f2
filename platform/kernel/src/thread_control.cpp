// Suspending and terminating other threads of this process.

#include "platform/thread_control.h"

#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <thread>

#include "dispatcher.h"
#include "futex.h"
#include "hold_safe.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"
#include "platform/wait.h"
#include "thread_object.h"

namespace platform::kernel {

namespace {

// Kept initial-exec: the hold handler reads them and may not allocate.
[[gnu::tls_model("initial-exec")]] thread_local int t_holdSafeDepth = 0;
[[gnu::tls_model("initial-exec")]] thread_local volatile sig_atomic_t t_holdPending = 0;
[[gnu::tls_model("initial-exec")]] thread_local int t_alertsDeferred = 0;

constexpr DWORD kFailed = 0xFFFFFFFF;
// How long SuspendThread waits for the thread to take the suspension.
constexpr std::int64_t kHoldTimeoutNs = 5'000'000'000;
constexpr std::int64_t kHoldSliceNs = 10'000'000;

std::atomic<DWORD> g_terminationGrace{10000};

int HoldSignal() { return SIGRTMIN + 4; }

HoldSafe<std::mutex>& SuspendLock()
{
    static auto* lock = new HoldSafe<std::mutex>;
    return *lock;
}

// g++ says ThreadSanitizer with __SANITIZE_THREAD__, clang with __has_feature.
#if defined(__SANITIZE_THREAD__)
#define VELIX_THREAD_CONTROL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELIX_THREAD_CONTROL_TSAN 1
#endif
#endif

#if defined(VELIX_THREAD_CONTROL_TSAN)
// ThreadSanitizer runs a handler later than the signal came, with the
// registers of that moment: record the registers of the hold itself. And it
// runs it only when the thread comes back from a system call into code it
// watches, so a wait must not be restarted under the signal.
constexpr bool kTrustSignalRegisters = false;
constexpr int kHoldSignalFlags = SA_SIGINFO;
#else
constexpr bool kTrustSignalRegisters = true;
// Interrupted calls of the held thread go on as if nothing happened.
constexpr int kHoldSignalFlags = SA_SIGINFO | SA_RESTART;
#endif

void OnHoldSignal(int, siginfo_t*, void* registers)
{
    Thread* const self = BoundThread();
    if (!self)
        return;
    if (t_holdSafeDepth > 0) {
        t_holdPending = 1;
        return;
    }
    // Already held (before its start routine): that hold goes on.
    if (self->holdState.load(std::memory_order_acquire) != 0)
        return;
    HoldWhileSuspended(*self, kTrustSignalRegisters ? registers : nullptr);
}

void InstallHoldHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action{};
        action.sa_sigaction = &OnHoldSignal;
        action.sa_flags = kHoldSignalFlags;
        sigemptyset(&action.sa_mask);
        ::sigaction(HoldSignal(), &action, nullptr);
    });
}

void CopyRegisters(ucontext_t const& from, ucontext_t& to) noexcept
{
    std::memcpy(&to, &from, sizeof to);
    // The floating-point state lives apart from the context (in the signal
    // frame); the copy keeps its own.
    if (from.uc_mcontext.fpregs) {
        if (from.uc_mcontext.fpregs != &from.__fpregs_mem)
            std::memcpy(&to.__fpregs_mem, from.uc_mcontext.fpregs, sizeof to.__fpregs_mem);
        to.uc_mcontext.fpregs = &to.__fpregs_mem;
    }
}

// Makes a held thread look at its count and its termination again.
void WakeHeld(Thread& t)
{
    t.holdWake.fetch_add(1, std::memory_order_release);
    FutexWakeAll(t.holdWake, false);
}

void StartWatchdog(std::shared_ptr<Thread> thread, DWORD exitCode)
{
    DWORD const grace = g_terminationGrace.load();
    try {
        std::thread([thread = std::move(thread), grace, exitCode] {
            std::shared_ptr<Object> const object = thread;
            DWORD const id = thread->Id();
            if (Dispatcher::Wait(std::span(&object, 1), false, grace, false) != WAIT_TIMEOUT)
                return;
            char text[320];
            int const n = std::snprintf(text, sizeof text,
                                        "TerminateThread: thread %u did not end within %u ms of its termination "
                                        "(exit code %u): it reached no wait, or it swallowed "
                                        "platform::ThreadTermination. Ending the process.\n",
                                        static_cast<unsigned>(id), static_cast<unsigned>(grace),
                                        static_cast<unsigned>(exitCode));
            if (n > 0)
                [[maybe_unused]] auto const written = ::write(2, text, static_cast<std::size_t>(n));
            std::abort();
        }).detach();
    } VELIX_CATCH_ALL {
        // No watchdog thread: the termination still stands, only unguarded.
    }
}

} // namespace

void EnterHoldSafeRegion() noexcept { ++t_holdSafeDepth; }

void LeaveHoldSafeRegion() noexcept
{
    if (--t_holdSafeDepth != 0 || !t_holdPending)
        return;
    t_holdPending = 0;
    if (Thread* const self = BoundThread(); self && self->holdState.load(std::memory_order_acquire) == 0)
        HoldWhileSuspended(*self, nullptr);
}

void HoldWhileSuspended(Thread& self, void const* registers) noexcept
{
    if (self.suspendCount.load(std::memory_order_acquire) == 0)
        return;
    int const savedErrno = errno;
    if (registers)
        CopyRegisters(*static_cast<ucontext_t const*>(registers), self.heldRegisters);
    else
        ::getcontext(&self.heldRegisters);
    for (;;) {
        std::uint32_t const wake = self.holdWake.load(std::memory_order_acquire);
        if (self.suspendCount.load(std::memory_order_acquire) == 0 ||
            self.terminateRequested.load(std::memory_order_acquire))
            break;
        self.holdState.store(1, std::memory_order_release);
        FutexWakeAll(self.holdState, false);
        FutexWatch const watch{&self.holdWake, wake, false};
        FutexWait(&watch, 1, INT64_MAX);
    }
    self.holdState.store(0, std::memory_order_release);
    errno = savedErrno;
}

bool AlertsAllowed() noexcept { return t_alertsDeferred == 0; }

bool TerminationDue(Thread const& self) noexcept
{
    return self.terminateRequested.load(std::memory_order_acquire) && t_alertsDeferred == 0 &&
           std::uncaught_exceptions() == 0;
}

void EndTerminatedThread(Thread& self)
{
    DWORD const code = self.terminateCode.load();
    if (self.start)
        throw platform::ThreadTermination(code);
    {
        std::lock_guard lock(DispatcherLock());
        self.exitCode = code;
        self.exitCodeSet = true;
    }
    pthread_exit(nullptr);
}

} // namespace platform::kernel

using namespace platform::kernel;

DWORD SuspendThread(HANDLE thread)
{
    auto t = ReferenceHandleAs<Thread>(thread, THREAD_SUSPEND_RESUME);
    if (!t)
        return kFailed;
    InstallHoldHandler();
    bool const self = t.get() == &CurrentThread();
    DWORD previous = 0;
    {
        std::lock_guard lock(SuspendLock());
        {
            std::lock_guard dispatcher(DispatcherLock());
            if (t->ended) {
                SetLastError(ERROR_ACCESS_DENIED);
                return kFailed;
            }
        }
        previous = t->suspendCount.load();
        if (previous >= MAXIMUM_SUSPEND_COUNT) {
            SetLastError(ERROR_SIGNAL_REFUSED);
            return kFailed;
        }
        t->suspendCount.store(previous + 1);
        // A thread before its start routine holds there by itself.
        if (!self && previous == 0 && t->bodyStarted.load() &&
            ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(t->Id()), HoldSignal()) != 0) {
            t->suspendCount.store(previous);
            platform::SetLastErrorFromErrno(errno);
            return kFailed;
        }
    }
    if (self) {
        HoldWhileSuspended(*t, nullptr);
        return previous;
    }
    std::int64_t const deadline = MonotonicNow() + kHoldTimeoutNs;
    for (;;) {
        if (t->holdState.load(std::memory_order_acquire) == 1 || t->terminateRequested.load())
            return previous;
        {
            // One that ended meanwhile no longer needs holding.
            std::lock_guard dispatcher(DispatcherLock());
            if (t->ended)
                return previous;
        }
        std::int64_t const now = MonotonicNow();
        if (now >= deadline)
            break;
        FutexWatch const watch{&t->holdState, 0, false};
        FutexWait(&watch, 1, std::min(deadline, now + kHoldSliceNs));
    }
    // The thread blocks the signal: take the suspension back.
    {
        std::lock_guard lock(SuspendLock());
        if (std::uint32_t const count = t->suspendCount.load(); count > 0) {
            t->suspendCount.store(count - 1);
            WakeHeld(*t);
        }
    }
    SetLastError(ERROR_SIGNAL_REFUSED);
    return kFailed;
}

DWORD ResumeThread(HANDLE thread)
{
    auto t = ReferenceHandleAs<Thread>(thread, THREAD_SUSPEND_RESUME);
    if (!t)
        return kFailed;
    std::lock_guard lock(SuspendLock());
    DWORD const previous = t->suspendCount.load();
    if (previous > 0) {
        t->suspendCount.store(previous - 1);
        WakeHeld(*t);
    }
    return previous;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode)
{
    auto t = ReferenceHandleAs<Thread>(thread, THREAD_TERMINATE);
    if (!t)
        return FALSE;
    if (t.get() == &CurrentThread()) {
        t->terminateCode.store(exitCode);
        t->terminateRequested.store(true, std::memory_order_release);
        EndTerminatedThread(*t);
    }
    {
        std::lock_guard lock(DispatcherLock());
        if (t->ended || t->terminateRequested.load())
            return TRUE;
        t->terminateCode.store(exitCode);
        t->terminateRequested.store(true, std::memory_order_release);
        t->Kick();
    }
    // A held thread goes on to its wait.
    WakeHeld(*t);
    StartWatchdog(std::move(t), exitCode);
    return TRUE;
}

namespace platform {

DWORD SetThreadTerminationGrace(DWORD milliseconds) { return g_terminationGrace.exchange(milliseconds); }

ThreadAlertsDeferred::ThreadAlertsDeferred() noexcept { ++t_alertsDeferred; }
ThreadAlertsDeferred::~ThreadAlertsDeferred() { --t_alertsDeferred; }

bool CopyHeldThreadRegisters(HANDLE thread, void* ucontext)
{
    auto t = ReferenceHandleAs<Thread>(thread, THREAD_GET_CONTEXT);
    if (!t)
        return false;
    std::lock_guard lock(SuspendLock());
    // The count is what says held: a thread just resumed may not have left its hold yet.
    if (t->suspendCount.load() == 0 || t->holdState.load(std::memory_order_acquire) != 1) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    CopyRegisters(t->heldRegisters, *static_cast<ucontext_t*>(ucontext));
    return true;
}

} // namespace platform
