// What the consoles learn of the state of things, through the server's own
// schemas on the workflow test host. Service information through a chain of
// three servers in one process (top, middle, bottom) over the real messaging
// side: an agent of the top answers directly, an agent of the bottom through
// two forwards, each server relaying the answer unchanged and only the
// agent's own server journaling; an agent nobody knows gets the exception
// reply; the agents, the links and the console answer on threads of their
// own. The dashboard's widgets from the real dashboard service over the
// journal's database, in request order. The database-state notice posted
// to a monitoring console's long poll, and sent to nobody without one.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dorvel/connection_manager.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "qe/guid.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/dashboard_service.h"
#include "saffen/rix_service.h"
#include "support/chain/relay_net.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"

namespace {

using halcyra_test::CAgentBoard;
using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CServerLink;
using halcyra_test::CTestAgent;
using halcyra_test::CTestConsole;
using halcyra_test::CWorkflowHost;
using halcyra_test::CZempFront;
using halcyra_test::HostOptions;
using halcyra_test::Narrow;
using enum halcyra_test::Level;

std::wstring const kInfoConsoleId = L"{C0C0C0C0-0000-4000-8000-0000000000a0}";

// "event|template|result" of the journal's service-information entries of
// every session, in order.
std::string InfoEntries(CWorkflowHost const& host)
{
    return host.Psql("select coalesce(string_agg(a.actioncode || '|' || a.templatecode || '|' || a.resultcode, ','"
                     " order by a.sessionactionid), '') from dbo.sessionaction a where a.actioncode in (300, 301)");
}

// ---- service information

class ServiceInfoChain : public ::testing::Test {
protected:
    ServiceInfoChain()
    {
        m_hosts[Top] = std::make_unique<CWorkflowHost>();
        m_domain = m_hosts[Top]->DomainSid();
        HostOptions middle;
        middle.parent = m_hosts[Top].get();
        middle.computerSid = m_domain + L"-1250";
        m_hosts[Middle] = std::make_unique<CWorkflowHost>(middle);
        HostOptions bottom;
        bottom.parent = m_hosts[Middle].get();
        bottom.computerSid = m_domain + L"-1350";
        m_hosts[Bottom] = std::make_unique<CWorkflowHost>(bottom);
        for (auto& host : m_hosts)
            m_fronts.push_back(std::make_unique<CZempFront>(*host));
        m_links.push_back(std::make_unique<CServerLink>(*m_fronts[Top], Host(Middle)));
        m_links.push_back(std::make_unique<CServerLink>(*m_fronts[Middle], Host(Bottom)));

        m_console = Host(Top).AddConsole(L"TamselConfiguration", kInfoConsoleId);
        m_session = qe::CGuid::Generate()->toString();
        Host(Top).AddSession(m_console, m_session);
        SmartPtr<VelixServer::CSession> const session(
            Host(Top).Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", m_session)));
        session->SetAccessMask(0);
        session->SetUserName(L"ALPHA\\viewer");
        session->SetUserSid(m_domain + L"-1105");
    }

    ~ServiceInfoChain() override
    {
        for (auto& front : m_fronts)
            front->Dispose();
        m_agents.clear();
        m_links.clear();
        m_fronts.clear();
        m_hosts[Bottom].reset();
        m_hosts[Middle].reset();
        m_hosts[Top].reset();
    }

    CWorkflowHost& Host(halcyra_test::Level level) { return *m_hosts[level]; }

    // An agent served by that level's server, known to every server above;
    // its answer names it and carries a header of its own, and what it was
    // asked with is kept.
    CTestAgent& Agent(halcyra_test::Level level)
    {
        std::wstring const sid = m_domain + L"-" + std::to_wstring(2400 + m_agents.size());
        std::wstring const name = L"pc" + std::to_wstring(2400 + m_agents.size()) + L".alpha.test";
        Rix::CObjectKey const key = Host(level).AddAgent(sid, name);
        for (int above = level - 1; above >= Top; --above)
            Host(static_cast<halcyra_test::Level>(above)).AddAgentUnder(Host(level).SelfKey(), sid, name);
        CTestAgent::Answerer answerer = [this, sid](velix::messaging::IMessage& request) {
            {
                std::lock_guard lock(m_asked);
                std::set<std::wstring>& names = m_askedHeaders[sid];
                SmartPtr<qe::IEnumerator<SmartPtr<velix::messaging::IMessageHeader>>> const headers =
                    request.GetHeaders()->GetEnumerator();
                while (headers->MoveNext())
                    names.insert(headers->GetCurrent()->GetName());
            }
            SmartPtr<velix::messaging::IMessage> const answer = velix::messaging::CreateMessage(
                0, L"GetServiceInfo.Response",
                L"<GetServiceInfo.Response><Services agent=\"" + sid + L"\" n=\"3\"/></GetServiceInfo.Response>");
            answer->GetHeaders()->Add(velix::messaging::HeaderKey(L"AgentOwn", L"urn:test"), _value_t(std::wstring(L"x")));
            return answer;
        };
        m_agents.push_back(
            std::make_unique<CTestAgent>(*m_fronts[level], m_board, key, CTestAgent::Kind::Answers, std::move(answerer)));
        return *m_agents.back();
    }

    std::set<std::wstring> AskedHeaders(std::wstring const& sid)
    {
        std::lock_guard lock(m_asked);
        return m_askedHeaders[sid];
    }

    ClientReply Ask(std::wstring const& sid)
    {
        ClientRequest request;
        request.action = L"GetServiceInfo";
        request.sessionId = m_session;
        request.fromClass = L"Console";
        request.fromType = L"TamselConfiguration";
        request.fromName = L"CONSOLE-3";
        request.fromId = kInfoConsoleId;
        request.userSid = m_domain + L"-1105";
        request.userName = L"ALPHA\\viewer";
        request.headers = {{L"ConsoleOwn", L"the console's own"}};
        request.body = L"<GetServiceInfo><Agent class=\"Service\" type=\"Vantorel\" CSID=\"" + sid + L"\"/></GetServiceInfo>";
        std::wstring const id = Host(Top).Send(request);
        ClientReply const reply = Host(Top).WaitReply(id);
        halcyra_test::InstanceEnd const end = Host(Top).WaitRequestEnd(id);
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
        for (auto& host : m_hosts)
            host->WaitNoTaskContexts();
        return reply;
    }

    std::array<std::unique_ptr<CWorkflowHost>, 3> m_hosts;
    std::vector<std::unique_ptr<CZempFront>> m_fronts;
    std::vector<std::unique_ptr<CServerLink>> m_links;
    std::vector<std::unique_ptr<CTestAgent>> m_agents;
    CAgentBoard m_board;
    std::wstring m_domain;
    std::wstring m_session;
    Rix::CObjectKey m_console = Rix::g_NullKey;
    std::mutex m_asked;
    std::map<std::wstring, std::set<std::wstring>> m_askedHeaders;
};

TEST_F(ServiceInfoChain, AnAgentHereOrTwoLevelsDownAnswersThroughItsOwnServerAndAnUnknownOneGetsTheException)
{
    CTestAgent const& here = Agent(Top);
    CTestAgent const& below = Agent(Bottom);
    std::wstring const agentsBody = L"<Services agent=\"";

    // Here: the top asks its agent without the console's headers and
    // answers with the agent's reply without the agent's.
    ClientReply const direct = Ask(here.Sid());
    ASSERT_TRUE(direct.answered);
    EXPECT_EQ(L"GetServiceInfo.Response", direct.action) << Narrow(direct.body);
    EXPECT_NE(std::wstring::npos, direct.body.find(agentsBody + here.Sid() + L"\"")) << Narrow(direct.body);
    EXPECT_EQ(std::string::npos, direct.envelope.find("AgentOwn")) << direct.envelope;
    for (std::wstring const& name : AskedHeaders(here.Sid())) {
        EXPECT_TRUE(name.find(L"ConsoleOwn") == std::wstring::npos && name != L"vq:UserSid" && name != L"vq:UserName")
            << Narrow(name);
    }
    EXPECT_EQ("300|860|0", InfoEntries(Host(Top)));
    EXPECT_TRUE(m_links[0]->PassedDown().empty());

    // Two levels down: each server forwards to its child on the path with
    // the console's user and nothing else of the console's, the bottom asks
    // its agent, and the answer comes back up unchanged.
    ClientReply const relayed = Ask(below.Sid());
    ASSERT_TRUE(relayed.answered);
    EXPECT_EQ(L"GetServiceInfo.Response", relayed.action) << Narrow(relayed.body);
    EXPECT_NE(std::wstring::npos, relayed.body.find(agentsBody + below.Sid() + L"\"")) << Narrow(relayed.body);
    for (auto const& link : m_links) {
        std::vector<CServerLink::Passed> const passed = link->PassedDown();
        ASSERT_EQ(1u, passed.size());
        EXPECT_EQ(L"GetServiceInfo", passed[0].action);
        EXPECT_EQ((std::set<std::wstring>{L"vq:UserSid", L"vq:UserName"}), passed[0].headers);
        EXPECT_EQ(relayed.body, passed[0].replyBody);
        EXPECT_EQ(L"GetServiceInfo.Response", passed[0].replyAction);
    }
    EXPECT_EQ("300|860|0", InfoEntries(Host(Top)));
    EXPECT_EQ("", InfoEntries(Host(Middle)));
    EXPECT_EQ("300|860|0", InfoEntries(Host(Bottom)));
    // The bottom's entry names its agent.
    EXPECT_EQ(Narrow(below.Sid()) + "|Vantorel|Service",
              Host(Bottom).Psql("select array_to_string(array(select p::text from unnest(xpath('/ps/p/@v', "
                                "a.actionparameters::xml)) p offset 5 limit 3), '|') from dbo.sessionaction a "
                                "where a.actioncode = 300"));

    // Nobody's agent: the exception reply, the failure journaled here,
    // nothing forwarded.
    ClientReply const unknown = Ask(m_domain + L"-2999");
    ASSERT_TRUE(unknown.answered);
    EXPECT_EQ(L"Exception", unknown.action) << Narrow(unknown.body);
    EXPECT_EQ("300|860|0,301|861|1", InfoEntries(Host(Top)));
    EXPECT_EQ(1u, m_links[0]->PassedDown().size());
}

// ---- the dashboard and the database-state notice

std::wstring const kDashboardConsoleId = L"{C0C0C0C0-0000-4000-8000-0000000000a1}";

class DashboardAndDbState : public ::testing::Test {
protected:
    DashboardAndDbState()
    {
        // The server's start-up adds the dashboard over its model and its
        // database; the host leaves it to the tests that ask for one.
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        SmartPtr<VelixServer::IRixService> const model(
            VelixServer::CActivityHelper::GetService(provider, typeid(VelixServer::IRixService)));
        SmartPtr<Dorvel::IDBConnectionManagerService> const pool(
            VelixServer::CActivityHelper::GetService(provider, typeid(Dorvel::IDBConnectionManagerService)));
        m_host.Runtime().AddService(typeid(VelixServer::IDashboardService),
                                    SmartPtr<qe::IService>(new VelixServer::CDashboardService(model, pool, m_host.SelfKey())));
    }

