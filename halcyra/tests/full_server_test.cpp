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
// accounts encrypted by openssl for the server's own certificate. A console's
// policies for a unit reach a seeded agent in it, announced to its long
// poll, and install tasks run on seeded agents' own sessions, with their
// notifications, results and the close of a session; the agent's operation
// shell edits the firewall product's list, registers, updates and removes a
// service object, and reports install progress. A console adds a domain
// key signed by the active one, its password sealed for its session, which
// reaches the store, the seeded agent and a monitoring console; it reads
// the keys and the LDIF-seeded recovery keys back, and uploads, lists and
// compares the agent's software passport. The directory report plug-ins
// build their reports of a seeded directory through the server, one of them
// aborted while it waits for the directory, and a build whose format
// settings cannot be copied writes its error to the event log.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "client_codec.h"
#include "event_log_requests.h"
#include "full_server_agent.h"
#include "full_server_script.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "ldif_values.h"
#include "outside_tools.h"
#include "platform/disk_crypto.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/logon.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "platform/winhttp_connect_map.h"
#include "property_codec.h"
#include "qe/base64.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/zemp_header.h"
#include "quornel_shell/install_command_notify.h"
#include "quornel_shell/op_factory.h"
#include "quornel_shell/service_operations.h"
#include "routed_actions.h"
#include "saffen/storage_encrypted_data_service.h"
#include "tiberan/event_log_reader.h"
#include "tiberan/event_log_schema.h"
#include "tiberan/event_log_writer.h"
#include "tiberan/gost_crypto_service.h"
#include "tiberan/vt_token_service.h"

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

void DropAttachmentFiles(velix::messaging::IMessage& message);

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
    // More groups of the caller (SID texts) come in groups.
    void CallAsAdministrator(std::vector<std::string> const& groups = {})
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
        std::string more;
        for (std::string const& group : groups)
            more += " --caller-group " + group;
        output = quornel_test::Run(Script("server-up " + m_root + " --caller " + administrator +
                                          " --caller-group S-1-5-32-544" + more) +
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
    // What the server keeps in its machine's own stores, put there as the
    // server's machine root.
    void OnServerMachine(std::function<void()> const& work) const
    {
        std::string const previous = ::getenv("VELIX_ROOT") ? ::getenv("VELIX_ROOT") : "";
        ::setenv("VELIX_ROOT", (m_root + "/machine").c_str(), 1);
        platform::ReloadMachineRoot();
        work();
        ::setenv("VELIX_ROOT", previous.c_str(), 1);
        platform::ReloadMachineRoot();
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

    // One request of every routed action on the console's open session (its
    // own closing last): each is answered, none for want of its schema, and
    // nothing the server started, by a request or by itself, failed so.
    void ExpectEveryRouteAnswers(halcyra_test::CClientCodec::CAgentRequest console)
    {
        // The templates file an installation ships, which the templates' file
        // reply attaches.
        quornel_test::WriteFile(HostPath("C:\\Srv\\ServerLogTemplates.en-US.xml"), "<ServerLogTemplates lang=\"en-US\"/>");
        std::string unanswered, unknown;
        for (wchar_t const* action : halcyra_test::kRoutedActions) {
            console.body = std::wstring(L"<") + action + L"/>";
            std::string failure;
            SmartPtr<velix::messaging::IMessage> const reply =
                m_codec.Post(m_fields.at("URL"), action, m_folder + "/route", failure, console);
            if (!reply) {
                unanswered += " " + as_string(action) + " (" + failure + ")";
                continue;
            }
            if (reply->GetBody().find(L"Unknown schema") != std::wstring::npos)
                unknown += " " + as_string(action);
            DropAttachmentFiles(*reply);
        }
        EXPECT_EQ("", unanswered) << Logs();
        EXPECT_EQ("", unknown) << Logs();
        std::string const trace = quornel_test::ReadFile(m_fields.at("TRACE"));
        EXPECT_EQ(std::string::npos, trace.find("Unknown schema")) << Logs();
        EXPECT_EQ(std::string::npos, trace.find("Start server failed")) << Logs();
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
    // The directory's TCP port answers no anonymous client, the recovery
    // keys' store included; the administrator binds and is answered.
    auto const search = [&](std::string const& bind, std::string const& base, int& status) {
        return quornel_test::Run("ldapsearch -LLL -x -H " + m_fields.at("LDAP") + bind + " -s base -b " +
                                     quornel_test::Quoted(base) + " dn 2>&1",
                                 status);
    };
    for (char const* base : {"o=Vantorel Recovery Keys", "dc=Vantorel-GC", "dc=test"}) {
        SCOPED_TRACE(base);
        int status = 0;
        std::string const anonymous = search("", base, status);
        EXPECT_NE(std::string::npos, anonymous.find("anonymous bind disallowed")) << anonymous;
        EXPECT_NE(0, status) << anonymous;
        std::string const admin =
            search(" -D cn=admin,cn=fixture -y " + quornel_test::Quoted(m_root + "/ldap/admin.pw"), base, status);
        EXPECT_EQ(0, status) << admin;
        EXPECT_NE(std::string::npos, admin.find("dn: " + std::string(base))) << admin;
    }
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
    // Consoles of the machine's administrators may monitor, confirm and
    // change the software repository.
    ASSERT_NO_FATAL_FAILURE(Start(" --caller S-1-5-18 --console-sddl 'O:BAG:BAD:(A;;0x3D;;;BA)'" + AgentOptions(1)));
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
    std::string const templates = HostPath("C:\\Srv\\ServerLogTemplates.en-US.xml");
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

    // The software repository: a package added from the console's
    // attachment beside a remove the repository refuses, each item answered
    // and journaled on its own; listed, then removed again.
    fs::path const repository = HostPath("C:\\Srv\\Repository\\");
    fs::path const package = repository / "install" / "262145.65536";
    std::wstring const installer = L"C:\\out\\agent.bin";
    quornel_test::WriteFile(platform::HostPathFromWindows(installer), "AGENT-MSI");
    auto const software = [](wchar_t const* action, std::wstring const& version, std::wstring const& references) {
        return L"<Software action=\"" + std::wstring(action) + L"\" type=\"install\"><Version " + version + L"/>" +
               references + L"</Software>";
    };
    auto const applyRepository = [&](std::wstring const& items) -> std::vector<std::wstring> {
        console.body = L"<ApplyZemRepository><SoftwareList>" + items + L"</SoftwareList></ApplyZemRepository>";
        SmartPtr<velix::messaging::IMessage> const answer =
            m_codec.Post(m_fields.at("URL"), L"ApplyZemRepository", m_folder + "/console", failure, console);
        console.files.clear();
        EXPECT_EQ(L"ApplyZemRepository.Response", ActionOf(answer))
            << failure << as_string(DescriptionOf(answer)) << Logs();
        std::vector<std::wstring> codes;
        xml::pdocument body;
        if (!answer || !body.put_xml_text(answer->GetBody()))
            return codes;
        xml::pnodelist const results = body >> xml::nodelist(L"/ApplyZemRepository.Response/SoftwareList/Software");
        for (LONG i = 0; i < results.length(); ++i)
            codes.push_back(results.item(i).get_attribute(L"responseCode").get_text().wstr());
        return codes;
    };
    std::wstring const added = L"version=\"262145\" build=\"65536\"";
    console.files = {{L"agent.msi", installer}};
    EXPECT_EQ((std::vector<std::wstring>{L"OK", L"Error"}),
              applyRepository(software(L"add", added, L"<References><Reference>agent.msi</Reference></References>") +
                              software(L"remove", L"version=\"9\" build=\"9\"", L"")));
    EXPECT_EQ("AGENT-MSI", quornel_test::ReadFile((package / "agent.msi").string()));
    EXPECT_NE(std::string::npos, quornel_test::ReadFile((repository / "repository.xml").string()).find("name=\"agent.msi\""))
        << quornel_test::ReadFile((repository / "repository.xml").string());
    std::string const changed = "select actioncode || '|' || resultcode from dbo.sessionaction "
                                "where actioncode in (514, 515) order by sessionactionid";
    auto const changedUntil = [&](std::string const& expected) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        std::string rows = Sql(changed);
        while (rows != expected && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
            rows = Sql(changed);
        }
        return rows;
    };
    EXPECT_EQ("514|0\n515|1\n", changedUntil("514|0\n515|1\n")) << Logs();
    // The monitoring console is told the repository changed.
    bool repositoryNotice = false;
    for (int polls = 0; polls < 4 && !repositoryNotice; ++polls) {
        std::vector<SmartPtr<velix::messaging::IMessage>> const taken = poll();
        if (taken.empty())
            break;
        for (SmartPtr<velix::messaging::IMessage> const& event : taken) {
            repositoryNotice = repositoryNotice || (event && ActionOf(event) == L"ZemRepositoryChanged");
            dropAttachments(event);
        }
    }
    EXPECT_TRUE(repositoryNotice) << Logs();
    // The list comes as a file; the decoded copy is the test's own.
    auto const listed = [&]() -> std::string {
        console.body = L"<GetZemRepositoryInfo type=\"install\"/>";
        SmartPtr<velix::messaging::IMessage> const answer =
            m_codec.Post(m_fields.at("URL"), L"GetZemRepositoryInfo", m_folder + "/console", failure, console);
        EXPECT_EQ(L"GetZemRepositoryInfo.Response", ActionOf(answer))
            << failure << as_string(DescriptionOf(answer)) << Logs();
        if (!answer || answer->GetAttachments().GetCount() != 1) {
            ADD_FAILURE() << "no repository list" << (answer ? as_string(answer->GetBody()) : "");
            return {};
        }
        SmartPtr<velix::data::IFileReadStream> const list(answer->GetAttachments().GetAt(0).GetStream());
        if (!list) {
            ADD_FAILURE() << "the repository list is no file";
            return {};
        }
        std::string const copy = platform::HostPathFromWindows(list->GetFileName());
        std::string const text = quornel_test::ReadFile(copy);
        fs::remove(copy);
        return text;
    };
    std::string const list = listed();
    EXPECT_NE(std::string::npos, list.find("name=\"agent.msi\"")) << list;
    EXPECT_NE(std::string::npos, list.find("version=\"262145\"")) << list;
    EXPECT_EQ((std::vector<std::wstring>{L"OK"}), applyRepository(software(L"remove", added, L"")));
    EXPECT_FALSE(fs::exists(package));
    EXPECT_EQ(std::string::npos, quornel_test::ReadFile((repository / "repository.xml").string()).find("agent.msi"));
    EXPECT_EQ(std::string::npos, listed().find("agent.msi"));
    EXPECT_EQ("514|0\n515|1\n514|0\n", changedUntil("514|0\n515|1\n514|0\n")) << Logs();

    // The security domain's computers come as a file of the reply, named by
    // its reference; the server's copy goes after the reply.
    console.body = L"<GetSecurityDomainInfo/>";
    reply = m_codec.Post(m_fields.at("URL"), L"GetSecurityDomainInfo", m_folder + "/console", failure, console);
    ASSERT_EQ(L"GetSecurityDomainInfo.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();
    ASSERT_EQ(1u, reply->GetAttachments().GetCount()) << as_string(reply->GetBody());
    {
        xml::pdocument body;
        ASSERT_TRUE(body.put_xml_text(reply->GetBody())) << as_string(reply->GetBody());
        EXPECT_EQ(body.get_node(L"/GetSecurityDomainInfo.Response/Reference").get_text().wstr(),
                  reply->GetAttachments().GetAt(0).GetName());
        SmartPtr<velix::data::IFileReadStream> const domains(reply->GetAttachments().GetAt(0).GetStream());
        ASSERT_TRUE(domains);
        std::string const copy = platform::HostPathFromWindows(domains->GetFileName());
        std::string const text = quornel_test::ReadFile(copy);
        fs::remove(copy);
        xml::pdocument listing;
        ASSERT_TRUE(listing.put_xml_text(as_wstring(text, 65001))) << text;
        EXPECT_TRUE(listing.get_node(L"/SecurityDomainInfo/Computers").valid()) << text;
    }
    // Nothing of the repository's changes, its lists (each deleted once
    // sent) or the domain listing stays behind.
    auto const kept = [&](fs::path const& item) { return item.extension() == ".vtua"; };
    auto const strays = [&] {
        std::size_t count = 0;
        for (auto const& item : fs::directory_iterator(serverTemp))
            count += !kept(item.path());
        return count;
    };
    auto const clearedUntil = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (strays() != 0 && std::chrono::steady_clock::now() < clearedUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
    }
    if (strays() != 0) {
        std::string names;
        for (auto const& item : fs::directory_iterator(serverTemp))
            if (!kept(item.path()))
                names += item.path().filename().string() + " ";
        ADD_FAILURE() << "left in the temporary folder: " << names << Logs();
    }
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

// ---- agents the server reaches over the sessions they hold

// The decoded copies of a reply's attachments are the test's own: they go
// once read.
void DropAttachmentFiles(velix::messaging::IMessage& message)
{
    for (std::uint64_t i = 0; i < message.GetAttachments().GetCount(); ++i) {
        SmartPtr<velix::data::IReadStream> const stream = message.GetAttachments().GetAt(i).GetStream();
        if (auto* const file = dynamic_cast<velix::data::IFileReadStream*>(stream.get())) {
            std::string const path = platform::HostPathFromWindows(file->GetFileName());
            file->Close();
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
}

// An agent's event log of the type with the given events (from 2026-01-01
// on), at a path of the current machine root, as the agent writes it.
void WriteEventLog(std::wstring const& path, std::wstring const& sid, std::wstring const& logType,
                   std::vector<int> const& eventIds)
{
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
    for (int id : eventIds) {
        set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1767225600LL + order)), _value_t(id),
                                           _value_t(std::wstring(L"Source")), _value_t(++order), _value_t(1)}));
    }
    set->EndWriteHeader();
    writer.EndWriteHeader();
}

