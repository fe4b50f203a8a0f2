// The configuration change's own run, as the root of a workflow instance on
// a model loaded from a private slapd: the announcement it leaves for the
// consoles, the running-change count it holds, and what it hands to the
// policy notice.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/runtime.h"
#include "halcyra/server_services.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/apply_zem_configuration_activity.h"
#include "meridot_test_support.h"
#include "platform/host_path.h"
#include "qe/exception_holder.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "saffen/check_integrity_service.h"
#include "saffen/client_info_service.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "quornel/message.h"
#include "rix/rix.h"
#include "rixserver/zem_object.h"
#include "seeded_model.h"
#include "tiberan/penlark_service.h"
#include "toys.h"

namespace {

using namespace meridot_test;
using VelixServer::CApplyZemConfigurationActivity;

SeededDomain const kExecuteSeed{"/tmp/merexec.XXXXXX", L"dirsrv.exec.test", L"0e0e0e0e-6666-4666-8666-eeeeeeeeeeee",
                           L"{c2000000-0000-4000-8000-000000000002}"};

// The count of running changes, watched; debug mode on, so that no user
// token is needed.
class CCountingServer : public CQueryServerFake {
public:
    CCountingServer()
    {
        xml::pdocument document;
        document.put_xml_text(L"<ServerConfiguration><Properties><System><DebugMode>true</DebugMode></System>"
                              L"</Properties></ServerConfiguration>");
        GetSystemSetting().ReadSetting(document);
        // The load's journal entries are not part of these tests.
        for (std::uint32_t const event : {600u, 601u, 616u, 640u, 641u})
            SwitchOff(event);
    }
    LONG BeginConfigurationLoad() override
    {
        LONG const now = ++m_running;
        LONG seen = m_most.load();
        while (now > seen && !m_most.compare_exchange_weak(seen, now)) {
        }
        return now;
    }
    LONG EndConfigurationLoad() override { return --m_running; }
    std::atomic<LONG> m_running{0};
    // The most changes counted at once: one while a change runs.
    std::atomic<LONG> m_most{0};
};

class CExecutePolicyNotices : public Halcyra::IZemPolicyNotifyService {
public:
    void NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>> const& owners) override
    {
        m_calls.push_back(owners);
    }
    void NotifyPolicyChanged(std::wstring const&, std::wstring const&) override { NotInTheTest("one owner"); }
    void Dispose() override {}
    std::vector<std::vector<std::pair<std::wstring, std::wstring>>> m_calls;
};

// The client registry told which agents the change removed.
class CForgottenClients : public CClientInfoRecorder {
public:
    TClients GetClients(std::wstring const&, std::wstring const&) override { return {}; }
    void RemoveClients(std::vector<CClientId> const& clients) override { m_lists.push_back(clients); }
    std::vector<std::vector<CClientId>> m_lists;
};

class ApplyExecute : public SeededModelTest {
protected:
    ApplyExecute() : SeededModelTest(kExecuteSeed) {}
    static void SetUpTestSuite() { StartDirectory(kExecuteSeed); }
    static void TearDownTestSuite() { StopDirectory(); }

