#pragma once
// How full the database is, and whether its server is an edition with a size
// limit, as the schema's procedure GetXEUtilization computes it.

#include <cstdint>

#include "ko/smart_ptr.h"

namespace Dorvel {

struct TDatabaseUtilization {
    bool express = false;
    std::int32_t utilization = 0; // percent
};

class IDatabaseInfo : public virtual SmartPtrObj {
public:
    // Runs the procedure anew on every call.
    virtual TDatabaseUtilization GetDatabaseUtilization() = 0;
};

} // namespace Dorvel
