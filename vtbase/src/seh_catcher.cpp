#include "vtbase/seh_catcher.h"

#include "ko/vt_trace.h"
#include "platform/handles.h"
#include "platform/process_memory.h"
#include "platform/se_translator.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/vt_error.h"

namespace VtBase {

DWORD StructuredExceptionError(DWORD exceptionCode) noexcept
{
    switch (exceptionCode) {
    case 0xC0000005: return 0xE6060005;
    case 0xC0000006: return 0xE6060011;
    case 0x80000002: return 0xE6060008;
    case 0x80000003: return 0xE6060007;
    case 0x80000004: return 0xE6060017;
    case 0xC0000017: return 0x8007000E;
    case 0xC000001D: return 0xE6060010;
    case 0xC0000025: return 0xE6060015;
    case 0xC0000026: return 0xE6060014;
    case 0xC000008C: return 0xE6060006;
    case 0xC000008D: return 0xE6060009;
    case 0xC000008E: return 0xE606000A;
    case 0xC000008F: return 0xE606000B;
    case 0xC0000090: return 0xE606000C;
    case 0xC0000091: return 0xE606000D;
    case 0xC0000092: return 0xE606000E;
    case 0xC0000093: return 0xE6060010;
    case 0xC0000094: return 0xE6060012;
    case 0xC0000095: return 0xE6060013;
    case 0xC0000096: return 0xE6060016;
    case 0xC00000FD: return 0xE6060018;
    case 0xC0000417: return 0xE6060019;
    default: return 1064;
    }
}

CSehCatcher::CSehCatcher() : m_previous(_set_se_translator(&CSehCatcher::Translator)) {}

CSehCatcher::~CSehCatcher() { _set_se_translator(m_previous); }

void CSehCatcher::Translator(unsigned int code, EXCEPTION_POINTERS* pointers)
{
    CVtError error(static_cast<DWORD>(code), pointers);
    if (platform::IsReportingFault()) {
        // The process ends when this returns: the trace is all that is told.
        if (CVtTrace* const trace = ModuleTrace())
            trace->Trace(TraceWarning, L"%s", error.GetDump());
    }
    throw error;
}

bool CSehCatcher::SafeRead(void* target, void const* source, std::size_t size) noexcept
{
    std::size_t read = 0;
    return ReadProcessMemory(GetCurrentProcess(), source, target, size, &read) != FALSE && read == size;
}

void CSehCatcher::CopyIn(void* target, void const* source, std::size_t size, wchar_t const* sourceFile, int line,
                         wchar_t const* function)
{
    if (!SafeRead(target, source, size))
        ThrowError(0xC0000005u, sourceFile, line, function);
}

} // namespace VtBase
