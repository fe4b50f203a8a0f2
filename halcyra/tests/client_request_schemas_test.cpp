// A console's question for an agent's service information, a token's
// challenge and the server's log templates on the workflow test host: the
// server's own schemas, real envelopes through the dispatcher,
// the agent a real session over the host's messaging front, the journal read
// back with psql, the reply's attachments read back and the temporary folder
// empty afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drumlet/runtime.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/conditions.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/is_subordinate_request_activity.h"
#include "meridot/send_activities.h"
#include "meridot/service_info_activities.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/token_service_commands.h"
#include "meridot/write_session_action_activity.h"
#include "platform/host_path.h"
#include "qe/base64.h"
#include "qe/guid.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/settings.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "support/chain/relay_net.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/penlark_service.h"
#include "tiberan/vt_token_service.h"

namespace {

using halcyra_test::CAgentBoard;
using halcyra_test::ClientReply;
using halcyra_test::CTestAgent;
using halcyra_test::CZempFront;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::Narrow;
using namespace VelixServer;

std::vector<unsigned char> const kSchemaKeyId = {0x42, 0x17};

class ClientRequestSchemas : public ::testing::Test {
protected:
    ClientRequestSchemas()
    {
        m_console = m_host.AddConsole(L"TamselConfiguration", kConsoleId);
        m_host.Runtime().AddService(
            typeid(Tiberan::IVtTokenService),
            SmartPtr<qe::IService>(new Tiberan::CVtTokenService(
                [](std::wstring const& name) -> std::optional<qe::SecureBuf<char>> {
                    if (name != Tiberan::CVtTokenService::SecretName(kSchemaKeyId))
                        return std::nullopt;
                    std::string secret = "schema secret";
                    return qe::SecureBuf<char>(secret);
                })));
        m_host.Runtime().AddService(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(m_penlark));
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\cltmp\\</TempDirectory>"
                              L"</Properties></ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
        server->GetDirectorySetting().SetInstallDirectory(L"C:\\Program Files\\Server");
        m_install = server->GetInstallDirectory();
        m_temp = platform::HostPathFromWindows(server->GetTempDirectory());
        std::filesystem::create_directories(m_temp);
        std::filesystem::create_directories(platform::HostPathFromWindows(m_install));
        std::filesystem::create_directories(platform::HostPathFromWindows(m_install + L"\\de-DE"));
        std::ofstream(platform::HostPathFromWindows(m_install + L"\\de-DE\\ServerLogTemplates.de-DE.xml"))
            << "<ServerLogTemplates lang=\"de-DE\"/>";
    }

    std::wstring Session()
    {
        std::wstring const session = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_console, session);
        return session;
    }

    ClientRequest Request(std::wstring const& action, std::wstring const& session, std::wstring const& body) const
    {
        ClientRequest request;
        request.action = action;
        request.sessionId = session;
        request.fromClass = L"Console";
        request.fromType = L"TamselConfiguration";
        request.fromName = L"CONSOLE-9";
        request.fromId = kConsoleId;
        request.body = body;
        return request;
    }

    std::string Entries(std::wstring const& session) const
    {
        return m_host.Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode "
                           "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                           "where s.sessionguid = '" + Narrow(session) + "' order by a.sessionactionid");
    }

    // The temporary files go on the deleting service's thread: poll, with a cap.
    bool TempEmpties() const
    {
        auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
        while (!std::filesystem::is_empty(m_temp) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        return std::filesystem::is_empty(m_temp);
    }

    static inline std::wstring const kConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000080}";
    CWorkflowHost m_host;
    SmartPtr<Tiberan::CPenlarkService> m_penlark{
        new Tiberan::CPenlarkService(Tiberan::IPenlarkService::CLogonInfo{}, L"C:\\Penlark\\API")};
    Rix::CObjectKey m_console = Rix::MakeObjectKey(L"Console", L"-", L"-");
    std::wstring m_install;
    std::string m_temp;
};

TEST_F(ClientRequestSchemas, ATokenChallengeIsAnsweredAndJournaledAndABrokenOneFailsWithItsRecord)
{
    std::wstring const session = Session();
    ClientReply const answered = m_host.Request(Request(
        L"JaCartaCommand", session,
        L"<JaCartaCommand><FlashChallenge><KeyId>" + as_wstring(qe::base64::Encode(kSchemaKeyId)) +
            L"</KeyId><AuthData>AAECAw==</AuthData></FlashChallenge></JaCartaCommand>"));
    ASSERT_TRUE(answered.answered);
    EXPECT_EQ(L"JaCartaCommand.Response", answered.action) << Narrow(answered.body);
    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(answered.body));
    EXPECT_EQ(L"OK", body.get_node(L"/JaCartaCommand.Response/FlashChallenge/@responseCode").get_text().wstr());
    EXPECT_FALSE(body.get_node(L"/JaCartaCommand.Response/FlashChallenge/KeyData").get_text().wstr().empty());

    ClientReply const refused = m_host.Request(Request(
        L"JaCartaCommand", session, L"<JaCartaCommand><FlashChallenge><KeyId>AQ==</KeyId></FlashChallenge></JaCartaCommand>"));
    ASSERT_TRUE(refused.answered);
    EXPECT_EQ(L"Exception", refused.action) << Narrow(refused.body);
    m_host.WaitNoTaskContexts();
    EXPECT_EQ("527|527|0\n528|528|1", Entries(session));
}

