#pragma once
// The service that announces an agent's new user-activity alerts to the
// monitoring consoles ("UAEvent"): one notice built per call, a copy sent to
// each console's session without waiting for its answer. The answers come
// back on the messaging layer's threads and touch only their own channel, so
// the service holds no state that a send changes.
//
// The interface sits here rather than among the module's public headers: its
// counters are the agent object's, which belong to the activities library,
// and that library already includes the module's public headers.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/service.h"
#include "qe/trace_service.h"
#include "rix/object_key.h"
#include "rixserver/zem_object.h"

namespace Rix {
class IRix;
}
namespace velix::network {
struct ICommunicationManager;
}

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

class CUaNoticeDispatchServiceCore : public IUaNoticeDispatchService {
public:
    // The object model and the communication manager come from the locator;
    // a locator without them raises the null-argument error.
    explicit CUaNoticeDispatchServiceCore(SmartPtr<qe::IServiceLocator> locator);
    ~CUaNoticeDispatchServiceCore() override;

    void DispatchUaNotice(Rix::CObjectKey const& agent, std::wstring const& uaId, std::uint32_t count,
                          SmartPtr<VelixServer::CZemObject::CUaCounters const> const& counters,
                          std::uint32_t uaMarker, std::vector<UaInfoItem> const& events,
                          std::list<std::wstring> const& excludedSessions) override;

private:
    qe::CTraceObject m_trace;
    SmartPtr<qe::IServiceLocator> m_locator;
    // Both taken at construction and never changed.
    SmartPtr<Rix::IRix> const m_rix;
    SmartPtr<velix::network::ICommunicationManager> const m_manager;
};

} // namespace Halcyra
