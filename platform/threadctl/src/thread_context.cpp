// The registers of a held thread in Windows' processor context, and the
// thread-control functions as kernel32 exports them.

#include <ucontext.h>

#include <cstring>

#include "platform/builtin_module.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/thread_control.h"
#include "platform/threads.h"

namespace {

// Only the parts asked for are written, as Windows does.
void CopyParts(CONTEXT const& from, DWORD wanted, CONTEXT& to)
{
    if ((wanted & CONTEXT_CONTROL) == CONTEXT_CONTROL) {
        to.SegCs = from.SegCs;
        to.SegSs = from.SegSs;
        to.EFlags = from.EFlags;
        to.Rsp = from.Rsp;
        to.Rip = from.Rip;
    }
    if ((wanted & CONTEXT_INTEGER) == CONTEXT_INTEGER) {
        to.Rax = from.Rax;
        to.Rcx = from.Rcx;
        to.Rdx = from.Rdx;
        to.Rbx = from.Rbx;
        to.Rbp = from.Rbp;
        to.Rsi = from.Rsi;
        to.Rdi = from.Rdi;
        to.R8 = from.R8;
        to.R9 = from.R9;
        to.R10 = from.R10;
        to.R11 = from.R11;
        to.R12 = from.R12;
        to.R13 = from.R13;
        to.R14 = from.R14;
        to.R15 = from.R15;
    }
    if ((wanted & CONTEXT_SEGMENTS) == CONTEXT_SEGMENTS) {
        to.SegDs = from.SegDs;
        to.SegEs = from.SegEs;
        to.SegFs = from.SegFs;
        to.SegGs = from.SegGs;
    }
    if ((wanted & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT &&
        (from.ContextFlags & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT) {
        to.MxCsr = from.MxCsr;
        std::memcpy(&to.FltSave, &from.FltSave, sizeof to.FltSave);
    }
}

using platform::ExportAddress;

[[maybe_unused]] bool const g_threadControlRegistered = platform::RegisterBuiltinModule(
    L"kernel32.dll", {
                         {"SuspendThread", ExportAddress(&::SuspendThread)},
                         {"ResumeThread", ExportAddress(&::ResumeThread)},
                         {"TerminateThread", ExportAddress(&::TerminateThread)},
                         {"GetThreadContext", ExportAddress(&::GetThreadContext)},
                         {"SetThreadStackGuarantee", ExportAddress(&::SetThreadStackGuarantee)},
                     });

} // namespace

__attribute__((noinline)) BOOL GetThreadContext(HANDLE thread, CONTEXT* context)
{
    CONTEXT full;
    RtlCaptureContext(&full);
    if (!context) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    DWORD const id = GetThreadId(thread);
    if (id == 0)
        return FALSE;
    if (id != GetCurrentThreadId()) {
        ucontext_t registers;
        if (!platform::CopyHeldThreadRegisters(thread, &registers))
            return FALSE;
        platform::ContextFromSignal(&registers, &full);
    }
    CopyParts(full, context->ContextFlags, *context);
    return TRUE;
}
