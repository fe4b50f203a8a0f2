#pragma once
// What the collection activities share: the agents a schedule reaches, the
// logs a schedule asks for, and the keys of a request's Agent elements.

#include <list>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "rix/object_key.h"

namespace Rix {
class IRix;
}

namespace xml {
class pnode;
class pnodelist;
} // namespace xml

namespace VelixServer {

class CSchedule;

namespace collect {

// The keys the schedule of the object of the key reaches: for a server its
// agents that are on and not on a schedule of their own (and, with
// testCorruption, not corrupted), in the store's order; for an agent the key
// itself. A key of any other class raises the invalid-operation error under
// the operation name given.
std::list<Rix::CObjectKey> ScheduledAgents(SmartPtr<Rix::IRix> const& store, Rix::CObjectKey const& key,
                                           bool testCorruption, std::wstring const& operation);

// The log types a schedule asks for, in the fixed order; the product's own
// log always, last.
std::vector<std::wstring> ScheduledLogTypes(CSchedule const& schedule);
// The schedule of the object of the key; an object without one raises the
// invalid-operation error under the operation name given.
SmartPtr<CSchedule const> ScheduleOf(SmartPtr<Rix::IRix> const& store, Rix::CObjectKey const& key,
                                     std::wstring const& operation);

// The display names of the types joined by ", ".
std::wstring LogsText(std::vector<std::wstring> const& types);

// The key an Agent element names by its "class", "type" and "CSID"; a
// missing attribute raises the XML library's error.
Rix::CObjectKey AgentKey(xml::pnode const& agent);
std::list<Rix::CObjectKey> AgentKeys(xml::pnodelist agents);

std::list<SmartPtr<SmartPtrObj>> AsKeyList(std::list<Rix::CObjectKey> const& keys);

} // namespace collect
} // namespace VelixServer
