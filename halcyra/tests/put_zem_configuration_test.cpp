// Agents' and child servers' state reports ("PutZemConfiguration") through
// the server's schema on the workflow test host, over the real messaging
// side: the agent's request on its own session, a private slapd behind the
// directory store, the client registry in PostgreSQL, monitoring consoles
// with sessions of their own. What the report merges is read back from the
// model, the registry and the directory; what the consoles hear from their
// own sessions; the report's files are gone afterwards. A report of an agent
// two levels down climbs the chain of three hosts with the bottom server's
// markers.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/client_info_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "support/chain/relay_net.h"
#include "support/recording_schema.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "wait_until.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using halcyra_test::CAgentBoard;
using halcyra_test::CServerLink;
using halcyra_test::CTestAgent;
using halcyra_test::CTestConsole;
using halcyra_test::CWorkflowHost;
using halcyra_test::CZempFront;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
namespace messaging = velix::messaging;
namespace network = velix::network;
namespace fs = std::filesystem;
using halcyra_test::kDirectoryPort;
using halcyra_test::Level;
using halcyra_test::Narrow;
using halcyra_test::WaitUntil;
using halcyra_test::WideAscii;
using enum halcyra_test::Level;

constexpr wchar_t kPutDirectoryHost[] = L"dirsrv.put.test";
std::wstring const kPutSecurityDomain = L"d0000000-0000-4000-8000-0000000000d1";
std::wstring const kObject = L"/PutZemConfiguration/ZemConfiguration/ZemObjects/ZemObject";

// The files of the folder every host's arrivals are written to.
std::set<std::string> Arrivals()
{
    std::set<std::string> names;
    std::error_code ignored;
    for (auto const& entry : fs::directory_iterator(platform::HostPathFromWindows(L"C:\\tmp\\"), ignored))
        names.insert(entry.path().filename().string());
    return names;
}

std::wstring Attribute(std::wstring const& body, std::wstring const& path, wchar_t const* name)
{
    xml::pdocument document;
    if (!document.put_xml_text(body))
        return L"not xml";
    xml::pnode const element = document >> xml::node(_bstr_t(path.c_str()));
    if (!element.valid())
        return L"-";
    xml::pnode const attribute = element >> xml::attribute(name);
    return attribute.valid() ? attribute.get_text().wstr() : L"";
}

std::wstring State(std::wstring const& session)
{
    return L"<State session=\"" + session +
           L"\" lock=\"true\" lockReason=\"4\" functionCheck=\"true\" vantorel=\"true\" alarmFilter=\"false\"/>";
}

std::wstring Report(std::wstring const& parts)
{
    return L"<PutZemConfiguration><ZemConfiguration><ZemObjects><ZemObject class=\"Service\" type=\"Vantorel\" "
           L"hostName=\"ALPHA\\PC7\">" +
           parts + L"</ZemObject></ZemObjects></ZemConfiguration></PutZemConfiguration>";
}

// A report as its sender writes it: from the client's address, about the
// source, on the client's session, with files below C:\out.
SmartPtr<messaging::IMessage> Compose(Rix::CObjectKey const& from, qe::CGuid const& session,
                                      Rix::CObjectKey const& source, CWorkflowHost& to, std::wstring const& body,
                                      std::vector<std::pair<std::wstring, std::wstring>> const& files = {})
{
    SmartPtr<messaging::IMessage> const request = messaging::CreateMessage(0, L"PutZemConfiguration", body);
    auto& known = request->GetHeaders()->GetWellKnownHeaders();
    known.SetFrom(network::CEndpointAddress(
        network::CEndpointComponent(Rix::GetClassValue(from), from.GetObjectType().GetTypeValue(), L"client",
                                    from.GetInstanceID()),
        network::CEndpointPort(L"ZemClient", 443, L""), L""));
    known.SetTo(network::CEndpointAddress(
        network::CEndpointComponent(L"Server", L"Vantorel", to.HostName(), to.SelfKey().GetInstanceID()),
        network::CEndpointPort(L"Halcyra", 443, L""), L""));
    known.SetMessageID(qe::CGuid().toString());
    known.SetSessionID(session.toString());
    request->GetHeaders()->Add(messaging::HeaderKey(L"Source", messaging::EnvelopeNamespace),
                               _value_t(SmartPtr<network::CEndpointAddress>(new network::CEndpointAddress(
                                   network::CEndpointComponent(Rix::GetClassValue(source), L"Vantorel", L"reported",
                                                               source.GetInstanceID())))));
    for (auto const& [name, path] : files)
        request->GetAttachments().Add(name,
                                      SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(path)));
    return request;
}

