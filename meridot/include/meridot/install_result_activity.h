#pragma once
// The end of an install command as the agent reports it in the request
// "InstallCommandResult": "result" exactly "true" succeeds the task item,
// anything else fails it with the agent's exception. The journal record of
// the end (or the failure) is left in "SessionActionInfo" for the schema's
// journal step, to be written into the server's own session.
//
// Only the sending agent's own item counts: the object id is the instance id
// of the session's key, and a task without an item for that agent refuses
// the request (the error reply) and leaves every item as it was.

#include <string>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "saffen/tracking_service.h"

class EGeneric;

namespace qe {
class CExceptionHolder;
struct IServiceProvider;
}

namespace VelixServer {

class CCommandInfo;

// The journal record of an install command: start 518 (525 for exactly
// "uninstall" and "uninstallAllPatches"), end 519 (526), failure 520 when
// an exception is held. Parameters: host, object id, the command's version
// text, task id and, on failure, the exception's description.
SmartPtr<ITrackingService::CSessionActionInfo> MakeInstallSessionAction(CCommandInfo const& command,
                                                                       std::wstring const& objectId,
                                                                       std::wstring const& host,
                                                                       std::wstring const& taskId,
                                                                       SmartPtr<qe::CExceptionHolder> const& exception,
                                                                       bool start);

// Fails the item through the task notify service; never raises, a failure
// on the way is traced.
void InstallExecutionError(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& taskId,
                           std::wstring const& objectId, EGeneric const& error);

class CInstallCommandResultActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CInstallCommandResultActivity"

    // Input: the request and the sending agent's model key.
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceKey;
    // Output: the agent's failure, or the refusal of the request.
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    // Output: the journal record and the session it goes to; empty when the
    // item could not be ended.
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientSessionId;

    CInstallCommandResultActivity();

    // Always closes at once.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    void Run(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
