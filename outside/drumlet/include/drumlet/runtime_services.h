#pragma once
// Services that live with a runtime: started once each when the runtime
// starts (or when added to a started runtime), in the order they were added,
// and stopped in reverse when it stops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "drumlet/execution_priority.h"
#include "ko/smart_ptr.h"
#include "qe/service.h"

namespace Velix {

class CVelixRuntime;

struct IRuntimeService : virtual qe::IService {
    enum EState : std::int32_t { Created = 0, Starting = 1, Started = 2, Stopping = 3, Stopped = 4 };

    // The base records the runtime (without owning it) and passes through
    // Starting to Started; overrides call it first.
    virtual void Start(SmartPtr<CVelixRuntime> runtime);
    // The base passes through Stopping to Stopped and forgets the runtime;
    // overrides call it last.
    virtual void Stop();
    virtual std::int32_t GetState() const { return m_state.load(); }
    // The runtime it was started with, or null before start and after stop.
    virtual SmartPtr<CVelixRuntime> GetRuntime() const;

protected:
    void SetState(EState state) { m_state.store(state); }

private:
    std::atomic<std::int32_t> m_state{Created};
    std::atomic<CVelixRuntime*> m_runtime{nullptr};
};

// One unit of an instance's work, as the scheduler sees it.
struct IScheduledWork : virtual SmartPtrObj {
    // Runs the oldest work item; true when more are waiting.
    virtual bool RunNext() = 0;
    // The scheduler has stopped and drops this work, which still has items:
    // the work finishes them on the calling thread.
    virtual void Abandon() = 0;
};

// Runs instances' work on a pool: one thread at a time per instance,
// Immediate work before Normal work, first come first served within each.
struct ISchedulerService : IRuntimeService {
    // Ignored once the scheduler has stopped.
    virtual void Schedule(SmartPtr<IScheduledWork> work, EExecutionPriority priority) = 0;
    // Whether the calling thread is one of the pool's.
    virtual bool IsSchedulerThread() const = 0;
};

// The runtime's own scheduler: min threads at start, more on demand up to
// max. Stop only stops dispatching: the threads end once their current work
// item is over. A worker held by a work item that never ends stays running;
// destroying the service then leaves it detached with the pool's state.
class CDefaultInstanceSchedulerService : public ISchedulerService {
public:
    CDefaultInstanceSchedulerService(std::int32_t maxThreads, std::int32_t minThreads);
    ~CDefaultInstanceSchedulerService() override;

    void Start(SmartPtr<CVelixRuntime> runtime) override;
    void Stop() override;
    void Schedule(SmartPtr<IScheduledWork> work, EExecutionPriority priority) override;
    bool IsSchedulerThread() const override;

    // After Stop: waits until every worker has ended and joins them. For an
    // owner that knows no work item is held any more.
    void JoinWorkers();
    std::int32_t GetThreadCount() const;

    class CPool;

private:
    SmartPtr<CPool> m_pool;
};

// The load limit on Normal instances: at the limit, Normal starts wait until
// an instance ends; Immediate ones are never held.
struct IRuntimeHighloadService : IRuntimeService {
    // Sets the limit (0 or less: none) and returns the number of live
    // instances. Never blocks.
    virtual std::int64_t CheckLoad(std::int64_t limit) = 0;
    virtual std::int64_t GetLimit() const = 0;
};

class RuntimeHighloadService : public IRuntimeHighloadService {
public:
    RuntimeHighloadService() = default;
    void Start(SmartPtr<CVelixRuntime> runtime) override;
    std::int64_t CheckLoad(std::int64_t limit) override;
    std::int64_t GetLimit() const override { return m_limit.load(); }

private:
    std::atomic<std::int64_t> m_limit{0};
};

} // namespace Velix
