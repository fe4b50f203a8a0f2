/*
 * Keeps the key tree as rows of the keys table, each naming its parent by id, with the rows of
 * vals pointing at their key. Names are matched by their folded form, so lookups ignore case.
 * ReadTree lifts a subtree into memory and MergeTree lays one down, both relying on parents
 * standing before their children. Nothing here opens a transaction, so a caller that needs several
 * steps to hold together must have one open.
 */
#include "tree.h"

#include <map>

#include "names.h"
#include "store.h"

namespace platform::registry {

// The unique index on parent and fold allows one match at most: Run and RUN are the same child.
std::optional<std::int64_t> FindChild(sqlite3* db, std::int64_t parent, std::wstring_view name)
{
    Statement find(db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
    find.Bind(1, parent).BindBlob(2, FoldedBytes(name));
    if (find.Step()) {
        return find.Int(0);
    }
    return std::nullopt;
}

void RequireLive(sqlite3* db, std::int64_t id)
{
    Statement find(db, "SELECT 1 FROM keys WHERE id = ?1");
    if (!find.Bind(1, id).Step()) {
        Fail(ERROR_KEY_DELETED);
    }
}

// A root key gives 0, which is no key's id.
std::int64_t ParentOf(sqlite3* db, std::int64_t id)
{
    Statement find(db, "SELECT parent FROM keys WHERE id = ?1");
    if (!find.Bind(1, id).Step()) {
        Fail(ERROR_KEY_DELETED);
    }
    return find.Int(0);
}

std::int64_t FlagsOf(sqlite3* db, std::int64_t id)
{
    Statement find(db, "SELECT flags FROM keys WHERE id = ?1");
    if (!find.Bind(1, id).Step()) {
        Fail(ERROR_KEY_DELETED);
    }
    return find.Int(0);
}

bool HasSubKeys(sqlite3* db, std::int64_t id)
{
    Statement find(db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    return find.Bind(1, id).Step();
}

void Touch(sqlite3* db, std::int64_t id)
{
    Statement touch(db, "UPDATE keys SET written = ?2 WHERE id = ?1");
    touch.Bind(1, id).Bind(2, Now()).Run();
}

// Does not look for an existing child: a duplicate breaks the unique index and fails with
// ERROR_CANTWRITE, so callers use FindChild first.
std::int64_t AddKey(sqlite3* db, std::int64_t parent, NewKey const& key, bool asHive)
{
    if (!asHive && (FlagsOf(db, parent) & kHoldsHives) != 0) {
        Fail(ERROR_ACCESS_DENIED);
    }
    std::wstring const name = NameFromBytes(key.spelling);
    Statement insert(db, "INSERT INTO keys(parent, name, fold, class, written, flags, hive) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.Bind(1, parent).BindBlob(2, key.spelling).BindBlob(3, FoldedBytes(name));
    insert.BindOptionalBlob(4, key.keyClass).Bind(5, key.written).Bind(6, key.flags);
    if (key.hiveFile) {
        insert.BindText(7, *key.hiveFile);
    } else {
        insert.BindNull(7);
    }
    insert.Run();
    // Read before another insert on this connection can replace it; Touch only updates.
    std::int64_t const id = sqlite3_last_insert_rowid(db);
    Touch(db, parent);
    return id;
}

std::optional<std::int64_t> Walk(sqlite3* db, std::int64_t from, std::vector<std::wstring_view> const& parts)
{
    std::int64_t current = from;
    for (std::wstring_view const part : parts) {
        std::optional<std::int64_t> const child = FindChild(db, current, part);
        if (!child) {
            return std::nullopt;
        }
        current = *child;
    }
    return current;
}

// The list is its own queue: children go to the end while the loop moves on, level by level. A
// with B and C, and D below B, gives A, B, C, D. The loop goes by index, since push_back may move
// the elements.
std::vector<std::int64_t> Subtree(sqlite3* db, std::int64_t id)
{
    std::vector<std::int64_t> ids{id};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Statement children(db, "SELECT id FROM keys WHERE parent = ?1");
        children.Bind(1, ids[i]);
        while (children.Step()) {
            ids.push_back(children.Int(0));
        }
    }
    return ids;
}

// The schema has no cascade, so values are deleted explicitly, and ids must hold the whole
// subtree, or the keys left out lose their parent. The write time of the parent above is not
// changed.
void RemoveKeys(sqlite3* db, std::vector<std::int64_t> const& ids)
{
    for (std::int64_t const id : ids) {
        Statement values(db, "DELETE FROM vals WHERE key = ?1");
        values.Bind(1, id).Run();
        Statement keys(db, "DELETE FROM keys WHERE id = ?1");
        keys.Bind(1, id).Run();
    }
}

bool HoldsHive(sqlite3* db, std::vector<std::int64_t> const& ids, bool skipFirst)
{
    for (std::size_t i = skipFirst ? 1 : 0; i < ids.size(); ++i) {
        if ((FlagsOf(db, ids[i]) & kHiveRoot) != 0) {
            return true;
        }
    }
    return false;
}

// The folded form must come from the same name as the spelling, as it decides which value is
// replaced. Neither this nor the schema checks that the key exists, and the key's write time stays
// as it was.
void PutValue(sqlite3* db, std::int64_t key, std::string const& spelling, std::string const& folded, DWORD type,
              std::string_view data)
{
    // A value set again keeps its place and the spelling it was made with.
    Statement put(db, "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                      "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    put.Bind(1, key).BindBlob(2, spelling).BindBlob(3, folded).Bind(4, type).BindBlob(5, data).Run();
}

Tree ReadTree(sqlite3* db, std::int64_t top)
{
    Tree tree;
    std::vector<std::int64_t> ids;
    {
        Statement self(db, "SELECT name, class, written FROM keys WHERE id = ?1");
        if (!self.Bind(1, top).Step()) {
            Fail(ERROR_KEY_DELETED);
        }
        KeyRecord record;
        record.spelling = self.Blob(0);
        if (!self.IsNull(1)) {
            record.keyClass = self.Blob(1);
        }
        record.written = self.Int(2);
        tree.push_back(std::move(record));
        ids.push_back(top);
    }
    // ids runs parallel to tree: ids[i] is the store id of tree[i], and the loop goes on to the
    // records it added itself. Values come in the order they were made, sub-keys in the order of
    // their folded names.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        Statement values(db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id");
        values.Bind(1, ids[i]);
        while (values.Step()) {
            tree[i].values.push_back(
                ValueRecord{values.Blob(0), static_cast<DWORD>(values.Int(1)), values.Blob(2)});
        }
        Statement children(db, "SELECT id, name, class, written FROM keys WHERE parent = ?1 ORDER BY fold");
        children.Bind(1, ids[i]);
        while (children.Step()) {
            KeyRecord record;
            record.parent = i;
            record.spelling = children.Blob(1);
            if (!children.IsNull(2)) {
                record.keyClass = children.Blob(2);
            }
            record.written = children.Int(3);
            tree.push_back(std::move(record));
            ids.push_back(children.Int(0));
        }
    }
    return tree;
}

void MergeTree(sqlite3* db, Tree const& tree, std::int64_t into, bool keepTimes)
{
    std::vector<std::int64_t> ids(tree.size());
    for (std::size_t i = 0; i < tree.size(); ++i) {
        KeyRecord const& record = tree[i];
        if (i == 0) {
            ids[0] = into;
        } else {
            // The parent's record came earlier, so ids[record.parent] is already filled. A key
            // that exists keeps its spelling, class and flags; a new one gets flags 0, so hive and
            // volatile marks are not carried over.
            std::wstring const name = NameFromBytes(record.spelling);
            std::optional<std::int64_t> const existing = FindChild(db, ids[record.parent], name);
            ids[i] = existing ? *existing
                              : AddKey(db, ids[record.parent],
                                       NewKey{record.spelling, record.keyClass, keepTimes ? record.written : Now(),
                                              0, std::nullopt});
        }
        for (ValueRecord const& value : record.values) {
            PutValue(db, ids[i], value.spelling, FoldedBytes(NameFromBytes(value.spelling)), value.type, value.data);
        }
    }
    // Adding a key touches its parent, so the times are set once all is in.
    std::int64_t const now = Now();
    // Keys that existed before are stamped too, the target included; without keepTimes they all
    // share one time.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        Statement stamp(db, "UPDATE keys SET written = ?2 WHERE id = ?1");
        stamp.Bind(1, ids[i]).Bind(2, keepTimes ? tree[i].written : now).Run();
    }
}

} // namespace platform::registry
