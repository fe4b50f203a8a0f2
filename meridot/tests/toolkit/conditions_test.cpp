// The schemas' conditions as one table: each case puts a value on a holder
// activity (named as the activity the condition reads, or standing before
// the if/else for its own properties) inside a real instance, and checks the
// branch taken or the exception that ended the instance.

#include <optional>

#include "ko/exceptions.h"
#include "meridot_test_support.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "rix/object_key.h"

namespace {

using namespace meridot_test;

struct ConditionCase {
    std::wstring condition;
    std::wstring holder;   // the holder's Name
    std::wstring property; // empty: nothing set
    std::optional<_value_t> value;
    std::wstring expected; // "yes", "no", "bad cast" or "raises"
};

_value_t TypeKeyValue(wchar_t const* keyClass, wchar_t const* type)
{
    return _value_t(Rix::MakePObjectKey(keyClass, type, L"id-1"));
}

_value_t NullKey() { return _value_t(SmartPtr<Rix::CObjectKey>()); }

_value_t Holder()
{
    try {
        qe::Guard::ThrowArgumentException(L"x", L"failed earlier");
    } catch (EGeneric const& e) {
        return _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e)));
    }
}

_value_t MessageValue(std::wstring const& body)
{
    return _value_t(messaging::CreateMessage(3, L"Passport.Do", body));
}

std::wstring PassportBody(std::wstring const& command)
{
    return L"<SoftwarePassport><Command>" + command + L"</Command></SoftwarePassport>";
}

class Conditions : public MeridotRuntime {
protected:
    std::wstring Evaluate(ConditionCase const& c, int index)
    {
        using drumlet_test::Node;
        SmartPtr<CSchemaNode> const holder = Node(L"Holder", c.holder);
        if (c.value)
            holder->AddAttribute(c.property, *c.value);
        std::wstring const schema = L"case" + std::to_wstring(index);
        AddSchema(schema, Node(L"Sequence", L"", {holder, Ask(c.condition, L"c")}));
        std::size_t const before = probe->LogCopy().size();
        drumlet_test::Ending const ending = RunToEnd(schema);
        if (ending.terminated) {
            if (ending.exception && ending.exception->GetTypeInfo().Get() == typeid(EBadCastException))
                return L"bad cast";
            return L"raises";
        }
        std::vector<std::wstring> const log = probe->LogCopy();
        if (log.size() != before + 1)
            return L"(no branch)";
        return log.back() == L"c:yes:-" ? L"yes" : log.back() == L"c:no:-" ? L"no" : log.back();
    }
};

