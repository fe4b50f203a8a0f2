// Arbitrary bytes as a policy document that an agent sent, written into the
// agent's element unfiltered and filtered by type, and as the stored blocks
// of a group policy at both detail levels: nothing may come out.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "../tests/support/server_info_fake.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/activity_helper.h"
#include "platform/codepage.h"
#include "qe/locator.h"
#include "rix/object_key.h"
#include "rixserver/policy_manager.h"
#include "rixserver/zem_policy.h"
#include "rixserver/zem_service.h"

namespace {

class CPolicyDocumentsProvider : public qe::IServiceProvider {
public:
    explicit CPolicyDocumentsProvider(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator)) {}
    bool IsContains(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return m_locator->IsContains(type, name);
    }
    bool IsContains(qe::TypeInfo const& type) const override { return m_locator->IsContains(type); }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return IsContains(type, name) ? m_locator->Get(type, name) : SmartPtr<qe::IService>();
    }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type) const override
    {
        return IsContains(type) ? m_locator->Get(type) : SmartPtr<qe::IService>();
    }

private:
    SmartPtr<qe::IServiceLocator> m_locator;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static SmartPtr<qe::IServiceProvider> const provider = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
        locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new meridot_test::CServerInfoFake));
        return SmartPtr<qe::IServiceProvider>(new CPolicyDocumentsProvider(locator));
    }();
    std::wstring const text =
        as_wstring(std::string(reinterpret_cast<char const*>(data), size), static_cast<int>(CP_UTF8));

    SmartPtr<VelixServer::CZemService> const agent(
        new VelixServer::CZemService(Rix::MakeObjectKey(L"Server", L"Halcyra", L"S-1-5-21-1-2-3"),
                                     Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-1-2-3-1001"), false));
    agent->GetPolicyManager()->SetPolicy(L"t", text, 1, 1);
    SmartPtr<VelixServer::CZemPolicyContainer> const container(new VelixServer::CZemPolicyContainer());
    for (wchar_t const* type : {L"", L"Firewall"}) {
        SmartPtr<VelixServer::CZemPolicy> const policy(new VelixServer::CZemPolicy());
        policy->m_guid = L"{G}";
        policy->m_type = type;
        policy->m_content = text;
        policy->m_extendedContent = text;
        container->Add(policy);
    }

    for (std::list<std::wstring> const& types : {std::list<std::wstring>{}, std::list<std::wstring>{L"Firewall"}}) {
        xml::pdocument out;
        xml::pnode root = out << xml::element(L"ZemObject");
        bool failed = false;
        VelixServer::CActivityHelper::SavePolicies(provider, root, agent, types, failed);
        for (auto const detail : {VelixServer::PolicyDetailFull, VelixServer::PolicyDetailReference})
            VelixServer::CActivityHelper::SaveZemPolicies(root, container, detail, types);
        (void)out.get_xml_text();
    }
    return 0;
}
