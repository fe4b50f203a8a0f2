/*
 * Opens the machine's SQLite store, runs statements and transactions on it, and maps key handles
 * to key ids. A call works with the Machine lock held: OpenStore gives the connection, Resolve
 * turns an HKEY into an id with rights, and Statement and Transaction do the work. Errors travel
 * as exceptions: Failure ends the call, while Busy unwinds it so that BusyRetry can pace another
 * run. The connection, its cached statements and the handle table are shared through the one
 * Machine, and statements must be finalized before their connection closes.
 */
#include "store.h"

#include <pthread.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "names.h"
#include "platform/machine_root.h"
#include "platform/registry_store.h"
#include "platform/systime.h"
#include "tree.h"

namespace platform::registry {

void Fail(DWORD code) { throw Failure{code}; }

void FailFromSqlite(int rc, bool writing)
{
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT, 517, masks to 5,
    // SQLITE_BUSY. Busy is thrown apart from the rest, so that the call can be run again.
    switch (rc & 0xFF) {
    case SQLITE_BUSY: throw Busy{writing ? ERROR_CANTWRITE : ERROR_CANTREAD};
    case SQLITE_NOMEM: Fail(ERROR_NOT_ENOUGH_MEMORY);
    case SQLITE_FULL: Fail(ERROR_DISK_FULL);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: Fail(ERROR_REGISTRY_CORRUPT);
    case SQLITE_CANTOPEN: Fail(ERROR_CANTOPEN);
    case SQLITE_READONLY:
    case SQLITE_PERM: Fail(ERROR_ACCESS_DENIED);
    default: Fail(writing ? ERROR_CANTWRITE : ERROR_CANTREAD);
    }
}

Statement::Statement(sqlite3* db, char const* sql) : m_db(db)
{
    // The store's statements are prepared once; the caller holds the machine's
    // lock whenever it reaches the store. A statement already running (the
    // same text nested) and those of hive files are prepared for the one use.
    Machine& machine = TheMachine();
    CachedStatement* cached = nullptr;
    // While OpenFile runs, machine.db is still null, so its statements are not cached and are
    // finalized as they leave scope, before a failed opening closes the connection.
    if (db == machine.db) {
        cached = &machine.statements[sql];
        if (cached->statement != nullptr && !cached->inUse) {
            m_statement = cached->statement;
            m_inUse = &cached->inUse;
            *m_inUse = true;
            return;
        }
    }
    int const rc = sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr);
    if (rc != SQLITE_OK) {
        FailFromSqlite(rc, false);
    }
    // On first use the map takes over the new statement. If the cached one is in use, m_inUse
    // stays null and the destructor finalizes this one. The pointer into the map survives
    // rehashing, as unordered_map does not move its elements.
    if (cached != nullptr && cached->statement == nullptr) {
        cached->statement = m_statement;
        m_inUse = &cached->inUse;
        *m_inUse = true;
    }
}

Statement::~Statement()
{
    if (m_inUse != nullptr) {
        // The reset ends a read the statement may still hold open. It returns the last step's
        // error again, which Step has already thrown, so the result is ignored.
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
        *m_inUse = false;
    } else {
        sqlite3_finalize(m_statement);
    }
}

