#pragma once
// The connection pool: N pooled connections with ids 1..N, a counting
// semaphore of the idle ones and a critical section over the list and its
// free flags. A semaphore count is always taken before the critical section,
// and the critical section is never held while waiting on the semaphore.

#include <atomic>
#include <list>
#include <string>
#include <utility>

#include "dbc/dbc.h"
#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "ko/critical_section.h"
#include "ko/sync.h"
#include "qe/secure_buf.h"
#include "qe/service.h"
#include "qe/trace_service.h"

namespace Dorvel {

dbc::CDbConnectionCreator* LoadMSSQLConnectionCreator();
dbc::CDbConnectionCreator* LoadOracleConnectionCreator();

class CDBConnectionMgr : public IDBConnectionManagerService, public qe::CTraceObject, private qe::nonassignment {
public:
    // A wait for connections that lasts longer than this is traced, once per wait.
    static constexpr ULONG kDefaultLongWaitMilliseconds = 30000;

    CDBConnectionMgr(SmartPtr<qe::IServiceLocator> locator, unsigned long poolSize, dbc::EnumServerType serverType,
                     std::wstring const& userName, qe::SecureBuf<wchar_t> const& password,
                     std::wstring const& dataSource, std::wstring const& location);
    ~CDBConnectionMgr() override;
    CDBConnectionMgr(CDBConnectionMgr const&) = delete;

    void Connect() override;
    void Disconnect() override;
    CScopedDBConnection GrabFreeConnection() override;

    void SetFreeConnect(unsigned long id);

    void SetLongWaitMilliseconds(ULONG milliseconds) noexcept { m_longWait = milliseconds; }

private:
    using Entry = std::pair<bool, SmartPtr<CDBConnection>>;

    Entry& ReserveIdleConnect();
    SmartPtr<CDBConnection> CreateConnection(unsigned long id);
    void Create();
    void Clear();
    // A thread that holds a grabbed connection itself would wait for itself
    // forever in Connect or Disconnect.
    void RefuseWaitForOwnConnection(wchar_t const* operation, char const* function);

    std::list<Entry> m_entries;
    TSemaphore m_semaphore;
    TCriticalSection m_lock;
    unsigned long m_poolSize;
    std::wstring m_userName;
    qe::SecureBuf<wchar_t> m_password;
    std::wstring m_dataSource;
    std::wstring m_location;
    dbc::EnumServerType m_serverType;
    SmartPtr<dbc::CDbConnectionCreator> m_creator;
    std::atomic<ULONG> m_longWait{kDefaultLongWaitMilliseconds};
};

} // namespace Dorvel
