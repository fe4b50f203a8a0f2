// The activity and condition registries on a started workflow runtime: the
// names in their fixed order, exactly as spelled, a new object of the right
// class from every Create, the bracketing trace lines, and a locator that
// fails part way.

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "drumlet/composite_activity.h"
#include "drumlet/factories.h"
#include "drumlet/runtime.h"
#include "drumlet/terminate_activity.h"
#include "halcyra/velix_program.h"
#include "ko/strings.h"
#include "meridot/archive_activities.h"
#include "meridot/black_list_changed_root_activity.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/close_session_activities.h"
#include "meridot/close_tracking_session_activity.h"
#include "meridot/report_activities.h"
#include "meridot/collect_activities.h"
#include "meridot/command_activities.h"
#include "meridot/crypto_key_activities.h"
#include "meridot/collect_complete_activity.h"
#include "meridot/conditions.h"
#include "meridot/gateway_filter_activity.h"
#include "meridot/recovery_key_query.h"
#include "meridot/ua_description_activities.h"
#include "meridot/ua_log_activities.h"
#include "meridot/ua_statistics.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/config/get_dashboard_statistics_activity.h"
#include "meridot/config/get_zem_configuration_activity.h"
#include "meridot/config/get_zem_hierarchy_activity.h"
#include "meridot/config/get_zem_objects_properties_activity.h"
#include "meridot/config/load_tracking_activities.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot/config/put_zem_configuration_activity.h"
#include "meridot/config/zem_hierarchy_parse_activity.h"
#include "meridot/event_log_intake_activity.h"
#include "meridot/event_log_query_activities.h"
#include "meridot/federation_command_activities.h"
#include "meridot/federation_events_activities.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/init_schedule_activities.h"
#include "meridot/install_command_activity.h"
#include "meridot/install_complete_activity.h"
#include "meridot/install_notify_activity.h"
#include "meridot/install_result_activity.h"
#include "meridot/install_software_activity.h"
#include "meridot/is_subordinate_request_activity.h"
#include "meridot/load_federation_activity.h"
#include "meridot/open_console_session_activity.h"
#include "meridot/open_server_session_activity.h"
#include "meridot/open_service_session_activity.h"
#include "meridot/open_tracking_session_activity.h"
#include "meridot/operation_context.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/send_activities.h"
#include "meridot/passport_activities.h"
#include "meridot/repository_activities.h"
#include "meridot/service_info_activities.h"
#include "meridot/session_key_activities.h"
#include "meridot/sync_federation_activities.h"
#include "meridot/token_service_commands.h"
#include "meridot/task_activities.h"
#include "meridot/write_session_action_activity.h"
#include "meridot/zem_policies_activities.h"
#include "platform/codepage.h"
#include "recording_trace.h"

