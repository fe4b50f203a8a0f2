#pragma once
// The keys of an archive run: the smallest and largest qualifying key from one
// aggregate query, and the window that walks that range a fixed number of
// keys at a time, re-executing the archive select per window and keeping,
// per window that yielded records, the smallest and largest key read.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "dbc/dbc.h"
#include "dbc/fields.h"
#include "dorvel/archive.h"
#include "dorvel/db_connection.h"
#include "qe/trace_service.h"

namespace Dorvel {

class CLogRecArchHelper : public CDBObject {
public:
    CLogRecArchHelper(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, std::wstring keyColumn,
                      std::wstring table);
    ~CLogRecArchHelper() override;
    CLogRecArchHelper(CLogRecArchHelper const&) = delete;
    CLogRecArchHelper& operator=(CLogRecArchHelper const&) = delete;

    // Creates and binds the command once; later calls reuse it.
    void InitCommand();
    // (0, 0) when no record qualifies.
    TKeyRange GetKeyRange(ULONG clientId, ULONG logType, std::int64_t keyBound, _time_t timeBound);

protected:
    virtual std::wstring GetQueryText() const = 0;
    std::wstring const& KeyColumn() const noexcept { return m_keyColumn; }
    std::wstring const& Table() const noexcept { return m_table; }

private:
    std::wstring m_keyColumn;
    std::wstring m_table;
    SmartPtr<dbc::CDbCommand> m_command;
    dbc::CDbFieldLongInteger<0> m_smallest;
    dbc::CDbFieldLongInteger<0> m_largest;
    dbc::CDbFieldInteger<0> m_clientId;
    dbc::CDbFieldInteger<0> m_logType;
    dbc::CDbFieldLongInteger<0> m_keyBound;
    dbc::CDbFieldDateTime<0> m_timeBound;
};

// The helper of each server type.
std::unique_ptr<CLogRecArchHelper> CreateArchHelperMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                                         std::wstring keyColumn, std::wstring table);
std::unique_ptr<CLogRecArchHelper> CreateArchHelperOracle(CDBConnection* connection,
                                                          SmartPtr<qe::ITraceService> trace, std::wstring keyColumn,
                                                          std::wstring table);

class CLogRecArchWindow : public qe::CTraceObject {
public:
    // Binds the archive select's five parameters: client id, log type, time
    // bound, window start, window end.
    CLogRecArchWindow(SmartPtr<qe::ITraceService> trace, SmartPtr<dbc::CDbCommand> command);
    CLogRecArchWindow(CLogRecArchWindow const&) = delete;
    CLogRecArchWindow& operator=(CLogRecArchWindow const&) = delete;

    // Executes the first window and forgets the ranges of an earlier run.
    void Start(ULONG clientId, ULONG logType, std::int64_t firstKey, std::int64_t upperKey, _time_t timeBound,
               std::uint32_t windowSize);
    // False once the last window has been read; otherwise the next window
    // was executed.
    bool NextWindow();
    void NoteKey(std::int64_t key) noexcept;

    std::int32_t GetClientId() const noexcept { return m_clientId.GetValue(); }
    std::int32_t GetLogType() const noexcept { return m_logType.GetValue(); }
    long long GetTime() const noexcept;
    TKeyRanges const& GetRanges() const noexcept { return m_ranges; }

private:
    SmartPtr<dbc::CDbCommand> m_command;
    dbc::CDbFieldInteger<0> m_clientId;
    dbc::CDbFieldInteger<0> m_logType;
    dbc::CDbFieldLongInteger<0> m_windowStart;
    dbc::CDbFieldLongInteger<0> m_windowEnd;
    dbc::CDbFieldDateTime<0> m_timeBound;
    std::int64_t m_upperKey = 0;
    std::int64_t m_nextKey = 0;
    std::int64_t m_smallestRead = 0;
    std::int64_t m_largestRead = 0;
    bool m_rowsRead = false;
    TKeyRanges m_ranges;
    bool m_lastWindow = false;
    std::uint32_t m_windowSize = 0;
};

} // namespace Dorvel
