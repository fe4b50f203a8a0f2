// The command-relay, event-log, alert-log and configuration schemas on the
// workflow test host. Some of their activity classes are not built yet: a
// schema that names one is refused by the runtime when an instance is made,
// the request is answered with that refusal and nothing stays behind.
// "PutEventLog", whose classes all exist, runs end to end here: through the
// dispatcher, with real attachments, the real event-log store in PostgreSQL
// and the session journal read back with psql.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drumlet/if_else_activity.h"
#include "drumlet/schema.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/event_log_schema.h"
#include "tiberan/event_log_writer.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::InstanceEnd;
using halcyra_test::Narrow;
using halcyra_test::NewSession;

// The activity classes these schemas name that the activities library does
// not offer yet: exactly these are missing, so a class that gets built
// leaves this list, and anything else missing is a misspelt node.
std::set<std::wstring> const kNotYetBuilt{};

struct Schema {
    wchar_t const* name;
    // The request action that reaches it, or null for a schema the server
    // starts itself.
    wchar_t const* action;
};
// A registered agent other than the sender.
std::wstring const kRelayOtherAgent = L"S-1-5-21-4000000001-1008";

Schema const kSchemas[] = {
    {L"GetEventLog", L"GetEventLog"},   {L"CollectEventLog", L"CollectEventLog"},
    {L"ScheduleCollectEventLog", nullptr}, {L"PutEventLog", L"PutEventLog"},
    {L"PutUALog", L"PutUALog"},         {L"InvokeCommand", L"InvokeCommand"},
    {L"ServerCommand", nullptr},
    {L"GetZemConfiguration", L"GetZemConfiguration"}, {L"GetZemHierarchy", L"GetZemHierarchy"},
    {L"GetZemFederation", L"GetZemFederation"},   {L"GetZemObjectsProperties", L"GetZemObjectsProperties"},
    {L"ApplyZemConfiguration", L"ApplyZemConfiguration"}, {L"PutZemConfiguration", L"PutZemConfiguration"},
    {L"LoadConfiguration", nullptr},    {L"LoadFederation", nullptr},
    {L"FdSync", nullptr},               {L"GetUALog", L"GetUADescription"},
};

class RelaySchemas : public ::testing::Test {
protected:
    RelaySchemas()
    {
        m_agent = m_host.AddAgent(m_host.DomainSid() + L"-1007", L"pc7.alpha.test");
        m_host.Psql("insert into client (clientid, clientclass, clienttype, msid) values (7, 'Service', 'Vantorel', '" +
                    Narrow(m_agent.GetInstanceID()) + "'), (8, 'Service', 'Vantorel', '" + Narrow(kRelayOtherAgent) +
                    "')");
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    }

    // The activity classes of the schema that have no factory.
    std::set<std::wstring> Unbuilt(std::wstring const& schema) const
    {
        auto const factories = m_host.Runtime().GetActivityFactoryLocatorService();
        std::set<std::wstring> missing;
        std::function<void(SmartPtr<Velix::CSchemaNode> const&)> walk = [&](SmartPtr<Velix::CSchemaNode> const& node) {
            bool const runtimeOwn = dynamic_cast<Velix::CIfElseBranchNode const*>(node.get()) ||
                                    node->GetActivityName() == Velix::CIfElseActivity::m_name;
            if (!runtimeOwn && !factories->Find(node->GetActivityName()))
                missing.insert(node->GetActivityName());
            for (auto const& child : node->GetChildNodes())
                walk(child);
        };
        SmartPtr<Velix::CSchema> const found = m_host.Runtime().GetInstanceSchemaLocatorService()->Find(schema);
        EXPECT_TRUE(found) << Narrow(schema);
        if (found)
            walk(found->GetRootNode());
        return missing;
    }

