// Value functions of the registry. Data pass through as bytes, never looked at.

#include <algorithm>
#include <cstring>
#include <string>

#include "names.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "store.h"
#include "tree.h"

using namespace platform::registry;

namespace {

// Null and an empty name both give an empty view, so either one addresses the same value of a key.
std::wstring_view ValueName(wchar_t const* name) { return name == nullptr ? std::wstring_view() : name; }

// Has no room check of its own: out must hold data.size() bytes, which both callers ensure by
// comparing *dataSize first. An empty value touches nothing.
void CopyOut(std::string const& data, BYTE* out)
{
    if (!data.empty()) {
        std::memcpy(out, data.data(), data.size());
    }
}

// Writes one value into the key; the caller holds a write transaction.
DWORD SetValue(sqlite3* db, std::int64_t key, wchar_t const* name, DWORD type, void const* data, DWORD size)
{
    std::wstring_view const valueName = ValueName(name);
    // The limit counts UTF-16 units, not wchar_t: a character beyond U+FFFF counts as two even
    // where one wchar_t holds it.
    if (platform::Utf16Length(valueName) > kMaxValueNameLength) {
        return ERROR_INVALID_PARAMETER;
    }
    // Null data gives an empty view whatever size says; both callers have already refused null
    // with a size other than 0.
    std::string_view const bytes(static_cast<char const*>(data), data == nullptr ? 0 : size);
    // The name goes in twice: its spelling, which enumeration gives back, and its folded form,
    // which lookups and deletes compare.
    PutValue(db, key, SpellingBytes(valueName), FoldedBytes(valueName), type, bytes);
    Touch(db, key);
    return ERROR_SUCCESS;
}

} // namespace

