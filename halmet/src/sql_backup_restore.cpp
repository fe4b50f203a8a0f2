/*
 * Copies the tables of a database into one backup file and loads such a file back. Backup reads
 * the catalogue, writes it as an XML schema, then writes the rows of each table from one snapshot,
 * followed by the identity values. Restore switches triggers and foreign keys off, empties and
 * bulk-loads each table that the file names and the database has, then switches them on again.
 * Values carry no column names on the way back: both directions take a table's columns in
 * COLUMN_ID order and choose the value's form through GetFieldType, so the two must stay in step.
 * Both work against IDatabase, which CToolsDatabase at the end implements over the administration
 * object.
 */
#include "sql_backup_restore.h"

#include <memory>
#include <optional>
#include <utility>

#include "backup_file.h"
#include "db_tools_mssql.h"
#include "ms_adapters.h"
#include "oledb_error_records.h"
#include "pg_text.h"
#include "pg_values.h"
#include "sql_connection.h"
#include "sql_exception.h"
#include "sql_field.h"
#include "ko/debug_stream.h"
#include "ko/smart_ptr.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/catch_all.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "qe/messages.h"

namespace {

using backup::CBackupReader;
using backup::CBackupWriter;
using backup::CFile;

// A data field of one column, of the class its field type names; it binds
// itself as a column or as a parameter and moves values to and from the file.
class CValueField {
public:
    // Virtual because the fields are owned and destroyed through pointers to this base.
    virtual ~CValueField() = default;
    virtual void BindColumn(dbc::CDbCommand& command) = 0;
    virtual void BindParameter(dbc::CDbCommand& command) = 0;
    virtual bool IsNull() const = 0;
    virtual void SetNull() = 0;
};

// One template serves the five field classes. The typed value is reached through the public member
// after a cast back to the concrete class, so the caller has to know which type number the field
// was made from.
template <class Field>
class CTypedField : public CValueField {
public:
    void BindColumn(dbc::CDbCommand& command) override { command.BindColumn(field, _bstr_t()); }
    void BindParameter(dbc::CDbCommand& command) override { command.BindParameter(field, 1); }
    bool IsNull() const override { return field.IsNull(); }
    void SetNull() override { field.SetNull(); }

