// Two whole servers on one host as scripts/full-server starts them, each with
// its own PostgreSQL, slapd and machine root: a child below its parent, both
// in both directories, reaching each other over HTTPS on loopback through
// their connect maps, in one Kerberos realm: each authenticates as its
// computer account. The child opens its session with the parent's web
// extension, the parent journals it and sends its request down the child's
// upstream listener, the link goes when the parent's servicehost stops and
// comes back when it starts again, and the failed attempts meanwhile are
// journaled in the child's database once per distinct error. A notice of
// the child's changed configuration makes the parent pull the child's
// hierarchy and tell its monitoring consoles.
//
// Two servers of separate hierarchies joined by a gateway: the one that adds
// it hands out the gateway file, the other is set up from it, and the
// first one's synchronised copies reach the second one's model through its
// gate until the gateway is deleted.
//
// The servers are the build's own programs: under ThreadSanitizer the link's
// threads on both sides (watchdog, upstream listener, packet layers, fronts)
// run instrumented, so this runs in that build too.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_codec.h"
#include "full_server_agent.h"
#include "full_server_script.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/machine_root.h"
#include "platform/scoped_machine_root.h"
#include "outside_tools.h"
#include "platform/host_path.h"
#include "qe/base64.h"
#include "qe/guid.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "yarrick/endpoint_map.h"

namespace {

namespace fs = std::filesystem;
using halcyra_test::Alive;
using halcyra_test::Fields;
using halcyra_test::ShellWord;

constexpr char kOpened[] = "[Halcyra::CHalcyra::Connect] Session with the upstream server opened";
constexpr char kClosed[] = "[Halcyra::CHalcyra::Connect] Session with the upstream server closed";
constexpr char kFailed[] = "[Halcyra::CHalcyra::Connect] Failed to open a session with an upstream server";
constexpr char kChildRid[] = "1001";

std::vector<std::string> NonEmptyLines(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > at) {
            lines.push_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    return lines;
}

std::size_t Occurrences(std::string const& text, std::string const& what, std::size_t from = 0)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

struct Server {
    std::string root;
    std::map<std::string, std::string> fields;

    std::string Trace() const { return quornel_test::ReadFile(fields.at("TRACE")); }
    std::string Sid() const { return fields.at("COMPUTER_SID"); }
    // One query on the server's database; its rows without decoration.
    std::string Sql(std::string const& query) const
    {
        int status = 0;
        std::string const out = quornel_test::Run(
            quornel_test::Quoted(fields.at("PSQL")) + " -X -A -t -q -h " + quornel_test::Quoted(root + "/pg") +
                " -p 5432 -U postgres -d " + fields.at("DATABASE") + " -c " + ShellWord(query) + " 2>&1",
            status);
        EXPECT_EQ(0, status) << out;
        return out;
    }
};

class LinkedServers : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/lsrv.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        // Under root the database and directory servers run as nobody, who
        // must pass through to their folders.
        fs::permissions(m_folder, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        m_parent.root = m_folder + "/p";
        m_child.root = m_folder + "/c";
        // Their domain's realm: each server's key, each computer's keytab.
        m_kdc = m_folder + "/kdc";
        int status = 0;
        std::string const out = quornel_test::Run(
            Kdc("start " + m_kdc + " --realm ALPHA.TEST --service srvp.alpha.test --service srvc.alpha.test "
                "--computer SRVP --computer SRVC --computer PC1 --owner " + std::to_string(::getpid())) + " 2>&1",
            status);
        ASSERT_EQ(0, status) << out;
    }
    void TearDown() override
    {
        int status = 0;
        quornel_test::Run(Script("stop " + m_child.root) + " 2>&1", status);
        quornel_test::Run(Script("stop " + m_parent.root) + " 2>&1", status);
        quornel_test::Run(Kdc("remove " + m_kdc) + " 2>&1", status);
        fs::remove_all(m_folder);
    }

    static std::string Script(std::string const& arguments)
    {
        return quornel_test::Quoted(VELIX_FULL_SERVER_SCRIPT) + " " + arguments;
    }
    static std::string Kdc(std::string const& arguments)
    {
        return quornel_test::Quoted((fs::path(VELIX_FULL_SERVER_SCRIPT).parent_path() / "krb5-kdc").string()) + " " +
               arguments;
    }
    static std::string Bin() { return fs::path(SERVICEHOST_PROGRAM).parent_path().string(); }

    // Runs the script's start for the server; its KEY=VALUE lines into its fields.
    void Start(Server& server, std::string const& options)
    {
        int status = 0;
        std::string const output = quornel_test::Run(
            Script("start " + server.root + " --bin " + Bin() + " --poll 1 " + options) + " 2>&1", status);
        ASSERT_EQ(0, status) << output;
        server.fields = Fields(output);
        for (char const* key : {"PID", "TRACE", "DATABASE", "PSQL", "COMPUTER_SID", "HOST", "PORT"}) {
            ASSERT_FALSE(server.fields[key].empty()) << key << "\n" << output;
        }
        ASSERT_TRUE(Alive(server.fields["PID"])) << output;
    }

    void Run(std::string const& arguments)
    {
        int status = 0;
        std::string const output = quornel_test::Run(Script(arguments) + " 2>&1", status);
        ASSERT_EQ(0, status) << arguments << "\n" << output;
    }

    std::string Logs() const
    {
        std::string logs;
        for (Server const* server : {&m_child, &m_parent}) {
            logs += "\n--- " + server->root + " servicehost:\n" + quornel_test::ReadFile(server->root + "/servicehost.err");
            if (server->fields.count("TRACE")) {
                logs += "\n--- trace:\n" + server->Trace();
            }
            // Which answer the web extension gave a failed request: an unknown
            // session, another caller, a stopping server.
            if (server->fields.count("WEB_TRACE")) {
                logs += "\n--- web extension:\n" + quornel_test::ReadFile(server->fields.at("WEB_TRACE"));
            }
        }
        return logs;
    }

