/*
 * Keeps the process's handle table, which maps each handle value to a shared reference, the
 * granted access and the flags. Lookups copy the reference out under a shared lock, so an object
 * in use outlives the closing of its handle. Inserting, closing and changing flags take the lock
 * exclusively. Closed slots go on a free list and are handed out again.
 */
#include "platform/handles.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/access_rights.h"
#include "platform/errors.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"
#include "hold_safe.h"
#include "thread_object.h"

namespace platform::kernel {

namespace {

// The pseudo handles are -1 and -2. Neither is a multiple of 4, so they can't collide with a table
// handle, but each has to be tested before the table is searched.
constexpr std::uintptr_t kCurrentProcess = ~std::uintptr_t{0};
constexpr std::uintptr_t kCurrentThread = ~std::uintptr_t{1};
// Handle values are multiples of 4 from 4 up, as on Windows.
constexpr std::size_t kMaxHandles = std::size_t{1} << 24;

GenericMapping const kDefaultMapping{STANDARD_RIGHTS_READ, STANDARD_RIGHTS_WRITE,
                                     STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE,
                                     STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL};

// An entry without an object is a free slot.
struct Entry {
    std::shared_ptr<Object> object;
    DWORD access = 0;
    DWORD flags = 0;
};

struct Table {
    HoldSafe<std::shared_mutex> lock;
    std::vector<Entry> entries;
    std::vector<std::size_t> free;
};

// The table is never destroyed, so handles still work while static objects are torn down at exit.
Table& Handles()
{
    static auto* table = new Table;
    return *table;
}

// The slot of a handle value; entries.size() when it names none.
std::size_t SlotOf(Table const& table, HANDLE handle)
{
    auto const value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || value % 4 != 0)
        return table.entries.size();
    // Handle 4 is slot 0 and handle 12 is slot 2; InsertHandle does the reverse.
    std::size_t const slot = value / 4 - 1;
    // A closed handle fails here until its slot is used again; from then on the same value names
    // the new object.
    if (slot >= table.entries.size() || !table.entries[slot].object)
        return table.entries.size();
    return slot;
}

// ERROR_SUCCESS when the handle names this process; ERROR_INVALID_HANDLE when it
// names nothing; ERROR_NOT_SUPPORTED for any other object (another process).
DWORD CheckCurrentProcess(HANDLE handle);

// The object and the handle's access, pseudo handles included.
std::pair<std::shared_ptr<Object>, DWORD> Lookup(HANDLE handle)
{
    auto const value = reinterpret_cast<std::uintptr_t>(handle);
    // Pseudo handles carry all the rights of their object's mapping and use no table entry.
    if (value == kCurrentProcess)
        return {CurrentProcessObject(), CurrentProcessObject()->Mapping().all};
    if (value == kCurrentThread)
        return {CurrentThreadShared(), CurrentThread().Mapping().all};
    Table& table = Handles();
    std::shared_lock lock(table.lock);
    std::size_t const slot = SlotOf(table, handle);
    if (slot == table.entries.size())
        return {nullptr, 0};
    return {table.entries[slot].object, table.entries[slot].access};
}

DWORD CheckCurrentProcess(HANDLE handle)
{
    auto [object, access] = Lookup(handle);
    if (!object)
        return ERROR_INVALID_HANDLE;
    // Compares objects, not handle values, so a real handle to this process passes as well as the
    // pseudo handle.
    return object == CurrentProcessObject() ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

} // namespace

GenericMapping const& Object::Mapping() const { return kDefaultMapping; }

DWORD MapAccess(Object const& object, DWORD desiredAccess) { return MapAccess(object.Mapping(), desiredAccess); }

DWORD MapAccess(GenericMapping const& m, DWORD desiredAccess)
{
    // The generic bits and MAXIMUM_ALLOWED are removed, then replaced by the rights the object's
    // mapping gives them. Specific and standard rights pass through unchanged.
    DWORD access = desiredAccess & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desiredAccess & GENERIC_READ)
        access |= m.read;
    if (desiredAccess & GENERIC_WRITE)
        access |= m.write;
    if (desiredAccess & GENERIC_EXECUTE)
        access |= m.execute;
    if (desiredAccess & (GENERIC_ALL | MAXIMUM_ALLOWED))
        access |= m.all;
    return access;
}