    Field field;
};

using CLongField = CTypedField<dbc::CDbFieldLongInteger<1>>;
using CStringField = CTypedField<dbc::CDbFieldString<1>>;
using CTextField = CTypedField<dbc::CDbFieldText<1>>;
using CBlobField = CTypedField<dbc::CDbFieldBlob<1>>;
using CDateField = CTypedField<dbc::CDbFieldDateTime<1>>;

// Takes a number that GetFieldType returned. The class chosen here for a number is the one Backup
// casts to for the same number, so a new type needs a case in both switches.
std::unique_ptr<CValueField> MakeField(int type)
{
    switch (type) {
    case dbc::FieldLongInteger:
        return std::make_unique<CLongField>();
    case dbc::FieldString:
        return std::make_unique<CStringField>();
    case dbc::FieldText:
        return std::make_unique<CTextField>();
    case dbc::FieldBlob:
        return std::make_unique<CBlobField>();
    case dbc::FieldDateTime:
        return std::make_unique<CDateField>();
    default:
        throw dbc::CDbLibraryException(dbc::LibError::UnknownColumnType);
    }
}

// The text in the ANSI code page; false when a character has no place in it.
bool ToAnsi(std::wstring const& text, std::string& ansi)
{
    ansi.clear();
    // WideCharToMultiByte fails on a length of zero, so empty text must return before the call or
    // it would end in ThrowSystemException.
    if (text.empty())
        return true;
    // Windows sets this flag when it had to put the default character in place of one it could not
    // convert; that is what turns the result into false.
    BOOL lost = FALSE;
    int const length = static_cast<int>(text.size());
    // The first call measures and the second converts. The length is passed explicitly, so no
    // terminator is counted and a U+0000 inside the text does not cut it short.
    int const needed = WideCharToMultiByte(CP_ACP, 0, text.data(), length, nullptr, 0, nullptr, &lost);
    if (needed <= 0)
        ThrowSystemException();
    ansi.resize(static_cast<std::size_t>(needed));
    WideCharToMultiByte(CP_ACP, 0, text.data(), length, ansi.data(), needed, nullptr, &lost);
    return !lost;
}

std::wstring FromAnsi(char const* bytes, std::size_t length)
{
    return as_wstring(const_string(bytes, length), 0);
}

// A table or column name in the file's code page; a name the page cannot
// hold would not find its table again.
std::string AnsiName(std::wstring const& table, std::wstring const& column, std::wstring const& name)
{
    // When the name is that of the table itself, the caller passes an empty column, and the
    // message then carries just the table.
    std::string ansi;
    if (!ToAnsi(name, ansi))
        throw dbc::CDbException(EGeneric({"Action", FormatResourceMessage(150, table, column)},
                                         {"Table", table}, {"Column", column}));
    return ansi;
}

// Each operation makes its own trace on the stack, so the file writer lives as long as the one
// Backup or Restore call.
class CTrace {
public:
    explicit CTrace(std::wstring const& path)
        : m_stream(SmartPtr<TStreamWriter>(new TPermanentFileWriter(path)))
    {
    }
    // One record.
    void operator()(std::string const& text) { TDebugStreamSession(m_stream) << text; }

private:
    TDebugStream m_stream;
};

// CreateCommand hands back a raw pointer; wrapping it at once gives it an owner, so an exception
// in the caller does not leak the command.
SmartPtr<dbc::CDbCommand> Command(CSqlBackupRestore::IDatabase& database, _bstr_t const& text)
{
    return SmartPtr<dbc::CDbCommand>(database.CreateCommand(text));
}

// Creates, executes and closes one statement.
void Run(CSqlBackupRestore::IDatabase& database, std::wstring const& text)
{
    SmartPtr<dbc::CDbCommand> command = Command(database, _bstr_t(text));
    command->Execute();
    command->Close();
}

// Rows are handed to the load in pieces of about this size.
constexpr std::size_t kLoadPiece = 256 * 1024;

// A value in COPY's text format: the four characters COPY gives a meaning
// to are escaped.
void AppendLoadEscaped(std::string& rows, std::string const& value)
{
    // The backslash is escaped too, so a text made of backslash and N goes out as \\N and stays
    // text, while the bare \N that Restore writes means null.
    for (char c : value) {
        switch (c) {
        case '\\':
            rows += "\\\\";
            break;
        case '\n':
            rows += "\\n";
            break;
        case '\r':
            rows += "\\r";
            break;
        case '\t':
            rows += "\\t";
            break;
        default:
            rows += c;
        }
    }
}

// Text as a parameter carried it: UTF-8, ending at a U+0000 (the server's
// text has none, and a parameter's text ended there).
void AppendLoadText(std::string& rows, std::wstring const& text)
{
    // The cut is made after the conversion, which is sound because in UTF-8 a zero byte occurs
    // just as U+0000 itself. Text "ab", U+0000, "cd" is loaded as "ab".
    std::string value = oledb::Utf8(text);
    std::size_t const end = value.find('\0');
    if (end != std::string::npos)
        value.resize(end);
    AppendLoadEscaped(rows, value);
}

void AppendLoadBytes(std::string& rows, unsigned char const* bytes, std::size_t length)
{
    // Hex bytea starts with a backslash, which COPY would take as an escape. Bytes 0a 0b are
    // encoded as \x0a0b and go out as \\x0a0b; COPY removes one backslash and the bytea input sees
    // \x0a0b again.
    AppendLoadEscaped(rows, oledb::EncodeBytea(bytes, length));
}

// A time the server's timestamp can hold (years 1 to 9999), as a date-time
// parameter gives it; any other fails as such a parameter's value does.
void AppendLoadTime(std::string& rows, long long seconds, std::size_t column)
{
    // Both bounds are inclusive and count seconds from 1970-01-01 00:00:00, so times before 1970
    // are negative.
    constexpr long long kFirst = -62135596800LL; // 0001-01-01 00:00:00
    constexpr long long kLast = 253402300799LL;  // 9999-12-31 23:59:59
    std::optional<std::string> text;
    // The range is checked before the conversion, so TimeStampOfSeconds never sees a value outside
    // it. For example, -1 passes as 1969-12-31 23:59:59, while 253402300800, one second past the
    // last, leaves the text unset.
    if (seconds >= kFirst && seconds <= kLast)
        text = oledb::EncodeTimestamp(halmet::TimeStampOfSeconds(seconds));
    // Reached both for a count out of range and for a timestamp that EncodeTimestamp refuses. The
    // record is posted before the throw because the exception is given just the code. The column
    // index is zero-based and the message counts from one, so index 0 is reported as parameter 1.
    if (!text) {
        oledb::PostErrorRecords({{DB_E_ERRORSOCCURRED, 0,
                                  L"The value of parameter " + std::to_wstring(column + 1) + L" could not be read.",
                                  ""}});
        throw CSqlException(DB_E_ERRORSOCCURRED);
    }
    // Needs no escaping: a timestamp's text has digits, dashes, colons, a space and perhaps a
    // point, none of which COPY treats specially.
    rows += *text;
}

void RollbackQuietly(CSqlBackupRestore::IDatabase& database) noexcept
{
    // This runs inside a catch block and the function is noexcept, so an exception escaping from
    // the rollback would terminate the process.
    try {
        database.RollbackTransaction();
    } VELIX_CATCH_EVERYTHING {
        // The failure that brought us here is the one to report.
    }
}

} // namespace

