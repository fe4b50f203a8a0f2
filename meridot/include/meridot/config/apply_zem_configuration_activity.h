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

    // Merges an object's new properties into its model copy.
    static void MergeApplyProperties(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CZemObject> const& object,
                                     xml::pnode const& properties);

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
                            bool ignoreErrors, RingPredicate& ring);
    void SaveChangedObjects(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<qe::ITraceService> const& trace,
                            std::shared_ptr<Yarrick2::IYarrick> const& store, xml::pnodelist const& objects,
                            bool ignoreErrors, RingPredicate& ring);
    void SaveChangedSecurityDomains(SmartPtr<qe::IServiceProvider> const& provider,
                                    SmartPtr<qe::ITraceService> const& trace, xml::pnodelist const& domains,
                                    xml::pnode const& adminInfo, bool ignoreErrors);
    void SaveDeletedObjects(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<qe::ITraceService> const& trace,
                            std::shared_ptr<Yarrick2::IYarrick> const& store, xml::pnodelist const& objects,
                            bool ignoreErrors, RingPredicate& ring);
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
