// The server's timer callbacks on a started server: the directory poll over a
// private slapd and PostgreSQL, the federation load, the black-list poll and
// the configuration notices they start. The callbacks are called directly,
// on a tick source the test moves; the workflows they start are the test's
// recording stand-ins under the names the server starts.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "install_data.h"
#include "drumlet/composite_activity.h"
#include "drumlet/factories.h"
#include "drumlet/runtime.h"
#include "drumlet/schema.h"
#include "halcyra.h"
#include "ko/strings.h"
#include "log_schema.h"
#include "meridot/activity_helper.h"
#include "outside_tools.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "quornel/message.h"
#include "recording_trace.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "saffen/black_list_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "support/text_helpers.h"
#include "testsupport/pg_cluster.h"
#include "tiberan/penlark_service.h"
#include "toys.h"
#include "wait_until.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

namespace fs = std::filesystem;
using TrustMode = VelixServer::CSecurityDomain::CWindowsTrustMode;
using halcyra_test::kDirectoryPort;
using halcyra_test::kInstall;
using halcyra_test::NarrowAscii;
using halcyra_test::WaitUntil;

// A name that needs no DNS: SetUp maps this host and kDirectoryPort to the private slapd's socket
// address before the directory store is made.
constexpr wchar_t kChecksDirectoryHost[] = L"dirsrv.checks.test";
// Used in three places that must agree: the seed of the slapd, the base DN of the directory store
// and the DN that the first test modifies. With a different id in one of them the store would look
// under a base the seed did not create.
std::wstring const kChecksSecurityDomain = L"d0000000-0000-4000-8000-0000000000c4";
// What a recording root saw of its instance.
struct StartedCheck {
    std::wstring schema;
    Velix::TPropertyMap values;

    // Gives "-" both for a property that was not recorded and for one recorded without a value, so
    // a missing value shows up as a failed comparison instead of an exception from as_wstring.
    std::wstring Text(wchar_t const* name) const
    {
        auto const found = values.find(name);
        return found != values.end() && found->second.has_value() ? found->second.as_wstring() : L"-";
    }
    // Gives a null pointer when no message was recorded, so a caller has to test the result before
    // using it.
    SmartPtr<velix::messaging::IMessage> Message() const
    {
        auto const found = values.find(L"Message");
        return found != values.end() && found->second.has_value()
                   ? value_cast<SmartPtr<velix::messaging::IMessage>>(found->second)
                   : SmartPtr<velix::messaging::IMessage>();
    }
};

// The place where workflow instances leave their records for the test. It is a service of the
// runtime because a root activity reaches it through its execution context. Instances and the test
// body can use it at the same time, so both methods take the lock.
class CStartLog : public qe::IService {
public:
    void Dispose() override {}
    void Add(StartedCheck started)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_started.push_back(std::move(started));
    }
    // Returns copies in the order they were added, so the last element is the latest start and the
    // caller can read the result after the lock is released.
    std::vector<StartedCheck> Of(std::wstring const& schema) const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<StartedCheck> out;
        for (StartedCheck const& s : m_started) {
            if (s.schema == schema) {
                out.push_back(s);
            }
        }
        return out;
    }

private:
    mutable std::mutex m_lock;
    std::vector<StartedCheck> m_started;
};

// Builds the three properties on the first call and hands out the same objects from then on. The
// constructor of CRecordingRoot registers them and Execute reads through them, so both must see
// the same instances. The initialisation of a local static is thread-safe, which matters when two
// instances are created at once.
std::vector<SmartPtr<Velix::CDependencyProperty>> const& CheckRootProperties()
{
    static std::vector<SmartPtr<Velix::CDependencyProperty>> const properties = [] {
        std::vector<SmartPtr<Velix::CDependencyProperty>> made;
        for (wchar_t const* name : {L"ObjectClass", L"ObjectType", L"Message"}) {
            made.push_back(Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata, false));
        }
        return made;
    }();
    return properties;
}

