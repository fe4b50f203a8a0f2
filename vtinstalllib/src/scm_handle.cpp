#include "vtinstalllib/scm_handle.h"

void CScmHandle::Attach(SC_HANDLE handle)
{
    Close();
    m_handle = handle;
}

SC_HANDLE CScmHandle::Detach()
{
    SC_HANDLE const handle = m_handle;
    m_handle = nullptr;
    return handle;
}

void CScmHandle::Close()
{
    if (m_handle != nullptr)
        CloseServiceHandle(m_handle);
    m_handle = nullptr;
}

CScm::CScm(DWORD access) : CScmHandle(OpenSCManagerW(nullptr, nullptr, access)) {}

CComInitGuard::CComInitGuard() : m_result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}

CComInitGuard::~CComInitGuard()
{
    if (m_result == S_OK || m_result == S_FALSE)
        CoUninitialize();
}
