#pragma once
// A worker thread with a stop request. A thread class implements ThreadMain,
// which polls IsStopRequested; its owner starts it with Create and ends it
// with Stop. The body runs on the derived object, so a derived class stops
// its thread in its own destructor; the destructor here can only stop a body
// that no longer touches the derived part.

#include "platform/security_attributes.h"
#include "vtbase/win32_critical_section.h"
#include "vtbase/win32_event.h"
#include "vtbase/win32_handle.h"

namespace VtBase {

class CWin32Thread : public CWin32Handle {
public:
    CWin32Thread();
    // Asks the thread to stop, waits for it (handling the caller's messages)
    // and terminates it when it ends with a code other than 0.
    ~CWin32Thread() override;

    bool IsValid() const override;

    // The thread's body; its result is the thread's exit code.
    virtual DWORD ThreadMain() = 0;
    // Starts the thread (suspended when asked) with the parameter; resets the
    // stop request. A thread handle this object held is closed first. False
    // when no thread could be made.
    virtual bool Create(void* parameter, bool suspended, LPSECURITY_ATTRIBUTES attributes);
    // Asks the thread to stop and waits for it, handling the caller's
    // messages; one that has not ended with 0 by then is terminated (after
    // 1 ms more). The parameter is cleared.
    virtual void Stop(DWORD milliseconds);
    // Waits for the thread for the time and terminates one still running with
    // exit code 0 (the result of TerminateThread); otherwise the wait's result,
    // 0 without a thread.
    virtual DWORD Terminate(DWORD milliseconds);
    // SuspendThread's result.
    virtual DWORD Suspend();
    // ResumeThread's result for a thread this object suspended or created
    // suspended; 0, and no call, for one that runs.
    virtual DWORD Resume();
    virtual int GetPriority();
    virtual BOOL SetPriority(int priority);
    // True without a thread (its creation failed); otherwise whether the stop
    // request is there, after waiting for it at most 2 ms.
    virtual bool IsStopRequested();

    // Without pumping: the wait's result. With pumping: the caller's messages
    // are handled while it waits, each new message starting the time again;
    // the result is the thread's exit code (STILL_ACTIVE when the time ran
    // out), or 0 when a WM_QUIT arrived, which is posted again for the
    // caller's own loop. 0 without a thread.
    DWORD Wait(bool pumpMessages, DWORD milliseconds);

    DWORD GetThreadId() const { return m_threadId; }

protected:
    // The value given to Create, until Stop clears it.
    void* GetParameter();

private:
    static DWORD Entry(void* self);
    // Wait with pumping that, after a WM_QUIT, goes on waiting without it.
    DWORD WaitToEnd(DWORD milliseconds);

    DWORD m_threadId = 0;
    CWin32Event m_stopEvent;
    CWin32CriticalSection m_lock;
    void* m_parameter = nullptr;
    // Set while the thread is held by this object (created suspended or
    // suspended through it) and Resume may let it go.
    bool m_suspended = false;
};

} // namespace VtBase
