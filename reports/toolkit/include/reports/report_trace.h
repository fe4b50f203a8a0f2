#pragma once
// The trace object the report toolkit writes through: the plug-in's own
// ("Ferovin", "Lusmere"), set when the plug-in is loaded. Until then, and
// after it is cleared, the toolkit traces nothing.

#include "ko/vt_trace.h"

namespace reports {

void SetToolkitTrace(VtBase::ITrace* trace);
VtBase::ITrace* ToolkitTrace();

// A line at the warning level (4), when a trace object is set.
void TraceToolkitWarning(wchar_t const* format, ...);

} // namespace reports
