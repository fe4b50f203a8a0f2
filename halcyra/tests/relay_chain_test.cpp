// The command relay and the event-log schemas through a chain of three
// servers in one process (top, middle, bottom), each a workflow test host
// whose sends to its child server and its agents go over the real messaging
// side: the server's KWB service, sessions opened by ZEMP packets, requests
// taken by the clients' long polls and answered by their posts. A console's
// request to the top travels one level per hop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event_log_requests.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "platform/codepage.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "support/chain/relay_net.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "tiberan/event_log_reader.h"
#include "tiberan/event_log_writer.h"

namespace {

using halcyra_test::CAgentBoard;
using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CServerLink;
using halcyra_test::CTestAgent;
using halcyra_test::CWorkflowHost;
using halcyra_test::CZempFront;
using halcyra_test::HostOptions;
using Kind = CTestAgent::Kind;
using halcyra_test::EventIdQuery;
using halcyra_test::Level;
using halcyra_test::Narrow;
using enum halcyra_test::Level;

// The journal's events of a log read and of a collection.
char const kReadEvents[] = "27, 28, 29";
char const kCollectEvents[] = "30, 31, 32";

std::wstring const kRelayConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000001}";
std::wstring const kLinuxLine = L"[VelixServer::CInvokeCommandActivity::SetServicesList]  Service %s removed from the "
                                L"list to transfer the command, because of linux does not support this command type";

class RelayChain : public ::testing::Test {
protected:
    RelayChain()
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
        for (auto& host : m_hosts) {
            m_fronts.push_back(std::make_unique<CZempFront>(*host));
            SetTempDirectory(*host);
        }
        m_links.push_back(std::make_unique<CServerLink>(*m_fronts[Top], Host(Middle)));
        m_links.push_back(std::make_unique<CServerLink>(*m_fronts[Middle], Host(Bottom)));

