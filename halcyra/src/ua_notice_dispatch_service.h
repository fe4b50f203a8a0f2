#pragma once
// The service that announces an agent's new user-activity alerts to the
// monitoring consoles ("UAEvent"). Not built yet: DispatchUaNotice raises the
// not-implemented error until it is. Its interface is the activities
// library's, whose alert intake calls it.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "meridot/ua_notice_dispatch.h"
#include "qe/locator.h"
#include "qe/service.h"
#include "qe/trace_service.h"
#include "rix/object_key.h"
#include "rixserver/zem_object.h"

namespace Halcyra {

class CUaNoticeDispatchServiceCore : public IUaNoticeDispatchService {
public:
    explicit CUaNoticeDispatchServiceCore(SmartPtr<qe::IServiceLocator> locator);

    void DispatchUaNotice(Rix::CObjectKey const& agent, std::wstring const& uaId, std::uint32_t count,
                          SmartPtr<VelixServer::CZemObject::CUaCounters const> const& counters,
                          std::uint32_t uaMarker, std::vector<UaInfoItem> const& events,
                          std::list<std::wstring> const& excludedSessions) override;

private:
    qe::CTraceObject m_trace;
    SmartPtr<qe::IServiceLocator> m_locator;
};

} // namespace Halcyra
