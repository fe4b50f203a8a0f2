// The workers of the log services.

#include "log_work.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include "drumlet/queues.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "saffen/log_services.h"

namespace VelixServer {

namespace {
std::atomic<std::size_t> g_workerLimit{4};
}

void SetLogWorkerLimit(std::size_t limit) { g_workerLimit.store(std::max<std::size_t>(limit, 1)); }
std::size_t GetLogWorkerLimit() { return g_workerLimit.load(); }

namespace detail {

namespace {

class CSucceeded : public IOperationResult {
public:
    ULONG GetStatus() const override { return Succeeded; }
};

class CFailed : public IOperationError {
public:
    explicit CFailed(EGeneric const& error) : m_holder(new qe::CExceptionHolder(error)) {}
    ULONG GetStatus() const override { return Failed; }
    EGeneric GetError() const override { return m_holder->GetException(); }
    SmartPtr<qe::CExceptionHolder> GetExceptionHolder() const override { return m_holder; }

private:
    SmartPtr<qe::CExceptionHolder> const m_holder;
};

} // namespace

SmartPtr<IOperationResult> MakeSucceededResult() { return SmartPtr<IOperationResult>(new CSucceeded); }

std::wstring FailureWhy(EGeneric const& failure)
{
    for (char const* name : {"Description", "Text"}) {
        _value_t const value = failure.get_value(name);
        if (value.has_value())
            return value.as_wstring();
    }
    return L"an error";
}

SmartPtr<IOperationResult> MakeFailedResult(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (EGeneric const& e) {
        return SmartPtr<IOperationResult>(new CFailed(e));
    } catch (std::exception const& e) {
        std::unique_ptr<EGeneric> const copy(qe::Guard::CreateException(e));
        return SmartPtr<IOperationResult>(new CFailed(*copy));
    } VELIX_CATCH_EVERYTHING {
        // Looking at a stored failure; it is no one's to pass on.
        std::unique_ptr<EGeneric> const copy(
            qe::Guard::CreateException(std::runtime_error("the log operation failed")));
        return SmartPtr<IOperationResult>(new CFailed(*copy));
    }
}

CLogWork::CLogWork(qe::CTraceObject trace, std::size_t limit)
    : m_trace(std::move(trace)), m_limit(std::max<std::size_t>(limit, 1))
{
}

CLogWork::~CLogWork()
{
    try {
        End();
    } VELIX_CATCH_EVERYTHING {
    }
}

void CLogWork::Post(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName, std::function<void()> job)
{
    if (runtime == nullptr)
        qe::Guard::ThrowNullArgumentException(L"runtime", QE_THROW_PLACE("VelixServer::CLogWork::Post"));
    // The runtime information outlives the instance; holding it keeps the post
    // possible (or refused cleanly) whenever the work ends.
    SmartPtr<Velix::ICoreRuntimeInfo> const target(runtime);
    Enqueue([this, target, queueName, job = std::move(job)] {
        SmartPtr<IOperationResult> result;
        try {
            job();
            result = MakeSucceededResult();
        } VELIX_CATCH_ALL {
            result = MakeFailedResult(std::current_exception());
        }
        try {
            SmartPtr<qe::IService> const service = target->GetService(typeid(Velix::IRuntimeQueuingService));
            auto const queuing = SmartPtr<Velix::IRuntimeQueuingService>(service);
            if (!queuing)
                qe::Guard::ThrowInvalidOperationException(L"the runtime has no queuing service",
                                                          QE_THROW_PLACE("VelixServer::CLogWork::Post"));
            queuing->EnqueueItem(target->GetInstanceId(), queueName, _value_t(result));
        } catch (EGeneric const& e) {
            m_trace.WriteTraceEx("[VelixServer::CLogWork::Post] The result was dropped: ", e);
        }
    });
}

void CLogWork::Run(std::function<void()> job) { Enqueue(std::move(job)); }

void CLogWork::Enqueue(std::function<void()> job)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_ending)
        qe::Guard::ThrowInvalidOperationException(L"the log service has stopped",
                                                  QE_THROW_PLACE("VelixServer::CLogWork::Post"));
    m_jobs.push_back(std::move(job));
    if (m_idle == 0 && m_workers.size() < m_limit)
        m_workers.emplace_back([this] { Worker(); });
    else
        m_changed.notify_all();
}

void CLogWork::Worker()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        ++m_idle;
        m_changed.wait(lock, [this] { return !m_jobs.empty() || m_ending; });
        --m_idle;
        if (m_jobs.empty())
            return; // ending, nothing left
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        ++m_running;
        lock.unlock();
        try {
            job();
        } VELIX_CATCH_ALL {
            // A job's own failures are its own; the worker goes on.
            m_trace.WriteTrace(qe::ITraceService::Exception, "[VelixServer::CLogWork::Worker] A job failed\n");
        }
        job = nullptr; // what the job holds goes before the idle count says so
        lock.lock();
        --m_running;
        m_changed.notify_all();
    }
}

void CLogWork::WaitIdle()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this] { return m_jobs.empty() && m_running == 0; });
}

void CLogWork::End()
{
    std::lock_guard<std::mutex> serial(m_endLock);
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ending = true;
        workers.swap(m_workers);
        m_changed.notify_all();
    }
    for (std::thread& worker : workers)
        worker.join();
}

} // namespace detail
} // namespace VelixServer
