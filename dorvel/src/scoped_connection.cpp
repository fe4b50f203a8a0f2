#include "dorvel/connection.h"

namespace Dorvel {

CScopedDBConnection::CScopedDBConnection(CScopedDBConnection& other) noexcept : m_connection(other.Release()) {}

CScopedDBConnection::CScopedDBConnection(IDBConnection* connection) noexcept : m_connection(connection) {}

CScopedDBConnection::CScopedDBConnection(dbconnection_ptr_ref ref) noexcept : m_connection(ref.m_connection) {}

CScopedDBConnection::~CScopedDBConnection()
{
    if (m_connection)
        m_connection->SetFree();
}

CScopedDBConnection& CScopedDBConnection::operator=(CScopedDBConnection& other) noexcept
{
    if (&other == this)
        return *this;
    IDBConnection* const received = other.Release();
    if (m_connection && m_connection != received)
        m_connection->SetFree();
    m_connection = received;
    return *this;
}

CScopedDBConnection::operator dbconnection_ptr_ref() noexcept { return dbconnection_ptr_ref(Release()); }

IDBConnection* CScopedDBConnection::operator->() const noexcept { return m_connection; }

IDBConnection* CScopedDBConnection::Get() const noexcept { return m_connection; }

IDBConnection* CScopedDBConnection::Release() noexcept
{
    IDBConnection* const held = m_connection;
    m_connection = nullptr;
    return held;
}

} // namespace Dorvel
