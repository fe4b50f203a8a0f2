/*
 * Adapts the SQL Server and Compact connection classes to the interfaces of the dbc layer. Two
 * exported functions hand out creators; a creator makes connections, and makes the administration
 * tools for a given connection. A connection adapter owns one inner connection, attached during
 * construction, and passes its calls on to it. The trace stream is shared by the whole provider,
 * so changing its file affects every connection.
 */
#include "ms_adapters.h"

#include <memory>

#include "db_tools_mssql.h"
#include "dbc/exceptions.h"
#include "ko/strings.h"
#include "platform/file_management.h"
#include "provider_trace.h"
#include "sql_connection.h"
#include "sql_exception.h"

// ---- Creators ----

dbc::CDbTools* CMSSQLConnectionCreator::CreateTools(dbc::CDbConnection* connection)
{
    // The constructor of these tools already queries the server, so the connection has to be open
    // by now, and a failed query leaves this call as an exception.
    return new CDbToolsMSSQL(connection);
}

dbc::CDbTools* CMSSQLCEConnectionCreator::CreateTools(dbc::CDbConnection* connection)
{
    return new CDbToolsMSSQLCE(connection);
}

void CMSConnectionCreator::ClearWriters() { ProviderTraceStream().ClearWriters(); }

void CMSConnectionCreator::SetTraceFile(char const* path)
{
    // A null path is turned into an empty string, since std::string cannot be built from a null
    // pointer.
    std::string const file = path ? path : "";
    // For logs\a.txt the folder is logs; a bare file name has no backslash, and no folder is
    // created.
    std::string::size_type const slash = file.rfind('\\');
    // One folder level; an existing one is fine.
    if (slash != std::string::npos)
        ::CreateDirectoryW(as_wstring(file.substr(0, slash), 0).c_str(), nullptr);
    SmartPtr<TStreamWriter> const writer(new TPermanentFileWriter(file));
    // The file is open before the old one goes, and records wait on the
    // stream's lock meanwhile, so that none is lost in the change.
    TDebugStream& stream = ProviderTraceStream();
    TLock lock(stream.GetLock());
    ClearWriters();
    stream.AddWriter(writer);
}

dbc::CDbConnection* CMSSQLConnectionCreator::CreateConnection() { return new CMSSQLConnection(); }

dbc::CDbConnection* CMSSQLCEConnectionCreator::CreateConnection() { return new CMSSQLCEConnection(); }

// ---- Connections ----

CMSConnection::~CMSConnection() { delete m_connection; }

void CMSConnection::Attach(CSqlConnection* connection)
{
    // The pointer is stored before InitProvider, which may throw. The derived constructor then
    // fails, but the base part is complete, so its destructor runs and deletes the connection; in
    // the opposite order it would leak.
    m_connection = connection;
    m_connection->InitProvider();
}

std::string CMSConnection::GetTraceName() const { return m_connection->GetTraceName(); }

void CMSConnection::SetTraceName(std::string const& name) { m_connection->SetTraceName(name); }

void CMSConnection::BeginTransaction() { m_connection->BeginTransaction(); }

void CMSConnection::CommitTransaction() { m_connection->CommitTransaction(); }

void CMSConnection::RollbackTransaction() { m_connection->RollbackTransaction(); }

void CMSConnection::Connect(std::wstring const& dataSource, std::wstring const& user,
                            qe::SecureBuf<wchar_t> const& password, std::wstring const& location)
{
    // The location moves from last place to second. It has the same type as the user name, so the
    // compiler would not notice if the two were swapped.
    m_connection->Connect(dataSource, location, user, password);
}

void CMSConnection::ConnectForInstall(std::wstring const& dataSource, std::wstring const& user,
                                      qe::SecureBuf<wchar_t> const& password, std::wstring const& location)
{
    m_connection->Connect(dataSource, location, user, password);
}

void CMSConnection::Connect(std::wstring const& dataSource, std::wstring const& catalog)
{
    m_connection->Connect(dataSource, catalog);
}

void CMSConnection::Disconnect() { m_connection->Disconnect(); }

dbc::EnumServerType CMSConnection::GetServerType() { return dbc::ServerTypeMSSQL; }

void CMSConnection::Reconnect()
{
    // The inner Reconnect reports failure as a number, with 0 for success; here it becomes the
    // exception that callers of the adapter see.
    ULONG const native = m_connection->Reconnect();
    if (native != 0)
        throw CSqlException(native);
}

void CMSConnection::SetRestoreConnection(bool on) { m_connection->SetRestoreConnection(on); }

bool CMSConnection::RestoreConnection(EGeneric const& error) { return m_connection->RestoreConnection(error); }

// The half-built adapter goes with its connection when the provider cannot be created.
CMSSQLConnection::CMSSQLConnection() { Attach(new CMsSqlConnection()); }

CMSSQLCEConnection::CMSSQLCEConnection() { Attach(new CMsSqlCeConnection()); }

// ---- Entry points ----

extern "C" __attribute__((visibility("default"))) dbc::CDbConnectionCreator* GetConnectionCreator()
{
    return new CMSSQLConnectionCreator();
}

// C linkage keeps the name undecorated and default visibility keeps it exported, so it can be
// looked up by exactly this text; renaming it would break such a lookup without a compile error.
extern "C" __attribute__((visibility("default"))) dbc::CDbConnectionCreator* GetCEConnectionCreator()
{
    return new CMSSQLCEConnectionCreator();
}