    // Polls while the child runs; a sanitised server takes its time: two
    // minutes at most.
    bool WaitFor(std::function<bool()> const& done) const
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || !Alive(m_child.fields.at("PID"))) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    bool WaitTraced(Server const& server, std::string const& text, std::size_t count, std::size_t from = 0) const
    {
        return WaitFor([&] { return Occurrences(server.Trace(), text, from) >= count; });
    }

    // The session GUIDs of the child's openings the parent received, in order.
    std::vector<std::string> OpeningsAtParent() const
    {
        std::string const opening = "The message received. Action: OpenSession. Session:";
        std::string const from = ".\nFrom: class-Server, type-Vantorel, sid-" + m_child.Sid() + ".";
        std::string const trace = m_parent.Trace();
        std::vector<std::string> sessions;
        for (std::size_t at = trace.find(opening); at != std::string::npos; at = trace.find(opening, at + 1)) {
            std::size_t const begin = at + opening.size();
            std::size_t const end = trace.find('.', begin);
            if (end != std::string::npos && trace.compare(end, from.size(), from) == 0) {
                sessions.push_back(trace.substr(begin, end - begin));
            }
        }
        return sessions;
    }
    // The parent's journal of a session: "user SID|open" or "user SID|closed".
    std::string ParentSession(std::string const& guid) const
    {
        std::string const row = m_parent.Sql(
            "select usid || '|' || case when dateend is null then 'open' else 'closed' end "
            "from dbo.clientsession where sessionguid = '" + guid + "'");
        return row.substr(0, row.find('\n'));
    }
    // The child's records of failed parent links, each as
    // "event|template|result" and its parameters, tab-separated.
    std::vector<std::string> LinkErrors() const
    {
        return NonEmptyLines(m_child.Sql(
            "select actioncode || '|' || templatecode || '|' || resultcode || E'\\t' || "
            "array_to_string(xpath('/ps/p/@v', actionparameters::xml)::text[], E'\\t') "
            "from dbo.sessionaction where actioncode = 40 order by sessionactionid"));
    }
    // Each record names the parent as the child knows it, then the
    // attempt's session GUID and the error text.
    void ExpectLinkErrorRecords(std::vector<std::string> const& records) const
    {
        std::string const prefix = "40|840|1\t" + m_parent.fields.at("HOST") + "\t" + m_parent.Sid() + "\t";
        std::string previous;
        for (std::string const& record : records) {
            ASSERT_EQ(0u, record.rfind(prefix, 0)) << record;
            std::size_t const text = record.find('\t', prefix.size());
            ASSERT_EQ(prefix.size() + 36, text) << record;
            std::string const error = record.substr(text + 1);
            EXPECT_FALSE(error.empty()) << record;
            EXPECT_NE(previous, error) << "the same error twice in a row";
            previous = error;
        }
    }

    std::string m_folder;
    std::string m_kdc;
    Server m_parent;
    Server m_child;
};

TEST_F(LinkedServers, TheChildLinksToItsParentIsAskedThroughItAndRelinksAfterAnOutage)
{
    // The domain's key goes into each hierarchy document: without it the
    // parent's pull of the child's hierarchy fails.
    ASSERT_NO_FATAL_FAILURE(
        Start(m_parent, std::string("--name SRVP --child SRVC ") + kChildRid + " --kdc " + m_kdc + " --crypto-key"));
    ASSERT_NO_FATAL_FAILURE(Start(m_child, std::string("--name SRVC --computer-rid ") + kChildRid + " --parent " +
                                               m_parent.root + " --kdc " + m_kdc + " --crypto-key"));
    // Two computers of one domain.
    std::string const parentSid = m_parent.Sid();
    EXPECT_EQ(parentSid.substr(0, parentSid.rfind('-') + 1) + kChildRid, m_child.Sid());
    EXPECT_NE(parentSid, m_child.Sid());

    // The parent's front lets in no caller without credentials.
    {
        int status = 0;
        std::string const code = quornel_test::Run(
            "curl -k -s -o /dev/null -w '%{http_code}' --data-binary x " + m_parent.fields.at("URL") + " 2>&1", status);
        EXPECT_EQ("401", code);
    }
    // Linked: the child's session is the parent's journal's, opened as the
    // child's computer account (authenticated by its ticket) and still open.
    ASSERT_TRUE(WaitTraced(m_child, kOpened, 1)) << Logs();
    ASSERT_TRUE(WaitFor([&] { return !OpeningsAtParent().empty(); })) << Logs();
    EXPECT_NE(std::string::npos,
              m_child.Trace().find("[Halcyra::CHalcyra::ClientSessionWatchDog] Parent server: *****"));
    std::string const first = OpeningsAtParent().front();
    ASSERT_EQ(36u, first.size()) << first;
    EXPECT_EQ(m_child.Sid() + "|open", ParentSession(first)) << Logs();

    // The parent asks the child for its hierarchy on that session, down the
    // child's upstream listener; the child's answer ends the parent's send
    // (a failed send would be traced by the sending step).
    std::string const asked = "The message received. Action: GetZemHierarchy. Session:" + first +
                              ".\nFrom: class-Server, type-Vantorel, sid-" + parentSid + ".";
    ASSERT_TRUE(WaitFor([&] { return m_child.Trace().find(asked) != std::string::npos; })) << Logs();
    ASSERT_TRUE(WaitFor([&] {
        return m_parent.Trace().find("command OpenSession successfully executed") != std::string::npos;
    })) << Logs();
    EXPECT_EQ(std::string::npos, m_parent.Trace().find("[VelixServer::CSendMessage2ChildClientActivity::Execute]"))
        << Logs();
    EXPECT_EQ(0u, Occurrences(m_child.Trace(), kFailed)) << Logs();
    EXPECT_TRUE(LinkErrors().empty());

    // The parent's servicehost stops: the child sees the connection go and
    // closes its side. Every attempt once the process is gone fails alike:
    // three of them leave one record.
    ASSERT_NO_FATAL_FAILURE(Run("server-down " + m_parent.root));
    std::size_t const down = m_child.Trace().size();
    ASSERT_TRUE(WaitTraced(m_child, kClosed, 1)) << Logs();
    ASSERT_TRUE(WaitTraced(m_child, kFailed, 3, down)) << Logs();
    std::vector<std::string> records = LinkErrors();
    ASSERT_FALSE(records.empty()) << Logs();
    ExpectLinkErrorRecords(records);
    EXPECT_NE(std::string::npos, records.back().find("12029")) << records.back();
    EXPECT_EQ(1u, Occurrences(m_child.Sql("select actionparameters from dbo.sessionaction where actioncode = 40"),
                              "12029"));

    // Back on the same port: a new session, journaled by the parent.
    ASSERT_NO_FATAL_FAILURE(Run("server-up " + m_parent.root));
    ASSERT_TRUE(WaitTraced(m_child, kOpened, 2)) << Logs();
    ASSERT_TRUE(WaitFor([&] { return OpeningsAtParent().size() >= 2; })) << Logs();
    std::vector<std::string> const openings = OpeningsAtParent();
    std::string const second = openings.back();
    EXPECT_NE(first, second);
    EXPECT_EQ(m_child.Sid() + "|open", ParentSession(second)) << Logs();
    EXPECT_TRUE(Alive(m_child.fields["PID"]));

    // The parent goes for good: the child's second session ends, it keeps
    // trying, and its journal still holds no error twice in a row.
    ASSERT_NO_FATAL_FAILURE(Run("stop " + m_parent.root));
    std::size_t const gone = m_child.Trace().size();
    ASSERT_TRUE(WaitTraced(m_child, kClosed, 2)) << Logs();
    ASSERT_TRUE(WaitTraced(m_child, kFailed, 3, gone)) << Logs();
    records = LinkErrors();
    ExpectLinkErrorRecords(records);
    EXPECT_NE(std::string::npos, records.back().find("12029")) << records.back();
    EXPECT_LE(records.size(), Occurrences(m_child.Trace(), kFailed));
    EXPECT_TRUE(Alive(m_child.fields["PID"]));
}

