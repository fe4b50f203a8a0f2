#pragma once
// A pool of worker threads running queued jobs: workers start on demand up
// to a maximum, idle ones above a minimum end after a while without work, and
// callers can wait until every queued or running job is done.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ko/handle.h"
#include "ko/multi_lock.h"
#include "ko/sync.h"
#include "ko/thread.h"
#include "platform/watch_length.h"

struct IThreadPool : virtual SmartPtrObj {
    // Queues the job; true when the waiting jobs do not outnumber the workers'
    // maximum. A full queue raises "Thread pool overflowed".
    virtual bool RunAnyJob(SmartPtr<IThreadJob> const& job) = 0;
    virtual void KillAllThreads() = 0;
    virtual void Configure(int maximumThreads, int minimumIdleThreads, int priority) = 0;
    // -1 waits without limit.
    virtual bool WaitForJobsFinish(int milliseconds) = 0;
    virtual void CancelPendingJobs() = 0;
};

class TThreadPool : public IThreadPool, public IThreadOwner {
public:
    static constexpr int kQueueLimit = 1000000;
    static constexpr unsigned int kIdleMilliseconds = 10000;

    TThreadPool(int maximumThreads, int minimumIdleThreads);
    ~TThreadPool() override;

    bool RunAnyJob(SmartPtr<IThreadJob> const& job) override;
    void KillAllThreads() override;
    void Configure(int maximumThreads, int minimumIdleThreads, int priority) override;
    bool WaitForJobsFinish(int milliseconds) override;
    void CancelPendingJobs() override;

    virtual bool TryQueueJob(SmartPtr<IThreadJob> const& job);
    virtual SmartPtr<IThreadJob> PopJob();
    virtual bool NeedMoreThreads();
    virtual bool HasSurplusIdleThreads();
    virtual bool HasSurplusThreads();
    virtual void AddThread();

    // On the worker, once its sleep for a job is over (woken: by a job),
    // before it looks at the queue again.
    virtual void OnSleepEnded(bool /*woken*/) {}

    SmartPtr<IThreadJob> GetJob() override;
    void OnThreadExit(SmartPtr<IThreadContext> const& context) override;
    void OnJobDone(SmartPtr<IThreadJob> const& job) override;

    // "Thread Pool 0x... RunningJobs=... Threads=... Queue=... Idle=... MaxTotalThreads=... MinIdleThreads=..."
    std::string ToString() const override;

    // How long an idle worker waits for work before it may end (tests shorten it).
    void SetIdleMilliseconds(unsigned int milliseconds) { m_idleMilliseconds = milliseconds; }
    // The most jobs that may wait (tests lower it).
    void SetQueueLimit(int limit) { m_queueLimit = limit; }

private:
    std::atomic<int> m_maximumThreads;
    std::atomic<int> m_minimumIdleThreads;
    std::atomic<int> m_idle{0};
    std::set<SmartPtr<IThreadContext>> m_threads;
    mutable TMultiLock m_threadsLock;
    std::deque<SmartPtr<IThreadJob>> m_jobs;
    mutable TMultiLock m_queueLock;
    // A worker asleep for its next job. A job queued wakes the worker that
    // fell asleep last, whose caches are the warmest, and the others sleep on.
    struct Sleeper {
        TEvent wake{false, false};
        bool woken = false;        // taken off m_sleepers by a job
        Sleeper* next = nullptr;   // in m_spareSleepers
    };
    // Under m_queueLock: the workers asleep (the last is woken first), every
    // record made (kept until the pool goes: a wake may come after its
    // sleeper gave the record back) and those not in use.
    std::vector<Sleeper*> m_sleepers;
    std::vector<std::unique_ptr<Sleeper>> m_sleeperRecords;
    Sleeper* m_spareSleepers = nullptr;
    // With m_queueLock held: a record for the calling worker, put on m_sleepers.
    Sleeper* AddSleeperLocked();
    // With m_queueLock held: the worker's sleep is over, its record goes back
    // to the spares.
    void RemoveSleeperLocked(Sleeper* sleeper);
    // With m_queueLock held: the next job, or null.
    SmartPtr<IThreadJob> PopJobLocked();
    // m_jobs.size(), read without the lock.
    std::atomic<std::size_t> m_queued{0};
    SmartPtr<IThreadContext> m_lastExited;
    std::atomic<int> m_priority{0};
    int m_queueLimit = kQueueLimit;
    // Queued or running jobs; its fall to 0 is told under m_doneLock.
    std::atomic<int> m_pending{0};
    std::mutex m_doneLock;
    std::condition_variable m_allDone;
    void JobsGone(int count);
    std::atomic<unsigned int> m_idleMilliseconds{kIdleMilliseconds};
    // The worker watching for its next job (see WatchForJob); under m_queueLock.
    bool WatchForJob();
    enum class Watch { None, Watching, Handed };
    Watch m_watch = Watch::None;
    std::atomic<bool> m_handed{false}; // m_watch became Handed: the watcher looks here without the lock
    platform::WatchLength m_watchLength;
};

SmartPtr<IThreadPool> CreateNewThreadPool(int maximumThreads, int minimumIdleThreads);
// Defaults: as many workers as processors, none kept idle.
SmartPtr<IThreadPool> CreateNewThreadPool();
// With the workers' priority, and the idle time in milliseconds.
SmartPtr<IThreadPool> CreateNewThreadPool(int maximumThreads, int minimumIdleThreads, int priority);
SmartPtr<IThreadPool> CreateNewThreadPool(int maximumThreads, int minimumIdleThreads, int priority,
                                          int idleMilliseconds);

// Jobs that call one member function of an object with stored arguments.
template <class T, class... A>
class TThreadJob_MemberCall : public IThreadJob {
public:
    using Member = void (T::*)(A...);
    TThreadJob_MemberCall(T* object, Member member, A... args)
        : m_object(object), m_member(member), m_args(std::move(args)...)
    {
    }
    void Run(SmartPtr<IThreadContext> const&) override
    {
        std::apply([this](auto&... a) { (m_object->*m_member)(a...); }, m_args);
    }

private:
    T* m_object;
    Member m_member;
    std::tuple<A...> m_args;
};

template <class T, class A1>
using TThreadJob_MemberCall1 = TThreadJob_MemberCall<T, A1>;
template <class T, class A1, class A2>
using TThreadJob_MemberCall2 = TThreadJob_MemberCall<T, A1, A2>;
template <class T, class A1, class A2, class A3>
using TThreadJob_MemberCall3 = TThreadJob_MemberCall<T, A1, A2, A3>;
template <class T, class A1, class A2, class A3, class A4>
using TThreadJob_MemberCall4 = TThreadJob_MemberCall<T, A1, A2, A3, A4>;
template <class T, class A1, class A2, class A3, class A4, class A5>
using TThreadJob_MemberCall5 = TThreadJob_MemberCall<T, A1, A2, A3, A4, A5>;
