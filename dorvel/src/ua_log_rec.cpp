// The alert-record writer: one "pi_ua2" call per record, with the caller's
// text and the new record's id handed back.

#include <utility>

#include "lost_connection.h"
#include "record_writers.h"

namespace Dorvel {

namespace {
constexpr ULONG kUaLogRecInput = 1;
constexpr ULONG kUaLogRecInputOutput = 3;
} // namespace

CUaLogRecBase::CUaLogRecBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
    m_result.SetValue(0);
    m_textArgument.SetValue(_bstr_t(L""));
}

// The command points at the fields: it goes first.
CUaLogRecBase::~CUaLogRecBase() { m_command = SmartPtr<dbc::CDbCommand>(); }

void CUaLogRecBase::Prepare(TMetaData const& metaData, sql_genarate_helper::CMetaData2InsertSQL& builder,
                            wchar_t const* prefix, wchar_t const* suffix)
{
    builder.Parse(metaData, detail::RecordFieldNames(), 4);
    m_text = detail::CallText(prefix, builder.text, suffix);
    m_params = builder.params;
    WriteTrace(qe::ITraceService::Information, L"%s\n", m_text.c_str());
    m_command = SmartPtr<dbc::CDbCommand>(Connection()->GetDbConnection()->CreateCommand(_bstr_t(m_text.c_str())));
    BindParams();
}

void CUaLogRecBase::BindParams()
{
    try {
        m_command->BindParameter(m_result, kUaLogRecInputOutput);
        m_command->BindParameter(m_clientId, kUaLogRecInput);
        m_command->BindParameter(m_logType, kUaLogRecInput);
        m_command->BindParameter(m_textArgument, kUaLogRecInput);
        for (SmartPtr<sql_genarate_helper::IParamValue> const& param : m_params)
            param->Bind(m_command);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaLogRecBase::BindParams] ", "Dorvel::CUaLogRecBase::BindParams")
}

std::int64_t CUaLogRecBase::AddUaLogRec(std::int32_t clientId, std::int32_t logType, std::wstring const& text,
                                        SmartPtr<ILogRecord> const& record)
{
    try {
        m_clientId.SetValue(clientId);
        m_logType.SetValue(logType);
        // Made from the whole string, so an empty text goes out empty, not NULL.
        m_textArgument.SetValue(_bstr_t(std::wstring_view(text)));
        for (SmartPtr<sql_genarate_helper::IParamValue> const& param : m_params)
            param->SetFromRecord(record);
        m_command->Execute();
        return static_cast<std::int64_t>(static_cast<std::int32_t>(m_result.GetValue()));
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaLogRecBase::AddUaLogRec] ", "Dorvel::CUaLogRecBase::AddUaLogRec")
}

CUaLogRecMSSQL::CUaLogRecMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TMetaData const& metaData)
    : CUaLogRecBase(connection, std::move(trace))
{
    try {
        sql_genarate_helper::CMetaData2InsertMSSQL builder;
        Prepare(metaData, builder, L"{ call pi_ua2( ?,?,?,?", L") }");
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaLogRecMSSQL::CUaLogRecMSSQL] ", "Dorvel::CUaLogRecMSSQL::CUaLogRecMSSQL")
}

CUaLogRecOracle::CUaLogRecOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                 TMetaData const& metaData)
    : CUaLogRecBase(connection, std::move(trace))
{
    try {
        sql_genarate_helper::CMetaData2InsertOracle builder;
        Prepare(metaData, builder, L"begin pi_ua2 (:1,:2,:3,:4", L"); end;");
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaLogRecOracle::CUaLogRecOracle] ",
                                "Dorvel::CUaLogRecOracle::CUaLogRecOracle")
}

} // namespace Dorvel
