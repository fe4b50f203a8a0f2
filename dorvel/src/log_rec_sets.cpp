#include "log_rec_sets.h"

#include <utility>

#include "column_name_maps.h"
#include "dorvel/message_ids.h"
#include "qe/messages.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "tiberan/log_values.h"

namespace Dorvel {

namespace {

void CheckRequest(SmartPtr<TRequest> const& request, char const* function)
{
    if (!request)
        qe::Guard::ThrowNullArgumentException(L"spRequest", QE_THROW_PLACE(function));
}

// Every alert record carries its confirmation as one element; a set whose
// metadata names no confirmation column could not read a single row.
void CheckConfirmation(std::int64_t position, char const* function)
{
    if (position < 0)
        qe::Guard::ThrowArgumentException(L"metaData", ::LoadResourceString(msg::NoConfirmationColumn),
                                          QE_THROW_PLACE(function));
}

} // namespace

CEventLogRecSetBase::CEventLogRecSetBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CLogRecSet(connection, std::move(trace), false)
{
}

void CEventLogRecSetBase::Open() { CLogRecSet::Open(); }
void CEventLogRecSetBase::Close() { CLogRecSet::Close(); }
bool CEventLogRecSetBase::GetCurrent(CRecord& record) { return CLogRecSet::GetCurrent(record); }

CEventLogRecSetMSSQL::CEventLogRecSetMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                           SmartPtr<TRequest> spRequest, TMetaData const& metaData)
    : CEventLogRecSetBase(connection, std::move(trace))
{
    CheckRequest(spRequest, "Dorvel::CEventLogRecSetMSSQL::CEventLogRecSetMSSQL");
    CreateMSSQLText(std::move(spRequest), metaData, EventLogColumnMap(EServerDialect::MSSQL, false),
                    L"ServiceEventLogs");
}

CEventLogRecSetOracle::CEventLogRecSetOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                             SmartPtr<TRequest> spRequest, TMetaData const& metaData)
    : CEventLogRecSetBase(connection, std::move(trace))
{
    CheckRequest(spRequest, "Dorvel::CEventLogRecSetOracle::CEventLogRecSetOracle");
    CreateOracleText(std::move(spRequest), metaData, EventLogColumnMap(EServerDialect::Oracle, false),
                     L"ServiceEventLogs");
}

CUaLogRecSetBase::CUaLogRecSetBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CLogRecSet(connection, std::move(trace), true)
{
}

void CUaLogRecSetBase::Open() { CLogRecSet::Open(); }
void CUaLogRecSetBase::Close() { CLogRecSet::Close(); }

bool CUaLogRecSetBase::GetCurrent(CRecord& record)
{
    if (!CLogRecSet::GetCurrent(record))
        return false;
    // An alert-log set's metadata must name the confirmation: without it
    // there is no place to join, and the join refuses every row.
    std::int64_t const p = ConfirmationPosition();
    auto const at = p < 0 ? record.elements.size() : static_cast<std::size_t>(p);
    SmartPtr<CRecord::CElement> element(new CRecord::CElement);
    if (p >= 0 && at + 2 < record.elements.size() && record.elements[at]->value.has_value()) {
        auto text = [&](std::size_t i) {
            _value_t const& v = record.elements[i]->value;
            return v.has_value() ? v.as_wstring() : std::wstring();
        };
        TObjectList confirmation;
        confirmation.emplace_back(
            new Tiberan::CConfirmedEvent(text(at + 1), text(at + 2), record.elements[at]->value.as_time()));
        element->value = confirmation;
    }
    ReplaceColumns(record, element, at, 3);
    return true;
}

CUaLogRecSetMSSQL::CUaLogRecSetMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                     SmartPtr<TRequest> spRequest, TMetaData const& metaData)
    : CUaLogRecSetBase(connection, std::move(trace))
{
    CheckRequest(spRequest, "Dorvel::CUaLogRecSetMSSQL::CUaLogRecSetMSSQL");
    CreateMSSQLText(std::move(spRequest), metaData, UaLogColumnMap(EServerDialect::MSSQL, false), L"ServiceUaLog");
    CheckConfirmation(ConfirmationPosition(), "Dorvel::CUaLogRecSetMSSQL::CUaLogRecSetMSSQL");
}

CUaLogRecSetOracle::CUaLogRecSetOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                       SmartPtr<TRequest> spRequest, TMetaData const& metaData)
    : CUaLogRecSetBase(connection, std::move(trace))
{
    CheckRequest(spRequest, "Dorvel::CUaLogRecSetOracle::CUaLogRecSetOracle");
    CreateOracleText(std::move(spRequest), metaData, UaLogColumnMap(EServerDialect::Oracle, false),
                     L"ServiceUaLog");
    CheckConfirmation(ConfirmationPosition(), "Dorvel::CUaLogRecSetOracle::CUaLogRecSetOracle");
}

} // namespace Dorvel
