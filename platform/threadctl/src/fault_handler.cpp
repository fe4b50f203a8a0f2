// Processor faults handed to the faulting thread's translator, on its
// alternate signal stack; the process ends afterwards.

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fault_internal.h"
#include "platform/catch_all.h"
#include "platform/context.h"
#include "platform/se_translator.h"
#include "platform/thread_control.h"

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// A fault this far below the stack's lowest page still counts as running out
// of it: a large frame may skip the guard pages.
constexpr std::uintptr_t kOverflowReach = 1u << 20;

struct sigaction g_previous[NSIG];
std::atomic<pid_t> g_reporting{0};
std::atomic<unsigned> g_reportSeconds{60};
std::atomic<_purecall_handler> g_purecall{nullptr};

// Read by the handler, which may not allocate.
[[gnu::tls_model("initial-exec")]] thread_local _se_translator_function t_translator = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local std::uintptr_t t_stackLow = 0;

// Read once outside the handler: sysconf is no call a signal handler may make.
std::atomic<std::uintptr_t> g_pageSize{4096};

std::uintptr_t PageSize() { return g_pageSize.load(std::memory_order_relaxed); }

void RecordStackBounds()
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0)
        t_stackLow = reinterpret_cast<std::uintptr_t>(low);
    pthread_attr_destroy(&attributes);
}

bool IsStackOverflow(std::uintptr_t address)
{
    return t_stackLow != 0 && address < t_stackLow + 4 * PageSize() && address + kOverflowReach >= t_stackLow;
}

// The instructions a general-protection fault in user mode stands for as a
// privileged instruction on Windows: hlt, cli, sti, in, out, and the
// control-register, debug-register and model-specific-register moves.
bool IsPrivilegedInstruction(std::uint8_t const* code)
{
    std::uint8_t const op = code[0];
    if (op == 0xF4 || op == 0xFA || op == 0xFB || (op >= 0xE4 && op <= 0xE7) || (op >= 0xEC && op <= 0xEF))
        return true;
    if (op == 0x0F) {
        std::uint8_t const op2 = code[1];
        return op2 == 0x20 || op2 == 0x21 || op2 == 0x22 || op2 == 0x23 || op2 == 0x30 || op2 == 0x32 ||
               op2 == 0x06 || op2 == 0x08 || op2 == 0x09;
    }
    return false;
}

void SetAccess(EXCEPTION_RECORD& r, DWORD code, ULONG_PTR kind, std::uintptr_t address)
{
    r.ExceptionCode = code;
    r.NumberParameters = 2;
    r.ExceptionInformation[0] = kind;
    r.ExceptionInformation[1] = address;
}

void Describe(int signal, siginfo_t const& info, ucontext_t const& uc, EXCEPTION_RECORD& r)
{
    auto const rip = static_cast<std::uintptr_t>(uc.uc_mcontext.gregs[REG_RIP]);
    auto const address = reinterpret_cast<std::uintptr_t>(info.si_addr);
    r.ExceptionAddress = reinterpret_cast<void*>(rip);
    switch (signal) {
    case SIGSEGV:
        if (info.si_code == SI_KERNEL) {
            // A general-protection fault: no address is known.
            if (IsPrivilegedInstruction(reinterpret_cast<std::uint8_t const*>(rip)))
                r.ExceptionCode = EXCEPTION_PRIV_INSTRUCTION;
            else
                SetAccess(r, EXCEPTION_ACCESS_VIOLATION, 0, ~std::uintptr_t{0});
        } else {
            // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
            auto const error = static_cast<std::uint64_t>(uc.uc_mcontext.gregs[REG_ERR]);
            ULONG_PTR const kind = (error & 0x10) ? 8 : (error & 0x2) ? 1 : 0;
            SetAccess(r, IsStackOverflow(address) ? EXCEPTION_STACK_OVERFLOW : EXCEPTION_ACCESS_VIOLATION, kind,
                      address);
        }
        break;
    case SIGBUS:
        if (info.si_code == BUS_ADRALN)
            r.ExceptionCode = EXCEPTION_DATATYPE_MISALIGNMENT;
        else
            SetAccess(r, EXCEPTION_IN_PAGE_ERROR, 0, address);
        break;
    case SIGFPE:
        switch (info.si_code) {
        case FPE_INTDIV: r.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO; break;
        case FPE_INTOVF: r.ExceptionCode = EXCEPTION_INT_OVERFLOW; break;
        case FPE_FLTDIV: r.ExceptionCode = EXCEPTION_FLT_DIVIDE_BY_ZERO; break;
        case FPE_FLTOVF: r.ExceptionCode = EXCEPTION_FLT_OVERFLOW; break;
        case FPE_FLTUND: r.ExceptionCode = EXCEPTION_FLT_UNDERFLOW; break;
        case FPE_FLTRES: r.ExceptionCode = EXCEPTION_FLT_INEXACT_RESULT; break;
        case FPE_FLTSUB: r.ExceptionCode = EXCEPTION_ARRAY_BOUNDS_EXCEEDED; break;
        default: r.ExceptionCode = EXCEPTION_FLT_INVALID_OPERATION; break;
        }
        break;
    default:
        r.ExceptionCode = info.si_code == ILL_PRVOPC || info.si_code == ILL_PRVREG ? EXCEPTION_PRIV_INSTRUCTION
                                                                                   : EXCEPTION_ILLEGAL_INSTRUCTION;
        break;
    }
}

