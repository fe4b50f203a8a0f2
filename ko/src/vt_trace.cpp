/*
 * Forwards trace calls to a CTraceImpl held in m_impl and stops exceptions from construction,
 * writing, dumping and reloading before they reach the caller. If construction fails, m_impl stays
 * null; writes then do nothing and queries answer false.
 */
#include "ko/vt_trace.h"

#include "platform/catch_all.h"
#include "platform/debug_output.h"
#include "trace_impl.h"

namespace VtBase {

CVtTrace::CVtTrace(wchar_t const* traceName)
{
    try {
        m_impl = std::make_unique<CTraceImpl>(traceName ? traceName : L"");
    } VELIX_CATCH_ALL {
        OutputDebugStringA("Exception raised in CVtTrace::CVtTrace()\n");
    }
}

CVtTrace::~CVtTrace() = default;

void CVtTrace::Trace(unsigned level, char const* format, ...)
{
    va_list args;
    va_start(args, format);
    TraceV(level, format, args);
    // TraceV handles what Write throws, so control comes back here and the va_end that must match
    // va_start in the same function is run.
    va_end(args);
}

void CVtTrace::Trace(unsigned level, wchar_t const* format, ...)
{
    va_list args;
    va_start(args, format);
    TraceV(level, format, args);
    va_end(args);
}

void CVtTrace::TraceV(unsigned level, char const* format, va_list args)
{
    if (!m_impl)
        return;
    try {
        m_impl->Write(level, format, args);
    } VELIX_CATCH_ALL {
        // Tracing never disturbs the caller.
    }
}

void CVtTrace::TraceV(unsigned level, wchar_t const* format, va_list args)
{
    if (!m_impl)
        return;
    try {
        m_impl->Write(level, format, args);
    } VELIX_CATCH_ALL {
    }
}

void CVtTrace::Dump(unsigned level, wchar_t const* title, void const* data, ULONG size, unsigned flags)
{
    if (!m_impl)
        return;
    try {
        m_impl->Dump(level, title, data, size, flags);
    } VELIX_CATCH_ALL {
    }
}

// False covers a missing implementation, an exception and a reload that itself answered false;
// callers cannot tell them apart.
bool CVtTrace::Reload()
{
    if (!m_impl)
        return false;
    try {
        return m_impl->Reload();
    } VELIX_CATCH_ALL {
        return false;
    }
}

// The null test comes first in each of these queries, so a failed construction reads as everything
// being disabled.
bool CVtTrace::IsEnabled() { return m_impl && m_impl->IsEnabled(); }

bool CVtTrace::IsLevelEnabled(unsigned level) { return m_impl && m_impl->IsLevelEnabled(level); }

bool CVtTrace::IsContext(unsigned context) { return m_impl && m_impl->IsContext(context); }

bool CVtTrace::IsTimeEnabled() { return m_impl && m_impl->IsTimeEnabled(); }

bool CVtTrace::IsMillisecondsEnabled() { return m_impl && m_impl->IsMillisecondsEnabled(); }

} // namespace VtBase
