// The whole server as scripts/full-server starts it: servicehost with the
// server module on a private PostgreSQL holding the system's schema and a
// private slapd holding this computer as the server's record. The start
// lines come in order in the trace file up to the full initialisation, also
// when the directory is away at start and comes back; stop ends every process the script
// started and removes its folder. Agents registered below the server hand in
// alert batches with their files attached, also while the database and the
// server process go down and come back; a batch stored so is read back by a
// console after the server came back under the console's account. A console
// adds, lists, cancels and removes tasks for a seeded agent, their accounts
// encrypted by openssl for the server's own certificate. A console's
// policies for a unit reach a seeded agent in it, announced to its long
// poll, and install tasks run on seeded agents' own sessions, with their
// notifications, results and the close of a session; the agent's operation
// shell edits the firewall product's list and reports install progress.

#include <signal.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_codec.h"
#include "full_server_script.h"
#include "ko/exceptions.h"
#include "ldif_values.h"
#include "outside_tools.h"
#include "platform/host_path.h"
#include "platform/winhttp_connect_map.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/zemp_header.h"
#include "quornel_shell/install_command_notify.h"
#include "quornel_shell/op_factory.h"
#include "platform/scoped_machine_root.h"
#include "property_codec.h"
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
    // machine's administrators (as a console's user is), also of the
    // groups named (SID texts), and waits until the restarted server
    // refreshed its alert counters.
    void CallAsAdministrator(std::vector<std::string> const& moreGroups = {})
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
        std::string groups = " --caller-group S-1-5-32-544";
        for (std::string const& group : moreGroups)
            groups += " --caller-group " + group;
        output = quornel_test::Run(Script("server-up " + m_root + " --caller " + administrator + groups) + " 2>&1",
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
TEST_F(FullServer, ASeededAgentsAlertBatchIsStored)
{
    constexpr int kRecords = 150;
    platform::ScopedMachineRoot const agentsRoot;
    // Consoles of the machine's administrators may monitor.
    ASSERT_NO_FATAL_FAILURE(Start(" --caller S-1-5-18 --console-sddl 'O:BAG:BAD:(A;;0x25;;;BA)'" + AgentOptions(1)));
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
    Tiberan::CXmlEventLogReader const records(file->GetFileName());
    SmartPtr<Tiberan::IDataSchema> const read = records.GetDataSchema();
    auto const walk = records.GetRecordEnumerator(SmartPtr<Tiberan::IDataSchema const>(read));
    int count = 0;
    while (walk->MoveNext())
        ++count;
    EXPECT_EQ(kRecords, count);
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
    auto const poll = [&]() -> SmartPtr<velix::messaging::IMessage> {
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
        // An event of a message.
        EXPECT_EQ(0u, out.rfind("1 15 ", 0)) << out;
        return status == 0 ? m_codec.Decode(quornel_test::ReadFile(name + ".reply")) : nullptr;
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
    SmartPtr<velix::messaging::IMessage> const event = poll();
    ASSERT_EQ(L"ZemTaskEvent", ActionOf(event)) << Logs();
    EXPECT_NE(std::wstring::npos, event->GetBody().find(L"<Tasks changed=\"all\"/>")) << as_string(event->GetBody());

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


// ---- A seeded agent's part of a run: policies and install tasks reaching it
// over its own session, consoles under the administrators' account.

// The account the HTTPS callers run as for these runs: a domain user of the
// machine's administrators, whose logon gives it Domain Users (513) as a
// domain logon does. A console of such a user has the rights the server's
// descriptor grants the administrators; an agent of the server edition
// (product type 10) may run as a domain user, so its session is an agent's
// (privilege 128) under the same account: both kinds in one server run.
std::string const kServerEditionOpenSession =
    "<OpenSession><DistributiveVersion version=\"589824\" build=\"100\" productType=\"10\"/></OpenSession>";

// An agent's state report, as it sends one once its session is open: the
// server announces policy changes to agents whose session is on.
std::string const kAgentSessionOnReport =
    "<PutZemConfiguration><ZemConfiguration><ZemObjects><ZemObject class=\"Service\" type=\"Vantorel\">"
    "<State session=\"on\" lock=\"false\" functionCheck=\"true\" vantorel=\"true\" alarmFilter=\"false\"/>"
    "</ZemObject></ZemObjects></ZemConfiguration></PutZemConfiguration>";

// What one long poll of a packet session brought: each event's message and
// the task id its answer goes back under. Empty when the poll came back with
// nothing queued.
struct PolledEvent {
    SmartPtr<velix::messaging::IMessage> message;
    qe::CGuid task;
};

std::optional<std::vector<PolledEvent>> LongPoll(halcyra_test::CClientCodec& codec, std::string const& url,
                                                 std::string const& name, qe::CGuid const& session)
{
    int status = 0;
    std::string const client = quornel_test::Python() + " " + quornel_test::Quoted(VELIX_KWB_SERVER_CLIENT);
    quornel_test::WriteFile(name + ".body", "");
    std::string out = quornel_test::Run(client + " request 0 " + std::string(session) + " " + std::string(qe::CGuid()) +
                                            " " + name + ".body " + name + ".packet 2>&1",
                                        status);
    EXPECT_EQ(0, status) << out;
    // Held by the server until something is queued for the session, or its
    // hold time is over.
    out = quornel_test::Run("curl -k --http1.1 -s -S --max-time 120 --data-binary @" + name + ".packet -o " + name +
                                ".answer -w '%{http_code}' " + url + " 2>&1",
                            status);
    if (out != "200") {
        ADD_FAILURE() << "the poll's answer: " << out;
        return std::nullopt;
    }
    std::string const packet = quornel_test::ReadFile(name + ".answer");
    std::vector<PolledEvent> events;
    if (packet.size() < sizeof(ZempHeader)) {
        ADD_FAILURE() << "a poll's answer of " << packet.size() << " bytes";
        return std::nullopt;
    }
    ZempHeader head{};
    std::memcpy(&head, packet.data(), sizeof head);
    std::string const body = packet.substr(sizeof head);
    if (head.m_wType == ZEMP_PACKET_EVENT) {
        events.push_back({codec.Decode(body), qe::CGuid(head.m_guidTaskId)});
    } else if (head.m_wType == ZEMP_PACKET_MULTIEVENT) {
        // Whole events one after another, each behind its own header.
        for (std::size_t at = 0; at + sizeof(ZempHeader) <= body.size();) {
            ZempHeader part{};
            std::memcpy(&part, body.data() + at, sizeof part);
            at += sizeof part;
            std::size_t const size = static_cast<std::size_t>(part.m_qwBodyFullSize);
            if (at + size > body.size()) {
                ADD_FAILURE() << "a multi-event part runs past its packet";
                break;
            }
            events.push_back({codec.Decode(body.substr(at, size)), qe::CGuid(part.m_guidTaskId)});
            at += size;
        }
    }
    return events;
}

// The agent's answer to a request its poll brought, on its session under the
// request's task id; true when the server took it.
bool AnswerRequest(halcyra_test::CClientCodec& codec, std::string const& url, std::string const& name,
                   qe::CGuid const& session, PolledEvent const& request, SmartPtr<velix::messaging::IMessage> answer)
{
    answer->GetHeaders()->GetWellKnownHeaders().SetRelatesTo(
        request.message->GetHeaders()->GetWellKnownHeaders().GetMessageID());
    quornel_test::WriteFile(name + ".body", codec.Encode(answer));
    int status = 0;
    std::string const client = quornel_test::Python() + " " + quornel_test::Quoted(VELIX_KWB_SERVER_CLIENT);
    std::string out = quornel_test::Run(client + " request 15 " + std::string(session) + " " +
                                            std::string(request.task) + " " + name + ".body " + name + ".packet 2>&1",
                                        status);
    EXPECT_EQ(0, status) << out;
    out = quornel_test::Run("curl -k --http1.1 -s -S --max-time 20 --data-binary @" + name + ".packet -o " + name +
                                ".answer -w '%{http_code}' " + url + " 2>&1",
                            status);
    EXPECT_EQ("200", out);
    return status == 0 && out == "200";
}

// The agent's request that closes its session, as its transport sends it
// (the close command of the packet protocol); the decoded reply, or null.
SmartPtr<velix::messaging::IMessage> CloseSession(halcyra_test::CClientCodec& codec, std::string const& url,
                                                  std::string const& name,
                                                  halcyra_test::CClientCodec::CAgentRequest const& request)
{
    quornel_test::WriteFile(name + ".body", codec.Request(L"CloseSession", request));
    int status = 0;
    std::string const client = quornel_test::Python() + " " + quornel_test::Quoted(VELIX_KWB_SERVER_CLIENT);
    std::string out = quornel_test::Run(client + " request 17 " + std::string(request.session) + " " +
                                            std::string(qe::CGuid()) + " " + name + ".body " + name + ".packet 2>&1",
                                        status);
    EXPECT_EQ(0, status) << out;
    out = quornel_test::Run("curl -k --http1.1 -s -S --max-time 20 --data-binary @" + name + ".packet -o " + name +
                                ".answer -w '%{http_code}' " + url + " 2>&1",
                            status);
    if (out != "200") {
        ADD_FAILURE() << "the close's answer: " << out;
        return nullptr;
    }
    out = quornel_test::Run(client + " answer " + name + ".answer " + name + ".reply 2>&1", status);
    EXPECT_EQ(0, status) << out;
    return status == 0 ? codec.Decode(quornel_test::ReadFile(name + ".reply")) : nullptr;
}

// The entries ldapsearch finds below the base, as LDIF.
std::string LdapSearch(std::map<std::string, std::string> const& fields, std::string const& root,
                       std::string const& base, std::string const& filter, std::string const& attributes)
{
    int status = 0;
    std::string const found = quornel_test::Run(
        "ldapsearch -LLL -o ldif-wrap=no -x -H " + quornel_test::Quoted(fields.at("LDAPI")) +
            " -D cn=admin,cn=fixture -y " + quornel_test::Quoted(root + "/ldap/admin.pw") + " -b " +
            halcyra_test::ShellWord(base) + " " + halcyra_test::ShellWord(filter) + " " + attributes + " 2>&1",
        status);
    EXPECT_EQ(0, status) << found;
    return found;
}

// Reads again until the reader gives what is expected, a minute at most
// (what the server writes after its answer); what was last read.
std::string ReadUntil(std::function<std::string()> const& read, std::string const& expected)
{
    auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string rows = read();
    while (rows != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
        rows = read();
    }
    return rows;
}

// The seeded agent PC1 sits in the unit Sales. A console of the
// administrators applies a Basic and a Dacs block to the unit and a firewall
// block to this server: the store holds them (ldapsearch). The agent's own
// request for its policies gets one ".vtgp" with the server's block and the
// unit's, equal to the golden file, and the server's copy goes once it is
// sent. Once the policy notice's quiet period (one second here) is over, the
// announcement of the change reaches the agent's long poll as
// "InvokeCommand" "ZemPoliciesUpdate". Each step is journaled: the apply on
// the console's session, the fetch on the agent's, the announcement's start
// and end on the server's own.
TEST_F(FullServer, PoliciesReachTheSeededAgent)
{
    platform::ScopedMachineRoot const consoleRoot;
    // The administrators may also change the agents' self-defence settings
    // (0x1000), which a Basic block holds.
    ASSERT_NO_FATAL_FAILURE(Start(" --caller S-1-5-18 --console-sddl 'O:BAG:BAD:(A;;0x103F;;;BA)' --policy-delay 1 "
                                  "--unit Sales" +
                                  AgentOptions(1)));
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    std::string const unit = m_fields.at("UNIT");
    ASSERT_EQ("{00000190-0000-0000-0000-00000000005a}", unit);
    std::string const self = m_fields.at("COMPUTER_SID");
    ASSERT_NO_FATAL_FAILURE(CallAsAdministrator({self.substr(0, self.rfind('-')) + "-513"}));

    std::string failure;
    halcyra_test::CClientCodec::CAgentRequest console;
    console.senderClass = L"Console";
    console.senderType = L"TamselConfiguration";
    console.computer = L"CONSOLE-11";
    console.sid = L"{C0C0C0C0-0000-4000-8000-000000000154}";
    console.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/></OpenSession>";
    SmartPtr<velix::messaging::IMessage> reply =
        m_codec.Post(m_fields.at("URL"), L"OpenSession", m_folder + "/console", failure, console);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    EXPECT_NE(std::wstring::npos, reply->GetBody().find(L">4159</Privilege>")) << as_string(reply->GetBody());

    // The agent's session first: the announcement goes to agents that have one.
    Agent agent{L"PC1", as_wstring(m_fields.at("AGENTS")), L"", qe::CGuid()};
    reply = Send(agent, L"OpenSession", as_wstring(kServerEditionOpenSession), false, failure);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();
    EXPECT_NE(std::wstring::npos, reply->GetBody().find(L">128</Privilege>")) << as_string(reply->GetBody());
    // As an agent does once its session is open: its state, with the session on.
    reply = Send(agent, L"PutZemConfiguration", as_wstring(kAgentSessionOnReport), false, failure);
    ASSERT_EQ(L"PutZemConfiguration.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply))
                                                                 << Logs();

    fs::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    std::wstring const file = L"C:\\out\\policies.xml";
    quornel_test::WriteFile(
        platform::HostPathFromWindows(file),
        "<ZemConfiguration><AdObjects><AdObject type=\"OU\" id=\"" + unit +
            "\"><Policies revision=\"1\" type=\"Basic\" guid=\"{0b000000-0000-4000-8000-000000000001}\">"
            "<Policy uniqueName=\"SelfProtectMode\" value=\"1\" type=\"dword\"/></Policies>"
            "<Policies revision=\"1\" type=\"Dacs\" guid=\"\"><Acl path=\"C:\\Data\" rights=\"r\"/></Policies>"
            "</AdObject></AdObjects><ZemObjects><ZemObject class=\"Server\" type=\"Vantorel\" CSID=\"" + self +
            "\"><Policies revision=\"2\" type=\"Firewall\" guid=\"{0f000000-0000-4000-8000-000000000002}\">"
            "<Firewall><Rule name=\"web\"/></Firewall></Policies></ZemObject></ZemObjects></ZemConfiguration>");
    halcyra_test::CClientCodec::CAgentRequest apply = console;
    apply.body = L"<ApplyZemPolicies><Reference>policies</Reference></ApplyZemPolicies>";
    apply.files = {{L"policies", file}};
    reply = m_codec.Post(m_fields.at("URL"), L"ApplyZemPolicies", m_folder + "/console", failure, apply);
    ASSERT_EQ(L"ApplyZemPolicies.Response", ActionOf(reply))
        << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();

    // The store: the unit's link with the Basic block (the Dacs block rides
    // in it), the server's record with the firewall block.
    std::string const partition = "dc=Vantorel-GC";
    auto const stored = [&](std::string const& filter) {
        auto const found = yarrick_test::FromLdif(LdapSearch(m_fields, m_root, partition, filter, "yrkPolicyList"),
                                                  "yrkPolicyList");
        EXPECT_EQ(1u, found.size()) << filter;
        return found.empty() ? Yarrick2::PolicyTemplateList{}
                             : Yarrick2::detail::DecodePolicies(found.begin()->second);
    };
    Yarrick2::PolicyTemplateList const unitBlocks = stored("(&(objectClass=yrkContainerLink)(cn=" + unit + "))");
    ASSERT_EQ(1u, unitBlocks.size());
    EXPECT_EQ(L"{0b000000-0000-4000-8000-000000000001}", unitBlocks[0].guid);
    Yarrick2::PolicyTemplateList const serverBlocks = stored("(&(objectClass=yrkServer)(cn=" + self + "))");
    ASSERT_EQ(1u, serverBlocks.size());
    EXPECT_EQ(L"Firewall", serverBlocks[0].type);
    EXPECT_EQ(L"{0f000000-0000-4000-8000-000000000002}", serverBlocks[0].guid);

    // The agent's effective policies, the server's block first.
    reply = Send(agent, L"GetZemPolicies", L"<GetZemPolicies/>", false, failure);
    ASSERT_EQ(L"GetZemPolicies.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();
    ASSERT_EQ(1u, reply->GetAttachments().GetCount()) << as_string(reply->GetBody());
    {
        SmartPtr<velix::data::IFileReadStream> const attached(reply->GetAttachments().GetAt(0).GetStream());
        ASSERT_TRUE(attached);
        std::string const copy = platform::HostPathFromWindows(attached->GetFileName());
        std::string const document = quornel_test::ReadFile(copy);
        // The decoded copy is the test's own.
        fs::remove(copy);
        std::string const golden = std::string(HALCYRA_SCHEMA_DATA) + "/../policies/full_server_agent_policies.vtgp";
        EXPECT_EQ(quornel_test::ReadFile(golden), document);
    }
    std::string const temp = HostPath("C:\\Srv\\Temp\\");
    auto const documents = [&] {
        std::size_t count = 0;
        for (auto const& entry : fs::directory_iterator(temp))
            count += entry.path().extension() == ".vtgp";
        return std::to_string(count);
    };
    EXPECT_EQ("0", ReadUntil(documents, "0")) << Logs();

    // The announcement, once the quiet period after the apply is over.
    std::vector<PolledEvent> events;
    auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (events.empty() && std::chrono::steady_clock::now() < until) {
        std::optional<std::vector<PolledEvent>> const polled =
            LongPoll(m_codec, m_fields.at("URL"), m_folder + "/agent-poll", agent.session);
        if (!polled)
            break;
        events = *polled;
    }
    ASSERT_EQ(1u, events.size()) << Logs();
    ASSERT_EQ(L"InvokeCommand", ActionOf(events[0].message)) << Logs();
    EXPECT_NE(std::wstring::npos, events[0].message->GetBody().find(L"command=\"ZemPoliciesUpdate\""))
        << as_string(events[0].message->GetBody());
    EXPECT_TRUE(AnswerRequest(m_codec, m_fields.at("URL"), m_folder + "/agent-answer", agent.session, events[0],
                              velix::messaging::CreateMessage(0, L"InvokeCommand.Response",
                                                              L"<InvokeCommand.Response rebootRequired=\"false\"/>")));

    // The journal: the apply on the console's session, the fetch on the
    // agent's, the announcement on the server's own.
    std::string const journal =
        "select a.actioncode || '/' || a.templatecode || '/' || a.resultcode || '/' || case upper(s.sessionguid) "
        "when upper('" + std::string(console.session) + "') then 'console' when upper('" +
        std::string(agent.session) + "') then 'agent' else 'own' end from dbo.sessionaction a join "
        "dbo.clientsession s on s.clientsessionid = a.clientsessionid where a.actioncode between 502 and 509 "
        "order by a.actioncode";
    std::string const entries = "502/872/0/console\n504/874/0/agent\n506/876/0/own\n508/878/0/own\n";
    EXPECT_EQ(entries, ReadUntil([&] { return Sql(journal); }, entries)) << Logs();
    // The announcement's start and end on one session, the server's own.
    EXPECT_EQ("1\n", Sql("select count(distinct clientsessionid) from dbo.sessionaction where actioncode in (506, 508)"));
    StopAndExpectEveryProcessEnded();
}


// A console of the administrators adds two install tasks for the seeded
// agents, and the task manager's passes (every second here) run their items
// on the agents' own sessions, each command taken by the agent's long poll:
// - an update with two patches, taken by PC1 as "postponed" (the item runs,
//   journal 518); PC1's notification goes into the item's history and its
//   result completes the item (519);
// - an uninstall, taken by PC2 as done: the item ends once PC2's session
//   closes, and PC2's account in the integrity-control list goes with it
//   (ldapsearch), journal 525 and 526.
// PC2's account is made as the server makes it when an agent's version
// changes: by a console's configuration apply.
TEST_F(FullServer, InstallTaskRunsOverHttps)
{
    platform::ScopedMachineRoot const consoleRoot;
    ASSERT_NO_FATAL_FAILURE(
        Start(" --caller S-1-5-18 --console-sddl 'O:BAG:BAD:(A;;0x3F;;;BA)' --task-check 1" + AgentOptions(2)));
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    std::string const agents = m_fields.at("AGENTS");
    ASSERT_NE(std::string::npos, agents.find(',')) << agents;
    Agent updated{L"PC1", as_wstring(agents.substr(0, agents.find(','))), L"", qe::CGuid()};
    Agent removed{L"PC2", as_wstring(agents.substr(agents.find(',') + 1)), L"", qe::CGuid()};
    std::string const self = m_fields.at("COMPUTER_SID");
    ASSERT_NO_FATAL_FAILURE(CallAsAdministrator({self.substr(0, self.rfind('-')) + "-513"}));

    std::string failure;
    halcyra_test::CClientCodec::CAgentRequest console;
    console.senderClass = L"Console";
    console.senderType = L"TamselAdministration";
    console.computer = L"CONSOLE-12";
    console.sid = L"{C0C0C0C0-0000-4000-8000-000000000155}";
    console.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/></OpenSession>";
    SmartPtr<velix::messaging::IMessage> reply =
        m_codec.Post(m_fields.at("URL"), L"OpenSession", m_folder + "/console", failure, console);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    for (Agent* agent : {&updated, &removed}) {
        reply = Send(*agent, L"OpenSession", as_wstring(kServerEditionOpenSession), false, failure);
        ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();
        reply = Send(*agent, L"PutZemConfiguration", as_wstring(kAgentSessionOnReport), false, failure);
        ASSERT_EQ(L"PutZemConfiguration.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply))
                                                                     << Logs();
    }

    auto const hasAccount = [&](Agent const& agent) {
        std::string const sid = as_string(agent.sid);
        return LdapSearch(m_fields, m_root, "dc=Vantorel-GC", "(&(objectClass=yrkIntegrityComputer)(cn=" + sid + "))",
                          "cn")
                   .find("cn: " + sid) != std::string::npos;
    };
    fs::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    {
        std::wstring const file = L"C:\\out\\version.xml";
        quornel_test::WriteFile(platform::HostPathFromWindows(file),
                                "<ZemConfiguration><ZemObjects><ZemObject action=\"Update\" class=\"Service\" "
                                "type=\"Vantorel\" CSID=\"" + as_string(removed.sid) +
                                    "\"><ProductVersion major=\"5\" minor=\"1\" OStype=\"Windows\"/></ZemObject>"
                                    "</ZemObjects></ZemConfiguration>");
        halcyra_test::CClientCodec::CAgentRequest request = console;
        request.body = L"<ApplyZemConfiguration><Reference>config</Reference></ApplyZemConfiguration>";
        request.files = {{L"config", file}};
        reply = m_codec.Post(m_fields.at("URL"), L"ApplyZemConfiguration", m_folder + "/console", failure, request);
        ASSERT_EQ(L"ApplyZemConfiguration.Response", ActionOf(reply))
            << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    }
    ASSERT_TRUE(hasAccount(removed)) << Logs();
    EXPECT_FALSE(hasAccount(updated));

    std::string const update = "{E2E00000-0000-4000-8000-000000000001}";
    std::string const uninstall = "{E2E00000-0000-4000-8000-000000000002}";
    auto const task = [](std::string const& id, Agent const& agent, std::string const& invoke) {
        return "<Task action=\"add\" id=\"" + id + "\" name=\"Task " + id +
               "\" category=\"install\" description=\"\">" + invoke + "<TaskItems><TaskItem objectId=\"" +
               as_string(agent.sid) + "\" name=\"" + as_string(agent.computer) + "\"/></TaskItems></Task>";
    };
    {
        std::wstring const file = L"C:\\out\\tasks.xml";
        quornel_test::WriteFile(
            platform::HostPathFromWindows(file),
            "<Tasks version=\"1.0\">" +
                task(update, updated,
                     "<Invoke command=\"update\"><Update><Version>327681</Version><Build>655460</Build></Update>"
                     "<PatchList><Patch><Version>327681</Version><Build>655461</Build></Patch>"
                     "<Patch><Version>327681</Version><Build>655462</Build></Patch></PatchList></Invoke>") +
                task(uninstall, removed,
                     "<Invoke command=\"uninstall\"><Uninstall><RebootTimeout>600</RebootTimeout></Uninstall>"
                     "</Invoke>") +
                "</Tasks>");
        halcyra_test::CClientCodec::CAgentRequest request = console;
        request.body = L"<ApplyZemTasks><Reference>tasks</Reference></ApplyZemTasks>";
        request.files = {{L"tasks", file}};
        reply = m_codec.Post(m_fields.at("URL"), L"ApplyZemTasks", m_folder + "/console", failure, request);
        ASSERT_EQ(L"ApplyZemTasks.Response", ActionOf(reply))
            << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    }

    // "status|context" of the task's one item; the agent's records in its
    // history, oldest first; the server's own journal of it.
    auto const item = [&](std::string const& id) {
        return Sql("select status || '|' || coalesce(item_context, '') from dbo.taskitems where upper(task_id) = "
                   "upper('" + id + "')");
    };
    auto const history = [&](std::string const& id) {
        return Sql("select coalesce(string_agg(status || '/' || level || '/' || code || '/' || description, ';' "
                   "order by time_generated, code), '') from dbo.taskhistory where upper(task_id) = upper('" + id +
                   "') and code <> 0");
    };
    auto const journal = [&](std::string const& id) {
        return Sql("select actioncode || '|' || resultcode from dbo.sessionaction where actioncode between 514 and "
                   "530 and upper((xpath('/ps/p[@o=4]/@v', actionparameters::xml))[1]::text) = upper('" + id +
                   "') order by sessionactionid");
    };
    // The next command on the agent's session, polled with a cap.
    auto const command = [&](Agent const& agent) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < until) {
            std::optional<std::vector<PolledEvent>> const polled =
                LongPoll(m_codec, m_fields.at("URL"), m_folder + "/poll-" + as_string(agent.computer), agent.session);
            if (!polled)
                break;
            if (!polled->empty()) {
                EXPECT_EQ(1u, polled->size());
                return polled->front();
            }
        }
        return PolledEvent{};
    };
    auto const answer = [&](Agent const& agent, PolledEvent const& request, std::wstring const& result) {
        return AnswerRequest(m_codec, m_fields.at("URL"), m_folder + "/answer-" + as_string(agent.computer),
                             agent.session, request,
                             velix::messaging::CreateMessage(0, L"InstallCommand.Response",
                                                             L"<InstallCommand.Response result=\"" + result +
                                                                 L"\"/>"));
    };

    // 1. The update: postponed by the agent, then notified and completed by
    // its own reports. The packages lie below this server's repository
    // share, the patches in the task's order.
    PolledEvent const first = command(updated);
    ASSERT_TRUE(first.message) << Logs();
    ASSERT_EQ(L"InstallCommand", ActionOf(first.message));
    std::string const share = "\\\\" + m_fields.at("HOST") + "\\ZemRepository\\";
    EXPECT_EQ("<InstallCommand xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" command=\"update\" context=\"" + update +
                  "\"><Update><SourceDir dt:dt=\"string\">" + share +
                  "install\\327681.655460\\</SourceDir><PatchList><Patch><Order dt:dt=\"int\">1</Order>"
                  "<SourceDir dt:dt=\"string\">" + share + "patch\\327681.655461\\</SourceDir></Patch><Patch>"
                  "<Order dt:dt=\"int\">2</Order><SourceDir dt:dt=\"string\">" + share +
                  "patch\\327681.655462\\</SourceDir></Patch></PatchList></Update></InstallCommand>",
              as_string(first.message->GetBody()));
    EXPECT_TRUE(answer(updated, first, L"postponed"));
    EXPECT_EQ("1|1\n", ReadUntil([&] { return item(update); }, "1|1\n")) << Logs();
    EXPECT_EQ("518|0\n", ReadUntil([&] { return journal(update); }, "518|0\n")) << Logs();

    reply = Send(updated, L"InstallCommandNotify",
                 as_wstring("<InstallCommandNotify context=\"" + update +
                            "\"><Notification><Phase>running</Phase><DateGenerated>2026-03-01T10:20:30Z"
                            "</DateGenerated><Level>warning</Level><Code>7</Code><Description>copying files"
                            "</Description></Notification></InstallCommandNotify>"),
                 false, failure);
    EXPECT_EQ(L"InstallCommandNotify.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply));
    EXPECT_EQ("1|1\n", item(update));
    reply = Send(updated, L"InstallCommandResult",
                 as_wstring("<InstallCommandResult context=\"" + update + "\" result=\"true\"/>"), false, failure);
    EXPECT_EQ(L"InstallCommandResult.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply));
    EXPECT_EQ("2|1\n", ReadUntil([&] { return item(update); }, "2|1\n")) << Logs();
    EXPECT_EQ("1/1/7/copying files\n", history(update));
    EXPECT_EQ("518|0\n519|0\n", ReadUntil([&] { return journal(update); }, "518|0\n519|0\n")) << Logs();

    // 2. The uninstall: done by the agent, it ends once the agent's session
    // closes, and the agent's account goes with it.
    PolledEvent const second = command(removed);
    ASSERT_TRUE(second.message) << Logs();
    ASSERT_EQ(L"InstallCommand", ActionOf(second.message));
    EXPECT_EQ(L"<InstallCommand xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" command=\"uninstall\" context=\"" +
                  as_wstring(uninstall) +
                  L"\"><Uninstall><RebootTimeout dt:dt=\"ui4\">600</RebootTimeout></Uninstall></InstallCommand>",
              second.message->GetBody());
    EXPECT_TRUE(answer(removed, second, L"completed"));
    EXPECT_EQ("1|1\n", ReadUntil([&] { return item(uninstall); }, "1|1\n")) << Logs();
    EXPECT_TRUE(hasAccount(removed));
    halcyra_test::CClientCodec::CAgentRequest close;
    close.session = removed.session;
    close.computer = removed.computer;
    close.sid = removed.sid;
    close.body = L"<CloseSession/>";
    reply = CloseSession(m_codec, m_fields.at("URL"), m_folder + "/close", close);
    EXPECT_EQ(L"CloseSession.Response", ActionOf(reply)) << as_string(DescriptionOf(reply)) << Logs();
    EXPECT_EQ("2|1\n", ReadUntil([&] { return item(uninstall); }, "2|1\n")) << Logs();
    EXPECT_EQ("525|0\n526|0\n", ReadUntil([&] { return journal(uninstall); }, "525|0\n526|0\n")) << Logs();
    EXPECT_FALSE(hasAccount(removed)) << Logs();
    // The console ends its session as it does when it closes: the server's
    // task events for it are not left to the stop's drain.
    reply = CloseSession(m_codec, m_fields.at("URL"), m_folder + "/console-close", console);
    EXPECT_EQ(L"CloseSession.Response", ActionOf(reply)) << as_string(DescriptionOf(reply)) << Logs();
    StopAndExpectEveryProcessEnded();
}


// The agent's operation shell against the server, each operation on a
// session of its own: run by an administrator it puts a computer into the
// firewall product's list and takes it out again; as the computer's local
// system account it reports install progress: a notification for the item
// of another computer's task is refused with the server's exception text,
// one for the computer's own running item goes into the item's history,
// and the server sees the shell's session open, the notification and the
// close. The items run first, added by a console of the administrators and
// taken as postponed by the agents.
TEST_F(FullServer, ShellPenlarkEditsAndNotificationsReachTheServer)
{
    platform::ScopedMachineRoot const consoleRoot;
    ASSERT_NO_FATAL_FAILURE(
        Start(" --caller S-1-5-18 --console-sddl 'O:BAG:BAD:(A;;0x3F;;;BA)' --task-check 1" + AgentOptions(2)));
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    std::string const agents = m_fields.at("AGENTS");
    ASSERT_NE(std::string::npos, agents.find(',')) << agents;
    Agent first{L"PC1", as_wstring(agents.substr(0, agents.find(','))), L"", qe::CGuid()};
    Agent second{L"PC2", as_wstring(agents.substr(agents.find(',') + 1)), L"", qe::CGuid()};
    std::string const self = m_fields.at("COMPUTER_SID");
    ASSERT_NO_FATAL_FAILURE(CallAsAdministrator({self.substr(0, self.rfind('-')) + "-513"}));

    std::string failure;
    halcyra_test::CClientCodec::CAgentRequest console;
    console.senderClass = L"Console";
    console.senderType = L"TamselAdministration";
    console.computer = L"CONSOLE-13";
    console.sid = L"{C0C0C0C0-0000-4000-8000-000000000156}";
    console.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/></OpenSession>";
    SmartPtr<velix::messaging::IMessage> reply =
        m_codec.Post(m_fields.at("URL"), L"OpenSession", m_folder + "/console", failure, console);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    for (Agent* agent : {&first, &second}) {
        reply = Send(*agent, L"OpenSession", as_wstring(kServerEditionOpenSession), false, failure);
        ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();
        reply = Send(*agent, L"PutZemConfiguration", as_wstring(kAgentSessionOnReport), false, failure);
        ASSERT_EQ(L"PutZemConfiguration.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply))
                                                                     << Logs();
    }
    std::string const own = "{E2E00000-0000-4000-8000-000000000011}";
    std::string const other = "{E2E00000-0000-4000-8000-000000000012}";
    auto const task = [](std::string const& id, Agent const& agent) {
        return "<Task action=\"add\" id=\"" + id + "\" name=\"Task " + id +
               "\" category=\"install\" description=\"\"><Invoke command=\"update\"><Update><Version>327681"
               "</Version><Build>655460</Build></Update></Invoke><TaskItems><TaskItem objectId=\"" +
               as_string(agent.sid) + "\" name=\"" + as_string(agent.computer) + "\"/></TaskItems></Task>";
    };
    fs::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    std::wstring const file = L"C:\\out\\tasks.xml";
    quornel_test::WriteFile(platform::HostPathFromWindows(file),
                            "<Tasks version=\"1.0\">" + task(own, first) + task(other, second) + "</Tasks>");
    halcyra_test::CClientCodec::CAgentRequest request = console;
    request.body = L"<ApplyZemTasks><Reference>tasks</Reference></ApplyZemTasks>";
    request.files = {{L"tasks", file}};
    reply = m_codec.Post(m_fields.at("URL"), L"ApplyZemTasks", m_folder + "/console", failure, request);
    ASSERT_EQ(L"ApplyZemTasks.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "")
                                                          << Logs();
    for (Agent const* agent : {&first, &second}) {
        std::vector<PolledEvent> events;
        auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (events.empty() && std::chrono::steady_clock::now() < until) {
            std::optional<std::vector<PolledEvent>> const polled =
                LongPoll(m_codec, m_fields.at("URL"), m_folder + "/poll", agent->session);
            if (!polled)
                break;
            events = *polled;
        }
        ASSERT_EQ(1u, events.size()) << Logs();
        ASSERT_EQ(L"InstallCommand", ActionOf(events[0].message)) << Logs();
        EXPECT_TRUE(AnswerRequest(m_codec, m_fields.at("URL"), m_folder + "/answer", agent->session, events[0],
                                  velix::messaging::CreateMessage(0, L"InstallCommand.Response",
                                                                  L"<InstallCommand.Response result=\"postponed\"/>")));
    }
    auto const item = [&](std::string const& id) {
        return Sql("select status from dbo.taskitems where upper(task_id) = upper('" + id + "')");
    };
    for (std::string const& id : {own, other})
        EXPECT_EQ("1\n", ReadUntil([&] { return item(id); }, "1\n")) << id << Logs();
    // The console ends its session before the callers change.
    reply = CloseSession(m_codec, m_fields.at("URL"), m_folder + "/console-close", console);
    EXPECT_EQ(L"CloseSession.Response", ActionOf(reply)) << as_string(DescriptionOf(reply)) << Logs();

    // The shell dials the server's name; its port stays the same across
    // the restarts.
    std::wstring const server = as_wstring(m_fields.at("HOST"));
    platform::WinHttpMapConnect(server + L":443", L"127.0.0.1:" + as_wstring(m_fields.at("PORT")));
    struct MapClear {
        ~MapClear() { platform::WinHttpClearConnectMap(); }
    } const mapClear;

    // The shell run by an administrator puts the computer into the
    // firewall product's list and takes it out again.
    std::string const penlark = HostPath("C:\\Srv\\PenlarkState.xml");
    std::string const listed = "<Computer sid=\"" + as_string(second.sid) + "\"";
    SmartPtr<qox::COpFactory> const factory(new qox::COpFactory(server, nullptr));
    EXPECT_NO_THROW(factory->MakeAddPKComputer(second.sid, nullptr)->ExecOperation()) << Logs();
    EXPECT_NE(std::string::npos, quornel_test::ReadFile(penlark).find(listed)) << quornel_test::ReadFile(penlark);
    EXPECT_NO_THROW(factory->MakeRemovePKComputer(second.sid, nullptr)->ExecOperation()) << Logs();
    EXPECT_EQ(std::string::npos, quornel_test::ReadFile(penlark).find(listed)) << quornel_test::ReadFile(penlark);

    // The shell's part: its sessions run as the local system account.
    int status = 0;
    std::string output = quornel_test::Run(Script("server-down " + m_root) + " 2>&1", status);
    ASSERT_EQ(0, status) << output;
    std::size_t const restarted = quornel_test::ReadFile(m_fields.at("TRACE")).size();
    output = quornel_test::Run(Script("server-up " + m_root + " --caller S-1-5-18") + " 2>&1", status);
    ASSERT_EQ(0, status) << output;
    m_fields["PID"] = Fields(output)["PID"];
    std::string const initialized = "[Halcyra::CHalcyra::Initialize] Full initialization server success";
    ASSERT_TRUE(WaitForTrace(
        [&](std::string const& trace) { return trace.find(initialized, restarted) != std::string::npos; }))
        << Logs();

    qox::InstallNotification notification;
    notification.phase = 2;
    notification.level = 1;
    notification.code = 7;
    notification.description = L"copying files";
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    ASSERT_TRUE(::SystemTimeToFileTime(&now, &notification.time));
    std::wstring text;
    std::size_t const before = quornel_test::ReadFile(m_fields.at("TRACE")).size();
    EXPECT_EQ(0x80004005u, qox::SendInstallCommandNotify(server.c_str(), first.sid.c_str(), as_wstring(other).c_str(),
                                                         {notification}, text));
    EXPECT_NE(std::wstring::npos, text.find(L"The task has no item for the computer that sent the request."))
        << as_string(text);
    std::string const trace = quornel_test::ReadFile(m_fields.at("TRACE")).substr(before);
    std::size_t const opened = trace.find("Action: OpenSession.");
    std::size_t const notified = trace.find("Action: InstallCommandNotify.", opened);
    std::size_t const closed = trace.find("Action: CloseSession.", notified);
    ASSERT_TRUE(opened != std::string::npos && notified != std::string::npos && closed != std::string::npos)
        << Logs();
    // The shell names the computer as its sender.
    EXPECT_NE(std::string::npos, trace.substr(notified, closed - notified).find("sid-" + as_string(first.sid)))
        << trace.substr(notified, closed - notified);
    // Refused: nothing in the other computer's history.
    EXPECT_EQ("0\n", Sql("select count(*) from dbo.taskhistory where upper(task_id) = upper('" + other +
                         "') and code <> 0"));

    text.clear();
    EXPECT_EQ(0u, qox::SendInstallCommandNotify(server.c_str(), first.sid.c_str(), as_wstring(own).c_str(),
                                                {notification}, text))
        << as_string(text) << Logs();
    EXPECT_EQ("1/1/7/copying files\n",
              ReadUntil(
                  [&] {
                      return Sql("select coalesce(string_agg(status || '/' || level || '/' || code || '/' || "
                                 "description, ';'), '') from dbo.taskhistory where upper(task_id) = upper('" +
                                 own + "') and code <> 0");
                  },
                  "1/1/7/copying files\n"))
        << Logs();
    StopAndExpectEveryProcessEnded();
}

} // namespace
