#include "ko/handle.h"

#include <utility>

#include "ko/exceptions.h"
#include "platform/handles.h"
#include "platform/sync.h"
#include "platform/wait.h"

namespace {

HANDLE Duplicate(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return handle;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        ThrowSystemException();
    return copy;
}

} // namespace

THandle::THandle(THandle const& other) : m_handle(Duplicate(other.m_handle)) {}

THandle& THandle::operator=(THandle const& other)
{
    if (this != &other) {
        // The duplicate is made first, so a failure leaves this holder as it was.
        THandle copy(other);
        std::swap(m_handle, copy.m_handle);
    }
    return *this;
}

THandle& THandle::operator=(THandle&& other) noexcept
{
    if (this != &other) {
        if (IsValidHandle())
            ::CloseHandle(m_handle);
        m_handle = other.m_handle;
        other.m_handle = INVALID_HANDLE_VALUE;
    }
    return *this;
}

THandle::~THandle()
{
    if (IsValidHandle())
        ::CloseHandle(m_handle);
}

void THandle::CloseHandle()
{
    if (!::CloseHandle(m_handle))
        ThrowSystemException();
    m_handle = INVALID_HANDLE_VALUE;
}

DWORD THandle::WaitForSingleObject(DWORD milliseconds, int alertable) const
{
    DWORD const result = ::WaitForSingleObjectEx(m_handle, milliseconds, alertable ? TRUE : FALSE);
    if (result == WAIT_FAILED)
        ThrowSystemException();
    return result;
}

void THandle::Attach(HANDLE handle)
{
    if (IsValidHandle())
        CloseHandle();
    m_handle = handle;
}

TEvent::TEvent(bool manualReset, bool initiallySignalled)
    : THandle(::CreateEventW(nullptr, manualReset ? TRUE : FALSE, initiallySignalled ? TRUE : FALSE, nullptr))
{
    if (!m_handle)
        ThrowSystemException();
}

bool TEvent::Signaled(int milliseconds) const
{
    return WaitForSingleObject(static_cast<DWORD>(milliseconds), 0) == WAIT_OBJECT_0;
}

void TEvent::SetEvent()
{
    if (!::SetEvent(m_handle))
        ThrowSystemException();
}

void TEvent::ResetEvent()
{
    if (!::ResetEvent(m_handle))
        ThrowSystemException();
}
