#include "archive_core.h"

#include <exception>
#include <utility>

#include "dorvel/message_ids.h"
#include "dorvel/metadata_statements.h"
#include "dorvel/replacement_string.h"
#include "ko/strings.h"
#include "parameters_document.h"
#include "lost_connection.h"
#include "platform/catch_all.h"
#include "platform/com.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "tiberan/log_values.h"

namespace Dorvel {

using sql_genarate_helper::CMetaData2Select;
using sql_genarate_helper::IColumnNameMap;

namespace {

SmartPtr<CRecord::CElement> NullElement() { return SmartPtr<CRecord::CElement>(new CRecord::CElement()); }

SmartPtr<CRecord::CElement> ObjectsElement(TObjectList const& objects)
{
    return SmartPtr<CRecord::CElement>(new CRecord::CElement(objects));
}

bool HoldsValue(_value_t const& value) { return sql_genarate_helper::detail::HoldsValue(value); }

std::wstring TextOr(_value_t const& value)
{
    return HoldsValue(value) ? static_cast<std::wstring>(value) : std::wstring();
}

} // namespace

CLogRecSetArchCore::CLogRecSetArchCore(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
}

CLogRecSetArchCore::~CLogRecSetArchCore()
{
    try {
        CloseRecordSet();
    } catch (std::exception const& e) {
        WriteTraceEx("[Dorvel::CLogRecSetArchCore::~CLogRecSetArchCore] ", e);
    }
    VELIX_CATCH_EVERYTHING
    {
        WriteTrace(qe::ITraceService::Error, L"[Dorvel::CLogRecSetArchCore::~CLogRecSetArchCore] unknown exception\n");
    }
}

void CLogRecSetArchCore::BuildText(TMetaData const& metaData, IColumnNameMap const& map, std::wstring const& keyColumn,
                                   std::wstring const& view, bool oracle)
{
    // Oracle reads the parameters from their table, so they have no column;
    // their position still says where their element goes.
    CMetaData2Select select(metaData, map, oracle);
    std::wstring const separator = select.columnsText.empty() ? L"" : L",";
    std::wstring const markers = oracle ? L" where clientid = :1 and logtype = :2 and timegenerated <= :3 and "
                                        : L" where clientid = ? and logtype = ? and timegenerated <= ? and ";
    m_text = L"select " + keyColumn + separator + select.columnsText + L" from " + view + markers + keyColumn +
             (oracle ? L" >= :4 and " : L" >= ? and ") + keyColumn + (oracle ? L" < :5" : L" < ?");
    m_columnValues = select.columns;
    m_parametersPosition = select.parametersPosition;
    m_confirmationPosition = select.confirmationPosition;
    if (oracle && m_confirmationPosition != -1)
        m_confirmationPosition += 1;
}

void CLogRecSetArchCore::InitMSSQL(TMetaData const& metaData, IColumnNameMap const& map, std::wstring const& keyColumn,
                                   std::wstring const& view, std::wstring const& table)
{
    try {
        BuildText(metaData, map, keyColumn, view, false);
        WriteTrace(L"[Dorvel::CLogRecSetArchCore::InitMSSQL] %s\n", m_text.c_str());
        m_helper = CreateArchHelperMSSQL(Connection(), GetTraceService(), keyColumn, table);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSetArchCore::InitMSSQL] ", "Dorvel::CLogRecSetArchCore::InitMSSQL")
}

void CLogRecSetArchCore::InitOracle(TMetaData const& metaData, IColumnNameMap const& map,
                                    std::wstring const& keyColumn, std::wstring const& view, std::wstring const& table,
                                    std::wstring const& replacementTable)
{
    try {
        BuildText(metaData, map, keyColumn, view, true);
        WriteTrace(L"[Dorvel::CLogRecSetArchCore::InitOracle] %s\n", m_text.c_str());
        m_helper = CreateArchHelperOracle(Connection(), GetTraceService(), keyColumn, table);
        m_replacementStrings = std::make_unique<CReplacementStringSetOracle>(
            Connection(), GetTraceService(), metaData, keyColumn.c_str(), replacementTable.c_str());
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSetArchCore::InitOracle] ", "Dorvel::CLogRecSetArchCore::InitOracle")
}

bool CLogRecSetArchCore::Open(ULONG clientId, ULONG logType, std::int64_t keyBound, _time_t timeBound)
{
    qe::CTraceScope const scope(GetTraceService(), L"[Dorvel::CLogRecSetArchCore::Open] ");
    CloseRecordSet();
    return OpenRecordSet(clientId, logType, keyBound, timeBound);
}

bool CLogRecSetArchCore::OpenRecordSet(ULONG clientId, ULONG logType, std::int64_t keyBound, _time_t timeBound)
{
    try {
        TKeyRange const range = m_helper->GetKeyRange(clientId, logType, keyBound, timeBound);
        WriteTrace(L"[Dorvel::CLogRecSetArchCore::OpenRecordSet] ClientId: %lu, logType: %lu, minID: %I64i, maxID: "
                   L"%I64i\n",
                   clientId, logType, static_cast<long long>(range.first), static_cast<long long>(range.second));
        if (range.first == 0 || range.second == 0) {
            WriteTrace(L"[Dorvel::CLogRecSetArchCore::OpenRecordSet] Do not process this record set\n");
            return false;
        }
        PrepareCommand();
        m_window->Start(clientId, logType, range.first, range.second, timeBound, kWindowSize);
        return true;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSetArchCore::OpenRecordSet] ",
                                "Dorvel::CLogRecSetArchCore::OpenRecordSet")
}