TEST_F(ClientRequestSchemas, LogTemplatesComeWithTheFirewallsAndLeaveNoTemporaryFile)
{
    m_penlark->SetLogTemplates(std::wstring(L"<Templates xmlns=\"") + Tiberan::IPenlarkService::LogTemplatesNamespace +
                               L"\"><T id=\"7\"/></Templates>");
    std::wstring const id = m_host.Send(Request(
        L"GetServerLogTemplates", Session(),
        L"<GetServerLogTemplates><Language>de-DE</Language></GetServerLogTemplates>"));
    ClientReply const reply = m_host.WaitReply(id);
    EXPECT_TRUE(m_host.WaitRequestEnd(id).ended);
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(L"GetServerLogTemplates.Response", reply.action) << Narrow(reply.body);
    ASSERT_EQ(2u, reply.attachments.size()) << Narrow(reply.body);
    EXPECT_EQ("<ServerLogTemplates lang=\"de-DE\"/>", reply.attachments[0].second);
    EXPECT_NE(std::string::npos, reply.attachments[1].second.find("<T id=\"7\"/>")) << reply.attachments[1].second;
    EXPECT_NE(std::wstring::npos, reply.body.find(Tiberan::IPenlarkService::LogTemplatesNamespace)) << Narrow(reply.body);
    EXPECT_NE(std::wstring::npos, reply.body.find(L"vtl:")) << Narrow(reply.body);
    EXPECT_TRUE(TempEmpties());
}

TEST_F(ClientRequestSchemas, AnAgentsServiceInformationComesBackWithItsAttachmentsAndTheJournalNamesIt)
{
    CZempFront front(m_host);
    CAgentBoard board;
    std::ofstream(platform::HostPathFromWindows(L"C:\\services.xml")) << "<Services n=\"2\"/>";
    CTestAgent::Answerer const answered = [](velix::messaging::IMessage&) {
        SmartPtr<velix::messaging::IMessage> const answer = velix::messaging::CreateMessage(
            0, L"GetServiceInfo.Response", L"<GetServiceInfo.Response><Reference>svc</Reference></GetServiceInfo.Response>");
        answer->GetAttachments().Add(L"svc", SmartPtr<velix::data::IReadStream>(
                                                 velix::data::CreateFileReadStream(L"C:\\services.xml")));
        return answer;
    };
    std::wstring const domain = m_host.DomainSid();
    CTestAgent answering(front, board, m_host.AddAgent(domain + L"-1301", L"pc1301.alpha.test"), CTestAgent::Kind::Answers,
                         answered);
    CTestAgent throwing(front, board, m_host.AddAgent(domain + L"-1302", L"pc1302.alpha.test"), CTestAgent::Kind::Throws);
    CTestAgent absent(front, board, m_host.AddAgent(domain + L"-1303", L"pc1303.alpha.test"), CTestAgent::Kind::NoSession);
    std::wstring const session = Session();
    auto const ask = [&](CTestAgent const& agent) {
        return m_host.Request(Request(L"GetServiceInfo", session,
                                      L"<GetServiceInfo><Agent class=\"Service\" type=\"Vantorel\" CSID=\"" +
                                          agent.Sid() + L"\"/></GetServiceInfo>"));
    };

    ClientReply const reply = ask(answering);
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(L"GetServiceInfo.Response", reply.action) << Narrow(reply.body);
    ASSERT_EQ(1u, reply.attachments.size());
    EXPECT_EQ("<Services n=\"2\"/>", reply.attachments[0].second);
    EXPECT_EQ(L"Exception", ask(throwing).action);
    EXPECT_EQ(L"Exception", ask(absent).action);
    m_host.WaitNoTaskContexts();
    EXPECT_EQ("300|860|0\n301|861|1\n301|861|1", Entries(session));
    EXPECT_EQ("pc1301.alpha.test|" + Narrow(answering.Sid()) + "|Vantorel|Service",
              m_host.Psql("select array_to_string(array(select p::text from unnest(xpath('/ps/p/@v', "
                          "a.actionparameters::xml)) p offset 4 limit 4), '|') from dbo.sessionaction a join "
                          "dbo.clientsession s on s.clientsessionid = a.clientsessionid where s.sessionguid = '" +
                          Narrow(session) + "' and a.actioncode = 300"));
    board.Stop();
    front.Dispose();
}

} // namespace
