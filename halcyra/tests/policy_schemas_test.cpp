// Group policies end to end on the workflow test host, with a private slapd
// behind the directory store and an agent session below the server: a
// console applies blocks for the agent's unit and for this server, the
// agent fetches its effective policy document, and the announcement of the
// change reaches the agent's long poll, all through the server's own
// schemas; ldapsearch reads the store and psql the journal.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/if_else_activity.h"
#include "halcyra/server_info_service.h"
#include "halcyra/server_services.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "ldif_values.h"
#include "meridot/activity_helper.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/conditions.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/operation_context.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/write_session_action_activity.h"
#include "meridot/zem_policies_activities.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "rix/rix.h"
#include "property_codec.h"
#include "rixserver/ad_object.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "support/chain/relay_net.h"
#include "support/recording_schema.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "yarrick/endpoint_map.h"

namespace {

using halcyra_test::CAgentBoard;
using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CTestAgent;
using halcyra_test::CWorkflowHost;
using halcyra_test::CZempFront;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
using halcyra_test::kDirectoryPort;
using halcyra_test::Narrow;
using halcyra_test::WideAscii;
using namespace VelixServer;

namespace fs = std::filesystem;

constexpr wchar_t kPolicyDirectoryHost[] = L"dirsrv.policies.test";
std::wstring const kPolicySecurityDomain = L"d0000000-0000-4000-8000-0000000000c3";
std::wstring const kPolicyConsoleId = L"{C0C0C0C0-0000-4000-8000-0000000000c3}";
// Guid(3) of the seed: the unit Sales.
std::wstring const kPolicyUnit = L"{00000003-0000-0000-0000-00000000005a}";

// The server's own policy schemas, in debug mode (no caller token).
HostOptions PolicyOptions()
{
    HostOptions options;
    options.debugMode = true;
    return options;
}

// The policy notices an apply hands on, in order.
class CRecordedNotices final : public Halcyra::IZemPolicyNotifyService {
public:
    void NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>> const& owners) override
    {
        std::lock_guard const lock(m_lock);
        m_owners.insert(m_owners.end(), owners.begin(), owners.end());
    }
    void NotifyPolicyChanged(std::wstring const& className, std::wstring const& id) override
    {
        std::lock_guard const lock(m_lock);
        m_owners.emplace_back(className, id);
    }
    std::vector<std::pair<std::wstring, std::wstring>> Owners() const
    {
        std::lock_guard const lock(m_lock);
        return m_owners;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::pair<std::wstring, std::wstring>> m_owners;
};

class PolicySchemas : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_domain = m_host.DomainSid();
        m_self = m_host.SelfKey().GetInstanceID();
        m_console = m_host.AddConsole(L"TamselConfiguration", kPolicyConsoleId);
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\poltmp\\</TempDirectory>"
                              L"</Properties></ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
        m_host.SetSystemSettings(L"<DebugMode>true</DebugMode><ServerPolicyEnabled>true</ServerPolicyEnabled>");
        m_temp = platform::HostPathFromWindows(server->GetTempDirectory());
        fs::create_directories(m_temp);
        fs::create_directories(platform::HostPathFromWindows(L"C:\\out"));

