#pragma once
// The service that tells agents and child servers, after a delay that
// gathers the changes, that their effective policies changed. Not built
// yet: its operations raise the not-implemented error until they are.

#include "halcyra/server_services.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "platform/types.h"

namespace Halcyra {

class CZemPolicyNotifyService : public IZemPolicyNotifyService {
public:
    CZemPolicyNotifyService(SmartPtr<qe::IServiceLocator> locator, ULONG updateDelaySeconds);

    void NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>> const& owners) override;
    void NotifyPolicyChanged(std::wstring const& className, std::wstring const& id) override;

    // The delay that gathers notices, in milliseconds.
    ULONG GetDelay() const { return m_delayMilliseconds; }

private:
    qe::CTraceObject m_trace;
    // The setting keeps the seconds below 4294968, so this fits.
    ULONG m_delayMilliseconds;
    SmartPtr<qe::IServiceLocator> m_locator;
};

} // namespace Halcyra
