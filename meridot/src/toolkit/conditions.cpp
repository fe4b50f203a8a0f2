#include "meridot/conditions.h"

#include <memory>
#include <string>

#include "commands/request_commands.h"
#include "drumlet/activity_bind.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "qe/exception_holder.h"
#include "quornel/message.h"
#include "rix/object_key.h"
#include "saffen/yarrick_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

_value_t Own(SmartPtr<Velix::CActivity> const& activity, wchar_t const* property)
{
    return activity->GetValue(activity->GetPropertyByName(property));
}

_value_t Bound(SmartPtr<Velix::CActivity> const& activity, wchar_t const* name, wchar_t const* property)
{
    return Velix::CActivityBind(name, property).GetRuntimeValue(activity);
}

SmartPtr<Rix::CObjectKey> AsKey(_value_t const& value) { return value_cast<SmartPtr<Rix::CObjectKey>>(value); }

// Class first; the type only when the class matches.
bool IsKeyOf(SmartPtr<Rix::CObjectKey> const& key, wchar_t const* keyClass, std::initializer_list<wchar_t const*> types)
{
    if (!key)
        return false;
    Rix::CObjectType const& type = key->GetObjectType();
    if (type.GetObjectClass().GetClassValue() != keyClass)
        return false;
    for (wchar_t const* candidate : types)
        if (type.GetTypeValue() == candidate)
            return true;
    return false;
}

// The held bool itself; an empty value raises.
bool HeldBool(_value_t const& value) { return static_cast<bool>(value); }

bool HoldsObject(_value_t const& value) { return value.is_object(); }

bool PassportCommandIs(SmartPtr<Velix::CActivity> const& activity, wchar_t const* keyword, char const* function)
{
    _value_t const message = Bound(activity, L"GetClientKeyActivity", L"Message");
    if (!message.is_object())
        return false;
    auto const request = value_cast<SmartPtr<velix::messaging::IMessage>>(message);
    ko::CoInitializeEx const com;
    return detail::ReadPassportCommand(request->GetBody(), function) == keyword;
}

} // namespace

wchar_t const* const CIsServiceKeyCondition::m_name = L"IsServiceKeyCondition";
bool CIsServiceKeyCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return IsKeyOf(AsKey(Own(activity, L"ClientKey")), L"Service", {L"Vantorel"});
}

wchar_t const* const CIsConsoleKeyCondition::m_name = L"IsConsoleKeyCondition";
bool CIsConsoleKeyCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return IsKeyOf(AsKey(Own(activity, L"ClientKey")), L"Console",
                   {L"TamselMonitoring", L"TamselConfiguration", L"TamselAdministration"});
}

wchar_t const* const CIsServerKeyCondition::m_name = L"IsServerKeyCondition";
bool CIsServerKeyCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return IsKeyOf(AsKey(Own(activity, L"ClientKey")), L"Server", {L"Vantorel"});
}

wchar_t const* const CIsNotExceptionMessageCondition::m_name = L"IsNotExceptionMessageCondition";
bool CIsNotExceptionMessageCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return Own(activity, L"OK").as_bool();
}

wchar_t const* const CConfigurationChangeCondition::m_name = L"ConfigurationChangeCondition";
bool CConfigurationChangeCondition::Evaluate(SmartPtr<Velix::CActivity>, SmartPtr<qe::IServiceProvider> provider)
{
    SmartPtr<IYarrickService> const service(CActivityHelper::GetService(provider, typeid(IYarrickService)));
    std::shared_ptr<Yarrick2::IYarrick> const store = service->GetStore();
    return store->IsChanged();
}

wchar_t const* const CGetConfigurationCondition::m_name = L"GetConfigurationCondition";
bool CGetConfigurationCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return HeldBool(Bound(activity, L"ZemConfigurationChangedActivity", L"GetZemConfig"));
}

wchar_t const* const CIsSubordinateRequestFalse::m_name = L"IsSubordinateRequestFalse";
bool CIsSubordinateRequestFalse::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return static_cast<bool>(AsKey(Bound(activity, L"IsSubordinateRequestActivity", L"ChildServerKey")));
}