namespace {

using namespace VelixServer;
using Velix::CActivity;
using Velix::IActivityCondition;

// Every row of the activity order, whether its class is built yet or not.
std::vector<std::wstring> const kActivityTable = {
    L"RootNetworkActivity", L"GetClientKeyActivity", L"CheckPrivilegesActivity", L"FindSessionActivity",
    L"GenerateSessionKeyActivity", L"SaveCryptoKeysActivity", L"OpenServiceSessionActivity",
    L"OpenConsoleSessionActivity", L"OpenServerSessionActivity", L"OpenTrackingSessionActivity",
    L"CloseTrackingSessionActivity", L"WriteSessionActionActivity", L"CloseServiceSessionActivity",
    L"CloseConsoleSessionActivity", L"CloseServerSessionActivity", L"TerminateSessionActivity",
    L"IsSubordinateRequestActivity", L"GetEventLogActivity", L"GetTransitiveEventLogActivity",
    L"GetEventLogBeginActivity", L"GetEventLogEndActivity", L"CollectActivity", L"CollectCompleteActivity",
    L"CollectBeginActivity", L"CollectEndActivity", L"ScheduleCollectActivity", L"ScheduleCollectRootActivity",
    L"PutEventLogActivity", L"PutEventLogErrorActivity", L"PreGetZemConfigurationActivity",
    L"GetZemConfigurationActivity", L"GetZemHierarchyActivity", L"GetZemFederationActivity",
    L"GetZemObjectsPropertiesActivity", L"ApplyZemConfigurationActivity", L"ApplyZemConfigurationCompleteActivity",
    L"ApplyZemConfigurationErrorActivity", L"PutZemConfigurationActivity", L"SetServersPropertiesActivity",
    L"SetServersPropertiesErrorActivity", L"ApplyZemPoliciesActivity", L"ApplyZemPoliciesErrorActivity",
    L"GetZemPoliciesActivity", L"GetZemPoliciesErrorActivity", L"CGetCachedUADescriptionActivity",
    L"CGetUADescriptionActivity", L"PutUALogActivity", L"PutUaLogResultActivity", L"PutUaLogErrorActivity",
    L"KeepUALogActivity", L"InvokeCommandActivity", L"InvokeCommandCompleteActivity", L"ResponseExceptionActivity", L"ResponseActivity",
    L"ResponseMessageActivity", L"ResponseFileMessageActivity", L"FastResponseActivity", L"SendEventsActivity",
    L"CreateArchiveFileNameActivity", L"GetArchiveInfoActivity", L"CreateArchiveInfoActivity",
    L"CreateArchiveActivity", L"CreateArchiveBeginActivity", L"CreateArchiveEndActivity",
    L"GetArchivesInfoActivity", L"RestoreArchiveActivity", L"RestoreArchiveBeginActivity",
    L"RestoreArchiveEndActivity", L"GetServerLogTemplatesActivity", L"ConfirmUAEventsActivity",
    L"ConfirmUAEventsErrorActivity", L"UpdateUaStatistics", L"UpdateUaStatisticsMessage",
    L"AsyncDeleteFilesActivity", L"DeleteMessageFilesActivity", L"UaMailActivity",
    L"ZemConfigurationChangedActivity", L"GetChildServerConfigurationActivity", L"ZemConfigurationParseActivity",
    L"ZemHierarchyParseActivity", L"SendMessage2ChildClientActivity", L"SendMessage2ParentServerActivity",
    L"SendMessage2ClientsActivity", L"GetSecurityDomainInfoActivity", L"BuildReportActivity",
    L"BuildServerReportActivity", L"BuildReportCompleteActivity", L"BeginBuildReportActivity",
    L"AbortReportActivity", L"GetServiceInfoActivity", L"GetServiceInfoCompleteActivity",
    L"GetServiceInfoTrackingActivity", L"ZemPoliciesChangedRootActivity", L"ZemPoliciesChangedBeginActivity",
    L"ZemPoliciesChangedEndActivity", L"ZemPoliciesChangedActivity", L"GetZemRepositoryInfoActivity",
    L"ApplyZemRepositoryActivity", L"CApplyZemRepositoryErrorActivity", L"GetZemTasksInfoActivity",
    L"ApplyZemTaskActivity", L"ApplyZemTaskErrorActivity", L"PrepareZemTaskEventActivity",
    L"InstallSoftwareRootActivity", L"InstallSoftwareActivity", L"InstallCommandActivity",
    L"InstallCommandRootActivity", L"InstallCommandCompleteActivity", L"CInstallCommandResultActivity",
    L"CInstallCommandNotifyActivity", L"ApplyPenlarkActivity", L"ApplyPenlarkCompleteActivity",
    L"ApplyPenlarkErrorActivity", L"PassportRootActivity", L"UploadSesActivity",
    L"GetSoftwareEnvironmentDataActivity", L"GetPassportsMetaActivity", L"GetDifferenceActivity",
    L"SetMasterPassportActivity", L"DeletePassportsActivity", L"SynchronizePassportsActivity",
    L"GetDashboardStatistics", L"CInstallCommandWriteActivity", L"JaCartaCommandActivity",
    L"LoadZemConfigurationRootActivity", L"LoadZemConfigurationActivity", L"LoadZemConfigurationErrorActivity",
    L"LoadZemConfigurationTrackingActivity", L"InitScheduleCollectActivity", L"InitScheduleBackupActivity",
    L"GetDbStateActivity", L"LoadFederationRootActivity", L"LoadFederationActivity",
    L"UpdateGhostServiceActivity", L"SendFederationEventsActivity", L"SyncFederationRootActivity",
    L"SyncFederationActivity", L"BlackListChangedRootActivity", L"ServerCommandRootActivity",
    Velix::CTerminateActivity::m_name, L"FederationCommandActivity", L"ForceSynchronizationActivity",
    L"ForceSynchronizationCompleteActivity", L"GatewayFilterActivity", L"ApplyCryptoKeyActivity",
    L"ApplyCryptoKeyErrorActivity", L"GetRecoveryKeysActivity", L"GetRecoveryKeysErrorActivity",
    L"GetCryptoKeysActivity", L"ServiceCommandActivity",
};

// Because the object is polymorphic, typeid looks at its real class and not at Base, and the
// comparison is exact. Base is deduced from the function pointer type an entry is stored in:
// Is<CCollectActivity> in an ActivityCheck takes a CActivity.
template <class T, class Base>
bool Is(Base const& object)
{
    return typeid(object) == typeid(T);
}
using ActivityCheck = bool (*)(CActivity const&);
using ConditionCheck = bool (*)(IActivityCondition const&);

// The class each built row must create, exactly (a subclass does not pass).
std::map<std::wstring, ActivityCheck> const kActivityClasses = {
    {L"RootNetworkActivity", Is<CRootNetworkActivity>},
    {L"GetClientKeyActivity", Is<CGetClientInfoActivity>},
    {L"CheckPrivilegesActivity", Is<CCheckPrivilegesActivity>},
    {L"FindSessionActivity", Is<CFindSessionActivity>},
    {L"GenerateSessionKeyActivity", Is<CGenerateSessionKeyActivity>},
    {L"SaveCryptoKeysActivity", Is<CSaveCryptoKeysActivity>},
    {L"OpenServiceSessionActivity", Is<COpenServiceSessionActivity>},
    {L"OpenConsoleSessionActivity", Is<COpenConsoleSessionActivity>},
    {L"OpenServerSessionActivity", Is<COpenServerSessionActivity>},
    {L"OpenTrackingSessionActivity", Is<COpenTrackingSessionActivity>},
    {L"CloseTrackingSessionActivity", Is<CCloseTrackingSessionActivity>},
    {L"WriteSessionActionActivity", Is<CWriteSessionActionActivity>},
    {L"CloseServiceSessionActivity", Is<CCloseServiceSessionActivity>},
    {L"CloseConsoleSessionActivity", Is<CCloseConsoleSessionActivity>},
    {L"CloseServerSessionActivity", Is<CCloseServerSessionActivity>},
    {L"TerminateSessionActivity", Is<CTerminateSessionActivity>},
    {L"IsSubordinateRequestActivity", Is<CIsSubordinateRequestActivity>},
    {L"GetEventLogActivity", Is<CGetEventLogActivity>},
    {L"GetTransitiveEventLogActivity", Is<CGetTransitiveEventLogActivity>},
    {L"GetEventLogBeginActivity", Is<CGetEventLogBeginActivity>},
    {L"GetEventLogEndActivity", Is<CGetEventLogEndActivity>},
    {L"CollectActivity", Is<CCollectActivity>},
    {L"CollectCompleteActivity", Is<CCollectCompleteActivity>},
    {L"CollectBeginActivity", Is<CCollectBeginActivity>},
    {L"CollectEndActivity", Is<CCollectEndActivity>},
    {L"ScheduleCollectActivity", Is<CScheduleCollectActivity>},
    {L"ScheduleCollectRootActivity", Is<CScheduleCollectRootActivity>},
    {L"PutEventLogActivity", Is<CPutEventLogActivity>},
    {L"PutEventLogErrorActivity", Is<CPutEventLogErrorActivity>},
    {L"CGetCachedUADescriptionActivity", Is<CGetCachedUADescriptionActivity>},
    {L"CGetUADescriptionActivity", Is<CGetUADescriptionActivity>},
    {L"PutUALogActivity", Is<CPutUALogActivity>},
    {L"PutUaLogResultActivity", Is<CPutUaLogResultActivity>},
    {L"PutUaLogErrorActivity", Is<CPutUaLogErrorActivity>},
    {L"KeepUALogActivity", Is<CKeepUALogActivity>},
    {L"UaMailActivity", Is<CUaMailActivity>},
    {L"GatewayFilterActivity", Is<GatewayFilterActivity>},
    {L"PreGetZemConfigurationActivity", Is<CPreGetZemConfigurationActivity>},
    {L"GetZemConfigurationActivity", Is<CGetZemConfigurationActivity>},
    {L"GetZemHierarchyActivity", Is<CGetZemHierarchyActivity>},
    {L"GetZemFederationActivity", Is<CGetZemFederationActivity>},
    {L"GetZemObjectsPropertiesActivity", Is<CGetZemObjectsPropertiesActivity>},
    {L"ApplyZemConfigurationActivity", Is<CApplyZemConfigurationActivity>},
    {L"ApplyZemConfigurationCompleteActivity", Is<CApplyZemConfigurationCompleteActivity>},
    {L"ApplyZemConfigurationErrorActivity", Is<CApplyZemConfigurationErrorActivity>},
    {L"PutZemConfigurationActivity", Is<CPutZemConfigurationActivity>},
    {L"SetServersPropertiesActivity", Is<CSetServersPropertiesActivity>},
    {L"SetServersPropertiesErrorActivity", Is<CSetServersPropertiesErrorActivity>},
    {L"ApplyZemPoliciesActivity", Is<CApplyZemPoliciesActivity>},
    {L"ApplyZemPoliciesErrorActivity", Is<CApplyZemPoliciesErrorActivity>},
    {L"GetZemPoliciesActivity", Is<CGetZemPoliciesActivity>},
    {L"GetZemPoliciesErrorActivity", Is<CGetZemPoliciesErrorActivity>},
    {L"ZemPoliciesChangedRootActivity", Is<CZemPoliciesChangedRootActivity>},
    {L"ZemPoliciesChangedBeginActivity", Is<CZemPoliciesChangedBeginActivity>},
    {L"ZemPoliciesChangedEndActivity", Is<CZemPoliciesChangedEndActivity>},
    {L"ZemPoliciesChangedActivity", Is<CZemPoliciesChangedActivity>},
    {L"InvokeCommandActivity", Is<CInvokeCommandActivity>},
    {L"InvokeCommandCompleteActivity", Is<CInvokeCommandCompleteActivity>},
    {L"InstallSoftwareRootActivity", Is<CInstallSoftwareRootActivity>},
    {L"InstallSoftwareActivity", Is<CInstallSoftwareActivity>},
    {L"InstallCommandActivity", Is<CInstallCommandActivity>},
    {L"InstallCommandRootActivity", Is<CInstallCommandRootActivity>},
    {L"InstallCommandCompleteActivity", Is<CInstallCommandCompleteActivity>},
    {L"CInstallCommandResultActivity", Is<CInstallCommandResultActivity>},
    {L"CInstallCommandWriteActivity", Is<CInstallCommandSesionInfoActivity>},
    {L"CInstallCommandNotifyActivity", Is<CInstallCommandNotifyActivity>},
    {L"ResponseExceptionActivity", Is<CResponseExceptionActivity>},
    {L"ResponseActivity", Is<CResponseActivity>},
    {L"ResponseMessageActivity", Is<CResponseMessageActivity>},
    {L"ResponseFileMessageActivity", Is<CResponseFileMessageActivity>},
    {L"FastResponseActivity", Is<CFastResponseActivity>},
    {L"SendEventsActivity", Is<CSendEventsActivity>},
    {L"CreateArchiveFileNameActivity", Is<CCreateArchiveFileNameActivity>},
    {L"GetArchiveInfoActivity", Is<CGetArchiveInfoActivity>},
    {L"CreateArchiveInfoActivity", Is<CCreateArchiveInfoActivity>},
    {L"CreateArchiveActivity", Is<CCreateArchiveActivity>},
    {L"CreateArchiveBeginActivity", Is<CCreateArchiveBeginActivity>},
    {L"CreateArchiveEndActivity", Is<CCreateArchiveEndActivity>},
    {L"GetArchivesInfoActivity", Is<CGetArchivesInfoActivity>},
    {L"RestoreArchiveActivity", Is<CRestoreArchiveActivity>},
    {L"RestoreArchiveBeginActivity", Is<CRestoreArchiveBeginActivity>},
    {L"RestoreArchiveEndActivity", Is<CRestoreArchiveEndActivity>},
    {L"GetServerLogTemplatesActivity", Is<CGetServerLogTemplatesActivity>},
    {L"ConfirmUAEventsActivity", Is<CConfirmUAEventsActivity>},
    {L"ConfirmUAEventsErrorActivity", Is<CConfirmUAEventsErrorActivity>},
    {L"UpdateUaStatistics", Is<CUpdateUaStatistics>},
    {L"UpdateUaStatisticsMessage", Is<CUpdateUaStatisticsMessage>},
    {L"AsyncDeleteFilesActivity", Is<CAsyncDeleteFilesActivity>},
    {L"DeleteMessageFilesActivity", Is<CDeleteMessageFilesActivity>},
    {L"ZemConfigurationChangedActivity", Is<CZemConfigurationChangedActivity>},
    {L"GetChildServerConfigurationActivity", Is<CGetChildServerConfigurationActivity>},
    {L"ZemConfigurationParseActivity", Is<CZemConfigurationParseActivity>},
    {L"ZemHierarchyParseActivity", Is<CZemHierarchyParseActivity>},
    {L"SendMessage2ChildClientActivity", Is<CSendMessage2ChildClientActivity>},
    {L"SendMessage2ParentServerActivity", Is<CSendMessage2ParentServerActivity>},
    {L"SendMessage2ClientsActivity", Is<CSendMessage2ClientsActivity>},
    {L"GetSecurityDomainInfoActivity", Is<CGetSecurityDomainInfoActivity>},
    {L"BuildReportActivity", Is<CBuildReportActivity>},
    {L"BuildServerReportActivity", Is<CBuildServerReportActivity>},
    {L"BuildReportCompleteActivity", Is<CBuildReportCompleteActivity>},
    {L"BeginBuildReportActivity", Is<CBeginBuildReportActivity>},
    {L"AbortReportActivity", Is<CAbortReportActivity>},
    {L"GetZemRepositoryInfoActivity", Is<CGetZemRepositoryInfoActivity>},
    {L"ApplyZemRepositoryActivity", Is<CApplyZemRepositoryActivity>},
    {L"CApplyZemRepositoryErrorActivity", Is<CApplyZemRepositoryErrorActivity>},
    {L"GetZemTasksInfoActivity", Is<CGetZemTasksInfoActivity>},
    {L"ApplyZemTaskActivity", Is<CApplyZemTasksActivity>},
    {L"ApplyZemTaskErrorActivity", Is<CApplyZemTasksErrorActivity>},
    {L"PrepareZemTaskEventActivity", Is<CPrepareZemTaskEventActivity>},
    {L"ApplyPenlarkActivity", Is<CApplyPenlarkActivity>},
    {L"ApplyPenlarkCompleteActivity", Is<CApplyPenlarkCompleteActivity>},
    {L"ApplyPenlarkErrorActivity", Is<CApplyPenlarkErrorActivity>},
    {L"PassportRootActivity", Is<CPassportRootActivity>},
    {L"UploadSesActivity", Is<CUploadSesActivity>},
    {L"GetSoftwareEnvironmentDataActivity", Is<CGetSoftwareEnvironmentDataActivity>},
    {L"GetPassportsMetaActivity", Is<CGetPassportsMetaActivity>},
    {L"GetDifferenceActivity", Is<CGetDifferenceActivity>},
    {L"SetMasterPassportActivity", Is<CSetMasterPassportActivity>},
    {L"DeletePassportsActivity", Is<CDeletePassportsActivity>},
    {L"SynchronizePassportsActivity", Is<CSynchronizePassportsActivity>},
    {L"GetDashboardStatistics", Is<CGetDashboardStatisticsActivity>},
    {L"LoadZemConfigurationRootActivity", Is<CLoadZemConfigurationRootActivity>},
    {L"LoadZemConfigurationActivity", Is<CLoadZemConfigurationActivity>},
    {L"LoadZemConfigurationErrorActivity", Is<CLoadZemConfigurationErrorActivity>},
    {L"LoadZemConfigurationTrackingActivity", Is<CLoadZemConfigurationTrackingActivity>},
    {L"InitScheduleCollectActivity", Is<CInitScheduleCollectActivity>},
    {L"InitScheduleBackupActivity", Is<CInitScheduleBackupActivity>},
    {L"GetDbStateActivity", Is<CGetDbStateActivity>},
    {L"LoadFederationRootActivity", Is<CLoadFederationRootActivity>},
    {L"LoadFederationActivity", Is<CLoadFederationActivity>},
    {L"UpdateGhostServiceActivity", Is<UpdateGhostServiceActivity>},
    {L"SendFederationEventsActivity", Is<SendFederationEventsActivity>},
    {L"SyncFederationRootActivity", Is<CSyncFederationRootActivity>},
    {L"SyncFederationActivity", Is<CSyncFederationActivity>},
    {L"BlackListChangedRootActivity", Is<CBlackListChangedRootActivity>},
    {L"ServerCommandRootActivity", Is<CServerCommandRootActivity>},
    {L"GetServiceInfoActivity", Is<CGetServiceInfoActivity>},
    {L"GetServiceInfoCompleteActivity", Is<CGetServiceInfoCompleteActivity>},
    {L"GetServiceInfoTrackingActivity", Is<CGetServiceInfoTrackingActivity>},
    {L"JaCartaCommandActivity", Is<CJaCartaCommandActivity>},
    {L"GetRecoveryKeysActivity", Is<CGetRecoveryKeysActivity>},
    {L"GetRecoveryKeysErrorActivity", Is<CGetRecoveryKeysErrorActivity>},
    {L"ServiceCommandActivity", Is<CServiceCommandActivity>},
    {L"ApplyCryptoKeyActivity", Is<CApplyCryptoKeyActivity>},
    {L"ApplyCryptoKeyErrorActivity", Is<CApplyCryptoKeyErrorActivity>},
    {L"GetCryptoKeysActivity", Is<CGetCryptoKeysActivity>},
    {Velix::CTerminateActivity::m_name, Is<Velix::CTerminateActivity>},
    {L"FederationCommandActivity", Is<FederationCommandActivity>},
    {L"ForceSynchronizationActivity", Is<ForceSynchronizationActivity>},
    {L"ForceSynchronizationCompleteActivity", Is<ForceSynchronizationCompleteActivity>},
};

// All conditions, in their order, with the class each must create.
std::vector<std::pair<std::wstring, ConditionCheck>> const kConditionTable = {
    {L"ConfigurationChangeCondition", Is<CConfigurationChangeCondition>},
    {L"IsServiceKeyCondition", Is<CIsServiceKeyCondition>},
    {L"IsConsoleKeyCondition", Is<CIsConsoleKeyCondition>},
    {L"IsServerKeyCondition", Is<CIsServerKeyCondition>},
    {L"IsNotExceptionMessageCondition", Is<CIsNotExceptionMessageCondition>},
    {L"GetConfigurationCondition", Is<CGetConfigurationCondition>},
    {L"IsSubordinateRequestFalse", Is<CIsSubordinateRequestFalse>},
    {L"IsSubordinateRequestTrue", Is<CIsSubordinateRequestTrue>},
    {L"IsServerReport", Is<CIsServerReportCondition>},
    {L"IsExceptionOccuredCondition", Is<CIsExceptionOccuredCondition>},
    {L"IsForceReadCondition", Is<CIsForceReadCondition>},
    {L"IsLocalChanged", Is<CIsLocalChangedCondition>},
    {L"NeedUpdateUaStatistic", Is<CNeedUpdateUaStatisticCondition>},
    {L"FindInUaCacheCondition", Is<CFoundInUaCacheCondition>},
    {L"IsNotEmptyInstallMessageCondition", Is<CIsNotEmptyInstallMessageCondition>},
    {L"IsInstallCommandWriteCondition", Is<CIsInstallCommandWriteCondition>},
    {L"IsInstallSoftwareWriteCondition", Is<CIsInstallSoftwareWriteCondition>},
    {L"IsGetHierarchyMessageCondition", Is<CIsGetHierarchyMessageCondition>},
    {L"IsPassportUploadSesCondition", Is<CIsPassportUploadSesCondition>},
    {L"IsPassportGetSoftwareEnvironmentDataCondition", Is<CIsPassportGetSoftwareEnvironmentDataCondition>},
    {L"IsPassportCGetPassportsMetaCondition", Is<CIsPassportGetPassportsMetaCondition>},
    {L"IsPassportGetDifferenceCondition", Is<CIsPassportGetDifferenceCondition>},
    {L"IsPassportSetMasterPassportCondition", Is<CIsPassportSetMasterPassportCondition>},
    {L"IsPassportDeletePassportsCondition", Is<CIsPassportDeletePassportsCondition>},
    {L"IsPassportCSynchronizePassportsCondition", Is<CIsPassportSynchronizePassportsCondition>},
    {L"IsNeedWriteConfigurationCondition", Is<CIsNeedWriteConfigurationCondition>},
    {L"AbortClientsReportCondition ", Is<CAbortClientsReportCondition>},
    {L"AbortServereReportCondition ", Is<CAbortServerReportCondition>},
    {L"IsSessionAlreadyOpenedCondition", Is<CIsSessionAlreadyOpenedCondition>},
    {L"IsForceSynchronizationCondition", Is<CIsForceSynchronizationCondition>},
};

// Narrows a registry name for messages and traces. gtest output and exception texts are byte
// strings, while the registries use wide names.
std::string Utf8(std::wstring const& text)
{
    return as_string(text, static_cast<int>(CP_UTF8));
}

// What the trace lines of the two functions start with, including the blank after the bracket.
// BeginAndEnd puts the rest behind it, so a change in the function's wording has to be repeated
// here.
std::string const kActivityPrefix = "[VelixProgram::InitializeActivityFactories] ";
std::string const kConditionPrefix = "[VelixProgram::InitializeConditionFactories] ";

// A locator over the runtime's own that raises on its Nth Add, as a locator
// out of memory would.
template <class Locator, class Item>
class CFailingLocator final : public Locator {
public:
    // failAt counts from one: 1 refuses the very first Add, 7 lets six rows through. The real
    // locator is shared with the runtime, which is how a test can read the accepted rows
    // afterwards.
    CFailingLocator(SmartPtr<Locator> real, std::size_t failAt) : m_real(std::move(real)), m_failAt(failAt) {}

