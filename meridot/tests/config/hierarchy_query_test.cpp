// The hierarchy and federation queries over an object model that the
// configuration load filled from a private slapd, with federated objects
// and a console session added to it; the answer files are checked with
// xmllint and read back.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "halcyra/server_services.h"
#include "hierarchy_query.h"
#include "meridot/activity_helper.h"
#include "meridot/config/get_zem_hierarchy_activity.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "seeded_model.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_info_fake.h"
#include "slapd_server.h"
#include "tiberan/trace_settings_service.h"
#include "trace_lines.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using meridot_test::AgentKey;
using meridot_test::Hierarchy;
using meridot_test::kSeededTemp;
using meridot_test::ServerKey;
using meridot_test::SiblingSid;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CZemService;
namespace msg = VelixServer::msg;

constexpr wchar_t kHierarchyHost[] = L"dirsrv.hierarchy.test";
std::wstring const kHierarchyDomain = L"d0000000-0000-4000-8000-0000000000f1";
std::wstring const kHierarchySession = L"5e55104e-0000-4000-8000-0000000000f1";
std::wstring const kHierarchyMessageId = L"4d0c0000-0000-4000-8000-0000000000f1";
std::wstring const kHierarchyKey = L"{7e000000-0000-4000-8000-0000000000f1}";
meridot_test::SeededDomain const kHierarchySeed{"/tmp/merhier.XXXXXX", kHierarchyHost, kHierarchyDomain, kHierarchyKey};
std::wstring const kHierarchyGate = L"{9a000000-0000-4000-8000-0000000000f1}";

class FederationQuery : public VelixServer::CGetZemFederationActivity {
public:
    using CGetZemFederationActivity::Run;
};

class HierarchyQuery : public meridot_test::SeededModelTest {
protected:
    HierarchyQuery() : SeededModelTest(kHierarchySeed) {}
    static void SetUpTestSuite() { StartDirectory(kHierarchySeed); }
    static void TearDownTestSuite() { StopDirectory(); }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AddServices());
        LoadModel();

        m_self = CActivityHelper::GetSelfServer(m_provider);
        Insert(
            new VelixServer::CSession(m_self->GetKey(), Rix::MakeObjectKey(L"Session", L"Logic", kHierarchySession)));
        // What came through a gateway: a server below this one, with an agent.
        SmartPtr<VelixServer::Gateway> const gate = Insert(new VelixServer::Gateway(kHierarchyGate, 2));
        gate->SetServerId(s_self);
        gate->SetObjectsUsn(7);
        gate->SetGateUsn(9);
        SmartPtr<CHalcyra> const far = Insert(new CHalcyra(m_self->GetKey(), ServerKey(SiblingSid(s_self, 9100))));
        far->SetGateway(kHierarchyGate);
        far->SetHostName(L"far.beta.test");
        far->SetState(CHalcyra::On);
        far->SetProperties(L"<Properties/>");
        SmartPtr<CZemService> const farAgent(new CZemService(far->GetKey(), AgentKey(SiblingSid(s_self, 9001)), false));
        farAgent->SetGateway(kHierarchyGate);
        farAgent->SetHostName(L"faragent.beta.test");
        farAgent->SetProperties(L"<Properties/>");
        Insert(farAgent.get());
    }

    SmartPtr<velix::messaging::IMessage> Request(std::wstring const& body)
    {
        SmartPtr<velix::messaging::IMessage> const message =
            velix::messaging::CreateMessage(velix::messaging::GetMessageDefaultVersion(), L"GetZemHierarchy", body);
        message->GetHeaders()->GetWellKnownHeaders().SetMessageID(kHierarchyMessageId);
        message->GetHeaders()->GetWellKnownHeaders().SetSessionID(kHierarchySession);
        return message;
    }

    // The ids of the "ZemObject" elements below the path, in document order.
    static std::vector<std::wstring> Ids(xml::pdocument const& document, wchar_t const* path)
    {
        std::vector<std::wstring> ids;
        xml::pnodelist const nodes = document >> xml::nodelist(path);
        for (long i = 0; i < nodes.length(); ++i)
            ids.push_back(nodes.item(i).get_attribute(L"id").get_text().wstr());
        return ids;
    }

    // The answer file: valid for xmllint, and its document.
    xml::pdocument Answer(Velix::CActivity& activity, SmartPtr<Velix::CDependencyProperty> const& file)
    {
        std::wstring const path = static_cast<std::wstring>(activity.GetValue(file));
        EXPECT_EQ(kSeededTemp + kHierarchyMessageId + L".vtcfg", path);
        std::string const host = platform::HostPathFromWindows(path);
        int status = 0;
        std::string const out = yarrick_test::RunCommand("xmllint --noout " + yarrick_test::Quote(host) + " 2>&1", status);
        EXPECT_EQ(0, status) << out;
        xml::pdocument document;
        EXPECT_TRUE(document.load_xml(std::string(path.begin(), path.end())));
        return document;
    }

    // The failure lines of the last query, for a message.
    std::string Traces()
    {
        std::string text;
        for (auto const& [category, line] : m_lines->Lines())
            if (category == 2)
                text += std::string(line.begin(), line.end()) + "\n";
        return text;
    }

    SmartPtr<CHalcyra> m_self;
};