class CRecordingRoot : public Velix::CSequenceActivity {
public:
    CRecordingRoot() : CSequenceActivity(1)
    {
        for (auto const& property : CheckRootProperties()) {
            RegisterProperty(property);
        }
    }
    // The record is added before the base class runs, so a workflow that has finished is already
    // in the log. That is what lets a test call Settle first and Count afterwards.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override
    {
        StartedCheck started{GetName(), {}};
        for (auto const& property : CheckRootProperties()) {
            // A property the server did not set is still entered, with whatever GetValue returns;
            // Text and Message check has_value for that reason.
            started.values[property->GetName()] = GetValue(property);
        }
        SmartPtr<CStartLog>(context->Get(typeid(CStartLog)))->Add(std::move(started));
        return CSequenceActivity::Execute(context);
    }
};

// The firewall product's answers, set by the test; a throwing one raises
// from its first query.
class CPenlark final : public Tiberan::IPenlarkService {
public:
    // Standard raises an exception derived from std::exception and Other raises an int, so the two
    // take different catch clauses in the caller.
    enum class Fail { None, Standard, Other };
    // Atomic, like the other switches, because the poll may read it on a thread other than the one
    // that set it.
    std::atomic<bool> changed{false};
    std::atomic<bool> userSync{false};
    std::atomic<Fail> fail{Fail::None};

    void Dispose() override {}
    void AddComputer(std::wstring const&, std::wstring const&) override {}
    void RemoveComputer(std::wstring const&) override {}
    // Reading does not reset the answer: while changed is true, each poll sees a changed
    // configuration again. The tests that send several notices rely on this.
    bool IsConfigurationChanged() override
    {
        if (fail == Fail::Standard) {
            throw std::runtime_error("penlark is away");
        }
        if (fail == Fail::Other) {
            throw 7;
        }
        return changed;
    }
    bool IsUserSyncAllowed() override { return userSync; }
    std::wstring GetComputerName(std::wstring const&) override { return {}; }
    std::wstring GetConfiguration(std::vector<std::wstring> const&) override { return {}; }
    void UpdateConfiguration(std::wstring const&) override {}
    void RemoveItem(std::wstring const&) override {}
    void AllowUserSync(bool) override {}
    void CreateAdministrator(std::wstring const&, qe::SecureBuf<wchar_t> const&) override {}
    void RemoveComputerByName(std::wstring const&) override {}
    void MoveComputer(std::wstring const&, std::wstring const&, std::wstring const&) override {}
    std::wstring GetLogTemplates() override { return L"<LogTemplates/>"; }
};

class CBlackList final : public VelixServer::IBlackListService {
public:
    enum class Answer { No, Yes, Standard, Other };
    std::atomic<Answer> answer{Answer::No};

    // Counts the queries, so a test can tell a poll that asked and started nothing from a poll
    // that did not ask.
    std::atomic<int> asked{0};

    void Dispose() override {}
    bool IsBlackListChanged() override
    {
        // Counted ahead of the switch so that a query which ends in an exception is included.
        ++asked;
        switch (answer.load()) {
        case Answer::Standard:
            throw std::runtime_error("black list unreadable");
        case Answer::Other:
            throw 7;
        default:
            // Reached for No and Yes: No gives false, Yes gives true.
            return answer == Answer::Yes;
        }
    }
};

