#pragma once
// Storing the records of an agent's event-log or alert file in the database:
// every record of the file in one transaction, through the database
// library's record writers.
//
// Who the records belong to comes from the file: each record set's header
// names the agent ("clientSid", with "clientClass" and "clientType", which
// default to an agent's "Service" and "Vantorel") and may name the log
// ("logType": "Application", "System", "Security", "Vantorel" or the type's
// number). A record's own "EventLogType" ("elt") field, when the schema has
// one and the record a value, names its log instead. The agent must be in the
// client registry.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/types.h"

namespace Dorvel {
class IDBConnectionManagerService;
class IDBObjectCreator;
}
namespace Tiberan {
class CXmlEventLogReader;
}

namespace VelixServer::detail {

inline constexpr wchar_t kClientClassAttribute[] = L"clientClass";
inline constexpr wchar_t kClientTypeAttribute[] = L"clientType";
inline constexpr wchar_t kClientSidAttribute[] = L"clientSid";
inline constexpr wchar_t kLogTypeAttribute[] = L"logType";

struct TLogFileLoad {
    // Alert records go to the alert log under the batch id; the batch is
    // stored once: a batch already there adds nothing.
    bool alerts = false;
    std::wstring uaId;
    // Raises each record's threat level (32-bit arithmetic, as the alert
    // notices count it); a record without one stays without.
    ULONG criticality = 0;
    // The client that handed the file in (class, type, SID): a record set
    // that names another one is refused, and nothing is stored. An empty
    // SID checks nothing.
    std::wstring senderClass;
    std::wstring senderType;
    std::wstring senderSid;
    // Written in the same transaction as the records, when they are
    // written (not for a batch found stored).
    std::function<void(Dorvel::IDBObjectCreator&)> alsoStore;
};

struct TLogFileChecked {
    std::size_t records = 0; // read, as many as a store writes
};

struct TLogFileStored {
    std::size_t records = 0;     // written
    bool alreadyStored = false;  // a batch found stored; nothing written
    std::size_t replacedCharacters = 0; // in replacement strings (U+FFFD)
};

// What StoreLogFile checks before it takes a connection, done alone: the
// schema, each record set's agent and log (the sender's when the load names
// one), and every record read and made into what the record writers take
// (its log, its values converted to their columns' types as the writers
// convert them). Raises what StoreLogFile raises for such a file; a file
// that passes fails its store only for want of the database or of an agent
// in the client registry.
TLogFileChecked CheckLogFile(Tiberan::CXmlEventLogReader const& reader, TLogFileLoad const& load);

// Stores the file's records on a connection of the pool, once CheckLogFile
// has passed it. A file that cannot be read, names no registered agent or no
// log, or fails on the way stores nothing. A pool that has no connection to
// give (a lost database the host is restoring) raises the lost-connection
// failure, as a lost connection does.
TLogFileStored StoreLogFile(Dorvel::IDBConnectionManagerService& pool, Tiberan::CXmlEventLogReader const& reader,
                            TLogFileLoad const& load);

// The log type a header or field text names; ArgumentException naming
// "logType" otherwise.
std::int32_t ParseLogType(std::wstring const& text);

} // namespace VelixServer::detail
