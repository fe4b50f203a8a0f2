// Sections of the object XML that carry stored documents or values with
// rules of their own: product versions, an agent's security subsystems and
// components, its stored Properties document, its hardware-change note and
// its criticality level.

#include <exception>
#include <string>

#include "halcyra/server_info_service.h"
#include "ko/lock.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "object_xml_forms.h"
#include "platform/catch_all.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_subsystem.h"
#include "rixserver/zem_service.h"

namespace VelixServer {

using namespace object_xml;

namespace {

char const kSaveSecuritySubsystemInfo[] = "[VelixServer::CActivityHelper::SaveSecuritySubsystemInfo] ";

xml::pnode ProductVersion(xml::pnode& element, CZemObject const& object)
{
    xml::pnode section = element << xml::element(L"ProductVersion");
    Attribute(section, L"major", object.GetMajorVersion());
    Attribute(section, L"minor", object.GetMinorVersion());
    return section;
}

void Component(xml::pnode& section, CComponent const& component)
{
    xml::pnode item = section << xml::element(L"Component");
    Child(item, L"Name", component.m_name);
    Child(item, L"Version", component.m_version);
    Child(item, L"ComponentState", component.m_componentState);
    Child(item, L"CurrentState", component.m_currentState);
    Child(item, L"RebootRequired", Flag(component.m_rebootRequired));
    xml::pnode data = item << xml::element(L"Data");
    xml::pnode states = data << xml::element(L"States");
    for (auto const& [name, state] : component.m_states) {
        if (!state)
            continue;
        // The state's text came from the agent: the parser takes no document
        // type, expands no entity and reaches no network.
        xml::pdocument const document(state->m_value.c_str());
        xml::pnode const root = document.get_root();
        if (!root.valid())
            continue;
        xml::pnode entry = states << xml::element(L"State");
        Child(entry, L"Name", state->m_name);
        entry.append(root);
    }
}

} // namespace

void CActivityHelper::SaveProductVersion(xml::pnode& element, SmartPtr<CHalcyra> server)
{
    ProductVersion(element, *server);
}

void CActivityHelper::SaveProductVersion(xml::pnode& element, SmartPtr<CZemService> agent)
{
    xml::pnode section = ProductVersion(element, *agent);
    Attribute(section, L"OStype", agent->IsLinux() ? L"Linux" : L"Windows");
}

void CActivityHelper::SaveSecuritySubsystemInfo(SmartPtr<qe::IServiceProvider> const& provider,
                                                xml::pnode& element, SmartPtr<CZemService> agent,
                                                bool& parseFailed)
{
    // One stored value for marker and content alike.
    CSecuritySubsystemInfo::Subsystems subsystems;
    CSecuritySubsystemInfo::Components components;
    ULONG marker = 0;
    {
        TLock const lock(*agent);
        SmartPtr<CZemService::MarkedSecuritySubsystemInfo const> const marked = agent->GetSecuritySubsystemInfo();
        if (marked->m_value) {
            subsystems = marked->m_value->GetSubsystems();
            components = marked->m_value->GetComponents();
        }
        marker = marked->m_marker;
    }

    xml::pnode section = element << xml::element(L"SecuritySubsystemInfo");
    Attribute(section, L"version", L"3.0");
    Attribute(section, L"operation", L"new");
    Attribute(section, L"timeMarker", marker);

    SmartPtr<qe::ITraceService> const trace(provider ? provider->Get(typeid(qe::ITraceService))
                                                     : SmartPtr<qe::IService>());
    SmartPtr<Halcyra::IServerInfoService> const server(GetService(provider, typeid(Halcyra::IServerInfoService)));

    for (auto const& [name, subsystem] : subsystems) {
        std::wstring const text = subsystem ? subsystem->GetXml() : std::wstring();
        bool failed = false;
        try {
            // The text came from the agent: parsed without document types,
            // entities or network access. One that does not parse has no
            // root, and appending none raises.
            xml::pdocument const document(text.c_str());
            section.append(document.get_root());
        } catch (std::exception const& e) {
            failed = true;
            WriteTraceEx(provider, kSaveSecuritySubsystemInfo, e);
        }
        VELIX_CATCH_ALL
        {
            failed = true;
        }
        if (!failed)
            continue;
        parseFailed = true;
        if (trace) {
            std::wstring const host = server->GetSystemSetting().GetSecureName(agent->GetHostName());
            trace->WriteTrace(qe::ITraceService::Warning,
                              L"[VelixServer::CActivityHelper::SaveSecuritySubsystemInfo] An error occurred while "
                              L"parsing subsystem XML. Computer: %s, subsystem: %s, invalid xml:\n%s",
                              host.c_str(), name.c_str(), text.c_str());
        }
    }

    for (auto const& [name, component] : components)
        if (component)
            Component(section, *component);
}

void CActivityHelper::SaveProperties(xml::pnode& element, SmartPtr<CZemService> agent)
{
    std::wstring const text = agent->GetProperties();
    xml::pdocument const document(text.c_str());
    xml::pnode const root = document.get_root();
    if (!root.valid())
        qe::Guard::ThrowInvalidOperationException(
            L"pdocument::pdocument", LoadResourceString(msg::AgentPropertiesNotValid), text,
            QE_THROW_PLACE_AT(1602, "VelixServer::CActivityHelper::SaveProperties"));
    element.append(root);
}

void CActivityHelper::SaveHWConfigurationChange(xml::pnode& element, SmartPtr<CZemService> agent)
{
    std::wstring value;
    ULONG marker = 0;
    {
        TLock const lock(*agent);
        SmartPtr<CZemService::MarkedText const> const marked = agent->GetHWConfigurationChange();
        value = marked->m_value;
        marker = marked->m_marker;
    }
    xml::pnode section = element << xml::element(L"HWChangeConfiguration");
    Attribute(section, L"value", value);
    Attribute(section, L"timeMarker", marker);
}

void CActivityHelper::SaveCriticalityLevel(xml::pnode& element, SmartPtr<CZemService> agent)
{
    ULONG const level = agent->GetCriticalityLevel();
    xml::pnode properties = element << xml::element(L"Properties");
    Child(properties, L"CriticalityLevel", static_cast<int>(level));
}

} // namespace VelixServer
