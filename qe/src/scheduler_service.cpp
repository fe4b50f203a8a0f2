#include "qe/scheduler_service.h"

#include "platform/catch_all.h"

namespace qe {

CSchedulerService::CSchedulerService() : m_pool(CreateNewThreadPool()) {}

CSchedulerService::CSchedulerService(int maximumThreads, int minimumIdleThreads)
    : m_pool(CreateNewThreadPool(maximumThreads, minimumIdleThreads))
{
}

CSchedulerService::CSchedulerService(int maximumThreads, int minimumIdleThreads, int priority)
    : m_pool(CreateNewThreadPool(maximumThreads, minimumIdleThreads, priority))
{
}

CSchedulerService::CSchedulerService(int maximumThreads, int minimumIdleThreads, int priority, int idleMilliseconds)
    : m_pool(CreateNewThreadPool(maximumThreads, minimumIdleThreads, priority, idleMilliseconds))
{
}

CSchedulerService::CSchedulerService(CSchedulerService const& other)
    : SmartPtrObj(), IDisposable(), ISchedulerService(), m_pool(other.m_pool)
{
}

CSchedulerService& CSchedulerService::operator=(CSchedulerService const& other)
{
    m_pool = other.m_pool;
    return *this;
}

CSchedulerService::~CSchedulerService()
{
    try {
        CancelPendingJobs();
        WaitForJobsFinish(-1);
        KillAllThreads();
    } VELIX_CATCH_EVERYTHING {
    }
}

bool CSchedulerService::RunAnyJob(SmartPtr<IThreadJob> job) { return m_pool->RunAnyJob(job); }

void CSchedulerService::Configure(int maximumThreads, int minimumIdleThreads, int priority)
{
    m_pool->Configure(maximumThreads, minimumIdleThreads, priority);
}

void CSchedulerService::CancelPendingJobs() { m_pool->CancelPendingJobs(); }

bool CSchedulerService::WaitForJobsFinish(int milliseconds) const { return m_pool->WaitForJobsFinish(milliseconds); }

void CSchedulerService::KillAllThreads() { m_pool->KillAllThreads(); }

} // namespace qe
