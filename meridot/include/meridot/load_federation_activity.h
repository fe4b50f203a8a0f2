#pragma once
// The load of the federation gateways and the changes they carry into the
// object model. Only its first step exists: with no partner gateway in the
// directory store there is nothing to load; a store that holds one needs the
// federation load, which this server does not have yet.

#include "ko/smart_ptr.h"

namespace qe {
struct IServiceProvider;
}

namespace VelixServer {

class CLoadFederationActivity {
public:
    CLoadFederationActivity() = default;

    // Returns when the store has no imported (2) or outbound (3) gateway;
    // otherwise raises the not-implemented error "CLoadFederationActivity".
    // Errors of the store reach the caller.
    void ExecuteImpl(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
