#pragma once
// The timer service that starts the event-log archiving. Its timetable and
// callback are not built yet: SetSchedule raises the not-implemented error
// until they are.

#include "halcyra/server_services.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/trace_service.h"

namespace Halcyra {

class CBackupEventLogSchedulerServiceCore : public IBackupEventLogSchedulerService {
public:
    explicit CBackupEventLogSchedulerServiceCore(SmartPtr<qe::IServiceLocator> locator);

    void SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const& timers) override;

private:
    qe::CTraceObject m_trace;
    SmartPtr<qe::IServiceLocator> m_locator;
};

} // namespace Halcyra