// A child's configuration notice at its parent, sent on the child's own
// session as the child's computer account: the parent answers it, and only
// when it names the hierarchy pulls the child's hierarchy (the real child
// answers and journals the read) and tells its monitoring consoles, whose
// long poll brings the notice as the child worded it.
TEST_F(LinkedServers, HierarchyNoticesAndChildConfiguration)
{
    // The domain's key goes into each hierarchy document.
    ASSERT_NO_FATAL_FAILURE(
        Start(m_parent, std::string("--name SRVP --child SRVC ") + kChildRid + " --kdc " + m_kdc + " --crypto-key"));
    ASSERT_NO_FATAL_FAILURE(Start(m_child, std::string("--name SRVC --computer-rid ") + kChildRid + " --parent " +
                                               m_parent.root + " --kdc " + m_kdc + " --crypto-key"));
    ASSERT_TRUE(WaitFor([&] { return !OpeningsAtParent().empty(); })) << Logs();
    std::string const session = OpeningsAtParent().back();
    // The link's own pull of the hierarchy is done before the notices come.
    std::string const pulled = "The message received. Action: GetZemHierarchy. Session:" + session + ".";
    ASSERT_TRUE(WaitTraced(m_child, pulled, 1)) << Logs();
    ASSERT_TRUE(WaitFor([&] {
        return m_parent.Trace().find("command OpenSession successfully executed") != std::string::npos;
    })) << Logs();
    // So is the request of the child's configuration that the opening asked
    // for, with the load before it: their notices go out before any console
    // of this test is there to hear them.
    ASSERT_TRUE(WaitFor([&] {
        return m_parent.Trace().find("command ZEM\\InternalCommand\\LoadChildConfiguration ") != std::string::npos;
    })) << Logs();

    // Every request below authenticates as the child's computer, with a
    // ticket for the parent's front under its DNS name.
    std::string const ccache = m_folder + "/ccache";
    ASSERT_EQ(0, ::setenv("KRB5_CONFIG", (m_kdc + "/krb5.conf").c_str(), 1));
    ASSERT_EQ(0, ::setenv("KRB5CCNAME", ("FILE:" + ccache).c_str(), 1));
    {
        int status = 0;
        std::string const out = quornel_test::Run(
            "kinit -k -t " + quornel_test::Quoted(m_kdc + "/computer-SRVC.keytab") + " 'SRVC$' 2>&1", status);
        ASSERT_EQ(0, status) << out;
    }
    std::string const host = m_parent.fields.at("HOST");
    std::string const port = m_parent.fields.at("PORT");
    std::string const url = "https://" + host + ":" + port + "/Peltro/Peltro.dll";
    std::string const kerberos = "--negotiate -u : --resolve " + host + ":" + port + ":127.0.0.1";
    halcyra_test::CClientCodec codec;
    auto const actionOf = [](SmartPtr<velix::messaging::IMessage> const& message) {
        return message ? message->GetHeaders()->GetWellKnownHeaders().GetAction() : std::wstring();
    };

    // A monitoring console of the parent on a session of its own.
    halcyra_test::CClientCodec::CAgentRequest monitor;
    monitor.session = qe::CGuid();
    monitor.senderClass = L"Console";
    monitor.senderType = L"TamselMonitoring";
    monitor.computer = L"CONSOLE-11";
    monitor.sid = L"{C0C0C0C0-0000-4000-8000-000000000160}";
    monitor.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/></OpenSession>";
    std::string failure;
    SmartPtr<velix::messaging::IMessage> reply =
        codec.Post(url, L"OpenSession", m_folder + "/monitor", failure, monitor, kerberos);
    ASSERT_EQ(L"OpenSession.Response", actionOf(reply))
        << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    // Journaled by the parent as opened by the account it authenticated.
    EXPECT_EQ(m_child.Sid() + "|open", ParentSession(std::string(monitor.session))) << Logs();

    // The child's notices, on the session the parent holds for it.
    halcyra_test::CClientCodec::CAgentRequest child;
    child.session = qe::CGuid(session);
    child.senderClass = L"Server";
    child.computer = L"SRVC";
    child.sid = as_wstring(m_child.Sid());
    auto const notify = [&](std::wstring const& body) {
        child.body = body;
        SmartPtr<velix::messaging::IMessage> const answer =
            codec.Post(url, L"ZemConfigurationChanged", m_folder + "/child", failure, child, kerberos);
        EXPECT_EQ(L"ZemConfigurationChanged.Response", actionOf(answer))
            << failure << (answer ? as_string(answer->GetBody()) : "") << Logs();
    };
    std::size_t const parentTrace = m_parent.Trace().size();
    std::size_t const childTrace = m_child.Trace().size();

    // Without a Hierarchy element: answered, nothing pulled, no console told.
    notify(L"<ZemConfigurationChanged reason=\"Plain\" localChanged=\"true\"><Properties/></ZemConfigurationChanged>");
    // With one: the child is asked for its hierarchy before the consoles hear.
    std::wstring const named =
        L"<ZemConfigurationChanged reason=\"ApplyZemConfiguration\"><Hierarchy/></ZemConfigurationChanged>";
    notify(named);
    ASSERT_TRUE(WaitTraced(m_child, pulled, 2)) << Logs();

    // The monitor's long poll: the first configuration notice it is given is
    // the second.
    SmartPtr<velix::messaging::IMessage> told;
    {
        std::string const name = m_folder + "/poll";
        std::string const client = quornel_test::Python() + " " + quornel_test::Quoted(VELIX_KWB_SERVER_CLIENT);
        int status = 0;
        for (int polls = 0; polls < 20 && !told; ++polls) {
            quornel_test::WriteFile(name + ".body", "");
            std::string out = quornel_test::Run(client + " request 0 " + std::string(monitor.session) + " " +
                                                    std::string(qe::CGuid()) + " " + name + ".body " + name +
                                                    ".packet 2>&1",
                                                status);
            ASSERT_EQ(0, status) << out;
            out = quornel_test::Run("curl -k --http1.1 -s -S --max-time 120 " + kerberos + " --data-binary @" + name +
                                        ".packet -o " + name + ".answer -w '%{http_code}' " + url + " 2>&1",
                                    status);
            ASSERT_EQ("200", out) << Logs();
            out = quornel_test::Run(client + " answer " + name + ".answer " + name + ".reply 2>&1", status);
            ASSERT_EQ(0, status) << out;
            // One event in the packet, or several when they were queued
            // before the poll came (a multi-event); an empty answer of a poll
            // that held long enough is polled again, and so is another kind
            // of notice (the database state's server object comes to
            // monitors too).
            std::vector<std::string> bodies;
            if (out.rfind("1 15 ", 0) == 0) {
                bodies.push_back(name + ".reply");
            } else if (out.rfind("9 15 ", 0) == 0) {
                int const parts = std::stoi(out.substr(out.find_last_of(' ') + 1));
                for (int i = 0; i < parts; ++i)
                    bodies.push_back(name + ".reply." + std::to_string(i));
            }
            for (std::string const& file : bodies) {
                SmartPtr<velix::messaging::IMessage> const event = codec.Decode(quornel_test::ReadFile(file));
                if (!told && event && actionOf(event) == L"ZemConfigurationChanged")
                    told = event;
            }
        }
    }
    ASSERT_TRUE(told) << Logs();
    // The notice without the element pulled nothing.
    EXPECT_EQ(2u, Occurrences(m_child.Trace(), pulled)) << Logs();
    EXPECT_EQ(L"ZemConfigurationChanged", actionOf(told));
    std::string const body = as_string(told->GetBody());
    EXPECT_NE(std::string::npos, body.find("reason=\"ApplyZemConfiguration\"")) << body;
    EXPECT_NE(std::string::npos, body.find("<Hierarchy")) << body;

    // The child answered with its hierarchy and the parent applied it, each
    // without a failure.
    EXPECT_EQ(std::string::npos, m_child.Trace().find("[VelixServer::CGetZemHierarchyActivity::Execute]", childTrace))
        << Logs();
    std::string const later = m_parent.Trace().substr(parentTrace);
    EXPECT_EQ(std::string::npos, later.find("[VelixServer::CZemHierarchyParseActivity::Execute] ")) << Logs();
    EXPECT_EQ(std::string::npos, later.find("[VelixServer::CZemConfigurationChangedActivity::Execute] ")) << Logs();
    EXPECT_EQ(std::string::npos, later.find("[VelixServer::CSendMessage2ChildClientActivity::Execute]")) << Logs();
    // Nothing above the parent: nothing forwarded, no failure of it.
    EXPECT_EQ(std::string::npos, later.find("CSendMessage2ParentServerActivity::Execute] ")) << Logs();

    // The parent's own hierarchy lists the child below it, connected.
    monitor.body = L"<GetZemHierarchy><Scale>self</Scale></GetZemHierarchy>";
    reply = codec.Post(url, L"GetZemHierarchy", m_folder + "/monitor", failure, monitor, kerberos);
    ASSERT_EQ(L"GetZemHierarchy.Response", actionOf(reply))
        << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    ASSERT_EQ(1u, reply->GetAttachments().GetCount()) << as_string(reply->GetBody());
    SmartPtr<velix::data::IFileReadStream> const file(reply->GetAttachments().GetAt(0).GetStream());
    ASSERT_TRUE(file);
    std::string const copy = platform::HostPathFromWindows(file->GetFileName());
    std::string const hierarchy = quornel_test::ReadFile(copy);
    // The decoded copy is the test's own: it goes with the test.
    fs::remove(copy);
    std::size_t const at = hierarchy.find("CSID=\"" + m_child.Sid() + "\"");
    ASSERT_NE(std::string::npos, at) << hierarchy;
    std::size_t const begin = hierarchy.rfind("<ZemObject ", at);
    std::size_t const end = hierarchy.find("</ZemObject>", at);
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos) << hierarchy;
    std::string const listed = hierarchy.substr(begin, end - begin);
    EXPECT_NE(std::string::npos, listed.find("class=\"Server\"")) << listed;
    EXPECT_NE(std::string::npos, listed.find("parentId=\"" + m_parent.Sid() + "\"")) << listed;
    EXPECT_NE(std::string::npos, listed.find("session=\"on\"")) << listed;
}