HANDLE InsertHandle(std::shared_ptr<Object> object, DWORD access, bool inherit)
{
    Table& table = Handles();
    std::unique_lock lock(table.lock);
    std::size_t slot;
    // The slot freed last is reused first, so a new handle often has the value of the one just
    // closed. Only with no free slot does the table grow, up to 2^24 entries.
    if (!table.free.empty()) {
        slot = table.free.back();
        table.free.pop_back();
    } else if (table.entries.size() < kMaxHandles) {
        slot = table.entries.size();
        table.entries.emplace_back();
    } else {
        lock.unlock();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    table.entries[slot] = Entry{std::move(object), access, inherit ? HANDLE_FLAG_INHERIT : 0};
    return reinterpret_cast<HANDLE>((slot + 1) * 4);
}

std::shared_ptr<Object> ReferenceHandle(HANDLE handle, DWORD requiredAccess)
{
    return ReferenceHandleOfKind(handle, requiredAccess, nullptr);
}

// The kind is tested before the access, so a handle of the wrong kind gives ERROR_INVALID_HANDLE
// even when it also lacks the rights. A null isKind accepts every object.
std::shared_ptr<Object> ReferenceHandleOfKind(HANDLE handle, DWORD requiredAccess, bool (*isKind)(Object const&))
{
    auto [object, access] = Lookup(handle);
    if (!object || (isKind && !isKind(*object))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // All the required bits must be present; a required access of 0 passes with any handle.
    if ((access & requiredAccess) != requiredAccess) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The name comes from a structured binding, which a plain return would copy; the move saves a
    // reference count change.
    return std::move(object);
}

} // namespace platform::kernel

using namespace platform::kernel;

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(kCurrentProcess); }

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(kCurrentThread); }

BOOL CloseHandle(HANDLE object)
{
    auto const value = reinterpret_cast<std::uintptr_t>(object);
    // Closing a pseudo handle succeeds and does nothing.
    if (value == kCurrentProcess || value == kCurrentThread)
        return TRUE;
    // Declared outside the locked block so that the reference outlives the lock. A destructor can
    // take other locks, as Mutex and Timer do with the dispatcher lock, or close handles itself,
    // which would block on this table's lock.
    std::shared_ptr<Object> closed;
    {
        Table& table = Handles();
        std::unique_lock lock(table.lock);
        std::size_t const slot = SlotOf(table, object);
        if (slot == table.entries.size() || (table.entries[slot].flags & HANDLE_FLAG_PROTECT_FROM_CLOSE)) {
            lock.unlock();
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        closed = std::move(table.entries[slot].object);
        table.entries[slot] = Entry{};
        table.free.push_back(slot);
    }
    // The object may end here, outside the table lock.
    closed.reset();
    return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD desiredAccess,
                     BOOL inheritHandle, DWORD options)
{
    // Both process handles must name this process, as there is only this one table to copy from
    // and into.
    for (HANDLE process : {sourceProcess, targetProcess}) {
        if (DWORD const error = CheckCurrentProcess(process); error != ERROR_SUCCESS) {
            SetLastError(error);
            return FALSE;
        }
    }
    auto [object, access] = Lookup(source);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Without a target no duplicate is made, but DUPLICATE_CLOSE_SOURCE below still takes effect.
    if (target) {
        // With DUPLICATE_SAME_ACCESS the desired access is ignored; otherwise its generic bits are
        // mapped for this kind of object.
        DWORD const newAccess = (options & DUPLICATE_SAME_ACCESS) ? access : MapAccess(*object, desiredAccess);
        HANDLE const duplicate = InsertHandle(object, newAccess, inheritHandle != FALSE);
        if (!duplicate)
            return FALSE;
        *target = duplicate;
    }
    // Drops the local reference first, so that it doesn't keep the object alive past the closing
    // of its last handle.
    object.reset();
    if (options & DUPLICATE_CLOSE_SOURCE)
        CloseHandle(source);
    return TRUE;
}

BOOL GetHandleInformation(HANDLE object, DWORD* flags)
{
    Table& table = Handles();
    std::shared_lock lock(table.lock);
    std::size_t const slot = SlotOf(table, object);
    if (slot == table.entries.size() || !flags) {
        lock.unlock();
        // A null flags pointer decides the error, even when the handle is bad too.
        SetLastError(flags ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *flags = table.entries[slot].flags;
    return TRUE;
}

BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags)
{
    Table& table = Handles();
    std::unique_lock lock(table.lock);
    std::size_t const slot = SlotOf(table, object);
    if (slot == table.entries.size()) {
        lock.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD const known = HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE;
    DWORD& current = table.entries[slot].flags;
    // Only bits in the mask change, and unknown bits are dropped. With both flags set (3), mask 1
    // and flags 0 give (3 & ~1) | 0 = 2: inheritance is off, the protection stays.
    current = (current & ~(mask & known)) | (flags & mask & known);
    return TRUE;
}
