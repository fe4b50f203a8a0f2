#pragma once
// Whom a report that climbs the hierarchy may speak for: its sender, and
// what lies below the sender in this server's object model. The intake of
// agents' and child servers' reports and the parse of a child server's
// hierarchy answer share these rules.

#include "ko/smart_ptr.h"
#include "rix/object_key.h"

namespace Rix {
class CRixObject;
class IRix;
} // namespace Rix

namespace VelixServer::report_scope {

// How far a walk of parents goes before it gives up: deeper than any
// hierarchy the server manages, and an end to a ring of parents.
inline constexpr int kMaxDepth = 64;

// Whether the ancestor is reached from the object's parent within the
// bounded walk; a missing link, the null key or a ring ends it with false.
bool IsBelow(SmartPtr<Rix::IRix> const& rix, SmartPtr<Rix::CRixObject> const& object, Rix::CObjectKey const& ancestor);

// The sender itself, or an object below it.
bool SpeaksFor(SmartPtr<Rix::IRix> const& rix, Rix::CObjectKey const& sender,
               SmartPtr<Rix::CRixObject> const& object);

} // namespace VelixServer::report_scope
