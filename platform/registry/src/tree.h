#pragma once
// The key tree in the store: finding, adding and removing keys, and whole
// subtrees taken out into memory and put back (hives, copies).

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace platform::registry {

std::optional<std::int64_t> FindChild(sqlite3* db, std::int64_t parent, std::wstring_view name);
// Fails with ERROR_KEY_DELETED when the key is gone.
void RequireLive(sqlite3* db, std::int64_t id);
std::int64_t ParentOf(sqlite3* db, std::int64_t id);
std::int64_t FlagsOf(sqlite3* db, std::int64_t id);
bool HasSubKeys(sqlite3* db, std::int64_t id);
// Marks the key as written now.
void Touch(sqlite3* db, std::int64_t id);

struct NewKey {
    std::string spelling;
    std::optional<std::string> keyClass; // UTF-16LE
    std::int64_t written = 0;
    std::int64_t flags = 0;
    std::optional<std::string> hiveFile;
};
// Adds a key and touches its parent. Below HKLM and HKU only hives may be added.
std::int64_t AddKey(sqlite3* db, std::int64_t parent, NewKey const& key, bool asHive = false);

// Walks the components below a key; nothing when one is missing.
std::optional<std::int64_t> Walk(sqlite3* db, std::int64_t from, std::vector<std::wstring_view> const& parts);

// The key and every key below it, the key first.
std::vector<std::int64_t> Subtree(sqlite3* db, std::int64_t id);
// Removes keys and their values (the ids as Subtree gives them).
void RemoveKeys(sqlite3* db, std::vector<std::int64_t> const& ids);
// Whether a hive top lies among the keys (the first one left out when asked).
bool HoldsHive(sqlite3* db, std::vector<std::int64_t> const& ids, bool skipFirst);

struct ValueRecord {
    std::string spelling;
    DWORD type = 0;
    std::string data;
};
struct KeyRecord {
    std::size_t parent = 0; // index of the parent record; the top's is its own
    std::string spelling;
    std::optional<std::string> keyClass;
    std::int64_t written = 0;
    std::vector<ValueRecord> values;
};
// A subtree in memory: the top first, every parent before its children.
using Tree = std::vector<KeyRecord>;

Tree ReadTree(sqlite3* db, std::int64_t top);
// Puts the values of the tree's top into the key, and its sub-keys below it,
// merging with keys that exist (values of the same name are replaced). With
// keepTimes the records' write times are kept, else keys are written now.
void MergeTree(sqlite3* db, Tree const& tree, std::int64_t into, bool keepTimes);

void PutValue(sqlite3* db, std::int64_t key, std::string const& spelling, std::string const& folded, DWORD type,
              std::string_view data);

} // namespace platform::registry