// The agent's answer to a collection order: its System log attached under
// a fresh reference.
SmartPtr<velix::messaging::IMessage> CollectedLogReply(std::wstring const& path)
{
    std::wstring const reference = qe::CGuid().toString();
    SmartPtr<velix::messaging::IMessage> const answer = velix::messaging::CreateMessage(
        0, L"CollectEventLog.Response",
        L"<CollectEventLog.Response><EventLogs><EventLog type=\"System\"><Reference>" + reference +
            L"</Reference></EventLog></EventLogs></CollectEventLog.Response>");
    answer->GetAttachments().Add(reference,
                                 SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(path)));
    return answer;
}

std::wstring const kServerEditionOpenSessionBody =
    L"<OpenSession><DistributiveVersion version=\"589824\" build=\"100\" productType=\"10\"/></OpenSession>";

// Two seeded agents hold sessions (as agents of the server edition, whose
// caller is a domain user) while a console of the administrators orders
// their System logs collected: each agent gets the order without the agent
// list and answers with its log attached; the console's answer names both,
// the records are stored under each agent (psql), the collection is
// journaled 30 and 31, and "GetEventLog" reads each agent's records back.
// On the same start the console then sends every routed action once: each
// is answered, none for want of its schema.
TEST_F(FullServer, KeysAndLogs)
{
    platform::ScopedMachineRoot const agentsRoot;
    ASSERT_NO_FATAL_FAILURE(Start(" --caller S-1-5-18 --console-sddl 'O:BAG:BAD:(A;;0x7F;;;BA)'" + AgentOptions(2)));
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    std::string const server = m_fields.at("COMPUTER_SID");
    ASSERT_NO_FATAL_FAILURE(CallAsAdministrator({server.substr(0, server.rfind('-')) + "-513"}));
    std::vector<Agent> agents = MakeAgents(2, 0);
    std::vector<std::vector<int>> const events{{7201, 7201, 7201}, {7202, 7202}};

    std::string failure;
    std::vector<std::unique_ptr<halcyra_test::CPollingAgent>> polling;
    for (std::size_t a = 0; a < agents.size(); ++a) {
        SmartPtr<velix::messaging::IMessage> const reply =
            Send(agents[a], L"OpenSession", kServerEditionOpenSessionBody, false, failure);
        ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();
        EXPECT_NE(std::wstring::npos, reply->GetBody().find(L">128</Privilege>")) << as_string(reply->GetBody());
        std::wstring const log = L"C:\\out\\system" + std::to_wstring(a) + L".xml";
        std::wstring const sid = agents[a].sid;
        std::vector<int> const ids = events[a];
        polling.push_back(std::make_unique<halcyra_test::CPollingAgent>(
            m_codec, m_fields.at("URL"), m_folder + "/poll" + std::to_string(a), agents[a].session,
            [log, sid, ids](halcyra_test::CPollingAgent::Received const& request) {
                if (request.action != L"CollectEventLog")
                    return SmartPtr<velix::messaging::IMessage>();
                WriteEventLog(log, sid, L"System", ids);
                return CollectedLogReply(log);
            }));
    }

    halcyra_test::CClientCodec::CAgentRequest console;
    console.senderClass = L"Console";
    console.senderType = L"TamselMonitoring";
    console.computer = L"CONSOLE-11";
    console.sid = L"{C0C0C0C0-0000-4000-8000-000000000154}";
    console.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/></OpenSession>";
    SmartPtr<velix::messaging::IMessage> reply =
        m_codec.Post(m_fields.at("URL"), L"OpenSession", m_folder + "/console", failure, console);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();

    console.body = L"<CollectEventLog><Agents>";
    for (Agent const& agent : agents)
        console.body += L"<Agent class=\"Service\" type=\"Vantorel\" CSID=\"" + agent.sid + L"\"/>";
    console.body += L"</Agents><EventLogs><EventLog type=\"System\"/></EventLogs></CollectEventLog>";
    reply = m_codec.Post(m_fields.at("URL"), L"CollectEventLog", m_folder + "/console", failure, console);
    ASSERT_EQ(L"CollectEventLog.Response", ActionOf(reply))
        << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    std::wstring const collected = reply->GetBody();
    for (Agent const& agent : agents) {
        EXPECT_NE(std::wstring::npos, collected.find(L"<Agent CSID=\"" + agent.sid +
                                                     L"\" type=\"Vantorel\" class=\"Service\" responseCode=\"OK\"/>"))
            << as_string(collected);
    }
    EXPECT_EQ(std::wstring::npos, collected.find(L"Error")) << as_string(collected);
    for (auto const& agent : polling) {
        std::vector<halcyra_test::CPollingAgent::Received> const received = agent->WaitReceived(1);
        ASSERT_EQ(1u, received.size()) << agent->Failure() << Logs();
        EXPECT_EQ(L"CollectEventLog", received[0].action);
        EXPECT_EQ(L"<CollectEventLog><EventLogs><EventLog type=\"System\"/></EventLogs></CollectEventLog>",
                  received[0].body);
        EXPECT_EQ("", agent->Failure());
    }

    std::string const stored = "select c.msid || ':' || e.eventid || ':' || count(*) from dbo.eventlogrec e join "
                               "dbo.client c on c.clientid = e.clientid where e.eventid in (7201, 7202) "
                               "group by c.msid, e.eventid order by e.eventid";
    std::string const expected = as_string(agents[0].sid) + ":7201:3\n" + as_string(agents[1].sid) + ":7202:2\n";
    std::string const journal = "select actioncode || '|' || templatecode || '|' || resultcode from "
                                "dbo.sessionaction where actioncode in (30, 31, 32) order by sessionactionid";
    // The journal's end entry is written after the answer: polled, capped.
    auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (Sql(journal) != "30|830|0\n31|831|0\n" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
    EXPECT_EQ(expected, Sql(stored)) << Logs();
    EXPECT_EQ("30|830|0\n31|831|0\n", Sql(journal)) << Logs();

    std::wstring const self = as_wstring(server);
    for (std::size_t a = 0; a < agents.size(); ++a) {
        SCOPED_TRACE(a);
        console.body = L"<GetEventLog categoryLog=\"StationLog\"><Server class=\"Server\" type=\"Vantorel\" CSID=\"" +
                       self + L"\"/>" + halcyra_test::EventIdQuery(events[a].front()) + L"</GetEventLog>";
        reply = m_codec.Post(m_fields.at("URL"), L"GetEventLog", m_folder + "/console", failure, console);
        ASSERT_EQ(L"GetEventLog.Response", ActionOf(reply))
            << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
        ASSERT_EQ(1u, reply->GetAttachments().GetCount()) << as_string(reply->GetBody());
        EXPECT_NE(std::wstring::npos, reply->GetBody().find(L"<Reference>" +
                                                            reply->GetAttachments().GetAt(0).GetName() +
                                                            L"</Reference>"))
            << as_string(reply->GetBody());
        SmartPtr<velix::data::IFileReadStream> const file(reply->GetAttachments().GetAt(0).GetStream());
        ASSERT_TRUE(file);
        EXPECT_EQ(events[a].size(), Tiberan::CXmlEventLogReader(file->GetFileName()).GetRecordsCount());
        DropAttachmentFiles(*reply);
    }
    for (auto& agent : polling)
        agent->Stop();

    // On the same start: every routed action once from the console.
    ExpectEveryRouteAnswers(console);
    StopAndExpectEveryProcessEnded();
}

// An agent's alert batch of the given events as the agent writes it: the
// fields as the shipped alert schema defines them, the set named by its
// batch id (what the description cache finds its records by).
void WriteShippedAlertBatch(std::wstring const& path, std::wstring const& sid, std::wstring const& uaId,
                            std::vector<int> const& eventIds)
{
    std::wstring const shipped = L"C:\\out\\UaDataSchema.xml";
    fs::copy_file(std::string(HALCYRA_INSTALL_DATA) + "/UaDataSchema.xml", platform::HostPathFromWindows(shipped),
                  fs::copy_options::overwrite_existing);
    SmartPtr<Tiberan::IDataSchema> const schema = Tiberan::CXmlEventLogReader(shipped).GetDataSchema();
    std::vector<Tiberan::TField> fields;
    for (wchar_t const* name : {L"tg", L"eid", L"sn", L"o", L"tl", L"c"})
        fields.push_back(schema->GetField(schema->GetIndex(name)));
    SmartPtr<Tiberan::CDataSchema> const own(new Tiberan::CDataSchema(fields));
    Tiberan::CXmlEventLogWriter writer(path);
    writer.BeginWriteHeader();
    writer.GetSchemaElementWriter().WriteDataSchema(*own);
    SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(own, L"EventLogRecords");
    set->BeginWriteHeader(L"count", std::to_wstring(eventIds.size()));
    set->BeginWriteHeader(L"clientSid", sid);
    set->BeginWriteHeader(L"uaID", uaId);
    int order = 0;
    for (int id : eventIds) {
        set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1767225600LL + order)), _value_t(id),
                                           _value_t(std::wstring(L"Source")), _value_t(order), _value_t(4),
                                           _value_t(2)}));
        ++order;
    }
    set->EndWriteHeader();
    writer.EndWriteHeader();
}

// The agent's records in the database, as text, in a stable order.
char const kAgentRecords[] =
    "select coalesce(string_agg(t, ',' order by t), '') from ("
    "select 'e' || e.eventlogtype || e.logname || e.eventid || '@' || e.timegenerated as t from dbo.eventlogrec e "
    "union all select 'u' || u.eventid || '@' || u.timegenerated from dbo.ua u) r";

