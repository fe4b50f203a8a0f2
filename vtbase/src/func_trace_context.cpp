#include "vtbase/func_trace_context.h"

#include <algorithm>
#include <atomic>

#include "platform/catch_all.h"

namespace VtBase {

namespace {

std::atomic<CVtTrace*> g_moduleTrace{nullptr};
std::atomic<long> g_depth{0};

} // namespace

void SetModuleTrace(CVtTrace* trace) noexcept { g_moduleTrace.store(trace); }

CVtTrace* ModuleTrace() noexcept { return g_moduleTrace.load(); }

long FuncTraceDepth() noexcept { return g_depth.load(); }

CScopeLine::CScopeLine(wchar_t const* function)
    : m_prefix(ModuleTrace(), std::wstring(static_cast<std::size_t>(std::max(0L, g_depth.load())), L' ').c_str(), 0)
{
    try {
        m_text << (function ? function : L"") << L" { ";
    } VELIX_CATCH_ALL {
        // A scope line never fails its function.
    }
}

CScopeLine::~CScopeLine()
{
    try {
        m_text << L"}";
        std::wstring const line = m_text.str();
        m_prefix.Trace(TraceInformation, L"%s", line.c_str());
    } VELIX_CATCH_EVERYTHING {
        // Nor does writing it.
    }
}

} // namespace VtBase

CFuncTraceContext::CFuncTraceContext(wchar_t const* function, wchar_t const*, int)
    : VtBase::CTracePrefix(VtBase::ModuleTrace(), L"", 0)
{
    try {
        m_opened = IsEnabled();
        if (!m_opened)
            return;
        SetIndent(static_cast<int>(VtBase::g_depth.load()), L' ');
        Trace(VtBase::TraceInformation, L"%s", function ? function : L"");
        Trace(VtBase::TraceInformation, L"{");
        long const depth = ++VtBase::g_depth;
        m_counted = true;
        SetIndent(static_cast<int>(depth), L' ');
    } VELIX_CATCH_ALL {
        // The function runs on without its marks.
    }
}

CFuncTraceContext::~CFuncTraceContext()
{
    if (!m_opened)
        return;
    try {
        if (!m_counted)
            return;
        long const depth = --VtBase::g_depth;
        SetIndent(static_cast<int>(depth), L' ');
        Trace(VtBase::TraceInformation, L"}");
    } VELIX_CATCH_EVERYTHING {
        // Leaving a function never fails it.
    }
}
