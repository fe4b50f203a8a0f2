// The consoles' log templates and alert confirmation through the server's
// own schemas on the workflow test host, real envelopes through the
// dispatcher. Templates: the language's file below the installation and the
// firewall product's document attached, only the latter's temporary copy
// deleted after, an agent's session refused. Confirmation: an agent's batch
// stored through the server's own intake, then confirmed, refused or failed,
// the rows and the journal read back with psql.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/event_log_schema.h"
#include "tiberan/event_log_writer.h"
#include "tiberan/penlark_service.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::Narrow;

std::wstring const kTemplatesConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000090}";

// A session of the owner with these rights, as its opening leaves it.
std::wstring OpenSessionOf(CWorkflowHost& host, Rix::CObjectKey const& owner, ULONG rights, std::wstring const& user,
                           std::wstring const& userSid)
{
    std::wstring const session = qe::CGuid::Generate()->toString();
    host.AddSession(owner, session);
    SmartPtr<VelixServer::CSession> const held(
        host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", session)));
    held->SetAccessMask(rights);
    held->SetUserName(user);
    held->SetUserSid(userSid);
    return session;
}

ClientRequest ConsoleRequest(std::wstring const& action, std::wstring const& session, std::wstring const& body)
{
    ClientRequest request;
    request.action = action;
    request.sessionId = session;
    request.fromClass = L"Console";
    request.fromType = L"TamselMonitoring";
    request.fromName = L"CONSOLE-9";
    request.fromId = kTemplatesConsoleId;
    request.body = body;
    return request;
}

// ---- log templates

class LogTemplateSchema : public ::testing::Test {
protected:
    LogTemplateSchema()
    {
        m_console = m_host.AddConsole(L"TamselMonitoring", kTemplatesConsoleId);
        m_host.Runtime().AddService(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(m_penlark));
        m_penlark->SetLogTemplates(std::wstring(L"<Templates xmlns=\"") +
                                   Tiberan::IPenlarkService::LogTemplatesNamespace + L"\"><T id=\"9\"/></Templates>");
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            VelixServer::CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\lttmp\\</TempDirectory>"
                              L"</Properties></ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
        server->GetDirectorySetting().SetInstallDirectory(L"C:\\Program Files\\Templates Server");
        m_install = server->GetInstallDirectory();
        m_temp = platform::HostPathFromWindows(server->GetTempDirectory());
        std::filesystem::create_directories(m_temp);
        // Each language's file in the installation's folder.
        std::filesystem::create_directories(platform::HostPathFromWindows(m_install));
        for (char const* language : {"en-US", "de-DE"})
            std::ofstream(platform::HostPathFromWindows(m_install + L"\\ServerLogTemplates." +
                                                        as_wstring(language) + L".xml"))
                << "<ServerLogTemplates lang=\"" << language << "\"/>";
    }

    // The temporary copy goes on the deleting service's thread: poll, with a cap.
    bool TempEmpties() const
    {
        auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
        while (!std::filesystem::is_empty(m_temp) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        return std::filesystem::is_empty(m_temp);
    }

    CWorkflowHost m_host;
    SmartPtr<Tiberan::CPenlarkService> m_penlark{
        new Tiberan::CPenlarkService(Tiberan::IPenlarkService::CLogonInfo{}, L"C:\\Penlark\\API")};
    Rix::CObjectKey m_console = Rix::g_NullKey;
    std::wstring m_install;
    std::string m_temp;
};

TEST_F(LogTemplateSchema, TheLanguagesFileAndTheFirewallsDocumentAreTheTwoAttachmentsAndOnlyTheCopyGoes)
{
    struct Case {
        char const* name;
        std::wstring body;
        std::string language;
    };
    std::vector<Case> const cases = {
        {"no language", L"<GetServerLogTemplates/>", "en-US"},
        {"German", L"<GetServerLogTemplates><Language>de-DE</Language></GetServerLogTemplates>", "de-DE"},
        {"a separator", L"<GetServerLogTemplates><Language>de-DE\\..\\x</Language></GetServerLogTemplates>", "en-US"},
        {"a parent folder", L"<GetServerLogTemplates><Language>../de-DE</Language></GetServerLogTemplates>", "en-US"},
    };
    std::wstring const session = OpenSessionOf(m_host, m_console, 0, L"ALPHA\\viewer", m_host.DomainSid() + L"-2101");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring const id = m_host.Send(ConsoleRequest(L"GetServerLogTemplates", session, c.body));
        ClientReply const reply = m_host.WaitReply(id);
        halcyra_test::InstanceEnd const end = m_host.WaitRequestEnd(id);
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(L"GetServerLogTemplates.Response", reply.action) << Narrow(reply.body);
        ASSERT_EQ(2u, reply.attachments.size()) << Narrow(reply.body);
        EXPECT_EQ("<ServerLogTemplates lang=\"" + c.language + "\"/>", reply.attachments[0].second);
        EXPECT_NE(std::string::npos, reply.attachments[1].second.find("<T id=\"9\"/>")) << reply.attachments[1].second;

        // The plain reference names the templates file, the prefixed one in
        // the firewall's namespace the copy of its document.
        xml::pdocument body;
        ASSERT_TRUE(body.put_xml_text(reply.body)) << Narrow(reply.body);
        xml::pnode const root = body.get_root();
        ASSERT_TRUE(root.valid());
        std::vector<std::pair<std::wstring, std::wstring>> references;
        xml::pnodelist const children = root.children();
        for (LONG i = 0; i < children.length(); ++i) {
            xml::pnode const child = children.item(i);
            if (child.get_type() == xml::NODE_ELEMENT)
                references.emplace_back(child.get_name().wstr(), child.get_namespaceURI().wstr());
        }
        ASSERT_EQ(2u, references.size()) << Narrow(reply.body);
        EXPECT_EQ(L"Reference", references[0].first);
        EXPECT_EQ(L"vtl:Reference", references[1].first);
        EXPECT_EQ(std::wstring(Tiberan::IPenlarkService::LogTemplatesNamespace), references[1].second);
        EXPECT_NE(std::wstring::npos, references[1].second.find(L"/XMLSchema/VTL80/PK"));

        EXPECT_TRUE(TempEmpties());
        // The installation's file is read, never deleted.
        EXPECT_TRUE(std::filesystem::exists(platform::HostPathFromWindows(
            m_install + L"\\ServerLogTemplates." + as_wstring(c.language) + L".xml")));
    }
    // No journal entry for a read of the templates.
    m_host.WaitNoTaskContexts();
    EXPECT_EQ("0", m_host.Psql("select count(*) from dbo.sessionaction a join dbo.clientsession s on "
                               "s.clientsessionid = a.clientsessionid where s.sessionguid = '" + Narrow(session) + "'"));
}

// A language the installation has no templates file for: the console hears
// which file is missing, and the firewall's copy still goes.
TEST_F(LogTemplateSchema, ALanguageWithoutItsFileIsAnsweredWithTheExceptionThatNamesTheFile)
{
    std::wstring const session = OpenSessionOf(m_host, m_console, 0, L"ALPHA\\viewer", m_host.DomainSid() + L"-2102");
    std::wstring const id = m_host.Send(ConsoleRequest(
        L"GetServerLogTemplates", session, L"<GetServerLogTemplates><Language>fr-FR</Language></GetServerLogTemplates>"));
    ClientReply const reply = m_host.WaitReply(id);
    halcyra_test::InstanceEnd const end = m_host.WaitRequestEnd(id);
    EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(L"Exception", reply.action) << Narrow(reply.body);
    EXPECT_TRUE(reply.attachments.empty());
    EXPECT_NE(std::wstring::npos, reply.body.find(L"ServerLogTemplates.fr-FR.xml")) << Narrow(reply.body);
    EXPECT_TRUE(TempEmpties());
}

TEST_F(LogTemplateSchema, AnAgentsSessionGetsTheExceptionReplyAndNoFileIsMade)
{
    std::wstring const sid = m_host.DomainSid() + L"-1401";
    Rix::CObjectKey const agent = m_host.AddAgent(sid, L"pc1401.alpha.test");
    ClientRequest request;
    request.action = L"GetServerLogTemplates";
    request.sessionId = OpenSessionOf(m_host, agent, 0xFFFFFFFF, L"ALPHA\\PC1401$", sid);
    request.fromId = sid;
    request.fromName = L"pc1401.alpha.test";
    request.body = L"<GetServerLogTemplates><Language>de-DE</Language></GetServerLogTemplates>";
    std::wstring const id = m_host.Send(request);
    ClientReply const reply = m_host.WaitReply(id);
    halcyra_test::InstanceEnd const end = m_host.WaitRequestEnd(id);
    EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(L"Exception", reply.action) << Narrow(reply.body);
    EXPECT_TRUE(reply.attachments.empty());
    EXPECT_TRUE(std::filesystem::is_empty(m_temp));
}

// ---- alert confirmation

std::wstring const kConfirmConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000091}";