// A seeded agent hands in two event logs ("PutEventLog") and an alert batch
// ("PutUALog"); a console of the administrators reads both back, archives
// every record: one ".zqax" file in the archive directory and the rows
// gone; the list names it with its types, UTC limit, description, user and
// server; the restore brings back the same rows. A second archive while the
// first waits on the database is refused by the archive guard and makes no
// file. A new archive directory set by "SetServersProperties" is written to
// "ServerConfig.xml", answered as needing a restart, and takes the archives
// after the restart. An archive schedule the console applies runs on its
// next turn under the server's own session.
TEST_F(FullServer, AnAgentsLogsAreArchivedAndRestored)
{
    platform::ScopedMachineRoot const agentsRoot;
    // A short directory poll: the stored schedule is read back on the next one.
    ASSERT_NO_FATAL_FAILURE(
        Start(" --caller S-1-5-18 --poll 2 --console-sddl 'O:BAG:BAD:(A;;0x7F;;;BA)'" + AgentOptions(1)));
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    std::string const server = m_fields.at("COMPUTER_SID");
    ASSERT_NO_FATAL_FAILURE(CallAsAdministrator({server.substr(0, server.rfind('-')) + "-513"}));
    Agent agent = MakeAgents(1, 0).front();
    WriteShippedAlertBatch(agent.batch, agent.sid, L"fs-archived", {4000, 4001, 4002});

    std::string failure;
    SmartPtr<velix::messaging::IMessage> reply =
        Send(agent, L"OpenSession", kServerEditionOpenSessionBody, false, failure);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();
    {
        WriteEventLog(L"C:\\out\\security.xml", agent.sid, L"Security", {4625, 4625, 4634});
        WriteEventLog(L"C:\\out\\application.xml", agent.sid, L"Application", {1001});
        halcyra_test::CClientCodec::CAgentRequest request;
        request.session = agent.session;
        request.computer = agent.computer;
        request.sid = agent.sid;
        request.body = L"<PutEventLog><EventLogs><EventLog type=\"Security\"><Reference>s</Reference></EventLog>"
                       L"<EventLog type=\"Application\"><Reference>a</Reference></EventLog></EventLogs></PutEventLog>";
        request.files = {{L"s", L"C:\\out\\security.xml"}, {L"a", L"C:\\out\\application.xml"}};
        reply = m_codec.Post(m_fields.at("URL"), L"PutEventLog", m_folder + "/agent", failure, request);
        ASSERT_EQ(L"PutEventLog.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();
    }
    reply = Send(agent, L"PutUALog", PutUaLogBody(L"fs-archived"), true, failure);
    ASSERT_EQ(L"PutUALog.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();
    // The alert intake stores on its workers after the answer: polled, capped.
    auto const sqlUntil = [&](std::string const& query, std::string const& expected) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        std::string rows = Sql(query);
        while (rows != expected && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
            rows = Sql(query);
        }
        return rows;
    };
    EXPECT_EQ("3\n", sqlUntil("select count(*) from dbo.ua where uataskid = 'fs-archived'", "3\n")) << Logs();
    std::string const records = Sql(kAgentRecords);
    for (char const* record : {"e3Security4625@2026-01-01", "e1Application1001@2026-01-01", "u4000@2026-01-01",
                               "u4002@2026-01-01"})
        EXPECT_NE(std::string::npos, records.find(record)) << record << "\n" << records;

    halcyra_test::CClientCodec::CAgentRequest console;
    console.senderClass = L"Console";
    console.senderType = L"TamselMonitoring";
    console.computer = L"CONSOLE-12";
    console.sid = L"{C0C0C0C0-0000-4000-8000-000000000155}";
    console.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/></OpenSession>";
    auto const ask = [&](std::wstring const& action, std::wstring const& body, std::string const& files = "/console") {
        halcyra_test::CClientCodec::CAgentRequest request = console;
        request.body = body;
        std::string said;
        SmartPtr<velix::messaging::IMessage> answer =
            m_codec.Post(m_fields.at("URL"), action, m_folder + files, said, request);
        EXPECT_TRUE(said.empty()) << said;
        return answer;
    };
    reply = ask(L"OpenSession", console.body);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << (reply ? as_string(reply->GetBody()) : "") << Logs();

    // Both kinds read back: the Security records, and the alert batch.
    reply = ask(L"GetEventLog", L"<GetEventLog categoryLog=\"StationLog\"><Server class=\"Server\" type=\"Vantorel\" "
                                L"CSID=\"" + as_wstring(server) + L"\"/>" + halcyra_test::EventIdQuery(4625) +
                                    L"</GetEventLog>");
    ASSERT_EQ(L"GetEventLog.Response", ActionOf(reply)) << (reply ? as_string(reply->GetBody()) : "") << Logs();
    ASSERT_EQ(1u, reply->GetAttachments().GetCount()) << as_string(reply->GetBody());
    {
        SmartPtr<velix::data::IFileReadStream> const file(reply->GetAttachments().GetAt(0).GetStream());
        ASSERT_TRUE(file);
        EXPECT_EQ(2u, Tiberan::CXmlEventLogReader(file->GetFileName()).GetRecordsCount());
        DropAttachmentFiles(*reply);
    }
    reply = ask(L"GetUADescription", L"<GetUADescription><Agents><Agent class=\"Service\" type=\"Vantorel\" CSID=\"" +
                                         agent.sid +
                                         L"\"><UAIDs><UAID>fs-archived</UAID></UAIDs></Agent></Agents></GetUADescription>");
    ASSERT_EQ(L"GetUADescription.Response", ActionOf(reply)) << (reply ? as_string(reply->GetBody()) : "") << Logs();
    ASSERT_EQ(1u, reply->GetAttachments().GetCount()) << as_string(reply->GetBody());
    {
        SmartPtr<velix::data::IFileReadStream> const file(reply->GetAttachments().GetAt(0).GetStream());
        ASSERT_TRUE(file);
        Tiberan::CXmlEventLogReader const read(file->GetFileName());
        SmartPtr<Tiberan::IDataSchema> const schema = read.GetDataSchema();
        auto const walk = read.GetRecordEnumerator(SmartPtr<Tiberan::IDataSchema const>(schema));
        int count = 0;
        while (walk->MoveNext())
            ++count;
        EXPECT_EQ(3, count) << quornel_test::ReadFile(platform::HostPathFromWindows(file->GetFileName()));
        DropAttachmentFiles(*reply);
    }

    std::string const archives = HostPath("C:\\Srv\\Archives\\");
    auto const archiveFiles = [](std::string const& folder) {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        return names;
    };
    std::wstring const everything =
        L"<CreateArchive><Archive><XDateTime>2030-01-01T00:00:00.000Z</XDateTime><Description>all of it"
        L"</Description><EventLogs><EventLog type=\"Application\"/><EventLog type=\"Security\"/>"
        L"<EventLog type=\"UA\"/></EventLogs></Archive></CreateArchive>";
    reply = ask(L"CreateArchive", everything);
    ASSERT_EQ(L"CreateArchive.Response", ActionOf(reply)) << (reply ? as_string(reply->GetBody()) : "") << Logs();
    std::vector<std::string> const made = archiveFiles(archives);
    ASSERT_EQ(1u, made.size());
    EXPECT_TRUE(std::regex_match(made[0], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}-[0-9]{3}\\.zqax")))
        << made[0];
    EXPECT_NE(std::wstring::npos, reply->GetBody().find(as_wstring(made[0]))) << as_string(reply->GetBody());
    EXPECT_EQ("\n", Sql(kAgentRecords)) << Logs();

    reply = ask(L"GetArchivesInfo", L"<GetArchivesInfo/>");
    ASSERT_EQ(L"GetArchivesInfo.Response", ActionOf(reply)) << (reply ? as_string(reply->GetBody()) : "") << Logs();
    {
        std::wstring const listed = reply->GetBody();
        xml::pdocument list;
        ASSERT_TRUE(list.put_xml_text(listed)) << as_string(listed);
        EXPECT_EQ(1, (list >> xml::nodelist(L"/GetArchivesInfo.Response/Archives/Archive")).length());
        auto const at = [&](wchar_t const* path) {
            xml::pnode const node = list.get_node(path);
            return node.valid() ? node.get_text().wstr() : std::wstring(L"(none)");
        };
        std::wstring const archive = L"/GetArchivesInfo.Response/Archives/Archive";
        EXPECT_EQ(as_wstring(made[0]), at((archive + L"/@name").c_str()));
        EXPECT_EQ(L"all of it", at((archive + L"/Description").c_str()));
        EXPECT_EQ(L"2030-01-01T00:00:00.000Z", at((archive + L"/XDateTime").c_str()));
        EXPECT_EQ(L"ALPHA\\operator", at((archive + L"/User/@name").c_str()));
        // The server named as the machine's own DNS name in the joined domain.
        char host[256] = {};
        ASSERT_EQ(0, ::gethostname(host, sizeof host - 1));
        std::string machine(host);
        machine = machine.substr(0, machine.find('.'));
        for (char& c : machine)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(as_wstring(machine + ".alpha.test"), at((archive + L"/Server/@name").c_str()));
        for (wchar_t const* type : {L"Application", L"Security", L"UA"})
            EXPECT_TRUE(list.get_node((archive + L"/EventLogs/EventLog[@type='" + type + L"']").c_str()).valid())
                << as_string(type) << "\n" << as_string(listed);
    }

    reply = ask(L"RestoreArchive", L"<RestoreArchive><Archive name=\"" + as_wstring(made[0]) +
                                       L"\"><EventLogs><EventLog type=\"Application\"/><EventLog type=\"Security\"/>"
                                       L"<EventLog type=\"UA\"/></EventLogs></Archive></RestoreArchive>");
    ASSERT_EQ(L"RestoreArchive.Response", ActionOf(reply)) << (reply ? as_string(reply->GetBody()) : "") << Logs();
    EXPECT_EQ(records, Sql(kAgentRecords)) << Logs();
    // Both jobs journaled their begin and end under the console's session.
    std::string const jobs = "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode from "
                             "dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                             "where s.sessionguid = '" + std::string(console.session) +
                             "' and a.actioncode between 13 and 21 order by a.sessionactionid";
    EXPECT_EQ("13|813|0\n14|814|0\n19|819|0\n20|820|0\n", sqlUntil(jobs, "13|813|0\n14|814|0\n19|819|0\n20|820|0\n"))
        << Logs();

    // A second archive while the first runs: the first is held on the
    // records' table, which a psql session of the test locks until the test
    // ends that session.
    std::string const lockQuery = "begin; lock table dbo.eventlogrec in access exclusive mode; "
                                  "select pg_sleep(600); commit;";
    std::thread holder([&] {
        int status = 0;
        halcyra_test::Psql(m_fields, lockQuery, status);
    });
    auto const release = [&] {
        Sql("select count(pg_terminate_backend(pid)) from pg_stat_activity where query = '" + lockQuery + "'");
    };
    std::string const locked = "select count(*) from pg_locks l join pg_class c on c.oid = l.relation where "
                               "c.relname = 'eventlogrec' and l.mode = 'AccessExclusiveLock' and l.granted";
    EXPECT_EQ("1\n", sqlUntil(locked, "1\n"));
    SmartPtr<velix::messaging::IMessage> held;
    std::thread first([&] { held = ask(L"CreateArchive", everything, "/first"); });
    std::string const begun = "select count(*) from dbo.sessionaction a join dbo.clientsession s on "
                              "s.clientsessionid = a.clientsessionid where s.sessionguid = '" +
                              std::string(console.session) + "' and a.actioncode = 13";
    EXPECT_EQ("2\n", sqlUntil(begun, "2\n")) << Logs();
    SmartPtr<velix::messaging::IMessage> const refused = ask(L"CreateArchive", everything, "/second");
    release();
    holder.join();
    first.join();
    ASSERT_EQ(L"Exception", ActionOf(refused)) << (refused ? as_string(refused->GetBody()) : "") << Logs();
    EXPECT_EQ(L"An archive operation is already running.", DescriptionOf(refused));
    ASSERT_EQ(L"CreateArchive.Response", ActionOf(held)) << (held ? as_string(held->GetBody()) : "") << Logs();
    EXPECT_EQ(2u, archiveFiles(archives).size());
    EXPECT_EQ("\n", Sql(kAgentRecords)) << Logs();

    // A new archive directory, written to the configuration; the answer asks
    // for a restart, and archives go there once the server started again.
    fs::create_directories(HostPath("C:\\Srv\\Archives2\\"));
    reply = ask(L"SetServersProperties",
                L"<SetServersProperties><Servers><Server type=\"Vantorel\" class=\"Server\" CSID=\"" +
                    as_wstring(server) + L"\"/></Servers><Properties><ArchivesDirectory>C:\\Srv\\Archives2\\"
                    L"</ArchivesDirectory></Properties></SetServersProperties>");
    ASSERT_EQ(L"SetServersProperties.Response", ActionOf(reply)) << (reply ? as_string(reply->GetBody()) : "") << Logs();
    EXPECT_NE(std::wstring::npos, reply->GetBody().find(L"CSID=\"" + as_wstring(server) +
                                                        L"\" responseCode=\"OK\" rebootRequired=\"true\""))
        << as_string(reply->GetBody());
    EXPECT_NE(std::string::npos, quornel_test::ReadFile(HostPath("C:\\Srv\\ServerConfig.xml"))
                                     .find("<ArchivesDirectory>C:\\Srv\\Archives2\\</ArchivesDirectory>"));
    {
        int status = 0;
        std::string output = quornel_test::Run(Script("server-down " + m_root) + " 2>&1", status);
        ASSERT_EQ(0, status) << output;
        std::size_t const restarted = quornel_test::ReadFile(m_fields.at("TRACE")).size();
        output = quornel_test::Run(Script("server-up " + m_root) + " 2>&1", status);
        ASSERT_EQ(0, status) << output;
        m_fields["PID"] = Fields(output)["PID"];
        std::string const started = "[Halcyra::CHalcyra::Initialize] Full initialization server success";
        ASSERT_TRUE(WaitForTrace(
            [&](std::string const& trace) { return trace.find(started, restarted) != std::string::npos; }))
            << Logs();
    }
    console.session = qe::CGuid();
    reply = ask(L"OpenSession", L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" "
                                    L"productType=\"0\"/></OpenSession>");
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << (reply ? as_string(reply->GetBody()) : "") << Logs();
    reply = ask(L"CreateArchive", everything);
    ASSERT_EQ(L"CreateArchive.Response", ActionOf(reply)) << (reply ? as_string(reply->GetBody()) : "") << Logs();
    EXPECT_EQ(1u, archiveFiles(HostPath("C:\\Srv\\Archives2\\")).size());
    EXPECT_EQ(2u, archiveFiles(archives).size());

    // The server's archive schedule, every minute, applied by the console:
    // its next turn archives under the server's own session (16 and 17).
    {
        std::wstring const file = L"C:\\out\\schedule.xml";
        quornel_test::WriteFile(
            platform::HostPathFromWindows(file),
            "<ZemConfiguration><ZemObjects><ZemObject action=\"Update\" class=\"Server\" type=\"Vantorel\" CSID=\"" +
                server + "\"><Properties><ArchiveSchedule scheduleType=\"Periodic\"><Periodic "
                "startDate=\"2020-01-01T00:00:00\" intervalScale=\"Minutes\" interval=\"1\"/></ArchiveSchedule>"
                "</Properties></ZemObject></ZemObjects></ZemConfiguration>");
        halcyra_test::CClientCodec::CAgentRequest request = console;
        request.body = L"<ApplyZemConfiguration><Reference>config</Reference></ApplyZemConfiguration>";
        request.files = {{L"config", file}};
        reply = m_codec.Post(m_fields.at("URL"), L"ApplyZemConfiguration", m_folder + "/console", failure, request);
        ASSERT_EQ(L"ApplyZemConfiguration.Response", ActionOf(reply))
            << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    }
    std::string const scheduled = "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
                                  "(s.sessionguid = '" + std::string(console.session) + "') from dbo.sessionaction a "
                                  "join dbo.clientsession s on s.clientsessionid = a.clientsessionid where "
                                  "a.actioncode in (16, 17) order by a.sessionactionid limit 2";
    auto const turn = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (Sql(scheduled) != "16|816|0|false\n17|817|0|false\n" && std::chrono::steady_clock::now() < turn)
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // between polls, not a wait for an outcome
    EXPECT_EQ("16|816|0|false\n17|817|0|false\n", Sql(scheduled)) << Logs();
    EXPECT_EQ(2u, archiveFiles(HostPath("C:\\Srv\\Archives2\\")).size());
    StopAndExpectEveryProcessEnded();
}

// A gate an agent's answer waits at until the test opens it (two minutes at
// most, so that a failed test never keeps the agent).
class CAnswerGate {
public:
    void Open()
    {
        {
            std::lock_guard lock(m_lock);
            m_open = true;
        }
        m_changed.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_open; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
};

// A console of the administrators asks for a clients' report from two
// seeded agents: each gets the report order with its request file; one
// answers with its part attached, the other holds its answer while the
// console aborts the report and then answers "Abort". The merged ".vtrep"
// holds the first agent's part as "OK" and the second's as "Abort"; the
// report is journaled 280, the abort 290 (naming the agent that had not
// answered) and the end 282; the temporary folder is empty afterwards. The
// test report data source, copied into the server's library folder and
// named by the machine's "ReportLibraries", builds a server report whose
// merged ".vtrep" holds its result, journaled 280 and 282. A
// hardware token's flash challenge is answered with key data Python's hmac
// computes from the secret the server keeps for the key, journaled 527. An
// agent's "ServiceCommand" stores its recovery key, read back by ldapsearch
// under the agent's id, naming the domain's active key that LDIF put there.
TEST_F(FullServer, ReportsAndCommandsRun)
{
    platform::ScopedMachineRoot const agentsRoot;
    ASSERT_NO_FATAL_FAILURE(Start(" --caller S-1-5-18 --console-sddl 'O:BAG:BAD:(A;;0x7F;;;BA)'" + AgentOptions(2)));
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    std::string const server = m_fields.at("COMPUTER_SID");
    // The security domain's active crypto key, put into the directory as
    // LDIF by its administrator; the restart below loads it.
    std::string const domainKey = "{0E2E0000-0000-4000-8000-00000000C0DE}";
    std::string const partition = "DC={d0000000-0000-4000-8000-0000000000f1},DC=Vantorel-GC";
    auto const ldap = [&](std::string const& tool, std::string const& arguments) {
        int status = 0;
        std::string const output = quornel_test::Run(
            tool + " -x -H " + m_fields.at("LDAP") + " -D cn=admin,cn=fixture -y " +
                quornel_test::Quoted(m_root + "/ldap/admin.pw") + " " + arguments + " 2>&1",
            status);
        EXPECT_EQ(0, status) << output;
        return output;
    };
    {
        auto const b64 = [](std::string const& text) {
            return qe::base64::Encode(std::vector<unsigned char>(text.begin(), text.end()));
        };
        std::string ldif = "dn: CN=" + domainKey + ",CN=CryptoKeys," + partition +
                           "\nchangetype: add\nobjectClass: yrkCryptoKey\ncn: " + domainKey + "\nyrkKeyId: " + domainKey +
                           "\n";
        for (char const* attribute : {"yrkPublicCryptoKey", "yrkPrivateCryptoKey", "yrkPckSign", "yrkPublicSignatureKey",
                                      "yrkPrivateSignatureKey", "yrkPskSign", "yrkPskSelfSign"})
            ldif += std::string(attribute) + ":: " + b64(std::string("e2e ") + attribute) + "\n";
        ldif += "yrkKeyLabel: e2e\nyrkKeyDate: 133000000000000000\nyrkKeyComment:\nyrkUsnCreated: 50\n\n"
                "dn: CN=CryptoKeys," + partition + "\nchangetype: modify\nreplace: yrkActiveKeyId\n"
                "yrkActiveKeyId: " + domainKey + "\n-\n";
        quornel_test::WriteFile(m_folder + "/domain-key.ldif", ldif);
        ldap("ldapmodify", "-f " + quornel_test::Quoted(m_folder + "/domain-key.ldif"));
    }
    ASSERT_NO_FATAL_FAILURE(CallAsAdministrator({server.substr(0, server.rfind('-')) + "-513"}));
    std::vector<Agent> agents = MakeAgents(2, 0);
    quornel_test::WriteFile(platform::HostPathFromWindows(L"C:\\out\\agent-part.xml"), "<AgentReport rows=\"3\"/>");

    CAnswerGate held;
    std::string failure;
    std::vector<std::unique_ptr<halcyra_test::CPollingAgent>> polling;
    for (std::size_t a = 0; a < agents.size(); ++a) {
        SmartPtr<velix::messaging::IMessage> const reply =
            Send(agents[a], L"OpenSession", kServerEditionOpenSessionBody, false, failure);
        ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();
        if (a == 0) {
            // The agent stores its disk-encryption recovery key: under its own
            // id, byte for byte, naming the domain key active when it came.
            std::vector<unsigned char> container;
            for (int i = 0; i < 256; ++i)
                container.push_back(static_cast<unsigned char>(i));
            std::wstring const body =
                L"<ServiceCommand><Command type=\"setRecoveryKey\"><RecoveryKey id=\"RK-1\"><Type>computer</Type>"
                L"<Subsystem>FDE</Subsystem><BindId>vol-1</BindId><BindUniqueId>uniq-1</BindUniqueId><BindName>C:"
                L"</BindName><PublicCryptoKey>" + as_wstring(qe::base64::Encode(std::vector<unsigned char>(64, 7))) +
                L"</PublicCryptoKey><CryptoContainer>" + as_wstring(qe::base64::Encode(container)) +
                L"</CryptoContainer></RecoveryKey></Command></ServiceCommand>";
            SmartPtr<velix::messaging::IMessage> const stored = Send(agents[a], L"ServiceCommand", body, false, failure);
            ASSERT_EQ(L"ServiceCommand.Response", ActionOf(stored))
                << failure << (stored ? as_string(stored->GetBody()) : "") << Logs();
            EXPECT_NE(std::wstring::npos,
                      stored->GetBody().find(L"<Command type=\"setRecoveryKey\" result=\"ok\"/>"))
                << as_string(stored->GetBody());
            std::string const found =
                ldap("ldapsearch", "-LLL -o ldif-wrap=no -b " +
                                       halcyra_test::ShellWord("cn=" + as_string(agents[a].sid) +
                                                               ",o=Vantorel Recovery Keys") +
                                       " '(objectClass=yrkRecoveryKey)' yrkRkId yrkRkCryptoContainer yrkRkCryptoKeyId");
            EXPECT_NE(std::string::npos, found.find("yrkRkId: RK-1\n")) << found;
            EXPECT_NE(std::string::npos, found.find("yrkRkCryptoContainer:: " + qe::base64::Encode(container) + "\n"))
                << found;
            EXPECT_NE(std::string::npos, found.find("yrkRkCryptoKeyId: " + domainKey + "\n")) << found;
        }
        bool const answers = a == 0;
        polling.push_back(std::make_unique<halcyra_test::CPollingAgent>(
            m_codec, m_fields.at("URL"), m_folder + "/poll" + std::to_string(a), agents[a].session,
            [answers, &held](halcyra_test::CPollingAgent::Received const& request) {
                if (request.action != L"BuildReport")
                    return SmartPtr<velix::messaging::IMessage>();
                if (!answers) {
                    held.Wait();
                    return velix::messaging::CreateMessage(0, L"BuildReport.Response",
                                                           L"<BuildReport.Response responseCode=\"Abort\"/>");
                }
                SmartPtr<velix::messaging::IMessage> const answer = velix::messaging::CreateMessage(
                    0, L"BuildReport.Response",
                    L"<BuildReport.Response responseCode=\"OK\"><Reference>res</Reference></BuildReport.Response>");
                answer->GetAttachments().Add(L"res", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(
                                                         L"C:\\out\\agent-part.xml")));
                return answer;
            }));
    }
    // However the test ends, the holding agent lets go before it is stopped.
    std::shared_ptr<void> const letGo(nullptr, [&](void*) { held.Open(); });

    halcyra_test::CClientCodec::CAgentRequest console;
    console.senderClass = L"Console";
    console.senderType = L"TamselMonitoring";
    console.computer = L"CONSOLE-13";
    console.sid = L"{C0C0C0C0-0000-4000-8000-000000000156}";
    console.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/></OpenSession>";
    SmartPtr<velix::messaging::IMessage> reply =
        m_codec.Post(m_fields.at("URL"), L"OpenSession", m_folder + "/console", failure, console);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();

    std::wstring const request = L"C:\\out\\clients-report.xml";
    quornel_test::WriteFile(platform::HostPathFromWindows(request),
                            "<Report><Header><Request type=\"Agents\"/><Subsystem name=\"x\" reportTitle=\"ResourceWS\"/>"
                            "</Header><Body><ResourceWS/></Body></Report>");
    halcyra_test::CClientCodec::CAgentRequest build = console;
    build.body = L"<BuildReport><Reference>req</Reference><FormatSettings><Format/></FormatSettings><Agents>";
    for (Agent const& agent : agents)
        build.body += L"<Agent class=\"Service\" type=\"Vantorel\" CSID=\"" + agent.sid + L"\"/>";
    build.body += L"</Agents></BuildReport>";
    build.files = {{L"req", request}};
    build.taskId = qe::CGuid().toString();
    SmartPtr<velix::messaging::IMessage> built;
    std::string buildFailure;
    std::thread building(
        [&] { built = m_codec.Post(m_fields.at("URL"), L"BuildReport", m_folder + "/build", buildFailure, build); });
    std::vector<std::vector<halcyra_test::CPollingAgent::Received>> received;
    for (auto const& agent : polling)
        received.push_back(agent->WaitReceived(1));
    if (received[0].empty() || received[1].empty()) {
        held.Open();
        building.join();
        FAIL() << "the agents were not asked: " << buildFailure << (built ? as_string(built->GetBody()) : "")
               << Logs();
    }
    halcyra_test::CClientCodec::CAgentRequest abort = console;
    abort.body = L"<AbortReport/>";
    SmartPtr<velix::messaging::IMessage> const aborted =
        m_codec.Post(m_fields.at("URL"), L"AbortReport", m_folder + "/abort", failure, abort);
    held.Open();
    building.join();
    EXPECT_EQ(L"AbortReport.Response", ActionOf(aborted)) << failure << (aborted ? as_string(aborted->GetBody()) : "");
    for (std::size_t a = 0; a < polling.size(); ++a) {
        SCOPED_TRACE(a);
        ASSERT_EQ(1u, received[a].size()) << polling[a]->Failure() << Logs();
        EXPECT_EQ(L"BuildReport", received[a][0].action);
        EXPECT_EQ(1u, received[a][0].attachments.size()) << as_string(received[a][0].body);
        EXPECT_EQ("", polling[a]->Failure());
    }
    ASSERT_EQ(L"BuildReport.Response", ActionOf(built)) << buildFailure << (built ? as_string(built->GetBody()) : "")
                                                       << Logs();
    ASSERT_EQ(1u, built->GetAttachments().GetCount()) << as_string(built->GetBody());
    std::string merged;
    {
        SmartPtr<velix::data::IFileReadStream> const file(built->GetAttachments().GetAt(0).GetStream());
        ASSERT_TRUE(file);
        merged = quornel_test::ReadFile(platform::HostPathFromWindows(file->GetFileName()));
        DropAttachmentFiles(*built);
    }
    std::size_t const ok = merged.find("responseCode=\"OK\"");
    std::size_t const abortPart = merged.find("responseCode=\"Abort\"");
    EXPECT_TRUE(ok != std::string::npos && abortPart != std::string::npos && ok < abortPart) << merged;
    EXPECT_NE(std::string::npos, merged.find("<AgentReport rows=\"3\"/>")) << merged;

    std::string const journal = "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode from "
                                "dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = "
                                "a.clientsessionid where s.sessionguid = '" + std::string(console.session) +
                                "' and a.actioncode between 280 and 299 order by a.sessionactionid";
    auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (Sql(journal) != "280|850|0\n290|854|0\n282|852|0\n" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
    EXPECT_EQ("280|850|0\n290|854|0\n282|852|0\n", Sql(journal)) << Logs();
    EXPECT_EQ("pc2\n", Sql("select split_part(lower((xpath('/ps/p[last()]/@v', a.actionparameters::xml))[1]::text), "
                           "'.', 1) from dbo.sessionaction a where a.actioncode = 290"))
        << Logs();
    // The report's files go on the deleting service's thread: polled, capped.
    std::string const temp = HostPath("C:\\Srv\\Temp\\");
    auto const cleared = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::is_empty(temp) && std::chrono::steady_clock::now() < cleared)
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
    EXPECT_TRUE(fs::is_empty(temp)) << Logs();
    for (auto& agent : polling)
        agent->Stop();

    // A server report through the test data source: the library copied into
    // the server's library folder and named by the machine's setting beside
    // the server's own report libraries.
    fs::copy_file(VELIX_TEST_REPORT_PLUGIN, HostPath("C:\\Srv\\") + "/libVtTestReport.so",
                  fs::copy_options::overwrite_existing);
    OnServerMachine([] {
        std::wstring names;
        for (std::wstring const name : {L"Ferovin.dll", L"Lusmere.dll", L"VtTestReport.dll"})
            names += name + L'\0';
        names += L'\0';
        std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(names);
        EXPECT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brelmont\\Vantorel\\Server\\Security Server",
                                                 L"ReportLibraries", REG_MULTI_SZ, bytes.data(),
                                                 static_cast<DWORD>(bytes.size())));
    });
    std::wstring const serverRequest = L"C:\\out\\server-report.xml";
    quornel_test::WriteFile(platform::HostPathFromWindows(serverRequest),
                            "<Report><Header><Request type=\"ZQServer\"/><Subsystem name=\"VtTestReport\" "
                            "reportTitle=\"ResourceWS\" testMode=\"ok\"/></Header><Body><ResourceWS><Filter/>"
                            "</ResourceWS></Body></Report>");
    halcyra_test::CClientCodec::CAgentRequest serverBuild = console;
    serverBuild.body = L"<BuildReport><Reference>req</Reference><FormatSettings><Format/></FormatSettings></BuildReport>";
    serverBuild.files = {{L"req", serverRequest}};
    serverBuild.taskId = qe::CGuid().toString();
    SmartPtr<velix::messaging::IMessage> const serverBuilt =
        m_codec.Post(m_fields.at("URL"), L"BuildReport", m_folder + "/server-build", failure, serverBuild);
    ASSERT_EQ(L"BuildReport.Response", ActionOf(serverBuilt))
        << failure << (serverBuilt ? as_string(serverBuilt->GetBody()) : "") << Logs();
    ASSERT_EQ(1u, serverBuilt->GetAttachments().GetCount()) << as_string(serverBuilt->GetBody());
    {
        SmartPtr<velix::data::IFileReadStream> const file(serverBuilt->GetAttachments().GetAt(0).GetStream());
        ASSERT_TRUE(file);
        std::string const report = quornel_test::ReadFile(platform::HostPathFromWindows(file->GetFileName()));
        DropAttachmentFiles(*serverBuilt);
        EXPECT_NE(std::string::npos, report.find("<MergedReport")) << report;
        EXPECT_NE(std::string::npos, report.find("server=\"true\"")) << report;
        EXPECT_NE(std::string::npos, report.find("responseCode=\"OK\"")) << report;
        EXPECT_NE(std::string::npos, report.find("<TestReport mode=\"ok\"/>")) << report;
    }
    std::string const bothReports = "280|850|0\n290|854|0\n282|852|0\n280|850|0\n282|852|0\n";
    auto const serverJournaled = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (Sql(journal) != bothReports && std::chrono::steady_clock::now() < serverJournaled)
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
    EXPECT_EQ(bothReports, Sql(journal)) << Logs();
    auto const serverCleared = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::is_empty(temp) && std::chrono::steady_clock::now() < serverCleared)
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
    EXPECT_TRUE(fs::is_empty(temp)) << Logs();

    // A hardware token's flash challenge: the token key's secret kept sealed
    // with the server's own key in its encrypted store (put there as the
    // server's machine root), the key data the HMAC-SHA256 of the challenge
    // under that secret, as Python's hmac computes it.
    std::vector<unsigned char> const keyId = {0x42, 0x17};
    std::string const secret = "full server token secret";
    OnServerMachine([&] {
        Tiberan::CGostCryptoService crypto;
        VelixServer::CStorageEncryptedDataService store;
        store.Store(Tiberan::CVtTokenService::SecretName(keyId),
                    crypto.Encrypt(std::vector<unsigned char>(secret.begin(), secret.end())));
    });
    std::vector<unsigned char> const challenge = {0, 1, 2, 0xfe, 0xff, 0x80};
    halcyra_test::CClientCodec::CAgentRequest token = console;
    token.body = L"<JaCartaCommand><FlashChallenge><KeyId>" + as_wstring(qe::base64::Encode(keyId)) +
                 L"</KeyId><AuthData>" + as_wstring(qe::base64::Encode(challenge)) +
                 L"</AuthData></FlashChallenge></JaCartaCommand>";
    reply = m_codec.Post(m_fields.at("URL"), L"JaCartaCommand", m_folder + "/token", failure, token);
    ASSERT_EQ(L"JaCartaCommand.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "")
                                                          << Logs();
    {
        xml::pdocument answer;
        ASSERT_TRUE(answer.put_xml_text(reply->GetBody())) << as_string(reply->GetBody());
        EXPECT_EQ(L"OK", answer.get_node(L"/JaCartaCommand.Response/FlashChallenge/@responseCode").get_text().wstr());
        xml::pnode const data = answer.get_node(L"/JaCartaCommand.Response/FlashChallenge/KeyData");
        ASSERT_TRUE(data.valid()) << as_string(reply->GetBody());
        int status = 0;
        std::string expected = quornel_test::Run(
            quornel_test::Python() + " -c 'import hmac, hashlib, base64, sys; print(base64.b64encode(hmac.new("
            "sys.argv[1].encode(), base64.b64decode(sys.argv[2]), hashlib.sha256).digest()).decode())' " +
                halcyra_test::ShellWord(secret) + " " + qe::base64::Encode(challenge),
            status);
        ASSERT_EQ(0, status) << expected;
        while (!expected.empty() && expected.back() == '\n')
            expected.pop_back();
        EXPECT_EQ(expected, as_string(data.get_text().wstr()));
    }
    std::string const answered = "select a.actioncode || '|' || a.resultcode from dbo.sessionaction a join "
                                 "dbo.clientsession s on s.clientsessionid = a.clientsessionid where s.sessionguid = '" +
                                 std::string(console.session) + "' and a.actioncode in (527, 528)";
    auto const journaled = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (Sql(answered) != "527|0\n" && std::chrono::steady_clock::now() < journaled)
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
    EXPECT_EQ("527|0\n", Sql(answered)) << Logs();
    StopAndExpectEveryProcessEnded();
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
// - an install on WS1, a computer of the domain without an agent, which the
//   server finds by its SID at the domain controller: the software-install
//   service's scripted target is ready, the installation starts under the
//   task's account (journal 518) and the new agent's account is made; the
//   new agent's critical notification fails the item and removes the account.
// PC2's account is made as the server makes it when an agent's version
// changes: by a console's configuration apply.
TEST_F(FullServer, InstallTaskRunsOverHttps)
{
    platform::ScopedMachineRoot const consoleRoot;
    ASSERT_NO_FATAL_FAILURE(
        Start(" --caller S-1-5-18 --console-sddl 'O:BAG:BAD:(A;;0x3F;;;BA)' --task-check 1 --poll 2 "
              "--domain-controller --computer WS1 1201" + AgentOptions(2)));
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

    // 3. An install on WS1, a computer of the domain without an agent: the
    // software-install service's scripted target is ready, the installation
    // starts under the task's account (its password kept by this server's
    // machine root) and the new agent's account is made; the new agent's
    // critical notice fails the item and takes the account away again.
    std::string const install = "{E2E00000-0000-4000-8000-000000000003}";
    ASSERT_EQ(self.substr(0, self.rfind('-')) + "-1201", m_fields.at("COMPUTERS"));
    Agent installed{L"WS1", as_wstring(m_fields.at("COMPUTERS")), L"", qe::CGuid()};
    std::wstring const taskUser = L"ALPHA\\operator";
    std::wstring const taskPassword = L"Ta5k pa55 e2e";
    {
        std::string const previous = ::getenv("VELIX_ROOT") ? ::getenv("VELIX_ROOT") : "";
        ::setenv("VELIX_ROOT", (m_root + "/machine").c_str(), 1);
        platform::ReloadMachineRoot();
        EXPECT_EQ(ERROR_SUCCESS, platform::SetAccountPassword(taskUser, taskPassword));
        fs::create_directories(platform::MachineRoot() + "/InstallTargets");
        quornel_test::WriteFile(platform::MachineRoot() + "/InstallTargets/script", "ready\tWS1\n");
        ::setenv("VELIX_ROOT", previous.c_str(), 1);
        platform::ReloadMachineRoot();
    }
    // The account as a console sends it: CMS for the server's certificate.
    int status = 0;
    std::string const prepare = (fs::path(SERVICEHOST_PROGRAM).parent_path() / "full_server_prepare").string();
    std::string const pem = m_folder + "/server.pem";
    std::string output = quornel_test::Run("VELIX_ROOT=" + quornel_test::Quoted(m_root + "/machine") + " " +
                                               quornel_test::Quoted(prepare) + " certificate 'Brelmont Certificate "
                                               "Crypt' " + quornel_test::Quoted(m_folder + "/server.der") + " 2>&1",
                                           status);
    ASSERT_EQ(0, status) << output;
    output = quornel_test::Run("openssl x509 -inform DER -in " + quornel_test::Quoted(m_folder + "/server.der") +
                                   " -out " + quornel_test::Quoted(pem) + " 2>&1",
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
    {
        std::wstring const file = L"C:\\out\\install.xml";
        quornel_test::WriteFile(
            platform::HostPathFromWindows(file),
            "<Tasks version=\"1.0\"><Task action=\"add\" id=\"" + install + "\" name=\"Install\" category=\"install\" "
            "description=\"\"><Invoke command=\"install\"><Install><Version>327681</Version><Build>13107203</Build>"
            "</Install></Invoke><TaskItems><TaskItem objectId=\"" + as_string(installed.sid) +
                "\" name=\"ws1\"/></TaskItems><ExecutionContext><Account user=\"" + encrypted(taskUser) +
                "\" password=\"" + encrypted(taskPassword) + "\"/></ExecutionContext></Task></Tasks>");
        halcyra_test::CClientCodec::CAgentRequest request = console;
        request.body = L"<ApplyZemTasks><Reference>tasks</Reference></ApplyZemTasks>";
        request.files = {{L"tasks", file}};
        reply = m_codec.Post(m_fields.at("URL"), L"ApplyZemTasks", m_folder + "/console", failure, request);
        ASSERT_EQ(L"ApplyZemTasks.Response", ActionOf(reply))
            << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    }
    EXPECT_EQ("518|0\n", ReadUntil([&] { return journal(install); }, "518|0\n")) << Logs();
    EXPECT_EQ("1|1\n", item(install)) << Logs();
    std::string const started = quornel_test::ReadFile(m_root + "/machine/InstallTargets/started");
    EXPECT_NE(std::string::npos, started.find("task\t" + install + "\n")) << started;
    EXPECT_NE(std::string::npos, started.find("target\tWS1\t327681\t13107203\n")) << started;
    EXPECT_NE(std::string::npos, started.find("parameter\tparentserverdns\t" + m_fields.at("HOST") + "\n")) << started;
    // The console's account, decrypted by the server; never its password.
    EXPECT_NE(std::string::npos, started.find("account\tALPHA\\operator\n")) << started;
    EXPECT_EQ(std::string::npos, started.find(as_string(taskPassword))) << started;
    EXPECT_TRUE(hasAccount(installed)) << Logs();

    // The new agent's session opens once the server's next directory poll
    // (two seconds apart here) has taken its account into the model: tried
    // again every second, capped.
    {
        auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        reply = Send(installed, L"OpenSession", as_wstring(kServerEditionOpenSession), false, failure);
        while (ActionOf(reply) != L"OpenSession.Response" && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::seconds(1)); // between attempts, not a wait for an outcome
            reply = Send(installed, L"OpenSession", as_wstring(kServerEditionOpenSession), false, failure);
        }
        ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();
    }
    reply = Send(installed, L"InstallCommandNotify",
                 as_wstring("<InstallCommandNotify context=\"" + install +
                            "\"><Notification><Phase>running</Phase><DateGenerated>2026-03-01T10:20:30Z"
                            "</DateGenerated><Level>critical</Level><Code>1603</Code><Description>setup failed"
                            "</Description></Notification></InstallCommandNotify>"),
                 false, failure);
    EXPECT_EQ(L"InstallCommandNotify.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply));
    auto const itemStatus = [&] {
        return Sql("select status from dbo.taskitems where upper(task_id) = upper('" + install + "')");
    };
    EXPECT_EQ("3\n", ReadUntil(itemStatus, "3\n")) << Logs();
    EXPECT_EQ("1/3/1603/setup failed\n", history(install));
    EXPECT_FALSE(hasAccount(installed)) << Logs();

    // The console ends its session as it does when it closes: the server's
    // task events for it are not left to the stop's drain.
    reply = CloseSession(m_codec, m_fields.at("URL"), m_folder + "/console-close", console);
    EXPECT_EQ(L"CloseSession.Response", ActionOf(reply)) << as_string(DescriptionOf(reply)) << Logs();
    StopAndExpectEveryProcessEnded();
}


// The agent's operation shell against the server, each operation on a
// session of its own: run by an administrator it puts a computer into the
// firewall product's list and takes it out again, and registers, updates
// and removes the service object of a domain computer no record names yet
// (the directory's record and integrity-control entry, the configuration a
// console reads), the creating session keeping the domain's active crypto
// key; as the computer's local system account it reports install progress:
// a notification for the item of another computer's task is refused with
// the server's exception text, one for the computer's own running item goes
// into the item's history, and the server sees the shell's session open,
// the notification and the close. The items run first, added by a console of the administrators and
// taken as postponed by the agents.
TEST_F(FullServer, ShellOperationsReachTheServer)
{
    platform::ScopedMachineRoot const consoleRoot;
    ASSERT_NO_FATAL_FAILURE(
        Start(" --caller S-1-5-18 --console-sddl 'O:BAG:BAD:(A;;0x3F;;;BA)' --task-check 1 --computer PC9 1109"
              " --crypto-key" + AgentOptions(2)));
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

    // The shell run by an administrator registers the service object of a
    // domain computer no record names yet, below this server, changes its
    // version and removes it again: the directory holds the record in
    // between (ldapsearch), and the server's configuration gives it to a
    // console. The creating session asks for the domain's keys and keeps
    // the active one.
    std::string const fresh = m_fields.at("COMPUTERS");
    ASSERT_EQ(std::string::npos, fresh.find(',')) << fresh;
    auto const record = [&] {
        return LdapSearch(m_fields, m_root, "dc=Vantorel-GC", "(&(objectClass=yrkService)(cn=" + fresh + "))",
                          "yrkParentId yrkMajorVersion yrkMinorVersion");
    };
    auto const integrity = [&] {
        return LdapSearch(m_fields, m_root, "dc=Vantorel-GC",
                          "(&(objectClass=yrkIntegrityComputer)(cn=" + fresh + "))", "cn");
    };
    console.session = qe::CGuid();
    reply = m_codec.Post(m_fields.at("URL"), L"OpenSession", m_folder + "/console", failure, console);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    // The service object in the configuration the console reads; empty
    // when the server failed to answer.
    auto const configuration = [&]() -> std::string {
        halcyra_test::CClientCodec::CAgentRequest query = console;
        query.body = L"<GetZemConfiguration><Selects><Select><Fields><State/><Properties/></Fields>"
                     L"<Objects type=\"services\"><Object>" + as_wstring(fresh) +
                     L"</Object></Objects></Select></Selects></GetZemConfiguration>";
        std::string failed;
        SmartPtr<velix::messaging::IMessage> const answer =
            m_codec.Post(m_fields.at("URL"), L"GetZemConfiguration", m_folder + "/console", failed, query);
        EXPECT_EQ(L"GetZemConfiguration.Response", ActionOf(answer))
            << failed << as_string(DescriptionOf(answer)) << Logs();
        if (ActionOf(answer) != L"GetZemConfiguration.Response" || answer->GetAttachments().GetCount() != 1)
            return "";
        SmartPtr<velix::data::IFileReadStream> const file(answer->GetAttachments().GetAt(0).GetStream());
        if (!file)
            return "";
        std::string const copy = platform::HostPathFromWindows(file->GetFileName());
        std::string const document = quornel_test::ReadFile(copy);
        fs::remove(copy);
        return document;
    };
    EXPECT_EQ("", record());
    {
        std::shared_ptr<qox::IOperation> const create =
            factory->MakeCreateService(as_wstring(fresh), as_wstring(self), 5, 0, nullptr);
        EXPECT_NO_THROW(create->ExecOperation()) << Logs();
        auto const* const creating = dynamic_cast<qox::CCreateService const*>(create.get());
        ASSERT_NE(nullptr, creating);
        EXPECT_EQ(as_wstring(m_fields.at("CRYPTO_KEY")), creating->CryptoKey().id);
        EXPECT_FALSE(creating->CryptoKey().publicCryptoKey.empty());
    }
    std::string found = record();
    EXPECT_NE(std::string::npos, found.find("yrkParentId: " + self + "\n")) << found;
    EXPECT_NE(std::string::npos, found.find("yrkMajorVersion: 5\n")) << found;
    EXPECT_NE(std::string::npos, found.find("yrkMinorVersion: 0\n")) << found;
    std::string document = configuration();
    EXPECT_NE(std::string::npos, document.find("<ZemObject id=\"" + fresh + "\" class=\"Service\" type=\"Vantorel\" CSID=\"" +
                                               fresh + "\" parentId=\"" + self + "\" hostName=\"pc9.alpha.test\""))
        << document;
    EXPECT_NE(std::string::npos, document.find("<ProductVersion major=\"5\" minor=\"0\" OStype=\"Windows\"/>")) << document;
    std::string const transport = "<TransportSettings><ResolveTimeout dt:dt=\"int\">60</ResolveTimeout>";
    EXPECT_NE(std::string::npos, document.find(transport)) << document;

    EXPECT_NE(std::string::npos, integrity().find("cn: " + fresh + "\n"));

    // A new version reaches the configuration, the creation's properties
    // stay, and the computer stays in the integrity-control list.
    EXPECT_NO_THROW(factory->MakeUpdateService(as_wstring(fresh), 6, 2, nullptr)->ExecOperation()) << Logs();
    document = configuration();
    EXPECT_NE(std::string::npos, document.find("<ProductVersion major=\"6\" minor=\"2\" OStype=\"Windows\"/>")) << document;
    EXPECT_NE(std::string::npos, document.find(transport)) << document;
    EXPECT_NE(std::string::npos, record().find("yrkParentId: " + self + "\n"));
    EXPECT_NE(std::string::npos, integrity().find("cn: " + fresh + "\n"));

    // Removed: the record, the list entry and the object go.

    EXPECT_NO_THROW(factory->MakeRemoveService(as_wstring(fresh), nullptr)->ExecOperation()) << Logs();
    EXPECT_EQ("", record());
    EXPECT_EQ("", integrity());
    document = configuration();
    EXPECT_EQ(std::string::npos, document.find(fresh)) << document;
    EXPECT_NE(std::string::npos, document.find("<ZemObjects")) << document;
    reply = CloseSession(m_codec, m_fields.at("URL"), m_folder + "/console-close", console);
    EXPECT_EQ(L"CloseSession.Response", ActionOf(reply)) << as_string(DescriptionOf(reply)) << Logs();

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

// ---- the domain's keys and the software passports, as consoles use them

// A P-256 signature key as the consoles' key tools hold one: the public key
// as 64 bytes X || Y, signatures as r || s.
class CConsoleSigner {
public:
    CConsoleSigner() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {}
    std::vector<unsigned char> PublicKey() const
    {
        unsigned char point[65] = {};
        std::size_t length = 0;
        EVP_PKEY_get_octet_string_param(m_key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
        return std::vector<unsigned char>(point + 1, point + 65);
    }
    std::vector<unsigned char> Sign(std::vector<unsigned char> const& data) const
    {
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> const context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, m_key.get());
        std::size_t length = 0;
        EVP_DigestSign(context.get(), nullptr, &length, data.data(), data.size());
        std::vector<unsigned char> der(length);
        EVP_DigestSign(context.get(), der.data(), &length, data.data(), data.size());
        unsigned char const* cursor = der.data();
        std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> const parsed(
            d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)), ECDSA_SIG_free);
        std::vector<unsigned char> raw(64);
        BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), raw.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), raw.data() + 32, 32);
        return raw;
    }

