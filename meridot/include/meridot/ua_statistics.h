#pragma once
// The refresh of the unconfirmed-alert counters of this server's own agents
// from the confirmation service. The server calls it once when it arms its
// schedulers; the statistics activities that report the changed agents to
// the consoles build on it.

#include <list>

#include "ko/smart_ptr.h"
#include "rix/object_key.h"

namespace qe {
struct IServiceProvider;
}

namespace VelixServer {

class CUpdateUaStatistics {
public:
    using ChangedAgents = std::list<SmartPtr<Rix::CObjectKey>>;

    // Gives every intact, local agent below this server the counters the
    // confirmation service holds for it (none: empty counters) under a fresh
    // alert marker. An agent changes only when its marker is older and its
    // counters differ, so the newest refresh wins whatever the order in which
    // refreshes finish; the keys of the agents that changed are appended to
    // changed when it is given. Every failure reaches the caller; agents
    // refreshed before it keep their new values.
    static void UpdateUaStatistics(SmartPtr<qe::IServiceProvider> const& provider, ChangedAgents* changed);
};

} // namespace VelixServer
