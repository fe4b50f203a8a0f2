// The four archive readers: the view, key column and tables of each log, and
// the deleter of what was read.

#include <utility>

#include "archive_core.h"
#include "column_name_maps.h"
#include "record_deleters.h"

namespace Dorvel {

namespace {

// The deleter of the reading that has just ended; without a reading it has
// no ranges and deletes nothing.
template <class ArchiveDeleter, class RecordDeleter>
SmartPtr<IArchiveLogDeleter> MakeDeleter(SmartPtr<ILogRecordDeleter>& recordDeleter, CDBConnection* connection,
                                         SmartPtr<qe::ITraceService> const& trace, CLogRecArchWindow const* window)
{
    if (!recordDeleter)
        recordDeleter = SmartPtr<ILogRecordDeleter>(new RecordDeleter(connection, trace));
    if (!window)
        return SmartPtr<IArchiveLogDeleter>(
            new ArchiveDeleter(recordDeleter, connection, trace, 0, 0, 0, TKeyRanges()));
    return SmartPtr<IArchiveLogDeleter>(new ArchiveDeleter(recordDeleter, connection, trace, window->GetClientId(),
                                                           window->GetLogType(), window->GetTime(),
                                                           window->GetRanges()));
}

} // namespace

CEventLogRecSetArchMSSQL::CEventLogRecSetArchMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                                   TMetaData const& metaData)
    : CLogRecSetArchCore(connection, std::move(trace))
{
    InitMSSQL(metaData, EventLogColumnMap(EServerDialect::MSSQL, true), L"eventlogrecid", L"serviceeventlogs",
              L"eventlogrec");
}

SmartPtr<IArchiveLogDeleter> CEventLogRecSetArchMSSQL::Close()
{
    SmartPtr<IArchiveLogDeleter> deleter = MakeDeleter<CArchiveEventLogDeleter, CEventLogRecordDeleterMSSQL>(
        m_recordDeleter, Connection(), GetTraceService(), Window());
    CloseRecordSet();
    return deleter;
}

CEventLogRecSetArchOracle::CEventLogRecSetArchOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                                     TMetaData const& metaData)
    : CLogRecSetArchCore(connection, std::move(trace))
{
    InitOracle(metaData, EventLogColumnMap(EServerDialect::Oracle, true), L"eventlogrecid", L"serviceeventlogs",
               L"eventlogrec", L"replacementstring");
}

SmartPtr<IArchiveLogDeleter> CEventLogRecSetArchOracle::Close()
{
    SmartPtr<IArchiveLogDeleter> deleter = MakeDeleter<CArchiveEventLogDeleter, CEventLogRecordDeleterOracle>(
        m_recordDeleter, Connection(), GetTraceService(), Window());
    CloseRecordSet();
    return deleter;
}

CUaLogRecSetArchMSSQL::CUaLogRecSetArchMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                             TMetaData const& metaData)
    : CLogRecSetArchCore(connection, std::move(trace))
{
    InitMSSQL(metaData, UaLogColumnMap(EServerDialect::MSSQL, true), L"uaid", L"serviceualog", L"ua");
}

SmartPtr<IArchiveLogDeleter> CUaLogRecSetArchMSSQL::Close()
{
    SmartPtr<IArchiveLogDeleter> deleter = MakeDeleter<CArchiveUaLogDeleter, CUaLogRecordDeleterMSSQL>(
        m_recordDeleter, Connection(), GetTraceService(), Window());
    CloseRecordSet();
    return deleter;
}

CUaLogRecSetArchOracle::CUaLogRecSetArchOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                               TMetaData const& metaData)
    : CLogRecSetArchCore(connection, std::move(trace))
{
    InitOracle(metaData, UaLogColumnMap(EServerDialect::Oracle, true), L"uaid", L"serviceualog", L"ua",
               L"uareplacementstring");
}

SmartPtr<IArchiveLogDeleter> CUaLogRecSetArchOracle::Close()
{
    SmartPtr<IArchiveLogDeleter> deleter = MakeDeleter<CArchiveUaLogDeleter, CUaLogRecordDeleterOracle>(
        m_recordDeleter, Connection(), GetTraceService(), Window());
    CloseRecordSet();
    return deleter;
}

} // namespace Dorvel
