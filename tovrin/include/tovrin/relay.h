#pragma once
// The relay of a running task's progress: the records the installer main
// library leaves in the shared progress map and the job's messages go to the
// management server as install notifications and to the logon desktop as
// messages. The service object builds on this class: it is the jobs'
// message sink and owns the two queues, the progress map with its events,
// the running flag, the current task and the errors reported during it.
//
// Everything the relay threads read lives in one shared state that each
// thread holds a reference to, so a thread left running after the task runner
// has stopped waiting for it never reads freed memory.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/security_attributes.h"
#include "platform/types.h"
#include "quornel_shell/install_command_notify.h"
#include "vtinstalllib/msg_writer.h"

class CCommonInstallTask;
class CInstallContext;

namespace Tovrin {

struct ServerMessage {
    qox::InstallNotification notification;
    // The progress record said not for the server.
    bool localOnly = false;
    // The progress record's flags; 0 from other sources.
    std::uint32_t flags = 0;
};

struct WinlogonMessage {
    std::wstring text;
    // 1: the text without the in-progress heading.
    std::uint32_t textOnly = 0;
};

struct ReportedError {
    std::uint32_t code = 0;
    std::wstring text;
    bool critical = false;
};

// The current system time as a 64-bit FILETIME value.
std::uint64_t GetSystemTimeAsFileTime64();
// A notification of now, in local time.
qox::InstallNotification MakeNotification(std::int32_t phase, std::int32_t level, std::uint32_t code,
                                          std::wstring const& description);

// Whether this computer has the directory settings (the string values
// "srvName" and "DomainName", both non-empty, of the LDS key); read on the
// first call and kept for the process.
bool IsDirectoryConfigured();
// The management server the task's progress goes to: the context's response
// file value "servername", else the directory's global catalog; possibly
// empty.
std::wstring GetNotifyServerName(CInstallContext& context);

// The string-table id of the operation word of the desktop heading.
unsigned OperationStringId(int taskType);
// The text shown on the logon desktop for the message while a task of the
// type runs, in the calling thread's language; empty when nothing is shown.
std::wstring ComposeWinlogonText(WinlogonMessage const& message, int taskType);

class CServiceRelay : public IMsgWriter {
public:
    CServiceRelay();
    ~CServiceRelay() override;
    CServiceRelay(CServiceRelay const&) = delete;
    CServiceRelay& operator=(CServiceRelay const&) = delete;

    // The sink of a job's messages.
    void Msg(CMsgData message) override;

    // Creates the progress map and its two events under their names; 0 or
    // the Win32 code.
    DWORD CreateProgressObjects(SECURITY_ATTRIBUTES* attributes);

    // The service lock: it guards the queues (and the service's task queue).
    std::recursive_mutex& Lock();

    void SetRunning(bool running);
    bool IsRunning() const;
    void SetCurrentTask(std::shared_ptr<CCommonInstallTask> task);
    std::shared_ptr<CCommonInstallTask> CurrentTask() const;
    // The locale the task runner switched to; messages shown on the desktop
    // load their texts in it.
    void SetTaskLocale(std::wstring locale);
    std::wstring TaskLocale() const;

    // At the start of every task.
    void ClearServerQueue();
    void ClearReportedErrors();
    std::vector<ReportedError> ReportedErrors() const;
    // Copies of what waits in the queues.
    std::vector<ServerMessage> QueuedServerMessages() const;
    std::vector<WinlogonMessage> QueuedWinlogonMessages() const;

    // The relay of the current task, until the running flag is cleared.
    void ServerConnect(std::wstring const& server);
    // ServerConnect on a thread of its own that shares the relay's state, so
    // the caller may detach it.
    std::thread StartServerConnect(std::wstring server);
    // The bodies of the three relay threads.
    void ServerMsgQueue();
    void ServerMsgSend(std::wstring server);
    void WinlogonMsgSend();

    // A copy goes to the end of the queue and its event is set; a failing
    // SetEvent raises its error.
    void QueueServerMsg(ServerMessage const& message);
    void QueueWinlogonMsg(WinlogonMessage const& message);
    // Shows one message on the logon desktop now (nothing without a task).
    void InternalDisplayWinlogonMessage(WinlogonMessage const& message);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace Tovrin
