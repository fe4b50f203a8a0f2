#pragma once
// Locks that do nothing, for code that takes a lock where none is wanted.

#include "ko/lock.h"

namespace qe {

class CDummyLockObject : public ILock {
public:
    bool Lock(unsigned int) override { return true; }
    void Lock() override {}
    void Unlock() override {}
};

class CDummyMultiLockObject : public IMultiLock {
public:
    bool Lock(unsigned int) override { return true; }
    void Lock() override {}
    void Unlock() override {}
    bool ReadLock(unsigned int) override { return true; }
    void ReadLock() override {}
    bool WriteLock(unsigned int) override { return true; }
    void WriteLock() override {}
};

} // namespace qe