class ServerChecks : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        WriteConfiguration();
        m_server = SmartPtr<Halcyra::CHalcyra>(new Halcyra::CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
        // The recording stand-ins for every workflow the checks start, in
        // place of the server's schemas of those names.
        std::vector<std::pair<std::wstring, SmartPtr<Velix::CSchema>>> standIns;
        // The virtual call picks up a derived fixture's list because SetUp runs on the completely
        // constructed object; from the fixture's constructor it would get the base list.
        for (wchar_t const* name : StandIns()) {
            SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
            schema->SetName(name);
            schema->SetRootNode(drumlet_test::Node(L"ChecksRoot", name));
            standIns.emplace_back(name, schema);
        }
        m_server->SetSchemaStandIns(std::move(standIns));
        m_server->Start(kInstall);
        // The lambda reads m_now through this, so the server must be stopped before the fixture
        // goes away; TearDown does that.
        m_server->SetTickSource([this] { return m_now.load(); });
        m_runtime = m_server->GetRuntime();
        m_locator = m_server->GetMainLocator();
        m_rix = m_server->GetObjectModel();
        dorvel_test::LoadLogSchema(m_db.Name());
        // A fatal failure here skips the test body, but TearDown still runs, which is why it
        // checks what has been created so far.
        ASSERT_TRUE(m_server->WaitForDatabase());

        // The stand-ins' root and what it records into.
        m_runtime->AddService(typeid(CStartLog), SmartPtr<qe::IService>(m_log));
        ASSERT_TRUE(m_runtime->GetActivityFactoryLocatorService()->Add(
            L"ChecksRoot", SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CRecordingRoot>)));

        // The directory store on a private slapd, in place of the one the
        // configuration (which names no directory server) made.
        char pattern[] = "/tmp/checks.XXXXXX";
        // mkdtemp writes the generated name over the six X characters, so pattern must be a
        // writable array and names the folder only after the call.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_slapd = halcyra_test::StartSeededSlapd(halcyra_test::ServerSeed(kChecksSecurityDomain), m_folder);
        std::string const ldapi = m_slapd->Ldapi();
        // Must come before the store is constructed with this host and port. The address is
        // widened one char at a time, which is right only for ASCII text.
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kChecksDirectoryHost, kDirectoryPort,
                                           std::wstring(ldapi.begin(), ldapi.end())));
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            SmartPtr<qe::IServiceLocator>(m_locator), false, kChecksDirectoryHost, 0, 0, kDirectoryPort, 0,
            L"DC={" + kChecksSecurityDomain + L"},DC=Vantorel-GC"));
        // The locator and the runtime each hold their own registration of the directory service.
        // Both are exchanged, otherwise the callbacks and the workflows could work on two
        // different stores.
        Replace(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(m_directory));
        m_runtime->RemoveService(typeid(VelixServer::IYarrickService));
        m_runtime->AddService(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(m_directory));
        Replace(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(m_penlark));
        Replace(typeid(VelixServer::IBlackListService), SmartPtr<qe::IService>(m_blackList));

        // This server's own object and its security domain, as a loaded
        // configuration has them.
        SmartPtr<qe::IServiceProvider> const provider(m_runtime);
        // The object must carry the key by which the server looks for itself, so the key is asked
        // from the helper and not made up here.
        Rix::CObjectKey const self = VelixServer::CActivityHelper::GetSelfServerKey(provider);
        SmartPtr<Rix::CRixObject> server(new VelixServer::CHalcyra(Rix::g_NullKey, self));
        m_rix->Insert(server);
        // The id is read back from the seeded directory, so the domain object in the model and the
        // entry in the store have the same identity.
        std::wstring const domainId = m_directory->GetStore()->GetOwnDomainId(true).toString();
        m_domain = SmartPtr<VelixServer::CSecurityDomain>(new VelixServer::CSecurityDomain(
            Rix::g_NullKey, Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", domainId)));
        // The known starting point of the trust mode tests: a product answer that allows user sync
        // is a change from here, one that forbids it is not.
        m_domain->SetWindowsTrustMode(TrustMode(L"disabled"));
        SmartPtr<Rix::CRixObject> domain(m_domain);
        m_rix->Insert(domain);
    }
    // The names of the workflows to replace. Virtual so that a fixture can leave one out and test
    // how the server acts without it.
    virtual std::vector<wchar_t const*> StandIns() const
    {
        return {L"ZemRepositoryChanged", L"LoadConfiguration", L"LoadFederation", L"BlackListChanged",
                L"NotifyDbState"};
    }
    // Goes from user to used: the server stops before the directory store it calls is disposed,
    // the store before its slapd ends, and the folder is deleted when slapd no longer needs it.
    // Each step allows for a SetUp that stopped half-way.
    void TearDown() override
    {
        if (m_server) {
            m_server->Stop();
        }
        if (m_directory) {
            m_directory->Dispose();
        }
        m_slapd.reset();
        if (!m_folder.empty()) {
            fs::remove_all(m_folder);
        }
    }

    void WriteConfiguration()
    {
        // The folder must exist before the install data is copied and ServerConfig.xml is written,
        // since an ofstream does not create folders.
        fs::create_directories(platform::HostPathFromWindows(kInstall));
        halcyra_test::CopyInstallData(kInstall);
        // The start delay keeps the post-initialisation (and with it the
        // schedulers) away: the tests call the callbacks themselves.
        std::ofstream(platform::HostPathFromWindows(std::wstring(kInstall) + L"ServerConfig.xml"), std::ios::binary)
            << "<?xml version=\"1.0\"?>\n<ServerConfiguration><Properties>"
               "<TempDirectory>C:\\Srv\\Temp\\</TempDirectory>"
               "<DB type=\"2\" dataSource=\""
            << testsupport::PgCluster::Get().SocketFolder() << "\" schemaName=\"" << m_db.Name() << "\" userName=\""
            << testsupport::PgCluster::Get().Superuser()
            << "\" poolSize=\"1\"/>"
               "<System><DelayStart>3600</DelayStart><StartPause>0</StartPause><DbCheckPeriod>1</DbCheckPeriod>"
               "</System><DirectoryService><SchemaMasterCheckPeriod>1</SchemaMasterCheckPeriod></DirectoryService>"
               "</Properties></ServerConfiguration>\n";
    }
    // Takes out the service the server registered under this type before adding the test's one, so
    // that the type resolves to the new one.
    void Replace(std::type_info const& type, SmartPtr<qe::IService> const& service)
    {
        m_locator->Remove(type);
        m_locator->Add(type, service);
    }
    // What a configuration load does to the store: it reads it, so the
    // store no longer counts as changed.
    void Loaded() { m_directory->GetStore()->GetDomains(); }

    // One poll, and every workflow it started has run.
    void Poll()
    {
        // Runs the callback on the calling thread. The workflows it starts may still be running
        // when it returns, hence the Settle.
        m_server->CheckLdapChanges(SmartPtr<SmartPtrObj>());
        Settle();
    }
    void Settle() const
    {
        // Takes an object model without TaskContext objects as the sign that all started workflows
        // have ended. A timeout is a non-fatal failure that reports how many are left, and the
        // test goes on.
        EXPECT_TRUE(WaitUntil([&] { return TaskContexts() == 0; })) << TaskContexts() << " task contexts";
    }
    std::size_t TaskContexts() const
    {
        return m_rix->Select(Rix::MakeObjectType(L"TaskContext", L"TaskContext")).size();
    }
    std::size_t Count(wchar_t const* schema) const { return m_log->Of(schema).size(); }

    // Declared first and therefore destroyed last, after the server and the other members that use
    // the database.
    testsupport::PgDatabaseTest m_db;
    platform::ScopedMachineRoot m_root;
    // The server's clock in milliseconds. Atomic because the server may read it on its own threads
    // while a test advances it.
    std::atomic<ULONGLONG> m_now{1000000000000ULL};
    SmartPtr<quornel_test::CRecordingTrace> m_trace{new quornel_test::CRecordingTrace};
    SmartPtr<Halcyra::CHalcyra> m_server;
    SmartPtr<Velix::CVelixRuntime> m_runtime;
    SmartPtr<qe::CServiceLocator> m_locator;
    SmartPtr<Rix::IRix> m_rix;
    SmartPtr<CStartLog> m_log{new CStartLog};
    SmartPtr<CPenlark> m_penlark{new CPenlark};
    SmartPtr<CBlackList> m_blackList{new CBlackList};
    std::string m_folder;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
    SmartPtr<VelixServer::CSecurityDomain> m_domain;
};

