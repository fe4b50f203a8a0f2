#include "ko/critical_section.h"

#include "ko/exceptions.h"

TCriticalSection::TCriticalSection() { InitializeCriticalSection(this); }

TCriticalSection::TCriticalSection(TCriticalSection const&) : ILock(), CRITICAL_SECTION() { InitializeCriticalSection(this); }

TCriticalSection::~TCriticalSection() { DeleteCriticalSection(this); }

bool TCriticalSection::Lock(unsigned int)
{
    // Callers read this place from the named values; the line is fixed.
    throw ENotImplemented("TCriticalSection::Lock", __FILE__, 18);
}

void TCriticalSection::Lock() { EnterCriticalSection(this); }

void TCriticalSection::Unlock() { LeaveCriticalSection(this); }
