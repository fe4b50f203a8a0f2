#include "ko/multi_lock.h"

#include <chrono>
#include <new>
#include <thread>

#include "ko/exceptions.h"
#include "lock_owner.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/wait.h"
#include "platform/waitable_timer.h"

namespace {

constexpr std::uint32_t kWrite = 0x80000000u;
constexpr std::uint32_t kOwnerMask = 0x7FFFFFFFu;
constexpr std::uint32_t kFree = 2;
constexpr std::uint32_t kSingle = 4;
constexpr std::uint32_t kReaders = 8;
using ko::detail::kDetached;

std::uint32_t CurrentOwner() { return GetCurrentThreadId() & kOwnerMask; }

// The out-of-memory exception with the text the system prints.
struct BadAllocation : std::bad_alloc {
    char const* what() const noexcept override { return "bad allocation"; }
};

} // namespace

// A timed operation keeps one deadline across its retries, so the time limit
// bounds the whole operation and not each wait.
struct TMultiLock::Deadline {
    DWORD milliseconds;
    std::chrono::steady_clock::time_point end;

    explicit Deadline(DWORD ms) : milliseconds(ms), end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    bool infinite() const { return milliseconds == INFINITE; }
    DWORD remaining() const
    {
        if (infinite())
            return INFINITE;
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    }
};

TMultiLock::TMultiLock() : m_entries(m_builtin) {}

TMultiLock::~TMultiLock()
{
    takeInner(CurrentOwner(), false);
    for (HANDLE h : {m_readers, m_single, m_free}) {
        if (h)
            ::CloseHandle(h);
    }
}

bool TMultiLock::Lock(unsigned int milliseconds) { return write(CurrentOwner(), milliseconds); }
void TMultiLock::Lock() { write(CurrentOwner(), INFINITE); }
void TMultiLock::Unlock() { unlock(CurrentOwner()); }
bool TMultiLock::ReadLock(unsigned int milliseconds) { return read(CurrentOwner(), milliseconds); }
void TMultiLock::ReadLock() { read(CurrentOwner(), INFINITE); }
bool TMultiLock::WriteLock(unsigned int milliseconds) { return write(CurrentOwner(), milliseconds); }
void TMultiLock::WriteLock() { write(CurrentOwner(), INFINITE); }
bool TMultiLock::ReadLockDetached(unsigned int milliseconds) { return readDetached(milliseconds); }
void TMultiLock::ReadLockDetached() { readDetached(INFINITE); }
bool TMultiLock::WriteLockDetached(unsigned int milliseconds) { return writeDetached(milliseconds); }
void TMultiLock::WriteLockDetached() { writeDetached(INFINITE); }
void TMultiLock::UnlockDetached() { unlock(kDetached); }

void TMultiLock::takeInner(std::uint32_t owner, bool alertable)
{
    // The inner lock is held for a few instructions at a time: a thread
    // that finds it taken yields a while before it sleeps a millisecond
    // and longer, which would stall a loaded machine's hand-offs.
    constexpr int kYields = 64;
    DWORD pause = 0;
    for (int tries = 0;; ++tries) {
        std::int32_t expected = -1;
        if (m_inner.compare_exchange_strong(expected, static_cast<std::int32_t>(owner), std::memory_order_acquire))
            return;
        if (tries < kYields) {
            // Queued calls still run here, and the yield lets a holder that
            // was descheduled finish (an alertable zero wait alone yields not).
            SleepEx(0, alertable ? TRUE : FALSE);
            if (alertable)
                std::this_thread::yield();
            continue;
        }
        SleepEx(pause++, alertable ? TRUE : FALSE);
    }
}

void TMultiLock::releaseInner() { m_inner.store(-1, std::memory_order_release); }

void TMultiLock::addEntry(std::uint32_t entry)
{
    if (m_count == m_capacity) {
        std::uint32_t* grown = new (std::nothrow) std::uint32_t[static_cast<std::size_t>(m_capacity) + 1];
        if (!grown) {
            releaseInner();
            throw BadAllocation();
        }
        for (std::int32_t i = 0; i < m_count; ++i)
            grown[i] = m_entries[i];
        m_grown.reset(grown);
        m_entries = grown;
        ++m_capacity;
    }
    m_entries[m_count++] = entry;
}

int TMultiLock::countOf(std::uint32_t owner) const
{
    int n = 0;
    for (std::int32_t i = 0; i < m_count; ++i)
        n += (m_entries[i] & kOwnerMask) == owner;
    return n;
}

bool TMultiLock::allOf(std::uint32_t owner) const { return countOf(owner) == m_count; }

bool TMultiLock::singleOwner() const { return m_count > 0 && allOf(m_entries[0] & kOwnerMask); }