        m_console = Host(Top).AddConsole(L"TamselMonitoring", kRelayConsoleId);
        m_consoleSession = qe::CGuid::Generate()->toString();
        Host(Top).AddSession(m_console, m_consoleSession);
        SetRights(0xFFFFFFFF);
    }

    ~RelayChain() override
    {
        if (HasFailure() && std::getenv("RELAY_CHAIN_TRACES"))
            for (int level : {Top, Middle, Bottom})
                for (std::string const& line : Host(static_cast<Level>(level)).TraceLines())
                    std::cerr << "[" << level << "] " << line << "\n";
        // Held polls end with their fronts; then the clients' threads go,
        // then the hosts, lowest first.
        for (auto& front : m_fronts)
            front->Dispose();
        m_agents.clear();
        m_links.clear();
        m_fronts.clear();
        m_hosts[Bottom].reset();
        m_hosts[Middle].reset();
        m_hosts[Top].reset();
    }

    CWorkflowHost& Host(Level level) { return *m_hosts[level]; }

    static void SetTempDirectory(CWorkflowHost& host)
    {
        SmartPtr<qe::IServiceProvider> const provider(&host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            VelixServer::CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\tmp\\</TempDirectory>"
                              L"</Properties></ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
    }

    void SetRights(ULONG mask)
    {
        SmartPtr<VelixServer::CSession> const session(
            Host(Top).Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", m_consoleSession)));
        session->SetAccessMask(mask);
        session->SetUserName(L"ALPHA\\admin");
        session->SetUserSid(m_domain + L"-500");
    }

    // An agent served by the server of that level, known to every server
    // above it as the configuration would make it known.
    CTestAgent& Agent(Level level, Kind kind, bool isLinux = false, CTestAgent::Answerer answerer = {})
    {
        std::wstring const sid = m_domain + L"-" + std::to_wstring(2000 + m_agents.size());
        std::wstring const name = L"pc" + std::to_wstring(m_agents.size()) + L".alpha.test";
        Rix::CObjectKey const key = Host(level).AddAgent(sid, name, isLinux);
        for (int above = level - 1; above >= Top; --above)
            Host(static_cast<Level>(above)).AddAgentUnder(Host(level).SelfKey(), sid, name, isLinux);
        m_agents.push_back(std::make_unique<CTestAgent>(*m_fronts[level], m_board, key, kind, std::move(answerer)));
        return *m_agents.back();
    }

    ClientRequest FromConsole(std::wstring const& action, std::wstring const& body) const
    {
        ClientRequest request;
        request.action = action;
        request.sessionId = m_consoleSession;
        request.fromClass = L"Console";
        request.fromType = L"TamselMonitoring";
        request.fromName = L"CONSOLE-7";
        request.fromId = kRelayConsoleId;
        request.userSid = m_domain + L"-500";
        request.userName = L"ALPHA\\admin";
        request.headers = {{L"Note", L"the console's own"}};
        request.body = body;
        return request;
    }

    static std::wstring AgentsXml(std::vector<CTestAgent const*> const& agents)
    {
        std::wstring xml = L"<Agents>";
        for (CTestAgent const* agent : agents)
            xml += L"<Agent class=\"Service\" type=\"Vantorel\" CSID=\"" + agent->Sid() + L"\"/>";
        return xml + L"</Agents>";
    }
    static std::wstring Invoke(std::wstring const& command, std::vector<CTestAgent const*> const& agents)
    {
        return L"<InvokeCommand><Invoke command=\"" + command + L"\">" + AgentsXml(agents) +
               L"</Invoke></InvokeCommand>";
    }

    // Sends from the console and waits for the reply and for every level's
    // instances to end.
    ClientReply Run(ClientRequest const& request)
    {
        std::wstring const id = Host(Top).Send(request);
        ClientReply const reply = Host(Top).WaitReply(id);
        halcyra_test::InstanceEnd const end = Host(Top).WaitRequestEnd(id);
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
        for (auto& host : m_hosts)
            host->WaitNoTaskContexts();
        return reply;
    }

    // The merged answer's entries: CSID and responseCode of each.
    static std::vector<std::pair<std::wstring, std::wstring>> Entries(std::wstring const& body)
    {
        std::vector<std::pair<std::wstring, std::wstring>> entries;
        xml::pdocument document;
        if (!document.put_xml_text(body)) {
            ADD_FAILURE() << "not XML: " << Narrow(body);
            return entries;
        }
        xml::pnodelist agents = document >> xml::nodelist(L"//ResponseAgents/Agent");
        for (LONG i = 0; i < agents.length(); ++i)
            entries.emplace_back(agents.item(i).get_checked_attribute(L"CSID").get_text().wstr(),
                                 agents.item(i).get_checked_attribute(L"responseCode").get_text().wstr());
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    // The journal entries of those events under the session on that level,
    // "event|template|result", in order.
    std::vector<std::string> Journal(Level level, std::wstring const& session, char const* events)
    {
        std::string const all = Host(level).Psql(
            "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode "
            "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
            "where s.sessionguid = '" + Narrow(session) + "' and a.actioncode in (" + events + ") "
            "order by a.sessionactionid");
        std::vector<std::string> lines;
        for (std::size_t start = 0; start < all.size();) {
            std::size_t const end = std::min(all.find('\n', start), all.size());
            lines.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // A file of a sender's own (outside the servers' temporary folder);
    // its Windows path.
    static std::wstring SenderFile(std::wstring const& name, std::string const& content)
    {
        std::wstring const path = L"C:\\out\\" + name;
        std::string const host = platform::HostPathFromWindows(path);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::FILE* const out = std::fopen(host.c_str(), "wb");
        EXPECT_TRUE(out) << host;
        if (out) {
            std::fwrite(content.data(), 1, content.size(), out);
            std::fclose(out);
        }
        return path;
    }

    // An agent's answer to a component command: its result attached under
    // the reference its body names.
    static CTestAgent::Answerer ComponentAnswer(std::wstring const& file)
    {
        return [file](velix::messaging::IMessage&) {
            SmartPtr<velix::messaging::IMessage> const answer = velix::messaging::CreateMessage(
                0, L"InvokeCommand.Response",
                L"<InvokeCommand.Response rebootRequired=\"true\"><InvokeComponentCommand><Reference>out"
                L"</Reference></InvokeComponentCommand></InvokeCommand.Response>");
            answer->GetAttachments().Add(L"out",
                                         SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(file)));
            return answer;
        };
    }

    // The files of the temporary folder all three servers share.
    static std::set<std::string> TempFiles()
    {
        std::set<std::string> files;
        std::error_code ignored;
        for (auto const& entry :
             std::filesystem::directory_iterator(platform::HostPathFromWindows(L"C:\\tmp\\"), ignored))
            if (entry.is_regular_file())
                files.insert(entry.path().filename().string());
        return files;
    }
    static std::string FileText(std::string const& name)
    {
        std::string text;
        std::FILE* const in =
            std::fopen((platform::HostPathFromWindows(L"C:\\tmp\\") + "/" + name).c_str(), "rb");
        if (!in)
            return text;
        char buffer[512];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
            text.append(buffer, n);
        std::fclose(in);
        return text;
    }
    // The background deletions run on the deleting services' threads: poll,
    // with a cap.
    static std::set<std::string> WaitTempFiles(std::set<std::string> const& expected)
    {
        auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
        while (TempFiles() != expected && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        return TempFiles();
    }

    std::wstring m_domain;
    std::unique_ptr<CWorkflowHost> m_hosts[3];
    std::vector<std::unique_ptr<CZempFront>> m_fronts;
    std::vector<std::unique_ptr<CServerLink>> m_links;
    CAgentBoard m_board;
    std::vector<std::unique_ptr<CTestAgent>> m_agents;
    Rix::CObjectKey m_console = Rix::g_NullKey;
    std::wstring m_consoleSession;
};

// The agents two levels down: the request is forwarded once per hop with
// only the console user's headers, the bottom server fans out to its own
// agents, and its merged answer climbs back unchanged.
TEST_F(RelayChain, ALockForAgentsTwoLevelsDownIsForwardedPerHopAndItsMergedAnswerComesBackUnchanged)
{
    CTestAgent const& windows = Agent(Bottom, Kind::Answers);
    CTestAgent const& linux = Agent(Bottom, Kind::Answers, true);
    ClientReply const reply = Run(FromConsole(L"InvokeCommand", Invoke(L"Lock", {&windows, &linux})));
    ASSERT_TRUE(reply.answered);
    ASSERT_EQ(L"InvokeCommand.Response", reply.action) << Narrow(reply.body);
    std::vector<std::pair<std::wstring, std::wstring>> expected{{windows.Sid(), L"OK"}, {linux.Sid(), L"OK"}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, Entries(reply.body)) << Narrow(reply.body);

    for (auto const& link : m_links) {
        std::vector<CServerLink::Passed> const passed = link->PassedDown();
        ASSERT_EQ(1u, passed.size());
        EXPECT_EQ(L"InvokeCommand", passed[0].action);
        EXPECT_EQ((std::set<std::wstring>{L"vq:UserSid", L"vq:UserName"}), passed[0].headers);
        EXPECT_EQ(L"InvokeCommand.Response", passed[0].replyAction);
        EXPECT_EQ(reply.body, passed[0].replyBody) << "each level passes the answer on as it came";
    }
    // Both agents got the command, without the list of the others.
    std::vector<CAgentBoard::Arrival> const arrivals = m_board.Arrivals();
    ASSERT_EQ(2u, arrivals.size());
    for (auto const& arrival : arrivals) {
        EXPECT_EQ(L"InvokeCommand", arrival.action);
        EXPECT_EQ(std::wstring::npos, arrival.body.find(L"Agents")) << Narrow(arrival.body);
        EXPECT_NE(std::wstring::npos, arrival.body.find(L"command=\"Lock\"")) << Narrow(arrival.body);
    }
    // Only the bottom server sent to agents; the others forwarded.
    EXPECT_EQ(0u, Host(Top).TraceCount("[VelixServer::CSendMessage2ClientsActivity::SendNextMessage] Send"));
    EXPECT_EQ(0u, Host(Middle).TraceCount("[VelixServer::CSendMessage2ClientsActivity::SendNextMessage] Send"));
    EXPECT_EQ(2u, Host(Bottom).TraceCount("[VelixServer::CSendMessage2ClientsActivity::SendNextMessage] Send"));
}

// A command the Linux agents do not take reaches only the Windows agent,
// with one trace line on the server that serves them; "Lock" reaches both
// without one.
TEST_F(RelayChain, ACommandLinuxDoesNotTakeReachesOnlyTheWindowsAgent)
{
    CTestAgent const& windows = Agent(Bottom, Kind::Answers);
    CTestAgent const& linux = Agent(Bottom, Kind::Answers, true);
    std::string const line = Narrow(kLinuxLine.substr(0, kLinuxLine.find(L"%s")) + linux.Sid() +
                                    kLinuxLine.substr(kLinuxLine.find(L"%s") + 2));
    struct Case {
        wchar_t const* command;
        std::vector<std::wstring> reached;
        std::size_t lines;
    } const cases[] = {
        {L"FunctionRecheck", {windows.Sid()}, 1},
        {L"Lock", {windows.Sid(), linux.Sid()}, 1},
    };
    std::size_t seen = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(Narrow(c.command));
        ClientReply const reply = Run(FromConsole(L"InvokeCommand", Invoke(c.command, {&windows, &linux})));
        ASSERT_TRUE(reply.answered);
        ASSERT_EQ(L"InvokeCommand.Response", reply.action) << Narrow(reply.body);
        std::vector<std::pair<std::wstring, std::wstring>> expected;
        for (std::wstring const& sid : c.reached)
            expected.emplace_back(sid, L"OK");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, Entries(reply.body)) << Narrow(reply.body);
        std::vector<CAgentBoard::Arrival> const arrivals = m_board.Arrivals();
        std::vector<std::wstring> reached;
        for (std::size_t i = seen; i < arrivals.size(); ++i)
            reached.push_back(arrivals[i].agent);
        seen = arrivals.size();
        std::sort(reached.begin(), reached.end());
        std::vector<std::wstring> wanted = c.reached;
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(wanted, reached);
        EXPECT_EQ(c.lines, Host(Bottom).TraceCount(line));
    }
    EXPECT_EQ(0u, Host(Top).TraceCount("[VelixServer::CInvokeCommandActivity::SetServicesList]"));
    EXPECT_EQ(0u, Host(Middle).TraceCount("[VelixServer::CInvokeCommandActivity::SetServicesList]"));
}

// One target's failure is its own entry: an agent that answers with an
// exception and one without a session are "Error", the others unaffected.
TEST_F(RelayChain, AgentsThatFailAreErrorEntriesBesideTheOthers)
{
    CTestAgent const& first = Agent(Bottom, Kind::Answers);
    CTestAgent const& throws = Agent(Bottom, Kind::Throws);
    CTestAgent const& gone = Agent(Bottom, Kind::NoSession);
    CTestAgent const& last = Agent(Bottom, Kind::Answers);
    ClientReply const reply = Run(FromConsole(L"InvokeCommand", Invoke(L"Lock", {&first, &throws, &gone, &last})));
    ASSERT_TRUE(reply.answered);
    ASSERT_EQ(L"InvokeCommand.Response", reply.action) << Narrow(reply.body);
    std::vector<std::pair<std::wstring, std::wstring>> expected{
        {first.Sid(), L"OK"}, {throws.Sid(), L"Error"}, {gone.Sid(), L"Error"}, {last.Sid(), L"OK"}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, Entries(reply.body)) << Narrow(reply.body);
    // The agent's own refusal reaches the console in its entry.
    EXPECT_NE(std::wstring::npos, reply.body.find(L"refused by " + throws.Sid())) << Narrow(reply.body);
    EXPECT_EQ(3u, m_board.Arrivals().size());
}

// A balance of 3 over ten agents: three commands are at the agents at once
// and the next goes only when one of them has answered; agents whose send
// fails at once (no session) take no place in the window.
TEST_F(RelayChain, TheBalanceKeepsThreeCommandsInFlightAndAFailedSendTakesNoPlace)
{
    Host(Bottom).SetSystemSettings(L"<InvokeBalanceParameter>3</InvokeBalanceParameter>");
    std::vector<CTestAgent const*> targets;
    std::vector<std::wstring> held;
    for (int i = 0; i < 12; ++i) {
        bool const noSession = i == 0 || i == 4;
        CTestAgent const& agent = Agent(Bottom, noSession ? Kind::NoSession : Kind::Holds);
        targets.push_back(&agent);
        if (!noSession)
            held.push_back(agent.Sid());
    }
    std::wstring const id = Host(Top).Send(FromConsole(L"InvokeCommand", Invoke(L"Lock", targets)));
    // Each answer is let go only once all that the window allows are at
    // their agents, so that a fourth sent too early would be seen.
    std::set<std::wstring> released;
    for (std::size_t step = 0; step < held.size(); ++step) {
        std::vector<CAgentBoard::Arrival> const arrivals = m_board.WaitArrivals(std::min(step + 3, held.size()));
        for (auto const& arrival : arrivals)
            if (released.insert(arrival.agent).second) {
                m_board.Release(arrival.agent);
                break;
            }
    }
    ClientReply const reply = Host(Top).WaitReply(id);
    ASSERT_TRUE(reply.answered);
    ASSERT_EQ(L"InvokeCommand.Response", reply.action) << Narrow(reply.body);
    EXPECT_EQ(3, m_board.MostInFlight());
    std::vector<std::pair<std::wstring, std::wstring>> const entries = Entries(reply.body);
    ASSERT_EQ(12u, entries.size()) << Narrow(reply.body);
    for (auto const& [sid, code] : entries)
        EXPECT_EQ(std::find(held.begin(), held.end(), sid) != held.end() ? L"OK" : L"Error", code) << Narrow(sid);
    // The commands went in the request's order: the first three together,
    // each later one alone after an answer.
    std::vector<std::wstring> order;
    for (auto const& arrival : m_board.Arrivals())
        order.push_back(arrival.agent);
    ASSERT_EQ(held.size(), order.size());
    EXPECT_EQ(std::set<std::wstring>(held.begin(), held.begin() + 3),
              std::set<std::wstring>(order.begin(), order.begin() + 3));
    EXPECT_EQ(std::vector<std::wstring>(held.begin() + 3, held.end()),
              std::vector<std::wstring>(order.begin() + 3, order.end()));
}

// The server's own command over the messaging: the n-th message to the
// n-th machine, within the collection's balance (1 here), not the command
// relay's (3).
TEST_F(RelayChain, TheServersOwnCommandSendsEachMessageToItsMachineWithinTheCollectBalance)
{
    Host(Top).SetSystemSettings(L"<InvokeBalanceParameter>3</InvokeBalanceParameter>"
                                L"<CollectBalanceParameter>1</CollectBalanceParameter>");
    std::vector<CTestAgent const*> const agents = {&Agent(Top, Kind::Holds), &Agent(Top, Kind::Holds),
                                                   &Agent(Top, Kind::Holds)};
    std::list<SmartPtr<SmartPtrObj>> keys, messages;
    for (std::size_t i = 0; i < agents.size(); ++i) {
        keys.push_back(SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(agents[i]->Key())));
        messages.push_back(SmartPtr<SmartPtrObj>(velix::messaging::CreateMessage(
            velix::messaging::GetMessageDefaultVersion(), L"ServerCommand",
            L"<ServerCommand><Command type=\"ChangeCryptoKey\" n=\"" + std::to_wstring(i) + L"\"/></ServerCommand>")));
    }
    _GUID const id = Host(Top).StartInternalCommand(
        L"ServerCommand", {{L"ServicesList", _value_t(keys)}, {L"MessagesList", _value_t(messages)}});
    for (std::size_t step = 0; step < agents.size(); ++step)
        m_board.Release(m_board.WaitArrivals(step + 1).back().agent);
    halcyra_test::InstanceEnd const end = Host(Top).WaitInstanceEnd(id);
    EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
    EXPECT_EQ(1, m_board.MostInFlight());
    std::vector<CAgentBoard::Arrival> const arrivals = m_board.Arrivals();
    ASSERT_EQ(agents.size(), arrivals.size());
    for (std::size_t i = 0; i < agents.size(); ++i) {
        EXPECT_EQ(agents[i]->Sid(), arrivals[i].agent);
        EXPECT_EQ(L"ServerCommand", arrivals[i].action);
        EXPECT_NE(std::wstring::npos, arrivals[i].body.find(L"n=\"" + std::to_wstring(i) + L"\"")) << i;
    }
}

// A component command two levels down: its attachment goes down with it to
// the agents, each agent's result comes back merged into one attached file
// that climbs both levels, and no file of the exchange stays behind.
TEST_F(RelayChain, AComponentCommandTwoLevelsDownComesBackAsOneMergedFile)
{
    CTestAgent const& first = Agent(Bottom, Kind::Answers, false,
                                    ComponentAnswer(SenderFile(L"answer1.xml", "<ComponentAnswer value=\"41\"/>")));
    CTestAgent const& second = Agent(Bottom, Kind::Answers, false,
                                     ComponentAnswer(SenderFile(L"answer2.xml", "<ComponentAnswer value=\"42\"/>")));
    std::set<std::string> const before = TempFiles();
    ClientRequest request = FromConsole(
        L"InvokeCommand", L"<InvokeCommand><Invoke command=\"InvokeComponentCommand\">" + AgentsXml({&first, &second}) +
                              L"<InvokeComponentCommand><Reference>cmd</Reference></InvokeComponentCommand>"
                              L"</Invoke></InvokeCommand>");
    request.attachments = {{L"cmd", SenderFile(L"cmd.xml", "<Scan/>")}};
    ClientReply const reply = Run(request);
    ASSERT_TRUE(reply.answered);
    ASSERT_EQ(L"InvokeCommand.Response", reply.action) << Narrow(reply.body);
    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(reply.body)) << Narrow(reply.body);
    std::wstring const name = body.get_checked_node(L"/InvokeCommand.Response/ResponseAgents").get_text().wstr();
    EXPECT_EQ(name, body.get_checked_node(L"/InvokeCommand.Response/ResponseAgents/@externalInfo").get_text().wstr());
    ASSERT_EQ(1u, reply.attachments.size());
    EXPECT_EQ(name, reply.attachments[0].first);
    xml::pdocument merged;
    ASSERT_TRUE(merged.put_xml_text(as_wstring(reply.attachments[0].second, static_cast<int>(CP_UTF8))))
        << reply.attachments[0].second;
    std::set<std::wstring> values;
    xml::pnodelist answers = merged >> xml::nodelist(L"//Agent[@responseCode='OK']//ComponentAnswer/@value");
    for (LONG i = 0; i < answers.length(); ++i)
        values.insert(answers.item(i).get_text().wstr());
    EXPECT_EQ((std::set<std::wstring>{L"41", L"42"}), values) << reply.attachments[0].second;

    for (auto const& link : m_links) {
        ASSERT_EQ(1u, link->PassedDown().size());
        EXPECT_EQ(1u, link->PassedDown()[0].attachments) << "the command's attachment goes down";
    }
    std::vector<CAgentBoard::Arrival> const arrivals = m_board.Arrivals();
    ASSERT_EQ(2u, arrivals.size());
    for (auto const& arrival : arrivals)
        EXPECT_NE(std::wstring::npos, arrival.body.find(L"<Reference>cmd</Reference>")) << Narrow(arrival.body);
    // The request's attachment is deleted on every level, and so is the
    // merged file the bottom made (".xml"). Left alone here: the agents'
    // result files the bottom received, and the passed-on answer's file on
    // each level above, which nothing in the command's schema deletes.
    auto const leftovers = [&before] {
        std::vector<std::string> found;
        for (std::string const& file : TempFiles()) {
            std::string const content = FileText(file);
            if (before.count(file) == 0 &&
                (content == "<Scan/>" || std::filesystem::path(file).extension() == ".xml"))
                found.push_back(file + ": " + content);
        }
        return found;
    };
    auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
    while (!leftovers().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(std::vector<std::string>{}, leftovers());
}

// A caller without the right gets the error reply only: nothing goes down
// the chain or to an agent, and the request's attachment files go.
TEST_F(RelayChain, ACallerWithoutTheRightGetsTheErrorReplyAndNothingIsSent)
{
    CTestAgent const& agent = Agent(Bottom, Kind::Answers);
    std::wstring const sent = SenderFile(L"policy.xml", "<Policy/>");
    std::set<std::string> const before = TempFiles();
    SetRights(0x1 | 0x40);
    ClientRequest request = FromConsole(L"InvokeCommand", Invoke(L"Lock", {&agent}));
    request.attachments = {{L"policy", sent}};
    ClientReply const reply = Run(request);
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(L"Exception", reply.action);
    EXPECT_NE(std::wstring::npos, reply.body.find(L"PrivilegeNotHeld")) << Narrow(reply.body);
    EXPECT_EQ(before, WaitTempFiles(before)) << "the request's attachment is deleted";
    EXPECT_TRUE(m_board.Arrivals().empty());
    for (auto const& link : m_links)
        EXPECT_TRUE(link->PassedDown().empty());
}

// ---- GetEventLog

class RelayChainLogs : public RelayChain {
protected:
    RelayChainLogs()
    {
        // Records of event 4625 in each server's own store: one at the top,
        // three at the bottom.
        Rows(Top, m_domain + L"-3001", 1);
        Rows(Bottom, m_domain + L"-3002", 3);
    }

    void Rows(Level level, std::wstring const& agentSid, int count)
    {
        std::string const sid = Narrow(agentSid);
        Host(level).Psql("insert into dbo.client (clientclass, clienttype, msid) values ('Service', 'Vantorel', '" +
                         sid + "')");
        std::string const client = "(select clientid from dbo.client where msid = '" + sid + "')";
        for (int i = 0; i < count; ++i)
            Host(level).Psql("insert into dbo.eventlogrec (clientid, eventlogtype, logname, clientsid, timegenerated, "
                             "eventid, sourcename, threatlevel) values (" + client + ", 3, 'Security', '" + sid +
                             "', '2026-01-01 0" + std::to_string(i + 1) + ":00:00', 4625, 'Audit', 5)");
    }

    static std::wstring Body(std::wstring const& category, std::wstring const& server)
    {
        return L"<GetEventLog categoryLog=\"" + category + L"\"><Server class=\"Server\" type=\"Vantorel\" CSID=\"" +
               server + L"\"/>" + EventIdQuery(4625) + L"</GetEventLog>";
    }

    static std::vector<std::string> QueryFiles()
    {
        std::vector<std::string> files;
        for (std::string const& name : TempFiles()) {
            std::string const extension = std::filesystem::path(name).extension().string();
            if (extension == ".vtreq" || extension == ".vtlog")
                files.push_back(name);
        }
        return files;
    }
    static std::vector<std::string> WaitNoQueryFiles()
    {
        auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
        while (!QueryFiles().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        return QueryFiles();
    }

    static std::wstring TextAt(std::wstring const& body, wchar_t const* path)
    {
        xml::pdocument document;
        if (!document.put_xml_text(body))
            return L"";
        xml::pnode const node = document >> xml::node(path);
        return node.valid() ? node.get_text().wstr() : L"";
    }
};

// Read here and two levels down: the log comes back attached under the
// answer's one reference, each level forwards with only the console user's
// headers, and no query file stays behind on any level.
TEST_F(RelayChainLogs, TheLogIsReadHereOrTwoLevelsDownAndNoQueryFileStays)
{
    struct Case {
        Level server;
        std::uint32_t records;
        std::size_t forwarded;
    } const cases[] = {{Top, 1, 0}, {Bottom, 3, 1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.server);
        std::vector<std::size_t> before;
        for (auto const& link : m_links)
            before.push_back(link->PassedDown().size());
        ClientReply const reply =
            Run(FromConsole(L"GetEventLog", Body(L"StationLog", Host(c.server).SelfKey().GetInstanceID())));
        ASSERT_TRUE(reply.answered);
        ASSERT_EQ(L"GetEventLog.Response", reply.action) << Narrow(reply.body);
        std::wstring const reference = TextAt(reply.body, L"/GetEventLog.Response/Reference");
        ASSERT_EQ(1u, reply.attachments.size());
        EXPECT_EQ(reference, reply.attachments.front().first);
        Tiberan::CXmlEventLogReader const log =
            Tiberan::CXmlEventLogReader::FromBytes(reply.attachments.front().second);
        EXPECT_EQ(c.records, log.GetRecordsCount());
        for (std::size_t i = 0; i < m_links.size(); ++i) {
            std::vector<CServerLink::Passed> const passed = m_links[i]->PassedDown();
            ASSERT_EQ(before[i] + c.forwarded, passed.size());
            if (c.forwarded == 0)
                continue;
            EXPECT_EQ(L"GetEventLog", passed.back().action);
            EXPECT_EQ((std::set<std::wstring>{L"vq:UserSid", L"vq:UserName"}), passed.back().headers);
            EXPECT_EQ(L"GetEventLog.Response", passed.back().replyAction);
        }
        EXPECT_EQ(std::vector<std::string>{}, WaitNoQueryFiles());
    }
    // Each level journals the read: the top under the console's session, the
    // levels below, whose client is a server, under their own.
    EXPECT_EQ((std::vector<std::string>{"29|829|0", "27|827|0", "29|829|0", "27|827|0"}),
              Journal(Top, m_consoleSession, kReadEvents));
    for (Level level : {Middle, Bottom})
        EXPECT_EQ((std::vector<std::string>{"29|829|0", "27|827|0"}),
                  Journal(level, Host(level).SelfSessionId(), kReadEvents))
            << level;
}

// Requests no server answers with a log: the error reply, from whichever
// level met the failure, and no query file left anywhere.
TEST_F(RelayChainLogs, AnUnknownOrForeignServerOrABadCategoryGetsTheErrorReply)
{
    std::wstring const foreign = m_domain + L"-1400";
    // A server the top knows of that does not hang below it.
    Rix::CObjectKey const root = Host(Top).AddServerUnder(Rix::g_NullKey, m_domain + L"-1401", L"root.alpha.test");
    Host(Top).AddServerUnder(root, foreign, L"elsewhere.alpha.test");
    struct Case {
        char const* what;
        std::wstring body;
        std::wstring named; // a text the error reply holds
        std::size_t forwarded;
    } const cases[] = {
        {"an unknown server", Body(L"StationLog", m_domain + L"-1399"), m_domain + L"-1399", 0},
        {"a server not below the top", Body(L"StationLog", foreign), L"targetServerKey", 0},
        {"a category the bottom serves no log of", Body(L"Station", Host(Bottom).SelfKey().GetInstanceID()),
         L"Station", 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t const before = m_links.back()->PassedDown().size();
        ClientReply const reply = Run(FromConsole(L"GetEventLog", c.body));
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(L"Exception", reply.action) << Narrow(reply.body);
        EXPECT_NE(std::wstring::npos, reply.body.find(c.named)) << Narrow(reply.body);
        EXPECT_EQ(before + c.forwarded, m_links.back()->PassedDown().size());
        EXPECT_EQ(std::vector<std::string>{}, WaitNoQueryFiles());
    }
}

// ---- CollectEventLog

class RelayChainCollect : public RelayChain {
protected:
    static std::wstring Body(std::vector<CTestAgent const*> const& agents)
    {
        return L"<CollectEventLog>" + AgentsXml(agents) +
               L"<EventLogs><EventLog type=\"System\"/></EventLogs></CollectEventLog>";
    }

    // An agent's answer with its System log attached: the events given.
    CTestAgent::Answerer WithLog(std::vector<int> const& eventIds)
    {
        std::wstring const path = SenderFile(L"agentlog" + std::to_wstring(m_logs++) + L".xml", "");
        return [path, eventIds](velix::messaging::IMessage& request) {
            std::wstring const sid = request.GetHeaders()->GetWellKnownHeaders().GetTo()->GetComponent().GetID();
            SmartPtr<Tiberan::CDataSchema> const schema(new Tiberan::CDataSchema(
                {{L"tg", Tiberan::FieldDateTime, L"Time generated"}, {L"eid", Tiberan::FieldInt32, L"Event ID"},
                 {L"sn", Tiberan::FieldString, L"Source name"}, {L"o", Tiberan::FieldInt32, L"Order"},
                 {L"tl", Tiberan::FieldInt32, L"Threat level"}}));
            {
                Tiberan::CXmlEventLogWriter writer(path);
                writer.BeginWriteHeader();
                writer.GetSchemaElementWriter().WriteDataSchema(*schema);
                SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
                set->BeginWriteHeader(L"count", std::to_wstring(eventIds.size()));
                set->BeginWriteHeader(L"clientSid", sid);
                set->BeginWriteHeader(L"logType", L"System");
                int order = 0;
                for (int id : eventIds)
                    set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1767225600LL + order)), _value_t(id),
                                                       _value_t(std::wstring(L"Source")), _value_t(++order),
                                                       _value_t(1)}));
                set->EndWriteHeader();
                writer.EndWriteHeader();
            }
            std::wstring const reference = qe::CGuid::Generate()->toString();
            SmartPtr<velix::messaging::IMessage> const answer = velix::messaging::CreateMessage(
                0, L"CollectEventLog.Response",
                L"<CollectEventLog.Response><EventLogs><EventLog type=\"System\"><Reference>" + reference +
                    L"</Reference></EventLog></EventLogs></CollectEventLog.Response>");
            answer->GetAttachments().Add(
                reference, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(path)));
            return answer;
        };
    }

    std::string Stored(Level level, int eventId)
    {
        return Host(level).Psql("select count(*) from dbo.eventlogrec where eventid = " + std::to_string(eventId));
    }

    int m_logs = 0;
};

