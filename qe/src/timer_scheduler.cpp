#include "qe/timer_scheduler.h"

#include <algorithm>
#include <climits>
#include <exception>

#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/systime.h"
#include "platform/wait.h"
#include "platform/waitable_timer.h"
#include "ko/exceptions.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace qe::timer {

namespace {

// The scheduler whose waiting thread this is: a handler that stops its own
// scheduler must not wait for the thread it runs on.
thread_local CTimerScheduler const* t_waitingFor = nullptr;

constexpr long long kIntervalsPerSecond = 10'000'000;

} // namespace

CTimerScheduler::CTimerScheduler() : m_timer(::CreateWaitableTimerW(nullptr, TRUE, nullptr)), m_stopEvent(true, false)
{
    if (!m_timer.GetHandle())
        Guard::ThrowSystemException(static_cast<int>(::GetLastError()),
                                    QE_THROW_PLACE("qe::timer::CTimerScheduler::CTimerScheduler"));
}

CTimerScheduler::CTimerScheduler(SmartPtr<ITraceService> trace) : CTimerScheduler()
{
    m_trace = CTraceObject(std::move(trace));
}

CTimerScheduler::~CTimerScheduler()
{
    try {
        Stop();
    } catch (EGeneric const&) {
    } VELIX_CATCH_EVERYTHING {
    }
    // The thread object goes first: its release waits for a thread that is
    // still leaving (one that stopped by itself) before the fields it used go.
    SmartPtr<TThread_0<CTimerScheduler>> thread;
    {
        TLock lock(m_lock);
        std::swap(thread, m_thread);
    }
}

void CTimerScheduler::SetTimer(TimerInfo const& timer)
{
    if (timer.period < 0)
        Guard::ThrowArgumentOutOfRangeException(L"period", L"0 or more",
                                                QE_THROW_PLACE("qe::timer::CTimerScheduler::SetTimer"));
    std::vector<TimerInfo> timers{timer};
    TLock lock(m_lock);
    m_timers.swap(timers);
}

void CTimerScheduler::SetTimers(std::list<TimerInfo> const& timers)
{
    for (TimerInfo const& t : timers) {
        if (t.period < 0)
            Guard::ThrowArgumentOutOfRangeException(L"period", L"0 or more",
                                                    QE_THROW_PLACE("qe::timer::CTimerScheduler::SetTimers"));
    }
    std::vector<TimerInfo> copies(timers.begin(), timers.end());
    TLock lock(m_lock);
    m_timers.swap(copies);
}

void CTimerScheduler::Clear()
{
    std::vector<TimerInfo> old;
    TLock lock(m_lock);
    m_timers.swap(old);
}

void CTimerScheduler::Start()
{
    if (m_running.load())
        return;
    // A thread that ended by itself is let go after the lock: its release
    // waits for it to leave.
    SmartPtr<TThread_0<CTimerScheduler>> previous;
    TLock lock(m_lock);
    if (m_running.load() || m_timers.empty())
        return;
    m_running.exchange(true);
    try {
        m_stopEvent.ResetEvent();
        previous = m_thread;
        m_thread = SmartPtr<TThread_0<CTimerScheduler>>(
            new TThread_0<CTimerScheduler>(this, &CTimerScheduler::WaitingThread));
    } catch (...) {
        // Left set, no later Start would ever start the scheduler again.
        m_running.exchange(false);
        throw;
    }
}

void CTimerScheduler::Stop()
{
    if (!m_running.load())
        return;
    SmartPtr<TThread_0<CTimerScheduler>> thread;
    BOOL cancelled = FALSE;
    DWORD error = ERROR_SUCCESS;
    {
        TLock lock(m_lock);
        thread = m_thread;
        m_stopEvent.SetEvent();
        cancelled = ::CancelWaitableTimer(m_timer);
        if (!cancelled)
            error = ::GetLastError();
    }
    if (!cancelled)
        Guard::ThrowSystemException(static_cast<int>(error), QE_THROW_PLACE("qe::timer::CTimerScheduler::Stop"));
    // From a handler: the thread ends once the handler returns.
    if (!thread || t_waitingFor == this)
        return;
    // Queued calls run during the wait, but the promise is the thread's end.
    while (thread->WaitForSingleObject(INFINITE, TRUE) == WAIT_IO_COMPLETION) {
    }
}

