#pragma once
// The self-protection comparison of the privilege check: whether a request
// changes "SelfProtectMode", "ControlSelfProtectPrivilege" or
// "SelfProtectEmergency", which only a session with the self-protection
// right may do.

#include <string>

#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "meridot/check_privileges_activity.h"
#include "qe/trace_service.h"

namespace velix::messaging {
struct IMessage;
}

namespace VelixServer {

struct IRixService;
class CZemPolicyContainer;

// "ApplyZemPolicies": the attached group policies against those the object
// model holds. A change is counted against the stored revision the request
// names and against the newest stored one, so a new revision that drops a
// setting counts; a holder the model does not know, a holder of another
// kind, and a non-basic policy set holding one of the settings count too.
class CCheckPrivilegesActivity::SelfDefenceComparator : public qe::CTraceObject {
public:
    struct SelfDefenceValues {
        std::wstring m_selfProtectMode;
        std::wstring m_controlSelfProtectPrivilege;
        std::wstring m_selfProtectEmergency;
    };

    SelfDefenceComparator(SmartPtr<qe::IServiceProvider> const& provider,
                          SmartPtr<velix::messaging::IMessage> const& message);

    bool IsChanged();
    bool CheckPolicyChanges(xml::pnode const& policies, SmartPtr<CZemPolicyContainer const> const& container);
    // The stored values of the container's basic policy of that revision;
    // empty ones when there is none.
    SelfDefenceValues GetCurrentValues(SmartPtr<CZemPolicyContainer const> const& container, ULONG revision);
    bool CheckNodeChanges(xml::pnode const& policies, std::wstring const& stored, std::wstring const& name);

private:
    bool Differs(xml::pnode const& policies, SelfDefenceValues const& stored);

    std::wstring m_filePath;
    SmartPtr<IRixService> m_rixService;
};

// "InvokeCommand" "Policies": whether the configuration sent to agents
// mentions one of the three settings at all.
class CCheckPrivilegesActivity::LocalSelfDefenceComparator : public qe::CTraceObject {
public:
    LocalSelfDefenceComparator(SmartPtr<qe::IServiceProvider> const& provider,
                               SmartPtr<velix::messaging::IMessage> const& message);

    bool IsChanged();

private:
    std::wstring m_filePath;
};

} // namespace VelixServer
