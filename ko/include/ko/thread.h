#pragma once
// Threads owned by an object: one shared entry routine runs a virtual body,
// reports what escapes it, and lets the thread be stopped, interrupted,
// suspended, resumed, re-prioritised and asked for its call stack.

#include <atomic>
#include <string>
#include <vector>

#include "ko/handle.h"
#include "ko/smart_ptr.h"
#include "platform/catch_all.h"
#include "platform/win_aliases.h"

class TThread : public THandle {};

class TThreadClass : public TThread {
public:
    enum State { NotRunning = 0, Running = 1, Interrupted = 2 };

    TThreadClass();
    TThreadClass(TThreadClass const&) = delete;
    TThreadClass& operator=(TThreadClass const&) = delete;
    virtual ~TThreadClass();

    virtual void Execute() = 0;
    virtual void StartThread();
    // Waits for the thread; when it has not ended in time, terminates it.
    virtual void StopThread(unsigned int milliseconds);
    virtual void SuspendThread();
    virtual void ResumeThread();
    virtual void SetThreadPriority(int priority);
    // Interrupts the body at its next alertable wait, then stops the thread.
    virtual void InterruptThread(unsigned int waitMilliseconds, unsigned int stopMilliseconds);
    virtual std::string GetCurrentStack() const;
    virtual void OnException();

    int GetState() const noexcept { return m_state.load(); }

protected:
    virtual void DynamicThreadEntry();
    // True on the object's own thread, where waiting for the thread to end
    // would never be answered.
    bool IsOwnThread() const noexcept;
    // Asks the body to end: queues the interrupt when it runs, else marks the
    // thread so the body never starts.
    void RequestInterrupt();

private:
    static unsigned ThreadEntry(void* self);
    static void InterruptApc(ULONG_PTR self);

    // Read and changed by the thread and by its controller, so atomic: an
    // interrupt request and the body's start must not miss each other.
    std::atomic<int> m_state{NotRunning};
};

class IThread : public TThreadClass, public virtual SmartPtrObj {};

// A thread whose body calls one member function of an owner; it runs from
// construction and is stopped by destruction.
template <class T>
class TThread_0 : public IThread {
public:
    using Member = void (T::*)();
    TThread_0(T* owner, Member member) : m_owner(owner), m_member(member) { StartThread(); }
    // A stop that fails cannot leave a destructor; nothing that releases a
    // thread object could act on it anyway.
    ~TThread_0() override
    {
        try {
            StopThread(5000);
        } VELIX_CATCH_EVERYTHING {
        }
    }
    void Execute() override { (m_owner->*m_member)(); }

private:
    T* m_owner;
    Member m_member;
};

struct IThreadOwner;

struct IThreadContext : virtual SmartPtrObj {
    virtual void Stop() = 0;
    virtual void Restart() = 0;
    virtual void Suspend() = 0;
    virtual void Resume() = 0;
    virtual void SetPriority(int priority) = 0;
    virtual void Start() = 0;
};

struct IThreadJob : virtual SmartPtrObj {
    virtual void Run(SmartPtr<IThreadContext> const& context) = 0;
};

struct IThreadOwner : virtual SmartPtrObj {
    // Blocks until there is a job; null when the worker is to end.
    virtual SmartPtr<IThreadJob> GetJob() = 0;
    virtual void OnThreadExit(SmartPtr<IThreadContext> const& context) = 0;
    virtual void OnJobDone(SmartPtr<IThreadJob> const& job) = 0;
};

// A pool worker: takes jobs from its owner until told to end.
class TThreadContext : public IThreadContext, public TThreadClass {
public:
    explicit TThreadContext(SmartPtr<IThreadOwner> const& owner);
    ~TThreadContext() override;

    void Stop() override;
    void Restart() override;
    void Suspend() override { SuspendThread(); }
    void Resume() override { ResumeThread(); }
    void SetPriority(int priority) override { SetThreadPriority(priority); }
    void Start() override { StartThread(); }
    void Execute() override;
    // The worker's current call stack.
    std::string ToString() const override { return GetCurrentStack(); }

protected:
    // Holds the worker while its thread runs: the owner may let go of it at
    // any time, and the last reference must not go while the entry still uses
    // the object.
    void DynamicThreadEntry() override;

private:
    SmartPtr<IThreadOwner> m_owner;
};

// The preferred UI languages every thread started afterwards applies: names
// separated by a zero character, the list ended by two.
void InitThreadLanguages(std::vector<wchar_t> const& languages);
std::vector<wchar_t> GetThreadLanguages();

// kernel32's SetThreadStackGuarantee, looked up once; null on a system without
// it, whose threads then start without a guarantee.
using StackGuaranteeFunction = BOOL (*)(ULONG* stackSizeInBytes);
StackGuaranteeFunction StackGuaranteeEntry();