    void TearDown() override
    {
        m_integrity->Dispose();
        SeededModelTest::TearDown();
    }
    void SetUp() override
    {
        AddServices();
        m_locator->Remove(typeid(Halcyra::IServerInfoService));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_counting));
        m_locator->Remove(typeid(VelixServer::IClientInfoService));
        m_locator->Add(typeid(VelixServer::IClientInfoService), SmartPtr<qe::IService>(m_clients));
        m_locator->Remove(typeid(Halcyra::IZemPolicyNotifyService));
        m_locator->Add(typeid(Halcyra::IZemPolicyNotifyService), SmartPtr<qe::IService>(m_notices));
        std::wstring password = L"unused";
        m_locator->Add(typeid(Tiberan::IPenlarkService),
                       SmartPtr<qe::IService>(new Tiberan::CPenlarkService(
                           {L"localhost", L"ALPHA", L"fw", qe::SecureBuf<wchar_t>(password)}, L"C:\\Penlark")));
        m_integrity = SmartPtr<VelixServer::CCheckIntegrityService>(new VelixServer::CCheckIntegrityService(
            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, kExecuteSeed.host, 389, 0,
            L"DC={" + kExecuteSeed.domain + L"},DC=Vantorel-GC"));
        m_locator->Add(typeid(VelixServer::ICheckIntegrityService), SmartPtr<qe::IService>(m_integrity));
        // A locator of its own: the test's locator holds the manager.
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()),
                                                               L"", velix::network::CCommunicationTimeout());
        m_locator->Add(typeid(velix::network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        LoadModel();
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\out"));
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\in"));
    }

    // The activity as the root of one instance, to its end.
    drumlet_test::Ending Run(std::wstring const& document)
    {
        std::ofstream(platform::HostPathFromWindows(L"C:\\out\\config.xml")) << as_string(document);
        Request request;
        request.action = L"ApplyZemConfiguration";
        request.body = L"<ApplyZemConfiguration><Reference>config</Reference></ApplyZemConfiguration>";
        SmartPtr<messaging::IMessage> const sent = Compose(request);
        sent->GetAttachments().Add(L"config", SmartPtr<velix::data::IReadStream>(
                                                  velix::data::CreateFileReadStream(L"C:\\out\\config.xml")));
        SmartPtr<messaging::IMessage> const arrived = Receive(sent, L"C:\\in\\");

        SmartPtr<drumlet_test::CProbe> const probe(new drumlet_test::CProbe);
        SmartPtr<Velix::CVelixRuntime> const runtime(new Velix::CVelixRuntime(L"apply"));
        runtime->AddService(typeid(drumlet_test::CProbe), SmartPtr<qe::IService>(probe));
        runtime->GetInstanceCompletedEvent().Add(std::make_pair(probe.get(), &drumlet_test::CProbe::OnCompleted));
        runtime->GetInstanceTerminatedEvent().Add(std::make_pair(probe.get(), &drumlet_test::CProbe::OnTerminated));
        for (qe::TypeInfo const& type :
             {qe::TypeInfo(typeid(qe::INtSystemService)), qe::TypeInfo(typeid(VelixServer::IRixService)),
              qe::TypeInfo(typeid(VelixServer::IYarrickService)), qe::TypeInfo(typeid(qe::ITraceService)),
              qe::TypeInfo(typeid(Tiberan::IPenlarkService)), qe::TypeInfo(typeid(Halcyra::IServerInfoService)),
              qe::TypeInfo(typeid(Halcyra::IZemPolicyNotifyService)),
              qe::TypeInfo(typeid(VelixServer::IClientInfoService)),
              qe::TypeInfo(typeid(VelixServer::ICheckIntegrityService)),
              qe::TypeInfo(typeid(velix::network::ICommunicationManagerService))})
            runtime->AddService(type, m_locator->Get(type));
        runtime->GetActivityFactoryLocatorService()->Add(
            CApplyZemConfigurationActivity::m_name,
            SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CApplyZemConfigurationActivity>));
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(L"root");
        schema->SetRootNode(drumlet_test::Node(CApplyZemConfigurationActivity::m_name));
        runtime->GetInstanceSchemaLocatorService()->Add(L"root", schema);
        runtime->StartRuntime();
        runtime->CreateInstance(Velix::EExecutionPriority::Normal, L"root", {{L"Message", _value_t(arrived)}},
                                Velix::CVelixRuntime::CreateNewInstanceID())
            ->Start();
        drumlet_test::Ending const ending = probe->WaitEndings(1).at(0);
        runtime->StopRuntime();
        return ending;
    }

    static SmartPtr<messaging::IMessage> EventOf(drumlet_test::Ending const& ending)
    {
        auto const found = ending.outputs.find(L"EventMessage");
        if (found == ending.outputs.end() || !found->second.has_value() || !found->second.is_object())
            return {};
        return value_cast<SmartPtr<messaging::IMessage>>(found->second);
    }

    SmartPtr<CCountingServer> m_counting{new CCountingServer};
    SmartPtr<CExecutePolicyNotices> m_notices{new CExecutePolicyNotices};
    SmartPtr<CForgottenClients> m_clients{new CForgottenClients};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<VelixServer::CCheckIntegrityService> m_integrity;
};

