#include "connection_mgr.h"

#include <chrono>
#include <thread>

#include "dorvel/message_ids.h"
#include "lost_connection.h"
#include "platform/catch_all.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace Dorvel {
namespace {

// Takes count semaphore counts and gives them back when it goes, unless
// dismissed. A wait that lasts longer than the pool's setting is traced once.
class TSemaphoreLock : public qe::CTraceObject {
public:
    TSemaphoreLock(SmartPtr<qe::ITraceService> trace, TSemaphore* semaphore, LONG count, ULONG longWait,
                   wchar_t const* waitPrefix)
        : qe::CTraceObject(std::move(trace)), m_semaphore(semaphore), m_count(0)
    {
        auto const start = std::chrono::steady_clock::now();
        bool traced = false;
        for (LONG i = 0; i < count; ++i) {
            try {
                if (!traced) {
                    auto const waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count();
                    ULONG const left = waited >= static_cast<long long>(longWait)
                                           ? 0
                                           : longWait - static_cast<ULONG>(waited);
                    if (m_semaphore->Lock(left)) {
                        ++m_count;
                        continue;
                    }
                    traced = true;
                    WriteTrace(qe::ITraceService::Error,
                               L"%sWaiting longer than %lu ms for %ld of %ld connections to be free\n", waitPrefix,
                               longWait, static_cast<LONG>(count - i), count);
                }
                m_semaphore->Lock();
                ++m_count;
            } catch (std::exception const& e) {
                WriteTraceEx("[Dorvel::TSemaphoreLock::Lock] ", e);
                GiveBack();
                throw;
            } catch (...) {
                GiveBack();
                throw;
            }
        }
    }
    ~TSemaphoreLock()
    {
        try {
            GiveBack();
        } catch (std::exception const& e) {
            WriteTraceEx("[Dorvel::TSemaphoreLock::Unlock] ", e);
        } VELIX_CATCH_EVERYTHING {
        }
    }
    TSemaphoreLock(TSemaphoreLock const&) = delete;
    TSemaphoreLock& operator=(TSemaphoreLock const&) = delete;

    void Dismiss() noexcept
    {
        m_count = 0;
        m_semaphore = nullptr;
    }

private:
    void GiveBack()
    {
        if (m_semaphore && m_count != 0) {
            LONG const n = m_count;
            m_count = 0;
            m_semaphore->ReleaseSemaphore(n);
        }
    }

    TSemaphore* m_semaphore;
    LONG m_count;
};

int CheckedPoolSize(unsigned long poolSize)
{
    // A pool without connections would make every grab wait forever.
    if (poolSize == 0 || poolSize > static_cast<unsigned long>(TSemaphore::kMaximumCount))
        qe::Guard::ThrowArgumentException(L"PoolSize", QE_THROW_PLACE("Dorvel::CDBConnectionMgr::CDBConnectionMgr"));
    return static_cast<int>(poolSize);
}

} // namespace

SmartPtr<IDBConnectionManagerService> GetConnectionManager(SmartPtr<qe::IServiceLocator> locator, unsigned long poolSize,
                                                           dbc::EnumServerType serverType,
                                                           std::wstring const& userName,
                                                           qe::SecureBuf<wchar_t> const& password,
                                                           std::wstring const& dataSource,
                                                           std::wstring const& location)
{
    return SmartPtr<IDBConnectionManagerService>(new CDBConnectionMgr(
        std::move(locator), poolSize, serverType, userName, password, dataSource, location));
}

CDBConnectionMgr::CDBConnectionMgr(SmartPtr<qe::IServiceLocator> locator, unsigned long poolSize,
                                   dbc::EnumServerType serverType, std::wstring const& userName,
                                   qe::SecureBuf<wchar_t> const& password, std::wstring const& dataSource,
                                   std::wstring const& location)
    : qe::CTraceObject(std::move(locator), L"Dorvel"),
      m_semaphore(CheckedPoolSize(poolSize)),
      m_poolSize(poolSize),
      m_userName(userName),
      m_password(password),
      m_dataSource(dataSource),
      m_location(location),
      m_serverType(serverType)
{
    if (serverType == dbc::ServerTypeMSSQL)
        m_creator = SmartPtr<dbc::CDbConnectionCreator>(LoadMSSQLConnectionCreator());
    else if (serverType == dbc::ServerTypeOracle)
        m_creator = SmartPtr<dbc::CDbConnectionCreator>(LoadOracleConnectionCreator());
    else
        qe::Guard::ThrowArgumentException(L"ServerType", QE_THROW_PLACE("Dorvel::CDBConnectionMgr::CDBConnectionMgr"));
}

CDBConnectionMgr::~CDBConnectionMgr()
{
    try {
        Disconnect();
        Clear();
    } catch (EGeneric const& e) {
        WriteTraceEx("[Dorvel::CDBConnectionMgr::~CDBConnectionMgr] ", e);
    } catch (std::exception const& e) {
        WriteTraceEx("[Dorvel::CDBConnectionMgr::~CDBConnectionMgr] ", e);
    } VELIX_CATCH_EVERYTHING {
        WriteTrace(qe::ITraceService::Error, "[Dorvel::CDBConnectionMgr::~CDBConnectionMgr] unknown exception\n");
    }
}

void CDBConnectionMgr::RefuseWaitForOwnConnection(wchar_t const* operation, char const* function)
{
    std::thread::id const self = std::this_thread::get_id();
    unsigned long held = 0;
    {
        TLock lock(m_lock);
        for (Entry const& entry : m_entries) {
            if (!entry.first && entry.second->IsHeldOnlyBy(self)) {
                held = entry.second->GetId();
                break;
            }
        }
    }
    if (held != 0)
        qe::Guard::ThrowInvalidOperationException(operation, FormatResourceString(msg::PoolWaitsForCaller, held),
                                                  QE_THROW_PLACE(function));
}

