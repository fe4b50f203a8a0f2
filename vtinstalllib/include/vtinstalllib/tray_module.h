#pragma once
// The tray notifier launcher: writes the tray program the agent carries as a
// resource of type "BINARY" to "Lumisk.exe" in the agent's temporary folder
// and starts it in every interactive user session (active, or disconnected
// with an id other than 0) as that session's user, with a command line that
// names the operation under way. The handles of the started programs stay
// in a table of 255 so that a caller can wait for them; starts beyond it are
// traced and skipped.
//
// A launcher belongs to one job and is used from one thread at a time.
// Failures of a start are traced, never raised; extraction errors leave the
// constructor as VtBase::CVtError.

#include <cstdint>
#include <string>

#include "platform/module.h"
#include "platform/types.h"

class CTrayModule {
public:
    static constexpr DWORD kMaxProcesses = 255;

    // Extracts the program at once.
    CTrayModule(HMODULE module, int resourceId, std::int32_t taskType);
    // Closes the handles of the started programs; the programs run on.
    ~CTrayModule();
    CTrayModule(CTrayModule const&) = delete;
    CTrayModule& operator=(CTrayModule const&) = delete;

    // Writes the program file unless one of the agent's version (or higher)
    // with the same content as the resource is there already.
    void Extract(int resourceId);

    void RunInAllSessions(DWORD timeout, bool wait);
    void RunInSession(DWORD timeout, bool wait, DWORD sessionId);
    // The quit command in every interactive session, without waiting; every
    // later start sends it too.
    void QuitAll();
    // The job's name for QuitAll.
    void Start() { QuitAll(); }

    // The post-operation command words from now on.
    void SetPost() { m_post = true; }
    void SetLocale(std::wstring const& locale) { m_locale = locale; }
    void SetInteractive(bool interactive) { m_interactive = interactive; }

    // The quoted program path and the switches of the current settings.
    std::wstring CommandLine() const;
    std::wstring const& ProgramPath() const { return m_programPath; }
    DWORD ProcessCount() const { return m_count; }
    HANDLE Process(DWORD index) const { return index < m_count ? m_processes[index] : nullptr; }

private:
    // Starts the program in the session; raises VtBase::CVtError for a
    // session whose user token cannot be had.
    void StartInSession(DWORD sessionId, bool wait);

    bool m_quit = false;
    bool m_post = false;
    bool m_interactive = false;
    std::int32_t m_taskType = 0;
    std::wstring m_programPath;
    std::wstring m_locale;
    HMODULE m_module = nullptr;
    HANDLE m_processes[kMaxProcesses] = {};
    DWORD m_count = 0;
    DWORD m_timeout = 0;
};
