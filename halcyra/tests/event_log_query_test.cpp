// Event-log queries end to end on the workflow test host: real "GetEventLog"
// envelopes through the dispatcher into the server's schema, the log services unloading rows of a
// real PostgreSQL database, the reply and its attachment read back as an
// event-log file, the query files in the temporary folder, and the journal
// records read back through psql.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "drumlet/composite_activity.h"
#include "drumlet/factories.h"
#include "event_log_requests.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/event_log_query_activities.h"
#include "meridot/journal_names.h"
#include "meridot/write_session_action_activity.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/event_log_reader.h"
#include "workflow/schema_builder.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using VelixProgram::detail::CSchemaBuilder;
using namespace VelixServer;
using halcyra_test::EventIdQuery;
using halcyra_test::Narrow;
using halcyra_test::NewSession;

// The root of the end step's own test schema: what the request's earlier
// steps would have left.
class CEndTestRoot : public Velix::CSequenceActivity {
public:
    CEndTestRoot() : Velix::CSequenceActivity(2)
    {
        static SmartPtr<Velix::CDependencyProperty> const properties[] = {
            Property(L"ClientKey"), Property(L"ClientSessionId"), Property(L"ClientComputerName"),
            Property(L"SessionId"), Property(L"TypeLog"),       Property(L"PseudoQuery"),
            Property(L"Exception")};
        for (auto const& property : properties)
            RegisterProperty(property);
    }
    static SmartPtr<Velix::CDependencyProperty> Property(wchar_t const* name)
    {
        return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
    }
};

void RegisterEndTestSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> const& locator)
{
    std::wstring const root = L"EventLogEndTestRoot";
    std::wstring const end = CGetEventLogEndActivity::m_name;
    CSchemaBuilder b(L"EventLogEndTest", root);
    b.Node(b.Root(), end,
           {{root, L"ClientSessionId", L"ClientSessionId"},
            {root, L"ClientComputerName", L"ClientComputerName"},
            {root, L"ClientKey", L"ClientKey"},
            {root, L"Exception", L"Exception"},
            {root, L"TypeLog", L"TypeLog"},
            {root, L"PseudoQuery", L"PseudoQuery"}});
    b.Node(b.Root(), CWriteSessionActionActivity::m_name,
           {{root, L"SessionId", L"SessionId"}, {end, L"SessionActionInfo", L"SessionActionInfo"}});
    b.Register(locator);
}

HostOptions WithEndTestRoot(HostOptions options)
{
    options.activities.emplace_back(L"EventLogEndTestRoot",
                                    SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CEndTestRoot>));
    return options;
}

std::wstring AllRecordsQuery()
{
    return L"<VelixEventLog version=\"1\"><DataSchema/><Request count=\"0\"/></VelixEventLog>";
}

class EventLogQuery : public ::testing::Test {
protected:
    static HostOptions Options()
    {
        HostOptions options;
        options.journal = true;
        return options;
    }
    EventLogQuery() : m_host(WithEndTestRoot(Options()))
    {
        RegisterEndTestSchema(m_host.Runtime().GetInstanceSchemaLocatorService());
        m_domain = m_host.DomainSid();
        m_console = m_host.AddConsole(L"TamselMonitoring", kConsoleId);
        m_consoleSession = AddSession(m_console, L"ALPHA\\admin", m_domain + L"-500");
        m_agent = m_host.AddAgent(m_domain + L"-1007", L"pc7.alpha.test");
        m_agentSession = AddSession(m_agent, L"ALPHA\\pc7", m_domain + L"-1007");
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\tmp\\</TempDirectory>"
                              L"</Properties></ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
        m_temp = platform::HostPathFromWindows(server->GetTempDirectory());

        // The agents' rows: two of event 4625, one of 4624; one alert.
        std::string const sid = Narrow(m_agent.GetInstanceID());
        Sql("insert into dbo.client (clientclass, clienttype, msid) select 'Service', 'Vantorel', '" + sid +
            "' where not exists (select 1 from dbo.client where msid = '" + sid + "')");
        std::string const client = "(select clientid from dbo.client where msid = '" + sid + "')";
        Sql("insert into dbo.eventlogrec (clientid, eventlogtype, logname, clientsid, timegenerated, eventid, "
            "sourcename, threatlevel) values "
            "(" + client + ", 3, 'Security', '" + sid + "', '2026-01-01 08:00:00', 4625, 'Audit', 5), "
            "(" + client + ", 3, 'Security', '" + sid + "', '2026-01-01 09:00:00', 4624, 'Audit', 1), "
            "(" + client + ", 3, 'Security', '" + sid + "', '2026-01-01 10:00:00', 4625, 'Audit', 5)");
        Sql("insert into dbo.ua (clientid, eventlogtype, logname, clientsid, timegenerated, eventid, sourcename) "
            "values (" + client + ", 4, 'Vantorel', '" + sid + "', '2026-01-01 11:00:00', 77, 'Guard')");
    }