        yarrick_test::SeedDirectory seed = halcyra_test::ServerSeed(kPolicySecurityDomain);
        seed.ous = {{"ou=Sales,dc=alpha,dc=test", yarrick_test::Guid(3)}};
        char pattern[] = "/tmp/policies.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_slapd = halcyra_test::StartSeededSlapd(seed, m_folder);
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kPolicyDirectoryHost, kDirectoryPort, WideAscii(m_slapd->Ldapi())));
        SmartPtr<qe::IServiceLocator> const locator = halcyra_test::ServiceLocatorOf(m_host);
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            locator, false, kPolicyDirectoryHost, 0, 0, kDirectoryPort, 0,
            L"DC={" + kPolicySecurityDomain + L"},DC=Vantorel-GC"));
        m_host.Runtime().AddService(qe::TypeInfo(typeid(VelixServer::IYarrickService)),
                                    SmartPtr<qe::IService>(m_directory));
        // The unit and the domain as the model holds them after a load.
        SmartPtr<Rix::IRix> const model = m_host.Model();
        for (Yarrick2::CContainerInfo const& info : m_directory->GetStore()->GetContainers()) {
            Rix::CObjectKey const parent = info.parentId.IsEmpty()
                                               ? Rix::g_NullKey
                                               : VelixServer::MakeAdObjectKey(L"DC", info.parentId.id);
            SmartPtr<Rix::CRixObject> node;
            if (info.id.kind == 1)
                node = SmartPtr<Rix::CRixObject>(new VelixServer::CAdDomain(parent, info.id.id));
            else
                node = SmartPtr<Rix::CRixObject>(new VelixServer::CAdOrganizationUnit(parent, info.id.id));
            SmartPtr<VelixServer::CAdObject> const container(node);
            container->SetName(info.name);
            container->SetADPath(info.adPath);
            model->Insert(node);
        }
        ASSERT_TRUE(m_host.HasObject(VelixServer::MakeAdObjectKey(L"OU", kPolicyUnit)));
    }
    void TearDown() override
    {
        m_directory->Dispose();
        m_slapd.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    std::string Entries(std::wstring const& session) const
    {
        return m_host.Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode "
                           "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                           "where s.sessionguid = '" + Narrow(session) + "' order by a.sessionactionid");
    }
    // The templates ldapsearch finds in the one entry the filter names.
    Yarrick2::PolicyTemplateList Stored(std::string const& filter) const
    {
        auto const found =
            yarrick_test::FromLdif(m_slapd->Search("dc=Vantorel-GC", filter, "yrkPolicyList"), "yrkPolicyList");
        EXPECT_EQ(1u, found.size()) << filter;
        return found.empty() ? Yarrick2::PolicyTemplateList{} : Yarrick2::detail::DecodePolicies(found.begin()->second);
    }

    CWorkflowHost m_host{PolicyOptions()};
    std::wstring m_domain, m_self;
    std::string m_folder, m_temp;
    Rix::CObjectKey m_console = Rix::g_NullKey;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
};

