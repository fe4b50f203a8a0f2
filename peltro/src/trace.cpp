#include "trace.h"

#include <cstdarg>

#include "ko/vt_trace.h"
#include "platform/catch_all.h"

namespace peltro {

namespace {

VtBase::CVtTrace& TraceObject()
{
    static VtBase::CVtTrace trace(L"ZEMIAPIExt");
    return trace;
}

} // namespace

void Trace(bool error, wchar_t const* format, ...)
{
    va_list args;
    va_start(args, format);
    try {
        TraceObject().TraceV(error ? VtBase::TraceWarning : VtBase::TraceInformation, format, args);
    } VELIX_CATCH_ALL {
    }
    va_end(args);
}

} // namespace peltro