void CSqlBackupRestore::TableInfo::AddColumn(_bstr_t const& columnName, _bstr_t const& typeName)
{
    // Looked up first because it throws for an unknown type: the record is then still unchanged,
    // and the column list and the type list keep the same number of entries. Columns a and b give
    // the list "a", "b" with two types beside it.
    int const type = GetFieldType(typeName);
    if (!types.empty())
        columns += _bstr_t(L", ");
    columns += _bstr_t(Delimit(columnName.wstr()));
    types.push_back(type);
}

void CSqlBackupRestore::TableInfo::Clear()
{
    // The type list must be emptied along with the names: an empty list is how AddColumn knows the
    // first column and how Backup knows that no table has been collected yet.
    name = _bstr_t();
    columns = _bstr_t();
    types.clear();
}

CSqlBackupRestore::CSqlBackupRestore(std::wstring const& backupPath, std::wstring const& tracePath, void* further)
    : m_backupPath(backupPath), m_tracePath(tracePath), m_further(further)
{
}

int CSqlBackupRestore::GetFieldType(_bstr_t const& typeName)
{
    // The comparison is exact, including case. A type not listed throws, so a single column of
    // another type stops the whole Backup, or the Restore of a file that names its table. Several
    // names share one number because the file stores them in the same form: int and numeric as a
    // 64-bit integer, date and datetime as seconds.
    std::wstring const name = typeName.wstr();
    if (name == L"int" || name == L"numeric")
        return dbc::FieldLongInteger;
    if (name == L"nvarchar" || name == L"nchar")
        return dbc::FieldString;
    if (name == L"ntext")
        return dbc::FieldText;
    if (name == L"image")
        return dbc::FieldBlob;
    if (name == L"date" || name == L"datetime")
        return dbc::FieldDateTime;
    throw dbc::CDbLibraryException(dbc::LibError::UnknownColumnType);
}

std::wstring CSqlBackupRestore::Delimit(std::wstring const& name)
{
    // A quote inside the name is doubled so that it cannot end the identifier early: a"b becomes
    // "a""b". Names from the catalogue and from the file go through here before they are joined
    // into a statement, since an identifier cannot be passed as a parameter.
    std::wstring out;
    out.reserve(name.size() + 2);
    out += L'"';
    for (wchar_t c : name) {
        out += c;
        if (c == L'"')
            out += L'"';
    }
    out += L'"';
    return out;
}

std::string CSqlBackupRestore::ReadBackupInfo(std::wstring const& path) { return backup::ReadBackupInfo(path); }

// ---------------------------------------------------------------------------