wchar_t const* const CIsSubordinateRequestTrue::m_name = L"IsSubordinateRequestTrue";
bool CIsSubordinateRequestTrue::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return !AsKey(Bound(activity, L"IsSubordinateRequestActivity", L"ChildServerKey"));
}

wchar_t const* const CIsServerReportCondition::m_name = L"IsServerReport";
bool CIsServerReportCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return Bound(activity, L"BuildReportActivity", L"ServerReportType").as_bool();
}

wchar_t const* const CIsExceptionOccuredCondition::m_name = L"IsExceptionOccuredCondition";
bool CIsExceptionOccuredCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return static_cast<bool>(
        value_cast<SmartPtr<qe::CExceptionHolder>>(Bound(activity, L"RootNetworkActivity", L"Exception")));
}

wchar_t const* const CIsForceReadCondition::m_name = L"IsForceReadCondition";
bool CIsForceReadCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return Bound(activity, L"PreGetZemConfigurationActivity", L"ForceRead").as_bool();
}

wchar_t const* const CIsLocalChangedCondition::m_name = L"IsLocalChanged";
bool CIsLocalChangedCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return Bound(activity, L"ZemConfigurationChangedActivity", L"LocalChanged").as_bool();
}

wchar_t const* const CNeedUpdateUaStatisticCondition::m_name = L"NeedUpdateUaStatistic";
bool CNeedUpdateUaStatisticCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return Bound(activity, L"LoadZemConfigurationActivity", L"NeedUpdateUaStatistic").as_bool();
}

wchar_t const* const CFoundInUaCacheCondition::m_name = L"FindInUaCacheCondition";
bool CFoundInUaCacheCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return Bound(activity, L"CGetCachedUADescriptionActivity", L"FindInCache").as_bool();
}

wchar_t const* const CIsNotEmptyInstallMessageCondition::m_name = L"IsNotEmptyInstallMessageCondition";
bool CIsNotEmptyInstallMessageCondition::Evaluate(SmartPtr<Velix::CActivity> activity,
                                                  SmartPtr<qe::IServiceProvider>)
{
    return HoldsObject(Bound(activity, L"InstallCommandActivity", L"ServiceMessage"));
}

wchar_t const* const CIsInstallCommandWriteCondition::m_name = L"IsInstallCommandWriteCondition";
bool CIsInstallCommandWriteCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return Bound(activity, L"InstallCommandActivity", L"IsWriteCommand").as_bool();
}

wchar_t const* const CIsInstallSoftwareWriteCondition::m_name = L"IsInstallSoftwareWriteCondition";
bool CIsInstallSoftwareWriteCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return Bound(activity, L"InstallSoftwareActivity", L"IsWriteCommand").as_bool();
}

wchar_t const* const CIsGetHierarchyMessageCondition::m_name = L"IsGetHierarchyMessageCondition";
bool CIsGetHierarchyMessageCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return static_cast<bool>(
        value_cast<SmartPtr<SmartPtrObj>>(Bound(activity, L"ZemConfigurationChangedActivity", L"ChildServerMessage")));
}

wchar_t const* const CIsPassportUploadSesCondition::m_name = L"IsPassportUploadSesCondition";
bool CIsPassportUploadSesCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return PassportCommandIs(activity, L"UploadSES", "VelixServer::CIsPassportUploadSesCondition::Evaluate");
}

wchar_t const* const CIsPassportGetSoftwareEnvironmentDataCondition::m_name =
    L"IsPassportGetSoftwareEnvironmentDataCondition";
bool CIsPassportGetSoftwareEnvironmentDataCondition::Evaluate(SmartPtr<Velix::CActivity> activity,
                                                              SmartPtr<qe::IServiceProvider>)
{
    return PassportCommandIs(activity, L"GetSoftwareEnvironmentData",
                             "VelixServer::CIsPassportGetSoftwareEnvironmentDataCondition::Evaluate");
}

