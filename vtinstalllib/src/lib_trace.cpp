#include "vtinstalllib/lib_trace.h"

#include <atomic>
#include <cstdarg>

#include "platform/catch_all.h"
#include "vtinstalllib/install_trace.h"

namespace VtInstallLib {

namespace {

std::atomic<long> g_depth{0};

} // namespace

long NestingDepth() noexcept { return g_depth.load(std::memory_order_relaxed); }

CLibScopeLine::CLibScopeLine(wchar_t const* function)
{
    m_text << (function ? function : L"") << L" { ";
}

CLibScopeLine::~CLibScopeLine()
{
    try {
        VtBase::CTracePrefix prefix(&Trace(), L"", 0);
        if (!prefix.IsEnabled())
            return;
        m_text << L"}";
        prefix.SetIndent(static_cast<int>(NestingDepth()), L' ');
        std::wstring const line = m_text.str();
        prefix.Trace(VtBase::TraceInformation, L"%s", line.c_str());
    } VELIX_CATCH_EVERYTHING {
        // Writing the line never fails the function.
    }
}

void TraceLine(unsigned level, wchar_t const* format, ...)
{
    try {
        VtBase::CTracePrefix prefix(&Trace(), L"", 0);
        if (!prefix.IsEnabled())
            return;
        prefix.SetIndent(static_cast<int>(NestingDepth()), L' ');
        va_list args;
        va_start(args, format);
        prefix.TraceV(level, format, args);
        va_end(args);
    } VELIX_CATCH_ALL {
        // Nor does a lost line.
    }
}

} // namespace VtInstallLib

ClibFuncTraceContext::ClibFuncTraceContext(wchar_t const* function, wchar_t const*, int)
    : VtBase::CTracePrefix(&VtInstallLib::Trace(), L"", 0)
{
    try {
        m_enabled = IsEnabled();
        if (!m_enabled)
            return;
        SetIndent(static_cast<int>(VtInstallLib::g_depth.load()), L' ');
        Trace(VtBase::TraceInformation, L"%s", function ? function : L"");
        Trace(VtBase::TraceInformation, L"{");
        long const depth = ++VtInstallLib::g_depth;
        m_counted = true;
        SetIndent(static_cast<int>(depth), L' ');
    } VELIX_CATCH_ALL {
        // The function runs on without its marks.
    }
}

ClibFuncTraceContext::~ClibFuncTraceContext()
{
    if (!m_counted)
        return;
    try {
        long const depth = --VtInstallLib::g_depth;
        SetIndent(static_cast<int>(depth), L' ');
        Trace(VtBase::TraceInformation, L"}");
    } VELIX_CATCH_EVERYTHING {
        // Leaving a function never fails it.
    }
}