// One server with a private slapd, two of its agents and two monitoring
// consoles on the real messaging side; the first agent is known here
// through a federation gateway that only the first console subscribed to.
class PutZemConfigurationSchema : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_domain = m_host.DomainSid();
        m_front = std::make_unique<CZempFront>(m_host);
        std::wstring const self = m_host.SelfKey().GetInstanceID();
        yarrick_test::SeedDirectory seed = halcyra_test::ServerSeed(kPutSecurityDomain);
        unsigned guid = 101;
        for (std::wstring const rid : {L"1007", L"1008"}) {
            std::wstring const sid = m_domain + L"-" + rid;
            seed.computers.push_back({"cn=PC" + Narrow(rid) + ",cn=Computers,dc=alpha,dc=test", sid,
                                      yarrick_test::Guid(guid++), "pc" + Narrow(rid) + ".alpha.test", 4096, "", {}});
            seed.records.push_back({false, kPutSecurityDomain, sid, self, 20 + guid});
        }
        char pattern[] = "/tmp/put-report.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_slapd = halcyra_test::StartSeededSlapd(seed, m_folder);
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kPutDirectoryHost, kDirectoryPort, WideAscii(m_slapd->Ldapi())));
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            halcyra_test::ServiceLocatorOf(m_host), false, kPutDirectoryHost, 0, 0, kDirectoryPort, 0,
            L"DC={" + kPutSecurityDomain + L"},DC=Vantorel-GC"));
        m_host.Runtime().AddService(qe::TypeInfo(typeid(VelixServer::IYarrickService)),
                                    SmartPtr<qe::IService>(m_directory));

        for (std::wstring const rid : {L"1007", L"1008"}) {
            std::wstring const sid = m_domain + L"-" + rid;
            Rix::CObjectKey const key = m_host.AddAgent(sid, L"pc" + rid + L".alpha.test");
            SmartPtr<VelixServer::CZemService> const agent(m_host.Model()->Select(key));
            agent->SetMajorVersion(8);
            agent->SetMinorVersion(2);
            agent->SetSecurityDomainId(kPutSecurityDomain);
            m_agents.push_back(std::make_unique<CTestAgent>(*m_front, m_board, key, CTestAgent::Kind::Answers));
            // Its session as its opening leaves it: the right to report.
            SmartPtr<VelixServer::CSession> const session(m_host.Model()->Select(
                Rix::MakeObjectKey(L"Session", L"Logic", m_agents.back()->Session().toString())));
            session->SetAccessMask(0x80);
            session->SetUserSid(sid);
        }
        Agent(0)->SetGateway(L"gateway-1");
        m_consoles.push_back(std::make_unique<CTestConsole>(*m_front, m_board, m_domain + L"-500"));
        m_consoles.push_back(std::make_unique<CTestConsole>(*m_front, m_board, m_domain + L"-501"));
        SmartPtr<VelixServer::CSession>(m_host.Model()->Select(
                                            Rix::MakeObjectKey(L"Session", L"Logic", m_consoles[0]->Id())))
            ->AddGateway(L"gateway-1");
        fs::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    }

    void TearDown() override
    {
        if (HasFailure() && std::getenv("PUT_REPORT_TRACES"))
            for (std::string const& line : m_host.TraceLines())
                std::cerr << line << "\n";
        m_front->Dispose();
        m_consoles.clear();
        m_agents.clear();
        m_front.reset();
        m_slapd.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    SmartPtr<VelixServer::CZemService> Agent(std::size_t index)
    {
        return SmartPtr<VelixServer::CZemService>(m_host.Model()->Select(m_agents[index]->Key()));
    }
    std::wstring File(std::wstring const& name, std::wstring const& text)
    {
        std::wstring const path = L"C:\\out\\" + name;
        std::ofstream(platform::HostPathFromWindows(path), std::ios::binary) << Narrow(text);
        return path;
    }

    // Sends the report on the session; the reply and the instance's end,
    // once every file the report brought is gone again.
    struct Sent {
        SmartPtr<messaging::IMessage> reply;
        InstanceEnd end;
        bool filesGone = false;
    };
    Sent Send(SmartPtr<messaging::IMessage> const& request, qe::CGuid const& session)
    {
        std::set<std::string> const before = Arrivals();
        Sent sent;
        EXPECT_EQ(0u, m_front->Request(session, m_front->Encode(request), sent.reply));
        sent.end = m_host.WaitRequestEnd(request->GetHeaders()->GetWellKnownHeaders().GetMessageID());
        m_host.WaitNoTaskContexts();
        sent.filesGone = WaitUntil([&] {
            std::set<std::string> const now = Arrivals();
            return std::includes(before.begin(), before.end(), now.begin(), now.end());
        });
        return sent;
    }
    static std::wstring ActionOf(SmartPtr<messaging::IMessage> const& message)
    {
        return message ? message->GetHeaders()->GetWellKnownHeaders().GetAction() : L"(none)";
    }

    // What the client registry holds of the agent.
    VelixServer::IClientInfoService::CClientInfo Registered(Rix::CObjectKey const& key)
    {
        SmartPtr<VelixServer::IClientInfoService> const clients(
            m_host.Locator()->Get(typeid(VelixServer::IClientInfoService)));
        for (auto const& [id, info] : clients->GetClients(L"Service", L"Vantorel"))
            if (id.id == key.GetInstanceID())
                return info;
        return {};
    }

    std::vector<CAgentBoard::Arrival> ArrivalsAt(std::wstring const& console)
    {
        std::vector<CAgentBoard::Arrival> found;
        for (CAgentBoard::Arrival const& arrival : m_board.Arrivals())
            if (arrival.agent == console)
                found.push_back(arrival);
        return found;
    }

    CWorkflowHost m_host;
    std::wstring m_domain;
    std::unique_ptr<CZempFront> m_front;
    CAgentBoard m_board;
    std::vector<std::unique_ptr<CTestAgent>> m_agents;
    std::vector<std::unique_ptr<CTestConsole>> m_consoles;
    std::string m_folder;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
};

