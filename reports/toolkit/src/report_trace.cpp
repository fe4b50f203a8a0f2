/*
 * Keeps one shared trace pointer and sends formatted toolkit warnings to it, dropping them while
 * none is set.
 */
#include "reports/report_trace.h"

#include <atomic>
#include <cstdarg>

namespace reports {

namespace {
std::atomic<VtBase::ITrace*> g_toolkitTrace{nullptr};
} // namespace

void SetToolkitTrace(VtBase::ITrace* trace) { g_toolkitTrace.store(trace); }

VtBase::ITrace* ToolkitTrace() { return g_toolkitTrace.load(); }

void TraceToolkitWarning(wchar_t const* format, ...)
{
    // Loaded once, so the null test and the call use the same pointer.
    VtBase::ITrace* const trace = ToolkitTrace();
    if (!trace)
        return;
    va_list args;
    va_start(args, format);
    trace->TraceV(VtBase::TraceWarning, format, args);
    va_end(args);
}

} // namespace reports
