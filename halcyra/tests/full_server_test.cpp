// The whole server as scripts/full-server starts it: servicehost with the
// server module on a private PostgreSQL holding the system's schema and a
// private slapd holding this computer as the server's record. The start
// lines come in order in the trace file up to the full initialisation, also
// when the directory is away at start and comes back; stop ends every process the script
// started and removes its folder. Agents registered below the server hand in
// alert batches with their files attached, also while the database and the
// server process go down and come back; a batch stored so is read back by a
// console after the server came back under the console's account, counted
// by the dashboard, confirmed with a note, the counters then empty for a
// monitoring console; the agent answers a console's question for its
// service information through its own long poll; the log templates come
// with the firewall's document, and a lost and a restored database reach
// the monitoring console's long poll. A
// console adds, lists, cancels and removes tasks for a seeded agent, their
// accounts encrypted by openssl for the server's own certificate.

#include <signal.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client_codec.h"
#include "full_server_script.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "outside_tools.h"
#include "platform/host_path.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "platform/scoped_machine_root.h"
#include "qe/base64.h"
#include "saffen/storage_encrypted_data_service.h"
#include "tiberan/event_log_reader.h"
#include "tiberan/event_log_schema.h"
#include "tiberan/event_log_writer.h"

namespace {

namespace fs = std::filesystem;
using halcyra_test::Alive;
using halcyra_test::Fields;

// The lines of one start in the order they must come, each searched after
// the one before it.
std::vector<std::string> const kStartLines = {
    "[Halcyra::Start] Server version: ",
    "[Halcyra::CHalcyra::Start] Install directory: C:\\Srv\\",
    "[Halcyra::CHalcyra::Start] ReadConfigurationFile: success",
    "[Halcyra::CHalcyra::Start] ReadUaDataSchema: success",
    "[Halcyra::CHalcyra::InitializeComponents] InitializeServiceLocators: success",
    "[Halcyra::CHalcyra::InitializeComponents] InitializeDBSubsystem: success",
    "[Halcyra::CHalcyra::InitializeComponents] InitializeVelixRuntime: success",
    "[Halcyra::CHalcyra::Start] InitializeComponents: success",
    "[Halcyra::CHalcyra::Start] InitializeMessageHandlers: success",
    "[Halcyra::CHalcyra::Initialize] Postinitialize",
    "[Halcyra::CHalcyra::InitializeNetDependentServices] ",
    "[Halcyra::CHalcyra::InitializeDbDependentServices] InitializeSelfTrackingSession: success",
    "[VelixServer::CLoadZemConfigurationActivity::LoadRixFromStorage] End",
    "[Halcyra::CHalcyra::InitializeDbDependentServices] LoadRixFromStorage: success",
    "[Halcyra::CHalcyra::InitializeCertificateCrypt] Load Certificate Crypt success",
    "[Halcyra::CHalcyra::CheckSsl] SSL (for LDS) is ",
    "[Halcyra::CHalcyra::InitializeSchedulers] UpdateUaStatistics: success",
    "[Halcyra::CHalcyra::InitializeSchedulers] InitializeStorageSpectator: success",
    "[Halcyra::CHalcyra::InitializeSchedulers] CInitScheduleCollectActivity::Work: success",
    "[Halcyra::CHalcyra::InitializeSchedulers] CInitScheduleBackupActivity::Work: success",
    "[Halcyra::CHalcyra::Initialize] Full initialization server success",
};

// The position after the last expected line found in order, or npos when one
// is missing (its index in missing).
std::size_t FindInOrder(std::string const& text, std::size_t& missing)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i < kStartLines.size(); ++i) {
        std::size_t const found = text.find(kStartLines[i], at);
        if (found == std::string::npos) {
            missing = i;
            return std::string::npos;
        }
        at = found + kStartLines[i].size();
    }
    return at;
}

// An agent's alert batch of the given number of records, as its writer
// leaves it, at a path of the current machine root.
void WriteAlertBatch(std::wstring const& path, std::wstring const& sid, int records)
{
    std::vector<Tiberan::TField> const fields{{L"tg", Tiberan::FieldDateTime, L"Time generated"},
                                              {L"eid", Tiberan::FieldInt32, L"Event ID"},
                                              {L"sn", Tiberan::FieldString, L"Source name"},
                                              {L"o", Tiberan::FieldInt32, L"Order"},
                                              {L"tl", Tiberan::FieldInt32, L"Threat level"},
                                              {L"c", Tiberan::FieldInt32, L"Category"}};
    SmartPtr<Tiberan::CDataSchema> const schema(new Tiberan::CDataSchema(fields));
    Tiberan::CXmlEventLogWriter writer(path);
    writer.BeginWriteHeader();
    writer.GetSchemaElementWriter().WriteDataSchema(*schema);
    SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
    set->BeginWriteHeader(L"count", std::to_wstring(records));
    set->BeginWriteHeader(L"clientSid", sid);
    for (int order = 0; order < records; ++order) {
        set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1767225600LL + order)), _value_t(4000 + order),
                                           _value_t(std::wstring(L"Source")), _value_t(order), _value_t(1),
                                           _value_t(2)}));
    }
    set->EndWriteHeader();
    writer.EndWriteHeader();
}

std::wstring PutUaLogBody(std::wstring const& uaId)
{
    return L"<PutUALog uaID=\"" + uaId + L"\"><Reference>f</Reference></PutUALog>";
}

std::wstring const kOpenSessionBody =
    L"<OpenSession><DistributiveVersion version=\"589824\" build=\"100\" productType=\"0\"/></OpenSession>";

class FullServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/fsrv.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        // Under root the database and directory servers run as nobody, who
        // must pass through to their folders.
        fs::permissions(m_folder, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        m_root = m_folder + "/r";
    }
    void TearDown() override
    {
        int status = 0;
        quornel_test::Run(Script("stop " + m_root) + " 2>&1", status);
        fs::remove_all(m_folder);
    }

    static std::string Script(std::string const& arguments)
    {
        return quornel_test::Quoted(VELIX_FULL_SERVER_SCRIPT) + " " + arguments;
    }

    std::string Logs() const
    {
        return "\n--- servicehost:\n" + quornel_test::ReadFile(m_root + "/servicehost.err") +
               "\n--- trace:\n" + quornel_test::ReadFile(m_fields.count("TRACE") ? m_fields.at("TRACE") : "");
    }

    // Runs the script's start; its KEY=VALUE lines into m_fields.
    void Start(std::string const& options = "")
    {
        std::string const bin = fs::path(SERVICEHOST_PROGRAM).parent_path().string();
        int status = 0;
        std::string const output =
            quornel_test::Run(Script("start " + m_root + " --bin " + bin + options) + " 2>&1", status);
        ASSERT_EQ(0, status) << output;
        m_fields = Fields(output);
        for (char const* key : {"ROOT", "PID", "URL", "TRACE", "DATABASE", "LDAP", "LDAP_PID", "COMPUTER_SID"}) {
            EXPECT_FALSE(m_fields[key].empty()) << key << "\n" << output;
        }
        EXPECT_EQ(0u, m_fields["COMPUTER_SID"].rfind("S-1-5-21-", 0)) << output;
        EXPECT_EQ(0u, m_fields["LDAP"].rfind("ldap://127.0.0.1:", 0)) << output;
        ASSERT_TRUE(Alive(m_fields["PID"])) << output << Logs();
    }

    // Polls the trace while servicehost runs; a sanitised start takes its
    // time: two minutes at most.
    bool WaitForTrace(std::function<bool(std::string const&)> const& done) const
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!done(quornel_test::ReadFile(m_fields.at("TRACE")))) {
            if (std::chrono::steady_clock::now() > deadline || !Alive(m_fields.at("PID"))) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    void ExpectEveryStartLine()
    {
        std::size_t missing = 0;
        WaitForTrace([&](std::string const& trace) { return FindInOrder(trace, missing) != std::string::npos; });
        std::string const trace = quornel_test::ReadFile(m_fields["TRACE"]);
        ASSERT_NE(std::string::npos, FindInOrder(trace, missing))
            << "missing, or out of order: " << kStartLines[missing] << Logs();
        // The export's answer, which may come before or after the
        // post-initialisation's first lines.
        EXPECT_NE(std::string::npos, trace.find("Start server success")) << Logs();
        EXPECT_EQ(std::string::npos, trace.find("Server initialization error")) << Logs();
    }

    // Stops through the script: servicehost, slapd and PostgreSQL end, the
    // folder goes.
    void StopAndExpectEveryProcessEnded()
    {
        std::string const postmaster = quornel_test::ReadFile(m_root + "/pg/data/postmaster.pid");
        std::string const postgres = postmaster.substr(0, postmaster.find('\n'));
        ASSERT_TRUE(Alive(postgres)) << postmaster;
        ASSERT_TRUE(Alive(m_fields["LDAP_PID"]));
        int status = 0;
        std::string const stopped = quornel_test::Run(Script("stop " + m_root) + " 2>&1", status);
        EXPECT_EQ(0, status) << stopped;
        for (std::string const& pid : {m_fields["PID"], m_fields["LDAP_PID"], postgres}) {
            EXPECT_FALSE(Alive(pid)) << pid;
        }
        EXPECT_FALSE(fs::exists(m_root));
    }

    // An agent's request posted to the server; the decoded reply.
    SmartPtr<velix::messaging::IMessage> Post(std::wstring const& action)
    {
        std::string failure;
        SmartPtr<velix::messaging::IMessage> const reply =
            m_codec.Post(m_fields.at("URL"), action, m_folder + "/request", failure);
        EXPECT_TRUE(failure.empty()) << failure << Logs();
        return reply;
    }

    // An agent registered below the server (the script's --agent), with the
    // alert batch it hands in, below the agents' own machine root.
    struct Agent {
        std::wstring computer;
        std::wstring sid;
        std::wstring batch;
        qe::CGuid session;
    };
    // Agents of the computers PC1.. with the relative ids from 1101 on, on
    // the machine root that holds their batches; the start options that
    // register them.
    std::string AgentOptions(int count) const
    {
        std::string options;
        for (int a = 1; a <= count; ++a) {
            options += " --agent PC" + std::to_string(a) + " " + std::to_string(1100 + a);
        }
        return options;
    }
    std::vector<Agent> MakeAgents(int count, int records)
    {
        std::vector<Agent> agents;
        std::string const server = m_fields.at("COMPUTER_SID");
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\out"));
        for (int a = 1; a <= count; ++a) {
            Agent agent{L"PC" + std::to_wstring(a),
                        as_wstring(server.substr(0, server.rfind('-') + 1) + std::to_string(1100 + a)),
                        L"C:\\out\\ua" + std::to_wstring(a) + L".xml", qe::CGuid()};
            WriteAlertBatch(agent.batch, agent.sid, records);
            agents.push_back(agent);
        }
        return agents;
    }
    // The agent's request on its session; the decoded reply, or null with
    // what failed.
    SmartPtr<velix::messaging::IMessage> Send(Agent const& agent, std::wstring const& action, std::wstring const& body,
                                              bool attached, std::string& failure)
    {
        halcyra_test::CClientCodec::CAgentRequest request;
        request.session = agent.session;
        request.computer = agent.computer;
        request.sid = agent.sid;
        request.body = body;
        if (attached) {
            request.files = {{L"f", agent.batch}};
        }
        return m_codec.Post(m_fields.at("URL"), action, m_folder + "/" + as_string(agent.computer), failure, request);
    }
    static std::wstring ActionOf(SmartPtr<velix::messaging::IMessage> const& reply)
    {
        return reply ? reply->GetHeaders()->GetWellKnownHeaders().GetAction() : std::wstring();
    }
    static std::wstring DescriptionOf(SmartPtr<velix::messaging::IMessage> const& reply)
    {
        if (ActionOf(reply) != L"Exception") {
            return L"";
        }
        return velix::messaging::ParseMessageException(reply).get_value("Description").as_wstring();
    }
    std::string Sql(std::string const& query) const
    {
        int status = 0;
        std::string const rows = halcyra_test::Psql(m_fields, query, status);
        EXPECT_EQ(0, status) << rows;
        return rows;
    }

    // Restarts the server with every HTTPS caller an account of the
    // machine's administrators (as a console's user is), and waits until
    // the restarted server refreshed its alert counters.
    void CallAsAdministrator()
    {
        int status = 0;
        std::string output = quornel_test::Run(Script("server-down " + m_root) + " 2>&1", status);
        ASSERT_EQ(0, status) << output;
        std::string const prepare = (fs::path(SERVICEHOST_PROGRAM).parent_path() / "full_server_prepare").string();
        output = quornel_test::Run("VELIX_ROOT=" + quornel_test::Quoted(m_root + "/machine") + " " +
                                       quornel_test::Quoted(prepare) + " account operator --group S-1-5-32-544 2>&1",
                                   status);
        ASSERT_EQ(0, status) << output;
        std::string const administrator = Fields(output)["SID"];
        ASSERT_FALSE(administrator.empty()) << output;
        std::size_t const restarted = quornel_test::ReadFile(m_fields.at("TRACE")).size();
        output = quornel_test::Run(Script("server-up " + m_root + " --caller " + administrator +
                                          " --caller-group S-1-5-32-544") +
                                       " 2>&1",
                                   status);
        ASSERT_EQ(0, status) << output;
        m_fields["PID"] = Fields(output)["PID"];
        std::string const args = quornel_test::ReadFile(m_root + "/servicehost.args");
        EXPECT_NE(std::string::npos, args.find("AnonymousUser=" + administrator + "\n")) << args;
        EXPECT_EQ(std::string::npos, args.find("AnonymousUser=S-1-5-18")) << args;
        std::string const refresh = "[Halcyra::CHalcyra::InitializeSchedulers] UpdateUaStatistics: success";
        ASSERT_TRUE(WaitForTrace(
            [&](std::string const& trace) { return trace.find(refresh, restarted) != std::string::npos; }))
            << Logs();
    }
    // The host path of a Windows path below the server's machine root.
    std::string HostPath(std::string const& windows) const
    {
        int status = 0;
        std::string const prepare = (fs::path(SERVICEHOST_PROGRAM).parent_path() / "full_server_prepare").string();
        std::string output = quornel_test::Run("VELIX_ROOT=" + quornel_test::Quoted(m_root + "/machine") + " " +
                                                   quornel_test::Quoted(prepare) + " hostpath " +
                                                   quornel_test::Quoted(windows),
                                               status);
        EXPECT_EQ(0, status) << output;
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output;
    }

    halcyra_test::CClientCodec m_codec;
    std::string m_folder;
    std::string m_root;
    std::map<std::string, std::string> m_fields;
};

TEST_F(FullServer, StartsEveryStepInOrderAndStopEndsEveryProcess)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    StopAndExpectEveryProcessEnded();
}

TEST_F(FullServer, ADirectoryAwayAtStartIsRetriedUntilItIsBack)
{
    ASSERT_NO_FATAL_FAILURE(Start(" --directory-down"));
    EXPECT_FALSE(Alive(m_fields["LDAP_PID"]));
    // Each failed attempt raises health problem 9 and says so; nothing that
    // needs the directory runs meanwhile.
    std::string const error = "[Halcyra::CHalcyra::InitializeNetDependentServices] AD connection error";
    ASSERT_TRUE(WaitForTrace([&](std::string const& trace) {
        std::size_t const first = trace.find(error);
        return first != std::string::npos && trace.find(error, first + error.size()) != std::string::npos;
    })) << Logs();
    EXPECT_EQ(std::string::npos, quornel_test::ReadFile(m_fields["TRACE"]).find("InitializeSelfTrackingSession"))
        << Logs();

    int status = 0;
    std::string const output = quornel_test::Run(Script("directory-up " + m_root) + " 2>&1", status);
    ASSERT_EQ(0, status) << output;
    m_fields["LDAP_PID"] = Fields(output)["PID"];
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    StopAndExpectEveryProcessEnded();
}