wchar_t const* const CIsPassportGetPassportsMetaCondition::m_name = L"IsPassportCGetPassportsMetaCondition";
bool CIsPassportGetPassportsMetaCondition::Evaluate(SmartPtr<Velix::CActivity> activity,
                                                    SmartPtr<qe::IServiceProvider>)
{
    return PassportCommandIs(activity, L"GetPassportsMeta",
                             "VelixServer::CIsPassportGetPassportsMetaCondition::Evaluate");
}

wchar_t const* const CIsPassportGetDifferenceCondition::m_name = L"IsPassportGetDifferenceCondition";
bool CIsPassportGetDifferenceCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return PassportCommandIs(activity, L"GetDifference", "VelixServer::CIsPassportGetDifferenceCondition::Evaluate");
}

wchar_t const* const CIsPassportSetMasterPassportCondition::m_name = L"IsPassportSetMasterPassportCondition";
bool CIsPassportSetMasterPassportCondition::Evaluate(SmartPtr<Velix::CActivity> activity,
                                                     SmartPtr<qe::IServiceProvider>)
{
    return PassportCommandIs(activity, L"SetMasterPassport",
                             "VelixServer::CIsPassportSetMasterPassportCondition::Evaluate");
}

wchar_t const* const CIsPassportDeletePassportsCondition::m_name = L"IsPassportDeletePassportsCondition";
bool CIsPassportDeletePassportsCondition::Evaluate(SmartPtr<Velix::CActivity> activity,
                                                   SmartPtr<qe::IServiceProvider>)
{
    return PassportCommandIs(activity, L"DeletePassports",
                             "VelixServer::CIsPassportDeletePassportsCondition::Evaluate");
}

wchar_t const* const CIsPassportSynchronizePassportsCondition::m_name = L"IsPassportCSynchronizePassportsCondition";
bool CIsPassportSynchronizePassportsCondition::Evaluate(SmartPtr<Velix::CActivity> activity,
                                                        SmartPtr<qe::IServiceProvider>)
{
    return PassportCommandIs(activity, L"Synchronize",
                             "VelixServer::CIsPassportSynchronizePassportsCondition::Evaluate");
}

wchar_t const* const CIsNeedWriteConfigurationCondition::m_name = L"IsNeedWriteConfigurationCondition";
bool CIsNeedWriteConfigurationCondition::Evaluate(SmartPtr<Velix::CActivity> activity,
                                                  SmartPtr<qe::IServiceProvider>)
{
    return !Bound(activity, L"LoadZemConfigurationActivity", L"NeedWriteConfiguration").as_bool();
}

wchar_t const* const CAbortClientsReportCondition::m_name = L"AbortClientsReportCondition ";
bool CAbortClientsReportCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return HoldsObject(Bound(activity, L"BuildReportCompleteActivity", L"SessionAbortInfo"));
}

wchar_t const* const CAbortServerReportCondition::m_name = L"AbortServereReportCondition ";
bool CAbortServerReportCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    return HoldsObject(Bound(activity, L"BuildServerReportActivity", L"SessionAbortInfo"));
}

wchar_t const* const CIsSessionAlreadyOpenedCondition::m_name = L"IsSessionAlreadyOpenedCondition";
bool CIsSessionAlreadyOpenedCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    // Only the empty text is "no session": a value that holds nothing differs from it.
    return Bound(activity, L"FindSessionActivity", L"ClientSessionId") != _value_t(std::wstring());
}

wchar_t const* const CIsForceSynchronizationCondition::m_name = L"IsForceSynchronizationCondition";
bool CIsForceSynchronizationCondition::Evaluate(SmartPtr<Velix::CActivity> activity, SmartPtr<qe::IServiceProvider>)
{
    _value_t const message = Bound(activity, L"GetClientKeyActivity", L"Message");
    if (!message.is_object())
        return false;
    auto const request = value_cast<SmartPtr<velix::messaging::IMessage>>(message);
    ko::CoInitializeEx const com;
    return detail::ReadFederationCommand(request->GetBody(),
                                         "VelixServer::CIsForceSynchronizationCondition::Evaluate") ==
           L"ForceSynchronization";
}

} // namespace VelixServer