void CSqlBackupRestore::Backup(IDatabase& database, std::string& info)
{
    CTrace trace(m_tracePath);
    CFile file;
    // True just while a transaction begun here is open; the outer handler reads it to decide
    // whether there is something to roll back.
    bool transaction = false;
    try {
        // The inner handler traces the text of an EGeneric and the outer one cleans up after any
        // exception, including those that are not EGeneric.
        try {
            trace("Creating backup file...");
            if (!file.Create(m_backupPath)) {
                // The error code is saved before the trace and put back after it, because writing
                // to the trace file may itself change the thread's last error, which
                // ThrowFileError is to report.
                DWORD const error = GetLastError();
                trace("FAILED\n");
                SetLastError(error);
                backup::ThrowFileError(backup::MsgCreateFailed);
            }
            trace("OK\n");

            trace("Retreiving schema information...");
            xml::pdocument document;
            xml::pnode root = document << xml::element(L"Backup");
            (root << xml::element(L"Server")) << xml::attribute(L"Version") << database.GetServerVersion();
            (root << xml::element(L"Schema")) << xml::attribute(L"Name") << database.GetCurrentUser();
            xml::pnode tablesNode = root << xml::element(L"Tables");

            std::vector<TableInfo> tables;
            std::vector<std::vector<std::wstring>> columnNames; // beside each record, for messages
            {
                // The order matters twice. The loop below notices a new table by a change of name,
                // so a table's columns must come together, and COLUMN_ID fixes the order in which
                // values are written, which Restore's own catalogue query repeats.
                SmartPtr<dbc::CDbCommand> command = Command(
                    database, L"select t.NAME, c.NAME, ty.name, c.MAX_LENGTH, c.IS_NULLABLE from sys.TABLES t "
                              L"inner join sys.COLUMNS c on t.OBJECT_ID = c.OBJECT_ID inner join sys.types ty on "
                              L"ty.user_type_id = c.user_type_id order by t.NAME, c.COLUMN_ID");
                dbc::CDbFieldString<0> table, column, type, nullable;
                dbc::CDbFieldInteger<0> maxLength;
                command->BindColumn(table, _bstr_t());
                command->BindColumn(column, _bstr_t());
                command->BindColumn(type, _bstr_t());
                command->BindColumn(maxLength, _bstr_t());
                command->BindColumn(nullable, _bstr_t());
                command->Execute();
                TableInfo current;
                std::vector<std::wstring> currentColumns;
                xml::pnode tableNode;
                while (command->Fetch()) {
                    // The test of the node makes the first row open a table whatever its name is,
                    // since nothing has been collected to compare it with.
                    if (table.GetValue() != current.name || !tableNode.valid()) {
                        // The finished table is stored when the next one begins. On the first row
                        // there is none, and the empty type list keeps a blank record out.
                        if (!current.types.empty()) {
                            tables.push_back(current);
                            columnNames.push_back(currentColumns);
                        }
                        current.Clear();
                        currentColumns.clear();
                        current.name = table.GetValue();
                        tableNode = tablesNode << xml::element(current.name);
                    }
                    current.AddColumn(column.GetValue(), type.GetValue());
                    currentColumns.push_back(column.GetValue().wstr());
                    xml::pnode columnNode = tableNode << xml::element(column.GetValue());
                    columnNode << xml::attribute(L"type") << type.GetValue();
                    columnNode << xml::attribute(L"length") << maxLength.GetValue();
                    columnNode << xml::attribute(L"nullable") << nullable.GetValue();
                }
                // The last table has no following row to trigger its storing, so it is added here.
                // With no tables at all the list stays empty and the file gets no rows.
                if (!current.types.empty()) {
                    tables.push_back(current);
                    columnNames.push_back(currentColumns);
                }
                command->Close();
            }
            trace("OK\n");

            CBackupWriter writer(file);
            trace("Writing BackupInfo...");
            writer.Begin(info);
            trace("OK\n");
            std::wstring const schemaText = document.get_xml_text();
            writer.WriteSchema(as_blob(const_wstring(schemaText.data(), schemaText.size())));

            // The isolation level is set as the first statement of the transaction, before any row
            // is read. The tables are then all read as of one moment, so a row and the row its key
            // refers to agree even while others write.
            database.BeginTransaction();
            transaction = true;
            Run(database, L"set transaction isolation level snapshot");

            trace("Writing data...");
            std::string ansi;
            for (std::size_t t = 0; t < tables.size(); ++t) {
                TableInfo const& table = tables[t];
                std::wstring const tableName = table.name.wstr();
                std::string const ansiTable = AnsiName(tableName, std::wstring(), tableName);
                trace("\t" + ansiTable + "...");
                writer.BeginTable(ansiTable);
                SmartPtr<dbc::CDbCommand> command = Command(
                    database, _bstr_t(L"select ") + table.columns + _bstr_t(L" from ") + _bstr_t(Delimit(tableName)));
                // The fields are bound by reference and filled by each Fetch, so they must not
                // move. Holding them by pointer keeps their addresses fixed however the vector
                // stores its elements.
                std::vector<std::unique_ptr<CValueField>> fields;
                fields.reserve(table.types.size());
                for (int type : table.types) {
                    fields.push_back(MakeField(type));
                    // Bound in the order of the select list, which AddColumn built alongside the
                    // types, so field i, type i and column name i belong together.
                    fields.back()->BindColumn(*command);
                }
                command->Execute();
                while (command->Fetch()) {
                    for (std::size_t i = 0; i < fields.size(); ++i) {
                        CValueField& field = *fields[i];
                        // A null is settled before the switch, so the cases below read a value
                        // that is present.
                        if (field.IsNull()) {
                            writer.WriteNull();
                            continue;
                        }
                        // The casts hold because field i was made by MakeField from this same type
                        // number.
                        switch (table.types[i]) {
                        case dbc::FieldLongInteger:
                            writer.WriteInt64(static_cast<CLongField&>(field).field.GetValue());
                            break;
                        case dbc::FieldDateTime:
                            // Stored as whole seconds, the form AppendLoadTime expects when
                            // Restore reads it back.
                            writer.WriteInt64(static_cast<long long>(static_cast<CDateField&>(field).field.GetValue()));
                            break;
                        case dbc::FieldString:
                        case dbc::FieldText: {
                            std::wstring const text = table.types[i] == dbc::FieldString
                                                          ? static_cast<CStringField&>(field).field.GetValue().wstr()
                                                          : static_cast<CTextField&>(field).field.GetValue().wstr();
                            if (!ToAnsi(text, ansi))
                                throw dbc::CDbException(EGeneric(
                                    {"Action", FormatResourceMessage(150, tableName, columnNames[t][i])},
                                    {"Table", tableName}, {"Column", columnNames[t][i]}));
                            // Empty text is stored as null, and Restore also loads zero-length
                            // text as null, so the file does not keep the two apart.
                            if (ansi.empty())
                                writer.WriteNull();
                            else
                                writer.WriteValue(ansi.data(), static_cast<std::uint32_t>(ansi.size()));
                            break;
                        }
                        case dbc::FieldBlob: {
                            std::string const& bytes = static_cast<CBlobField&>(field).field.GetValue();
                            // Checked before the size is narrowed to 32 bits. Unlike text, an
                            // empty blob is still written as a value and not as null.
                            if (bytes.size() > backup::kMaxValueLength)
                                throw dbc::CDbException(EGeneric({"Action", FormatResourceMessage(151, tableName)},
                                                                 {"Table", tableName}));
                            writer.WriteValue(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
                            break;
                        }
                        }
                    }
                }
                command->Close();
                trace("OK\n");
                writer.EndTable();
            }

            trace("Retreiving identity info...");
            writer.BeginIdentities();
            {
                // LAST_VALUE is null for an identity column that has not yet given out a number;
                // the file records 0 for it.
                SmartPtr<dbc::CDbCommand> command =
                    Command(database, L"select t.NAME, isnull( ic.LAST_VALUE, 0 ) from sys.IDENTITY_COLUMNS ic inner "
                                      L"join sys.TABLES t on t.OBJECT_ID = ic.OBJECT_ID order by t.NAME");
                dbc::CDbFieldString<0> table;
                dbc::CDbFieldLongInteger<0> lastValue;
                command->BindColumn(table, _bstr_t());
                command->BindColumn(lastValue, _bstr_t());
                command->Execute();
                while (command->Fetch()) {
                    std::wstring const name = table.GetValue().wstr();
                    writer.WriteIdentity(AnsiName(name, std::wstring(), name), lastValue.GetValue());
                }
                command->Close();
            }
            trace("OK\n");

            trace("Writing completed BackupInfo...");
            writer.Complete();
            trace("OK\n");
            file.Close();
            // The snapshot only read: ending it changes nothing, and leaves
            // the connection free for the caller.
            transaction = false;
            // The flag is already cleared, so if this rollback throws, the outer handler does not
            // try a second one. The file is complete and closed by then.
            database.RollbackTransaction();
            trace("\n...finished!\n");
        } catch (EGeneric const& e) {
            // On this path Close runs here and again in the outer handler, and perhaps once before
            // the failure too, so it must tolerate being repeated.
            file.Close();
            trace("\nEXCEPTION!\n");
            trace(e.what());
            throw;
        }
    } catch (...) {
        file.Close();
        if (transaction)
            RollbackQuietly(database);
        throw;
    }
}

// ---------------------------------------------------------------------------

void CSqlBackupRestore::Restore(IDatabase& database)
{
    CTrace trace(m_tracePath);
    CFile file;
    // Without a transaction of the caller's, the restore is one: a failure
    // anywhere leaves the database as it was.
    bool own = !database.InTransaction();
    if (own)
        database.BeginTransaction();
    // The handlers are nested as in Backup: the inner one traces the text, the outer one closes
    // the file and undoes the work.
    try {
        try {
            // These lists remember what was switched off so that the same triggers and keys can be
            // switched on after the load.
            std::vector<std::pair<std::wstring, std::wstring>> triggers; // trigger, owner
            std::vector<std::pair<std::wstring, std::wstring>> keys;     // key, table
            std::vector<_bstr_t> identityTables;

            trace("\nDisabling triggers...");
            {
                // Just the enabled triggers are taken, on views and on tables. One that was
                // disabled beforehand is not listed and so stays disabled after the restore.
                SmartPtr<dbc::CDbCommand> command = Command(
                    database, L"select tr.NAME, v.NAME from sys.TRIGGERS tr inner join sys.VIEWS v on tr.PARENT_ID = "
                              L"v.OBJECT_ID where IS_DISABLED = 0 union select tr.NAME, t.NAME from sys.TRIGGERS tr "
                              L"inner join sys.TABLES t on tr.PARENT_ID = t.OBJECT_ID where IS_DISABLED = 0");
                dbc::CDbFieldString<0> trigger, owner;
                command->BindColumn(trigger, _bstr_t());
                command->BindColumn(owner, _bstr_t());
                command->Execute();
                while (command->Fetch()) {
                    std::wstring const t = trigger.GetValue().wstr();
                    std::wstring const o = owner.GetValue().wstr();
                    // Runs while the outer command is still being fetched, so the database must
                    // allow a second command between two fetches. The leading semicolon ends any
                    // statement before it, which T-SQL requires in front of DISABLE TRIGGER.
                    Run(database, L";disable trigger " + Delimit(t) + L" on " + Delimit(o));
                    triggers.emplace_back(t, o);
                }
                command->Close();
            }
            trace(" OK!\n");

            trace("\nDisabling constraints...");
            {
                SmartPtr<dbc::CDbCommand> command =
                    Command(database, L"select t.NAME from sys.IDENTITY_COLUMNS ic inner join sys.TABLES t on "
                                      L"t.OBJECT_ID = ic.OBJECT_ID order by t.NAME");
                dbc::CDbFieldString<0> table;
                command->BindColumn(table, _bstr_t());
                command->Execute();
                while (command->Fetch())
                    identityTables.push_back(table.GetValue());
                command->Close();
            }
            {
                // Tables are emptied and filled one by one in the file's order, which need not put
                // a referenced table before those that refer to it. With the keys active, a delete
                // or a load could fail halfway.
                SmartPtr<dbc::CDbCommand> command =
                    Command(database, L"select t.NAME, fk.NAME from sys.FOREIGN_KEYS fk inner join sys.TABLES t on "
                                      L"fk.PARENT_OBJECT_ID = t.OBJECT_ID order by t.NAME, fk.NAME");
                dbc::CDbFieldString<0> table, key;
                command->BindColumn(table, _bstr_t());
                command->BindColumn(key, _bstr_t());
                command->Execute();
                while (command->Fetch()) {
                    std::wstring const t = table.GetValue().wstr();
                    std::wstring const k = key.GetValue().wstr();
                    Run(database, L"alter table " + Delimit(t) + L" nocheck constraint " + Delimit(k));
                    keys.emplace_back(k, t);
                }
                command->Close();
            }
            trace(" OK!\n");

            // Opened after the triggers and keys were switched off, so a missing file already has
            // changes to undo: the rollback below does it when the transaction is ours, otherwise
            // that is left to the caller.
            if (!file.OpenExisting(m_backupPath))
                backup::ThrowFileError(backup::MsgOpenFailed);
            CBackupReader reader(file);
            reader.Start();

            std::string ansiName;
            std::vector<unsigned char> buffer;
            while (reader.NextTable(ansiName)) {
                trace(ansiName + "...");
                std::wstring const tableName = FromAnsi(ansiName.data(), ansiName.size());
                std::wstring columns, markers;
                std::vector<int> types;
                {
                    // The columns come from the target database and not from the file's schema.
                    // Values are then matched by position, so the table must have the same columns
                    // in the same COLUMN_ID order, with types of the same stored form, as when the
                    // backup was made.
                    SmartPtr<dbc::CDbCommand> command = Command(
                        database, L"select c.NAME, ty.NAME from sys.TABLES t inner join sys.COLUMNS c on t.OBJECT_ID "
                                  L"= c.OBJECT_ID inner join sys.TYPES ty on ty.USER_TYPE_ID = c.USER_TYPE_ID where "
                                  L"t.NAME = ? order by t.NAME, c.COLUMN_ID");
                    command->AddParameter(_bstr_t(tableName));
                    dbc::CDbFieldString<1> column, type;
                    command->BindColumn(column, _bstr_t());
                    command->BindColumn(type, _bstr_t());
                    command->Execute();
                    while (command->Fetch()) {
                        if (!types.empty()) {
                            columns += L",";
                            markers += L",";
                        }
                        columns += Delimit(column.GetValue().wstr());
                        markers += L"?";
                        types.push_back(GetFieldType(type.GetValue()));
                    }
                    command->Close();
                }
                // A table the database does not have is passed over. Its rows must still be
                // skipped in the file, or the reader would not stand at the next table.
                if (types.empty()) {
                    trace(" not found!");
                    reader.SkipTable();
                    continue;
                }

                std::wstring const delimited = Delimit(tableName);
                // Tables that the file does not name are not emptied and keep their rows.
                Run(database, L"delete from " + delimited);
                bool identity = false;
                for (_bstr_t const& name : identityTables)
                    if (name == _bstr_t(tableName))
                        identity = true;
                // Lets the load supply the identity column's own values. SQL Server allows this
                // for one table at a time in a session, so it is switched off again before the
                // next table.
                if (identity)
                    Run(database, L"set identity_insert " + delimited + L" on");

                // The rows go in one bulk load: a statement per row would cost
                // a round trip each, and inside a transaction a savepoint each.
                std::unique_ptr<IDatabase::ILoad> load =
                    database.BeginLoad(L"copy " + delimited + L"( " + columns + L" ) from stdin");
                std::string rows;
                while (reader.HasMoreRows()) {
                    // One value must be read for each column, nulls included, or the reader falls
                    // out of step with the rows. The values 7, null and "a", tab, "b" become 7, a
                    // tab, \N, a tab, then a\tb with the inner tab as two characters, and a
                    // newline.
                    for (std::size_t i = 0; i < types.size(); ++i) {
                        if (i)
                            rows += '\t';
                        std::uint32_t length = 0;
                        if (!reader.ReadValue(buffer, length)) {
                            // Written directly and not through AppendLoadEscaped, which would
                            // double the backslash and turn COPY's null marker into text.
                            rows += "\\N";
                            continue;
                        }
                        switch (types[i]) {
                        case dbc::FieldLongInteger:
                            rows += std::to_string(backup::DecodeInteger(buffer.data(), length));
                            break;
                        case dbc::FieldDateTime:
                            // The column index is passed along just to name the column in the
                            // error.
                            AppendLoadTime(rows, backup::DecodeInteger(buffer.data(), length), i);
                            break;
                        case dbc::FieldString:
                        case dbc::FieldText: {
                            // The length returned by ReadValue bounds the value; the buffer itself
                            // is reused from one value to the next.
                            std::wstring const text = FromAnsi(reinterpret_cast<char const*>(buffer.data()), length);
                            if (text.empty())
                                rows += "\\N";
                            else
                                AppendLoadText(rows, text);
                            break;
                        }
                        case dbc::FieldBlob:
                            AppendLoadBytes(rows, buffer.data(), length);
                            break;
                        }
                    }
                    rows += '\n';
                    // Tested after a complete row, so a piece does not end inside one. The text
                    // held in memory can therefore pass the limit by up to one row: a single large
                    // blob goes out in one piece with its row.
                    if (rows.size() >= kLoadPiece) {
                        load->Put(rows);
                        rows.clear();
                    }
                }
                // Sends what is left. This may be an empty string, when the table has no rows or
                // the last row filled a piece, so Put has to accept that.
                load->Put(rows);
                // The copy must be ended before the next statement, as the connection takes no
                // other command while a COPY is running. If an exception comes first, the load is
                // destroyed without Finish.
                load->Finish();
                if (identity)
                    Run(database, L"set identity_insert " + delimited + L" off");
                trace(" OK!\n");
            }
            file.Close();

            trace("\nEnabling constraints...");
            // Waits until every table of the file is loaded, because a referenced table may come
            // later in the file than the one that refers to it.
            for (auto const& [key, table] : keys)
                Run(database, L"alter table " + Delimit(table) + L" check constraint " + Delimit(key));
            trace(" OK!\n");

            trace("\nEnabling triggers...");
            // Comes after the loads, so that these triggers do not run for the rows being put
            // back.
            for (auto const& [trigger, owner] : triggers)
                Run(database, L";enable trigger " + Delimit(trigger) + L" on " + Delimit(owner));
            trace(" OK!\n");

            if (own) {
                // Cleared before the commit, so a commit that throws is not followed by a rollback
                // of the same transaction.
                own = false;
                database.CommitTransaction();
            }
            trace("\n...finished!\n");
        } catch (EGeneric const& e) {
            file.Close();
            trace("\nEXCEPTION!\n");
            trace(e.what());
            throw;
        }
    } catch (...) {
        file.Close();
        // In a transaction of the caller's nothing is rolled back here. The exception goes on, and
        // the caller decides about the changes made so far.
        if (own)
            RollbackQuietly(database);
        throw;
    }
}

// ---------------------------------------------------------------------------

namespace {

class CToolsLoad : public CSqlBackupRestore::IDatabase::ILoad {
public:
    // The copy is held as a member, so dropping the load without Finish destroys the copy along
    // with it.
    CToolsLoad(CSqlConnection& connection, _bstr_t const& statement) : m_copy(connection, statement) {}
    void Put(std::string const& rows) override { m_copy.Put(rows.data(), rows.size()); }
    void Finish() override { m_copy.Finish(); }

private:
    CSqlCopyIn m_copy;
};

// The administration object as the database of the two operations.
class CToolsDatabase : public CSqlBackupRestore::IDatabase {
public:
    // Owns neither the tools nor the connection; both must outlive it. The overloads below build
    // one on the stack for a single call.
    CToolsDatabase(CDbToolsMSSQL& tools, dbc::CDbConnection* connection) : m_tools(tools), m_connection(connection) {}

    // Commands go straight to the connection, while transactions go through the tools object. The
    // caller takes over the returned pointer, as Command does.
    dbc::CDbCommand* CreateCommand(_bstr_t const& text) override { return m_connection->CreateCommand(text); }
    void BeginTransaction() override { m_tools.BeginTransaction(); }
    void CommitTransaction() override { m_tools.CommitTransaction(); }
    void RollbackTransaction() override { m_tools.RollbackTransaction(); }
    bool InTransaction() override
    {
        // A connection of another class answers false, so Restore would begin a transaction of its
        // own on it.
        auto* connection = dynamic_cast<CMSConnection*>(m_connection);
        return connection && connection->GetSqlConnection().InTransaction();
    }
    std::wstring GetServerVersion() override { return m_tools.GetServerVersion(); }
    std::wstring GetCurrentUser() override { return m_tools.GetCurrentUser().wstr(); }
    std::unique_ptr<ILoad> BeginLoad(std::wstring const& statement) override
    {
        // Bulk loading needs the underlying CSqlConnection, so another class of connection is
        // refused here, at the first table to be loaded, and Restore then rolls back its own
        // transaction.
        auto* connection = dynamic_cast<CMSConnection*>(m_connection);
        if (!connection)
            throw dbc::CDbLibraryException(dbc::LibError::NotSupported);
        return std::make_unique<CToolsLoad>(connection->GetSqlConnection(), _bstr_t(statement));
    }

private:
    CDbToolsMSSQL& m_tools;
    dbc::CDbConnection* m_connection;
};

} // namespace

void CSqlBackupRestore::Backup(CDbToolsMSSQL* tools, std::string& info)
{
    // The pointer is dereferenced without a test, so the caller must pass an existing object, and
    // its connection must last for the whole call.
    CToolsDatabase database(*tools, tools->GetConnection());
    Backup(database, info);
}

void CSqlBackupRestore::Restore(CDbToolsMSSQL* tools)
{
    // The same condition holds as for Backup: the tools object must exist, and its connection must
    // stay in place until the restore returns.
    CToolsDatabase database(*tools, tools->GetConnection());
    Restore(database);
}
