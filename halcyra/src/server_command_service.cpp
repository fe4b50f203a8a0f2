#include "server_command_service.h"

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Halcyra {

CServerCommandService::CServerCommandService(SmartPtr<qe::IServiceLocator> locator)
    : m_trace(locator, nullptr), m_locator(std::move(locator))
{
}

void CServerCommandService::NotifyChangeCryptoKey(std::list<SmartPtr<Rix::CRixObject>> const&)
{
    qe::Guard::ThrowNotImplementedException(L"Halcyra::CServerCommandService::NotifyChangeCryptoKey",
                                            QE_THROW_PLACE("Halcyra::CServerCommandService::NotifyChangeCryptoKey"));
}

} // namespace Halcyra
