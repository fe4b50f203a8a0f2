// The activity factories the server's schemas create their nodes from, each
// under its class's own registered name, in one fixed order. Classes of the
// activities library that are not built yet have no row here; the registry
// test lists them.

#include "drumlet/factories.h"
#include "drumlet/terminate_activity.h"
#include "halcyra/velix_program.h"
#include "meridot/archive_activities.h"
#include "meridot/black_list_changed_root_activity.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/close_session_activities.h"
#include "meridot/close_tracking_session_activity.h"
#include "meridot/collect_activities.h"
#include "meridot/collect_complete_activity.h"
#include "meridot/command_activities.h"
#include "meridot/crypto_key_activities.h"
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
#include "meridot/gateway_filter_activity.h"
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
#include "meridot/report_activities.h"
#include "meridot/operation_context.h"
#include "meridot/passport_activities.h"
#include "meridot/recovery_key_query.h"
#include "meridot/repository_activities.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/send_activities.h"
#include "meridot/service_info_activities.h"
#include "meridot/session_key_activities.h"
#include "meridot/sync_federation_activities.h"
#include "meridot/token_service_commands.h"
#include "meridot/task_activities.h"
#include "meridot/ua_description_activities.h"
#include "meridot/ua_log_activities.h"
#include "meridot/ua_statistics.h"
#include "meridot/write_session_action_activity.h"
#include "meridot/zem_policies_activities.h"
#include "qe/trace_service.h"

namespace VelixProgram {

namespace {

// The name comes from the class itself, so a node that names a class and
// the class's own constant can never drift apart. What Add answers is of no
// interest: the locators start empty and every name here is distinct.
template <class... T>
void ActivityRegistryAddAll(Velix::IActivityFactoryLocatorService& locator)
{
    // A comma fold runs left to right: rows are added in the order given,
    // and an exception leaves the rows before it in place.
    ((void)locator.Add(T::m_name, SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<T>())), ...);
}

} // namespace

