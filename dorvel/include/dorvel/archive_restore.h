#pragma once
// What the archive service needs of the database beyond the log stores: the
// clients and log types that hold records of a period, registered in the
// client registry or not, and the writers that put archived rows back as
// they were archived (the agent SID and log name included) and only once:
// a record equal in every archived column to one that was there before the
// restore began, or a session whose GUID is there, is not written again.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dorvel/record.h"
#include "ko/smart_ptr.h"
#include "ko/time.h"
#include "platform/types.h"

namespace Dorvel {

class IDBObjectCreator;

class IArchiveSupport : public virtual SmartPtrObj {
public:
    // (client id, log type) of every record at or below both bounds, in
    // ascending order.
    virtual std::vector<std::pair<ULONG, ULONG>> GetArchivedLogs(bool alerts, std::int64_t keyBound,
                                                                 _time_t timeBound) = 0;
    // The client id of every session ended at or before the bound whose
    // client the registry does not know, by the session's GUID: the server
    // log shows such a session with empty client columns.
    virtual std::map<std::wstring, ULONG> GetUnregisteredSessionClients(_time_t timeBound) = 0;
    // The highest key the event records (alerts false) or the alert records
    // hold now, 0 when there are none.
    virtual std::int64_t GetHighestKey(bool alerts) = 0;
    // The new record's id, or 0 when an equal record with a key at or below
    // keyBefore is there already. The record's "as" (AgentSID) and "eln"
    // (EventLogName) fields, when the metadata names them and they hold a
    // value, are the row's agent SID and log name; otherwise the client
    // registry's and the event-log list's, as the record writers take them.
    virtual std::int64_t RestoreEventLogRec(std::int32_t clientId, std::int32_t logType, std::int64_t keyBefore,
                                            SmartPtr<ILogRecord> const& record) = 0;
    virtual std::int64_t RestoreUaLogRec(std::int32_t clientId, std::int32_t logType, std::int64_t keyBefore,
                                         std::wstring const& text, SmartPtr<ILogRecord> const& record) = 0;
    // The new session's id, or 0 when a session with that GUID is there.
    virtual std::int64_t RestoreSession(ULONG clientId, std::wstring const& userName, std::wstring const& userSid,
                                        std::wstring const& guid, _time_t start, _time_t end,
                                        std::int32_t exitCode) = 0;
};

// On the creator's connection, with the record metadata of the event and
// the alert records to restore. NotImplementedException for a creator of
// another server type than SQL Server or Oracle.
SmartPtr<IArchiveSupport> GetArchiveSupport(IDBObjectCreator& creator, TMetaData const& eventMetaData,
                                            TMetaData const& uaMetaData);

} // namespace Dorvel
