// A token's challenge and the server's log templates on the workflow test
// host: "JaCartaCommand" and "GetServerLogTemplate" laid out as the server
// lays these requests out, real envelopes through the dispatcher, the
// journal read back with psql, the reply's attachments read back and the
// temporary folder empty afterwards.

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
#include "meridot/get_client_info_activity.h"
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
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/penlark_service.h"
#include "tiberan/vt_token_service.h"
#include "workflow/schema_builder.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::Narrow;
using VelixProgram::detail::CSchemaBuilder;
using namespace VelixServer;

SmartPtr<Velix::CSchemaNode> ClientRequestSchemaRoot(CSchemaBuilder& b, std::wstring const& name)
{
    SmartPtr<Velix::CVelixRuntime> const scratch(new Velix::CVelixRuntime(L"schemas"));
    b.Register(scratch->GetInstanceSchemaLocatorService());
    return scratch->GetInstanceSchemaLocatorService()->Find(name)->GetRootNode();
}

HostOptions ClientRequestOptions()
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const client = CGetClientInfoActivity::m_name;
    std::wstring const token = CJaCartaCommandActivity::m_name;
    std::wstring const templates = CGetServerLogTemplatesActivity::m_name;

    CSchemaBuilder j(L"JaCartaCommand", root);
    j.Node(j.Root(), client, {{root, L"Message", L"Message"}});
    j.Node(j.Root(), token, {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});
    j.Node(j.Root(), CWriteSessionActionActivity::m_name,
           {{client, L"ClientSessionId", L"SessionId"}, {token, L"SessionActionInfo", L"SessionActionInfo"}});
    j.Node(j.Root(), CResponseMessageActivity::m_name,
           {{token, L"OutMessage", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});

    CSchemaBuilder t(L"GetServerLogTemplate", root);
    t.Node(t.Root(), templates, {{root, L"Message", L"Message"}});
    t.Node(t.Root(), CResponseFileMessageActivity::m_name,
           {{root, L"Message", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {templates, L"File", L"File"},
            {templates, L"TempFiles", L"TempFiles"},
            {templates, L"TempFileUri", L"TempFileUri"},
            {templates, L"TempFileNamespaces", L"TempFileNamespaces"},
            {root, L"Exception", L"Exception"}});
    t.Node(t.Root(), CAsyncDeleteFilesActivity::m_name, {{templates, L"TempFiles", L"Files"}});

    HostOptions options;
    options.schemas = {{L"JaCartaCommand", ClientRequestSchemaRoot(j, L"JaCartaCommand")},
                       {L"GetServerLogTemplate", ClientRequestSchemaRoot(t, L"GetServerLogTemplate")}};
    return options;
}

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
        std::ofstream(platform::HostPathFromWindows(m_install + L"\\ServerLogTemplates.de-DE.xml"))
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
    CWorkflowHost m_host{ClientRequestOptions()};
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

} // namespace