    // An open session of the agent with the access mask.
    std::wstring AgentSession(ULONG mask)
    {
        std::wstring const session = NewSession();
        m_host.AddSession(m_agent, session);
        SmartPtr<VelixServer::CSession> const held(
            m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", session)));
        held->SetAccessMask(mask);
        return session;
    }

    ClientRequest FromAgent(std::wstring const& action, std::wstring const& session, std::wstring const& body) const
    {
        ClientRequest request;
        request.action = action;
        request.sessionId = session;
        request.fromName = L"pc7.alpha.test";
        request.fromId = m_agent.GetInstanceID();
        request.body = body;
        return request;
    }

    // An agent's event log as its writer makes it, below C:\out; the
    // agent's own unless another is named.
    std::wstring LogFile(std::wstring const& logType, std::vector<int> const& eventIds, std::wstring sid = L"")
    {
        if (sid.empty())
            sid = m_agent.GetInstanceID();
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
        set->BeginWriteHeader(L"clientSid", sid);
        set->BeginWriteHeader(L"logType", logType);
        int order = 0;
        for (int id : eventIds)
            set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1767225600LL + order)), _value_t(id),
                                               _value_t(std::wstring(L"Source")), _value_t(++order), _value_t(1)}));
        set->EndWriteHeader();
        writer.EndWriteHeader();
        return path;
    }

    // "event|template|result|parameters" of the session's journal, one a line.
    std::string Entries(std::wstring const& session) const
    {
        return m_host.Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
                           "array_to_string(xpath('/ps/p/@v', a.actionparameters::xml)::text[], ';') "
                           "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                           "where s.sessionguid = '" + Narrow(session) + "' order by a.sessionactionid");
    }
    std::string StoredEvents() const
    {
        return m_host.Psql("select string_agg(eventid::text, ',' order by eventid) from serviceeventlogs "
                           "where clientid = 7");
    }
    // The files the receiving side holds in the server's temporary folder.
    static std::set<std::string> Received()
    {
        std::set<std::string> files;
        for (auto const& entry : std::filesystem::directory_iterator(platform::HostPathFromWindows(L"C:\\tmp")))
            if (entry.is_regular_file())
                files.insert(entry.path().filename().string());
        return files;
    }
    // Waits, with a cap, until the folder holds no file beyond `before`.
    static bool WaitReceivedGone(std::set<std::string> const& before)
    {
        auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
        for (;;) {
            std::set<std::string> const now = Received();
            if (std::includes(before.begin(), before.end(), now.begin(), now.end()))
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::yield();
        }
    }

    CWorkflowHost m_host;
    Rix::CObjectKey m_agent = Rix::g_NullKey;
    int m_files = 0;
};

// Each schema misses only classes that are known not to exist yet, and
// together they miss every one of them; the report names them, schema by
// schema.
TEST_F(RelaySchemas, SchemasMissOnlyTheActivityClassesNotYetBuilt)
{
    std::set<std::wstring> missed;
    for (Schema const& s : kSchemas) {
        std::set<std::wstring> const missing = Unbuilt(s.name);
        std::string line;
        for (std::wstring const& name : missing) {
            EXPECT_EQ(1u, kNotYetBuilt.count(name)) << Narrow(s.name) << " names \"" << Narrow(name) << "\"";
            line += (line.empty() ? "" : ", ") + Narrow(name);
            missed.insert(name);
        }
        std::cout << Narrow(s.name) << " misses: " << (line.empty() ? "nothing" : line) << "\n";
    }
    EXPECT_EQ(kNotYetBuilt, missed) << "a class of the list is built: it leaves the list";
    // What runs end to end.
    for (wchar_t const* runs : {L"PutEventLog", L"GetZemConfiguration", L"GetZemHierarchy", L"GetZemFederation",
                                L"GetZemObjectsProperties", L"ApplyZemConfiguration", L"PutZemConfiguration",
                                L"LoadConfiguration", L"GetUALog", L"FdSync"})
        EXPECT_EQ(std::set<std::wstring>{}, Unbuilt(runs)) << Narrow(runs);
}

