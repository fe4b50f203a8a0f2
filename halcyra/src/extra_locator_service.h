#pragma once
// Hands extensions the transport service locator, which holds the transport
// trace services, the file-deletion service and the upstream communication
// manager.

#include <mutex>

#include "halcyra/server_services.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"

namespace Halcyra {

class CExtraLocatorServiceCore : public IExtraLocatorService {
public:
    explicit CExtraLocatorServiceCore(SmartPtr<qe::IServiceLocator> transportLocator);

    SmartPtr<qe::IServiceLocator> GetLocator() override;
    // Lets go of the locator, which holds this service in turn.
    void Dispose() override;

private:
    std::mutex m_lock;
    SmartPtr<qe::IServiceLocator> m_locator;
};

} // namespace Halcyra
