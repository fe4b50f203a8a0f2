#pragma once
// Entry and exit marks of a function in the module's trace: the name and "{"
// when entered, "}" when left, everything traced through the context in
// between indented by one more blank. The nesting depth is one counter for
// the whole program, so contexts open on other threads shift the indent too.
//
// The trace object is the module's (SetModuleTrace); without one, or with
// tracing off when the context opens, the context writes nothing at all.

#include <functional>
#include <utility>
#include <sstream>
#include <string>

#include "ko/vt_trace.h"
#include "vtbase/trace_prefix.h"

namespace VtBase {

// The trace object contexts and scope lines write to; the program sets it
// once at start-up, before its threads run. Null switches them off.
void SetModuleTrace(CVtTrace* trace) noexcept;
CVtTrace* ModuleTrace() noexcept;

// The shared nesting depth.
long FuncTraceDepth() noexcept;

} // namespace VtBase

class CFuncTraceContext : public VtBase::CTracePrefix {
public:
    // The file and the line are taken and not used.
    CFuncTraceContext(wchar_t const* function, wchar_t const* sourceFile, int line);
    ~CFuncTraceContext() override;

private:
    bool m_opened = false;
    bool m_counted = false;
};

namespace VtBase {

// Calls the stored function when it goes out of scope.
class CScopeExit {
public:
    explicit CScopeExit(std::function<void()> onExit) : m_onExit(std::move(onExit)) {}
    ~CScopeExit()
    {
        if (m_onExit)
            m_onExit();
    }
    CScopeExit(CScopeExit const&) = delete;
    CScopeExit& operator=(CScopeExit const&) = delete;

private:
    std::function<void()> m_onExit;
};

// One line per call, written when the function is left, normally or by an
// exception: "Name { " then what Params() was given, then "}". Indented by
// the depth at entry.
class CScopeLine {
public:
    explicit CScopeLine(wchar_t const* function);
    ~CScopeLine();
    CScopeLine(CScopeLine const&) = delete;
    CScopeLine& operator=(CScopeLine const&) = delete;

    std::wostringstream& Params() { return m_text; }

private:
    CTracePrefix m_prefix;
    std::wostringstream m_text;
};

} // namespace VtBase
