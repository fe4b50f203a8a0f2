#pragma once
// The two activities that journal a configuration load: the tracking activity
// builds the success record (which computer loaded, what changed), the error
// activity the failure record from the exception the load stored. Both only
// leave the record in "SessionActionInfo"; the schema hands it to the session
// journal. Their properties are registered with the other configuration
// activities' (configuration_properties.cpp), in that table's order.

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace VelixServer {

class CLoadZemConfigurationErrorActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "LoadZemConfigurationErrorActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CLoadZemConfigurationErrorActivity();

    // A failure record 617 carrying the held exception's description. An
    // "Exception" without a holder raises the null-argument error "Exception"
    // to the runtime: a failure record without its failure would journal a
    // success.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CLoadZemConfigurationTrackingActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "LoadZemConfigurationTrackingActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpObjectList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CLoadZemConfigurationTrackingActivity();

    // Sets "SessionId" to this server's own tracking session and stores a
    // record 603 with the computer's DNS name, its domain account's SID and
    // the "ObjectList" text; when "Exception" holds the load's failure, the
    // record is the failure 604 with its description after those three. A
    // failure while collecting these is traced and the record keeps what was
    // collected; the session-id look-up and the writer fail to the runtime.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

} // namespace VelixServer
