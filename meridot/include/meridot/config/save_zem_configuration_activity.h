#pragma once
// The base of the activities that answer configuration queries with a
// configuration document: the writers of the document's "Gateways",
// "SecurityDomains" and "AdObjects" parts, and the journal records of agent
// documents that did not parse. The document's frame and its other parts are
// the subclasses' own.

#include <list>
#include <string>

#include "drumlet/activity.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "rix/rix.h"
#include "saffen/tracking_service.h"

namespace VelixServer {

class Gateway;

class CSaveZemConfigurationActivity : public Velix::CActivity {
public:
    using SessionActionList = std::list<SmartPtr<ITrackingService::CSessionActionInfo>>;

    // "Gateways" with one "Gateway" (action "info") per synchronising gateway
    // whose server is this server or one below it.
    static void SaveGateways(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                             xml::pnode& parent);
    // One "Gateway" element with its two schedules.
    static void SaveGateway(SmartPtr<Gateway> const& gateway, xml::pnode& parent, std::wstring const& action);
    // "SecurityDomains" with the domains known through the gateway (the empty
    // text: this server's own hierarchy, which also gets the forest id, the
    // schema master and the own domain's crypto keys).
    static void SaveSecurityDomains(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode& parent,
                                    std::wstring const& gatewayId);
    // "AdObjects" with every container of the list, in list order.
    static void SaveAdObjects(Rix::ObjectList const& containers, xml::pnode& parent, EPolicyDetail detail,
                              std::list<std::wstring> const& policyTypes);
    // One failed journal record (616) per code, in order; the codes are
    // cleared once all are recorded. An unknown code raises the argument
    // error and leaves the records made before it.
    static void AddParsingErrors(SessionActionList& records, std::list<CActivityHelper::EXmlParsingError>& errors,
                                 std::wstring const& hostName);

protected:
    explicit CSaveZemConfigurationActivity(std::uint32_t code) : Velix::CActivity(code) {}
};

} // namespace VelixServer
