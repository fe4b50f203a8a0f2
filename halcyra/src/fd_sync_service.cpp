#include "fd_sync_service.h"

#include <exception>
#include <utility>

#include "halcyra/server_info_service.h"
#include "ko/lock.h"
#include "meridot/activity_helper.h"
#include "meridot/federation_command_activities.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/wait.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "rix/object_key.h"
#include "rixserver/task_context.h"

namespace Halcyra {

namespace {

constexpr wchar_t kTimerPrefix[] = L"[Halcyra::FdSyncService::TimerCallback] ";
constexpr wchar_t kSynchronizePrefix[] = L"[Halcyra::FdSyncService::Synchronize] ";

SmartPtr<IServerInfoService> ServerOf(SmartPtr<Velix::CVelixRuntime> const& runtime)
{
    SmartPtr<qe::IServiceProvider> const provider(runtime);
    return SmartPtr<IServerInfoService>(
        VelixServer::CActivityHelper::GetService(provider, qe::TypeInfo(typeid(IServerInfoService))));
}

SmartPtr<Velix::CVelixRuntime> FdSyncRuntimeOf(Velix::IRuntimeService const& service)
{
    SmartPtr<Velix::CVelixRuntime> runtime = service.GetRuntime();
    if (!runtime)
        qe::Guard::ThrowNullArgumentException(L"runtime");
    return runtime;
}

} // namespace

FdSyncService::FdSyncService(SmartPtr<qe::IServiceLocator> locator)
    : m_trace(locator, nullptr), m_locator(std::move(locator))
{
    qe::CTraceScope const scope(m_trace.GetTraceService(), L"[Halcyra::FdSyncService::FdSyncService] ");
    m_scheduler = SmartPtr<qe::timer::CTimerScheduler>(new qe::timer::CTimerScheduler(m_trace.GetTraceService()));
}

FdSyncService::~FdSyncService()
{
    try {
        StopWaiter();
        m_scheduler->Stop();
    } VELIX_CATCH_EVERYTHING {
    }
}

void FdSyncService::Start(SmartPtr<Velix::CVelixRuntime> runtime)
{
    IFdSyncService::Start(std::move(runtime));
    TLock const lock(m_scheduleLock);
    if (m_waiter.joinable())
        return;
    m_events[0] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_events[1] = CreateEventW(nullptr, FALSE, FALSE, VelixServer::kFdSyncFullEvent);
    m_events[2] = CreateEventW(nullptr, FALSE, FALSE, VelixServer::kFdSyncPartialEvent);
    if (!m_events[0] || !m_events[1] || !m_events[2]) {
        m_trace.WriteTrace(qe::ITraceService::Exception,
                           L"[Halcyra::FdSyncService::Start] The synchronisation events cannot be made: %u",
                           static_cast<unsigned>(GetLastError()));
        for (HANDLE& event : m_events)
            if (event) {
                CloseHandle(event);
                event = nullptr;
            }
        return;
    }
    m_waiter = std::thread([this] { WaitEvents(); });
}

void FdSyncService::StopWaiter()
{
    TLock const lock(m_scheduleLock);
    if (m_waiter.joinable()) {
        SetEvent(m_events[0]);
        m_waiter.join();
    }
    for (HANDLE& event : m_events)
        if (event) {
            CloseHandle(event);
            event = nullptr;
        }
}

void FdSyncService::WaitEvents()
{
    for (;;) {
        DWORD const which = WaitForMultipleObjects(3, m_events, FALSE, INFINITE);
        if (which != WAIT_OBJECT_0 + 1 && which != WAIT_OBJECT_0 + 2)
            return;
        // A request that cannot start is traced by Synchronize; the waiter goes on.
        try {
            SmartPtr<qe::IServiceProvider> const provider(FdSyncRuntimeOf(*this));
            Synchronize(VelixServer::CActivityHelper::GetSelfServerKey(provider), which == WAIT_OBJECT_0 + 1 ? 1 : 0);
        } catch (std::exception const& e) {
            m_trace.WriteTrace(qe::ITraceService::Exception, "[Halcyra::FdSyncService::WaitEvents] Exception:%s",
                               e.what());
        } VELIX_CATCH_ALL {
            m_trace.WriteTrace(qe::ITraceService::Exception, "[Halcyra::FdSyncService::WaitEvents] Unknown exception");
        }
    }
}

void FdSyncService::Synchronize(Rix::CObjectKey const& server, std::int32_t mode)
{
    qe::CTraceScope const scope(m_trace.GetTraceService(), kSynchronizePrefix);
    try {
        SmartPtr<Velix::CVelixRuntime> const runtime = FdSyncRuntimeOf(*this);
        SmartPtr<IServerInfoService> const info = ServerOf(runtime);
        // The run's context gives the guard back when it ends; without taking
        // it here, that would end the guard of a scheduled run still going
        // and let two runs overlap.
        if (!info->TryBeginFederationSync()) {
            m_trace.WriteTrace(qe::ITraceService::Information,
                               L"[Halcyra::FdSyncService::Synchronize] Federation synchronization is already "
                               L"running");
            return;
        }
        m_trace.WriteTrace(qe::ITraceService::Information,
                           L"[Halcyra::FdSyncService::Synchronize] Starts federation synchronization by event");
        StartRun(runtime, *info, server, mode);
    } catch (std::exception const& e) {
        m_trace.WriteTrace(qe::ITraceService::Exception, "[Halcyra::FdSyncService::Synchronize] Exception:%s",
                           e.what());
    } VELIX_CATCH_ALL {
        m_trace.WriteTrace(qe::ITraceService::Exception, "[Halcyra::FdSyncService::Synchronize] Unknown exception");
    }
}

void FdSyncService::SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const& timers)
{
    qe::CTraceScope const scope(m_trace.GetTraceService(), L"[Halcyra::FdSyncService::SetSchedule] ");
    TLock const lock(m_scheduleLock);
    if (GetState() != Started || timers.empty()) {
        m_scheduler->Stop();
        return;
    }
    std::list<qe::timer::CTimerScheduler::TimerInfo> armed;
    for (auto const& timer : timers) {
        qe::timer::CTimerScheduler::Handler handler;
        handler.Add(std::make_pair(this, &FdSyncService::TimerCallback));
        armed.emplace_back(timer.start, timer.period, handler, timer.parameter);
    }
    m_scheduler->Stop();
    m_scheduler->SetTimers(armed);
    m_scheduler->Start();
}

