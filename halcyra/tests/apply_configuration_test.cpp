// A console's configuration change applied end to end: a real request
// envelope with its attached configuration document through the dispatcher
// into the server's "ApplyZemConfiguration" schema, on the workflow test host
// with a private slapd behind the directory store, the real integrity list
// and the firewall product's stand-in. What the store holds afterwards is
// read back with ldapsearch, the journal with psql, and a hierarchy read
// shows what the model holds.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup_event_log_scheduler_service.h"
#include "collect_event_log_scheduler_service.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/check_integrity_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_command_service.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "support/recording_schema.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/penlark_service.h"
#include "tiberan/trace_settings_service.h"
#include "yarrick/endpoint_map.h"
#include "zem_policy_notify_service.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
using halcyra_test::kDirectoryPort;
using halcyra_test::Narrow;
using halcyra_test::WideAscii;

namespace fs = std::filesystem;

// SetUp maps this name and kDirectoryPort to the private slapd, and both directory services are
// built with it. The mapping and the services have to use the same pair.
constexpr wchar_t kApplyDirectoryHost[] = L"dirsrv.apply.test";
// The domain this server's seed belongs to. It is also part of the partition name that the
// services use and that Record searches.
std::wstring const kApplySecurityDomain = L"d0000000-0000-4000-8000-0000000000a1";
// Given to objects and corruption reasons that an apply on this server has to refuse or leave in
// place.
std::wstring const kOtherDomain = L"d0000000-0000-4000-8000-0000000000b2";
std::wstring const kApplyConsoleId = L"{C0C0C0C0-0000-4000-8000-0000000000a1}";
std::wstring const kMonitorId = L"{C0C0C0C0-0000-4000-8000-0000000000a2}";
// A monitoring console without a transport session: each notice sent to it
// is traced as undeliverable, which is how the test sees it was sent.
constexpr char kNoticeTrace[] = "VelixServer::CSendEventsActivity::Execute exception";
// The prefix covers Execute alone. An object skipped under ignoreErrors is traced with the
// SaveCreatedObjects prefix, so it does not count as a failed apply.
constexpr char kApplyFailed[] = "[VelixServer::CApplyZemConfigurationActivity::Execute] ";

// Every test gets a new fixture object, and with it a new host, store and folder. Within a test
// the rows of a case table share them, so a row sees what the rows before it left behind.
class ApplyConfiguration : public ::testing::Test {
protected:
    // The steps build on each other: the seed has to be complete before slapd starts, the endpoint
    // mapped and the services registered before the load, and the load done before a test looks at
    // the model. This is SetUp and not a constructor because the fatal assertions return from the
    // function, which a constructor does not allow.
    void SetUp() override
    {
        m_domain = m_host.DomainSid();
        m_self = m_host.SelfKey().GetInstanceID();
        m_console = m_host.AddConsole(L"TamselConfiguration", kApplyConsoleId);
        m_host.AddConsole(L"TamselMonitoring", kMonitorId);
        m_agent = m_domain + L"-1007";
        m_newAgent = m_domain + L"-1008";
        m_child = m_domain + L"-1011";
        m_newServer = m_domain + L"-1010";
        m_user = m_domain + L"-2001";

        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            VelixServer::CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\tmp\\</TempDirectory>"
                              L"</Properties></ServerConfiguration>");
        // The temp directory has to be set before the first apply: Arrivals lists the directory
        // the server reports here to find the attachment files.
        server->GetDirectorySetting().ReadSettings(settings);
        m_temp = platform::HostPathFromWindows(server->GetTempDirectory());
        fs::create_directories(m_temp);
        fs::create_directories(platform::HostPathFromWindows(L"C:\\out"));

