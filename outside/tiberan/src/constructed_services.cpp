// The services the server host makes and registers before their operations
// exist: construction keeps the arguments and touches nothing else.

#include "tiberan/vt_client_objects_service.h"

namespace Tiberan {

CVtClientObjectsService::CVtClientObjectsService() = default;
CVtClientObjectsService::~CVtClientObjectsService() = default;

} // namespace Tiberan
