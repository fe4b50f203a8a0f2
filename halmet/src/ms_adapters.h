#pragma once
// The provider's outer face: the connection creators the entry points hand
// out, and the contract's connection and command over the provider's own
// connection (sql_connection.h) and command (sql_command.h).

#include <string>

#include "dbc/dbc.h"
#include "ko/smart_ptr.h"

class CSqlConnection;
class CSqlCommand;

class CMSConnectionCreator : public dbc::CDbConnectionCreator {
public:
    void ClearWriters() override;
    // Replaces the trace stream's writers with the file (its folder made,
    // one level) and switches the stream on.
    void SetTraceFile(char const* path) override;
};

class CMSSQLConnectionCreator : public CMSConnectionCreator {
public:
    dbc::CDbConnection* CreateConnection() override;
    // CDbToolsMSSQL, which asks the server for its version first.
    dbc::CDbTools* CreateTools(dbc::CDbConnection* connection) override;
};

class CMSSQLCEConnectionCreator : public CMSConnectionCreator {
public:
    dbc::CDbConnection* CreateConnection() override;
    // CDbToolsMSSQLCE, which sends nothing.
    dbc::CDbTools* CreateTools(dbc::CDbConnection* connection) override;
};

class CMSConnection : public dbc::CDbConnection {
public:
    ~CMSConnection() override;

    std::string GetTraceName() const override;
    void SetTraceName(std::string const& name) override;
    void BeginTransaction() override;
    void CommitTransaction() override;
    void Connect(std::wstring const& dataSource, std::wstring const& user, qe::SecureBuf<wchar_t> const& password,
                 std::wstring const& location) override;
    void Connect(std::wstring const& dataSource, std::wstring const& catalog) override;
    void ConnectForInstall(std::wstring const& dataSource, std::wstring const& user,
                           qe::SecureBuf<wchar_t> const& password, std::wstring const& location) override;
    void Disconnect() override;
    dbc::EnumServerType GetServerType() override;
    // A failed reconnect raises CSqlException of its native number.
    void Reconnect() override;
    void RollbackTransaction() override;
    void SetRestoreConnection(bool on) override;
    bool RestoreConnection(EGeneric const& error) override;

    CSqlConnection& GetSqlConnection() const noexcept { return *m_connection; }

protected:
    CMSConnection() = default;
    // Takes the provider connection and creates its data-source object.
    void Attach(CSqlConnection* connection);
    // The command adapter with the statement prepared on this connection.
    template <class Command>
    dbc::CDbCommand* MakeCommand(_bstr_t const& text);

private:
    CSqlConnection* m_connection = nullptr; // owned
};

class CMSSQLConnection : public CMSConnection {
public:
    CMSSQLConnection();
    dbc::CDbCommand* CreateCommand(_bstr_t const& text) override;
};

class CMSSQLCEConnection : public CMSConnection {
public:
    CMSSQLCEConnection();
    dbc::CDbCommand* CreateCommand(_bstr_t const& text) override;
};

// Forwards the contract's command to the provider's command, and keeps the
// connection that made it alive.
class CMSCommand : public dbc::CDbCommand {
public:
    CMSCommand(CMSConnection* connection, _bstr_t const& text);
    ~CMSCommand() override;

    void Close() override;
    // Not offered by this provider: library error 15.
    void Unsupported(void* first, void* second, void* third) override;
    unsigned long long Execute() override;
    void GetResultMessage(std::wstring& message) override;
    bool Fetch() override;
    bool NextResult() override;

#define HALMET_MS_COMMAND_BINDERS(Field)                                                                       \
    void BindColumn(dbc::Field<0>& field, _bstr_t const& name) override;                                       \
    void BindColumn(dbc::Field<1>& field, _bstr_t const& name) override;                                       \
    void BindParameter(dbc::Field<0>& field, ULONG direction) override;                                        \
    void BindParameter(dbc::Field<1>& field, ULONG direction) override;
    HALMET_MS_COMMAND_BINDERS(CDbFieldUnsignedInteger)
    HALMET_MS_COMMAND_BINDERS(CDbFieldText)
    HALMET_MS_COMMAND_BINDERS(CDbFieldString)
    HALMET_MS_COMMAND_BINDERS(CDbFieldLongInteger)
    HALMET_MS_COMMAND_BINDERS(CDbFieldInteger)
    HALMET_MS_COMMAND_BINDERS(CDbFieldDateTime)
    HALMET_MS_COMMAND_BINDERS(CDbFieldBoolean)
    HALMET_MS_COMMAND_BINDERS(CDbFieldBlobStream)
    HALMET_MS_COMMAND_BINDERS(CDbFieldBlob)
    HALMET_MS_COMMAND_BINDERS(CDbFieldBinary)
#undef HALMET_MS_COMMAND_BINDERS

    int GetColumnAsInteger(ULONG position) override;
    _bstr_t GetColumnText(ULONG position) override;

    // Creates and stores the provider command; this one stores none.
    virtual void CreateOleDbCommand();

protected:
    void SetOleDbCommand(CSqlCommand* command) noexcept { m_command = command; }

private:
    friend class CMSConnection;
    CSqlCommand& Command() const;

    CSqlCommand* m_command = nullptr; // owned
    SmartPtr<CMSConnection> m_connection;
};

class CMSSQLCommand : public CMSCommand {
public:
    using CMSCommand::CMSCommand;
    void CreateOleDbCommand() override;
};

class CMSSQLCECommand : public CMSCommand {
public:
    using CMSCommand::CMSCommand;
    void CreateOleDbCommand() override;
};

// The library's entry points; each hands out a new creator for the caller's SmartPtr.
extern "C" dbc::CDbConnectionCreator* GetConnectionCreator();
extern "C" dbc::CDbConnectionCreator* GetCEConnectionCreator();
