#include "ko/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "ko/exceptions.h"
#include "platform/catch_all.h"
#include "platform/threads.h"
#include "platform/watch_length.h"
#include "platform/wait.h"

namespace {

// Waits until the worker's thread has ended, so that a killed pool runs no
// more of its code.
void WaitForEnd(SmartPtr<IThreadContext> const& worker)
{
    auto* const thread = dynamic_cast<TThreadClass*>(worker.get());
    // A worker never waits for itself (a job may end its own pool).
    if (thread && thread->IsValidHandle() && GetThreadId(thread->GetHandle()) != GetCurrentThreadId())
        thread->WaitForSingleObject(INFINITE, 0);
}

} // namespace

TThreadPool::TThreadPool(int maximumThreads, int minimumIdleThreads)
    : m_maximumThreads(maximumThreads), m_minimumIdleThreads(minimumIdleThreads)
{
}

TThreadPool::~TThreadPool()
{
    try {
        KillAllThreads();
    } VELIX_CATCH_EVERYTHING {
    }
}

bool TThreadPool::RunAnyJob(SmartPtr<IThreadJob> const& job)
{
    if (!TryQueueJob(job)) {
        std::size_t queued = 0, threads = 0;
        {
            TMultiLockGuard lock(m_queueLock, TMultiLockGuard::Write);
            queued = m_jobs.size();
        }
        {
            TMultiLockGuard lock(m_threadsLock, TMultiLockGuard::Read);
            threads = m_threads.size();
        }
        throw EGeneric({"Text", "Thread pool overflowed"}, {"JobQueueSize", static_cast<int>(queued)},
                       {"ThreadsSize", static_cast<int>(threads)});
    }
    if (NeedMoreThreads())
        AddThread();
    return static_cast<long long>(m_queued.load()) <= m_maximumThreads.load();
}

bool TThreadPool::TryQueueJob(SmartPtr<IThreadJob> const& job)
{
    Sleeper* woken = nullptr;
    {
        TMultiLockGuard lock(m_queueLock, TMultiLockGuard::Write);
        if (static_cast<long long>(m_jobs.size()) >= m_queueLimit)
            return false;
        m_jobs.push_back(job);
        m_queued.store(m_jobs.size());
        ++m_pending;
        if (m_watch == Watch::Watching) {
            m_watch = Watch::Handed;
            m_handed.store(true, std::memory_order_release);
        } else if (!m_sleepers.empty()) {
            woken = m_sleepers.back();
            m_sleepers.pop_back();
            woken->woken = true;
        }
    }
    // Woken once the lock is let go: woken under it, the worker would first
    // wait for the lock to take its job.
    if (woken)
        woken->wake.SetEvent();
    return true;
}

TThreadPool::Sleeper* TThreadPool::AddSleeperLocked()
{
    Sleeper* sleeper = m_spareSleepers;
    if (sleeper) {
        m_spareSleepers = sleeper->next;
    } else {
        auto made = std::make_unique<Sleeper>();
        sleeper = made.get();
        m_sleeperRecords.push_back(std::move(made));
    }
    sleeper->woken = false;
    try {
        m_sleepers.push_back(sleeper);
    } catch (...) {
        sleeper->next = m_spareSleepers;
        m_spareSleepers = sleeper;
        throw;
    }
    return sleeper;
}

void TThreadPool::RemoveSleeperLocked(Sleeper* sleeper)
{
    if (!sleeper->woken) {
        auto const it = std::find(m_sleepers.rbegin(), m_sleepers.rend(), sleeper);
        if (it != m_sleepers.rend())
            m_sleepers.erase(std::next(it).base());
    }
    // A wake given after the look may still come: the next sleeper on this
    // record wakes for nothing, and looks again.
    sleeper->next = m_spareSleepers;
    m_spareSleepers = sleeper;
}

void TThreadPool::JobsGone(int count)
{
    std::lock_guard lock(m_doneLock);
    if ((m_pending -= count) == 0)
        m_allDone.notify_all();
}

