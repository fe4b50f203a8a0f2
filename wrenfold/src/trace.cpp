/*
 * Keeps one replaceable trace service for the whole process behind a mutex; the getter returns its
 * own SmartPtr, so a caller's service outlives a later replacement.
 */
#include "wrenfold/trace.h"

#include <mutex>
#include <utility>

#include "qe/vt_trace_service.h"

namespace wrenfold {

namespace {

std::mutex g_traceLock;

SmartPtr<qe::ITraceService>& Current()
{
    static SmartPtr<qe::ITraceService> service(new qe::CVtTraceService(L"Wrenfold"));
    return service;
}

// Made during static initialisation, as the program's other statics are.
SmartPtr<qe::ITraceService> const g_programTrace = Current();

} // namespace

SmartPtr<qe::ITraceService> TraceService()
{
    std::lock_guard<std::mutex> const lock(g_traceLock);
    return Current();
}

void SetTraceService(SmartPtr<qe::ITraceService> service)
{
    std::lock_guard<std::mutex> const lock(g_traceLock);
    // A null argument restores the service made at start-up.
    Current() = service ? std::move(service) : g_programTrace;
}

} // namespace wrenfold
