#pragma once
// kernel32's vectored exception handlers. The system raises no exception for
// a C++ throw here (a throw stays inside the C++ runtime), so a vectored
// handler hears of processor faults only: on the faulting thread, inside the
// fault's signal handler and before the thread's translator, in the order of
// the list (a non-zero first puts a handler at its front). A handler that
// returns EXCEPTION_CONTINUE_EXECUTION resumes the thread with the context it
// was given, as the handler left it; EXCEPTION_CONTINUE_SEARCH passes the
// fault on to the next handler, and after the last one the fault takes its
// course (the translator, or what the signal did before). Faults sent with
// kill are no faults and reach no handler.
//
// A handler runs in a signal handler: it may do only what is safe there, and
// it must not add or remove handlers itself. A fault inside a handler reaches
// no handler.

#include <vector>

#include "platform/exception_pointers.h"
#include "platform/types.h"

inline constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;
inline constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;

// The handle that RemoveVectoredExceptionHandler takes; null for a null handler.
void* AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler);
// Non-zero when the handle was registered; 0 otherwise. Returns only when no
// fault that may still call the handler is being handled.
ULONG RemoveVectoredExceptionHandler(void* handle);

namespace platform {

// The registered handlers, in the order a fault asks them.
std::vector<PVECTORED_EXCEPTION_HANDLER> VectoredExceptionHandlers();

} // namespace platform