// With the poll every second the lost database is found by its filling
// check, which asks for the reconnect; once PostgreSQL is back the checks
// succeed again.
TEST_F(FullServer, ADatabaseOutageIsReconnectedOnceItIsBack)
{
    ASSERT_NO_FATAL_FAILURE(Start(" --poll 1"));
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    int status = 0;
    std::string output = quornel_test::Run(Script("database-down " + m_root) + " 2>&1", status);
    ASSERT_EQ(0, status) << output;
    std::string const lost = "Check database filling CheckDatabaseFilling exception: TypeName: DBConnectionLostException";
    std::string const retry =
        "[Halcyra::CDBSubsystem::ReconnectThreadFunc] An error occurred when reconnect to the database";
    ASSERT_TRUE(WaitForTrace([&](std::string const& trace) {
        return trace.find(lost) != std::string::npos && trace.find(retry) != std::string::npos;
    })) << Logs();

    // Meanwhile a request is refused with the database's error.
    SmartPtr<velix::messaging::IMessage> reply = Post(L"OpenSession");
    ASSERT_TRUE(reply);
    EXPECT_EQ(L"Exception", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    std::wstring const refused =
        velix::messaging::ParseMessageException(reply).get_value("Description").as_wstring();
    EXPECT_EQ(0u, refused.rfind(L"The database is not available (error ", 0)) << refused;

    // The start's own connect wrote the same lines: look only after the outage.
    std::size_t const outage = quornel_test::ReadFile(m_fields["TRACE"]).size();
    output = quornel_test::Run(Script("database-up " + m_root) + " 2>&1", status);
    ASSERT_EQ(0, status) << output;
    std::string const back =
        "[Halcyra::CDBSubsystem::ReconnectThreadFunc] Reconnect to the database completed successfully";
    std::string const check = "[Halcyra::CHalcyra::NotifyDbState] Notifying about database state changes.";
    // Two checks after the reconnect, and no lost connection between them.
    ASSERT_TRUE(WaitForTrace([&](std::string const& trace) {
        std::size_t const at = trace.find(back, outage);
        if (at == std::string::npos) {
            return false;
        }
        std::size_t const first = trace.find(check, at);
        return first != std::string::npos && trace.find(check, first + check.size()) != std::string::npos;
    })) << Logs();
    std::string const trace = quornel_test::ReadFile(m_fields["TRACE"]);
    std::size_t const at = trace.find(back, outage);
    std::size_t const second = trace.find(check, trace.find(check, at) + check.size());
    EXPECT_EQ(std::string::npos, trace.substr(at, second - at).find(lost)) << Logs();
    EXPECT_TRUE(Alive(m_fields["PID"]));
    // And requests reach the schemas again: no refusal for the database.
    reply = Post(L"OpenSession");
    ASSERT_TRUE(reply);
    if (reply->GetHeaders()->GetWellKnownHeaders().GetAction() == L"Exception") {
        std::wstring const answer =
            velix::messaging::ParseMessageException(reply).get_value("Description").as_wstring();
        EXPECT_EQ(std::wstring::npos, answer.find(L"database")) << answer;
    }
    StopAndExpectEveryProcessEnded();
}

// An agent's batch with its file attached is taken once the agent opened its
// session; once the temporary folder is gone, the answer is the server's error
// reply naming it, and the trace says the same.
TEST_F(FullServer, AnAttachedFileIsTakenAndAMissingTemporaryFolderIsNamed)
{
    platform::ScopedMachineRoot const agentsRoot;
    ASSERT_NO_FATAL_FAILURE(Start(" --caller S-1-5-18" + AgentOptions(1)));
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    Agent const agent = MakeAgents(1, 2).front();
    EXPECT_EQ(m_fields["AGENTS"], as_string(agent.sid));
    std::string failure;
    SmartPtr<velix::messaging::IMessage> reply = Send(agent, L"OpenSession", kOpenSessionBody, false, failure);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();

    reply = Send(agent, L"PutUALog", PutUaLogBody(L"fs-taken"), true, failure);
    EXPECT_EQ(L"PutUALog.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();

    fs::remove_all(fs::path(m_root) / "machine" / "c" / "Srv" / "Temp");
    reply = Send(agent, L"PutUALog", PutUaLogBody(L"fs-refused"), true, failure);
    ASSERT_EQ(L"Exception", ActionOf(reply)) << failure << Logs();
    std::wstring const said = DescriptionOf(reply);
    EXPECT_NE(std::wstring::npos, said.find(L"C:\\Srv\\Temp\\")) << as_string(said);
    EXPECT_NE(std::string::npos, quornel_test::ReadFile(m_fields["TRACE"]).find("C:\\Srv\\Temp\\")) << Logs();
    StopAndExpectEveryProcessEnded();
}

// Four agents hand in alert batches, each with its file attached and a
// unique id, and send each batch that was not acknowledged again under the
// same id, while the database goes down, servicehost is killed and started
// again with the database still down, and the database comes back. Every
// batch acknowledged is stored, once.
TEST_F(FullServer, EveryAcknowledgedBatchIsStoredOnceThroughDatabaseAndServerOutages)
{
    constexpr int kAgents = 4;
    constexpr int kBatches = 50; // per agent
    constexpr int kRecords = 3;  // per batch
    platform::ScopedMachineRoot const agentsRoot;
    ASSERT_NO_FATAL_FAILURE(Start(" --poll 1 --caller S-1-5-18" + AgentOptions(kAgents)));
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    std::vector<Agent> agents = MakeAgents(kAgents, kRecords);

    // What the agents and the driver tell each other.
    enum Phase { Up, DatabaseDown, Restarted, DatabaseUp };
    char const* const phaseNames[] = {"before the outages", "with the database down",
                                      "after the restart, database down", "after the database came back"};
    struct Board {
        std::mutex lock;
        std::condition_variable changed;
        Phase phase = Up;
        int acknowledged = 0;
        int failedSince = 0; // attempts not acknowledged in this phase
        bool answeredSince = false; // a reply of the server in this phase
        std::map<std::wstring, Phase> acks; // by batch id, the phase of its acknowledgement
        std::vector<std::string> doubled;
    } board;
    auto const setPhase = [&](Phase phase) {
        std::lock_guard const lock(board.lock);
        board.phase = phase;
        board.failedSince = 0;
        board.answeredSince = false;
        board.changed.notify_all();
    };
    // Capped, generously: a step that never comes fails the test.
    auto const waitBoard = [&](auto const& done) {
        std::unique_lock lock(board.lock);
        return board.changed.wait_for(lock, std::chrono::minutes(3), [&] { return done(); });
    };

    std::atomic<int> resent{0};
    std::vector<std::thread> threads;
    for (int a = 0; a < kAgents; ++a) {
        threads.emplace_back([&, a] {
            Agent& agent = agents[static_cast<std::size_t>(a)];
            bool open = false;
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(6);
            for (int b = 0; b < kBatches; ++b) {
                std::wstring const id = L"fs-" + std::to_wstring(a + 1) + L"-" + std::to_wstring(b);
                for (bool sent = false;; sent = true) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        ADD_FAILURE() << "agent " << a + 1 << " gave up on " << as_string(id);
                        return;
                    }
                    if (sent) {
                        ++resent;
                    }
                    std::string failure;
                    SmartPtr<velix::messaging::IMessage> reply;
                    if (!open) {
                        // A new session after every loss, as the agent's
                        // transport opens one.
                        agent.session = qe::CGuid();
                        reply = Send(agent, L"OpenSession", kOpenSessionBody, false, failure);
                        open = ActionOf(reply) == L"OpenSession.Response";
                    }
                    if (open) {
                        reply = Send(agent, L"PutUALog", PutUaLogBody(id), true, failure);
                    }
                    std::unique_lock lock(board.lock);
                    board.answeredSince = board.answeredSince || reply;
                    if (open && ActionOf(reply) == L"PutUALog.Response") {
                        ++board.acknowledged;
                        if (!board.acks.emplace(id, board.phase).second) {
                            board.doubled.push_back(as_string(id));
                        }
                        board.changed.notify_all();
                        break;
                    }
                    // Not taken: a refused session is opened anew; the batch
                    // goes again once the server answers, or the phase moves.
                    if (reply) {
                        open = false;
                    }
                    ++board.failedSince;
                    board.changed.notify_all();
                    Phase const seen = board.phase;
                    board.changed.wait_for(lock, std::chrono::milliseconds(200),
                                           [&] { return board.phase != seen; });
                }
            }
        });
    }

    auto const run = [&](std::string const& arguments) {
        int status = 0;
        std::string const output = quornel_test::Run(Script(arguments) + " 2>&1", status);
        EXPECT_EQ(0, status) << arguments << "\n" << output;
        return output;
    };
    // The database goes once a fair share is in; the server is killed once
    // batches were acknowledged meanwhile, and comes back with the database
    // still down; the database comes back once the new server answered.
    EXPECT_TRUE(waitBoard([&] { return board.acknowledged >= kAgents * kBatches / 4; }));
    setPhase(DatabaseDown);
    run("database-down " + m_root);
    int const before = [&] {
        std::lock_guard const lock(board.lock);
        return board.acknowledged;
    }();
    EXPECT_TRUE(waitBoard([&] { return board.acknowledged >= before + 2 * kAgents || board.failedSince >= kAgents; }));
    std::string const pid = m_fields.at("PID");
    ASSERT_EQ(0, ::kill(std::stoi(pid), SIGKILL));
    auto const killed = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (Alive(pid) && std::chrono::steady_clock::now() < killed) {
        std::this_thread::yield();
    }
    ASSERT_FALSE(Alive(pid));
    m_fields["PID"] = Fields(run("server-up " + m_root))["PID"];
    setPhase(Restarted);
    EXPECT_TRUE(waitBoard([&] { return board.answeredSince; }));
    run("database-up " + m_root);
    setPhase(DatabaseUp);
    for (std::thread& thread : threads) {
        thread.join();
    }

    // Stored: each acknowledged batch's id on exactly its records, polled
    // while the intake's retries take what the outage left, with a cap.
    std::map<std::wstring, Phase> const acks = board.acks;
    EXPECT_TRUE(board.doubled.empty());
    EXPECT_EQ(static_cast<std::size_t>(kAgents * kBatches), acks.size());
    std::string const query = "select uataskid || ' ' || count(*) || ' ' || count(distinct orderrecord) from dbo.ua "
                              "where uataskid like 'fs-%' group by uataskid order by uataskid";
    std::map<std::wstring, std::string> stored;
    auto const read = [&] {
        stored.clear();
        std::istringstream rows(Sql(query));
        for (std::string line; std::getline(rows, line);) {
            std::size_t const space = line.find(' ');
            if (space != std::string::npos) {
                stored[as_wstring(line.substr(0, space))] = line.substr(space + 1);
            }
        }
    };
    std::string const once = std::to_string(kRecords) + " " + std::to_string(kRecords);
    auto const complete = [&] {
        if (stored.size() != acks.size()) {
            return false;
        }
        for (auto const& [id, counts] : stored) {
            if (counts != once || !acks.count(id)) {
                return false;
            }
        }
        return true;
    };
    auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (read(); !complete() && std::chrono::steady_clock::now() < until; read()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // between polls, not a wait for an outcome
    }
    for (auto const& [id, phase] : acks) {
        auto const found = stored.find(id);
        EXPECT_TRUE(found != stored.end() && found->second == once)
            << as_string(id) << " acknowledged " << phaseNames[phase] << ", stored (records, distinct): "
            << (found == stored.end() ? std::string("none") : found->second);
    }
    for (auto const& [id, counts] : stored) {
        EXPECT_TRUE(acks.count(id)) << as_string(id) << " stored (" << counts << ") but never acknowledged";
    }
    // The scenario met its faults: batches were refused and sent again.
    std::map<Phase, int> perPhase;
    for (auto const& [id, phase] : acks) {
        ++perPhase[phase];
    }
    EXPECT_GT(resent.load(), 0);
    RecordProperty("resent", resent.load());
    for (auto const& [phase, count] : perPhase) {
        RecordProperty(std::string("acknowledged ") + phaseNames[phase], count);
    }
    if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << Logs();
    }
    StopAndExpectEveryProcessEnded();
}

