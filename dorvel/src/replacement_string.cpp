#include "dorvel/replacement_string.h"

#include <exception>
#include <utility>

#include "dorvel/message_ids.h"
#include "lost_connection.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "tiberan/log_values.h"

namespace Dorvel {

namespace {

constexpr ULONG kReplacementStringInput = 1;

// The first "ps" or "Parameters" item of the replacement-strings type.
std::size_t FindParametersColumn(TMetaData const& metaData, char const* function)
{
    for (std::size_t i = 0; i < metaData.size(); ++i) {
        TMetaDataItem const& item = metaData[i];
        if (item.Type == 6 && (item.Name == L"ps" || item.Name == L"Parameters"))
            return i;
    }
    qe::Guard::ThrowArgumentException(LoadResourceString(msg::NoParametersColumn), QE_THROW_PLACE(function));
}

} // namespace

CReplacementStringBase::CReplacementStringBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                               TMetaData const& metaData, std::wstring const& text)
    : CDBObject(connection, std::move(trace)),
      m_parametersPosition(
          FindParametersColumn(metaData, "Dorvel::CReplacementStringBase::CReplacementStringBase")),
      m_text(text)
{
    try {
        m_command = SmartPtr<dbc::CDbCommand>(Connection()->GetDbConnection()->CreateCommand(_bstr_t(m_text.c_str())));
        m_command->BindParameter(m_recordId, kReplacementStringInput);
        m_command->BindParameter(m_order, kReplacementStringInput);
        m_command->BindParameter(m_semanticType, kReplacementStringInput);
        m_command->BindParameter(m_value, kReplacementStringInput);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CReplacementStringBase::CReplacementStringBase] ",
                                "Dorvel::CReplacementStringBase::CReplacementStringBase")
}

// The command points at the fields: it goes first.
CReplacementStringBase::~CReplacementStringBase() { m_command = SmartPtr<dbc::CDbCommand>(); }

void CReplacementStringBase::AddString(std::int64_t recordId, SmartPtr<ILogRecord> record)
{
    try {
        m_recordId.SetValue(recordId);
        TObjectList const parameters = record->GetValue(static_cast<std::int32_t>(m_parametersPosition));
        for (SmartPtr<SmartPtrObj const> const& item : parameters) {
            SmartPtr<Tiberan::CParameter const> parameter(item);
            try {
                m_order.SetValue(parameter->m_order);
                m_value.SetValue(_bstr_t(std::wstring_view(parameter->m_value)));
                if (parameter->m_semanticType.empty())
                    m_semanticType.SetNull();
                else
                    m_semanticType.SetValue(_bstr_t(std::wstring_view(parameter->m_semanticType)));
                m_command->Execute();
            } catch (std::exception const&) {
                WriteTrace(L"[Dorvel::CReplacementStringBase::AddString::CFuncForEach::operator ()] order %lu, "
                           L"semantic %s, value %s\n",
                           static_cast<ULONG>(parameter->m_order), parameter->m_semanticType.c_str(),
                           parameter->m_value.c_str());
                throw;
            }
        }
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CReplacementStringBase::AddString] ",
                                "Dorvel::CReplacementStringBase::AddString")
}

CReplacementStringMSSQL::CReplacementStringMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                                 TMetaData const& metaData, bool alertLog)
    : CReplacementStringBase(connection, std::move(trace), metaData,
                             alertLog ? L"{ call pi_uareplacementstring( ?, ?, ?, ? ) }"
                                      : L"{ call pi_replacementstring( ?, ?, ?, ? ) }")
{
}

CReplacementStringSetBase::CReplacementStringSetBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                                     TMetaData const& metaData, wchar_t const* ColumnID,
                                                     wchar_t const* FromTable)
    : CDBObject(connection, std::move(trace))
{
    if (!FromTable)
        qe::Guard::ThrowNullArgumentException(
            L"FromTable", QE_THROW_PLACE("Dorvel::CReplacementStringSetBase::CReplacementStringSetBase"));
    if (!ColumnID)
        qe::Guard::ThrowNullArgumentException(
            L"ColumnID", QE_THROW_PLACE("Dorvel::CReplacementStringSetBase::CReplacementStringSetBase"));
    FindParametersColumn(metaData, "Dorvel::CReplacementStringSetBase::CReplacementStringSetBase");
    m_columnId = ColumnID;
    m_fromTable = FromTable;
}

CReplacementStringSetBase::~CReplacementStringSetBase() { m_command = SmartPtr<dbc::CDbCommand>(); }

void CReplacementStringSetBase::Open(std::wstring const& text, std::int64_t recordId)
{
    try {
        if (!m_command) {
            m_command = SmartPtr<dbc::CDbCommand>(Connection()->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
            m_command->BindParameter(m_recordId, kReplacementStringInput);
            BindColumns();
        }
        m_recordId.SetValue(recordId);
        m_command->Execute();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CReplacementStringSetBase::Open] ", "Dorvel::CReplacementStringSetBase::Open")
}

void CReplacementStringSetBase::BindColumns()
{
    try {
        m_command->BindColumn(m_order, _bstr_t());
        m_command->BindColumn(m_semanticType, _bstr_t());
        m_command->BindColumn(m_value, _bstr_t());
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CReplacementStringSetBase::BindColumns] ",
                                "Dorvel::CReplacementStringSetBase::BindColumns")
}

void CReplacementStringSetBase::Close()
{
    try {
        if (m_command) {
            m_command->Close();
            m_command = SmartPtr<dbc::CDbCommand>();
        }
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CReplacementStringSetBase::Close] ",
                                "Dorvel::CReplacementStringSetBase::Close")
}

TReplacementStringItems CReplacementStringSetBase::ReadItems(std::wstring const& text, std::int64_t recordId)
{
    try {
        Open(text, recordId);
        TReplacementStringItems items;
        while (m_command->Fetch()) {
            TReplacementStringItem item;
            item.order = m_order.GetValue();
            item.semanticType = m_semanticType.IsNull() ? std::wstring() : m_semanticType.GetValue().wstr();
            item.value = m_value.IsNull() ? std::wstring() : m_value.GetValue().wstr();
            items.push_back(std::move(item));
        }
        Close();
        return items;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CReplacementStringSetBase::ReadItems] ",
                                "Dorvel::CReplacementStringSetBase::ReadItems")
}

CReplacementStringSetOracle::CReplacementStringSetOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                                         TMetaData const& metaData, wchar_t const* ColumnID,
                                                         wchar_t const* FromTable)
    : CReplacementStringSetBase(connection, std::move(trace), metaData, ColumnID, FromTable)
{
    m_select = L"select orderparam, semantictype, value from " + m_fromTable + L" where " + m_columnId + L" = :1";
}

TReplacementStringItems CReplacementStringSetOracle::ReadItems(std::int64_t recordId)
{
    return CReplacementStringSetBase::ReadItems(m_select, recordId);
}

} // namespace Dorvel
