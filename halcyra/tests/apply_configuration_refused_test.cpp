// A console's configuration change that the privilege check refuses, on the
// workflow test host: a real envelope with its configuration document
// through the dispatcher into the server's "ApplyZemConfiguration" schema,
// the failure entry read back from the session journal with psql, the
// exception reply, and the request's attachment files gone afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
using halcyra_test::Narrow;

// Parameters as the read-back shows them: line breaks and tabs spelt out.
std::string Flat(std::wstring const& text)
{
    std::string out;
    for (wchar_t c : text)
        out += c == L'\n' ? std::string("\\n") : c == L'\t' ? std::string("\\t") : Narrow(std::wstring(1, c));
    return out;
}

class ApplyConfigurationRefused : public ::testing::Test {
protected:
    ApplyConfigurationRefused()
    {
        m_domain = m_host.DomainSid();
        m_console = m_host.AddConsole(L"TamselConfiguration", kConsoleId);
        m_host.AddAgent(m_domain + L"-1007", L"pc7.alpha.test");
        m_host.AddAgent(m_domain + L"-1009", L"pc9.alpha.test");
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            VelixServer::CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\tmp\\</TempDirectory>"
                              L"</Properties></ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
        m_temp = platform::HostPathFromWindows(server->GetTempDirectory());
        std::filesystem::create_directories(m_temp);
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    }

    // The console's open session, without a right of any kind.
    std::wstring RightlessSession()
    {
        std::wstring const session = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_console, session);
        SmartPtr<VelixServer::CSession> const held(
            m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", session)));
        held->SetAccessMask(0);
        held->SetUserName(L"operator");
        held->SetUserSid(m_domain + L"-2001");
        return session;
    }

    // The files arrivals' attachments are kept in.
    std::set<std::string> Arrivals() const
    {
        std::set<std::string> files;
        std::error_code ignored;
        for (auto const& entry : std::filesystem::directory_iterator(m_temp, ignored)) {
            std::string const name = entry.path().filename().string();
            if (entry.is_regular_file() && name.size() > kArrival.size() &&
                name.compare(name.size() - kArrival.size(), kArrival.size(), kArrival) == 0)
                files.insert(name);
        }
        return files;
    }
    // The deletions run on the deleting service's thread: poll, with a cap.
    bool WaitArrivalsGone(std::set<std::string> const& before) const
    {
        auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
        for (;;) {
            std::set<std::string> const now = Arrivals();
            if (std::includes(before.begin(), before.end(), now.begin(), now.end()))
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::yield();
        }
    }

    // "event|template|result|p1;p2;..." of the session's journal, one a line.
    std::string Entries(std::wstring const& session) const
    {
        return m_host.Psql(
            "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
            "array_to_string(array(select replace(replace(p::text, E'\\n', '\\n'), E'\\t', '\\t') "
            "from unnest(xpath('/ps/p/@v', a.actionparameters::xml)) with ordinality u(p, i) order by i), ';') "
            "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
            "where s.sessionguid = '" + Narrow(session) + "' order by a.sessionactionid");
    }

    static inline std::string const kArrival = ".vtzlib.tmp";
    static inline std::wstring const kConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000016}";
    CWorkflowHost m_host{HostOptions{}};
    std::wstring m_domain;
    Rix::CObjectKey m_console = Rix::g_NullKey;
    std::string m_temp;
};

// The refusal is journalled with what the console asked for (the objects of
// its attached document as the model names them), answered with the same
// failure, and the attachment goes; a body that is not XML is journalled
// with the requester alone.
TEST_F(ApplyConfigurationRefused, TheRefusalIsJournalledAnsweredAndItsAttachmentGoes)
{
    std::wstring const document =
        L"<ZemConfiguration><ZemObjects>"
        L"<ZemObject action=\"Add\" class=\"Service\" type=\"Vantorel\" CSID=\"" + m_domain + L"-1008\"/>"
        L"<ZemObject action=\"Update\" class=\"Service\" type=\"Vantorel\" CSID=\"" + m_domain +
        L"-1007\" hostName=\"pc7.alpha.test\"><Properties><LogSchedule/></Properties></ZemObject>"
        L"<ZemObject action=\"Remove\" class=\"Service\" type=\"Vantorel\" CSID=\"" + m_domain + L"-1009\"/>"
        L"</ZemObjects><Penlark><Configuration><Nodes/></Configuration></Penlark></ZemConfiguration>";
    std::wstring const file = L"C:\\out\\config.xml";
    std::ofstream(platform::HostPathFromWindows(file)) << Narrow(document);
    std::wstring const requester = L"operator;" + m_domain + L"-2001;CONSOLE-7;" + kConsoleId;

    struct Case {
        char const* what;
        std::wstring body;
        std::wstring parameters; // 1 to 10
    } const cases[] = {
        {"a well-formed request", L"<ApplyZemConfiguration><Reference>config</Reference></ApplyZemConfiguration>",
         requester + L";0;pc7.alpha.test;pc9.alpha.test;Yes;No;" +
             L"Changed properties of the updated objects:\n\n\t- Event-log collection schedule: pc7.alpha.test\n\n"},
        {"a body that is not XML", L"<ApplyZemConfiguration><Reference>", requester + L";-;-;-;-;-;-"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring const session = RightlessSession();
        ClientRequest request;
        request.action = L"ApplyZemConfiguration";
        request.sessionId = session;
        request.fromClass = L"Console";
        request.fromType = L"TamselConfiguration";
        request.fromName = L"CONSOLE-7";
        request.fromId = kConsoleId;
        request.body = c.body;
        request.attachments = {{L"config", file}};

        std::set<std::string> const before = Arrivals();
        std::size_t const traced = m_host.TraceCount(
            "[VelixServer::CApplyZemConfigurationErrorActivity::Execute] An error occurred while data collect");
        std::wstring const id = m_host.Send(request);
        ClientReply const reply = m_host.WaitReply(id);
        InstanceEnd const end = m_host.WaitRequestEnd(id);
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
        m_host.WaitNoTaskContexts();
        EXPECT_TRUE(WaitArrivalsGone(before));

        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(1, reply.replies);
        ASSERT_EQ(L"Exception", reply.action) << Narrow(reply.body);
        // The journal's last parameter is the failure the console was answered with.
        std::wstring const refusal = velix::messaging::GetMessageExceptionDescription(
            velix::messaging::ParseMessageExceptionFromXml(reply.body));
        ASSERT_FALSE(refusal.empty());
        EXPECT_EQ("8|808|1|" + Flat(c.parameters + L";" + refusal), Entries(session));
        EXPECT_EQ(traced + (c.body.find(L"</ApplyZemConfiguration>") == std::wstring::npos ? 1u : 0u),
                  m_host.TraceCount("[VelixServer::CApplyZemConfigurationErrorActivity::Execute] An error occurred "
                                    "while data collect"));
    }
}

} // namespace
