#include "ko/thread.h"

#include <cstring>
#include <exception>
#include <mutex>

#include "ko/critical_section.h"
#include "ko/debug_stream.h"
#include "ko/exceptions.h"
#include "ko/structured_exception.h"
#include "ko/symbols.h"
#include "ko/type_name.h"
#include "platform/dbghelp.h"
#include "platform/module.h"
#include "platform/thread_control.h"
#include "platform/threads.h"
#include "platform/ui_language.h"
#include "platform/wait.h"

namespace {

struct Languages {
    TCriticalSection lock;
    std::vector<wchar_t> list;
    bool set = false;
};

Languages& TheLanguages()
{
    static Languages languages;
    return languages;
}

constexpr ULONG kStackGuarantee = 16384;

} // namespace

void InitThreadLanguages(std::vector<wchar_t> const& languages)
{
    Languages& l = TheLanguages();
    TLock lock(l.lock);
    l.list = languages;
    l.set = true;
}

StackGuaranteeFunction StackGuaranteeEntry()
{
    static StackGuaranteeFunction const entry = [] {
        HMODULE const kernel32 = GetModuleHandleW(L"kernel32.dll");
        return kernel32 ? reinterpret_cast<StackGuaranteeFunction>(GetProcAddress(kernel32, "SetThreadStackGuarantee"))
                        : nullptr;
    }();
    return entry;
}

std::vector<wchar_t> GetThreadLanguages()
{
    Languages& l = TheLanguages();
    TLock lock(l.lock);
    return l.list;
}

TThreadClass::TThreadClass() = default;

TThreadClass::~TThreadClass()
{
    if (!IsValidHandle())
        return;
    try {
        // Destroyed by its own thread on the way out: the thread is ending.
        if (!IsOwnThread() && WaitForSingleObject(1000, 1) != WAIT_OBJECT_0)
            ::TerminateThread(m_handle, 0);
        CloseHandle();
    } VELIX_CATCH_EVERYTHING {
        // Destruction reports nothing.
    }
}

bool TThreadClass::IsOwnThread() const noexcept
{
    return IsValidHandle() && GetThreadId(m_handle) == GetCurrentThreadId();
}

void TThreadClass::StartThread()
{
    std::uintptr_t const h = _beginthreadex(nullptr, 0, &TThreadClass::ThreadEntry, this, 0, nullptr);
    if (!h)
        ThrowSystemException();
    Attach(reinterpret_cast<HANDLE>(h));
}

void TThreadClass::StopThread(unsigned int milliseconds)
{
    if (!IsValidHandle())
        return;
    if (WaitForSingleObject(milliseconds, 1) == WAIT_TIMEOUT && !::TerminateThread(m_handle, 0))
        ThrowSystemException();
}

void TThreadClass::SuspendThread()
{
    if (::SuspendThread(m_handle) == static_cast<DWORD>(-1))
        ThrowSystemException();
}

void TThreadClass::ResumeThread()
{
    if (::ResumeThread(m_handle) == static_cast<DWORD>(-1))
        ThrowSystemException();
}

void TThreadClass::SetThreadPriority(int priority)
{
    if (!::SetThreadPriority(m_handle, priority))
        ThrowSystemException();
}

void TThreadClass::OnException() {}

void TThreadClass::RequestInterrupt()
{
    int state = m_state.load();
    for (;;) {
        if (state == Running) {
            if (!QueueUserAPC(&TThreadClass::InterruptApc, m_handle, reinterpret_cast<ULONG_PTR>(this)))
                ThrowSystemException();
            return;
        }
        if (m_state.compare_exchange_weak(state, Interrupted))
            return;
    }
}

void TThreadClass::InterruptThread(unsigned int waitMilliseconds, unsigned int stopMilliseconds)
{
    if (WaitForSingleObject(waitMilliseconds, 1) == WAIT_OBJECT_0)
        return;
    RequestInterrupt();
    StopThread(stopMilliseconds);
}

void TThreadClass::InterruptApc(ULONG_PTR self)
{
    auto* thread = reinterpret_cast<TThreadClass*>(self);
    int state = thread->m_state.load();
    while (state != Running) {
        if (thread->m_state.compare_exchange_weak(state, Interrupted))
            return;
    }
    throw EThreadInterrupt();
}

