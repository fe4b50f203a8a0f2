#include "collect_event_log_scheduler_service.h"

#include <exception>
#include <utility>

#include "ko/lock.h"
#include "meridot/activity_helper.h"
#include "platform/catch_all.h"
#include "qe/guard.h"
#include "rix/rix.h"
#include "saffen/rix_service.h"
#include "rixserver/task_context.h"
#include "rixserver/zem_service.h"

namespace Halcyra {

namespace {

constexpr wchar_t kCommand[] = L"ZEM\\InternalCommand\\ScheduleCollectEventLog";

// A collection of the key's object that has not ended yet.
class FindWorkingCollectEventLog : public Rix::IRix::IConstPredicate {
public:
    bool Evaluate(SmartPtr<Rix::CRixObject const> object) const override
    {
        SmartPtr<VelixServer::CTaskContext const> const context =
            smart_cast<VelixServer::CTaskContext const>(object);
        return context && context->GetCommandName() == kCommand &&
               context->GetState() == VelixServer::CTaskContext::Running;
    }
};

SmartPtr<Rix::CObjectKey> KeyOf(SmartPtr<SmartPtrObj> const& parameter)
{
    SmartPtr<Rix::CObjectKey> key(parameter);
    if (!key)
        qe::Guard::ThrowNullArgumentException(L"parameter");
    return key;
}

SmartPtr<Rix::IRix> CollectEventLogSchedulerModelOf(SmartPtr<Velix::CVelixRuntime> const& runtime)
{
    SmartPtr<VelixServer::IRixService> const model(VelixServer::CActivityHelper::GetService(
        SmartPtr<qe::IServiceProvider>(runtime), qe::TypeInfo(typeid(VelixServer::IRixService))));
    return model->GetRix();
}

SmartPtr<Velix::CVelixRuntime> CollectEventLogSchedulerRuntimeOf(Velix::IRuntimeService const& service)
{
    SmartPtr<Velix::CVelixRuntime> runtime = service.GetRuntime();
    if (!runtime)
        qe::Guard::ThrowNullArgumentException(L"runtime");
    return runtime;
}

} // namespace

CCollectEventLogSchedulerServiceCore::CCollectEventLogSchedulerServiceCore(SmartPtr<qe::IServiceLocator> locator)
    : m_trace(locator, nullptr), m_locator(std::move(locator))
{
    qe::CTraceScope const scope(
        m_trace.GetTraceService(),
        L"[Halcyra::CCollectEventLogSchedulerServiceCore::CCollectEventLogSchedulerServiceCore] ");
    m_scheduler = SmartPtr<qe::timer::CTimerScheduler>(new qe::timer::CTimerScheduler(m_trace.GetTraceService()));
}

CCollectEventLogSchedulerServiceCore::~CCollectEventLogSchedulerServiceCore()
{
    try {
        m_scheduler->Stop();
    } VELIX_CATCH_EVERYTHING {
    }
}

void CCollectEventLogSchedulerServiceCore::SetSchedule(
    std::list<qe::timer::CTimerScheduler::TimerInfo> const& serverTimers,
    std::list<qe::timer::CTimerScheduler::TimerInfo> const& agentTimers)
{
    qe::CTraceScope const scope(m_trace.GetTraceService(),
                                L"[Halcyra::CCollectEventLogSchedulerServiceCore::SetSchedule] ");
    TLock const lock(m_scheduleLock);
    if (GetState() != Started || (serverTimers.empty() && agentTimers.empty())) {
        m_scheduler->Stop();
        return;
    }
    using Callback = void (CCollectEventLogSchedulerServiceCore::*)(SmartPtr<SmartPtrObj>);
    std::list<qe::timer::CTimerScheduler::TimerInfo> armed;
    auto const add = [&](std::list<qe::timer::CTimerScheduler::TimerInfo> const& timers, Callback callback) {
        for (auto const& timer : timers) {
            qe::timer::CTimerScheduler::Handler handler;
            handler.Add(std::make_pair(this, callback));
            armed.emplace_back(timer.start, timer.period, handler, timer.parameter);
        }
    };
    add(serverTimers, &CCollectEventLogSchedulerServiceCore::serverTimerCallback);
    add(agentTimers, &CCollectEventLogSchedulerServiceCore::serviceTimerCallback);
    m_scheduler->Stop();
    m_scheduler->SetTimers(armed);
    m_scheduler->Start();
}

void CCollectEventLogSchedulerServiceCore::Stop()
{
    {
        TLock const lock(m_scheduleLock);
        m_scheduler->Stop();
    }
    ICollectEventLogSchedulerService::Stop();
}

void CCollectEventLogSchedulerServiceCore::Dispose()
{
    {
        TLock const schedule(m_scheduleLock);
        m_scheduler->Stop();
    }
    TLock const lock(m_lock);
    m_locator = nullptr;
}

SmartPtr<qe::IServiceLocator> CCollectEventLogSchedulerServiceCore::Locator() const
{
    TLock const lock(m_lock);
    return m_locator;
}

// Both callbacks keep every exception in: one escaping would end the
// scheduler's thread and every later collection with it.
void CCollectEventLogSchedulerServiceCore::serverTimerCallback(SmartPtr<SmartPtrObj> parameter)
{
    qe::CTraceScope const scope(m_trace.GetTraceService(),
                                L"[Halcyra::CCollectEventLogSchedulerServiceCore::serverTimerCallback] ");
    try {
        SmartPtr<Rix::CObjectKey> const key = KeyOf(parameter);
        if (CanCollectEventLog(key))
            StartCollectEventLog(key);
    } catch (std::exception const& e) {
        m_trace.WriteTrace(qe::ITraceService::Exception,
                           "[Halcyra::CCollectEventLogSchedulerServiceCore::serverTimerCallback] Exception:%s",
                           e.what());
    } VELIX_CATCH_ALL {
        m_trace.WriteTrace(qe::ITraceService::Exception,
                           "[Halcyra::CCollectEventLogSchedulerServiceCore::serverTimerCallback] Unknown exception");
    }
}

void CCollectEventLogSchedulerServiceCore::serviceTimerCallback(SmartPtr<SmartPtrObj> parameter)
{
    qe::CTraceScope const scope(m_trace.GetTraceService(),
                                L"[Halcyra::CCollectEventLogSchedulerServiceCore::serviceTimerCallback] ");
    try {
        SmartPtr<Rix::CObjectKey> const key = KeyOf(parameter);
        SmartPtr<VelixServer::CZemService> const agent(CollectEventLogSchedulerModelOf(CollectEventLogSchedulerRuntimeOf(*this))->Select(*key));
        SmartPtr<VelixServer::CZemService::MarkedState const> const state = agent->GetState();
        if (!state || state->m_value.m_session != 1)
            return;
        if (CanCollectEventLog(key))
            StartCollectEventLog(key);
    } catch (std::exception const& e) {
        m_trace.WriteTrace(qe::ITraceService::Exception,
                           "[Halcyra::CCollectEventLogSchedulerServiceCore::serviceTimerCallback] Exception:%s",
                           e.what());
    } VELIX_CATCH_ALL {
        m_trace.WriteTrace(qe::ITraceService::Exception,
                           "[Halcyra::CCollectEventLogSchedulerServiceCore::serviceTimerCallback] Unknown exception");
    }
}

bool CCollectEventLogSchedulerServiceCore::CanCollectEventLog(SmartPtr<Rix::CObjectKey> key) const
{
    qe::CTraceScope const scope(m_trace.GetTraceService(),
                                L"[Halcyra::CCollectEventLogSchedulerServiceCore::CanCollectEventLog] ");
    FindWorkingCollectEventLog const working;
    Rix::ObjectList const running = CollectEventLogSchedulerModelOf(CollectEventLogSchedulerRuntimeOf(*this))
                                        ->SelectChild(*key, Rix::MakeObjectType(L"TaskContext", L"TaskContext"),
                                                      &working);
    if (running.empty())
        return true;
    m_trace.WriteTrace(qe::ITraceService::Information,
                       L"[Halcyra::CCollectEventLogSchedulerServiceCore::CanCollectEventLog] Logs collect is already "
                       L"running");
    return false;
}

void CCollectEventLogSchedulerServiceCore::StartCollectEventLog(SmartPtr<Rix::CObjectKey> key)
{
    qe::CTraceScope const scope(m_trace.GetTraceService(),
                                L"[Halcyra::CCollectEventLogSchedulerServiceCore::StartCollectEventLog] ");
    m_trace.WriteTrace(qe::ITraceService::Information,
                       L"[Halcyra::CCollectEventLogSchedulerServiceCore::StartCollectEventLog] Starts logs collect by "
                       L"schedule for \nclass:%s\ntype:%s\nsid:%s",
                       Rix::GetClassValue(*key).c_str(), Rix::GetTypeValue(*key).c_str(),
                       key->GetInstanceID().c_str());
    SmartPtr<Velix::CVelixRuntime> const runtime = CollectEventLogSchedulerRuntimeOf(*this);
    Velix::TPropertyMap properties;
    properties[L"ObjectKey"] = _value_t(Rix::MakePObjectKey(*key));
    SmartPtr<VelixServer::CTaskContext> const context(new VelixServer::CTaskContext(
        *key, VelixServer::CTaskContext::MakeInternalCommandKey(), kCommand, Locator()));
    VelixServer::StartInternalCommand(runtime, context, L"ScheduleCollectEventLog", properties);
}

} // namespace Halcyra