SmartPtr<IThreadJob> TThreadPool::PopJob()
{
    TMultiLockGuard lock(m_queueLock, TMultiLockGuard::Write);
    return PopJobLocked();
}

SmartPtr<IThreadJob> TThreadPool::PopJobLocked()
{
    if (m_jobs.empty())
        return nullptr;
    SmartPtr<IThreadJob> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    m_queued.store(m_jobs.size());
    return job;
}

bool TThreadPool::NeedMoreThreads()
{
    std::size_t const queued = m_queued.load();
    TMultiLockGuard lock(m_threadsLock, TMultiLockGuard::Read);
    return static_cast<std::size_t>(std::max(0, m_idle.load())) < queued &&
           static_cast<long long>(m_threads.size()) < m_maximumThreads.load();
}

bool TThreadPool::HasSurplusIdleThreads() { return m_minimumIdleThreads.load() < m_idle.load(); }

bool TThreadPool::HasSurplusThreads()
{
    TMultiLockGuard lock(m_threadsLock, TMultiLockGuard::Read);
    return m_maximumThreads.load() < static_cast<long long>(m_threads.size());
}

void TThreadPool::AddThread()
{
    TMultiLockGuard lock(m_threadsLock, TMultiLockGuard::Write);
    SmartPtr<IThreadContext> const context(new TThreadContext(SmartPtr<IThreadOwner>(static_cast<IThreadOwner*>(this))));
    m_threads.insert(context);
    context->Start();
    if (int const priority = m_priority.load())
        context->SetPriority(priority);
}

// A worker that asks for its next job first watches for it a while without
// sleeping, so that jobs coming in quick succession need no wake-up: the next
// job queued meanwhile is handed to it directly instead of waking a sleeping
// worker. One worker watches at a time, as long as platform::WatchLength says.
// True: a job was handed.
bool TThreadPool::WatchForJob()
{
    std::chrono::microseconds length{};
    {
        TMultiLockGuard lock(m_queueLock, TMultiLockGuard::Write);
        // Jobs already queued are taken at once.
        if (m_watch != Watch::None || !m_jobs.empty())
            return false;
        length = m_watchLength.Next();
        if (length.count() == 0)
            return false;
        m_watch = Watch::Watching;
        // The watcher counts as idle, so that a job handed to it starts no
        // thread.
        ++m_idle;
    }
    auto const until = std::chrono::steady_clock::now() + length;
    for (unsigned turn = 1; !m_handed.load(std::memory_order_acquire); ++turn) {
        // The clock is read now and then: a read costs more than a turn.
        if (turn % 16 == 0 && std::chrono::steady_clock::now() >= until)
            break;
        platform::SpinPause();
    }
    bool handed = false;
    try {
        TMultiLockGuard lock(m_queueLock, TMultiLockGuard::Write);
        handed = m_watch == Watch::Handed;
        m_watch = Watch::None;
        m_handed.store(false, std::memory_order_relaxed);
        m_watchLength.Saw(handed);
        --m_idle;
    } catch (...) {
        --m_idle; // an interrupt while the lock was taken
        throw;
    }
    return handed;
}