private:
    std::shared_ptr<EVP_PKEY> m_key;
};

std::vector<unsigned char> KeyUtf16(std::string const& text)
{
    std::vector<unsigned char> bytes;
    for (unsigned char c : text) {
        bytes.push_back(c);
        bytes.push_back(0);
    }
    return bytes;
}

// A password sealed for the console's session as its key tools seal it: an
// ephemeral pair of the console's, the data key the ECDH key of that pair
// and the session's public key tweaked by the salt, the password's UTF-16LE
// units inside. The "Password" element of a key request.
std::wstring SessionSealedPassword(std::vector<unsigned char> const& sessionKey, std::string const& password)
{
    std::vector<unsigned char> const own{'e', '2', 'e'};
    unsigned char* publicKey = nullptr;
    unsigned char* sealedKey = nullptr;
    std::uint32_t publicLength = 0, sealedLength = 0;
    EXPECT_EQ(DE_OK, de_generate_sealed_key_pair(DE_SUITE, own.data(), 3, &publicKey, &publicLength, &sealedKey,
                                                 &sealedLength));
    std::vector<unsigned char> const ephemeral(publicKey, publicKey + publicLength);
    std::vector<unsigned char> const sealed(sealedKey, sealedKey + sealedLength);
    std::free(publicKey);
    std::free(sealedKey);
    std::vector<unsigned char> const salt{0x5A, 0x17, 0x01};
    std::vector<unsigned char> const plain = KeyUtf16(password);
    unsigned char* data = nullptr;
    std::uint32_t dataLength = 0;
    EXPECT_EQ(DE_OK, de_encrypt_data(DE_SUITE, sealed.data(), sealedLength, own.data(), 3, sessionKey.data(),
                                     static_cast<std::uint32_t>(sessionKey.size()), salt.data(), 3, plain.data(),
                                     static_cast<std::uint32_t>(plain.size()), &data, &dataLength));
    std::vector<unsigned char> const value(data, data + dataLength);
    std::free(data);
    return L"<Password><Value>" + as_wstring(qe::base64::Encode(value)) + L"</Value><Salt>" +
           as_wstring(qe::base64::Encode(salt)) + L"</Salt><PublicEphemeralKey>" +
           as_wstring(qe::base64::Encode(ephemeral)) + L"</PublicEphemeralKey></Password>";
}