Statement& Statement::Bind(int index, std::int64_t value)
{
    sqlite3_bind_int64(m_statement, index, value);
    return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so a caller may bind a temporary.
Statement& Statement::BindBlob(int index, std::string_view bytes)
{
    // An empty blob is a zero-length blob, not NULL.
    sqlite3_bind_blob64(m_statement, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::BindText(int index, std::string_view text)
{
    sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::BindNull(int index)
{
    sqlite3_bind_null(m_statement, index);
    return *this;
}

Statement& Statement::BindOptionalBlob(int index, std::optional<std::string> const& bytes)
{
    return bytes ? BindBlob(index, *bytes) : BindNull(index);
}

bool Statement::Step()
{
    int const rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    FailFromSqlite(rc, sqlite3_stmt_readonly(m_statement) == 0);
}

void Statement::Run()
{
    while (Step()) {
    }
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(m_statement, column); }

// The bytes are copied, since SQLite's pointer does not outlast the next step or reset. NULL and a
// zero-length blob both come back empty; IsNull tells them apart.
std::string Statement::Blob(int column) const
{
    auto const* data = static_cast<char const*>(sqlite3_column_blob(m_statement, column));
    int const size = sqlite3_column_bytes(m_statement, column);
    return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(size));
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }

void Execute(sqlite3* db, char const* sql)
{
    int const rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        FailFromSqlite(rc, true);
    }
}

Transaction::Transaction(sqlite3* db, Kind kind) : m_db(db)
{
    // A writer takes the write lock at the start, so that two processes never
    // both read and then both try to write (which SQLite cannot wait out).
    Execute(db, kind == Write ? "BEGIN IMMEDIATE" : "BEGIN");
}

// Rolls back also when COMMIT threw, since m_open is still true then. The result is ignored: a
// destructor must not throw, and SQLite may have rolled back by itself.
Transaction::~Transaction()
{
    if (m_open) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::Commit()
{
    Execute(m_db, "COMMIT");
    m_open = false;
}

std::int64_t Now()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // Ticks of 100 ns since 1601, the two halves joined: high 1 and low 2 give 4294967298.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

namespace {

constexpr int kBusyTimeoutMs = 15000;

std::int64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

BusyRetry::BusyRetry() : m_deadline(MonotonicMs() + kBusyTimeoutMs) {}

bool BusyRetry::Again()
{
    if (MonotonicMs() >= m_deadline) {
        return false;
    }
    // A few milliseconds, growing and spread, so that processes that met
    // at once do not meet again. Seeded here: forked children share what
    // their parent's generator held.
    if (m_round == 0) {
        m_random.seed(static_cast<unsigned>(::getpid()) * 2654435761u ^ static_cast<unsigned>(MonotonicMs()));
    }
    // The range doubles from round to round: 1 to 2 ms at first, 1 to 4 next, and 1 to 64 from the
    // sixth on.
    unsigned const ceiling = 1u << std::min(m_round++, 5u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + m_random() % (2 * ceiling)));
    return true;
}

namespace {

constexpr int kApplicationId = 0x56524547; // "VREG"

constexpr char const* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER NOT NULL,
    name BLOB NOT NULL,
    fold BLOB NOT NULL,
    class BLOB,
    written INTEGER NOT NULL,
    flags INTEGER NOT NULL DEFAULT 0,
    hive TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS key_names ON keys(parent, fold);
CREATE TABLE IF NOT EXISTS vals(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key INTEGER NOT NULL,
    name BLOB NOT NULL,
    fold BLOB NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS val_names ON vals(key, fold);
)sql";

// The keys every machine has: the roots, and the hives Windows loads at start.
void Seed(sqlite3* db)
{
    struct Root {
        wchar_t const* name;
        std::int64_t flags;
        std::vector<wchar_t const*> hives;
    };
    Root const roots[] = {
        {L"HKEY_LOCAL_MACHINE", kHoldsHives, {L"HARDWARE", L"SAM", L"SECURITY", L"SOFTWARE", L"SYSTEM"}},
        {L"HKEY_USERS", kHoldsHives, {L".DEFAULT"}},
        {L"HKEY_CURRENT_USER", 0, {}},
    };
    std::int64_t const now = Now();
    for (Root const& root : roots) {
        // Roots hang below parent 0, an id no key has, since SQLite hands out ids from 1. Looking
        // before inserting lets this run at every opening without doubling what is there.
        std::optional<std::int64_t> id = FindChild(db, 0, root.name);
        if (!id) {
            Statement insert(db, "INSERT INTO keys(parent, name, fold, written, flags) VALUES(0, ?1, ?2, ?3, ?4)");
            insert.BindBlob(1, SpellingBytes(root.name)).BindBlob(2, FoldedBytes(root.name)).Bind(3, now);
            insert.Bind(4, root.flags).Run();
            id = sqlite3_last_insert_rowid(db);
        }
        for (wchar_t const* hive : root.hives) {
            if (!FindChild(db, *id, hive)) {
                // asHive is needed here, as AddKey refuses plain keys below a root flagged
                // kHoldsHives.
                AddKey(db, *id, NewKey{SpellingBytes(hive), std::nullopt, now, kHiveRoot, std::nullopt}, true);
            }
        }
    }
}

sqlite3* OpenFile(std::string const& path)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails, and it has to be closed.
        sqlite3_close(db);
        FailFromSqlite(rc, true);
    }
    try {
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db, 1);
        // Processes that make a new store at the same moment all read it
        // first, and SQLite refuses the switch to all but one of them at once
        // instead of waiting: the store is busy, and the opening is tried again.
        Execute(db, "PRAGMA journal_mode=WAL");
        Execute(db, "PRAGMA synchronous=NORMAL");
        Transaction transaction(db, Transaction::Write);
        Statement id(db, "PRAGMA application_id");
        // 0 is a file not stamped yet. Checking, making the tables, stamping and seeding share one
        // write transaction, so another process sees all of it or none.
        std::int64_t const current = id.Step() ? id.Int(0) : 0;
        if (current != 0 && current != kApplicationId) {
            Fail(ERROR_REGISTRY_CORRUPT);
        }
        Execute(db, kSchema);
        if (current == 0) {
            Execute(db, ("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
        }
        Seed(db);
        transaction.Commit();
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    return db;
}

void CloseStore(Machine& machine)
{
    // SQLite refuses to close a connection that has live statements, so these go first. The handle
    // table is left alone: after a fork the open keys still resolve once the store is opened
    // again.
    for (auto& [sql, cached] : machine.statements) {
        sqlite3_finalize(cached.statement);
    }
    machine.statements.clear();
    if (machine.db != nullptr) {
        sqlite3_close(machine.db);
        machine.db = nullptr;
    }
}

// A SQLite connection must not live on in a child process: the child would
// believe it holds the parent's file locks. The store is closed around every
// fork and opened again on next use, on both sides.
void BeforeFork() { TheMachine().lock.lock(); CloseStore(TheMachine()); }
// Runs in parent and child alike, each releasing its own copy of the lock taken before the fork.
void AfterFork() { TheMachine().lock.unlock(); }

} // namespace

Machine& TheMachine()
{
    static Machine* const machine = [] {
        auto* m = new Machine; // lives as long as the process, so atexit order never matters
        pthread_atfork(BeforeFork, AfterFork, AfterFork);
        return m;
    }();
    return *machine;
}

sqlite3* OpenStore(Machine& machine)
{
    std::uint64_t const generation = MachineRootGeneration();
    if (machine.db != nullptr && generation == machine.rootGeneration) {
        return machine.db;
    }
    // The same generation without a connection is a store not open at the moment, as after a fork;
    // the handles are then kept.
    if (generation != machine.rootGeneration) {
        CloseStore(machine);
        machine.handles.clear();
    }
    std::string const root = MachineRoot();
    std::error_code error;
    std::filesystem::create_directories(root, error);
    machine.storePath = RegistryStoreFile(root);
    machine.db = OpenFile(machine.storePath);
    machine.rootGeneration = generation;
    return machine.db;
}

std::int64_t RootId(sqlite3* db, wchar_t const* name)
{
    std::optional<std::int64_t> const id = FindChild(db, 0, name);
    // Seed makes the roots at every opening, so a missing one means a damaged store.
    if (!id) {
        Fail(ERROR_REGISTRY_CORRUPT);
    }
    return *id;
}

namespace {

// The first walk spares the common case the write lock. Once the lock is held each part is looked
// up again, since another process may have added it in between. A missing path begins a
// transaction, and SQLite does not nest them, so the caller must not have one open.
std::int64_t AliasTarget(sqlite3* db, std::vector<std::wstring_view> const& path)
{
    std::int64_t const machineRoot = RootId(db, L"HKEY_LOCAL_MACHINE");
    if (std::optional<std::int64_t> const id = Walk(db, machineRoot, path)) {
        return *id;
    }
    Transaction transaction(db, Transaction::Write);
    std::int64_t current = machineRoot;
    for (std::wstring_view const part : path) {
        std::optional<std::int64_t> child = FindChild(db, current, part);
        if (!child) {
            child = AddKey(db, current, NewKey{SpellingBytes(part), std::nullopt, Now(), 0, std::nullopt});
        }
        current = *child;
    }
    transaction.Commit();
    return current;
}

} // namespace

Handle Resolve(Machine& machine, HKEY key)
{
    sqlite3* const db = machine.db;
    if (key == HKEY_LOCAL_MACHINE) {
        return {RootId(db, L"HKEY_LOCAL_MACHINE"), KEY_ALL_ACCESS, true};
    }
    if (key == HKEY_USERS) {
        return {RootId(db, L"HKEY_USERS"), KEY_ALL_ACCESS, true};
    }
    if (key == HKEY_CURRENT_USER) {
        return {RootId(db, L"HKEY_CURRENT_USER"), KEY_ALL_ACCESS, true};
    }
    if (key == HKEY_CLASSES_ROOT) {
        return {AliasTarget(db, {L"SOFTWARE", L"Classes"}), KEY_ALL_ACCESS, true};
    }
    if (key == HKEY_CURRENT_CONFIG) {
        return {AliasTarget(db, {L"SYSTEM", L"CurrentControlSet", L"Hardware Profiles", L"Current"}),
                KEY_ALL_ACCESS, true};
    }
    // The table is not checked against the store, so the key may be gone; RequireLive tells that.
    // Ids are AUTOINCREMENT, so an old id does not come to mean another key.
    auto const found = machine.handles.find(reinterpret_cast<std::uintptr_t>(key));
    if (found == machine.handles.end()) {
        Fail(ERROR_INVALID_HANDLE);
    }
    return {found->second.id, found->second.access, false};
}

// Values run 0x1000, 0x1004, 0x1008 and are not reused, even after OpenStore clears the table, so
// a handle of the old machine is not mistaken for a new one.
HKEY NewHandle(Machine& machine, std::int64_t id, REGSAM access)
{
    std::uintptr_t const value = machine.nextHandle;
    machine.nextHandle += 4;
    machine.handles.emplace(value, OpenKey{id, access});
    return reinterpret_cast<HKEY>(value);
}

REGSAM GrantedAccess(REGSAM requested)
{
    // The mask drops the generic bits, and the rights they stand for are added below: kGenericRead
    // with kDelete becomes KEY_READ with kDelete.
    REGSAM granted = requested & 0x001F003F; // the standard and key-specific rights
    if ((requested & kGenericRead) != 0 || (requested & kGenericExecute) != 0) {
        granted |= KEY_READ;
    }
    if ((requested & kGenericWrite) != 0) {
        granted |= KEY_WRITE;
    }
    if ((requested & (kGenericAll | kMaximumAllowed)) != 0) {
        granted |= KEY_ALL_ACCESS;
    }
    return granted;
}

void RequireAccess(Handle const& handle, REGSAM needed)
{
    if ((handle.access & needed) != needed) {
        Fail(ERROR_ACCESS_DENIED);
    }
}

} // namespace platform::registry

namespace platform {

std::string RegistryStoreFile(std::string const& machineRoot) { return machineRoot + "/registry.db"; }

} // namespace platform
