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

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"

namespace qe {
struct IServiceProvider;
}
namespace velix::messaging {
struct IMessage;
}

namespace VelixServer {

class CZemService;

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

    // The intake itself is not part of this build: it raises the
    // invalid-operation error naming the class.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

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
};

} // namespace VelixServer