// The security domain's active key, put into the directory as LDIF by its
// administrator, signed by a key the test holds, and a recovery key of the
// seeded agent PC1; a console of the administrators (on a session with its
// own session key) adds a key signed by the active one as a console signs
// it, the domain password sealed for its session: journaled 630, and the
// new key is the active one (ldapsearch). The agent's long poll takes
// "ServerCommand" "ChangeCryptoKey", a monitoring console's
// "ZemConfigurationChanged" with "CryptoKeys". "GetCryptoKeys" answers the
// console with the chain, the new key first, and refuses the agent;
// "GetRecoveryKeys" answers with the seeded key in its one attachment,
// journaled 628. The console then uploads the agent's SES file, which
// "GetPassportsMeta" lists (its row and journal 609 by psql, its folder on
// disk), and the passport's difference with itself is unchanged throughout.
TEST_F(FullServer, KeysPassportsRun)
{
    platform::ScopedMachineRoot const agentsRoot;
    ASSERT_NO_FATAL_FAILURE(Start(" --caller S-1-5-18 --console-sddl 'O:BAG:BAD:(A;;0xFFF;;;BA)'" + AgentOptions(1)));
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    std::string const server = m_fields.at("COMPUTER_SID");
    std::string const partition = "DC={d0000000-0000-4000-8000-0000000000f1},DC=Vantorel-GC";
    auto const ldap = [&](std::string const& tool, std::string const& arguments) {
        int status = 0;
        std::string const output = quornel_test::Run(
            tool + " -x -H " + m_fields.at("LDAP") + " -D cn=admin,cn=fixture -y " +
                quornel_test::Quoted(m_root + "/ldap/admin.pw") + " " + arguments + " 2>&1",
            status);
        EXPECT_EQ(0, status) << output;
        return output;
    };
    std::vector<Agent> agents = MakeAgents(1, 0);
    std::string const agentSid = as_string(agents[0].sid);
    std::string const activeKey = "{0E2E0000-0000-4000-8000-00000000C1A1}";
    CConsoleSigner const active;
    {
        auto const b64 = [](std::vector<unsigned char> const& bytes) { return qe::base64::Encode(bytes); };
        CConsoleSigner const crypto;
        std::string ldif = "dn: CN=" + activeKey + ",CN=CryptoKeys," + partition +
                           "\nchangetype: add\nobjectClass: yrkCryptoKey\ncn: " + activeKey + "\nyrkKeyId: " +
                           activeKey + "\nyrkPublicCryptoKey:: " + b64(crypto.PublicKey()) +
                           "\nyrkPrivateCryptoKey:: " + b64(std::vector<unsigned char>(56, 0x11)) +
                           "\nyrkPublicSignatureKey:: " + b64(active.PublicKey()) + "\n";
        for (char const* attribute : {"yrkPckSign", "yrkPrivateSignatureKey", "yrkPskSign", "yrkPskSelfSign"})
            ldif += std::string(attribute) + ":: " + b64(std::vector<unsigned char>(64, 0x42)) + "\n";
        ldif += "yrkKeyLabel: e2e\nyrkKeyDate: 133000000000000000\nyrkKeyComment:\nyrkUsnCreated: 50\n\n"
                "dn: CN=CryptoKeys," + partition + "\nchangetype: modify\nreplace: yrkActiveKeyId\n"
                "yrkActiveKeyId: " + activeKey + "\n-\n\n"
                "dn: cn=" + agentSid + ",o=Vantorel Recovery Keys\nchangetype: add\nobjectClass: yrkRecoveryComputer\n"
                "cn: " + agentSid + "\n\n"
                "dn: cn=RK-E2E,cn=" + agentSid + ",o=Vantorel Recovery Keys\nchangetype: add\n"
                "objectClass: yrkRecoveryKey\ncn: RK-E2E\nyrkRkId: RK-E2E\nyrkRkType: 1\nyrkRkSubsystem: FDE\n"
                "yrkRkBindName: C:\nyrkRkCryptoContainer:: " + b64({7, 7, 7}) + "\nyrkRkTime: 1700000000\n"
                "yrkRkCryptoKeyId: " + activeKey + "\n";
        quornel_test::WriteFile(m_folder + "/keys.ldif", ldif);
        ldap("ldapmodify", "-f " + quornel_test::Quoted(m_folder + "/keys.ldif"));
    }
    // The restart loads the key.
    ASSERT_NO_FATAL_FAILURE(CallAsAdministrator({server.substr(0, server.rfind('-')) + "-513"}));

    std::string failure;
    SmartPtr<velix::messaging::IMessage> reply =
        Send(agents[0], L"OpenSession", kServerEditionOpenSessionBody, false, failure);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << as_string(DescriptionOf(reply)) << Logs();
    halcyra_test::CPollingAgent agent(m_codec, m_fields.at("URL"), m_folder + "/agent-poll", agents[0].session, nullptr);

    halcyra_test::CClientCodec::CAgentRequest console;
    console.senderClass = L"Console";
    console.senderType = L"TamselAdministration";
    console.computer = L"CONSOLE-21";
    console.sid = L"{C0C0C0C0-0000-4000-8000-000000000161}";
    console.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/>"
                   L"<CreateSessionKey>true</CreateSessionKey></OpenSession>";
    reply = m_codec.Post(m_fields.at("URL"), L"OpenSession", m_folder + "/console", failure, console);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    std::vector<unsigned char> sessionKey;
    {
        xml::pdocument opened;
        ASSERT_TRUE(opened.put_xml_text(reply->GetBody())) << as_string(reply->GetBody());
        sessionKey = qe::base64::Decode(
            as_string(opened.get_node(L"/OpenSession.Response/SessionKey/PublicKey").get_text().wstr()));
        ASSERT_EQ(64u, sessionKey.size()) << as_string(reply->GetBody());
    }
    halcyra_test::CClientCodec::CAgentRequest monitor = console;
    monitor.session = qe::CGuid();
    monitor.senderType = L"TamselMonitoring";
    monitor.computer = L"CONSOLE-22";
    monitor.sid = L"{C0C0C0C0-0000-4000-8000-000000000162}";
    monitor.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/></OpenSession>";
    reply = m_codec.Post(m_fields.at("URL"), L"OpenSession", m_folder + "/monitor", failure, monitor);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    halcyra_test::CPollingAgent monitoring(m_codec, m_fields.at("URL"), m_folder + "/monitor-poll", monitor.session,
                                           nullptr);
    auto const post = [&](std::wstring const& action, std::wstring const& body) {
        halcyra_test::CClientCodec::CAgentRequest request = console;
        request.body = body;
        std::string failed;
        SmartPtr<velix::messaging::IMessage> const answer =
            m_codec.Post(m_fields.at("URL"), action, m_folder + "/console", failed, request);
        EXPECT_TRUE(answer) << failed << Logs();
        return answer;
    };
    auto const journal = [&](std::string const& session, std::string const& codes) {
        return "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode from dbo.sessionaction a join "
               "dbo.clientsession s on s.clientsessionid = a.clientsessionid where s.sessionguid = '" +
               session + "' and a.actioncode in (" + codes + ") order by a.sessionactionid";
    };

    // The console's new key, signed as a console signs it.
    CConsoleSigner const signer;
    std::vector<unsigned char> const psk = signer.PublicKey();
    std::vector<unsigned char> const crypto = CConsoleSigner().PublicKey();
    std::string const date = "2026-12-28T03:00:00";
    std::vector<unsigned char> dated = crypto;
    std::uint64_t const seconds = 1798426800ULL; // the date, in seconds since 1970
    for (int i = 0; i < 8; ++i)
        dated.push_back(static_cast<unsigned char>(seconds >> (8 * i)));
    std::string const privateCrypto = qe::base64::Encode(std::vector<unsigned char>(56, 0x22)),
                      publicCrypto = qe::base64::Encode(crypto),
                      privateSign = qe::base64::Encode(std::vector<unsigned char>(56, 0x33)),
                      publicSign = qe::base64::Encode(psk), self = qe::base64::Encode(signer.Sign(psk)),
                      pck = qe::base64::Encode(signer.Sign(dated)), old = qe::base64::Encode(active.Sign(psk)),
                      comment = qe::base64::Encode(KeyUtf16("second key"));
    std::string const texts = privateCrypto + publicCrypto + privateSign + publicSign + date + self + pck + old + comment;
    std::string const newKey = "{c7000000-0000-4000-8000-0000000000e2}";
    std::wstring const addition =
        L"<ApplyCryptoKey>" + SessionSealedPassword(sessionKey, "Domain pass 1") + L"<CryptoKey action=\"add\" id=\"" +
        as_wstring(newKey) + L"\" sign=\"" + as_wstring(qe::base64::Encode(active.Sign(KeyUtf16(texts)))) +
        L"\"><PrivateCryptoKey>" + as_wstring(privateCrypto) + L"</PrivateCryptoKey><PublicCryptoKey>" +
        as_wstring(publicCrypto) + L"</PublicCryptoKey><PrivateSignatureKey>" + as_wstring(privateSign) +
        L"</PrivateSignatureKey><PublicSignatureKey>" + as_wstring(publicSign) + L"</PublicSignatureKey><Date>" +
        as_wstring(date) + L"</Date><PskSelfSign>" + as_wstring(self) + L"</PskSelfSign><PckNewSign>" +
        as_wstring(pck) + L"</PckNewSign><PskOldSign>" + as_wstring(old) + L"</PskOldSign><Comment>" +
        as_wstring(comment) + L"</Comment></CryptoKey></ApplyCryptoKey>";
    reply = post(L"ApplyCryptoKey", addition);
    ASSERT_EQ(L"ApplyCryptoKey.Response", ActionOf(reply)) << (reply ? as_string(reply->GetBody()) : "") << Logs();
    EXPECT_NE(std::wstring::npos, reply->GetBody().find(L"result=\"ok\"")) << as_string(reply->GetBody()) << Logs();
    EXPECT_EQ("630|630|0\n", ReadUntil([&] { return Sql(journal(console.session, "630, 631")); }, "630|630|0\n"))
        << Logs();
    std::string const keys = ldap("ldapsearch", "-LLL -o ldif-wrap=no -s base -b " +
                                                    halcyra_test::ShellWord("CN=CryptoKeys," + partition) +
                                                    " '(objectClass=*)' yrkActiveKeyId");
    EXPECT_NE(std::string::npos, keys.find("yrkActiveKeyId: " + newKey + "\n")) << keys;

    // The agent is told to fetch the new keys, the monitoring console that they changed.
    std::vector<halcyra_test::CPollingAgent::Received> const told = agent.WaitReceived(1);
    ASSERT_EQ(1u, told.size()) << agent.Failure() << Logs();
    EXPECT_EQ(L"ServerCommand", told[0].action);
    EXPECT_NE(std::wstring::npos, told[0].body.find(L"ChangeCryptoKey")) << as_string(told[0].body);
    bool noticed = false;
    // Every notice that came is looked at: several may come between two looks.
    for (std::size_t count = 1; count <= 8 && !noticed; ++count) {
        std::vector<halcyra_test::CPollingAgent::Received> const events = monitoring.WaitReceived(count);
        noticed = std::any_of(events.begin(), events.end(), [](halcyra_test::CPollingAgent::Received const& event) {
            return event.action == L"ZemConfigurationChanged" && event.body.find(L"CryptoKeys") != std::wstring::npos;
        });
        if (events.size() < count)
            break;
    }
    EXPECT_TRUE(noticed) << monitoring.Failure() << Logs();

    // The chain for the console, the new key first; nothing for the agent.
    reply = post(L"GetCryptoKeys", L"<GetCryptoKeys/>");
    ASSERT_EQ(L"GetCryptoKeys.Response", ActionOf(reply)) << (reply ? as_string(reply->GetBody()) : "") << Logs();
    {
        xml::pdocument listed;
        ASSERT_TRUE(listed.put_xml_text(reply->GetBody())) << as_string(reply->GetBody());
        EXPECT_EQ(as_wstring(newKey),
                  listed.get_node(L"/GetCryptoKeys.Response/CryptoKeys/CryptoKey[1]/@id").get_text().wstr());
        EXPECT_EQ(as_wstring(activeKey),
                  listed.get_node(L"/GetCryptoKeys.Response/CryptoKeys/CryptoKey[2]/@id").get_text().wstr());
    }
    SmartPtr<velix::messaging::IMessage> const refused =
        Send(agents[0], L"GetCryptoKeys", L"<GetCryptoKeys/>", false, failure);
    EXPECT_EQ(L"Exception", ActionOf(refused)) << failure << (refused ? as_string(refused->GetBody()) : "");

    // The seeded recovery key, in the answer's one attachment.
    reply = post(L"GetRecoveryKeys", L"<GetRecoveryKeys scale='all' bind='all' subSystem='FDE'/>");
    ASSERT_EQ(L"GetRecoveryKeys.Response", ActionOf(reply)) << (reply ? as_string(reply->GetBody()) : "") << Logs();
    ASSERT_EQ(1u, reply->GetAttachments().GetCount()) << as_string(reply->GetBody());
    {
        SmartPtr<velix::data::IFileReadStream> const file(reply->GetAttachments().GetAt(0).GetStream());
        ASSERT_TRUE(file);
        std::string const recovery = quornel_test::ReadFile(platform::HostPathFromWindows(file->GetFileName()));
        DropAttachmentFiles(*reply);
        xml::pdocument document;
        ASSERT_TRUE(document.put_xml_text(as_wstring(recovery, 65001))) << recovery;
        xml::pnodelist const ids = document >> xml::nodelist(L"/RecoveryKeys/RecoveryKey/@id");
        ASSERT_EQ(1, ids.length()) << recovery;
        EXPECT_EQ(L"RK-E2E", ids.item(0).get_text().wstr()) << recovery;
    }
    EXPECT_EQ("628|628|0\n", ReadUntil([&] { return Sql(journal(console.session, "628, 629")); }, "628|628|0\n"))
        << Logs();

    // ---- the agent's SES file, uploaded, listed and compared with itself.
    std::string const passportId = "5a1c0000-0000-4000-8000-00000000000b";
    std::wstring const ses = L"C:\\out\\ses.xml";
    fs::copy_file(std::string(HALCYRA_PASSPORT_DATA) + "/base.xml", platform::HostPathFromWindows(ses),
                  fs::copy_options::overwrite_existing);
    auto const passport = [&](std::wstring const& command, std::wstring const& parameters) {
        return L"<SoftwarePassport><Command>" + command + L"</Command><Parameters>" + parameters +
               L"</Parameters></SoftwarePassport>";
    };
    halcyra_test::CClientCodec::CAgentRequest upload = console;
    upload.body = passport(L"UploadSES", L"<Agents><Agent CSID=\"" + agents[0].sid +
                                             L"\" class=\"Service\" type=\"Vantorel\"><Reference>ses</Reference>"
                                             L"</Agent></Agents>");
    upload.files = {{L"ses", ses}};
    reply = m_codec.Post(m_fields.at("URL"), L"SoftwarePassport", m_folder + "/upload", failure, upload);
    ASSERT_EQ(L"SoftwarePassport.Response", ActionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "")
                                                            << Logs();
    EXPECT_NE(std::wstring::npos, reply->GetBody().find(L"responseCode=\"OK\"")) << as_string(reply->GetBody());
    reply = post(L"SoftwarePassport", passport(L"GetPassportsMeta", L""));
    ASSERT_EQ(L"SoftwarePassport.Response", ActionOf(reply)) << (reply ? as_string(reply->GetBody()) : "") << Logs();
    EXPECT_NE(std::wstring::npos, reply->GetBody().find(L"<UniqueId>" + as_wstring(passportId) + L"</UniqueId>"))
        << as_string(reply->GetBody());
    EXPECT_EQ(passportId + "\n", Sql("select p.swp_uid from dbo.swpassport p order by p.swp_uid"));
    EXPECT_EQ("609|609|0\n", ReadUntil([&] { return Sql(journal(console.session, "609, 610")); }, "609|609|0\n"))
        << Logs();
    EXPECT_TRUE(fs::is_directory(HostPath("C:\\Srv\\Passports\\") + "/" + passportId)) << HostPath("C:\\Srv\\Passports\\");

    reply = post(L"SoftwarePassport",
                 passport(L"GetDifference", L"<BaseUniqueId>" + as_wstring(passportId) +
                                                L"</BaseUniqueId><ComparisonUniqueId>" + as_wstring(passportId) +
                                                L"</ComparisonUniqueId>"));
    ASSERT_EQ(L"SoftwarePassport.Response", ActionOf(reply)) << (reply ? as_string(reply->GetBody()) : "") << Logs();
    ASSERT_EQ(1u, reply->GetAttachments().GetCount()) << as_string(reply->GetBody());
    {
        SmartPtr<velix::data::IFileReadStream> const file(reply->GetAttachments().GetAt(0).GetStream());
        ASSERT_TRUE(file);
        std::string const text = quornel_test::ReadFile(platform::HostPathFromWindows(file->GetFileName()));
        DropAttachmentFiles(*reply);
        xml::pdocument difference;
        ASSERT_TRUE(difference.put_xml_text(as_wstring(text, 65001))) << text;
        xml::pnodelist const states = difference >> xml::nodelist(L"//Software/SI/ST");
        EXPECT_EQ(4, states.length()) << text;
        for (LONG i = 0; i < states.length(); ++i)
            EXPECT_EQ(L"N", states.item(i).get_text().wstr()) << i;
    }
    agent.Stop();
    monitoring.Stop();
    StopAndExpectEveryProcessEnded();
}

