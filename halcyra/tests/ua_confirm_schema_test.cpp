// A console's confirmation of an agent's alerts on the workflow test host:
// the agent's batch through the server's own "PutUALog" schema into
// PostgreSQL, then "ConfirmUAEvents" through the server's own confirmation
// schema (identify, check the right, confirm, answer, journal, refresh the
// agents' unconfirmed counters), with the real confirmation service. The
// stored alerts, the confirmations and the journal are read back with psql.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "drumlet/activity.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "meridot/activity_helper.h"
#include "meridot/root_network_activity.h"
#include "meridot/response_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/ua_log_activities.h"
#include "meridot/ua_statistics.h"
#include "meridot/write_session_action_activity.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/ua_confirm_service.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/event_log_schema.h"
#include "tiberan/event_log_writer.h"
#include "wait_until.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::Narrow;

class UaConfirmSchema : public ::testing::Test {
protected:
    UaConfirmSchema()
    {
        m_domain = m_host.DomainSid();
        m_agentSid = m_domain + L"-1101";
        m_agent = m_host.AddAgent(m_agentSid, L"pc1.alpha.test");
        m_console = m_host.AddConsole(L"TamselMonitoring", kConsoleId);
    }

    std::wstring OpenSession(Rix::CObjectKey const& owner, ULONG rights, std::wstring const& user,
                             std::wstring const& userSid)
    {
        std::wstring const session = qe::CGuid::Generate()->toString();
        m_host.AddSession(owner, session);
        SmartPtr<VelixServer::CSession> const held(
            m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", session)));
        held->SetAccessMask(rights);
        held->SetUserName(user);
        held->SetUserSid(userSid);
        return session;
    }

    // A batch of the agent's writer over three threat levels, handed in on
    // the agent's session through the server's own intake.
    void StoreBatch(int records)
    {
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\out"));
        std::wstring const path = L"C:\\out\\batch.xml";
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
                set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1767225600LL + order)), _value_t(6000 + order),
                                                   _value_t(std::wstring(L"Source")), _value_t(order),
                                                   _value_t(std::array<int, 3>{0, 4, 9}[order % 3]), _value_t(2)}));
            set->EndWriteHeader();
            writer.EndWriteHeader();
        }
        ClientRequest request;
        request.action = L"PutUALog";
        request.sessionId = OpenSession(m_agent, 0x80, L"ALPHA\\PC1", m_agentSid);
        request.fromId = m_agentSid;
        request.senderIsSource = true;
        request.body = L"<PutUALog uaID=\"host-batch\"><Reference>f</Reference></PutUALog>";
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
        return m_host.Psql("select count(*) from dbo.ua where uataskid = 'host-batch' and uaconfirmationid is null");
    }

    ClientReply Confirm(std::wstring const& session, std::wstring const& body)
    {
        ClientRequest request;
        request.action = L"ConfirmUAEvents";
        request.sessionId = session;
        request.fromClass = L"Console";
        request.fromType = L"TamselMonitoring";
        request.fromName = L"CONSOLE-7";
        request.fromId = kConsoleId;
        request.body = body;
        std::wstring const id = m_host.Send(request);
        ClientReply const reply = m_host.WaitReply(id);
        m_host.WaitRequestEnd(id);
        return reply;
    }

    // "event|template|p1;p2;..." of the session's journal, one a line.
    std::string Entries(std::wstring const& session) const
    {
        return m_host.Psql(
            "select a.actioncode || '|' || a.templatecode || '|' || "
            "array_to_string(array(select p::text from unnest(xpath('/ps/p/@v', a.actionparameters::xml)) "
            "with ordinality u(p, i) order by i), ';') "
            "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
            "where s.sessionguid = '" + Narrow(session) + "' order by a.sessionactionid");
    }

    static inline std::wstring const kConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000081}";
    CWorkflowHost m_host;
    std::wstring m_domain;
    std::wstring m_agentSid;
    Rix::CObjectKey m_agent = Rix::g_NullKey;
    Rix::CObjectKey m_console = Rix::g_NullKey;
};

TEST_F(UaConfirmSchema, AConsoleConfirmsAnAgentsBatchAndTheCountersFollow)
{
    constexpr int kRecords = 150;
    ASSERT_NO_FATAL_FAILURE(StoreBatch(kRecords));
    SmartPtr<VelixServer::CZemService> const agent(m_host.Model()->TrySelect(m_agent));
    ASSERT_TRUE(agent);
    // The intake counts the agent's unconfirmed alerts after it has stored
    // them: the rows can be seen a moment before the counters.
    halcyra_test::PollUntil([&] {
        TLock const lock(*agent);
        return agent->GetUaCounters() && agent->GetUaCounters()->m_counts.size() == 3u;
    });
    {
        TLock const lock(*agent);
        ASSERT_TRUE(agent->GetUaCounters());
        EXPECT_EQ(agent->GetUaCounters()->m_counts.size(), 3u);
    }

    std::wstring const session = OpenSession(m_console, 0xFFFFFFFF, L"ALPHA\\operator", m_domain + L"-2001");
    ClientReply reply = Confirm(session, L"<ConfirmUAEvents type=\"Agents\"><Agents><Agent class=\"Service\" "
                                         L"type=\"Vantorel\" CSID=\"" + m_agentSid +
                                             L"\"/></Agents><Note>seen on the console</Note></ConfirmUAEvents>");
    EXPECT_EQ(reply.action, L"ConfirmUAEvents.Response") << Narrow(reply.body);
    EXPECT_EQ(m_host.Psql("select count(*) || '|' || c.confirmationusername || '|' || c.note from dbo.ua u "
                          "join dbo.uaconfirmation c on c.uaconfirmationid = u.uaconfirmationid "
                          "where u.uataskid = 'host-batch' group by c.confirmationusername, c.note"),
              std::to_string(kRecords) + "|ALPHA\\operator|seen on the console");
    std::string const agents = "Alerts of the computers: pc1.alpha.test;Threat levels:\tAny";
    std::string const leading = "38|838|ALPHA\\operator;" + Narrow(m_domain) + "-2001;CONSOLE-7;" + Narrow(kConsoleId);
    EXPECT_EQ(Entries(session), leading + ";" + agents + ";seen on the console");
    // The refresh after the confirmation: nothing unconfirmed, in the model
    // and in the database.
    {
        TLock const lock(*agent);
        EXPECT_TRUE(!agent->GetUaCounters() || agent->GetUaCounters()->m_counts.empty());
    }
    SmartPtr<VelixServer::IUaConfirmService> const service(
        m_host.Runtime().Get(typeid(VelixServer::IUaConfirmService)));
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->GetUnconfirmedCounts().empty());
    EXPECT_TRUE(service->GetUnconfirmedCounts({L"Service", L"Vantorel", m_agentSid}).empty());

    // A type in the wrong case confirms nothing and still is a success.
    std::string const before = m_host.Psql("select count(*) from dbo.uaconfirmation");
    reply = Confirm(session, L"<ConfirmUAEvents type=\"all\"><Note>again</Note></ConfirmUAEvents>");
    EXPECT_EQ(reply.action, L"ConfirmUAEvents.Response") << Narrow(reply.body);
    EXPECT_EQ(m_host.Psql("select count(*) from dbo.uaconfirmation"), before);
    EXPECT_EQ(Entries(session), leading + ";" + agents + ";seen on the console\n" + leading + ";again;-;-");
}

} // namespace
