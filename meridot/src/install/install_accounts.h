#pragma once
// The services that remove an agent's account, taken once so that a caller
// that outlives its workflow instance (a session's Closed handler) can still
// remove it. Missing services are null: the removal then only traces.

#include <string>

// Whoever copies or drops the services needs their types whole.
#include "ko/smart_ptr.h"
#include "qe/trace_service.h"
#include "saffen/check_integrity_service.h"
#include "saffen/yarrick_service.h"
#include "tiberan/penlark_service.h"

namespace qe {
struct IServiceProvider;
}

namespace VelixServer {

struct CInstallAccountServices {
    // Never raises.
    static CInstallAccountServices Of(SmartPtr<qe::IServiceProvider> const& provider);

    // The integrity control, the store and the firewall product lose the
    // agent, as the server itself; what cannot be removed is traced, nothing
    // is raised.
    void DeleteZemService(std::wstring const& sid) const;

    SmartPtr<qe::ITraceService> trace;
    SmartPtr<ICheckIntegrityService> integrity;
    SmartPtr<Tiberan::IPenlarkService> penlark;
    SmartPtr<IVtServerObjectsService> objects;
};

} // namespace VelixServer
