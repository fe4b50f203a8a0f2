#include "platform/threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <random>
#include <type_traits>
#include <unordered_map>

#include "dispatcher.h"
#include "futex.h"
#include "objects.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"
#include "platform/thread_control.h"
#include "shared_object.h"
#include "thread_object.h"

namespace platform::kernel {

namespace {

thread_local Thread* t_self = nullptr;
thread_local DWORD t_id = 0;

struct Registry {
    HoldSafe<std::mutex> lock;
    std::unordered_map<DWORD, std::weak_ptr<Thread>> threads;
};

Registry& Threads()
{
    static auto* registry = new Registry;
    return *registry;
}

// The key's value owns the thread's object. Its destructor runs when the thread
// ends, after the C++ thread_local destructors, so those may still use handles.
void OnThreadEnd(void* value)
{
    auto* holder = static_cast<std::shared_ptr<Thread>*>(value);
    (*holder)->OnExit();
    t_self = nullptr;
    delete holder;
}

pthread_key_t ThreadKey()
{
    static pthread_key_t const key = [] {
        pthread_key_t k{};
        pthread_key_create(&k, OnThreadEnd);
        return k;
    }();
    return key;
}

std::uint64_t NewNonce()
{
    static std::atomic<std::uint64_t> counter{(std::uint64_t{std::random_device{}()} << 24) | 1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

DWORD SystemThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

void Bind(std::shared_ptr<Thread>* holder)
{
    t_self = holder->get();
    pthread_setspecific(ThreadKey(), holder);
    (*holder)->BindId(*holder);
}

// A forked child keeps the memory of the forking thread, not its id.
void AfterForkInChild()
{
    t_id = SystemThreadId();
    if (t_self)
        t_self->IdWord().store(t_id, std::memory_order_release);
}

[[maybe_unused]] int const s_atfork = pthread_atfork(nullptr, nullptr, AfterForkInChild);

void* ThreadStart(void* argument)
{
    auto* holder = static_cast<std::shared_ptr<Thread>*>(argument);
    Bind(holder);
    Thread& self = **holder;
    // Held here while created suspended. SuspendThread raises the count and
    // then reads the flag, this thread sets the flag and then reads the count
    // again: one of the two sees the other, so a suspension that comes now is
    // either taken here or by the signal.
    HoldWhileSuspended(self, nullptr);
    self.bodyStarted.store(true);
    HoldWhileSuspended(self, nullptr);
    bool apcsPending = false;
    {
        std::lock_guard lock(DispatcherLock());
        apcsPending = !self.apcs.empty();
    }
    DWORD code = 0;
    try {
        // A thread terminated before it ran never runs its start routine.
        UnwindIfTerminated(self);
        // Calls queued before the thread ran are delivered before its start routine.
        if (apcsPending)
            RunApcs(self);
        code = self.start(self.parameter);
    } catch (platform::ThreadTermination const& termination) {
        code = termination.ExitCode();
    }
    std::lock_guard lock(DispatcherLock());
    self.exitCode = code;
    self.exitCodeSet = true;
    return nullptr;
}

} // namespace

Thread::Thread() : m_nonce(NewNonce()) {}

Thread::~Thread()
{
    DWORD const id = Id();
    if (id == 0)
        return;
    auto& r = Threads();
    std::lock_guard lock(r.lock);
    auto it = r.threads.find(id);
    // Linux reuses ids: only forget the entry when it is still ours.
    if (it != r.threads.end() && it->second.expired())
        r.threads.erase(it);
}

GenericMapping const& Thread::Mapping() const { return kThreadMapping; }

void Thread::Kick()
{
    RaiseWake();
    WakeSleeper();
}

void Thread::WakeSleeper() { FutexWakeAll(wake, false); }

void Thread::BindId(std::shared_ptr<Thread> const& self)
{
    DWORD const id = SystemThreadId();
    t_id = id;
    {
        auto& r = Threads();
        std::lock_guard lock(r.lock);
        r.threads[id] = self;
    }
    m_id.store(id, std::memory_order_release);
    FutexWakeAll(m_id, false);
}

void Thread::OnExit()
{
    // Named mutexes first: they need only the thread itself.
    for (auto& s : ownedShared)
        s->AbandonByExitingThread();
    std::vector<std::shared_ptr<SharedObject>> drop;
    drop.swap(ownedShared);
    drop.clear();

    std::lock_guard lock(DispatcherLock());
    while (!ownedMutexes.empty())
        ownedMutexes.back()->AbandonLocked();
    if (!exitCodeSet) {
        exitCode = 0;
        exitCodeSet = true;
    }
    apcs.clear();
    ended = true;
    CompleteLocked();
}

Thread& CurrentThread()
{
    if (!t_self)
        Bind(new std::shared_ptr<Thread>(std::make_shared<Thread>()));
    return *t_self;
}

Thread* BoundThread() noexcept { return t_self; }

std::shared_ptr<Thread> CurrentThreadShared()
{
    CurrentThread();
    return *static_cast<std::shared_ptr<Thread>*>(pthread_getspecific(ThreadKey()));
}

std::shared_ptr<Object> CurrentProcessObject()
{
    static auto* process = new std::shared_ptr<Object>(std::make_shared<ProcessSelf>());
    return *process;
}

void RunApcs(Thread& self)
{
    for (;;) {
        Apc apc{};
        {
            std::lock_guard lock(DispatcherLock());
            if (self.apcs.empty())
                return;
            apc = self.apcs.front();
            self.apcs.pop_front();
        }
        apc.function(apc.parameter);
    }
}

std::shared_ptr<Thread> FindThread(DWORD id)
{
    auto& r = Threads();
    std::lock_guard lock(r.lock);
    auto it = r.threads.find(id);
    return it == r.threads.end() ? nullptr : it->second.lock();
}

} // namespace platform::kernel

using platform::kernel::CurrentThread;
using platform::kernel::DispatcherLock;
using platform::kernel::ReferenceHandleAs;
using platform::kernel::Thread;

DWORD GetCurrentThreadId()
{
    using namespace platform::kernel;
    // A thread that shows its id gets its object, so OpenThread can find it.
    if (t_id == 0)
        CurrentThread();
    return t_id;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD GetThreadId(HANDLE thread)
{
    auto t = ReferenceHandleAs<Thread>(thread, THREAD_QUERY_LIMITED_INFORMATION);
    return t ? t->Id() : 0;
}

HANDLE CreateThread(SECURITY_ATTRIBUTES* attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, void* parameter,
                    DWORD creationFlags, DWORD* threadId)
{
    using namespace platform::kernel;
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = std::make_shared<Thread>();
    thread->start = start;
    thread->parameter = parameter;
    thread->suspendCount.store((creationFlags & CREATE_SUSPENDED) ? 1 : 0);
    thread->bodyStarted.store(false);
    HANDLE const handle = InsertHandle(thread, THREAD_ALL_ACCESS, attributes && attributes->bInheritHandle);
    if (!handle)
        return nullptr;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        std::size_t const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        std::size_t size = std::max<std::size_t>(stackSize, PTHREAD_STACK_MIN);
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attr, size);
    }
    auto* holder = new std::shared_ptr<Thread>(thread);
    pthread_t native{};
    int const rc = pthread_create(&native, &attr, ThreadStart, holder);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete holder;
        CloseHandle(handle);
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : platform::Win32FromErrno(rc));
        return nullptr;
    }
    // The id is the new thread's own, known once it runs.
    while (thread->Id() == 0) {
        FutexWatch const watch{&thread->IdWord(), 0, false};
        FutexWait(&watch, 1, INT64_MAX);
    }
    if (threadId)
        *threadId = thread->Id();
    return handle;
}