void CLogRecSetArchCore::PrepareCommand()
{
    try {
        if (m_command)
            return;
        m_command = SmartPtr<dbc::CDbCommand>(Connection()->GetDbConnection()->CreateCommand(_bstr_t(m_text.c_str())));
        m_window = std::make_unique<CLogRecArchWindow>(GetTraceService(), m_command);
        BindColumns();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSetArchCore::PrepareCommand] ",
                                "Dorvel::CLogRecSetArchCore::PrepareCommand")
}

void CLogRecSetArchCore::BindColumns()
{
    try {
        m_command->BindColumn(m_key, _bstr_t());
        for (auto const& column : m_columnValues)
            column->Bind(m_command);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSetArchCore::BindColumns] ", "Dorvel::CLogRecSetArchCore::BindColumns")
}

bool CLogRecSetArchCore::GetCurrent(CRecord& record, IAbortProbe* probe) { return GetCurrentRecord(record, probe); }

bool CLogRecSetArchCore::GetCurrentRecord(CRecord& record, IAbortProbe* probe)
{
    try {
        if (!m_command)
            return false;
        for (;;) {
            if (m_command->Fetch()) {
                ReadRecord(record);
                return true;
            }
            // A stop is only honoured between windows, so that every window
            // started is read whole and its range is complete.
            CheckForAbort(probe, L"GetCurrentRecord");
            if (!m_window->NextWindow())
                return false;
            CheckForAbort(probe, L"GetCurrentRecord");
        }
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSetArchCore::GetCurrentRecord] ",
                                "Dorvel::CLogRecSetArchCore::GetCurrentRecord")
}

void CLogRecSetArchCore::CheckForAbort(IAbortProbe* probe, std::wstring const&)
{
    if (probe && probe->IsAborted())
        qe::Guard::ThrowAbortOperationException(::LoadResourceString(msg::ArchiveOperation),
                                                ::LoadResourceString(msg::ArchiveStopRequested),
                                                QE_THROW_PLACE("Dorvel::CLogRecSetArchCore::CheckForAbort"));
}