// Follows the number of configuration loads through seven polls: 1 for the unloaded store, still 1
// after the load, 2 after the foreign change, 4 after two polls with the flag, then 4 twice. Six
// database notices are expected for these seven polls, so one poll starts none.
TEST_F(ServerChecks, AChangeByAnotherDirectoryClientReloadsOnTheNextPoll)
{
    // Never loaded: the store counts as changed.
    Poll();
    EXPECT_EQ(1u, Count(L"LoadConfiguration"));
    Loaded();
    Poll();
    EXPECT_EQ(1u, Count(L"LoadConfiguration"));

    // Written straight to slapd and not through m_directory, so the store can learn of it only by
    // looking at the directory in the next poll.
    m_slapd->Modify("dn: DC={" + NarrowAscii(kChecksSecurityDomain) +
                    "},DC=Vantorel-GC\nchangetype: modify\nreplace: yrkDescription\nyrkDescription: moved\n");
    Poll();
    EXPECT_EQ(2u, Count(L"LoadConfiguration"));
    // Clears the change just detected, so the reloads that follow come from the flag alone.
    Loaded();

    // The reload flag asks on every poll until the load clears it; a load
    // still running holds every reload back.
    m_server->SetReloadRequired(true);
    Poll();
    Poll();
    EXPECT_EQ(4u, Count(L"LoadConfiguration"));
    m_server->BeginConfigurationLoad();
    Poll();
    EXPECT_EQ(4u, Count(L"LoadConfiguration"));
    m_server->EndConfigurationLoad();
    m_server->SetReloadRequired(false);
    Poll();
    EXPECT_EQ(4u, Count(L"LoadConfiguration"));

    // Every poll looked at the database too; the product's first answer was
    // no, so no configuration notice went out.
    EXPECT_EQ(6u, Count(L"NotifyDbState"));
    // CPenlark::changed keeps its initial false throughout this test.
    EXPECT_EQ(0u, Count(L"ZemRepositoryChanged"));
}

