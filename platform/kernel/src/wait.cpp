/*
 * Implements waiting and sleeping for the threads of this process. A wait looks at its objects
 * under the dispatcher lock, and if they do not satisfy it, puts one block per distinct local
 * object into that object's waiter list and sleeps on futex words. A signaller holding the same
 * lock either completes the wait on the sleeper's behalf or only wakes it to look again. The futex
 * wakes it causes are collected per thread and sent when the dispatcher lock is released. Objects
 * shared between processes have locks and sequence words of their own, which the waiter watches
 * beside its own wake word.
 */
#include "platform/wait.h"

#include <algorithm>
#include <new>
#include <sched.h>
#include <array>

#include "dispatcher.h"
#include "futex.h"
#include "objects.h"
#include "platform/access_rights.h"
#include "platform/errors.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"
#include "shared_object.h"
#include "thread_object.h"

namespace platform::kernel {

namespace {

// How often a waiter looks whether the other-process owner of a named mutex
// is still alive; nothing wakes it when that process dies.
constexpr std::int64_t kOwnerPollNs = 10'000'000;

// The threads the calling thread released under the dispatcher lock, to wake
// once it lets the lock go. The references keep each thread's futex word alive
// past its wait's end. Fixed, so that no allocation happens under the lock (a
// thread past the last slot is woken under it), and constant-initialised and
// trivially destructible: a thread's end takes the lock after its
// thread_local objects are gone, and must not register new ones.
constexpr std::size_t kDeferredWakes = 8;
using ThreadRef = std::shared_ptr<Thread>;
// Slots below count hold live references, the rest are raw bytes. References are therefore built
// with placement new and destroyed by hand.
struct DeferredWakes {
    alignas(ThreadRef) unsigned char slots[kDeferredWakes][sizeof(ThreadRef)] = {};
    std::size_t count = 0;