// What lies below a child comes from the child: its session's opening puts
// it on the parent's list, the parent's next configuration load asks it for
// its configuration in the parent's form, and the parent's model takes the
// child's directories and the state of an agent of the child that has no
// session with the parent. A console's hierarchy on the parent shows the
// agent on once its session at the child is; the parse fails nothing.
TEST_F(LinkedServers, TheParentTakesWhatLiesBelowTheChildFromTheChildsConfiguration)
{
    ASSERT_NO_FATAL_FAILURE(Start(m_parent, std::string("--name SRVP --child SRVC ") + kChildRid +
                                                " --child-agent PC1 1101 --kdc " + m_kdc + " --crypto-key"));
    ASSERT_NO_FATAL_FAILURE(Start(m_child, std::string("--name SRVC --computer-rid ") + kChildRid + " --parent " +
                                               m_parent.root + " --agent PC1 1101 --kdc " + m_kdc + " --crypto-key"));
    std::string const agentSid = m_child.fields.at("AGENTS");
    ASSERT_EQ(agentSid, m_parent.fields.at("CHILD_AGENTS"));
    std::string const requested =
        "Starts the configuration request from the child server: " + m_child.Sid();
    std::string const asked = "The message received. Action: GetZemConfiguration.";
    ASSERT_TRUE(WaitTraced(m_parent, requested, 1)) << Logs();
    ASSERT_TRUE(WaitTraced(m_child, asked, 1)) << Logs();

    // The agent's session at the child, as its computer account, and its
    // state report with the session on.
    auto const kinit = [&](std::string const& account, std::string const& ccache) {
        int status = 0;
        std::string const out = quornel_test::Run("KRB5CCNAME=FILE:" + quornel_test::Quoted(ccache) + " kinit -k -t " +
                                                      quornel_test::Quoted(m_kdc + "/computer-" + account +
                                                                           ".keytab") +
                                                      " '" + account + "$' 2>&1",
                                                  status);
        EXPECT_EQ(0, status) << out;
    };
    ASSERT_EQ(0, ::setenv("KRB5_CONFIG", (m_kdc + "/krb5.conf").c_str(), 1));
    kinit("PC1", m_folder + "/agent.ccache");
    kinit("SRVC", m_folder + "/child.ccache");
    auto const front = [](Server const& server) {
        std::string const host = server.fields.at("HOST");
        std::string const port = server.fields.at("PORT");
        return std::make_pair("https://" + host + ":" + port + "/Peltro/Peltro.dll",
                              "--negotiate -u : --resolve " + host + ":" + port + ":127.0.0.1");
    };
    halcyra_test::CClientCodec codec;
    auto const actionOf = [](SmartPtr<velix::messaging::IMessage> const& message) {
        return message ? message->GetHeaders()->GetWellKnownHeaders().GetAction() : std::wstring();
    };
    std::string failure;
    {
        ASSERT_EQ(0, ::setenv("KRB5CCNAME", ("FILE:" + m_folder + "/agent.ccache").c_str(), 1));
        auto const [url, kerberos] = front(m_child);
        halcyra_test::CClientCodec::CAgentRequest agent;
        agent.session = qe::CGuid();
        agent.computer = L"PC1";
        agent.sid = as_wstring(agentSid);
        agent.body =
            L"<OpenSession><DistributiveVersion version=\"589824\" build=\"100\" productType=\"10\"/></OpenSession>";
        SmartPtr<velix::messaging::IMessage> reply =
            codec.Post(url, L"OpenSession", m_folder + "/agent", failure, agent, kerberos);
        ASSERT_EQ(L"OpenSession.Response", actionOf(reply))
            << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
        agent.body = L"<PutZemConfiguration><ZemConfiguration><ZemObjects><ZemObject class=\"Service\" "
                     L"type=\"Vantorel\"><State session=\"on\" lock=\"false\" functionCheck=\"true\" "
                     L"vantorel=\"true\" alarmFilter=\"false\"/></ZemObject></ZemObjects></ZemConfiguration>"
                     L"</PutZemConfiguration>";
        reply = codec.Post(url, L"PutZemConfiguration", m_folder + "/agent", failure, agent, kerberos);
        ASSERT_EQ(L"PutZemConfiguration.Response", actionOf(reply))
            << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    }

    // The child links again: its new session puts it on the list once more.
    ASSERT_NO_FATAL_FAILURE(Run("server-down " + m_parent.root));
    ASSERT_TRUE(WaitTraced(m_child, kClosed, 1)) << Logs();
    std::size_t const restarted = m_parent.Trace().size();
    ASSERT_NO_FATAL_FAILURE(Run("server-up " + m_parent.root));
    ASSERT_TRUE(WaitTraced(m_child, kOpened, 2)) << Logs();

    // A console of the parent, as the child's account, reads the hierarchy
    // until the agent shows its session on.
    ASSERT_EQ(0, ::setenv("KRB5CCNAME", ("FILE:" + m_folder + "/child.ccache").c_str(), 1));
    std::string const url = front(m_parent).first;
    std::string const kerberos = front(m_parent).second;
    halcyra_test::CClientCodec::CAgentRequest console;
    console.session = qe::CGuid();
    console.senderClass = L"Console";
    console.senderType = L"TamselMonitoring";
    console.computer = L"CONSOLE-12";
    console.sid = L"{C0C0C0C0-0000-4000-8000-000000000161}";
    console.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/></OpenSession>";
    SmartPtr<velix::messaging::IMessage> reply =
        codec.Post(url, L"OpenSession", m_folder + "/console", failure, console, kerberos);
    ASSERT_EQ(L"OpenSession.Response", actionOf(reply)) << failure << (reply ? as_string(reply->GetBody()) : "")
                                                        << Logs();
    // The first attachment's text; the decoded copy is the test's own.
    auto const attached = [](SmartPtr<velix::messaging::IMessage> const& message) {
        if (!message || message->GetAttachments().GetCount() == 0)
            return std::string();
        SmartPtr<velix::data::IFileReadStream> const file(message->GetAttachments().GetAt(0).GetStream());
        if (!file)
            return std::string();
        std::string const copy = platform::HostPathFromWindows(file->GetFileName());
        file->Close();
        std::string const text = quornel_test::ReadFile(copy);
        fs::remove(copy);
        return text;
    };
    // The ZemObject element of the object with the SID, "" when none.
    auto const objectOf = [](std::string const& document, std::string const& sid) {
        std::size_t const at = document.find("CSID=\"" + sid + "\"");
        if (at == std::string::npos)
            return std::string();
        std::size_t const begin = document.rfind("<ZemObject ", at);
        std::size_t const end = document.find("</ZemObject>", at);
        return begin == std::string::npos || end == std::string::npos ? std::string()
                                                                       : document.substr(begin, end - begin);
    };
    std::string listedAgent;
    bool const on = WaitFor([&] {
        console.body = L"<GetZemHierarchy><Scale>self</Scale></GetZemHierarchy>";
        SmartPtr<velix::messaging::IMessage> const answer =
            codec.Post(url, L"GetZemHierarchy", m_folder + "/console", failure, console, kerberos);
        listedAgent = objectOf(attached(answer), agentSid);
        return listedAgent.find("session=\"on\"") != std::string::npos;
    });
    ASSERT_TRUE(on) << listedAgent << Logs();
    EXPECT_NE(std::string::npos, listedAgent.find("class=\"Service\"")) << listedAgent;
    EXPECT_NE(std::string::npos, listedAgent.find("parentId=\"" + m_child.Sid() + "\"")) << listedAgent;

    // The child's directories, as the child sent them.
    console.body = L"<GetZemObjectsProperties><Select><ZemAttributes/><TempDirectory/><ArchivesDirectory/>"
                   L"<Objects><Server>" + as_wstring(m_child.Sid()) + L"</Server></Objects></Select>"
                   L"</GetZemObjectsProperties>";
    reply = codec.Post(url, L"GetZemObjectsProperties", m_folder + "/console", failure, console, kerberos);
    ASSERT_EQ(L"GetZemObjectsProperties.Response", actionOf(reply))
        << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    std::string const child = objectOf(attached(reply), m_child.Sid());
    EXPECT_NE(std::string::npos, child.find("<TempDirectory")) << child;
    EXPECT_NE(std::string::npos, child.find("<ArchivesDirectory")) << child;
    EXPECT_EQ(std::string::npos, child.find("<TempDirectory/>")) << child;

    // Applied whole: no failure of the parse, nothing put back on the list.
    std::string trace = m_parent.Trace();
    if (trace.size() > restarted)
        trace = trace.substr(restarted);
    EXPECT_EQ(std::string::npos, trace.find("[VelixServer::CZemConfigurationParseActivity::")) << Logs();
    EXPECT_EQ(std::string::npos, trace.find("to list of servers that require configuration request")) << Logs();
    EXPECT_EQ(std::string::npos, trace.find("[VelixServer::CSendMessage2ChildClientActivity::Execute]")) << Logs();
    EXPECT_EQ(std::string::npos, m_child.Trace().find("[VelixServer::CGetZemConfigurationActivity::Execute]"))
        << Logs();
}

