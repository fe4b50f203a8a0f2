// The alert-statistics activities in a workflow on the runtime: the refresh
// hands the changed agents on, the report builds the consoles' message with
// the agents' statistics in its ".vtcfg" attachment and the parent's copy
// with "Source" alone, and a refresh that fails leaves its error and no list.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/ua_statistics.h"
#include "meridot_test_support.h"
#include "outside_tools.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/ua_confirm_service.h"
#include "server_info_fake.h"

namespace {

using namespace meridot_test;
using namespace Velix;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CUpdateUaStatistics;
using VelixServer::CUpdateUaStatisticsMessage;
using VelixServer::CZemObject;
using VelixServer::CZemService;
using VelixServer::IUaConfirmService;
using MessagePtr = SmartPtr<velix::messaging::IMessage>;

std::wstring const kStatisticsDomain = L"S-1-5-21-81-82-83-";

class CConfirmCounts final : public IUaConfirmService {
public:
    explicit CConfirmCounts(bool fail) : m_fail(fail) {}
    CAgentsUnconfirmedCounts GetUnconfirmedCounts() override
    {
        if (m_fail)
            throw EGeneric(named_value("Text", std::string("the confirmations cannot be read")));
        return {{{L"Service", L"Vantorel", kStatisticsDomain + L"1"}, {{2, 3}, {5, 1}}}};
    }
    CUnconfirmedCounts GetUnconfirmedCounts(CAgentKey const&) override { return {}; }
    void ConfirmAgents(CAgentKeys const&, std::wstring const&, std::wstring const&, _time_t const&,
                       CThreatLevels const&) override
    {
    }
    void ConfirmEvents(CEventIds const&, std::wstring const&, std::wstring const&, _time_t const&) override {}
    void ConfirmAll(std::wstring const&, std::wstring const&, _time_t const&, CThreatLevels const&) override {}

private:
    bool m_fail;
};

class CTempServer final : public CServerInfoFake {
public:
    std::wstring GetTempDirectory() override { return L"C:\\Temp\\"; }
};

// What the report left, taken by the last step of the test schema.
struct StatisticsOutcome {
    std::mutex lock;
    std::vector<std::wstring> changed;
    bool listSet = false;
    std::wstring exception;
    MessagePtr consoles;
    MessagePtr parent;
    std::vector<std::wstring> tempFiles;
};
StatisticsOutcome g_outcome;

SmartPtr<CDependencyProperty> Prop(wchar_t const* name)
{
    return CDependencyProperty::Register(name, new CValuePropertyMetadata, false);
}

class CTake : public CActivity {
public:
    static SmartPtr<CDependencyProperty> const& List() { static auto const p = Prop(L"ServicesList"); return p; }
    static SmartPtr<CDependencyProperty> const& Error() { static auto const p = Prop(L"Exception"); return p; }
    static SmartPtr<CDependencyProperty> const& Consoles() { static auto const p = Prop(L"TamselMessage"); return p; }
    static SmartPtr<CDependencyProperty> const& Parent() { static auto const p = Prop(L"ParentServerMessage"); return p; }
    static SmartPtr<CDependencyProperty> const& Files() { static auto const p = Prop(L"TempFiles"); return p; }