TEST_F(PolicySchemas, PoliciesAppliedReachTheAgent)
{
    CZempFront front(m_host);
    CAgentBoard board;
    Rix::CObjectKey const agentKey = m_host.AddAgent(m_domain + L"-1201", L"pc1201.alpha.test");
    CTestAgent agent(front, board, agentKey, CTestAgent::Kind::Answers);
    {
        SmartPtr<CZemService> const machine(m_host.Model()->Select(agentKey));
        machine->SetADContainer(kPolicyUnit);
        CZemService::CState state;
        state.m_session = 1;
        machine->SetState(state, 0, CZemService::KeepMarker);
    }

    // 1. The console's apply.
    std::wstring const file = L"C:\\out\\policies.xml";
    std::ofstream(platform::HostPathFromWindows(file))
        << Narrow(L"<ZemConfiguration><AdObjects><OU type=\"OU\" id=\"" + kPolicyUnit +
                  L"\"><Policies revision=\"1\" type=\"Basic\" guid=\"{0b000000-0000-4000-8000-000000000001}\">"
                  L"<Policy uniqueName=\"SelfProtectMode\" value=\"1\" type=\"dword\"/></Policies>"
                  L"<Policies revision=\"1\" type=\"Dacs\" guid=\"\"><Acl path=\"C:\\Data\" rights=\"r\"/></Policies>"
                  L"</OU></AdObjects><ZemObjects><ZemObject class=\"Server\" type=\"Vantorel\" CSID=\"" +
                  m_self +
                  L"\"><Policies revision=\"2\" type=\"Firewall\" guid=\"{0f000000-0000-4000-8000-000000000002}\">"
                  L"<Firewall><Rule name=\"web\"/></Firewall></Policies></ZemObject></ZemObjects></ZemConfiguration>");
    std::wstring const consoleSession = qe::CGuid::Generate()->toString();
    m_host.AddSession(m_console, consoleSession);
    SmartPtr<CSession> const console(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", consoleSession)));
    console->SetAccessMask(0xFFFF);
    console->SetUserName(L"operator");
    console->SetUserSid(m_domain + L"-2001");
    ClientRequest apply;
    apply.action = L"ApplyZemPolicies";
    apply.sessionId = consoleSession;
    apply.fromClass = L"Console";
    apply.fromType = L"TamselConfiguration";
    apply.fromName = L"CONSOLE-1";
    apply.fromId = kPolicyConsoleId;
    apply.body = L"<ApplyZemPolicies><Reference>policies</Reference></ApplyZemPolicies>";
    apply.attachments = {{L"policies", file}};
    std::wstring const applyId = m_host.Send(apply);
    ClientReply const applied = m_host.WaitReply(applyId);
    InstanceEnd const applyEnd = m_host.WaitRequestEnd(applyId);
    ASSERT_TRUE(applyEnd.ended && !applyEnd.terminated) << Narrow(applyEnd.description);
    EXPECT_EQ(L"ApplyZemPolicies.Response", applied.action) << Narrow(applied.body);
    EXPECT_EQ(1u, m_host.TraceCount("Debug mode: applied as the server's own account, without the caller's token"));
    Yarrick2::PolicyTemplateList const unit =
        Stored("(&(objectClass=yrkContainerLink)(cn=" + Narrow(kPolicyUnit) + "))");
    ASSERT_EQ(1u, unit.size());
    EXPECT_EQ(L"{0b000000-0000-4000-8000-000000000001}", unit[0].guid);
    Yarrick2::PolicyTemplateList const server = Stored("(&(objectClass=yrkServer)(cn=" + Narrow(m_self) + "))");
    ASSERT_EQ(1u, server.size());
    EXPECT_EQ(L"Firewall", server[0].type);

    // 2. The agent's effective policies.
    // The agent's own session, over which the announcement reaches it too.
    std::wstring const agentSession = agent.Session().toString();
    SmartPtr<CSession> const held(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", agentSession)));
    ASSERT_TRUE(held);
    held->SetAccessMask(0x80);
    ClientRequest fetch;
    fetch.action = L"GetZemPolicies";
    fetch.sessionId = agentSession;
    fetch.fromId = agentKey.GetInstanceID();
    fetch.fromName = L"pc1201.alpha.test";
    fetch.body = L"<GetZemPolicies/>";
    fetch.senderIsSource = true;
    std::wstring const fetchId = m_host.Send(fetch);
    ClientReply const fetched = m_host.WaitReply(fetchId);
    InstanceEnd const fetchEnd = m_host.WaitRequestEnd(fetchId);
    ASSERT_TRUE(fetchEnd.ended && !fetchEnd.terminated) << Narrow(fetchEnd.description);
    ASSERT_EQ(1u, fetched.attachments.size()) << Narrow(fetched.body);
    std::string const golden = std::string(HALCYRA_SCHEMA_DATA) + "/../policies/agent_policies.vtgp";
    if (std::getenv("HALCYRA_UPDATE_GOLDEN")) {
        fs::create_directories(fs::path(golden).parent_path());
        std::ofstream(golden, std::ios::binary) << fetched.attachments.front().second;
    }
    std::ifstream in(golden, std::ios::binary);
    std::string const expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(expected, fetched.attachments.front().second);
    // An agent that names another object as its "Source" still gets its own
    // policies: the sender's key decides, not a header it writes.
    fetch.senderIsSource = false;
    fetch.sourceClass = L"Service";
    fetch.sourceId = m_domain + L"-1299";
    std::wstring const otherId = m_host.Send(fetch);
    ClientReply const other = m_host.WaitReply(otherId);
    EXPECT_TRUE(m_host.WaitRequestEnd(otherId).ended);
    ASSERT_EQ(1u, other.attachments.size()) << Narrow(other.body);
    EXPECT_EQ(expected, other.attachments.front().second);

    // 3. The announcement, started as the server's policy notice starts it.
    std::list<SmartPtr<SmartPtrObj>> const servers{SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(m_host.SelfKey()))};
    std::list<SmartPtr<SmartPtrObj>> const containers{
        SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(VelixServer::MakeAdObjectKey(L"OU", kPolicyUnit)))};
    InstanceEnd const announced = m_host.WaitInstanceEnd(m_host.StartInternalCommand(
        L"ZemPoliciesChanged", {{L"HalcyrasList", _value_t(servers)}, {L"AdContainersList", _value_t(containers)}}));
    ASSERT_TRUE(announced.ended && !announced.terminated) << Narrow(announced.description);
    std::vector<CAgentBoard::Arrival> const arrivals = board.WaitArrivals(1);

    ASSERT_EQ(1u, arrivals.size());
    EXPECT_EQ(agentKey.GetInstanceID(), arrivals[0].agent);
    EXPECT_EQ(L"InvokeCommand", arrivals[0].action);
    EXPECT_NE(std::wstring::npos, arrivals[0].body.find(L"command=\"ZemPoliciesUpdate\"")) << Narrow(arrivals[0].body);

    m_host.WaitNoTaskContexts();
    EXPECT_EQ("502|872|0", Entries(consoleSession));
    EXPECT_EQ("504|874|0\n504|874|0", Entries(agentSession));
    EXPECT_EQ("506|876|0\n508|878|0", Entries(m_host.SelfSessionId()));
    front.Dispose();
}


