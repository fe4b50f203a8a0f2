#pragma once
// The lock used almost everywhere: a re-entrant critical section.

#include "ko/lock.h"
#include "platform/critical_section.h"

class TCriticalSection : public ILock, public CRITICAL_SECTION {
public:
    TCriticalSection();
    // A copy gets a critical section of its own.
    TCriticalSection(TCriticalSection const&);
    TCriticalSection& operator=(TCriticalSection const&) { return *this; }
    virtual ~TCriticalSection();

    // Not supported: raises ENotImplemented and leaves the section unlocked.
    bool Lock(unsigned int milliseconds) override;
    void Lock() override;
    void Unlock() override;
};