    bool Add(std::wstring const& name, SmartPtr<Item> item) override
    {
        // The call is counted before the comparison, and only the one matching call throws. It
        // throws before anything is forwarded, so the refused row never reaches the real locator.
        // The name in the message tells the test which row was hit.
        if (++m_calls == m_failAt)
            throw std::runtime_error("locator refused " + Utf8(name));
        // The item is moved on, so this wrapper keeps no reference to the factory.
        return m_real->Add(name, std::move(item));
    }
    // Reading goes straight to the real locator, which therefore shows just the rows accepted so
    // far.
    SmartPtr<Item> Find(std::wstring const& name) const override { return m_real->Find(name); }
    std::vector<std::wstring> GetNames() const override { return m_real->GetNames(); }

private:
    SmartPtr<Locator> const m_real;
    std::size_t const m_failAt;
    // Counts calls to Add, the refused one included, over the life of this wrapper. A new wrapper
    // is needed for every run that should fail at a given row.
    std::size_t m_calls = 0;
};

// Gives each test a started runtime of its own with a recording trace. gtest builds a new fixture
// per test, so nothing registered in one test is seen by the next. A test calls RegisterActivities
// or RegisterConditions, or both, and then reads the result back through the runtime's locators.
class Registry : public ::testing::Test {
protected:
    // The runtime is running before a test registers anything, and is stopped again after the
    // test, whether its checks passed or not.
    void SetUp() override { m_runtime->StartRuntime(); }
    void TearDown() override { m_runtime->StopRuntime(); }

