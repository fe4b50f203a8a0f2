/*
 * Implements the recursive loader lock and the two Ldr functions that expose it to callers. The
 * lock records a tag of the owning thread beside the mutex, and the same tag serves as the cookie,
 * so an unlock from another thread is recognised and refused.
 */
#include "platform/loader_lock.h"

#include "loader_internal.h"

namespace platform::loader {

namespace {

// Living threads have different addresses for their thread_local, and none is zero, which leaves 0
// free to mean "no owner".
std::uintptr_t CurrentThreadTag()
{
    thread_local char tag;
    return reinterpret_cast<std::uintptr_t>(&tag);
}

constexpr NTSTATUS kBadParameter1 = static_cast<NTSTATUS>(0xC00000EFu);
constexpr NTSTATUS kBadParameter2 = static_cast<NTSTATUS>(0xC00000F0u);
constexpr NTSTATUS kBadParameter3 = static_cast<NTSTATUS>(0xC00000F1u);

} // namespace

void LoaderLock::Lock()
{
    m_mutex.lock();
    // The depth needs no atomic because it changes only while the mutex is held.
    if (m_depth++ == 0)
        m_owner = CurrentThreadTag();
}

bool LoaderLock::TryLock()
{
    if (!m_mutex.try_lock())
        return false;
    if (m_depth++ == 0)
        m_owner = CurrentThreadTag();
    return true;
}

bool LoaderLock::Unlock()
{
    // Only the owner ever stores its own tag, so this comparison is reliable without holding the
    // mutex.
    if (m_owner != CurrentThreadTag())
        return false;
    // The owner is cleared before the mutex is released; afterwards the store could wipe out the
    // tag of the next owner.
    if (--m_depth == 0)
        m_owner = 0;
    m_mutex.unlock();
    return true;
}

bool LoaderLock::HeldByCurrentThread() const { return m_owner == CurrentThreadTag(); }

LoaderLock& TheLoaderLock()
{
    static LoaderLock* const lock = new LoaderLock; // lives through exit-time unloads
    return *lock;
}

} // namespace platform::loader

using platform::loader::kBadParameter1;
using platform::loader::kBadParameter2;
using platform::loader::kBadParameter3;

NTSTATUS LdrLockLoaderLock(ULONG flags, ULONG* disposition, void** cookie)
{
    if (flags & ~(LDR_LOCK_LOADER_LOCK_FLAG_RAISE_ON_ERRORS | LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY))
        return kBadParameter1;
    bool const tryOnly = (flags & LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY) != 0;
    if (tryOnly && !disposition)
        return kBadParameter2;
    if (!cookie)
        return kBadParameter3;
    *cookie = nullptr;
    if (disposition)
        *disposition = LDR_LOCK_LOADER_LOCK_DISPOSITION_INVALID;
    auto& lock = platform::loader::TheLoaderLock();
    if (tryOnly) {
        // A busy lock is not an error: the status is 0, the disposition tells the outcome and the
        // cookie stays null.
        if (!lock.TryLock()) {
            *disposition = LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_NOT_ACQUIRED;
            return 0;
        }
    } else {
        lock.Lock();
    }
    if (disposition)
        *disposition = LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED;
    *cookie = reinterpret_cast<void*>(platform::loader::CurrentThreadTag());
    return 0;
}

NTSTATUS LdrUnlockLoaderLock(ULONG flags, void* cookie)
{
    if (flags & ~LDR_LOCK_LOADER_LOCK_FLAG_RAISE_ON_ERRORS)
        return kBadParameter1;
    // A null cookie, as a try that got no lock leaves it, has nothing to release and succeeds.
    if (!cookie)
        return 0;
    if (reinterpret_cast<std::uintptr_t>(cookie) != platform::loader::CurrentThreadTag())
        return kBadParameter2;
    return platform::loader::TheLoaderLock().Unlock() ? 0 : kBadParameter2;
}
