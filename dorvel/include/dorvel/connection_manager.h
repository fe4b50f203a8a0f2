#pragma once
// The connection pool's service interface and its factory, the entry point of
// the database access library. The host builds the pool once, calls Connect,
// and every worker grabs a connection, uses it and lets the holder go. After a
// lost database the host calls Disconnect and Connect again.

#include <string>

#include "dbc/types.h"
#include "dorvel/connection.h"
#include "ko/smart_ptr.h"
#include "qe/secure_buf.h"
#include "qe/service.h"

namespace qe {
struct IServiceLocator;
}

namespace Dorvel {

class IDBConnectionManagerService : public qe::IService {
public:
    // Waits for every grabbed connection to come back, then builds and opens
    // a new set of connections with ids 1..N.
    virtual void Connect() = 0;
    // Waits for every grabbed connection to come back, then closes them all.
    virtual void Disconnect() = 0;
    // The idle connection with the lowest id; waits while all are busy.
    virtual CScopedDBConnection GrabFreeConnection() = 0;
};

// A new pool for the server type (1 Oracle, 2 SQL Server); it does not connect.
SmartPtr<IDBConnectionManagerService> GetConnectionManager(SmartPtr<qe::IServiceLocator> locator, unsigned long poolSize,
                                                           dbc::EnumServerType serverType,
                                                           std::wstring const& userName,
                                                           qe::SecureBuf<wchar_t> const& password,
                                                           std::wstring const& dataSource,
                                                           std::wstring const& location);

} // namespace Dorvel
