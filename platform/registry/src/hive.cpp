// Hives: loading a file's tree below HKLM or HKU, and writing it back.
//
// A hive file is a small SQLite database of its own: one row per key (the top
// first, every parent before its children) and one per value, in order.

#include "hive.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "names.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/registry_privilege.h"
#include "platform/utf16.h"
#include "store.h"
#include "tree.h"

using namespace platform::registry;
namespace fs = std::filesystem;

namespace {

// Moves registry subtrees between the machine's SQLite store and hive files, which are small
// SQLite databases of their own. Loading turns a file into an in-memory Tree, adds a mount key
// that records the file's path, and merges the Tree below it; unloading writes the subtree back
// and then removes its rows. That recorded path is the link between the two sides: flushing and
// unloading use it to find the file, and loading uses it to refuse a file that is already mounted.
// Store changes run inside one transaction per call, and errors travel as exceptions until Guarded
// or a local catch handles them.
constexpr std::int64_t kHiveApplicationId = 0x56484956; // "VHIV"

constexpr char const* kHiveSchema = R"sql(
CREATE TABLE hive_keys(
    id INTEGER PRIMARY KEY,
    parent INTEGER,
    name BLOB NOT NULL,
    class BLOB,
    written INTEGER NOT NULL
);
CREATE TABLE hive_values(
    key INTEGER NOT NULL,
    position INTEGER NOT NULL,
    name BLOB NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL
);
)sql";

