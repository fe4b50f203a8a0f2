#pragma once
// Locks and timers over kernel objects: mutex, semaphore, waitable timer.

#include "ko/handle.h"
#include "ko/lock.h"

// A re-entrant mutex; its waits are alertable so a thread can be interrupted.
class TMutex : public ILock, public THandle {
public:
    TMutex();
    // True when obtained, also when its previous owner ended holding it.
    bool Lock(unsigned int milliseconds) override;
    void Lock() override;
    void Unlock() override;
};

class TSemaphore : public ILock, public THandle {
public:
    static constexpr LONG kMaximumCount = 1000000;
    explicit TSemaphore(int initialCount = 0);
    // True only when a count was taken.
    bool Lock(unsigned int milliseconds) override;
    void Lock() override;
    void Unlock() override;
    // Releases that many counts; returns the count before.
    LONG ReleaseSemaphore(LONG count);
};

class TWaitableTimer : public THandle {
public:
    explicit TWaitableTimer(bool manualReset);
    // Fires milliseconds from now, then every period milliseconds (0: once).
    void SetTimer(ULONG milliseconds, LONG period);
    void CancelTimer();
};
