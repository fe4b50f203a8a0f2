/*
 * Formats printf-style trace text and passes it to a trace object, doing nothing when there is
 * none; one function is given the object, the other asks a stored callback for it on each call.
 */
#include "reports/common/plugin_support.h"

#include <cstdarg>

namespace reports {

void PluginTrace(VtBase::ITrace* trace, unsigned level, wchar_t const* format, ...)
{
    if (!trace)
        return;
    va_list args;
    va_start(args, format);
    trace->TraceV(level, format, args);
    va_end(args);
}

void THSrvObjs::trace(bool error, wchar_t const* format, ...)
{
    VtBase::ITrace* const target = m_trace ? m_trace() : nullptr;
    if (!target)
        return;
    va_list args;
    va_start(args, format);
    auto const line = LdapHelper::trace_line(format, args);
    va_end(args);
    if (line)
        target->Trace(error ? VtBase::TraceWarning : VtBase::TraceInformation, L"%s", line->c_str());
}

} // namespace reports
