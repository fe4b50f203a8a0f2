#pragma once
// Holders of kernel handles and the thin event wrapper.

#include "platform/types.h"

// Holds one kernel handle; an empty holder holds the invalid-handle value.
// A copy holds a duplicate of the handle (same access, not inheritable), so
// each holder closes its own; a failing duplication raises ESystemException.
// An empty holder copies as it is.
class THandle {
public:
    THandle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : m_handle(handle) {}
    THandle(THandle const& other);
    THandle& operator=(THandle const& other);
    THandle(THandle&& other) noexcept : m_handle(other.m_handle) { other.m_handle = INVALID_HANDLE_VALUE; }
    THandle& operator=(THandle&& other) noexcept;
    ~THandle();

    bool IsValidHandle() const noexcept { return m_handle && m_handle != INVALID_HANDLE_VALUE; }
    // Closes the handle (a failure raises ESystemException); the holder is empty afterwards.
    void CloseHandle();
    void Close() { CloseHandle(); }
    // The platform's wait: 0 signalled, 128 abandoned, 192 woken by a queued call,
    // 258 time-out; a failed wait raises ESystemException.
    DWORD WaitForSingleObject(DWORD milliseconds, int alertable) const;

    HANDLE GetHandle() const noexcept { return m_handle; }
    operator HANDLE() const noexcept { return m_handle; }
    // Hands the handle over; the holder is empty afterwards.
    HANDLE Detach() noexcept
    {
        HANDLE const h = m_handle;
        m_handle = INVALID_HANDLE_VALUE;
        return h;
    }
    // Takes ownership of the handle, closing the one held before.
    void Attach(HANDLE handle);
    void AttachHandle(HANDLE handle) { Attach(handle); }

protected:
    HANDLE m_handle;
};

class TEvent : public THandle {
public:
    TEvent(bool manualReset, bool initiallySignalled);
    // True when the event was signalled within the time (not alertable).
    bool Signaled(int milliseconds) const;
    void SetEvent();
    void Set() { SetEvent(); }
    void ResetEvent();
    void Reset() { ResetEvent(); }
};
