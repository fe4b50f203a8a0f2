#pragma once
// The agent service's trace writer, of the component "Tovrin". Made on first
// use (the agent's start-up makes it before the entry point) and kept for the
// life of the process.

#include "ko/vt_trace.h"

namespace Tovrin {

VtBase::CVtTrace& Trace();

} // namespace Tovrin
