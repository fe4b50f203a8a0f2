#pragma once
// What an activity knows of the instance it runs in: the runtime's services
// and the instance's identifier. Callable on any thread, also after the
// instance has ended (its services then refuse posts to it).

#include "ko/smart_ptr.h"
#include "platform/com.h"
#include "qe/service.h"
#include "qe/type_info.h"

// The binary GUID under the name the workflow interfaces use.
using _GUID = ::GUID;

namespace Velix {

struct ICoreRuntime : virtual SmartPtrObj {
    // The runtime's service registered under the type (unnamed), or null.
    virtual SmartPtr<qe::IService> GetService(qe::TypeInfo const& type) const = 0;
    virtual _GUID GetInstanceId() const = 0;
};

using ICoreRuntimeInfo = ICoreRuntime;

} // namespace Velix
