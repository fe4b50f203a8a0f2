#pragma once
// A console's configuration change: the activity that applies an attached
// configuration document (servers and agents added, changed and removed,
// corrupted objects removed, security domains and the firewall product's
// configuration) to the directory store and the object model, and its steps.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "yarrick/types.h"

namespace qe {
struct IServiceProvider;
struct ITraceService;
} // namespace qe

namespace Yarrick2 {
class IYarrick;
} // namespace Yarrick2

namespace VelixServer {

class CHalcyra;
class CZemObject;
class CZemService;
class RingPredicate;

class CApplyZemConfigurationActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ApplyZemConfigurationActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpEventMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselClass;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselView;
    static SmartPtr<Velix::CDependencyProperty> const m_dpRemovedObjects;
    static SmartPtr<Velix::CDependencyProperty> const m_dpCorruptedRemovedObjects;

    CApplyZemConfigurationActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // Merges an object's new properties into its model copy: a property
    // given again replaces the old one and moves to the end, the others stay.
    static void MergeApplyProperties(xml::pnodelist const& properties, SmartPtr<CZemObject> const& object);

    // The children of a changed server's or agent's "Properties" as the
    // store's property list, one pair per known element in document order.
    Yarrick2::PropertyList ParseServerProperties(xml::pnodelist const& properties,
                                                 SmartPtr<qe::IServiceProvider> const& provider,
                                                 SmartPtr<CHalcyra> const& server);
    static Yarrick2::PropertyList ParseServiceProperties(xml::pnodelist const& properties);
    // "TransportSettings" with all nine of its values, "RegistrationInfo" with
    // its four required attributes; anything less raises.
    static SmartPtr<Yarrick2::CObjectContainer<Yarrick2::HttpTransportSettings>> ParseTransportSetting(
        xml::pnode const& element);
    static SmartPtr<Yarrick2::CObjectContainer<Yarrick2::VtComputerInfo>> ParseComputerInfo(
        xml::pnode const& element);
    // A new object's stored properties applied to it, its Properties text
    // rebuilt from them.
    static void ParseLdsProperties(SmartPtr<CZemService> const& agent, Yarrick2::PropertyList const& properties);
    static void ParseLdsProperties(SmartPtr<CHalcyra> const& server, Yarrick2::PropertyList const& properties,
                                   SmartPtr<qe::IServiceProvider> const& provider);

    // A server's "UAMailFilter" prepared for storage as "MailSettings": the
    // credentials of the server running the request re-encrypted with its own
    // key, those of any other server dropped. Returns the element's XML text.
    static std::wstring ParseUAMailFilter(xml::pnode const& filter, SmartPtr<qe::IServiceProvider> const& provider,
                                          SmartPtr<CHalcyra> const& server, bool readOnly);
    static std::wstring ParseSelfUAMailFilter(xml::pnode const& filter, SmartPtr<qe::IServiceProvider> const& provider,
                                              SmartPtr<CHalcyra> const& server);
    static std::wstring ParseStrangerUAMailFilter(xml::pnode const& filter);

    // Gives the firewall product an administrator account of its own, from
    // the request's "AdminInfo".
    void CreatePenlarkAdmin(xml::pnode const& adminInfo, SmartPtr<qe::IServiceProvider> const& provider);

private:
    // The change steps, in the order Execute runs them.
    void SaveCreatedObjects(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<qe::ITraceService> const& trace,
                            std::shared_ptr<Yarrick2::IYarrick> const& store, xml::pnodelist const& objects,
                            RingPredicate& ring, bool ignoreErrors);
    void SaveChangedObjects(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<qe::ITraceService> const& trace,
                            std::shared_ptr<Yarrick2::IYarrick> const& store, xml::pnodelist const& objects,
                            RingPredicate& ring, bool ignoreErrors);
    void SaveChangedSecurityDomains(SmartPtr<qe::IServiceProvider> const& provider,
                                    SmartPtr<qe::ITraceService> const& trace, xml::pnodelist const& domains,
                                    xml::pnode const& adminInfo, bool ignoreErrors);
    void SaveDeletedObjects(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<qe::ITraceService> const& trace,
                            std::shared_ptr<Yarrick2::IYarrick> const& store, xml::pnodelist const& objects,
                            RingPredicate& ring, bool ignoreErrors);
    void SaveDeletedCorruptedObjects(SmartPtr<qe::IServiceProvider> const& provider,
                                     SmartPtr<qe::ITraceService> const& trace,
                                     std::shared_ptr<Yarrick2::IYarrick> const& store, xml::pnodelist const& objects,
                                     bool ignoreErrors);

    // Set by the save steps when a server or agent is added, removed or moved.
    bool m_hierarchyChanged = false;
    // (policy source kind, instance id) of the servers whose parent changed.
    std::vector<std::pair<std::wstring, std::wstring>> m_policyChanges;
};

} // namespace VelixServer
