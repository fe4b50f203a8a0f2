#pragma once
// Periodic and one-shot timers of whole seconds, called back one after another
// on a waiting thread of the scheduler's own. One waitable timer is armed for
// the nearest timer whatever their number; the current time is UTC, so a time
// zone or daylight saving change moves nothing.

#include <atomic>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "ko/critical_section.h"
#include "ko/handle.h"
#include "ko/smart_ptr.h"
#include "ko/thread.h"
#include "ko/time.h"
#include "qe/delegate.h"
#include "qe/trace_service.h"

namespace qe::timer {

class CTimerScheduler : public virtual SmartPtrObj {
public:
    using Handler = qe::CDelegate<void(SmartPtr<SmartPtrObj>)>;

    struct TimerInfo {
        TimerInfo() = default;
        TimerInfo(_time_t start, long long period, Handler const& handler,
                  SmartPtr<SmartPtrObj> parameter = SmartPtr<SmartPtrObj>())
            : start(start), period(period), handler(handler), parameter(std::move(parameter))
        {
        }

        // Start, period and the same parameter object; the handlers are not
        // compared. Serves to remove a one-shot timer once it has fired.
        bool operator==(TimerInfo const& other) const
        {
            return static_cast<long long>(start) == static_cast<long long>(other.start) &&
                   period == other.period && parameter.get() == other.parameter.get();
        }

        _time_t start = 0;
        // Seconds; 0 for a one-shot timer, else it recurs at start + k * period.
        long long period = 0;
        Handler handler;
        SmartPtr<SmartPtrObj> parameter;
    };

    CTimerScheduler();
    // Errors that handlers raise are written to this trace, with the
    // scheduler's context.
    explicit CTimerScheduler(SmartPtr<ITraceService> trace);
    ~CTimerScheduler() override;
    CTimerScheduler(CTimerScheduler const&) = delete;
    CTimerScheduler& operator=(CTimerScheduler const&) = delete;

    // The list changes take effect at the next start or, from a handler, after
    // the pass that runs it. A negative period is refused.
    void SetTimer(TimerInfo const& timer);
    void SetTimers(std::list<TimerInfo> const& timers);
    void Clear();

    // Starts the waiting thread when the list is not empty and it is not running.
    void Start();
    // Lets the running handler finish and waits for the thread. From a handler
    // it only asks the thread to end, which happens when the handler returns.
    void Stop();
    // Calls every timer due since the last calculation; the waiting thread's work.
    void NotifySubscribers();

    bool IsRunning() const noexcept { return m_running.load(); }

private:
    _time_t CurrentTime() const;
    static long long CalulatePeriod(long long start, long long period, long long now);
    std::pair<long long, bool> CalculateMinPeriod();
    bool RecalcTimer();
    void WaitingThread();
    [[noreturn]] void ThrowFailedWait() const;

    mutable TCriticalSection m_lock;
    std::atomic<bool> m_running{false};
    THandle m_timer;
    std::vector<TimerInfo> m_timers;
    std::multimap<long long, std::size_t> m_periods;
    _time_t m_lastTime = 0;
    SmartPtr<TThread_0<CTimerScheduler>> m_thread;
    TEvent m_stopEvent;
    CTraceObject m_trace;
};

} // namespace qe::timer