TEST_F(ServerChecks, TheUptimeIsReportedOnlyMoreThanAnHourAfterTheLast)
{
    Loaded();
    // The server started 2 days, 3 h, 4 min before the first poll; the
    // system has been up 411 days, 5 h, 7 min (and some seconds), longer
    // than this machine, so no earlier report of the process is within the hour.
    ULONGLONG const system = ((411ULL * 24 + 5) * 60 + 7) * 60000 + 30000;
    ULONGLONG const server = ((2ULL * 24 + 3) * 60 + 4) * 60000;
    // The clock is first put at the moment of the server's start: 35528850000 - 183840000 =
    // 35345010000 ms. Setting the tick source again while it stands there makes the server count
    // its uptime from that value; then the clock jumps to the present.
    m_now = system - server;
    m_server->SetTickSource([this] { return m_now.load(); });
    m_now = system;

    struct Step {
        ULONGLONG advance;
        std::size_t reports;
    };
    // The first poll's report depends on what earlier servers of this
    // process reported: the table starts after it.
    Poll();
    // The 30 seconds in the system time are dropped, not rounded up to 8 minutes.
    EXPECT_EQ(1u, m_trace->CountContaining("Time after start system: 411 days, 5 hours, 7 min"));
    EXPECT_EQ(1u, m_trace->CountContaining("Time after start server: 2 days, 3 hours, 4 min"));
    // A baseline, so that the table counts only the reports made after the first poll.
    std::size_t const before = m_trace->CountContaining("Time after start system: ");
    // The limit is strict. Exactly 3600000 ms after the last report gives none, one more
    // millisecond gives the first. From there 3599999 ms are too few, and 2 more make 3600001 and
    // give the second. The steps add up to 7200002 ms.
    for (Step const& step : {Step{3600000, 0}, Step{1, 1}, Step{3599999, 1}, Step{2, 2}}) {
        m_now += step.advance;
        Poll();
        EXPECT_EQ(before + step.reports, m_trace->CountContaining("Time after start system: ")) << m_now.load();
        EXPECT_EQ(before + step.reports, m_trace->CountContaining("Time after start server: ")) << m_now.load();
    }
    // Two hours and one millisecond after the first: one hour more on both.
    EXPECT_EQ(1u, m_trace->CountContaining("Time after start system: 411 days, 7 hours, 7 min"));
    EXPECT_EQ(1u, m_trace->CountContaining("Time after start server: 2 days, 5 hours, 4 min"));
}