    ThreadRef& At(std::size_t i) { return *std::launder(reinterpret_cast<ThreadRef*>(slots[i])); }
};
constinit thread_local DeferredWakes t_deferred{};

} // namespace

void DispatcherMutex::lock() { m_lock.lock(); }

bool DispatcherMutex::try_lock() { return m_lock.try_lock(); }

// Takes the collected references out while the lock is still held and empties the list, so the
// next locked section of this thread starts from zero.
void DispatcherMutex::unlock()
{
    DeferredWakes& d = t_deferred;
    std::size_t const n = d.count;
    if (n == 0) {
        m_lock.unlock();
        return;
    }
    std::array<ThreadRef, kDeferredWakes> wake;
    for (std::size_t i = 0; i < n; ++i) {
        wake[i] = std::move(d.At(i));
        d.At(i).~ThreadRef();
    }
    d.count = 0;
    // Wakes before the hold-safe region ends, so that a suspension asked
    // meanwhile does not hold back the released threads. The references drop
    // outside the lock.
    m_lock.UnlockThen([&] {
        for (std::size_t i = 0; i < n; ++i)
            wake[i]->WakeSleeper();
    });
}

// Never destroyed, so a thread that still runs during static destruction can take it.
DispatcherMutex& DispatcherLock()
{
    static auto* lock = new DispatcherMutex;
    return *lock;
}

// Call with the dispatcher lock held: the wake is sent by this thread's next unlock. The count is
// raised at once, so a thread that read its wake word but is not asleep yet will not go to sleep
// on the old value.
void KickAfterUnlock(Thread& thread)
{
    thread.RaiseWake();
    DeferredWakes& d = t_deferred;
    // One futex wake is enough for a thread however many of its objects were signalled; the raised
    // count already records the change.
    for (std::size_t i = 0; i < d.count; ++i) {
        if (d.At(i).get() == &thread)
            return;
    }
    if (d.count == kDeferredWakes) {
        thread.WakeSleeper();
        return;
    }
    new (d.slots[d.count]) ThreadRef(thread.shared_from_this());
    ++d.count;
}

Waitable::~Waitable() = default;

// No signal by time alone: INT64_MAX leaves the wake time in Wait unchanged.
std::int64_t Waitable::NextSignalTime() const { return INT64_MAX; }

void Waitable::ReleaseWaiters() { Dispatcher::ReleaseWaiters(*this); }

void Waitable::WakeWaiters() { Dispatcher::WakeWaiters(*this); }

void CompletionObject::Complete()
{
    std::lock_guard lock(DispatcherLock());
    CompleteLocked();
}

bool CompletionObject::IsComplete() const
{
    std::lock_guard lock(DispatcherLock());
    return m_complete;
}

// For callers that already hold the dispatcher lock. The flag goes up first because ReleaseWaiters
// stops at an object that is not signalled.
void CompletionObject::CompleteLocked()
{
    m_complete = true;
    ReleaseWaiters();
}

bool CompletionObject::IsSignalledFor(Thread const*) const { return m_complete; }

// Takes nothing from the object, so it stays complete and one completion releases every waiter it
// can satisfy.
bool CompletionObject::Satisfy(Thread&) { return false; }

// Satisfies each object even after one was found abandoned, which is why Satisfy stands left of
// the test. The lowest abandoned index is reported: with objects 2 and 3 abandoned the result is
// WAIT_ABANDONED_0 + 2. No entry may be null; waits that mix in shared objects under wait-all
// never come here.
DWORD Dispatcher::SatisfyAll(WaitContext& c)
{
    DWORD result = WAIT_OBJECT_0;
    for (std::size_t i = 0; i < c.count; ++i) {
        if (Satisfy(*c.objects[i], *c.thread) && result == WAIT_OBJECT_0)
            result = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
    }
    return result;
}

// The lists keep pointers into blocks and to the context, so both must stay in place until
// Unregister or Complete. Blocks are appended, so earlier waiters are served first. Null entries
// stand for shared objects, which have no list here.
void Dispatcher::Register(WaitContext& c, WaitBlock* blocks)
{
    c.blocks = blocks;
    c.blockCount = 0;
    for (std::size_t i = 0; i < c.count; ++i) {
        Waitable* o = c.objects[i];
        if (!o)
            continue;
        // A wait-any that names one object twice needs one block: the lower
        // index is the one reported.
        bool seen = false;
        for (std::size_t j = 0; j < i; ++j)
            seen = seen || c.objects[j] == o;
        if (seen)
            continue;
        blocks[c.blockCount] = WaitBlock{&c, o, i};
        o->m_waiters.push_back(&blocks[c.blockCount]);
        ++c.blockCount;
    }
}

void Dispatcher::Unregister(WaitContext& c)
{
    for (std::size_t i = 0; i < c.blockCount; ++i) {
        auto& list = c.blocks[i].object->m_waiters;
        list.erase(std::find(list.begin(), list.end(), &c.blocks[i]));
    }
    c.blockCount = 0;
}

// Leaves all the lists at once, under the lock, so that another object signalled before the thread
// runs again cannot satisfy the same wait twice. The waiter finds the result when it has the lock
// back.
void Dispatcher::Complete(WaitContext& c, DWORD result)
{
    c.result = result;
    Unregister(c);
    KickAfterUnlock(*c.thread);
}

// Serves waiters in list order for as long as the object stays signalled. If satisfying the first
// of A, B and C resets the object, the loop ends with B and C still queued. It goes by index
// because Complete erases from the list being walked.
void Dispatcher::ReleaseWaiters(Waitable& object)
{
    auto& list = object.m_waiters;
    std::size_t k = 0;
    while (k < list.size() && IsSignalledFor(object, nullptr)) {
        WaitBlock* block = list[k];
        WaitContext& c = *block->context;
        // This wait also needs shared objects, whose state must be checked under their own locks.
        // The thread does that itself, and its block stays in the list.
        if (!c.handoff) {
            KickAfterUnlock(*c.thread);
            ++k;
            continue;
        }
        // Nothing is taken until every object is ready, so a wait-all never holds some of its
        // objects while waiting for others.
        if (c.all) {
            bool ready = true;
            for (std::size_t i = 0; i < c.count && ready; ++i)
                ready = IsSignalledFor(*c.objects[i], c.thread);
            if (!ready) {
                ++k;
                continue;
            }
            Complete(c, SatisfyAll(c));
        } else {
            if (!IsSignalledFor(object, c.thread)) {
                ++k;
                continue;
            }
            bool const abandoned = Satisfy(object, *c.thread);
            Complete(c, (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(block->index));
        }
        // Complete removed exactly this block from the list (one block per
        // object and wait), so the next one is now at k.
    }
}

// Completes nothing: each waiter goes round its loop again, which also works out its next wake
// time afresh.
void Dispatcher::WakeWaiters(Waitable& object)
{
    for (WaitBlock* block : object.m_waiters)
        KickAfterUnlock(*block->context->thread);
}

// Each round checks in a fixed order: a result handed over, termination, the objects, queued
// calls, the deadline. The caller's references must keep the objects alive until this returns.
DWORD Dispatcher::Wait(std::span<std::shared_ptr<Object> const> refs, bool all, DWORD milliseconds, bool alertable,
                       bool (*preWait)(void*), void* preWaitArg)
{
    std::size_t const n = refs.size();
    if (n == 0 || n > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::array<Waitable*, MAXIMUM_WAIT_OBJECTS> local{};
    std::array<SharedObject*, MAXIMUM_WAIT_OBJECTS> shared{};
    std::array<SharedObject::WaitState, MAXIMUM_WAIT_OBJECTS> states{};
    std::array<SharedObject*, MAXIMUM_WAIT_OBJECTS> sorted{};
    std::size_t sharedCount = 0;
    for (std::size_t i = 0; i < n; ++i) {
        local[i] = dynamic_cast<Waitable*>(refs[i].get());
        if (!local[i]) {
            shared[i] = dynamic_cast<SharedObject*>(refs[i].get());
            if (!shared[i]) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            sorted[sharedCount++] = shared[i];
        }
        // Compares objects, not handles. Under wait-all a repeated object would be locked or taken
        // twice.
        if (all) {
            for (std::size_t j = 0; j < i; ++j) {
                if (refs[j].get() == refs[i].get()) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
    }
    // Wait-all holds several shared locks together. Taking them in key order keeps two waits over
    // the same objects from each holding a lock the other needs.
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sharedCount),
              [](SharedObject* a, SharedObject* b) { return a->Key() < b->Key(); });

    Thread& self = CurrentThread();
    std::int64_t const deadline = DeadlineAfter(milliseconds);
    // The last value is handoff. It is off only for a wait-all with shared objects; in a wait-any
    // a local object alone can finish the wait, so signallers may complete it.
    WaitContext ctx{&self, local.data(), n, all, !(all && sharedCount > 0)};
    std::array<WaitBlock, MAXIMUM_WAIT_OBJECTS> blocks{};
    std::array<FutexWatch, MAXIMUM_WAIT_OBJECTS + 1> watches{};
    bool registered = false;

    std::unique_lock lock(DispatcherLock());
    // Runs under the dispatcher lock, which is not let go before the objects are looked at, so no
    // other thread of this process can signal a local object in between.
    if (preWait && !preWait(preWaitArg))
        return WAIT_FAILED;

    // For exits where no signaller completed the wait. After Complete the blocks are already out
    // of the lists.
    auto leave = [&] {
        if (registered)
            Unregister(ctx);
        self.alertableWait = false;
    };

    for (;;) {
        // Comes before the deadline too: the signaller has already taken the objects for this
        // thread, and reporting a timeout would lose them.
        if (registered && ctx.result != kWaitPending) {
            self.alertableWait = false;
            return ctx.result;
        }
        // A terminated thread's wait unwinds, unless a signaller already
        // handed it what it waited for (it keeps that; the next wait unwinds).
        if (TerminationDue(self)) {
            leave();
            lock.unlock();
            EndTerminatedThread(self);
        }

        // Look at the objects, taking what satisfies the wait.
        std::size_t watchCount = 1;
        bool pollOwner = false;
        DWORD result = kWaitPending;
        if (!all) {
            // The lowest signalled index wins: with objects 1 and 3 signalled, 1 is taken and 3 is
            // left untouched.
            for (std::size_t i = 0; i < n && result == kWaitPending; ++i) {
                if (local[i]) {
                    if (IsSignalledFor(*local[i], &self))
                        result = (Satisfy(*local[i], self) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
                    continue;
                }
                SharedObject& s = *shared[i];
                s.Lock();
                if (s.SignalledFor(states[i])) {
                    result = (s.Acquire(states[i]) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
                } else {
                    // The sequence is read under the object's lock. A change after Unlock makes
                    // the word differ from this value, so the sleep ends instead of missing it.
                    watches[watchCount++] = FutexWatch{&s.SequenceWord(), s.Sequence(), true};
                    pollOwner = pollOwner || s.OwnedByOtherProcess();
                }
                s.Unlock();
            }
        } else {
            // All shared locks are held from the check to the last Acquire, so no other process
            // can take an object in between.
            for (std::size_t i = 0; i < sharedCount; ++i)
                sorted[i]->Lock();
            bool ready = true;
            for (std::size_t i = 0; i < n; ++i) {
                bool const signalled = local[i] ? IsSignalledFor(*local[i], &self) : shared[i]->SignalledFor(states[i]);
                ready = ready && signalled;
            }
            if (ready) {
                result = WAIT_OBJECT_0;
                for (std::size_t i = 0; i < n; ++i) {
                    bool const abandoned = local[i] ? Satisfy(*local[i], self) : shared[i]->Acquire(states[i]);
                    if (abandoned && result == WAIT_OBJECT_0)
                        result = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
                }
            } else {
                for (std::size_t i = 0; i < sharedCount; ++i) {
                    watches[watchCount++] = FutexWatch{&sorted[i]->SequenceWord(), sorted[i]->Sequence(), true};
                    pollOwner = pollOwner || sorted[i]->OwnedByOtherProcess();
                }
            }
            for (std::size_t i = sharedCount; i-- > 0;)
                sorted[i]->Unlock();
        }
        if (result != kWaitPending) {
            leave();
            return result;
        }

        // A signalled object goes before queued calls, and queued calls before the timeout. The
        // wait is withdrawn first, since the calls run without the lock and may wait themselves.
        if (alertable && !self.apcs.empty() && AlertsAllowed()) {
            leave();
            lock.unlock();
            RunApcs(self);
            return WAIT_IO_COMPLETION;
        }

        // Tested only after a full look, so a timeout of 0 still takes an object that is signalled
        // now.
        std::int64_t const now = MonotonicNow();
        if (now >= deadline) {
            leave();
            return WAIT_TIMEOUT;
        }
        // Done once, and under the same hold of the lock as the look above, so no signal falls
        // between the two. A wait that ends in its first round never touches the lists.
        if (!registered) {
            Register(ctx, blocks.data());
            registered = true;
        }

        std::int64_t wakeAt = deadline;
        // A time-driven object may have nobody to signal it, so the sleeper wakes itself. With a
        // deadline in 5 s and an object due in 2 s it sleeps 2 s, or 10 ms if an owner must be
        // polled.
        for (std::size_t i = 0; i < n; ++i) {
            if (local[i])
                wakeAt = std::min(wakeAt, NextSignalTime(*local[i]));
        }
        if (pollOwner)
            wakeAt = std::min(wakeAt, now + kOwnerPollNs);

        self.alertableWait = alertable;
        // Read before the lock is released: a kick that follows raises the word and the sleep
        // returns at once. Slot 0 was kept free for it by starting watchCount at 1.
        watches[0] = FutexWatch{&self.wake, self.wake.load(std::memory_order_acquire), false};
        lock.unlock();
        FutexWait(watches.data(), watchCount, wakeAt);
        lock.lock();
        self.alertableWait = false;
    }
}

} // namespace platform::kernel

using platform::kernel::Dispatcher;
using platform::kernel::Object;
using platform::kernel::ReferenceHandle;

namespace {

// The references keep the objects alive for the whole wait, even if another thread closes a handle
// meanwhile. The count is checked first because it bounds the fixed array.
DWORD WaitOnHandles(DWORD count, HANDLE const* handles, bool all, DWORD milliseconds, bool alertable)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::array<std::shared_ptr<Object>, MAXIMUM_WAIT_OBJECTS> refs;
    for (DWORD i = 0; i < count; ++i) {
        refs[i] = ReferenceHandle(handles[i], SYNCHRONIZE);
        if (!refs[i])
            return WAIT_FAILED;
    }
    return Dispatcher::Wait(std::span(refs.data(), count), all, milliseconds, alertable);
}

} // namespace

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) { return WaitForSingleObjectEx(object, milliseconds, FALSE); }

DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable)
{
    return WaitOnHandles(1, &object, false, milliseconds, alertable != FALSE);
}

DWORD WaitForMultipleObjects(DWORD count, HANDLE const* handles, BOOL waitAll, DWORD milliseconds)
{
    return WaitOnHandles(count, handles, waitAll != FALSE, milliseconds, false);
}

DWORD WaitForMultipleObjectsEx(DWORD count, HANDLE const* handles, BOOL waitAll, DWORD milliseconds, BOOL alertable)
{
    return WaitOnHandles(count, handles, waitAll != FALSE, milliseconds, alertable != FALSE);
}

// Returns 0 when the time is up and WAIT_IO_COMPLETION after running queued calls. Termination is
// checked first, so even a sleep of 0 ms unwinds.
DWORD SleepEx(DWORD milliseconds, BOOL alertable)
{
    using namespace platform::kernel;
    Thread& self = CurrentThread();
    UnwindIfTerminated(self);
    if (milliseconds == 0 && !alertable) {
        sched_yield();
        return 0;
    }
    // Fixed once, so a wake that brings neither calls nor termination does not lengthen the sleep.
    std::int64_t const deadline = DeadlineAfter(milliseconds);
    std::unique_lock lock(DispatcherLock());
    for (;;) {
        if (TerminationDue(self)) {
            lock.unlock();
            EndTerminatedThread(self);
        }
        if (alertable && !self.apcs.empty() && AlertsAllowed()) {
            lock.unlock();
            RunApcs(self);
            return WAIT_IO_COMPLETION;
        }
        if (MonotonicNow() >= deadline)
            return 0;
        self.alertableWait = alertable != FALSE;
        FutexWatch const watch{&self.wake, self.wake.load(std::memory_order_acquire), false};
        lock.unlock();
        FutexWait(&watch, 1, deadline);
        lock.lock();
        self.alertableWait = false;
    }
}

void Sleep(DWORD milliseconds) { SleepEx(milliseconds, FALSE); }
