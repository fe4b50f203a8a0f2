#pragma once
// The agent software put on a computer of the domain that has none yet, one
// task item per computer. The first run finds the computer's name in the
// directory, makes the agent's account under this server and starts the
// installation through the software-install service under the account the
// task stored for it; later runs turn the installation's news into the
// item's history, or its failure into the item's error. The new agent's
// notifications end the item.
//
// The thread acts as the task's account only while the installation is
// driven, through a holder that reverts on every path, failures included.
// The account's password goes only to the logon and the install service.

#include <deque>
#include <memory>
#include <string>

#include "drumlet/activity.h"
#include "drumlet/composite_activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "saffen/software_install_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/tracking_service.h"

class EGeneric;

namespace qe {
struct IServiceProvider;
}
namespace Halcyra {
struct IZemTaskContext;
}

namespace VelixServer {

class CCommandInfo;

// Root of a remote installation's workflow: "Context" is the item, "Flags"
// the run's flags (bit 0: the final run), both set by the task executor.
class CInstallSoftwareRootActivity : public Velix::CSequenceActivity {
public:
    static wchar_t const* const m_name; // "InstallSoftwareRootActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpContext;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpFlags;

    CInstallSoftwareRootActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CInstallSoftwareActivity : public Velix::CActivity {
public:
    using History = std::deque<ITaskManagerService::CItemHistory>;

    static wchar_t const* const m_name; // "InstallSoftwareActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpContext;
    static SmartPtr<Velix::CDependencyProperty> const m_dpFlags;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpIsWriteCommand;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CInstallSoftwareActivity();

    // Always closes at once; a failure fails the item (unless it has ended
    // already) and is held in "Exception".
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // One running warning per record of the status, in order; dates are read
    // as UTC.
    static History ReadNotifications(ISoftwareInstallService::CInstallStatus const& status);
    // Nothing without news; the history with news; a failed installation
    // raises with one line per record and the status's error text.
    static void ProcessError(SmartPtr<Halcyra::IZemTaskContext> const& context,
                             ISoftwareInstallService::CInstallStatus const& status);
    // The item of the computer has completed, failed or been canceled; an
    // error on the way is traced and counts as not ended.
    static bool IsCompleted(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& taskId,
                            std::wstring const& sid);

protected:
    void Run(SmartPtr<qe::IServiceProvider> const& provider);
    void FirstRun(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Halcyra::IZemTaskContext> const& context,
                  CCommandInfo const& command, ISoftwareInstallService::CInstallTarget const& target,
                  qe::AuthIdentity const& account, std::shared_ptr<void>& impersonation);
    void LaterRun(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Halcyra::IZemTaskContext> const& context,
                  ISoftwareInstallService::CInstallTarget const& target, std::shared_ptr<void>& impersonation,
                  bool final);
    void NotReady(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Halcyra::IZemTaskContext> const& context,
                  ISoftwareInstallService::CInstallTarget const& target, std::shared_ptr<void>& impersonation,
                  bool final);
    void Fail(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Halcyra::IZemTaskContext> const& context,
              EGeneric const& error);

    std::wstring GetComputerSid(SmartPtr<Halcyra::IZemTaskContext> const& context);
    // The computer's name in the directory, kept after the first success;
    // empty while it cannot be found.
    std::wstring TryResolveComputerSid(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& sid);
    SmartPtr<ITrackingService::CSessionActionInfo> CreateSessionAction(
        SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Halcyra::IZemTaskContext> const& context, bool start);

    std::wstring m_sid;
    std::wstring m_computerName;
    // The agent's account was made by this run and goes when the run fails.
    bool m_accountCreated = false;
};

} // namespace VelixServer
