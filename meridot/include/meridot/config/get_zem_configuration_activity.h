#pragma once
// The configuration query: the pre-activity that reads the request's
// "ForceReadPersistentStorage" flag, and the query that writes the chosen
// agents, servers or directory containers into a configuration document.

#include <list>
#include <string>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "meridot/config/save_zem_configuration_activity.h"

namespace Tiberan {
struct IPenlarkService;
} // namespace Tiberan

namespace VelixServer {

class CPreGetZemConfigurationActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "PreGetZemConfigurationActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpFormat;
    static SmartPtr<Velix::CDependencyProperty> const m_dpForceRead;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CPreGetZemConfigurationActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The flag below the request's root of that name; false when absent. A
    // body that is not XML raises the invalid-operation error.
    static bool ReadForceRead(std::wstring const& body, std::wstring const& format);
};

class CGetZemConfigurationActivity : public CSaveZemConfigurationActivity {
public:
    static wchar_t const* const m_name; // "GetZemConfigurationActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpConfigurationFile;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    // What a request asks for: the first "Objects" and "Fields" of the body,
    // or, in the form a parent server asks a child with ("Scale" and the
    // flags "State", "Properties", "Policies" as texts), this server's whole
    // hierarchy: every intact server and agent of it in one list.
    struct CRequest {
        bool hierarchy = false;
        std::wstring type;
        // The texts of the "Object" children, in document order.
        std::vector<std::wstring> ids;
        bool state = false;
        bool properties = false;
        bool policies = false;
        // The element names below "Fields/Policies"; empty: every policy.
        std::list<std::wstring> policyNames;
    };

    CGetZemConfigurationActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // A body with neither "Objects" nor "Scale" raises the invalid-operation
    // error of text 15, one without its "type" the XML layer's
    // missing-attribute error. "Scale" other than "self" selects nothing.
    static CRequest ReadRequest(std::wstring const& body);
    // "Penlark" with a "Configuration" holding the root of the firewall
    // product's document for the agents.
    static void SavePenlark(SmartPtr<Tiberan::IPenlarkService> const& penlark, std::vector<std::wstring> const& ids,
                            xml::pnode& parent);
};

} // namespace VelixServer
