// Policies in the object XML: the documents last sent to an agent as they
// are stored, and the group policies of servers and directory containers,
// each stored block in full or only the guid that names it.

#include <algorithm>
#include <exception>
#include <list>
#include <string>

#include "halcyra/server_info_service.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "platform/catch_all.h"
#include "qe/trace_service.h"
#include "rixserver/policy_manager.h"
#include "rixserver/zem_policy.h"
#include "rixserver/zem_service.h"

namespace VelixServer {

namespace {

bool PolicyXmlNamed(std::list<std::wstring> const& types, std::wstring const& type)
{
    return std::find(types.begin(), types.end(), type) != types.end();
}

void PolicyXmlPutText(xml::pnode& element, wchar_t const* name, std::wstring const& value)
{
    element << xml::attribute(name) << value;
}

// Revision and version go out as signed numbers, as the readers expect.
void PutNumber(xml::pnode& element, wchar_t const* name, ULONG value)
{
    element << xml::attribute(name) << static_cast<int>(value);
}

} // namespace

void CActivityHelper::SavePolicies(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode& element,
                                   SmartPtr<CZemService> const& agent, std::list<std::wstring> const& policyTypes,
                                   bool& parseFailed)
{
    SmartPtr<CPolicyManager> const manager = agent->GetPolicyManager();
    SmartPtr<qe::ITraceService> const trace(provider ? provider->Get(typeid(qe::ITraceService))
                                                     : SmartPtr<qe::IService>());
    SmartPtr<Halcyra::IServerInfoService> const server(GetService(provider, typeid(Halcyra::IServerInfoService)));
    if (!manager)
        return;

    manager->Reset();
    while (manager->MoveNext()) {
        CPolicyManager::Entry const entry = manager->GetCurrent();
        std::wstring const& text = entry.first;
        if (text.empty())
            continue;
        try {
            // The text came from the agent: the parser takes no document
            // type, expands no entity and reaches no network.
            xml::pdocument const document(text.c_str());
            xml::pnode root = document.get_checked_node(L"/*");
            if (!policyTypes.empty()) {
                xml::pnode const policy = root >> xml::node(L"//Policy");
                std::wstring const type = policy.get_checked_attribute(L"type").get_value().as_wstring();
                if (!PolicyXmlNamed(policyTypes, type))
                    continue;
            }
            if (root.children().length() == 0)
                continue;
            root << xml::attribute(L"timeMarker") << entry.second;
            element.append(root);
        } catch (std::exception const& e) {
            parseFailed = true;
            WriteTraceEx(provider, "[VelixServer::CActivityHelper::SavePolicies] ", e);
            if (trace) {
                std::wstring const host = server->GetSystemSetting().GetSecureName(agent->GetHostName());
                trace->WriteTrace(qe::ITraceService::Warning,
                                  L"[VelixServer::CActivityHelper::SavePolicies] An error occurred while parsing "
                                  L"policy XML. Computer: %s, invalid xml: %s.",
                                  host.c_str(), text.c_str());
            }
        }
        VELIX_CATCH_ALL
        {
            parseFailed = true;
            // The host name goes out in its secure form here too.
            std::wstring const host = server->GetSystemSetting().GetSecureName(agent->GetHostName());
            WriteTrace(provider,
                       L"[VelixServer::CActivityHelper::SavePolicies] An error occurred while parsing policy XML. "
                       L"Computer: %s, invalid xml: %s.",
                       host.c_str(), text.c_str());
        }
    }
}

void CActivityHelper::SaveZemPolicies(xml::pnode& element, SmartPtr<CZemPolicyContainer const> const& container,
                                      EPolicyDetail detail, std::list<std::wstring> const& policyTypes)
{
    if (!container)
        return;
    for (auto const& entry : *container) {
        SmartPtr<CZemPolicy> const& policy = entry.second;
        if (!policy)
            continue;
        bool const group = policy->m_type.empty();
        if (policyTypes.empty()) {
            SaveZemPolicyBlock(element, policy, detail, false);
            if (group)
                SaveZemPolicyBlock(element, policy, detail, true);
        } else if (group) {
            if (PolicyXmlNamed(policyTypes, L"Basic"))
                SaveZemPolicyBlock(element, policy, detail, false);
            if (PolicyXmlNamed(policyTypes, L"Dacs"))
                SaveZemPolicyBlock(element, policy, detail, true);
        } else if (PolicyXmlNamed(policyTypes, policy->m_type)) {
            SaveZemPolicyBlock(element, policy, detail, false);
        }
    }
}

void CActivityHelper::SaveZemPolicyBlock(xml::pnode& element, SmartPtr<CZemPolicy> const& policy,
                                         EPolicyDetail detail, bool dacs)
{
    bool const group = policy->m_type.empty();
    std::wstring const& text = dacs ? policy->m_extendedContent : policy->m_content;
    std::wstring const blockType = group ? std::wstring(dacs ? L"Dacs" : L"Basic") : policy->m_type;

    if (!text.empty()) {
        xml::pdocument document;
        // A stored block that does not parse is written as a missing one.
        if (document.put_xml_text(text)) {
            xml::pnode root = document.get_root();
            if (root.valid()) {
                if (!group) {
                    xml::pnode policies = element << xml::element(L"Policies");
                    PolicyXmlPutText(policies, L"guid", policy->m_guid);
                    if (detail == PolicyDetailFull) {
                        PolicyXmlPutText(policies, L"type", policy->m_type);
                        PutNumber(policies, L"revision", policy->m_revision);
                        PutNumber(policies, L"version", policy->m_version);
                        policies.append(root);
                    }
                } else if (detail == PolicyDetailFull) {
                    // The stored element carries the record's own values,
                    // whatever it held under the same names.
                    xml::pnode appended = element.append(root);
                    PolicyXmlPutText(appended, L"type", blockType);
                    PolicyXmlPutText(appended, L"guid", policy->m_guid);
                    PutNumber(appended, L"revision", policy->m_revision);
                    PutNumber(appended, L"version", policy->m_version);
                } else {
                    xml::pnode policies = element << xml::element(L"Policies");
                    PolicyXmlPutText(policies, L"guid", policy->m_guid);
                }
                return;
            }
        }
    }
    xml::pnode policies = element << xml::element(L"Policies");
    PolicyXmlPutText(policies, L"type", blockType);
}

} // namespace VelixServer