        // The store: this server, an agent and a child server below it, and
        // two computers without records, for the additions.
        yarrick_test::SeedDirectory seed = halcyra_test::ServerSeed(kApplySecurityDomain);
        // Adds a computer entry named after the last part of the SID: one that ends in "-1007"
        // becomes PC1007 with the host name pc1007.alpha.test. Tests compare those host names, so
        // the pattern has to stay.
        auto const computer = [&](std::wstring const& sid, unsigned guid, std::uint32_t uac) {
            std::string const rid = Narrow(sid.substr(sid.rfind(L'-') + 1));
            seed.computers.push_back({"cn=PC" + rid + ",cn=Computers,dc=alpha,dc=test", sid, yarrick_test::Guid(guid),
                                      "pc" + rid + ".alpha.test", uac, "", {}});
        };
        computer(m_agent, 107, 4096);
        computer(m_newAgent, 108, 4096);
        computer(m_newServer, 110, 532480);
        computer(m_child, 111, 532480);
        // The leading flag is false for the agent's record and true for the child server's; both
        // have this server as parent. The tests therefore start from "agent" plus m_self for
        // m_agent.
        seed.records.push_back({false, kApplySecurityDomain, m_agent, m_self, 20});
        seed.records.push_back({true, kApplySecurityDomain, m_child, m_self, 21});
        // The hierarchy document carries the domain's active crypto key.
        auto const bytes = [](std::string const& text) { return Yarrick2::ByteVector(text.begin(), text.end()); };
        Yarrick2::CCryptoKeyRecord key;
        key.publicCryptoKey = bytes("pub-c");
        key.privateCryptoKey = bytes("prv-c");
        key.pckSign = bytes("pck");
        key.publicSignatureKey = bytes("pub-s");
        key.privateSignatureKey = bytes("prv-s");
        key.pskSign = bytes("psk");
        key.pskSelfSign = bytes("self");
        key.label = L"label";
        key.date = 133000000000000000LL;
        // The domain refers to its key by id, so "K1" has to be the same here and in the key list
        // on the next line.
        seed.securityDomains.front().activeKeyId = L"K1";
        seed.keys = {{kApplySecurityDomain, L"K1", L"", key, L"", 1}};
        // A writable array, since mkdtemp replaces the X characters in place with the name it
        // made.
        char pattern[] = "/tmp/apply.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_slapd = halcyra_test::StartSeededSlapd(seed, m_folder);
        // Tells the directory code where the host name really leads; 0 means that it was accepted.
        // It has to happen before a service connects to that name.
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kApplyDirectoryHost, kDirectoryPort, WideAscii(m_slapd->Ldapi())));

        SmartPtr<qe::IServiceLocator> const locator = halcyra_test::ServiceLocatorOf(m_host);
        // Both services get the same partition, so the integrity list and the directory store look
        // at the same subtree.
        std::wstring const partition = L"DC={" + kApplySecurityDomain + L"},DC=Vantorel-GC";
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(
            new VelixServer::CYarrickServiceCore(locator, false, kApplyDirectoryHost, 0, 0, kDirectoryPort, 0,
                                                 partition));
        m_integrity = SmartPtr<VelixServer::CCheckIntegrityService>(
            new VelixServer::CCheckIntegrityService(locator, false, kApplyDirectoryHost, kDirectoryPort, 0, partition));
        std::wstring password = L"unused";
        m_penlark = SmartPtr<Tiberan::CPenlarkService>(new Tiberan::CPenlarkService(
            {L"localhost", L"ALPHA", L"fw", qe::SecureBuf<wchar_t>(password)}, L"C:\\Penlark"));
        Add(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(m_directory));
        Add(typeid(VelixServer::ICheckIntegrityService), SmartPtr<qe::IService>(m_integrity));
        Add(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(m_penlark));
        // A delay of 3600 seconds is 3600000 milliseconds, and each notice starts it anew, so no
        // "ZemPoliciesChanged" run gets into a test that takes less than an hour.
        Add(typeid(Halcyra::IZemPolicyNotifyService),
            SmartPtr<qe::IService>(new Halcyra::CZemPolicyNotifyService(locator, 3600)));
        // What a hierarchy read that reloads from the store reaches.
        Add(typeid(Tiberan::ITraceSettingsService), SmartPtr<qe::IService>(new Tiberan::CTraceSettingsService));
        halcyra_test::Started<Halcyra::CServerCommandService, Halcyra::IServerCommandService>(m_host);
        halcyra_test::Started<Halcyra::CCollectEventLogSchedulerServiceCore,
                              Halcyra::ICollectEventLogSchedulerService>(m_host);
        halcyra_test::Started<Halcyra::CBackupEventLogSchedulerServiceCore, Halcyra::IBackupEventLogSchedulerService>(
            m_host);

        // The model as the server's own load leaves it.
        InstanceEnd const load = m_host.WaitInstanceEnd(m_host.StartInternalCommand(L"LoadConfiguration", {}));
        ASSERT_TRUE(load.ended && !load.terminated) << Narrow(load.description);
        m_host.WaitNoTaskContexts();
        ASSERT_TRUE(Machine(Agent(m_agent)));
        ASSERT_TRUE(Machine(Server(m_child)));
    }
    void TearDown() override
    {
        // The services go before slapd, so they do not outlive the server they talk to. The folder
        // goes last, because slapd was started on it.
        m_directory->Dispose();
        m_integrity->Dispose();
        m_slapd.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    void Add(std::type_info const& type, SmartPtr<qe::IService> const& service)
    {
        m_host.Runtime().AddService(qe::TypeInfo(type), service);
    }
    // Gives a null pointer when the model holds no object with that key; the tests rely on that to
    // see that something was removed or never added.
    SmartPtr<VelixServer::CZemObject> Machine(Rix::CObjectKey const& key) const
    {
        return SmartPtr<VelixServer::CZemObject>(m_host.Model()->TrySelect(key));
    }
    // The class names are those of the document's class attribute: a server is "Server", an agent
    // is "Service".
    static Rix::CObjectKey Server(std::wstring const& sid) { return Rix::MakeObjectKey(L"Server", L"Vantorel", sid); }
    static Rix::CObjectKey Agent(std::wstring const& sid) { return Rix::MakeObjectKey(L"Service", L"Vantorel", sid); }

    // The console user's session with the right to change the configuration.
    std::wstring Session()
    {
        // A new session for each call, so that Entries finds the journal of one apply and not that
        // of the applies before it.
        std::wstring const session = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_console, session);
        SmartPtr<VelixServer::CSession> const held(
            m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", session)));
        held->SetAccessMask(0xFFFF);
        held->SetUserName(L"operator");
        // Apply builds its token for the same SID, so the session and the token name one user.
        held->SetUserSid(m_user);
        return session;
    }

    // notices and failures are differences between two trace counts, so they belong to this apply
    // only while no other one runs. attachmentsGone stays false when m_concurrent is set, because
    // nothing waits for the files then.
    struct Outcome {
        ClientReply reply;
        InstanceEnd end;
        std::string journal;
        std::size_t notices = 0;
        std::size_t failures = 0; // traced failures of the apply
        bool attachmentsGone = false;
    };
    // The document applied as the console sends it, the attachment named
    // "config" and, unless told otherwise, the console user's token.
    Outcome Apply(std::wstring const& document, std::wstring const& attributes = L"", bool token = true,
                  std::wstring const& body = L"")
    {
        // A file of its own: applies may run at once.
        std::wstring const file = L"C:\\out\\" + qe::CGuid::Generate()->toString() + L".xml";
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before the request that attaches it is sent.
        std::ofstream(platform::HostPathFromWindows(file)) << Narrow(document);
        std::wstring const session = Session();
        ClientRequest request;
        request.action = L"ApplyZemConfiguration";
        request.sessionId = session;
        request.fromClass = L"Console";
        request.fromType = L"TamselConfiguration";
        request.fromName = L"CONSOLE-1";
        request.fromId = kApplyConsoleId;
        // A body given by the caller replaces the whole element, so attributes has no effect
        // together with it.
        request.body = body.empty() ? L"<ApplyZemConfiguration" + attributes +
                                          L"><Reference>config</Reference></ApplyZemConfiguration>"
                                    : body;
        request.attachments = {{L"config", file}};
        // Without this the request carries no user token; outside debug mode the server answers
        // that with an exception.
        if (token)
            request.token = CWorkflowHost::Token(m_user, {});

        // The files and trace counts are taken before the request goes out, since the server may
        // add to them as soon as it has it.
        std::set<std::string> const before = Arrivals();
        std::size_t const notices = m_host.TraceCount(kNoticeTrace);
        std::size_t const failures = m_host.TraceCount(kApplyFailed);
        Outcome outcome;
        std::wstring const id = m_host.Send(request);
        outcome.reply = m_host.WaitReply(id);
        outcome.end = m_host.WaitRequestEnd(id);
        // Applies on many threads wait for the host's work once, at the end:
        // the host is never idle while the others run.
        if (!m_concurrent) {
            // The wait comes before the trace counts are read again, so notices that are still
            // being sent when the reply arrives are counted too.
            m_host.WaitNoTaskContexts();
            outcome.attachmentsGone = WaitArrivalsGone(before);
        }
        outcome.notices = m_host.TraceCount(kNoticeTrace) - notices;
        outcome.failures = m_host.TraceCount(kApplyFailed) - failures;
        outcome.journal = Entries(session);
        fs::remove(platform::HostPathFromWindows(file));
        return outcome;
    }

    std::set<std::string> Arrivals() const
    {
        std::set<std::string> files;
        std::error_code ignored;
        // With an error code the iterator's constructor does not throw: a directory that cannot be
        // opened gives an empty set.
        for (auto const& entry : fs::directory_iterator(m_temp, ignored)) {
            std::string const name = entry.path().filename().string();
            // 11 is the length of ".vtzlib.tmp". The size test comes first because name.size() -
            // 11 would wrap around for a shorter name; it also leaves out a file named by the
            // suffix alone.
            if (entry.is_regular_file() && name.size() > 11 && name.compare(name.size() - 11, 11, ".vtzlib.tmp") == 0)
                files.insert(name);
        }
        return files;
    }
    // True once no file is left that was not there before. With a file a in before, {a} and the
    // empty set pass, while {a, b} keeps waiting for b to go. std::includes needs sorted ranges,
    // which std::set provides.
    bool WaitArrivalsGone(std::set<std::string> const& before) const
    {
        auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
        for (;;) {
            std::set<std::string> const now = Arrivals();
            if (std::includes(before.begin(), before.end(), now.begin(), now.end()))
                return true;
            // Checked after the look at the directory, so even a wait that starts late looks at
            // least once.
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::yield();
        }
    }

    // "event|template|result" of the session's journal, one a line.
    std::string Entries(std::wstring const& session) const
    {
        // Rows come in the order they were written. A session without entries gives an empty
        // string, which is what the test of an empty document expects.
        return m_host.Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode "
                           "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                           "where s.sessionguid = '" + Narrow(session) + "' order by a.sessionactionid");
    }

    // The store's record of the SID as ldapsearch reads it: "kind parent",
    // or "" when there is none.
    std::string Record(std::wstring const& sid) const
    {
        // The filter accepts both record classes, so a record stored as the wrong kind shows up as
        // a wrong word in the comparison instead of looking absent.
        std::string const ldif = m_slapd->Search("DC={" + Narrow(kApplySecurityDomain) + "},DC=Vantorel-GC",
                                                 "(&(|(objectClass=yrkServer)(objectClass=yrkService))(cn=" +
                                                     Narrow(sid) + "))",
                                                 "objectClass yrkParentId");
        if (ldif.find("dn:") == std::string::npos)
            return "";
        std::string kind = ldif.find("objectClass: yrkServer") != std::string::npos ? "server" : "agent";
        std::size_t const at = ldif.find("yrkParentId: ");
        std::string parent;
        // 13 is the length of "yrkParentId: ", so the value runs from there to the end of its
        // line. A record without a parent keeps the space after its kind: a server at the top
        // reads "server ".
        if (at != std::string::npos)
            parent = ldif.substr(at + 13, ldif.find('\n', at) - at - 13);
        return kind + " " + parent;
    }

    // extra follows the closing quote of CSID directly, so it has to bring its own leading space,
    // as in " parentId=...". children goes inside the element.
    std::wstring Object(wchar_t const* action, wchar_t const* kind, std::wstring const& sid,
                        std::wstring const& extra = L"", std::wstring const& children = L"") const
    {
        return std::wstring(L"<ZemObject action=\"") + action + L"\" class=\"" + kind + L"\" type=\"Vantorel\" CSID=\"" +
               sid + L"\"" + extra + L">" + children + L"</ZemObject>";
    }
    static std::wstring Document(std::wstring const& objects, std::wstring const& rest = L"")
    {
        return L"<ZemConfiguration><ZemObjects>" + objects + L"</ZemObjects>" + rest + L"</ZemConfiguration>";
    }
    // An addition needs this element. The major version 5 is what the first test expects to find
    // in the model afterwards.
    static std::wstring Version(wchar_t const* os = L"Windows")
    {
        return std::wstring(L"<ProductVersion major=\"5\" minor=\"2\" OStype=\"") + os + L"\"/>";
    }

    // Declared first and so destroyed last, after the service pointers below, whose locator was
    // made from it.
    CWorkflowHost m_host{HostOptions{}};
    std::wstring m_domain, m_self, m_agent, m_newAgent, m_child, m_newServer, m_user;
    Rix::CObjectKey m_console = Rix::g_NullKey;
    std::string m_temp;
    std::string m_folder;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
    SmartPtr<VelixServer::CCheckIntegrityService> m_integrity;
    SmartPtr<Tiberan::CPenlarkService> m_penlark;
    // Set by a test whose applies run on many threads at once.
    bool m_concurrent = false;
};