// An agent's own report: answered at once, merged into the model, recorded
// in the client registry (its product, patches, subsystems and policies) and
// in the directory store (its new version), passed to the consoles with this
// server's markers, except a console that did not subscribe to the gateway
// the agent is known through, and its files are gone afterwards. This
// server has no parent: nothing goes further.
TEST_F(PutZemConfigurationSchema, AnAgentsOwnReportIsMergedRecordedAndPassedToTheConsoles)
{
    std::wstring const policies = File(L"policies.xml", L"<ZemConfiguration><Policies type=\"Basic\"><Rule id=\"1\"/>"
                                                        L"</Policies></ZemConfiguration>");
    std::wstring const parts =
        State(L"on") +
        L"<SecuritySubsystemInfo><SecuritySubsystem name=\"AV\"/></SecuritySubsystemInfo>"
        L"<Version build=\"12\" version=\"524291\" versionFlags=\"0\" productFlags=\"2\" productType=\"256\"/>"
        L"<Patches><Patch><Version>524291</Version><Build>7</Build><Description>fix</Description></Patch></Patches>"
        L"<Policies><Reference type=\"Basic\">pol</Reference></Policies>"
        L"<HWChangeConfiguration value=\"disk added\"/>";
    Sent const sent = Send(Compose(m_agents[0]->Key(), m_agents[0]->Session(), m_agents[0]->Key(), m_host,
                                   Report(parts), {{L"pol", policies}}),
                           m_agents[0]->Session());
    ASSERT_TRUE(sent.reply);
    EXPECT_EQ(L"PutZemConfiguration.Response", ActionOf(sent.reply)) << Narrow(sent.reply->GetBody());
    EXPECT_TRUE(sent.end.ended && !sent.end.terminated) << Narrow(sent.end.description);
    EXPECT_TRUE(sent.filesGone);

    SmartPtr<VelixServer::CZemService> const agent = Agent(0);
    {
        TLock const lock(*agent);
        EXPECT_EQ(1u, agent->GetState()->m_value.m_session);
        EXPECT_EQ(4u, agent->GetState()->m_value.m_lockReason);
        EXPECT_EQ(1u, agent->GetState()->m_marker);
        EXPECT_EQ(L"disk added", agent->GetHWConfigurationChange()->m_value);
        EXPECT_EQ(12u, agent->GetProductInfo()->m_build);
    }
    // The registry, read back from the database.
    VelixServer::IClientInfoService::CClientInfo const registered = Registered(agent->GetKey());
    EXPECT_EQ(12u, registered.build);
    EXPECT_EQ(2u, registered.productFlags);
    EXPECT_NE(std::wstring::npos, registered.patchesXml.find(L"fix"));
    ASSERT_EQ(1u, registered.policies.size());
    EXPECT_EQ(L"Basic", registered.policies[0].first);
    EXPECT_EQ(L"<Policies type=\"Basic\"><Rule id=\"1\"/></Policies>", registered.policies[0].second);
    ASSERT_EQ(1u, registered.subsystems.size());
    EXPECT_EQ(L"AV", registered.subsystems[0].name);
    // The directory store took the new version.
    Yarrick2::CServiceInfo const record =
        m_directory->GetStore()->GetService(Yarrick2::CServiceId(agent->GetKey().GetInstanceID()));
    EXPECT_EQ(8u, record.majorVersion);
    EXPECT_EQ(3u, record.minorVersion);

    // The subscribed console hears the report with this server's markers and
    // the name it knows the computer by; the other one does not.
    std::wstring const subscribed = m_consoles[0]->Id(), other = m_consoles[1]->Id();
    ASSERT_TRUE(WaitUntil([&] { return !ArrivalsAt(subscribed).empty(); }));
    CAgentBoard::Arrival const heard = ArrivalsAt(subscribed).front();
    EXPECT_EQ(L"PutZemConfiguration", heard.action);
    EXPECT_EQ(L"1", Attribute(heard.body, kObject + L"/State", L"timeMarker")) << Narrow(heard.body);
    EXPECT_EQ(L"pc1007.alpha.test", Attribute(heard.body, kObject, L"hostName"));

    // A report of the other agent, which no gateway hides, reaches both; the
    // console left out before hears this one first.
    Sent const second = Send(Compose(m_agents[1]->Key(), m_agents[1]->Session(), m_agents[1]->Key(), m_host,
                                     Report(State(L"off"))),
                             m_agents[1]->Session());
    EXPECT_EQ(L"PutZemConfiguration.Response", ActionOf(second.reply));
    ASSERT_TRUE(WaitUntil([&] { return !ArrivalsAt(other).empty() && ArrivalsAt(subscribed).size() == 2; }));
    EXPECT_EQ(L"off", Attribute(ArrivalsAt(other).front().body, kObject + L"/State", L"session"));
    EXPECT_EQ(1u, ArrivalsAt(other).size());
    EXPECT_EQ(0u, m_host.TraceCount("[VelixServer::CSendMessage2ParentServerActivity::Execute]"));
}

