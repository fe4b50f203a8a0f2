#pragma once
// The workers of a log service: each operation's work runs on one of them
// and ends by putting its one result item into the calling instance's queue.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drumlet/core_runtime.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "qe/trace_service.h"

namespace VelixServer {
struct IOperationResult;
}

namespace VelixServer::detail {

// The result items.
SmartPtr<IOperationResult> MakeSucceededResult();
// The failure as caught: an EGeneric keeps its kind and values, any other
// exception becomes a runtime exception with its text.
SmartPtr<IOperationResult> MakeFailedResult(std::exception_ptr failure);
// What a failure says, for a trace or a refusal: its description, else its
// text.
std::wstring FailureWhy(EGeneric const& failure);

class CLogWork {
public:
    // At most `limit` workers (at least one), made as work comes.
    CLogWork(qe::CTraceObject trace, std::size_t limit);
    // Ends the workers as End does.
    ~CLogWork();
    CLogWork(CLogWork const&) = delete;
    CLogWork& operator=(CLogWork const&) = delete;

    // Queues the job and returns. Once it has run, its result (success, or
    // what it raised) goes into the queue of that name of the runtime's
    // instance; an instance or queue gone by then drops the item with a
    // trace. Raises an invalid-operation exception after End.
    void Post(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName, std::function<void()> job);
    // Queues work that reports to nobody (its own failures are its own).
    void Run(std::function<void()> job);
    // Blocks until nothing is queued or running.
    void WaitIdle();
    // Lets the queued work run to its end, then joins the workers; later
    // posts are refused. Idempotent.
    void End();

private:
    void Enqueue(std::function<void()> job);
    void Worker();

    qe::CTraceObject const m_trace;
    std::size_t const m_limit;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_workers;
    std::size_t m_idle = 0;
    std::size_t m_running = 0;
    bool m_ending = false;
    std::mutex m_endLock; // serialises End
};

} // namespace VelixServer::detail
