#pragma once
// The provider contract between the database access library and a database
// provider library. A provider hands out one connection creator; connections,
// commands and administration objects are reached from it. The virtual
// operations of each interface are declared in their fixed slot order, which
// every provider keeps; new operations go after the last slot.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbc/exceptions.h"
#include "dbc/fields.h"
#include "dbc/types.h"
#include "ko/lock.h"
#include "ko/multi_lock.h"
#include "ko/smart_ptr.h"
#include "ko/time.h"
#include "ko/timed_lock.h"
#include "platform/bstr.h"
#include "platform/types.h"
#include "platform/variant.h"
#include "qe/secure_buf.h"

namespace dbc {

class CDbConnection;
class CDbCommand;
class CDbTools;

class CDbConnectionCreator : public virtual SmartPtrObj {
public:
    // A new connection, not yet connected.
    virtual CDbConnection* CreateConnection() = 0;
    // A new administration object working on the connection, which the caller keeps alive.
    virtual CDbTools* CreateTools(CDbConnection* connection) = 0;
    // The provider library's trace stream.
    virtual void ClearWriters() = 0;
    virtual void SetTraceFile(char const* path) = 0;
    virtual void Reserved() {}
};

// The lock (slots 0 to 2) is for callers that share one connection between
// threads; the provider never takes it by itself.
class CDbConnection : public virtual SmartPtrObj, public ILock {
public:
    CDbConnection() : m_timedLock(m_multiLock) {}
    CDbConnection(CDbConnection const&) = delete;
    CDbConnection& operator=(CDbConnection const&) = delete;

    bool Lock(ULONG timeout) override { return m_timedLock.Lock(timeout); }
    void Lock() override { m_timedLock.Lock(); }
    void Unlock() override { m_timedLock.Unlock(); }
    virtual std::string GetTraceName() const { return std::string(); }
    virtual void SetTraceName(std::string const&) {}
    virtual void BeginTransaction() = 0;
    virtual void CommitTransaction() = 0;
    // A server login; location is the database (catalog).
    virtual void Connect(std::wstring const& dataSource, std::wstring const& user,
                         qe::SecureBuf<wchar_t> const& password, std::wstring const& location) = 0;
    // The Windows identity of the calling process.
    virtual void Connect(std::wstring const& dataSource, std::wstring const& catalog) = 0;
    virtual void ConnectForInstall(std::wstring const& dataSource, std::wstring const& user,
                                   qe::SecureBuf<wchar_t> const& password, std::wstring const& location) = 0;
    virtual CDbCommand* CreateCommand(_bstr_t const& text) = 0;
    virtual void Disconnect() = 0;
    virtual EnumServerType GetServerType() = 0;
    virtual void Reconnect() = 0;
    virtual void RollbackTransaction() = 0;
    virtual void SetRestoreConnection(bool on) = 0;
    // True when the error was a connection-class one and the connection was restored.
    virtual bool RestoreConnection(EGeneric const& error) = 0;

private:
    TMultiLock m_multiLock;
    TTimedLock m_timedLock;
};

// Positions are 1-based. Parameters bind in the order of the statement's
// markers; bound fields stay the caller's and must outlive their use.
class CDbCommand : public virtual SmartPtrObj {
public:
    explicit CDbCommand(_bstr_t const& text) : m_text(text) {}
    CDbCommand(CDbCommand const&) = delete;
    CDbCommand& operator=(CDbCommand const&) = delete;

    virtual void Close() = 0;
    virtual void Unsupported(void* first, void* second, void* third) = 0;
    // The first result's affected-row count: a 32-bit count, zero-extended.
    virtual unsigned long long Execute() = 0;
    // The message of the current result, then of each further one; message
    // ends with the last result's. A result without any message gives an
    // empty text, not a failure.
    virtual void GetResultMessage(std::wstring& message) = 0;
    virtual bool Fetch() = 0;
    virtual bool NextResult() = 0;

    virtual void BindColumn(CDbFieldUnsignedInteger<0>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldUnsignedInteger<1>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldText<0>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldText<1>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldString<0>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldString<1>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldLongInteger<0>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldLongInteger<1>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldInteger<0>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldInteger<1>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldDateTime<0>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldDateTime<1>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldBoolean<0>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldBoolean<1>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldBlobStream<0>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldBlobStream<1>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldBlob<0>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldBlob<1>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldBinary<0>& field, _bstr_t const& name) = 0;
    virtual void BindColumn(CDbFieldBinary<1>& field, _bstr_t const& name) = 0;

