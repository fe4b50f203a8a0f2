#pragma once
// The refresh of the unconfirmed-alert counters of this server's own agents
// from the confirmation service, and the activities that run it in a
// workflow and report the changed agents to the monitoring consoles and the
// parent server. The server calls the refresh once when it arms its
// schedulers.

#include <list>
#include <string>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "rix/object_key.h"

namespace qe {
struct IServiceProvider;
}
namespace Rix {
class IRix;
}
namespace velix::messaging {
struct IMessage;
}

namespace VelixServer {

class CUpdateUaStatistics : public Velix::CActivity {
public:
    using ChangedAgents = std::list<SmartPtr<Rix::CObjectKey>>;

    static wchar_t const* const m_name; // "UpdateUaStatistics"

    // "ServicesList": the keys of the agents that changed, as a list of
    // SmartPtr<SmartPtrObj>; "Exception": the failure of the refresh.
    static SmartPtr<Velix::CDependencyProperty> const m_dpServicesList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CUpdateUaStatistics();
    ~CUpdateUaStatistics() override;

    // A framework failure is traced and held in "Exception" ("ServicesList"
    // stays unset); the activity always closes.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // With an activity its "ServicesList" gets the changed agents (also an
    // empty list); without one the counters are only refreshed.
    static void UpdateUaStatistics(SmartPtr<qe::IServiceProvider> const& provider, CUpdateUaStatistics* activity);

    // Gives every intact, local agent below this server the counters the
    // confirmation service holds for it (none: empty counters) under a fresh
    // alert marker. An agent changes only when its marker is older and its
    // counters differ, so the newest refresh wins whatever the order in which
    // refreshes finish; the keys of the agents that changed are appended to
    // changed when it is given. Every failure reaches the caller; agents
    // refreshed before it keep their new values.
    static void RefreshAgents(SmartPtr<qe::IServiceProvider> const& provider, ChangedAgents* changed);
};

// Builds from "ServicesList" the "PutZemConfiguration" message with the
// changed agents' statistics in a ".vtcfg" attachment, for the monitoring
// consoles ("TamselMessage"), and its copy for the parent server
// ("ParentServerMessage") with the "Source" header alone. The attachment is
// one of the workflow's "TempFiles".
class CUpdateUaStatisticsMessage : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "UpdateUaStatisticsMessage"

    static SmartPtr<Velix::CDependencyProperty> const m_dpServicesList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselClass;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpParentServerMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;

    CUpdateUaStatisticsMessage();
    ~CUpdateUaStatisticsMessage() override;

    // A framework failure is traced and held in "Exception"; no message is
    // written then. The activity always closes.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

private:
    SmartPtr<velix::messaging::IMessage> CreateMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                       CUpdateUaStatistics::ChangedAgents const& agents);
    // The agents still in the model, in list order; keys whose object has
    // gone are left out.
    static void CreateAttachmentFile(SmartPtr<Rix::IRix> const& rix, std::wstring const& path,
                                     CUpdateUaStatistics::ChangedAgents const& agents);
};

} // namespace VelixServer
