#pragma once
// The interfaces of the stores the object creators hand out. A store whose
// classes come with later work has an empty interface here, and its creator
// slot raises NotImplementedException naming itself; each gains its
// operations with its store.

#include <cstdint>
#include <map>
#include <string>

#include "dorvel/record.h"
#include "ko/smart_ptr.h"
#include "platform/types.h"

namespace Dorvel {

class IClient : public virtual SmartPtrObj {};
class ISession : public virtual SmartPtrObj {};
class ISessionAction : public virtual SmartPtrObj {};

// The event logs the database knows: log type to log name, ascending by type.
using TEventLogs = std::map<std::int32_t, std::wstring>;

class IEventLog : public virtual SmartPtrObj {
public:
    // The whole list; of two rows of one type the first wins.
    virtual TEventLogs GetLogs() = 0;
    virtual void AddEventLog(ULONG logType, std::wstring const& logName) = 0;
};

// Writes event records of the one layout its metadata gave, through one
// command prepared at construction.
class IEventLogRec : public virtual SmartPtrObj {
public:
    virtual void AddEventLogRec(std::int32_t clientId, std::int32_t logType, SmartPtr<ILogRecord> const& record) = 0;
    // The id the last write handed back; 0 before the first.
    virtual std::int64_t GetEventLogRecId() = 0;
};

class IServerLogRecSet : public virtual SmartPtrObj {};

// Writes alert records of the one layout its metadata gave; each write
// returns the new record's id.
class IUaLogRec : public virtual SmartPtrObj {
public:
    virtual std::int64_t AddUaLogRec(std::int32_t clientId, std::int32_t logType, std::wstring const& text,
                                     SmartPtr<ILogRecord> const& record) = 0;
};

class IServerLogRecSetArch : public virtual SmartPtrObj {};
class IUaConfirm : public virtual SmartPtrObj {};
class IUaStatistics : public virtual SmartPtrObj {};
class ITaskManager : public virtual SmartPtrObj {};
class ISWPassport : public virtual SmartPtrObj {};
class IStatistics : public virtual SmartPtrObj {};

} // namespace Dorvel
