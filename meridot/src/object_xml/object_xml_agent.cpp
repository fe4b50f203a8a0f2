// The object XML of agents: the "ZemObject" element with the sections the
// mask chooses, the patch list shared with servers and its reader, and the
// ids of a set of objects as one journal text.

#include <list>
#include <string>

#include "ko/lock.h"
#include "ko/time.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "object_xml_forms.h"
#include "qe/iso8601_time.h"
#include "rix/rix_object.h"
#include "rixserver/zem_service.h"

namespace VelixServer {

using namespace object_xml;

namespace {

void ShortHeader(xml::pnode& element, Rix::CObjectKey const& key, wchar_t const* objectClass)
{
    Attribute(element, L"id", key.GetInstanceID());
    Attribute(element, L"class", objectClass);
    Attribute(element, L"type", key.GetObjectType().GetTypeValue());
}

bool ObjectXmlAgentHas(EObjectSection sections, EObjectSection bit) { return (sections & bit) != 0; }

// A mode of all bits set means the agent reported none.
void OptionalMode(xml::pnode& state, wchar_t const* name, LONG mode)
{
    if (mode != -1)
        Attribute(state, name, static_cast<int>(mode));
}

} // namespace

void CActivityHelper::SaveService(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode& parent,
                                  SmartPtr<CZemService> const& agent, EObjectSection sections,
                                  std::list<EXmlParsingError>& errors, std::list<std::wstring> const& policyTypes)
{
    // Header and sections describe one state of the agent.
    TLock const lock(*agent);
    errors.clear();

    xml::pnode element;
    if (ObjectXmlAgentHas(sections, ObjectSectionAttributes)) {
        element = SaveHeader(parent, agent);
    } else {
        element = parent << xml::element(L"ZemObject");
        ShortHeader(element, agent->GetKey(), L"Service");
    }

    if (ObjectXmlAgentHas(sections, ObjectSectionState))
        SaveState(element, agent);
    if (ObjectXmlAgentHas(sections, ObjectSectionStatistics))
        SaveStatistics(element, agent);
    if (ObjectXmlAgentHas(sections, ObjectSectionUserSessions))
        SaveUserSessions(element, agent);
    if (ObjectXmlAgentHas(sections, ObjectSectionVersion))
        SaveVersion(element, agent);
    if (ObjectXmlAgentHas(sections, ObjectSectionPatches))
        SavePatches(element, agent);
    if (ObjectXmlAgentHas(sections, ObjectSectionSecuritySubsystemInfo)) {
        bool failed = false;
        SaveSecuritySubsystemInfo(provider, element, agent, failed);
        if (failed)
            errors.push_back(XmlParsingErrorSecuritySubsystemInfo);
    }
    if (ObjectXmlAgentHas(sections, ObjectSectionHWChangeConfiguration))
        SaveHWConfigurationChange(element, agent);
    if (ObjectXmlAgentHas(sections, ObjectSectionProductVersion))
        SaveProductVersion(element, agent);
    if (ObjectXmlAgentHas(sections, ObjectSectionProperties))
        SaveProperties(element, agent);
    else if (ObjectXmlAgentHas(sections, ObjectSectionCriticalityLevel))
        SaveCriticalityLevel(element, agent);
    if (ObjectXmlAgentHas(sections, ObjectSectionPolicies)) {
        bool failed = false;
        SavePolicies(provider, element, agent, policyTypes, failed);
        if (failed)
            errors.push_back(XmlParsingErrorPolicies);
    }
    if (ObjectXmlAgentHas(sections, ObjectSectionTraceSettings))
        SaveTraceSettings(element, agent->GetTraceSettings(), agent->IsTraceRebootRequired());
}

xml::pnode CActivityHelper::SaveHeader(xml::pnode& parent, SmartPtr<CZemService> const& agent)
{
    xml::pnode element = parent << xml::element(L"ZemObject");
    Rix::CObjectKey const key = agent->GetKey();
    ShortHeader(element, key, L"Service");
    Attribute(element, L"CSID", key.GetInstanceID());
    Attribute(element, L"parentId", ParentId(agent->GetParentKey()));
    Attribute(element, L"hostName", agent->GetHostName());
    Attribute(element, L"securityDomainId", agent->GetSecurityDomainId());
    Attribute(element, L"action", L"Info");
    Attribute(element, L"ADPath", DirectoryText(agent->GetADPath()));
    Attribute(element, L"ADContainer", agent->GetADContainer());
    Attribute(element, L"LDAPPath", DirectoryText(agent->GetLDAPPath()));
    Attribute(element, L"userAccountControl", agent->GetUserAccountControl());
    Attribute(element, L"isDC", Flag(agent->IsDC()));
    return element;
}

void CActivityHelper::SaveState(xml::pnode& element, SmartPtr<CZemService> const& agent)
{
    // The record changes in place under the agent's lock: copied under it,
    // so that a direct caller without the lock reads one state too.
    CZemService::CState state;
    ULONG marker = 0;
    {
        TLock const lock(*agent);
        SmartPtr<CZemService::MarkedState const> const marked = agent->GetState();
        state = marked->m_value;
        marker = marked->m_marker;
    }
    xml::pnode section = element << xml::element(L"State");
    Attribute(section, L"session", OnOff(state.m_session != 0));
    Attribute(section, L"lock", Flag(state.m_lock));
    Attribute(section, L"lockReason", state.m_lockReason);
    Attribute(section, L"functionCheck", Flag(state.m_functionCheck));
    Attribute(section, L"functionCheckReason", state.m_functionCheckReason);
    Attribute(section, L"vantorel", Flag(state.m_productEnabled));
    Attribute(section, L"alarmFilter", Flag(state.m_alarmFilter));
    OptionalMode(section, L"ginaMode", state.m_ginaMode);
    OptionalMode(section, L"authenticationMode", state.m_authenticationMode);
    Attribute(section, L"teReady", state.m_teReady);
    Attribute(section, L"teReadyDescription", state.m_teReadyDescription);
    Attribute(section, L"sandReady", state.m_sandReady);
    Attribute(section, L"sandReadyDescription", state.m_sandReadyDescription);
    Attribute(section, L"timeMarker", marker);
}

void CActivityHelper::SaveStatistics(xml::pnode& element, SmartPtr<CZemService> const& agent)
{
    xml::pnode section = element << xml::element(L"Statistics");
    Attribute(section, L"lastActivity", qe::SystemTime2Iso8601Time(agent->GetLastActivity().systemtime()));
    xml::pnode counts = section << xml::element(L"UACounts");
    // A counter record is replaced whole, never changed in place.
    if (SmartPtr<CZemObject::CUaCounters> const counters = agent->GetUaCounters()) {
        for (auto const& [threatLevel, count] : counters->m_counts) {
            xml::pnode item = Child(counts, L"Count", count);
            Attribute(item, L"threatLevel", static_cast<int>(threatLevel));
        }
    }
    Attribute(section, L"uaMarker", agent->GetUaMarker());
}

void CActivityHelper::SaveUserSessions(xml::pnode& element, SmartPtr<CZemService> const& agent)
{
    SmartPtr<CUserSessions> sessions;
    ULONG marker = 0;
    {
        TLock const lock(*agent);
        SmartPtr<CZemService::MarkedUserSessions const> const marked = agent->GetUserSessions();
        sessions = SmartPtr<CUserSessions>(new CUserSessions);
        if (marked->m_value)
            for (CUserSessions::CUserSession const& session : marked->m_value->GetSessions())
                sessions->Add(session);
        marker = marked->m_marker;
    }
    sessions->WriteXml(element, marker);
}

void CActivityHelper::SaveVersion(xml::pnode& element, SmartPtr<CZemService> const& agent)
{
    CZemObject::CProductInfo product;
    {
        // The version word changes in place under the agent's lock.
        TLock const lock(*agent);
        if (SmartPtr<CZemObject::CProductInfo> const info = agent->GetProductInfo())
            product = *info;
    }
    xml::pnode section = element << xml::element(L"Version");
    Attribute(section, L"build", product.m_build);
    Attribute(section, L"version", product.m_version);
    Attribute(section, L"versionFlags", product.m_versionFlags);
    Attribute(section, L"productType", product.m_productType);
    Attribute(section, L"productFlags", product.m_productFlags);
}

void CActivityHelper::SavePatches(xml::pnode& element, SmartPtr<CZemObject> const& object)
{
    xml::pnode section = element << xml::element(L"Patches");
    SmartPtr<CZemObject::CPatchesInfo> const patches = object->GetPatchesInfo();
    if (!patches)
        return;
    for (CZemObject::CPatchesInfo::CPatch const& patch : patches->m_patches) {
        xml::pnode item = section << xml::element(L"Patch");
        Child(item, L"Version", patch.m_version);
        Child(item, L"Build", patch.m_build);
        Child(item, L"Description", patch.m_description);
        Child(item, L"Severity", patch.m_severity);
    }
}

SmartPtr<CZemObject::CPatchesInfo> CActivityHelper::GetPatches(xml::pnode patches)
{
    SmartPtr<CZemObject::CPatchesInfo> const result(new CZemObject::CPatchesInfo);
    xml::pnodelist const list = patches >> xml::nodelist(L"Patch");
    for (LONG i = 0; i < list.length(); ++i) {
        xml::pnode const item = list.item(i);
        CZemObject::CPatchesInfo::CPatch patch;
        patch.m_version = (item >> xml::node(L"Version")).get_value().as_ulong();
        patch.m_build = (item >> xml::node(L"Build")).get_value().as_ulong();
        patch.m_description = (item >> xml::node(L"Description")).get_value().as_wstring();
        xml::pnode const severity = item >> xml::node(L"Severity");
        patch.m_severity = severity.valid() ? severity.get_value().as_wstring() : std::wstring(L"Normal");
        result->m_patches.insert(patch);
    }
    return result;
}

std::wstring CActivityHelper::SerializeRecordSet(std::list<SmartPtr<Rix::CRixObject>> const& objects)
{
    std::wstring text;
    for (SmartPtr<Rix::CRixObject> const& object : objects) {
        if (!text.empty())
            text += L", ";
        text += object->GetKey().GetInstanceID();
    }
    return text;
}

} // namespace VelixServer
