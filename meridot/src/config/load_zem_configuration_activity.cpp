// The configuration load's activity: its properties with their defaults,
// and the node helper its documents share.

#include "meridot/config/load_zem_configuration_activity.h"

#include <string>

#include "ko/strings.h"
#include "ko/value.h"
#include "platform/catch_all.h"
#include "rixserver/distinguished_name.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "quornel/message.h"

namespace VelixServer {

wchar_t const* const CLoadZemConfigurationActivity::m_name = L"LoadZemConfigurationActivity";

CLoadZemConfigurationActivity::CLoadZemConfigurationActivity() : Velix::CActivity(163)
{
    RegisterProperty(m_dpNeedUpdateUaStatistic);
    SetValue(m_dpNeedUpdateUaStatistic, _value_t(m_uaStatisticsChanged));
    RegisterProperty(m_dpTamselClass);
    SetValue(m_dpTamselClass, _value_t(std::wstring(L"Console")));
    RegisterProperty(m_dpTamselViewType);
    SetValue(m_dpTamselViewType, _value_t(std::wstring(L"TamselMonitoring")));
    RegisterProperty(m_dpTamselConfigType);
    SetValue(m_dpTamselConfigType, _value_t(std::wstring(L"TamselConfiguration")));
    RegisterProperty(m_dpTamselViewMessage);
    SetValue(m_dpTamselViewMessage, _value_t(SmartPtr<velix::messaging::IMessage>()));
    RegisterProperty(m_dpTamselConfigMessage);
    SetValue(m_dpTamselConfigMessage, _value_t(SmartPtr<velix::messaging::IMessage>()));
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpObjectList);
    SetValue(m_dpObjectList, _value_t(std::wstring(L"-")));
    RegisterProperty(m_dpNeedWriteConfiguration);
    SetValue(m_dpNeedWriteConfiguration, _value_t(true));
}

CLoadZemConfigurationActivity::~CLoadZemConfigurationActivity() = default;

xml::pnode CLoadZemConfigurationActivity::CreateOrGetNode(xml::pnode& parent, std::wstring const& name)
{
    xml::pnode const found = parent >> xml::node(_bstr_t(name.c_str()));
    if (found.valid())
        return found;
    return parent << xml::element(name.c_str());
}

std::wstring CLoadZemConfigurationActivity::ContainerPathOf(std::wstring const& dn)
{
    try {
        return strlower(CZemDistinguishedName(dn).GetPath());
    } catch (EGeneric const&) {
        return {};
    }
}

Yarrick2::CContainerId CLoadZemConfigurationActivity::FindParentContainer(std::wstring const& ldapPath) const
{
    std::wstring path;
    try {
        path = strlower(CZemDistinguishedName(ldapPath).GetParentPath(1));
    } catch (EGeneric const&) {
        return {};
    }
    // An empty path names no container, whatever a record might have made of it.
    if (path.empty())
        return {};
    auto const found = m_containerPathMap.find(path);
    return found == m_containerPathMap.end() ? Yarrick2::CContainerId() : found->second;
}

void CLoadZemConfigurationActivity::RebuildContainerPathMap(std::vector<Yarrick2::CContainerInfo> const& containers)
{
    m_containerPathMap.clear();
    for (Yarrick2::CContainerInfo const& container : containers) {
        std::wstring const path = ContainerPathOf(container.dn);
        if (!path.empty())
            m_containerPathMap.emplace(path, container.id);
    }
}

} // namespace VelixServer
