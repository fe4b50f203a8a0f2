#pragma once
// Objects that WaitForSingleObject and WaitForMultipleObjects can wait on.
// Their state is kept under one process-wide dispatcher lock, so a wait on
// several objects sees and takes them in one step. Stand-ins that need a
// waitable object of their own (a process that ends ...) derive from
// CompletionObject.

#include <cstdint>
#include <vector>

#include "platform/kernel_object.h"
#include "platform/types.h"

namespace platform::kernel {

class Thread;
struct WaitBlock;
class Dispatcher;

class Waitable : public Object {
public:
    ~Waitable() override;

protected:
    Waitable() = default;

    // The hooks below run with the dispatcher lock held.

    // Whether a wait of this thread would be satisfied now; nullptr asks whether
    // any thread's would.
    virtual bool IsSignalledFor(Thread const* waiter) const = 0;
    // Takes the object for a satisfied wait (one count, an auto reset, ownership).
    // True when the waiter gets it abandoned.
    virtual bool Satisfy(Thread& waiter) = 0;
    // The monotonic time in nanoseconds at which the object signals by itself
    // (a timer), INT64_MAX when never.
    virtual std::int64_t NextSignalTime() const;

    // Hands the object to the waiters that it satisfies now, first come first.
    void ReleaseWaiters();
    // Wakes every waiter to look again (a timer's due time moved).
    void WakeWaiters();
    // The threads waiting on the object now.
    std::size_t WaiterCount() const { return m_waiters.size(); }

private:
    friend class Dispatcher;
    std::vector<WaitBlock*> m_waiters;
};

// Signalled for ever once completed: the end of a thread, of a process.
class CompletionObject : public Waitable {
public:
    void Complete();
    bool IsComplete() const;

protected:
    // With the dispatcher lock held.
    void CompleteLocked();

    bool IsSignalledFor(Thread const* waiter) const override;
    bool Satisfy(Thread& waiter) override;

private:
    bool m_complete = false;
};

} // namespace platform::kernel
