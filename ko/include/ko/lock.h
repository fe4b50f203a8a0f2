#pragma once
// The lock interfaces of the whole system and their scope guards.

class ILock {
public:
    // Takes the lock within the time limit (milliseconds); false when it passed.
    virtual bool Lock(unsigned int milliseconds) = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

protected:
    ~ILock() = default;
};

// A reader/writer lock: many readers or one writer.
class IMultiLock : public ILock {
public:
    using ILock::Lock;
    virtual bool ReadLock(unsigned int milliseconds) = 0;
    virtual void ReadLock() = 0;
    virtual bool WriteLock(unsigned int milliseconds) = 0;
    virtual void WriteLock() = 0;

protected:
    ~IMultiLock() = default;
};

// Adds locks held by no thread: any thread may release them, none re-enters.
class IMultiLockEx : public IMultiLock {
public:
    virtual bool ReadLockDetached(unsigned int milliseconds) = 0;
    virtual void ReadLockDetached() = 0;
    virtual bool WriteLockDetached(unsigned int milliseconds) = 0;
    virtual void WriteLockDetached() = 0;
    virtual void UnlockDetached() = 0;

protected:
    ~IMultiLockEx() = default;
};

// Holds a lock for the life of a block.
class TLock {
public:
    explicit TLock(ILock& lock) : m_lock(&lock) { m_lock->Lock(); }
    explicit TLock(ILock* lock) : m_lock(lock) { m_lock->Lock(); }
    explicit TLock(ILock const& lock) : TLock(const_cast<ILock&>(lock)) {}
    explicit TLock(ILock const* lock) : TLock(const_cast<ILock*>(lock)) {}
    TLock(TLock const&) = delete;
    TLock& operator=(TLock const&) = delete;
    ~TLock() { Unlock(); }

    void Unlock()
    {
        if (m_lock) {
            ILock* const lock = m_lock;
            m_lock = nullptr;
            lock->Unlock();
        }
    }

private:
    ILock* m_lock;
};

// Holds a reader/writer lock in read (0) or write (1) mode for a block.
class TMultiLockGuard {
public:
    enum Mode { Read = 0, Write = 1 };
    TMultiLockGuard(IMultiLock* lock, int mode) : m_lock(lock)
    {
        if (mode == Write)
            m_lock->WriteLock();
        else
            m_lock->ReadLock();
    }
    TMultiLockGuard(IMultiLock& lock, int mode) : TMultiLockGuard(&lock, mode) {}
    TMultiLockGuard(TMultiLockGuard const&) = delete;
    TMultiLockGuard& operator=(TMultiLockGuard const&) = delete;
    ~TMultiLockGuard() { m_lock->Unlock(); }

private:
    IMultiLock* m_lock;
};
