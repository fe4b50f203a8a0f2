#pragma once
// A system restore point made before an install changes the system, through
// the command-line WMI client: system restore switched on for the drives the
// job names, one point with the job's description, the limit on how often
// points may be made lifted for the time of the call, and the agent's task
// key kept out of any restore. The client runs on a worker thread that the
// caller waits for.

#include <string>
#include <vector>

#include "platform/types.h"
#include "vtbase/win32_thread.h"

class CRestorePoint {
public:
    class CRestorePointThread : public VtBase::CWin32Thread {
    public:
        ~CRestorePointThread() override;

        // Enables every drive in order, then creates the point; always 0.
        DWORD ThreadMain() override;
        // Runs wmic.exe of the system folder with the namespace, class and
        // "Call" followed by the method and its parameters, each one argument
        // of the command line whatever it holds. The client's exit code, or
        // the code of an error on the way.
        DWORD RunWmic(std::vector<std::wstring> const& command);

        std::vector<wchar_t> m_drives;
        std::wstring m_description;
    };

    explicit CRestorePoint(std::wstring const& description);
    ~CRestorePoint() = default;
    CRestorePoint(CRestorePoint const&) = delete;
    CRestorePoint& operator=(CRestorePoint const&) = delete;

    // Call for every drive before Create; a drive added twice is enabled twice.
    void EnableOnDrive(wchar_t letter);
    // Runs the worker and waits for it; true when it ended with 0.
    bool Create();
    // Allow: keeps "SystemRestorePointCreationFrequency" and sets it to 0.
    // Else: sets it to 1 when it was anything but 0 (or missing) before.
    void EnableFrequentRp(bool allow);
    // Names the agent's task key among the keys a restore leaves alone.
    void SetObjectsToNotRestore();

private:
    DWORD m_savedFrequency = 0;
    std::wstring m_description;
    CRestorePointThread m_worker;
};

// The argument as it must be written in a command line so that the program
// gets it back exactly (the rules of CommandLineToArgvW).
std::wstring QuoteCommandLineArgument(std::wstring const& argument);