// A server moved below another is announced with the hierarchy as the
// reason, and handed to the policy notice; an update in place announces
// nothing; the count of running changes is back where it was either way.
TEST_F(ApplyExecute, AMoveIsAnnouncedAndAnUpdateInPlaceIsNot)
{
    std::wstring const server = SiblingSid(s_self, 4100);
    struct Case {
        char const* what;
        std::wstring document;
        bool announced;
        std::vector<std::pair<std::wstring, std::wstring>> policyOwners;
    } const cases[] = {
        {"a property in place",
         L"<ZemConfiguration><ZemObjects><ZemObject action=\"Update\" class=\"Server\" type=\"Vantorel\" CSID=\"" +
             server + L"\"><Properties><UAFilter enable=\"true\"/></Properties></ZemObject></ZemObjects>"
             L"</ZemConfiguration>",
         false,
         {}},
        {"a move to the top",
         L"<ZemConfiguration><ZemObjects><ZemObject action=\"Update\" class=\"Server\" type=\"Vantorel\" CSID=\"" +
             server + L"\" parentId=\"\"/></ZemObjects></ZemConfiguration>",
         true,
         {{L"ZEM", server}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        m_notices->m_calls.clear();
        drumlet_test::Ending const ending = Run(c.document);
        ASSERT_FALSE(ending.terminated) << as_string(ending.description);
        auto const exception = ending.outputs.find(L"Exception");
        SmartPtr<qe::CExceptionHolder> const failure =
            exception == ending.outputs.end() || !exception->second.has_value()
                ? SmartPtr<qe::CExceptionHolder>()
                : value_cast<SmartPtr<qe::CExceptionHolder>>(exception->second);
        ASSERT_FALSE(failure) << VelixServer::CActivityHelper::Exception2XmlString(failure->GetException());
        EXPECT_EQ(0, m_counting->m_running.load());
        EXPECT_EQ(1, m_counting->m_most.load());
        ASSERT_EQ(1u, m_notices->m_calls.size());
        EXPECT_EQ(c.policyOwners, m_notices->m_calls.front());
        // No agent removed: the registry is told of an empty list.
        ASSERT_FALSE(m_clients->m_lists.empty());
        EXPECT_TRUE(m_clients->m_lists.back().empty());
        SmartPtr<messaging::IMessage> const event = EventOf(ending);
        ASSERT_EQ(c.announced, static_cast<bool>(event));
        if (!event)
            continue;
        EXPECT_EQ(L"ZemConfigurationChanged", event->GetHeaders()->GetWellKnownHeaders().GetAction());
        xml::pdocument body;
        ASSERT_TRUE(body.put_xml_text(event->GetBody()));
        xml::pnode const root = body.get_root();
        EXPECT_EQ(L"ZemConfigurationChanged", root.get_name().wstr());
        EXPECT_EQ(L"ApplyZemConfiguration", root.get_attribute(L"reason").get_text().wstr());
        xml::pnodelist const children = body >> xml::nodelist(L"/ZemConfigurationChanged/*");
        ASSERT_EQ(1, children.length());
        EXPECT_EQ(L"Hierarchy", children.item(0).get_name().wstr());
        EXPECT_FALSE(children.item(0).children().length());
    }
    EXPECT_EQ(Rix::g_NullKey, SmartPtr<VelixServer::CZemObject>(m_rix->TrySelect(Rix::MakeObjectKey(
                                  L"Server", L"Vantorel", server)))->GetParentKey());
}

} // namespace
