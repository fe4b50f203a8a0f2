// The registered properties of the configuration activities, by which the
// workflow schemas bind them. All are registered here, in one order, while
// the library loads and before any schema is built.

#include "drumlet/dependency_property.h"
#include "meridot/config/load_zem_configuration_activity.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> Register(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

} // namespace

SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpNeedUpdateUaStatistic =
    Register(L"NeedUpdateUaStatistic");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpTamselClass = Register(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpTamselViewType = Register(L"TamselView");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpTamselConfigType =
    Register(L"TamselConfig");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpTamselViewMessage =
    Register(L"TamselViewMessage");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpTamselConfigMessage =
    Register(L"TamselConfigMessage");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpObjectList = Register(L"ObjectList");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpNeedWriteConfiguration =
    Register(L"NeedWriteConfiguration");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpException = Register(L"Exception");

} // namespace VelixServer