    // Nothing is registered by the fixture itself. A test that looks for names without calling
    // this, or its counterpart for conditions, would find none from the program's tables.
    void RegisterActivities() { VelixProgram::InitializeActivityFactories(m_trace, Activities()); }
    void RegisterConditions() { VelixProgram::InitializeConditionFactories(m_trace, Conditions()); }
    // Fetches the locator from the runtime on each call. The smart pointer returned holds a
    // reference of its own, which matters to a test that counts references.
    SmartPtr<Velix::IActivityFactoryLocatorService> Activities() const
    {
        return m_runtime->GetActivityFactoryLocatorService();
    }
    SmartPtr<Velix::IConditionFactoryLocatorService> Conditions() const
    {
        return m_runtime->GetConditionFactoryLocatorService();
    }
    std::vector<std::string> TraceLines() const { return m_trace->Lines(); }
    // The two lines one function leaves in the trace. There is a blank before the line break after
    // "Begin" but none after "End", and the comparison is exact, so both must stay as they are.
    static std::vector<std::string> BeginAndEnd(std::string const& prefix)
    {
        return {prefix + "Begin \n", prefix + "End\n"};
    }

    // Both members are made with the fixture, the trace first. The runtime is only started later,
    // in SetUp.
    SmartPtr<quornel_test::CRecordingTrace> const m_trace{new quornel_test::CRecordingTrace()};
    SmartPtr<Velix::CVelixRuntime> const m_runtime{new Velix::CVelixRuntime(L"registry")};
};

// Compares the registered names with the table in two steps: first which rows are there at all,
// then whether they stand in table order with nothing added. The first step names the missing
// rows, which a plain comparison of two long lists would bury.
TEST_F(Registry, ActivitiesInTableOrderLeavingOutOnlyUnbuiltClasses)
{
    // Guards the table itself before it is used as the yardstick. The count catches a row lost or
    // added by an edit, and the set catches a name entered twice, which would leave its size below
    // 150.
    ASSERT_EQ(150u, kActivityTable.size());
    ASSERT_EQ(150u, std::set<std::wstring>(kActivityTable.begin(), kActivityTable.end()).size());
    RegisterActivities();
    std::vector<std::wstring> const names = Activities()->GetNames();

    std::vector<std::wstring> expected;
    std::string missing;
    // Goes by the table and not by the registered names, so expected comes out in table order
    // whatever order the locator returns.
    for (std::size_t row = 0; row < kActivityTable.size(); ++row) {
        std::wstring const& name = kActivityTable[row];
        // A row that is registered is expected and needs nothing more here. Its position is
        // checked by the comparison of the whole lists below.
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            expected.push_back(name);
            continue;
        }
        // Rows are reported counting from one, with a comma between them. If the fifth row were
        // absent, the text would read 5 "GenerateSessionKeyActivity".
        missing += (missing.empty() ? "" : ", ") + std::to_string(row + 1) + " \"" + Utf8(name) + "\"";
        // A row left out must be one whose class this test does not know.
        EXPECT_EQ(0u, kActivityClasses.count(name)) << Utf8(name) << " is built but not registered";
    }
    // Printed in every run, so the log shows the state of the table even when the test passes.
    std::cout << "missing rows: " << (missing.empty() ? "none" : missing) << "\n";
    // Every row is built now.
    EXPECT_EQ("none", missing.empty() ? std::string("none") : missing);
    // Exactly the table's rows minus those, once each, in table order.
    EXPECT_EQ(expected, names);
    // The class map and the registry must be of one size. A class entry whose name is not in the
    // table would slip past the loop above and shows up here.
    EXPECT_EQ(kActivityClasses.size(), names.size());
}

