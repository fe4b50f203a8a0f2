#pragma once
// The Begin/End style of the messaging runtime's exchanges. A Begin call
// returns an IAsyncHandle at once; when the transport reports completion, the
// operation signals its completion event and then runs the caller's callback
// (at most once, on the reporting thread, with no lock of ours held); an End
// call waits for the event within the operation's limit.
//
// CAsyncOperation is the core the channels inherit. Their transport callbacks
// store the result or error under their own lock, call SetCompleted and then
// Invoke the embedded invoker; their End calls EndOperation and then hand out
// what was stored, so a waiter that wakes sees the final result.

#include <cstdint>

#include "ko/critical_section.h"
#include "ko/handle.h"
#include "ko/smart_ptr.h"
#include "qe/delegate.h"
#include "qe/service.h"

namespace velix {

struct IAsyncHandle : virtual SmartPtrObj {
    // The state object given to the Begin call; may be empty.
    virtual SmartPtr<SmartPtrObj> GetAsyncState() = 0;
    // Returns once the operation is complete; raises the invalid-operation
    // error when its limit passes first.
    virtual void WaitCompleted() = 0;
};

// Handlers receive the handle of the finished operation.
using AsyncCallback = qe::CDelegate<void(SmartPtr<IAsyncHandle>)>;

namespace network {

// Holds one Begin call's callback, handle and state, and runs the callback
// at most once per arming.
class CAsyncCallbackInvoker : public qe::IDisposable {
public:
    CAsyncCallbackInvoker();
    CAsyncCallbackInvoker(CAsyncCallbackInvoker const&) = delete;
    CAsyncCallbackInvoker& operator=(CAsyncCallbackInvoker const&) = delete;
    ~CAsyncCallbackInvoker() override;

    // A copy of the callback's handlers, the handle and the state; a new
    // arming may run again.
    void Arm(AsyncCallback const& callback, SmartPtr<IAsyncHandle> const& handle, SmartPtr<SmartPtrObj> const& state);
    // The first call after an arming hands the handle to the callback, outside
    // the lock; later calls do nothing. A callback emptied meanwhile runs
    // nothing; its other errors pass to the caller.
    void Invoke();
    SmartPtr<SmartPtrObj> GetAsyncState();
    // Empties the callback and lets go of the handle and the state.
    void Dispose() override;

private:
    TCriticalSection m_lock;
    bool m_invoked;
    AsyncCallback m_callback;
    SmartPtr<SmartPtrObj> m_state;
    SmartPtr<IAsyncHandle> m_handle;
};

class CAsyncOperation : public IAsyncHandle {
public:
    // The wait limit in milliseconds; -1 waits without end, 0 tests once.
    explicit CAsyncOperation(std::int32_t waitLimit);
    CAsyncOperation(CAsyncOperation const&) = delete;
    CAsyncOperation& operator=(CAsyncOperation const&) = delete;
    ~CAsyncOperation() override;

    SmartPtr<SmartPtrObj> GetAsyncState() override;
    void WaitCompleted() override;

    // Arms the invoker with the callback, this object as the handle and the
    // state; returns the handle.
    SmartPtr<IAsyncHandle> BeginOperation(AsyncCallback const& callback, SmartPtr<SmartPtrObj> const& state);
    // Refuses a handle that is not this object without waiting; otherwise
    // waits and, whatever the wait gave, disarms the invoker.
    void EndOperation(SmartPtr<IAsyncHandle> const& handle);
    void SetCompleted();
    void ResetCompleted();

    std::int32_t GetWaitLimit() const { return m_waitLimit; }

protected:
    CAsyncCallbackInvoker m_invoker;

private:
    TEvent m_completed;
    std::int32_t const m_waitLimit;
};

} // namespace network
} // namespace velix
