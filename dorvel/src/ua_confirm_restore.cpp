#include "ua_confirm_restore.h"

#include <list>
#include <stdexcept>
#include <string>
#include <utility>

#include "lost_connection.h"
#include "platform/catch_all.h"

namespace Dorvel {

namespace {
constexpr std::int32_t kConfirmationType = 7;
// Links held before they are written.
constexpr std::size_t kRestoreUaBatch = 1000;
} // namespace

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

// Held links are written while the connection is still the store's.
CUaConfirmRestoreBase::~CUaConfirmRestoreBase()
{
    if (!m_heldLinks.empty()) {
        try {
            FlushPending();
        } VELIX_CATCH_EVERYTHING {
            // FlushPending traced it and left the transaction uncommittable.
        }
    }
    Connection()->ReleasePending(this);
}

void CUaConfirmRestoreBase::RestoreUa(long long confirmationId, long long uaId)
{
    try {
        if (!m_list)
            m_list = CreateConfirmUaList(Connection(), GetTraceService());
        if (Connection()->InTransaction()) {
            if (m_heldLinks.empty())
                Connection()->HoldPending(this);
            m_heldLinks.emplace_back(confirmationId, uaId);
            if (m_heldLinks.size() >= kRestoreUaBatch)
                WriteHeld();
            return;
        }
        WriteHeld();
        m_list->ConfirmOne(confirmationId, uaId);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaConfirmRestoreBase::RestoreUa] ", "Dorvel::CUaConfirmRestoreBase::RestoreUa")
}

void CUaConfirmRestoreBase::WriteHeld()
{
    Connection()->ReleasePending(this);
    if (m_heldLinks.empty())
        return;
    std::vector<std::pair<long long, long long>> const links = std::move(m_heldLinks);
    m_heldLinks.clear();
    try {
        std::vector<std::pair<std::int64_t, std::list<std::int64_t>>> runs;
        for (auto const& [confirmation, record] : links) {
            if (runs.empty() || runs.back().first != confirmation)
                runs.emplace_back(confirmation, std::list<std::int64_t>());
            runs.back().second.push_back(record);
        }
        m_list->ConfirmInTransaction(runs);
    } catch (platform::ThreadTermination const&) {
        // The transaction must not commit without these links, but the
        // thread's end is not for whoever commits to throw.
        Connection()->FailPending(std::make_exception_ptr(
            std::runtime_error("held confirmation links were not written: the thread writing them ended")));
        throw;
    } catch (...) {
        Connection()->FailPending(std::current_exception());
        throw;
    }
}

void CUaConfirmRestoreBase::FlushPending()
{
    try {
        WriteHeld();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaConfirmRestoreBase::RestoreUa] ", "Dorvel::CUaConfirmRestoreBase::RestoreUa")
}

void CUaConfirmRestoreBase::DropPending() noexcept { m_heldLinks.clear(); }

} // namespace Dorvel
