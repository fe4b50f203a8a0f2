// The whole server as scripts/full-server starts it: servicehost with the
// server module on a private PostgreSQL holding the system's schema and a
// private slapd holding this computer as the server's record. The start
// lines come in order in the trace file up to the full initialisation, also
// when the directory is away at start and comes back; stop ends every process the script
// started and removes its folder.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_codec.h"
#include "full_server_script.h"
#include "ko/exceptions.h"
#include "outside_tools.h"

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
