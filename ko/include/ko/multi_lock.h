#pragma once
// The reader/writer lock: many readers or one writer; owners re-enter, the
// only reader may upgrade, and a second concurrent upgrade is refused as a
// dead-lock. Its kernel events are made only when somebody first waits.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ko/lock.h"
#include "platform/types.h"

class TMultiLock : public virtual IMultiLockEx {
public:
    TMultiLock();
    TMultiLock(TMultiLock const&) = delete;
    TMultiLock& operator=(TMultiLock const&) = delete;
    virtual ~TMultiLock();

    // As a plain lock it is a write lock.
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

    // For example "locked_read, 1200:R,1304:R, 1 r->w waiters".
    std::string GetStatusText();

private:
    enum class Wait { Retry, Timeout };
    struct Deadline;

    bool write(std::uint32_t owner, DWORD milliseconds);
    bool read(std::uint32_t owner, DWORD milliseconds);
    bool writeDetached(DWORD milliseconds);
    bool readDetached(DWORD milliseconds);
    void unlock(std::uint32_t owner);

    // Releases never run queued calls: an interrupt thrown out of an unlock
    // (often called from a destructor) would end the process.
    void takeInner(std::uint32_t owner, bool alertable = true);
    void releaseInner();
    void addEntry(std::uint32_t entry);
    int countOf(std::uint32_t owner) const;
    bool allOf(std::uint32_t owner) const;
    bool singleOwner() const;
    void setSignals(std::uint32_t bits);
    void clearSignals(std::uint32_t bits);
    void applySignals(std::uint32_t changed);
    Wait waitFor(std::uint32_t bits, Deadline const& deadline, std::uint32_t owner);
    std::string statusLocked() const;

    std::atomic<std::int32_t> m_inner{-1};
    std::uint32_t* m_entries;
    std::uint32_t m_builtin[2] = {0, 0};
    std::unique_ptr<std::uint32_t[]> m_grown;
    std::int32_t m_count = 0;
    std::int32_t m_capacity = 2;
    HANDLE m_readers = nullptr; // bit 8: readers may proceed
    HANDLE m_single = nullptr;  // bit 4: all entries belong to one owner
    HANDLE m_free = nullptr;    // bit 2: the lock became free
    std::uint32_t m_signals = 2;
    // The signal bits the events were last set to. With nobody waiting the
    // events are left as they are and brought in line by the next waiter,
    // so an uncontended lock and unlock touch no kernel object.
    std::uint32_t m_eventSignals = 0;
    std::atomic<std::int32_t> m_waiters{0};
    std::int32_t m_state = 0;
    std::atomic<std::int32_t> m_upgradeWaiters{0};
};
