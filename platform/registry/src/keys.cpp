// Key functions of the registry.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "hive.h"
#include "names.h"
#include "platform/registry.h"
#include "platform/registry_store.h"
#include "platform/systime.h"
#include "platform/utf16.h"
#include "store.h"
#include "tree.h"

using namespace platform::registry;

namespace {

// Implements the key half of the registry API: opening, creating, closing, deleting, copying,
// enumerating, querying and flushing keys. Most calls run a lambda through Guarded, which supplies
// the handle table and the store; the lambda resolves the handle, checks its rights where the call
// asks for them, and works inside one transaction that it commits last. A handle refers to a key
// by row id, and that row may have been deleted since, so the transaction tests that the key still
// exists before relying on it. Handles to predefined keys are passed through and never enter or
// leave the table.
void PutFileTime(FILETIME* out, std::int64_t ticks)
{
    if (out != nullptr) {
        // Unsigned, so that the split is plain bit work: 0x100000002 gives low part 2 and high
        // part 1.
        auto const value = static_cast<std::uint64_t>(ticks);
        out->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
        out->dwHighDateTime = static_cast<DWORD>(value >> 32);
    }
}

// Copies a name with its terminator into a caller's buffer of `length` wchar_t;
// on success `length` becomes the name's length without the terminator.
bool PutName(std::wstring const& name, wchar_t* buffer, DWORD* length)
{
    // Room for the terminator is required: "abc" needs a length of at least 4 and sets it to 3. On
    // false neither the buffer nor the length has been touched.
    if (name.size() + 1 > *length) {
        return false;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = L'\0';
    *length = static_cast<DWORD>(name.size());
    return true;
}

// Deletes the key the parts name below the handle's key (the key itself when
// there are none), with everything below it when `tree` is set.
DWORD DeleteKey(HKEY key, wchar_t const* subKey, bool tree)
{
    return Guarded([&](Machine& machine, sqlite3* db) -> DWORD {
        auto const parts = SplitKeyPath(subKey);
        Handle const handle = Resolve(machine, key);
        // The delete right is asked only when the handle's own key is to go; for a key named by a
        // path below it, the handle's rights are not consulted.
        if (parts.empty()) {
            RequireAccess(handle, kDelete);
        }
        Transaction transaction(db, Transaction::Write);
        RequireLive(db, handle.id);
        std::optional<std::int64_t> const target = Walk(db, handle.id, parts);
        if (!target) {
            return ERROR_FILE_NOT_FOUND;
        }
        // Read before the deletion, since the row that names the parent is about to vanish. Parent
        // 0 marks a key at the top of the tree, which cannot be deleted.
        std::int64_t const parent = ParentOf(db, *target);
        if (parent == 0) {
            return ERROR_ACCESS_DENIED;
        }
        std::vector<std::int64_t> ids{*target};
        if (tree) {
            // Without the tree flag a key with subkeys is refused, so no children are left behind
            // without a parent.
            ids = Subtree(db, *target);
        } else if (HasSubKeys(db, *target)) {
            return ERROR_ACCESS_DENIED;
        }
        // Checked over all the ids before any row is removed, so a refusal leaves the whole branch
        // in place.
        if (HoldsHive(db, ids, false)) {
            return ERROR_ACCESS_DENIED;
        }
        RemoveKeys(db, ids);
        Touch(db, parent);
        transaction.Commit();
        return ERROR_SUCCESS;
    });
}

} // namespace

LSTATUS RegOpenKeyExW(HKEY key, wchar_t const* subKey, DWORD options, REGSAM access, PHKEY result)
{
    (void)options; // REG_OPTION_OPEN_LINK changes nothing: there are no links
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    return Guarded([&](Machine& machine, sqlite3* db) -> DWORD {
        auto const parts = SplitKeyPath(subKey);
        Handle const handle = Resolve(machine, key);
        // A predefined key opened without a path is returned as it is. No table entry is made,
        // which fits RegCloseKey accepting such handles without a lookup.
        if (parts.empty() && handle.predefined) {
            *result = key;
            return ERROR_SUCCESS;
        }
        // The liveness test and the walk read under one transaction, so the path is followed in
        // one state of the store.
        Transaction transaction(db, Transaction::Read);
        RequireLive(db, handle.id);
        std::optional<std::int64_t> const target = Walk(db, handle.id, parts);
        if (!target) {
            return ERROR_FILE_NOT_FOUND;
        }
        // The handle is made only after this, so a failure up to here leaves no entry in the table
        // and the result null.
        transaction.Commit();
        *result = NewHandle(machine, *target, GrantedAccess(access));
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCreateKeyExW(HKEY key, wchar_t const* subKey, DWORD reserved, wchar_t const* keyClass, DWORD options,
                        REGSAM access, SECURITY_ATTRIBUTES const* security, PHKEY result, DWORD* disposition)
{
    (void)reserved;
    (void)security; // keys carry no security here
    // Unlike RegOpenKeyExW, a null path is an error here; an empty one means the handle's own key.
    if (result == nullptr || subKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    if ((options & REG_OPTION_CREATE_LINK) != 0) {
        return ERROR_NOT_SUPPORTED;
    }
    return Guarded([&](Machine& machine, sqlite3* db) -> DWORD {
        auto const parts = SplitKeyPath(subKey);
        Handle const handle = Resolve(machine, key);
        if (parts.empty() && handle.predefined) {
            *result = key;
            if (disposition != nullptr) {
                *disposition = REG_OPENED_EXISTING_KEY;
            }
            return ERROR_SUCCESS;
        }
        // A null and an empty class both mean no class. The class of a key that already exists is
        // not changed.
        std::optional<std::string> cls;
        if (keyClass != nullptr && *keyClass != L'\0') {
            cls = SpellingBytes(keyClass);
        }
        // All missing keys of the path are made in this one transaction, so a failure midway does
        // not leave half a path committed.
        Transaction transaction(db, Transaction::Write);
        RequireLive(db, handle.id);
        std::int64_t current = handle.id;
        bool created = false;
        // With "A\B\C" where only A exists, A is stepped into, then B and C are created. The right
        // to create is checked once, at B, because C lies below a key this call made. When the
        // whole path exists, the right is not asked for.
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (std::optional<std::int64_t> const child = FindChild(db, current, parts[i])) {
                current = *child;
                continue;
            }
            // Making a key below the handle's own key needs that right on the handle.
            if (!created) {
                RequireAccess(handle, KEY_CREATE_SUB_KEY);
            }
            // Every key the call makes is volatile when it asks for it, as the
            // keys below a volatile key must be.
            std::int64_t const flags = (options & REG_OPTION_VOLATILE) != 0 ? kVolatile : 0;
            // Only the last part receives the caller's class; keys made on the way to it get none.
            current = AddKey(db, current,
                             NewKey{SpellingBytes(parts[i]), i + 1 == parts.size() ? cls : std::nullopt, Now(), flags,
                                    std::nullopt});
            created = true;
        }
        transaction.Commit();
        *result = NewHandle(machine, current, GrantedAccess(access));
        if (disposition != nullptr) {
            *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        }
        return ERROR_SUCCESS;
    });
}

// A null path becomes an empty one, so the call opens the handle's own key where RegCreateKeyExW
// would refuse. The caller is not told whether the key was new.
LSTATUS RegCreateKeyW(HKEY key, wchar_t const* subKey, PHKEY result)
{
    return RegCreateKeyExW(key, subKey == nullptr ? L"" : subKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           kMaximumAllowed, nullptr, result, nullptr);
}

LSTATUS RegCloseKey(HKEY key)
{
    // Predefined handles are constants without a table entry, so the erase below would report them
    // as invalid.
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT ||
        key == HKEY_CURRENT_CONFIG) {
        return ERROR_SUCCESS;
    }
    // Closing needs no store, so it works even when the store cannot be opened.
    Machine& machine = TheMachine();
    // This call does not go through Guarded, so it must take the lock on the handle table itself.
    std::lock_guard guard(machine.lock);
    // Erasing nothing means the handle was unknown or already closed, so a second close normally
    // gives ERROR_INVALID_HANDLE.
    return machine.handles.erase(reinterpret_cast<std::uintptr_t>(key)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// An empty path is allowed and deletes the handle's own key; a null one is refused. A key that
// still has subkeys gives ERROR_ACCESS_DENIED.
LSTATUS RegDeleteKeyW(HKEY key, wchar_t const* subKey)
{
    if (subKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return static_cast<LSTATUS>(DeleteKey(key, subKey, false));
}

LSTATUS RegDeleteKeyExW(HKEY key, wchar_t const* subKey, REGSAM view, DWORD reserved)
{
    (void)view; // one tree for both views
    (void)reserved;
    return RegDeleteKeyW(key, subKey);
}

// Removes the named key along with everything below it, whereas RegDeleteTreeW with a null path
// empties the key and keeps it.
LSTATUS SHDeleteKeyW(HKEY key, wchar_t const* subKey)
{
    return static_cast<LSTATUS>(DeleteKey(key, subKey, true));
}

LSTATUS RegDeleteTreeW(HKEY key, wchar_t const* subKey)
{
    if (subKey != nullptr) {
        return static_cast<LSTATUS>(DeleteKey(key, subKey, true));
    }
    return Guarded([&](Machine& machine, sqlite3* db) -> DWORD {
        Handle const handle = Resolve(machine, key);
        // The handle's own key is emptied directly, so the rights to list and read it are needed
        // besides the right to delete.
        RequireAccess(handle, kDelete | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE);
        Transaction transaction(db, Transaction::Write);
        RequireLive(db, handle.id);
        std::vector<std::int64_t> ids = Subtree(db, handle.id);
        if (HoldsHive(db, ids, true)) {
            return ERROR_ACCESS_DENIED;
        }
        // The key itself survives, so it is not among the ids passed to RemoveKeys, and its values
        // must be deleted separately.
        Statement values(db, "DELETE FROM vals WHERE key = ?1");
        values.Bind(1, handle.id).Run();
        // Relies on Subtree listing the starting key first: ids 7, 8, 9 become 8, 9. Were the
        // order different, the handle's key would be deleted and a descendant left behind.
        ids.erase(ids.begin());
        RemoveKeys(db, ids);
        Touch(db, handle.id);
        transaction.Commit();
        return ERROR_SUCCESS;
    });
}

LSTATUS SHCopyKeyW(HKEY source, wchar_t const* sourceSubKey, HKEY destination, DWORD reserved)
{
    (void)reserved;
    return Guarded([&](Machine& machine, sqlite3* db) -> DWORD {
        auto const parts = SplitKeyPath(sourceSubKey);
        Handle const from = Resolve(machine, source);
        Handle const to = Resolve(machine, destination);
        // Rights on the source handle are asked only when its own key is copied; the destination
        // always needs the rights to set values and create subkeys.
        if (parts.empty()) {
            RequireAccess(from, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS);
        }
        RequireAccess(to, KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
        Transaction transaction(db, Transaction::Write);
        RequireLive(db, from.id);
        RequireLive(db, to.id);
        std::optional<std::int64_t> const top = Walk(db, from.id, parts);
        if (!top) {
            return ERROR_FILE_NOT_FOUND;
        }
        // Read all first: the destination may lie inside the source.
        Tree const tree = ReadTree(db, *top);
        // The top of the tree stands for the destination key itself, just as a loaded hive's top
        // stands for its mount key, so the source's own name does not appear as a new subkey.
        MergeTree(db, tree, to.id, false);
        transaction.Commit();
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* nameLength, DWORD* reserved, wchar_t* keyClass,
                      DWORD* classLength, FILETIME* lastWriteTime)
{
    if (name == nullptr || nameLength == nullptr || reserved != nullptr ||
        (keyClass != nullptr && classLength == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    return Guarded([&](Machine& machine, sqlite3* db) -> DWORD {
        Handle const handle = Resolve(machine, key);
        RequireAccess(handle, KEY_ENUMERATE_SUB_KEYS);
        Transaction transaction(db, Transaction::Read);
        RequireLive(db, handle.id);
        // Sorting by the folded name gives the index a fixed meaning while the keys stay the same.
        // Each call queries afresh, so after deleting the key at index 0 the next one moves to 0;
        // a caller deleting as it goes should not advance the index.
        Statement find(db, "SELECT name, class, written FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
        if (!find.Bind(1, handle.id).Bind(2, index).Step()) {
            return ERROR_NO_MORE_ITEMS;
        }
        std::wstring const found = NameFromBytes(find.Blob(0));
        std::wstring const cls = NameFromBytes(find.Blob(1));
        std::int64_t const written = find.Int(2);
        // Both sizes are checked before anything is written, so ERROR_MORE_DATA leaves the buffers
        // and lengths untouched. A name of 5 units needs a length of at least 6.
        if (found.size() + 1 > *nameLength) {
            return ERROR_MORE_DATA;
        }
        if (keyClass != nullptr && cls.size() + 1 > *classLength) {
            return ERROR_MORE_DATA;
        }
        PutName(found, name, nameLength);
        if (keyClass != nullptr) {
            PutName(cls, keyClass, classLength);
        } else if (classLength != nullptr) {
            *classLength = static_cast<DWORD>(cls.size());
        }
        PutFileTime(lastWriteTime, written);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumKeyW(HKEY key, DWORD index, wchar_t* name, DWORD nameLength)
{
    // A local copy takes the updated length, so the caller gets only the terminated name.
    DWORD length = nameLength;
    return RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegQueryInfoKeyW(HKEY key, wchar_t* keyClass, DWORD* classLength, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptorSize, FILETIME* lastWriteTime)
{
    if (reserved != nullptr || (keyClass != nullptr && classLength == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    return Guarded([&](Machine& machine, sqlite3* db) -> DWORD {
        Handle const handle = Resolve(machine, key);
        RequireAccess(handle, KEY_QUERY_VALUE);
        Transaction transaction(db, Transaction::Read);
        Statement self(db, "SELECT class, written FROM keys WHERE id = ?1");
        // Serves as the liveness test as well: no row means the key was deleted after the handle
        // was made.
        if (!self.Bind(1, handle.id).Step()) {
            return ERROR_KEY_DELETED;
        }
        std::wstring const cls = NameFromBytes(self.Blob(0));
        std::int64_t const written = self.Int(1);
        // An aggregate query gives one row even when there are no children; coalesce then turns
        // the null maximum into 0.
        Statement keys(db, "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(class)), 0) "
                           "FROM keys WHERE parent = ?1");
        keys.Bind(1, handle.id).Step();
        Statement vals(db, "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) "
                           "FROM vals WHERE key = ?1");
        vals.Bind(1, handle.id).Step();
        if (keyClass != nullptr) {
            // A class buffer that is too small ends the call here, with the needed length (without
            // terminator) reported but the counts and the write time not filled in.
            if (!PutName(cls, keyClass, classLength)) {
                *classLength = static_cast<DWORD>(cls.size());
                return ERROR_MORE_DATA;
            }
        } else if (classLength != nullptr) {
            *classLength = static_cast<DWORD>(cls.size());
        }
        // Lengths of names are UTF-16 units without the terminator, of data bytes.
        auto put = [](DWORD* out, std::int64_t value) {
            if (out != nullptr) {
                *out = static_cast<DWORD>(value);
            }
        };
        put(subKeys, keys.Int(0));
        // Names are blobs of two bytes per unit, so a longest name of 10 bytes is reported as 5.
        // Value data is reported in bytes and not halved.
        put(maxSubKeyLength, keys.Int(1) / 2);
        put(maxClassLength, keys.Int(2) / 2);
        put(values, vals.Int(0));
        put(maxValueNameLength, vals.Int(1) / 2);
        put(maxValueLength, vals.Int(2));
        // Keys store no security descriptor, so its size is 0.
        put(securityDescriptorSize, 0);
        PutFileTime(lastWriteTime, written);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegFlushKey(HKEY key)
{
    return Guarded([&](Machine& machine, sqlite3* db) -> DWORD {
        Handle const handle = Resolve(machine, key);
        // Held while the hive file is written, so the file shows one state of the tree even if the
        // store is being changed elsewhere.
        Transaction transaction(db, Transaction::Read);
        RequireLive(db, handle.id);
        // Changes of the store are on disk once committed; a loaded hive's file
        // is brought up to date.
        FlushHiveOf(db, handle.id);
        transaction.Commit();
        return ERROR_SUCCESS;
    });
}

namespace platform {

std::size_t DropVolatileKeys()
{
    std::size_t dropped = 0;
    LSTATUS const status = Guarded([&](Machine&, sqlite3* db) -> DWORD {
        // The count belongs to one run of this body, so it starts from zero here as well.
        dropped = 0;
        Transaction transaction(db, Transaction::Write);
        std::vector<std::int64_t> tops;
        {
            // The ids are collected and the query closed before anything is deleted, because
            // deleting rows from a table that is still being stepped through makes it uncertain
            // which rows the query returns.
            Statement found(db, "SELECT id FROM keys WHERE (flags & ?1) != 0");
            found.Bind(1, kVolatile);
            while (found.Step()) {
                tops.push_back(found.Int(0));
            }
        }
        // If key 5 and its child 6 are both volatile, both are listed. Removing 5 takes 6 with it,
        // the check then skips 6, and the count is 1.
        for (std::int64_t const id : tops) {
            // A volatile key below another is gone with it already.
            Statement live(db, "SELECT 1 FROM keys WHERE id = ?1");
            live.Bind(1, id);
            if (!live.Step()) {
                continue;
            }
            RemoveKeys(db, Subtree(db, id));
            ++dropped;
        }
        transaction.Commit();
        return ERROR_SUCCESS;
    });
    // Without a successful commit the count describes removals that did not last, so 0 is
    // returned. A caller cannot tell this from having had no volatile keys.
    return status == ERROR_SUCCESS ? dropped : 0;
}

} // namespace platform