// No condition may be left out, so the names are compared with the whole table at once. Order
// counts here too, and so do the trailing blanks of two of the names.
TEST_F(Registry, ConditionsAllInTableOrder)
{
    RegisterConditions();
    // Only the names are taken from the table. The classes are checked where the objects are
    // created, in EveryCreateMakesANewObjectOfTheRowsClass.
    std::vector<std::wstring> expected;
    for (auto const& row : kConditionTable)
        expected.push_back(row.first);
    EXPECT_EQ(expected, Conditions()->GetNames());
}

// The black-list run's root: a plain sequence without properties of its own.
TEST_F(Registry, TheBlackListRootIsAPlainSequence)
{
    RegisterActivities();
    SmartPtr<Velix::IActivityFactory> const factory = Activities()->Find(L"BlackListChangedRootActivity");
    // Assertions, not expectations, because the pointers are used right after. A null one would
    // end the whole test program instead of failing this test.
    ASSERT_TRUE(factory);
    SmartPtr<CActivity> const root = factory->Create();
    ASSERT_TRUE(root);
    // typeid evaluates its operand when the type is polymorphic. A plain reference keeps the smart
    // pointer's operator out of that expression.
    CActivity const& made = *root;
    // The exact class is checked first and its base second. The cast alone would let any other
    // sequence pass, and the class alone would not show that it still is a sequence.
    EXPECT_EQ(typeid(CBlackListChangedRootActivity), typeid(made));
    EXPECT_NE(nullptr, dynamic_cast<Velix::CSequenceActivity const*>(&made));
    // A property added to this root would make the list non-empty and fail here, even if the class
    // and its base stayed the same.
    EXPECT_TRUE(root->GetProperties().empty());
}