void CDBConnectionMgr::Connect()
{
    try {
        RefuseWaitForOwnConnection(L"Connect", "Dorvel::CDBConnectionMgr::Connect");
        Disconnect();
        Create();
        try {
            TSemaphoreLock all(GetTraceService(), &m_semaphore, static_cast<LONG>(m_poolSize), m_longWait,
                               L"[Dorvel::CDBConnectionMgr::Connect] ");
            for (Entry& entry : m_entries)
                entry.second->Connect();
        } catch (std::exception const&) {
            // The counts are back already; what was opened is closed again.
            Disconnect();
            throw;
        }
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDBConnectionMgr::Connect] ", "Dorvel::CDBConnectionMgr::Connect")
}

void CDBConnectionMgr::Disconnect()
{
    try {
        RefuseWaitForOwnConnection(L"Disconnect", "Dorvel::CDBConnectionMgr::Disconnect");
        TSemaphoreLock all(GetTraceService(), &m_semaphore, static_cast<LONG>(m_poolSize), m_longWait,
                           L"[Dorvel::CDBConnectionMgr::Disconnect] ");
        std::list<SmartPtr<CDBConnection>> connections;
        {
            TLock lock(m_lock);
            for (Entry const& entry : m_entries)
                connections.push_back(entry.second);
        }
        for (SmartPtr<CDBConnection> const& connection : connections) {
            try {
                connection->Disconnect();
            } catch (std::exception const&) {
                // Traced by the connection; the others are closed all the same.
            }
        }
        connections.clear();
        Clear();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDBConnectionMgr::Disconnect] ", "Dorvel::CDBConnectionMgr::Disconnect")
}

CScopedDBConnection CDBConnectionMgr::GrabFreeConnection()
{
    try {
        Entry& entry = ReserveIdleConnect();
        CScopedDBConnection holder(static_cast<IDBConnection*>(entry.second.get()));
        return holder;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDBConnectionMgr::GrabFreeConnection] ",
                                "Dorvel::CDBConnectionMgr::GrabFreeConnection")
}

CDBConnectionMgr::Entry& CDBConnectionMgr::ReserveIdleConnect()
{
    qe::CTraceScope scope(GetTraceService(), L"[Dorvel::CDBConnectionMgr::ReserveIdleConnect] ");
    TSemaphoreLock one(GetTraceService(), &m_semaphore, 1, m_longWait, L"[Dorvel::CDBConnectionMgr::ReserveIdleConnect] ");
    TLock lock(m_lock);
    for (Entry& entry : m_entries) {
        if (!entry.first)
            continue;
        entry.first = false;
        WriteTrace(L"[Dorvel::CDBConnectionMgr::ReserveIdleConnect] Captured connect with ID %lu\n",
                   entry.second->GetId());
        one.Dismiss();
        return entry;
    }
    qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::NoFreeConnection),
                                              QE_THROW_PLACE("Dorvel::CDBConnectionMgr::ReserveIdleConnect"));
}

void CDBConnectionMgr::SetFreeConnect(unsigned long id)
{
    try {
        TLock lock(m_lock);
        for (Entry& entry : m_entries) {
            if (entry.second->GetId() != id)
                continue;
            if (entry.first) {
                WriteTrace(qe::ITraceService::Error,
                           L"[Dorvel::CDBConnectionMgr::SetFreeConnect] Connection with ID - %lu, already released\n",
                           static_cast<ULONG>(id));
                qe::Guard::ThrowArgumentException(FormatResourceString(msg::ConnectionAlreadyFreed, id),
                                                  QE_THROW_PLACE("Dorvel::CDBConnectionMgr::SetFreeConnect"));
            }
            entry.first = true;
            m_semaphore.ReleaseSemaphore(1);
            WriteTrace(L"[Dorvel::CDBConnectionMgr::SetFreeConnect] Connection with ID %lu released\n", static_cast<ULONG>(id));
            return;
        }
        qe::Guard::ThrowArgumentException(FormatResourceString(msg::NoConnectionWithId, id),
                                          QE_THROW_PLACE("Dorvel::CDBConnectionMgr::SetFreeConnect"));
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDBConnectionMgr::SetFreeConnect] ",
                                "Dorvel::CDBConnectionMgr::SetFreeConnect")
}

SmartPtr<CDBConnection> CDBConnectionMgr::CreateConnection(unsigned long id)
{
    if (m_serverType == dbc::ServerTypeMSSQL)
        return SmartPtr<CDBConnection>(new CDBConnectionMSSQL(GetTraceService(), id, this, m_creator, m_userName,
                                                              m_password, m_dataSource, m_location));
    if (m_serverType == dbc::ServerTypeOracle)
        return SmartPtr<CDBConnection>(new CDBConnectionOracle(GetTraceService(), id, this, m_creator, m_userName,
                                                               m_password, m_dataSource, m_location));
    qe::Guard::ThrowArgumentException(L"ServerType", QE_THROW_PLACE("Dorvel::CDBConnectionMgr::CreateConnection"));
}

void CDBConnectionMgr::Create()
{
    try {
        TLock lock(m_lock);
        m_entries.clear();
        for (unsigned long id = 1; id <= m_poolSize; ++id)
            m_entries.emplace_back(true, CreateConnection(id));
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDBConnectionMgr::Create] ", "Dorvel::CDBConnectionMgr::Create")
}

void CDBConnectionMgr::Clear()
{
    try {
        TLock lock(m_lock);
        m_entries.clear();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDBConnectionMgr::Clear] ", "Dorvel::CDBConnectionMgr::Clear")
}

} // namespace Dorvel