class ConfirmUaEventSchema : public ::testing::Test {
protected:
    ConfirmUaEventSchema()
    {
        m_domain = m_host.DomainSid();
        m_agentSid = m_domain + L"-1501";
        m_agent = m_host.AddAgent(m_agentSid, L"pc1501.alpha.test");
        m_console = m_host.AddConsole(L"TamselMonitoring", kConfirmConsoleId);
    }

    // A batch of the agent's writer over threat levels 0, 4 and 9, handed
    // in on the agent's session through the server's own intake.
    void StoreBatch(int records)
    {
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\out"));
        std::wstring const path = L"C:\\out\\confirm-batch.xml";
        SmartPtr<Tiberan::CDataSchema> const schema(new Tiberan::CDataSchema(
            {{L"tg", Tiberan::FieldDateTime, L"Time generated"}, {L"eid", Tiberan::FieldInt32, L"Event ID"},
             {L"sn", Tiberan::FieldString, L"Source name"}, {L"o", Tiberan::FieldInt32, L"Order"},
             {L"tl", Tiberan::FieldInt32, L"Threat level"}, {L"c", Tiberan::FieldInt32, L"Category"}}));
        {
            Tiberan::CXmlEventLogWriter writer(path);
            writer.BeginWriteHeader();
            writer.GetSchemaElementWriter().WriteDataSchema(*schema);
            SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
            set->BeginWriteHeader(L"count", std::to_wstring(records));
            set->BeginWriteHeader(L"clientSid", m_agentSid);
            for (int order = 0; order < records; ++order)
                set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1767225600LL + order)), _value_t(7000 + order),
                                                   _value_t(std::wstring(L"Source")), _value_t(order),
                                                   _value_t(std::array<int, 3>{0, 4, 9}[order % 3]), _value_t(2)}));
            set->EndWriteHeader();
            writer.EndWriteHeader();
        }
        ClientRequest request;
        request.action = L"PutUALog";
        request.sessionId = OpenSessionOf(m_host, m_agent, 0x80, L"ALPHA\\PC1501", m_agentSid);
        request.fromId = m_agentSid;
        request.senderIsSource = true;
        request.body = L"<PutUALog uaID=\"confirm-batch\"><Reference>f</Reference></PutUALog>";
        request.attachments = {{L"f", path}};
        ClientReply const reply = m_host.Request(request);
        ASSERT_EQ(reply.action, L"PutUALog.Response") << Narrow(reply.body);
        // Stored on the intake's own workers after the answer: polled, capped.
        auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
        while (Unconfirmed() != std::to_string(records) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // between polls, not a wait for an outcome
        ASSERT_EQ(Unconfirmed(), std::to_string(records));
    }

    std::string Unconfirmed() const
    {
        return m_host.Psql("select count(*) from dbo.ua where uataskid = 'confirm-batch' and uaconfirmationid is null");
    }

    ClientReply Confirm(std::wstring const& session, std::wstring const& body)
    {
        std::wstring const id = m_host.Send(ConfirmRequest(session, body));
        ClientReply const reply = m_host.WaitReply(id);
        halcyra_test::InstanceEnd const end = m_host.WaitRequestEnd(id);
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
        return reply;
    }

    static ClientRequest ConfirmRequest(std::wstring const& session, std::wstring const& body)
    {
        ClientRequest request = ConsoleRequest(L"ConfirmUAEvents", session, body);
        request.fromName = L"CONSOLE-8";
        request.fromId = kConfirmConsoleId;
        return request;
    }

    // "event|template|result|last parameter" of the session's journal, one a line.
    std::string Entries(std::wstring const& session) const
    {
        return m_host.Psql(
            "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
            "coalesce((xpath('/ps/p[last()]/@v', a.actionparameters::xml))[1]::text, '') "
            "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
            "where s.sessionguid = '" + Narrow(session) + "' order by a.sessionactionid");
    }

    std::string Confirmed(std::string const& where = "true") const
    {
        return m_host.Psql("select count(*) from dbo.ua where uataskid = 'confirm-batch' and uaconfirmationid is "
                           "not null and (" + where + ")");
    }

    CWorkflowHost m_host;
    std::wstring m_domain;
    std::wstring m_agentSid;
    Rix::CObjectKey m_agent = Rix::g_NullKey;
    Rix::CObjectKey m_console = Rix::g_NullKey;
};