TEST_F(HierarchyQuery, TheWalkStopsBelowAServerThatIsNotOnAndFlatListsTakeEveryone)
{
    // PC3 is corrupted: it appears only among the corrupted objects.
    SmartPtr<CZemService> const pc3(m_rix->Select(AgentKey(SiblingSid(s_self, 4003))));
    SmartPtr<CZemService::CReasonCorrupt> const reasons(new CZemService::CReasonCorrupt);
    reasons->m_reasons[L"cn=PC3"] = {kHierarchyDomain, {CZemService::CReasonCorrupt::Lost}};
    pc3->SetReasonCorrupt(reasons);

    std::wstring const self = s_self, srv2 = SiblingSid(s_self, 4100), pc1 = SiblingSid(s_self, 4001), pc2 = SiblingSid(s_self, 4002),
                       far = SiblingSid(s_self, 9100), farAgent = SiblingSid(s_self, 9001);
    struct Case {
        std::wstring body;
        bool srv2On;
        std::vector<std::wstring> objects;
    };
    Case const cases[] = {
        // SRV2 is off: it is written, its agent is not.
        {L"<GetZemHierarchy><Scale>tree</Scale></GetZemHierarchy>", false, {self, pc1, srv2}},
        {L"<GetZemHierarchy><Scale>All</Scale></GetZemHierarchy>", true, {self, pc1, srv2, pc2}},
        {L"<GetZemHierarchy><Scale>tree</Scale><AcrossFederation>true</AcrossFederation></GetZemHierarchy>", true,
         {self, pc1, srv2, pc2, far, farAgent}},
        // Flat lists: servers first, then agents, whatever their state.
        {L"<GetZemHierarchy><Scale>all</Scale></GetZemHierarchy>", false, {self, srv2, pc1, pc2}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.body.begin(), c.body.end()));
        SmartPtr<CHalcyra>(m_rix->Select(ServerKey(srv2)))->SetState(c.srv2On ? CHalcyra::On : CHalcyra::Off);
        std::filesystem::remove_all(platform::HostPathFromWindows(kSeededTemp));
        std::filesystem::create_directories(platform::HostPathFromWindows(kSeededTemp));
        Hierarchy query;
        query.SetValue(Hierarchy::m_dpMessage, _value_t(Request(c.body)));
        EXPECT_EQ(Velix::CActivity::Closed, query.Run(m_provider));
        ASSERT_FALSE(query.GetValue(Hierarchy::m_dpException).is_object()) << Traces();
        xml::pdocument const document = Answer(query, Hierarchy::m_dpConfigurationFile);
        std::vector<std::wstring> const sorted = Ids(document, L"/ZemConfiguration/ZemObjects/ZemObject");
        EXPECT_EQ(c.objects, sorted);
        // A corrupted object is written under the names of its reasons.
        EXPECT_EQ(std::vector<std::wstring>{L"cn=PC3"}, Ids(document, L"/ZemConfiguration/CorruptedZemObjects/ZemObject"));
        EXPECT_TRUE((document >> xml::node(L"/ZemConfiguration[@version='1.0']/Gateways")).valid());
        EXPECT_TRUE((document >> xml::node(L"/ZemConfiguration/SecurityDomains")).valid());
        EXPECT_TRUE((document >> xml::node(L"/ZemConfiguration/AdObjects/AdObject")).valid());
        // Only this server's own object carries its properties.
        EXPECT_EQ(1, (document >> xml::nodelist(L"/ZemConfiguration/ZemObjects/ZemObject[Properties]")).length() -
                         (document >> xml::nodelist(L"/ZemConfiguration/ZemObjects/ZemObject[@class='Service'][Properties]"))
                             .length());
    }
}