SmartPtr<IThreadJob> TThreadPool::GetJob()
{
    if (HasSurplusThreads())
        return nullptr;
    // A handed job may have been cancelled meanwhile.
    if (WatchForJob()) {
        if (SmartPtr<IThreadJob> job = PopJob())
            return job;
    }
    for (;;) {
        Sleeper* sleeper = nullptr;
        {
            TMultiLockGuard lock(m_queueLock, TMultiLockGuard::Write);
            if (SmartPtr<IThreadJob> job = PopJobLocked())
                return job;
            sleeper = AddSleeperLocked();
            ++m_idle;
        }
        bool surplus = false;
        {
            // Counted idle until the sleep is over, also when an interrupt
            // leaves through the wait or the lock.
            struct Idle {
                std::atomic<int>& count;
                ~Idle() { --count; }
            } const idle{m_idle};
            bool woken = false;
            try {
                woken = sleeper->wake.WaitForSingleObject(m_idleMilliseconds.load(), 1) == WAIT_OBJECT_0;
            } catch (...) {
                TMultiLockGuard lock(m_queueLock, TMultiLockGuard::Write);
                RemoveSleeperLocked(sleeper);
                throw;
            }
            OnSleepEnded(woken);
            // The record is given back and the job taken in one hold of the
            // lock: a woken worker finds the job its waker queued (unless a
            // worker that came by took it first). A worker chosen for a job
            // just as its wait ran out takes the job too: its waker woke no
            // other, and a worker leaving the pool would leave the job queued.
            TMultiLockGuard lock(m_queueLock, TMultiLockGuard::Write);
            woken = woken || sleeper->woken;
            RemoveSleeperLocked(sleeper);
            if (woken) {
                if (SmartPtr<IThreadJob> job = PopJobLocked())
                    return job;
                continue;
            }
            surplus = HasSurplusIdleThreads();
        }
        if (surplus)
            return nullptr;
    }
}

void TThreadPool::OnJobDone(SmartPtr<IThreadJob> const&) { JobsGone(1); }

void TThreadPool::OnThreadExit(SmartPtr<IThreadContext> const& context)
{
    SmartPtr<IThreadContext> previous;
    {
        TMultiLockGuard lock(m_threadsLock, TMultiLockGuard::Write);
        if (m_threads.erase(context)) {
            // The worker that left last is still on its way out: it is kept,
            // so that KillAllThreads can end it too.
            previous = std::move(m_lastExited);
            m_lastExited = context;
        }
        if (m_threads.empty() && NeedMoreThreads())
            AddThread();
    }
    // The worker that left before this one is only returning by now.
    if (previous)
        WaitForEnd(previous);
}

void TThreadPool::CancelPendingJobs()
{
    std::deque<SmartPtr<IThreadJob>> dropped;
    {
        // Sleepers woken for the jobs dropped find none and sleep again.
        TMultiLockGuard lock(m_queueLock, TMultiLockGuard::Write);
        dropped.swap(m_jobs);
        m_queued.store(0);
        JobsGone(static_cast<int>(dropped.size()));
    }
}

void TThreadPool::KillAllThreads()
{
    m_minimumIdleThreads.store(0);
    m_maximumThreads.store(0);
    CancelPendingJobs();
    std::vector<SmartPtr<IThreadContext>> workers;
    {
        TMultiLockGuard lock(m_threadsLock, TMultiLockGuard::Read);
        workers.assign(m_threads.begin(), m_threads.end());
    }
    for (auto const& worker : workers)
        worker->Stop();
    CancelPendingJobs();
    std::set<SmartPtr<IThreadContext>> gone;
    SmartPtr<IThreadContext> lastExited;
    {
        TMultiLockGuard lock(m_threadsLock, TMultiLockGuard::Write);
        gone.swap(m_threads);
        lastExited = std::move(m_lastExited);
    }
    // Workers started since the list was taken, and the one that left last,
    // are stopped as well; every context goes only once its thread has ended.
    for (auto const& worker : gone)
        worker->Stop();
    if (lastExited)
        lastExited->Stop();
    for (auto const& worker : workers)
        WaitForEnd(worker);
    for (auto const& worker : gone)
        WaitForEnd(worker);
    if (lastExited)
        WaitForEnd(lastExited);
    gone.clear();
    workers.clear();
    lastExited.Release();
}

void TThreadPool::Configure(int maximumThreads, int minimumIdleThreads, int priority)
{
    m_maximumThreads.store(maximumThreads);
    m_minimumIdleThreads.store(minimumIdleThreads);
    m_priority.store(priority);
    while (NeedMoreThreads())
        AddThread();
}