// Owns one SQLite handle for a hive file. Opened without SQLite's mutex, so one connection must
// not be used by two threads at once. Statements on it must be gone before it closes, which holds
// when they are declared after it in the same scope.
class Connection {
public:
    Connection(std::string const& path, int flags)
    {
        int const rc = sqlite3_open_v2(path.c_str(), &m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite can hand out a handle even when opening fails, and the destructor does not
            // run for a constructor that throws, so the handle is closed here.
            sqlite3_close(m_db);
            m_db = nullptr;
            Fail((flags & SQLITE_OPEN_READONLY) != 0 ? ERROR_BADDB : ERROR_CANTWRITE);
        }
    }
    ~Connection() { sqlite3_close(m_db); }
    // A copy would close the same handle twice.
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    sqlite3* Db() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

// Keeps the specific code when the errno has one; the catch-all ERROR_GEN_FAILURE becomes
// ERROR_CANTWRITE.
DWORD FromErrno(int err)
{
    DWORD const code = platform::Win32FromErrno(err);
    return code == ERROR_GEN_FAILURE ? ERROR_CANTWRITE : code;
}

// Builds the whole database under a temporary name and renames it over the target, so a failure on
// the way leaves the previous hive file as it was. The tree must list parents before children,
// because row ids follow its order.
void WriteHiveFile(std::string const& path, Tree const& tree)
{
    // The name lies in the target's own folder, so the rename stays on one file system. A leftover
    // from an earlier process with the same id is removed first, since CREATE TABLE would fail on
    // its tables.
    std::string const temporary = path + ".tmp-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    try {
        Connection file(temporary, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        sqlite3* const db = file.Db();
        // No rollback journal is needed: a half-written file is deleted in the catch, never
        // repaired.
        Execute(db, "PRAGMA journal_mode=OFF");
        Execute(db, ("PRAGMA application_id=" + std::to_string(kHiveApplicationId)).c_str());
        Execute(db, kHiveSchema);
        Execute(db, "BEGIN");
        // Row ids are tree positions plus one. The top, position 0, gets id 1 and a null parent; a
        // key at position 3 whose parent is position 0 gets id 4 and parent 1.
        for (std::size_t i = 0; i < tree.size(); ++i) {
            KeyRecord const& record = tree[i];
            Statement key(db, "INSERT INTO hive_keys(id, parent, name, class, written) VALUES(?1, ?2, ?3, ?4, ?5)");
            key.Bind(1, static_cast<std::int64_t>(i + 1));
            if (i == 0) {
                key.BindNull(2);
            } else {
                key.Bind(2, static_cast<std::int64_t>(record.parent + 1));
            }
            key.BindBlob(3, record.spelling).BindOptionalBlob(4, record.keyClass).Bind(5, record.written).Run();
            for (std::size_t v = 0; v < record.values.size(); ++v) {
                ValueRecord const& value = record.values[v];
                Statement put(db, "INSERT INTO hive_values(key, position, name, type, data) "
                                  "VALUES(?1, ?2, ?3, ?4, ?5)");
                // The position column keeps the order of the values, which ReadHiveFile restores
                // by sorting on it.
                put.Bind(1, static_cast<std::int64_t>(i + 1)).Bind(2, static_cast<std::int64_t>(v));
                put.BindBlob(3, value.spelling).Bind(4, value.type).BindBlob(5, value.data).Run();
            }
        }
        Execute(db, "COMMIT");
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The connection is closed by now, as its scope ended with the try block. The rename replaces
    // an existing file in one step, so a reader opening the path finds either the old hive or the
    // new one.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved at once, because the unlink below may overwrite errno.
        int const err = errno;
        ::unlink(temporary.c_str());
        Fail(FromErrno(err));
    }
}

// Names are stored as two bytes per UTF-16 unit, so an odd byte count, such as 3, cannot be a
// name.
bool ValidName(std::string const& spelling, std::size_t limit)
{
    return spelling.size() % 2 == 0 && Utf16Units(spelling) <= limit;
}

// A key name holds no separator and no U+0000: no path could name such a key
// again. (Value names may hold a backslash.)
bool ValidKeyName(std::string const& spelling)
{
    if (!ValidName(spelling, kMaxKeyNameLength))
        return false;
    for (std::size_t i = 0; i + 1 < spelling.size(); i += 2) {
        // Joins two bytes, low byte first: 5C 00 gives 0x005C, a backslash, and is refused, while
        // 00 5C gives 0x5C00 and passes. An empty name passes too; ReadHiveFile allows that only
        // for the top.
        unsigned const unit = static_cast<unsigned char>(spelling[i]) | static_cast<unsigned char>(spelling[i + 1]) << 8;
        if (unit == 0 || unit == L'\\')
            return false;
    }
    return true;
}

// Reads a hive file, refusing (ERROR_BADDB) anything this registry would not
// have written: the file is outside input.
Tree ReadHiveFile(std::string const& path)
{
    try {
        Connection file(path, SQLITE_OPEN_READONLY);
        sqlite3* const db = file.Db();
        Statement id(db, "PRAGMA application_id");
        // SQLite opens a file without reading it, so a file that is no database fails only at this
        // first query. Other databases normally carry a different id, 0 if none was set.
        if (!id.Step() || id.Int(0) != kHiveApplicationId) {
            Fail(ERROR_BADDB);
        }
        Tree tree;
        // Maps ids in the file to positions in the tree, as ids may have gaps: ids 5 and 9 become
        // positions 0 and 1.
        std::map<std::int64_t, std::size_t> index;
        // Runs parallel to the tree: one set of folded child names per key, so each push to the
        // tree needs a push here.
        std::vector<std::set<std::string>> childNames;
        Statement keys(db, "SELECT id, parent, name, class, written FROM hive_keys ORDER BY id");
        while (keys.Step()) {
            KeyRecord record;
            record.spelling = keys.Blob(2);
            if (!keys.IsNull(3)) {
                record.keyClass = keys.Blob(3);
            }
            record.written = keys.Int(4);
            bool const top = tree.empty();
            // The first row must have a null parent and every later row a parent, which gives
            // exactly one top.
            if (top != keys.IsNull(1) || !ValidKeyName(record.spelling) ||
                (record.keyClass && record.keyClass->size() % 2 != 0)) {
                Fail(ERROR_BADDB);
            }
            if (!top) {
                // Only rows already read are in the index, so a parent must have a smaller id than
                // its child. This rules out cycles and gives MergeTree parents first.
                auto const parent = index.find(keys.Int(1));
                if (parent == index.end()) {
                    Fail(ERROR_BADDB);
                }
                record.parent = parent->second;
                std::string const folded = FoldedBytes(NameFromBytes(record.spelling));
                // Names are compared in folded form, so two siblings that differ only in case
                // count as duplicates.
                if (record.spelling.empty() || !childNames[record.parent].insert(folded).second) {
                    Fail(ERROR_BADDB);
                }
            }
            // Must come before the push: the size at this moment is the position the new record
            // will take.
            index.emplace(keys.Int(0), tree.size());
            tree.push_back(std::move(record));
            childNames.emplace_back();
        }
        if (tree.empty()) {
            Fail(ERROR_BADDB);
        }
        std::vector<std::set<std::string>> valueNames(tree.size());
        Statement values(db, "SELECT key, name, type, data FROM hive_values ORDER BY key, position");
        while (values.Step()) {
            auto const owner = index.find(values.Int(0));
            ValueRecord value{values.Blob(1), static_cast<DWORD>(values.Int(2)), values.Blob(3)};
            // The owner test comes first, because the later operand dereferences the iterator.
            if (owner == index.end() || !ValidName(value.spelling, kMaxValueNameLength) ||
                !valueNames[owner->second].insert(FoldedBytes(NameFromBytes(value.spelling))).second) {
                Fail(ERROR_BADDB);
            }
            tree[owner->second].values.push_back(std::move(value));
        }
        return tree;
    } catch (Failure const& failure) {
        // Running out of memory says nothing about the file, so it keeps its code. Every other
        // Failure, including one from SQLite, is reported as a bad hive file.
        if (failure.code == ERROR_NOT_ENOUGH_MEMORY) {
            throw;
        }
        Fail(ERROR_BADDB);
    }
}

// The top of a hive: a key directly below HKLM or HKU.
std::int64_t HiveHolder(Machine& machine, sqlite3* db, HKEY key)
{
    Handle const handle = Resolve(machine, key);
    if ((FlagsOf(db, handle.id) & kHoldsHives) == 0) {
        Fail(ERROR_INVALID_PARAMETER);
    }
    return handle.id;
}

// Accepts exactly one path component: "Soft" passes, "Soft\Sub" and "" do not. The view borrows
// the caller's string and must not outlive it.
std::wstring_view HiveName(wchar_t const* subKey)
{
    std::wstring_view const name(subKey);
    if (name.empty() || name.find(L'\\') != std::wstring_view::npos ||
        platform::Utf16Length(name) > kMaxKeyNameLength) {
        Fail(ERROR_INVALID_PARAMETER);
    }
    return name;
}

// Gives the file path recorded on a mount key. A missing row and a null column both give nullopt,
// so an ordinary key inside a hive has no file of its own here.
std::optional<std::string> HiveFileOf(sqlite3* db, std::int64_t id)
{
    Statement find(db, "SELECT hive FROM keys WHERE id = ?1");
    if (find.Bind(1, id).Step() && !find.IsNull(0)) {
        std::string const blob = find.Blob(0);
        return blob;
    }
    return std::nullopt;
}

} // namespace