// ---- The directory report plug-ins through the server.

// The plug-ins' seeder's directory as a server's reports read it: the
// identifiers and the product's computer objects below the security
// domain's partition, where the server points its report plug-ins (less the
// unit of many identifiers that only the layer's paging tests read); and,
// below the domain, each of those computers' account with its SID and DNS
// name, by which the lock report names a computer of the product's objects.
std::string DirectoryReportsLdif(std::string const& seeded)
{
    std::string out;
    std::string accounts = "dn: OU=LusmereWs,dc=alpha,dc=test\nobjectClass: organizationalUnit\nou: LusmereWs\n\n";
    std::istringstream in(seeded + "\n\n");
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            lines.push_back(line);
            continue;
        }
        if (lines.empty())
            continue;
        std::string text;
        for (std::string const& l : lines)
            text += l + "\n";
        if (text.find("OU=FerovinMany,") == std::string::npos) {
            out += text + "\n";
            if (std::find(lines.begin(), lines.end(), "objectClass: computer") != lines.end()) {
                std::string cn, account;
                for (std::string const& l : lines) {
                    if (l.rfind("cn: ", 0) == 0)
                        cn = l.substr(4);
                    if (l.rfind("dNSHostName: ", 0) == 0 || l.rfind("objectSid:: ", 0) == 0)
                        account += l + "\n";
                }
                accounts += "dn: CN=" + cn + ",OU=LusmereWs,dc=alpha,dc=test\nobjectClass: computer\ncn: " + cn + "\n" +
                            account + "\n";
            }
        }
        lines.clear();
    }
    return out + accounts;
}

