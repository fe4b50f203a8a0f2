#pragma once
// The interfaces of the stores whose classes come with later work. The object
// creators hand them out; until a store exists its creator slot raises
// NotImplementedException naming itself. Each gains its operations with its
// store.

#include "ko/smart_ptr.h"

namespace Dorvel {

class IClient : public virtual SmartPtrObj {};
class ISession : public virtual SmartPtrObj {};
class ISessionAction : public virtual SmartPtrObj {};
class IEventLog : public virtual SmartPtrObj {};
class IEventLogRec : public virtual SmartPtrObj {};
class IServerLogRecSet : public virtual SmartPtrObj {};
class IUaLogRec : public virtual SmartPtrObj {};
class IServerLogRecSetArch : public virtual SmartPtrObj {};
class IUaConfirm : public virtual SmartPtrObj {};
class IUaStatistics : public virtual SmartPtrObj {};
class ITaskManager : public virtual SmartPtrObj {};
class ISWPassport : public virtual SmartPtrObj {};
class IStatistics : public virtual SmartPtrObj {};

} // namespace Dorvel
