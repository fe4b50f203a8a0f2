// A console's server report on the workflow test host: "BuildReport" and
// "AbortReport" laid out as the server's report schemas are, real envelopes
// through the dispatcher, the test report data source loaded by the real
// loader, the journal read back with psql and the reply's report file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "drumlet/if_else_activity.h"
#include "drumlet/runtime.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/conditions.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/operation_context.h"
#include "meridot/report_activities.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/write_session_action_activity.h"
#include "platform/host_path.h"
#include "platform/module.h"
#include "qe/guid.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/settings.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "support/chain/relay_net.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"

namespace {

using halcyra_test::CAgentBoard;
using halcyra_test::ClientReply;
using halcyra_test::CTestAgent;
using halcyra_test::CZempFront;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
using halcyra_test::Narrow;
using namespace VelixServer;

// The server's own report schemas.
HostOptions ReportOptions() { return HostOptions(); }

class ReportSchemas : public ::testing::Test {
protected:
    ReportSchemas()
    {
        CBuildServerReportActivity::SetAllowedLibraries({L"VtTestReport.dll"});
        m_domain = m_host.DomainSid();
        m_console = m_host.AddConsole(L"TamselReports", kConsoleId);
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(
            L"<ServerConfiguration><Properties><TempDirectory>C:\\reptmp\\</TempDirectory>"
            L"<DirectoryService><Name>dc1.alpha.test</Name><DomainDN>DC=alpha,DC=test</DomainDN><Port>389</Port>"
            L"<LocalPort>389</LocalPort><UseSSLConnection>false</UseSSLConnection><PollTime>60</PollTime>"
            L"<FederationPollTime>60</FederationPollTime><GlobalCatalogSync>5</GlobalCatalogSync>"
            L"<SchemaMasterCheckPeriod>3</SchemaMasterCheckPeriod></DirectoryService></Properties>"
            L"</ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
        server->GetDirectoryServiceSetting().ReadSettings(settings);
        m_temp = platform::HostPathFromWindows(server->GetTempDirectory());
        std::filesystem::create_directories(m_temp);
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    }

    std::wstring Session()
    {
        std::wstring const session = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_console, session);
        SmartPtr<CSession> const held(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", session)));
        held->SetUserName(L"reporter");
        held->SetUserSid(m_domain + L"-2002");
        held->SetAccessMask(0x1);
        return session;
    }

    ClientRequest Request(std::wstring const& action, std::wstring const& session, std::wstring const& body) const
    {
        ClientRequest request;
        request.action = action;
        request.sessionId = session;
        request.fromClass = L"Console";
        request.fromType = L"TamselReports";
        request.fromName = L"CONSOLE-8";
        request.fromId = kConsoleId;
        request.body = body;
        return request;
    }

    ClientRequest Report(std::wstring const& session, std::string const& mode)
    {
        std::wstring const file = L"C:\\out\\report" + std::to_wstring(m_files++) + L".xml";
        std::ofstream(platform::HostPathFromWindows(file))
            << "<Report><Header><Request type=\"ZQServer\"/><Subsystem name=\"VtTestReport\" reportTitle=\"ResourceWS\" "
               "testMode=\""
            << mode << "\"/></Header><Body><ResourceWS/></Body></Report>";
        ClientRequest request = Request(
            L"BuildReport", session,
            L"<BuildReport><Reference>req</Reference><FormatSettings><Format/></FormatSettings></BuildReport>");
        request.attachments = {{L"req", file}};
        request.taskId = qe::CGuid::Generate()->toString();
        return request;
    }

    // "event|template|result" of the session's journal, one a line.
    std::string Entries(std::wstring const& session) const
    {
        return m_host.Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode "
                           "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                           "where s.sessionguid = '" + Narrow(session) + "' order by a.sessionactionid");
    }

    static std::string ReportOf(ClientReply const& reply)
    {
        return reply.attachments.empty() ? std::string() : reply.attachments.front().second;
    }

    static inline std::wstring const kConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000031}";
    CWorkflowHost m_host{ReportOptions()};
    std::wstring m_domain;
    Rix::CObjectKey m_console = Rix::g_NullKey;
    std::string m_temp;
    int m_files = 0;
};

} // namespace

TEST_F(ReportSchemas, AServerReportReturnsItsReportFileAndAnAbortEndsASlowOne)
{
    std::wstring const session = Session();
    std::wstring const id = m_host.Send(Report(session, "ok"));
    ClientReply const reply = m_host.WaitReply(id);
    InstanceEnd const end = m_host.WaitRequestEnd(id);
    EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
    EXPECT_EQ(L"BuildReport.Response", reply.action) << Narrow(reply.body);
    EXPECT_NE(std::string::npos, ReportOf(reply).find("<TestReport mode=\"ok\"/>")) << ReportOf(reply);
    EXPECT_NE(std::string::npos, ReportOf(reply).find("responseCode=\"OK\""));
    m_host.WaitNoTaskContexts();

    // The build is running once the data source counts it.
    HMODULE const source = GetModuleHandleW(L"VtTestReport.dll");
    ASSERT_NE(nullptr, source);
    auto const waitStarted = reinterpret_cast<bool (*)(int, int)>(GetProcAddress(source, "VtTestReportWaitStarted"));
    int const started = reinterpret_cast<int (*)()>(GetProcAddress(source, "VtTestReportStarted"))();
    std::wstring const slow = m_host.Send(Report(session, "slow"));
    ASSERT_TRUE(waitStarted(started + 1, 60000));
    ClientReply const aborted = m_host.Request(Request(L"AbortReport", session, L"<AbortReport/>"));
    EXPECT_FALSE(aborted.action.empty());
    ClientReply const slowReply = m_host.WaitReply(slow);
    EXPECT_NE(std::string::npos, ReportOf(slowReply).find("responseCode=\"Abort\"")) << ReportOf(slowReply);
    InstanceEnd const slowEnd = m_host.WaitRequestEnd(slow);
    EXPECT_TRUE(slowEnd.ended && !slowEnd.terminated) << Narrow(slowEnd.description);
    m_host.WaitNoTaskContexts();
    EXPECT_EQ("280|850|0\n282|852|0\n280|850|0\n290|854|0\n282|852|0", Entries(session));
    // The data source's files and the merged reports go on the deleting
    // service's thread: poll, with a cap.
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::is_empty(m_temp) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_TRUE(std::filesystem::is_empty(m_temp));
}