bool TThreadPool::WaitForJobsFinish(int milliseconds)
{
    std::unique_lock lock(m_doneLock);
    auto const done = [this] { return m_pending.load() == 0; };
    // Negative: no limit.
    if (milliseconds < 0) {
        m_allDone.wait(lock, done);
        return true;
    }
    return m_allDone.wait_for(lock, std::chrono::milliseconds(milliseconds), done);
}

std::string TThreadPool::ToString() const
{
    std::size_t queued = 0, threads = 0;
    {
        TMultiLockGuard lock(m_queueLock, TMultiLockGuard::Write);
        queued = m_jobs.size();
    }
    {
        TMultiLockGuard lock(m_threadsLock, TMultiLockGuard::Read);
        threads = m_threads.size();
    }
    std::ostringstream s;
    s << "Thread Pool 0x" << std::hex << reinterpret_cast<std::uintptr_t>(static_cast<SmartPtrObj const*>(this))
      << std::dec << " RunningJobs=" << m_pending.load() << " Threads=" << threads << " Queue=" << queued
      << " Idle=" << m_idle.load() << " MaxTotalThreads=" << m_maximumThreads.load()
      << " MinIdleThreads=" << m_minimumIdleThreads.load();
    return s.str();
}

namespace {

// What callers hold. Workers keep the pool itself alive through their owner
// reference, so the pool alone would never be freed while it has workers; when
// the last caller lets go of this front, the workers are stopped and the pool
// goes with the last of them.
class TThreadPoolFront final : public IThreadPool {
public:
    explicit TThreadPoolFront(TThreadPool* pool) : m_pool(pool), m_held(static_cast<IThreadPool*>(pool)) {}
    ~TThreadPoolFront() override
    {
        try {
            m_pool->KillAllThreads();
        } VELIX_CATCH_EVERYTHING {
        }
    }
    bool RunAnyJob(SmartPtr<IThreadJob> const& job) override { return m_pool->RunAnyJob(job); }
    void KillAllThreads() override { m_pool->KillAllThreads(); }
    void Configure(int maximumThreads, int minimumIdleThreads, int priority) override
    {
        m_pool->Configure(maximumThreads, minimumIdleThreads, priority);
    }
    bool WaitForJobsFinish(int milliseconds) override { return m_pool->WaitForJobsFinish(milliseconds); }
    void CancelPendingJobs() override { m_pool->CancelPendingJobs(); }
    std::string ToString() const override { return m_pool->ToString(); }

private:
    TThreadPool* m_pool;
    SmartPtr<IThreadPool> m_held;
};

SmartPtr<IThreadPool> MakePool(int maximumThreads, int minimumIdleThreads, TThreadPool** inner = nullptr)
{
    auto* pool = new TThreadPool(maximumThreads, minimumIdleThreads);
    if (inner)
        *inner = pool;
    return SmartPtr<IThreadPool>(static_cast<IThreadPool*>(new TThreadPoolFront(pool)));
}

} // namespace

SmartPtr<IThreadPool> CreateNewThreadPool(int maximumThreads, int minimumIdleThreads)
{
    return MakePool(maximumThreads, minimumIdleThreads);
}

SmartPtr<IThreadPool> CreateNewThreadPool()
{
    int const cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return CreateNewThreadPool(cores, 0);
}

SmartPtr<IThreadPool> CreateNewThreadPool(int maximumThreads, int minimumIdleThreads, int priority)
{
    SmartPtr<IThreadPool> pool = CreateNewThreadPool(maximumThreads, minimumIdleThreads);
    pool->Configure(maximumThreads, minimumIdleThreads, priority);
    return pool;
}

SmartPtr<IThreadPool> CreateNewThreadPool(int maximumThreads, int minimumIdleThreads, int priority,
                                          int idleMilliseconds)
{
    TThreadPool* inner = nullptr;
    SmartPtr<IThreadPool> pool = MakePool(maximumThreads, minimumIdleThreads, &inner);
    inner->SetIdleMilliseconds(static_cast<unsigned int>(idleMilliseconds));
    pool->Configure(maximumThreads, minimumIdleThreads, priority);
    return pool;
}
