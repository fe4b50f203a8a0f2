#pragma once
// A multi-lock front that measures how long the lock is held and how long it
// is free, in performance-counter ticks.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "ko/lock.h"

class TTimedLock : public IMultiLockEx {
public:
    // The multi-lock must outlive this object.
    explicit TTimedLock(IMultiLockEx& inner);
    TTimedLock(TTimedLock const&) = delete;
    TTimedLock& operator=(TTimedLock const&) = delete;
    virtual ~TTimedLock() = default;

    bool Lock(unsigned int milliseconds) override;
    void Lock() override;
    void Unlock() override;
    bool ReadLock(unsigned int milliseconds) override;
    void ReadLock() override;
    bool WriteLock(unsigned int milliseconds) override;
    void WriteLock() override;
    bool ReadLockDetached(unsigned int milliseconds) override;
    void ReadLockDetached() override;
    bool WriteLockDetached(unsigned int milliseconds) override;
    void WriteLockDetached() override;
    void UnlockDetached() override;

    // Totals so far, in performance-counter ticks; a period still running is not included.
    long long BusyTicks() const;
    long long IdleTicks() const;
    long holders() const { return m_holders.load(); }

private:
    void taken(std::uint32_t owner);
    void released(std::uint32_t owner);

    ILock* m_lock;
    IMultiLock* m_multi;
    IMultiLockEx* m_ex;
    std::atomic<long> m_holders{0};
    mutable std::mutex m_mutex; // transitions and the per-owner holds
    long long m_lastTransition;
    long long m_busy = 0;
    long long m_idle = 0;
    // Holds taken through this object, per owner (0: detached). A release
    // that the inner lock ignores, because the owner holds nothing, must not
    // count as one.
    std::map<std::uint32_t, long> m_holds;
};