// Creates two objects from every registered factory and checks that they differ and are of the
// class listed for the name. The two registries are walked in different ways: activities by what
// the locator holds, conditions by what the table expects.
TEST_F(Registry, EveryCreateMakesANewObjectOfTheRowsClass)
{
    RegisterActivities();
    RegisterConditions();
    // Walks the names really registered, so an activity that was added without an entry in
    // kActivityClasses fails at the lookup below.
    for (std::wstring const& name : Activities()->GetNames()) {
        SCOPED_TRACE(Utf8(name));
        auto const check = kActivityClasses.find(name);
        // Has to stop the test, because the iterator is dereferenced further down and the end
        // iterator must not be.
        ASSERT_NE(kActivityClasses.end(), check);
        SmartPtr<Velix::IActivityFactory> const factory = Activities()->Find(name);
        ASSERT_TRUE(factory);
        // Both objects are kept alive together. If the first were released before the second was
        // made, the second could get the same address and look like the same object.
        SmartPtr<CActivity> const first = factory->Create();
        SmartPtr<CActivity> const second = factory->Create();
        ASSERT_TRUE(first && second);
        EXPECT_NE(first.get(), second.get());
        CActivity const& made = *first;
        // Both objects are checked, since a factory could hand out the right class only once. On
        // failure the message gives the real class of the first, in the form the compiler names
        // it.
        EXPECT_TRUE(check->second(*first) && check->second(*second)) << typeid(made).name();
        // The locator is the factory's only other owner.
        EXPECT_EQ(2u, factory->RefCount());
    }
    // Walks the table, so a condition that is not registered fails at the null check. A registered
    // condition that the table lacks is caught by ConditionsAllInTableOrder.
    for (auto const& [name, check] : kConditionTable) {
        SCOPED_TRACE(Utf8(name));
        SmartPtr<Velix::IConditionFactory> const factory = Conditions()->Find(name);
        ASSERT_TRUE(factory);
        // The same checks as for the activities, again with both objects alive so that the
        // addresses can be compared.
        SmartPtr<IActivityCondition> const first = factory->Create();
        SmartPtr<IActivityCondition> const second = factory->Create();
        ASSERT_TRUE(first && second);
        EXPECT_NE(first.get(), second.get());
        IActivityCondition const& made = *first;
        // The check comes with the table row, so no lookup is needed here as it is for the
        // activities.
        EXPECT_TRUE(check(*first) && check(*second)) << typeid(made).name();
        // Again the locator and the local are the only owners, with two conditions still alive.
        EXPECT_EQ(2u, factory->RefCount());
    }
}

