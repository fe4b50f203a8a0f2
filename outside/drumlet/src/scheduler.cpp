/*
 * Runs scheduled work on a pool of threads that grows on demand up to a maximum. Workers take from
 * the immediate queue before the normal one, call RunNext once per turn and requeue work that
 * reports more. One mutex guards the queues, counters and worker list, and is released while an
 * item runs. Shutdown has an order: Stop ends the loops and abandons queued work, JoinWorkers
 * waits for the threads, and the destructor releases whatever workers remain.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <deque>
#include <mutex>
#include <thread>

#include "drumlet/runtime.h"
#include "drumlet/runtime_services.h"
#include "platform/catch_all.h"

namespace Velix {

// The pool's state, shared with its workers: a worker that outlives the
// service (held by work that never ends) keeps it alive.
class CDefaultInstanceSchedulerService::CPool : public virtual SmartPtrObj {
public:
    // The maximum is at least 1 and the minimum is held between 0 and that maximum: (0, 5) gives 1
    // and 1, (4, -2) gives 4 and 0.
    CPool(std::int32_t maxThreads, std::int32_t minThreads)
        : m_max(std::max<std::int32_t>(1, maxThreads)),
          m_min(std::clamp<std::int32_t>(minThreads, 0, std::max<std::int32_t>(1, maxThreads)))
    {
    }

    void Start()
    {
        std::lock_guard lock(m_lock);
        m_running = true;
        while (static_cast<std::int32_t>(m_workers.size()) < m_min)
            Spawn();
    }

    void Stop()
    {
        std::deque<SmartPtr<IScheduledWork>> dropped;
        {
            std::lock_guard lock(m_lock);
            m_running = false;
            m_wake.notify_all();
            dropped.swap(m_immediate);
            dropped.insert(dropped.end(), m_normal.begin(), m_normal.end());
            m_normal.clear();
        }
        // Abandon runs outside the lock, because m_lock isn't recursive and work that called
        // Schedule from there would block on itself.
        for (auto const& work : dropped)
            Finish(work);
    }

    // Swallows exceptions so that one failing item can't keep the rest from being abandoned or
    // escape a worker's thread function.
    static void Finish(SmartPtr<IScheduledWork> const& work)
    {
        try {
            work->Abandon();
        } VELIX_CATCH_ALL {
        }
    }

    void Schedule(SmartPtr<IScheduledWork> work, EExecutionPriority priority)
    {
        std::lock_guard lock(m_lock);
        if (!m_running)
            return;
        (priority == EExecutionPriority::Immediate ? m_immediate : m_normal).push_back(std::move(work));
        // A worker counts as idle until it has taken its item: compare with
        // what waits, or work queued just after another would find no thread
        // once the first blocks.
        std::size_t const waiting = m_immediate.size() + m_normal.size();
        // With one idle worker, a first item makes waiting 1, which isn't above 1, so that worker
        // is notified; a second item queued before it wakes makes waiting 2 and spawns a thread if
        // the maximum allows.
        if (waiting > static_cast<std::size_t>(m_idle) && static_cast<std::int32_t>(m_workers.size()) < m_max)
            Spawn();
        else
            m_wake.notify_one();
    }

    bool IsPoolThread() const { return t_pool == this; }

    // Needs Stop first: workers leave their loop only once m_running is false, so m_live would
    // otherwise stay above 0. A pool thread calling this would wait for itself.
    void JoinAll()
    {
        std::vector<Worker> workers;
        {
            std::unique_lock lock(m_lock);
            m_ended.wait(lock, [&] { return m_live == 0; });
            workers.swap(m_workers);
        }
        for (auto& worker : workers)
            worker.thread.join();
    }

    // Joins every worker but those still held by a work item (and the
    // calling one, when the last handle goes on a worker), which are left
    // detached with the pool.
    void Release()
    {
        std::vector<Worker> workers;
        {
            std::lock_guard lock(m_lock);
            m_running = false;
            m_wake.notify_all();
            workers.swap(m_workers);
        }
        for (auto& worker : workers) {
            // The state is read without the lock, hence the atomic. A thread can't join itself,
            // and joining a busy one could block for as long as its item runs.
            if (worker.state->load() == Busy || worker.thread.get_id() == std::this_thread::get_id())
                worker.thread.detach();
            else
                worker.thread.join();
        }
    }

    std::int32_t Count() const
    {
        std::lock_guard lock(m_lock);
        return static_cast<std::int32_t>(m_workers.size());
    }

private:
    enum WorkerState { Idle, Busy, Done };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<int>> state;
    };

    // Call with m_lock held. The counters rise before the thread runs, and the new worker blocks
    // on the lock in Run until the caller lets go.
    void Spawn()
    {
        auto state = std::make_shared<std::atomic<int>>(Idle);
        SmartPtr<CPool> const self(this);
        ++m_live;
        ++m_idle;
        m_workers.push_back(Worker{std::thread([self, state] { self->Run(*state); }), state});
    }

    void Run(std::atomic<int>& state)
    {
        t_pool = this;
        std::unique_lock lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [&] { return !m_running || !m_immediate.empty() || !m_normal.empty(); });
            if (!m_running)
                break;
            // Work with more to do goes back through this same reference, so it keeps its
            // priority.
            auto& queue = m_immediate.empty() ? m_normal : m_immediate;
            SmartPtr<IScheduledWork> work = std::move(queue.front());
            queue.pop_front();
            --m_idle;
            state = Busy;
            lock.unlock();
            bool more = false;
            try {
                more = work->RunNext();
            } VELIX_CATCH_ALL {
                more = false;
            }
            lock.lock();
            state = Idle;
            ++m_idle;
            // Work with more items waits its turn behind what came meanwhile;
            // once the pool has stopped it finishes here.
            if (more && m_running) {
                queue.push_back(std::move(work));
            } else if (more) {
                // Busy again while Abandon runs, so that Release detaches this thread instead of
                // waiting for it.
                state = Busy;
                lock.unlock();
                Finish(work);
                lock.lock();
                state = Idle;
            }
            work = SmartPtr<IScheduledWork>();
        }
        --m_idle;
        --m_live;
        state = Done;
        m_ended.notify_all();
    }

    std::int32_t const m_max;
    std::int32_t const m_min;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_ended;
    std::deque<SmartPtr<IScheduledWork>> m_immediate;
    std::deque<SmartPtr<IScheduledWork>> m_normal;
    std::vector<Worker> m_workers;
    std::int32_t m_idle = 0;
    std::int32_t m_live = 0;
    bool m_running = false;
    // Each worker sets its own copy at the top of Run, so a thread of another pool compares
    // unequal in IsPoolThread.
    static thread_local CPool const* t_pool;
};

thread_local CDefaultInstanceSchedulerService::CPool const* CDefaultInstanceSchedulerService::CPool::t_pool = nullptr;

CDefaultInstanceSchedulerService::CDefaultInstanceSchedulerService(std::int32_t maxThreads, std::int32_t minThreads)
    : m_pool(new CPool(maxThreads, minThreads))
{
}

CDefaultInstanceSchedulerService::~CDefaultInstanceSchedulerService() { m_pool->Release(); }

void CDefaultInstanceSchedulerService::Start(SmartPtr<CVelixRuntime> runtime)
{
    ISchedulerService::Start(std::move(runtime));
    m_pool->Start();
}

void CDefaultInstanceSchedulerService::Stop()
{
    // The pool stops first, so queued work is abandoned before the base class stops.
    m_pool->Stop();
    ISchedulerService::Stop();
}

void CDefaultInstanceSchedulerService::Schedule(SmartPtr<IScheduledWork> work, EExecutionPriority priority)
{
    m_pool->Schedule(std::move(work), priority);
}

bool CDefaultInstanceSchedulerService::IsSchedulerThread() const { return m_pool->IsPoolThread(); }

void CDefaultInstanceSchedulerService::JoinWorkers() { m_pool->JoinAll(); }

std::int32_t CDefaultInstanceSchedulerService::GetThreadCount() const { return m_pool->Count(); }

} // namespace Velix