std::string TThreadClass::GetCurrentStack() const
{
    HANDLE const thread = m_handle;
    DWORD const previous = ::SuspendThread(thread);
    if (previous == static_cast<DWORD>(-1))
        return {};
    // Resumed also when the calling thread ends while it reads the stack.
    struct Resume {
        HANDLE thread;
        ~Resume() { ::ResumeThread(thread); }
    } const resume{thread};
    std::string text;
    if (previous == 0) {
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;
        if (GetThreadContext(thread, &context)) {
            DWORD64 frames[64];
            int const n = SymCaptureStack(frames, &context, thread, 0, 64);
            text = SymFormatStack(frames, static_cast<unsigned>(n));
        }
    }
    return text;
}

unsigned TThreadClass::ThreadEntry(void* self)
{
    TStructuredExceptionTranslatorScope const translator;
    if (StackGuaranteeFunction const guarantee = StackGuaranteeEntry()) {
        ULONG size = kStackGuarantee;
        guarantee(&size);
    }
    Languages& l = TheLanguages();
    std::vector<wchar_t> list;
    bool set = false;
    {
        TLock lock(l.lock);
        set = l.set;
        if (set)
            list = l.list;
    }
    if (set && !list.empty())
        SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, list.data(), nullptr);
    static_cast<TThreadClass*>(self)->DynamicThreadEntry();
    return 0;
}

void TThreadClass::DynamicThreadEntry()
{
    int expected = NotRunning;
    if (!m_state.compare_exchange_strong(expected, Running))
        return; // interrupted before the body started
    try {
        // Not running once the body is left, before any handler below and
        // also when the thread ends on the way out (beyond this frame).
        struct Leave {
            std::atomic<int>& state;
            ~Leave()
            {
                int running = Running;
                state.compare_exchange_strong(running, NotRunning);
            }
        } const leave{m_state};
        Execute();
    } catch (std::exception const& e) {
        {
            TDebugStreamSession session(DebugOut());
            char const* message = e.what();
            session << "(!) Thread runaway with exception " << ko::printable_type_name(typeid(e)) << ':';
            if (message && std::strchr(message, '\n'))
                session << '\n';
            session << message << '\n';
        }
        OnException();
    } catch (EThreadInterrupt const&) {
    } VELIX_CATCH_ALL {
        TDebugStreamSession(DebugOut()) << "(!) Thread runaway with unknown exception\n";
        OnException();
    }
}

TThreadContext::TThreadContext(SmartPtr<IThreadOwner> const& owner) : m_owner(owner) {}

TThreadContext::~TThreadContext()
{
    try {
        if (IsValidHandle() && !IsOwnThread() && WaitForSingleObject(2000, 1) != WAIT_OBJECT_0 &&
            WaitForSingleObject(0, 0) != WAIT_OBJECT_0) {
            RequestInterrupt();
            StopThread(5000);
        }
    } VELIX_CATCH_EVERYTHING {
    }
    m_owner.Release();
}

void TThreadContext::DynamicThreadEntry()
{
    SmartPtr<IThreadContext> const self(static_cast<IThreadContext*>(this));
    TThreadClass::DynamicThreadEntry();
}

void TThreadContext::Stop()
{
    if (WaitForSingleObject(0, 1) == WAIT_OBJECT_0)
        return;
    RequestInterrupt();
    StopThread(5000);
}

void TThreadContext::Restart()
{
    Stop();
    Start();
}

void TThreadContext::Execute()
{
    SmartPtr<IThreadContext> const self(static_cast<IThreadContext*>(this));
    SmartPtr<IThreadJob> job;
    try {
        job = m_owner->GetJob();
        while (job) {
            job->Run(self);
            m_owner->OnJobDone(job);
            job.Release();
            job = m_owner->GetJob();
        }
        m_owner->OnThreadExit(self);
    } catch (EThreadInterrupt const&) {
        job.Release();
        throw;
    } VELIX_CATCH_ALL {
        if (job)
            m_owner->OnJobDone(job);
        job.Release();
        m_owner->OnThreadExit(self);
        throw;
    }
}