    // Direction 1 is input; the bit 2 asks for the output value.
    virtual void BindParameter(CDbFieldUnsignedInteger<0>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldUnsignedInteger<1>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldText<0>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldText<1>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldString<0>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldString<1>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldLongInteger<0>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldLongInteger<1>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldInteger<0>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldInteger<1>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldDateTime<0>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldDateTime<1>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldBoolean<0>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldBoolean<1>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldBlobStream<0>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldBlobStream<1>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldBlob<0>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldBlob<1>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldBinary<0>& field, ULONG direction) = 0;
    virtual void BindParameter(CDbFieldBinary<1>& field, ULONG direction) = 0;

    // Input parameters the command owns, after those already bound or added.
    virtual void AddParameter(ULONG value) { Add<CDbFieldUnsignedInteger<0>>(value); }
    virtual void AddParameter(_bstr_t const& value) { Add<CDbFieldString<0>>(value); }
    virtual void AddParameter(int value) { Add<CDbFieldInteger<0>>(value); }
    virtual void AddParameter(_time_t const& value) { Add<CDbFieldDateTime<0>>(value); }
    virtual void AddParameter(bool value) { Add<CDbFieldBoolean<0>>(value); }
    virtual void AddParameter(long long value) { Add<CDbFieldLongInteger<0>>(value); }
    // By the variant's type code; other codes are library error 5 and add nothing.
    virtual void AddParameter(_variant_t value)
    {
        switch (value.vt) {
        case VT_I4:
            return AddParameter(static_cast<int>(value.lVal));
        case VT_INT:
            return AddParameter(static_cast<int>(value.intVal));
        case VT_DATE:
            // The system's times are UTC throughout; _time_t::varianttime writes them so.
            return AddParameter(_time_t(value, true));
        case VT_BSTR:
            return AddParameter(_bstr_t(value.bstrVal, true));
        case VT_UNKNOWN:
            // Only an object with a default value converts to text; there is no
            // such object here, as on Windows for a plain IUnknown.
            _com_issue_error(DISP_E_TYPEMISMATCH);
        case VT_BOOL:
            return AddParameter(value.boolVal != 0);
        case VT_UI4:
            return AddParameter(static_cast<long long>(value.ulVal));
        case VT_I8:
            return AddParameter(static_cast<long long>(value.llVal));
        case VT_UI8:
            return AddParameter(static_cast<long long>(value.ullVal));
        case VT_UINT:
            return AddParameter(static_cast<long long>(value.uintVal));
        default:
            throw CDbLibraryException(LibError::UnsupportedValueKind);
        }
    }

    virtual int GetColumnAsInteger(ULONG position) = 0;
    virtual _bstr_t GetColumnText(ULONG position) = 0;

    _bstr_t const& GetText() const noexcept { return m_text; }

private:
    template <class Field, class Value>
    void Add(Value const& value)
    {
        auto field = std::make_unique<Field>(value);
        Field& bound = *field;
        // Room first, so that keeping the field cannot fail once it is bound.
        if (m_ownedParameters.size() == m_ownedParameters.capacity())
            m_ownedParameters.reserve(m_ownedParameters.empty() ? 8 : 2 * m_ownedParameters.size());
        BindParameter(bound, 1);
        m_ownedParameters.push_back(std::move(field));
    }

    _bstr_t m_text;
    std::vector<std::unique_ptr<IDbFieldCommon>> m_ownedParameters;
};

// The administration operations of a server type derive from this. It works
// on a connection that it does not keep alive: the caller keeps both.
class CDbTools : public virtual SmartPtrObj {
public:
    explicit CDbTools(CDbConnection* connection) : m_connection(connection) {}
    CDbTools(CDbTools const&) = delete;
    CDbTools& operator=(CDbTools const&) = delete;

    virtual void BeginTransaction() { m_connection->BeginTransaction(); }
    virtual void CommitTransaction() { m_connection->CommitTransaction(); }
    virtual void RollbackTransaction() { m_connection->RollbackTransaction(); }

protected:
    // A new command on the connection, for the caller to put into a SmartPtr.
    CDbCommand* CreateCommand(_bstr_t const& text) { return m_connection->CreateCommand(text); }
    CDbConnection* GetConnection() const noexcept { return m_connection; }

private:
    CDbConnection* m_connection;
};

// The SQL Server administration operations, after the three of the base.
// Names, logins, roles and paths are wide texts; sizes are megabytes.
class CDbToolsMSSQLVirtual : public CDbTools {
public:
    using CDbTools::CDbTools;