HANDLE OpenThread(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId)
{
    using namespace platform::kernel;
    auto thread = FindThread(threadId);
    if (!thread) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD access = MapAccess(*thread, desiredAccess);
    // The full rights imply their limited forms.
    if (access & THREAD_QUERY_INFORMATION)
        access |= THREAD_QUERY_LIMITED_INFORMATION;
    if (access & THREAD_SET_INFORMATION)
        access |= THREAD_SET_LIMITED_INFORMATION;
    return InsertHandle(std::move(thread), access, inheritHandle != FALSE);
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode)
{
    auto t = ReferenceHandleAs<Thread>(thread, THREAD_QUERY_LIMITED_INFORMATION);
    if (!t)
        return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(DispatcherLock());
    *exitCode = t->ended ? t->exitCode : STILL_ACTIVE;
    return TRUE;
}

void ExitThread(DWORD exitCode)
{
    Thread& self = CurrentThread();
    {
        std::lock_guard lock(DispatcherLock());
        self.exitCode = exitCode;
        self.exitCodeSet = true;
    }
    pthread_exit(nullptr);
}

BOOL SetThreadPriority(HANDLE thread, int priority)
{
    auto t = ReferenceHandleAs<Thread>(thread, THREAD_SET_LIMITED_INFORMATION);
    if (!t)
        return FALSE;
    bool const mode = priority == THREAD_MODE_BACKGROUND_BEGIN || priority == THREAD_MODE_BACKGROUND_END;
    bool const valid = mode || priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL ||
                       (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST);
    // Background mode applies to the calling thread only.
    if (!valid || (mode && t.get() != &CurrentThread())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(DispatcherLock());
    if (mode)
        t->background = priority == THREAD_MODE_BACKGROUND_BEGIN;
    else
        t->priority = priority;
    return TRUE;
}

int GetThreadPriority(HANDLE thread)
{
    auto t = ReferenceHandleAs<Thread>(thread, THREAD_QUERY_LIMITED_INFORMATION);
    if (!t)
        return THREAD_PRIORITY_ERROR_RETURN;
    std::lock_guard lock(DispatcherLock());
    return t->priority;
}

DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR parameter)
{
    auto t = ReferenceHandleAs<Thread>(thread, THREAD_SET_CONTEXT);
    if (!t)
        return 0;
    if (!function) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard lock(DispatcherLock());
    if (t->ended) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    t->apcs.push_back(platform::kernel::Apc{function, parameter});
    if (t->alertableWait)
        platform::kernel::KickAfterUnlock(*t);
    return 1;
}

static_assert(std::is_same_v<DWORD, unsigned>, "_beginthreadex passes its routine on as a thread start routine");

std::uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* argument,
                              unsigned initFlags, unsigned* threadId)
{
    HANDLE const handle = CreateThread(static_cast<SECURITY_ATTRIBUTES*>(security), stackSize, start, argument,
                                       initFlags, threadId);
    if (!handle)
        errno = EAGAIN;
    return reinterpret_cast<std::uintptr_t>(handle);
}

void _endthreadex(unsigned exitCode) { ExitThread(exitCode); }
