#include "dorvel/log_rec_set.h"

#include <exception>
#include <utility>

#include "dorvel/metadata_statements.h"
#include "dorvel/request_translation.h"
#include "ko/strings.h"
#include "lost_connection.h"
#include "parameters_document.h"
#include "platform/com.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Dorvel {

CLogRecSet::CLogRecSet(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, bool alertLog)
    : CDBObject(connection, std::move(trace)), m_alertLog(alertLog)
{
}

CLogRecSet::~CLogRecSet() = default;

void CLogRecSet::CreateMSSQLText(SmartPtr<TRequest> request, TMetaData const& metaData,
                                 sql_genarate_helper::IColumnNameMap const& map, std::wstring const& from)
{
    try {
        sql_genarate_helper::CReq2MSSQL translation;
        translation.Translate(std::move(request), map);
        sql_genarate_helper::CMetaData2Select select(metaData, map, false);
        std::wstring tail = from;
        if (!translation.condition.empty())
            tail += L" where " + translation.condition;
        if (!translation.order.empty())
            tail += L" order by " + translation.order;
        m_text = L"select " + translation.limit + L" " + select.columnsText + L" from " + tail;
        WriteTrace(L"[Dorvel::CLogRecSet::CreateMSSQLText] %s\n", m_text.c_str());
        m_params = std::move(translation.params);
        m_columns = std::move(select.columns);
        m_parametersPosition = select.parametersPosition;
        m_confirmationPosition = select.confirmationPosition;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSet::CreateMSSQLText] ", "Dorvel::CLogRecSet::CreateMSSQLText")
}

void CLogRecSet::CreateOracleText(SmartPtr<TRequest> request, TMetaData const& metaData,
                                  sql_genarate_helper::IColumnNameMap const& map, std::wstring const& from)
{
    try {
        sql_genarate_helper::CReq2OracleSQL translation;
        translation.Translate(std::move(request), map);
        sql_genarate_helper::CMetaData2Select select(metaData, map, false);
        std::wstring tail = from;
        if (!translation.condition.empty())
            tail += L" where " + translation.condition;
        if (!translation.order.empty())
            tail += L" order by " + translation.order;
        // The order applies inside, the limit outside.
        if (translation.limit.empty())
            m_text = L"select " + select.columnsText + L" from " + tail;
        else
            m_text = L"select " + select.columnsText + L" from (select * from " + tail + L") where " + translation.limit;
        WriteTrace(L"[Dorvel::CLogRecSet::CreateOracleText] %s\n", m_text.c_str());
        m_params = std::move(translation.params);
        m_columns = std::move(select.columns);
        m_parametersPosition = select.parametersPosition;
        m_confirmationPosition = select.confirmationPosition;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSet::CreateOracleText] ", "Dorvel::CLogRecSet::CreateOracleText")
}

void CLogRecSet::Open()
{
    try {
        m_command = SmartPtr<dbc::CDbCommand>(Connection()->GetDbConnection()->CreateCommand(_bstr_t(m_text.c_str())));
        BindParams();
        BindColumns();
        m_command->Execute();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSet::Open] ", "Dorvel::CLogRecSet::Open")
}

void CLogRecSet::BindParams()
{
    try {
        for (auto const& param : m_params)
            param->Bind(m_command);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSet::BindParams] ", "Dorvel::CLogRecSet::BindParams")
}

void CLogRecSet::BindColumns()
{
    try {
        for (auto const& column : m_columns)
            column->Bind(m_command);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSet::BindColumns] ", "Dorvel::CLogRecSet::BindColumns")
}

void CLogRecSet::Close()
{
    try {
        if (m_command) {
            m_command->Close();
            m_command = SmartPtr<dbc::CDbCommand>();
        }
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSet::Close] ", "Dorvel::CLogRecSet::Close")
}

bool CLogRecSet::GetCurrent(CRecord& record)
{
    try {
        if (!m_command || !m_command->Fetch())
            return false;
        record.elements.clear();
        ko::CoInitializeEx com;
        for (std::size_t i = 0; i < m_columns.size(); ++i) {
            _value_t value = m_columns[i]->GetValue();
            if (m_parametersPosition >= 0 && static_cast<std::size_t>(m_parametersPosition) == i)
                value = Value2Params(value);
            record.elements.emplace_back(new CRecord::CElement(std::move(value)));
        }
        return true;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSet::GetCurrent] ", "Dorvel::CLogRecSet::GetCurrent")
}

_value_t CLogRecSet::Value2Params(_value_t const& value)
{
    try {
        return detail::ParametersFromDocument(value, true);
    } catch (std::exception const& e) {
        WriteTraceEx("[Dorvel::CLogRecSet::Value2Params] ", e);
    } catch (_com_error const& e) {
        WriteTrace(qe::ITraceService::Exception, L"[Dorvel::CLogRecSet::Value2Params] %s\n", e.ErrorMessage().c_str());
    }
    return _value_t();
}

void CLogRecSet::ReplaceColumns(CRecord& currentRecord, SmartPtr<CRecord::CElement> element, std::size_t first,
                                std::size_t count)
{
    std::size_t const size = currentRecord.elements.size();
    if (first >= size || count > size - first)
        qe::Guard::ThrowArgumentException(L"currentRecord", QE_THROW_PLACE("Dorvel::CLogRecSet::ReplaceColumns"));
    auto& elements = currentRecord.elements;
    auto const at = elements.begin() + static_cast<std::ptrdiff_t>(first);
    auto const end = elements.erase(at, at + static_cast<std::ptrdiff_t>(count));
    elements.insert(end, std::move(element));
}

} // namespace Dorvel
