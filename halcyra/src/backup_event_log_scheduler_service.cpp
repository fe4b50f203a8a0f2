#include "backup_event_log_scheduler_service.h"

#include <exception>
#include <utility>

#include "halcyra/server_info_service.h"
#include "ko/lock.h"
#include "meridot/activity_helper.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "quornel/message.h"
#include "rix/object_key.h"
#include "rixserver/task_context.h"

namespace Halcyra {

namespace {

constexpr wchar_t kCallbackPrefix[] = L"[Halcyra::CBackupEventLogSchedulerServiceCore::timerCallback] ";

} // namespace

CBackupEventLogSchedulerServiceCore::CBackupEventLogSchedulerServiceCore(SmartPtr<qe::IServiceLocator> locator)
    : m_trace(locator, nullptr), m_locator(std::move(locator))
{
    qe::CTraceScope const scope(
        m_trace.GetTraceService(),
        L"[Halcyra::CBackupEventLogSchedulerServiceCore::CBackupEventLogSchedulerServiceCore] ");
    m_scheduler = SmartPtr<qe::timer::CTimerScheduler>(new qe::timer::CTimerScheduler(m_trace.GetTraceService()));
}

CBackupEventLogSchedulerServiceCore::~CBackupEventLogSchedulerServiceCore()
{
    try {
        m_scheduler->Stop();
    } VELIX_CATCH_EVERYTHING {
    }
}

void CBackupEventLogSchedulerServiceCore::SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const& timers)
{
    qe::CTraceScope const scope(m_trace.GetTraceService(),
                                L"[Halcyra::CBackupEventLogSchedulerServiceCore::SetSchedule] ");
    TLock const lock(m_scheduleLock);
    if (GetState() != Started || timers.empty()) {
        m_scheduler->Stop();
        return;
    }
    std::list<qe::timer::CTimerScheduler::TimerInfo> armed;
    for (auto const& timer : timers) {
        qe::timer::CTimerScheduler::Handler handler;
        handler.Add(std::make_pair(this, &CBackupEventLogSchedulerServiceCore::timerCallback));
        armed.emplace_back(timer.start, timer.period, handler, timer.parameter);
    }
    m_scheduler->Stop();
    m_scheduler->SetTimers(armed);
    m_scheduler->Start();
}

void CBackupEventLogSchedulerServiceCore::Stop()
{
    {
        TLock const lock(m_scheduleLock);
        m_scheduler->Stop();
    }
    IBackupEventLogSchedulerService::Stop();
}

void CBackupEventLogSchedulerServiceCore::Dispose()
{
    {
        TLock const schedule(m_scheduleLock);
        m_scheduler->Stop();
    }
    TLock const lock(m_lock);
    m_locator = nullptr;
}

SmartPtr<qe::IServiceLocator> CBackupEventLogSchedulerServiceCore::Locator() const
{
    TLock const lock(m_lock);
    return m_locator;
}

void CBackupEventLogSchedulerServiceCore::timerCallback(SmartPtr<SmartPtrObj> parameter)
{
    qe::CTraceScope const scope(m_trace.GetTraceService(), kCallbackPrefix);
    // An escaping exception would end the scheduler's thread and with it
    // every later archive.
    try {
        SmartPtr<Velix::CVelixRuntime> const runtime = GetRuntime();
        if (!runtime)
            qe::Guard::ThrowNullArgumentException(L"runtime");
        SmartPtr<qe::IServiceProvider> const provider(runtime);
        SmartPtr<IServerInfoService> const server(
            VelixServer::CActivityHelper::GetService(provider, qe::TypeInfo(typeid(IServerInfoService))));
        if (!server->TryBeginArchive()) {
            m_trace.WriteTrace(qe::ITraceService::Information,
                               L"[Halcyra::CBackupEventLogSchedulerServiceCore::timerCallback] The archiving by "
                               L"schedule is already running");
            return;
        }
        m_trace.WriteTrace(qe::ITraceService::Information,
                           L"[Halcyra::CBackupEventLogSchedulerServiceCore::timerCallback] Starts journal archiving "
                           L"by schedule");
        SmartPtr<VelixServer::CTaskContext> context;
        Velix::TPropertyMap properties;
        try {
            SmartPtr<Rix::CObjectKey> const serverKey(parameter);
            if (!serverKey)
                qe::Guard::ThrowNullArgumentException(L"parameter");
            properties[L"Message"] = _value_t(SmartPtr<velix::messaging::IMessage>());
            properties[L"Exception"] = _value_t(SmartPtr<qe::CExceptionHolder>());
            context = SmartPtr<VelixServer::CTaskContext>(new VelixServer::CBackupEventLogInternalTaskContext(
                *serverKey, VelixServer::CTaskContext::MakeInternalCommandKey(),
                L"ZEM\\InternalCommand\\ScheduleBackupEventLog", Locator()));
        } catch (...) {
            // No context holds the guard yet: nothing else would give it back.
            server->EndArchive();
            throw;
        }
        // From here the context gives the guard back, also when the start fails.
        VelixServer::StartInternalCommand(runtime, context, L"CreateScheduleArchive", properties);
    } catch (std::exception const& e) {
        m_trace.WriteTrace(qe::ITraceService::Exception,
                           "[Halcyra::CBackupEventLogSchedulerServiceCore::timerCallback] Exception:%s", e.what());
    } VELIX_CATCH_ALL {
        m_trace.WriteTrace(qe::ITraceService::Exception,
                           "[Halcyra::CBackupEventLogSchedulerServiceCore::timerCallback] Unknown exception");
    }
}

} // namespace Halcyra
