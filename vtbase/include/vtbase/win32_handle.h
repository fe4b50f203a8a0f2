#pragma once
// The agent's owning holder of one kernel handle, the base of its event, file,
// thread and process objects. The plain operations of these objects return a
// Win32 code (0 for success) and never throw; those named _Ex raise CVtError
// instead.

#include <string>

#include "platform/types.h"

namespace VtBase {

class CWin32Handle {
public:
    // Owns the handle (INVALID_HANDLE_VALUE for none).
    explicit CWin32Handle(HANDLE handle = INVALID_HANDLE_VALUE);
    // Closes the handle it owns.
    virtual ~CWin32Handle();
    CWin32Handle(CWin32Handle const&) = delete;
    CWin32Handle& operator=(CWin32Handle const&) = delete;

    // Closes what it holds, then keeps the handle.
    virtual void Attach(HANDLE handle);
    // Gives the handle away without closing it; the object then holds none.
    virtual HANDLE Detach();
    virtual operator HANDLE() const;
    virtual HANDLE GetHandle() const;
    virtual bool IsValid() const;
    virtual operator bool() const;
    virtual void Close();
    // Reserved; does nothing.
    virtual void Reserved();

    // The name the object was last created or opened with (event name, file path).
    std::wstring const& GetName() const { return m_name; }

protected:
    HANDLE m_handle;
    std::wstring m_name;
    bool m_owned;
};

} // namespace VtBase
