#pragma once
// The lock interfaces of the whole system.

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
