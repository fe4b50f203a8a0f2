#include "quornel/async_operation.h"

#include "ko/exceptions.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message_ids.h"

namespace velix::network {

CAsyncCallbackInvoker::CAsyncCallbackInvoker() : m_invoked(false), m_callback(&m_lock) {}

CAsyncCallbackInvoker::~CAsyncCallbackInvoker() = default;

void CAsyncCallbackInvoker::Arm(AsyncCallback const& callback, SmartPtr<IAsyncHandle> const& handle,
                                SmartPtr<SmartPtrObj> const& state)
{
    TLock lock(m_lock);
    m_callback = callback;
    m_handle = handle;
    m_state = state;
    m_invoked = false;
}

void CAsyncCallbackInvoker::Invoke()
{
    SmartPtr<IAsyncHandle> handle;
    {
        TLock lock(m_lock);
        if (m_invoked)
            return;
        m_invoked = true;
        handle = std::move(m_handle);
        if (m_callback.IsEmpty())
            return;
    }
    try {
        m_callback.Invoke(handle);
    } catch (qe::Guard::CEmptyDelegateException const&) {
        // An End call disarmed the callback between the check and the call.
    }
}

SmartPtr<SmartPtrObj> CAsyncCallbackInvoker::GetAsyncState()
{
    TLock lock(m_lock);
    return m_state;
}

void CAsyncCallbackInvoker::Dispose()
{
    // Released after the lock, so that a last reference to the operation
    // does not destroy this object while its lock is held.
    SmartPtr<IAsyncHandle> handle;
    SmartPtr<SmartPtrObj> state;
    {
        TLock lock(m_lock);
        m_callback.Clear();
        handle = std::move(m_handle);
        state = std::move(m_state);
    }
}

CAsyncOperation::CAsyncOperation(std::int32_t waitLimit) : m_completed(true, false), m_waitLimit(waitLimit) {}

CAsyncOperation::~CAsyncOperation() = default;

SmartPtr<SmartPtrObj> CAsyncOperation::GetAsyncState() { return m_invoker.GetAsyncState(); }

void CAsyncOperation::WaitCompleted()
{
    bool signalled = false;
    try {
        signalled = m_completed.Signaled(m_waitLimit);
    } catch (ESystemException const&) {
        // A failed wait reads as one that did not see the event.
    }
    if (!signalled)
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(velix::msg::OperationTimedOut),
                                                  QE_THROW_PLACE("velix::network::CAsyncOperation::WaitCompleted"));
}

SmartPtr<IAsyncHandle> CAsyncOperation::BeginOperation(AsyncCallback const& callback,
                                                       SmartPtr<SmartPtrObj> const& state)
{
    SmartPtr<IAsyncHandle> handle(static_cast<IAsyncHandle*>(this));
    m_invoker.Arm(callback, handle, state);
    return handle;
}

void CAsyncOperation::EndOperation(SmartPtr<IAsyncHandle> const& handle)
{
    if (handle.get() != static_cast<IAsyncHandle*>(this))
        qe::Guard::ThrowArgumentException(L"spAsyncHandle", LoadResourceString(velix::msg::ForeignAsyncHandle),
                                          QE_THROW_PLACE("velix::network::CAsyncOperation::EndOperation"));
    try {
        handle->WaitCompleted();
    } catch (...) {
        m_invoker.Dispose();
        throw;
    }
    m_invoker.Dispose();
}

void CAsyncOperation::SetCompleted() { m_completed.SetEvent(); }

void CAsyncOperation::ResetCompleted() { m_completed.ResetEvent(); }

} // namespace velix::network