// Called under the inner lock: the events of the changed bits follow
// m_signals while somebody waits.
void TMultiLock::applySignals(std::uint32_t changed)
{
    if (changed == 0 || m_waiters.load(std::memory_order_relaxed) == 0)
        return;
    HANDLE const events[] = {m_free, m_single, m_readers};
    std::uint32_t const masks[] = {kFree, kSingle, kReaders};
    for (int i = 0; i < 3; ++i) {
        if (!(changed & masks[i]) || !events[i])
            continue;
        if (m_signals & masks[i]) {
            ::SetEvent(events[i]);
            m_eventSignals |= masks[i];
        } else {
            ::ResetEvent(events[i]);
            m_eventSignals &= ~masks[i];
        }
    }
}

void TMultiLock::setSignals(std::uint32_t bits)
{
    std::uint32_t const fresh = bits & ~m_signals;
    m_signals |= bits;
    applySignals(fresh);
    releaseInner();
}

void TMultiLock::clearSignals(std::uint32_t bits)
{
    std::uint32_t const gone = bits & m_signals;
    m_signals &= ~bits;
    applySignals(gone);
    releaseInner();
}

TMultiLock::Wait TMultiLock::waitFor(std::uint32_t bits, Deadline const& deadline, std::uint32_t owner)
{
    DWORD const milliseconds = deadline.remaining();
    if (milliseconds == 0) {
        releaseInner();
        return Wait::Timeout;
    }
    // The events are made on first need, in the state their signal bit gives.
    struct Slot {
        HANDLE* event;
        std::uint32_t bit;
        BOOL manual;
    };
    Slot const slots[] = {{&m_free, kFree, FALSE}, {&m_single, kSingle, TRUE}, {&m_readers, kReaders, TRUE}};
    HANDLE handles[4];
    std::uint32_t kinds[4];
    DWORD count = 0;
    for (Slot const& s : slots) {
        if (!(bits & s.bit))
            continue;
        if (!*s.event) {
            *s.event = ::CreateEventW(nullptr, s.manual, (m_signals & s.bit) ? TRUE : FALSE, nullptr);
            if (!*s.event) {
                releaseInner();
                ThrowSystemException();
            }
            m_eventSignals = (m_eventSignals & ~s.bit) | (m_signals & s.bit);
        } else if ((m_eventSignals ^ m_signals) & s.bit) {
            // Left behind while nobody waited.
            if (m_signals & s.bit)
                ::SetEvent(*s.event);
            else
                ::ResetEvent(*s.event);
            m_eventSignals ^= s.bit;
        }
        handles[count] = *s.event;
        kinds[count++] = s.bit;
    }
    HANDLE timer = nullptr;
    if (milliseconds != INFINITE) {
        timer = ::CreateWaitableTimerW(nullptr, TRUE, nullptr);
        LARGE_INTEGER due{};
        due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
        if (!timer || !::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
            DWORD const error = GetLastError();
            if (timer)
                ::CloseHandle(timer);
            releaseInner();
            SetLastError(error);
            ThrowSystemException();
        }
        handles[count] = timer;
        kinds[count++] = 0;
    }
    struct TimerCloser {
        HANDLE timer;
        ~TimerCloser()
        {
            if (timer)
                ::CloseHandle(timer);
        }
    } const closer{timer};
    // Counted before the inner lock goes: from here on every change of a
    // signal reaches the events at once.
    m_waiters.fetch_add(1, std::memory_order_relaxed);
    struct WaiterCount {
        std::atomic<std::int32_t>& waiters;
        ~WaiterCount() { waiters.fetch_sub(1, std::memory_order_relaxed); }
    } const counted{m_waiters};

    releaseInner();
    for (;;) {
        DWORD const r = ::WaitForMultipleObjectsEx(count, handles, FALSE, INFINITE, TRUE);
        if (r == WAIT_FAILED)
            ThrowSystemException();
        if (r >= count)
            continue; // a queued call ran; wait again
        std::uint32_t const kind = kinds[r];
        if (kind == 0)
            return Wait::Timeout;
        if (kind == kFree || kind == kReaders)
            return Wait::Retry;
        takeInner(owner);
        bool const mine = m_count > 0 && allOf(owner);
        releaseInner();
        if (mine)
            return Wait::Retry;
    }
}

