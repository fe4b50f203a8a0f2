#pragma once
// The wait machinery shared by every waitable object of this process.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "hold_safe.h"
#include "platform/waitable.h"

namespace platform::kernel {

class Object;

class Thread;

// The dispatcher lock. A thread released under it is woken once the lock is
// let go: woken at once, it would only block on the lock its releaser holds.
class DispatcherMutex {
public:
    void lock();
    bool try_lock();
    void unlock();

private:
    HoldSafe<std::mutex> m_lock;
};

// Guards the state of every in-process waitable object, the waiter lists and
// the per-thread wait fields. Nothing may drop the last reference to an object
// while holding it.
DispatcherMutex& DispatcherLock();

// With the dispatcher lock held: makes the thread look at its wait again, its
// sleep ended as the lock is let go.
void KickAfterUnlock(Thread& thread);

inline constexpr DWORD kWaitPending = 0xFFFFFFFEu;

struct WaitContext;

struct WaitBlock {
    WaitContext* context;
    Waitable* object;
    std::size_t index;
};

struct WaitContext {
    Thread* thread;
    Waitable* const* objects; // nullptr entries for named objects
    std::size_t count;
    bool all;
    // Signallers take objects on the waiter's behalf; otherwise they only wake it
    // to look again (a wait-all that includes named objects).
    bool handoff;
    DWORD result = kWaitPending;
    WaitBlock* blocks = nullptr;
    std::size_t blockCount = 0;
};

class Dispatcher {
public:
    // objects: 1 to 64 references, each a Waitable or a named object. preWait,
    // when given, runs under the dispatcher lock before the first look (the
    // signal of SignalObjectAndWait); its failure is the wait's failure.
    static DWORD Wait(std::span<std::shared_ptr<Object> const> objects, bool all, DWORD milliseconds,
                      bool alertable, bool (*preWait)(void*) = nullptr, void* preWaitArg = nullptr);

    // With the lock held.
    static void ReleaseWaiters(Waitable& object);
    static void WakeWaiters(Waitable& object);

private:
    static bool IsSignalledFor(Waitable const& o, Thread const* t) { return o.IsSignalledFor(t); }
    static bool Satisfy(Waitable& o, Thread& t) { return o.Satisfy(t); }
    static std::int64_t NextSignalTime(Waitable const& o) { return o.NextSignalTime(); }
    static DWORD SatisfyAll(WaitContext& c);
    static void Complete(WaitContext& c, DWORD result);
    static void Register(WaitContext& c, WaitBlock* blocks);
    static void Unregister(WaitContext& c);
};

} // namespace platform::kernel