// Pins down the odd spellings. Stored workflow descriptions or other callers must use a name
// exactly as registered, so a tidied form has to find nothing.
TEST_F(Registry, NamesAreFoundOnlyAsSpelled)
{
    RegisterActivities();
    RegisterConditions();
    // Chooses the registry to search, true for conditions and false for activities. The two are
    // separate locators, and a name is looked up in only one of them.
    struct Case {
        bool condition;
        std::wstring name;
    };
    // The blank-less forms of the two conditions, and the six activities
    // without their leading "C", name nothing.
    std::vector<Case> const absent = {
        {true, L"AbortClientsReportCondition"},       {true, L"AbortServereReportCondition"},
        {true, L"AbortServerReportCondition "},       {false, L"GetCachedUADescriptionActivity"},
        {false, L"GetUADescriptionActivity"},         {false, L"ApplyZemRepositoryErrorActivity"},
        {false, L"InstallCommandResultActivity"},     {false, L"InstallCommandNotifyActivity"},
        {false, L"InstallCommandWriteActivity"},      {false, L"CGetClientKeyActivity"},
        {false, L"GetClientInfoActivity"},            {false, L"GetDashboardStatisticsActivity"},
    };
    // Beside the forms without blank or leading "C", the list has names formed from the class:
    // GetClientInfoActivity finds nothing because CGetClientInfoActivity is registered as
    // GetClientKeyActivity. AbortServerReportCondition with the blank fails as well, since the
    // registered name has an extra "e".
    for (auto const& c : absent) {
        SCOPED_TRACE(Utf8(c.name));
        // The two locators return different pointer types, which a conditional expression cannot
        // mix. Turning each into bool first gives both branches one type.
        EXPECT_FALSE(c.condition ? bool(Conditions()->Find(c.name)) : bool(Activities()->Find(c.name)));
    }
    // The counterpart to the loop: the exact spellings are found. Without these two lines the test
    // would also pass if no condition had been registered at all.
    EXPECT_TRUE(Conditions()->Find(L"AbortClientsReportCondition "));
    EXPECT_TRUE(Conditions()->Find(L"AbortServereReportCondition "));
}

