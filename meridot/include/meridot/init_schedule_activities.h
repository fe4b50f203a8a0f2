#pragma once
// The event-log collection and archive timetables rebuilt from the loaded
// configuration: the schedules of this server and of its own agents become
// timer lists that the two scheduler services of the running server take
// over. The server calls Work directly when it starts its schedulers; as
// activities of the configuration schemas a failure is only traced, so that
// a timetable never fails a schema.

#include <list>

#include "drumlet/activity.h"
#include "ko/smart_ptr.h"
#include "qe/timer_scheduler.h"
#include "rix/rix.h"

namespace qe {
struct IServiceProvider;
}

namespace VelixServer {

class CHalcyra;

using ScheduleTimers = std::list<qe::timer::CTimerScheduler::TimerInfo>;

class CInitScheduleCollectActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "InitScheduleCollectActivity"

    CInitScheduleCollectActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // Hands the collection timers of this server and of the intact agents
    // directly below it, not brought in by a gateway, to the collection
    // scheduler. Every failure reaches the caller, and the scheduler is left
    // as it was.
    static void Work(SmartPtr<qe::IServiceProvider> const& provider);
    // Append one timer per schedule item, in order, each carrying a copy of
    // the key of the machine whose schedule gave it.
    static void InitServerSchedule(SmartPtr<CHalcyra> const& server, ScheduleTimers& timers);
    static void InitServicesSchedule(Rix::ObjectList const& agents, ScheduleTimers& timers);

protected:
    // The run of Execute with the context's services.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
};

class CInitScheduleBackupActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "InitScheduleBackupActivity"

    CInitScheduleBackupActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // Hands the archive timers of this server to the archive scheduler;
    // failures reach the caller.
    static void Work(SmartPtr<qe::IServiceProvider> const& provider);
    static void InitSchedule(SmartPtr<CHalcyra> const& server, ScheduleTimers& timers);

protected:
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
