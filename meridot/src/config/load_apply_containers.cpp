// The configuration load's apply steps for directory containers: the
// store's domains and organisational units into the model, with their
// security domains and linked group policies.

#include <string>
#include <vector>

#include "ko/strings.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"

namespace VelixServer {

namespace {

CAdObject::SecurityDomains SecurityDomainsOf(Yarrick2::CContainerInfo const& record)
{
    CAdObject::SecurityDomains domains;
    for (std::wstring const& id : record.securityDomainIds)
        domains.push_back(Yarrick2::CContainerId{id, 0});
    return domains;
}

void LoadApplyContainersFill(CAdObject& container, Yarrick2::CContainerInfo const& record)
{
    container.SetName(record.name);
    container.SetADPath(strlower(record.adPath));
    container.SetSecurityDomains(SecurityDomainsOf(record));
}

} // namespace

void CLoadZemConfigurationActivity::ApplyDeletedAdObjects(SmartPtr<Rix::IRix> const& model,
                                                          Rix::ObjectList const& deleted)
{
    for (SmartPtr<Rix::CRixObject> const& object : deleted)
        model->Delete(object->GetKey(), nullptr);
}

void CLoadZemConfigurationActivity::ApplyCreatedAdObjects(SmartPtr<qe::IServiceProvider> const& provider,
                                                          SmartPtr<Rix::IRix> const& model,
                                                          std::vector<Yarrick2::CContainerInfo> const& created)
{
    for (Yarrick2::CContainerInfo const& record : created) {
        SmartPtr<CAdObject> const container = CreateAdObject(provider, record);
        SmartPtr<Rix::CRixObject> node(container);
        model->Insert(node);
        LoadApplyContainersFill(*container, record);
        SetContainerPolicies(container, record.policies, true);
    }
}

void CLoadZemConfigurationActivity::ApplyStableAdObjects(SmartPtr<qe::IServiceProvider> const& provider,
                                                         SmartPtr<Rix::IRix> const& model,
                                                         std::vector<Yarrick2::CContainerInfo> const& stable)
{
    for (Yarrick2::CContainerInfo const& record : stable) {
        Rix::CObjectKey const parent = CreateAdObjectParentKey(provider, record);
        // "No Object found" when it is missing, the bad-cast error for another kind.
        SmartPtr<CAdObject> const container(
            model->Select(MakeAdObjectKey(AdContainerTypeText(record.id.kind), record.id.id)));
        LoadApplyContainersFill(*container, record);
        if (container->GetParentKey() != parent) {
            container->SetParentKey(parent);
            Rix::CObjectKey const key = container->GetKey();
            m_changedPolicyOwners.emplace_back(key.GetObjectType().GetTypeValue(), key.GetInstanceID());
        }
        SetContainerPolicies(container, record.policies, false);
    }
}

} // namespace VelixServer
