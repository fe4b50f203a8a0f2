// The services whose work arrives with the activities that call them:
// construction keeps the arguments and takes nothing exclusive, so a
// start-up step that is tried again can make them again.

#include "qe/locator.h"
#include "saffen/pending_services.h"

namespace VelixServer {

CCabinetService::CCabinetService() = default;
CCabinetService::~CCabinetService() = default;

} // namespace VelixServer
