// The four archive readers: the view, key column and tables of each log, and
// the deleter of what was read.

#include <utility>

#include "archive_core.h"
#include "column_name_maps.h"
#include "lost_connection.h"
#include "record_deleters.h"

namespace Dorvel {

namespace {

// The deleter of the reading that has just ended. Without an open reading
// there is nothing to delete: no deleter, and no record deleter made for it.
template <class ArchiveDeleter, class RecordDeleter>
SmartPtr<IArchiveLogDeleter> MakeDeleter(SmartPtr<ILogRecordDeleter>& recordDeleter, CDBConnection* connection,
                                         SmartPtr<qe::ITraceService> const& trace, CLogRecArchWindow const* window)
{
    if (!window)
        return SmartPtr<IArchiveLogDeleter>();
    // The record deleter lives in the reader's own member, passed in by reference. The first close
    // that ends a reading makes it and later closes reuse it, while the archive deleter below is
    // new for each reading.
    if (!recordDeleter)
        recordDeleter = SmartPtr<ILogRecordDeleter>(new RecordDeleter(connection, trace));
    // The client id, log type, time and ranges are taken from the window, so the deleter describes
    // exactly the reading that the caller is about to close.
    return SmartPtr<IArchiveLogDeleter>(new ArchiveDeleter(recordDeleter, connection, trace, window->GetClientId(),
                                                           window->GetLogType(), window->GetTime(),
                                                           window->GetRanges()));
}

} // namespace

// The trace is moved into the base, so the body must not use the parameter. The dialect given to
// the column map has to match the Init call, here MSSQL for both.
CEventLogRecSetArchMSSQL::CEventLogRecSetArchMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                                   TMetaData const& metaData)
    : CLogRecSetArchCore(connection, std::move(trace))
{
    // The names are the key column, the view and the table of the event log. A wrong one would
    // only show when a statement runs, as they are plain text here.
    InitMSSQL(metaData, EventLogColumnMap(EServerDialect::MSSQL, true), L"eventlogrecid", L"serviceeventlogs",
              L"eventlogrec");
}

SmartPtr<IArchiveLogDeleter> CEventLogRecSetArchMSSQL::Close()
{
    try {
        // Built before CloseRecordSet, because MakeDeleter reads the window of the reading that is
        // still open. With no open reading the result is an empty pointer, which is returned just
        // the same.
        SmartPtr<IArchiveLogDeleter> deleter = MakeDeleter<CArchiveEventLogDeleter, CEventLogRecordDeleterMSSQL>(
            m_recordDeleter, Connection(), GetTraceService(), Window());
        CloseRecordSet();
        return deleter;
    }
    // The macro stands directly behind the try block and supplies its handlers. Its two texts name
    // this method and have to be changed with it.
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CEventLogRecSetArchMSSQL::Close] ", "Dorvel::CEventLogRecSetArchMSSQL::Close")
}

CEventLogRecSetArchOracle::CEventLogRecSetArchOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                                     TMetaData const& metaData)
    : CLogRecSetArchCore(connection, std::move(trace))
{
    // Oracle takes one name more than MSSQL, that of the replacement strings.
    InitOracle(metaData, EventLogColumnMap(EServerDialect::Oracle, true), L"eventlogrecid", L"serviceeventlogs",
               L"eventlogrec", L"replacementstring");
}

SmartPtr<IArchiveLogDeleter> CEventLogRecSetArchOracle::Close()
{
    try {
        // The same archive deleter class as for MSSQL, but with the Oracle record deleter. The
        // dialect matters only in that second template argument.
        SmartPtr<IArchiveLogDeleter> deleter = MakeDeleter<CArchiveEventLogDeleter, CEventLogRecordDeleterOracle>(
            m_recordDeleter, Connection(), GetTraceService(), Window());
        CloseRecordSet();
        return deleter;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CEventLogRecSetArchOracle::Close] ", "Dorvel::CEventLogRecSetArchOracle::Close")
}

CUaLogRecSetArchMSSQL::CUaLogRecSetArchMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                             TMetaData const& metaData)
    : CLogRecSetArchCore(connection, std::move(trace))
{
    // The alert log has its own column map, key and tables, but goes through the same Init as the
    // event log.
    InitMSSQL(metaData, UaLogColumnMap(EServerDialect::MSSQL, true), L"uaid", L"serviceualog", L"ua");
}

SmartPtr<IArchiveLogDeleter> CUaLogRecSetArchMSSQL::Close()
{
    try {
        // Both template arguments change with the log: the archive deleter and the record deleter
        // must be of the same log, and the latter also of this reader's dialect.
        SmartPtr<IArchiveLogDeleter> deleter = MakeDeleter<CArchiveUaLogDeleter, CUaLogRecordDeleterMSSQL>(
            m_recordDeleter, Connection(), GetTraceService(), Window());
        CloseRecordSet();
        return deleter;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaLogRecSetArchMSSQL::Close] ", "Dorvel::CUaLogRecSetArchMSSQL::Close")
}

CUaLogRecSetArchOracle::CUaLogRecSetArchOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                               TMetaData const& metaData)
    : CLogRecSetArchCore(connection, std::move(trace))
{
    // The last name differs from that of the event log, since alerts have replacement strings of
    // their own.
    InitOracle(metaData, UaLogColumnMap(EServerDialect::Oracle, true), L"uaid", L"serviceualog", L"ua",
               L"uareplacementstring");
}

SmartPtr<IArchiveLogDeleter> CUaLogRecSetArchOracle::Close()
{
    try {
        // The order is the same as in the other readers: take the window into a deleter, close the
        // record set, then hand the deleter out.
        SmartPtr<IArchiveLogDeleter> deleter = MakeDeleter<CArchiveUaLogDeleter, CUaLogRecordDeleterOracle>(
            m_recordDeleter, Connection(), GetTraceService(), Window());
        CloseRecordSet();
        return deleter;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaLogRecSetArchOracle::Close] ", "Dorvel::CUaLogRecSetArchOracle::Close")
}

} // namespace Dorvel