    ~DashboardAndDbState() override
    {
        // Held polls end with the front; then the console's thread goes.
        if (m_front)
            m_front->Dispose();
        m_monitor.reset();
        m_front.reset();
    }

    ClientReply Dashboard(std::wstring const& widgets)
    {
        if (m_session.empty()) {
            m_host.AddSession(m_host.AddConsole(L"TamselMonitoring", kDashboardConsoleId),
                              m_session = qe::CGuid::Generate()->toString());
        }
        ClientRequest request;
        request.action = L"GetDashboardStatistics";
        request.sessionId = m_session;
        request.fromClass = L"Console";
        request.fromType = L"TamselMonitoring";
        request.fromName = L"CONSOLE-4";
        request.fromId = kDashboardConsoleId;
        request.body = L"<GetDashboardStatistics>" + widgets + L"</GetDashboardStatistics>";
        std::wstring const id = m_host.Send(request);
        ClientReply const reply = m_host.WaitReply(id);
        halcyra_test::InstanceEnd const end = m_host.WaitRequestEnd(id);
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
        return reply;
    }

    static std::wstring Widget(std::wstring const& type, std::wstring const& kinds, bool period = true)
    {
        return L"<Widget><Type>" + type + L"</Type><ResponseType>" + kinds + L"</ResponseType>" +
               (period ? L"<Period><Begin>2026-01-01T00:00:00</Begin><Count>4</Count><Step>3600</Step>"
                         L"<SourceCount>2</SourceCount></Period>"
                       : L"") +
               L"</Widget>";
    }

