#pragma once
// Kernel locks that a suspension waits for: a thread asked to hold while it is
// inside one is held right after it leaves the last, so a held thread never
// keeps other threads out of the kernel.

#include <shared_mutex>

namespace platform::kernel {

void EnterHoldSafeRegion() noexcept;
// Holds the thread here when a suspension came while it was inside.
void LeaveHoldSafeRegion() noexcept;

template <class M>
class HoldSafe {
public:
    void lock()
    {
        EnterHoldSafeRegion();
        m_lock.lock();
    }
    bool try_lock()
    {
        EnterHoldSafeRegion();
        if (m_lock.try_lock())
            return true;
        LeaveHoldSafeRegion();
        return false;
    }
    void unlock()
    {
        m_lock.unlock();
        LeaveHoldSafeRegion();
    }
    // Lets go of the lock and runs after() before a hold may come.
    template <class F>
    void UnlockThen(F&& after)
    {
        m_lock.unlock();
        after();
        LeaveHoldSafeRegion();
    }
    void lock_shared()
        requires requires(M& m) { m.lock_shared(); }
    {
        EnterHoldSafeRegion();
        m_lock.lock_shared();
    }
    void unlock_shared()
        requires requires(M& m) { m.unlock_shared(); }
    {
        m_lock.unlock_shared();
        LeaveHoldSafeRegion();
    }

private:
    M m_lock;
};

} // namespace platform::kernel