// A plug-in's report as the plug-ins' own tests compare it: blank text
// dropped, in canonical form, each Error's Description "*" (its text is the
// machine's). From a merged report, the report of its one source.
std::string CanonicalPluginReport(std::string const& file, bool merged)
{
    int status = 0;
    std::string const source = merged ? "xmllint --xpath '/MergedReport/Source/Report' " + quornel_test::Quoted(file)
                                      : "cat " + quornel_test::Quoted(file);
    std::string out = quornel_test::Run(source + " | xmllint --noblanks - | xmllint --c14n - 2>&1", status);
    std::string const open = "<Description>";
    for (std::size_t at = out.find(open); at != std::string::npos; at = out.find(open, at + open.size())) {
        std::size_t const text = at + open.size();
        std::size_t const end = out.find('<', text);
        if (end == std::string::npos)
            break;
        out.replace(text, end - text, "*");
    }
    return out + "\nstatus " + std::to_string(status);
}

// The local time zone TZ names while it lives, in this process and in the
// processes it starts.
class CScopedTimeZone {
public:
    explicit CScopedTimeZone(std::string const& zone)
    {
        if (char const* const previous = ::getenv("TZ"))
            m_previous = previous;
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }
    ~CScopedTimeZone()
    {
        if (m_previous)
            ::setenv("TZ", m_previous->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    CScopedTimeZone(CScopedTimeZone const&) = delete;
    CScopedTimeZone& operator=(CScopedTimeZone const&) = delete;

private:
    std::optional<std::string> m_previous;
};

// The directory, standing for the domain's controller as well, holds what
// the report plug-ins' seeder wrote (DirectoryReportsLdif); the users its
// identifiers name are accounts of the joined domain, and the server runs
// three hours east of UTC, in English. With no "ReportLibraries" on the
// machine, a console of the administrators builds Ferovin's and Lusmere's
// reports of the seeder's cases through "BuildReport": the server's part of
// each merged report equals the seeder's report after c14n. A Ferovin build
// held at the directory is aborted through "AbortReport": its part is
// "Abort". Each is journaled 280 and 282, the abort 290. A request whose
// format settings the plug-in cannot copy into its report (a FormatSettings
// inside FormatSettings ends the copy's capture early) still gives the
// report, and the plug-in's writer puts its error into the event log: one
// "Vantorel" error 0xE6000007 from servicehost naming the writer's
// operation. The temporary folder is empty afterwards.
TEST_F(FullServer, DirectoryReportsRunThroughTheServer)
{
    platform::ScopedMachineRoot const consoleRoot;
    constexpr int kUtcOffsetHours = 3;
    CScopedTimeZone const zone("XYZ-" + std::to_string(kUtcOffsetHours));
    ASSERT_NO_FATAL_FAILURE(Start(" --caller S-1-5-18 --console-sddl 'O:BAG:BAD:(A;;0x7F;;;BA)' --domain-controller"));
    ASSERT_NO_FATAL_FAILURE(ExpectEveryStartLine());
    std::string const server = m_fields.at("COMPUTER_SID");
    std::string const domain = server.substr(0, server.rfind('-'));
    std::string const partition = "DC={d0000000-0000-4000-8000-0000000000f1},DC=Vantorel-GC";

    std::string const seeded = m_folder + "/plugins";
    fs::create_directories(seeded);
    int status = 0;
    std::string output = quornel_test::Run(
        quornel_test::Python() + " " + quornel_test::Quoted(VELIX_REPORTS_PLUGIN_SEEDER) + " " +
            quornel_test::Quoted(seeded) + " " + domain + " " + halcyra_test::ShellWord(partition) + " alpha.test ALPHA " +
            std::to_string(kUtcOffsetHours) + " dirsrv.full.test 389 2>&1",
        status);
    ASSERT_EQ(0, status) << output;
    quornel_test::WriteFile(m_folder + "/plugins.ldif",
                            DirectoryReportsLdif(quornel_test::ReadFile(seeded + "/plugins.ldif")));
    output = quornel_test::Run("ldapadd -x -H " + m_fields.at("LDAP") + " -D cn=admin,cn=fixture -y " +
                                   quornel_test::Quoted(m_root + "/ldap/admin.pw") + " -f " +
                                   quornel_test::Quoted(m_folder + "/plugins.ldif") + " 2>&1",
                               status);
    ASSERT_EQ(0, status) << output;
    std::string const prepare = (fs::path(SERVICEHOST_PROGRAM).parent_path() / "full_server_prepare").string();
    for (auto const& [name, rid] : {std::pair{"alice", 1101}, {"bob", 1102}, {"carol", 1103}}) {
        output = quornel_test::Run("VELIX_ROOT=" + quornel_test::Quoted(m_root + "/machine") + " " +
                                       quornel_test::Quoted(prepare) + " account " + name + " --rid " +
                                       std::to_string(rid) + " 2>&1",
                                   status);
        ASSERT_EQ(0, status) << output;
    }
    // The plug-ins trace every level into their own files from their load
    // on, beside the server's trace.
    OnServerMachine([] {
        auto const text = [](wchar_t const* key, wchar_t const* name, std::wstring const& value) {
            std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(value);
            bytes.insert(bytes.end(), {0, 0});
            EXPECT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, bytes.data(),
                                                     static_cast<DWORD>(bytes.size())));
        };
        text(L"SOFTWARE\\Brelmont\\Vantorel", L"ProductLocale", L"en-US");
        for (std::wstring const source : {L"Ferovin", L"Lusmere"}) {
            std::wstring const key = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace\\" + source;
            for (auto const& [name, mask] : {std::pair{L"EnableMask", 0xFFu}, {L"ParamsMask", 0x101u}}) {
                DWORD const value = mask;
                EXPECT_EQ(ERROR_SUCCESS,
                          RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_DWORD, &value, sizeof value));
            }
        }
    });
    ASSERT_NO_FATAL_FAILURE(CallAsAdministrator({domain + "-513"}));

    std::string failure;
    halcyra_test::CClientCodec::CAgentRequest console;
    console.senderClass = L"Console";
    console.senderType = L"TamselMonitoring";
    console.computer = L"CONSOLE-14";
    console.sid = L"{C0C0C0C0-0000-4000-8000-000000000157}";
    console.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/></OpenSession>";
    SmartPtr<velix::messaging::IMessage> const opened =
        m_codec.Post(m_fields.at("URL"), L"OpenSession", m_folder + "/console", failure, console);
    ASSERT_EQ(L"OpenSession.Response", ActionOf(opened))
        << failure << (opened ? as_string(opened->GetBody()) : "") << Logs();

    fs::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    // The request of a server report; the merged report that comes back,
    // with its files dropped, or empty.
    auto const request = [&](std::string const& label, std::string const& text) {
        std::wstring const path = L"C:\\out\\" + as_wstring(label) + L".xml";
        quornel_test::WriteFile(platform::HostPathFromWindows(path), text);
        halcyra_test::CClientCodec::CAgentRequest build = console;
        build.body = L"<BuildReport><Reference>req</Reference><FormatSettings><Format/></FormatSettings></BuildReport>";
        build.files = {{L"req", path}};
        build.taskId = qe::CGuid().toString();
        return build;
    };
    auto const merged = [&](SmartPtr<velix::messaging::IMessage> const& built, std::string const& why) {
        EXPECT_EQ(L"BuildReport.Response", ActionOf(built)) << why << (built ? as_string(built->GetBody()) : "") << Logs();
        if (ActionOf(built) != L"BuildReport.Response" || built->GetAttachments().GetCount() != 1)
            return std::string();
        SmartPtr<velix::data::IFileReadStream> const file(built->GetAttachments().GetAt(0).GetStream());
        std::string const text = file ? quornel_test::ReadFile(platform::HostPathFromWindows(file->GetFileName())) : "";
        DropAttachmentFiles(*built);
        return text;
    };
    auto const build = [&](std::string const& label, std::string const& text) {
        std::string why;
        return merged(m_codec.Post(m_fields.at("URL"), L"BuildReport", m_folder + "/" + label, why, request(label, text)),
                      why);
    };

    // The seeder's requests name the server's own directory, as the
    // server's element after theirs does: whichever of the two a plug-in
    // reads, it reads the same directory. With a server named Lusmere names
    // the computers through the domain's controller: its cases are those
    // whose reports hold so.
    for (char const* name : {"ferovin_all", "ferovin_ibutton_password", "ferovin_floppy_keys", "ferovin_quister_named",
                             "ferovin_none", "ferovin_mixed", "ferovin_doctype", "ferovin_lower_all",
                             "lusmere_own_server", "lusmere_only_registration"}) {
        SCOPED_TRACE(name);
        std::string const report = build(name, quornel_test::ReadFile(seeded + "/request_" + name + ".xml"));
        EXPECT_NE(std::string::npos, report.find("server=\"true\"")) << report;
        EXPECT_NE(std::string::npos, report.find("responseCode=\"OK\"")) << report;
        quornel_test::WriteFile(m_folder + "/merged.xml", report);
        std::string const got = CanonicalPluginReport(m_folder + "/merged.xml", true);
        EXPECT_NE(std::string::npos, got.find("</Body></Report>\nstatus 0")) << got;
        EXPECT_EQ(CanonicalPluginReport(seeded + "/expect_" + name + ".xml", false), got) << report;
    }

    // A build that waits for the directory, which answers nothing until the
    // console has aborted it.
    {
        pid_t const directory = static_cast<pid_t>(std::stol(m_fields.at("LDAP_PID")));
        std::string const trace = HostPath("C:\\traces\\Ferovin.log");
        std::size_t const traced = quornel_test::ReadFile(trace).size();
        halcyra_test::CClientCodec::CAgentRequest const held =
            request("ferovin_aborted", quornel_test::ReadFile(seeded + "/request_ferovin_all.xml"));
        ASSERT_EQ(0, ::kill(directory, SIGSTOP));
        SmartPtr<velix::messaging::IMessage> built;
        std::string buildFailure;
        std::thread building(
            [&] { built = m_codec.Post(m_fields.at("URL"), L"BuildReport", m_folder + "/held", buildFailure, held); });
        bool waiting = false;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!waiting && std::chrono::steady_clock::now() < deadline) {
            waiting = quornel_test::ReadFile(trace).find("Try open session to", traced) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // between polls, not a wait for an outcome
        }
        halcyra_test::CClientCodec::CAgentRequest abort = console;
        abort.body = L"<AbortReport/>";
        SmartPtr<velix::messaging::IMessage> const aborted =
            m_codec.Post(m_fields.at("URL"), L"AbortReport", m_folder + "/abort", failure, abort);
        building.join();
        ::kill(directory, SIGCONT);
        EXPECT_TRUE(waiting) << quornel_test::ReadFile(trace).substr(traced);
        EXPECT_EQ(L"AbortReport.Response", ActionOf(aborted))
            << failure << (aborted ? as_string(aborted->GetBody()) : "") << Logs();
        std::string const report = merged(built, buildFailure);
        EXPECT_NE(std::string::npos, report.find("responseCode=\"Abort\"")) << report;
        EXPECT_EQ(std::string::npos, report.find("<Report")) << report;
    }

    // Format settings the plug-in cannot copy into its report.
    std::string const events = HostPath("C:\\Windows\\System32\\winevt\\Logs\\Application.journal");
    auto const writerErrors = [&] {
        std::vector<std::string> found;
        std::istringstream in(quornel_test::ReadFile(events));
        for (std::string line; std::getline(in, line);)
            if (line.find("\tVantorel\tError\t0\t0xE6000007\t") != std::string::npos)
                found.push_back(line);
        return found;
    };
    EXPECT_EQ(0u, writerErrors().size());
    {
        std::string text = quornel_test::ReadFile(seeded + "/request_ferovin_all.xml");
        std::string const root = "<UsersElidInfo version=\"1.0\">";
        ASSERT_NE(std::string::npos, text.find(root)) << text;
        text.insert(text.find(root) + root.size(), "<FormatSettings><FormatSettings/><Page/></FormatSettings>");
        std::string const report = build("ferovin_settings", text);
        EXPECT_NE(std::string::npos, report.find("responseCode=\"OK\"")) << report;
        EXPECT_NE(std::string::npos, report.find("<DomainUsers")) << report;
    }
    std::vector<std::string> const written = writerErrors();
    ASSERT_EQ(1u, written.size()) << quornel_test::ReadFile(events);
    {
        // time, source, type, category, id, user, strings, data
        std::vector<std::string> fields;
        std::istringstream in(written[0]);
        for (std::string field; std::getline(in, field, '\t');)
            fields.push_back(field);
        ASSERT_EQ(8u, fields.size()) << written[0];
        EXPECT_EQ(0u, fields[6].rfind("3|", 0)) << written[0];
        EXPECT_NE(std::string::npos, fields[6].find("servicehost|")) << written[0];
        std::string data;
        for (std::size_t at = 0; at + 1 < fields[7].size(); at += 2)
            data.push_back(static_cast<char>(std::stoi(fields[7].substr(at, 2), nullptr, 16)));
        EXPECT_NE(std::string::npos, data.find("WriteElementToContent")) << written[0];
    }

    std::string const journal = "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode from "
                                "dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = "
                                "a.clientsessionid where s.sessionguid = '" + std::string(console.session) +
                                "' and a.actioncode between 280 and 299 order by a.sessionactionid";
    std::string expected;
    for (int i = 0; i < 10; ++i)
        expected += "280|850|0\n282|852|0\n";
    expected += "280|850|0\n290|854|0\n282|852|0\n280|850|0\n282|852|0\n";
    EXPECT_EQ(expected, ReadUntil([&] { return Sql(journal); }, expected)) << Logs();
    std::string const temp = HostPath("C:\\Srv\\Temp\\");
    auto const cleared = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::is_empty(temp) && std::chrono::steady_clock::now() < cleared)
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // between polls, not a wait for an outcome
    EXPECT_TRUE(fs::is_empty(temp)) << Logs();
    StopAndExpectEveryProcessEnded();
}

} // namespace
