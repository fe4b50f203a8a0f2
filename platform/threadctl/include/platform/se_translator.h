#pragma once
// Processor faults as structured exceptions, and the pure-call handler: the
// run-time library's hooks (_set_se_translator, _set_purecall_handler).
//
// A thread that installs a translator has its faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL raised by its own instructions) handed to it, on the thread's
// alternate signal stack, with the exception record and processor context in
// Windows' form. Nothing can be thrown out of a signal handler, so the
// translator reports and returns (an exception it lets out is dropped), and
// the process then ends by the signal's default action. Faults are reported
// one at a time: a second thread that faults meanwhile waits for the end.
// A report that takes longer than the report time limit ends the process
// anyway. A thread without a translator gets what the signal did before (a
// sanitizer's report, or the default action), and so do signals sent by kill.

#include "platform/exception_pointers.h"
#include "platform/types.h"

inline constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
inline constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003;
inline constexpr DWORD EXCEPTION_SINGLE_STEP = 0x80000004;
inline constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
inline constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
inline constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr DWORD EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025;
inline constexpr DWORD EXCEPTION_INVALID_DISPOSITION = 0xC0000026;
inline constexpr DWORD EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
inline constexpr DWORD EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008D;
inline constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
inline constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
inline constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
inline constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091;
inline constexpr DWORD EXCEPTION_FLT_STACK_CHECK = 0xC0000092;
inline constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
inline constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095;
inline constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
inline constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FD;

// Receives the code and the pointers of the fault; see above.
using _se_translator_function = void (*)(unsigned int code, EXCEPTION_POINTERS* pointers);

// Sets the calling thread's translator (null: none) and returns the one it
// had. Setting one also gives the thread its alternate signal stack.
_se_translator_function _set_se_translator(_se_translator_function translator);

// A software exception: the record (code, flags, up to 15 parameters, the
// caller's address) and the caller's context go to the calling thread's
// translator on the thread's own stack, so what the translator throws leaves
// RaiseException. Without a translator, or when it returns, the exception is
// unhandled and the process ends (abort).
void RaiseException(DWORD code, DWORD flags, DWORD argumentCount, ULONG_PTR const* arguments);

namespace platform {

// Whether the calling thread is reporting a processor fault now (its
// translator runs in the signal handler, and the process ends afterwards).
bool IsReportingFault() noexcept;

} // namespace platform

using _purecall_handler = void (*)();
// The process-wide handler of a call of a pure virtual function; it may throw.
// Without one, or when it returns, the process aborts.
_purecall_handler _set_purecall_handler(_purecall_handler handler);
_purecall_handler _get_purecall_handler();

namespace platform {

// How long a fault report may take before the process is ended regardless;
// 60 seconds unless changed. Returns the previous value.
unsigned SetFaultReportTimeLimit(unsigned seconds);

} // namespace platform