// A seeded agent opens its session and hands in a batch of 150 alerts over
// three threat levels, written with the fields of the alert schema the
// server ships: the database holds its 150 records once, also after the
// batch came again under its id, with one journal entry of the intake. The
// server then comes back with another caller account (a console's part of a
// run) and its start's counter refresh reads the stored batch again.
// A seeded agent's batch is stored, read back by a console, counted by the
// dashboard, confirmed by the console's user with a note (the counters then
// empty for the monitoring consoles) and counted again.
TEST_F(FullServer, AnAgentsAlertBatchIsStoredConfirmedAndCounted)
{
    constexpr int kRecords = 150;
    platform::ScopedMachineRoot const agentsRoot;
    // Consoles of the machine's administrators may monitor and confirm.
    ASSERT_NO_FATAL_FAILURE(Start(" --caller S-1-5-18 --console-sddl 'O:BAG:BAD:(A;;0x35;;;BA)'" + AgentOptions(1)));
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    Agent agent = MakeAgents(1, 0).front();
    {
        // The shipped schema's own definitions of the fields the agent fills.
        std::wstring const shipped = L"C:\\out\\UaDataSchema.xml";
        fs::copy_file(std::string(HALCYRA_INSTALL_DATA) + "/UaDataSchema.xml", platform::HostPathFromWindows(shipped),
                      fs::copy_options::overwrite_existing);
        SmartPtr<Tiberan::IDataSchema> const schema = Tiberan::CXmlEventLogReader(shipped).GetDataSchema();
        ASSERT_TRUE(schema);
        std::vector<Tiberan::TField> fields;
        for (wchar_t const* name : {L"tg", L"eid", L"sn", L"o", L"tl", L"c"}) {
            std::int32_t const index = schema->GetIndex(name);
            ASSERT_GE(index, 0) << as_string(name);
            fields.push_back(schema->GetField(index));
        }
        SmartPtr<Tiberan::CDataSchema> const own(new Tiberan::CDataSchema(fields));
        Tiberan::CXmlEventLogWriter writer(agent.batch);
        writer.BeginWriteHeader();
        writer.GetSchemaElementWriter().WriteDataSchema(*own);
        SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(own, L"EventLogRecords");
        set->BeginWriteHeader(L"count", std::to_wstring(kRecords));
        set->BeginWriteHeader(L"clientSid", agent.sid);
        for (int order = 0; order < kRecords; ++order) {
            set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1767225600LL + order)), _value_t(5000 + order),
                                               _value_t(std::wstring(L"Source")), _value_t(order),
                                               _value_t(std::array<int, 3>{0, 4, 9}[order % 3]), _value_t(2)}));
        }
        set->EndWriteHeader();
        writer.EndWriteHeader();
    }

    std::string failure;
    SmartPtr<velix::messaging::IMessage> reply = Send(agent, L"OpenSession", kOpenSessionBody, false, failure);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();
    EXPECT_NE(std::wstring::npos, reply->GetBody().find(L">128</Privilege>")) << as_string(reply->GetBody());
    for (int sent = 0; sent < 2; ++sent) {
        reply = Send(agent, L"PutUALog", PutUaLogBody(L"fs-alerts"), true, failure);
        ASSERT_EQ(L"PutUALog.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();
    }

    std::string const sid = as_string(agent.sid);
    std::string const stored = "select count(*) || ' ' || count(distinct u.orderrecord) || ' ' || "
                               "count(distinct u.threatlevel) from dbo.ua u join dbo.client c on c.clientid = "
                               "u.clientid where c.msid = '" + sid + "' and u.uataskid = 'fs-alerts'";
    std::string const whole = std::to_string(kRecords) + " " + std::to_string(kRecords) + " 3\n";
    // The intake stores on its own workers after the answer: polled, capped.
    auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::string rows = Sql(stored);
    while (rows != whole && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // between polls, not a wait for an outcome
        rows = Sql(stored);
    }
    EXPECT_EQ(whole, rows) << Logs();
    EXPECT_EQ("1\n", Sql("select count(distinct uataskid) from dbo.ua")) << Logs();
    EXPECT_EQ("23/823\n", Sql("select actioncode || '/' || templatecode from dbo.sessionaction "
                              "where actioncode in (23, 24)"))
        << Logs();

    // A console's part: the caller is an account of the administrators now.
    ASSERT_NO_FATAL_FAILURE(CallAsAdministrator());
    EXPECT_EQ(whole, Sql(stored));

    // The console reads the batch back: its records come from the database.
    halcyra_test::CClientCodec::CAgentRequest console;
    console.senderClass = L"Console";
    console.senderType = L"TamselMonitoring";
    console.computer = L"CONSOLE-7";
    console.sid = L"{C0C0C0C0-0000-4000-8000-000000000150}";
    console.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/></OpenSession>";
    reply = m_codec.Post(m_fields.at("URL"), L"OpenSession", m_folder + "/console", failure, console);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    console.body = L"<GetUADescription><Agents><Agent class=\"Service\" type=\"Vantorel\" CSID=\"" + agent.sid +
                   L"\"><UAIDs><UAID>fs-alerts</UAID></UAIDs></Agent></Agents></GetUADescription>";
    reply = m_codec.Post(m_fields.at("URL"), L"GetUADescription", m_folder + "/console", failure, console);
    ASSERT_EQ(L"GetUADescription.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "")
                                                              << Logs();
    ASSERT_EQ(1u, reply->GetAttachments().GetCount()) << as_string(reply->GetBody());
    SmartPtr<velix::data::IFileReadStream> const file(reply->GetAttachments().GetAt(0).GetStream());
    ASSERT_TRUE(file);
    {
        Tiberan::CXmlEventLogReader const records(file->GetFileName());
        SmartPtr<Tiberan::IDataSchema> const read = records.GetDataSchema();
        auto const walk = records.GetRecordEnumerator(SmartPtr<Tiberan::IDataSchema const>(read));
        int count = 0;
        while (walk->MoveNext())
            ++count;
        EXPECT_EQ(kRecords, count);
    }
    // The decoded copies are the test's own: they go with the test.
    auto const dropAttachments = [](SmartPtr<velix::messaging::IMessage> const& message) {
        if (!message)
            return;
        for (std::uint64_t i = 0; i < message->GetAttachments().GetCount(); ++i) {
            SmartPtr<velix::data::IFileReadStream> const copy(message->GetAttachments().GetAt(i).GetStream());
            std::error_code ignored;
            if (copy)
                fs::remove(platform::HostPathFromWindows(copy->GetFileName()), ignored);
        }
    };
    dropAttachments(reply);

    // The dashboard counts the batch: every record, none confirmed.
    auto const counted = [&]() -> std::pair<std::wstring, std::wstring> {
        halcyra_test::CClientCodec::CAgentRequest request = console;
        std::wstring const period = L"<Period><Begin>2025-12-31T00:00:00</Begin><Count>1</Count><Step>172800</Step>"
                                    L"<SourceCount>1</SourceCount></Period>";
        request.body = L"<GetDashboardStatistics><Widgets><Widget><Type>Alerts</Type><ResponseType>value</ResponseType>" +
                       period + L"</Widget><Widget><Type>UnconfirmedAlerts</Type><ResponseType>value</ResponseType>" +
                       period + L"</Widget></Widgets></GetDashboardStatistics>";
        SmartPtr<velix::messaging::IMessage> const answer =
            m_codec.Post(m_fields.at("URL"), L"GetDashboardStatistics", m_folder + "/console", failure, request);
        EXPECT_EQ(L"GetDashboardStatistics.Response", ActionOf(answer))
            << failure << (answer ? as_string(answer->GetBody()) : "") << Logs();
        xml::pdocument body;
        if (!answer || !body.put_xml_text(answer->GetBody())) {
            ADD_FAILURE() << "no dashboard answer";
            return {};
        }
        xml::pnodelist const widgets = body >> xml::nodelist(L"//Widgets/Widget/Data/MainRow/Value");
        EXPECT_EQ(2, widgets.length()) << as_string(answer->GetBody());
        if (widgets.length() != 2)
            return {};
        return {widgets.item(0).get_text().wstr(), widgets.item(1).get_text().wstr()};
    };
    EXPECT_EQ(std::make_pair(std::wstring(L"150"), std::wstring(L"150")), counted());

    // A monitoring console on a packet session of its own, whose long poll
    // takes what the server queued for it.
    int status = 0;
    halcyra_test::CClientCodec::CAgentRequest monitor = console;
    monitor.session = qe::CGuid();
    monitor.computer = L"CONSOLE-8";
    monitor.sid = L"{C0C0C0C0-0000-4000-8000-000000000151}";
    monitor.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/></OpenSession>";
    reply = m_codec.Post(m_fields.at("URL"), L"OpenSession", m_folder + "/monitor", failure, monitor);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    // The events one long poll takes: one, or several in a multi-event,
    // each part behind a header of its own whose full size is at byte 54.
    auto const poll = [&]() -> std::vector<SmartPtr<velix::messaging::IMessage>> {
        std::vector<SmartPtr<velix::messaging::IMessage>> events;
        std::string const name = m_folder + "/poll";
        std::string const client = quornel_test::Python() + " " + quornel_test::Quoted(VELIX_KWB_SERVER_CLIENT);
        quornel_test::WriteFile(name + ".body", "");
        std::string out = quornel_test::Run(client + " request 0 " + std::string(monitor.session) + " " +
                                                std::string(qe::CGuid()) + " " + name + ".body " + name + ".packet 2>&1",
                                            status);
        EXPECT_EQ(0, status) << out;
        // Held by the server until something is queued for the session.
        out = quornel_test::Run("curl -k --http1.1 -s -S --max-time 120 --data-binary @" + name + ".packet -o " + name +
                                    ".answer -w '%{http_code}' " + m_fields.at("URL") + " 2>&1",
                                status);
        EXPECT_EQ("200", out);
        out = quornel_test::Run(client + " answer " + name + ".answer " + name + ".reply 2>&1", status);
        EXPECT_EQ(0, status) << out;
        if (status != 0)
            return events;
        std::string const body = quornel_test::ReadFile(name + ".reply");
        if (out.rfind("1 15 ", 0) == 0) {
            events.push_back(m_codec.Decode(body));
        } else {
            EXPECT_EQ(0u, out.rfind("9 ", 0)) << out;
            constexpr std::size_t kHeader = 74;
            for (std::size_t at = 0; at + kHeader <= body.size();) {
                std::uint64_t size = 0;
                std::memcpy(&size, body.data() + at + 54, sizeof size);
                at += kHeader;
                if (at + size > body.size()) {
                    ADD_FAILURE() << "a multi-event part runs past its packet";
                    break;
                }
                events.push_back(m_codec.Decode(body.substr(at, static_cast<std::size_t>(size))));
                at += static_cast<std::size_t>(size);
            }
        }
        return events;
    };

    // The console's user confirms the agent's alerts with a note.
    std::wstring const note = L"seen by the operator";
    console.body = L"<ConfirmUAEvents type=\"Agents\"><Agents><Agent class=\"Service\" type=\"Vantorel\" CSID=\"" +
                   agent.sid + L"\"/></Agents><Note>" + note + L"</Note></ConfirmUAEvents>";
    reply = m_codec.Post(m_fields.at("URL"), L"ConfirmUAEvents", m_folder + "/console", failure, console);
    ASSERT_EQ(L"ConfirmUAEvents.Response", ActionOf(reply))
        << failure << as_string(DescriptionOf(reply)) << Logs();
    std::string const confirmed = "select count(*) || '|' || count(distinct c.uaconfirmationid) || '|' || "
                                  "min(c.confirmationusername) || '|' || min(c.note) from dbo.ua u join "
                                  "dbo.uaconfirmation c on c.uaconfirmationid = u.uaconfirmationid "
                                  "where u.uataskid = 'fs-alerts'";
    std::string const rowsConfirmed = Sql(confirmed);
    EXPECT_EQ(0u, rowsConfirmed.rfind(std::to_string(kRecords) + "|1|", 0)) << rowsConfirmed;
    EXPECT_NE(std::string::npos, rowsConfirmed.find("operator|" + as_string(note) + "\n")) << rowsConfirmed;
    EXPECT_EQ("0\n", Sql("select count(*) from dbo.ua where uataskid = 'fs-alerts' and uaconfirmationid is null"));
    // The journal is written after the answer: polled, capped.
    std::string const entry = "select actioncode || '/' || templatecode || '/' || resultcode from "
                              "dbo.sessionaction where actioncode in (38, 39) order by sessionactionid";
    // How many journal parameters hold the text, in the rows that end with it.
    auto const noted = [&](std::wstring const& text, bool last) {
        return Sql("select count(*) from dbo.sessionaction a, unnest(xpath('/ps/p" + std::string(last ? "[last()]" : "") +
                   "/@v', a.actionparameters::xml)) p where a.actioncode = 38 and p::text = '" + as_string(text) + "'");
    };
    std::string const one = "38/838/0\n";
    auto const journalUntil = [&](std::string const& expected) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        std::string rows = Sql(entry);
        while (rows != expected && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
            rows = Sql(entry);
        }
        return rows;
    };
    EXPECT_EQ(one, journalUntil(one)) << Logs();
    // The entry names the console's user first and ends with the note.
    EXPECT_EQ("1\n", noted(note, true));
    EXPECT_NE(std::string::npos,
              Sql("select (xpath('/ps/p[1]/@v', actionparameters::xml))[1]::text from dbo.sessionaction where "
                  "actioncode = 38").find("operator"));

    // The monitoring console learns of the agent's counters, empty now.
    // Other notices (the server's own state) may come first.
    bool told = false;
    for (int polls = 0; polls < 4 && !told; ++polls) {
        std::vector<SmartPtr<velix::messaging::IMessage>> const events = poll();
        ASSERT_FALSE(events.empty()) << Logs();
        for (SmartPtr<velix::messaging::IMessage> const& event : events) {
            ASSERT_TRUE(event) << Logs();
            if (told || ActionOf(event) != L"PutZemConfiguration" || event->GetAttachments().GetCount() != 1)
                continue;
            SmartPtr<velix::data::IFileReadStream> const file(event->GetAttachments().GetAt(0).GetStream());
            ASSERT_TRUE(file);
            std::string const copy = platform::HostPathFromWindows(file->GetFileName());
            std::string const configuration = quornel_test::ReadFile(copy);
            fs::remove(copy);
            if (configuration.find("CSID=\"" + sid + "\"") == std::string::npos)
                continue;
            told = true;
            xml::pdocument document;
            ASSERT_TRUE(document.put_xml_text(as_wstring(configuration))) << configuration;
            xml::pnode const counts =
                document.get_node((L"//ZemObject[@CSID='" + agent.sid + L"']/Statistics/UACounts").c_str());
            ASSERT_TRUE(counts.valid()) << configuration;
            EXPECT_FALSE(counts.get_node(L"Count").valid()) << configuration;
        }
        for (SmartPtr<velix::messaging::IMessage> const& event : events)
            dropAttachments(event);
    }
    EXPECT_TRUE(told) << Logs();
    EXPECT_EQ(std::make_pair(std::wstring(L"150"), std::wstring(L"0")), counted());

    // A type of no kind confirms nothing and is journaled as a success.
    std::string const before = Sql("select count(*) from dbo.uaconfirmation");
    console.body = L"<ConfirmUAEvents type=\"all\"><Note>again</Note></ConfirmUAEvents>";
    reply = m_codec.Post(m_fields.at("URL"), L"ConfirmUAEvents", m_folder + "/console", failure, console);
    ASSERT_EQ(L"ConfirmUAEvents.Response", ActionOf(reply))
        << failure << as_string(DescriptionOf(reply)) << Logs();
    EXPECT_EQ(before, Sql("select count(*) from dbo.uaconfirmation"));
    std::string const two = one + "38/838/0\n";
    EXPECT_EQ(two, journalUntil(two)) << Logs();
    EXPECT_EQ("1\n", noted(L"again", false));

    // An agent's service information: the console's question reaches the
    // agent through the agent's long poll and the agent's answer comes back;
    // an exception reply of the agent becomes the console's. Both journaled.
    agent.session = qe::CGuid();
    reply = Send(agent, L"OpenSession", kOpenSessionBody, false, failure);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();
    auto const askAgent = [&](bool throws) -> SmartPtr<velix::messaging::IMessage> {
        SmartPtr<velix::messaging::IMessage> answered;
        std::string askFailure;
        halcyra_test::CClientCodec::CAgentRequest request = console;
        request.body = L"<GetServiceInfo><Agent class=\"Service\" type=\"Vantorel\" CSID=\"" + agent.sid +
                       L"\"/></GetServiceInfo>";
        std::thread asking(
            [&] { answered = m_codec.Post(m_fields.at("URL"), L"GetServiceInfo", m_folder + "/ask", askFailure, request); });
        // The agent's long poll takes the question; its answer goes back
        // under the question's task.
        std::string const name = m_folder + "/agentpoll";
        std::string const client = quornel_test::Python() + " " + quornel_test::Quoted(VELIX_KWB_SERVER_CLIENT);
        quornel_test::WriteFile(name + ".body", "");
        int agentStatus = 0;
        std::string out = quornel_test::Run(client + " request 0 " + std::string(agent.session) + " " +
                                                std::string(qe::CGuid()) + " " + name + ".body " + name + ".packet 2>&1",
                                            agentStatus);
        EXPECT_EQ(0, agentStatus) << out;
        out = quornel_test::Run("curl -k --http1.1 -s -S --max-time 120 --data-binary @" + name + ".packet -o " + name +
                                    ".answer -w '%{http_code}' " + m_fields.at("URL") + " 2>&1",
                                agentStatus);
        EXPECT_EQ("200", out);
        out = quornel_test::Run(client + " answer " + name + ".answer " + name + ".reply 2>&1", agentStatus);
        EXPECT_EQ(0u, out.rfind("1 15 ", 0)) << out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        std::string const task = out.substr(out.rfind(' ') + 1);
        SmartPtr<velix::messaging::IMessage> const question =
            agentStatus == 0 ? m_codec.Decode(quornel_test::ReadFile(name + ".reply")) : nullptr;
        EXPECT_EQ(L"GetServiceInfo", ActionOf(question));
        if (question) {
            EXPECT_NE(std::wstring::npos, question->GetBody().find(agent.sid)) << as_string(question->GetBody());
            SmartPtr<velix::messaging::IMessage> const answer =
                throws ? velix::messaging::CreateExceptionMessage(
                             velix::messaging::GetMessageDefaultVersion(),
                             EGeneric(named_value("TypeName", _value_t(std::wstring(L"InvalidOperationException"))),
                                      named_value("Text", _value_t(std::wstring(L"no services here"))),
                                      named_value("InvalidOperationName", _value_t(std::wstring(L"ServiceInfo")))))
                       : velix::messaging::CreateMessage(
                             0, L"GetServiceInfo.Response",
                             L"<GetServiceInfo.Response><Services n=\"4\"/></GetServiceInfo.Response>");
            answer->GetHeaders()->GetWellKnownHeaders().SetRelatesTo(
                question->GetHeaders()->GetWellKnownHeaders().GetMessageID());
            quornel_test::WriteFile(name + ".envelope", m_codec.Encode(answer));
            out = quornel_test::Run(client + " request 15 " + std::string(agent.session) + " " + task + " " + name +
                                        ".envelope " + name + ".post 2>&1",
                                    agentStatus);
            EXPECT_EQ(0, agentStatus) << out;
            out = quornel_test::Run("curl -k --http1.1 -s -S --max-time 120 --data-binary @" + name + ".post -o " +
                                        name + ".posted -w '%{http_code}' " + m_fields.at("URL") + " 2>&1",
                                    agentStatus);
            EXPECT_EQ("200", out);
        }
        asking.join();
        EXPECT_TRUE(askFailure.empty()) << askFailure;
        return answered;
    };
    SmartPtr<velix::messaging::IMessage> const information = askAgent(false);
    ASSERT_EQ(L"GetServiceInfo.Response", ActionOf(information)) << as_string(DescriptionOf(information)) << Logs();
    EXPECT_NE(std::wstring::npos, information->GetBody().find(L"<Services n=\"4\"/>")) << as_string(information->GetBody());
    SmartPtr<velix::messaging::IMessage> const refusal = askAgent(true);
    ASSERT_EQ(L"Exception", ActionOf(refusal)) << Logs();
    EXPECT_NE(std::wstring::npos, refusal->GetBody().find(L"no services here")) << as_string(refusal->GetBody());
    std::string const asked = "select actioncode || '|' || resultcode from dbo.sessionaction "
                              "where actioncode in (300, 301) order by sessionactionid";
    auto const askedUntil = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string askedRows = Sql(asked);
    while (askedRows != "300|0\n301|1\n" && std::chrono::steady_clock::now() < askedUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
        askedRows = Sql(asked);
    }
    EXPECT_EQ("300|0\n301|1\n", askedRows) << Logs();
    // Nothing of the questions or the confirmations stays in the server's
    // temporary folder: polled, capped. The alert intake's cache of received
    // batches (".vtua") keeps its files there by design.
    std::string const serverTemp = HostPath("C:\\Srv\\Temp\\");
    auto const leftovers = [&] {
        std::size_t count = 0;
        for (auto const& item : fs::directory_iterator(serverTemp))
            count += item.path().extension() != ".vtua";
        return count;
    };
    auto const emptyUntil = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (leftovers() != 0 && std::chrono::steady_clock::now() < emptyUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
    }
    if (leftovers() != 0) {
        std::string names;
        for (auto const& item : fs::directory_iterator(serverTemp))
            if (item.path().extension() != ".vtua")
                names += item.path().filename().string() + " ";
        ADD_FAILURE() << "left in the temporary folder: " << names << Logs();
    }

    // The log templates: the language's file of the installation and the
    // firewall product's document, only the latter's copy deleted after.
    std::string const templates = HostPath("C:\\Srv\\en-US\\ServerLogTemplates.en-US.xml");
    fs::create_directories(fs::path(templates).parent_path());
    quornel_test::WriteFile(templates, "<ServerLogTemplates lang=\"en-US\"/>");
    console.body = L"<GetServerLogTemplates/>";
    reply = m_codec.Post(m_fields.at("URL"), L"GetServerLogTemplates", m_folder + "/console", failure, console);
    ASSERT_EQ(L"GetServerLogTemplates.Response", ActionOf(reply))
        << failure << as_string(DescriptionOf(reply)) << Logs();
    ASSERT_EQ(2u, reply->GetAttachments().GetCount()) << as_string(reply->GetBody());
    for (std::size_t i = 0; i < 2; ++i) {
        SmartPtr<velix::data::IFileReadStream> const file(
            reply->GetAttachments().GetAt(i).GetStream());
        ASSERT_TRUE(file);
        std::string const copy = platform::HostPathFromWindows(file->GetFileName());
        std::string const content = quornel_test::ReadFile(copy);
        fs::remove(copy);
        if (i == 0) {
            EXPECT_EQ("<ServerLogTemplates lang=\"en-US\"/>", content);
        } else {
            EXPECT_NE(std::string::npos, content.find("/XMLSchema/VTL80/PK")) << content;
        }
    }
    EXPECT_TRUE(fs::exists(templates));
    std::string const temp = HostPath("C:\\Srv\\Temp\\");
    auto const copies = [&] {
        std::size_t count = 0;
        for (auto const& item : fs::directory_iterator(temp))
            count += item.path().extension() == ".tmp";
        return count;
    };
    auto const copiesUntil = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (copies() != 0 && std::chrono::steady_clock::now() < copiesUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
    }
    EXPECT_EQ(0u, copies()) << Logs();

    // The database goes: the next request that needs it finds it lost, and
    // the monitoring console is told of this server's state; once it is
    // back, told again.
    std::string const self = m_fields.at("COMPUTER_SID");
    auto const stateNotice = [&]() {
        for (int polls = 0; polls < 4; ++polls) {
            std::vector<SmartPtr<velix::messaging::IMessage>> const taken = poll();
            if (taken.empty())
                return false;
            bool found = false;
            for (SmartPtr<velix::messaging::IMessage> const& event : taken) {
                found = found || (event && ActionOf(event) == L"PutZemConfiguration" &&
                                  event->GetAttachments().GetCount() == 0 &&
                                  event->GetBody().find(L"class=\"Server\"") != std::wstring::npos &&
                                  event->GetBody().find(L"CSID=\"" + as_wstring(self) + L"\"") != std::wstring::npos);
                dropAttachments(event);
            }
            if (found)
                return true;
        }
        return false;
    };
    std::string output = quornel_test::Run(Script("database-down " + m_root) + " 2>&1", status);
    ASSERT_EQ(0, status) << output;
    std::size_t const outage = quornel_test::ReadFile(m_fields.at("TRACE")).size();
    console.body = L"<GetDashboardStatistics><Widgets><Widget><Type>Alerts</Type><ResponseType>value</ResponseType>"
                   L"<Period><Begin>2025-12-31T00:00:00</Begin><Count>1</Count><Step>60</Step><SourceCount>1"
                   L"</SourceCount></Period></Widget></Widgets></GetDashboardStatistics>";
    reply = m_codec.Post(m_fields.at("URL"), L"GetDashboardStatistics", m_folder + "/console", failure, console);
    EXPECT_EQ(L"Exception", ActionOf(reply)) << failure << Logs();
    EXPECT_TRUE(stateNotice()) << Logs();
    output = quornel_test::Run(Script("database-up " + m_root) + " 2>&1", status);
    ASSERT_EQ(0, status) << output;
    std::string const back =
        "[Halcyra::CDBSubsystem::ReconnectThreadFunc] Reconnect to the database completed successfully";
    ASSERT_TRUE(WaitForTrace([&](std::string const& trace) { return trace.find(back, outage) != std::string::npos; }))
        << Logs();
    EXPECT_TRUE(stateNotice()) << Logs();
    // Every notice had its schema: no start failed, no instance of one ended unrun.
    std::string const trace = quornel_test::ReadFile(m_fields.at("TRACE"));
    EXPECT_EQ(std::string::npos, trace.find("Checking state exception")) << Logs();
    EXPECT_EQ(std::string::npos, trace.find("command ZEM\\InternalCommand\\NotifyConsole not executed")) << Logs();
    StopAndExpectEveryProcessEnded();
}

