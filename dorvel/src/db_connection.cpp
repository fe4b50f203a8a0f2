/*
 * Wraps one pooled provider connection and keeps two flags beside it, connected and in
 * transaction, that decide what a call still has to do. Connect must come before StartTransaction
 * and GetDbConnection, which throw while the connected flag is off. Writers that hold rows back
 * register with HoldPending; Commit makes them write before it commits, while Rollback and a new
 * Connect drop their rows. A failure given to FailPending blocks Commit until the transaction is
 * rolled back. SetFree ends a holder's use: it rolls back, then returns the connection to the pool
 * by id.
 */
#include "dorvel/db_connection.h"

#include "connection_mgr.h"
#include "lost_connection.h"
#include "object_creators.h"
#include "platform/catch_all.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Dorvel {
namespace {

SmartPtr<dbc::CDbConnection> NewProviderConnection(CDBConnectionMgr* pool,
                                                   SmartPtr<dbc::CDbConnectionCreator> const& creator)
{
    if (!pool)
        qe::Guard::ThrowNullArgumentException(L"pPool", QE_THROW_PLACE("Dorvel::CDBConnection::CDBConnection"));
    SmartPtr<dbc::CDbConnection> connection(creator->CreateConnection());
    if (!connection)
        qe::Guard::ThrowNullPointerException(L"m_spConnection",
                                             QE_THROW_PLACE("Dorvel::CDBConnection::CDBConnection"));
    return connection;
}

} // namespace

// The argument creator has been moved from by the time the provider connection is made, so the
// call reads m_creator; that member has to be initialized, and so declared, before m_connection.
CDBConnection::CDBConnection(SmartPtr<qe::ITraceService> trace, ULONG id, CDBConnectionMgr* pool,
                             SmartPtr<dbc::CDbConnectionCreator> creator, std::wstring const& userName,
                             qe::SecureBuf<wchar_t> const& password, std::wstring const& dataSource,
                             std::wstring const& location)
    : qe::CTraceObject(std::move(trace)),
      m_pool(pool),
      m_creator(std::move(creator)),
      m_connection(NewProviderConnection(pool, m_creator)),
      m_id(id),
      m_userName(userName),
      m_password(password),
      m_dataSource(dataSource),
      m_location(location)
{
}

CDBConnection::~CDBConnection()
{
    try {
        Destroy();
    } catch (EGeneric const& e) {
        WriteTraceEx("[Dorvel::CDBConnection::~CDBConnection] ", e);
    } catch (std::exception const& e) {
        WriteTraceEx("[Dorvel::CDBConnection::~CDBConnection] ", e);
    } VELIX_CATCH_EVERYTHING {
        WriteTrace(qe::ITraceService::Error, "[Dorvel::CDBConnection::~CDBConnection] unknown exception\n");
    }
}

void CDBConnection::NoteHolder(bool held) noexcept
{
    m_holder.store(held ? std::this_thread::get_id() : std::thread::id());
}

// Use by a thread other than the noted holder clears the mark and does not move it to that thread:
// if A is noted and B calls Commit, no holder is known until NoteHolder(true) runs again.
void CDBConnection::NoteUse() noexcept
{
    std::thread::id const holder = m_holder.load();
    if (holder != std::thread::id() && holder != std::this_thread::get_id())
        m_holder.store(std::thread::id());
}

void CDBConnection::Connect()
{
    try {
        if (m_connected)
            return;
        // The password goes on protected; only the provider opens it.
        m_connection->Connect(m_dataSource, m_userName, m_password, m_location);
        m_connected = true;
        m_inTransaction = false;
        // Rows held for a transaction of the old connection went with it.
        DropAllPending();
        WriteTrace(L"[Dorvel::CDBConnection::Connect] Connected to %s (location: %s) as %s/****** ID - %lu\n",
                   m_dataSource.c_str(), m_location.c_str(), m_userName.c_str(), m_id);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDBConnection::Connect] ", "Dorvel::CDBConnection::Connect")
}

void CDBConnection::Disconnect()
{
    try {
        try {
            // Goes first, while m_connected still lets the provider roll back. A failure that is a
            // std::exception is traced and does not keep the connection open.
            Rollback();
        } catch (std::exception const& e) {
            WriteTraceEx("[Dorvel::CDBConnection::Disconnect] ", e);
        } catch (...) {
            WriteTrace(qe::ITraceService::Error, "[Dorvel::CDBConnection::Disconnect] unknown exception\n");
            throw;
        }
        if (!m_connected)
            return;
        // Cleared before the provider call, so the object counts as disconnected even when that
        // call throws.
        m_connected = false;
        m_connection->Disconnect();
        WriteTrace(L"[Dorvel::CDBConnection::Disconnect] Disconnected from %s as %s/****** ID - %lu\n",
                   m_dataSource.c_str(), m_userName.c_str(), m_id);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDBConnection::Disconnect] ", "Dorvel::CDBConnection::Disconnect")
}