    CTake() : CActivity(1)
    {
        for (auto const& p : {List(), Error(), Consoles(), Parent(), Files()})
            RegisterProperty(p);
    }
    EStatus Execute(SmartPtr<CActivityExecutionContext>) override
    {
        std::lock_guard const lock(g_outcome.lock);
        _value_t const list = GetValue(List());
        // An empty list is a value of its type, not no value.
        g_outcome.listSet = list.type() != typeid(void);
        g_outcome.changed.clear();
        if (list.has_value()) {
            for (SmartPtr<SmartPtrObj> const& item : static_cast<std::list<SmartPtr<SmartPtrObj>>>(list))
                g_outcome.changed.push_back(SmartPtr<Rix::CObjectKey>(item)->GetInstanceID());
        }
        _value_t const error = GetValue(Error());
        g_outcome.exception.clear();
        if (error.has_value()) {
            SmartPtr<qe::CExceptionHolder> const held = value_cast<SmartPtr<qe::CExceptionHolder>>(error);
            if (held)
                g_outcome.exception = as_wstring(held->GetException().get_value("Text").as_string());
        }
        _value_t const consoles = GetValue(Consoles());
        g_outcome.consoles = consoles.has_value() ? value_cast<MessagePtr>(consoles) : MessagePtr();
        _value_t const parent = GetValue(Parent());
        g_outcome.parent = parent.has_value() ? value_cast<MessagePtr>(parent) : MessagePtr();
        _value_t const files = GetValue(Files());
        g_outcome.tempFiles =
            files.has_value() ? static_cast<std::vector<std::wstring>>(files) : std::vector<std::wstring>();
        return Closed;
    }
};

std::vector<std::wstring> EnumeratedHeaderNames(MessagePtr const& message)
{
    std::vector<std::wstring> names;
    auto const headers = message->GetHeaders();
    auto const walk = headers->GetEnumerator();
    while (walk->MoveNext())
        names.push_back(walk->GetCurrent()->GetName());
    return names;
}

class UaStatisticsActivities : public MeridotRuntime {
protected:
    void Prepare(bool failingConfirmations)
    {
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\Temp\\"));
        SmartPtr<qe::IServiceLocator> const system(new qe::CServiceLocator());
        runtime->AddService(typeid(qe::INtSystemService), SmartPtr<qe::IService>(new qe::CNtSystemService(system)));
        runtime->AddService(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        runtime->AddService(typeid(IUaConfirmService), SmartPtr<qe::IService>(new CConfirmCounts(failingConfirmations)));
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new CTempServer));
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        auto const activities = runtime->GetActivityFactoryLocatorService();
        activities->Add(CUpdateUaStatistics::m_name, SmartPtr<IActivityFactory>(new CActivityFactory<CUpdateUaStatistics>));
        activities->Add(CUpdateUaStatisticsMessage::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CUpdateUaStatisticsMessage>));
        activities->Add(L"Take", SmartPtr<IActivityFactory>(new CActivityFactory<CTake>));

        using drumlet_test::Linked;
        using drumlet_test::Node;
        std::wstring const refresh = CUpdateUaStatistics::m_name;
        std::wstring const report = CUpdateUaStatisticsMessage::m_name;
        SmartPtr<CSchemaNode> const reportNode = Node(report, report);
        Linked(reportNode, refresh, L"ServicesList", L"ServicesList");
        SmartPtr<CSchemaNode> const take = Node(L"Take", L"Take");
        Linked(take, refresh, L"ServicesList", L"ServicesList");
        Linked(take, refresh, L"Exception", L"Exception");
        Linked(take, report, L"TamselMessage", L"TamselMessage");
        Linked(take, report, L"ParentServerMessage", L"ParentServerMessage");
        Linked(take, report, L"TempFiles", L"TempFiles");
        AddSchema(L"Statistics", Node(L"Sequence", L"Sequence", {Node(refresh, refresh), reportNode, take}));

        SmartPtr<qe::IServiceProvider> const provider(runtime);
        m_own = Insert(new CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(provider)));
    }
    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }
    SmartPtr<CZemService> Agent(std::wstring const& rid)
    {
        return Insert(new CZemService(m_own->GetKey(),
                                      Rix::MakeObjectKey(L"Service", L"Vantorel", kStatisticsDomain + rid), false));
    }
    void RunStatistics()
    {
        drumlet_test::Ending const ending = RunToEnd(L"Statistics");
        ASSERT_FALSE(ending.terminated) << as_string(ending.description);
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<CHalcyra> m_own;
};

