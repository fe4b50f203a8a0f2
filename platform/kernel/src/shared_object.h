#pragma once
// Named events, mutexes and semaphores, visible to every process of the machine.
//
// Each name is one POSIX shared-memory object holding the state, a robust
// process-shared lock over it and a futex sequence word that every change
// bumps. Waiters sleep on that word, so a change made in one process wakes
// waiters in all of them. A named mutex's owner also holds a second robust
// mutex, so the death of the owning thread or process is seen by the next
// waiter (EOWNERDEAD) and the mutex is handed on as abandoned.
//
// Lifetime: every process that holds the object counts itself in the record
// (pid and process start time). The last process to let go unlinks the name;
// a process that died without closing is dropped from the count by the next
// open or close, so a name whose holders all died is gone, as on Windows.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/kernel_object.h"
#include "platform/types.h"

namespace platform::kernel {

struct SharedRecord;

class SharedObject final : public Object, public std::enable_shared_from_this<SharedObject> {
public:
    enum class Kind : std::uint32_t { Event = 1, Mutex = 2, Semaphore = 3, Section = 4 };

    struct Params {
        bool manualReset = false;
        bool initialState = false;
        bool initialOwner = false;
        LONG initialCount = 0;
        LONG maximumCount = 0;
        // Outlives its last handle until DropPermanentObjects.
        bool permanent = false;
        // Section: the exact size of its memory.
        std::uint64_t sectionSize = 0;
        // The security descriptor the object keeps (self-relative), or null.
        void const* descriptor = nullptr;
    };

    // Create-or-open; nullptr with the last error set on failure. existed tells
    // whether the name was there already (the parameters are then ignored).
    static std::shared_ptr<SharedObject> Create(Kind kind, std::wstring_view name, Params const& params,
                                                bool& existed);
    // ERROR_FILE_NOT_FOUND when no such name exists.
    static std::shared_ptr<SharedObject> Open(Kind kind, std::wstring_view name);

    SharedObject(std::string key, SharedRecord* record, Kind kind);
    ~SharedObject() override;

    Kind GetKind() const { return m_kind; }
    GenericMapping const& Mapping() const override;

    // Per wait call: what a waiter remembers between looks.
    struct WaitState {
        std::uint32_t pulseGeneration = 0;
        bool started = false;
    };

    // The record lock; the calls below up to OwnedByOtherProcess need it held.
    void Lock();
    void Unlock();
    bool SignalledFor(WaitState& state);
    // True when the waiter gets the mutex abandoned.
    bool Acquire(WaitState& state);
    std::uint32_t Sequence() const;
    std::atomic<std::uint32_t>& SequenceWord();
    // A mutex owned by a thread of another process: its death is only seen by
    // looking, so waiters look again now and then.
    bool OwnedByOtherProcess() const;

    // Lock order between named objects of one wait, the same in every process.
    std::string const& Key() const { return m_key; }

    // Each takes the record lock; false with the last error on failure.
    bool Set();
    bool Reset();
    bool Pulse();
    bool ReleaseMutex();
    bool ReleaseSemaphore(LONG count, LONG* previous);

    // ERROR_SUCCESS when the caller may have this access (specific rights)
    // by the object's descriptor, else ERROR_ACCESS_DENIED.
    DWORD CheckAccess(DWORD access) const;

    // Section: the descriptor of its memory (a new one, which the caller
    // closes) and its size; -1 with the last error when it is not there.
    int OpenSectionMemory(std::uint64_t& size);

    // At the end of a thread that owns this mutex.
    void AbandonByExitingThread();

private:
    bool IsSelfOwner() const;
    void CheckOwnerAlive();
    void Changed();

    std::string const m_key;
    SharedRecord* const m_record;
    Kind const m_kind;
};

} // namespace platform::kernel
