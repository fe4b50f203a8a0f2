#pragma once
// The unnamed in-process kernel objects.

#include <cstdint>

#include "platform/waitable.h"

namespace platform::kernel {

extern GenericMapping const kEventMapping;
extern GenericMapping const kMutexMapping;
extern GenericMapping const kSemaphoreMapping;
extern GenericMapping const kTimerMapping;
extern GenericMapping const kThreadMapping;
extern GenericMapping const kProcessMapping;

class Event final : public Waitable {
public:
    Event(bool manualReset, bool initialState) : m_manual(manualReset), m_signalled(initialState) {}
    GenericMapping const& Mapping() const override { return kEventMapping; }

    // With the dispatcher lock held.
    void SetLocked();
    void ResetLocked() { m_signalled = false; }
    void PulseLocked();

protected:
    bool IsSignalledFor(Thread const*) const override { return m_signalled; }
    bool Satisfy(Thread&) override;

private:
    bool const m_manual;
    bool m_signalled;
};

class Mutex final : public Waitable {
public:
    // Owned at once by initialOwner when not null.
    explicit Mutex(Thread* initialOwner);
    ~Mutex() override;
    GenericMapping const& Mapping() const override { return kMutexMapping; }

    // With the dispatcher lock held. ERROR_SUCCESS or ERROR_NOT_OWNER.
    DWORD ReleaseLocked(Thread& caller);
    // The owner ended: the next waiter gets the mutex abandoned.
    void AbandonLocked();

protected:
    bool IsSignalledFor(Thread const* waiter) const override;
    bool Satisfy(Thread& waiter) override;

private:
    void Disown();

    Thread* m_owner = nullptr;
    std::uint32_t m_count = 0;
    bool m_abandoned = false;
};

class Semaphore final : public Waitable {
public:
    Semaphore(LONG initial, LONG maximum) : m_count(initial), m_maximum(maximum) {}
    GenericMapping const& Mapping() const override { return kSemaphoreMapping; }

    // With the dispatcher lock held. ERROR_SUCCESS or ERROR_TOO_MANY_POSTS.
    DWORD ReleaseLocked(LONG count, LONG* previous);

protected:
    bool IsSignalledFor(Thread const*) const override { return m_count > 0; }
    bool Satisfy(Thread&) override
    {
        --m_count;
        return false;
    }

private:
    LONG m_count;
    LONG const m_maximum;
};

// Fires by itself at its due time: waiters sleep until then and look again,
// so no timer thread is needed. On the test clock nothing moves by itself:
// waiters sleep until the clock is moved, which makes every timer look again.
class Timer final : public Waitable {
public:
    explicit Timer(bool manualReset);
    ~Timer() override;
    GenericMapping const& Mapping() const override { return kTimerMapping; }

    // With the dispatcher lock held; times in nanoseconds of the timer clock
    // (platform::TimerClockNow), which is the test clock when testClock is set.
    void SetLocked(std::int64_t due, std::int64_t period, bool testClock);
    void CancelLocked() { m_active = false; }

    // The test clock moved: hands every timer due by now to its waiters.
    static void TestClockMoved();
    // The threads waiting now on armed timers of the test clock.
    static std::size_t TestClockWaiters();

protected:
    bool IsSignalledFor(Thread const*) const override;
    bool Satisfy(Thread&) override;
    std::int64_t NextSignalTime() const override { return m_active && !m_testClock ? m_due : INT64_MAX; }

private:
    void Advance() const;

    bool const m_manual;
    mutable bool m_signalled = false;
    mutable bool m_active = false;
    mutable std::int64_t m_due = 0;
    std::int64_t m_period = 0;
    bool m_testClock = false;
};

class ProcessSelf final : public Waitable {
public:
    GenericMapping const& Mapping() const override { return kProcessMapping; }

protected:
    bool IsSignalledFor(Thread const*) const override { return false; }
    bool Satisfy(Thread&) override { return false; }
};

} // namespace platform::kernel