// The model takes an applied change at once and is not reloaded for it, so
// the apply itself hands the changed containers to the policy notice, the
// unit by its type and the server as "ZEM"; an apply that fails (a unit the
// model does not hold) stores nothing and announces nothing.
TEST_F(PolicySchemas, AnAppliedChangeIsHandedToThePolicyNotice)
{
    SmartPtr<CRecordedNotices> const notices(new CRecordedNotices);
    m_host.Runtime().AddService(qe::TypeInfo(typeid(Halcyra::IZemPolicyNotifyService)),
                                SmartPtr<qe::IService>(notices));
    std::wstring const consoleSession = qe::CGuid::Generate()->toString();
    m_host.AddSession(m_console, consoleSession);
    SmartPtr<CSession> const console(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", consoleSession)));
    console->SetAccessMask(0xFFFF);
    struct Case {
        std::wstring unit;
        wchar_t const* action;
        std::vector<std::pair<std::wstring, std::wstring>> owners;
    };
    std::vector<Case> const cases{
        {L"{00000077-0000-0000-0000-00000000005a}", L"Exception", {}},
        {kPolicyUnit, L"ApplyZemPolicies.Response", {{L"OU", kPolicyUnit}, {L"ZEM", m_self}}},
    };
    for (Case const& c : cases) {
        std::wstring const file = L"C:\\out\\notice.xml";
        std::ofstream(platform::HostPathFromWindows(file))
            << Narrow(L"<ZemConfiguration><AdObjects><AdObject type=\"OU\" id=\"" + c.unit +
                      L"\"><Policies revision=\"3\" type=\"Firewall\" guid=\"{0f000000-0000-4000-8000-000000000003}\">"
                      L"<Firewall/></Policies></AdObject></AdObjects><ZemObjects><ZemObject class=\"Server\" "
                      L"type=\"Vantorel\" CSID=\"" + m_self +
                      L"\"><Policies revision=\"3\" type=\"Firewall\" guid=\"{0f000000-0000-4000-8000-000000000004}\">"
                      L"<Firewall/></Policies></ZemObject></ZemObjects></ZemConfiguration>");
        ClientRequest apply;
        apply.action = L"ApplyZemPolicies";
        apply.sessionId = consoleSession;
        apply.fromClass = L"Console";
        apply.fromType = L"TamselConfiguration";
        apply.fromName = L"CONSOLE-1";
        apply.fromId = kPolicyConsoleId;
        apply.body = L"<ApplyZemPolicies><Reference>policies</Reference></ApplyZemPolicies>";
        apply.attachments = {{L"policies", file}};
        std::wstring const id = m_host.Send(apply);
        ClientReply const reply = m_host.WaitReply(id);
        EXPECT_TRUE(m_host.WaitRequestEnd(id).ended);
        EXPECT_EQ(c.action, reply.action) << Narrow(c.unit) << " " << Narrow(reply.body);
        EXPECT_EQ(c.owners, notices->Owners()) << Narrow(c.unit);
    }
    m_host.WaitNoTaskContexts();
}

} // namespace
