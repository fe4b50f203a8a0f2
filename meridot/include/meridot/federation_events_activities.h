#pragma once
// What follows a federation load: the configuration requests for agents a
// child server reported before the load brought them ("ghost" agents), and
// the event that tells each monitoring console which gateways changed.

#include <list>
#include <map>
#include <string>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "rix/object_key.h"
#include "rix/rix_object.h"

namespace qe {
struct IServiceProvider;
}
namespace velix::messaging {
struct IMessage;
}

namespace VelixServer {

class CSession;

class UpdateGhostServiceActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "UpdateGhostServiceActivity"

    // The agents the load created.
    static SmartPtr<Velix::CDependencyProperty> const m_dpServicesToCheck;
    // One key per request, and the requests, in the same order.
    static SmartPtr<Velix::CDependencyProperty> const m_dpServers;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessages;
    static SmartPtr<Velix::CDependencyProperty> const m_dpBalancingParameter;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    using AgentsByServer = std::map<Rix::CObjectKey, std::list<SmartPtr<Rix::CRixObject>>>;

    UpdateGhostServiceActivity();

    // Ghost agents leave this server's set when their request is prepared,
    // whether or not it later succeeds. Failures reach the runtime.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // One "GetZemConfiguration" request per transit server with agents.
    void CreateServersMessages(SmartPtr<qe::IServiceProvider> const& provider, AgentsByServer const& transit);

protected:
    // Execute with the context's services.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
};

class SendFederationEventsActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "SendFederationEventsActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpChangedGateways;

    SendFederationEventsActivity();

    // A console that fails is traced; the others still get their event.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // Null when the session has nothing to receive: no gateway added,
    // updated or removed, and none it watches with new content.
    SmartPtr<velix::messaging::IMessage> CreateFederationEvent(SmartPtr<qe::IServiceProvider> const& provider,
                                                               SmartPtr<CSession> const& session);

    static void SaveRemovedGateway(xml::pnode& gateways, std::wstring const& id);
    static void SaveContentGateway(xml::pnode& gateways, std::wstring const& id);

protected:
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
