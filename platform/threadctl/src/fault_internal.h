#pragma once
// Between the fault handler and the vectored handler list.

#include "platform/exception_pointers.h"

namespace platform::threadctl {

// Installs the process's fault signal handler once.
void InstallFaultHandler();

// Whether any vectored handler is registered (a glance, for the fast way out).
bool AnyVectoredHandlers();

// Asks the registered vectored handlers about a fault of the calling thread;
// true when one of them resumes it (the context may have been changed). Safe
// inside a signal handler.
bool VectoredHandlersResume(EXCEPTION_POINTERS* pointers);

} // namespace platform::threadctl
