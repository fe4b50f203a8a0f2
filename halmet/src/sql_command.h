#pragma once
// The OLE DB command: one statement on the session of a CSqlConnection, with
// the caller's typed fields bound as parameters (in marker order) and as
// result columns (by name, case-sensitive, or by position). A name the result
// does not hold binds ordinal 0, which the rowset refuses at the first Fetch
// (CSqlException); the statement has run by then, as on the server it would
// have. The statement text is given once and traced as the caller wrote it.
//
// Used by one thread at a time, the thread that owns its connection.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbc/fields.h"
#include "oledb.h"
#include "platform/bstr.h"
#include "platform/types.h"
#include "sql_field.h"

class TDebugStream;
class CSqlConnection;

namespace halmet {

// One statement line of the trace: prefix, text, " {", the parameters, "}"
// and a line feed, written as one record under the stream's lock. Values of
// secret parameters (secretParameters, by 0-based position) are written as
// "******".
void WriteStatementTrace(TDebugStream& stream, std::string const& prefix, _bstr_t const& text,
                         std::vector<std::unique_ptr<ISqlField>> const& parameters,
                         std::vector<bool> const& secretParameters);

// The positions of the parameters that carry a secret in a statement: the
// values of login statements (passwords) never reach a trace.
std::vector<bool> SecretParameters(_bstr_t const& text, std::size_t parameterCount);

} // namespace halmet

class CSqlCommand {
public:
    CSqlCommand() = default;
    CSqlCommand(CSqlCommand const&) = delete;
    CSqlCommand& operator=(CSqlCommand const&) = delete;
    virtual ~CSqlCommand();

    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldUnsignedInteger, 0>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldUnsignedInteger, 1>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldText, 0>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldText, 1>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldString, 0>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldString, 1>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldLongInteger, 0>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldLongInteger, 1>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldInteger, 0>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldInteger, 1>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldDateTime, 0>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldDateTime, 1>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldBoolean, 0>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldBoolean, 1>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldBlobStream, 0>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldBlobStream, 1>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldBlob, 0>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldBlob, 1>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldBinary, 0>& holder, _bstr_t const& name) = 0;
    virtual void BindColumn(dbc::CDbFieldValue<dbc::FieldBinary, 1>& holder, _bstr_t const& name) = 0;

    // Direction: 1 input, the bit 2 output.
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldUnsignedInteger, 0>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldUnsignedInteger, 1>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldText, 0>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldText, 1>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldString, 0>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldString, 1>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldLongInteger, 0>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldLongInteger, 1>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldInteger, 0>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldInteger, 1>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldDateTime, 0>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldDateTime, 1>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldBoolean, 0>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldBoolean, 1>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldBlobStream, 0>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldBlobStream, 1>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldBlob, 0>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldBlob, 1>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldBinary, 0>& holder, ULONG direction) = 0;
    virtual void BindParameter(dbc::CDbFieldValue<dbc::FieldBinary, 1>& holder, ULONG direction) = 0;

    // Once, right after construction, on a connected connection that outlives
    // the command (the caller keeps it alive).
    void Create(CSqlConnection* connection, _bstr_t const& text);
    // The first result's affected-row count, the low 32 bits of the
    // provider's count (-1 when unknown).
    int Execute();
    bool Fetch();
    bool NextResult();
    // The message of the current result, then of each further one. A result
    // without an error object gives an empty text.
    void GetResultMessage(std::wstring& message);
    int GetColumnAsInteger(int position);
    _bstr_t GetColumnText(int position);
    // Releases everything; the command can then only be destroyed.
    void Close();

    _bstr_t const& GetText() const noexcept { return m_text; }

protected:
    void AddColumn(std::unique_ptr<halmet::ISqlField> binding);
    void AddParameter(std::unique_ptr<halmet::ISqlField> binding);

private:
    // The bindings of a list with their slot offsets; the buffer size.
    std::uint64_t BuildBindings(std::vector<std::unique_ptr<halmet::ISqlField>> const& list,
                                std::vector<DBBINDING>& out, bool byName);
    void CreateCommandObject();
    void ReleaseRowset();
    void FreeColumnBindings();
    HRESULT NextRowset(DBROWCOUNT* rowsAffected);
    void ResolveColumnNames();

    std::vector<std::unique_ptr<halmet::ISqlField>> m_columns;
    std::vector<std::unique_ptr<halmet::ISqlField>> m_parameters;
    _bstr_t m_text;
    std::uint64_t m_rowSize = 0;
    CSqlConnection* m_connection = nullptr;
    std::vector<DBBINDING> m_columnBindings;
    std::vector<DBOBJECT*> m_columnObjects; // the storage-object descriptions of m_columnBindings
    ICommand* m_command = nullptr;
    std::unique_ptr<std::uint64_t[]> m_rowBuffer; // 8-aligned
    IRowset* m_rowset = nullptr;
    IMultipleResults* m_results = nullptr;
    HACCESSOR m_rowAccessor = 0;
    HROW m_row = 0;
    // Names could not be looked up at Execute (its first result had no
    // rows): they are, against the first rowset a Fetch reaches.
    bool m_namesPending = false;
    std::vector<bool> m_secretParameters;
};

class CMsSqlCommand : public CSqlCommand {
public:
    void BindColumn(dbc::CDbFieldValue<dbc::FieldUnsignedInteger, 0>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldUnsignedInteger, 1>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldText, 0>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldText, 1>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldString, 0>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldString, 1>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldLongInteger, 0>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldLongInteger, 1>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldInteger, 0>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldInteger, 1>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldDateTime, 0>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldDateTime, 1>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldBoolean, 0>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldBoolean, 1>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldBlobStream, 0>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldBlobStream, 1>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldBlob, 0>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldBlob, 1>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldBinary, 0>& holder, _bstr_t const& name) override;
    void BindColumn(dbc::CDbFieldValue<dbc::FieldBinary, 1>& holder, _bstr_t const& name) override;

    void BindParameter(dbc::CDbFieldValue<dbc::FieldUnsignedInteger, 0>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldUnsignedInteger, 1>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldText, 0>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldText, 1>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldString, 0>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldString, 1>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldLongInteger, 0>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldLongInteger, 1>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldInteger, 0>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldInteger, 1>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldDateTime, 0>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldDateTime, 1>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldBoolean, 0>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldBoolean, 1>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldBlobStream, 0>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldBlobStream, 1>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldBlob, 0>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldBlob, 1>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldBinary, 0>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldBinary, 1>& holder, ULONG direction) override;
};

// Binds string parameters as wide text carried inside the buffer.
class CMsSqlCeCommand : public CMsSqlCommand {
public:
    using CMsSqlCommand::BindParameter;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldString, 0>& holder, ULONG direction) override;
    void BindParameter(dbc::CDbFieldValue<dbc::FieldString, 1>& holder, ULONG direction) override;
};