TEST_F(UaStatisticsActivities, TheChangedAgentsGoToTheConsolesAndTheParentWithTheirStatistics)
{
    Prepare(false);
    SmartPtr<CZemService> const changing = Agent(L"1");
    Agent(L"2"); // nothing unconfirmed, before or now: not reported
    RunStatistics();

    std::lock_guard const lock(g_outcome.lock);
    EXPECT_EQ(g_outcome.exception, L"");
    EXPECT_EQ(g_outcome.changed, std::vector<std::wstring>{kStatisticsDomain + L"1"});
    ASSERT_TRUE(g_outcome.consoles);
    ASSERT_TRUE(g_outcome.parent);
    MessagePtr const& message = g_outcome.consoles;
    EXPECT_EQ(message->GetHeaders()->GetWellKnownHeaders().GetAction(), L"PutZemConfiguration");

    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(message->GetBody()));
    std::wstring const reference = (body >> xml::node(L"/PutZemConfiguration/Reference")).get_value().as_wstring();
    ASSERT_EQ(reference.size(), 36u);
    ASSERT_EQ(message->GetAttachments().GetCount(), 1u);
    EXPECT_EQ(message->GetAttachments().GetAt(0).GetName(), reference);

    // The attachment is the one temporary file, named by the reference.
    ASSERT_EQ(g_outcome.tempFiles.size(), 1u);
    EXPECT_EQ(g_outcome.tempFiles[0], L"C:\\Temp\\" + reference + L".vtcfg");
    std::string const file = quornel_test::ReadFile(platform::HostPathFromWindows(g_outcome.tempFiles[0]));
    EXPECT_EQ(file.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << file;
    xml::pdocument attached;
    ASSERT_TRUE(attached.put_xml_text(as_wstring(file.substr(file.find("?>") + 2))));
    EXPECT_EQ((attached >> xml::nodelist(L"/ZemConfiguration/ZemObjects/*")).length(), 1);
    EXPECT_EQ((attached >> xml::nodelist(L"//UACounts/Count[@threatLevel='2']")).length(), 1) << file;
    EXPECT_EQ((attached >> xml::nodelist(L"//UACounts/Count[@threatLevel='5']")).length(), 1) << file;

    // The consoles' message says which server sent it; the parent's copy has
    // "Source" alone and the same attachment.
    std::vector<std::wstring> const own = EnumeratedHeaderNames(message);
    EXPECT_NE(std::find(own.begin(), own.end(), L"Source"), own.end());
    std::vector<std::wstring> const parent = EnumeratedHeaderNames(g_outcome.parent);
    EXPECT_EQ(parent, (std::vector<std::wstring>{L"vq:Action", L"Source"}));
    ASSERT_EQ(g_outcome.parent->GetAttachments().GetCount(), 1u);
    EXPECT_EQ(g_outcome.parent->GetAttachments().GetAt(0).GetName(), reference);
}

TEST_F(UaStatisticsActivities, NothingChangedStillGivesAnEmptyReport)
{
    Prepare(false);
    Agent(L"2");
    RunStatistics();
    std::lock_guard const lock(g_outcome.lock);
    EXPECT_TRUE(g_outcome.listSet);
    EXPECT_TRUE(g_outcome.changed.empty());
    ASSERT_EQ(g_outcome.tempFiles.size(), 1u);
    xml::pdocument attached;
    std::string const file = quornel_test::ReadFile(platform::HostPathFromWindows(g_outcome.tempFiles[0]));
    ASSERT_TRUE(attached.put_xml_text(as_wstring(file.substr(file.find("?>") + 2))));
    EXPECT_EQ((attached >> xml::nodelist(L"/ZemConfiguration/ZemObjects")).length(), 1);
    EXPECT_EQ((attached >> xml::nodelist(L"/ZemConfiguration/ZemObjects/*")).length(), 0);
}

TEST_F(UaStatisticsActivities, AFailedRefreshHoldsItsErrorAndSetsNoList)
{
    Prepare(true);
    Agent(L"1");
    RunStatistics();
    std::lock_guard const lock(g_outcome.lock);
    EXPECT_EQ(g_outcome.exception, L"the confirmations cannot be read");
    EXPECT_FALSE(g_outcome.listSet);
}

} // namespace
