#pragma once
// The start of a tracking session in the session journal. The session
// openers and the server host call the static OpenTrackingSession directly;
// the activity lets a schema open one for a client key and answers a failure
// with an exception message in "OutMessage" instead of failing the schema.

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "saffen/tracking_service.h"

namespace qe {
struct IServiceProvider;
}

namespace VelixServer {

class COpenTrackingSessionActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "OpenTrackingSessionActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpClientId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientComputerName;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;

    COpenTrackingSessionActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // Hands the records to the tracking service's open; a missing service
    // and every failure of the open reach the caller unchanged.
    static void OpenTrackingSession(SmartPtr<qe::IServiceProvider> const& provider,
                                    ITrackingService::CSessionInfo const& session,
                                    ITrackingService::CClientInfo const& client,
                                    ITrackingService::COpeningSessionInfo const& opening);
};

} // namespace VelixServer