// Checks what the two functions leave behind besides the registrations: two trace lines each, and
// no reference to the trace or the locator they were given.
TEST_F(Registry, EachFunctionBracketsItselfInTheTraceAndKeepsNothing)
{
    // The locators are held in locals for the whole test. Their own references are thereby part of
    // the counts taken next and cannot shift the comparison at the end.
    SmartPtr<Velix::IActivityFactoryLocatorService> const activities = Activities();
    SmartPtr<Velix::IConditionFactoryLocatorService> const conditions = Conditions();
    // The counts are taken before the first call and compared as differences. Their absolute
    // values depend on the runtime and do not matter here.
    auto const traceRefs = m_trace->RefCount();
    auto const activityRefs = activities->RefCount();
    auto const conditionRefs = conditions->RefCount();

    VelixProgram::InitializeActivityFactories(m_trace, activities);
    // Looked at between the two calls, so the first function is seen to close its bracket before
    // the second one starts.
    EXPECT_EQ(BeginAndEnd(kActivityPrefix), TraceLines());
    VelixProgram::InitializeConditionFactories(m_trace, conditions);
    // The recorder keeps adding lines, so after the second call it holds four: Begin and End for
    // the activities, then Begin and End for the conditions.
    std::vector<std::string> expected = BeginAndEnd(kActivityPrefix);
    for (auto const& line : BeginAndEnd(kConditionPrefix))
        expected.push_back(line);
    EXPECT_EQ(expected, TraceLines());
    // The lines filtered by category must equal the full list. A line written under another
    // category would be in the one and not in the other.
    EXPECT_EQ(expected, m_trace->InCategory(qe::ITraceService::Information));

    // If a function had stored the trace or a locator somewhere, the count would now be higher
    // than before the calls. The factories added to a locator do not change its own count unless
    // they point back at it.
    EXPECT_EQ(traceRefs, m_trace->RefCount());
    EXPECT_EQ(activityRefs, activities->RefCount());
    EXPECT_EQ(conditionRefs, conditions->RefCount());
}

// Lets Add fail at the first row, at one in between and at the last, for both registries. In each
// round the rows before the failure stay registered, the trace still has its End line and the
// locator's exception reaches the caller unchanged.
TEST_F(Registry, AFailingAddKeepsTheRowsBeforeItWritesTheEndLineAndPassesTheException)
{
    // A clean run on a runtime of its own gives the full order to cut.
    SmartPtr<Velix::CVelixRuntime> const reference(new Velix::CVelixRuntime(L"reference"));
    // No trace is passed here, which both functions accept. The reference runtime is not started
    // either: its locators can be filled and read without that.
    VelixProgram::InitializeActivityFactories(nullptr, reference->GetActivityFactoryLocatorService());
    VelixProgram::InitializeConditionFactories(nullptr, reference->GetConditionFactoryLocatorService());
    // These lists serve as the expected order for the failing runs. They come from a real run and
    // not from the tables, so this test does not depend on the tables being right.
    std::vector<std::wstring> const allActivities = reference->GetActivityFactoryLocatorService()->GetNames();
    std::vector<std::wstring> const allConditions = reference->GetConditionFactoryLocatorService()->GetNames();

    // One failing run: which registry is filled, and which call to Add, counted from one, is
    // refused.
    struct Case {
        bool conditions;
        std::size_t failAt;
    };
    // The last row is given by the size of the list, so it follows the registry as it grows. The
    // fixed 27 is the condition whose name ends in a blank, "AbortClientsReportCondition ", so the
    // message has to carry that blank through as well.
    for (Case const c : {Case{false, 1}, Case{false, 7}, Case{false, allActivities.size()}, Case{true, 1},
                         Case{true, 27}, Case{true, allConditions.size()}}) {
        SCOPED_TRACE((c.conditions ? "conditions, Add " : "activities, Add ") + std::to_string(c.failAt));
        // A new trace and a new runtime per round. Rows or lines left by the round before would
        // otherwise be counted as this round's.
        SmartPtr<quornel_test::CRecordingTrace> const trace(new quornel_test::CRecordingTrace());
        SmartPtr<Velix::CVelixRuntime> const runtime(new Velix::CVelixRuntime(L"failing"));
        std::vector<std::wstring> const& all = c.conditions ? allConditions : allActivities;
        // failAt counts from one and the list from zero, hence the minus one. For activities with
        // failAt 7 this is all[6], "OpenServiceSessionActivity".
        std::string const what = "locator refused " + Utf8(all[c.failAt - 1]);
        try {
            if (c.conditions) {
                using Locator = Velix::IConditionFactoryLocatorService;
                // The failing locator wraps the one owned by this round's runtime. It lives only
                // for the call, while the rows it let through stay in the runtime's locator and
                // can be read below.
                VelixProgram::InitializeConditionFactories(
                    trace, SmartPtr<Locator>(new CFailingLocator<Locator, Velix::IConditionFactory>(
                               runtime->GetConditionFactoryLocatorService(), c.failAt)));
            } else {
                using Locator = Velix::IActivityFactoryLocatorService;
                // The same for the activities. The failing locator is a template, so one class
                // stands in for both locator interfaces.
                VelixProgram::InitializeActivityFactories(
                    trace, SmartPtr<Locator>(new CFailingLocator<Locator, Velix::IActivityFactory>(
                               runtime->GetActivityFactoryLocatorService(), c.failAt)));
            }
            // Reached only when the call returns normally, meaning the exception was swallowed or
            // the row was never added. The checks after the try block still run and show what was
            // registered.
            ADD_FAILURE() << "nothing raised";
        } catch (std::runtime_error const& e) {
            // The full text is compared, which proves that it is the exception of the intended row
            // and that it was not replaced on the way. One of another type is not caught here and
            // fails the test.
            EXPECT_EQ(what, e.what());
        }
        // Read from the runtime's own locator, not from the wrapper, which is gone by now.
        std::vector<std::wstring> const kept = c.conditions ? runtime->GetConditionFactoryLocatorService()->GetNames()
                            : runtime->GetActivityFactoryLocatorService()->GetNames();
        // The rows before the failing one, in order. failAt 1 gives an empty list, and 7 gives the
        // first six, up to "SaveCryptoKeysActivity". Nothing is rolled back, and nothing is added
        // after the failure.
        EXPECT_EQ(std::vector<std::wstring>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.failAt - 1)),
                  kept);
        // The same two lines as after a clean run. The End line must therefore be written on the
        // way out even when an exception passes through, and the failure adds no line of its own.
        EXPECT_EQ(BeginAndEnd(c.conditions ? kConditionPrefix : kActivityPrefix), trace->Lines());
    }
}

} // namespace
