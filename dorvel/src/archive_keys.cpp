#include "archive_keys.h"

#include <algorithm>
#include <limits>

namespace Dorvel {

namespace {

class CHelperMSSQL final : public CLogRecArchHelper {
public:
    using CLogRecArchHelper::CLogRecArchHelper;

protected:
    std::wstring GetQueryText() const override
    {
        return L"select isnull(min(" + KeyColumn() + L"), 0), isnull(max(" + KeyColumn() + L"), 0) from " + Table() +
               L" where clientid = ? and eventlogtype = ? and timegenerated <= ? and " + KeyColumn() + L" <= ?";
    }
};

class CHelperOracle final : public CLogRecArchHelper {
public:
    using CLogRecArchHelper::CLogRecArchHelper;

protected:
    std::wstring GetQueryText() const override
    {
        return L"select nvl(min(" + KeyColumn() + L"), 0), nvl(max(" + KeyColumn() + L"), 0) from " + Table() +
               L" where clientid = :1 and eventlogtype = :2 and timegenerated <= :3 and " + KeyColumn() + L" <= :4";
    }
};

} // namespace

CLogRecArchHelper::CLogRecArchHelper(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                     std::wstring keyColumn, std::wstring table)
    : CDBObject(connection, std::move(trace)), m_keyColumn(std::move(keyColumn)), m_table(std::move(table))
{
}

CLogRecArchHelper::~CLogRecArchHelper() = default;

void CLogRecArchHelper::InitCommand()
{
    if (m_command)
        return;
    std::wstring const text = GetQueryText();
    WriteTrace(L"[Dorvel::CLogRecArchHelper::InitCommand] %s\n", text.c_str());
    SmartPtr<dbc::CDbCommand> command(Connection()->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
    command->BindParameter(m_clientId, 1);
    command->BindParameter(m_logType, 1);
    command->BindParameter(m_timeBound, 1);
    command->BindParameter(m_keyBound, 1);
    command->BindColumn(m_smallest, _bstr_t());
    command->BindColumn(m_largest, _bstr_t());
    m_command = command;
}

TKeyRange CLogRecArchHelper::GetKeyRange(ULONG clientId, ULONG logType, std::int64_t keyBound, _time_t timeBound)
{
    m_clientId.SetValue(static_cast<int>(clientId));
    m_logType.SetValue(static_cast<int>(logType));
    m_keyBound.SetValue(keyBound);
    m_timeBound.SetValue(timeBound);
    InitCommand();
    m_command->Execute();
    // An aggregate always yields its one row.
    m_command->Fetch();
    return {m_smallest.GetValue(), m_largest.GetValue()};
}

std::unique_ptr<CLogRecArchHelper> CreateArchHelperMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                                         std::wstring keyColumn, std::wstring table)
{
    return std::make_unique<CHelperMSSQL>(connection, std::move(trace), std::move(keyColumn), std::move(table));
}

std::unique_ptr<CLogRecArchHelper> CreateArchHelperOracle(CDBConnection* connection,
                                                          SmartPtr<qe::ITraceService> trace, std::wstring keyColumn,
                                                          std::wstring table)
{
    return std::make_unique<CHelperOracle>(connection, std::move(trace), std::move(keyColumn), std::move(table));
}

CLogRecArchWindow::CLogRecArchWindow(SmartPtr<qe::ITraceService> trace, SmartPtr<dbc::CDbCommand> command)
    : qe::CTraceObject(std::move(trace)), m_command(std::move(command))
{
    m_command->BindParameter(m_clientId, 1);
    m_command->BindParameter(m_logType, 1);
    m_command->BindParameter(m_timeBound, 1);
    m_command->BindParameter(m_windowStart, 1);
    m_command->BindParameter(m_windowEnd, 1);
}

void CLogRecArchWindow::Start(ULONG clientId, ULONG logType, std::int64_t firstKey, std::int64_t upperKey,
                              _time_t timeBound, std::uint32_t windowSize)
{
    m_clientId.SetValue(static_cast<int>(clientId));
    m_logType.SetValue(static_cast<int>(logType));
    m_timeBound.SetValue(timeBound);
    m_nextKey = firstKey;
    m_upperKey = upperKey;
    m_windowSize = windowSize;
    m_lastWindow = false;
    m_rowsRead = false;
    NextWindow();
    m_ranges.clear();
}

bool CLogRecArchWindow::NextWindow()
{
    if (m_rowsRead)
        m_ranges.emplace_back(m_smallestRead, m_largestRead);
    if (m_lastWindow)
        return false;
    m_windowStart.SetValue(m_nextKey);
    // Compared as a distance, so that neither a key near the smallest value
    // minus the size nor a key near the largest value plus the size overflows.
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    bool const fullWindowLeft = m_nextKey < m_upperKey &&
                                static_cast<std::uint64_t>(m_upperKey) - static_cast<std::uint64_t>(m_nextKey) >
                                    static_cast<std::uint64_t>(m_windowSize);
    if (fullWindowLeft) {
        m_nextKey += static_cast<std::int64_t>(m_windowSize);
    } else {
        m_nextKey = m_upperKey == kLargest ? m_upperKey : m_upperKey + 1;
        m_lastWindow = true;
    }
    m_windowEnd.SetValue(m_nextKey);
    m_command->Execute();
    m_smallestRead = std::numeric_limits<std::int64_t>::max();
    m_largestRead = std::numeric_limits<std::int64_t>::min();
    m_rowsRead = false;
    return true;
}

void CLogRecArchWindow::NoteKey(std::int64_t key) noexcept
{
    m_rowsRead = true;
    m_smallestRead = std::min(m_smallestRead, key);
    m_largestRead = std::max(m_largestRead, key);
}

long long CLogRecArchWindow::GetTime() const noexcept
{
    return static_cast<long long>(m_timeBound.GetValue());
}

} // namespace Dorvel
