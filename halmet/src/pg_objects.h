#pragma once
// The objects of the layer over libpq (internal): a data source, its
// sessions (one server connection each), commands and their results.

#include <libpq-fe.h>

#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "oledb.h"
#include "pg_dialect.h"

namespace oledb {

// A result of the server, shared by the rowset that reads it.
using PgResultPtr = std::shared_ptr<PGresult>;

struct StatementResult {
    PgResultPtr result;
    std::vector<ErrorRecord> notices; // the notices that came before it
    bool rowset = false;              // rows to offer (a procedure call's OUT row is not)
};

// Reference counting for the layer's objects.
class RefCounted {
public:
    ULONG AddRefImpl() { return ++m_refs; }
    ULONG ReleaseImpl()
    {
        ULONG const n = --m_refs;
        if (n == 0)
            delete this;
        return n;
    }

protected:
    virtual ~RefCounted() = default;

private:
    std::atomic<ULONG> m_refs{1};
};

#define OLEDB_REFCOUNT                                       \
    ULONG AddRef() override { return AddRefImpl(); }         \
    ULONG Release() override { return ReleaseImpl(); }

// The accessors an object has handed out.
class AccessorTable {
public:
    struct Accessor {
        DBACCESSORFLAGS flags;
        std::vector<DBBINDING> bindings;
        DBLENGTH rowSize;
        DBREFCOUNT refs = 1;
    };
    HRESULT Create(DBACCESSORFLAGS flags, DBACCESSORFLAGS allowed, DBCOUNTITEM count, DBBINDING const bindings[],
                   DBLENGTH rowSize, DBORDINAL columns, HACCESSOR* accessor, DBBINDSTATUS status[]);
    HRESULT Release(HACCESSOR accessor, DBREFCOUNT* refCount);
    Accessor const* Find(HACCESSOR accessor) const;

private:
    std::map<HACCESSOR, std::unique_ptr<Accessor>> m_accessors;
};

class DataSource;

// One server connection with its local transaction.
class Session final : public RefCounted,
                      public IOpenRowset,
                      public IDBCreateCommand,
                      public ITransactionLocal,
                      public ICopyIn {
public:
    Session(DataSource* source, PGconn* connection);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    OLEDB_REFCOUNT
    HRESULT CreateCommand(IUnknown* outer, REFIID iid, IUnknown** command) override;
    HRESULT Commit(BOOL retaining, DWORD commitType, DWORD resourceManagerFlags) override;
    HRESULT Abort(BOID* reason, BOOL retaining, BOOL async) override;
    HRESULT StartTransaction(ISOLEVEL level, ULONG flags, ITransactionOptions* options, ULONG* levelOut) override;
    HRESULT BeginCopy(char const* sql) override;
    HRESULT PutCopyData(char const* data, ULONG bytes) override;
    HRESULT EndCopy(BOOL abort) override;

    // Runs one statement (prepared when it has parameters) and reads every
    // result; on failure the records to post and the HRESULT to return.
    HRESULT Run(DialectResult const& statement, std::vector<std::optional<std::string>> const& parameters,
                std::vector<StatementResult>& results, std::vector<ErrorRecord>& records);

    // The provider's own work for a statement PostgreSQL cannot run as
    // text (pg_actions.cpp); results and records as for Run.
    HRESULT RunAction(DialectResult const& statement, std::vector<StatementResult>& results,
                      std::vector<ErrorRecord>& records);

    void OnNotice(PGresult const* notice);

private:
    ~Session() override;

    // One statement with text parameters; the result when asked for.
    HRESULT Exec(std::string const& sql, std::vector<std::string> const& parameters, std::vector<ErrorRecord>& records,
                 PgResultPtr* result = nullptr);
    HRESULT OutsideTransaction(char const* what, std::vector<ErrorRecord>& records);
    // The session's connection moved to another database of the server.
    HRESULT Reconnect(std::string const& database, std::vector<ErrorRecord>& records);
    HRESULT CreateDatabase(DialectResult const& statement, std::vector<ErrorRecord>& records);
    HRESULT DropDatabase(DialectResult const& statement, std::vector<ErrorRecord>& records);
    HRESULT SingleUser(DialectResult const& statement, std::vector<ErrorRecord>& records);
    HRESULT RecordDatabaseOption(std::string const& database, std::string const& option, std::string const& value,
                                 std::vector<ErrorRecord>& records);
    HRESULT SnapshotIsolation(DialectResult const& statement, std::vector<ErrorRecord>& records);
    HRESULT IdentityInsert(DialectResult const& statement, std::vector<ErrorRecord>& records);
    HRESULT ConstraintCheck(DialectResult const& statement, std::vector<ErrorRecord>& records);
    HRESULT Backup(DialectResult const& statement, std::vector<ErrorRecord>& records);
    // The steps run as one: in a savepoint inside the caller's transaction,
    // else in a transaction of their own.
    template <class Steps>
    HRESULT Atomically(std::vector<ErrorRecord>& records, Steps steps);

    HRESULT Simple(char const* sql, std::vector<ErrorRecord>& records);
    // The record of a failed server call; marks the session broken when the
    // connection went with it.
    ErrorRecord FailureRecord(PGresult const* result, HRESULT hr);
    bool Broken() const { return m_broken || PQstatus(m_connection) != CONNECTION_OK; }
    HRESULT BrokenFailure(std::vector<ErrorRecord>& records);
    HRESULT CopyInProgress(std::vector<ErrorRecord>& records);
    HRESULT EndTransaction(char const* sql, bool retaining);
    HRESULT CollectResults(std::vector<StatementResult>& results, std::vector<ErrorRecord>& records);
    // A prepared statement between its savepoint and the savepoint's release,
    // all three sent at once. False when the pipeline could not be used (the
    // caller runs them one by one); released tells whether the release ran.
    // Undoes a failed statement's savepoint, or the whole transaction of a
    // deadlock victim.
    void EndFailedStatement(std::vector<ErrorRecord> const& records);
    // Releases the statement's savepoint after a success, else undoes it as
    // EndFailedStatement does; nothing on a broken connection.
    void EndSavepoint(HRESULT hr, std::vector<ErrorRecord> const& records);
    bool RunUnderSavepointPipelined(std::string const& name, std::vector<char const*> const& values,
                                    std::vector<StatementResult>& results, std::vector<ErrorRecord>& records,
                                    HRESULT& hr, bool& released);

    DataSource* const m_source; // counted
    PGconn* m_connection;
    bool m_broken = false;
    bool m_inTransaction = false;
    bool m_transactionUsed = false; // a statement has run in the open transaction
    ISOLEVEL m_level = ISOLATIONLEVEL_READCOMMITTED;
    std::vector<ErrorRecord> m_notices;
    std::unordered_map<std::string, std::string> m_prepared; // text -> statement name
    bool m_copying = false;      // between BeginCopy and EndCopy
    bool m_copySavepoint = false; // the load runs under a savepoint of the transaction
};

class DataSource final : public RefCounted, public IDBInitialize, public IDBProperties, public IDBCreateSession {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override;
    OLEDB_REFCOUNT
    HRESULT Initialize() override;
    HRESULT Uninitialize() override;
    HRESULT SetProperties(ULONG setCount, DBPROPSET sets[]) override;
    HRESULT CreateSession(IUnknown* outer, REFIID iid, IUnknown** session) override;