TEST_F(ConfirmUaEventSchema, ConfirmationsAreAnsweredAndJournaledAndBrokenOrRefusedOnesConfirmNothing)
{
    constexpr int kRecords = 12;
    ASSERT_NO_FATAL_FAILURE(StoreBatch(kRecords));
    std::wstring const allowed = OpenSessionOf(m_host, m_console, 0xFFFFFFFF, L"ALPHA\\operator", m_domain + L"-2201");
    std::wstring const refused = OpenSessionOf(m_host, m_console, 0, L"ALPHA\\guest", m_domain + L"-2202");

    struct Case {
        char const* name;
        std::wstring const& session;
        std::wstring body;
        bool answered; // the plain reply, else the exception reply
        std::string confirmed; // rows confirmed so far
    };
    std::wstring const agent = L"<Agent class=\"Service\" type=\"Vantorel\" CSID=\"" + m_agentSid + L"\"/>";
    std::vector<Case> const cases = {
        {"no type", allowed, L"<ConfirmUAEvents><Note>n</Note></ConfirmUAEvents>", false, "0"},
        {"no note", allowed, L"<ConfirmUAEvents type=\"All\"/>", false, "0"},
        {"not XML", allowed, L"<ConfirmUAEvents type=\"All\">", false, "0"},
        {"no privilege", refused, L"<ConfirmUAEvents type=\"All\"><Note>n</Note></ConfirmUAEvents>", false, "0"},
        {"agents without agents", allowed, L"<ConfirmUAEvents type=\"Agents\"><Agents/><Note>n</Note></ConfirmUAEvents>",
         true, "0"},
        // Threat level 4 only: the agent's rows of that level.
        {"an agent's level", allowed,
         L"<ConfirmUAEvents type=\"Agents\"><ThreatLevels><ThreatLevel>4</ThreatLevel></ThreatLevels><Agents>" + agent +
             L"</Agents><Note>level four</Note></ConfirmUAEvents>",
         true, "4"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ClientReply const reply = Confirm(c.session, c.body);
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(c.answered ? L"ConfirmUAEvents.Response" : L"Exception", reply.action) << Narrow(reply.body);
        if (c.answered) {
            EXPECT_TRUE(reply.body.empty()) << Narrow(reply.body);
        }
        EXPECT_EQ(c.confirmed, Confirmed());
    }
    EXPECT_EQ("4", Confirmed("threatlevel = 4"));

    // By identifiers: the threat levels the request names do not narrow it.
    std::string const ids = m_host.Psql("select string_agg(uaid::text, ',' order by uaid) from (select uaid from dbo.ua "
                                        "where uataskid = 'confirm-batch' and uaconfirmationid is null and "
                                        "threatlevel <> 4 order by uaid limit 3) s");
    std::wstring body = L"<ConfirmUAEvents type=\"UAEvents\"><ThreatLevels><ThreatLevel>4</ThreatLevel></ThreatLevels><UAEvents>";
    for (std::size_t start = 0; start < ids.size();) {
        std::size_t const comma = std::min(ids.find(',', start), ids.size());
        body += L"<ID>" + as_wstring(ids.substr(start, comma - start)) + L"</ID>";
        start = comma + 1;
    }
    ClientReply const byIds = Confirm(allowed, body + L"</UAEvents><Note>by id</Note></ConfirmUAEvents>");
    EXPECT_EQ(L"ConfirmUAEvents.Response", byIds.action) << Narrow(byIds.body);
    EXPECT_EQ("7", Confirmed());
    EXPECT_EQ("3", Confirmed("uaid in (" + ids + ")"));

    m_host.WaitNoTaskContexts();
    // Failures journaled with the error's text last; successes with the note.
    std::string const entries = Entries(allowed);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < entries.size();) {
        std::size_t const end = std::min(entries.find('\n', start), entries.size());
        lines.push_back(entries.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(6u, lines.size()) << entries;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(0u, lines[i].rfind("39|839|1|", 0)) << lines[i];
    }
    EXPECT_EQ("38|838|0|n", lines[3]);
    EXPECT_EQ("38|838|0|level four", lines[4]);
    EXPECT_EQ("38|838|0|by id", lines[5]);
    std::string const refusedEntries = Entries(refused);
    EXPECT_EQ(0u, refusedEntries.rfind("39|839|1|", 0)) << refusedEntries;
    EXPECT_EQ(std::string::npos, refusedEntries.find('\n')) << refusedEntries;
}

} // namespace