[[noreturn]] void EndBySignal(int signal)
{
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

// What the signal did before us.
void PassOn(int signal, siginfo_t* info, void* uc)
{
    struct sigaction const& previous = g_previous[signal];
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) {
            previous.sa_sigaction(signal, info, uc);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    EndBySignal(signal);
}

// The registers a vectored handler left in the context become those the
// thread resumes with.
void ContextToSignal(CONTEXT const& context, ucontext_t& uc)
{
    greg_t* g = uc.uc_mcontext.gregs;
    if (context.ContextFlags & (CONTEXT_INTEGER & ~CONTEXT_AMD64)) {
        g[REG_RAX] = static_cast<greg_t>(context.Rax);
        g[REG_RCX] = static_cast<greg_t>(context.Rcx);
        g[REG_RDX] = static_cast<greg_t>(context.Rdx);
        g[REG_RBX] = static_cast<greg_t>(context.Rbx);
        g[REG_RBP] = static_cast<greg_t>(context.Rbp);
        g[REG_RSI] = static_cast<greg_t>(context.Rsi);
        g[REG_RDI] = static_cast<greg_t>(context.Rdi);
        g[REG_R8] = static_cast<greg_t>(context.R8);
        g[REG_R9] = static_cast<greg_t>(context.R9);
        g[REG_R10] = static_cast<greg_t>(context.R10);
        g[REG_R11] = static_cast<greg_t>(context.R11);
        g[REG_R12] = static_cast<greg_t>(context.R12);
        g[REG_R13] = static_cast<greg_t>(context.R13);
        g[REG_R14] = static_cast<greg_t>(context.R14);
        g[REG_R15] = static_cast<greg_t>(context.R15);
    }
    if (context.ContextFlags & (CONTEXT_CONTROL & ~CONTEXT_AMD64)) {
        g[REG_RIP] = static_cast<greg_t>(context.Rip);
        g[REG_RSP] = static_cast<greg_t>(context.Rsp);
        g[REG_EFL] = static_cast<greg_t>(context.EFlags);
    }
    if ((context.ContextFlags & (CONTEXT_FLOATING_POINT & ~CONTEXT_AMD64)) && uc.uc_mcontext.fpregs) {
        static_assert(sizeof(*uc.uc_mcontext.fpregs) == sizeof(XMM_SAVE_AREA32));
        std::memcpy(uc.uc_mcontext.fpregs, &context.FltSave, sizeof context.FltSave);
    }
}

void OnFault(int signal, siginfo_t* info, void* ucontext)
{
    // kill and raise send these too; only the thread's own faults are ours.
    if (info->si_code <= 0) {
        PassOn(signal, info, ucontext);
        return;
    }
    if (platform::threadctl::AnyVectoredHandlers()) {
        // First the vectored handlers, on any thread.
        auto& uc = *static_cast<ucontext_t*>(ucontext);
        EXCEPTION_RECORD record{};
        Describe(signal, *info, uc, record);
        CONTEXT context;
        platform::ContextFromSignal(&uc, &context);
        EXCEPTION_POINTERS pointers{&record, &context};
        if (platform::threadctl::VectoredHandlersResume(&pointers)) {
            ContextToSignal(context, uc);
            return;
        }
    }
    _se_translator_function const translator = t_translator;
    if (!translator) {
        PassOn(signal, info, ucontext);
        return;
    }
    auto const self = static_cast<pid_t>(::syscall(SYS_gettid));
    pid_t expected = 0;
    if (!g_reporting.compare_exchange_strong(expected, self)) {
        if (expected == self)
            EndBySignal(signal);
        for (;;)
            ::pause();
    }
    // A report stuck on a lock that some faulting code held must not keep the
    // process alive.
    struct sigaction alarm{};
    alarm.sa_handler = SIG_DFL;
    ::sigaction(SIGALRM, &alarm, nullptr);
    ::alarm(g_reportSeconds.load());

    auto const& uc = *static_cast<ucontext_t const*>(ucontext);
    EXCEPTION_RECORD record{};
    Describe(signal, *info, uc, record);
    CONTEXT context;
    platform::ContextFromSignal(&uc, &context);
    EXCEPTION_POINTERS pointers{&record, &context};
    {
        // The translator is the thread's own code: it builds its exception,
        // dump and trace with calls that allocate, format and take locks, none
        // of which a signal handler may make. A fault that came while one of
        // those was held hangs it or faults again; the alarm, and the end of a
        // second fault on this thread, still end the process.
        platform::ThreadAlertsDeferred const deferred;
        try {
            translator(record.ExceptionCode, &pointers);
        } VELIX_CATCH_EVERYTHING {
            // Nothing may leave a signal handler.
        }
    }
    EndBySignal(signal);
}

} // namespace