void CLogRecSetArchCore::ReadRecord(CRecord& record)
{
    try {
        record.elements.clear();
        m_window->NoteKey(m_key.GetValue());
        std::size_t const count = m_columnValues.size();
        std::size_t i = 0;
        while (i < count) {
            auto const position = static_cast<std::int64_t>(i);
            if (position == m_parametersPosition) {
                record.elements.push_back(QueryParams(i));
                if (!m_replacementStrings)
                    i += 1;
                if (m_confirmationPosition == m_parametersPosition + 1) {
                    record.elements.push_back(GetConfirmation(i));
                    i += 3;
                } else if (i < count) {
                    record.elements.push_back(SmartPtr<CRecord::CElement>(
                        new CRecord::CElement(m_columnValues[i]->GetValue())));
                    i += 1;
                }
            } else if (position == m_confirmationPosition) {
                record.elements.push_back(GetConfirmation(i));
                i += 3;
            } else {
                record.elements.push_back(
                    SmartPtr<CRecord::CElement>(new CRecord::CElement(m_columnValues[i]->GetValue())));
                i += 1;
            }
        }
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSetArchCore::ReadRecord] ", "Dorvel::CLogRecSetArchCore::ReadRecord")
}

SmartPtr<CRecord::CElement> CLogRecSetArchCore::GetConfirmation(std::size_t position)
{
    try {
        if (position > m_columnValues.size() || m_columnValues.size() - position < 3)
            qe::Guard::ThrowArgumentException(L"m_columnValues.end() - confirmIt < 3",
                                              QE_THROW_PLACE("Dorvel::CLogRecSetArchCore::GetConfirmation"));
        _value_t const time = m_columnValues[position]->GetValue();
        if (!HoldsValue(time))
            return NullElement();
        SmartPtr<Tiberan::CConfirmedEvent> event(new Tiberan::CConfirmedEvent(
            TextOr(m_columnValues[position + 1]->GetValue()), TextOr(m_columnValues[position + 2]->GetValue()),
            static_cast<_time_t>(time)));
        return ObjectsElement({SmartPtr<SmartPtrObj const>(event.get())});
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSetArchCore::GetConfirmation] ",
                                "Dorvel::CLogRecSetArchCore::GetConfirmation")
}

SmartPtr<CRecord::CElement> CLogRecSetArchCore::QueryParams(std::size_t position)
{
    try {
        if (!m_replacementStrings)
            return QueryParamsXml(position);
        auto const items = m_replacementStrings->ReadItems(m_key.GetValue());
        if (items.empty())
            return NullElement();
        TObjectList parameters;
        for (auto const& item : items)
            parameters.emplace_back(new Tiberan::CParameter(item.order, item.value, item.semanticType));
        return ObjectsElement(parameters);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSetArchCore::QueryParams] ", "Dorvel::CLogRecSetArchCore::QueryParams")
}

SmartPtr<CRecord::CElement> CLogRecSetArchCore::QueryParamsXml(std::size_t position)
{
    ko::CoInitializeEx const com;
    try {
        // Unlike a record set, a "ps" without "p" is kept as an empty list.
        return SmartPtr<CRecord::CElement>(
            new CRecord::CElement(detail::ParametersFromDocument(m_columnValues.at(position)->GetValue(), false)));
    } catch (_com_error const& e) {
        WriteTrace(qe::ITraceService::Exception, L"[Dorvel::CLogRecSetArchCore::QueryParamsXml] %s\n",
                   e.ErrorMessage().c_str());
    } catch (std::exception const& e) {
        WriteTraceEx("[Dorvel::CLogRecSetArchCore::QueryParamsXml] ", e);
    }
    return NullElement();
}

void CLogRecSetArchCore::CloseRecordSet()
{
    try {
        m_window.reset();
    } catch (std::exception const& e) {
        WriteTraceEx("[Dorvel::CLogRecSetArchCore::CloseRecordSet] ", e);
    }
    try {
        if (m_command) {
            m_command->Close();
            m_command.Release();
        }
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecSetArchCore::CloseRecordSet] ",
                                "Dorvel::CLogRecSetArchCore::CloseRecordSet")
}

} // namespace Dorvel
