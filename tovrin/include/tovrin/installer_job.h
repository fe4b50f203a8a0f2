#pragma once
// The job that carries out one task of the agent: it prepares (tray program,
// logoff/restart time, session watch, restore point), runs the task's own
// work on a thread of its own, finalizes, and answers with its result
// document. The service calls Execute once on its task thread; CanCancel,
// Cancel and OnShutdown may come from the service-control thread meanwhile,
// Notify from the session-notification thread.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "platform/types.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/notification_window.h"

class CInstallContext;
class CTrayModule;
class IMsgWriter;

namespace Tovrin {

// A local date-time as an OLE automation date (days since 1899-12-30) with
// its validity.
struct CJobTime {
    double date = 0;
    bool valid = false;
};

// The current local time as an OLE automation date.
double LocalNow();

// What a finished job asks of the restart.
class CRebootOptions {
public:
    // 0 restart at once, 1 no restart, 2 at once unless interactive users are
    // logged on, then deferred.
    explicit CRebootOptions(std::int32_t type) : m_type(type) {}
    CRebootOptions(std::int32_t type, CJobTime time) : m_type(type), m_time(time) {}

    std::int32_t GetType() const { return m_type; }
    CJobTime GetTime() const { return m_time; }
    bool IsTimeValid() const { return m_time.valid; }
    // Arms the timer once, relative: the whole seconds left until the time,
    // or 2 s without a time. Nothing for type 1. Raises VtBase::CVtError with
    // the system's code when the timer cannot be set.
    void SetRebootTimer(HANDLE timer) const;
    // The relative due time the timer gets, in 100 ns units (negative).
    std::int64_t DueTime() const;

private:
    std::int32_t m_type;
    CJobTime m_time;
};

class CInstallerJob : public ISessionNotifyReceiver, public std::enable_shared_from_this<CInstallerJob> {
public:
    CInstallerJob(std::shared_ptr<CInstallContext> context, std::int32_t type, IMsgWriter* msgWriter);
    virtual ~CInstallerJob();
    CInstallerJob(CInstallerJob const&) = delete;
    CInstallerJob& operator=(CInstallerJob const&) = delete;

    void Notify(DWORD event, DWORD sessionId) override;

    // Prepare, Run, Finalize and the result. Codes 753 and 1604 leave as the
    // error itself, without Finalize.
    CInstallTaskResult Execute();
    virtual void ExtractAndRunTrayModule(DWORD sessionId);
    virtual bool IsSaveIconInfo() { return false; }
    virtual std::int32_t GetDefaultRebootTimeout() { return 0; }
    virtual DWORD GetResultAsXml(std::wstring& text);
    virtual bool IsSucceeded(DWORD code) { return code == 0; }
    virtual CRebootOptions GetRebootOptions();
    virtual void SetInteractive(bool interactive) { m_interactive = interactive; }
    virtual bool IsInteractive() { return m_interactive; }
    virtual bool NeedSessionNotify() { return false; }
    virtual bool NeedRestorePoint() { return false; }
    virtual bool NeedLogoffNewSessions() { return false; }
    virtual bool RefuseInTeHardMode() { return false; }
    virtual void OnShutdown() { m_shutdown = true; }
    virtual bool CanCancel() { return false; }
    virtual void Cancel();

    // Joins "setup\client\x64" to the path with one backslash at the seam.
    static void AppendClientSetupFolder(std::wstring& path);

    // The module that carries the tray program (the program's own unless set).
    void SetTrayResourceModule(HMODULE module) { m_trayResource = module; }
    // How long after a logon the tray program starts in the new session.
    void SetLogonTrayDelay(DWORD milliseconds) { m_logonTrayDelay = milliseconds; }
    // WaitForReboot's pass, and its bound when no logoff/restart time is set:
    // nobody may ever log on, and every later task would wait behind it.
    void SetRebootWaitPass(DWORD milliseconds) { m_rebootWaitPass = milliseconds; }
    void SetRebootWaitLimit(std::uint64_t milliseconds) { m_rebootWaitLimit = milliseconds; }
    static constexpr std::uint64_t kDefaultRebootWaitLimit = 24ull * 60 * 60 * 1000;

    DWORD Code() const { return m_code; }
    std::wstring const& Text() const { return m_text; }
    std::int32_t State() const { return m_state; }
    std::int32_t Type() const { return m_type; }
    std::int32_t RebootTimeout() const { return m_rebootTimeout; }
    bool HasTray() const;

    virtual void Prepare();
    virtual void Run();
    virtual void Finalize();
    virtual std::int32_t GetRebooutType() { return 0; }
    virtual CJobTime GetRebootTime();
    virtual bool IsRebootTimeReached();
    virtual void WaitForReboot();
    virtual std::unique_ptr<CTaskXMLResult> CreateResultPlaceholder();
    virtual void FillXmlresult(VtInstallLib::CXmlElement& root, VtInstallLib::CXmlDocument& document);
    virtual unsigned GetOperationNameId() = 0;
    virtual unsigned GetFinishedWordId() { return 215; }
    virtual void CreateRestorePoint();
    // Fulfils the promise with the task's code or its error; sets the flag
    // once its errors reach the message sink by another route.
    virtual void Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
                      bool* errorReported) = 0;

    void CalculateLogoffTime();
    void SaveInfoForVtIcon();
    std::wstring GetCompletionText();
    void CheckSHARequirements();

protected:
    // The text as the job may trace it: the values the context's response
    // file holds under "password" and "SsepUninstPwd", in any section, are
    // masked wherever they appear (a library's text or an error may quote
    // them).
    std::wstring Traceable(std::wstring text);

    std::int32_t m_rebootTimeout = 0;
    IMsgWriter* m_msgWriter;
    std::shared_ptr<CInstallContext> m_context;
    std::int32_t m_type;
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_notifyRun{false};
    std::atomic<bool> m_shutdown{false};
    std::atomic<DWORD> m_code{0};
    std::wstring m_text;
    CJobTime m_logoffTime;
    std::atomic<std::int32_t> m_state{0};
    std::unique_ptr<CTrayModule> m_tray;
    bool m_interactive = false;
    HANDLE m_notifyThread = INVALID_HANDLE_VALUE;

private:
    // The launcher is used from the task thread and the notification thread.
    mutable std::mutex m_trayLock;
    // The context's locale as the preparation found it: the task may be
    // using the context when a logon starts the tray program.
    std::wstring m_trayLocale;
    // The time is computed on the task thread and may be read from others.
    mutable std::mutex m_timeLock;
    HMODULE m_trayResource = nullptr;
    DWORD m_logonTrayDelay = 10000;
    DWORD m_rebootWaitPass = 5000;
    std::uint64_t m_rebootWaitLimit = kDefaultRebootWaitLimit;
};

// The job's texts in the language of the agent's interface.
std::wstring JobText(unsigned id);

} // namespace Tovrin