// A console sets the server's temporary folder: answered "OK" with a restart
// needed, written to "ServerConfig.xml", journaled 500. A started server
// has every schema its notices start (no failed policy announcement).
TEST_F(FullServer, PropertiesPoliciesTasksInstallRun)
{
    ASSERT_NO_FATAL_FAILURE(Start(" --caller S-1-5-18 --console-sddl 'O:BAG:BAD:(A;;0x3F;;;BA)'"));
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    ASSERT_NO_FATAL_FAILURE(CallAsAdministrator());

    std::string failure;
    halcyra_test::CClientCodec::CAgentRequest console;
    console.senderClass = L"Console";
    console.senderType = L"TamselConfiguration";
    console.computer = L"CONSOLE-8";
    console.sid = L"{C0C0C0C0-0000-4000-8000-000000000151}";
    console.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/></OpenSession>";
    SmartPtr<velix::messaging::IMessage> reply =
        m_codec.Post(m_fields.at("URL"), L"OpenSession", m_folder + "/console", failure, console);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();

    std::wstring const self = as_wstring(m_fields.at("COMPUTER_SID"));
    console.body = L"<SetServersProperties><Servers><Server type=\"Vantorel\" class=\"Server\" CSID=\"" + self +
                   L"\"/></Servers><Properties><TempDirectory>C:\\Srv\\NewTemp\\</TempDirectory>"
                   L"<ArchivesDirectory>C:\\Srv\\Elsewhere\\</ArchivesDirectory></Properties></SetServersProperties>";
    reply = m_codec.Post(m_fields.at("URL"), L"SetServersProperties", m_folder + "/console", failure, console);
    ASSERT_EQ(L"SetServersProperties.Response", ActionOf(reply))
        << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    std::wstring const body = reply->GetBody();
    EXPECT_NE(std::wstring::npos, body.find(L"CSID=\"" + self + L"\" responseCode=\"OK\" rebootRequired=\"true\""))
        << as_string(body);

    std::string const configuration = quornel_test::ReadFile(HostPath("C:\\Srv\\ServerConfig.xml"));
    EXPECT_NE(std::string::npos, configuration.find("<TempDirectory>C:\\Srv\\NewTemp\\</TempDirectory>"))
        << configuration;
    // Only the first property counts.
    EXPECT_EQ(std::string::npos, configuration.find("Elsewhere")) << configuration;
    EXPECT_EQ("500/870/0\n", Sql("select actioncode || '/' || templatecode || '/' || resultcode from dbo.sessionaction "
                                 "where actioncode in (500, 501)"))
        << Logs();
    std::string const trace = quornel_test::ReadFile(m_fields.at("TRACE"));
    EXPECT_EQ(std::string::npos, trace.find("Generating list of changed policies")) << Logs();
    StopAndExpectEveryProcessEnded();
}