void FdSyncService::Stop()
{
    StopWaiter();
    {
        TLock const lock(m_scheduleLock);
        m_scheduler->Stop();
    }
    IFdSyncService::Stop();
}

void FdSyncService::Dispose()
{
    StopWaiter();
    {
        TLock const schedule(m_scheduleLock);
        m_scheduler->Stop();
    }
    TLock const lock(m_lock);
    m_locator = nullptr;
}

SmartPtr<qe::IServiceLocator> FdSyncService::Locator() const
{
    TLock const lock(m_lock);
    return m_locator;
}

void FdSyncService::TimerCallback(SmartPtr<SmartPtrObj> parameter)
{
    qe::CTraceScope const scope(m_trace.GetTraceService(), kTimerPrefix);
    // An escaping exception would end the scheduler's thread and with it
    // every later run.
    try {
        SmartPtr<Rix::CObjectKey> const serverKey(parameter);
        if (!serverKey)
            qe::Guard::ThrowNullArgumentException(L"parameter");
        SmartPtr<Velix::CVelixRuntime> const runtime = FdSyncRuntimeOf(*this);
        SmartPtr<IServerInfoService> const info = ServerOf(runtime);
        if (!info->TryBeginFederationSync()) {
            m_trace.WriteTrace(qe::ITraceService::Information,
                               L"[Halcyra::FdSyncService::TimerCallback] Federation synchronization by schedule is "
                               L"already running");
            return;
        }
        m_trace.WriteTrace(qe::ITraceService::Information,
                           L"[Halcyra::FdSyncService::TimerCallback] Starts federation synchronization by schedule");
        StartRun(runtime, *info, *serverKey, 1);
    } catch (std::exception const& e) {
        m_trace.WriteTrace(qe::ITraceService::Exception, "[Halcyra::FdSyncService::TimerCallback] Exception:%s",
                           e.what());
    } VELIX_CATCH_ALL {
        m_trace.WriteTrace(qe::ITraceService::Exception,
                           "[Halcyra::FdSyncService::TimerCallback] Unknown exception");
    }
}

void FdSyncService::StartRun(SmartPtr<Velix::CVelixRuntime> const& runtime, IServerInfoService& server,
                             Rix::CObjectKey const& parentKey, std::int32_t mode)
{
    SmartPtr<VelixServer::CTaskContext> context;
    Velix::TPropertyMap properties;
    try {
        properties[L"Exception"] = _value_t(SmartPtr<qe::CExceptionHolder>());
        properties[L"Mode"] = _value_t(mode);
        context = SmartPtr<VelixServer::CTaskContext>(new VelixServer::CSyncFederationTaskContext(
            parentKey, VelixServer::CTaskContext::MakeInternalCommandKey(), L"ZEM\\InternalCommand\\FdSync",
            Locator()));
    } catch (...) {
        // No context holds the guard yet: nothing else would give it back.
        server.EndFederationSync();
        throw;
    }
    // From here the context gives the guard back, also when the start fails.
    VelixServer::StartInternalCommand(runtime, context, L"FdSync", properties);
}

} // namespace Halcyra
