#include "meridot/init_schedule_activities.h"

#include "drumlet/execution_context.h"
#include "halcyra/server_services.h"
#include "ko/strings.h"
#include "meridot/activity_helper.h"
#include "qe/nt_system_service.h"
#include "qe/trace_service.h"
#include "rixserver/halcyra.h"
#include "rixserver/object_filters.h"
#include "rixserver/schedule.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

// One timer per item of the schedule, in order; the handler stays empty for
// the scheduler service to bind.
void AppendTimers(SmartPtr<CSchedule const> const& schedule, Rix::CObjectKey const& owner, ScheduleTimers& timers)
{
    if (!schedule)
        return;
    for (CSchedule::CItem const& item : schedule->m_items) {
        qe::timer::CTimerScheduler::TimerInfo timer;
        timer.start = item.m_start;
        timer.period = item.GetPeriodSeconds();
        timer.parameter = SmartPtr<SmartPtrObj>(new Rix::CObjectKey(owner));
        timers.push_back(timer);
    }
}

// A timetable failure is written down and goes no further: the schema that
// loaded the configuration carries on.
void TraceFailure(SmartPtr<qe::IServiceProvider> const& provider, wchar_t const* format, EGeneric const& e)
{
    SmartPtr<qe::ITraceService> const trace =
        provider ? SmartPtr<qe::ITraceService>(provider->Get(typeid(qe::ITraceService)))
                 : SmartPtr<qe::ITraceService>();
    if (trace)
        trace->WriteTrace(qe::ITraceService::Exception, format, as_wstring(e.what()).c_str());
}

} // namespace

// Collection ----------------------------------------------------------------

wchar_t const* const CInitScheduleCollectActivity::m_name = L"InitScheduleCollectActivity";

CInitScheduleCollectActivity::CInitScheduleCollectActivity() : Velix::CActivity(167) {}

Velix::CActivity::EStatus CInitScheduleCollectActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CInitScheduleCollectActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    try {
        Work(provider);
    } catch (EGeneric const& e) {
        TraceFailure(provider, L"[VelixServer::CInitScheduleCollectActivity::Execute]  Exception: %s", e);
    }
    return Closed;
}

void CInitScheduleCollectActivity::Work(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    CActivityHelper::GetService(provider, typeid(qe::INtSystemService));
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    Rix::CObjectKey const own = CActivityHelper::GetSelfServerKey(provider);
    SmartPtr<CHalcyra> const server(rix->Select(own));

    // Only the server's own agents: a corrupted object or one that a gateway
    // brought in has no logs this server collects.
    Rix::IRix::CConstPredicateHelper<ObjectFilter> const filter(ObjectFilter(ObjectFilter::Intact, ObjectFilter::Own));
    Rix::ObjectList const agents = rix->SelectChild(own, Rix::MakeObjectType(L"Service", L"Vantorel"), &filter);

    ScheduleTimers serverTimers;
    InitServerSchedule(server, serverTimers);
    ScheduleTimers agentTimers;
    InitServicesSchedule(agents, agentTimers);

    // Everything is built before the scheduler is touched, so a failure
    // above leaves the running timetable as it was.
    SmartPtr<Halcyra::ICollectEventLogSchedulerService> const scheduler(
        CActivityHelper::GetService(provider, typeid(Halcyra::ICollectEventLogSchedulerService)));
    scheduler->SetSchedule(serverTimers, agentTimers);
}

void CInitScheduleCollectActivity::InitServerSchedule(SmartPtr<CHalcyra> const& server, ScheduleTimers& timers)
{
    AppendTimers(server->GetCollectSchedule(), server->GetKey(), timers);
}

void CInitScheduleCollectActivity::InitServicesSchedule(Rix::ObjectList const& agents, ScheduleTimers& timers)
{
    for (SmartPtr<Rix::CRixObject> const& object : agents) {
        SmartPtr<CZemService> const agent(object);
        AppendTimers(agent->GetCollectSchedule(), agent->GetKey(), timers);
    }
}

// Archive -------------------------------------------------------------------

wchar_t const* const CInitScheduleBackupActivity::m_name = L"InitScheduleBackupActivity";

CInitScheduleBackupActivity::CInitScheduleBackupActivity() : Velix::CActivity(169) {}

Velix::CActivity::EStatus CInitScheduleBackupActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CInitScheduleBackupActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    try {
        Work(provider);
    } catch (EGeneric const& e) {
        TraceFailure(provider, L"[VelixServer::CInitScheduleBackupActivity::Execute]  Exception: %s", e);
    }
    return Closed;
}

void CInitScheduleBackupActivity::Work(SmartPtr<qe::IServiceProvider> const& provider)
{
    // Both are required even though only the server lookup below uses them.
    CActivityHelper::GetService(provider, typeid(IRixService));
    CActivityHelper::GetService(provider, typeid(qe::INtSystemService));
    SmartPtr<CHalcyra> const server = CActivityHelper::GetSelfServer(provider);
    ScheduleTimers timers;
    InitSchedule(server, timers);
    SmartPtr<Halcyra::IBackupEventLogSchedulerService> const scheduler(
        CActivityHelper::GetService(provider, typeid(Halcyra::IBackupEventLogSchedulerService)));
    scheduler->SetSchedule(timers);
}

void CInitScheduleBackupActivity::InitSchedule(SmartPtr<CHalcyra> const& server, ScheduleTimers& timers)
{
    AppendTimers(server->GetBackupSchedule(), server->GetKey(), timers);
}

} // namespace VelixServer
