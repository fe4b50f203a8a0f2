/*
 * Fills a CONTEXT with processor state in two ways. The assembly routine stores the live registers
 * through the pointer in rdi with rax as its only scratch register, so rax is saved first and
 * reloaded near the end, and the flags are pushed on entry and popped last. After that push the
 * return address lies at 8(%rsp) and the caller's stack pointer is rsp + 16: an entry rsp of
 * 0x1000 is recorded as 0x1008. ContextFromSignal instead copies registers that were saved when
 * the signal interrupted the code.
 */
#include "platform/context.h"

#include <ucontext.h>

#include <cstring>

// The offsets the capture below writes to.
static_assert(offsetof(CONTEXT, ContextFlags) == 0x30);
static_assert(offsetof(CONTEXT, MxCsr) == 0x34);
static_assert(offsetof(CONTEXT, SegCs) == 0x38 && offsetof(CONTEXT, SegDs) == 0x3A && offsetof(CONTEXT, SegEs) == 0x3C &&
              offsetof(CONTEXT, SegFs) == 0x3E && offsetof(CONTEXT, SegGs) == 0x40 && offsetof(CONTEXT, SegSs) == 0x42);
static_assert(offsetof(CONTEXT, EFlags) == 0x44);
// R9 to R14 are eight bytes each between R8 and R15, so checking the two ends also fixes their
// offsets, 0xC0 to 0xE8.
static_assert(offsetof(CONTEXT, Rcx) == 0x80 && offsetof(CONTEXT, Rdx) == 0x88 && offsetof(CONTEXT, Rbx) == 0x90 &&
              offsetof(CONTEXT, Rsp) == 0x98 && offsetof(CONTEXT, Rbp) == 0xA0 && offsetof(CONTEXT, Rsi) == 0xA8 &&
              offsetof(CONTEXT, Rdi) == 0xB0 && offsetof(CONTEXT, R8) == 0xB8 && offsetof(CONTEXT, R15) == 0xF0);
// The assembly stores this value as a literal, so a changed flag constant must fail here rather
// than leave ContextFlags wrong.
static_assert((CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS | CONTEXT_FLOATING_POINT) == 0x0010000F);

// Written in assembly because it must see the caller's registers untouched by
// any code of its own: every register is stored before one is used.
asm(R"(
    .text
    .globl RtlCaptureContext
    .type RtlCaptureContext, @function
RtlCaptureContext:
    .cfi_startproc
    pushfq
    .cfi_adjust_cfa_offset 8
    movq %rax, 0x78(%rdi)
    movq %rcx, 0x80(%rdi)
    movq %rdx, 0x88(%rdi)
    movq %rbx, 0x90(%rdi)
    movq %rbp, 0xA0(%rdi)
    movq %rsi, 0xA8(%rdi)
    movq %rdi, 0xB0(%rdi)
    movq %r8, 0xB8(%rdi)
    movq %r9, 0xC0(%rdi)
    movq %r10, 0xC8(%rdi)
    movq %r11, 0xD0(%rdi)
    movq %r12, 0xD8(%rdi)
    movq %r13, 0xE0(%rdi)
    movq %r14, 0xE8(%rdi)
    movq %r15, 0xF0(%rdi)
    leaq 16(%rsp), %rax
    movq %rax, 0x98(%rdi)
    movq 8(%rsp), %rax
    movq %rax, 0xF8(%rdi)
    movq (%rsp), %rax
    movl %eax, 0x44(%rdi)
    movw %cs, 0x38(%rdi)
    movw %ds, 0x3A(%rdi)
    movw %es, 0x3C(%rdi)
    movw %fs, 0x3E(%rdi)
    movw %gs, 0x40(%rdi)
    movw %ss, 0x42(%rdi)
    stmxcsr 0x34(%rdi)
    fxsave 0x100(%rdi)
    movl $0x0010000F, 0x30(%rdi)
    movq 0x78(%rdi), %rax
    popfq
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size RtlCaptureContext, .-RtlCaptureContext
)");

namespace platform {

void ContextFromSignal(void const* ucontext, CONTEXT* context)
{
    auto const* uc = static_cast<ucontext_t const*>(ucontext);
    greg_t const* g = uc->uc_mcontext.gregs;
    // Fields that get no value below, such as the debug registers, read as zero.
    std::memset(context, 0, sizeof *context);
    context->ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
    auto const reg = [g](int r) { return static_cast<DWORD64>(g[r]); };
    context->Rax = reg(REG_RAX);
    context->Rcx = reg(REG_RCX);
    context->Rdx = reg(REG_RDX);
    context->Rbx = reg(REG_RBX);
    context->Rsp = reg(REG_RSP);
    context->Rbp = reg(REG_RBP);
    context->Rsi = reg(REG_RSI);
    context->Rdi = reg(REG_RDI);
    context->R8 = reg(REG_R8);
    context->R9 = reg(REG_R9);
    context->R10 = reg(REG_R10);
    context->R11 = reg(REG_R11);
    context->R12 = reg(REG_R12);
    context->R13 = reg(REG_R13);
    context->R14 = reg(REG_R14);
    context->R15 = reg(REG_R15);
    context->Rip = reg(REG_RIP);
    context->EFlags = static_cast<DWORD>(g[REG_EFL]);
    // REG_CSGSFS packs cs, gs and fs, 16 bits each from the low end.
    auto const segments = static_cast<std::uint64_t>(g[REG_CSGSFS]);
    context->SegCs = static_cast<WORD>(segments);
    context->SegGs = static_cast<WORD>(segments >> 16);
    context->SegFs = static_cast<WORD>(segments >> 32);
    // Without a saved floating-point state, FltSave and MxCsr stay zero and CONTEXT_FLOATING_POINT
    // stays unset, which tells readers to ignore them.
    if (uc->uc_mcontext.fpregs) {
        static_assert(sizeof(*uc->uc_mcontext.fpregs) == sizeof(XMM_SAVE_AREA32));
        std::memcpy(&context->FltSave, uc->uc_mcontext.fpregs, sizeof context->FltSave);
        // MXCSR has two places in a CONTEXT, this field and the one inside the FXSAVE image; both
        // must agree.
        context->MxCsr = context->FltSave.MxCsr;
        context->ContextFlags |= CONTEXT_FLOATING_POINT;
    }
}

} // namespace platform