// Start options that cannot make a linked server are refused before
// anything is made.
TEST_F(LinkedServers, BadLinkOptionsAreRefusedBeforeAnythingStarts)
{
    struct Case {
        std::string options;
        char const* told;
    };
    std::vector<Case> const cases = {
        {"--parent " + m_folder + "/none", "--parent needs the folder of a running full server"},
        {"--child SRVC 12", "--child needs a computer name and a number from 1000"},
        {"--child 'S V' 1001", "--child needs a computer name"},
        {"--name SRV_1", "--name needs a computer name"},
        {"--computer-rid 999", "--computer-rid needs a number from 1000"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.options);
        int status = 0;
        std::string const output =
            quornel_test::Run(Script("start " + m_child.root + " --bin " + Bin() + " " + c.options) + " 2>&1", status);
        EXPECT_NE(0, status) << output;
        EXPECT_NE(std::string::npos, output.find(c.told)) << output;
        EXPECT_FALSE(fs::exists(m_child.root));
    }
}

// ---- two roots of their own, joined by a gateway

// Two full servers of separate hierarchies, each with its own PostgreSQL,
// slapd and machine root, callers running as an account of each machine's
// administrators. A's console adds a gateway to B; the file it gets sets B
// up as the partner (scripts/gateway-import), A's forced synchronisation
// fills A's copies, and B's federation loads bring A's hierarchy in through
// its gate and back out once the gateway is gone.
class FederatedServers : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/fdsrv.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        fs::permissions(m_folder, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        m_a.root = m_folder + "/a";
        m_b.root = m_folder + "/b";
    }
    void TearDown() override
    {
        int status = 0;
        quornel_test::Run(Script("stop " + m_b.root) + " 2>&1", status);
        quornel_test::Run(Script("stop " + m_a.root) + " 2>&1", status);
        fs::remove_all(m_folder);
    }

    static std::string Script(std::string const& arguments)
    {
        return quornel_test::Quoted(VELIX_FULL_SERVER_SCRIPT) + " " + arguments;
    }
    static std::string Bin() { return fs::path(SERVICEHOST_PROGRAM).parent_path().string(); }
    static std::string Prepare(Server const& server, std::string const& arguments)
    {
        return "VELIX_ROOT=" + quornel_test::Quoted(server.root + "/machine") + " " +
               quornel_test::Quoted(Bin() + "/full_server_prepare") + " " + arguments + " 2>&1";
    }

    // Starts the server, then restarts its servicehost with every caller an
    // account of the machine's administrators; between the two, onDown runs
    // on the stopped server's machine root.
    void Start(Server& server, std::string const& options, std::function<void()> const& onDown = {})
    {
        int status = 0;
        std::string output = quornel_test::Run(
            Script("start " + server.root + " --bin " + Bin() + " --poll 1 --federation-poll 1 " +
                   "--console-sddl 'O:BAG:BAD:(A;;0xFFF;;;BA)' " + options) + " 2>&1",
            status);
        ASSERT_EQ(0, status) << output;
        server.fields = Fields(output);
        ASSERT_TRUE(Alive(server.fields["PID"])) << output;
        output = quornel_test::Run(Script("server-down " + server.root) + " 2>&1", status);
        ASSERT_EQ(0, status) << output;
        output = quornel_test::Run(Prepare(server, "account operator --group S-1-5-32-544"), status);
        ASSERT_EQ(0, status) << output;
        std::string const administrator = Fields(output)["SID"];
        ASSERT_FALSE(administrator.empty()) << output;
        if (onDown) {
            std::string const previous = ::getenv("VELIX_ROOT") ? ::getenv("VELIX_ROOT") : "";
            ::setenv("VELIX_ROOT", (server.root + "/machine").c_str(), 1);
            platform::ReloadMachineRoot();
            onDown();
            ::setenv("VELIX_ROOT", previous.c_str(), 1);
            platform::ReloadMachineRoot();
        }
        std::size_t const restarted = server.Trace().size();
        output = quornel_test::Run(Script("server-up " + server.root + " --caller " + administrator +
                                          " --caller-group S-1-5-32-544") +
                                       " 2>&1",
                                   status);
        ASSERT_EQ(0, status) << output;
        server.fields["PID"] = Fields(output)["PID"];
        ASSERT_TRUE(WaitFor(server, [&] {
            return server.Trace().find("Full initialization server success", restarted) != std::string::npos;
        })) << Logs();
    }

    std::string Logs() const
    {
        std::string logs;
        for (Server const* server : {&m_a, &m_b}) {
            logs += "\n--- " + server->root + " servicehost:\n" + quornel_test::ReadFile(server->root + "/servicehost.err");
            if (server->fields.count("TRACE"))
                logs += "\n--- trace:\n" + server->Trace();
        }
        return logs;
    }

    // Polls while the server runs, two minutes at most.
    static bool WaitFor(Server const& server, std::function<bool()> const& done)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || !Alive(server.fields.at("PID")))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // A console of the server's administrators with a session of its own.
    halcyra_test::CClientCodec::CAgentRequest Console(Server const& server, std::wstring const& kind,
                                                       std::wstring const& id)
    {
        halcyra_test::CClientCodec::CAgentRequest console;
        console.senderClass = L"Console";
        console.senderType = kind;
        console.computer = L"CONSOLE-" + id.substr(id.size() - 3, 2);
        console.sid = id;
        console.body = L"<OpenSession><DistributiveVersion version=\"524288\" build=\"3\" productType=\"0\"/></OpenSession>";
        std::string failure;
        SmartPtr<velix::messaging::IMessage> const reply = Post(server, L"OpenSession", console, failure);
        EXPECT_TRUE(reply && reply->GetHeaders()->GetWellKnownHeaders().GetAction() == L"OpenSession.Response")
            << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
        return console;
    }
    SmartPtr<velix::messaging::IMessage> Post(Server const& server, std::wstring const& action,
                                              halcyra_test::CClientCodec::CAgentRequest const& request,
                                              std::string& failure)
    {
        return m_codec.Post(server.fields.at("URL"), action, m_folder + "/post", failure, request);
    }
    // The console's federation command; its reply's body, "" when none came.
    std::wstring Command(Server const& server, halcyra_test::CClientCodec::CAgentRequest request,
                         std::wstring const& command, std::wstring const& gateways)
    {
        request.body = L"<FederationCommand><Command>" + command + L"</Command><Gateways>" + gateways +
                       L"</Gateways></FederationCommand>";
        std::string failure;
        SmartPtr<velix::messaging::IMessage> const reply = Post(server, L"FederationCommand", request, failure);
        EXPECT_TRUE(reply) << failure << Logs();
        return reply ? reply->GetBody() : std::wstring();
    }
    std::string Ldap(Server const& server, std::string const& base, std::string const& filter,
                     std::string const& attributes, std::string const& scope = "sub") const
    {
        int status = 0;
        std::string const found = quornel_test::Run(
            "ldapsearch -LLL -o ldif-wrap=no -x -H " + quornel_test::Quoted(server.fields.at("LDAPI")) +
                " -D cn=admin,cn=fixture -y " + quornel_test::Quoted(server.root + "/ldap/admin.pw") + " -s " + scope +
                " -b " + ShellWord(base) + " " + ShellWord(filter) + " " + attributes + " 2>&1",
            status);
        EXPECT_TRUE(status == 0 || status == 32 * 256 || status == 32) << found;
        return found;
    }

    halcyra_test::CClientCodec m_codec;
    std::string m_folder;
    Server m_a;
    Server m_b;
};

