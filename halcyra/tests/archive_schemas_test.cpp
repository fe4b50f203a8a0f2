// Event-log archives on the workflow test host: an agent's logs handed in
// with "PutEventLog" and its alerts with "PutUALog", then a console's "CreateArchive",
// "GetArchivesInfo" and "RestoreArchive" as real request envelopes through the
// dispatcher (which takes the archive guard for the creation and the
// restore), the real archive-log service over the host's PostgreSQL
// database; the rows are read with psql before, between and after, and the
// journal entries of both jobs are read back from the session journal; the
// archive schedule's turn runs the same way on the test clock.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backup_event_log_scheduler_service.h"
#include "dorvel/connection_manager.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/archive_activities.h"
#include "meridot/conditions.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/write_session_action_activity.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/archive_log_service.h"
#include "support/recording_schema.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/event_log_schema.h"
#include "tiberan/event_log_writer.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::Narrow;
using namespace VelixServer;
namespace fs = std::filesystem;

std::wstring const kArchiveConsoleId = L"{C0C0C0C0-0000-4000-8000-0000000000A1}";

// The server's own archive schemas.
HostOptions ArchiveOptions() { return HostOptions(); }

// The agent's records of 2020 that an archive up to 2021 takes, as text.
char const kAgentRows[] =
    "select coalesce(string_agg(t::text, ',' order by t::text), '') from ("
    "select 'e', e.eventlogtype, e.logname, e.timegenerated, e.eventid, e.eventmessage from dbo.eventlogrec e "
    "union all select 'u', u.eventlogtype, u.logname, u.timegenerated, u.eventid, u.eventmessage from dbo.ua u) t";

class ArchiveSchemas : public ::testing::Test {
protected:
    ArchiveSchemas()
    {
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\srvtemp\\</TempDirectory>"
                              L"<ArchivesDirectory>C:\\archives\\</ArchivesDirectory></Properties>"
                              L"</ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
        fs::create_directories(platform::HostPathFromWindows(L"C:\\srvtemp"));
        fs::create_directories(platform::HostPathFromWindows(L"C:\\archives"));
        fs::create_directories(platform::HostPathFromWindows(L"C:\\install"));
        for (char const* file : {"EventDataSchema.xml", "UaDataSchema.xml", "ServerDataSchema.xml"})
            fs::copy_file(fs::path(HALCYRA_INSTALL_DATA) / file,
                          platform::HostPathFromWindows(L"C:\\install\\" + as_wstring(file)));
        // The archive-log service on the server's database, as the server makes it.
        SmartPtr<qe::IServiceLocator> const database(new qe::CServiceLocator);
        database->Add(typeid(Dorvel::IDBConnectionManagerService),
                      provider->Get(typeid(Dorvel::IDBConnectionManagerService)));
        database->Add(typeid(qe::ITraceService), provider->Get(typeid(qe::ITraceService)));
        m_host.Runtime().AddService(
            typeid(IArchiveLogService),
            SmartPtr<qe::IService>(new CArchiveLogService(L"C:\\install\\EventDataSchema.xml",
                                                          L"C:\\install\\UaDataSchema.xml",
                                                          L"C:\\install\\ServerDataSchema.xml", database)));

        m_console = m_host.AddConsole(L"TamselMonitoring", kArchiveConsoleId);
        m_session = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_console, m_session);
        SmartPtr<CSession> const session(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", m_session)));
        session->SetUserName(L"ALPHA\\archivist");
        session->SetUserSid(m_host.DomainSid() + L"-2005");
        session->SetAccessMask(0x2);

        // An agent that hands in its event logs, and its alerts of 2020.
        m_agent = m_host.AddAgent(m_host.DomainSid() + L"-1009", L"pc9.alpha.test");
        m_agentSession = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_agent, m_agentSession);
        SmartPtr<CSession> const agentSession(
            m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", m_agentSession)));
        agentSession->SetAccessMask(0x80);
        fs::create_directories(platform::HostPathFromWindows(L"C:\\out"));
        std::string const agent = Narrow(m_agent.GetInstanceID());
        m_host.Psql("insert into dbo.eventlog (logtype, logname) select v.t, v.n from (values (1, 'Application'), "
                    "(2, 'System'), (3, 'Security'), (4, 'Vantorel')) v(t, n) "
                    "where not exists (select 1 from dbo.eventlog where logtype = v.t)");
        // The session's opening registered the agent already.
        m_host.Psql("insert into dbo.client (clientclass, clienttype, msid) select 'Service', 'Vantorel', '" + agent +
                    "' where not exists (select 1 from dbo.client where msid = '" + agent + "')");
        std::string const client = "(select clientid from dbo.client where msid = '" + agent + "')";
        m_host.Psql("insert into dbo.eventlogrec (clientid, eventlogtype, logname, timegenerated, eventid, eventmessage) "
                    "values (" + client + ", 1, 'Application', '2020-03-01 10:00:00', 1000, 'started'), "
                    "(" + client + ", 3, 'Security', '2020-03-01 11:00:00', 4625, 'logon failed')");
        m_host.Psql("insert into dbo.ua (clientid, eventlogtype, logname, timegenerated, eventid, eventmessage) "
                    "values (" + client + ", 4, 'Vantorel', '2020-03-02 08:00:00', 222, 'blocked')");
    }

