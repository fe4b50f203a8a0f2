#include "ua_confirm_restore.h"

#include <string>
#include <utility>

#include "lost_connection.h"

namespace Dorvel {

namespace {
constexpr std::int32_t kConfirmationType = 7;
}

CUaConfirmRestoreBase::CUaConfirmRestoreBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                             TMetaData const& metaData)
    : CDBObject(connection, std::move(trace))
{
    for (std::size_t i = 0; i < metaData.size(); ++i) {
        TMetaDataItem const& item = metaData[i];
        if (item.Type == kConfirmationType && (item.Name == L"ConfirmUAEvents" || item.Name == L"ce")) {
            m_confirmationColumn = i;
            break;
        }
    }
}

long long CUaConfirmRestoreBase::RestoreConfirmation(SmartPtr<ILogRecord> const& record)
{
    try {
        _value_t const& value = record->GetValue(static_cast<std::int32_t>(m_confirmationColumn));
        if (!value.has_value() || !value.container())
            return 0;
        TObjectList const events = value;
        if (events.empty())
            return 0;
        // The first confirmation is the record's; a wrong element type raises.
        SmartPtr<Tiberan::CConfirmedEvent const> event(events.front());
        if (m_lastEvent && static_cast<long long>(m_lastEvent->m_time) == static_cast<long long>(event->m_time) &&
            m_lastEvent->m_userName == event->m_userName && m_lastEvent->m_note == event->m_note)
            return m_lastId;
        if (!m_restore)
            m_restore = CreateConfirmation(Connection(), GetTraceService(), false);
        // The archive's note is always a string: an empty one is stored empty.
        long long const id = m_restore->Add(_bstr_t(std::wstring_view(event->m_userName)),
                                            _bstr_t(std::wstring_view(event->m_note)), event->m_time);
        m_lastEvent = event;
        m_lastId = id;
        return id;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaConfirmRestoreBase::RestoreConfirmation] ",
                                "Dorvel::CUaConfirmRestoreBase::RestoreConfirmation")
}

void CUaConfirmRestoreBase::RestoreUa(long long confirmationId, long long uaId)
{
    try {
        if (!m_list)
            m_list = CreateConfirmUaList(Connection(), GetTraceService());
        m_list->ConfirmOne(confirmationId, uaId);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaConfirmRestoreBase::RestoreUa] ", "Dorvel::CUaConfirmRestoreBase::RestoreUa")
}

} // namespace Dorvel