LSTATUS RegQueryValueExW(HKEY key, wchar_t const* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize)
{
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    // The results of RequireAccess and RequireLive are not tested because there are none: their
    // failures leave the lambda past its return statements and come back as a status through
    // Guarded.
    return Guarded([&](Machine& machine, sqlite3* db) -> DWORD {
        Handle const handle = Resolve(machine, key);
        RequireAccess(handle, KEY_QUERY_VALUE);
        // The check that the key lives and the lookup share one transaction, so both see the same
        // state of the store.
        Transaction transaction(db, Transaction::Read);
        RequireLive(db, handle.id);
        Statement find(db, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
        if (!find.Bind(1, handle.id).BindBlob(2, FoldedBytes(ValueName(name))).Step()) {
            return ERROR_FILE_NOT_FOUND;
        }
        std::string const bytes = find.Blob(1);
        // Written before the size check, so the caller learns the type even when the answer is
        // ERROR_MORE_DATA.
        if (type != nullptr) {
            *type = static_cast<DWORD>(find.Int(0));
        }
        if (dataSize == nullptr) {
            return ERROR_SUCCESS;
        }
        if (data != nullptr) {
            // With 10 bytes stored and *dataSize 4, the caller gets 10 in *dataSize,
            // ERROR_MORE_DATA and no part of the data. Null data skips this test and gets the size
            // with ERROR_SUCCESS.
            if (*dataSize < bytes.size()) {
                *dataSize = static_cast<DWORD>(bytes.size());
                return ERROR_MORE_DATA;
            }
            CopyOut(bytes, data);
        }
        *dataSize = static_cast<DWORD>(bytes.size());
        return ERROR_SUCCESS;
    });
}

LSTATUS RegSetValueExW(HKEY key, wchar_t const* name, DWORD reserved, DWORD type, BYTE const* data, DWORD dataSize)
{
    (void)reserved;
    // Null with size 0 passes and stores an empty value.
    if (data == nullptr && dataSize != 0) {
        return ERROR_NOACCESS;
    }
    return Guarded([&](Machine& machine, sqlite3* db) -> DWORD {
        Handle const handle = Resolve(machine, key);
        RequireAccess(handle, KEY_SET_VALUE);
        // Begun before RequireLive, so that no other writer can delete the key between the check
        // and the write.
        Transaction transaction(db, Transaction::Write);
        RequireLive(db, handle.id);
        DWORD const status = SetValue(db, handle.id, name, type, data, dataSize);
        if (status == ERROR_SUCCESS) {
            transaction.Commit();
        }
        return status;
    });
}

LSTATUS RegSetKeyValueW(HKEY key, wchar_t const* subKey, wchar_t const* name, DWORD type, void const* data,
                        DWORD dataSize)
{
    if (data == nullptr && dataSize != 0) {
        return ERROR_NOACCESS;
    }
    return Guarded([&](Machine& machine, sqlite3* db) -> DWORD {
        auto const parts = SplitKeyPath(subKey);
        Handle const handle = Resolve(machine, key);
        Transaction transaction(db, Transaction::Write);
        RequireLive(db, handle.id);
        std::int64_t current = handle.id;
        // KEY_SET_VALUE is asked for only when the value goes into the handle's own key.
        if (parts.empty()) {
            RequireAccess(handle, KEY_SET_VALUE);
        }
        bool created = false;
        // Walks down one part at a time. For A\B\C with only A present, A is found, B and C are
        // added, and current ends as the id of C.
        for (std::wstring_view const part : parts) {
            if (std::optional<std::int64_t> const child = FindChild(db, current, part)) {
                current = *child;
                continue;
            }
            // Checked at the first missing part only: whatever follows lies under a key this call
            // has just made.
            if (!created) {
                RequireAccess(handle, KEY_CREATE_SUB_KEY);
            }
            current = AddKey(db, current, NewKey{SpellingBytes(part), std::nullopt, Now(), 0, std::nullopt});
            created = true;
        }
        DWORD const status = SetValue(db, current, name, type, data, dataSize);
        // A value name that is too long shows up only after the keys were added. Skipping the
        // commit keeps those keys from staying behind without their value.
        if (status == ERROR_SUCCESS) {
            transaction.Commit();
        }
        return status;
    });
}

LSTATUS RegDeleteValueW(HKEY key, wchar_t const* name)
{
    return Guarded([&](Machine& machine, sqlite3* db) -> DWORD {
        Handle const handle = Resolve(machine, key);
        RequireAccess(handle, KEY_SET_VALUE);
        Transaction transaction(db, Transaction::Write);
        RequireLive(db, handle.id);
        Statement remove(db, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
        remove.Bind(1, handle.id).BindBlob(2, FoldedBytes(ValueName(name))).Run();
        // Must be read before Touch: the count belongs to the connection's latest change, and a
        // statement run there would replace it.
        if (sqlite3_changes(db) == 0) {
            return ERROR_FILE_NOT_FOUND;
        }
        Touch(db, handle.id);
        transaction.Commit();
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* nameLength, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* dataSize)
{
    if (name == nullptr || nameLength == nullptr || reserved != nullptr || (data != nullptr && dataSize == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    return Guarded([&](Machine& machine, sqlite3* db) -> DWORD {
        Handle const handle = Resolve(machine, key);
        RequireAccess(handle, KEY_QUERY_VALUE);
        Transaction transaction(db, Transaction::Read);
        RequireLive(db, handle.id);
        // Values come in the order they were made.
        Statement find(db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
        // The index is a position, not an id. With ids 5, 8 and 9, index 1 gives 8; once 5 is
        // deleted it gives 9, so a caller that deletes while counting up skips values.
        if (!find.Bind(1, handle.id).Bind(2, index).Step()) {
            return ERROR_NO_MORE_ITEMS;
        }
        std::wstring const found = NameFromBytes(find.Blob(0));
        std::string const bytes = find.Blob(2);
        // One more for the terminator: "Alpha" needs *nameLength of at least 6. On failure nothing
        // has been written, not even the needed length; on success *nameLength becomes 5, without
        // the terminator.
        if (found.size() + 1 > *nameLength) {
            return ERROR_MORE_DATA;
        }
        std::copy(found.begin(), found.end(), name);
        name[found.size()] = L'\0';
        *nameLength = static_cast<DWORD>(found.size());
        if (type != nullptr) {
            *type = static_cast<DWORD>(find.Int(1));
        }
        if (dataSize == nullptr) {
            return ERROR_SUCCESS;
        }
        if (data != nullptr) {
            // By now the name, its length and the type are written. A caller that repeats the call
            // with more room for data must set *nameLength again, as it now leaves no room for the
            // terminator.
            if (*dataSize < bytes.size()) {
                *dataSize = static_cast<DWORD>(bytes.size());
                return ERROR_MORE_DATA;
            }
            CopyOut(bytes, data);
        }
        *dataSize = static_cast<DWORD>(bytes.size());
        return ERROR_SUCCESS;
    });
}
