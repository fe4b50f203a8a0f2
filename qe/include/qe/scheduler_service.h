#pragma once
// A thread pool offered as a service: components hand background jobs to the
// scheduler registered under ISchedulerService instead of owning threads.

#include "ko/thread_pool.h"
#include "qe/service.h"

namespace qe {

struct ISchedulerService : IService {
    virtual bool RunAnyJob(SmartPtr<IThreadJob> job) = 0;
};

class CSchedulerService : public ISchedulerService {
public:
    CSchedulerService();
    CSchedulerService(int maximumThreads, int minimumIdleThreads);
    CSchedulerService(int maximumThreads, int minimumIdleThreads, int priority);
    CSchedulerService(int maximumThreads, int minimumIdleThreads, int priority, int idleMilliseconds);
    // Copies share one pool.
    CSchedulerService(CSchedulerService const& other);
    CSchedulerService& operator=(CSchedulerService const& other);
    // Drops waiting jobs, waits for running ones, stops the workers. Must not
    // run on one of the pool's own workers.
    ~CSchedulerService() override;

    bool RunAnyJob(SmartPtr<IThreadJob> job) override;
    void Configure(int maximumThreads, int minimumIdleThreads, int priority);
    void CancelPendingJobs();
    bool WaitForJobsFinish(int milliseconds) const;
    void KillAllThreads();

private:
    SmartPtr<IThreadPool> m_pool;
};

} // namespace qe