// Agents two levels down: only their own server orders, stores and
// journals; the merged answer names each agent "OK" or "Error".
TEST_F(RelayChainCollect, AgentsTwoLevelsDownAreCollectedByTheirOwnServerAndEachIsNamedInTheAnswer)
{
    CTestAgent const& logs = Agent(Bottom, Kind::Answers, false, WithLog({7101, 7101}));
    CTestAgent const& plain = Agent(Bottom, Kind::Answers);
    CTestAgent const& throws = Agent(Bottom, Kind::Throws);
    CTestAgent const& gone = Agent(Bottom, Kind::NoSession);
    std::set<std::string> const before = TempFiles();
    ClientReply const reply = Run(FromConsole(L"CollectEventLog", Body({&logs, &plain, &throws, &gone})));
    ASSERT_TRUE(reply.answered);
    ASSERT_EQ(L"CollectEventLog.Response", reply.action) << Narrow(reply.body);
    std::vector<std::pair<std::wstring, std::wstring>> expected{
        {logs.Sid(), L"OK"}, {plain.Sid(), L"OK"}, {throws.Sid(), L"Error"}, {gone.Sid(), L"Error"}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, Entries(reply.body)) << Narrow(reply.body);

    // The order the agents got is the request less its agent list.
    std::vector<CAgentBoard::Arrival> const arrivals = m_board.Arrivals();
    ASSERT_EQ(3u, arrivals.size());
    for (auto const& arrival : arrivals) {
        EXPECT_EQ(L"CollectEventLog", arrival.action);
        EXPECT_EQ(L"<CollectEventLog><EventLogs><EventLog type=\"System\"/></EventLogs></CollectEventLog>",
                  arrival.body);
    }
    for (auto const& link : m_links) {
        std::vector<CServerLink::Passed> const passed = link->PassedDown();
        ASSERT_EQ(1u, passed.size());
        EXPECT_EQ((std::set<std::wstring>{L"vq:UserSid", L"vq:UserName"}), passed[0].headers);
        EXPECT_EQ(reply.body, passed[0].replyBody);
    }
    // The returned log went into the bottom's store, and only there.
    EXPECT_EQ("2", Stored(Bottom, 7101));
    EXPECT_EQ("0", Stored(Top, 7101));
    EXPECT_EQ("0", Stored(Middle, 7101));
    EXPECT_EQ(before, WaitTempFiles(before)) << "the received log is deleted once stored";
    // Begin, the "OK" group's end and the "Error" group's failed end, on the
    // collecting server under the session the request came in; nothing above.
    EXPECT_EQ((std::vector<std::string>{"30|830|0", "31|831|0", "32|832|1"}),
              Journal(Bottom, m_links.back()->Session().toString(), kCollectEvents));
    EXPECT_EQ(std::vector<std::string>{}, Journal(Top, m_consoleSession, kCollectEvents));
    EXPECT_EQ(std::vector<std::string>{}, Journal(Middle, m_links.front()->Session().toString(), kCollectEvents));
}