void CDBConnection::StartTransaction()
{
    NoteUse();
    try {
        CheckForThrowConnectionLost();
        // Transactions do not nest: a second start joins the open one, and a single Commit or
        // Rollback ends both.
        if (m_inTransaction)
            return;
        m_connection->BeginTransaction();
        m_inTransaction = true;
        m_pendingFailure = nullptr;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDBConnection::StartTransaction] ", "Dorvel::CDBConnection::StartTransaction")
}

void CDBConnection::Commit()
{
    NoteUse();
    // Held rows go first; their stores have traced their failures already.
    if (m_inTransaction) {
        // A held write that met a lost database fails the commit as one: the
        // caller's answer to a lost database is to reconnect and send again.
        if (m_pendingFailure) {
            // Rethrown so that RaiseLostConnection runs with the stored failure as the current
            // exception; if it returns, that failure leaves unchanged. m_pendingFailure stays set,
            // so a repeated Commit fails too until Rollback clears it.
            try {
                std::rethrow_exception(m_pendingFailure);
            } catch (...) {
                detail::RaiseLostConnection("Dorvel::CDBConnection::Commit", __FILE__, __LINE__);
                throw;
            }
        }
        // Ends only because a writer takes itself off the list when flushed:
        // CEventLogRecBase::WriteHeld calls ReleasePending before it does anything else. If a
        // flush throws, the commit below is not reached.
        while (!m_pending.empty())
            m_pending.front()->FlushPending();
    }
    try {
        CheckForThrowConnectionLost();
        if (!m_inTransaction)
            return;
        // A failed commit keeps the flag, so that a rollback still runs.
        m_connection->CommitTransaction();
        m_inTransaction = false;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDBConnection::Commit] ", "Dorvel::CDBConnection::Commit")
}

// The list holds plain pointers it does not own, each at most once. A writer must call
// ReleasePending before it is destroyed, or Commit would call through a dangling pointer.
void CDBConnection::HoldPending(IPendingWrites* writes)
{
    if (std::find(m_pending.begin(), m_pending.end(), writes) == m_pending.end())
        m_pending.push_back(writes);
}

void CDBConnection::ReleasePending(IPendingWrites* writes) noexcept
{
    m_pending.erase(std::remove(m_pending.begin(), m_pending.end(), writes), m_pending.end());
}

void CDBConnection::FailPending(std::exception_ptr failure) noexcept
{
    if (!m_pendingFailure)
        m_pendingFailure = std::move(failure);
}

void CDBConnection::DropAllPending() noexcept
{
    std::vector<IPendingWrites*> const dropped = std::move(m_pending);
    m_pending.clear();
    for (IPendingWrites* writes : dropped)
        writes->DropPending();
    m_pendingFailure = nullptr;
}

void CDBConnection::Rollback()
{
    NoteUse();
    // Runs even with no transaction open, and before the provider call, so held rows are gone
    // whether or not that call succeeds.
    DropAllPending();
    try {
        if (!m_inTransaction)
            return;
        if (m_connected) {
            try {
                m_connection->RollbackTransaction();
            } catch (...) {
                // Unlike a failed commit, a failed rollback ends the transaction here, so a later
                // StartTransaction begins a new one and does not return early.
                m_inTransaction = false;
                throw;
            }
        }
        m_inTransaction = false;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDBConnection::Rollback] ", "Dorvel::CDBConnection::Rollback")
}

void CDBConnection::SetFree()
{
    // Called from the holder's destructor: nothing may leave it.
    try {
        Rollback();
    } catch (EGeneric const& e) {
        WriteTraceEx("[Dorvel::CDBConnection::SetFree] CDBConnection::SetFree()->Rollback()", e);
    } catch (std::exception const& e) {
        WriteTraceEx("[Dorvel::CDBConnection::SetFree] CDBConnection::SetFree()->Rollback()", e);
    } VELIX_CATCH_EVERYTHING {
        WriteTrace(qe::ITraceService::Error,
                   "[Dorvel::CDBConnection::SetFree] CDBConnection::SetFree()->Rollback() unknown exception\n");
    }
    // Cleared before the pool gets the id back, so this write cannot wipe out the mark of a next
    // holder.
    NoteHolder(false);
    try {
        m_pool->SetFreeConnect(m_id);
    } catch (EGeneric const& e) {
        WriteTraceEx("[Dorvel::CDBConnection::SetFree] CDBConnection::SetFree()->SetFreeConnect", e);
    } catch (std::exception const& e) {
        WriteTraceEx("[Dorvel::CDBConnection::SetFree] CDBConnection::SetFree()->SetFreeConnect", e);
    } VELIX_CATCH_EVERYTHING {
        WriteTrace(qe::ITraceService::Error,
                   "[Dorvel::CDBConnection::SetFree] CDBConnection::SetFree()->SetFreeConnect unknown exception\n");
    }
}

