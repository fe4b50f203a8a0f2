#pragma once
// What the configuration load does with the stored property lists of
// servers, agents and directory containers: model state and the
// "Properties" document of each object, and the group-policy containers kept
// in step with the store. One instance lives in each loading activity and
// holds the state of one load.

#include <list>
#include <string>
#include <utility>

namespace VelixServer {

class CParseConfigurationHelper {
public:
    // (owner type text, instance id).
    using PolicyOwners = std::list<std::pair<std::wstring, std::wstring>>;

    CParseConfigurationHelper();
    ~CParseConfigurationHelper();

    // Stable objects whose policy set was replaced during this load, in the
    // order found.
    PolicyOwners m_changedPolicyOwners;
    // Some policy was added or removed during this load; once set it stays set.
    bool m_policiesChanged = false;
};

} // namespace VelixServer
