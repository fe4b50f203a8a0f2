#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ko/exceptions.h"
#include "platform/format.h"
#include "platform/handles.h"
#include "platform/sync.h"
#include "platform/systime.h"
#include "platform/test_clock.h"
#include "platform/threads.h"
#include "platform/wait.h"
#include "platform/waitable_timer.h"
#include "qe/guard.h"
#include "qe/timer_scheduler.h"

namespace {

using qe::timer::CTimerScheduler;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kSecond = 1'000'000'000;
// 2030-01-01T00:00:00Z, a whole second: the scheduler counts whole seconds.
constexpr long long kT0 = 1'893'456'000;
// A bound for things that take microseconds, far beyond what they take on a
// loaded machine; reached only when something hangs.
constexpr auto kPatience = std::chrono::seconds(60);
constexpr auto kPatienceMs = static_cast<DWORD>(std::chrono::milliseconds(kPatience).count());

char const kInvokeContext[] = "[qe::timer::CTimerScheduler::NotifySubscribers] invoke Exception";

struct Call {
    std::string name;
    long long at; // seconds after kT0 on the wall clock
    bool operator==(Call const&) const = default;
};

void PrintTo(Call const& c, std::ostream* os) { *os << c.name << "@" << c.at; }

// What the handlers did, in order, from the scheduler's thread.
class Log {
public:
    void Add(std::string name)
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back({std::move(name), _time64(nullptr) - kT0});
        m_changed.notify_all();
    }
    std::vector<Call> Get()
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    bool WaitFor(std::size_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_calls.size() >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

// A trace sink that keeps its lines.
struct NarrowTraceLines final : qe::ITraceService {
    std::mutex m;
    std::vector<std::string> lines;
    std::size_t Count(char const* part)
    {
        std::lock_guard lock(m);
        std::size_t n = 0;
        for (auto const& l : lines)
            n += l.find(part) != std::string::npos;
        return n;
    }
    void WriteTrace(_trc_category, char const* format, std::va_list args) override
    {
        char buffer[1024];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        std::lock_guard lock(m);
        lines.emplace_back(buffer);
    }
    void WriteTrace(_trc_category c, char const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(c, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category c, wchar_t const* format, std::va_list args) override
    {
        std::wstring const text = platform::VFormatW(format, args);
        WriteTrace(c, "%s", std::string(text.begin(), text.end()).c_str());
    }
    void WriteTrace(_trc_category c, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(c, format, args);
        va_end(args);
    }
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}
};

// What a handler does besides noting its call.
enum class Act {
    None,
    Work,      // takes arg seconds (the test clock moves) on its first call
    Raise,     // raises every time
    Empty,     // a delegate without handlers
    Replace,   // on its first call the list becomes one one-shot "B" arg seconds ahead
    StopSelf,  // calls Stop on its first call
};

struct TimerRow {
    char const* name;
    long long start; // seconds after kT0
    long long period;
    Act act = Act::None;
    long long arg = 0;
    int sameParameterAs = -1; // shares the parameter object of an earlier timer
};

// The parameter of a timer and the object whose member is its handler.
class Probe : public virtual SmartPtrObj {
public:
    Probe(std::string name, Act act, long long arg, Log& log, CTimerScheduler& scheduler)
        : m_name(std::move(name)), m_act(act), m_arg(arg), m_log(log), m_scheduler(scheduler)
    {
    }

    void Fire(SmartPtr<SmartPtrObj> parameter)
    {
        // Each call gets its own timer's parameter.
        EXPECT_EQ(parameter.get(), static_cast<SmartPtrObj*>(this));
        m_log.Add(m_name);
        bool const first = m_calls++ == 0;
        switch (m_act) {
        case Act::Work:
            if (first)
                platform::AdvanceTestClock(m_arg * kSecond);
            break;
        case Act::Raise:
            qe::Guard::ThrowInvalidOperationException(L"Fire");
        case Act::Replace:
            if (first) {
                CTimerScheduler::Handler handler;
                SmartPtr<Probe> const b(new Probe("B", Act::None, 0, m_log, m_scheduler));
                m_keep.push_back(b);
                handler.Add(std::make_pair(b.get(), &Probe::Fire));
                m_scheduler.SetTimers(
                    {CTimerScheduler::TimerInfo(_time64(nullptr) + m_arg, 0, handler, SmartPtr<SmartPtrObj>(b.get()))});
            }
            break;
        case Act::StopSelf:
            if (first)
                m_scheduler.Stop();
            break;
        default:
            break;
        }
    }

private:
    std::string m_name;
    Act m_act;
    long long m_arg;
    Log& m_log;
    CTimerScheduler& m_scheduler;
    int m_calls = 0; // only the scheduler's thread counts
    std::vector<SmartPtr<Probe>> m_keep;
};

class OnTestClock : public ::testing::Test {
protected:
    void SetUp() override { platform::UseTestClock(kT0 * kSecond); }
    void TearDown() override { platform::UseSystemClocks(); }

    // Until the scheduler waits on its armed timer (so that a move of the
    // clock reaches it) or has stopped.
    static bool Settle(CTimerScheduler const& s)
    {
        auto const giveUp = Clock::now() + kPatience;
        while (s.IsRunning() && !platform::WaitForTestClockWaiters(1, 0)) {
            if (Clock::now() > giveUp)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    std::vector<SmartPtr<Probe>> m_probes;
};

// A step of a case: the clocks move by `advance` seconds, or the wall clock
// alone is set `wall` seconds back or forward.
struct Step {
    long long advance;
    long long wall = 0;
};

struct Case {
    char const* what;
    std::vector<TimerRow> timers;
    std::vector<Step> steps;
    std::vector<Call> calls;
    bool runningAfter;
    std::size_t tracedErrors = 0;
};

void PrintTo(Case const& c, std::ostream* os) { *os << c.what; }

class Timing : public OnTestClock, public ::testing::WithParamInterface<Case> {};

TEST_P(Timing, CallsComeAtTheirOccurrences)
{
    Case const& c = GetParam();
    SmartPtr<NarrowTraceLines> const trace(new NarrowTraceLines);
    Log log;
    {
        CTimerScheduler scheduler{SmartPtr<qe::ITraceService>(trace.get())};
        std::list<CTimerScheduler::TimerInfo> list;
        for (TimerRow const& t : c.timers) {
            SmartPtr<Probe> probe;
            if (t.sameParameterAs >= 0)
                probe = m_probes[static_cast<std::size_t>(t.sameParameterAs)];
            else
                probe = SmartPtr<Probe>(new Probe(t.name, t.act, t.arg, log, scheduler));
            m_probes.push_back(probe);
            CTimerScheduler::Handler handler;
            if (t.act != Act::Empty)
                handler.Add(std::make_pair(probe.get(), &Probe::Fire));
            list.emplace_back(kT0 + t.start, t.period, handler, SmartPtr<SmartPtrObj>(probe.get()));
        }
        scheduler.SetTimers(list);
        scheduler.Start();
        scheduler.Start(); // a second one while running does nothing
        for (Step const& step : c.steps) {
            ASSERT_TRUE(Settle(scheduler));
            if (step.wall)
                platform::SetTestWallClock((_time64(nullptr) + step.wall) * kSecond);
            else
                platform::AdvanceTestClock(step.advance * kSecond);
        }
        ASSERT_TRUE(Settle(scheduler));
        EXPECT_EQ(log.Get(), c.calls);
        EXPECT_EQ(scheduler.IsRunning(), c.runningAfter);
        EXPECT_EQ(trace->Count(kInvokeContext), c.tracedErrors);
        // Stopped by itself, Stop does nothing; running, the destructor stops it.
        if (!c.runningAfter)
            scheduler.Stop();
    }
    m_probes.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Timing,
    ::testing::Values(
        Case{"a periodic timer starting now is first called one period later",
             {{"A", 0, 60}},
             {{59}, {1}, {60}},
             {{"A", 60}, {"A", 120}},
             true},
        Case{"one starting ahead is called at its start, then every period",
             {{"A", 30, 60}},
             {{29}, {1}, {60}},
             {{"A", 30}, {"A", 90}},
             true},
        Case{"a one-shot timer that is past is called at once, removed, and the scheduler stops",
             {{"A", -10, 0}},
             {},
             {{"A", 0}},
             false},
        Case{"equal remaining times in list order, the nearer one first",
             {{"B", 10, 0}, {"C", -50, 20}, {"A", 0, 10}, {"D", 5, 0}},
             {{5}, {5}},
             {{"D", 5}, {"B", 10}, {"C", 10}, {"A", 10}},
             true},
        Case{"a timer that comes due while an earlier handler runs is called in the same pass",
             {{"A", 10, 0, Act::Work, 3}, {"B", 12, 100}},
             {{10}},
             {{"A", 10}, {"B", 13}},
             true},
        Case{"a 150 s handler on a 60 s period: next at the first occurrence after it, none caught up",
             {{"A", 0, 60, Act::Work, 150}},
             {{60}, {29}, {1}},
             {{"A", 60}, {"A", 240}},
             true},
        Case{"two equal one-shot timers due together: both called, the first call removes both",
             {{"A", 5, 0}, {"A", 5, 0, Act::None, 0, 0}},
             {{5}},
             {{"A", 5}, {"A", 5}},
             false},
        Case{"the wall clock set back: the timer fires with nothing due and re-arms",
             {{"A", 0, 60}},
             {{0, -30}, {60}, {29}, {1}},
             {{"A", 60}},
             true},
        Case{"the wall clock set forward: each jumped-over timer is called once",
             {{"A", 0, 60}, {"B", 100, 0}},
             {{0, 500}, {60}, {39}, {1}},
             {{"A", 560}, {"B", 560}, {"A", 600}},
             true},
        Case{"a handler that changes the list: the change counts after its pass",
             {{"A", 0, 10, Act::Replace, 5}, {"C", 10, 0}},
             {{10}, {5}},
             {{"A", 10}, {"C", 10}, {"B", 15}},
             false},
        Case{"Stop from a handler ends the pass and the thread without waiting for itself",
             {{"A", 0, 10, Act::StopSelf}, {"B", 10, 0}},
             {{10}},
             {{"A", 10}},
             false},
        Case{"raising handlers are traced and the scheduler keeps running; a raising one-shot goes",
             {{"C", 5, 0, Act::Raise}, {"E", 5, 0, Act::Empty}, {"A", 0, 10, Act::Raise}, {"B", 0, 10}},
             {{5}, {5}, {10}},
             {{"C", 5}, {"A", 10}, {"B", 10}, {"A", 20}, {"B", 20}},
             true,
             4}),
    [](::testing::TestParamInfo<Case> const& info) { return "Case" + std::to_string(info.index); });

// Stop from another thread while a handler runs: the handler finishes, no
// further handler of the pass is called, and Stop returns once the thread has
// ended, also when a queued call interrupts its wait.
struct Blocking : SmartPtrObj {
    explicit Blocking(bool blocks) : blocks(blocks) {}
    bool const blocks; // its first call waits for the release
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    ~Blocking() override
    {
        CloseHandle(release);
        CloseHandle(entered);
    }
    void Fire(SmartPtr<SmartPtrObj>)
    {
        if (calls++ == 0 && blocks) {
            SetEvent(entered);
            WaitForSingleObject(release, INFINITE);
        }
        finished = true;
    }
};

struct Stopper {
    CTimerScheduler* scheduler;
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> returned{false};
    ~Stopper() { CloseHandle(started); }
    static DWORD Run(void* self)
    {
        auto* s = static_cast<Stopper*>(self);
        // Calls queued before this point run at the thread's start; after it
        // the next alertable wait is the one in Stop.
        SetEvent(s->started);
        s->scheduler->Stop();
        s->returned = true;
        return 0;
    }
};

// Runs inside the stopper's wait, which begins after the stop event is set.
void ReleaseHandler(ULONG_PTR blocking) { SetEvent(reinterpret_cast<Blocking*>(blocking)->release); }

TEST_F(OnTestClock, StopDuringAHandlerLetsItFinishAndWaitsForTheThread)
{
    SmartPtr<Blocking> const a(new Blocking(true));
    SmartPtr<Blocking> const b(new Blocking(false));
    CTimerScheduler scheduler;
    CTimerScheduler::Handler ha, hb;
    ha.Add(std::make_pair(a.get(), &Blocking::Fire));
    hb.Add(std::make_pair(b.get(), &Blocking::Fire));
    scheduler.SetTimers({CTimerScheduler::TimerInfo(kT0, 10, ha), CTimerScheduler::TimerInfo(kT0, 10, hb)});
    scheduler.Start();
    ASSERT_TRUE(Settle(scheduler));
    platform::AdvanceTestClock(10 * kSecond);
    ASSERT_EQ(WaitForSingleObject(a->entered, kPatienceMs), WAIT_OBJECT_0);

    Stopper stopper{&scheduler};
    HANDLE const thread = CreateThread(nullptr, 0, &Stopper::Run, &stopper, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(stopper.started, kPatienceMs), WAIT_OBJECT_0);
    ASSERT_NE(QueueUserAPC(&ReleaseHandler, thread, reinterpret_cast<ULONG_PTR>(a.get())), 0u);
    ASSERT_EQ(WaitForSingleObject(thread, kPatienceMs), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_TRUE(stopper.returned.load());
    EXPECT_TRUE(a->finished.load());
    EXPECT_FALSE(scheduler.IsRunning());
    EXPECT_EQ(b->calls.load(), 0);

    // Started again, it goes on from the new current time: 10 s after kT0 + 25.
    platform::AdvanceTestClock(25 * kSecond);
    scheduler.Start();
    ASSERT_TRUE(Settle(scheduler));
    platform::AdvanceTestClock(4 * kSecond);
    ASSERT_TRUE(Settle(scheduler));
    EXPECT_EQ(b->calls.load(), 0);
    platform::AdvanceTestClock(1 * kSecond);
    ASSERT_TRUE(Settle(scheduler));
    EXPECT_EQ(a->calls.load(), 2);
    EXPECT_EQ(b->calls.load(), 1);
}

TEST_F(OnTestClock, AnEmptyListOrANegativePeriodStartsNothing)
{
    CTimerScheduler scheduler;
    scheduler.Start();
    EXPECT_FALSE(scheduler.IsRunning());
    scheduler.Stop(); // not running: nothing to do

    CTimerScheduler::Handler handler;
    CTimerScheduler::TimerInfo const bad(kT0, -60, handler);
    EXPECT_THROW(scheduler.SetTimer(bad), qe::Guard::CArgumentOutOfRangeException);
    EXPECT_THROW(scheduler.SetTimers({bad}), qe::Guard::CArgumentOutOfRangeException);
    scheduler.Start();
    EXPECT_FALSE(scheduler.IsRunning());

    scheduler.SetTimer(CTimerScheduler::TimerInfo(kT0, 60, handler));
    scheduler.Clear();
    scheduler.Start();
    EXPECT_FALSE(scheduler.IsRunning());
}

// Owners starting and stopping one scheduler from several threads while the
// clock moves and handlers fire and change the list: nothing may race, hang
// or leave it running after the last Stop.
struct Counting : SmartPtrObj {
    CTimerScheduler* scheduler = nullptr;
    std::atomic<int> calls{0};
    void Fire(SmartPtr<SmartPtrObj>)
    {
        ++calls;
        CTimerScheduler::Handler handler;
        handler.Add(std::make_pair(this, &Counting::Fire));
        scheduler->SetTimer(CTimerScheduler::TimerInfo(_time64(nullptr), 1, handler));
    }
};

TEST_F(OnTestClock, StartAndStopFromManyThreadsWhileTimersFire)
{
    SmartPtr<Counting> const counting(new Counting);
    CTimerScheduler scheduler;
    counting->scheduler = &scheduler;
    CTimerScheduler::Handler handler;
    handler.Add(std::make_pair(counting.get(), &Counting::Fire));
    scheduler.SetTimer(CTimerScheduler::TimerInfo(kT0, 1, handler));

    std::atomic<int> owners{4};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < 40; ++r) {
                scheduler.Start();
                std::this_thread::yield();
                scheduler.Stop();
            }
            --owners;
        });
    }
    while (owners.load() > 0)
        platform::AdvanceTestClock(kSecond / 2);
    for (auto& t : threads)
        t.join();
    scheduler.Stop();
    EXPECT_FALSE(scheduler.IsRunning());
    // Once more alone: it still works after all that.
    int const before = counting->calls.load();
    scheduler.Start();
    ASSERT_TRUE(Settle(scheduler));
    platform::AdvanceTestClock(kSecond);
    auto const giveUp = Clock::now() + kPatience;
    while (counting->calls.load() == before && Clock::now() < giveUp)
        std::this_thread::yield();
    EXPECT_GT(counting->calls.load(), before);
    scheduler.Stop();
}

// The one test on the system's clocks: a 1-second period, first called a
// second after the start.
TEST(TimerSchedulerRealClock, OneSecondPeriod)
{
    Log log;
    CTimerScheduler scheduler;
    SmartPtr<Probe> const probe(new Probe("A", Act::None, 0, log, scheduler));
    CTimerScheduler::Handler handler;
    handler.Add(std::make_pair(probe.get(), &Probe::Fire));
    long long const start = _time64(nullptr);
    scheduler.SetTimer(CTimerScheduler::TimerInfo(start, 1, handler, SmartPtr<SmartPtrObj>(probe.get())));
    scheduler.Start();
    ASSERT_TRUE(log.WaitFor(1, kPatience));
    scheduler.Stop();
    EXPECT_FALSE(scheduler.IsRunning());
    auto const calls = log.Get();
    ASSERT_FALSE(calls.empty());
    EXPECT_GE(calls[0].at + kT0, start + 1);
}

} // namespace
