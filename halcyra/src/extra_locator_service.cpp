#include "extra_locator_service.h"

namespace Halcyra {

CExtraLocatorServiceCore::CExtraLocatorServiceCore(SmartPtr<qe::IServiceLocator> transportLocator)
    : m_locator(std::move(transportLocator))
{
}

SmartPtr<qe::IServiceLocator> CExtraLocatorServiceCore::GetLocator()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_locator;
}

void CExtraLocatorServiceCore::Dispose()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_locator = nullptr;
}

} // namespace Halcyra
