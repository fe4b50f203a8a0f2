#pragma once
// The provider's connection: one OLE DB data source and the session opened on
// it, with the local transaction. Not thread-safe: one caller at a time (the
// contract's connection lock is for callers that share a connection).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "oledb.h"
#include "platform/bstr.h"
#include "qe/secure_buf.h"

class EGeneric;

// Initialisation properties for a provider: one property set and its values.
// Every value is wiped before it is freed, since one of them is a password.
class CSqlProperties {
public:
    CSqlProperties(CSqlProperties const&) = delete;
    CSqlProperties& operator=(CSqlProperties const&) = delete;
    virtual ~CSqlProperties();

    // A required property with a copy of the text as its VT_BSTR value.
    void Add(DBPROPID id, std::wstring const& value);
    void Add(DBPROPID id, wchar_t const* value, std::size_t length);
    // The same from UTF-16LE bytes, count units.
    void AddUtf16(DBPROPID id, unsigned char const* units, std::size_t count);

    DBPROPSET* Sets() noexcept { return &m_set; }
    ULONG SetCount() const noexcept { return 1; }
    std::vector<DBPROP> const& Properties() const noexcept { return m_properties; }

protected:
    explicit CSqlProperties(GUID const& setId);

private:
    void Append(DBPROPID id, BSTR value); // takes the value

    DBPROPSET m_set{};
    std::vector<DBPROP> m_properties;
};

// The DBPROPSET_DBINIT set a connect hands to the data source.
class CSqlConnectionProperties : public CSqlProperties {
public:
    CSqlConnectionProperties();
};

class CSqlConnection {
public:
    // The provider kinds.
    enum Kind : int { KindSqlServer = 0, KindCompact = 1 };

    CSqlConnection(CSqlConnection const&) = delete;
    CSqlConnection& operator=(CSqlConnection const&) = delete;
    virtual ~CSqlConnection();
    virtual CLSID const& GetProviderClassId() const = 0;

    // Creates the data-source object (CSqlException when the provider cannot be created).
    void InitProvider();
    // Integrated security.
    void Connect(std::wstring const& dataSource, std::wstring const& catalog);
    // A server login. A password of more than 1044 stored bytes is refused
    // with "system error 122" before the provider sees anything.
    void Connect(std::wstring const& dataSource, std::wstring const& catalog, std::wstring const& user,
                 qe::SecureBuf<wchar_t> const& password);
    void Disconnect();
    // A new session on the initialised data source; the native number of a
    // failed step, 0 on success. An open transaction is rolled back.
    ULONG Reconnect();
    // For a connection-class failure (DbError 1 or 3) and only when switched
    // on: reconnects until an attempt ends with another class or the bound of
    // attempts is reached, pausing a little longer before each further one.
    // True when it tried.
    bool RestoreConnection(EGeneric const& error);
    void SetRestoreConnection(bool on) noexcept { m_restore = on; }
    // How many reconnects RestoreConnection tries at most (at least 1), and
    // the pause before the second one, doubled for each one after it up to a
    // second.
    void SetRestoreBound(unsigned attempts, std::chrono::milliseconds firstPause) noexcept;

    void BeginTransaction();
    void CommitTransaction();
    void RollbackTransaction();

    std::string GetTraceName() const { return m_tracePrefix; }
    void SetTraceName(std::string const& name);

    // The property sets of the two connects, in the order they are handed on.
    static void IntegratedProperties(CSqlConnectionProperties& out, std::wstring const& dataSource,
                                     std::wstring const& catalog);
    // Compact takes the data source alone. password: UTF-16LE units.
    static void LoginProperties(CSqlConnectionProperties& out, int kind, std::wstring const& dataSource,
                                std::wstring const& catalog, std::wstring const& user, unsigned char const* password,
                                std::size_t passwordUnits);

    int GetKind() const noexcept { return m_kind; }
    ULONG GetId() const noexcept { return m_id; }
    // The session commands are created on; null when not connected.
    IOpenRowset* GetSession() const noexcept { return m_session; }
    bool InTransaction() const noexcept { return m_transaction != nullptr; }

protected:
    explicit CSqlConnection(int kind);

private:
    // Property set, SetProperties, Initialize, session; keepSource false
    // drops the data-source object when Initialize fails.
    void Open(CSqlConnectionProperties& properties, bool keepSource);
    void ReleaseSession() noexcept;
    void Trace(char const* text) const;

    int const m_kind;
    bool m_restore = false;
    IDBInitialize* m_source = nullptr;
    IDBCreateSession* m_sessionFactory = nullptr;
    IOpenRowset* m_session = nullptr;
    ITransactionLocal* m_transaction = nullptr;
    bool m_initialized = false; // the data source's Initialize succeeded
    ULONG const m_id;
    std::string m_tracePrefix;
    unsigned m_restoreAttempts = 10;
    std::chrono::milliseconds m_restorePause{50};
};

// A bulk load of one table on a connection's session: the provider's COPY
// ... FROM STDIN, with the rows in COPY's text format. Inside the
// connection's transaction the load is one statement of it. Destroyed
// unfinished, the load is abandoned and loads nothing.
class CSqlCopyIn {
public:
    // statement: PostgreSQL's text ("copy t( a, b ) from stdin"), traced as
    // a statement is. Failures are CSqlException.
    CSqlCopyIn(CSqlConnection& connection, _bstr_t const& statement);
    CSqlCopyIn(CSqlCopyIn const&) = delete;
    CSqlCopyIn& operator=(CSqlCopyIn const&) = delete;
    ~CSqlCopyIn();

    void Put(char const* rows, std::size_t bytes);
    // Ends the load; the server's verdict on the rows comes here.
    void Finish();

private:
    [[noreturn]] void Fail(HRESULT hr);

    ICopyIn* m_copy = nullptr;
    _bstr_t m_text;
    bool m_open = false;
};

class CMsSqlConnection : public CSqlConnection {
public:
    CMsSqlConnection() : CSqlConnection(KindSqlServer) {}
    CLSID const& GetProviderClassId() const override;
};

class CMsSqlCeConnection : public CSqlConnection {
public:
    CMsSqlCeConnection() : CSqlConnection(KindCompact) {}
    CLSID const& GetProviderClassId() const override;
};
