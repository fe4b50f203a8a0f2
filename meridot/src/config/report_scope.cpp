// The hierarchy rules of reports.

#include "report_scope.h"

#include "rix/rix.h"
#include "rix/rix_object.h"

namespace VelixServer::report_scope {

bool IsBelow(SmartPtr<Rix::IRix> const& rix, SmartPtr<Rix::CRixObject> const& object, Rix::CObjectKey const& ancestor)
{
    if (!object)
        return false;
    // The walk starts at the parent, so an object is not below itself; SpeaksFor adds that case.
    Rix::CObjectKey key = object->GetParentKey();
    // Round 0 tests the parent, so at most 64 keys are compared; a ring A, B, A that lacks the
    // ancestor ends there with false.
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (key == ancestor)
            return true;
        if (key == Rix::g_NullKey)
            return false;
        SmartPtr<Rix::CRixObject> const parent = rix->TrySelect(key);
        if (!parent)
            return false;
        key = parent->GetParentKey();
    }
    return false;
}

bool SpeaksFor(SmartPtr<Rix::IRix> const& rix, Rix::CObjectKey const& sender,
               SmartPtr<Rix::CRixObject> const& object)
{
    return object && (object->GetKey() == sender || IsBelow(rix, object, sender));
}

} // namespace VelixServer::report_scope
