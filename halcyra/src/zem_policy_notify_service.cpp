#include "zem_policy_notify_service.h"

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Halcyra {

CZemPolicyNotifyService::CZemPolicyNotifyService(SmartPtr<qe::IServiceLocator> locator, ULONG updateDelaySeconds)
    : m_trace(locator, nullptr), m_delayMilliseconds(updateDelaySeconds * 1000u), m_locator(std::move(locator))
{
}

void CZemPolicyNotifyService::NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>> const&)
{
    qe::Guard::ThrowNotImplementedException(L"Halcyra::CZemPolicyNotifyService::NotifyPolicyChanged",
                                            QE_THROW_PLACE("Halcyra::CZemPolicyNotifyService::NotifyPolicyChanged"));
}

void CZemPolicyNotifyService::NotifyPolicyChanged(std::wstring const&, std::wstring const&)
{
    qe::Guard::ThrowNotImplementedException(L"Halcyra::CZemPolicyNotifyService::NotifyPolicyChanged",
                                            QE_THROW_PLACE("Halcyra::CZemPolicyNotifyService::NotifyPolicyChanged"));
}

} // namespace Halcyra
