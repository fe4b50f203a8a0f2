#include "platform/critical_section.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Broken(char const* what)
{
    // A critical section that cannot be used leaves no safe way on.
    std::fprintf(stderr, "critical section: %s failed\n", what);
    std::abort();
}

} // namespace

void InitializeCriticalSection(CRITICAL_SECTION* section)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (pthread_mutex_init(&section->mutex, &attributes) != 0)
        Broken("initialisation");
    pthread_mutexattr_destroy(&attributes);
}

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD)
{
    InitializeCriticalSection(section);
    return TRUE;
}

void DeleteCriticalSection(CRITICAL_SECTION* section) { pthread_mutex_destroy(&section->mutex); }

void EnterCriticalSection(CRITICAL_SECTION* section)
{
    if (pthread_mutex_lock(&section->mutex) != 0)
        Broken("entering");
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* section)
{
    return pthread_mutex_trylock(&section->mutex) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(CRITICAL_SECTION* section) { pthread_mutex_unlock(&section->mutex); }
