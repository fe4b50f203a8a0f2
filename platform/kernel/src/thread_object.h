#pragma once
// The kernel object of one thread: its id, its queued calls, what it owns, and
// the futex word it sleeps on.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/threads.h"
#include "platform/waitable.h"

namespace platform::kernel {

class Mutex;
class SharedObject;

struct Apc {
    PAPCFUNC function;
    ULONG_PTR parameter;
};

class Thread final : public CompletionObject {
public:
    Thread();
    ~Thread() override;

    GenericMapping const& Mapping() const override;

    DWORD Id() const { return m_id.load(std::memory_order_acquire); }
    std::uint64_t Nonce() const { return m_nonce; }

    // Wakes the thread from its futex sleep so that it looks at its wait again.
    void Kick();

    std::atomic<std::uint32_t> wake{0};

    // Under the dispatcher lock.
    bool alertableWait = false;
    std::deque<Apc> apcs;
    std::vector<Mutex*> ownedMutexes;
    DWORD exitCode = STILL_ACTIVE;
    bool exitCodeSet = false;
    bool ended = false;
    DWORD suspendCount = 0;
    int priority = THREAD_PRIORITY_NORMAL;
    bool background = false;

    // Touched only by the thread itself.
    std::vector<std::shared_ptr<SharedObject>> ownedShared;

    // Set by CreateThread before the thread starts.
    LPTHREAD_START_ROUTINE start = nullptr;
    void* parameter = nullptr;

    // Runs on the thread at its end: abandons what it owns, signals its handle.
    void OnExit();

    // Records the calling thread's id in this object (its first use, or the
    // start of a thread made by CreateThread) and wakes who waits for it.
    void BindId(std::shared_ptr<Thread> const& self);
    std::atomic<std::uint32_t>& IdWord() { return m_id; }

private:
    std::atomic<std::uint32_t> m_id{0};
    std::uint64_t m_nonce;
};

// The calling thread's object, made on first use.
Thread& CurrentThread();
std::shared_ptr<Thread> CurrentThreadShared();

// Binds a thread started by CreateThread to its prepared object.
void AdoptCurrentThread(std::shared_ptr<Thread>* holder);

// The object behind GetCurrentProcess(): never signalled while we run.
std::shared_ptr<Object> CurrentProcessObject();

// Runs the queued calls of the calling thread, oldest first, outside any lock.
// A call that throws leaves the later ones queued.
void RunApcs(Thread& self);

// The thread of this process with that id, or nullptr.
std::shared_ptr<Thread> FindThread(DWORD id);

} // namespace platform::kernel
