#pragma once
// The agent's answer to the request "InstallCommand": no answer leaves the
// item to be run again, an exception answer fails it, "completed" finishes
// it and "postponed" keeps it open for the agent's result and
// notifications. "completed" to an uninstall keeps it open until the
// agent's session closes: then, unless the item has ended meanwhile, the
// agent's account is removed, the item succeeds and the end is journaled.

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace qe {
struct IServiceProvider;
}

namespace VelixServer {

class CInstallCommandCompleteActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "InstallCommandCompleteActivity"

    // Input: the item's task context and the send step's one record.
    static SmartPtr<Velix::CDependencyProperty> const m_dpContext;
    static SmartPtr<Velix::CDependencyProperty> const m_dpResults;
    // Registered for the schema's links; the item carries the failure.
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CInstallCommandCompleteActivity();

    // Always closes at once; a failure fails the item.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    void Run(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
