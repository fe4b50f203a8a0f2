#include "vtbase/trace_prefix.h"

namespace VtBase {

CTracePrefix::CTracePrefix(CVtTrace* trace, wchar_t const* prefix, unsigned level) : m_trace(trace), m_level(level)
{
    if (prefix && *prefix && IsEnabled())
        m_prefix = prefix;
}

bool CTracePrefix::IsEnabled() { return m_trace && m_trace->IsEnabled(); }

std::wstring CTracePrefix::Prefixed(wchar_t const* format) const
{
    return m_prefix.empty() ? std::wstring(format ? format : L"") : m_prefix + L" " + (format ? format : L"");
}

void CTracePrefix::Trace(unsigned level, wchar_t const* format, ...)
{
    va_list args;
    va_start(args, format);
    TraceV(level, format, args);
    va_end(args);
}

void CTracePrefix::TraceV(unsigned level, wchar_t const* format, va_list args)
{
    if (!IsEnabled() || !m_trace->IsLevelEnabled(level))
        return;
    if (m_prefix.empty()) {
        m_trace->TraceV(level, format, args);
        return;
    }
    std::wstring const full = Prefixed(format);
    m_trace->TraceV(level, full.c_str(), args);
}

void CTracePrefix::Dump(unsigned level, wchar_t const* caption, void const* data, ULONG size, unsigned flags)
{
    if (!IsEnabled() || !m_trace->IsLevelEnabled(level))
        return;
    std::wstring const full = Prefixed(caption);
    m_trace->Dump(level, full.c_str(), data, size, flags);
}

void CTracePrefix::SetIndent(int count, wchar_t character)
{
    m_prefix.assign(count > 0 ? static_cast<std::size_t>(count) : 0u, character);
}

void CTracePrefix::SetPrefix(wchar_t const* text)
{
    if (text && *text)
        m_prefix = text;
    else
        m_prefix.clear();
}

wchar_t const* CTracePrefix::GetPrefix() { return m_prefix.c_str(); }

unsigned CTracePrefix::GetLevel() { return m_level; }

} // namespace VtBase