TEST_F(Conditions, Table)
{
    _value_t const object(Rix::MakePObjectKey(L"any", L"object", L"1"));
    ConditionCase const cases[] = {
        // Who the client is, from the previous activity's own "ClientKey".
        {L"IsServiceKeyCondition", L"h", L"ClientKey", TypeKeyValue(L"Service", L"Vantorel"), L"yes"},
        {L"IsServerKeyCondition", L"h", L"ClientKey", TypeKeyValue(L"Service", L"Vantorel"), L"no"},
        {L"IsServerKeyCondition", L"h", L"ClientKey", TypeKeyValue(L"Server", L"Vantorel"), L"yes"},
        {L"IsServiceKeyCondition", L"h", L"ClientKey", TypeKeyValue(L"Service", L"vantorel"), L"no"},
        {L"IsServiceKeyCondition", L"h", L"ClientKey", TypeKeyValue(L"Vantorel", L"Service"), L"no"},
        {L"IsConsoleKeyCondition", L"h", L"ClientKey", TypeKeyValue(L"Console", L"TamselConfiguration"), L"yes"},
        {L"IsConsoleKeyCondition", L"h", L"ClientKey", TypeKeyValue(L"Console", L"TamselMonitoring"), L"yes"},
        {L"IsConsoleKeyCondition", L"h", L"ClientKey", TypeKeyValue(L"Console", L"TamselAdministration"), L"yes"},
        {L"IsConsoleKeyCondition", L"h", L"ClientKey", TypeKeyValue(L"Console", L"TamselReports"), L"no"},
        {L"IsConsoleKeyCondition", L"h", L"ClientKey", TypeKeyValue(L"Server", L"TamselConfiguration"), L"no"},
        {L"IsServiceKeyCondition", L"h", L"ClientKey", NullKey(), L"no"},
        {L"IsServiceKeyCondition", L"h", L"", std::nullopt, L"bad cast"},
        {L"IsServerKeyCondition", L"h", L"ClientKey", Holder(), L"bad cast"},
        {L"IsNotExceptionMessageCondition", L"h", L"OK", _value_t(true), L"yes"},
        {L"IsNotExceptionMessageCondition", L"h", L"OK", _value_t(false), L"no"},
        // Held bools: an empty value raises.
        {L"GetConfigurationCondition", L"ZemConfigurationChangedActivity", L"GetZemConfig", _value_t(true), L"yes"},
        {L"GetConfigurationCondition", L"ZemConfigurationChangedActivity", L"GetZemConfig", _value_t(false), L"no"},
        {L"GetConfigurationCondition", L"ZemConfigurationChangedActivity", L"", std::nullopt, L"bad cast"},
        // Routing: a null key stays here.
        {L"IsSubordinateRequestTrue", L"IsSubordinateRequestActivity", L"ChildServerKey", NullKey(), L"yes"},
        {L"IsSubordinateRequestFalse", L"IsSubordinateRequestActivity", L"ChildServerKey", NullKey(), L"no"},
        {L"IsSubordinateRequestTrue", L"IsSubordinateRequestActivity", L"ChildServerKey",
         TypeKeyValue(L"Server", L"Vantorel"), L"no"},
        {L"IsSubordinateRequestFalse", L"IsSubordinateRequestActivity", L"ChildServerKey",
         TypeKeyValue(L"Server", L"Vantorel"), L"yes"},
        {L"IsSubordinateRequestFalse", L"IsSubordinateRequestActivity", L"", std::nullopt, L"bad cast"},
        // Truth values.
        {L"IsServerReport", L"BuildReportActivity", L"ServerReportType", _value_t(true), L"yes"},
        {L"IsServerReport", L"BuildReportActivity", L"ServerReportType", _value_t(false), L"no"},
        {L"IsForceReadCondition", L"PreGetZemConfigurationActivity", L"ForceRead", _value_t(true), L"yes"},
        {L"IsLocalChanged", L"ZemConfigurationChangedActivity", L"LocalChanged", _value_t(true), L"yes"},
        {L"IsLocalChanged", L"ZemConfigurationChangedActivity", L"LocalChanged", _value_t(false), L"no"},
        {L"NeedUpdateUaStatistic", L"LoadZemConfigurationActivity", L"NeedUpdateUaStatistic", _value_t(true), L"yes"},
        {L"FindInUaCacheCondition", L"CGetCachedUADescriptionActivity", L"FindInCache", _value_t(true), L"yes"},
        {L"FindInUaCacheCondition", L"CGetCachedUADescriptionActivity", L"FindInCache", _value_t(false), L"no"},
        {L"IsInstallCommandWriteCondition", L"InstallCommandActivity", L"IsWriteCommand", _value_t(true), L"yes"},
        {L"IsInstallSoftwareWriteCondition", L"InstallSoftwareActivity", L"IsWriteCommand", _value_t(true), L"yes"},
        {L"IsInstallSoftwareWriteCondition", L"InstallSoftwareActivity", L"IsWriteCommand", _value_t(false), L"no"},
        // The negated one.
        {L"IsNeedWriteConfigurationCondition", L"LoadZemConfigurationActivity", L"NeedWriteConfiguration",
         _value_t(true), L"no"},
        {L"IsNeedWriteConfigurationCondition", L"LoadZemConfigurationActivity", L"NeedWriteConfiguration",
         _value_t(false), L"yes"},
        // Exception holders: no value raises, a null holder is no exception.
        {L"IsExceptionOccuredCondition", L"RootNetworkActivity", L"Exception", Holder(), L"yes"},
        {L"IsExceptionOccuredCondition", L"RootNetworkActivity", L"Exception",
         _value_t(SmartPtr<qe::CExceptionHolder>()), L"no"},
        {L"IsExceptionOccuredCondition", L"RootNetworkActivity", L"", std::nullopt, L"bad cast"},
        {L"IsExceptionOccuredCondition", L"RootNetworkActivity", L"Exception", object, L"bad cast"},
        // Objects, and "holds an object", which never fails.
        {L"IsGetHierarchyMessageCondition", L"ZemConfigurationChangedActivity", L"ChildServerMessage", object, L"yes"},
        {L"IsGetHierarchyMessageCondition", L"ZemConfigurationChangedActivity", L"ChildServerMessage",
         _value_t(SmartPtr<SmartPtrObj>()), L"no"},
        {L"IsGetHierarchyMessageCondition", L"ZemConfigurationChangedActivity", L"", std::nullopt, L"bad cast"},
        {L"IsNotEmptyInstallMessageCondition", L"InstallCommandActivity", L"ServiceMessage", object, L"yes"},
        {L"IsNotEmptyInstallMessageCondition", L"InstallCommandActivity", L"", std::nullopt, L"no"},
        {L"IsNotEmptyInstallMessageCondition", L"InstallCommandActivity", L"ServiceMessage", _value_t(L"text"), L"no"},
        {L"AbortClientsReportCondition ", L"BuildReportCompleteActivity", L"SessionAbortInfo", object, L"yes"},
        {L"AbortClientsReportCondition ", L"BuildReportCompleteActivity", L"", std::nullopt, L"no"},
        {L"AbortServereReportCondition ", L"BuildServerReportActivity", L"SessionAbortInfo", object, L"yes"},
        {L"AbortServereReportCondition ", L"BuildServerReportActivity", L"SessionAbortInfo", _value_t(7), L"no"},
        // Only the empty text is "no session yet".
        {L"IsSessionAlreadyOpenedCondition", L"FindSessionActivity", L"ClientSessionId", _value_t(std::wstring()),
         L"no"},
        {L"IsSessionAlreadyOpenedCondition", L"FindSessionActivity", L"ClientSessionId", _value_t(L"{1D}"), L"yes"},
        {L"IsSessionAlreadyOpenedCondition", L"FindSessionActivity", L"", std::nullopt, L"yes"},
        // Passport sub-commands, each with its keyword.
        {L"IsPassportUploadSesCondition", L"GetClientKeyActivity", L"Message", MessageValue(PassportBody(L"UploadSES")),
         L"yes"},
        {L"IsPassportUploadSesCondition", L"GetClientKeyActivity", L"Message", MessageValue(PassportBody(L"uploadses")),
         L"no"},
        {L"IsPassportGetSoftwareEnvironmentDataCondition", L"GetClientKeyActivity", L"Message",
         MessageValue(PassportBody(L"GetSoftwareEnvironmentData")), L"yes"},
        {L"IsPassportCGetPassportsMetaCondition", L"GetClientKeyActivity", L"Message",
         MessageValue(PassportBody(L"GetPassportsMeta")), L"yes"},
        {L"IsPassportGetDifferenceCondition", L"GetClientKeyActivity", L"Message",
         MessageValue(PassportBody(L"GetDifference")), L"yes"},
        {L"IsPassportSetMasterPassportCondition", L"GetClientKeyActivity", L"Message",
         MessageValue(PassportBody(L"SetMasterPassport")), L"yes"},
        {L"IsPassportDeletePassportsCondition", L"GetClientKeyActivity", L"Message",
         MessageValue(PassportBody(L"DeletePassports")), L"yes"},
        {L"IsPassportCSynchronizePassportsCondition", L"GetClientKeyActivity", L"Message",
         MessageValue(PassportBody(L"Synchronize")), L"yes"},
        {L"IsPassportCSynchronizePassportsCondition", L"GetClientKeyActivity", L"Message",
         MessageValue(PassportBody(L"SynchronizePassports")), L"no"},
        // No object: false without parsing; another object: the bad cast.
        {L"IsPassportDeletePassportsCondition", L"GetClientKeyActivity", L"", std::nullopt, L"no"},
        {L"IsPassportDeletePassportsCondition", L"GetClientKeyActivity", L"Message", _value_t(L"<x/>"), L"no"},
        {L"IsPassportDeletePassportsCondition", L"GetClientKeyActivity", L"Message", object, L"bad cast"},
        {L"IsPassportGetDifferenceCondition", L"GetClientKeyActivity", L"Message", MessageValue(L"<SoftwarePassport/>"),
         L"raises"},
        {L"IsForceSynchronizationCondition", L"GetClientKeyActivity", L"Message",
         MessageValue(L"<FederationCommand><Command>ForceSynchronization</Command></FederationCommand>"), L"yes"},
        {L"IsForceSynchronizationCondition", L"GetClientKeyActivity", L"", std::nullopt, L"no"},
        // A binding to an activity the instance does not have.
        {L"IsForceReadCondition", L"SomeOtherActivity", L"ForceRead", _value_t(true), L"raises"},
    };
    int index = 0;
    for (ConditionCase const& c : cases)
        EXPECT_EQ(c.expected, Evaluate(c, index++))
            << "condition \"" << c.condition << "\" on " << c.holder << "." << c.property;
}