void CDBConnection::ReConnect(ULONG attempts)
{
    NoteUse();
    try {
        // Held rows and the transaction flag belong to the session being replaced. Rollback clears
        // both even when its provider call fails, and that failure, if a std::exception, does not
        // stop the reconnect.
        Rollback();
    } catch (std::exception const& e) {
        WriteTraceEx("[Dorvel::CDBConnection::ReConnect] ", e);
    } catch (...) {
        WriteTrace(qe::ITraceService::Error, "[Dorvel::CDBConnection::ReConnect] unknown exception\n");
        throw;
    }
    try {
        // The counter i goes up on failed tries only. With attempts = 2, two retryable failures
        // end the loop and raise the lost-connection exception; with 0, it is raised without a
        // try.
        for (ULONG i = 0; i < attempts;) {
            if (!m_connected)
                return;
            try {
                m_connection->Reconnect();
            } catch (dbc::CDbNativeException const& e) {
                int dbError = 0;
                // Only codes 0 and 3 lead to another try; another code, or an exception with no
                // readable code, leaves the loop at once.
                if (detail::ReadDbError(e, dbError) && (dbError == 0 || dbError == 3)) {
                    ++i;
                    continue;
                }
                throw;
            }
            // Outside the inner try, so a failure to set the schema on the renewed session is not
            // retried.
            SetCurrentSchema(m_connection, m_location);
            return;
        }
        qe::Guard::ThrowDBConnectionLostException(QE_THROW_PLACE("Dorvel::CDBConnection::ReConnect"));
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDBConnection::ReConnect] ", "Dorvel::CDBConnection::ReConnect")
}

SmartPtr<dbc::CDbConnection> CDBConnection::GetDbConnection()
{
    NoteUse();
    CheckForThrowConnectionLost();
    return m_connection;
}

void CDBConnection::CheckForThrowConnectionLost()
{
    if (!m_connected)
        qe::Guard::ThrowDBConnectionLostException(
            QE_THROW_PLACE("Dorvel::CDBConnection::CheckForThrowConnectionLost"));
}

void CDBConnection::Destroy() noexcept
{
    try {
        // Leaves no transaction open even when it throws, so the rollback inside Disconnect has
        // nothing to send and the disconnect still runs.
        Rollback();
    } catch (std::exception const&) {
    } VELIX_CATCH_EVERYTHING {
    }
    try {
        Disconnect();
    } catch (std::exception const&) {
    } VELIX_CATCH_EVERYTHING {
    }
    m_connection = SmartPtr<dbc::CDbConnection>();
}

SmartPtr<IDBObjectCreator> CDBConnectionMSSQL::GetDBObjectCreator()
{
    NoteUse();
    try {
        return SmartPtr<IDBObjectCreator>(new CObjectCreatorMSSQL(GetTraceService(), this));
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDBConnectionMSSQL::GetDBObjectCreator] ",
                                "Dorvel::CDBConnectionMSSQL::GetDBObjectCreator")
}

void CDBConnectionMSSQL::SetCurrentSchema(SmartPtr<dbc::CDbConnection>, std::wstring const&) {}

SmartPtr<IDBObjectCreator> CDBConnectionOracle::GetDBObjectCreator()
{
    NoteUse();
    try {
        return SmartPtr<IDBObjectCreator>(new CObjectCreatorOracle(GetTraceService(), this));
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDBConnectionOracle::GetDBObjectCreator] ",
                                "Dorvel::CDBConnectionOracle::GetDBObjectCreator")
}

void CDBConnectionOracle::SetCurrentSchema(SmartPtr<dbc::CDbConnection> connection, std::wstring const& location)
{
    // The schema name is one quoted identifier whatever it holds.
    std::wstring text = L"alter session set current_schema = \"";
    // A quote inside the name is doubled, so it does not end the identifier: the location a"b is
    // sent as "a""b".
    for (wchar_t const c : location) {
        text += c;
        if (c == L'"')
            text += L'"';
    }
    text += L'"';
    SmartPtr<dbc::CDbCommand> command(connection->CreateCommand(_bstr_t(text.c_str())));
    command->Execute();
}

CDBObject::CDBObject(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : qe::CTraceObject(std::move(trace)), m_connection(connection)
{
    if (!connection)
        qe::Guard::ThrowNullArgumentException(L"pConnection", QE_THROW_PLACE("Dorvel::CDBObject::CDBObject"));
}

CDBObject::~CDBObject() = default;

} // namespace Dorvel