// Refused before any agent is ordered: without the right 0x40 the error
// reply comes at once and nothing is journaled; agents of two servers are
// refused by the routing, with a failed begin record.
TEST_F(RelayChainCollect, ARequestWithoutTheRightOrForAgentsOfTwoServersGetsTheErrorReply)
{
    CTestAgent const& middle = Agent(Middle, Kind::Answers);
    CTestAgent const& bottom = Agent(Bottom, Kind::Answers);
    struct Case {
        char const* what;
        ULONG rights;
        std::vector<CTestAgent const*> agents;
        std::wstring named;
        std::vector<std::string> journal; // the top's, under the console's session
    } const cases[] = {
        {"no right 0x40", 0xFFFFFFFF & ~0x40u, {&bottom}, L"PrivilegeNotHeld", {}},
        {"agents of two servers", 0xFFFFFFFF, {&middle, &bottom}, L"Exception", {"32|832|1"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SetRights(c.rights);
        ClientReply const reply = Run(FromConsole(L"CollectEventLog", Body(c.agents)));
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(L"Exception", reply.action) << Narrow(reply.body);
        EXPECT_NE(std::wstring::npos, reply.body.find(c.named)) << Narrow(reply.body);
        EXPECT_TRUE(m_board.Arrivals().empty());
        for (auto const& link : m_links)
            EXPECT_TRUE(link->PassedDown().empty());
        EXPECT_EQ(c.journal, Journal(Top, m_consoleSession, kCollectEvents));
    }
}

// Several collections at once, each fanned out to many agents that all
// answer at the same time: every collection is merged whole, every
// returned log stored once, every outcome journaled. Run under
// ThreadSanitizer too.
TEST_F(RelayChainCollect, ManyCollectionsOfManyAgentsAnsweringAtOnce)
{
    constexpr int kAgents = 16;
    constexpr int kWithLogs = 10;
    constexpr int kRequests = 4;
    std::vector<CTestAgent const*> agents;
    for (int i = 0; i < kAgents; ++i)
        agents.push_back(i < kWithLogs ? &Agent(Bottom, Kind::Answers, false, WithLog({7200}))
                                       : &Agent(Bottom, Kind::Answers));
    std::vector<std::wstring> ids;
    for (int i = 0; i < kRequests; ++i)
        ids.push_back(Host(Top).Send(FromConsole(L"CollectEventLog", Body(agents))));
    for (std::wstring const& id : ids) {
        ClientReply const reply = Host(Top).WaitReply(id);
        ASSERT_TRUE(reply.answered);
        ASSERT_EQ(L"CollectEventLog.Response", reply.action) << Narrow(reply.body);
        std::vector<std::pair<std::wstring, std::wstring>> const entries = Entries(reply.body);
        ASSERT_EQ(static_cast<std::size_t>(kAgents), entries.size()) << Narrow(reply.body);
        for (auto const& [sid, code] : entries)
            EXPECT_EQ(L"OK", code) << Narrow(sid);
    }
    for (auto& host : m_hosts)
        host->WaitNoTaskContexts();
    EXPECT_EQ(static_cast<std::size_t>(kAgents * kRequests), m_board.Arrivals().size());
    EXPECT_EQ(std::to_string(kWithLogs * kRequests), Stored(Bottom, 7200));
    std::vector<std::string> const journal = Journal(Bottom, m_links.back()->Session().toString(), kCollectEvents);
    EXPECT_EQ(static_cast<std::size_t>(2 * kRequests), journal.size());
    EXPECT_EQ(static_cast<std::size_t>(kRequests), static_cast<std::size_t>(std::count(journal.begin(), journal.end(),
                                                                                        std::string("31|831|0"))));
}

} // namespace