// An added agent is in the store below its parent, in the model, and in
// the hierarchy the console reads next; the change is announced and
// journalled, and the attachment goes.
TEST_F(ApplyConfiguration, AnAddedAgentIsStoredAndListedByTheNextHierarchyRead)
{
    // The new agent has a computer entry in the seed but no record, so whatever Record finds for
    // it later was written by this apply.
    Outcome const outcome = Apply(Document(
        Object(L"Add", L"Service", m_newAgent, L" parentId=\"" + m_self + L"\"", Version(L"Linux"))));
    ASSERT_EQ(L"ApplyZemConfiguration.Response", outcome.reply.action) << Narrow(outcome.reply.body);
    EXPECT_EQ(1, outcome.reply.replies);
    EXPECT_TRUE(outcome.end.ended && !outcome.end.terminated) << Narrow(outcome.end.description);
    EXPECT_EQ(0u, outcome.failures);
    // One monitoring console is registered, so one announced change leaves one trace of an
    // undeliverable notice.
    EXPECT_EQ(1u, outcome.notices);
    // The entry of an apply that went through; the refused ones in the tests below leave
    // "8|808|1".
    EXPECT_EQ("7|807|0", outcome.journal);
    EXPECT_TRUE(outcome.attachmentsGone);

    EXPECT_EQ("agent " + Narrow(m_self), Record(m_newAgent));
    SmartPtr<VelixServer::CZemObject> const added = Machine(Agent(m_newAgent));
    ASSERT_TRUE(added);
    EXPECT_EQ(m_host.SelfKey(), added->GetParentKey());
    // The document gives no host name, so this one has to come from the computer entry that was
    // seeded for the SID.
    EXPECT_EQ(L"pc1008.alpha.test", added->GetHostName());
    EXPECT_EQ(5u, added->GetMajorVersion());
    std::vector<Tiberan::CPenlarkService::CCall> const calls = m_penlark->ReadJournal();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](auto const& c) {
        return c.m_operation == L"AddComputer" && c.m_sid == m_newAgent;
    }));

    // The read gets a session of its own, like each apply.
    std::wstring const session = Session();
    ClientRequest read;
    read.action = L"GetZemHierarchy";
    read.sessionId = session;
    read.fromClass = L"Console";
    read.fromType = L"TamselConfiguration";
    read.fromName = L"CONSOLE-1";
    read.fromId = kApplyConsoleId;
    // Read again from the store, which must hold the agent.
    read.body = L"<GetZemHierarchy><Scale>all</Scale><ForceReadPersistentStorage>true</ForceReadPersistentStorage>"
                L"</GetZemHierarchy>";
    ClientReply const hierarchy = m_host.Request(read);
    ASSERT_EQ(L"GetZemHierarchy.Response", hierarchy.action) << Narrow(hierarchy.body);
    ASSERT_EQ(1u, hierarchy.attachments.size());
    EXPECT_NE(std::string::npos, hierarchy.attachments.front().second.find("CSID=\"" + Narrow(m_newAgent) + "\""))
        << hierarchy.attachments.front().second;
    // The read may leave work behind on the host; it has to be over before TearDown disposes of
    // the services.
    m_host.WaitNoTaskContexts();
}

