#pragma once
// The hierarchy query with its run open to the tests.

#include "meridot/config/get_zem_hierarchy_activity.h"

namespace meridot_test {

class Hierarchy : public VelixServer::CGetZemHierarchyActivity {
public:
    using CGetZemHierarchyActivity::Run;
};

} // namespace meridot_test