// The product reports a change on every poll here. Whether a notice goes out, and with which
// element, then depends on two things: whether the user sync answer differs from the mode held by
// the domain object, and whether the same poll reloads the configuration.
TEST_F(ServerChecks, TheProductsTrustModeIsAnnouncedAsHierarchyOrProperties)
{
    Loaded();
    m_penlark->changed = true;
    struct Step {
        bool userSync;
        bool reload;
        wchar_t const* element; // nullptr: no notice
        wchar_t const* mode;
    };
    Step const steps[] = {
        {true, false, L"Hierarchy", L"allowUserSync"}, // changed
        {true, false, L"Properties", L"allowUserSync"}, // unchanged, no reload
        {true, true, nullptr, L"allowUserSync"},        // unchanged, reloaded
        {false, true, L"Hierarchy", L"disabled"},       // changed, even with a reload
    };
    // A running total, as the log is not emptied between steps: 1, 2, 2, 3.
    std::size_t sent = 0;
    for (Step const& step : steps) {
        m_penlark->userSync = step.userSync;
        m_server->SetReloadRequired(step.reload);
        Poll();
        sent += step.element ? 1 : 0;
        std::vector<StartedCheck> const notices = m_log->Of(L"ZemRepositoryChanged");
        ASSERT_EQ(sent, notices.size()) << NarrowAscii(step.mode);
        // Checked in the step without a notice too: the domain object must hold the product's mode
        // whether or not anything was announced.
        EXPECT_EQ(step.mode, m_domain->GetWindowsTrustMode().GetName());
        if (!step.element) {
            continue;
        }
        StartedCheck const& notice = notices.back();
        EXPECT_EQ(L"Console", notice.Text(L"ObjectClass"));
        EXPECT_EQ(L"TamselMonitoring", notice.Text(L"ObjectType"));
        SmartPtr<velix::messaging::IMessage> const message = notice.Message();
        ASSERT_TRUE(message);
        EXPECT_EQ(L"ZemConfigurationChanged", message->GetHeaders()->GetWellKnownHeaders().GetAction());
        std::string const path = m_root.Path() + "/notice.xml";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before xmllint opens it.
        std::ofstream(path, std::ios::binary) << as_string(message->GetBody(), static_cast<int>(CP_UTF8));
        int status = 0;
        // Reduces the message to one line: root name, reason, name of the first child, number of
        // children, number of nodes inside them. The first step must give
        // "ZemConfigurationChanged|ServerAuthorization|Hierarchy|1|0", that is one empty element.
        // Error output is merged in so that a failure shows its cause.
        std::string shape = quornel_test::Run(
            "xmllint --xpath 'concat(name(/*), \"|\", /*/@reason, \"|\", name(/*/*), \"|\", count(/*/*), "
            "\"|\", count(/*/*/node()))' " +
                quornel_test::Quoted(path) + " 2>&1",
            status);
        EXPECT_EQ(0, status) << shape;
        if (!shape.empty() && shape.back() == '\n') {
            shape.pop_back();
        }
        EXPECT_EQ("ZemConfigurationChanged|ServerAuthorization|" + NarrowAscii(step.element) + "|1|0", shape);
    }
    // Each notice must also have been run to its end and traced as such, three in all.
    EXPECT_EQ(sent, m_trace->CountContaining("completed, command ZemConfigurationChanged successfully executed"));
}