TEST_F(ReportSchemas, AClientsReportMergesItsAgentsAnswersAndAnAbortNamesTheAgentThatHadNotAnswered)
{
    CZempFront front(m_host);
    CAgentBoard board;
    std::ofstream(platform::HostPathFromWindows(L"C:\\out\\agent-result.xml")) << "<AgentReport rows=\"3\"/>";
    CTestAgent::Answerer const answered = [](velix::messaging::IMessage&) {
        SmartPtr<velix::messaging::IMessage> const answer = velix::messaging::CreateMessage(
            0, L"BuildReport.Response",
            L"<BuildReport.Response responseCode=\"OK\"><Reference>res</Reference></BuildReport.Response>");
        answer->GetAttachments().Add(L"res", SmartPtr<velix::data::IReadStream>(
                                                 velix::data::CreateFileReadStream(L"C:\\out\\agent-result.xml")));
        return answer;
    };
    CTestAgent::Answerer const abandoned = [](velix::messaging::IMessage&) {
        return velix::messaging::CreateMessage(0, L"BuildReport.Response",
                                               L"<BuildReport.Response responseCode=\"Abort\"/>");
    };
    std::vector<std::unique_ptr<CTestAgent>> agents;
    std::wstring agentsXml = L"<Agents>";
    struct Spec {
        wchar_t const* rid;
        CTestAgent::Kind kind;
        CTestAgent::Answerer answerer;
    } const specs[] = {{L"1101", CTestAgent::Kind::Answers, answered},
                       {L"1102", CTestAgent::Kind::Holds, abandoned},
                       {L"1103", CTestAgent::Kind::Throws, {}}};
    for (Spec const& spec : specs) {
        Rix::CObjectKey const key =
            m_host.AddAgent(m_domain + L"-" + spec.rid, L"pc" + std::wstring(spec.rid) + L".alpha.test");
        agents.push_back(std::make_unique<CTestAgent>(front, board, key, spec.kind, spec.answerer));
        agentsXml += L"<Agent class=\"Service\" type=\"Vantorel\" CSID=\"" + key.GetInstanceID() + L"\"/>";
    }
    agentsXml += L"</Agents>";

    std::wstring const session = Session();
    std::wstring const file = L"C:\\out\\clients-report.xml";
    std::ofstream(platform::HostPathFromWindows(file))
        << "<Report><Header><Request type=\"Agents\"/><Subsystem name=\"x\" reportTitle=\"ResourceWS\"/></Header>"
           "<Body><ResourceWS/></Body></Report>";
    ClientRequest request = Request(L"BuildReport", session,
                                    L"<BuildReport><Reference>req</Reference><FormatSettings><Format/></FormatSettings>" +
                                        agentsXml + L"</BuildReport>");
    request.attachments = {{L"req", file}};
    request.taskId = qe::CGuid::Generate()->toString();
    std::wstring const id = m_host.Send(request);
    board.WaitArrivals(3);
    ClientReply const aborted = m_host.Request(Request(L"AbortReport", session, L"<AbortReport/>"));
    EXPECT_FALSE(aborted.action.empty());
    board.Release(m_domain + L"-1102");
    ClientReply const reply = m_host.WaitReply(id);
    InstanceEnd const end = m_host.WaitRequestEnd(id);
    EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
    std::string const merged = ReportOf(reply);
    std::size_t const ok = merged.find("responseCode=\"OK\"");
    std::size_t const abort = merged.find("responseCode=\"Abort\"");
    std::size_t const error = merged.find("responseCode=\"Error\"");
    EXPECT_TRUE(ok != std::string::npos && abort != std::string::npos && error != std::string::npos && ok < abort &&
                abort < error)
        << merged;
    EXPECT_NE(std::string::npos, merged.find("<AgentReport rows=\"3\"/>")) << merged;
    m_host.WaitNoTaskContexts();
    EXPECT_EQ("280|850|0\n290|854|0\n282|852|0", Entries(session));
    EXPECT_EQ("pc1102.alpha.test",
              m_host.Psql("select (xpath('/ps/p[last()]/@v', a.actionparameters::xml))[1]::text from dbo.sessionaction a "
                          "join dbo.clientsession s on s.clientsessionid = a.clientsessionid where s.sessionguid = '" +
                          Narrow(session) + "' and a.actioncode = 290"));
    board.Stop();
    front.Dispose();
}
