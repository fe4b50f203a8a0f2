#pragma once
// Unconfirmed alerts: counts per agent and threat level, and confirming
// them by agent, by event or all at once.

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "ko/smart_ptr.h"
#include "ko/time.h"
#include "qe/service.h"

namespace qe {
struct IServiceLocator;
}

namespace VelixServer {

// Operations in slot order: ConfirmAgents, ConfirmEvents, ConfirmAll,
// GetUnconfirmedCounts (every agent), GetUnconfirmedCounts (one agent).
// Each call works on one pooled connection of its own, so one service
// object serves any number of threads. A lost database raises
// qe::Guard::CDBConnectionLostException; other database failures leave as
// the database library raised them.
struct IUaConfirmService : virtual qe::IService {
    static constexpr char const TypeName[] = "class VelixServer::IUaConfirmService";

    // An agent as its object key names it: class value, type value and
    // instance identifier (the computer's SID text). The SID compares
    // without regard to ASCII case, as the client registry matches it.
    struct CAgentKey {
        std::wstring clientClass;
        std::wstring clientType;
        std::wstring instanceId;

        bool operator==(CAgentKey const& other) const;
        bool operator<(CAgentKey const& other) const;
    };
    using CAgentKeys = std::list<CAgentKey>;
    using CThreatLevels = std::list<std::int32_t>;
    using CEventIds = std::list<std::int64_t>;
    // Threat level to the number of unconfirmed alerts; a level without any
    // has no entry.
    using CUnconfirmedCounts = std::map<std::uint32_t, std::uint32_t>;
    // One entry per agent that has unconfirmed alerts.
    using CAgentsUnconfirmedCounts = std::map<CAgentKey, CUnconfirmedCounts>;

    // Each confirmation is one row (user, note, time) that the confirmed
    // alerts point to; an empty list of threat levels means every level. A
    // confirmation by agents or all is applied whole or not at all.
    virtual void ConfirmAgents(CAgentKeys const& agents, std::wstring const& userName, std::wstring const& note,
                               _time_t const& time, CThreatLevels const& threatLevels) = 0;
    // Alerts already confirmed keep their confirmation; identifiers of no
    // alert change nothing. A long list is applied a hundred alerts at a
    // time, so a failure may leave the first hundreds confirmed.
    virtual void ConfirmEvents(CEventIds const& eventIds, std::wstring const& userName, std::wstring const& note,
                               _time_t const& time) = 0;
    virtual void ConfirmAll(std::wstring const& userName, std::wstring const& note, _time_t const& time,
                            CThreatLevels const& threatLevels) = 0;
    virtual CAgentsUnconfirmedCounts GetUnconfirmedCounts() = 0;
    virtual CUnconfirmedCounts GetUnconfirmedCounts(CAgentKey const& agent) = 0;
};

class CUaConfirmService : public IUaConfirmService {
public:
    explicit CUaConfirmService(SmartPtr<qe::IServiceLocator> locator);
    ~CUaConfirmService() override;

    void ConfirmAgents(CAgentKeys const& agents, std::wstring const& userName, std::wstring const& note,
                       _time_t const& time, CThreatLevels const& threatLevels) override;
    void ConfirmEvents(CEventIds const& eventIds, std::wstring const& userName, std::wstring const& note,
                       _time_t const& time) override;
    void ConfirmAll(std::wstring const& userName, std::wstring const& note, _time_t const& time,
                    CThreatLevels const& threatLevels) override;
    CAgentsUnconfirmedCounts GetUnconfirmedCounts() override;
    CUnconfirmedCounts GetUnconfirmedCounts(CAgentKey const& agent) override;

    // How often a confirmation is run when the database picks it as a
    // deadlock victim, the first run included. Confirmations that meet on
    // many alerts can be picked several times in a row on a busy database;
    // each run again waits a little longer, a random part of it its own, so
    // that the two do not meet the same way again.
    static constexpr int kDeadlockAttempts = 10;

private:
    // Set once by the constructor; only read afterwards.
    SmartPtr<qe::IServiceLocator> const m_locator;
};

} // namespace VelixServer
