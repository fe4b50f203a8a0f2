#include "qe/vt_trace_service.h"

#include "ko/vt_trace.h"

namespace qe {

namespace {
constexpr unsigned kByteHexDump = 0x21;
}

CVtTraceService::CVtTraceService(std::wstring const& traceName)
    : m_trace(std::make_unique<VtBase::CVtTrace>(traceName.c_str()))
{
}

CVtTraceService::~CVtTraceService() = default;

unsigned CVtTraceService::LevelOf(_trc_category category)
{
    switch (static_cast<int>(category)) {
    case 0: return VtBase::TraceInformation;
    case 1:
    case 2: return VtBase::TraceWarning;
    default: return VtBase::TraceError;
    }
}

void CVtTraceService::WriteTrace(_trc_category category, wchar_t const* format, std::va_list args)
{
    m_trace->TraceV(LevelOf(category), format, args);
}

void CVtTraceService::WriteTrace(_trc_category category, wchar_t const* format, ...)
{
    std::va_list args;
    va_start(args, format);
    m_trace->TraceV(LevelOf(category), format, args);
    va_end(args);
}

void CVtTraceService::WriteTrace(_trc_category category, char const* format, std::va_list args)
{
    m_trace->TraceV(LevelOf(category), format, args);
}

void CVtTraceService::WriteTrace(_trc_category category, char const* format, ...)
{
    std::va_list args;
    va_start(args, format);
    m_trace->TraceV(LevelOf(category), format, args);
    va_end(args);
}

void CVtTraceService::Dump(_trc_category category, wchar_t const* title, void const* data, ULONG size)
{
    m_trace->Dump(LevelOf(category), title, data, size, kByteHexDump);
}

} // namespace qe