void InitializeActivityFactories(SmartPtr<qe::ITraceService> trace,
                                 SmartPtr<Velix::IActivityFactoryLocatorService> locator)
{
    qe::CTraceScope const scope(std::move(trace), L"[VelixProgram::InitializeActivityFactories] ",
                                qe::ITraceService::Information);
    using namespace VelixServer;
    ActivityRegistryAddAll<CRootNetworkActivity, CGetClientInfoActivity, CCheckPrivilegesActivity, CFindSessionActivity,
           CGenerateSessionKeyActivity, CSaveCryptoKeysActivity, COpenServiceSessionActivity,
           COpenConsoleSessionActivity, COpenServerSessionActivity, COpenTrackingSessionActivity,
           CCloseTrackingSessionActivity, CWriteSessionActionActivity, CCloseServiceSessionActivity,
           CCloseConsoleSessionActivity, CCloseServerSessionActivity, CTerminateSessionActivity,
           CIsSubordinateRequestActivity, CGetEventLogActivity, CGetTransitiveEventLogActivity,
           CGetEventLogBeginActivity, CGetEventLogEndActivity,
           // Event-log collection, the event-log intake and the configuration reads and writes.
           CCollectActivity, CCollectCompleteActivity, CCollectBeginActivity, CCollectEndActivity,
           CScheduleCollectActivity, CScheduleCollectRootActivity, CPutEventLogActivity, CPutEventLogErrorActivity, CPreGetZemConfigurationActivity,
           CGetZemConfigurationActivity, CGetZemHierarchyActivity, CGetZemFederationActivity,
           CGetZemObjectsPropertiesActivity, CApplyZemConfigurationActivity, CApplyZemConfigurationCompleteActivity,
           CApplyZemConfigurationErrorActivity, CPutZemConfigurationActivity, CSetServersPropertiesActivity,
           CSetServersPropertiesErrorActivity,
           // Group policies applied by consoles and fetched by agents.
           CApplyZemPoliciesActivity, CApplyZemPoliciesErrorActivity, CGetZemPoliciesActivity,
           CGetZemPoliciesErrorActivity,
           // Alert descriptions, from the cache or the database.
           CGetCachedUADescriptionActivity, CGetUADescriptionActivity,
           // The alert-log intake and its journal records.
           CPutUALogActivity, CPutUaLogResultActivity, CPutUaLogErrorActivity, CKeepUALogActivity,
           // A console's command to agents.
           CInvokeCommandActivity, CInvokeCommandCompleteActivity,
           // Answers and sends.
           CResponseExceptionActivity, CResponseActivity, CResponseMessageActivity, CResponseFileMessageActivity,
           CFastResponseActivity, CSendEventsActivity,
           // Event-log archives: made on request or on schedule, listed, restored.
           CCreateArchiveFileNameActivity, CGetArchiveInfoActivity, CCreateArchiveInfoActivity, CCreateArchiveActivity,
           CCreateArchiveBeginActivity, CCreateArchiveEndActivity, CGetArchivesInfoActivity, CRestoreArchiveActivity,
           CRestoreArchiveBeginActivity, CRestoreArchiveEndActivity, CGetServerLogTemplatesActivity,
           // A console's confirmation of alerts and its journal entry after a refusal.
           CConfirmUAEventsActivity, CConfirmUAEventsErrorActivity,
           // The unconfirmed-alert counters and their report.
           CUpdateUaStatistics, CUpdateUaStatisticsMessage, CAsyncDeleteFilesActivity,
           CDeleteMessageFilesActivity, CUaMailActivity, CZemConfigurationChangedActivity, CGetChildServerConfigurationActivity,
           CZemConfigurationParseActivity, CZemHierarchyParseActivity, CSendMessage2ChildClientActivity,
           CSendMessage2ParentServerActivity, CSendMessage2ClientsActivity, CGetSecurityDomainInfoActivity,
           // A console's report and its abort.
           CBuildReportActivity, CBuildServerReportActivity, CBuildReportCompleteActivity, CBeginBuildReportActivity,
           CAbortReportActivity,
           // An agent's service information, relayed for a console.
           CGetServiceInfoActivity, CGetServiceInfoCompleteActivity, CGetServiceInfoTrackingActivity,
           // The announcement of changed group policies.
           CZemPoliciesChangedRootActivity, CZemPoliciesChangedBeginActivity, CZemPoliciesChangedEndActivity,
           CZemPoliciesChangedActivity,
           // The software repository: its list, its changes and a refused change.
           CGetZemRepositoryInfoActivity, CApplyZemRepositoryActivity, CApplyZemRepositoryErrorActivity,
           // The administrators' tasks: the list, the changes and their notice.
           CGetZemTasksInfoActivity, CApplyZemTasksActivity, CApplyZemTasksErrorActivity, CPrepareZemTaskEventActivity,
           // A remote installation, and an install task item: the agent's request, its result and
           // its installer's progress.
           CInstallSoftwareRootActivity, CInstallSoftwareActivity, CInstallCommandActivity, CInstallCommandRootActivity, CInstallCommandCompleteActivity,
           CInstallCommandResultActivity, CInstallCommandNotifyActivity,
           CApplyPenlarkActivity, CApplyPenlarkCompleteActivity, CApplyPenlarkErrorActivity,
           // The software-passport commands.
           CPassportRootActivity, CUploadSesActivity, CGetSoftwareEnvironmentDataActivity, CGetPassportsMetaActivity,
           CGetDifferenceActivity, CSetMasterPassportActivity, CDeletePassportsActivity,
           CSynchronizePassportsActivity,
           CGetDashboardStatisticsActivity, CInstallCommandSesionInfoActivity,
           // A token's flash challenge.
           CJaCartaCommandActivity,
           // Configuration loading and the schedules it sets up.
           CLoadZemConfigurationRootActivity, CLoadZemConfigurationActivity, CLoadZemConfigurationErrorActivity,
           CLoadZemConfigurationTrackingActivity, CInitScheduleCollectActivity, CInitScheduleBackupActivity,
           // The roots of the server's own notices and commands.
           CGetDbStateActivity,
           // Federation loading, the ghost agents it brings and the consoles' event.
           CLoadFederationRootActivity, CLoadFederationActivity, UpdateGhostServiceActivity,
           SendFederationEventsActivity,
           // Federation synchronisation, started by the server's own service.
           CSyncFederationRootActivity, CSyncFederationActivity,
           // The root of a run after the black list changed.
           CBlackListChangedRootActivity,
           CServerCommandRootActivity,
           // The runtime's own, under the runtime's name.
           Velix::CTerminateActivity,
           // A console's gateway commands and forced synchronisation.
           FederationCommandActivity, ForceSynchronizationActivity, ForceSynchronizationCompleteActivity,
           // The monitoring consoles an alert or configuration event leaves out.
           GatewayFilterActivity,
           // A console's changes of the security domain's keys, its queries of
           // the recovery keys and of the crypto keys, and their journal entries
           // after a refusal.
           CApplyCryptoKeyActivity, CApplyCryptoKeyErrorActivity, CGetRecoveryKeysActivity,
           CGetRecoveryKeysErrorActivity, CGetCryptoKeysActivity,
           // An agent's service commands.
           CServiceCommandActivity>(*locator);
}

} // namespace VelixProgram
