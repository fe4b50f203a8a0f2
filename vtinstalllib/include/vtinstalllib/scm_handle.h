#pragma once
// Owning holders of service-control handles, and the guard that keeps COM
// initialised for a scope.

#include "platform/com.h"
#include "platform/services.h"

// One service-control handle (null when empty), closed through the service
// manager when the holder ends or takes another.
class CScmHandle {
public:
    explicit CScmHandle(SC_HANDLE handle = nullptr) : m_handle(handle) {}
    virtual ~CScmHandle() { CScmHandle::Close(); }
    CScmHandle(CScmHandle const&) = delete;
    CScmHandle& operator=(CScmHandle const&) = delete;

    virtual void Attach(SC_HANDLE handle);
    virtual SC_HANDLE Detach();
    virtual SC_HANDLE GetHandle() const { return m_handle; }
    virtual SC_HANDLE GetHandle() { return m_handle; }
    virtual bool IsValid() const { return m_handle != nullptr; }
    virtual explicit operator bool() const { return IsValid(); }
    virtual void Close();

private:
    SC_HANDLE m_handle;
};

// The service manager of the local computer, opened with the access asked
// for; a failed open leaves the holder empty (IsValid false). Never raises.
class CScm : public CScmHandle {
public:
    explicit CScm(DWORD access);
};

// COM for the calling thread in the multithreaded model while the guard
// lives; undone at its end only when this guard's call initialised it (S_OK
// or S_FALSE), never after RPC_E_CHANGED_MODE.
class CComInitGuard {
public:
    CComInitGuard();
    ~CComInitGuard();
    CComInitGuard(CComInitGuard const&) = delete;
    CComInitGuard& operator=(CComInitGuard const&) = delete;

    HRESULT Result() const { return m_result; }

private:
    HRESULT m_result;
};
