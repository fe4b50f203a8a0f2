#pragma once
// Test helper: closes a kernel handle at the end of a scope.

#include "platform/handles.h"

class HandleGuard {
public:
    explicit HandleGuard(HANDLE h = nullptr) : m_handle(h) {}
    ~HandleGuard()
    {
        if (m_handle)
            CloseHandle(m_handle);
    }
    HandleGuard(HandleGuard&& other) noexcept : m_handle(other.m_handle) { other.m_handle = nullptr; }
    HandleGuard(HandleGuard const&) = delete;
    HandleGuard& operator=(HandleGuard const&) = delete;
    HANDLE get() const { return m_handle; }
    operator HANDLE() const { return m_handle; }

private:
    HANDLE m_handle;
};
