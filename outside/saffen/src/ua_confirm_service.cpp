// Unconfirmed alerts on the database's confirmation and statistics stores.
// Every call grabs a pooled connection for its own duration; the service
// keeps nothing else, so calls from many threads need no lock here.

#include "saffen/ua_confirm_service.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "dbc/types.h"
#include "dorvel/connection_manager.h"
#include "dorvel/object_creator.h"
#include "dorvel/stores.h"
#include "dorvel/ua_statistics.h"
#include "ko/exceptions.h"
#include "platform/bstr.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/trace_service.h"

namespace VelixServer {

namespace {

using CAgentKey = IUaConfirmService::CAgentKey;

wchar_t UaConfirmFoldAscii(wchar_t c) noexcept { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// <0, 0 or >0 as the texts order with ASCII letters folded to upper case.
int CompareFolded(std::wstring const& a, std::wstring const& b) noexcept
{
    std::size_t const n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        wchar_t const x = UaConfirmFoldAscii(a[i]), y = UaConfirmFoldAscii(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

Dorvel::CScopedDBConnection UaConfirmGrab(SmartPtr<qe::IServiceLocator> const& locator)
{
    return locator->Get<Dorvel::IDBConnectionManagerService>()->GrabFreeConnection();
}

// Every text reaches the database as a string, an empty one as an empty
// string: only a null text may become NULL.
_bstr_t UaConfirmText(std::wstring const& text) { return _bstr_t(std::wstring_view(text)); }

// The levels once each, in ascending order; empty means every level.
std::vector<std::int32_t> Levels(IUaConfirmService::CThreatLevels const& levels)
{
    std::vector<std::int32_t> out(levels.begin(), levels.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Counts reach the model as 32 bits; a larger count stays at the most it
// can show rather than wrap to a small one.
std::uint32_t Count(std::int64_t n) noexcept
{
    if (n <= 0)
        return 0;
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

bool IsDeadlockVictim(EGeneric const& e)
{
    _value_t const value = e.get_value(qe::Guard::Param_DbError);
    return value.has_value() && value.as_int() == static_cast<int>(dbc::DbError::DeadlockVictim);
}

// The database ends a deadlock victim's whole transaction itself; the
// rollback only tells the connection so, and the database's answer that no
// transaction is open is expected. A connection really lost fails the
// next statement as such.
void ForgetEndedTransaction(Dorvel::CScopedDBConnection const& connection)
{
    try {
        connection->Rollback();
    } catch (EGeneric const&) {
    }
}

// Runs one step of a confirmation in a transaction of the call's
// connection. Two confirmations that meet on the same alerts may lock them
// in different orders; the database then ends one of them as the deadlock
// victim, and that step is run again from its start, since nothing of it
// stays.
template <class Work>
void InTransaction(Dorvel::CScopedDBConnection const& connection, SmartPtr<qe::IServiceLocator> const& locator,
                   char const* operation, Work const& work)
{
    for (int attempt = 1;; ++attempt) {
        try {
            connection->StartTransaction();
            work();
            connection->Commit();
            return;
        } catch (EGeneric const& e) {
            if (!IsDeadlockVictim(e))
                throw;
            ForgetEndedTransaction(connection);
            if (attempt >= CUaConfirmService::kDeadlockAttempts)
                throw;
            qe::CTraceObject(locator, L"Saffen")
                .WriteTrace(qe::ITraceService::Warning,
                            "[VelixServer::CUaConfirmService::%s] Chosen as a deadlock victim; run %d of %d follows\n",
                            operation, attempt + 1, CUaConfirmService::kDeadlockAttempts);
            thread_local std::minstd_rand jitter{std::random_device{}()};
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt + jitter() % (20 * attempt)));
        }
    }
}

// As many identifiers as the confirmation store applies in one transaction.
constexpr std::size_t kEventChunk = 100;

} // namespace

bool IUaConfirmService::CAgentKey::operator==(CAgentKey const& other) const
{
    return clientClass == other.clientClass && clientType == other.clientType &&
           CompareFolded(instanceId, other.instanceId) == 0;
}

bool IUaConfirmService::CAgentKey::operator<(CAgentKey const& other) const
{
    if (auto const c = std::tie(clientClass, clientType) <=> std::tie(other.clientClass, other.clientType); c != 0)
        return c < 0;
    return CompareFolded(instanceId, other.instanceId) < 0;
}

CUaConfirmService::CUaConfirmService(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator)) {}
CUaConfirmService::~CUaConfirmService() = default;

void CUaConfirmService::ConfirmAgents(CAgentKeys const& agents, std::wstring const& userName, std::wstring const& note,
                                      _time_t const& time, CThreatLevels const& threatLevels)
{
    if (agents.empty())
        return;
    // Each agent once and in one order, so that two confirmations of the
    // same agents take their alerts' locks alike.
    std::vector<CAgentKey> sorted(agents.begin(), agents.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<std::int32_t> const levels = Levels(threatLevels);
    Dorvel::CScopedDBConnection connection = UaConfirmGrab(m_locator);
    SmartPtr<Dorvel::IUaConfirm> const store = connection->GetDBObjectCreator()->GetUaConfirm();
    InTransaction(connection, m_locator, "ConfirmAgents", [&] {
        std::int64_t const id = store->AddConfirmation(UaConfirmText(userName), UaConfirmText(note), time);
        for (CAgentKey const& agent : sorted) {
            _bstr_t const clientClass = UaConfirmText(agent.clientClass), clientType = UaConfirmText(agent.clientType),
                          sid = UaConfirmText(agent.instanceId);
            if (levels.empty())
                store->ConfirmUa(id, clientClass, clientType, sid, false, 0);
            for (std::int32_t const level : levels)
                store->ConfirmUa(id, clientClass, clientType, sid, true, level);
        }
    });
}

void CUaConfirmService::ConfirmEvents(CEventIds const& eventIds, std::wstring const& userName, std::wstring const& note,
                                      _time_t const& time)
{
    if (eventIds.empty())
        return;
    std::vector<std::int64_t> sorted(eventIds.begin(), eventIds.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    Dorvel::CScopedDBConnection connection = UaConfirmGrab(m_locator);
    SmartPtr<Dorvel::IUaConfirm> const store = connection->GetDBObjectCreator()->GetUaConfirm();
    // A long list is applied a chunk at a time, each chunk committed, the
    // confirmation row with the first: a row never stands without alerts,
    // and a chunk run again keeps the row the first one made.
    std::int64_t id = 0;
    for (std::size_t first = 0; first < sorted.size(); first += kEventChunk) {
        std::list<std::int64_t> const chunk(sorted.begin() + static_cast<std::ptrdiff_t>(first),
                                            sorted.begin() +
                                                static_cast<std::ptrdiff_t>(std::min(sorted.size(), first + kEventChunk)));
        InTransaction(connection, m_locator, "ConfirmEvents", [&] {
            if (first == 0)
                id = store->AddConfirmation(UaConfirmText(userName), UaConfirmText(note), time);
            store->ConfirmUa(id, chunk);
        });
    }
}

void CUaConfirmService::ConfirmAll(std::wstring const& userName, std::wstring const& note, _time_t const& time,
                                   CThreatLevels const& threatLevels)
{
    std::vector<std::int32_t> const levels = Levels(threatLevels);
    Dorvel::CScopedDBConnection connection = UaConfirmGrab(m_locator);
    SmartPtr<Dorvel::IUaConfirm> const store = connection->GetDBObjectCreator()->GetUaConfirm();
    InTransaction(connection, m_locator, "ConfirmAll", [&] {
        std::int64_t const id = store->AddConfirmation(UaConfirmText(userName), UaConfirmText(note), time);
        if (levels.empty())
            store->ConfirmUa(id, false, 0);
        for (std::int32_t const level : levels)
            store->ConfirmUa(id, true, level);
    });
}

IUaConfirmService::CAgentsUnconfirmedCounts CUaConfirmService::GetUnconfirmedCounts()
{
    Dorvel::CScopedDBConnection connection = UaConfirmGrab(m_locator);
    SmartPtr<Dorvel::IUaStatistics> const statistics = connection->GetDBObjectCreator()->GetUaStatistics();
    CAgentsUnconfirmedCounts all;
    statistics->Open();
    Dorvel::TUaStatistic row;
    while (statistics->MoveNext(row)) {
        // Rows that name one agent twice (client rows alike but for the
        // SID's case) add up.
        std::uint32_t& count = all[CAgentKey{row.clientclass, row.clienttype, row.clientsid}]
                                  [static_cast<std::uint32_t>(row.threatlevel)];
        count = Count(static_cast<std::int64_t>(count) + row.unconfirm);
    }
    statistics->Close();
    return all;
}

IUaConfirmService::CUnconfirmedCounts CUaConfirmService::GetUnconfirmedCounts(CAgentKey const& agent)
{
    Dorvel::CScopedDBConnection connection = UaConfirmGrab(m_locator);
    SmartPtr<Dorvel::IUaStatistics> const statistics = connection->GetDBObjectCreator()->GetUaStatistics();
    CUnconfirmedCounts counts;
    for (auto const& [level, n] :
         statistics->GetUnConfirmCount(UaConfirmText(agent.clientClass), UaConfirmText(agent.clientType), UaConfirmText(agent.instanceId))) {
        std::uint32_t& count = counts[static_cast<std::uint32_t>(level)];
        count = Count(static_cast<std::int64_t>(count) + n);
    }
    return counts;
}

} // namespace VelixServer