    // An event log of the agent as its writer makes it, below C:\out.
    std::wstring LogFile(std::wstring const& logType, std::vector<int> const& eventIds)
    {
        std::wstring const path = L"C:\\out\\log" + std::to_wstring(++m_files) + L".xml";
        SmartPtr<Tiberan::CDataSchema> const schema(new Tiberan::CDataSchema(
            {{L"tg", Tiberan::FieldDateTime, L"Time generated"}, {L"eid", Tiberan::FieldInt32, L"Event ID"},
             {L"sn", Tiberan::FieldString, L"Source name"}, {L"o", Tiberan::FieldInt32, L"Order"},
             {L"tl", Tiberan::FieldInt32, L"Threat level"}}));
        Tiberan::CXmlEventLogWriter writer(path);
        writer.BeginWriteHeader();
        writer.GetSchemaElementWriter().WriteDataSchema(*schema);
        SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
        set->BeginWriteHeader(L"count", std::to_wstring(eventIds.size()));
        set->BeginWriteHeader(L"clientSid", m_agent.GetInstanceID());
        set->BeginWriteHeader(L"logType", logType);
        int order = 0;
        for (int id : eventIds)
            // 2020-06-01 and the seconds after it.
            set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1590969600LL + order)), _value_t(id),
                                               _value_t(std::wstring(L"Source")), _value_t(++order), _value_t(1)}));
        set->EndWriteHeader();
        writer.EndWriteHeader();
        return path;
    }

    // The agent's "PutEventLog" with a Security and an Application log.
    void AgentHandsInItsLogs()
    {
        ClientRequest request;
        request.action = L"PutEventLog";
        request.sessionId = m_agentSession;
        request.fromName = L"pc9.alpha.test";
        request.fromId = m_agent.GetInstanceID();
        request.body = L"<PutEventLog><EventLogs><EventLog type=\"Security\"><Reference>s</Reference></EventLog>"
                       L"<EventLog type=\"Application\"><Reference>a</Reference></EventLog></EventLogs></PutEventLog>";
        request.attachments = {{L"s", LogFile(L"Security", {4625, 4634})}, {L"a", LogFile(L"Application", {1001})}};
        ClientReply const reply = m_host.Request(request);
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(L"PutEventLog.Response", reply.action) << Narrow(reply.body);
    }

    std::string AlertCount() const { return m_host.Psql("select count(*) from dbo.ua"); }

    // The agent's alerts of 2020, a batch of its writer handed in through the
    // server's own intake, which stores it on its workers after the answer.
    void AgentHandsInItsAlerts()
    {
        std::wstring const path = L"C:\\out\\alerts.xml";
        SmartPtr<Tiberan::CDataSchema> const schema(new Tiberan::CDataSchema(
            {{L"tg", Tiberan::FieldDateTime, L"Time generated"}, {L"eid", Tiberan::FieldInt32, L"Event ID"},
             {L"sn", Tiberan::FieldString, L"Source name"}, {L"o", Tiberan::FieldInt32, L"Order"},
             {L"tl", Tiberan::FieldInt32, L"Threat level"}, {L"c", Tiberan::FieldInt32, L"Category"}}));
        {
            Tiberan::CXmlEventLogWriter writer(path);
            writer.BeginWriteHeader();
            writer.GetSchemaElementWriter().WriteDataSchema(*schema);
            SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
            set->BeginWriteHeader(L"count", L"3");
            set->BeginWriteHeader(L"clientSid", m_agent.GetInstanceID());
            for (int order = 0; order < 3; ++order)
                // 2020-06-01 and the seconds after it.
                set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1590969600LL + order)), _value_t(7000 + order),
                                                   _value_t(std::wstring(L"Source")), _value_t(order),
                                                   _value_t(4), _value_t(2)}));
            set->EndWriteHeader();
            writer.EndWriteHeader();
        }
        std::string const before = AlertCount();
        ClientRequest request;
        request.action = L"PutUALog";
        request.sessionId = m_agentSession;
        request.fromId = m_agent.GetInstanceID();
        request.senderIsSource = true;
        request.body = L"<PutUALog uaID=\"archive-batch\"><Reference>f</Reference></PutUALog>";
        request.attachments = {{L"f", path}};
        ClientReply const reply = m_host.Request(request);
        ASSERT_TRUE(reply.answered);
        ASSERT_EQ(L"PutUALog.Response", reply.action) << Narrow(reply.body);
        std::string const expected = std::to_string(std::stoi(before) + 3);
        auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
        while (AlertCount() != expected && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // between polls, not a wait for an outcome
        ASSERT_EQ(expected, AlertCount());
    }

    ClientReply Ask(std::wstring const& action, std::wstring const& body)
    {
        ClientRequest request;
        request.action = action;
        request.sessionId = m_session;
        request.fromClass = L"Console";
        request.fromType = L"TamselMonitoring";
        request.fromName = L"CONSOLE-9";
        request.fromId = kArchiveConsoleId;
        request.body = body;
        ClientReply const reply = m_host.Request(request);
        EXPECT_TRUE(reply.answered) << Narrow(action);
        return reply;
    }

    std::vector<std::string> Archives() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(platform::HostPathFromWindows(L"C:\\archives")))
            names.push_back(entry.path().filename().string());
        return names;
    }

    CWorkflowHost m_host{ArchiveOptions()};
    Rix::CObjectKey m_console = Rix::g_NullKey;
    std::wstring m_session;
    Rix::CObjectKey m_agent = Rix::g_NullKey;
    std::wstring m_agentSession;
    int m_files = 0;
};

