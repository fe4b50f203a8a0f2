// The registered properties of the configuration activities, by which the
// workflow schemas bind them. All are registered here, in one order, while
// the library loads and before any schema is built.

#include "drumlet/dependency_property.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/config/get_dashboard_statistics_activity.h"
#include "meridot/config/load_zem_configuration_activity.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> Register(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

} // namespace

SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationRootActivity::m_dpException = Register(L"Exception");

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

SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationErrorActivity::m_dpException = Register(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationErrorActivity::m_dpSessionActionInfo =
    Register(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationTrackingActivity::m_dpException =
    Register(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationTrackingActivity::m_dpSessionId =
    Register(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationTrackingActivity::m_dpObjectList =
    Register(L"ObjectList");
SmartPtr<Velix::CDependencyProperty> const CLoadZemConfigurationTrackingActivity::m_dpSessionActionInfo =
    Register(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CPreGetZemConfigurationActivity::m_dpMessage = Register(L"Message");
SmartPtr<Velix::CDependencyProperty> const CPreGetZemConfigurationActivity::m_dpFormat = Register(L"Format");
SmartPtr<Velix::CDependencyProperty> const CPreGetZemConfigurationActivity::m_dpForceRead = Register(L"ForceRead");
SmartPtr<Velix::CDependencyProperty> const CPreGetZemConfigurationActivity::m_dpException = Register(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CGetZemConfigurationActivity::m_dpMessage = Register(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemConfigurationActivity::m_dpConfigurationFile =
    Register(L"ConfigurationFile");
SmartPtr<Velix::CDependencyProperty> const CGetZemConfigurationActivity::m_dpException = Register(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetZemConfigurationActivity::m_dpTempFiles = Register(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetZemConfigurationActivity::m_dpSessionActionInfo =
    Register(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpMessage = Register(L"Message");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpException = Register(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpEventMessage = Register(L"EventMessage");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpTamselClass = Register(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpTamselView = Register(L"TamselView");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpRemovedObjects =
    Register(L"RemovedObjects");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationActivity::m_dpCorruptedRemovedObjects =
    Register(L"CorruptedRemovedObjects");

SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationCompleteActivity::m_dpSessionActionInfo =
    Register(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationCompleteActivity::m_dpMessage = Register(L"Message");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationCompleteActivity::m_dpRemovedObjects =
    Register(L"RemovedObjects");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationCompleteActivity::m_dpCorruptedRemovedObjects =
    Register(L"CorruptedRemovedObjects");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationCompleteActivity::m_dpException =
    Register(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationErrorActivity::m_dpException = Register(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationErrorActivity::m_dpMessage = Register(L"Message");
SmartPtr<Velix::CDependencyProperty> const CApplyZemConfigurationErrorActivity::m_dpSessionActionInfo =
    Register(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpMessage = Register(L"Message");
SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpException = Register(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpTamselClass = Register(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpTamselType = Register(L"TamselType");
SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpTamselMessage = Register(L"TamselMessage");
SmartPtr<Velix::CDependencyProperty> const CPutZemConfigurationActivity::m_dpParentServerMessage =
    Register(L"ParentServerMessage");

SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpMessage = Register(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpFile = Register(L"File");
SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpTempFiles = Register(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpTempFileUri = Register(L"TempFileUri");
SmartPtr<Velix::CDependencyProperty> const CGetServerLogTemplatesActivity::m_dpTempFileNamespaces =
    Register(L"TempFileNamespaces");

SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpMessage = Register(L"Message");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpChildServerMessage =
    Register(L"ChildServerMessage");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpLocalChanged =
    Register(L"LocalChanged");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpTamselClass = Register(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpTamselType = Register(L"TamselType");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpTamselConfigType =
    Register(L"TamselConfigType");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpTamselMessage =
    Register(L"TamselMessage");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationChangedActivity::m_dpParentServerMessage =
    Register(L"ParentServerMessage");

SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpServerKey = Register(L"ServerKey");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpMessage = Register(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpException = Register(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpTamselClass =
    Register(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpTamselType =
    Register(L"TamselType");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpTamselMessage =
    Register(L"TamselMessage");
SmartPtr<Velix::CDependencyProperty> const CGetChildServerConfigurationActivity::m_dpParentServerMessage =
    Register(L"ParentServerMessage");

SmartPtr<Velix::CDependencyProperty> const CZemConfigurationParseActivity::m_dpServerKey = Register(L"ServerKey");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationParseActivity::m_dpMessage = Register(L"Message");
SmartPtr<Velix::CDependencyProperty> const CZemConfigurationParseActivity::m_dpTempFiles = Register(L"TempFiles");

SmartPtr<Velix::CDependencyProperty> const CGetSecurityDomainInfoActivity::m_dpInMessage = Register(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CGetSecurityDomainInfoActivity::m_dpOutMessage = Register(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CGetSecurityDomainInfoActivity::m_dpTempFiles = Register(L"TempFiles");

SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpSessionId = Register(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpLocalChanged = Register(L"LocalChanged");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpInMessage = Register(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpOutMessage = Register(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpChildServersMessage =
    Register(L"ChildServersMessage");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpChildServersList =
    Register(L"ChildServersList");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpSessionActionInfo =
    Register(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesActivity::m_dpException = Register(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesErrorActivity::m_dpSessionId = Register(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesErrorActivity::m_dpInMessage = Register(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesErrorActivity::m_dpException = Register(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CSetServersPropertiesErrorActivity::m_dpSessionActionInfo =
    Register(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkActivity::m_dpMessage = Register(L"Message");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkActivity::m_dpException = Register(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkActivity::m_dpAddList = Register(L"AddList");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkActivity::m_dpRemoveList = Register(L"RemoveList");

SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpSessionActionInfo =
    Register(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpException = Register(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpSessionId = Register(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpAddList = Register(L"AddList");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpRemoveList = Register(L"RemoveList");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkCompleteActivity::m_dpMessage = Register(L"Message");

SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkErrorActivity::m_dpException = Register(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkErrorActivity::m_dpSessionActionInfo =
    Register(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkErrorActivity::m_dpSessionId = Register(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CApplyPenlarkErrorActivity::m_dpMessage = Register(L"Message");

SmartPtr<Velix::CDependencyProperty> const CGetZemHierarchyActivity::m_dpMessage = Register(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemHierarchyActivity::m_dpConfigurationFile =
    Register(L"ConfigurationFile");
SmartPtr<Velix::CDependencyProperty> const CGetZemHierarchyActivity::m_dpException = Register(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetZemHierarchyActivity::m_dpTempFiles = Register(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetZemHierarchyActivity::m_dpSessionActionInfo =
    Register(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpMessage = Register(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpSessionId = Register(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpConfigurationFile =
    Register(L"ConfigurationFile");
SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpException = Register(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpTempFiles = Register(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetZemFederationActivity::m_dpSessionActionInfo =
    Register(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CGetZemObjectsPropertiesActivity::m_dpMessage = Register(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemObjectsPropertiesActivity::m_dpConfigurationFile =
    Register(L"ConfigurationFile");
SmartPtr<Velix::CDependencyProperty> const CGetZemObjectsPropertiesActivity::m_dpException = Register(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetZemObjectsPropertiesActivity::m_dpTempFiles = Register(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetZemObjectsPropertiesActivity::m_dpSessionActionInfo =
    Register(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CZemHierarchyParseActivity::m_dpMessage = Register(L"Message");
SmartPtr<Velix::CDependencyProperty> const CZemHierarchyParseActivity::m_dpResults = Register(L"Results");
SmartPtr<Velix::CDependencyProperty> const CZemHierarchyParseActivity::m_dpTempFiles = Register(L"TempFiles");

SmartPtr<Velix::CDependencyProperty> const CGetDashboardStatisticsActivity::m_dpOutMessage = Register(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CGetDashboardStatisticsActivity::m_dpException = Register(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetDashboardStatisticsActivity::m_dpMessage = Register(L"Message");

} // namespace VelixServer
