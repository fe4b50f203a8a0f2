#pragma once
// What the log record tests share: a grabbed connection of a one-connection
// pool, over the recording provider (server type Oracle) or over the SQL
// Server provider on a fresh database of the cluster with the log schema.

#include <memory>
#include <string>

#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "dorvel_test_support.h"
#include "log_schema.h"
#include "qe/secure_buf.h"
#include "tarvish/tarvish.h"

namespace dorvel_test {

inline std::wstring Widen(std::string const& s) { return std::wstring(s.begin(), s.end()); }

class HeldConnection {
public:
    // Oracle through the recording provider.
    explicit HeldConnection(SmartPtr<TraceSink> sink) : m_sink(std::move(sink))
    {
        tarvish::Reset();
        std::wstring password = L"pw";
        tarvish::ExpectPassword(password);
        Start(Dorvel::GetConnectionManager(LocatorWith(m_sink), 1, dbc::ServerTypeOracle, L"scott",
                                           qe::SecureBuf<wchar_t>(password), L"orcl", L"APP"));
    }
    // SQL Server on the cluster's database, as the store tests' login.
    HeldConnection(SmartPtr<TraceSink> sink, std::string const& database) : m_sink(std::move(sink))
    {
        testsupport::PgCluster const& cluster = testsupport::PgCluster::Get();
        std::wstring password = StorePassword();
        Start(Dorvel::GetConnectionManager(LocatorWith(m_sink), 1, dbc::ServerTypeMSSQL, StoreUser(),
                                           qe::SecureBuf<wchar_t>(password), Widen(cluster.SocketFolder()),
                                           Widen(database)));
    }
    ~HeldConnection()
    {
        m_held.reset();
        m_pool->Disconnect();
    }
    HeldConnection(HeldConnection const&) = delete;
    HeldConnection& operator=(HeldConnection const&) = delete;

    Dorvel::CDBConnection* Get() const { return dynamic_cast<Dorvel::CDBConnection*>(m_held->Get()); }
    SmartPtr<qe::ITraceService> Trace() const { return SmartPtr<qe::ITraceService>(m_sink.get()); }

private:
    void Start(SmartPtr<Dorvel::IDBConnectionManagerService> pool)
    {
        m_pool = std::move(pool);
        m_pool->Connect();
        m_held = std::make_unique<Dorvel::CScopedDBConnection>(m_pool->GrabFreeConnection());
    }

    SmartPtr<TraceSink> m_sink;
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    std::unique_ptr<Dorvel::CScopedDBConnection> m_held;
};

} // namespace dorvel_test
