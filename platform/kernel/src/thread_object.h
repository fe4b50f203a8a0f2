#pragma once
// The kernel object of one thread: its id, its queued calls, what it owns, and
// the futex word it sleeps on.

#include <ucontext.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/threads.h"
#include "platform/waitable.h"

namespace platform::kernel {

class Mutex;
class SharedObject;

struct Apc {
    PAPCFUNC function;
    ULONG_PTR parameter;
};

class Thread final : public CompletionObject, public std::enable_shared_from_this<Thread> {
public:
    Thread();
    ~Thread() override;

    GenericMapping const& Mapping() const override;

    DWORD Id() const { return m_id.load(std::memory_order_acquire); }
    std::uint64_t Nonce() const { return m_nonce; }

    // Wakes the thread from its futex sleep so that it looks at its wait again.
    void Kick();
    // Kick in two halves: the count (under the dispatcher lock, so that a
    // sleep about to start sees it) and the futex wake.
    void RaiseWake() { wake.fetch_add(1, std::memory_order_release); }
    void WakeSleeper();

    std::atomic<std::uint32_t> wake{0};

    // Under the dispatcher lock.
    bool alertableWait = false;
    std::deque<Apc> apcs;
    std::vector<Mutex*> ownedMutexes;
    DWORD exitCode = STILL_ACTIVE;
    bool exitCodeSet = false;
    bool ended = false;
    int priority = THREAD_PRIORITY_NORMAL;
    bool background = false;

    // Suspension (thread_control.cpp). The count changes under the suspend lock
    // and is read by the thread's own signal handler, which takes no lock.
    std::atomic<std::uint32_t> suspendCount{0};
    std::atomic<std::uint32_t> holdState{0}; // 1 while the thread is held
    std::atomic<std::uint32_t> holdWake{0};  // raised to wake a held thread
    // False while a thread made by CreateThread is before its start routine.
    std::atomic<bool> bodyStarted{true};
    ucontext_t heldRegisters{}; // what the thread was held with, while held

    // Termination: the code is written before the flag is raised.
    std::atomic<bool> terminateRequested{false};
    std::atomic<DWORD> terminateCode{0};

    // Touched only by the thread itself.
    std::vector<std::shared_ptr<SharedObject>> ownedShared;

    // Set by CreateThread before the thread starts.
    LPTHREAD_START_ROUTINE start = nullptr;
    void* parameter = nullptr;

    // Runs on the thread at its end: abandons what it owns, signals its handle.
    void OnExit();

    // Records the calling thread's id in this object (its first use, or the
    // start of a thread made by CreateThread) and wakes who waits for it.
    void BindId(std::shared_ptr<Thread> const& self);
    std::atomic<std::uint32_t>& IdWord() { return m_id; }

private:
    std::atomic<std::uint32_t> m_id{0};
    std::uint64_t m_nonce;
};

// The calling thread's object, made on first use.
Thread& CurrentThread();
std::shared_ptr<Thread> CurrentThreadShared();

// Binds a thread started by CreateThread to its prepared object.
void AdoptCurrentThread(std::shared_ptr<Thread>* holder);

// The object behind GetCurrentProcess(): never signalled while we run.
std::shared_ptr<Object> CurrentProcessObject();

// Runs the queued calls of the calling thread, oldest first, outside any lock.
// A call that throws leaves the later ones queued.
void RunApcs(Thread& self);

// The calling thread's object when it has one; async-signal-safe.
Thread* BoundThread() noexcept;

// Holds the calling thread while its suspend count is above 0 (and it is not
// being terminated). registers: the interrupted ucontext_t of a signal
// handler, or null to record the registers here. Async-signal-safe.
void HoldWhileSuspended(Thread& self, void const* registers) noexcept;

// Whether a wait of the calling thread is to unwind for a termination now:
// asked, not unwinding already, not reporting a fault.
bool TerminationDue(Thread const& self) noexcept;
// Throws ThreadTermination, or ends a thread not made by CreateThread (nothing
// of ours catches it there). Call without the dispatcher lock.
[[noreturn]] void EndTerminatedThread(Thread& self);
inline void UnwindIfTerminated(Thread& self)
{
    if (TerminationDue(self))
        EndTerminatedThread(self);
}
// Whether the calling thread's waits may run queued calls and unwind now.
bool AlertsAllowed() noexcept;

// The thread of this process with that id, or nullptr.
std::shared_ptr<Thread> FindThread(DWORD id);

} // namespace platform::kernel
