// The event-record writer, and the field places both record writers use.

#include <utility>

#include "column_name_maps.h"
#include "lost_connection.h"
#include "record_writers.h"

namespace Dorvel {

namespace {

constexpr ULONG kEventLogRecInput = 1;
constexpr ULONG kEventLogRecInputOutput = 3;

} // namespace

namespace detail {
sql_genarate_helper::IParamNameMap const& RecordFieldNames()
{
    static CParamNameMap const map; // never changed once built
    return map;
}

std::wstring CallText(wchar_t const* prefix, std::wstring const& markers, wchar_t const* suffix)
{
    std::wstring text = prefix;
    if (!markers.empty())
        text += L",";
    return text + markers + suffix;
}
} // namespace detail

CEventLogRecBase::CEventLogRecBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
    m_recordId.SetValue(0);
}

// The command points at the fields: it goes first.
CEventLogRecBase::~CEventLogRecBase() { m_command = SmartPtr<dbc::CDbCommand>(); }

void CEventLogRecBase::Prepare(TMetaData const& metaData, sql_genarate_helper::CMetaData2InsertSQL& builder,
                               wchar_t const* prefix, wchar_t const* suffix)
{
    builder.Parse(metaData, detail::RecordFieldNames(), 3);
    m_text = detail::CallText(prefix, builder.text, suffix);
    m_params = builder.params;
    WriteTrace(qe::ITraceService::Information, L"%s\n", m_text.c_str());
    m_command = SmartPtr<dbc::CDbCommand>(Connection()->GetDbConnection()->CreateCommand(_bstr_t(m_text.c_str())));
    BindParams();
}

void CEventLogRecBase::BindParams()
{
    try {
        m_command->BindParameter(m_recordId, kEventLogRecInputOutput);
        m_command->BindParameter(m_clientId, kEventLogRecInput);
        m_command->BindParameter(m_logType, kEventLogRecInput);
        for (SmartPtr<sql_genarate_helper::IParamValue> const& param : m_params)
            param->Bind(m_command);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CEventLogRecBase::BindParams] ", "Dorvel::CEventLogRecBase::BindParams")
}

void CEventLogRecBase::AddEventLogRec(std::int32_t clientId, std::int32_t logType, SmartPtr<ILogRecord> const& record)
{
    try {
        m_clientId.SetValue(clientId);
        m_logType.SetValue(logType);
        for (SmartPtr<sql_genarate_helper::IParamValue> const& param : m_params)
            param->SetFromRecord(record);
        m_command->Execute();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CEventLogRecBase::AddEventLogRec] ",
                                "Dorvel::CEventLogRecBase::AddEventLogRec")
}

std::int64_t CEventLogRecBase::GetEventLogRecId() { return m_recordId.GetValue(); }

CEventLogRecMSSQL::CEventLogRecMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                     TMetaData const& metaData)
    : CEventLogRecBase(connection, std::move(trace))
{
    try {
        sql_genarate_helper::CMetaData2InsertMSSQL builder;
        Prepare(metaData, builder, L"{ call pi_eventlogrec2( ?,?,?", L") }");
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CEventLogRecMSSQL::CEventLogRecMSSQL] ",
                                "Dorvel::CEventLogRecMSSQL::CEventLogRecMSSQL")
}

CEventLogRecOracle::CEventLogRecOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                       TMetaData const& metaData)
    : CEventLogRecBase(connection, std::move(trace))
{
    try {
        sql_genarate_helper::CMetaData2InsertOracle builder;
        Prepare(metaData, builder, L"begin pi_eventlogrec (:1,:2, :3", L"); end;");
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CEventLogRecOracle::CEventLogRecOracle] ",
                                "Dorvel::CEventLogRecOracle::CEventLogRecOracle")
}

} // namespace Dorvel