    std::wstring AddSession(Rix::CObjectKey const& owner, std::wstring const& user, std::wstring const& sid)
    {
        std::wstring const session = NewSession();
        m_host.AddSession(owner, session);
        SmartPtr<CSession> const held(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", session)));
        held->SetUserName(user);
        held->SetUserSid(sid);
        return session;
    }

    std::string Sql(std::string const& sql) const { return m_host.Psql(sql); }

    ClientRequest Request(Rix::CObjectKey const& client, std::wstring const& name, std::wstring const& session,
                          std::wstring const& body) const
    {
        ClientRequest request;
        request.action = L"GetEventLog";
        request.sessionId = session;
        request.fromClass = Rix::GetClassValue(client);
        request.fromType = Rix::GetTypeValue(client);
        request.fromName = name;
        request.fromId = client.GetInstanceID();
        request.body = body;
        return request;
    }
    ClientRequest FromConsole(std::wstring const& body) const
    {
        return Request(m_console, L"CONSOLE-7", m_consoleSession, body);
    }
    std::wstring Body(std::wstring const& category, std::wstring const& query,
                      std::wstring const& server = L"") const
    {
        std::wstring const sid = server.empty() ? m_host.SelfKey().GetInstanceID() : server;
        return L"<GetEventLog categoryLog=\"" + category + L"\"><Server class=\"Server\" type=\"Vantorel\" CSID=\"" +
               sid + L"\"/>" + query + L"</GetEventLog>";
    }

    // Sends, waits for the reply and for the instance's end and its files'
    // deletion.
    ClientReply Run(ClientRequest const& request)
    {
        std::wstring const id = m_host.Send(request);
        ClientReply const reply = m_host.WaitReply(id);
        halcyra_test::InstanceEnd const end = m_host.WaitRequestEnd(id);
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
        m_host.WaitNoTaskContexts();
        WaitNoQueryFiles();
        return reply;
    }

    // The deletions run on the deleting service's thread: poll, with a cap.
    void WaitNoQueryFiles() const
    {
        auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
        while (!QueryFiles().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    std::vector<std::string> QueryFiles() const
    {
        std::vector<std::string> files;
        std::error_code ignored;
        for (auto const& entry : std::filesystem::directory_iterator(m_temp, ignored)) {
            std::string const extension = entry.path().extension().string();
            if (extension == ".vtreq" || extension == ".vtlog")
                files.push_back(entry.path().filename().string());
        }
        return files;
    }

    // The session's journal entries, "event|template|result|parameters", one a line.
    std::string Entries(std::wstring const& session) const
    {
        return Sql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
                   "array_to_string(xpath('/ps/p/@v', a.actionparameters::xml)::text[], ';') "
                   "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                   "where s.sessionguid = '" + Narrow(session) + "' and a.actioncode in (27, 28, 29) "
                   "order by a.sessionactionid");
    }

    static std::wstring TextAt(std::wstring const& body, wchar_t const* path)
    {
        xml::pdocument document;
        if (!document.put_xml_text(body))
            return L"";
        xml::pnode const node = document >> xml::node(path);
        return node.valid() ? node.get_text().wstr() : L"";
    }

    static inline std::wstring const kConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000001}";
    CWorkflowHost m_host;
    std::wstring m_domain;
    Rix::CObjectKey m_console = Rix::g_NullKey;
    Rix::CObjectKey m_agent = Rix::g_NullKey;
    std::wstring m_consoleSession;
    std::wstring m_agentSession;
    std::string m_temp;
};

// Each category's log service answers with one file, named by the reply's
// only reference; the query is journaled at the start and at the end.
TEST_F(EventLogQuery, EachCategoryIsAnsweredWithItsUnloadedLog)
{
    struct Case {
        std::wstring category;
        std::wstring query;
        int records; // -1: any number
        std::string sentence;
    } const cases[] = {
        {L"StationLog", EventIdQuery(4625), 2, "Event ID = 4625. Records: all. Order: oldest first"},
        {L"StationLog", EventIdQuery(1), 0, "Event ID = 1. Records: all. Order: oldest first"},
        {L"UALog", AllRecordsQuery(), 1, "Records: all"},
        {L"ServerLog", AllRecordsQuery(), -1, "Records: all"},
    };
    std::string expected;
    for (Case const& c : cases) {
        SCOPED_TRACE(Narrow(c.category + L" " + c.query));
        ClientReply const reply = Run(FromConsole(Body(c.category, c.query)));
        ASSERT_TRUE(reply.answered);
        ASSERT_EQ(L"GetEventLog.Response", reply.action) << Narrow(reply.body);
        std::wstring const reference = TextAt(reply.body, L"/GetEventLog.Response/Reference");
        EXPECT_EQ(36u, reference.size()) << "a GUID";
        ASSERT_EQ(1u, reply.attachments.size());
        EXPECT_EQ(reference, reply.attachments.front().first);

        Tiberan::CXmlEventLogReader const log = Tiberan::CXmlEventLogReader::FromBytes(reply.attachments.front().second);
        if (c.records >= 0) {
            EXPECT_EQ(static_cast<std::uint32_t>(c.records), log.GetRecordsCount());
        }
        if (c.category == L"StationLog" && c.records > 0) {
            SmartPtr<Tiberan::IDataSchema> const schema = log.GetDataSchema();
            SmartPtr<Tiberan::IRecordEnumerator> const records =
                log.GetRecordEnumerator(SmartPtr<Tiberan::IDataSchema const>(schema.get()));
            while (records->MoveNext())
                EXPECT_EQ(4625, static_cast<std::int32_t>(records->Current()->GetValue(schema->GetIndex(L"eid"))));
        }
        EXPECT_EQ(std::vector<std::string>{}, QueryFiles()) << "both files go after the reply";

        std::string const display = Narrow(GetLogCategoryDisplayName(c.category));
        std::string const sid = Narrow(m_domain) + "-500";
        expected += (expected.empty() ? "" : "\n") + std::string("29|829|0|ALPHA\\admin;") + sid + ";CONSOLE-7;" +
                    Narrow(kConsoleId) + ";" + display + ";" + c.sentence + "\n27|827|0|ALPHA\\admin;" + sid +
                    ";CONSOLE-7;" + Narrow(kConsoleId) + ";" + display + ";" + c.sentence;
    }
    EXPECT_EQ(expected, Entries(m_consoleSession));
}

// Requests the server does not answer with a log: the error reply, both
// journal records (the end one with the failure), and no file left behind.
TEST_F(EventLogQuery, RequestsThatAreNotAnsweredGetTheErrorReply)
{
    struct Case {
        char const* what;
        std::wstring body;
        std::wstring named; // a text the error reply names
    } const cases[] = {
        {"a category the server serves no log of", Body(L"Station", EventIdQuery(1)), L"Station"},
        {"an unknown server", Body(L"StationLog", EventIdQuery(1), m_domain + L"-1300"), m_domain + L"-1300"},
        {"a field the log does not have",
         Body(L"StationLog", L"<VelixEventLog version=\"1\"><DataSchema><F n=\"zz\" t=\"1\" d=\"Z\"/></DataSchema>"
                             L"<Request><Rule path=\"zz\" kind=\"1\"><Number op=\"0\"><N>1</N></Number></Rule>"
                             L"</Request></VelixEventLog>"),
         L"zz"},
        {"a body without its query", Body(L"StationLog", L""), L"VelixEventLog"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ClientReply const reply = Run(FromConsole(c.body));
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(L"Exception", reply.action) << Narrow(reply.body);
        EXPECT_NE(std::wstring::npos, reply.body.find(c.named)) << Narrow(reply.body);
        EXPECT_EQ(std::vector<std::string>{}, QueryFiles());
    }
    std::string const entries = Entries(m_consoleSession);
    std::size_t begins = 0, failures = 0;
    for (std::size_t at = 0; (at = entries.find("29|829|0|", at)) != std::string::npos; ++at)
        ++begins;
    for (std::size_t at = 0; (at = entries.find("28|828|1|", at)) != std::string::npos; ++at)
        ++failures;
    EXPECT_EQ(std::size(cases), begins) << entries;
    EXPECT_EQ(std::size(cases), failures) << entries;
    // The category's own text is the display text of one it does not know.
    EXPECT_NE(std::string::npos, entries.find(";Station;")) << entries;
}

// An agent's session reads no log, neither here nor below: refused before
// the log service or a child server is asked, and journaled as failed.
TEST_F(EventLogQuery, AnAgentsSessionIsRefused)
{
    Rix::CObjectKey const child = m_host.AddChildServer(m_domain + L"-1200", L"s2.alpha.test");
    for (std::wstring const& server : {m_host.SelfKey().GetInstanceID(), child.GetInstanceID()}) {
        SCOPED_TRACE(Narrow(server));
        std::size_t const sends = m_host.TraceCount("[VelixServer::CSendMessage2ChildClientActivity::Execute] ");
        ClientReply const reply =
            Run(Request(m_agent, L"pc7.alpha.test", m_agentSession, Body(L"StationLog", EventIdQuery(4625), server)));
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(L"Exception", reply.action);
        EXPECT_NE(std::wstring::npos, reply.body.find(L"PrivilegeNotHeld")) << Narrow(reply.body);
        EXPECT_EQ(sends, m_host.TraceCount("[VelixServer::CSendMessage2ChildClientActivity::Execute] "));
        EXPECT_EQ(std::vector<std::string>{}, QueryFiles());
    }
    std::string const entries = Entries(m_agentSession);
    EXPECT_EQ(0u, entries.find("29|829|0|ALPHA\\pc7;")) << entries;
    EXPECT_NE(std::string::npos, entries.find("\n28|828|1|ALPHA\\pc7;")) << entries;
}

// The end step after the requester's session has gone (closed while the
// answer went out): its record still reaches the journal, with "-" for the
// user it can no longer name.
TEST_F(EventLogQuery, TheEndIsJournaledAfterTheSessionHasGone)
{
    std::wstring const gone = NewSession();
    Velix::TPropertyMap const values{{L"ClientKey", _value_t(Rix::MakePObjectKey(m_console))},
                                     {L"ClientSessionId", _value_t(gone)},
                                     {L"ClientComputerName", _value_t(std::wstring(L"CONSOLE-7"))},
                                     {L"SessionId", _value_t(m_consoleSession)},
                                     {L"TypeLog", _value_t(std::wstring(L"StationLog"))},
                                     {L"PseudoQuery", _value_t(std::wstring(L"Event ID = 1"))}};
    halcyra_test::InstanceEnd const end = m_host.WaitInstanceEnd(m_host.StartInternalCommand(L"EventLogEndTest", values));
    EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
    m_host.WaitNoTaskContexts();
    EXPECT_EQ("27|827|0|-;-;CONSOLE-7;" + Narrow(kConsoleId) + ";" +
                  Narrow(GetLogCategoryDisplayName(L"StationLog")) + ";Event ID = 1",
              Entries(m_consoleSession));
}

// A server's requests are journaled under this server's own session.
TEST_F(EventLogQuery, AServersRequestIsJournaledUnderTheServersOwnSession)
{
    Rix::CObjectKey const child = m_host.AddChildServer(m_domain + L"-1200", L"s2.alpha.test");
    std::wstring const session = AddSession(child, L"ALPHA\\s2", m_domain + L"-1200");
    ClientReply const reply =
        Run(Request(child, L"s2.alpha.test", session, Body(L"StationLog", EventIdQuery(4625))));
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(L"GetEventLog.Response", reply.action) << Narrow(reply.body);
    EXPECT_EQ("", Entries(session));
    std::string const entries = Entries(m_host.SelfSessionId());
    EXPECT_EQ(0u, entries.find("29|829|0|ALPHA\\s2;")) << entries;
    EXPECT_NE(std::string::npos, entries.find("\n27|827|0|ALPHA\\s2;")) << entries;
}

// Passed down: the send to a child server the host keeps no messaging
// session for fails, and that is the reply and the end record.
TEST_F(EventLogQuery, ARequestForAChildServerIsPassedDown)
{
    Rix::CObjectKey const child = m_host.AddChildServer(m_domain + L"-1200", L"s2.alpha.test");
    ClientReply const reply = Run(FromConsole(Body(L"StationLog", EventIdQuery(4625), child.GetInstanceID())));
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(L"Exception", reply.action);
    EXPECT_TRUE(m_host.WaitTrace("[VelixServer::CSendMessage2ChildClientActivity::Execute] "));
    std::string const entries = Entries(m_consoleSession);
    EXPECT_EQ(0u, entries.find("29|829|0|")) << entries;
    EXPECT_NE(std::string::npos, entries.find("\n28|828|1|")) << entries;
    EXPECT_EQ(std::vector<std::string>{}, QueryFiles());
}

} // namespace
