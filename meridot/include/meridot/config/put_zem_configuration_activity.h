#pragma once
// The intake of configuration reports, and the readers of the sections of an
// agent's report that every reader of agent state shares: the agent's own
// report, a child server's relayed one, the hierarchy state a child server
// answers with. A section that carries "timeMarker" is a relayed copy and is
// taken only when newer (strategy 3); without it the agent speaks for itself
// and the stored marker counts on (strategy 2, marker 0).
//
// The readers catch nothing: a missing required attribute or element leaves
// the reader at once, and what was stored before stays. An empty provider
// keeps the client database out of it.
//
// A report speaks for its sender alone. The "Source" it names is a claim;
// "vq:From" is the client that the privilege check bound the session to. An
// agent's report ("Source" of class "Service") comes from that agent itself,
// or from a server below this one that the agent lies below; a server's
// report ("Source" of class "Server") comes from that server, or from a
// server below this one above it, and is applied only to the reporting
// server and what lies below it, never to this server or another branch.
// Anything else is refused before anything is merged, and an agent unknown
// to the model joins this server's ghost-agent set only when its report
// came that way.

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "platform/types.h"

namespace qe {
struct IServiceProvider;
}
namespace velix::messaging {
struct IMessage;
}

namespace VelixServer {

class CHalcyra;
class CPolicyManager;
class CZemService;
struct IClientPolicyManager;

class CPutZemConfigurationActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "PutZemConfigurationActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselClass;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpParentServerMessage;

    CPutZemConfigurationActivity();

    // "Done" in every case; a failure of the framework's kind is traced and
    // held in "Exception", and both messages then stay as they were.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
    // The run on a provider: the execution context in a schema, the tests'
    // services outside one.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);

    // Gives the element the marker as "timeMarker", unless it has one: a
    // relayed part keeps the marker it came with.
    static void SetTimeMarker(xml::pnode element, ULONG marker);

    // "State": the agent's state record.
    static void GetState(xml::pnode state, SmartPtr<CZemService> agent);
    // "Statistics": last activity, and the alert counters when its
    // "uaMarker" is newer than the stored one.
    static void GetStatistics(xml::pnode statistics, SmartPtr<CZemService> agent);
    static void GetUserSessions(xml::pnode sessions, SmartPtr<CZemService> agent,
                                SmartPtr<qe::IServiceProvider> provider);
    static void GetHWConfigurationChange(xml::pnode change, SmartPtr<CZemService> agent);
    // "Version": stored, and the product-changed flag raised, only when the
    // five numbers differ from the stored record.
    static void GetProductInfo(xml::pnode version, SmartPtr<CZemService> agent,
                               SmartPtr<qe::IServiceProvider> provider);
    // "SecuritySubsystemInfo", complete ("operation" absent or "new") or
    // incremental; with useWriter the client database follows each change.
    static void GetSecuritySubsystemInfo(SmartPtr<velix::messaging::IMessage> message, xml::pnode info,
                                         SmartPtr<CZemService> agent, SmartPtr<qe::IServiceProvider> provider,
                                         bool useWriter);
    // "Patches": stored, and the product-changed flag raised, only when the
    // list differs from the stored one.
    static void GetPatchesInfo(xml::pnode patches, SmartPtr<CZemService> agent,
                               SmartPtr<qe::IServiceProvider> provider);
    // The policy documents the "Policies/Reference" elements name, under the
    // policy manager's lock; the client database hears of each changed text.
    static void GetPoliciesList(SmartPtr<velix::messaging::IMessage> message, xml::pnodelist references,
                                SmartPtr<CZemService> agent, SmartPtr<qe::IServiceProvider> provider);
    // One "Policies" element; its "timeMarker" leaves the element.
    static void GetPolicies(SmartPtr<CPolicyManager> manager, SmartPtr<IClientPolicyManager> clientManager,
                            xml::pnode policies);

private:
    class CMarkedSchema;

    void Intake(SmartPtr<qe::IServiceProvider> const& provider);
    // The agent's parts in order, under the agent's lock. A relayed report
    // keeps the client database and the policies out of it.
    void MergeServiceState(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode element,
                           SmartPtr<CZemService> const& agent, bool relayed);
    // A server report's objects: the reporting server and what lies below it.
    void ApplySubobjectsState(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CHalcyra> const& reporter);
    void ApplyServerState(xml::pnode element, SmartPtr<CHalcyra> const& server);
    // The copy for the consoles, carrying this server's markers.
    SmartPtr<velix::messaging::IMessage> CreateServerMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                           SmartPtr<velix::messaging::IMessage> const& message,
                                                           xml::pdocument& document,
                                                           SmartPtr<CZemService> const& agent);
};

} // namespace VelixServer
