#pragma once
// The administrators' tasks as consoles see them: the task list document
// (".vttl") of "GetZemTasksInfo", the changes of "ApplyZemTasks" (add,
// remove, cancel, cancel items) with the accounts the added tasks run
// under and their journal entries, the journal entry of a refused change,
// and the consoles' notice that the task list changed.
//
// Accounts arrive encrypted for the server's certificate. The decrypted
// user and password never reach a trace; the password stays in secure
// buffers until the identity store seals it.

#include <cstdint>
#include <deque>
#include <list>
#include <string>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "qe/auth_identity.h"
#include "saffen/task_manager_service.h"

namespace qe {
struct IServiceProvider;
struct ITraceService;
} // namespace qe

namespace VelixServer {

class CSessionActionHolder;
class CSessionActionWriter;

// "idle", "running", "completed", "failed", "canceled"; another code raises
// the argument error "status".
wchar_t const* GetStatusName(std::uint32_t status);
// "information", "warning", "error", "critical"; another code raises the
// argument error "Message Level".
std::wstring GetLevel(std::uint32_t level);

class CGetZemTasksInfoActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetZemTasksInfoActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;     // "Message"
    static SmartPtr<Velix::CDependencyProperty> const m_dpResponseFile;  // "ResponseFile"
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;     // "Exception"
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;     // "TempFiles"

    CGetZemTasksInfoActivity();

    // Writes every task into "<temp><guid>.vttl" and names it in
    // "ResponseFile" and "TempFiles"; a failure is held in "Exception" and
    // leaves no file.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The document of the tasks; the period (milliseconds) is shown in
    // seconds on idle items.
    xml::pdocument CreateZemTasksXml(std::list<ITaskManagerService::CTaskInfo> const& tasks,
                                     std::uint32_t repeatPeriod) const;

private:
    void SaveZemTask(xml::pnode& parent, ITaskManagerService::CTaskInfo const& task, std::uint32_t repeatPeriod) const;
    void SaveZemTaskCommand(xml::pnode& task, std::wstring const& id, std::wstring const& command) const;
    void SaveZemTaskItem(xml::pnode& parent, ITaskManagerService::CItemInfo const& item,
                         std::uint32_t repeatPeriod) const;
    void SaveHistory(xml::pnode& item, std::deque<ITaskManagerService::CItemHistory> const& history) const;

    SmartPtr<qe::ITraceService> m_trace;
};

class CApplyZemTasksActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ApplyZemTaskActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;         // "SessionId"
    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;         // "InMessage"
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;        // "OutMessage"
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo; // "SessionActionInfo"
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;         // "Exception"

    CApplyZemTasksActivity();

    // Adds, removes, cancels and cancels items, in that order, and answers
    // "ApplyZemTasks.Response". The first failure ends the run: it is held
    // in "Exception" and the entries of its step become failures; the
    // journal value is set either way.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // "user@domain.suffix" (the domain ends at the first dot after the last
    // "@"; no dot raises the argument error), "DOMAIN\user", or a bare user.
    static void ParseUserName(std::wstring const& full, std::wstring& user, std::wstring& domain);

    // The journal entry of one action on a stored task, read before the
    // change; a negative count shows the task's items.
    SmartPtr<CSessionActionWriter> CreateSessionActionInfo(std::wstring const& taskId, std::wstring const& userName,
                                                           std::wstring const& userSid, std::wstring const& action,
                                                           std::int32_t count) const;
    // The journal entry of a task about to be added.
    SmartPtr<CSessionActionWriter> CreateSessionActionInfo(ITaskManagerService::CTaskInfo const& task,
                                                           std::wstring const& userName, std::wstring const& userSid,
                                                           std::wstring const& action) const;
    static std::wstring GetCategoryDisplay(std::wstring const& category);
    static std::wstring GetActionCommandDisplay(std::wstring const& action);

    // The task of an "add" element; one without items raises the argument error.
    static ITaskManagerService::CTaskInfo ReadTaskInfo(xml::pnode const& task);
    // The account of an "add" element, decrypted; empty without "ExecutionContext".
    static qe::AuthIdentity ReadExecutionContext(SmartPtr<qe::IServiceProvider> const& provider,
                                                 xml::pnode const& task);

private:
    void AddTasks(SmartPtr<qe::IServiceProvider> const& provider, xml::pnodelist nodes, std::wstring const& userSid,
                  std::wstring const& userName);
    void RemoveTasks(SmartPtr<qe::IServiceProvider> const& provider, xml::pnodelist nodes,
                     std::wstring const& userSid, std::wstring const& userName);
    void CancelTasks(SmartPtr<qe::IServiceProvider> const& provider, xml::pnodelist nodes,
                     std::wstring const& userSid, std::wstring const& userName);
    void CancelTaskItems(SmartPtr<qe::IServiceProvider> const& provider, xml::pnodelist nodes,
                         std::wstring const& userSid, std::wstring const& userName);
    void NextStep();

    SmartPtr<CSessionActionHolder> m_actions;
    SmartPtr<CSessionActionHolder> m_step;
    SmartPtr<ITaskManagerService> m_tasks;
};

class CApplyZemTasksErrorActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ApplyZemTaskErrorActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;         // "SessionId"
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;         // "Exception"
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo; // "SessionActionInfo"

    CApplyZemTasksErrorActivity();

    // One failure record: the session's user and the held error's text.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CPrepareZemTaskEventActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "PrepareZemTaskEventActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;    // "SessionId"
    static SmartPtr<Velix::CDependencyProperty> const m_dpZemTaskEvent; // "ZemTaskEvent"
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselKeys;   // "TamselKeys"
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;    // "Exception"

    CPrepareZemTaskEventActivity();

    // "ZemTaskEvent" for every console of the model (an empty list without one).
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

} // namespace VelixServer