namespace platform::threadctl {

void InstallFaultHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (long const size = ::sysconf(_SC_PAGESIZE); size > 0)
            g_pageSize.store(static_cast<std::uintptr_t>(size), std::memory_order_relaxed);
        struct sigaction action{};
        action.sa_sigaction = &OnFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (int s : kFaultSignals)
            sigaddset(&action.sa_mask, s);
        for (int s : kFaultSignals)
            ::sigaction(s, &action, &g_previous[s]);
    });
}

} // namespace platform::threadctl

_se_translator_function _set_se_translator(_se_translator_function translator)
{
    if (translator) {
        platform::threadctl::InstallFaultHandler();
        platform::EnsureAlternateSignalStack();
        RecordStackBounds();
    }
    _se_translator_function const previous = t_translator;
    t_translator = translator;
    return previous;
}

void RaiseException(DWORD code, DWORD flags, DWORD argumentCount, ULONG_PTR const* arguments)
{
    EXCEPTION_RECORD record{};
    record.ExceptionCode = code;
    record.ExceptionFlags = flags & EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = __builtin_return_address(0);
    record.NumberParameters = arguments ? std::min<DWORD>(argumentCount, EXCEPTION_MAXIMUM_PARAMETERS) : 0;
    for (DWORD i = 0; i < record.NumberParameters; ++i)
        record.ExceptionInformation[i] = arguments[i];
    CONTEXT context;
    RtlCaptureContext(&context);
    EXCEPTION_POINTERS pointers{&record, &context};
    if (_se_translator_function const translator = t_translator)
        translator(code, &pointers);
    static char const text[] = "unhandled software exception\n";
    [[maybe_unused]] auto const written = ::write(2, text, sizeof text - 1);
    std::abort();
}

namespace platform {

bool IsReportingFault() noexcept
{
    pid_t const reporting = g_reporting.load();
    return reporting != 0 && reporting == static_cast<pid_t>(::syscall(SYS_gettid));
}

} // namespace platform

_purecall_handler _set_purecall_handler(_purecall_handler handler) { return g_purecall.exchange(handler); }

_purecall_handler _get_purecall_handler() { return g_purecall.load(); }

// The C++ runtime calls this for a call of a pure virtual function.
extern "C" void __cxa_pure_virtual()
{
    if (_purecall_handler const handler = g_purecall.load())
        handler();
    static char const text[] = "pure virtual method called\n";
    [[maybe_unused]] auto const written = ::write(2, text, sizeof text - 1);
    std::abort();
}

namespace platform {

unsigned SetFaultReportTimeLimit(unsigned seconds) { return g_reportSeconds.exchange(seconds); }

} // namespace platform
