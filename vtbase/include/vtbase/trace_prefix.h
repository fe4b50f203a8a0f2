#pragma once
// A trace writer that puts a fixed prefix and a blank before each line it
// hands to a module's trace object. The prefix joins the format, so it must
// hold no format directives.

#include <cstdarg>
#include <string>

#include "ko/vt_trace.h"

namespace VtBase {

class CTracePrefix {
public:
    // The prefix is kept only while the trace object writes at all.
    CTracePrefix(CVtTrace* trace, wchar_t const* prefix, unsigned level);
    virtual ~CTracePrefix() = default;

    // Nothing when tracing or the level is off.
    virtual void Trace(unsigned level, wchar_t const* format, ...);
    virtual void TraceV(unsigned level, wchar_t const* format, va_list args);
    virtual void Dump(unsigned level, wchar_t const* caption, void const* data, ULONG size, unsigned flags);
    virtual bool IsEnabled();
    // Count copies of the character; a negative count is 0.
    virtual void SetIndent(int count, wchar_t character);
    // A null or empty text clears the prefix.
    virtual void SetPrefix(wchar_t const* text);
    virtual wchar_t const* GetPrefix();
    virtual unsigned GetLevel();

    CTracePrefix(CTracePrefix const&) = delete;
    CTracePrefix& operator=(CTracePrefix const&) = delete;

private:
    std::wstring Prefixed(wchar_t const* format) const;

    CVtTrace* m_trace;
    std::wstring m_prefix;
    unsigned m_level;
};

} // namespace VtBase
