// The registered properties of the configuration activities, by which the
// workflow schemas bind them. All are registered here, in one order, while
// the library loads and before any schema is built.

#include "drumlet/dependency_property.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/config/get_dashboard_statistics_activity.h"
#include "meridot/config/load_zem_configuration_activity.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterConfigurationProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

} // namespace

SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationRootActivity::m_dpException = RegisterConfigurationProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpNeedUpdateUaStatistic =
    RegisterConfigurationProperty(L"NeedUpdateUaStatistic");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpTamselClass = RegisterConfigurationProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpTamselViewType = RegisterConfigurationProperty(L"TamselView");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpTamselConfigType =
    RegisterConfigurationProperty(L"TamselConfig");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpTamselViewMessage =
    RegisterConfigurationProperty(L"TamselViewMessage");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpTamselConfigMessage =
    RegisterConfigurationProperty(L"TamselConfigMessage");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpObjectList = RegisterConfigurationProperty(L"ObjectList");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpNeedWriteConfiguration =
    RegisterConfigurationProperty(L"NeedWriteConfiguration");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpException = RegisterConfigurationProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationErrorActivity::m_dpException = RegisterConfigurationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationErrorActivity::m_dpSessionActionInfo =
    RegisterConfigurationProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationTrackingActivity::m_dpException =
    RegisterConfigurationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationTrackingActivity::m_dpSessionId =
    RegisterConfigurationProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationTrackingActivity::m_dpObjectList =
    RegisterConfigurationProperty(L"ObjectList");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationTrackingActivity::m_dpSessionActionInfo =
    RegisterConfigurationProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CPreGetZemConfigurationActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CPreGetZemConfigurationActivity::m_dpFormat = RegisterConfigurationProperty(L"Format");
SmartPtr<Velix::CDependencyProperty> const CPreGetZemConfigurationActivity::m_dpForceRead = RegisterConfigurationProperty(L"ForceRead");
SmartPtr<Velix::CDependencyProperty> const CPreGetZemConfigurationActivity::m_dpException = RegisterConfigurationProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CGetZemConfigurationActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemConfigurationActivity::m_dpConfigurationFile =
    RegisterConfigurationProperty(L"ConfigurationFile");
SmartPtr<Velix::CDependencyProperty> const CGetZemConfigurationActivity::m_dpException = RegisterConfigurationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetZemConfigurationActivity::m_dpTempFiles = RegisterConfigurationProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetZemConfigurationActivity::m_dpSessionActionInfo =
    RegisterConfigurationProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpException = RegisterConfigurationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpEventMessage = RegisterConfigurationProperty(L"EventMessage");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpTamselClass = RegisterConfigurationProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpTamselView = RegisterConfigurationProperty(L"TamselView");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpRemovedObjects =
    RegisterConfigurationProperty(L"RemovedObjects");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpCorruptedRemovedObjects =
    RegisterConfigurationProperty(L"CorruptedRemovedObjects");

SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationCompleteActivity::m_dpSessionActionInfo =
    RegisterConfigurationProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationCompleteActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationCompleteActivity::m_dpRemovedObjects =
    RegisterConfigurationProperty(L"RemovedObjects");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationCompleteActivity::m_dpCorruptedRemovedObjects =
    RegisterConfigurationProperty(L"CorruptedRemovedObjects");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationCompleteActivity::m_dpException =
    RegisterConfigurationProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationErrorActivity::m_dpException = RegisterConfigurationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationErrorActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationErrorActivity::m_dpSessionActionInfo =
    RegisterConfigurationProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpException = RegisterConfigurationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpTamselClass = RegisterConfigurationProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpTamselType = RegisterConfigurationProperty(L"TamselType");
SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpTamselMessage = RegisterConfigurationProperty(L"TamselMessage");
SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpParentServerMessage =
    RegisterConfigurationProperty(L"ParentServerMessage");

SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpFile = RegisterConfigurationProperty(L"File");
SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpTempFiles = RegisterConfigurationProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpTempFileUri = RegisterConfigurationProperty(L"TempFileUri");
SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpTempFileNamespaces =
    RegisterConfigurationProperty(L"TempFileNamespaces");
SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpException =
    RegisterConfigurationProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpChildServerMessage =
    RegisterConfigurationProperty(L"ChildServerMessage");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpLocalChanged =
    RegisterConfigurationProperty(L"LocalChanged");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpTamselClass = RegisterConfigurationProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpTamselType = RegisterConfigurationProperty(L"TamselType");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpTamselConfigType =
    RegisterConfigurationProperty(L"TamselConfigType");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpTamselMessage =
    RegisterConfigurationProperty(L"TamselMessage");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpParentServerMessage =
    RegisterConfigurationProperty(L"ParentServerMessage");

SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpServerKey = RegisterConfigurationProperty(L"ServerKey");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpException = RegisterConfigurationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpTamselClass =
    RegisterConfigurationProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpTamselType =
    RegisterConfigurationProperty(L"TamselType");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpTamselMessage =
    RegisterConfigurationProperty(L"TamselMessage");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpParentServerMessage =
    RegisterConfigurationProperty(L"ParentServerMessage");

SmartPtr<Velix::CDependencyProperty> const CZemConfigurationParseActivity::m_dpServerKey = RegisterConfigurationProperty(L"ServerKey");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationParseActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationParseActivity::m_dpTempFiles = RegisterConfigurationProperty(L"TempFiles");

SmartPtr<Velix::CDependencyProperty> const CGetSecurityDomainInfoActivity::m_dpInMessage = RegisterConfigurationProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CGetSecurityDomainInfoActivity::m_dpOutMessage = RegisterConfigurationProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CGetSecurityDomainInfoActivity::m_dpTempFiles = RegisterConfigurationProperty(L"TempFiles");

SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpSessionId = RegisterConfigurationProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpLocalChanged = RegisterConfigurationProperty(L"LocalChanged");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpInMessage = RegisterConfigurationProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpOutMessage = RegisterConfigurationProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpChildServersMessage =
    RegisterConfigurationProperty(L"ChildServersMessage");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpChildServersList =
    RegisterConfigurationProperty(L"ChildServersList");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpSessionActionInfo =
    RegisterConfigurationProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpException = RegisterConfigurationProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesErrorActivity::m_dpSessionId = RegisterConfigurationProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesErrorActivity::m_dpInMessage = RegisterConfigurationProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesErrorActivity::m_dpException = RegisterConfigurationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesErrorActivity::m_dpSessionActionInfo =
    RegisterConfigurationProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkActivity::m_dpException = RegisterConfigurationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkActivity::m_dpAddList = RegisterConfigurationProperty(L"AddList");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkActivity::m_dpRemoveList = RegisterConfigurationProperty(L"RemoveList");

SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpSessionActionInfo =
    RegisterConfigurationProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpException = RegisterConfigurationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpSessionId = RegisterConfigurationProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpAddList = RegisterConfigurationProperty(L"AddList");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpRemoveList = RegisterConfigurationProperty(L"RemoveList");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");

SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkErrorActivity::m_dpException = RegisterConfigurationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkErrorActivity::m_dpSessionActionInfo =
    RegisterConfigurationProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkErrorActivity::m_dpSessionId = RegisterConfigurationProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkErrorActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");

SmartPtr<Velix::CDependencyProperty> const CGetZemHierarchyActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemHierarchyActivity::m_dpConfigurationFile =
    RegisterConfigurationProperty(L"ConfigurationFile");
SmartPtr<Velix::CDependencyProperty> const CGetZemHierarchyActivity::m_dpException = RegisterConfigurationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetZemHierarchyActivity::m_dpTempFiles = RegisterConfigurationProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetZemHierarchyActivity::m_dpSessionActionInfo =
    RegisterConfigurationProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpSessionId = RegisterConfigurationProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpConfigurationFile =
    RegisterConfigurationProperty(L"ConfigurationFile");
SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpException = RegisterConfigurationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpTempFiles = RegisterConfigurationProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpSessionActionInfo =
    RegisterConfigurationProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CGetZemObjectsPropertiesActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemObjectsPropertiesActivity::m_dpConfigurationFile =
    RegisterConfigurationProperty(L"ConfigurationFile");
SmartPtr<Velix::CDependencyProperty> const CGetZemObjectsPropertiesActivity::m_dpException = RegisterConfigurationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetZemObjectsPropertiesActivity::m_dpTempFiles = RegisterConfigurationProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetZemObjectsPropertiesActivity::m_dpSessionActionInfo =
    RegisterConfigurationProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CZemHierarchyParseActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CZemHierarchyParseActivity::m_dpResults = RegisterConfigurationProperty(L"Results");
SmartPtr<Velix::CDependencyProperty> const CZemHierarchyParseActivity::m_dpTempFiles = RegisterConfigurationProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CZemHierarchyParseActivity::m_dpException = RegisterConfigurationProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CGetDashboardStatisticsActivity::m_dpOutMessage = RegisterConfigurationProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CGetDashboardStatisticsActivity::m_dpException = RegisterConfigurationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetDashboardStatisticsActivity::m_dpMessage = RegisterConfigurationProperty(L"Message");

} // namespace VelixServer