TEST_F(ArchiveSchemas, AConsoleArchivesListsAndRestoresAnAgentsRecords)
{
    AgentHandsInItsLogs();
    AgentHandsInItsAlerts();
    EXPECT_EQ("7000,7001,7002", m_host.Psql("select string_agg(eventid::text, ',' order by eventid) from dbo.ua "
                                            "where timegenerated >= '2020-06-01'"));
    EXPECT_EQ("1001,4625,4634", m_host.Psql("select string_agg(eventid::text, ',' order by eventid) from "
                                            "dbo.eventlogrec where timegenerated >= '2020-06-01'"));
    std::string const rows = m_host.Psql(kAgentRows);
    ASSERT_NE(std::string::npos, rows.find("logon failed")) << rows;
    ASSERT_NE(std::string::npos, rows.find("blocked")) << rows;

    ClientReply const created =
        Ask(L"CreateArchive", L"<CreateArchive><Archive><XDateTime>2021-1-1T0:0:0.000</XDateTime>"
                              L"<Description>year 2020</Description><EventLogs><EventLog type=\"Application\"/>"
                              L"<EventLog type=\"Security\"/><EventLog type=\"Vantorel\"/><EventLog type=\"UA\"/>"
                              L"</EventLogs></Archive></CreateArchive>");
    EXPECT_EQ(L"CreateArchive.Response", created.action) << Narrow(created.body);
    std::vector<std::string> const files = Archives();
    ASSERT_EQ(1u, files.size());
    EXPECT_NE(std::wstring::npos, created.body.find(as_wstring(files[0]))) << Narrow(created.body);
    EXPECT_EQ("", m_host.Psql(kAgentRows));

    ClientReply const listed = Ask(L"GetArchivesInfo", L"<GetArchivesInfo/>");
    EXPECT_EQ(L"GetArchivesInfo.Response", listed.action);
    xml::pdocument list;
    ASSERT_TRUE(list.put_xml_text(listed.body)) << Narrow(listed.body);
    EXPECT_EQ(as_wstring(files[0]),
              list.get_node(L"/GetArchivesInfo.Response/Archives/Archive/@name").get_text().wstr());
    EXPECT_EQ(L"year 2020", list.get_node(L"/GetArchivesInfo.Response/Archives/Archive/Description").get_text().wstr());
    EXPECT_EQ(L"ALPHA\\archivist",
              list.get_node(L"/GetArchivesInfo.Response/Archives/Archive/User/@name").get_text().wstr());

    ClientReply const restored =
        Ask(L"RestoreArchive", L"<RestoreArchive><Archive name=\"" + as_wstring(files[0]) +
                                   L"\"><EventLogs><EventLog type=\"Application\"/><EventLog type=\"Security\"/>"
                                   L"<EventLog type=\"UA\"/></EventLogs></Archive></RestoreArchive>");
    EXPECT_EQ(L"RestoreArchive.Response", restored.action) << Narrow(restored.body);
    EXPECT_EQ(rows, m_host.Psql(kAgentRows));

    // The four entries of the two jobs, each the success of its step, and
    // neither job left its guard or its context behind.
    m_host.WaitNoTaskContexts();
    EXPECT_EQ("13|813|0\n14|814|0\n19|819|0\n20|820|0",
              m_host.Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode from dbo.sessionaction a "
                          "join dbo.clientsession s on s.clientsessionid = a.clientsessionid where s.sessionguid = '" +
                          Narrow(m_session) + "' and a.actioncode between 13 and 21 order by a.sessionactionid"));
    SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    EXPECT_TRUE(server->TryBeginArchive());
    server->EndArchive();
}

