#include "record_deleters.h"

#include <utility>

#include "dorvel/message_ids.h"
#include "lost_connection.h"
#include "qe/guard.h"
#include "qe/messages.h"

namespace Dorvel {

CLogRecordDeleterBase::CLogRecordDeleterBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
}

void CLogRecordDeleterBase::Delete(ULONG clientId, ULONG logType, _time_t time, TKeyRange const& range,
                                   std::int32_t, IAbortProbe* probe)
{
    try {
        // Asked before anything is changed: a stop leaves no open transaction.
        if (probe && probe->IsAborted())
            qe::Guard::ThrowAbortOperationException(::LoadResourceString(msg::ArchiveOperation),
                                                    ::LoadResourceString(msg::ArchiveStopRequested),
                                                    QE_THROW_PLACE(DeleteFunction()));
        StartOwnTransaction(DeletePrefix());
        DeleteArchivedRecords(clientId, logType, time, range);
        Connection()->Commit();
    } catch (...) {
        detail::ApplyLostConnectionRule(*this, DeletePrefix(), DeleteFunction(), __FILE__, __LINE__);
        throw;
    }
}

void CLogRecordDeleterBase::StartOwnTransaction(char const* prefix)
{
    if (Connection()->InTransaction())
        WriteTrace(qe::ITraceService::Warning, "%sthe caller's open transaction is committed with this unit\n", prefix);
    Connection()->StartTransaction();
}

void CUaLogRecordDeleterBase::Delete(ULONG clientId, ULONG logType, _time_t time, TKeyRange const& range,
                                     std::int32_t, IAbortProbe* probe)
{
    try {
        CheckForAbort(probe, msg::AlertRecordsRemoval);
        StartOwnTransaction("[Dorvel::CUaLogRecordDeleterBase::Delete] ");
        TKeyRange const copy = range;
        DeleteArchivedRecords(clientId, logType, time, copy);
        Connection()->Commit();
        CheckForAbort(probe, msg::AlertConfirmationsRemoval);
        StartOwnTransaction("[Dorvel::CUaLogRecordDeleterBase::Delete] ");
        ClearUselessConfirmations();
        Connection()->Commit();
    } catch (...) {
        detail::ApplyLostConnectionRule(*this, "[Dorvel::CUaLogRecordDeleterBase::Delete] ",
                                        "Dorvel::CUaLogRecordDeleterBase::Delete", __FILE__, __LINE__);
        throw;
    }
}

void CUaLogRecordDeleterBase::CheckForAbort(IAbortProbe* probe, unsigned int operation)
{
    if (probe && probe->IsAborted())
        qe::Guard::ThrowAbortOperationException(::LoadResourceString(operation),
                                                ::LoadResourceString(msg::ArchiveStopRequested),
                                                QE_THROW_PLACE("Dorvel::CUaLogRecordDeleterBase::CheckForAbort"));
}

void CUaLogRecordDeleterBase::DeleteUseLessConfirmation(std::wstring const& text)
{
    try {
        SmartPtr<dbc::CDbCommand> command(Connection()->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
        command->Execute();
    } catch (...) {
        detail::ApplyLostConnectionRule(*this, "[Dorvel::CUaLogRecordDeleterBase::DeleteUseLessConfirmation] ",
                                        "Dorvel::CUaLogRecordDeleterBase::DeleteUseLessConfirmation", __FILE__,
                                        __LINE__);
        throw;
    }
}

void CLogRecordDeleterBase::DeleteRecords(std::wstring const& text, ULONG clientId, ULONG logType, _time_t time,
                                          TKeyRange range)
{
    try {
        SmartPtr<dbc::CDbCommand> command(Connection()->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
        command->AddParameter(clientId);
        command->AddParameter(logType);
        command->AddParameter(time);
        command->AddParameter(static_cast<long long>(range.first));
        command->AddParameter(static_cast<long long>(range.second));
        command->Execute();
    } catch (...) {
        detail::ApplyLostConnectionRule(*this, DeleteRecordsPrefix(), DeleteRecordsFunction(), __FILE__, __LINE__);
        throw;
    }
}

void CEventLogRecordDeleterMSSQL::DeleteArchivedRecords(ULONG clientId, ULONG logType, _time_t time, TKeyRange range)
{
    DeleteRecords(L"{ call pd_archivedEventLogRecord( ?, ?, ?, ?, ? ) }", clientId, logType, time, range);
}

void CEventLogRecordDeleterOracle::DeleteArchivedRecords(ULONG clientId, ULONG logType, _time_t time, TKeyRange range)
{
    DeleteRecords(L"begin pd_archivedEventLogRecord( :1, :2, :3, :4, :5 ); end;", clientId, logType, time, range);
}

void CUaLogRecordDeleterMSSQL::DeleteArchivedRecords(ULONG clientId, ULONG logType, _time_t time, TKeyRange range)
{
    DeleteRecords(L"{ call pd_archivedUaLogRecord( ?, ?, ?, ?, ? ) }", clientId, logType, time, range);
}

void CUaLogRecordDeleterOracle::DeleteArchivedRecords(ULONG clientId, ULONG logType, _time_t time, TKeyRange range)
{
    DeleteRecords(L"begin pd_archivedUaLogRecord( :1, :2, :3, :4, :5 ); end;", clientId, logType, time, range);
}

void CUaLogRecordDeleterMSSQL::ClearUselessConfirmations()
{
    DeleteUseLessConfirmation(L"{ call pd_uselessConfirmation }");
}

void CUaLogRecordDeleterOracle::ClearUselessConfirmations()
{
    DeleteUseLessConfirmation(L"begin pd_uselessConfirmation; end;");
}

} // namespace Dorvel
