#pragma once
// The federation synchronisation run ("FdSync"): its root, which holds the
// "Exception" and "Mode" the run was started with, and the activity that has
// the directory store copy this hierarchy's objects into the federation
// storage of its self gate, then records how far it got. Only the server the
// self gate names as synchronisation owner writes there.

#include <cstdint>

#include "drumlet/activity.h"
#include "drumlet/composite_activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace qe {
struct IServiceProvider;
}
namespace Yarrick2 {
struct SyncResult;
}

namespace VelixServer {

class CSyncFederationRootActivity : public Velix::CSequenceActivity {
public:
    static wchar_t const* const m_name; // "SyncFederationRootActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMode;

    // "Exception" starts empty.
    CSyncFederationRootActivity();
};

class CSyncFederationActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "SyncFederationActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    // True: FULL, from the start; false: PARTIAL, from the processed number.
    static SmartPtr<Velix::CDependencyProperty> const m_dpMode;

    CSyncFederationActivity();

    // Always closes; a failure is held in "Exception" and leaves the gate's
    // synchronisation state as it was.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // False exactly when the run brought nothing new: the same number as
    // before and nothing updated or deleted (skipped records do not count).
    static bool NeedUpdateUsn(Yarrick2::SyncResult const& result, std::int64_t previousUsn);

protected:
    // Execute with the context's services.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
