#pragma once
// The monitoring consoles that must not hear of the current request's
// client: when the client is known here through a federation gateway, every
// monitoring console whose session has not subscribed to that gateway.

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace VelixServer {

class GatewayFilterActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GatewayFilterActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpClientKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpBlackListSessions;

    GatewayFilterActivity();
    // A framework failure is traced and leaves "BlackListSessions" unset.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

} // namespace VelixServer