// Debug mode takes no console token; the change is still written, as the
// server's own account.
TEST_F(ApplyConfiguration, InDebugModeAnApplyWithoutATokenIsWrittenAsTheServer)
{
    // Debug mode makes the difference here: the same lack of a token is refused in
    // RefusedMalformedAndEmptyAppliesChangeNothing, where it is off.
    m_host.SetDebugMode(true);
    Outcome const outcome = Apply(
        Document(Object(L"Add", L"Service", m_newAgent, L" parentId=\"" + m_self + L"\"", Version(L"Linux"))), L"",
        false);
    // Switched off before the first assertion, because a fatal one leaves the test at once.
    m_host.SetDebugMode(false);
    ASSERT_EQ(L"ApplyZemConfiguration.Response", outcome.reply.action) << Narrow(outcome.reply.body);
    EXPECT_EQ(0u, outcome.failures);
    EXPECT_EQ("agent " + Narrow(m_self), Record(m_newAgent));
    EXPECT_TRUE(Machine(Agent(m_newAgent)));
}

// Each change lands in the store and the model; only what changes the
// hierarchy is announced.
TEST_F(ApplyConfiguration, AddsMovesUpdatesAndRemovalsReachTheStoreAndTheModel)
{
    // One apply with the state expected right after it. record is compared with the store and the
    // remaining fields with the model and the traces, so a change that reached one side only fails
    // the row.
    struct Case {
        char const* what;
        std::wstring document;
        std::wstring sid;
        std::string record;              // what ldapsearch finds afterwards
        Rix::CObjectKey key;             // the model object
        bool inModel;
        std::wstring parent;             // its parent's SID; "-" for the null key
        std::size_t notices;
    };
    // The rows are a sequence and cannot be reordered: the agent is changed, moved and then
    // removed, and the server has to be added before it can be moved and removed. An update
    // without parentId leaves the parent alone, while an empty parentId moves the object to the
    // top, where its record is "server " and its parent the null key.
    Case const cases[] = {
        {"an agent's properties in place", Document(Object(L"Update", L"Service", m_agent, L"",
                                                           L"<Properties><CriticalityLevel>2</CriticalityLevel>"
                                                           L"</Properties>")),
         m_agent, "agent " + Narrow(m_self), Agent(m_agent), true, m_self, 0},
        {"an agent moved below the child server",
         Document(Object(L"Update", L"Service", m_agent, L" parentId=\"" + m_child + L"\"")), m_agent,
         "agent " + Narrow(m_child), Agent(m_agent), true, m_child, 1},
        {"an added server", Document(Object(L"Add", L"Server", m_newServer, L"", Version())), m_newServer,
         "server ", Server(m_newServer), true, L"-", 1},
        {"a server moved below another", Document(Object(L"Update", L"Server", m_newServer,
                                                         L" parentId=\"" + m_child + L"\"")),
         m_newServer, "server " + Narrow(m_child), Server(m_newServer), true, m_child, 1},
        {"a server moved to the top", Document(Object(L"Update", L"Server", m_newServer, L" parentId=\"\"")),
         m_newServer, "server ", Server(m_newServer), true, L"-", 1},
        {"a removed agent", Document(Object(L"Remove", L"Service", m_agent)), m_agent, "", Agent(m_agent), false,
         L"", 1},
        {"a removed server", Document(Object(L"Remove", L"Server", m_newServer)), m_newServer, "",
         Server(m_newServer), false, L"", 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome const outcome = Apply(c.document);
        // Fatal on purpose: the rows after a failed one would start from the wrong state.
        ASSERT_EQ(L"ApplyZemConfiguration.Response", outcome.reply.action) << Narrow(outcome.reply.body);
        EXPECT_EQ(0u, outcome.failures);
        EXPECT_EQ(c.notices, outcome.notices);
        EXPECT_EQ("7|807|0", outcome.journal);
        EXPECT_TRUE(outcome.attachmentsGone);
        EXPECT_EQ(c.record, Record(c.sid));
        SmartPtr<VelixServer::CZemObject> const object = Machine(c.key);
        // A removed object ends its row here. Its parent field is empty and is not looked at.
        ASSERT_EQ(c.inModel, static_cast<bool>(object));
        if (object) {
            // Agents and servers alike have a server as their parent, so the expected SID is
            // turned into a server key in both cases.
            EXPECT_EQ(c.parent == L"-" ? Rix::g_NullKey : Server(c.parent), object->GetParentKey());
        }
    }
    // The agent's move reached the firewall product with its new manager.
    std::vector<Tiberan::CPenlarkService::CCall> const calls = m_penlark->ReadJournal();
    // The host in the recorded call is that of the child server, whose SID ends in -1011, and not
    // that of the agent that moved.
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](auto const& c) {
        return c.m_operation == L"MoveComputer" && c.m_sid == m_agent && c.m_host == L"pc1011.alpha.test";
    }));
}

