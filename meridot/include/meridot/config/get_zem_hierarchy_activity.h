#pragma once
// The hierarchy query ("GetZemHierarchy") and the federation query
// ("GetZemFederation"): configuration documents of this server's hierarchy
// and of what came through federation gateways.

#include <string>

#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/save_zem_configuration_activity.h"
#include "platform/types.h"
#include "rix/rix.h"

namespace velix::messaging {
struct IMessage;
} // namespace velix::messaging

namespace VelixServer {

class CHalcyra;
struct IRixService;

class CGetZemHierarchyActivity : public CSaveZemConfigurationActivity {
public:
    static wchar_t const* const m_name; // "GetZemHierarchyActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpConfigurationFile;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CGetZemHierarchyActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    // The run of Execute with the context's services.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);

private:
    // Pre-order from the server; nothing below a server that is not on.
    void RecursiveHierarchy(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CHalcyra> const& server,
                            EObjectSection agentSections, EObjectSection serverSections, ULONG forest,
                            xml::pnode& parent, bool top, SessionActionList& records);
    // On request, the next federation synchronisation starts from scratch.
    void ReloadFederation(SmartPtr<qe::IServiceProvider> const& provider, xml::pdocument const& request);
    // The requesting session's gateway subscriptions end.
    void GatewaysUnsubscribe(SmartPtr<IRixService> const& model, SmartPtr<velix::messaging::IMessage> const& message);
    static void SaveCorruptedObjects(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                                     xml::pnode& parent);
};

class CGetZemFederationActivity : public CSaveZemConfigurationActivity {
public:
    static wchar_t const* const m_name; // "GetZemFederationActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpConfigurationFile;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CGetZemFederationActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);

private:
    // As the hierarchy walk, over intact federated objects, always with the
    // plain server sections.
    void RecursiveHierarchy(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CHalcyra> const& server,
                            EObjectSection agentSections, EObjectSection serverSections, xml::pnode& parent,
                            SessionActionList& records);
};

} // namespace VelixServer
