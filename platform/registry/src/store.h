#pragma once
// The store of this machine's registry: one SQLite file below the machine root,
// shared by every process (WAL, a busy timeout, and a transaction around every
// change), with the process's table of open key handles beside it.

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/registry.h"

namespace platform::registry {

// A failure on the way, carried to the function's boundary as its Win32 code.
struct Failure {
    DWORD code;
};
[[noreturn]] void Fail(DWORD code);

// The store was busy with another process beyond what SQLite waits out by
// itself (two processes making a new store at once, say). Apart from Failure,
// so that no handler of failures takes it: the function is run again from
// the start, and `code` is its result when the store stays busy.
struct Busy {
    DWORD code;
};

// Rights beyond the key-specific ones that handles carry.
inline constexpr REGSAM kDelete = 0x00010000;
inline constexpr REGSAM kGenericRead = 0x80000000;
inline constexpr REGSAM kGenericWrite = 0x40000000;
inline constexpr REGSAM kGenericExecute = 0x20000000;
inline constexpr REGSAM kGenericAll = 0x10000000;
inline constexpr REGSAM kMaximumAllowed = 0x02000000;

// Key flags kept in the store.
inline constexpr std::int64_t kHoldsHives = 1; // HKLM and HKU: only hives live directly below
inline constexpr std::int64_t kHiveRoot = 2;   // the top of a hive: never deleted as a key
inline constexpr std::int64_t kVolatile = 4;   // made REG_OPTION_VOLATILE: gone when the machine restarts

class Statement {
public:
    Statement(sqlite3* db, char const* sql);
    ~Statement();
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;

    Statement& Bind(int index, std::int64_t value);
    Statement& BindBlob(int index, std::string_view bytes);
    Statement& BindText(int index, std::string_view text);
    Statement& BindNull(int index);
    Statement& BindOptionalBlob(int index, std::optional<std::string> const& bytes);

    // True while there is a row.
    bool Step();
    void Run();

    std::int64_t Int(int column) const;
    std::string Blob(int column) const;
    bool IsNull(int column) const;

private:
    sqlite3* m_db;
    sqlite3_stmt* m_statement = nullptr;
    bool* m_inUse = nullptr; // set when the statement is the store's cached one
};

[[noreturn]] void FailFromSqlite(int rc, bool writing);
void Execute(sqlite3* db, char const* sql);

class Transaction {
public:
    enum Kind { Read, Write };
    Transaction(sqlite3* db, Kind kind);
    ~Transaction();
    Transaction(Transaction const&) = delete;
    Transaction& operator=(Transaction const&) = delete;
    void Commit();

private:
    sqlite3* m_db;
    bool m_open = true;
};

// What a handle stands for.
struct Handle {
    std::int64_t id;
    REGSAM access;
    bool predefined;
};

struct OpenKey {
    std::int64_t id;
    REGSAM access;
};

// The registry of this process; the mutex is held for the whole of every call.
struct CachedStatement {
    sqlite3_stmt* statement = nullptr;
    bool inUse = false;
};

struct Machine {
    std::mutex lock;
    sqlite3* db = nullptr;
    // Prepared statements of the store, by their text (always a literal).
    std::unordered_map<char const*, CachedStatement> statements;
    std::string storePath;
    std::uint64_t rootGeneration = 0;
    std::unordered_map<std::uintptr_t, OpenKey> handles;
    std::uintptr_t nextHandle = 0x1000;
};

Machine& TheMachine();

// Opens the store of the current machine root, when it is not open yet or the
// root changed (then the handles of the old machine are forgotten).
sqlite3* OpenStore(Machine& machine);

// Handles. Predefined keys resolve to their key (making their path when it is
// missing) with all access.
Handle Resolve(Machine& machine, HKEY key);
HKEY NewHandle(Machine& machine, std::int64_t id, REGSAM access);
REGSAM GrantedAccess(REGSAM requested);
void RequireAccess(Handle const& handle, REGSAM needed);

std::int64_t RootId(sqlite3* db, wchar_t const* name);
std::int64_t Now();

// Paces the runs of a function that found the store busy.
class BusyRetry {
public:
    BusyRetry();
    // Waits a little and answers true, or false once the store has been busy too long.
    bool Again();

private:
    std::int64_t m_deadline = 0;
    unsigned m_round = 0;
    std::minstd_rand m_random;
};

// Runs one registry function: takes the process lock, opens the store and turns
// failures into the function's result. The body runs again from the start
// when the store was busy (its transaction was rolled back), so it keeps no
// state of its own before its last use of the store.
template <typename Body>
LSTATUS Guarded(Body&& body)
{
    try {
        Machine& machine = TheMachine();
        std::lock_guard guard(machine.lock);
        BusyRetry retry;
        for (;;) {
            try {
                sqlite3* const db = OpenStore(machine);
                return static_cast<LSTATUS>(body(machine, db));
            } catch (Busy const& busy) {
                if (!retry.Again()) {
                    return static_cast<LSTATUS>(busy.code);
                }
            }
        }
    } catch (Failure const& failure) {
        return static_cast<LSTATUS>(failure.code);
    } catch (std::bad_alloc const&) {
        return static_cast<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY);
    } catch (std::exception const&) {
        return static_cast<LSTATUS>(ERROR_GEN_FAILURE);
    }
}

} // namespace platform::registry