bool TMultiLock::write(std::uint32_t owner, DWORD milliseconds)
{
    Deadline const deadline(milliseconds);
    for (;;) {
        takeInner(owner);
        if (m_state == 0) {
            m_state = 2;
            addEntry(owner | kWrite);
            // Stale reader and single-owner signals would wake waiters for nothing.
            clearSignals(kFree | kSingle | kReaders);
            return true;
        }
        int const mine = countOf(owner);
        if (m_state == 1) {
            if (mine == 0) {
                if (waitFor(kFree, deadline, owner) == Wait::Timeout)
                    return false;
                continue;
            }
            if (mine == m_count) {
                m_state = 2;
                addEntry(owner | kWrite);
                clearSignals(kReaders);
                return true;
            }
            if (m_upgradeWaiters.fetch_add(1) > 0) {
                m_upgradeWaiters.fetch_sub(1);
                std::string const status = statusLocked();
                releaseInner();
                throw EGeneric({"Text", "Dead-lock in multilock"}, {"Status", status});
            }
            Wait result;
            try {
                result = waitFor(kSingle | kFree, deadline, owner);
            } catch (...) {
                m_upgradeWaiters.fetch_sub(1);
                throw;
            }
            m_upgradeWaiters.fetch_sub(1);
            if (result == Wait::Timeout)
                return false;
            continue;
        }
        if (mine == m_count) {
            addEntry(owner | kWrite);
            releaseInner();
            return true;
        }
        if (waitFor(mine ? (kSingle | kFree) : kFree, deadline, owner) == Wait::Timeout)
            return false;
    }
}

bool TMultiLock::read(std::uint32_t owner, DWORD milliseconds)
{
    Deadline const deadline(milliseconds);
    for (;;) {
        takeInner(owner);
        if (m_state == 0 || m_state == 1) {
            std::uint32_t const clear = m_state == 0 ? kFree : kSingle;
            m_state = 1;
            addEntry(owner);
            clearSignals(clear);
            return true;
        }
        int const mine = countOf(owner);
        if (mine == m_count) {
            addEntry(owner);
            releaseInner();
            return true;
        }
        if (waitFor(kReaders | kFree | (mine ? kSingle : 0), deadline, owner) == Wait::Timeout)
            return false;
    }
}

bool TMultiLock::writeDetached(DWORD milliseconds)
{
    Deadline const deadline(milliseconds);
    for (;;) {
        takeInner(kDetached);
        if (m_state == 0) {
            m_state = 2;
            addEntry(kDetached | kWrite);
            clearSignals(kFree | kSingle | kReaders);
            return true;
        }
        if (waitFor(kFree, deadline, kDetached) == Wait::Timeout)
            return false;
    }
}

bool TMultiLock::readDetached(DWORD milliseconds)
{
    Deadline const deadline(milliseconds);
    for (;;) {
        takeInner(kDetached);
        if (m_state == 0 || m_state == 1) {
            std::uint32_t const clear = m_state == 0 ? kFree : kSingle;
            m_state = 1;
            addEntry(kDetached);
            clearSignals(clear);
            return true;
        }
        if (waitFor(kReaders | kFree, deadline, kDetached) == Wait::Timeout)
            return false;
    }
}

void TMultiLock::unlock(std::uint32_t owner)
{
    takeInner(owner, false);
    std::int32_t found = -1;
    for (std::int32_t i = m_count - 1; i >= 0; --i) {
        if ((m_entries[i] & kOwnerMask) == owner) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        releaseInner();
        return;
    }
    bool const wasWrite = (m_entries[found] & kWrite) != 0;
    for (std::int32_t i = found; i + 1 < m_count; ++i)
        m_entries[i] = m_entries[i + 1];
    --m_count;
    std::uint32_t bits = 0;
    if (m_count == 0) {
        if (m_state == 1 || m_state == 2)
            bits |= kFree;
        m_state = 0;
    } else {
        if (singleOwner())
            bits |= kSingle;
        if (wasWrite && m_state == 2) {
            bool writeLeft = false;
            for (std::int32_t i = 0; i < m_count; ++i)
                writeLeft = writeLeft || (m_entries[i] & kWrite);
            if (!writeLeft) {
                m_state = 1; // the writer now only reads: other readers may enter
                bits |= kReaders;
            }
        }
    }
    setSignals(bits);
}

std::string TMultiLock::statusLocked() const
{
    static char const* const kStates[] = {"not_locked", "locked_read", "locked_write"};
    std::string text = kStates[m_state >= 0 && m_state <= 2 ? m_state : 0];
    if (m_count > 0) {
        text += ", ";
        for (std::int32_t i = 0; i < m_count; ++i) {
            if (i)
                text += ',';
            text += std::to_string(m_entries[i] & kOwnerMask);
            text += (m_entries[i] & kWrite) ? ":W" : ":R";
        }
    }
    if (std::int32_t const waiters = m_upgradeWaiters.load(); waiters > 0)
        text += ", " + std::to_string(waiters) + " r->w waiters";
    return text;
}

std::string TMultiLock::GetStatusText()
{
    takeInner(CurrentOwner(), false);
    std::string text;
    try {
        text = statusLocked();
    } catch (...) {
        releaseInner();
        throw;
    }
    releaseInner();
    return text;
}