// Requests that change nothing: the store and the model stay, nothing is
// announced, and the attachment goes all the same.
TEST_F(ApplyConfiguration, RefusedMalformedAndEmptyAppliesChangeNothing)
{
    // An empty body lets Apply build the usual one. The empty document is the one row answered
    // normally, and it leaves no journal entry; the others are answered with an exception and
    // journalled as refused.
    struct Case {
        char const* what;
        std::wstring document;
        std::wstring attributes;
        bool token;
        std::wstring body;
        std::wstring action;
        std::string journal;
    } const cases[] = {
        {"a document with nothing in it", L"<ZemConfiguration/>", L"", true, L"", L"ApplyZemConfiguration.Response",
         ""},
        {"an attachment that is no XML", L"<ZemConfiguration>", L"", true, L"", L"Exception", "8|808|1"},
        {"no user token", Document(Object(L"Remove", L"Service", m_agent)), L"", false, L"", L"Exception",
         "8|808|1"},
        {"a body without its reference", Document(Object(L"Remove", L"Service", m_agent)), L"", true,
         L"<ApplyZemConfiguration/>", L"Exception", "8|808|1"},
        {"an object of another security domain, errors not ignored",
         Document(Object(L"Update", L"Service", m_domain + L"-1012", L" parentId=\"\"")), L"", true, L"",
         L"Exception", "8|808|1"},
    };
    // The object of the other domain.
    Machine(m_host.AddAgent(m_domain + L"-1012", L"pc1012.alpha.test"))->SetSecurityDomainId(kOtherDomain);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome const outcome = Apply(c.document, c.attributes, c.token, c.body);
        EXPECT_EQ(c.action, outcome.reply.action) << Narrow(outcome.reply.body);
        // A refusal too is answered exactly once.
        EXPECT_EQ(1, outcome.reply.replies);
        EXPECT_EQ(0u, outcome.notices);
        EXPECT_EQ(c.journal, outcome.journal);
        EXPECT_TRUE(outcome.attachmentsGone);
        // Three of the rows ask for the removal or a broken change around this agent or its
        // document, so its record and its model object are checked after each row.
        EXPECT_EQ("agent " + Narrow(m_self), Record(m_agent));
        EXPECT_TRUE(Machine(Agent(m_agent)));
        // The last row asks to move this agent to the top. That it still has this server as parent
        // shows that the refusal came before the model was touched.
        EXPECT_EQ(m_host.SelfKey(), Machine(Agent(m_domain + L"-1012"))->GetParentKey());
    }
}

