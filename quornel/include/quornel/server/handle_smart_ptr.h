#pragma once
// A reference-counted holder of one kernel handle, closed with the last
// reference. The server hands each request's caller token to its handlers in
// one, as the object value of the "vq:UserToken" header.

#include "ko/smart_ptr.h"
#include "platform/handles.h"
#include "platform/types.h"

namespace qe {

class CHandleSmartPtr : public virtual SmartPtrObj {
public:
    // Takes the handle over; a null handle makes an empty holder.
    explicit CHandleSmartPtr(HANDLE handle) noexcept : m_handle(handle) {}
    CHandleSmartPtr(CHandleSmartPtr const&) = delete;
    CHandleSmartPtr& operator=(CHandleSmartPtr const&) = delete;
    ~CHandleSmartPtr() override
    {
        if (m_handle)
            ::CloseHandle(m_handle);
    }

    HANDLE GetHandle() const noexcept { return m_handle; }

private:
    HANDLE const m_handle;
};

} // namespace qe
