#pragma once
// The archive reader's common part: one select per key window over a log
// view, for one client, log type and time bound, each row turned into a
// record whose parameters and confirmation columns are one element each. The
// concrete readers name the view, the key column and the tables, and build
// the deleter of what was read when they are closed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive_keys.h"
#include "dbc/dbc.h"
#include "dbc/fields.h"
#include "dorvel/archive.h"
#include "dorvel/column_name_map.h"
#include "dorvel/db_connection.h"
#include "dorvel/record.h"
#include "dorvel/sql_values.h"

namespace Dorvel {

class CReplacementStringSetBase;

class CLogRecSetArchCore : public ILogRecSetArch, public CDBObject {
public:
    // Records are read this many keys at a time.
    static constexpr std::uint32_t kWindowSize = 7000;

    CLogRecSetArchCore(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
    ~CLogRecSetArchCore() override;
    CLogRecSetArchCore(CLogRecSetArchCore const&) = delete;
    CLogRecSetArchCore& operator=(CLogRecSetArchCore const&) = delete;

    bool Open(ULONG clientId, ULONG logType, std::int64_t keyBound, _time_t timeBound) override;
    bool GetCurrent(CRecord& record, IAbortProbe* probe) override;

    std::wstring const& Text() const noexcept { return m_text; }

protected:
    void InitMSSQL(TMetaData const& metaData, sql_genarate_helper::IColumnNameMap const& map,
                   std::wstring const& keyColumn, std::wstring const& view, std::wstring const& table);
    void InitOracle(TMetaData const& metaData, sql_genarate_helper::IColumnNameMap const& map,
                    std::wstring const& keyColumn, std::wstring const& view, std::wstring const& table,
                    std::wstring const& replacementTable);

    bool OpenRecordSet(ULONG clientId, ULONG logType, std::int64_t keyBound, _time_t timeBound);
    void CloseRecordSet();

    // What the concrete readers' Close builds the deleter from; null while
    // no reading is open.
    CLogRecArchWindow const* Window() const noexcept { return m_window.get(); }
    SmartPtr<ILogRecordDeleter> m_recordDeleter;

private:
    void PrepareCommand();
    void BindColumns();
    bool GetCurrentRecord(CRecord& record, IAbortProbe* probe);
    void ReadRecord(CRecord& record);
    SmartPtr<CRecord::CElement> GetConfirmation(std::size_t position);
    SmartPtr<CRecord::CElement> QueryParams(std::size_t position);
    SmartPtr<CRecord::CElement> QueryParamsXml(std::size_t position);
    void CheckForAbort(IAbortProbe* probe, std::wstring const& operation);
    void BuildText(TMetaData const& metaData, sql_genarate_helper::IColumnNameMap const& map,
                   std::wstring const& keyColumn, std::wstring const& view, bool oracle);

    std::wstring m_text;
    SmartPtr<dbc::CDbCommand> m_command;
    dbc::CDbFieldLongInteger<0> m_key;
    std::vector<SmartPtr<sql_genarate_helper::IColumnValue>> m_columnValues;
    std::int64_t m_parametersPosition = -1;
    std::int64_t m_confirmationPosition = -1;
    std::unique_ptr<CLogRecArchHelper> m_helper;
    std::unique_ptr<CLogRecArchWindow> m_window;
    std::unique_ptr<CReplacementStringSetBase> m_replacementStrings;
};

// Walks the key ranges of one archive reading and has the log's record
// deleter remove each, in order; the first failure ends the walk.
class CArchiveLogDeleterCore : public qe::CTraceObject {
public:
    CArchiveLogDeleterCore(SmartPtr<qe::ITraceService> trace, SmartPtr<ILogRecordDeleter> recordDeleter,
                           std::int32_t clientId, std::int32_t logType, long long timeBound, TKeyRanges ranges);
    void Delete(std::int32_t number, IAbortProbe* probe);

private:
    SmartPtr<ILogRecordDeleter> m_recordDeleter;
    std::int32_t m_clientId;
    std::int32_t m_logType;
    long long m_timeBound;
    TKeyRanges m_ranges;
};

class CArchiveEventLogDeleter : public IArchiveLogDeleter, public CDBObject {
public:
    CArchiveEventLogDeleter(SmartPtr<ILogRecordDeleter> recordDeleter, CDBConnection* connection,
                            SmartPtr<qe::ITraceService> trace, std::int32_t clientId, std::int32_t logType,
                            long long timeBound, TKeyRanges const& ranges);
    void Delete(std::int32_t number, IAbortProbe* probe) override;

private:
    std::unique_ptr<CArchiveLogDeleterCore> m_core;
};

class CArchiveUaLogDeleter : public IArchiveLogDeleter, public CDBObject {
public:
    CArchiveUaLogDeleter(SmartPtr<ILogRecordDeleter> recordDeleter, CDBConnection* connection,
                         SmartPtr<qe::ITraceService> trace, std::int32_t clientId, std::int32_t logType,
                         long long timeBound, TKeyRanges const& ranges);
    void Delete(std::int32_t number, IAbortProbe* probe) override;

private:
    std::unique_ptr<CArchiveLogDeleterCore> m_core;
};

// The four readers: event log and alert log, each per server type.
class CEventLogRecSetArchMSSQL final : public CLogRecSetArchCore {
public:
    CEventLogRecSetArchMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TMetaData const& metaData);
    SmartPtr<IArchiveLogDeleter> Close() override;
};

class CEventLogRecSetArchOracle final : public CLogRecSetArchCore {
public:
    CEventLogRecSetArchOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                              TMetaData const& metaData);
    SmartPtr<IArchiveLogDeleter> Close() override;
};

class CUaLogRecSetArchMSSQL final : public CLogRecSetArchCore {
public:
    CUaLogRecSetArchMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TMetaData const& metaData);
    SmartPtr<IArchiveLogDeleter> Close() override;
};

class CUaLogRecSetArchOracle final : public CLogRecSetArchCore {
public:
    CUaLogRecSetArchOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TMetaData const& metaData);
    SmartPtr<IArchiveLogDeleter> Close() override;
};

} // namespace Dorvel
