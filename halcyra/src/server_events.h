#pragma once
// The bodies of the messages the server sends monitoring consoles when the
// software repository or the administrators' tasks change.

#include <cstdint>
#include <list>

#include "ko/xml.h"
#include "saffen/task_manager_service.h"

namespace Halcyra {

// "<ZemRepositoryChanged/>".
xml::pdocument BuildRepositoryChangedDocument();

// The "ZemTaskEvent" body for the tasks, in list order. repeatPeriod is the
// task manager's period in milliseconds; idle items carry it in whole
// seconds. An unknown status or history level raises the argument error and
// gives no document at all.
xml::pdocument BuildTaskEventDocument(std::list<VelixServer::ITaskManagerService::CTaskInfo> const& tasks,
                                      std::uint32_t repeatPeriod);

} // namespace Halcyra
