#include <utility>

#include "archive_core.h"
#include "dorvel/message_ids.h"
#include "qe/guard.h"
#include "qe/messages.h"

namespace Dorvel {

CArchiveLogDeleterCore::CArchiveLogDeleterCore(SmartPtr<qe::ITraceService> trace,
                                               SmartPtr<ILogRecordDeleter> recordDeleter, std::int32_t clientId,
                                               std::int32_t logType, long long timeBound, TKeyRanges ranges)
    : qe::CTraceObject(std::move(trace)), m_recordDeleter(std::move(recordDeleter)), m_clientId(clientId),
      m_logType(logType), m_timeBound(timeBound), m_ranges(std::move(ranges))
{
}

void CArchiveLogDeleterCore::Delete(std::int32_t number, IAbortProbe* probe)
{
    for (TKeyRange const& range : m_ranges) {
        WriteTrace("[Dorvel::CArchiveLogDeleterCore::Delete] min: %I64i, max: %I64i\n",
                   static_cast<long long>(range.first), static_cast<long long>(range.second));
        m_recordDeleter->Delete(static_cast<ULONG>(m_clientId), static_cast<ULONG>(m_logType), _time_t(m_timeBound),
                                range, number, probe);
    }
}

namespace {

std::unique_ptr<CArchiveLogDeleterCore> MakeDeleterCore(SmartPtr<ILogRecordDeleter> recordDeleter,
                                                        SmartPtr<qe::ITraceService> trace, std::int32_t clientId,
                                                        std::int32_t logType, long long timeBound,
                                                        TKeyRanges const& ranges, wchar_t const* argument,
                                                        char const* function)
{
    if (!recordDeleter)
        qe::Guard::ThrowNullArgumentException(argument, ::LoadResourceString(msg::RequiredArgumentMissing),
                                              QE_THROW_PLACE(function));
    return std::make_unique<CArchiveLogDeleterCore>(std::move(trace), std::move(recordDeleter), clientId, logType,
                                                    timeBound, ranges);
}

} // namespace

CArchiveEventLogDeleter::CArchiveEventLogDeleter(SmartPtr<ILogRecordDeleter> recordDeleter,
                                                 CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                                 std::int32_t clientId, std::int32_t logType, long long timeBound,
                                                 TKeyRanges const& ranges)
    : CDBObject(connection, trace),
      m_core(MakeDeleterCore(std::move(recordDeleter), trace, clientId, logType, timeBound, ranges,
                             L"ArchiveEventLogDeleter", "Dorvel::CArchiveEventLogDeleter::CArchiveEventLogDeleter"))
{
}

void CArchiveEventLogDeleter::Delete(std::int32_t number, IAbortProbe* probe) { m_core->Delete(number, probe); }

CArchiveUaLogDeleter::CArchiveUaLogDeleter(SmartPtr<ILogRecordDeleter> recordDeleter, CDBConnection* connection,
                                           SmartPtr<qe::ITraceService> trace, std::int32_t clientId,
                                           std::int32_t logType, long long timeBound, TKeyRanges const& ranges)
    : CDBObject(connection, trace),
      m_core(MakeDeleterCore(std::move(recordDeleter), trace, clientId, logType, timeBound, ranges,
                             L"ArchiveUaLogDeleter", "Dorvel::CArchiveUaLogDeleter::CArchiveUaLogDeleter"))
{
}

void CArchiveUaLogDeleter::Delete(std::int32_t number, IAbortProbe* probe) { m_core->Delete(number, probe); }

} // namespace Dorvel