// Takes both kinds of exception through the poll in turn, then lets the product answer again. An
// exception that escaped the callback would end the test at that Poll.
TEST_F(ServerChecks, FailuresOfThePollAreTracedAndTheNextPollRunsAgain)
{
    Loaded();
    m_penlark->fail = CPenlark::Fail::Standard;
    Poll();
    EXPECT_EQ(1u, m_trace->CountContaining("[Halcyra::CHalcyra::CheckLdapChanges] "));
    m_penlark->fail = CPenlark::Fail::Other;
    Poll();
    EXPECT_EQ(1u, m_trace->CountContaining("Unhandled exception has occurred while checking AD/Database changes"));
    m_penlark->fail = CPenlark::Fail::None;
    m_penlark->changed = true;
    Poll();
    // User sync is off and the domain is already "disabled", so this is the notice for an
    // unchanged mode without a reload.
    EXPECT_EQ(1u, Count(L"ZemRepositoryChanged"));
}

// The first call runs freely. The second comes while a load is marked as running: it is dropped
// with a trace message, not queued, so the count stays at 1.
TEST_F(ServerChecks, TheFederationLoadWaitsForTheRunningOne)
{
    m_server->LoadFederation(SmartPtr<SmartPtrObj>());
    Settle();
    EXPECT_EQ(1u, Count(L"LoadFederation"));
    EXPECT_EQ(1u, m_trace->CountContaining("completed, command ZEM\\InternalCommand\\LoadFederation"));

    m_server->BeginFederationLoad();
    m_server->LoadFederation(SmartPtr<SmartPtrObj>());
    Settle();
    EXPECT_EQ(1u, Count(L"LoadFederation"));
    EXPECT_EQ(1u, m_trace->CountContaining("Previous LoadFederation still works"));
    // Closes the Begin above, so the server is not stopped with a load still marked as running.
    m_server->EndFederationLoad();
}

// The started column is cumulative over the cases: 0, 1, 1, 1, 2. The final Yes shows that the two
// failing queries before it have not stopped later polls from starting the workflow.
TEST_F(ServerChecks, TheBlackListPollStartsItsWorkflowOnlyOnAChange)
{
    struct Case {
        CBlackList::Answer answer;
        std::size_t started;
        char const* traced;
    };
    Case const cases[] = {
        {CBlackList::Answer::No, 0, nullptr},
        {CBlackList::Answer::Yes, 1, nullptr},
        {CBlackList::Answer::Standard, 1, "[Halcyra::CHalcyra::SyncBlackList] black list unreadable"},
        // Not even a standard exception stops the poll.
        {CBlackList::Answer::Other, 1, "[Halcyra::CHalcyra::SyncBlackList] Unknown exception"},
        {CBlackList::Answer::Yes, 2, nullptr},
    };
    for (Case const& c : cases) {
        m_blackList->answer = c.answer;
        m_server->SyncBlackList(SmartPtr<SmartPtrObj>());
        Settle();
        EXPECT_EQ(c.started, Count(L"BlackListChanged"));
        if (c.traced) {
            EXPECT_EQ(1u, m_trace->CountContaining(c.traced));
        }
    }
    // Just the two Yes cases ran a command to its end; the failing ones must not be reported as
    // completed.
    EXPECT_EQ(2u, m_trace->CountContaining("completed, command ZEM\\InternalCommand\\SyncBlackList"));
}

// As the server runs: no schema of the change's name is registered. The
// service is still asked (its re-read stands), and nothing is started.
class ServerChecksWithoutBlackListWorkflow : public ServerChecks {
protected:
    std::vector<wchar_t const*> StandIns() const override
    {
        return {L"ZemRepositoryChanged", L"LoadConfiguration", L"LoadFederation", L"NotifyDbState"};
    }
};

