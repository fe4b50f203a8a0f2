#pragma once
// A pooled connection: one provider connection with a fixed id in its pool, a
// connected flag, one level of transaction, a reconnect loop and the rule by
// which provider errors that mean a lost database become
// DBConnectionLostException. The entity objects of the layer derive from
// CDBObject and take their provider connection from it for every statement.

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "dbc/dbc.h"
#include "dorvel/connection.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "qe/secure_buf.h"
#include "qe/trace_service.h"

namespace Dorvel {

class CDBConnectionMgr;

// The native error code ("ERROR", empty when the exception has none) and its
// text ("Description", else "Text").
struct TDbErrorInfo {
    _value_t code;
    std::wstring text;
};

TDbErrorInfo GetDbErrorInfo(dbc::CDbNativeException const& error);

// Rows a store holds back while a transaction is open, to write many in one
// statement. The transaction's end decides them: Commit writes them first
// (a failure there fails the commit), Rollback drops them.
class IPendingWrites {
public:
    virtual void FlushPending() = 0;
    virtual void DropPending() noexcept = 0;

protected:
    ~IPendingWrites() = default;
};

class CDBConnection : public IDBConnection, public qe::CTraceObject {
public:
    CDBConnection(SmartPtr<qe::ITraceService> trace, ULONG id, CDBConnectionMgr* pool,
                  SmartPtr<dbc::CDbConnectionCreator> creator, std::wstring const& userName,
                  qe::SecureBuf<wchar_t> const& password, std::wstring const& dataSource,
                  std::wstring const& location);
    ~CDBConnection() override;
    CDBConnection(CDBConnection const&) = delete;
    CDBConnection& operator=(CDBConnection const&) = delete;

    void StartTransaction() override;
    void Commit() override;
    void Rollback() override;
    void SetFree() override;
    void ReConnect(ULONG attempts) override;
    virtual void SetCurrentSchema(SmartPtr<dbc::CDbConnection> connection, std::wstring const& location) = 0;

    // Called by the pool only, while it holds every count.
    void Connect();
    void Disconnect();

    // The provider connection; DBConnectionLostException while not open.
    SmartPtr<dbc::CDbConnection> GetDbConnection();
    void CheckForThrowConnectionLost();
    ULONG GetId() const noexcept { return m_id; }
    // Whether a transaction begun through StartTransaction is still open.
    bool InTransaction() const noexcept { return m_inTransaction; }

    // A store with rows held back until the transaction ends; it leaves the
    // list when it has written or dropped them.
    void HoldPending(IPendingWrites* writes);
    void ReleasePending(IPendingWrites* writes) noexcept;
    // Held rows that could not be written when their store went: the
    // transaction cannot be committed, and Commit throws this.
    void FailPending(std::exception_ptr failure) noexcept;
    // The holder of one kind that several stores of the connection hold
    // their rows in, made from args on first asking and kept with the
    // connection: rows of two stores that depend on each other (an action
    // names its session) then go out in one order.
    template <class Holder, class... Args>
    Holder& SharedPending(Args&&... args)
    {
        for (auto const& [kind, holder] : m_shared)
            if (kind == std::type_index(typeid(Holder)))
                return static_cast<Holder&>(*holder);
        auto made = std::make_shared<Holder>(std::forward<Args>(args)...);
        m_shared.emplace_back(std::type_index(typeid(Holder)), made);
        return *made;
    }

    // Who holds the connection, as far as can be told for sure: the thread
    // that last put it into a holder, until another thread uses it or it
    // leaves its holders (Release, or on its way out of a function).
    void NoteHolder(bool held) noexcept;
    bool IsHeldOnlyBy(std::thread::id thread) const noexcept { return m_holder.load() == thread; }

protected:
    void Destroy() noexcept;
    // A use from a thread other than the holder's makes the holder unknown.
    void NoteUse() noexcept;

private:
    void DropAllPending() noexcept;

    bool m_inTransaction = false;
    std::vector<IPendingWrites*> m_pending;
    std::exception_ptr m_pendingFailure;
    std::vector<std::pair<std::type_index, std::shared_ptr<IPendingWrites>>> m_shared;
    CDBConnectionMgr* m_pool;
    SmartPtr<dbc::CDbConnectionCreator> m_creator;
    SmartPtr<dbc::CDbConnection> m_connection;
    ULONG m_id;
    bool m_connected = false;
    std::wstring m_userName;
    qe::SecureBuf<wchar_t> m_password;
    std::wstring m_dataSource;
    std::wstring m_location;
    std::atomic<std::thread::id> m_holder{};
};

class CDBConnectionMSSQL : public CDBConnection {
public:
    using CDBConnection::CDBConnection;
    SmartPtr<IDBObjectCreator> GetDBObjectCreator() override;
    void SetCurrentSchema(SmartPtr<dbc::CDbConnection> connection, std::wstring const& location) override;
};

class CDBConnectionOracle : public CDBConnection {
public:
    using CDBConnection::CDBConnection;
    SmartPtr<IDBObjectCreator> GetDBObjectCreator() override;
    // "alter session set current_schema = " and the location as one quoted identifier.
    void SetCurrentSchema(SmartPtr<dbc::CDbConnection> connection, std::wstring const& location) override;
};

// The common base of the layer's entity objects: the pooled connection they
// work on (not owned) and their trace service.
class CDBObject : public qe::CTraceObject {
public:
    CDBObject(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
    virtual ~CDBObject();

protected:
    CDBConnection* Connection() const noexcept { return m_connection; }

private:
    CDBConnection* m_connection;
};

} // namespace Dorvel