// A schema naming a class without a factory makes no instance: a request is
// answered with the runtime's refusal, which is traced, and an internal
// command's start raises it; no task context stays in the model.
TEST_F(RelaySchemas, ASchemaWithAMissingActivityIsRefusedAndLeavesNothingBehind)
{
    std::wstring const session = AgentSession(0xFFFFFFFF);
    std::size_t checked = 0;
    for (Schema const& s : kSchemas) {
        SCOPED_TRACE(Narrow(s.name));
        std::set<std::wstring> const missing = Unbuilt(s.name);
        if (missing.empty())
            continue; // runs; its own tests cover it
        ++checked;
        // The runtime builds the tree in order and names the first class it
        // cannot make; which one that is, the shape fixture decides.
        auto const namesOne = [&](std::string const& text) {
            return std::any_of(missing.begin(), missing.end(), [&](std::wstring const& name) {
                return text.find("no activity factory \"" + Narrow(name) + "\"") != std::string::npos;
            });
        };
        if (s.action) {
            std::size_t const traced = m_host.TraceCount("An error occurred while processing the message");
            ClientReply const reply = m_host.Request(FromAgent(s.action, session, L"<Request/>"));
            ASSERT_TRUE(reply.answered);
            EXPECT_EQ(1, reply.replies);
            EXPECT_EQ(L"Exception", reply.action);
            EXPECT_TRUE(namesOne(Narrow(reply.body))) << Narrow(reply.body);
            EXPECT_TRUE(m_host.WaitTrace("An error occurred while processing the message", traced + 1));
        } else {
            std::string refusal;
            try {
                m_host.StartInternalCommand(s.name, {});
                ADD_FAILURE() << "the instance was made";
            } catch (EGeneric const& e) {
                refusal = e.what();
            }
            EXPECT_TRUE(namesOne(refusal)) << refusal;
        }
        EXPECT_EQ(0u, m_host.TaskContexts());
    }
    std::cout << checked << " of " << std::size(kSchemas) << " schemas still refused\n";
}

std::wstring EventLogs(std::vector<std::pair<std::wstring, std::wstring>> const& logs)
{
    std::wstring body = L"<PutEventLog><EventLogs>";
    for (auto const& [type, reference] : logs)
        body += L"<EventLog type=\"" + type + L"\"><Reference>" + reference + L"</Reference></EventLog>";
    return body + L"</EventLogs></PutEventLog>";
}

// "PutEventLog" from request to journal: the logs are stored and the sender
// answered; a refused caller and a log that names no attachment get the
// error reply and the failure record instead, and nothing is stored; a log
// of another agent's records is refused alone, with the failure record. The
// received files are dropped in every case.
TEST_F(RelaySchemas, PutEventLogStoresTheLogsOrAnswersTheFailureAndJournalsEither)
{
    struct Case {
        char const* what;
        ULONG mask;
        bool danglingReference;
        wchar_t const* action;
        std::string stored;
        std::string entry; // prefix of the journal line
        bool othersLog = false; // the Application log names another agent
    } const cases[] = {
        {"logs taken", 0x80, false, L"PutEventLog.Response", "1000,4625,4634", "25|825|0|"},
        {"caller without the privilege", 0x01, false, L"Exception", "", "26|826|1|"},
        {"a reference to no attachment", 0x80, true, L"Exception", "", "26|826|1|"},
        {"another agent's log", 0x80, false, L"PutEventLog.Response", "4625,4634", "26|826|1|", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        m_host.Psql("delete from serviceeventlogs");
        std::wstring const session = AgentSession(c.mask);
        std::set<std::string> const before = Received();

        ClientRequest request = FromAgent(
            L"PutEventLog", session,
            EventLogs({{L"Security", L"s"}, {L"Application", c.danglingReference ? L"missing" : L"a"}}));
        request.attachments = {{L"s", LogFile(L"Security", {4625, 4634})},
                               {L"a", LogFile(L"Application", {1000}, c.othersLog ? kRelayOtherAgent : L"")}};
        std::wstring const id = m_host.Send(request);
        ClientReply const reply = m_host.WaitReply(id);
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(1, reply.replies);
        EXPECT_EQ(c.action, reply.action) << Narrow(reply.body);

        InstanceEnd const end = m_host.WaitRequestEnd(id);
        EXPECT_TRUE(end.ended);
        EXPECT_FALSE(end.terminated) << Narrow(end.description);
        EXPECT_EQ(c.stored, StoredEvents());
        EXPECT_EQ("0", m_host.Psql("select count(*) from serviceeventlogs where clientid <> 7"));
        std::string const journal = Entries(session);
        EXPECT_EQ(0u, journal.rfind(c.entry, 0)) << journal;
        EXPECT_EQ(std::string::npos, journal.find('\n')) << "one record only: " << journal;
        EXPECT_TRUE(WaitReceivedGone(before));
        m_host.WaitNoTaskContexts();
        EXPECT_EQ(0u, m_host.TaskContexts());
    }
}

} // namespace
