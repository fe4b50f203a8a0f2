#pragma once
// The service that sends commands ("ServerCommand") to child servers and
// agents. Not built yet: its operation raises the not-implemented error
// until it is.

#include "halcyra/server_services.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/trace_service.h"

namespace Halcyra {

class CServerCommandService : public IServerCommandService {
public:
    explicit CServerCommandService(SmartPtr<qe::IServiceLocator> locator);

    void NotifyChangeCryptoKey(std::list<SmartPtr<Rix::CRixObject>> const& targets) override;

private:
    qe::CTraceObject m_trace;
    SmartPtr<qe::IServiceLocator> m_locator;
};

} // namespace Halcyra