// With ignoreErrors a failing object is traced and skipped, and the change
// is still announced since an addition was asked for; without it the first
// failure ends the apply and the later objects stay as they were.
TEST_F(ApplyConfiguration, IgnoreErrorsSkipsAFailingObject)
{
    // The failing addition stands before a valid removal, so whether the agent is still there
    // tells whether the apply went on after the failure.
    std::wstring const document =
        // An addition without its version fails before anything is changed.
        Document(Object(L"Add", L"Service", m_domain + L"-1999", L" parentId=\"" + m_self + L"\"") +
                 Object(L"Remove", L"Service", m_agent));
    // The row without ignoreErrors has to come first: it leaves the agent in place, and the second
    // row then removes it.
    struct Case {
        char const* what;
        std::wstring attributes;
        std::wstring action;
        std::string record;
        std::size_t notices;
    } const cases[] = {
        {"errors not ignored", L"", L"Exception", "agent " + Narrow(m_self), 0},
        {"errors ignored", L" ignoreErrors=\"true\"", L"ApplyZemConfiguration.Response", "", 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted before the apply, since the trace keeps growing over both rows. The two spaces
        // before "exception" are part of the text searched for.
        std::size_t const skipped =
            m_host.TraceCount("[VelixServer::CApplyZemConfigurationActivity::SaveCreatedObjects]  exception");
        Outcome const outcome = Apply(document, c.attributes);
        EXPECT_EQ(c.action, outcome.reply.action) << Narrow(outcome.reply.body);
        EXPECT_EQ(c.record, Record(m_agent));
        EXPECT_EQ(c.notices, outcome.notices);
        // notices serves as the expected number of skipped objects too, as the two agree in both
        // rows: 0 when the first failure ends the apply, 1 when the addition is skipped and the
        // removal announced.
        EXPECT_EQ(c.notices, m_host.TraceCount("[VelixServer::CApplyZemConfigurationActivity::SaveCreatedObjects]  "
                                               "exception") - skipped);
        EXPECT_FALSE(Machine(Agent(m_domain + L"-1999")));
    }
}

// A corrupted agent is removed for this server's security domain: with a
// reason of another domain left it stays in the model, its store record
// goes either way; the removal has its journal entry of its own.
TEST_F(ApplyConfiguration, CorruptedObjectsLoseTheOwnDomainsReason)
{
    // The row that keeps the agent in the model has to run first, because the second row needs the
    // object to set its reasons on.
    struct Case {
        char const* what;
        bool otherReason;
        bool staysInModel;
    } const cases[] = {
        {"a reason of another domain too", true, true},
        {"only the own domain's reason", false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SmartPtr<VelixServer::CZemObject> const agent = Machine(Agent(m_agent));
        // Built anew for each row, so the second row has the own domain's reason again after the
        // first apply took it away.
        SmartPtr<VelixServer::CZemObject::CReasonCorrupt> const reasons(new VelixServer::CZemObject::CReasonCorrupt);
        // "own" and "other" are labels for the test to look up. The document carries no such
        // label, just a security domain id, so the reason has to be found by m_securityDomainId.
        reasons->m_reasons[L"own"].m_securityDomainId = kApplySecurityDomain;
        reasons->m_reasons[L"own"].m_codes.insert(VelixServer::CZemObject::CReasonCorrupt::Duplicate);
        if (c.otherReason) {
            reasons->m_reasons[L"other"].m_securityDomainId = kOtherDomain;
            reasons->m_reasons[L"other"].m_codes.insert(VelixServer::CZemObject::CReasonCorrupt::Duplicate);
        }
        agent->SetReasonCorrupt(reasons);
        Outcome const outcome =
            Apply(L"<ZemConfiguration><CorruptedZemObjects><ZemObject action=\"Remove\" id=\"7\"><Class>Service</Class>"
                  L"<SecurityDomainId>" + kApplySecurityDomain + L"</SecurityDomainId><SID>" + m_agent +
                  L"</SID><Name>PC1007</Name></ZemObject></CorruptedZemObjects></ZemConfiguration>");
        ASSERT_EQ(L"ApplyZemConfiguration.Response", outcome.reply.action) << Narrow(outcome.reply.body);
        EXPECT_EQ("602|602|0", outcome.journal);
        EXPECT_EQ(0u, outcome.notices);
        // The store record goes in the first row already and is not put back, so the second row
        // checks the removal from the model.
        EXPECT_EQ("", Record(m_agent));
        EXPECT_EQ(c.staysInModel, static_cast<bool>(Machine(Agent(m_agent))));
        if (c.staysInModel) {
            // Both counts matter: the other domain's reason has to survive, and the own one has to
            // be gone from the same object.
            EXPECT_EQ(1u, Machine(Agent(m_agent))->GetReasonCorrupt()->m_reasons.count(L"other"));
            EXPECT_EQ(0u, Machine(Agent(m_agent))->GetReasonCorrupt()->m_reasons.count(L"own"));
        }
    }
}

// Applies from several consoles while the directory poll's loads run on
// the same host: every apply is answered once, every load ends, and once
// all are done the model and the store agree on where the agent is.
TEST_F(ApplyConfiguration, AppliesAndReloadsRunAtOnce)
{
    // The results need 3 * 3 = 9 slots. Applier t writes slot t * 3 + r in round r, for example
    // slot 7 for t = 2 and r = 1, so no two threads share one and the vectors, sized beforehand,
    // need no lock.
    constexpr int kAppliers = 3;
    constexpr int kRounds = 3;
    // Set before the first thread starts and not changed afterwards, so the threads can read it
    // without a lock.
    m_concurrent = true;
    std::vector<std::wstring> actions(kAppliers * kRounds);
    std::vector<int> replies(kAppliers * kRounds);
    std::vector<std::thread> threads;
    // t is captured by value, because the loop goes on changing it while the threads run.
    for (int t = 0; t < kAppliers; ++t)
        threads.emplace_back([&, t] {
            // Rounds 0, 1 and 2 of the first applier move the agent to the child server, to this
            // server and to the child server again. An even number of rounds would end at this
            // server and break the checks at the end of the test.
            for (int r = 0; r < kRounds; ++r) {
                // The first applier moves the agent to and fro; the others
                // change its properties in place.
                std::wstring const document =
                    t == 0 ? Document(Object(L"Update", L"Service", m_agent,
                                             L" parentId=\"" + (r % 2 == 0 ? m_child : m_self) + L"\""))
                           : Document(Object(L"Update", L"Service", m_agent, L"",
                                             L"<Properties><CriticalityLevel>" + std::to_wstring(t * 10 + r) +
                                                 L"</CriticalityLevel></Properties>"));
                // With ignoreErrors a skipped object still gets the normal response, so the
                // replies alone do not prove the moves; the store and model checks at the end do.
                Outcome const outcome = Apply(document, L" ignoreErrors=\"true\"");
                actions[t * kRounds + r] = outcome.reply.action;
                replies[t * kRounds + r] = outcome.reply.replies;
            }
        });
    // Filled by the one loading thread and read after the joins, so it needs no lock.
    std::vector<InstanceEnd> loads;
    threads.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r)
            loads.push_back(m_host.WaitInstanceEnd(m_host.StartInternalCommand(L"LoadConfiguration", {})));
    });
    // Joined before the first assertion: a fatal one returns from the test, and destroying a
    // thread that has not been joined ends the process.
    for (std::thread& thread : threads)
        thread.join();

    for (std::size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(L"ApplyZemConfiguration.Response", actions[i]) << i;
        EXPECT_EQ(1, replies[i]) << i;
    }
    for (InstanceEnd const& load : loads)
        EXPECT_TRUE(load.ended && !load.terminated) << Narrow(load.description);
    // One more load with nothing else running, so that the model compared below was read from the
    // settled store.
    InstanceEnd const last = m_host.WaitInstanceEnd(m_host.StartInternalCommand(L"LoadConfiguration", {}));
    ASSERT_TRUE(last.ended);
    m_host.WaitNoTaskContexts();
    // The concurrent applies did not wait for their files. With an empty set as the starting
    // point, this succeeds only when no attachment file is left at all.
    EXPECT_TRUE(WaitArrivalsGone({}));
    // The last move put the agent below the child server.
    EXPECT_EQ("agent " + Narrow(m_child), Record(m_agent));
    ASSERT_TRUE(Machine(Agent(m_agent)));
    // The store and the model are checked against the same parent, which is how the test sees that
    // they agree.
    EXPECT_EQ(Server(m_child), Machine(Agent(m_agent))->GetParentKey());
}

} // namespace
