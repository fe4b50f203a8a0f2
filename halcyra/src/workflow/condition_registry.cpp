// The condition factories the server's if/else branches create their
// conditions from, each under its class's own registered name, in one fixed
// order. Two of those names end in a blank, and branches name them so.

#include "drumlet/factories.h"
#include "halcyra/velix_program.h"
#include "meridot/conditions.h"
#include "qe/trace_service.h"

namespace VelixProgram {

namespace {

// As for the activities: the class's own name, rows in the order given, and
// an exception leaves the rows before it in place.
template <class... T>
void ConditionRegistryAddAll(Velix::IConditionFactoryLocatorService& locator)
{
    ((void)locator.Add(T::m_name, SmartPtr<Velix::IConditionFactory>(new Velix::CConditionFactory<T>())), ...);
}

} // namespace

void InitializeConditionFactories(SmartPtr<qe::ITraceService> trace,
                                  SmartPtr<Velix::IConditionFactoryLocatorService> locator)
{
    qe::CTraceScope const scope(std::move(trace), L"[VelixProgram::InitializeConditionFactories] ",
                                qe::ITraceService::Information);
    using namespace VelixServer;
    ConditionRegistryAddAll<CConfigurationChangeCondition, CIsServiceKeyCondition, CIsConsoleKeyCondition, CIsServerKeyCondition,
           CIsNotExceptionMessageCondition, CGetConfigurationCondition, CIsSubordinateRequestFalse,
           CIsSubordinateRequestTrue, CIsServerReportCondition, CIsExceptionOccuredCondition, CIsForceReadCondition,
           CIsLocalChangedCondition, CNeedUpdateUaStatisticCondition, CFoundInUaCacheCondition,
           CIsNotEmptyInstallMessageCondition, CIsInstallCommandWriteCondition, CIsInstallSoftwareWriteCondition,
           CIsGetHierarchyMessageCondition, CIsPassportUploadSesCondition,
           CIsPassportGetSoftwareEnvironmentDataCondition, CIsPassportGetPassportsMetaCondition,
           CIsPassportGetDifferenceCondition, CIsPassportSetMasterPassportCondition,
           CIsPassportDeletePassportsCondition, CIsPassportSynchronizePassportsCondition,
           CIsNeedWriteConfigurationCondition, CAbortClientsReportCondition, CAbortServerReportCondition,
           CIsSessionAlreadyOpenedCondition, CIsForceSynchronizationCondition>(*locator);
}

} // namespace VelixProgram
