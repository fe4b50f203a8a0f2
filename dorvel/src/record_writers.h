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

class CEventLogRecBase : public IEventLogRec, public CDBObject {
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
    void Prepare(TMetaData const& metaData, sql_genarate_helper::CMetaData2InsertSQL& builder,
                 wchar_t const* prefix, wchar_t const* suffix);

private:
    void BindParams();

    SmartPtr<dbc::CDbCommand> m_command;
    dbc::CDbFieldLongInteger<0> m_recordId;
    dbc::CDbFieldInteger<0> m_clientId;
    dbc::CDbFieldInteger<0> m_logType;
    std::vector<SmartPtr<sql_genarate_helper::IParamValue>> m_params;
    std::wstring m_text;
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
