#include "ko/timed_lock.h"

#include "lock_owner.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace {

long long Now()
{
    LARGE_INTEGER count{};
    QueryPerformanceCounter(&count);
    return count.QuadPart;
}

std::uint32_t Owner() { return GetCurrentThreadId() & 0x7FFFFFFFu; }
using ko::detail::kDetached;

} // namespace

TTimedLock::TTimedLock(IMultiLockEx& inner)
    : m_lock(&inner), m_multi(&inner), m_ex(&inner), m_lastTransition(Now())
{
}

void TTimedLock::taken(std::uint32_t owner)
{
    std::lock_guard lock(m_mutex);
    ++m_holds[owner];
    if (++m_holders == 1) {
        long long const now = Now();
        m_idle += now - m_lastTransition;
        m_lastTransition = now;
    }
}

void TTimedLock::released(std::uint32_t owner)
{
    std::lock_guard lock(m_mutex);
    auto const it = m_holds.find(owner);
    if (it == m_holds.end())
        return;
    if (--it->second == 0)
        m_holds.erase(it);
    if (--m_holders == 0) {
        long long const now = Now();
        m_busy += now - m_lastTransition;
        m_lastTransition = now;
    }
}

bool TTimedLock::Lock(unsigned int milliseconds)
{
    if (!m_lock->Lock(milliseconds))
        return false;
    taken(Owner());
    return true;
}

void TTimedLock::Lock()
{
    m_lock->Lock();
    taken(Owner());
}

void TTimedLock::Unlock()
{
    m_lock->Unlock();
    released(Owner());
}

bool TTimedLock::ReadLock(unsigned int milliseconds)
{
    if (!m_multi->ReadLock(milliseconds))
        return false;
    taken(Owner());
    return true;
}

void TTimedLock::ReadLock()
{
    m_multi->ReadLock();
    taken(Owner());
}

bool TTimedLock::WriteLock(unsigned int milliseconds)
{
    if (!m_multi->WriteLock(milliseconds))
        return false;
    taken(Owner());
    return true;
}

void TTimedLock::WriteLock()
{
    m_multi->WriteLock();
    taken(Owner());
}

bool TTimedLock::ReadLockDetached(unsigned int milliseconds)
{
    if (!m_ex->ReadLockDetached(milliseconds))
        return false;
    taken(kDetached);
    return true;
}

void TTimedLock::ReadLockDetached()
{
    m_ex->ReadLockDetached();
    taken(kDetached);
}

bool TTimedLock::WriteLockDetached(unsigned int milliseconds)
{
    if (!m_ex->WriteLockDetached(milliseconds))
        return false;
    taken(kDetached);
    return true;
}

void TTimedLock::WriteLockDetached()
{
    m_ex->WriteLockDetached();
    taken(kDetached);
}

void TTimedLock::UnlockDetached()
{
    m_ex->UnlockDetached();
    released(kDetached);
}

long long TTimedLock::BusyTicks() const
{
    std::lock_guard lock(m_mutex);
    return m_busy;
}

long long TTimedLock::IdleTicks() const
{
    std::lock_guard lock(m_mutex);
    return m_idle;
}
