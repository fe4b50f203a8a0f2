#include "collect_event_log_scheduler_service.h"

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Halcyra {

CCollectEventLogSchedulerServiceCore::CCollectEventLogSchedulerServiceCore(SmartPtr<qe::IServiceLocator> locator)
    : m_trace(locator, nullptr), m_locator(std::move(locator))
{
}

void CCollectEventLogSchedulerServiceCore::SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const&,
                                                       std::list<qe::timer::CTimerScheduler::TimerInfo> const&)
{
    qe::Guard::ThrowNotImplementedException(
        L"Halcyra::CCollectEventLogSchedulerServiceCore::SetSchedule",
        QE_THROW_PLACE("Halcyra::CCollectEventLogSchedulerServiceCore::SetSchedule"));
}

} // namespace Halcyra
