#pragma once
// What every part of the library shares.

#include "ko/vt_trace.h"

namespace vossik {

// The library's trace writer "VtVossikDll", made when the library is loaded.
VtBase::CVtTrace& Trace();

inline constexpr unsigned kInfo = VtBase::TraceInformation;
inline constexpr unsigned kWarning = VtBase::TraceWarning;

} // namespace vossik
