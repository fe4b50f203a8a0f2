#pragma once
// An event object. Unlike the other holders, an event without a handle holds
// null.

#include "platform/security_attributes.h"
#include "vtbase/win32_handle.h"

namespace VtBase {

class CWin32Event : public CWin32Handle {
public:
    explicit CWin32Event(bool manualReset);
    ~CWin32Event() override;

    HANDLE Detach() override;
    bool IsValid() const override;
    void Close() override;

    // ResetEvent: 1 (the call's success value) on success, else the Win32
    // code. Mind that Set gives 0 on success.
    virtual DWORD Reset();
    // Creates the event, or opens the event of that name when one exists (its
    // own reset kind and state stay; the last error is then
    // ERROR_ALREADY_EXISTS). 0 on success, else the Win32 code, for example
    // for a name that another kind of object holds.
    virtual DWORD Create(bool initialState, wchar_t const* name, LPSECURITY_ATTRIBUTES attributes);
    // Create, raising its failure.
    virtual void Create_Ex(bool initialState, wchar_t const* name, LPSECURITY_ATTRIBUTES attributes);

    // Opens an existing named event; 0 or the Win32 code.
    DWORD Open(wchar_t const* name, DWORD desiredAccess);
    // 0 or the Win32 code.
    DWORD Set();
    // The wait's result.
    DWORD Wait(DWORD milliseconds);

    bool IsManualReset() const { return m_manualReset; }

private:
    bool m_manualReset;
};

} // namespace VtBase
