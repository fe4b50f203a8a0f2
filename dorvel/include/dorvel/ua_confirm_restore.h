#pragma once
// Putting the confirmations of archived alert records back: one confirmation
// row per archived confirmed event, then the restored record linked to it.

#include <cstdint>

#include "dorvel/record.h"
#include "ko/smart_ptr.h"

namespace Dorvel {

class IUaConfirmRestore : public virtual SmartPtrObj {
public:
    // The confirmation id of the record's confirmation, 0 when it has none.
    virtual long long RestoreConfirmation(SmartPtr<ILogRecord> const& record) = 0;
    virtual void RestoreUa(long long confirmationId, long long uaId) = 0;
};

} // namespace Dorvel