// A console of the administrators adds two install tasks for the seeded
// agent, their accounts encrypted by openssl for the certificate the server
// made at start: both tasks are stored with their items, journaled 512 once
// each, and each task's identity is one file of the encrypted store. The
// consoles are told: a monitoring console's long poll takes "ZemTaskEvent"
// with every task changed. The task list comes as a ".vttl" file with both
// items idle, and the server's copy goes once it is sent. Cancelling one
// item and removing the other task leave one canceled task, the removed
// one's identity gone, and a 512 entry for each. The task manager's passes are held off, so no item runs.
TEST_F(FullServer, TasksAppliedAndAnnouncedOverHttps)
{
    platform::ScopedMachineRoot const consoleRoot;
    ASSERT_NO_FATAL_FAILURE(
        Start(" --caller S-1-5-18 --console-sddl 'O:BAG:BAD:(A;;0x3F;;;BA)' --task-check 3600" + AgentOptions(1)));
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    std::string const agent = m_fields.at("AGENTS");
    ASSERT_EQ(std::string::npos, agent.find(',')) << agent;
    ASSERT_NO_FATAL_FAILURE(CallAsAdministrator());

    // The server's certificate, as a console takes it to encrypt for it.
    int status = 0;
    std::string const prepare = (fs::path(SERVICEHOST_PROGRAM).parent_path() / "full_server_prepare").string();
    std::string const der = m_folder + "/server.der";
    std::string const pem = m_folder + "/server.pem";
    std::string output = quornel_test::Run("VELIX_ROOT=" + quornel_test::Quoted(m_root + "/machine") + " " +
                                               quornel_test::Quoted(prepare) +
                                               " certificate 'Brelmont Certificate Crypt' " + quornel_test::Quoted(der) +
                                               " 2>&1",
                                           status);
    ASSERT_EQ(0, status) << output;
    output = quornel_test::Run("openssl x509 -inform DER -in " + quornel_test::Quoted(der) + " -out " +
                                   quornel_test::Quoted(pem) + " 2>&1",
                               status);
    ASSERT_EQ(0, status) << output;
    auto const encrypted = [&](std::wstring const& text) {
        std::vector<unsigned char> const bytes = as_blob(text);
        std::ofstream(m_folder + "/plain", std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::string const sealed = quornel_test::Run(
            "openssl cms -encrypt -binary -aes256 -outform DER -in " + quornel_test::Quoted(m_folder + "/plain") +
                " -out " + quornel_test::Quoted(m_folder + "/cms") + " -recip " + quornel_test::Quoted(pem) +
                " -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256 2>&1",
            status);
        EXPECT_EQ(0, status) << sealed;
        fs::remove(m_folder + "/plain");
        std::string const cms = quornel_test::ReadFile(m_folder + "/cms");
        return qe::base64::Encode(std::vector<unsigned char>(cms.begin(), cms.end()));
    };
    auto const addTask = [&](std::string const& id, std::wstring const& user, std::wstring const& password) {
        return "<Task action=\"add\" id=\"" + id + "\" name=\"Install " + id +
               "\" category=\"install\" description=\"\"><Invoke command=\"install\"><Install><Version>327681</Version>"
               "<Build>655460</Build></Install></Invoke><TaskItems><TaskItem objectId=\"" + agent +
               "\" name=\"PC1\"/></TaskItems><ExecutionContext><Account user=\"" + encrypted(user) +
               "\" password=\"" + encrypted(password) + "\"/></ExecutionContext></Task>";
    };

    std::string failure;
    halcyra_test::CClientCodec::CAgentRequest console;
    console.senderClass = L"Console";
    console.senderType = L"TamselAdministration";
    console.computer = L"CONSOLE-9";
    console.sid = L"{C0C0C0C0-0000-4000-8000-000000000152}";
    console.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/></OpenSession>";
    SmartPtr<velix::messaging::IMessage> reply =
        m_codec.Post(m_fields.at("URL"), L"OpenSession", m_folder + "/console", failure, console);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();

    // A monitoring console on a packet session of its own, whose long poll
    // takes what the server queued for it.
    halcyra_test::CClientCodec::CAgentRequest monitor = console;
    monitor.session = qe::CGuid();
    monitor.senderType = L"TamselMonitoring";
    monitor.computer = L"CONSOLE-10";
    monitor.sid = L"{C0C0C0C0-0000-4000-8000-000000000153}";
    reply = m_codec.Post(m_fields.at("URL"), L"OpenSession", m_folder + "/monitor", failure, monitor);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    // Each event the long poll brings: one, or several in one packet (the
    // task manager's own report of the change may be queued beside the
    // announcement), each then a whole packet of its own in the body.
    auto const poll = [&]() -> std::vector<SmartPtr<velix::messaging::IMessage>> {
        std::string const name = m_folder + "/poll";
        std::string const client = quornel_test::Python() + " " + quornel_test::Quoted(VELIX_KWB_SERVER_CLIENT);
        quornel_test::WriteFile(name + ".body", "");
        std::string out = quornel_test::Run(client + " request 0 " + std::string(monitor.session) + " " +
                                                std::string(qe::CGuid()) + " " + name + ".body " + name + ".packet 2>&1",
                                            status);
        EXPECT_EQ(0, status) << out;
        // Held by the server until something is queued for the session.
        out = quornel_test::Run("curl -k --http1.1 -s -S --max-time 120 --data-binary @" + name + ".packet -o " + name +
                                    ".answer -w '%{http_code}' " + m_fields.at("URL") + " 2>&1",
                                status);
        EXPECT_EQ("200", out);
        out = quornel_test::Run(client + " answer " + name + ".answer " + name + ".reply 2>&1", status);
        EXPECT_EQ(0, status) << out;
        std::vector<SmartPtr<velix::messaging::IMessage>> events;
        if (status != 0)
            return events;
        std::string const body = quornel_test::ReadFile(name + ".reply");
        if (out.rfind("1 15 ", 0) == 0) {
            events.push_back(m_codec.Decode(body));
            return events;
        }
        // A multi-event: packets of a 74-byte header, whose 64-bit body
        // size stands at byte 54, and that body.
        EXPECT_EQ(0u, out.rfind("9 15 ", 0)) << out;
        std::size_t at = 0;
        while (out.rfind("9 15 ", 0) == 0 && at + 74 <= body.size()) {
            std::uint64_t size = 0;
            for (int i = 7; i >= 0; --i)
                size = size << 8 | static_cast<unsigned char>(body[at + 54 + static_cast<std::size_t>(i)]);
            EXPECT_EQ("ZEMP", body.substr(at, 4));
            if (body.compare(at, 4, "ZEMP") != 0 || size > body.size() - at - 74)
                break;
            events.push_back(m_codec.Decode(body.substr(at + 74, static_cast<std::size_t>(size))));
            at += 74 + static_cast<std::size_t>(size);
        }
        EXPECT_EQ(body.size(), at) << out;
        return events;
    };

    fs::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    int documents = 0;
    auto const apply = [&](std::string const& document) {
        std::wstring const file = L"C:\\out\\tasks" + std::to_wstring(++documents) + L".xml";
        quornel_test::WriteFile(platform::HostPathFromWindows(file), document);
        halcyra_test::CClientCodec::CAgentRequest request = console;
        request.body = L"<ApplyZemTasks><Reference>tasks</Reference></ApplyZemTasks>";
        request.files = {{L"tasks", file}};
        SmartPtr<velix::messaging::IMessage> const answer =
            m_codec.Post(m_fields.at("URL"), L"ApplyZemTasks", m_folder + "/console", failure, request);
        EXPECT_EQ(L"ApplyZemTasks.Response", ActionOf(answer))
            << failure << (answer ? as_string(answer->GetBody()) : "") << Logs();
    };
    // The journal is written after the answer: polled, capped.
    auto const sqlUntil = [&](std::string const& query, std::string const& expected) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        std::string rows = Sql(query);
        while (rows != expected && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
            rows = Sql(query);
        }
        return rows;
    };
    std::string const tasks = "select t.task_id || ':' || t.status || ':' || i.object_id || '/' || i.status "
                              "from dbo.task t join dbo.taskitems i on i.task_id = t.task_id order by t.task_id";
    std::string const journal = "select actioncode || '|' || resultcode || '|' || "
                                "(xpath('/ps/p[@o=4]/@v', actionparameters::xml))[1]::text || '|' || "
                                "(xpath('/ps/p[@o=9]/@v', actionparameters::xml))[1]::text "
                                "from dbo.sessionaction where actioncode in (512, 513) order by sessionactionid";
    // The encrypted store's files: each the hex digits of its name's UTF-16LE bytes.
    std::string const store = HostPath(as_string(VelixServer::CStorageEncryptedDataService::FolderPath()));
    auto const stored = [&] {
        std::set<std::string> names;
        if (fs::is_directory(store)) {
            for (auto const& entry : fs::directory_iterator(store))
                names.insert(entry.path().filename().string());
        }
        return names;
    };
    std::string const t1 = "7b00540031007d00"; // "{T1}"
    std::string const t2 = "7b00540032007d00"; // "{T2}"

    ASSERT_NO_FATAL_FAILURE(apply("<Tasks version=\"1.0\">" + addTask("{T1}", L"ALPHA\\runner", L"pa55") +
                                  addTask("{T2}", L"svc@alpha.test", L"w0rd") + "</Tasks>"));
    EXPECT_EQ("{T1}:0:" + agent + "/0\n{T2}:0:" + agent + "/0\n", Sql(tasks)) << Logs();
    EXPECT_EQ("512|0|{T1}|1\n512|0|{T2}|1\n", sqlUntil(journal, "512|0|{T1}|1\n512|0|{T2}|1\n")) << Logs();
    EXPECT_EQ((std::set<std::string>{t1, t2}), stored());
    // Every event is a task event; the announcement is among the first.
    bool announced = false;
    for (int polls = 0; polls < 2 && !announced; ++polls) {
        for (SmartPtr<velix::messaging::IMessage> const& event : poll()) {
            ASSERT_EQ(L"ZemTaskEvent", ActionOf(event)) << Logs();
            announced |= event->GetBody().find(L"<Tasks changed=\"all\"/>") != std::wstring::npos;
        }
    }
    EXPECT_TRUE(announced) << Logs();

    console.body = L"<GetZemTasksInfo/>";
    reply = m_codec.Post(m_fields.at("URL"), L"GetZemTasksInfo", m_folder + "/console", failure, console);
    ASSERT_EQ(L"GetZemTasksInfo.Response", ActionOf(reply))
        << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    ASSERT_EQ(1u, reply->GetAttachments().GetCount()) << as_string(reply->GetBody());
    {
        SmartPtr<velix::data::IFileReadStream> const file(reply->GetAttachments().GetAt(0).GetStream());
        ASSERT_TRUE(file);
        std::string const copy = platform::HostPathFromWindows(file->GetFileName());
        std::string const listed = quornel_test::ReadFile(copy);
        // The decoded copy is the test's own: it goes with the test.
        fs::remove(copy);
        for (std::string const id : {"{T1}", "{T2}"})
            EXPECT_NE(std::string::npos, listed.find("id=\"" + id + "\"")) << listed;
        std::size_t idle = 0;
        for (std::size_t at = listed.find("<Idle><Info subStatus=\"notReady\""); at != std::string::npos;
             at = listed.find("<Idle><Info subStatus=\"notReady\"", at + 1))
            ++idle;
        EXPECT_EQ(2u, idle) << listed;
    }
    // The server's copy is deleted after the reply went: polled, capped.
    std::string const temp = HostPath("C:\\Srv\\Temp\\");
    auto const listings = [&] {
        std::size_t count = 0;
        for (auto const& entry : fs::directory_iterator(temp))
            count += entry.path().extension() == ".vttl";
        return count;
    };
    auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (listings() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
    }
    EXPECT_EQ(0u, listings()) << Logs();

    ASSERT_NO_FATAL_FAILURE(apply("<Tasks version=\"1.0\"><Task action=\"remove\" id=\"{T2}\"/><Task action=\"info\" "
                                  "id=\"{T1}\"><TaskItems><TaskItem action=\"cancel\" objectId=\"" + agent +
                                  "\"/></TaskItems></Task></Tasks>"));
    EXPECT_EQ("{T1}:4:" + agent + "/4\n", Sql(tasks)) << Logs();
    std::string const four = "512|0|{T1}|1\n512|0|{T2}|1\n512|0|{T2}|1\n512|0|{T1}|1\n";
    EXPECT_EQ(four, sqlUntil(journal, four)) << Logs();
    EXPECT_EQ(std::set<std::string>{t1}, stored());
    StopAndExpectEveryProcessEnded();
}

TEST_F(FullServer, StopOfNoServerFolderIsRefusedAndLeavesItAlone)
{
    fs::create_directories(m_root);
    std::ofstream(m_root + "/keep") << "x";
    int status = 0;
    std::string const output = quornel_test::Run(Script("stop " + m_root) + " 2>&1", status);
    EXPECT_NE(0, status) << output;
    EXPECT_TRUE(fs::exists(m_root + "/keep"));
}

} // namespace