_time_t CTimerScheduler::CurrentTime() const
{
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    return _time_t::mktime(now, true);
}

long long CTimerScheduler::CalulatePeriod(long long start, long long period, long long now)
{
    if (start > now)
        return start - now;
    if (period != 0)
        return period - (now - start) % period;
    return 0;
}

std::pair<long long, bool> CTimerScheduler::CalculateMinPeriod()
{
    TLock lock(m_lock);
    if (m_timers.empty())
        return {0, false};
    m_lastTime = CurrentTime();
    m_periods.clear();
    // A multimap puts an equal key after the ones there: list order holds.
    for (std::size_t i = 0; i < m_timers.size(); ++i)
        m_periods.emplace(CalulatePeriod(m_timers[i].start, m_timers[i].period, m_lastTime), i);
    return {m_periods.begin()->first, true};
}

bool CTimerScheduler::RecalcTimer()
{
    auto const [seconds, any] = CalculateMinPeriod();
    if (!any)
        return false;
    // Beyond this the due time would not fit; it is centuries away anyway.
    long long const capped = std::min(seconds, LLONG_MAX / kIntervalsPerSecond);
    LARGE_INTEGER due{};
    due.QuadPart = -(capped * kIntervalsPerSecond);
    // A failure is not reported: the thread then waits for the stop event.
    ::SetWaitableTimer(m_timer, &due, 0, nullptr, nullptr, TRUE);
    return true;
}

void CTimerScheduler::WaitingThread()
{
    struct Leave {
        CTimerScheduler& self;
        ~Leave()
        {
            t_waitingFor = nullptr;
            // The last touch of the scheduler: after it the owner may destroy it.
            self.m_running.exchange(false);
        }
    } const leave{*this};
    t_waitingFor = this;
    HANDLE const handles[2] = {m_stopEvent.GetHandle(), m_timer.GetHandle()};
    for (;;) {
        if (!RecalcTimer())
            break;
        DWORD const result = ::WaitForMultipleObjectsEx(2, handles, FALSE, INFINITE, FALSE);
        if (result == WAIT_OBJECT_0)
            break;
        if (result == WAIT_OBJECT_0 + 1)
            NotifySubscribers();
        else if (result == WAIT_FAILED)
            ThrowFailedWait();
    }
}

void CTimerScheduler::ThrowFailedWait() const
{
    // The thread ends with it; the trace tells the owner why it stopped.
    try {
        ThrowSystemException();
    } catch (std::exception const& e) {
        m_trace.WriteTraceEx("[qe::timer::CTimerScheduler::WaitingThread]", e);
        throw;
    }
}

void CTimerScheduler::NotifySubscribers()
{
    std::vector<std::pair<long long, TimerInfo>> entries;
    _time_t calculated = 0;
    {
        TLock lock(m_lock);
        calculated = m_lastTime;
        entries.reserve(m_periods.size());
        // A list changed from another thread since the calculation leaves
        // positions that no longer exist: those are passed over.
        for (auto const& [seconds, position] : m_periods) {
            if (position < m_timers.size())
                entries.emplace_back(seconds, m_timers[position]);
        }
    }
    for (auto& [seconds, timer] : entries) {
        long long const elapsed = static_cast<long long>(CurrentTime()) - static_cast<long long>(calculated);
        if (seconds > elapsed)
            continue;
        if (m_stopEvent.Signaled(0))
            return;
        // One failing handler neither stops the scheduler nor keeps the
        // others of the pass from their call; the owner learns of it from
        // the trace.
        try {
            timer.handler.Invoke(timer.parameter);
        } catch (std::exception const& e) {
            m_trace.WriteTraceEx("[qe::timer::CTimerScheduler::NotifySubscribers] invoke", e);
        } VELIX_CATCH_ALL {
            m_trace.WriteTrace(ITraceService::Exception,
                               "[qe::timer::CTimerScheduler::NotifySubscribers] invoke Exception\nunknown exception\n");
        }
        // Also after a failure: kept, a one-shot timer whose time has passed
        // would fire again at once, for ever.
        if (timer.period == 0) {
            // The old list goes after the lock: a parameter's release may run
            // anything.
            std::vector<TimerInfo> kept;
            TLock lock(m_lock);
            for (TimerInfo const& t : m_timers) {
                if (!(t == timer))
                    kept.push_back(t);
            }
            m_timers.swap(kept);
        }
    }
}

} // namespace qe::timer