TEST_F(Conditions, NamesAsTheSchemasSpellThem)
{
    using namespace VelixServer;
    std::vector<std::wstring> const names = {
        CIsServiceKeyCondition::m_name, CIsConsoleKeyCondition::m_name, CIsServerKeyCondition::m_name,
        CIsNotExceptionMessageCondition::m_name, CConfigurationChangeCondition::m_name,
        CGetConfigurationCondition::m_name, CIsSubordinateRequestFalse::m_name, CIsSubordinateRequestTrue::m_name,
        CIsServerReportCondition::m_name, CIsExceptionOccuredCondition::m_name, CIsForceReadCondition::m_name,
        CIsLocalChangedCondition::m_name, CNeedUpdateUaStatisticCondition::m_name, CFoundInUaCacheCondition::m_name,
        CIsNotEmptyInstallMessageCondition::m_name, CIsInstallCommandWriteCondition::m_name,
        CIsInstallSoftwareWriteCondition::m_name, CIsGetHierarchyMessageCondition::m_name,
        CIsPassportUploadSesCondition::m_name, CIsPassportGetSoftwareEnvironmentDataCondition::m_name,
        CIsPassportGetPassportsMetaCondition::m_name, CIsPassportGetDifferenceCondition::m_name,
        CIsPassportSetMasterPassportCondition::m_name, CIsPassportDeletePassportsCondition::m_name,
        CIsPassportSynchronizePassportsCondition::m_name, CIsNeedWriteConfigurationCondition::m_name,
        CAbortClientsReportCondition::m_name, CAbortServerReportCondition::m_name,
        CIsSessionAlreadyOpenedCondition::m_name, CIsForceSynchronizationCondition::m_name};
    std::vector<std::wstring> const expected = {
        L"IsServiceKeyCondition", L"IsConsoleKeyCondition", L"IsServerKeyCondition",
        L"IsNotExceptionMessageCondition", L"ConfigurationChangeCondition", L"GetConfigurationCondition",
        L"IsSubordinateRequestFalse", L"IsSubordinateRequestTrue", L"IsServerReport", L"IsExceptionOccuredCondition",
        L"IsForceReadCondition", L"IsLocalChanged", L"NeedUpdateUaStatistic", L"FindInUaCacheCondition",
        L"IsNotEmptyInstallMessageCondition", L"IsInstallCommandWriteCondition", L"IsInstallSoftwareWriteCondition",
        L"IsGetHierarchyMessageCondition", L"IsPassportUploadSesCondition",
        L"IsPassportGetSoftwareEnvironmentDataCondition", L"IsPassportCGetPassportsMetaCondition",
        L"IsPassportGetDifferenceCondition", L"IsPassportSetMasterPassportCondition",
        L"IsPassportDeletePassportsCondition", L"IsPassportCSynchronizePassportsCondition",
        L"IsNeedWriteConfigurationCondition", L"AbortClientsReportCondition ", L"AbortServereReportCondition ",
        L"IsSessionAlreadyOpenedCondition", L"IsForceSynchronizationCondition"};
    EXPECT_EQ(expected, names);
}

} // namespace
