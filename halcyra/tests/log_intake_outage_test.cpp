// The event-log and alert intakes while the database dies under load: twenty
// agents hand in their batches through the dispatcher, the test stops the
// PostgreSQL cluster at once (as a crash would) in the middle and starts it
// again, and at the end every batch is stored exactly once. An event batch
// answered with the exception reply is the agent's to send again; an alert
// batch is answered before it is stored and is the server's to keep.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ko/strings.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "testsupport/pg_cluster.h"
#include "tiberan/event_log_writer.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
namespace fs = std::filesystem;
using halcyra_test::Narrow;

// The load at the stop is the twenty agents' requests in flight; each agent's
// batches need only go on past the outage, which comes halfway through them.
constexpr int kAgents = 20;
constexpr int kBatches = 25;     // of each kind, per agent
constexpr int kRecords = 2;      // per batch
constexpr int kEventBase = 700000; // event ids: base + agent * 1000 + batch

// A batch file of the agent's writer, below C:\out: the event log with the
// batch's event id on each record, or the alert batch.
std::wstring BatchFile(std::wstring const& name, std::wstring const& sid, int eventId, bool alerts)
{
    std::wstring const path = L"C:\\out\\" + name;
    std::vector<Tiberan::TField> fields{{L"tg", Tiberan::FieldDateTime, L"Time generated"},
                                        {L"eid", Tiberan::FieldInt32, L"Event ID"},
                                        {L"sn", Tiberan::FieldString, L"Source name"},
                                        {L"o", Tiberan::FieldInt32, L"Order"},
                                        {L"tl", Tiberan::FieldInt32, L"Threat level"}};
    if (alerts)
        fields.push_back({L"c", Tiberan::FieldInt32, L"Category"});
    SmartPtr<Tiberan::CDataSchema> const schema(new Tiberan::CDataSchema(fields));
    Tiberan::CXmlEventLogWriter writer(path);
    writer.BeginWriteHeader();
    writer.GetSchemaElementWriter().WriteDataSchema(*schema);
    SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
    set->BeginWriteHeader(L"count", std::to_wstring(kRecords));
    set->BeginWriteHeader(L"clientSid", sid);
    if (!alerts)
        set->BeginWriteHeader(L"logType", L"Application");
    for (int order = 0; order < kRecords; ++order) {
        std::vector<_value_t> values{_value_t(_time_t(1767225600LL + order)), _value_t(eventId),
                                     _value_t(std::wstring(L"Source")), _value_t(order), _value_t(1)};
        if (alerts)
            values.push_back(_value_t(2));
        set->WriteRecord(Tiberan::TRecord(values));
    }
    set->EndWriteHeader();
    writer.EndWriteHeader();
    return path;
}

// What the agents and the test tell each other: replies so far, exception
// replies seen, and the database's generation (it moves once the database
// is back and the pool reconnected).
class CBoard {
public:
    void Replied(bool failed)
    {
        std::lock_guard lock(m_lock);
        ++m_replies;
        m_failures += failed ? 1 : 0;
        m_changed.notify_all();
    }
    int Generation()
    {
        std::lock_guard lock(m_lock);
        return m_generation;
    }
    void NextGeneration()
    {
        std::lock_guard lock(m_lock);
        ++m_generation;
        m_changed.notify_all();
    }
    // Capped, generously: a step that never comes fails the test.
    bool WaitGeneration(int seen)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_generation != seen; });
    }
    bool WaitReplies(int count)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_replies >= count; });
    }
    bool WaitFailure()
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_failures > 0; });
    }
    int Failures()
    {
        std::lock_guard lock(m_lock);
        return m_failures;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_replies = 0;
    int m_failures = 0;
    int m_generation = 0;
};