    CWorkflowHost m_host;
    std::wstring m_session;
    CAgentBoard m_board;
    std::unique_ptr<CZempFront> m_front;
    std::unique_ptr<CTestConsole> m_monitor;
};

TEST_F(DashboardAndDbState, WidgetsComeBackInRequestOrderWithTheKindsInTheirOwnOrder)
{
    struct Case {
        char const* name;
        std::wstring widgets;
        // Type and ResponseType of each widget of the reply; none for the
        // exception reply.
        std::vector<std::pair<std::wstring, std::wstring>> expected;
        bool fails = false;
    };
    std::vector<Case> const cases = {
        {"two in order",
         L"<Widgets>" + Widget(L"UnconfirmedAlerts", L"list ; value") + Widget(L"Alerts", L"all") + L"</Widgets>",
         {{L"UnconfirmedAlerts", L"value;list"}, {L"Alerts", L"value;sequence;list"}}},
        {"an unknown kind is passed over", L"<Widgets>" + Widget(L"CriticalAlerts", L"sequence;chart") + L"</Widgets>",
         {{L"CriticalAlerts", L"sequence"}}},
        {"none", L"<Widgets/>", {}},
        {"one without its period", L"<Widgets>" + Widget(L"Alerts", L"value") + Widget(L"Alerts", L"value", false) +
                                       L"</Widgets>",
         {}, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ClientReply const reply = Dashboard(c.widgets);
        ASSERT_TRUE(reply.answered);
        if (c.fails) {
            EXPECT_EQ(L"Exception", reply.action) << Narrow(reply.body);
            continue;
        }
        EXPECT_EQ(L"GetDashboardStatistics.Response", reply.action) << Narrow(reply.body);
        xml::pdocument body;
        ASSERT_TRUE(body.put_xml_text(reply.body)) << Narrow(reply.body);
        ASSERT_TRUE(body.get_node(L"/GetDashboardStatistics.Response/Widgets").valid()) << Narrow(reply.body);
        xml::pnodelist const widgets = body >> xml::nodelist(L"/GetDashboardStatistics.Response/Widgets/Widget");
        std::vector<std::pair<std::wstring, std::wstring>> got;
        for (LONG i = 0; i < widgets.length(); ++i) {
            got.emplace_back(widgets.item(i).get_checked_node(L"Type").get_text().wstr(),
                             widgets.item(i).get_checked_node(L"ResponseType").get_text().wstr());
            EXPECT_EQ(L"4", widgets.item(i).get_checked_node(L"Period/Count").get_text().wstr());
            EXPECT_TRUE(widgets.item(i).get_node(L"Data").valid()) << Narrow(reply.body);
        }
        EXPECT_EQ(c.expected, got);
        // No alert is stored: a value asked for counts none.
        if (!c.expected.empty() && c.expected[0].second.find(L"value") == 0) {
            EXPECT_EQ(L"0", widgets.item(0).get_checked_node(L"Data/MainRow/Value").get_text().wstr()) << Narrow(reply.body);
        }
    }
}

TEST_F(DashboardAndDbState, TheDatabaseStateGoesToAMonitoringConsoleAndWithoutOneToNobody)
{
    // No console: the notice is built and goes nowhere.
    _GUID const alone = m_host.StartInternalCommand(L"NotifyDbState", {});
    halcyra_test::InstanceEnd const quiet = m_host.WaitInstanceEnd(alone);
    EXPECT_TRUE(quiet.ended && !quiet.terminated) << Narrow(quiet.description);
    EXPECT_EQ(0u, m_host.TraceCount("[VelixServer::CGetDbStateActivity::Execute] "));

    m_front = std::make_unique<CZempFront>(m_host);
    m_monitor = std::make_unique<CTestConsole>(*m_front, m_board, m_host.DomainSid() + L"-500");
    _GUID const told = m_host.StartInternalCommand(L"NotifyDbState", {});
    halcyra_test::InstanceEnd const end = m_host.WaitInstanceEnd(told);
    EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
    std::vector<CAgentBoard::Arrival> const arrivals = m_board.WaitArrivals(1);
    ASSERT_EQ(1u, arrivals.size());
    EXPECT_EQ(m_monitor->Id(), arrivals[0].agent);
    EXPECT_EQ(L"PutZemConfiguration", arrivals[0].action);
    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(arrivals[0].body)) << Narrow(arrivals[0].body);
    xml::pnodelist const objects = body >> xml::nodelist(L"/PutZemConfiguration/ZemConfiguration/ZemObjects/ZemObject");
    ASSERT_EQ(1, objects.length()) << Narrow(arrivals[0].body);
    EXPECT_EQ(L"Server", objects.item(0).get_checked_attribute(L"class").get_text().wstr());
    EXPECT_EQ(m_host.SelfKey().GetInstanceID(), objects.item(0).get_checked_attribute(L"CSID").get_text().wstr());
    EXPECT_TRUE(objects.item(0).get_node(L"State").valid()) << Narrow(arrivals[0].body);
}

} // namespace
