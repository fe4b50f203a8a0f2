#pragma once
// The objects-properties query: the named sections of the named servers and
// agents, written into a configuration document.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "meridot/config/save_zem_configuration_activity.h"

namespace velix::messaging {
struct IMessage;
} // namespace velix::messaging

namespace VelixServer {

class CGetZemObjectsPropertiesActivity : public CSaveZemConfigurationActivity {
public:
    static wchar_t const* const m_name; // "GetZemObjectsPropertiesActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpConfigurationFile;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    // Section mask (ordered as a signed number, so that "All" comes first) to
    // the instance ids asked for with it.
    using SectionMap = std::map<std::int32_t, std::set<std::wstring>>;
    // Servers, then agents.
    using Query = std::pair<SectionMap, SectionMap>;

    CGetZemObjectsPropertiesActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The query of a request body; "Objects/All" takes every server and agent
    // of the model. A body that is not XML raises the invalid-operation error
    // of text 11.
    static Query ReadQuery(std::wstring const& body, SmartPtr<Rix::IRix> const& rix);

protected:
    Query GetQuery(SmartPtr<velix::messaging::IMessage> const& message, SmartPtr<Rix::IRix> const& rix) const;
};

} // namespace VelixServer
