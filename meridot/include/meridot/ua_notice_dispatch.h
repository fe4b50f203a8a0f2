#pragma once
// The server module's service that announces an agent's new user-activity
// alerts to the monitoring consoles ("UAEvent"). Declared with the activities
// library: its counters are the agent object's, which belong to this
// library, and the alert intake calls it.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "qe/service.h"
#include "rix/object_key.h"
#include "rixserver/zem_object.h"

namespace Halcyra {

struct IUaNoticeDispatchService : virtual qe::IService {
    static constexpr char const TypeName[] = "struct Halcyra::IUaNoticeDispatchService";

    // One alert of the summary.
    struct UaInfoItem {
        std::uint32_t id = 0;
        std::uint32_t o = 0;
        std::uint32_t c = 0;
        // Threat level.
        std::int32_t tl = 0;
        std::wstring s;
    };

    // Never raises for the failure of a single console. Null counters give
    // an empty list of counts.
    virtual void DispatchUaNotice(Rix::CObjectKey const& agent, std::wstring const& uaId, std::uint32_t count,
                                  SmartPtr<VelixServer::CZemObject::CUaCounters const> const& counters,
                                  std::uint32_t uaMarker, std::vector<UaInfoItem> const& events,
                                  std::list<std::wstring> const& excludedSessions) = 0;
};

} // namespace Halcyra
