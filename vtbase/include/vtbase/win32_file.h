#pragma once
// A file opened with CreateFileW.

#include "platform/security_attributes.h"
#include "vtbase/win32_handle.h"

namespace VtBase {

class CWin32File : public CWin32Handle {
public:
    explicit CWin32File(HANDLE handle = INVALID_HANDLE_VALUE);

    // Closes what it holds and opens the path (kept as the name, also when the
    // open fails). 0 or the Win32 code; CREATE_ALWAYS and OPEN_ALWAYS over an
    // existing file succeed.
    DWORD Open(wchar_t const* path, DWORD desiredAccess, DWORD creationDisposition, DWORD shareMode,
               LPSECURITY_ATTRIBUTES attributes, DWORD flagsAndAttributes, HANDLE templateFile);
    void Open_Ex(wchar_t const* path, DWORD desiredAccess, DWORD creationDisposition, DWORD shareMode,
                 LPSECURITY_ATTRIBUTES attributes, DWORD flagsAndAttributes, HANDLE templateFile);

    // Writes all the bytes: 0, the Win32 code of a failed write, or
    // ERROR_WRITE_FAULT when the write took fewer bytes than given.
    DWORD Write(void const* data, DWORD size);
    void Write_Ex(void const* data, DWORD size);
};

} // namespace VtBase
