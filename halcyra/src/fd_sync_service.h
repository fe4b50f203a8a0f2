#pragma once
// The federation synchronisation service: starts "FdSync" runs on the
// timetable the federation activities hand it and when a load asks for one.
// One run at a time server-wide: every run takes the server's
// federation-synchronisation guard first, and its task context gives it back.
//
// While started it also keeps the machine's two named events of forced
// synchronisation (auto-reset) and a thread of its own that waits on them:
// the full event asks for a full run (mode 1), the partial one for a
// partial run (mode 0), both for this server. Stop ends the thread.

#include <thread>

#include "halcyra/server_services.h"
#include "ko/critical_section.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/timer_scheduler.h"
#include "qe/trace_service.h"

namespace Halcyra {

struct IServerInfoService;

class FdSyncService : public IFdSyncService {
public:
    explicit FdSyncService(SmartPtr<qe::IServiceLocator> locator);
    ~FdSyncService() override;

    // Refused, with a trace, while another run holds the guard; a run that
    // holds it covers the change the caller asks for, or the next tick does.
    void Synchronize(Rix::CObjectKey const& server, std::int32_t mode) override;
    void SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const& timers) override;
    // Makes the named events and starts their waiter; events that cannot be
    // made leave the service without it, with a trace.
    void Start(SmartPtr<Velix::CVelixRuntime> runtime) override;
    // The timers end with the runtime they start their instances on.
    void Stop() override;
    void Dispose() override;

    bool IsScheduled() const { return m_scheduler->IsRunning(); }

private:
    void TimerCallback(SmartPtr<SmartPtrObj> parameter);
    // With the guard taken: from here on it is given back on every path.
    void StartRun(SmartPtr<Velix::CVelixRuntime> const& runtime, IServerInfoService& server,
                  Rix::CObjectKey const& parentKey, std::int32_t mode);
    SmartPtr<qe::IServiceLocator> Locator() const;
    void WaitEvents();
    void StopWaiter();

    // Stop first, then the full and the partial event; all null while no
    // waiter runs. Made before the thread starts, closed after it is joined.
    HANDLE m_events[3] = {nullptr, nullptr, nullptr};
    std::thread m_waiter;

    qe::CTraceObject m_trace;
    SmartPtr<qe::timer::CTimerScheduler> m_scheduler;
    // Keeps one timetable change whole against another; never taken by a
    // callback, which Stop waits for.
    TCriticalSection m_scheduleLock;
    mutable TCriticalSection m_lock;
    SmartPtr<qe::IServiceLocator> m_locator;
};

} // namespace Halcyra
