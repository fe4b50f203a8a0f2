// The unconfirmed alert records per client and threat level.

#include "ua_statistics.h"

#include <utility>

#include "lost_connection.h"

namespace Dorvel {

namespace {

std::wstring UaStatisticsWide(_bstr_t const& text) { return !text ? std::wstring() : text.wstr(); }

} // namespace

CUaStatisticsBase::CUaStatisticsBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
}

CUaStatisticsBase::~CUaStatisticsBase() = default;

CUaStatisticsBase::CAllStatistics::CAllStatistics(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace)),
      m_text(L"select clientclass, clienttype, clientsid, threatlevel, unconfirm from uastatistics")
{
    m_command = SmartPtr<dbc::CDbCommand>(Connection()->GetDbConnection()->CreateCommand(m_text));
    _bstr_t const none;
    m_command->BindColumn(m_clientClass, none);
    m_command->BindColumn(m_clientType, none);
    m_command->BindColumn(m_clientSid, none);
    m_command->BindColumn(m_threatLevel, none);
    m_command->BindColumn(m_unconfirmed, none);
    m_command->Execute();
}

// The command points at the fields: it goes first.
CUaStatisticsBase::CAllStatistics::~CAllStatistics() { m_command = SmartPtr<dbc::CDbCommand>(); }

bool CUaStatisticsBase::CAllStatistics::Fetch(TUaStatistic& row)
{
    if (!m_command->Fetch())
        return false;
    row.clientclass = UaStatisticsWide(m_clientClass.GetValue());
    row.clienttype = UaStatisticsWide(m_clientType.GetValue());
    row.clientsid = UaStatisticsWide(m_clientSid.GetValue());
    row.unconfirm = m_unconfirmed.GetValue();
    row.threatlevel = m_threatLevel.GetValue();
    return true;
}

CUaStatisticsBase::CPersonalStatistic::CPersonalStatistic(CDBConnection* connection,
                                                          SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
}

CUaStatisticsBase::CPersonalStatistic::~CPersonalStatistic() { m_command = SmartPtr<dbc::CDbCommand>(); }

std::deque<std::pair<int, std::int64_t>> CUaStatisticsBase::CPersonalStatistic::Query(std::wstring const& text,
                                                                                     _bstr_t const& clientClass,
                                                                                     _bstr_t const& clientType,
                                                                                     _bstr_t const& clientSid)
{
    if (!m_command) {
        SmartPtr<dbc::CDbCommand> command(Connection()->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
        _bstr_t const none;
        command->BindColumn(m_threatLevel, none);
        command->BindColumn(m_unconfirmed, none);
        command->BindParameter(m_clientClass, 1);
        command->BindParameter(m_clientType, 1);
        command->BindParameter(m_clientSid, 1);
        m_command = std::move(command);
    }
    m_clientClass.SetValue(clientClass);
    m_clientType.SetValue(clientType);
    m_clientSid.SetValue(clientSid);
    m_command->Execute();
    std::deque<std::pair<int, std::int64_t>> counts;
    while (m_command->Fetch())
        counts.emplace_back(m_threatLevel.GetValue(), m_unconfirmed.GetValue());
    return counts;
}

void CUaStatisticsBase::Open()
{
    try {
        // The cursor held before goes only once the new one has run.
        auto cursor = std::make_unique<CAllStatistics>(Connection(), GetTraceService());
        m_all = std::move(cursor);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaStatisticsBase::Open] ", "Dorvel::CUaStatisticsBase::Open")
}

bool CUaStatisticsBase::MoveNext(TUaStatistic& row)
{
    try {
        return m_all && m_all->Fetch(row);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaStatisticsBase::MoveNext] ", "Dorvel::CUaStatisticsBase::MoveNext")
}

void CUaStatisticsBase::Close()
{
    try {
        m_all.reset();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaStatisticsBase::Close] ", "Dorvel::CUaStatisticsBase::Close")
}

std::deque<std::pair<int, std::int64_t>> CUaStatisticsBase::GetUnConfirmCount(std::wstring const& text,
                                                                              _bstr_t const& clientClass,
                                                                              _bstr_t const& clientType,
                                                                              _bstr_t const& clientSid)
{
    try {
        if (!m_personal)
            m_personal = std::make_unique<CPersonalStatistic>(Connection(), GetTraceService());
        return m_personal->Query(text, clientClass, clientType, clientSid);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaStatisticsBase::GetUnConfirmCount] ",
                                "Dorvel::CUaStatisticsBase::GetUnConfirmCount")
}

std::deque<std::pair<int, std::int64_t>> CUaStatisticsMSSQL::GetUnConfirmCount(_bstr_t const& clientClass,
                                                                               _bstr_t const& clientType,
                                                                               _bstr_t const& clientSid)
{
    return CUaStatisticsBase::GetUnConfirmCount(
        L"select THREATLEVEL, COUNT(UAID) as unconfirm                              from UA                         "
        L"     where UACONFIRMATIONid is null and                                    CLIENTID = (select clientid "
        L"from client where clientclass = ? and clienttype = ? and msid = upper( ? ))                              "
        L"group by CLIENTID, threatlevel",
        clientClass, clientType, clientSid);
}

std::deque<std::pair<int, std::int64_t>> CUaStatisticsOracle::GetUnConfirmCount(_bstr_t const& clientClass,
                                                                                _bstr_t const& clientType,
                                                                                _bstr_t const& clientSid)
{
    return CUaStatisticsBase::GetUnConfirmCount(
        L"select THREATLEVEL, COUNT(UAID) as unconfirm                              from UA                         "
        L"     where UACONFIRMATIONid is null and                                    CLIENTID = (select clientid "
        L"from client where clientclass = :1 and clienttype = :2 and msid = upper( :3 ))                              "
        L"group by CLIENTID, threatlevel",
        clientClass, clientType, clientSid);
}

} // namespace Dorvel
