#pragma once
// The installer library's one trace writer, of the component "VtInstallLib":
// every trace line of the library goes to it. Made on first use (the agent's
// start-up makes it before any of the library's code runs) and kept for the
// life of the process.

#include "ko/vt_trace.h"

namespace VtInstallLib {

VtBase::CVtTrace& Trace();

} // namespace VtInstallLib
