#pragma once
// The installer library's function marks and scope lines, on the library's
// own trace object and its own nesting depth (one counter for the whole
// process, changed atomically; readers that only indent read it plainly).

#include <sstream>
#include <string>

#include "vtbase/trace_prefix.h"

namespace VtInstallLib {

long NestingDepth() noexcept;

} // namespace VtInstallLib

// The function name and "{" when entered, "}" when left; lines traced through
// the context in between are indented one blank deeper. Writes nothing when
// tracing was off as it opened. The file and line are taken and not used.
class ClibFuncTraceContext : public VtBase::CTracePrefix {
public:
    ClibFuncTraceContext(wchar_t const* function, wchar_t const* sourceFile, int line);
    ~ClibFuncTraceContext() override;
    ClibFuncTraceContext(ClibFuncTraceContext const&) = delete;
    ClibFuncTraceContext& operator=(ClibFuncTraceContext const&) = delete;

private:
    bool m_enabled = false;
    bool m_counted = false;
};

namespace VtInstallLib {

// One line written when the function is left, normally or by an exception:
// "Name { " and what Params() was given, then "}", indented by the depth at
// that time (so nested lines come out inner first).
class CLibScopeLine {
public:
    explicit CLibScopeLine(wchar_t const* function);
    ~CLibScopeLine();
    CLibScopeLine(CLibScopeLine const&) = delete;
    CLibScopeLine& operator=(CLibScopeLine const&) = delete;

    std::wostringstream& Params() { return m_text; }

private:
    std::wostringstream m_text;
};

// A line at the level, indented by the nesting depth.
void TraceLine(unsigned level, wchar_t const* format, ...);

} // namespace VtInstallLib