// A restore of a name that leaves the archive directory is refused before the
// service is asked, and the console gets the error reply.
TEST_F(ArchiveSchemas, ARestoreOutsideTheDirectoryIsRefused)
{
    ClientReply const refused =
        Ask(L"RestoreArchive", L"<RestoreArchive><Archive name=\"..\\secret.zqax\"><EventLogs>"
                               L"<EventLog type=\"UA\"/></EventLogs></Archive></RestoreArchive>");
    EXPECT_NE(L"RestoreArchive.Response", refused.action);
    EXPECT_NE(std::wstring::npos, refused.body.find(L"GetRestoreArchiveParameters")) << Narrow(refused.body);
}

// The archive schedule's turn on the test clock: everything up to now is
// archived under the server's own session, journaled as 16 and 17, and the
// guard comes back.
TEST_F(ArchiveSchemas, TheScheduleArchivesEverythingUpToNow)
{
    auto const schedule =
        halcyra_test::Started<Halcyra::CBackupEventLogSchedulerServiceCore, Halcyra::IBackupEventLogSchedulerService>(
            m_host);
    schedule->SetSchedule({halcyra_test::PastTimer(0, m_host.SelfKey())});
    ASSERT_TRUE(m_host.WaitTrace("command ZEM\\InternalCommand\\ScheduleBackupEventLog successfully executed"));
    m_host.WaitNoTaskContexts();
    schedule->Dispose();

    EXPECT_EQ(1u, Archives().size());
    EXPECT_EQ("", m_host.Psql(kAgentRows));
    EXPECT_EQ("16|816|0\n17|817|0",
              m_host.Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode from dbo.sessionaction a "
                          "join dbo.clientsession s on s.clientsessionid = a.clientsessionid where s.sessionguid = '" +
                          Narrow(m_host.SelfSessionId()) + "' and a.actioncode between 13 and 21 "
                          "order by a.sessionactionid"));
    SmartPtr<Halcyra::IServerInfoService> const server = halcyra_test::ServerOf(m_host);
    EXPECT_TRUE(server->TryBeginArchive());
    server->EndArchive();
}

} // namespace
