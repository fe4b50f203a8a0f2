// The configuration activities as the schemas see them: their names, the
// properties they answer by name with their own registered handles, the
// defaults their constructors set, the load root's run, and the plain refusal
// of the activities whose work is not built yet.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "counter_probe.h"
#include "drumlet/dependency_property.h"
#include "ko/exceptions.h"
#include "ko/value.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/config/get_dashboard_statistics_activity.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "platform/perflib.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/perf.h"
#include "quornel/message.h"
#include "toys.h"

namespace {

using namespace VelixServer;
using Velix::CActivity;
using Velix::CDependencyProperty;
using meridot_test::g_counterLock;
using meridot_test::g_counterProbe;
using meridot_test::g_realDecrement;
using meridot_test::RecordDecrement;

using Handle = SmartPtr<CDependencyProperty> const;

_value_t NoMessage() { return _value_t(SmartPtr<velix::messaging::IMessage>()); }
_value_t NoException() { return _value_t(SmartPtr<qe::CExceptionHolder>()); }
_value_t NoFiles() { return _value_t(std::vector<std::wstring>()); }
_value_t TextValue(wchar_t const* text) { return _value_t(std::wstring(text)); }

struct PropertyRow {
    wchar_t const* name;
    Handle* member;
    _value_t initial; // empty: the constructor sets nothing
};

struct ClassRow {
    wchar_t const* qualifiedName;
    wchar_t const* registeredName;
    wchar_t const* m_name;
    std::uint32_t code;
    std::function<SmartPtr<CActivity>()> make;
    // In the order the constructor attaches them.
    std::vector<PropertyRow> properties;
};

template <class C> SmartPtr<CActivity> MakeActivity() { return SmartPtr<CActivity>(new C); }

#define CLASS_ROW(C, name, code) L"VelixServer::" #C, name, C::m_name, code, &MakeActivity<C>

std::vector<ClassRow> const& Classes()
{
    static std::vector<ClassRow> const rows = {
        {CLASS_ROW(CLoadZemConfigurationRootActivity, L"LoadZemConfigurationRootActivity", 1),
         {{L"Exception", &CLoadZemConfigurationRootActivity::m_dpException, NoException()}}},
        {CLASS_ROW(CLoadZemConfigurationActivity, L"LoadZemConfigurationActivity", 163),
         {{L"NeedUpdateUaStatistic", &CLoadZemConfigurationActivity::m_dpNeedUpdateUaStatistic, _value_t(false)},
          {L"TamselClass", &CLoadZemConfigurationActivity::m_dpTamselClass, TextValue(L"Console")},
          {L"TamselView", &CLoadZemConfigurationActivity::m_dpTamselViewType, TextValue(L"TamselMonitoring")},
          {L"TamselConfig", &CLoadZemConfigurationActivity::m_dpTamselConfigType, TextValue(L"TamselConfiguration")},
          {L"TamselViewMessage", &CLoadZemConfigurationActivity::m_dpTamselViewMessage, NoMessage()},
          {L"TamselConfigMessage", &CLoadZemConfigurationActivity::m_dpTamselConfigMessage, NoMessage()},
          {L"Exception", &CLoadZemConfigurationActivity::m_dpException, {}},
          {L"ObjectList", &CLoadZemConfigurationActivity::m_dpObjectList, TextValue(L"-")},
          {L"NeedWriteConfiguration", &CLoadZemConfigurationActivity::m_dpNeedWriteConfiguration, _value_t(true)}}},
        {CLASS_ROW(CLoadZemConfigurationErrorActivity, L"LoadZemConfigurationErrorActivity", 1),
         {{L"Exception", &CLoadZemConfigurationErrorActivity::m_dpException, {}},
          {L"SessionActionInfo", &CLoadZemConfigurationErrorActivity::m_dpSessionActionInfo, {}}}},
        {CLASS_ROW(CLoadZemConfigurationTrackingActivity, L"LoadZemConfigurationTrackingActivity", 165),
         {{L"Exception", &CLoadZemConfigurationTrackingActivity::m_dpException, {}},
          {L"SessionId", &CLoadZemConfigurationTrackingActivity::m_dpSessionId, {}},
          {L"ObjectList", &CLoadZemConfigurationTrackingActivity::m_dpObjectList, {}},
          {L"SessionActionInfo", &CLoadZemConfigurationTrackingActivity::m_dpSessionActionInfo, {}}}},
        {CLASS_ROW(CPreGetZemConfigurationActivity, L"PreGetZemConfigurationActivity", 79),
         {{L"Message", &CPreGetZemConfigurationActivity::m_dpMessage, {}},
          {L"Format", &CPreGetZemConfigurationActivity::m_dpFormat, {}},
          {L"ForceRead", &CPreGetZemConfigurationActivity::m_dpForceRead, _value_t(false)},
          {L"Exception", &CPreGetZemConfigurationActivity::m_dpException, {}}}},
        {CLASS_ROW(CGetZemConfigurationActivity, L"GetZemConfigurationActivity", 81),
         {{L"Message", &CGetZemConfigurationActivity::m_dpMessage, {}},
          {L"ConfigurationFile", &CGetZemConfigurationActivity::m_dpConfigurationFile, {}},
          {L"Exception", &CGetZemConfigurationActivity::m_dpException, {}},
          {L"TempFiles", &CGetZemConfigurationActivity::m_dpTempFiles, NoFiles()},
          {L"SessionActionInfo", &CGetZemConfigurationActivity::m_dpSessionActionInfo, {}}}},
        {CLASS_ROW(CApplyZemConfigurationActivity, L"ApplyZemConfigurationActivity", 85),
         {{L"Message", &CApplyZemConfigurationActivity::m_dpMessage, {}},
          {L"EventMessage", &CApplyZemConfigurationActivity::m_dpEventMessage, {}},
          {L"Exception", &CApplyZemConfigurationActivity::m_dpException, {}},
          {L"TamselClass", &CApplyZemConfigurationActivity::m_dpTamselClass, TextValue(L"Console")},
          {L"TamselView", &CApplyZemConfigurationActivity::m_dpTamselView, TextValue(L"TamselMonitoring")},
          {L"RemovedObjects", &CApplyZemConfigurationActivity::m_dpRemovedObjects, TextValue(L"-")},
          {L"CorruptedRemovedObjects", &CApplyZemConfigurationActivity::m_dpCorruptedRemovedObjects, TextValue(L"-")}}},
        {CLASS_ROW(CApplyZemConfigurationCompleteActivity, L"ApplyZemConfigurationCompleteActivity", 87),
         {{L"Message", &CApplyZemConfigurationCompleteActivity::m_dpMessage, {}},
          {L"SessionActionInfo", &CApplyZemConfigurationCompleteActivity::m_dpSessionActionInfo, {}},
          {L"Exception", &CApplyZemConfigurationCompleteActivity::m_dpException, {}},
          {L"RemovedObjects", &CApplyZemConfigurationCompleteActivity::m_dpRemovedObjects, {}},
          {L"CorruptedRemovedObjects", &CApplyZemConfigurationCompleteActivity::m_dpCorruptedRemovedObjects, {}}}},
        {CLASS_ROW(CApplyZemConfigurationErrorActivity, L"ApplyZemConfigurationErrorActivity", 89),
         {{L"Exception", &CApplyZemConfigurationErrorActivity::m_dpException, {}},
          {L"Message", &CApplyZemConfigurationErrorActivity::m_dpMessage, {}},
          {L"SessionActionInfo", &CApplyZemConfigurationErrorActivity::m_dpSessionActionInfo, {}}}},
        {CLASS_ROW(CPutZemConfigurationActivity, L"PutZemConfigurationActivity", 91),
         {{L"Message", &CPutZemConfigurationActivity::m_dpMessage, {}},
          {L"Exception", &CPutZemConfigurationActivity::m_dpException, {}},
          {L"TamselClass", &CPutZemConfigurationActivity::m_dpTamselClass, TextValue(L"Console")},
          {L"TamselType", &CPutZemConfigurationActivity::m_dpTamselType, TextValue(L"TamselMonitoring")},
          {L"TamselMessage", &CPutZemConfigurationActivity::m_dpTamselMessage, NoMessage()},
          {L"ParentServerMessage", &CPutZemConfigurationActivity::m_dpParentServerMessage, NoMessage()}}},
        {CLASS_ROW(CGetServerLogTemplatesActivity, L"GetServerLogTemplatesActivity", 119),
         {{L"Message", &CGetServerLogTemplatesActivity::m_dpMessage, {}},
          {L"File", &CGetServerLogTemplatesActivity::m_dpFile, {}},
          {L"TempFiles", &CGetServerLogTemplatesActivity::m_dpTempFiles, NoFiles()},
          {L"TempFileUri", &CGetServerLogTemplatesActivity::m_dpTempFileUri, NoFiles()},
          {L"TempFileNamespaces", &CGetServerLogTemplatesActivity::m_dpTempFileNamespaces, NoFiles()},
          {L"Exception", &CGetServerLogTemplatesActivity::m_dpException, {}}}},
        {CLASS_ROW(CZemConfigurationChangedActivity, L"ZemConfigurationChangedActivity", 133),
         {{L"Message", &CZemConfigurationChangedActivity::m_dpMessage, {}},
          {L"ChildServerMessage", &CZemConfigurationChangedActivity::m_dpChildServerMessage, NoMessage()},
          {L"LocalChanged", &CZemConfigurationChangedActivity::m_dpLocalChanged, _value_t(false)},
          {L"TamselClass", &CZemConfigurationChangedActivity::m_dpTamselClass, TextValue(L"Console")},
          {L"TamselType", &CZemConfigurationChangedActivity::m_dpTamselType, TextValue(L"TamselMonitoring")},
          {L"TamselConfigType", &CZemConfigurationChangedActivity::m_dpTamselConfigType,
           TextValue(L"TamselConfiguration")},
          {L"TamselMessage", &CZemConfigurationChangedActivity::m_dpTamselMessage, NoMessage()},
          {L"ParentServerMessage", &CZemConfigurationChangedActivity::m_dpParentServerMessage, NoMessage()}}},
        {CLASS_ROW(CGetChildServerConfigurationActivity, L"GetChildServerConfigurationActivity", 135),
         {{L"ServerKey", &CGetChildServerConfigurationActivity::m_dpServerKey, {}},
          {L"Message", &CGetChildServerConfigurationActivity::m_dpMessage, {}},
          {L"Exception", &CGetChildServerConfigurationActivity::m_dpException, NoException()},
          {L"TamselClass", &CGetChildServerConfigurationActivity::m_dpTamselClass, TextValue(L"Console")},
          {L"TamselType", &CGetChildServerConfigurationActivity::m_dpTamselType, TextValue(L"TamselMonitoring")},
          {L"TamselMessage", &CGetChildServerConfigurationActivity::m_dpTamselMessage, NoMessage()},
          {L"ParentServerMessage", &CGetChildServerConfigurationActivity::m_dpParentServerMessage, NoMessage()}}},
        {CLASS_ROW(CZemConfigurationParseActivity, L"ZemConfigurationParseActivity", 137),
         {{L"ServerKey", &CZemConfigurationParseActivity::m_dpServerKey, {}},
          {L"Message", &CZemConfigurationParseActivity::m_dpMessage, {}},
          {L"TempFiles", &CZemConfigurationParseActivity::m_dpTempFiles, {}}}},
        {CLASS_ROW(CGetSecurityDomainInfoActivity, L"GetSecurityDomainInfoActivity", 145),
         {{L"InMessage", &CGetSecurityDomainInfoActivity::m_dpInMessage, {}},
          {L"OutMessage", &CGetSecurityDomainInfoActivity::m_dpOutMessage, {}},
          {L"TempFiles", &CGetSecurityDomainInfoActivity::m_dpTempFiles, NoFiles()}}},
        {CLASS_ROW(CSetServersPropertiesActivity, L"SetServersPropertiesActivity", 97),
         {{L"SessionId", &CSetServersPropertiesActivity::m_dpSessionId, {}},
          {L"LocalChanged", &CSetServersPropertiesActivity::m_dpLocalChanged, _value_t(true)},
          {L"InMessage", &CSetServersPropertiesActivity::m_dpInMessage, {}},
          {L"OutMessage", &CSetServersPropertiesActivity::m_dpOutMessage, {}},
          {L"ChildServersMessage", &CSetServersPropertiesActivity::m_dpChildServersMessage, NoMessage()},
          {L"ChildServersList", &CSetServersPropertiesActivity::m_dpChildServersList,
           _value_t(std::vector<SmartPtr<SmartPtrObj>>())},
          {L"SessionActionInfo", &CSetServersPropertiesActivity::m_dpSessionActionInfo, {}},
          {L"Exception", &CSetServersPropertiesActivity::m_dpException, {}}}},
        {CLASS_ROW(CSetServersPropertiesErrorActivity, L"SetServersPropertiesErrorActivity", 99),
         {{L"SessionId", &CSetServersPropertiesErrorActivity::m_dpSessionId, {}},
          {L"InMessage", &CSetServersPropertiesErrorActivity::m_dpInMessage, {}},
          {L"Exception", &CSetServersPropertiesErrorActivity::m_dpException, {}},
          {L"SessionActionInfo", &CSetServersPropertiesErrorActivity::m_dpSessionActionInfo, {}}}},
        {CLASS_ROW(CApplyPenlarkActivity, L"ApplyPenlarkActivity", 1),
         {{L"Message", &CApplyPenlarkActivity::m_dpMessage, {}},
          {L"AddList", &CApplyPenlarkActivity::m_dpAddList, TextValue(L"")},
          {L"RemoveList", &CApplyPenlarkActivity::m_dpRemoveList, TextValue(L"")},
          {L"Exception", &CApplyPenlarkActivity::m_dpException, {}}}},
        {CLASS_ROW(CApplyPenlarkCompleteActivity, L"ApplyPenlarkCompleteActivity", 1),
         {{L"SessionActionInfo", &CApplyPenlarkCompleteActivity::m_dpSessionActionInfo, {}},
          {L"Exception", &CApplyPenlarkCompleteActivity::m_dpException, {}},
          {L"SessionId", &CApplyPenlarkCompleteActivity::m_dpSessionId, {}},
          {L"AddList", &CApplyPenlarkCompleteActivity::m_dpAddList, {}},
          {L"RemoveList", &CApplyPenlarkCompleteActivity::m_dpRemoveList, {}},
          {L"Message", &CApplyPenlarkCompleteActivity::m_dpMessage, {}}}},
        {CLASS_ROW(CApplyPenlarkErrorActivity, L"ApplyPenlarkErrorActivity", 1),
         {{L"SessionActionInfo", &CApplyPenlarkErrorActivity::m_dpSessionActionInfo, {}},
          {L"Exception", &CApplyPenlarkErrorActivity::m_dpException, {}},
          {L"SessionId", &CApplyPenlarkErrorActivity::m_dpSessionId, {}},
          {L"Message", &CApplyPenlarkErrorActivity::m_dpMessage, {}}}},
        {CLASS_ROW(CGetZemHierarchyActivity, L"GetZemHierarchyActivity", 1),
         {{L"Message", &CGetZemHierarchyActivity::m_dpMessage, {}},
          {L"ConfigurationFile", &CGetZemHierarchyActivity::m_dpConfigurationFile, {}},
          {L"Exception", &CGetZemHierarchyActivity::m_dpException, {}},
          {L"TempFiles", &CGetZemHierarchyActivity::m_dpTempFiles, NoFiles()},
          {L"SessionActionInfo", &CGetZemHierarchyActivity::m_dpSessionActionInfo, {}}}},
        {CLASS_ROW(CGetZemFederationActivity, L"GetZemFederationActivity", 1),
         {{L"Message", &CGetZemFederationActivity::m_dpMessage, {}},
          {L"SessionId", &CGetZemFederationActivity::m_dpSessionId, {}},
          {L"ConfigurationFile", &CGetZemFederationActivity::m_dpConfigurationFile, {}},
          {L"Exception", &CGetZemFederationActivity::m_dpException, {}},
          {L"TempFiles", &CGetZemFederationActivity::m_dpTempFiles, NoFiles()},
          {L"SessionActionInfo", &CGetZemFederationActivity::m_dpSessionActionInfo, {}}}},
        {CLASS_ROW(CGetZemObjectsPropertiesActivity, L"GetZemObjectsPropertiesActivity", 1),
         {{L"Message", &CGetZemObjectsPropertiesActivity::m_dpMessage, {}},
          {L"ConfigurationFile", &CGetZemObjectsPropertiesActivity::m_dpConfigurationFile, {}},
          {L"Exception", &CGetZemObjectsPropertiesActivity::m_dpException, {}},
          {L"TempFiles", &CGetZemObjectsPropertiesActivity::m_dpTempFiles, NoFiles()},
          {L"SessionActionInfo", &CGetZemObjectsPropertiesActivity::m_dpSessionActionInfo, {}}}},
        {CLASS_ROW(CZemHierarchyParseActivity, L"ZemHierarchyParseActivity", 1),
         {{L"Message", &CZemHierarchyParseActivity::m_dpMessage, {}},
          {L"Results", &CZemHierarchyParseActivity::m_dpResults, {}},
          {L"TempFiles", &CZemHierarchyParseActivity::m_dpTempFiles, {}},
          {L"Exception", &CZemHierarchyParseActivity::m_dpException, {}}}},
        {CLASS_ROW(CGetDashboardStatisticsActivity, L"GetDashboardStatistics", 1),
         {{L"OutMessage", &CGetDashboardStatisticsActivity::m_dpOutMessage, {}},
          {L"Exception", &CGetDashboardStatisticsActivity::m_dpException, {}},
          {L"Message", &CGetDashboardStatisticsActivity::m_dpMessage, {}}}},
    };
    return rows;
}

#undef CLASS_ROW

// A value as a failure message shows it.
std::wstring DescribeValue(_value_t const& value)
{
    // An empty list holds no value but is not unset.
    if (value.container())
        return L"(list of " + std::to_wstring(value.size()) + L")";
    if (!value.has_value())
        return L"(unset)";
    if (value.is_object())
        return L"(object)";
    return value.as_wstring();
}

std::wstring NamesOf(std::vector<SmartPtr<CDependencyProperty>> const& properties)
{
    std::wstring text;
    for (auto const& p : properties)
        text += p->GetName() + L" ";
    return text;
}

std::wstring NamesOf(std::vector<PropertyRow> const& rows)
{
    std::wstring text;
    for (auto const& row : rows)
        text += std::wstring(row.name) + L" ";
    return text;
}

TEST(ConfigurationProperties, EveryClassAnswersItsNamesWithItsOwnHandles)
{
    std::set<CDependencyProperty const*> handles;
    std::size_t count = 0;
    for (ClassRow const& c : Classes()) {
        SCOPED_TRACE(testing::Message() << c.qualifiedName);
        EXPECT_EQ(std::wstring(c.registeredName), c.m_name);
        SmartPtr<CActivity> const activity = c.make();
        EXPECT_EQ(c.code, activity->GetCode());
        // Attached in this order and nothing else.
        EXPECT_EQ(NamesOf(c.properties), NamesOf(activity->GetProperties()));
        for (PropertyRow const& p : c.properties) {
            SCOPED_TRACE(testing::Message() << p.name);
            ++count;
            SmartPtr<CDependencyProperty> const& handle = *p.member;
            ASSERT_TRUE(handle);
            handles.insert(handle.get());
            EXPECT_EQ(handle.get(), activity->GetPropertyByName(p.name).get());
            EXPECT_EQ(std::wstring(p.name), handle->GetName());
            EXPECT_FALSE(handle->GetFlag());
            auto const* metadata = dynamic_cast<Velix::CValuePropertyMetadata const*>(handle->GetMetadata().get());
            ASSERT_NE(nullptr, metadata);
            EXPECT_EQ(0, metadata->GetValue());
            _value_t const initial = activity->GetValue(handle);
            EXPECT_TRUE(p.initial == initial)
                << DescribeValue(p.initial) << " expected, got " << DescribeValue(initial);
        }
    }
    EXPECT_EQ(122u, count);
    // Names repeat across classes, handles never: each class finds its own.
    EXPECT_EQ(122u, handles.size());
}

TEST(ConfigurationProperties, LoadActivityRegistersItsConsoleTypesWithoutTheSuffix)
{
    CLoadZemConfigurationActivity activity;
    EXPECT_FALSE(activity.GetPropertyByName(L"TamselViewType"));
    EXPECT_FALSE(activity.GetPropertyByName(L"TamselConfigType"));
    EXPECT_EQ(CLoadZemConfigurationActivity::m_dpTamselViewType, activity.GetPropertyByName(L"TamselView"));
    EXPECT_EQ(CLoadZemConfigurationActivity::m_dpTamselConfigType, activity.GetPropertyByName(L"TamselConfig"));
    // The announcement activity keeps the suffix.
    CZemConfigurationChangedActivity changed;
    EXPECT_EQ(CZemConfigurationChangedActivity::m_dpTamselConfigType, changed.GetPropertyByName(L"TamselConfigType"));
    EXPECT_FALSE(changed.GetPropertyByName(L"TamselConfig"));
}

TEST(ConfigurationProperties, ActivitiesNotBuiltYetRefuseToRunNamingTheirClass)
{
    for (ClassRow const& c : Classes()) {
        std::wstring const name = c.qualifiedName;
        // The load root, the load and its journal activities, the queries,
        // the child-state activity, the dashboard request, a configuration
        // change with its journal activities, the state intake, a child
        // server's announcement, configuration request and its parse, the
        // firewall product's activities, the log templates and the
        // security-domain listing run; they are tested with their own work.
        if (name == L"VelixServer::CPreGetZemConfigurationActivity" ||
            name == L"VelixServer::CGetZemHierarchyActivity" ||
            name == L"VelixServer::CGetZemFederationActivity" ||
            name == L"VelixServer::CGetZemConfigurationActivity" ||
            name == L"VelixServer::CGetZemObjectsPropertiesActivity" ||
            name == L"VelixServer::CLoadZemConfigurationRootActivity" ||
            name == L"VelixServer::CLoadZemConfigurationActivity" ||
            name == L"VelixServer::CLoadZemConfigurationErrorActivity" ||
            name == L"VelixServer::CLoadZemConfigurationTrackingActivity" ||
            name == L"VelixServer::CZemHierarchyParseActivity" ||
            name == L"VelixServer::CGetDashboardStatisticsActivity" ||
            name == L"VelixServer::CApplyZemConfigurationActivity" ||
            name == L"VelixServer::CApplyZemConfigurationCompleteActivity" ||
            name == L"VelixServer::CApplyZemConfigurationErrorActivity" ||
            name == L"VelixServer::CPutZemConfigurationActivity" ||
            name == L"VelixServer::CZemConfigurationChangedActivity" ||
            name == L"VelixServer::CGetChildServerConfigurationActivity" ||
            name == L"VelixServer::CZemConfigurationParseActivity" ||
            name == L"VelixServer::CApplyPenlarkActivity" || name == L"VelixServer::CApplyPenlarkCompleteActivity" ||
            name == L"VelixServer::CApplyPenlarkErrorActivity" ||
            name == L"VelixServer::CSetServersPropertiesActivity" ||
            name == L"VelixServer::CSetServersPropertiesErrorActivity" ||
            name == L"VelixServer::CGetServerLogTemplatesActivity" ||
            name == L"VelixServer::CGetSecurityDomainInfoActivity")
            continue;
        SCOPED_TRACE(testing::Message() << name);
        SmartPtr<CActivity> const activity = c.make();
        try {
            activity->Execute(SmartPtr<Velix::CActivityExecutionContext>());
            ADD_FAILURE() << "it ran";
        } catch (EGeneric const& e) {
            EXPECT_TRUE(qe::CExceptionHolder(e).IsInvalidOperationException());
            EXPECT_EQ(name, e.get_value("InvalidOperationName").as_wstring());
            std::string const function(name.begin(), name.end());
            EXPECT_EQ(function + "::Execute", e.get_value("SourceFunction").as_string());
        }
    }
}

class LoadRoot : public drumlet_test::RuntimeFixture {
protected:
    void SetUp() override
    {
        drumlet_test::RuntimeFixture::SetUp();
        runtime->GetActivityFactoryLocatorService()->Add(
            CLoadZemConfigurationRootActivity::m_name,
            SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CLoadZemConfigurationRootActivity>));
        qe::perf::OpenServerCounters();
        std::lock_guard lock(g_counterLock);
        g_counterProbe = probe.get();
        g_realDecrement = qe::perf::Functions().decrementULongCounterValue;
        qe::perf::Functions().decrementULongCounterValue = &RecordDecrement;
    }
    void TearDown() override
    {
        drumlet_test::RuntimeFixture::TearDown();
        // Puts every function of the table back.
        qe::perf::CloseServerCounters();
        std::lock_guard lock(g_counterLock);
        g_counterProbe = nullptr;
    }

    platform::ScopedMachineRoot m_root;
};

TEST_F(LoadRoot, LowersTheInstanceCounterThenRunsItsChildrenInOrder)
{
    using drumlet_test::Node;
    AddSchema(L"LoadConfiguration", Node(CLoadZemConfigurationRootActivity::m_name, L"",
                                         {Node(L"Record", L"First"), Node(L"Record", L"Second")}));
    drumlet_test::Ending const ending = RunToEnd(L"LoadConfiguration");
    EXPECT_FALSE(ending.terminated) << ending.description;
    // Counter 31 of the workflow-instance set, whose instance has the id 2.
    EXPECT_EQ((std::vector<std::wstring>{L"counter 2/31 -1", L"First:-", L"Second:-"}), probe->LogCopy());
}

} // namespace
