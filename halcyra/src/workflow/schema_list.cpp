// The schema list: every builder in its fixed place, each with its own copy
// of the locator. Nothing is caught: a builder that fails leaves the schemas
// before it registered and the rest unbuilt, and the server's start fails.

#include "halcyra/velix_program.h"

#include <utility>

#include "drumlet/factories.h"
#include "qe/trace_service.h"

namespace VelixProgram {

void InitializeSchemas(SmartPtr<qe::ITraceService> trace, SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    // The host hands the trace service to every start-up registrar alike;
    // building the schemas traces nothing.
    static_cast<void>(trace);
    InitializeSchemas(std::move(locator));
}

void InitializeSchemas(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    BuildOpenSessionSchema(locator);
    BuildCloseSessionSchema(locator);
    BuildTerminateSessionSchema(locator);
    BuildGetEventLogSchema(locator);
    BuildCollectEventLogSchema(locator);
    BuildScheduleCollectEventLogSchema(locator);
    BuildPutEventLogSchema(locator);
    BuildGetZemConfigurationSchema(locator);
    BuildApplyZemConfigurationSchema(locator);
    BuildPutZemConfigurationSchema(locator);
    BuildPutUALogSchema(locator);
    BuildGetUALogSchema(locator);
    BuildInvokeCommandSchema(locator);
    BuildServerCommandSchema(locator);
    BuildLoadConfigurationSchema(locator);
    BuildLoadFederationSchema(locator);
    BuildFdSyncSchema(locator);
    BuildCreateArchiveSchema(locator);
    BuildCreateScheduleArchiveSchema(locator);
    BuildGetArchivesInfoSchema(locator);
    BuildRestoreArchiveSchema(locator);
    BuildGetServerLogTemplateSchema(locator);
    BuildConfirmUaEventSchema(locator);
    BuildZemConfigurationChangedSchema(locator);
    BuildGetChildServerConfigurationSchema(locator);
    BuildGetSecurityDomainInfoSchema(locator);
    BuildBuildReportSchema(locator);
    BuildAbortReportSchema(locator);
    BuildGetServiceInfoSchema(locator);
    BuildSetServersPropertiesSchema(locator);
    BuildApplyZemPoliciesSchema(locator);
    BuildGetZemPoliciesSchema(locator);
    BuildZemPoliciesChangedSchema(locator);
    BuildGetZemRepositoryInfoSchema(locator);
    BuildApplyZemRepositorySchema(locator);
    BuildZemRepositoryChangedSchema(locator);
    BuildInstallSoftwareSchema(locator);
    BuildGetZemTasksInfoSchema(locator);
    BuildApplyZemTaskSchema(locator);
    BuildInstallCommandSchema(locator);
    BuildInstallCommandResultSchema(locator);
    BuildInstallCommandNotifySchema(locator);
    BuildApplyPenlarkSchema(locator);
    BuildGetZemHierarchySchema(locator);
    BuildGetZemFederationSchema(locator);
    BuildGetZemObjectsPropertiesSchema(locator);
    BuildSoftwarePassportSchema(locator);
    BuildGetDashboardStatisticsSchema(locator);
    BuildJaCartaCommandSchema(locator);
    BuildNotifyDbStateSchema(locator);
    BuildFederationCommandSchema(locator);
    BuildApplyCryptoKeySchema(locator);
    BuildGetRecoveryKeysSchema(locator);
    BuildServiceCommandSchema(locator);
    BuildGetCryptoKeysSchema(locator);
}

} // namespace VelixProgram
