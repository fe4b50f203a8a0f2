#pragma once
// The entity factory a pooled connection hands out for its server type. Its
// operations come with the entity classes they create; the connection only
// needs the interface to exist.

#include "ko/smart_ptr.h"

namespace Dorvel {

class IDBObjectCreator : public virtual SmartPtrObj {};

} // namespace Dorvel
