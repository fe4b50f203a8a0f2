#include "ko/sync.h"

#include "ko/exceptions.h"
#include "platform/sync.h"
#include "platform/wait.h"
#include "platform/waitable_timer.h"

namespace {

HANDLE Checked(HANDLE h)
{
    if (!h)
        ThrowSystemException();
    return h;
}

} // namespace

TMutex::TMutex() : THandle(Checked(::CreateMutexW(nullptr, FALSE, nullptr))) {}

bool TMutex::Lock(unsigned int milliseconds)
{
    DWORD const r = WaitForSingleObject(milliseconds, 1);
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0;
}

void TMutex::Lock()
{
    // Queued calls (an interrupt among them) run inside the wait; then wait again.
    for (;;) {
        DWORD const r = WaitForSingleObject(INFINITE, 1);
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0)
            return;
    }
}

void TMutex::Unlock()
{
    if (!::ReleaseMutex(m_handle))
        ThrowSystemException();
}

TSemaphore::TSemaphore(int initialCount)
    : THandle(Checked(::CreateSemaphoreW(nullptr, initialCount, kMaximumCount, nullptr)))
{
}

bool TSemaphore::Lock(unsigned int milliseconds) { return WaitForSingleObject(milliseconds, 1) == WAIT_OBJECT_0; }

void TSemaphore::Lock()
{
    while (WaitForSingleObject(INFINITE, 1) != WAIT_OBJECT_0) {
    }
}

void TSemaphore::Unlock() { ReleaseSemaphore(1); }

LONG TSemaphore::ReleaseSemaphore(LONG count)
{
    LONG previous = 0;
    if (!::ReleaseSemaphore(m_handle, count, &previous))
        ThrowSystemException();
    return previous;
}

TWaitableTimer::TWaitableTimer(bool manualReset)
    : THandle(Checked(::CreateWaitableTimerW(nullptr, manualReset ? TRUE : FALSE, nullptr)))
{
}

void TWaitableTimer::SetTimer(ULONG milliseconds, LONG period)
{
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    if (!::SetWaitableTimer(m_handle, &due, period, nullptr, nullptr, FALSE))
        ThrowSystemException();
}

void TWaitableTimer::CancelTimer()
{
    if (!::CancelWaitableTimer(m_handle))
        ThrowSystemException();
}
