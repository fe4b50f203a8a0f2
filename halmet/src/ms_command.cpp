#include "ms_adapters.h"

#include <cstdint>
#include <memory>

#include "dbc/exceptions.h"
#include "sql_command.h"
#include "sql_connection.h"

CMSCommand::CMSCommand(CMSConnection* connection, _bstr_t const& text) : dbc::CDbCommand(text), m_connection(connection)
{
}

// The provider command first, while its connection is surely alive.
CMSCommand::~CMSCommand() { delete m_command; }

CSqlCommand& CMSCommand::Command() const
{
    if (!m_command)
        throw dbc::CDbLibraryException(dbc::LibError::NotSupported);
    return *m_command;
}

void CMSCommand::CreateOleDbCommand() { m_command = nullptr; }

void CMSCommand::Unsupported(void*, void*, void*) { throw dbc::CDbLibraryException(dbc::LibError::NotSupported); }

template <class Command>
dbc::CDbCommand* CMSConnection::MakeCommand(_bstr_t const& text)
{
    // Count 0 until the caller puts it into a SmartPtr; a failed set-up deletes it.
    std::unique_ptr<Command> command(new Command(this, text));
    command->CreateOleDbCommand();
    command->Command().Create(m_connection, text);
    return command.release();
}

dbc::CDbCommand* CMSSQLConnection::CreateCommand(_bstr_t const& text) { return MakeCommand<CMSSQLCommand>(text); }

dbc::CDbCommand* CMSSQLCEConnection::CreateCommand(_bstr_t const& text) { return MakeCommand<CMSSQLCECommand>(text); }

void CMSSQLCommand::CreateOleDbCommand() { SetOleDbCommand(new CMsSqlCommand()); }

void CMSSQLCECommand::CreateOleDbCommand() { SetOleDbCommand(new CMsSqlCeCommand()); }

void CMSCommand::Close() { Command().Close(); }

unsigned long long CMSCommand::Execute()
{
    // The 32-bit count, zero-extended: -1 arrives as 4294967295.
    return static_cast<unsigned long long>(static_cast<std::uint32_t>(Command().Execute()));
}

void CMSCommand::GetResultMessage(std::wstring& message) { Command().GetResultMessage(message); }

bool CMSCommand::Fetch() { return Command().Fetch(); }

bool CMSCommand::NextResult() { return Command().NextResult(); }

int CMSCommand::GetColumnAsInteger(ULONG position) { return Command().GetColumnAsInteger(static_cast<int>(position)); }

_bstr_t CMSCommand::GetColumnText(ULONG position) { return Command().GetColumnText(static_cast<int>(position)); }

#define HALMET_FORWARD_BINDERS(Field)                                                                          \
    void CMSCommand::BindColumn(dbc::Field<0>& field, _bstr_t const& name) { Command().BindColumn(field, name); } \
    void CMSCommand::BindColumn(dbc::Field<1>& field, _bstr_t const& name) { Command().BindColumn(field, name); } \
    void CMSCommand::BindParameter(dbc::Field<0>& field, ULONG direction)                                       \
    {                                                                                                           \
        Command().BindParameter(field, direction);                                                              \
    }                                                                                                           \
    void CMSCommand::BindParameter(dbc::Field<1>& field, ULONG direction)                                       \
    {                                                                                                           \
        Command().BindParameter(field, direction);                                                              \
    }


HALMET_FORWARD_BINDERS(CDbFieldUnsignedInteger)
HALMET_FORWARD_BINDERS(CDbFieldText)
HALMET_FORWARD_BINDERS(CDbFieldString)
HALMET_FORWARD_BINDERS(CDbFieldLongInteger)
HALMET_FORWARD_BINDERS(CDbFieldInteger)
HALMET_FORWARD_BINDERS(CDbFieldDateTime)
HALMET_FORWARD_BINDERS(CDbFieldBoolean)
HALMET_FORWARD_BINDERS(CDbFieldBlobStream)
HALMET_FORWARD_BINDERS(CDbFieldBlob)
HALMET_FORWARD_BINDERS(CDbFieldBinary)
#undef HALMET_FORWARD_BINDERS
