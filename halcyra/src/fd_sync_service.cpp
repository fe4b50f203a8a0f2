#include "fd_sync_service.h"

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Halcyra {

FdSyncService::FdSyncService(SmartPtr<qe::IServiceLocator> locator)
    : m_trace(locator, nullptr), m_locator(std::move(locator))
{
}

void FdSyncService::Synchronize(Rix::CObjectKey const&, std::int32_t)
{
    qe::Guard::ThrowNotImplementedException(L"Halcyra::FdSyncService::Synchronize",
                                            QE_THROW_PLACE("Halcyra::FdSyncService::Synchronize"));
}

void FdSyncService::SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const&)
{
    qe::Guard::ThrowNotImplementedException(L"Halcyra::FdSyncService::SetSchedule",
                                            QE_THROW_PLACE("Halcyra::FdSyncService::SetSchedule"));
}

} // namespace Halcyra
