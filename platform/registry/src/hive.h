#pragma once
// Hive files: a subtree of the registry kept in a file of its own while it is
// not loaded.

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace platform::registry {

// Writes the hive holding the key back to its file, when the key lies in a
// loaded hive.
void FlushHiveOf(sqlite3* db, std::int64_t id);

} // namespace platform::registry