TEST_F(ServerChecksWithoutBlackListWorkflow, AChangeStartsNothingAndIsTraced)
{
    // Checks the premise: if some schema of this name were registered after all, the counts below
    // would say nothing about the missing one.
    ASSERT_FALSE(m_runtime->GetInstanceSchemaLocatorService()->Find(L"BlackListChanged"));
    m_blackList->answer = CBlackList::Answer::Yes;
    for (int round = 1; round <= 2; ++round) {
        m_server->SyncBlackList(SmartPtr<SmartPtrObj>());
        Settle();
        // With the trace count below it shows that every poll asks once and reports once; the
        // first miss does not silence the second.
        EXPECT_EQ(round, m_blackList->asked.load());
        EXPECT_EQ(static_cast<std::size_t>(round),
                  m_trace->CountContaining("[Halcyra::CHalcyra::SyncBlackList] No workflow handles the black list change"));
    }
    // This command name appears in the trace when the workflow is started and completes, so its
    // absence shows that no command was run.
    EXPECT_EQ(0u, m_trace->CountContaining("ZEM\\InternalCommand\\SyncBlackList"));
    // No change: not traced either.
    m_blackList->answer = CBlackList::Answer::No;
    m_server->SyncBlackList(SmartPtr<SmartPtrObj>());
    // Still the 2 from the loop: the message depends on a reported change, not on the missing
    // schema alone.
    EXPECT_EQ(2u, m_trace->CountContaining("No workflow handles the black list change"));
}

TEST_F(ServerChecks, ThePollAndTheBlackListPollRunTogether)
{
    // As on their two schedulers' threads, with the loads and the flag
    // changed from a third.
    Loaded();
    // Needed for the sum at the end: with no change reported by the product, a poll that finds the
    // reload flag off would start neither a load nor a notice.
    m_penlark->changed = true;
    m_blackList->answer = CBlackList::Answer::Yes;
    constexpr int kRounds = 20;
    // Calls the callbacks without settling in between, so workflows of earlier rounds may still be
    // running while the next ones start.
    std::thread poll([&] {
        for (int i = 0; i < kRounds; ++i) {
            m_server->CheckLdapChanges(SmartPtr<SmartPtrObj>());
            m_server->LoadFederation(SmartPtr<SmartPtrObj>());
        }
    });
    std::thread blackList([&] {
        for (int i = 0; i < kRounds; ++i) {
            m_server->SyncBlackList(SmartPtr<SmartPtrObj>());
        }
    });
    std::thread flags([&] {
        for (int i = 0; i < kRounds; ++i) {
            m_server->SetReloadRequired(i % 2 == 0);
            // Opens and closes short windows in which LoadFederation is held back. How many calls
            // fall into one depends on timing, so the number of federation loads is not checked.
            m_server->BeginFederationLoad();
            m_server->EndFederationLoad();
            // Half an hour per round, ten hours in all, so the uptime report can fall due while
            // the polls are running.
            m_now += 1800000;
        }
    });
    poll.join();
    blackList.join();
    flags.join();
    // Waits only after the joins: before them a thread could start another workflow just after the
    // wait had seen none.
    Settle();
    // Exact despite the concurrency, because every black-list poll sees a change and must start
    // one workflow; a smaller number would mean a lost start.
    EXPECT_EQ(static_cast<std::size_t>(kRounds), Count(L"BlackListChanged"));
    EXPECT_EQ(static_cast<std::size_t>(kRounds), Count(L"NotifyDbState"));
    // Every poll either reloaded or sent "Properties" (the mode stays).
    EXPECT_EQ(static_cast<std::size_t>(kRounds), Count(L"LoadConfiguration") + Count(L"ZemRepositoryChanged"));
}

} // namespace
