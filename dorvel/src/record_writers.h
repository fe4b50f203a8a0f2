#pragma once
// The event-log list and the writers of event and alert records. A writer
// builds its procedure call from the record metadata once, prepares one
// command with every parameter bound, and per record only copies the values
// into the bound fields and executes.

#include <cstdint>
#include <string>
#include <vector>

#include "dbc/dbc.h"
#include "dorvel/metadata_statements.h"
#include "dorvel/db_connection.h"
#include "dorvel/sql_values.h"
#include "dorvel/stores.h"

namespace Dorvel {

namespace detail {
// The record fields a writer knows, by long and short name, and the place
// of each among the parameters after the fixed ones (0 to 17).
sql_genarate_helper::IParamNameMap const& RecordFieldNames();
// A writer's call: the fixed beginning, the field markers after a comma
// when there are any, and the end.
std::wstring CallText(wchar_t const* prefix, std::wstring const& markers, wchar_t const* suffix);
// The rows of a parameters document of the plain form this system's writers
// make, as the JSON array of [order, type, value] arrays that the server
// would read from it; false for any other text (the server reads it then).
bool PlainParameterRows(std::wstring const& document, std::wstring& rows);
} // namespace detail

class CEventLogBase : public IEventLog, public CDBObject {
public:
    TEventLogs GetLogs() override;
    void AddEventLog(ULONG logType, std::wstring const& logName) override;

protected:
    CEventLogBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, std::wstring addText);

private:
    std::wstring const m_addText;
};

class CEventLogMSSQL final : public CEventLogBase {
public:
    CEventLogMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
};

class CEventLogOracle final : public CEventLogBase {
public:
    CEventLogOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
};

// Inside a transaction of its connection the event writer holds records back
// and writes them many to a statement (the many-record form of its
// procedure, when the leaf has one): a statement per record would cost a
// round trip and a savepoint each. The transaction's end, the writer's
// release, GetEventLogRecId and a full batch write them; a failure there
// leaves the transaction uncommittable. Outside a transaction each record
// is written at once.
class CEventLogRecBase : public IEventLogRec, public CDBObject, private IPendingWrites {
public:
    ~CEventLogRecBase() override;
    CEventLogRecBase(CEventLogRecBase const&) = delete;
    CEventLogRecBase& operator=(CEventLogRecBase const&) = delete;

    void AddEventLogRec(std::int32_t clientId, std::int32_t logType, SmartPtr<ILogRecord> const& record) override;
    std::int64_t GetEventLogRecId() override;

    std::wstring const& Text() const noexcept { return m_text; }

protected:
    CEventLogRecBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
    // Builds the text from the metadata with the builder, traces it, creates
    // the command and binds it.
    // batchText: the many-record call ("{ call p( ?, ? ) }": the record id,
    // the records), or null for none.
    void Prepare(TMetaData const& metaData, sql_genarate_helper::CMetaData2InsertSQL& builder,
                 wchar_t const* prefix, wchar_t const* suffix, wchar_t const* batchText = nullptr);

private:
    void BindParams();
    // The bound values as one record of the batch; false when one of them
    // has no faithful form there (it then goes alone, as outside a batch).
    bool AppendToBatch();
    void FlushPending() override;
    void DropPending() noexcept override;
    // Writes the held records; Flush as a catch site of its own.
    void WriteHeld();
    void Flush();

    SmartPtr<dbc::CDbCommand> m_command;
    dbc::CDbFieldLongInteger<0> m_recordId;
    dbc::CDbFieldInteger<0> m_clientId;
    dbc::CDbFieldInteger<0> m_logType;
    std::vector<SmartPtr<sql_genarate_helper::IParamValue>> m_params;
    std::vector<std::int32_t> m_types; // the type code of each holder
    std::wstring m_text;

    std::wstring m_batchText;
    SmartPtr<dbc::CDbCommand> m_batchCommand;
    dbc::CDbFieldText<0> m_batchRecords;
    std::wstring m_batch; // "[" and the held records, comma-separated
    std::size_t m_held = 0;
};

class CEventLogRecMSSQL final : public CEventLogRecBase {
public:
    CEventLogRecMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TMetaData const& metaData);
};

class CEventLogRecOracle final : public CEventLogRecBase {
public:
    CEventLogRecOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TMetaData const& metaData);
};

class CUaLogRecBase : public IUaLogRec, public CDBObject {
public:
    ~CUaLogRecBase() override;
    CUaLogRecBase(CUaLogRecBase const&) = delete;
    CUaLogRecBase& operator=(CUaLogRecBase const&) = delete;

    std::int64_t AddUaLogRec(std::int32_t clientId, std::int32_t logType, std::wstring const& text,
                             SmartPtr<ILogRecord> const& record) override;

    std::wstring const& Text() const noexcept { return m_text; }

protected:
    CUaLogRecBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
    void Prepare(TMetaData const& metaData, sql_genarate_helper::CMetaData2InsertSQL& builder,
                 wchar_t const* prefix, wchar_t const* suffix);

private:
    void BindParams();

    SmartPtr<dbc::CDbCommand> m_command;
    dbc::CDbFieldInteger<0> m_result;
    dbc::CDbFieldInteger<0> m_clientId;
    dbc::CDbFieldInteger<0> m_logType;
    dbc::CDbFieldString<0> m_textArgument;
    std::vector<SmartPtr<sql_genarate_helper::IParamValue>> m_params;
    std::wstring m_text;
};

class CUaLogRecMSSQL final : public CUaLogRecBase {
public:
    CUaLogRecMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TMetaData const& metaData);
};

class CUaLogRecOracle final : public CUaLogRecBase {
public:
    CUaLogRecOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TMetaData const& metaData);
};

} // namespace Dorvel
