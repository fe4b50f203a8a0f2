#pragma once
// A process started with CreateProcessW, with its startup information,
// current folder, security attributes and exit code.

#include <string>

#include "platform/process.h"
#include "vtbase/security_attributes.h"
#include "vtbase/win32_handle.h"

namespace VtBase {

class CWin32Process : public CWin32Handle {
public:
    CWin32Process();

    // Starts "application" followed by the arguments (each start builds its
    // command line afresh). On success the process handle is kept (one held
    // before is closed), the thread handle closed and the exit code becomes
    // STILL_ACTIVE; with waitForInputIdle the call then waits for the program
    // to be ready for input, which a program without windows is at once. 0 or
    // the Win32 code; a failed start leaves the object as it was.
    virtual DWORD Create(wchar_t const* application, wchar_t const* arguments, bool waitForInputIdle,
                         DWORD creationFlags, BOOL inheritHandles, void* environment);
    virtual void Create_Ex(wchar_t const* application, wchar_t const* arguments, bool waitForInputIdle,
                           DWORD creationFlags, BOOL inheritHandles, void* environment);
    // Reserved; does nothing.
    virtual void Reserved2();
    virtual void SetStartupInfo(STARTUPINFOW const& startupInfo);
    // The folder the process starts in; empty means the caller's.
    virtual std::wstring GetCurrentDirectory();
    virtual void SetCurrentDirectory(std::wstring directory);
    virtual void SetSecurityAttributes(CSecurityAttributes const& attributes);
    virtual void GetSecurityAttributes(CSecurityAttributes& attributes);
    // Records the code as the exit code and terminates the process with it.
    virtual BOOL Terminate(DWORD exitCode);
    // 0 without a process; otherwise the wait's result, the exit code being
    // read when the process ended.
    virtual DWORD WaitFor(DWORD milliseconds);
    // WaitFor, raising a result other than 0 (258 for a time-out).
    virtual void WaitFor_Ex(DWORD milliseconds);
    // 0xFFFFFFFF until known, STILL_ACTIVE while it runs.
    virtual DWORD GetExitCode();

    // The command line of the last start.
    std::wstring const& GetCommandLine() const { return m_commandLine; }
    PROCESS_INFORMATION const& GetProcessInformation() const { return m_processInformation; }

private:
    STARTUPINFOW m_startupInfo;
    PROCESS_INFORMATION m_processInformation;
    std::wstring m_commandLine;
    std::wstring m_currentDirectory;
    CSecurityAttributes m_security;
    DWORD m_exitCode;
};

} // namespace VtBase
