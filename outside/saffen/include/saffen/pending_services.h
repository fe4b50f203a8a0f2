#pragma once
// Services the server host makes and registers whose operations arrive
// with the activities that call them. Cabinets have no caller yet: their
// service constructs and registers, and declares no operation. The
// archive-log and software-install services have their own headers,
// included here for the host's service table.

#include <string>

#include "qe/service.h"
#include "saffen/archive_log_service.h"
#include "saffen/software_install_service.h"

namespace qe {
struct IServiceLocator;
}

namespace VelixServer {

struct ICabinetService : virtual qe::IService {
    static constexpr char const TypeName[] = "class VelixServer::ICabinetService";
};

class CCabinetService : public ICabinetService {
public:
    CCabinetService();
    ~CCabinetService() override;
};

} // namespace VelixServer
