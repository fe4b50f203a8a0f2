#pragma once
// The timer service that starts the event-log collections of this server and
// of its agents. Its timetable and callbacks are not built yet: SetSchedule
// raises the not-implemented error until they are.

#include "halcyra/server_services.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/trace_service.h"

namespace Halcyra {

class CCollectEventLogSchedulerServiceCore : public ICollectEventLogSchedulerService {
public:
    explicit CCollectEventLogSchedulerServiceCore(SmartPtr<qe::IServiceLocator> locator);

    void SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const& serverTimers,
                     std::list<qe::timer::CTimerScheduler::TimerInfo> const& agentTimers) override;

private:
    qe::CTraceObject m_trace;
    SmartPtr<qe::IServiceLocator> m_locator;
};

} // namespace Halcyra
