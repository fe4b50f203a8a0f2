#include "backup_event_log_scheduler_service.h"

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Halcyra {

CBackupEventLogSchedulerServiceCore::CBackupEventLogSchedulerServiceCore(SmartPtr<qe::IServiceLocator> locator)
    : m_trace(locator, nullptr), m_locator(std::move(locator))
{
}

void CBackupEventLogSchedulerServiceCore::SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const&)
{
    qe::Guard::ThrowNotImplementedException(
        L"Halcyra::CBackupEventLogSchedulerServiceCore::SetSchedule",
        QE_THROW_PLACE("Halcyra::CBackupEventLogSchedulerServiceCore::SetSchedule"));
}

} // namespace Halcyra