TEST(LogIntakeOutage, EveryBatchIsStoredExactlyOnceThoughTheDatabaseDiesUnderLoad)
{
    CWorkflowHost host;
    fs::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    struct Agent {
        std::wstring sid, session;
    };
    std::vector<Agent> agents;
    for (int a = 0; a < kAgents; ++a) {
        Agent agent{host.DomainSid() + L"-" + std::to_wstring(3000 + a), qe::CGuid().toString()};
        Rix::CObjectKey const key = host.AddAgent(agent.sid, L"pc" + std::to_wstring(a) + L".alpha.test");
        host.AddSession(key, agent.session);
        SmartPtr<VelixServer::CSession>(host.Model()->Select(Rix::MakeObjectKey(L"Session", L"Logic", agent.session)))
            ->SetAccessMask(0x80);
        agents.push_back(agent);
    }

    // The agents' files, written before they start (libxml2's own set-up is
    // not for several threads at once).
    std::vector<std::vector<std::pair<std::wstring, std::wstring>>> files(kAgents);
    for (int a = 0; a < kAgents; ++a)
        for (int b = 0; b < kBatches; ++b) {
            std::wstring const tag = std::to_wstring(a) + L"-" + std::to_wstring(b);
            std::wstring const& sid = agents[static_cast<std::size_t>(a)].sid;
            files[static_cast<std::size_t>(a)].emplace_back(
                BatchFile(L"log" + tag + L".xml", sid, kEventBase + a * 1000 + b, false),
                BatchFile(L"ua" + tag + L".xml", sid, kEventBase + a * 1000 + b, true));
        }

    CBoard board;
    std::atomic<int> resent{0}, unexpected{0};
    std::mutex idsLock;
    std::vector<std::wstring> ids; // every request sent
    auto const request = [&](Agent const& agent, std::wstring const& action, std::wstring const& body,
                             std::wstring const& file) {
        ClientRequest r;
        r.action = action;
        r.sessionId = agent.session;
        r.fromId = agent.sid;
        r.senderIsSource = true;
        r.body = body;
        r.attachments = {{L"f", file}};
        std::wstring const id = host.Send(r);
        {
            std::lock_guard lock(idsLock);
            ids.push_back(id);
        }
        return host.WaitReply(id);
    };
    std::vector<std::thread> threads;
    for (int a = 0; a < kAgents; ++a) {
        threads.emplace_back([&, a] {
            Agent const& agent = agents[static_cast<std::size_t>(a)];
            for (int b = 0; b < kBatches; ++b) {
                std::wstring const tag = std::to_wstring(a) + L"-" + std::to_wstring(b);
                auto const& [log, alerts] = files[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)];
                // Sent again, once the database is back, for as long as the
                // server answers that it lost it.
                for (;;) {
                    int const seen = board.Generation();
                    ClientReply const reply =
                        request(agent, L"PutEventLog",
                                L"<PutEventLog><EventLogs><EventLog type=\"Application\"><Reference>f</Reference>"
                                L"</EventLog></EventLogs></PutEventLog>",
                                log);
                    bool const failed = reply.answered && reply.action == L"Exception";
                    board.Replied(failed);
                    if (reply.answered && reply.action == L"PutEventLog.Response")
                        break;
                    if (!failed || reply.body.find(L"DBConnectionLost") == std::wstring::npos) {
                        ++unexpected;
                        ADD_FAILURE() << Narrow(tag) << ": " << Narrow(reply.action) << " " << Narrow(reply.body);
                        break;
                    }
                    ++resent;
                    if (!board.WaitGeneration(seen)) {
                        ADD_FAILURE() << "the database did not come back";
                        return;
                    }
                }
                ClientReply const reply =
                    request(agent, L"PutUALog", L"<PutUALog uaID=\"ua-" + tag + L"\"><Reference>f</Reference></PutUALog>",
                            alerts);
                board.Replied(false);
                EXPECT_TRUE(reply.answered && reply.action == L"PutUALog.Response")
                    << Narrow(tag) << ": " << Narrow(reply.action) << " " << Narrow(reply.body) << " closed "
                    << reply.closed << " failed " << reply.failed << " replies " << reply.replies;
            }
        });
    }

    // Killed under load, once a fair share has gone in; started again once
    // an agent was told of the loss, and the pool made anew as the server's
    // database subsystem does.
    testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
    EXPECT_TRUE(board.WaitReplies(kAgents * kBatches / 2));
    cluster.StopImmediate();
    EXPECT_TRUE(board.WaitFailure());
    cluster.Start();
    host.ReconnectDatabase();
    board.NextGeneration();
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_GT(resent.load(), 0) << "no event batch met the outage";
    EXPECT_EQ(0, unexpected.load());
    // Every instance ended, none terminated, and no task context is left.
    for (std::wstring const& id : ids) {
        halcyra_test::InstanceEnd const end = host.WaitRequestEnd(id);
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(id) << " " << Narrow(end.description);
    }
    host.WaitNoTaskContexts();

    // Each event batch stored once: its event id on exactly its records.
    std::string const events = std::to_string(kAgents * kBatches) + "|" + std::to_string(kAgents * kBatches * kRecords);
    EXPECT_EQ(events, host.Psql("select count(distinct eventid) || '|' || count(*) from dbo.eventlogrec "
                                "where eventid >= " + std::to_string(kEventBase)));
    EXPECT_EQ("0", host.Psql("select count(*) from (select eventid from dbo.eventlogrec where eventid >= " +
                             std::to_string(kEventBase) + " group by eventid having count(*) <> " +
                             std::to_string(kRecords) + ") twice"));
    // Each alert batch stored once, by its id, once the intake's retries have
    // taken what the outage left (polled, with a cap: the retry pauses grow).
    std::string const alerts = events + "|" + std::to_string(kAgents * kBatches * kRecords);
    std::string const alertQuery = "select count(distinct uataskid) || '|' || count(*) || '|' || "
                                   "count(distinct (uataskid, orderrecord)) from dbo.ua";
    std::string stored;
    auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while ((stored = host.Psql(alertQuery)) != alerts && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // between polls, not a wait for an outcome
    EXPECT_EQ(alerts, stored);
    // Nothing is kept for a retry any more.
    std::string const spool = platform::HostPathFromWindows(L"C:\\ProgramData\\Velix\\Saffen\\UaIntake");
    auto const spoolEmpty = [&] {
        std::error_code ignored;
        return !fs::exists(spool, ignored) || fs::is_empty(spool, ignored);
    };
    while (!spoolEmpty() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_TRUE(spoolEmpty());
    RecordProperty("resent", resent.load());
    if (::testing::Test::HasFailure() && std::getenv("OUTAGE_TRACES"))
        for (std::string const& line : host.TraceLines())
            std::cerr << line << "\n";
}

// The answer to an alert batch promises only what is kept: answered, the
// batch is in the intake folder or the database, even with the database
// stopped; a request that names no agent in its "Source" is refused; a file
// of another agent's records is refused before the answer and journaled; a
// batch stored on a retry, after the database is back, is journaled once.
TEST(LogIntakeOutage, AnAnsweredBatchIsKeptARefusedOneIsTheAgentsAndEachStoredOneIsJournaledOnce)
{
    CWorkflowHost host;
    fs::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    std::wstring const sid = host.DomainSid() + L"-4000";
    std::wstring const session = qe::CGuid().toString();
    Rix::CObjectKey const key = host.AddAgent(sid, L"pc.alpha.test");
    host.AddSession(key, session);
    SmartPtr<VelixServer::CSession>(host.Model()->Select(Rix::MakeObjectKey(L"Session", L"Logic", session)))
        ->SetAccessMask(0x80);
    std::string const spool = platform::HostPathFromWindows(L"C:\\ProgramData\\Velix\\Saffen\\UaIntake");
    auto const kept = [&] {
        std::error_code ignored;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(spool, ignored); !ignored && it != fs::end(it); ++it)
            ++n;
        return n;
    };
    auto const send = [&](std::wstring const& id, std::wstring const& fileSid, bool source) {
        ClientRequest r;
        r.action = L"PutUALog";
        r.sessionId = session;
        r.fromId = sid;
        r.senderIsSource = source;
        r.body = L"<PutUALog uaID=\"" + id + L"\"><Reference>f</Reference></PutUALog>";
        r.attachments = {{L"f", BatchFile(id + L".xml", fileSid, kEventBase, true)}};
        std::wstring const request = host.Send(r);
        ClientReply const reply = host.WaitReply(request);
        host.WaitRequestEnd(request);
        return reply;
    };
    auto const journaled = [&](std::string const& id) {
        return host.Psql("select count(*) from dbo.sessionaction where actionparameters like '%\"" + id + "\"%'");
    };

    // No "Source": the exception reply, nothing kept or stored.
    ClientReply const refused = send(L"no-source", sid, false);
    EXPECT_TRUE(refused.answered && refused.action == L"Exception") << Narrow(refused.action);
    EXPECT_EQ(0u, kept());
    // Another agent's records: the load would refuse them, so the answer
    // is the exception reply, the agent keeps the batch and nothing is kept
    // here; journaled as a failure.
    ClientReply const other = send(L"other", host.DomainSid() + L"-4001", true);
    EXPECT_TRUE(other.answered && other.action == L"Exception") << Narrow(other.action);
    EXPECT_EQ(0u, kept());
    EXPECT_EQ("0", host.Psql("select count(*) from dbo.ua where uataskid = 'other'"));
    EXPECT_EQ("1", host.Psql("select count(*) from dbo.sessionaction where actioncode = 24 and "
                             "actionparameters like '%\"other\"%'"));

    // The database stopped: the answer comes once the batch is kept.
    testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
    cluster.StopImmediate();
    ClientReply const answered = send(L"while-down", sid, true);
    EXPECT_TRUE(answered.answered && answered.action == L"PutUALog.Response") << Narrow(answered.action);
    EXPECT_EQ(1u, kept());
    cluster.Start();
    host.ReconnectDatabase();
    auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (kept() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // between polls
    EXPECT_EQ(0u, kept());
    EXPECT_EQ(std::to_string(kRecords), host.Psql("select count(*) from dbo.ua where uataskid = 'while-down'"));
    EXPECT_EQ("1", journaled("while-down"));
    // Stored at once: journaled once too.
    send(L"at-once", sid, true);
    EXPECT_EQ(std::to_string(kRecords), host.Psql("select count(*) from dbo.ua where uataskid = 'at-once'"));
    EXPECT_EQ("1", journaled("at-once"));
}

} // namespace
