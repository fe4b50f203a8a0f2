#pragma once
// The connection interface of a pooled connection and the holder through
// which callers keep a grabbed one. The holder is move-only in the manner of a
// transfer-on-copy pointer: copying from a non-constant holder takes its
// connection, and dbconnection_ptr_ref carries a holder out of a function's
// return value. The holder adds no reference: the pool keeps the connection
// alive while it can be grabbed.

#include "ko/smart_ptr.h"
#include "platform/types.h"

namespace Dorvel {

class IDBObjectCreator;

class IDBConnection : public virtual SmartPtrObj {
public:
    virtual void StartTransaction() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() = 0;
    // Rolls back an open transaction and hands the connection back to its
    // pool; never throws.
    virtual void SetFree() = 0;
    virtual SmartPtr<IDBObjectCreator> GetDBObjectCreator() = 0;
    virtual void ReConnect(ULONG attempts) = 0;
};

struct dbconnection_ptr_ref {
    explicit dbconnection_ptr_ref(IDBConnection* connection) noexcept : m_connection(connection) {}
    IDBConnection* m_connection;
};

class CScopedDBConnection {
public:
    CScopedDBConnection(CScopedDBConnection& other) noexcept;
    explicit CScopedDBConnection(IDBConnection* connection = nullptr) noexcept;
    CScopedDBConnection(dbconnection_ptr_ref ref) noexcept;
    // Hands a held connection back through its SetFree.
    ~CScopedDBConnection();

    // Hands back the connection held so far (unless it is the one received)
    // and takes the other's.
    CScopedDBConnection& operator=(CScopedDBConnection& other) noexcept;
    // Moves the connection into the record; this holder is left empty.
    operator dbconnection_ptr_ref() noexcept;

    IDBConnection* operator->() const noexcept;
    IDBConnection* Get() const noexcept;
    // Leaves the holder empty; the connection stays busy in the pool until
    // someone calls its SetFree.
    IDBConnection* Release() noexcept;

private:
    IDBConnection* m_connection;
};

} // namespace Dorvel
