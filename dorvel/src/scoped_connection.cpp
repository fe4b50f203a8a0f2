#include "dorvel/connection.h"

#include "dorvel/db_connection.h"

namespace Dorvel {
namespace {

// Tells a pooled connection which thread's holder has it, so that the pool
// can refuse a wait the holder's own thread would never end.
IDBConnection* Held(IDBConnection* connection, bool held) noexcept
{
    if (auto* pooled = dynamic_cast<CDBConnection*>(connection))
        pooled->NoteHolder(held);
    return connection;
}

} // namespace

CScopedDBConnection::CScopedDBConnection(CScopedDBConnection& other) noexcept
    : m_connection(Held(other.Release(), true))
{
}

CScopedDBConnection::CScopedDBConnection(IDBConnection* connection) noexcept : m_connection(Held(connection, true)) {}

CScopedDBConnection::CScopedDBConnection(dbconnection_ptr_ref ref) noexcept
    : m_connection(Held(ref.m_connection, true))
{
}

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
    m_connection = Held(received, true);
    return *this;
}

CScopedDBConnection::operator dbconnection_ptr_ref() noexcept { return dbconnection_ptr_ref(Release()); }

IDBConnection* CScopedDBConnection::operator->() const noexcept { return m_connection; }

IDBConnection* CScopedDBConnection::Get() const noexcept { return m_connection; }

IDBConnection* CScopedDBConnection::Release() noexcept
{
    IDBConnection* const held = m_connection;
    m_connection = nullptr;
    return Held(held, false);
}

} // namespace Dorvel
