#pragma once
// The timer service that starts the event-log collections of this server and
// of its agents: one "ScheduleCollectEventLog" instance per due timer, unless
// one still runs for the same object.

#include "halcyra/server_services.h"
#include "ko/critical_section.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/timer_scheduler.h"
#include "qe/trace_service.h"
#include "rix/object_key.h"

namespace Halcyra {

class CCollectEventLogSchedulerServiceCore : public ICollectEventLogSchedulerService {
public:
    explicit CCollectEventLogSchedulerServiceCore(SmartPtr<qe::IServiceLocator> locator);
    ~CCollectEventLogSchedulerServiceCore() override;

    void SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const& serverTimers,
                     std::list<qe::timer::CTimerScheduler::TimerInfo> const& agentTimers) override;
    // The timers end with the runtime they start their instances on.
    void Stop() override;
    void Dispose() override;

    bool IsScheduled() const { return m_scheduler->IsRunning(); }

private:
    void serverTimerCallback(SmartPtr<SmartPtrObj> parameter);
    void serviceTimerCallback(SmartPtr<SmartPtrObj> parameter);
    bool CanCollectEventLog(SmartPtr<Rix::CObjectKey> key) const;
    void StartCollectEventLog(SmartPtr<Rix::CObjectKey> key);
    SmartPtr<qe::IServiceLocator> Locator() const;

    qe::CTraceObject m_trace;
    SmartPtr<qe::timer::CTimerScheduler> m_scheduler;
    // Keeps one timetable change whole against another; never taken by a
    // callback, which Stop waits for.
    TCriticalSection m_scheduleLock;
    mutable TCriticalSection m_lock;
    SmartPtr<qe::IServiceLocator> m_locator;
};

} // namespace Halcyra