    // A new connection with the properties; to `database` instead of the
    // catalog's when given. Null and the records on failure.
    PGconn* Connect(std::vector<ErrorRecord>& records, HRESULT& hr, std::string const* database = nullptr);

private:
    ~DataSource() override;

    void ForgetPassword();

    std::wstring m_dataSource;
    std::wstring m_catalog;
    std::wstring m_user;
    bool m_integrated = false;
    // The password, protected in memory (CryptProtectMemory) and padded to
    // its block size; m_passwordUnits its length in UTF-16 units.
    std::vector<BYTE> m_password;
    std::size_t m_passwordBytes = 0;
    bool m_initialized = false;
    PGconn* m_first = nullptr; // Initialize's connection, for the first session
};

class Command final : public RefCounted, public ICommandText, public IAccessor {
public:
    explicit Command(Session* session);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    OLEDB_REFCOUNT
    HRESULT Execute(IUnknown* outer, REFIID iid, DBPARAMS* params, DBROWCOUNT* rowsAffected,
                    IUnknown** result) override;
    HRESULT SetCommandText(REFGUID dialect, LPCOLESTR text) override;
    HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, DBBINDING const bindings[], DBLENGTH rowSize,
                           HACCESSOR* accessor, DBBINDSTATUS status[]) override;
    HRESULT ReleaseAccessor(HACCESSOR accessor, DBREFCOUNT* refCount) override;

private:
    ~Command() override;

    Session* const m_session; // counted
    bool m_haveText = false;
    std::wstring m_text;
    AccessorTable m_accessors;
};

// The results of one execution, handed out one at a time.
class MultipleResults final : public RefCounted, public IMultipleResults {
public:
    explicit MultipleResults(std::vector<StatementResult> results) : m_results(std::move(results)) {}
    HRESULT QueryInterface(REFIID iid, void** object) override;
    OLEDB_REFCOUNT
    HRESULT GetResult(IUnknown* outer, DBRESULTFLAG flags, REFIID iid, DBROWCOUNT* rowsAffected,
                      IUnknown** rowset) override;

private:
    ~MultipleResults() override = default;
    std::vector<StatementResult> m_results;
    std::size_t m_next = 0;
};

// The rows of one buffered result.
class Rowset final : public RefCounted, public IRowset, public IAccessor, public IColumnsInfo {
public:
    explicit Rowset(PgResultPtr result) : m_result(std::move(result)) {}
    HRESULT QueryInterface(REFIID iid, void** object) override;
    OLEDB_REFCOUNT
    HRESULT GetData(HROW row, HACCESSOR accessor, void* data) override;
    HRESULT GetNextRows(HCHAPTER chapter, DBROWOFFSET offset, DBROWCOUNT rowCount, DBCOUNTITEM* obtained,
                        HROW** rows) override;
    HRESULT ReleaseRows(DBCOUNTITEM count, HROW const rows[], DBROWOPTIONS options[], DBREFCOUNT refCounts[],
                        DBROWSTATUS statuses[]) override;
    HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, DBBINDING const bindings[], DBLENGTH rowSize,
                           HACCESSOR* accessor, DBBINDSTATUS status[]) override;
    HRESULT ReleaseAccessor(HACCESSOR accessor, DBREFCOUNT* refCount) override;
    HRESULT GetColumnInfo(DBORDINAL* count, DBCOLUMNINFO** info, OLECHAR** names) override;

private:
    ~Rowset() override = default;
    PgResultPtr const m_result;
    int m_position = 0; // the next row to hand out
    AccessorTable m_accessors;
};

// The count a result reports: rows changed, -1 for rows returned or unknown.
DBROWCOUNT RowsAffected(PGresult const* result);

} // namespace oledb