TEST_F(HierarchyQuery, SubscriptionsEndUnlessKeptAndForceReadStartsTheSynchronisationAnew)
{
    SmartPtr<VelixServer::CSession> const session(
        m_rix->Select(Rix::MakeObjectKey(L"Session", L"Logic", kHierarchySession)));
    SmartPtr<VelixServer::Gateway> const gate(
        m_rix->Select(Rix::MakeObjectKey(L"GatewayClass", L"GatewayType", kHierarchyGate)));
    struct Case {
        wchar_t const* body;
        bool subscribed;
        bool reset;
    };
    Case const cases[] = {
        {L"<GetZemHierarchy><Scale>tree</Scale><GatewaysUnsubscribe>false</GatewaysUnsubscribe></GetZemHierarchy>", true,
         false},
        {L"<GetZemHierarchy><Scale>tree</Scale></GetZemHierarchy>", false, false},
        {L"<GetZemHierarchy><Scale>tree</Scale><ForceReadPersistentStorage>true</ForceReadPersistentStorage>"
         L"</GetZemHierarchy>",
         false, true},
    };
    for (Case const& c : cases) {
        session->AddGateway(kHierarchyGate);
        gate->SetObjectsUsn(7);
        gate->SetGateUsn(9);
        std::filesystem::remove_all(platform::HostPathFromWindows(kSeededTemp));
        std::filesystem::create_directories(platform::HostPathFromWindows(kSeededTemp));
        Hierarchy query;
        query.SetValue(Hierarchy::m_dpMessage, _value_t(Request(c.body)));
        query.Run(m_provider);
        EXPECT_FALSE(query.GetValue(Hierarchy::m_dpException).is_object()) << Traces();
        EXPECT_EQ(c.subscribed, session->HasGateway(kHierarchyGate));
        EXPECT_EQ(c.reset ? 0u : 7u, gate->GetObjectsUsn());
        EXPECT_EQ(c.reset ? 0u : 9u, gate->GetGateUsn());
    }
}

TEST_F(HierarchyQuery, ARequestWithoutScaleFailsAndNamesNoFile)
{
    Hierarchy query;
    query.SetValue(Hierarchy::m_dpMessage, _value_t(Request(L"<GetZemHierarchy/>")));
    EXPECT_EQ(Velix::CActivity::Closed, query.Run(m_provider));
    SmartPtr<qe::CExceptionHolder> const failure =
        value_cast<SmartPtr<qe::CExceptionHolder>>(query.GetValue(Hierarchy::m_dpException));
    ASSERT_TRUE(failure);
    EXPECT_EQ(meridot_test::LoadText(msg::RequestBodyNotValid),
              failure->GetException().get_value(qe::Guard::Param_InvalidOperationName).as_wstring());
    EXPECT_FALSE(query.GetValue(Hierarchy::m_dpConfigurationFile).has_value());
}

TEST_F(HierarchyQuery, TheFederationQueryWritesWhatCameThroughEachGateway)
{
    SmartPtr<VelixServer::CSession> const session(
        m_rix->Select(Rix::MakeObjectKey(L"Session", L"Logic", kHierarchySession)));
    // A local server below the gateway's server is not written for the gateway.
    std::wstring const body = L"<GetZemFederation><Gateways><Gateway>" + kHierarchyGate + L"</Gateway><Gateway>" +
        kHierarchyGate + L"</Gateway></Gateways></GetZemFederation>";
    FederationQuery query;
    query.SetValue(FederationQuery::m_dpMessage, _value_t(Request(body)));
    query.SetValue(FederationQuery::m_dpSessionId, _value_t(kHierarchySession));
    EXPECT_EQ(Velix::CActivity::Closed, query.Run(m_provider));
    ASSERT_FALSE(query.GetValue(FederationQuery::m_dpException).is_object()) << Traces();
    xml::pdocument const document = Answer(query, FederationQuery::m_dpConfigurationFile);
    EXPECT_EQ(2, (document >> xml::nodelist(L"/ZemFederation/Gateway")).length());
    std::vector<std::wstring> const expected = {SiblingSid(s_self, 9100), SiblingSid(s_self, 9001), SiblingSid(s_self, 9100),
                                                SiblingSid(s_self, 9001)};
    EXPECT_EQ(expected, Ids(document, L"/ZemFederation/Gateway/ZemConfiguration[@version='1.0']/ZemObjects/ZemObject"));
    EXPECT_EQ(kHierarchyGate,
              (document >> xml::node(L"/ZemFederation/Gateway")).get_attribute(L"id").get_text().wstr());
    EXPECT_TRUE(session->HasGateway(kHierarchyGate));

    // An unknown gateway ends the query; the subscriptions made before it stay.
    FederationQuery unknown;
    unknown.SetValue(FederationQuery::m_dpMessage,
                     _value_t(Request(L"<GetZemFederation><Gateways><Gateway>{nope}</Gateway></Gateways></GetZemFederation>")));
    unknown.SetValue(FederationQuery::m_dpSessionId, _value_t(kHierarchySession));
    unknown.Run(m_provider);
    EXPECT_TRUE(unknown.GetValue(FederationQuery::m_dpException).is_object());
    EXPECT_TRUE(session->HasGateway(L"{nope}"));
}

} // namespace
