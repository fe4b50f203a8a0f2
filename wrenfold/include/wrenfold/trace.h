#pragma once
// The program's one trace service ("Wrenfold"): every trace line of the
// dialog and of the configuration goes through it.

#include "ko/smart_ptr.h"
#include "qe/trace_service.h"

namespace wrenfold {

SmartPtr<qe::ITraceService> TraceService();
// Puts another service in its place (a test's recorder); null brings the
// program's own back.
void SetTraceService(SmartPtr<qe::ITraceService> service);

} // namespace wrenfold
