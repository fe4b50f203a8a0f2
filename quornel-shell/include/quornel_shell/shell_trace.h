#pragma once
// The operation shell's trace service, of the component "QuornelShell": made
// once (the agent's start-up makes it in its place) and kept for the life of
// the process; every operation registers it in its service locator.

#include "ko/smart_ptr.h"
#include "qe/trace_service.h"

namespace qox {

SmartPtr<qe::ITraceService> const& ShellTraceService();

} // namespace qox