    virtual void AddServerRoleMember(std::wstring const& login, std::wstring const& serverRole) = 0;
    virtual void AddRoleMember(std::wstring const& member, std::wstring const& role) = 0;
    virtual void BackupToFile(std::wstring const& path, std::wstring const& tracePath, std::string const& info,
                              void* reserved) = 0;
    virtual void BackupToDisk(std::wstring const& path) = 0;
    virtual bool DatabaseExists(std::wstring const& name) = 0;
    virtual EnumObjectState GetLoginState(std::wstring const& login) = 0;
    // A maximum size of 0 means no limit; an empty logical name leaves out that file's clause.
    virtual void CreateDatabase(std::wstring const& name, std::wstring const& dataLogicalName,
                                std::wstring const& dataFileName, int dataSize, int dataGrowth, int dataMaxSize,
                                std::wstring const& logLogicalName, std::wstring const& logFileName, int logSize,
                                int logGrowth, int logMaxSize) = 0;
    virtual EnumObjectState CreateSqlLogin(std::wstring const& login, std::wstring const& password) = 0;
    virtual EnumObjectState GrantWindowsLogin(std::wstring const& account) = 0;
    virtual EnumObjectState CreateRole(std::wstring const& role) = 0;
    virtual EnumObjectState CreateUser(std::wstring const& login, std::wstring const& user) = 0;
    virtual void DropDatabase(std::wstring const& name) = 0;
    virtual bool DropSqlLogin(std::wstring const& login) = 0;
    virtual bool RevokeWindowsLogin(std::wstring const& account) = 0;
    virtual void DropRole(std::wstring const& role) = 0;
    virtual void DropUser(std::wstring const& user) = 0;
    virtual void ExecuteScriptFile(std::wstring const& path, void* context, DbProgressCallback progress) = 0;
    virtual std::string GetBackupInfo(std::wstring const& path) = 0;
    virtual _bstr_t GetCurrentUser() = 0;
    virtual std::wstring GetDatabaseFolder(std::wstring const& name) = 0;
    virtual std::wstring GetServerVersion() = 0;
    virtual bool IsSysAdmin() = 0;
    virtual bool HasOtherSessions(std::wstring const& name) = 0;
    virtual void DropRoleMember(std::wstring const& member, std::wstring const& role) = 0;
    virtual void RestoreFromFile(std::wstring const& path, std::wstring const& tracePath, void* reserved) = 0;
    virtual void EnableLogin(std::wstring const& login) = 0;
    virtual void UseDatabase(std::wstring const& name) = 0;
};

// The Oracle administration operations, after the three of the base. User
// and role names are identifiers as the server takes them unquoted (folded
// to upper case); a name in double quotes is taken as it stands.
class CDbToolsOracleVirtual : public CDbTools {
public:
    using CDbTools::CDbTools;

    // ObjectExists: the user can log in; ObjectDisabled: its account is
    // closed; ObjectNotFound: there is no such user.
    virtual EnumObjectState GetUserState(std::wstring const& user) = 0;
    // Close and open the account for logins.
    virtual void LockUser(std::wstring const& user) = 0;
    virtual void UnlockUser(std::wstring const& user) = 0;
    // A user with its own schema, the password and its two tablespaces; the
    // profile is the default one when empty.
    virtual void CreateUser(std::wstring const& user, std::wstring const& password,
                            std::wstring const& defaultTablespace, std::wstring const& temporaryTablespace,
                            std::wstring const& profile) = 0;
    // Bits of OraclePrivileges.
    virtual void GrantPrivileges(std::wstring const& user, ULONG privileges) = 0;
    // The role, active at every login of the user when asDefault is true.
    virtual void GrantRole(std::wstring const& user, std::wstring const& role, bool asDefault) = 0;
    // With cascade the user's objects go too; without, a user owning objects stays.
    virtual void DropUser(std::wstring const& user, bool cascade) = 0;
    // Unless it exists. Identification 0: none (the only kind offered), password unused.
    virtual void CreateRole(std::wstring const& role, int identification, std::wstring const& password) = 0;
    virtual void DropRole(std::wstring const& role) = 0;
    virtual bool RoleExists(std::wstring const& role) = 0;
    // Whether the connection may create and drop users and roles.
    virtual bool HaveAdminRights() = 0;
    virtual void ExecuteScriptFile(std::wstring const& path, void* context, DbProgressCallback progress) = 0;
};

// The privilege sets of GrantPrivileges.
enum OraclePrivileges : ULONG {
    OracleSession = 1,       // log in and use what is granted
    OracleOwnObjects = 2,    // create objects in the user's own schema
    OracleCreateSchemas = 4, // create further schemas in the instance
};

// The SQL Server Compact administration operations: a database file and scripts.
class CDbToolsMSSQLCEVirtual : public CDbTools {
public:
    using CDbTools::CDbTools;

    virtual void CreateDatabase(std::wstring const& path) = 0;
    virtual void Unsupported(void* argument) = 0;
    virtual void ExecuteScriptFile(std::wstring const& path, void* context, DbProgressCallback progress) = 0;
};

// The base of the backup and restore object; not reference-counted.
class CDbBackupRestore {
public:
    virtual ~CDbBackupRestore() = default;
};

} // namespace dbc
