/*
 * Implements the state changes of events, mutexes, semaphores and timers. A change first updates
 * the object's fields and then calls ReleaseWaiters, which hands the object to waiters through
 * IsSignalledFor and Satisfy. All of this runs under the dispatcher lock: the methods ending in
 * Locked expect it to be held, while the destructors and the test clock functions take it
 * themselves.
 */
#include "objects.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "futex.h"
#include "platform/access_rights.h"
#include "platform/errors.h"
#include "platform/sync.h"
#include "platform/test_clock.h"
#include "platform/threads.h"
#include "platform/waitable_timer.h"
#include "dispatcher.h"
#include "thread_object.h"

namespace platform::kernel {

// In these mappings SYNCHRONIZE comes with generic execute or all, not with read or write.
GenericMapping const kEventMapping{STANDARD_RIGHTS_READ | EVENT_QUERY_STATE, STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
                                   STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, EVENT_ALL_ACCESS};
GenericMapping const kMutexMapping{STANDARD_RIGHTS_READ | MUTANT_QUERY_STATE, STANDARD_RIGHTS_WRITE,
                                   STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, MUTEX_ALL_ACCESS};
GenericMapping const kSemaphoreMapping{STANDARD_RIGHTS_READ | SEMAPHORE_QUERY_STATE,
                                       STANDARD_RIGHTS_WRITE | SEMAPHORE_MODIFY_STATE,
                                       STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, SEMAPHORE_ALL_ACCESS};
GenericMapping const kTimerMapping{STANDARD_RIGHTS_READ | TIMER_QUERY_STATE, STANDARD_RIGHTS_WRITE | TIMER_MODIFY_STATE,
                                   STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, TIMER_ALL_ACCESS};
GenericMapping const kThreadMapping{
    STANDARD_RIGHTS_READ | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION | THREAD_QUERY_LIMITED_INFORMATION,
    STANDARD_RIGHTS_WRITE | THREAD_TERMINATE | THREAD_SUSPEND_RESUME | THREAD_SET_INFORMATION |
        THREAD_SET_LIMITED_INFORMATION | THREAD_SET_CONTEXT,
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, THREAD_ALL_ACCESS};
// Process rights: query information and read memory; the writing rights; query
// limited information; all.
GenericMapping const kProcessMapping{STANDARD_RIGHTS_READ | 0x0410, STANDARD_RIGHTS_WRITE | 0x0BEA,
                                     STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE | 0x1000, 0x001FFFFF};

void Event::SetLocked()
{
    m_signalled = true;
    ReleaseWaiters();
}

// Only threads already waiting can get the event; one that arrives later finds it unsignalled.
void Event::PulseLocked()
{
    m_signalled = true;
    ReleaseWaiters();
    m_signalled = false;
}

bool Event::Satisfy(Thread&)
{
    // An auto-reset event is used up by the first wait it satisfies; a manual one stays set for
    // the rest.
    if (!m_manual)
        m_signalled = false;
    return false;
}

Mutex::Mutex(Thread* initialOwner)
{
    if (initialOwner) {
        m_owner = initialOwner;
        m_count = 1;
        initialOwner->ownedMutexes.push_back(this);
    }
}

// Takes the dispatcher lock, which isn't recursive, so dropping the last reference while holding
// it would deadlock.
Mutex::~Mutex()
{
    std::lock_guard lock(DispatcherLock());
    if (m_owner)
        Disown();
}

// Needs an owner. The mutex is in its owner's list exactly once, however often it was acquired, so
// one erase is enough.
void Mutex::Disown()
{
    auto& owned = m_owner->ownedMutexes;
    owned.erase(std::find(owned.begin(), owned.end(), this));
    m_owner = nullptr;
    m_count = 0;
}

bool Mutex::IsSignalledFor(Thread const* waiter) const { return m_owner == nullptr || m_owner == waiter; }

bool Mutex::Satisfy(Thread& waiter)
{
    // The owner never blocks on its own mutex; each further wait adds a level that needs its own
    // release.
    if (m_owner == &waiter) {
        ++m_count;
        return false;
    }
    m_owner = &waiter;
    m_count = 1;
    waiter.ownedMutexes.push_back(this);
    bool const abandoned = m_abandoned;
    // Only the first owner after the abandonment is told of it.
    m_abandoned = false;
    return abandoned;
}

DWORD Mutex::ReleaseLocked(Thread& caller)
{
    if (m_owner != &caller)
        return ERROR_NOT_OWNER;
    // After three acquisitions the first two releases only lower the count; the third frees the
    // mutex and lets a waiter in.
    if (--m_count == 0) {
        Disown();
        ReleaseWaiters();
    }
    return ERROR_SUCCESS;
}

// Gives the mutex up whatever its count. The flag has to be set before ReleaseWaiters, as the next
// owner may take the mutex in that call.
void Mutex::AbandonLocked()
{
    Disown();
    m_abandoned = true;
    ReleaseWaiters();
}

DWORD Semaphore::ReleaseLocked(LONG count, LONG* previous)
{
    // Subtracting avoids the overflow that adding could cause. With a maximum of 10 and a count of
    // 8, releasing 3 fails as 3 > 2, and neither the count nor previous is touched.
    if (count > m_maximum - m_count)
        return ERROR_TOO_MANY_POSTS;
    if (previous)
        *previous = m_count;
    m_count += count;
    ReleaseWaiters();
    return ERROR_SUCCESS;
}

namespace {

// Every timer of the process, under the dispatcher lock, for the moves of the
// test clock.
std::unordered_set<Timer*>& Timers()
{
    static auto* timers = new std::unordered_set<Timer*>;
    return *timers;
}

} // namespace

Timer::Timer(bool manualReset) : m_manual(manualReset)
{
    std::lock_guard lock(DispatcherLock());
    Timers().insert(this);
}

Timer::~Timer()
{
    std::lock_guard lock(DispatcherLock());
    Timers().erase(this);
}

// Timers have no thread of their own, so after a move of the test clock their waiters must be
// offered the timer again; the check calls Advance, which reads the new time.
void Timer::TestClockMoved()
{
    std::lock_guard lock(DispatcherLock());
    for (Timer* t : Timers()) {
        if (t->m_active && t->m_testClock)
            t->ReleaseWaiters();
    }
}

std::size_t Timer::TestClockWaiters()
{
    std::lock_guard lock(DispatcherLock());
    std::size_t count = 0;
    for (Timer const* t : Timers()) {
        if (t->m_active && t->m_testClock)
            count += t->WaiterCount();
    }
    return count;
}

// Brings the timer up to date when it is looked at. A one-shot timer goes inactive once it fires,
// but stays signalled until a wait takes it or it is set again.
void Timer::Advance() const
{
    if (!m_active)
        return;
    std::int64_t const now = m_testClock ? platform::TimerClockNow() : MonotonicNow();
    if (now < m_due)
        return;
    m_signalled = true;
    // The next due time keeps to the original rhythm. With due 100, period 30 and now 170, (70 /
    // 30 + 1) * 30 = 90 is added, giving 190.
    if (m_period > 0) {
        // Periods that passed unobserved fire once, as a signal is only a state.
        m_due += ((now - m_due) / m_period + 1) * m_period;
    } else {
        m_active = false;
    }
}

bool Timer::IsSignalledFor(Thread const*) const
{
    Advance();
    return m_signalled;
}

bool Timer::Satisfy(Thread&)
{
    if (!m_manual)
        m_signalled = false;
    return false;
}

void Timer::SetLocked(std::int64_t due, std::int64_t period, bool testClock)
{
    m_testClock = testClock;
    // Setting the timer again clears a signal that no wait has taken.
    m_signalled = false;
    m_active = true;
    m_due = due;
    m_period = period;
    // A due time already past fires at once, so the new fields must be in place before this call.
    ReleaseWaiters();
    // Sleepers computed their wake-up from the old due time.
    WakeWaiters();
}

} // namespace platform::kernel