namespace platform::registry {

// Climbs from the key to the nearest mount key and writes that entire hive, not just the key's
// branch. Reaching parent 0 means the key lies in no loaded hive, and nothing is written.
void FlushHiveOf(sqlite3* db, std::int64_t id)
{
    for (std::int64_t current = id; current != 0; current = ParentOf(db, current)) {
        if (std::optional<std::string> const file = HiveFileOf(db, current)) {
            WriteHiveFile(*file, ReadTree(db, current));
            return;
        }
    }
}

} // namespace platform::registry

LSTATUS RegLoadKeyW(HKEY key, wchar_t const* subKey, wchar_t const* file)
{
    if (subKey == nullptr || file == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!platform::RegistryPrivilegeHeld()) {
        return ERROR_PRIVILEGE_NOT_HELD;
    }
    return Guarded([&](Machine& machine, sqlite3* db) -> DWORD {
        std::int64_t const holder = HiveHolder(machine, db, key);
        std::wstring_view const name = HiveName(subKey);
        std::string const host = platform::HostPathFromWindows(file);
        if (host.empty()) {
            return ERROR_BAD_PATHNAME;
        }
        std::error_code error;
        // Resolves links and dot segments even if the file does not exist yet. One file reached by
        // two spellings thus gives one string, on which the mount check below depends.
        std::string const path = fs::weakly_canonical(host, error).string();
        if (error) {
            return FromErrno(error.value());
        }

        // The checks and the insertion share this transaction, and every early return leaves it
        // without Commit.
        Transaction transaction(db, Transaction::Write);
        Statement mounted(db, "SELECT 1 FROM keys WHERE hive = ?1");
        if (mounted.BindText(1, path).Step()) {
            return ERROR_SHARING_VIOLATION;
        }
        if (FindChild(db, holder, name)) {
            return ERROR_ALREADY_EXISTS;
        }
        bool made = false;
        Tree tree;
        if (fs::exists(path, error)) {
            tree = ReadHiveFile(path);
        } else {
            // Windows makes a new, empty hive when the file does not exist.
            if (!fs::is_directory(fs::path(path).parent_path(), error)) {
                return ERROR_PATH_NOT_FOUND;
            }
            // The new hive is a lone top key without class or values, written out at once so that
            // the recorded path names a real file.
            tree.push_back(KeyRecord{0, SpellingBytes(name), std::nullopt, Now(), {}});
            WriteHiveFile(path, tree);
            made = true;
        }
        try {
            KeyRecord const& top = tree.front();
            std::int64_t const mount =
                AddKey(db, holder, NewKey{SpellingBytes(name), top.keyClass, top.written, kHiveRoot, path}, true);
            MergeTree(db, tree, mount, true);
            transaction.Commit();
        } catch (...) {
            // Removes only a file this call created; an existing hive file stays when the merge or
            // commit fails.
            if (made) {
                ::unlink(path.c_str());
            }
            throw;
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS RegUnLoadKeyW(HKEY key, wchar_t const* subKey)
{
    if (subKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!platform::RegistryPrivilegeHeld()) {
        return ERROR_PRIVILEGE_NOT_HELD;
    }
    return Guarded([&](Machine& machine, sqlite3* db) -> DWORD {
        std::int64_t const holder = HiveHolder(machine, db, key);
        std::wstring_view const name = HiveName(subKey);
        Transaction transaction(db, Transaction::Write);
        std::optional<std::int64_t> const mount = FindChild(db, holder, name);
        if (!mount) {
            return ERROR_FILE_NOT_FOUND;
        }
        std::optional<std::string> const file = HiveFileOf(db, *mount);
        if (!file) {
            return ERROR_ACCESS_DENIED; // the machine's own hives stay
        }
        // Includes the mount key itself, so an open handle on it blocks the unload as well.
        std::vector<std::int64_t> const ids = Subtree(db, *mount);
        std::set<std::int64_t> const inHive(ids.begin(), ids.end());
        for (auto const& [value, open] : machine.handles) {
            if (inHive.count(open.id) != 0) {
                return ERROR_ACCESS_DENIED; // a key of the hive is still open
            }
        }
        // The file is written before the rows go. If writing throws, nothing has been removed and
        // the hive stays loaded.
        WriteHiveFile(*file, ReadTree(db, *mount));
        RemoveKeys(db, ids);
        Touch(db, holder);
        transaction.Commit();
        return ERROR_SUCCESS;
    });
}
