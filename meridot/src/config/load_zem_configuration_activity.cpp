// The configuration load's activity: its properties with their defaults,
// and the node helper its documents share.

#include "meridot/config/load_zem_configuration_activity.h"

#include <string>

#include "ko/value.h"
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

Velix::CActivity::EStatus CLoadZemConfigurationActivity::Execute(SmartPtr<Velix::CActivityExecutionContext>)
{
    // The reconciliation that runs here is not part of this build yet; a
    // schema that reaches it fails plainly instead of loading nothing.
    qe::Guard::ThrowInvalidOperationException(L"VelixServer::CLoadZemConfigurationActivity",
                                              QE_THROW_PLACE("VelixServer::CLoadZemConfigurationActivity::Execute"));
}

xml::pnode CLoadZemConfigurationActivity::CreateOrGetNode(xml::pnode& parent, std::wstring const& name)
{
    xml::pnode const found = parent >> xml::node(_bstr_t(name.c_str()));
    if (found.valid())
        return found;
    return parent << xml::element(name.c_str());
}

} // namespace VelixServer
