// The registered properties of the configuration activities, by which the
// workflow schemas bind them. All are registered here, in one order, while
// the library loads and before any schema is built.

#include "drumlet/dependency_property.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/config/get_dashboard_statistics_activity.h"
#include "meridot/config/load_zem_configuration_activity.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterConfigurationPropertiesProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

} // namespace

SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationRootActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpNeedUpdateUaStatistic =
    RegisterConfigurationPropertiesProperty(L"NeedUpdateUaStatistic");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpTamselClass = RegisterConfigurationPropertiesProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpTamselViewType = RegisterConfigurationPropertiesProperty(L"TamselView");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpTamselConfigType =
    RegisterConfigurationPropertiesProperty(L"TamselConfig");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpTamselViewMessage =
    RegisterConfigurationPropertiesProperty(L"TamselViewMessage");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpTamselConfigMessage =
    RegisterConfigurationPropertiesProperty(L"TamselConfigMessage");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpObjectList = RegisterConfigurationPropertiesProperty(L"ObjectList");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpNeedWriteConfiguration =
    RegisterConfigurationPropertiesProperty(L"NeedWriteConfiguration");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationErrorActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationErrorActivity::m_dpSessionActionInfo =
    RegisterConfigurationPropertiesProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationTrackingActivity::m_dpException =
    RegisterConfigurationPropertiesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationTrackingActivity::m_dpSessionId =
    RegisterConfigurationPropertiesProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationTrackingActivity::m_dpObjectList =
    RegisterConfigurationPropertiesProperty(L"ObjectList");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationTrackingActivity::m_dpSessionActionInfo =
    RegisterConfigurationPropertiesProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CPreGetZemConfigurationActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CPreGetZemConfigurationActivity::m_dpFormat = RegisterConfigurationPropertiesProperty(L"Format");
SmartPtr<Velix::CDependencyProperty> const CPreGetZemConfigurationActivity::m_dpForceRead = RegisterConfigurationPropertiesProperty(L"ForceRead");
SmartPtr<Velix::CDependencyProperty> const CPreGetZemConfigurationActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CGetZemConfigurationActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemConfigurationActivity::m_dpConfigurationFile =
    RegisterConfigurationPropertiesProperty(L"ConfigurationFile");
SmartPtr<Velix::CDependencyProperty> const CGetZemConfigurationActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetZemConfigurationActivity::m_dpTempFiles = RegisterConfigurationPropertiesProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetZemConfigurationActivity::m_dpSessionActionInfo =
    RegisterConfigurationPropertiesProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpEventMessage = RegisterConfigurationPropertiesProperty(L"EventMessage");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpTamselClass = RegisterConfigurationPropertiesProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpTamselView = RegisterConfigurationPropertiesProperty(L"TamselView");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpRemovedObjects =
    RegisterConfigurationPropertiesProperty(L"RemovedObjects");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpCorruptedRemovedObjects =
    RegisterConfigurationPropertiesProperty(L"CorruptedRemovedObjects");

SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationCompleteActivity::m_dpSessionActionInfo =
    RegisterConfigurationPropertiesProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationCompleteActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationCompleteActivity::m_dpRemovedObjects =
    RegisterConfigurationPropertiesProperty(L"RemovedObjects");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationCompleteActivity::m_dpCorruptedRemovedObjects =
    RegisterConfigurationPropertiesProperty(L"CorruptedRemovedObjects");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationCompleteActivity::m_dpException =
    RegisterConfigurationPropertiesProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationErrorActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationErrorActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationErrorActivity::m_dpSessionActionInfo =
    RegisterConfigurationPropertiesProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpTamselClass = RegisterConfigurationPropertiesProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpTamselType = RegisterConfigurationPropertiesProperty(L"TamselType");
SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpTamselMessage = RegisterConfigurationPropertiesProperty(L"TamselMessage");
SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpParentServerMessage =
    RegisterConfigurationPropertiesProperty(L"ParentServerMessage");

SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpFile = RegisterConfigurationPropertiesProperty(L"File");
SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpTempFiles = RegisterConfigurationPropertiesProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpTempFileUri = RegisterConfigurationPropertiesProperty(L"TempFileUri");
SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpTempFileNamespaces =
    RegisterConfigurationPropertiesProperty(L"TempFileNamespaces");

SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpChildServerMessage =
    RegisterConfigurationPropertiesProperty(L"ChildServerMessage");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpLocalChanged =
    RegisterConfigurationPropertiesProperty(L"LocalChanged");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpTamselClass = RegisterConfigurationPropertiesProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpTamselType = RegisterConfigurationPropertiesProperty(L"TamselType");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpTamselConfigType =
    RegisterConfigurationPropertiesProperty(L"TamselConfigType");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpTamselMessage =
    RegisterConfigurationPropertiesProperty(L"TamselMessage");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpParentServerMessage =
    RegisterConfigurationPropertiesProperty(L"ParentServerMessage");

SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpServerKey = RegisterConfigurationPropertiesProperty(L"ServerKey");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpTamselClass =
    RegisterConfigurationPropertiesProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpTamselType =
    RegisterConfigurationPropertiesProperty(L"TamselType");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpTamselMessage =
    RegisterConfigurationPropertiesProperty(L"TamselMessage");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpParentServerMessage =
    RegisterConfigurationPropertiesProperty(L"ParentServerMessage");

SmartPtr<Velix::CDependencyProperty> const CZemConfigurationParseActivity::m_dpServerKey = RegisterConfigurationPropertiesProperty(L"ServerKey");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationParseActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationParseActivity::m_dpTempFiles = RegisterConfigurationPropertiesProperty(L"TempFiles");

SmartPtr<Velix::CDependencyProperty> const CGetSecurityDomainInfoActivity::m_dpInMessage = RegisterConfigurationPropertiesProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CGetSecurityDomainInfoActivity::m_dpOutMessage = RegisterConfigurationPropertiesProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CGetSecurityDomainInfoActivity::m_dpTempFiles = RegisterConfigurationPropertiesProperty(L"TempFiles");

SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpSessionId = RegisterConfigurationPropertiesProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpLocalChanged = RegisterConfigurationPropertiesProperty(L"LocalChanged");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpInMessage = RegisterConfigurationPropertiesProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpOutMessage = RegisterConfigurationPropertiesProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpChildServersMessage =
    RegisterConfigurationPropertiesProperty(L"ChildServersMessage");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpChildServersList =
    RegisterConfigurationPropertiesProperty(L"ChildServersList");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpSessionActionInfo =
    RegisterConfigurationPropertiesProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesErrorActivity::m_dpSessionId = RegisterConfigurationPropertiesProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesErrorActivity::m_dpInMessage = RegisterConfigurationPropertiesProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesErrorActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesErrorActivity::m_dpSessionActionInfo =
    RegisterConfigurationPropertiesProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkActivity::m_dpAddList = RegisterConfigurationPropertiesProperty(L"AddList");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkActivity::m_dpRemoveList = RegisterConfigurationPropertiesProperty(L"RemoveList");

SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpSessionActionInfo =
    RegisterConfigurationPropertiesProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpSessionId = RegisterConfigurationPropertiesProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpAddList = RegisterConfigurationPropertiesProperty(L"AddList");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpRemoveList = RegisterConfigurationPropertiesProperty(L"RemoveList");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");

SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkErrorActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkErrorActivity::m_dpSessionActionInfo =
    RegisterConfigurationPropertiesProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkErrorActivity::m_dpSessionId = RegisterConfigurationPropertiesProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkErrorActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");

SmartPtr<Velix::CDependencyProperty> const CGetZemHierarchyActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemHierarchyActivity::m_dpConfigurationFile =
    RegisterConfigurationPropertiesProperty(L"ConfigurationFile");
SmartPtr<Velix::CDependencyProperty> const CGetZemHierarchyActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetZemHierarchyActivity::m_dpTempFiles = RegisterConfigurationPropertiesProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetZemHierarchyActivity::m_dpSessionActionInfo =
    RegisterConfigurationPropertiesProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpSessionId = RegisterConfigurationPropertiesProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpConfigurationFile =
    RegisterConfigurationPropertiesProperty(L"ConfigurationFile");
SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpTempFiles = RegisterConfigurationPropertiesProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpSessionActionInfo =
    RegisterConfigurationPropertiesProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CGetZemObjectsPropertiesActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemObjectsPropertiesActivity::m_dpConfigurationFile =
    RegisterConfigurationPropertiesProperty(L"ConfigurationFile");
SmartPtr<Velix::CDependencyProperty> const CGetZemObjectsPropertiesActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetZemObjectsPropertiesActivity::m_dpTempFiles = RegisterConfigurationPropertiesProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetZemObjectsPropertiesActivity::m_dpSessionActionInfo =
    RegisterConfigurationPropertiesProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CZemHierarchyParseActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CZemHierarchyParseActivity::m_dpResults = RegisterConfigurationPropertiesProperty(L"Results");
SmartPtr<Velix::CDependencyProperty> const CZemHierarchyParseActivity::m_dpTempFiles = RegisterConfigurationPropertiesProperty(L"TempFiles");

SmartPtr<Velix::CDependencyProperty> const CGetDashboardStatisticsActivity::m_dpOutMessage = RegisterConfigurationPropertiesProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CGetDashboardStatisticsActivity::m_dpException = RegisterConfigurationPropertiesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetDashboardStatisticsActivity::m_dpMessage = RegisterConfigurationPropertiesProperty(L"Message");

} // namespace VelixServer