// Refused reports: an agent the model does not know, relayed by a child
// server, joins this server's ghost-agent set; an agent speaking for another
// changes neither; a policy attachment that is not XML fails the merge.
// Each is answered with the failure, nothing reaches a console, and the
// files go all the same.
TEST_F(PutZemConfigurationSchema, RefusedReportsAreAnsweredWithTheFailureAndTheirFilesGo)
{
    Rix::CObjectKey const child = m_host.AddChildServer(m_domain + L"-1200", L"child.alpha.test");
    qe::CGuid const childSession = m_front->OpenSession(L"Server", child.GetInstanceID(), child.GetInstanceID());
    m_host.AddSession(child, childSession.toString());
    SmartPtr<VelixServer::CSession> const opened(
        m_host.Model()->Select(Rix::MakeObjectKey(L"Session", L"Logic", childSession.toString())));
    opened->SetAccessMask(0x80);
    opened->SetUserSid(child.GetInstanceID());
    Rix::CObjectKey const unknown = Rix::MakeObjectKey(L"Service", L"Vantorel", m_domain + L"-1999");
    SmartPtr<VelixServer::CHalcyra> const self(m_host.Model()->Select(m_host.SelfKey()));

    struct Case {
        char const* what;
        Rix::CObjectKey from;
        qe::CGuid session;
        Rix::CObjectKey source;
        std::wstring parts;
        bool ghost;
        std::wstring says; // in the failure the sender is answered with
    } const cases[] = {
        {"an unknown agent relayed by a child", child, childSession, unknown, State(L"on"), true,
         L"is not known to this server"},
        {"an agent speaking for another", m_agents[1]->Key(), m_agents[1]->Session(), m_agents[0]->Key(),
         State(L"on"), false, L"does not stand for"},
        {"a policy attachment that is not XML", m_agents[0]->Key(), m_agents[0]->Session(), m_agents[0]->Key(),
         L"<Policies><Reference type=\"Basic\">pol</Reference></Policies>", false, L"not a valid XML document"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        self->ClearGhostServices();
        std::size_t const heard = m_board.Arrivals().size();
        Sent const sent = Send(Compose(c.from, c.session, c.source, m_host, Report(c.parts),
                                       {{L"pol", File(L"broken.xml", L"<ZemConfiguration>")}}),
                               c.session);
        ASSERT_TRUE(sent.reply);
        EXPECT_EQ(L"Exception", ActionOf(sent.reply));
        EXPECT_NE(std::wstring::npos, sent.reply->GetBody().find(c.says)) << Narrow(sent.reply->GetBody());
        EXPECT_TRUE(sent.end.ended && !sent.end.terminated) << Narrow(sent.end.description);
        EXPECT_TRUE(sent.filesGone);
        EXPECT_EQ(c.ghost, self->IsGhostService(unknown.GetInstanceID()));
        EXPECT_EQ(0u, Agent(0)->GetState() ? Agent(0)->GetState()->m_value.m_session : 0u);
        EXPECT_EQ(heard, m_board.Arrivals().size()) << "no console hears a refused report";
    }
}

// Three servers in one process, each child linked to its parent both ways,
// and an agent of the bottom server that the servers above know below it.
class PutZemConfigurationChain : public ::testing::Test {
protected:
    PutZemConfigurationChain()
    {
        m_hosts[Top] = std::make_unique<CWorkflowHost>();
        m_domain = m_hosts[Top]->DomainSid();
        HostOptions middle;
        middle.parent = m_hosts[Top].get();
        middle.computerSid = m_domain + L"-1200";
        m_hosts[Middle] = std::make_unique<CWorkflowHost>(middle);
        HostOptions bottom;
        bottom.parent = m_hosts[Middle].get();
        bottom.computerSid = m_domain + L"-1300";
        m_hosts[Bottom] = std::make_unique<CWorkflowHost>(bottom);
        for (auto& host : m_hosts)
            m_fronts.push_back(std::make_unique<CZempFront>(*host));
        m_links.push_back(std::make_unique<CServerLink>(*m_fronts[Top], Host(Middle), true));
        m_links.push_back(std::make_unique<CServerLink>(*m_fronts[Middle], Host(Bottom), true));
        std::wstring const sid = m_domain + L"-2001";
        Rix::CObjectKey const key = Host(Bottom).AddAgent(sid, L"pc1.alpha.test");
        for (Level above : {Middle, Top})
            Host(above).AddAgentUnder(Host(Bottom).SelfKey(), sid, L"pc1.alpha.test");
        m_agent = std::make_unique<CTestAgent>(*m_fronts[Bottom], m_board, key, CTestAgent::Kind::Answers);
        SmartPtr<VelixServer::CSession> const session(Host(Bottom).Model()->Select(
            Rix::MakeObjectKey(L"Session", L"Logic", m_agent->Session().toString())));
        session->SetAccessMask(0x80);
        session->SetUserSid(sid);
    }
    ~PutZemConfigurationChain() override
    {
        if (HasFailure() && std::getenv("PUT_REPORT_TRACES"))
            for (int level : {Top, Middle, Bottom})
                for (std::string const& line : Host(static_cast<Level>(level)).TraceLines())
                    std::cerr << "[" << level << "] " << line << "\n";
        for (auto& front : m_fronts)
            front->Dispose();
        m_agent.reset();
        m_links.clear();
        m_fronts.clear();
        m_hosts[Bottom].reset();
        m_hosts[Middle].reset();
        m_hosts[Top].reset();
    }

    CWorkflowHost& Host(Level level) { return *m_hosts[level]; }
    SmartPtr<VelixServer::CZemService> AgentAt(Level level)
    {
        return SmartPtr<VelixServer::CZemService>(Host(level).Model()->Select(m_agent->Key()));
    }
    // The end of the instance on the level whose request was the agent's
    // report stamped with the marker.
    bool Arrived(Level level, ULONG marker, InstanceEnd* found = nullptr)
    {
        for (InstanceEnd const& end : Host(level).RequestEnds()) {
            auto const message = end.outputs.find(L"Message");
            if (message == end.outputs.end())
                continue;
            auto const request = value_cast<SmartPtr<messaging::IMessage>>(message->second);
            if (request && ActionOf(request) == L"PutZemConfiguration" &&
                Attribute(request->GetBody(), kObject + L"/State", L"timeMarker") == std::to_wstring(marker)) {
                if (found)
                    *found = end;
                return true;
            }
        }
        return false;
    }
    static std::wstring ActionOf(SmartPtr<messaging::IMessage> const& message)
    {
        return message->GetHeaders()->GetWellKnownHeaders().GetAction();
    }

    std::wstring m_domain;
    std::unique_ptr<CWorkflowHost> m_hosts[3];
    std::vector<std::unique_ptr<CZempFront>> m_fronts;
    std::vector<std::unique_ptr<CServerLink>> m_links;
    CAgentBoard m_board;
    std::unique_ptr<CTestAgent> m_agent;
};

// Each report climbs both levels as the agent's ("Source" kept), relayed:
// the servers above take the state under the bottom server's marker, and
// an older marker than the one they hold is not taken.
TEST_F(PutZemConfigurationChain, AReportClimbsTheChainWithTheBottomServersMarkers)
{
    fs::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    std::set<std::string> const before = Arrivals();
    // The levels above hold the state the bottom's next report will carry:
    // that report is held back there, the later ones are taken.
    SmartPtr<VelixServer::CZemService::MarkedState const> const held = AgentAt(Bottom)->GetState();
    ULONG const first = (held ? held->m_marker : 0) + 1;
    for (Level above : {Middle, Top})
        AgentAt(above)->SetState(VelixServer::CZemService::CState{}, first, VelixServer::CZemService::SenderMarker);
    struct Case {
        std::wstring session;
        ULONG aboveSession;
    } const cases[] = {{L"on", 0}, {L"off", 0}, {L"on", 1}};
    ULONG marker = first;
    for (Case const& c : cases) {
        SCOPED_TRACE(Narrow(c.session) + " " + std::to_string(marker));
        std::wstring const policies = L"C:\\out\\policies" + std::to_wstring(marker) + L".xml";
        std::ofstream(platform::HostPathFromWindows(policies))
            << "<ZemConfiguration><Policies type=\"Basic\"><Rule/></Policies></ZemConfiguration>";
        SmartPtr<messaging::IMessage> const request =
            Compose(m_agent->Key(), m_agent->Session(), m_agent->Key(), Host(Bottom),
                    Report(State(c.session) + L"<Policies><Reference type=\"Basic\">pol</Reference></Policies>"),
                    {{L"pol", policies}});
        SmartPtr<messaging::IMessage> reply;
        ASSERT_EQ(0u, m_fronts[Bottom]->Request(m_agent->Session(), m_fronts[Bottom]->Encode(request), reply));
        ASSERT_TRUE(reply);
        EXPECT_EQ(L"PutZemConfiguration.Response", ActionOf(reply));
        EXPECT_EQ(marker, AgentAt(Bottom)->GetState()->m_marker);
        for (Level level : {Middle, Top}) {
            InstanceEnd up;
            ASSERT_TRUE(WaitUntil([&] { return Arrived(level, marker, &up); })) << level;
            EXPECT_TRUE(up.ended && !up.terminated) << Narrow(up.description);
            auto const relayed = value_cast<SmartPtr<messaging::IMessage>>(up.outputs.at(L"Message"));
            auto const source = relayed->GetHeaders()->FindHeader(
                messaging::HeaderKey(L"Source", messaging::EnvelopeNamespace));
            ASSERT_TRUE(source);
            // The policy attachment went up with it, though the level below
            // deleted its own copy as its instance ended.
            ASSERT_EQ(1u, relayed->GetAttachments().GetCount());
            EXPECT_EQ(L"pol", relayed->GetAttachments().GetAt(0).GetName());
            EXPECT_EQ(m_agent->Sid(), value_cast<SmartPtr<network::CEndpointAddress const>>(source->GetValue())
                                          ->GetComponent()
                                          .GetID());
            SmartPtr<VelixServer::CZemService> const agent = AgentAt(level);
            TLock const lock(*agent);
            EXPECT_EQ(marker, agent->GetState()->m_marker) << level;
            EXPECT_EQ(c.aboveSession, agent->GetState()->m_value.m_session) << level;
        }
        ++marker;
    }
    for (auto& host : m_hosts)
        host->WaitNoTaskContexts();
    EXPECT_TRUE(WaitUntil([&] {
        std::set<std::string> const now = Arrivals();
        return std::includes(before.begin(), before.end(), now.begin(), now.end());
    })) << "every level's copy of the report is gone";
}

} // namespace
