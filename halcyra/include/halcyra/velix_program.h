#pragma once
// What the server module hands the workflow runtime at start-up: a factory
// for every activity and condition class under its registered name, and the
// schemas, built in code and registered under their names. The host calls
// the two registries and then the schema list, once, on its start-up thread;
// none of them catches anything, so a failure fails the start.

#include "ko/smart_ptr.h"

namespace qe {
struct ITraceService;
}
namespace Velix {
struct IActivityFactoryLocatorService;
struct IConditionFactoryLocatorService;
struct IInstanceSchemaLocatorService;
} // namespace Velix

namespace VelixProgram {

void InitializeActivityFactories(SmartPtr<qe::ITraceService> trace,
                                 SmartPtr<Velix::IActivityFactoryLocatorService> locator);
void InitializeConditionFactories(SmartPtr<qe::ITraceService> trace,
                                  SmartPtr<Velix::IConditionFactoryLocatorService> locator);

// Every builder, in the fixed order of the schema list. The trace service is
// taken as the host passes it and used for nothing else.
void InitializeSchemas(SmartPtr<qe::ITraceService> trace, SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void InitializeSchemas(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);

// One schema each, registered under its name.
void BuildOpenSessionSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildCloseSessionSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildTerminateSessionSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetEventLogSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildCollectEventLogSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildScheduleCollectEventLogSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildPutEventLogSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetZemConfigurationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildApplyZemConfigurationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildPutZemConfigurationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildApplyPenlarkSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildPutUALogSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetUALogSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildInvokeCommandSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildServerCommandSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildLoadConfigurationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildLoadFederationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildFdSyncSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildCreateArchiveSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildCreateScheduleArchiveSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetArchivesInfoSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildRestoreArchiveSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildBuildReportSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildAbortReportSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetServerLogTemplateSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildConfirmUaEventSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetServiceInfoSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetDashboardStatisticsSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildNotifyDbStateSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildJaCartaCommandSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildServiceCommandSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildSetServersPropertiesSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildApplyZemPoliciesSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetZemPoliciesSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildZemPoliciesChangedSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildInstallSoftwareSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetZemTasksInfoSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildApplyZemTaskSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildInstallCommandSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildInstallCommandResultSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildInstallCommandNotifySchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetZemHierarchySchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetZemFederationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetZemObjectsPropertiesSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildZemConfigurationChangedSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetChildServerConfigurationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetSecurityDomainInfoSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetZemRepositoryInfoSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildApplyZemRepositorySchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildZemRepositoryChangedSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildSoftwarePassportSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildFederationCommandSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildApplyCryptoKeySchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetRecoveryKeysSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);
void BuildGetCryptoKeysSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator);

} // namespace VelixProgram
