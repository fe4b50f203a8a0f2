#pragma once
// An agent installer's progress on a task item: the request
// "InstallCommandNotify" carries any number of notifications, every one of
// them goes to the item's history, and the first that reports the end of
// the work (phase "finished") or a critical error ends the item. A critical
// end of a remote installation removes the account made for the new agent;
// the end of an uninstall removes the account of the agent that goes.
//
// Only the sending agent's own item counts: the object id is the instance
// id of the session's key, never a text of the body, and a task without an
// item for that agent refuses the request before anything is changed.

#include <deque>
#include <string>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "saffen/task_manager_service.h"

namespace qe {
struct IServiceProvider;
}
namespace xml {
class pnode;
}

namespace VelixServer {

class CInstallCommandNotifyActivity : public Velix::CActivity {
public:
    using History = std::deque<ITaskManagerService::CItemHistory>;

    static wchar_t const* const m_name; // "CInstallCommandNotifyActivity"

    // Input: the request.
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    // Input: the sending agent's model key.
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceKey;
    // Output: the failure, which goes back to the agent as the exception reply.
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    // Output: the server's own tracking session.
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientSessionId;

    CInstallCommandNotifyActivity();

    // Always closes at once; a failure is held in "Exception".
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // One record per "Notification" child, in document order. A missing
    // child, a code that is no number or an unknown level raises, so that
    // nothing of a bad request is kept. "DateGenerated" is read as UTC.
    static History ReadNotifications(xml::pnode const& root);
    // "finished" is completed, any other text running (letter case counts).
    static ITaskManagerService::Status GetPhase(std::wstring const& phase);
    // "info", "warning", "error", "critical"; any other text raises the
    // argument error "Notification/Level".
    static ITaskManagerService::Level GetLevel(std::wstring const& level);
    // Adds the records to the item's history, then ends the item on the
    // first critical or completed record. The task must hold an item for
    // the object, or nothing is done and the argument error is raised.
    static void ProcessNotification(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& taskId,
                                    std::wstring const& objectId, History const& records);

protected:
    void Run(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