// One field of a gateway file: its text base64 of UTF-16LE, each line
// "Key=" and its value so encoded.
std::string GatewayFileField(std::string const& file, std::string const& key)
{
    auto const utf16 = [](std::vector<unsigned char> const& bytes) {
        std::string text;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            text += static_cast<char>(bytes[i]);
        return text;
    };
    std::string const text = utf16(qe::base64::Decode(file));
    std::size_t const at = text.find("\n" + key + "=");
    if (at == std::string::npos)
        return "";
    std::size_t const begin = at + key.size() + 2;
    return utf16(qe::base64::Decode(text.substr(begin, text.find('\n', begin) - begin)));
}

// A's console adds the gateway "gwAB" to B, its account sealed by openssl
// for A's certificate: the account and the gate are in A's directory and the
// file names A. B imports the file; A's forced synchronisation fills A's own
// gate's copies with A, its child and its agents (ldapsearch). B's
// federation load brings them in: "GetZemFederation" lists the server below
// A's, B's model holds A's agents, and B's monitoring console is told
// "LoadFederation". An agent A removes leaves A's copies with the next
// synchronisation and B's model with B's next load. "DeleteGateway" on A removes the gate and the account,
// and B's next load fails to bind as the account.
TEST_F(FederatedServers, AGatewayBringsOneHierarchyIntoTheOther)
{
    ASSERT_NO_FATAL_FAILURE(Start(m_a, "--name SRVA --computer-rid 1000 --child SRVC 1002 --agent PC1 1101 --agent PC2 1102"));
    // B reaches A's directory under A's name, as the gateway file gives it.
    ASSERT_NO_FATAL_FAILURE(Start(m_b, "--name SRVB --computer-rid 1001", [&] {
        ASSERT_EQ(0, Yarrick2::SetEndpoint(L"srva.alpha.test", 389, as_wstring(m_a.fields.at("LDAP"))));
    }));
    std::string const agents = m_a.fields.at("AGENTS");
    std::string const kept = agents.substr(0, agents.find(','));
    std::string const dropped = agents.substr(agents.find(',') + 1);
    std::string const child = m_a.Sid().substr(0, m_a.Sid().rfind('-') + 1) + "1002";

    // The gateway's account, as a console sends it: CMS for A's certificate.
    int status = 0;
    std::string output = quornel_test::Run(
        Prepare(m_a, "certificate 'Brelmont Certificate Crypt' " + quornel_test::Quoted(m_folder + "/a.der")), status);
    ASSERT_EQ(0, status) << output;
    output = quornel_test::Run("openssl x509 -inform DER -in " + quornel_test::Quoted(m_folder + "/a.der") + " -out " +
                                   quornel_test::Quoted(m_folder + "/a.pem") + " 2>&1",
                               status);
    ASSERT_EQ(0, status) << output;
    auto const encrypted = [&](std::wstring const& text) {
        std::string bytes;
        for (wchar_t c : text) {
            bytes += static_cast<char>(c & 0xFF);
            bytes += static_cast<char>((c >> 8) & 0xFF);
        }
        quornel_test::WriteFile(m_folder + "/plain", bytes);
        std::string const sealed = quornel_test::Run(
            "openssl cms -encrypt -binary -aes256 -outform DER -in " + quornel_test::Quoted(m_folder + "/plain") +
                " -out " + quornel_test::Quoted(m_folder + "/cms") + " -recip " + quornel_test::Quoted(m_folder + "/a.pem") +
                " -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256 2>&1",
            status);
        EXPECT_EQ(0, status) << sealed;
        fs::remove(m_folder + "/plain");
        std::string const cms = quornel_test::ReadFile(m_folder + "/cms");
        return as_wstring(qe::base64::Encode(std::vector<unsigned char>(cms.begin(), cms.end())));
    };
    halcyra_test::CClientCodec::CAgentRequest const consoleA =
        Console(m_a, L"TamselAdministration", L"{C0C0C0C0-0000-4000-8000-000000000171}");
    std::wstring const added = Command(
        m_a, consoleA, L"AddGateway",
        L"<Gateway><Id>gwAB</Id><Name>A to B</Name><Partner>" + as_wstring(m_b.Sid()) + L"</Partner><User>" +
            encrypted(L"GwPartnerB") + L"</User><Password>" + encrypted(L"Gw pass 1") + L"</Password></Gateway>");
    std::string file;
    {
        xml::pdocument answer;
        ASSERT_TRUE(answer.put_xml_text(added)) << as_string(added) << Logs();
        EXPECT_EQ(L"Ok", answer.get_node(L"//Gateway/@responseCode").get_text().wstr()) << as_string(added);
        file = as_string(answer.get_node(L"//Gateway/GatewayFile").get_text().wstr());
        ASSERT_FALSE(file.empty()) << as_string(added) << Logs();
    }
    std::string const federation = "o=Vantorel Federation";
    EXPECT_NE("", Ldap(m_a, "cn=GwPartnerB,cn=Gateway Accounts," + federation, "(objectClass=*)", "1.1", "base"));
    EXPECT_NE("", Ldap(m_a, "CN=gwAB,CN=Gates," + federation, "(objectClass=*)", "1.1", "base"));
    // The file names A as the partner B's gate reaches.
    EXPECT_EQ("srva.alpha.test", GatewayFileField(file, "Partner"));

    // Consoles of B: one reads the federation, one monitors.
    halcyra_test::CClientCodec::CAgentRequest const consoleB =
        Console(m_b, L"TamselAdministration", L"{C0C0C0C0-0000-4000-8000-000000000172}");
    halcyra_test::CClientCodec::CAgentRequest const monitorB =
        Console(m_b, L"TamselMonitoring", L"{C0C0C0C0-0000-4000-8000-000000000173}");
    halcyra_test::CPollingAgent monitoring(m_codec, m_b.fields.at("URL"), m_folder + "/monitor-b", monitorB.session,
                                           nullptr);

    // B's side, from the file and the account handed over apart from it.
    quornel_test::WriteFile(m_folder + "/gateway.txt", file);
    quornel_test::WriteFile(m_folder + "/gateway.pw", "Gw pass 1\n");
    output = quornel_test::Run(quornel_test::Quoted(VELIX_GATEWAY_IMPORT_SCRIPT) + " " + quornel_test::Quoted(m_b.root) +
                                   " " + quornel_test::Quoted(m_folder + "/gateway.txt") +
                                   " --user GwPartnerB --password-file " + quornel_test::Quoted(m_folder + "/gateway.pw") +
                                   " --bin " + quornel_test::Quoted(Bin()) + " 2>&1",
                               status);
    ASSERT_EQ(0, status) << output;
    std::string const gate = Fields(output)["GATE"];
    ASSERT_FALSE(gate.empty()) << output;

    // A's own hierarchy copied into its gate, where the partner reads it.
    std::string const copies = "CN=_self,CN=Gates," + federation;
    std::wstring synchronised;
    auto const copied = [&](std::string const& sid) {
        return Ldap(m_a, copies, "(cn=" + sid + ")", "1.1").find("dn: ") != std::string::npos;
    };
    ASSERT_TRUE(WaitFor(m_a, [&] {
        synchronised = Command(m_a, consoleA, L"ForceSynchronization",
                               L"<Gateway><Id>gwAB</Id><FullSyncSchedule/></Gateway>");
        return synchronised.find(L"responseCode=\"OK\"") != std::wstring::npos && copied(kept) && copied(dropped) &&
               copied(m_a.Sid()) && copied(child);
    })) << as_string(synchronised) << Ldap(m_a, copies, "(objectClass=*)", "1.1") << Logs();

    // B's federation load brings A's hierarchy in under the gateway: the
    // federation lists the servers below A's, and B's model holds A's agents.
    auto const federationOfB = [&]() -> std::string {
        halcyra_test::CClientCodec::CAgentRequest request = consoleB;
        request.body = L"<GetZemFederation><Gateways><Gateway>" + as_wstring(gate) +
                       L"</Gateway></Gateways></GetZemFederation>";
        std::string failure;
        SmartPtr<velix::messaging::IMessage> const reply = Post(m_b, L"GetZemFederation", request, failure);
        if (!reply || reply->GetHeaders()->GetWellKnownHeaders().GetAction() != L"GetZemFederation.Response" ||
            reply->GetAttachments().GetCount() != 1)
            return "";
        SmartPtr<velix::data::IFileReadStream> const file(reply->GetAttachments().GetAt(0).GetStream());
        if (!file)
            return "";
        std::string const path = platform::HostPathFromWindows(file->GetFileName());
        file->Close();
        std::string const text = quornel_test::ReadFile(path);
        fs::remove(path);
        return text;
    };
    // Whether B's model holds the agent: its properties come as a file.
    auto const heldOnB = [&](std::string const& sid) {
        halcyra_test::CClientCodec::CAgentRequest request = consoleB;
        request.body = L"<GetZemObjectsProperties><Select><ZemAttributes/><Objects><Service>" + as_wstring(sid) +
                       L"</Service></Objects></Select></GetZemObjectsProperties>";
        std::string failure;
        SmartPtr<velix::messaging::IMessage> const reply = Post(m_b, L"GetZemObjectsProperties", request, failure);
        bool const held = reply && reply->GetHeaders()->GetWellKnownHeaders().GetAction() ==
                                       L"GetZemObjectsProperties.Response";
        for (std::uint64_t i = 0; reply && i < reply->GetAttachments().GetCount(); ++i) {
            SmartPtr<velix::data::IFileReadStream> const file(reply->GetAttachments().GetAt(i).GetStream());
            if (file) {
                std::string const path = platform::HostPathFromWindows(file->GetFileName());
                file->Close();
                fs::remove(path);
            }
        }
        return held;
    };
    std::string listed;
    EXPECT_TRUE(WaitFor(m_b, [&] {
        listed = federationOfB();
        return listed.find(child) != std::string::npos;
    })) << listed << Logs();
    EXPECT_TRUE(WaitFor(m_b, [&] { return heldOnB(kept) && heldOnB(dropped); })) << Logs();
    bool noticed = false;
    // Every notice that came is looked at: several may come between two looks.
    for (std::size_t count = 1; count <= 8 && !noticed; ++count) {
        std::vector<halcyra_test::CPollingAgent::Received> const events = monitoring.WaitReceived(count);
        noticed = std::any_of(events.begin(), events.end(), [](halcyra_test::CPollingAgent::Received const& event) {
            return event.action == L"ZemConfigurationChanged" && event.body.find(L"LoadFederation") != std::wstring::npos;
        });
        if (events.size() < count)
            break;
    }
    EXPECT_TRUE(noticed) << monitoring.Failure() << Logs();
    monitoring.Stop();

    // An agent removed on A leaves A's copies with the next synchronisation.
    {
        std::wstring const change = L"C:\\out\\remove.xml";
        platform::ScopedMachineRoot const consoleRoot;
        std::string const host = platform::HostPathFromWindows(change);
        fs::create_directories(fs::path(host).parent_path());
        quornel_test::WriteFile(host, "<ZemConfiguration><ZemObjects><ZemObject action=\"Remove\" class=\"Service\" "
                                      "type=\"Vantorel\" CSID=\"" + dropped + "\"/></ZemObjects></ZemConfiguration>");
        halcyra_test::CClientCodec::CAgentRequest request = consoleA;
        request.body = L"<ApplyZemConfiguration><Reference>config</Reference></ApplyZemConfiguration>";
        request.files = {{L"config", change}};
        std::string failure;
        SmartPtr<velix::messaging::IMessage> const reply = Post(m_a, L"ApplyZemConfiguration", request, failure);
        ASSERT_TRUE(reply && reply->GetHeaders()->GetWellKnownHeaders().GetAction() == L"ApplyZemConfiguration.Response")
            << failure << (reply ? as_string(reply->GetBody()) : "") << Logs();
    }
    EXPECT_TRUE(WaitFor(m_a, [&] {
        Command(m_a, consoleA, L"ForceSynchronization", L"<Gateway><Id>gwAB</Id><FullSyncSchedule/></Gateway>");
        return !copied(dropped);
    })) << Ldap(m_a, copies, "(objectClass=*)", "1.1") << Logs();
    EXPECT_TRUE(copied(kept));
    // B's next federation load reads A's deletion record through the gate
    // and drops the agent; the other one stays.
    EXPECT_TRUE(WaitFor(m_b, [&] { return !heldOnB(dropped); })) << Logs();
    EXPECT_TRUE(heldOnB(kept));

    // The gateway deleted on A takes its gate and account; B's next read
    // through its gate fails.
    std::size_t const before = m_b.Trace().size();
    std::wstring const deleted = Command(m_a, consoleA, L"DeleteGateway", L"<Gateway><Id>gwAB</Id></Gateway>");
    EXPECT_NE(std::wstring::npos, deleted.find(L"responseCode=\"Ok\"")) << as_string(deleted) << Logs();
    EXPECT_EQ("", Ldap(m_a, "CN=Gates," + federation, "(cn=gwAB)", "1.1", "one"));
    EXPECT_EQ("", Ldap(m_a, "cn=Gateway Accounts," + federation, "(cn=GwPartnerB)", "1.1", "one"));
    EXPECT_TRUE(WaitFor(m_b, [&] {
        std::string const trace = m_b.Trace();
        // The gate's failure is its own: traced with the gateway, and the
        // load goes on with the others.
        std::size_t const failed = trace.find(
            "] not loaded: exception", trace.find("[VelixServer::CLoadFederationActivity::ExecuteImpl] Gateway ", before));
        return failed != std::string::npos &&
               trace.find("LdapError: 49 (0x31)\nLdapMessage: Invalid credentials\nDN: cn=GwPartnerB,cn=Gateway "
                          "Accounts,o=Vantorel Federation",
                          failed) != std::string::npos;
    })) << Logs();
    monitoring.Stop();
}

} // namespace
