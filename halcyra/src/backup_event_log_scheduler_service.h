#pragma once
// The timer service that starts the scheduled event-log archiving: one
// "CreateScheduleArchive" instance per due timer, unless an archive (this
// service's or one a console asked for) still holds the server's guard.

#include "halcyra/server_services.h"
#include "ko/critical_section.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/timer_scheduler.h"
#include "qe/trace_service.h"

namespace Halcyra {

class CBackupEventLogSchedulerServiceCore : public IBackupEventLogSchedulerService {
public:
    explicit CBackupEventLogSchedulerServiceCore(SmartPtr<qe::IServiceLocator> locator);
    ~CBackupEventLogSchedulerServiceCore() override;

    void SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const& timers) override;
    // The timers end with the runtime they start their instances on.
    void Stop() override;
    void Dispose() override;

    bool IsScheduled() const { return m_scheduler->IsRunning(); }

private:
    void timerCallback(SmartPtr<SmartPtrObj> parameter);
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
